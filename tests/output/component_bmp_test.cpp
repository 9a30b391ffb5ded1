/*
 * Checks that the one-pass writer of a component's BMP gives the same bytes as the longer route
 * through the units, which through_units runs as the reference. The images from cases() are
 * rendered whole, in row bands, from values in stored row order and from ready-made levels, and
 * the files are compared byte for byte. Values lie column after column unless
 * PixelOrder::stored_rows is passed. Rendering in bands needs an order of calls: the value range
 * and the level colors come first, then component_bmp_file makes the buffer that the row calls
 * fill in place.
 */
#include "output/component_bmp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "input/picture_ops.h"
#include "output/Intensity_graph_to_picture_method1.h"
#include "output/write_bmp_file.h"

namespace pca {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The reference: the image of doubles drawn and rendered through the units and stored.
std::vector<uint8_t> through_units(const std::vector<float>& values, std::size_t width,
                                   std::size_t height, const std::vector<Color>& palette) {
  // The matrix takes the row first, so the flat index x * height + y goes to at(y, x): in an image
  // 5 wide and 3 high, index 7 is x = 2, y = 1.
  RealMatrix image(height, width);
  for (std::size_t x = 0; x < width; ++x) {
    for (std::size_t y = 0; y < height; ++y) {
      image.at(y, x) = static_cast<double>(values[x * height + y]);
    }
  }
  // One pixel per value, the same size that component_bmp_data is asked for.
  const DrawAreaSize area{static_cast<uint32_t>(width), static_cast<uint32_t>(height)};
  return WriteBMPData(PictureToPixmap(Intensity_graph_to_picture_method1(image, area, palette)));
}

// Values in column order from a formula of (x, y), with some chosen positions overridden.
std::vector<float> image(std::size_t width, std::size_t height,
                         float (*f)(std::size_t, std::size_t)) {
  std::vector<float> v(width * height);
  for (std::size_t x = 0; x < width; ++x) {
    for (std::size_t y = 0; y < height; ++y) v[x * height + y] = f(x, y);
  }
  return v;
}

std::vector<Color> palette(std::size_t entries) {
  std::vector<Color> p(entries);
  // Distinct bytes in every channel, and bits 24-31 set, which the file must not show.
  for (std::size_t k = 0; k < entries; ++k) {
    // The multiplier scatters the low 24 bits and the index goes on top: entry 0 is 0x80000000 and
    // entry 1 is 0x813779B1.
    p[k] = static_cast<Color>(((k * 0x9E3779B1u) & 0xFFFFFFu) | (static_cast<Color>(k) << 24) |
                              0x80000000u);
  }
  return p;
}

struct Case {
  std::string name;
  std::size_t width;
  std::size_t height;
  std::vector<float> values;
};

std::vector<Case> cases() {
  auto ramp = [](std::size_t x, std::size_t y) {
    return static_cast<float>(x) * 1.25f - static_cast<float>(y) * 0.5f;
  };
  auto wave = [](std::size_t x, std::size_t y) {
    return std::sin(static_cast<float>(x * 7 + y * 3)) * 1e3f;
  };
  // Odd widths matter because BMP rows are padded to a multiple of 4 bytes: 3 pixels of 3 bytes
  // make 9 bytes, stored as 12. In the case of halves the ends 0 and 255 put 0.5 midway between
  // two of 256 levels, where a different rounding would show.
  std::vector<Case> c = {
      {"1 x 1", 1, 1, {3.0f}},
      {"constant: zero range", 5, 3, std::vector<float>(15, 2.5f)},
      {"all NaN", 3, 2, std::vector<float>(6, kNaN)},
      {"odd width 3, ramp", 3, 7, image(3, 7, ramp)},
      {"odd width 5, wave", 5, 33, image(5, 33, wave)},
      {"width 7 over more than one tile of rows", 7, 70, image(7, 70, wave)},
      {"wider than a tile of columns", 131, 5, image(131, 5, ramp)},
      {"halves on the level grid", 6, 1, {0.0f, 0.5f, 1.0f, 2.0f, 254.0f, 255.0f}},
      {"negative and positive zero", 2, 2, {-0.0f, 0.0f, -0.0f, 1.0f}},
  };
  Case nan{"NaN among values", 4, 4, image(4, 4, ramp)};
  // In column order with height 4, index 5 is x = 1, y = 1. Index 0 is hit as well, so a range
  // search that starts from the first value meets a NaN there.
  nan.values[5] = kNaN;
  nan.values[0] = kNaN;
  c.push_back(nan);
  Case inf{"infinity among values", 3, 3, image(3, 3, ramp)};
  inf.values[4] = kInf;
  c.push_back(inf);
  Case both{"both infinities", 3, 2, image(3, 2, ramp)};
  both.values[1] = kInf;
  both.values[2] = -kInf;
  c.push_back(both);
  Case low{"minus infinity only", 2, 3, image(2, 3, ramp)};
  low.values[3] = -kInf;
  c.push_back(low);
  // The distance between the two ends is twice the largest float, which overflows to infinity in
  // float arithmetic but fits in a double.
  Case extremes{"largest floats",
                3,
                1,
                {-std::numeric_limits<float>::max(), 0.0f, std::numeric_limits<float>::max()}};
  c.push_back(extremes);
  return c;
}

TEST(component_bmp_test, same_bytes_as_the_units) {
  for (const Case& c : cases()) {
    // The sizes cover no palette, fewer entries than the 256 levels, exactly 256, and more than
    // can be used.
    for (const std::size_t entries : {0u, 4u, 16u, 256u, 300u}) {
      SCOPED_TRACE(c.name + ", palette of " + std::to_string(entries));
      const std::vector<Color> p = palette(entries);
      // Without this the comparison could pass for a size that takes the route through the units
      // anyway, which would prove nothing about the one pass.
      ASSERT_TRUE(component_bmp_direct(c.width, c.height));
      EXPECT_EQ(component_bmp_data(c.values, c.width, c.height, p),
                through_units(c.values, c.width, c.height, p));
    }
  }
}

TEST(component_bmp_test, rows_written_in_pieces_equal_the_whole) {
  const std::size_t w = 9, h = 77;
  // The remainder by 97 gives whole numbers from -40 to 56 in no simple order, so a row written to
  // the wrong place changes the bytes.
  const std::vector<float> v = image(w, h, [](std::size_t x, std::size_t y) {
    return static_cast<float>((x * 131 + y * 17) % 97) - 40.0f;
  });
  const std::vector<Color> p = palette(256);
  std::vector<uint8_t> file = component_bmp_file(w, h);
  // The range is found in two parts, 300 and 393 of the 693 values, and merged. With 77 values a
  // column the cut falls inside the fourth column, so parts need not end on a column.
  detail::ValueRange range = component_value_range(std::span<const float>(v).first(300));
  range.merge(component_value_range(std::span<const float>(v).subspan(300)));
  const LevelColors colors = level_colors(p);
  // Bands are half open, [y0, y1), and together cover rows 0 to 76 once. They run out of order,
  // and one holds a single row, since a band may not depend on the ones before it.
  for (const auto& [y0, y1] : {std::pair<std::size_t, std::size_t>{40, 77}, {0, 1}, {1, 40}}) {
    component_bmp_rows(v, w, h, range, colors, y0, y1, file);
  }
  EXPECT_EQ(file, through_units(v, w, h, p));
}

// Values in stored row order render to the file of the same values in column order, whole
// or in bands, from the values or from their levels.
TEST(component_bmp_test, stored_row_order_renders_the_same_file) {
  const std::vector<Color> p = palette(256);
  const LevelColors colors = level_colors(p);
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const std::size_t w = c.width, h = c.height;
    std::vector<float> rows(c.values.size());
    for (std::size_t x = 0; x < w; ++x) {
      for (std::size_t y = 0; y < h; ++y) {
        // Only the place of each value changes, so the range and the picture must stay the same.
        rows[position_of(PixelOrder::stored_rows, x, y, w, h)] = c.values[x * h + y];
      }
    }
    const std::vector<uint8_t> want = component_bmp_data(c.values, w, h, p);
    const detail::ValueRange range = component_value_range(rows);
    std::vector<uint8_t> file = component_bmp_file(w, h);
    // With a height of 1, h / 2 is 0 and the second band is empty; it must leave the finished file
    // as it is.
    for (const auto& [y0, y1] : {std::pair<std::size_t, std::size_t>{h / 2, h}, {0, h / 2}}) {
      component_bmp_rows(rows, w, h, range, colors, y0, y1, file, PixelOrder::stored_rows);
    }
    EXPECT_EQ(file, want);
    std::vector<uint8_t> levels(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // Uses the range of the whole image, as the value route does. The level route below then
      // needs the colors but no range.
      levels[i] = detail::stretch_level(rows[i], range.origin(), range.span());
    }
    std::vector<uint8_t> from_levels = component_bmp_file(w, h);
    component_bmp_level_rows(levels, w, h, colors, 0, h, from_levels, PixelOrder::stored_rows);
    EXPECT_EQ(from_levels, want);
  }
}

