/*
 * Stores float and 16-bit images as TIFF files and reads them back with the test support's reader,
 * comparing samples, tags and strip count. A separate test covers image_from_frame_order, which
 * turns column-ordered pixels into rows. The last test checks that refused sizes and a missing
 * folder give an error code and leave the directory empty.
 */
#include "output/float_tiff.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <limits>
#include <vector>

#include "output/image_order.h"
#include "output/output_files_support.h"

namespace pca {
namespace {

namespace fs = std::filesystem;

// 5 x 3, every value different, with the values a careless writer would change.
std::vector<float> awkward_values() {
  std::vector<float> v(15);
  for (std::size_t k = 0; k < v.size(); ++k) v[k] = 0.1f * static_cast<float>(k) - 0.7f;
  v[1] = std::numeric_limits<float>::quiet_NaN();
  v[2] = -0.0f;
  v[3] = std::numeric_limits<float>::infinity();
  v[4] = std::numeric_limits<float>::denorm_min();
  v[5] = 3.4e38f;
  return v;
}

template <class T>
std::vector<T> samples_of(const test::TIFFImage& img) {
  // Integer division drops bytes left over after the last whole sample; memcpy then reads the
  // bytes as T without needing them aligned for it.
  std::vector<T> out(img.bytes.size() / sizeof(T));
  std::memcpy(out.data(), img.bytes.data(), out.size() * sizeof(T));
  return out;
}

TEST(float_tiff_test, float_values_read_back_bit_for_bit) {
  test::TempDir dir;
  const std::vector<float> v = awkward_values();
  const fs::path path = dir.path() / "1_PCA.tiff";
  ASSERT_FALSE(WriteFloatTIFFFile(path, v, 5, 3).status);
  const test::TIFFImage img = test::read_tiff(path);
  ASSERT_TRUE(img.ok);
  EXPECT_EQ(img.width, 5u);
  EXPECT_EQ(img.height, 3u);
  EXPECT_EQ(img.bits, 32);
  EXPECT_EQ(img.sample_format, SAMPLEFORMAT_IEEEFP);
  EXPECT_EQ(img.photometric, PHOTOMETRIC_MINISBLACK);
  EXPECT_EQ(img.samples, 1);
  const std::vector<float> back = samples_of<float>(img);
  ASSERT_EQ(back.size(), v.size());
  for (std::size_t k = 0; k < v.size(); ++k) {
    // The bit patterns are compared because NaN is unequal to itself and -0 equals 0: a numeric
    // test would fail on the first and miss a lost sign on the second.
    EXPECT_EQ(std::bit_cast<uint32_t>(back[k]), std::bit_cast<uint32_t>(v[k])) << "value " << k;
  }
}

TEST(float_tiff_test, large_images_take_several_strips_and_keep_their_rows) {
  test::TempDir dir;
  const std::size_t w = 301;
  const std::size_t h = 203;
  std::vector<uint16_t> v(w * h);
  // An odd step modulo 65536 gives the 61103 samples distinct values, so a strip stored out of
  // place cannot pass. The image takes 122206 bytes.
  for (std::size_t k = 0; k < v.size(); ++k) v[k] = static_cast<uint16_t>(k * 7);
  const fs::path path = dir.path() / "frame.tiff";
  ASSERT_FALSE(WriteU16TIFFFile(path, v, w, h).status);
  const test::TIFFImage img = test::read_tiff(path);
  ASSERT_TRUE(img.ok);
  EXPECT_EQ(img.bits, 16);
  EXPECT_EQ(img.sample_format, SAMPLEFORMAT_UINT);
  EXPECT_GT(img.strips, 1u);
  EXPECT_EQ(samples_of<uint16_t>(img), v);
}

TEST(float_tiff_test, frame_order_becomes_rows_top_first) {
  // Pixel (x, y) of a 3 x 2 frame at x * 2 + y.
  const std::vector<float> frame_order = {0, 10, 1, 11, 2, 12};
  const std::vector<float> rows = image_from_frame_order(std::span<const float>(frame_order), 3, 2);
  EXPECT_EQ(rows, (std::vector<float>{0, 1, 2, 10, 11, 12}));
  // A 4 x 2 image needs eight pixels and six are given.
  EXPECT_THROW(image_from_frame_order(std::span<const float>(frame_order), 4, 2),
               std::invalid_argument);
}

TEST(float_tiff_test, bad_arguments_and_failed_writes_leave_nothing) {
  test::TempDir dir;
  const std::vector<float> v = awkward_values();
  struct Case {
    std::size_t w, h;
  };
  // There are 15 values, so 5 x 2 is too small and 3 x 6 too large; the other two have a zero
  // side.
  for (const Case c : {Case{5, 2}, Case{0, 3}, Case{15, 0}, Case{3, 5 + 1}}) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    const ErrorCluster e = WriteFloatTIFFFile(dir.path() / "x.tiff", v, c.w, c.h);
    EXPECT_TRUE(e.status);
    EXPECT_EQ(e.code, error_code::kArgument);
  }
  const ErrorCluster missing = WriteFloatTIFFFile(dir.path() / "no" / "x.tiff", v, 5, 3);
  EXPECT_TRUE(missing.status);
  EXPECT_EQ(missing.code, error_code::kFileNotFound);
  EXPECT_NE(missing.source.find("Write TIFF File"), std::string::npos) << missing.source;
  // This also rules out a leftover temporary or partly written file.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
}  // namespace pca
