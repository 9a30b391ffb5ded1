/*
 * Renders one component image to the bytes of a 24-bit BMP. For sizes the direct pass covers,
 * component_bmp_file lays out headers and zeroed pixels, the value range and the palette's byte
 * triples are worked out once, and write_rows then turns each value into a level and copies that
 * level's three colour bytes into place. Other sizes take the longer chain through matrix, picture
 * and pixmap. The row writers keep no shared state and change only the pixels of their own rows,
 * so an image can be split into row ranges once file, range and colours exist.
 */
#include "output/component_bmp.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

#include "common/bmp_format.h"
#include "common/byte_io.h"
#include "common/image_data.h"
#include "common/matrix.h"
#include "input/picture_ops.h"
#include "output/Intensity_graph_to_picture_method1.h"
#include "output/write_bmp_file.h"

namespace pca {
namespace {

constexpr std::size_t kMaxSide = 32767;

std::size_t stored_row_bytes(std::size_t width) {
  return static_cast<std::size_t>(bmp::stored_row_bytes(static_cast<uint32_t>(width), 24));
}

// The units' chain, for the sizes the one pass does not cover.
std::vector<uint8_t> through_units(std::span<const float> values, std::size_t width,
                                   std::size_t height, std::span<const Color> palette) {
  // The values run down the columns while the matrix is indexed by row: with height 3, the pixel x
  // = 2, y = 1 comes from values[7].
  RealMatrix image(height, width);
  for (std::size_t x = 0; x < width; ++x) {
    for (std::size_t y = 0; y < height; ++y) {
      image.at(y, x) = static_cast<double>(values[x * height + y]);
    }
  }
  const DrawAreaSize area{static_cast<uint32_t>(width), static_cast<uint32_t>(height)};
  return WriteBMPData(PictureToPixmap(Intensity_graph_to_picture_method1(image, area, palette)));
}

}  // namespace

bool component_bmp_direct(std::size_t width, std::size_t height) {
  if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide) return false;
  // The side limit alone is not enough: 30000 x 30000 passes it but takes 2.7e9 bytes, more than
  // 2^31. The product is formed in 64 bits, and the sides already tested keep it from overflowing.
  return bmp::holdable(uint64_t{3} * width * height);
}

detail::ValueRange component_value_range(std::span<const float> values) {
  detail::ValueRange range;
  // Widened to double just as component_bmp_rows widens them, so the extremes match the values
  // stretched later.
  for (const float x : values) range.add(static_cast<double>(x));
  return range;
}

LevelColors level_colors(std::span<const Color> palette) {
  // Zeroed first, which is what leaves the levels past a short palette's end black.
  LevelColors colors{};
  for (std::size_t k = 0; k < 256 && k < palette.size(); ++k) {
    colors[3 * k] = blue_of(palette[k]);
    colors[3 * k + 1] = green_of(palette[k]);
    colors[3 * k + 2] = red_of(palette[k]);
  }
  return colors;
}

std::size_t component_bmp_size(std::size_t width, std::size_t height) {
  if (!component_bmp_direct(width, height)) throw std::invalid_argument("component_bmp_size");
  return bmp::kHeadersSize + height * stored_row_bytes(width);
}

std::vector<uint8_t> component_bmp_file(std::size_t width, std::size_t height) {
  const std::size_t size = component_bmp_size(width, height);
  // Zeroed because the row writers leave the pad bytes alone: at width 5 a row holds 15 bytes of
  // pixels and 1 of padding.
  std::vector<uint8_t> file(size, 0);
  bmp::write_headers(file, static_cast<uint32_t>(size), static_cast<uint32_t>(bmp::kHeadersSize),
                     static_cast<uint32_t>(width), static_cast<uint32_t>(height), 24);
  return file;
}

