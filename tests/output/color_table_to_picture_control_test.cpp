/*
 * Checks that a matrix of 8-bit indices becomes colours through a table of any length, with an
 * index past the end giving 0. color_lookup is tested on its own for values and shapes.
 * color_table_to_picture_control is tested through PictureToPixmap, which shows where each element
 * lands and which bits of a colour survive drawing.
 */
#include "output/color_table_to_picture_control.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "input/picture_ops.h"
#include "input/units/input_units.h"
#include "support/bmp_builder.h"

namespace pca {
namespace {

struct LookupCase {
  std::string name;
  std::vector<Color> table;
  uint8_t index;
  Color expected;
};

// The last valid index is the table size minus one: with four entries, 3 finds 0x0A0B0C and 4
// gives 0. The lookup returns an entry whole, including bits 24-31, which drawing drops.
TEST(color_table_to_picture_control_test, lookup_table) {
  const std::vector<Color> grey = test::grey_palette();
  const std::vector<Color> four = {0x010203, 0x040506, 0x070809, 0x0A0B0C};
  const std::vector<LookupCase> cases = {
      {"grey 0 is black", grey, 0, 0x000000},
      {"grey 128", grey, 128, 0x808080},
      {"grey 255 is white", grey, 255, 0xFFFFFF},
      {"4 entries: first", four, 0, 0x010203},
      {"4 entries: last", four, 3, 0x0A0B0C},
      {"4 entries: 4 is past the end", four, 4, 0},
      {"4 entries: 255 is past the end", four, 255, 0},
      {"empty table", {}, 0, 0},
      {"top byte carried", {0xAB102030}, 0, 0xAB102030},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const U32Matrix colors = color_lookup(U8Matrix(1, 1, c.index), c.table);
    // Asserting the shape first keeps at(0, 0) from reading an empty result.
    ASSERT_EQ(colors.rows, 1u);
    ASSERT_EQ(colors.cols, 1u);
    EXPECT_EQ(colors.at(0, 0), c.expected);
  }
}

TEST(color_table_to_picture_control_test, every_index_against_a_short_table) {
  const std::vector<Color> four = {0x010203, 0x040506, 0x070809, 0x0A0B0C};
  // 16 x 16 holds the 256 values of a uint8_t exactly once each.
  U8Matrix data(16, 16);
  // The counter is wider than the element type, since a uint8_t would wrap from 255 to 0 and never
  // end the loop.
  for (std::size_t k = 0; k < 256; ++k) data.data[k] = static_cast<uint8_t>(k);
  const U32Matrix colors = color_lookup(data, four);
  for (std::size_t k = 0; k < 256; ++k) {
    // The test on k also keeps the expectation itself from reading past the four entries.
    EXPECT_EQ(colors.data[k], k < 4 ? four[k] : 0u) << "index " << k;
  }
}

TEST(color_table_to_picture_control_test, sizes_including_zero) {
  const std::vector<Color> grey = test::grey_palette();
  EXPECT_EQ(color_lookup(U8Matrix(2, 3), grey), U32Matrix(2, 3));
  // Rows survive without columns: 2x0 stays 2x0.
  EXPECT_EQ(color_lookup(U8Matrix(2, 0), grey), U32Matrix(2, 0));
  EXPECT_EQ(color_lookup(U8Matrix(), grey), U32Matrix());
  // No rows: nothing to hold columns.
  EXPECT_EQ(color_lookup(U8Matrix(0, 3), grey), U32Matrix());
}

TEST(color_table_to_picture_control_test, picture_places_element_r_c_at_column_c_row_r) {
  // The entries differ from one another, and three of them set a single channel each, so swapped
  // channels or exchanged axes would show. Element (1, 0) holds index 3 and must appear as
  // 0x000033 at column 0 of row 1.
  const std::vector<Color> table = {0x000000, 0x110000, 0x002200, 0x000033, 0x444444, 0xAB102030};
  const U8Matrix data(2, 3, std::vector<uint8_t>{0, 1, 2, 3, 4, 5});
  const ImageData r = PictureToPixmap(color_table_to_picture_control(data, table));
  EXPECT_EQ(r.Rectangle, (ImageRect{0, 0, 3, 2}));
  // Bits 24-31 of an entry are not drawn.
  EXPECT_EQ(units::UnflattenPixmap(r),
            U32Matrix(2, 3, {0x000000, 0x110000, 0x002200, 0x000033, 0x444444, 0x102030}));
}

// The picture takes its size from the data, not from the table, so 2 rows and 3 columns remain
// even though no index has an entry.
TEST(color_table_to_picture_control_test, empty_table_draws_black_at_full_size) {
  const U8Matrix data(2, 3, std::vector<uint8_t>{0, 1, 2, 128, 254, 255});
  const ImageData r =
      PictureToPixmap(color_table_to_picture_control(data, std::span<const Color>{}));
  EXPECT_EQ(r.Rectangle, (ImageRect{0, 0, 3, 2}));
  EXPECT_EQ(units::UnflattenPixmap(r), U32Matrix(2, 3));
}

// Both a matrix of no rows and one of three rows without columns must produce no image bytes, even
// with a full table.
TEST(color_table_to_picture_control_test, empty_data_renders_to_nothing) {
  const std::vector<Color> grey = test::grey_palette();
  EXPECT_TRUE(PictureToPixmap(color_table_to_picture_control(U8Matrix(), grey)).image.empty());
  EXPECT_TRUE(PictureToPixmap(color_table_to_picture_control(U8Matrix(3, 0), grey)).image.empty());
}

}  // namespace
}  // namespace pca
