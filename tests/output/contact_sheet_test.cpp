/*
 * Checks the contact sheet, one grey image that shows the components as labelled tiles.
 * contact_sheet_levels builds the pixels in memory and WriteContactSheetFile stores them as a PNG.
 * The first test compares tile pixels with stretch_levels run on one component at a time, and the
 * second reads the file back and compares it with the sheet in memory.
 */
#include "output/contact_sheet.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "output/output_files_support.h"

namespace pca {
namespace {

// Two 4 x 2 components: tiles enlarged 40 times, side by side, labels below.
ContactSheet small_sheet() {
  ContactSheet s;
  s.width = 4;
  s.height = 2;
  // Eight values per component, stored one after the other in row order; the second is the first
  // reversed, so swapped tiles show.
  s.components = {0, 1, 2, 3, 4, 5, 6, 7, 7, 6, 5, 4, 3, 2, 1, 0};
  s.shares = {0.9, 0.1};
  s.stretch = Stretch{StretchKind::minmax, 0.0};
  return s;
}

TEST(contact_sheet_test, tiles_hold_the_stretched_levels_and_a_label) {
  const ContactSheet s = small_sheet();
  const SheetLevels sheet = contact_sheet_levels(s);
  ASSERT_EQ(sheet.tile_width, 160u);
  ASSERT_EQ(sheet.tile_height, 80u);
  // An 8-pixel border, then 160 + 8 per tile, gives 344; the height is 119, with 23 rows for the
  // label.
  EXPECT_EQ(sheet.width, 8u + 2 * (160 + 8));
  EXPECT_EQ(sheet.height, 8u + 80 + 23 + 8);
  const std::vector<uint8_t> first =
      stretch_levels(std::span<const float>(s.components.data(), 8), s.stretch);
  const std::vector<uint8_t> second =
      stretch_levels(std::span<const float>(s.components.data() + 8, 8), s.stretch);
  for (std::size_t y = 0; y < 2; ++y) {
    for (std::size_t x = 0; x < 4; ++x) {
      SCOPED_TRACE(testing::Message() << x << "," << y);
      // The centre of each enlarged pixel, in the first and in the second tile.
      const std::size_t row = 8 + y * 40 + 20;
      EXPECT_EQ(sheet.levels[row * sheet.width + 8 + x * 40 + 20], first[y * 4 + x]);
      // The second tile starts 160 + 8 = 168 columns after the first.
      EXPECT_EQ(sheet.levels[row * sheet.width + 8 + 168 + x * 40 + 20], second[y * 4 + x]);
    }
  }
  // Black label pixels below the tiles, white gutters around them.
  std::size_t dark = 0;
  for (std::size_t y = 8 + 80; y < 8 + 80 + 23; ++y) {
    for (std::size_t x = 0; x < sheet.width; ++x) dark += sheet.levels[y * sheet.width + x] == 0;
  }
  EXPECT_GT(dark, 50u);
  EXPECT_EQ(sheet.levels[0], 255);
  EXPECT_EQ(sheet.levels[4 * sheet.width + 170], 255);
}

TEST(contact_sheet_test, wide_frames_shrink_and_the_file_is_a_png_of_that_size) {
  ContactSheet s;
  s.width = 700;
  s.height = 10;
  s.components.assign(7000, 1.0f);
  s.components[0] = 0.0f;
  s.shares = {1.0};
  const SheetLevels sheet = contact_sheet_levels(s);
  // Frames 700 wide are reduced by 3, rounding down: 700 / 3 gives 233 and 10 / 3 gives 3.
  EXPECT_EQ(sheet.tile_width, 233u);
  EXPECT_EQ(sheet.tile_height, 3u);
  test::TempDir dir;
  ASSERT_FALSE(WriteContactSheetFile(dir.path() / kContactSheetName, s).status);
  const test::PNGImage png = test::read_png(dir.path() / kContactSheetName, true);
  ASSERT_TRUE(png.ok);
  EXPECT_EQ(png.width, sheet.width);
  EXPECT_EQ(png.height, sheet.height);
  EXPECT_EQ(png.pixels, sheet.levels);
  // Without shares there is no component to draw, and the writer must report an error.
  s.shares.clear();
  EXPECT_TRUE(WriteContactSheetFile(dir.path() / "none.png", s).status);
}

}  // namespace
}  // namespace pca
