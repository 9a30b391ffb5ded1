/*
 * Exercises the path from a matrix of doubles to a drawn picture. intensity_levels resamples the
 * array to the draw area, transposed on request, and stretches the sampled values to levels 0 to
 * 255. Intensity_graph_to_picture_method1 then yields a picture whose pixels are such levels
 * looked up in a colour table. The level tests compare matrices directly, while the picture tests
 * render with PictureToPixmap and unflatten the result so that pixels can be compared by row and
 * column.
 */
#include "output/Intensity_graph_to_picture_method1.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "input/picture_ops.h"
#include "input/units/input_units.h"
#include "output/color_table_to_picture_control.h"
#include "support/bmp_builder.h"

namespace pca {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

RealMatrix real(std::size_t rows, std::size_t cols, std::vector<double> v) {
  return RealMatrix(rows, cols, std::move(v));
}
// An empty v may go with a nonzero shape; the table test below reads that as level 0 throughout.
U8Matrix levels(std::size_t rows, std::size_t cols, std::vector<uint8_t> v) {
  return U8Matrix(rows, cols, std::move(v));
}

struct LevelCase {
  std::string name;
  RealMatrix array;
  // Width comes first here but rows come first in a matrix, so {3, 1} pairs with an expected 1x3
  // matrix.
  DrawAreaSize area;
  // The axes are exchanged before resampling and the area describes the result, so a 2x3 array
  // with area {2, 3} maps one to one onto 3 rows and 2 columns.
  bool transpose;
  U8Matrix expected;
};

// A level is (v - min) / (max - min) * 255, with halves rounded to the even level. Over the range
// 0 to 510 this halves the value: 3 gives 1.5 and level 2, and 5 gives 2.5 and level 2 again,
// where rounding halves up would give 3. With a zero or infinite range, or no number at all, the
// whole result is level 0.
TEST(Intensity_graph_to_picture_method1_test, stretch_and_resampling_table) {
  // Output index i reads source index floor(i * source / target), and the extremes come from the
  // samples alone. The 2x3 array of 1 to 6, drawn untransposed at {2, 3}, reads rows 0, 0, 1 and
  // columns 0, 1, giving 1, 2, 1, 2, 4, 5. The range is 4, so 2 lands on 63.75 (level 64) and 4 on
  // 191.25 (level 191); the 6 is not sampled and has no effect.
  const std::vector<LevelCase> cases = {
      {"2x2 stretches to exact thirds",
       real(2, 2, {0, 1, 2, 3}),
       {2, 2},
       false,
       levels(2, 2, {0, 85, 170, 255})},
      {"127.5 rounds to 128", real(1, 3, {0, 0.5, 1}), {3, 1}, false, levels(1, 3, {0, 128, 255})},
      {"halves go to the even level",
       real(1, 8, {0, 1, 3, 5, 255, 257, 509, 510}),
       {8, 1},
       false,
       levels(1, 8, {0, 0, 2, 2, 128, 128, 254, 255})},
      {"shrinking samples columns 0 and 2; the stretch ignores 40",
       real(1, 4, {10, 20, 30, 40}),
       {2, 1},
       false,
       levels(1, 2, {0, 255})},
      {"shrinking samples rows 0 and 2",
       real(4, 1, {0, 9, 1, -9}),
       {1, 2},
       false,
       levels(2, 1, {0, 255})},
      {"enlarging repeats rows and columns",
       real(1, 2, {1, 2}),
       {4, 2},
       false,
       levels(2, 4, {0, 0, 255, 255, 0, 0, 255, 255})},
      {"enlarging by a non-integer factor floors",
       real(1, 2, {5, 6}),
       {3, 1},
       false,
       levels(1, 3, {0, 0, 255})},
      {"transpose keeps the values and exchanges the axes",
       real(2, 3, {1, 2, 3, 4, 5, 6}),
       {2, 3},
       true,
       levels(3, 2, {0, 153, 51, 204, 102, 255})},
      {"without transpose the same area resamples the original axes",
       real(2, 3, {1, 2, 3, 4, 5, 6}),
       {2, 3},
       false,
       levels(3, 2, {0, 64, 0, 64, 191, 255})},
      {"default draw area is empty", real(2, 2, {0, 1, 2, 3}), {0, 0}, false, levels(0, 0, {})},
      {"no rows: no columns either", real(2, 2, {0, 1, 2, 3}), {5, 0}, false, levels(0, 0, {})},
      {"rows of no columns", real(2, 2, {0, 1, 2, 3}), {0, 5}, false, levels(5, 0, {})},
      {"sizes of 2^31 and more give no rows",
       real(1, 1, {1}),
       {1, 0x80000000u},
       false,
       levels(0, 0, {})},
      {"sizes of 2^31 and more give no columns",
       real(1, 1, {1}),
       {0xFFFFFFFFu, 2},
       false,
       levels(2, 0, {})},
      {"empty array: six samples of 0.0", RealMatrix{}, {3, 2}, false, levels(2, 3, {})},
      {"constant array has no range",
       real(2, 2, {7.25, 7.25, 7.25, 7.25}),
       {2, 2},
       false,
       levels(2, 2, {})},
      {"all NaN", real(1, 2, {kNaN, kNaN}), {2, 1}, false, levels(1, 2, {})},
      {"NaN takes level 0 and plays no part",
       real(1, 3, {kNaN, 1, 3}),
       {3, 1},
       false,
       levels(1, 3, {0, 0, 255})},
      {"a NaN first does not seed the extremes",
       real(1, 4, {kNaN, 4, 2, 3}),
       {4, 1},
       false,
       levels(1, 4, {0, 255, 0, 128})},
      {"infinite maximum: every level 0",
       real(1, 3, {0, 1, kInf}),
       {3, 1},
       false,
       levels(1, 3, {})},
      {"infinite minimum: every level 0",
       real(1, 3, {-kInf, 1, 2}),
       {3, 1},
       false,
       levels(1, 3, {})},
      {"zeros of either sign as extremes",
       real(1, 4, {-0.0, 0.0, 2, 1}),
       {4, 1},
       false,
       levels(1, 4, {0, 0, 255, 128})},
      {"negative values stretch like any others",
       real(1, 3, {-3, -1, 1}),
       {3, 1},
       false,
       levels(1, 3, {0, 128, 255})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    U8Matrix expected = c.expected;
    // The fill takes its size from the shape, so a case with a zero side still compares against
    // empty data.
    if (expected.data.empty()) expected.data.assign(expected.rows * expected.cols, 0);
    EXPECT_EQ(intensity_levels(c.array, c.area, c.transpose), expected);
  }
}

// The draw area of the image's own size takes a direct route; it must give what the
// resampling gives, which the transposed call always goes through.
TEST(Intensity_graph_to_picture_method1_test, own_size_equals_resampled_transpose) {
  const std::size_t rows = 7;
  const std::size_t cols = 5;
  RealMatrix a(rows, cols);
  RealMatrix t(cols, rows);
  for (std::size_t i = 0; i < rows; ++i) {
    for (std::size_t j = 0; j < cols; ++j) {
      const double v = std::sin(static_cast<double>(i * cols + j) * 1.7) * 1e3;
      a.at(i, j) = (i == 3 && j == 1) ? kNaN : v;
      // Copying from a, not from v, puts the NaN into both matrices.
      t.at(j, i) = a.at(i, j);
    }
  }
  // One area serves both calls, because t transposed has the shape of a.
  const DrawAreaSize area{static_cast<uint32_t>(cols), static_cast<uint32_t>(rows)};
  const U8Matrix direct = intensity_levels(a, area);
  EXPECT_EQ(direct, intensity_levels(t, area, true));
  // The shape is asserted first because at(3, 1) below needs it.
  ASSERT_EQ(direct.rows, rows);
  ASSERT_EQ(direct.cols, cols);
  EXPECT_EQ(direct.at(3, 1), 0);
  int top = 0;
  int bottom = 0;
  for (const uint8_t l : direct.data) {
    top += l == 255;
    bottom += l == 0;
  }
  // The values span at most 2000, so one level covers at most about 7.8. Changing the formula or
  // the sizes could bring a second value close enough to an extreme to share its level and upset
  // these counts.
  EXPECT_EQ(top, 1);
  EXPECT_EQ(bottom, 2);  // the minimum and the NaN
}

TEST(Intensity_graph_to_picture_method1_test, picture_is_the_draw_area_coloured_by_level) {
  const auto grey = test::grey_palette();
  const RealMatrix a = real(2, 3, {0, 1, 2, 3, 4, 5});
  // Six evenly spaced values step by 255 / 5 = 51, or 0x33, so the grey pixels climb from 0x000000
  // to 0xFFFFFF in equal steps.
  const ImageData r = PictureToPixmap(Intensity_graph_to_picture_method1(a, {3, 2}, grey));
  EXPECT_EQ(r.image_depth, 24);
  EXPECT_EQ(r.Rectangle, (ImageRect{0, 0, 3, 2}));
  const U32Matrix px = units::UnflattenPixmap(r);
  EXPECT_EQ(px, U32Matrix(2, 3, {0x000000, 0x333333, 0x666666, 0x999999, 0xCCCCCC, 0xFFFFFF}));

  // Levels index the table: a short table turns the upper levels black.
  const std::vector<Color> two = {0x102030, 0x405060};
  // A constant array gives level 0 twice, so both pixels take the first entry.
  const U32Matrix short_table = units::UnflattenPixmap(
      PictureToPixmap(Intensity_graph_to_picture_method1(real(1, 2, {1, 1}), {2, 1}, two)));
  EXPECT_EQ(short_table, U32Matrix(1, 2, {0x102030, 0x102030}));
  // The levels here are 0 and 255; with no entries, both are past the end and come out black.
  const U32Matrix no_table = units::UnflattenPixmap(PictureToPixmap(
      Intensity_graph_to_picture_method1(real(1, 2, {1, 2}), {2, 1}, std::span<const Color>{})));
  EXPECT_EQ(no_table, U32Matrix(1, 2, {0, 0}));
}

TEST(Intensity_graph_to_picture_method1_test, empty_draw_area_renders_to_nothing) {
  const auto grey = test::grey_palette();
  // The last area still yields five rows of no columns as levels, yet it must render to no image
  // bytes just like the other two.
  for (const DrawAreaSize area : {DrawAreaSize{0, 0}, DrawAreaSize{5, 0}, DrawAreaSize{0, 5}}) {
    SCOPED_TRACE(testing::Message() << area.Width << " x " << area.Height);
    const ImageData r =
        PictureToPixmap(Intensity_graph_to_picture_method1(real(1, 1, {1}), area, grey));
    EXPECT_TRUE(r.image.empty());
  }
}

}  // namespace
}  // namespace pca
