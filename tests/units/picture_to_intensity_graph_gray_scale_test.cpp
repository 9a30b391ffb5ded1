/*
 * Checks how a decoded frame becomes a matrix of grey levels. Each test passes a pixel record, or
 * a bitmap decoded from memory, through DrawFlattenedPixmap into
 * picture_to_intensity_graph_gray_scale, then compares the shape and the bytes. Matrix rows stand
 * for image columns, so the data runs down one image column before moving to the next.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "input/picture_ops.h"
#include "input/read_bmp_file.h"
#include "input/units/input_units.h"
#include "support/bmp_builder.h"
#include "support/records.h"

namespace pca::units {
namespace {

using test::record;

TEST(picture_to_intensity_graph_gray_scale_test, axes_exchanged_3_by_2) {
  // 3 columns, 2 rows; Array[x][y] is the blue byte of column x, row y.
  const std::vector<uint8_t> rgb = {1, 2, 10, 1, 2, 11, 1, 2, 12,   // top row
                                    1, 2, 20, 1, 2, 21, 1, 2, 22};  // bottom row
  const U8Matrix a = picture_to_intensity_graph_gray_scale(
      DrawFlattenedPixmap(Picture{}, record(24, {0, 0, 3, 2}, rgb)));
  ASSERT_EQ(a.rows, 3u);
  ASSERT_EQ(a.cols, 2u);
  EXPECT_EQ(a.data, (std::vector<uint8_t>{10, 20, 11, 21, 12, 22}));
  // With 2 columns per matrix row, at(2, 1) is element 2 * 2 + 1 = 5 of the data, the last pixel
  // of the bottom row.
  EXPECT_EQ(a.at(2, 1), 22);
}

TEST(picture_to_intensity_graph_gray_scale_test, blue_byte_only) {
  struct Case {
    const char* name;
    uint8_t r, g, b;
    uint8_t want;
  };
  const Case cases[] = {
      {"coloured", 255, 128, 64, 64}, {"grey", 77, 77, 77, 77},  {"black", 0, 0, 0, 0},
      {"white", 255, 255, 255, 255},  {"blue only", 0, 0, 9, 9}, {"no blue", 200, 100, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const U8Matrix a = picture_to_intensity_graph_gray_scale(
        DrawFlattenedPixmap(Picture{}, record(24, {0, 0, 1, 1}, {c.r, c.g, c.b})));
    // The size checks are fatal because data[0] below needs an element to exist.
    ASSERT_EQ(a.rows, 1u);
    ASSERT_EQ(a.cols, 1u);
    EXPECT_EQ(a.data[0], c.want);
  }
}

TEST(picture_to_intensity_graph_gray_scale_test, grey_frame_from_file) {
  const ReadBMPFileResult r =
      ReadBMPMemory(test::grey8_bmp({{0, 50, 100, 150, 200}, {1, 2, 3, 4, 255}}));
  ASSERT_FALSE(r.error_out.status);
  const U8Matrix a =
      picture_to_intensity_graph_gray_scale(DrawFlattenedPixmap(Picture{}, r.image_data));
  ASSERT_EQ(a.rows, 5u);
  ASSERT_EQ(a.cols, 2u);
  // Each pair holds one image column, upper pixel first: 0 over 1, then 50 over 2.
  EXPECT_EQ(a.data, (std::vector<uint8_t>{0, 1, 50, 2, 100, 3, 150, 4, 200, 255}));
}

TEST(picture_to_intensity_graph_gray_scale_test, empty_results) {
  const U8Matrix empty = picture_to_intensity_graph_gray_scale(Picture{});
  EXPECT_EQ(empty.rows, 0u);
  EXPECT_EQ(empty.cols, 0u);
  EXPECT_TRUE(empty.data.empty());

  // Rows of zero width: sizes [0][H].
  const U8Matrix zero_width = picture_to_intensity_graph_gray_scale(
      DrawFlattenedPixmap(Picture{}, record(8, {0, 0, -25536, 4}, std::vector<uint8_t>(8, 0))));
  // The negative right edge leaves no columns, yet the height of 4 still shows as the matrix's
  // column count.
  EXPECT_EQ(zero_width.rows, 0u);
  EXPECT_EQ(zero_width.cols, 4u);
  EXPECT_TRUE(zero_width.data.empty());
}

}  // namespace
}  // namespace pca::units