TEST(component_bmp_test, sizes_outside_the_one_pass_go_through_the_units) {
  // A side may be 1 to 32767. At 3 bytes a pixel, 30000 x 30000 is 2.7 billion bytes, so the total
  // is refused although both sides are within the limit.
  EXPECT_FALSE(component_bmp_direct(0, 5));
  EXPECT_FALSE(component_bmp_direct(5, 0));
  EXPECT_FALSE(component_bmp_direct(32768, 1));
  EXPECT_FALSE(component_bmp_direct(30000, 30000));  // a pixmap over 2^31 bytes
  EXPECT_TRUE(component_bmp_direct(32767, 1));
  const std::vector<Color> p = palette(16);
  const std::vector<float> wide(32768, 1.0f);
  // component_bmp_data still accepts these sizes and must return what the units give, also for an
  // image without pixels.
  EXPECT_EQ(component_bmp_data(wide, 32768, 1, p), through_units(wide, 32768, 1, p));
  EXPECT_EQ(component_bmp_data({}, 0, 4, p), through_units({}, 0, 4, p));
  EXPECT_EQ(component_bmp_data({}, 4, 0, p), through_units({}, 4, 0, p));
}

TEST(component_bmp_test, values_that_do_not_fill_the_image_are_refused) {
  // Five values are one short of the 2 x 3 image; both the whole-file call and the row call must
  // throw.
  const std::vector<float> v(5, 1.0f);
  EXPECT_THROW(component_bmp_data(v, 2, 3, {}), std::invalid_argument);
  std::vector<uint8_t> file = component_bmp_file(2, 3);
  EXPECT_THROW(component_bmp_rows(v, 2, 3, {}, level_colors({}), 0, 3, file),
               std::invalid_argument);
}

}  // namespace
}  // namespace pca
