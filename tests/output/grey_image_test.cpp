/*
 * Checks the writers of 8-bit grey BMP and PNG files by reading the files back with other code:
 * the BMP through units::ReadBMPFile and the PNG through libspng. Both tests start from the same 5
 * x 3 levels, whose odd width makes row padding matter. The last test checks that sizes that do
 * not fit give an argument error and no file.
 */
#include "output/grey_image.h"

#include <gtest/gtest.h>

#include <vector>

#include "input/read_bmp_file.h"
#include "input/units/input_units.h"
#include "output/output_files_support.h"

namespace pca {
namespace {

namespace fs = std::filesystem;

// 5 x 3 levels, each distinct, so a flip, a lost pad or a shifted row shows.
std::vector<uint8_t> levels_5x3() {
  std::vector<uint8_t> v(15);
  // The values run from 3 to 17 * 14 + 3 = 241, so none wraps in a byte.
  for (std::size_t k = 0; k < v.size(); ++k) v[k] = static_cast<uint8_t>(17 * k + 3);
  return v;
}

TEST(grey_image_test, bmp8_reads_back_through_the_system_reader) {
  test::TempDir dir;
  const std::vector<uint8_t> levels = levels_5x3();
  const fs::path path = dir.path() / "1_PCA.bmp";
  ASSERT_FALSE(WriteGreyBMPFile(path, levels, 5, 3).status);
  const ReadBMPFileResult r = units::ReadBMPFile(path);
  ASSERT_FALSE(r.error_out.status) << r.error_out.source;
  EXPECT_EQ(r.image_data.image_depth, 8);
  EXPECT_EQ(rect_width(r.image_data.Rectangle), 5);
  EXPECT_EQ(rect_height(r.image_data.Rectangle), 3);
  ASSERT_EQ(r.image_data.colors.size(), 256u);
  // Palette entry k is grey k in all three channels: entry 18 is 0x121212, so a stored byte is the
  // level itself.
  for (uint32_t k = 0; k < 256; ++k) EXPECT_EQ(r.image_data.colors[k], k * 0x010101u);
  // The record's rows are padded to an even length; the pixels are the levels.
  ASSERT_GE(r.image_data.image.size(), 18u);
  for (std::size_t y = 0; y < 3; ++y) {
    for (std::size_t x = 0; x < 5; ++x) {
      // The record has 6 bytes a row, the levels 5: pixel (0, 1) is byte 6 there and level 5 here.
      EXPECT_EQ(r.image_data.image[y * 6 + x], levels[y * 5 + x]) << x << "," << y;
    }
  }
  // A third of the 24-bit file: 1 byte per pixel plus the palette.
  EXPECT_EQ(fs::file_size(path), 14u + 40u + 1024u + 3u * 8u);
}

TEST(grey_image_test, png_reads_back_through_libspng) {
  test::TempDir dir;
  const std::vector<uint8_t> levels = levels_5x3();
  const fs::path path = dir.path() / "1_PCA.png";
  ASSERT_FALSE(WriteGreyPNGFile(path, levels, 5, 3).status);
  const test::PNGImage img = test::read_png(path, true);
  ASSERT_TRUE(img.ok);
  EXPECT_EQ(img.width, 5u);
  EXPECT_EQ(img.height, 3u);
  EXPECT_EQ(img.color_type, SPNG_COLOR_TYPE_GRAYSCALE);
  EXPECT_EQ(img.bit_depth, 8);
  EXPECT_EQ(img.pixels, levels);
}

TEST(grey_image_test, bad_sizes_are_refused) {
  test::TempDir dir;
  const std::vector<uint8_t> levels = levels_5x3();
  struct Case {
    std::size_t w, h;
  };
  // 5 x 2 needs 10 of the 15 levels, two cases have a side of 0, and 40000 is too wide.
  for (const Case c : {Case{5, 2}, Case{0, 3}, Case{15, 0}, Case{40000, 1}}) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    EXPECT_EQ(WriteGreyBMPFile(dir.path() / "a.bmp", levels, c.w, c.h).code, error_code::kArgument);
    EXPECT_EQ(WriteGreyPNGFile(dir.path() / "a.png", levels, c.w, c.h).code, error_code::kArgument);
  }
  // The record builder throws where the file writers return a code.
  EXPECT_THROW(grey_bmp8_record(levels, 32768, 1), std::invalid_argument);
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
}  // namespace pca