namespace {

// Rows of values in stored row order: file row s holds the values s * W .. s * W + W - 1, so
// each row is one run. Each pixel is stored as four bytes, the fourth overwritten by the
// next pixel, the row's last pixel as three.
template <class LevelOf>
void write_stored_rows(std::size_t width, std::size_t height, const LevelColors& colors,
                       std::size_t y0, std::size_t y1, uint8_t* rows, std::size_t stride,
                       const LevelOf& level_of) {
  std::array<uint8_t, std::size_t{256} * 4> wide{};
  for (std::size_t k = 0; k < 256; ++k) std::memcpy(wide.data() + 4 * k, colors.data() + 3 * k, 3);
  for (std::size_t y = y0; y < y1; ++y) {
    // s is both the file row and the row of values, since both run bottom row first: with height
    // 3, y = 0 reads and writes row 2.
    const std::size_t s = height - 1 - y;
    uint8_t* out = rows + s * stride;
    const std::size_t first = s * width;
    std::size_t x = 0;
    for (; x + 1 < width; ++x, out += 3) {
      std::memcpy(out, wide.data() + 4 * std::size_t{level_of(first + x)}, 4);
    }
    // A fourth byte here would spill past the row's pixels: at width 4 the stride is 12, and byte
    // 12 already belongs to the next stored row, which another thread may be writing.
    std::memcpy(out, wide.data() + 4 * std::size_t{level_of(first + x)}, 3);
  }
}

// The tile walk shared by both kinds of rows: level_of(i) is the level of values[i].
template <class LevelOf>
void write_rows(std::size_t width, std::size_t height, const LevelColors& colors, std::size_t y0,
                std::size_t y1, std::span<uint8_t> file, PixelOrder order,
                const LevelOf& level_of) {
  const std::size_t stride = stored_row_bytes(width);
  // These checks keep the writes below inside the file, and a width of at least 1 is what lets
  // write_stored_rows treat the last pixel apart. An empty row range passes and writes nothing.
  if (!component_bmp_direct(width, height) || file.size() != bmp::kHeadersSize + height * stride ||
      y0 > y1 || y1 > height) {
    throw std::invalid_argument("component_bmp_rows sizes");
  }
  if (order == PixelOrder::stored_rows) {
    write_stored_rows(width, height, colors, y0, y1, file.data() + bmp::kHeadersSize, stride,
                      level_of);
    return;
  }
  // Values run down the columns (x * H + y), file rows across them: a tile of levels is
  // gathered column by column and stored row by row, so both sides stay in cache.
  constexpr std::size_t kTileRows = 32;
  constexpr std::size_t kTileCols = 128;
  std::array<uint8_t, kTileRows * kTileCols> tile;
  uint8_t* const rows = file.data() + bmp::kHeadersSize;
  for (std::size_t ty = y0; ty < y1; ty += kTileRows) {
    const std::size_t ny = std::min(kTileRows, y1 - ty);
    for (std::size_t tx = 0; tx < width; tx += kTileCols) {
      const std::size_t nx = std::min(kTileCols, width - tx);
      for (std::size_t i = 0; i < nx; ++i) {
        // Position of the top value of this tile column: with height 100, tx = 128, i = 2 and ty =
        // 32 it is 130 * 100 + 32 = 13032, and j then steps down the image.
        const std::size_t column = (tx + i) * height + ty;
        for (std::size_t j = 0; j < ny; ++j) tile[j * kTileCols + i] = level_of(column + j);
      }
      for (std::size_t j = 0; j < ny; ++j) {
        // Rows are stored bottom row first.
        uint8_t* out = rows + (height - 1 - (ty + j)) * stride + 3 * tx;
        // Tile rows lie kTileCols apart even where the tile is narrower at the right edge.
        const uint8_t* levels = tile.data() + j * kTileCols;
        for (std::size_t i = 0; i < nx; ++i, out += 3) {
          std::memcpy(out, colors.data() + 3 * std::size_t{levels[i]}, 3);
        }
      }
    }
  }
}

}  // namespace

void component_bmp_rows(std::span<const float> values, std::size_t width, std::size_t height,
                        const detail::ValueRange& range, const LevelColors& colors, std::size_t y0,
                        std::size_t y1, std::span<uint8_t> file, PixelOrder order) {
  if (values.size() != width * height) throw std::invalid_argument("component_bmp_rows sizes");
  // The range has to cover the whole image: extremes of just these rows would give each row range
  // its own stretch, and the seams would show.
  const double minimum = range.origin();
  const double span = range.span();
  const float* const v = values.data();
  write_rows(width, height, colors, y0, y1, file, order, [v, minimum, span](std::size_t i) {
    return detail::stretch_level(static_cast<double>(v[i]), minimum, span);
  });
}

void component_bmp_level_rows(std::span<const uint8_t> levels, std::size_t width,
                              std::size_t height, const LevelColors& colors, std::size_t y0,
                              std::size_t y1, std::span<uint8_t> file, PixelOrder order) {
  if (levels.size() != width * height) {
    throw std::invalid_argument("component_bmp_level_rows sizes");
  }
  const uint8_t* const l = levels.data();
  write_rows(width, height, colors, y0, y1, file, order, [l](std::size_t i) { return l[i]; });
}

std::vector<uint8_t> component_bmp_data(std::span<const float> values, std::size_t width,
                                        std::size_t height, std::span<const Color> palette) {
  // Checked multiplication, because the sides are not bounded yet and a wrapped product could
  // match values.size() by chance.
  const auto pixels = detail::checked_mul(width, height);
  if (!pixels || *pixels != values.size()) {
    throw std::invalid_argument("component_bmp_data: values do not fill the image");
  }
  if (!component_bmp_direct(width, height)) return through_units(values, width, height, palette);
  std::vector<uint8_t> file = component_bmp_file(width, height);
  component_bmp_rows(values, width, height, component_value_range(values), level_colors(palette), 0,
                     height, file);
  return file;
}

}  // namespace pca
