#include "input/picture_to_intensity_graph_gray_scale.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "common/byte_io.h"
#include "common/color.h"
#include "input/picture_ops.h"
#include "input/record_layout.h"

namespace pca {
namespace {

constexpr int32_t kDepth = 24;

// Transposes an 8x8 block of bytes held as eight little-endian words (byte c of word r is
// element (r, c)) in three rounds of swapping half blocks.
inline void transpose_8x8(std::array<uint64_t, 8>& a) {
  constexpr struct {
    unsigned shift;
    uint64_t mask;
  } kRounds[] = {
      {32, 0x00000000FFFFFFFFull}, {16, 0x0000FFFF0000FFFFull}, {8, 0x00FF00FF00FF00FFull}};
  std::size_t step = 4;
  for (const auto& round : kRounds) {
    for (std::size_t r = 0; r < 8; ++r) {
      if ((r & step) != 0) continue;
      const uint64_t t = ((a[r] >> round.shift) ^ a[r + step]) & round.mask;
      a[r] ^= t << round.shift;
      a[r + step] ^= t;
    }
    step /= 2;
  }
}

// dst[k] = lut[src[k]], eight at a time: the bytes are taken from and put back into a word at
// the same shifts, so the order holds on either byte order.
inline void lookup_bytes(const uint8_t* src, uint8_t* dst, std::size_t n,
                         const std::array<uint8_t, 256>& lut) {
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    uint64_t in = 0;
    std::memcpy(&in, src + k, 8);
    uint64_t out = 0;
    for (unsigned b = 0; b < 64; b += 8) out |= uint64_t{lut[(in >> b) & 0xFFu]} << b;
    std::memcpy(dst + k, &out, 8);
  }
  for (; k < n; ++k) dst[k] = lut[src[k]];
}

// Writes base[x * stride + y] = blue(x, y) for x < width, y < height, where
// decode(y, x0, x1, dst) puts the blue bytes of row y, columns x0..x1-1, into dst. Rows are
// decoded into a small tile and the tile is written out column by column, so both sides
// stay in cache.
template <class RowDecoder>
void transpose_tiles(uint8_t* const base, std::size_t stride, std::size_t width, std::size_t height,
                     const RowDecoder& decode) {
  constexpr std::size_t kTile = 64;
  constexpr bool kWordBlocks = std::endian::native == std::endian::little;
  std::array<uint8_t, kTile * kTile> tile{};
  for (std::size_t y0 = 0; y0 < height; y0 += kTile) {
    const std::size_t ny = std::min(kTile, height - y0);
    for (std::size_t x0 = 0; x0 < width; x0 += kTile) {
      const std::size_t nx = std::min(kTile, width - x0);
      for (std::size_t j = 0; j < ny; ++j) decode(y0 + j, x0, x0 + nx, tile.data() + j * kTile);
      // Whole 8x8 blocks as words, the ragged right and bottom edges byte by byte.
      const std::size_t bx = kWordBlocks ? nx / 8 * 8 : 0;
      const std::size_t by = kWordBlocks ? ny / 8 * 8 : 0;
      for (std::size_t j = 0; j < by; j += 8) {
        for (std::size_t i = 0; i < bx; i += 8) {
          std::array<uint64_t, 8> a;
          for (std::size_t r = 0; r < 8; ++r) {
            std::memcpy(&a[r], tile.data() + (j + r) * kTile + i, 8);
          }
          transpose_8x8(a);
          for (std::size_t c = 0; c < 8; ++c) {
            std::memcpy(base + (x0 + i + c) * stride + y0 + j, &a[c], 8);
          }
        }
      }
      for (std::size_t i = 0; i < nx; ++i) {
        uint8_t* dst = base + (x0 + i) * stride + y0;
        for (std::size_t j = i < bx ? by : 0; j < ny; ++j) dst[j] = tile[j * kTile + i];
      }
    }
  }
}

}  // namespace

U8Matrix picture_to_intensity_graph_gray_scale(const Picture& picture) {
  const ImageData image_data = PictureToPixmap(picture, kDepth);
  const U32Matrix pixmap = UnflattenPixmap(image_data);
  const std::size_t height = pixmap.rows;
  const std::size_t width = pixmap.cols;
  U8Matrix Array(width, height);
  uint8_t* dst = Array.data.data();
  for (std::size_t x = 0; x < width; ++x) {
    for (std::size_t y = 0; y < height; ++y) {
      *dst++ = static_cast<uint8_t>(pixmap.data[y * width + x] & 0xFFu);
    }
  }
  return Array;
}

FrameExtent frame_extent(const ImageData& image_data) {
  // Nothing is drawn for a depth without a row layout, and an empty picture renders to
  // nothing. Otherwise the rendering covers exactly the corrected Rectangle, whose sizes
  // are then read back in 16-bit signed arithmetic: a span above 32767 gives no pixels.
  if (!detail::has_row_layout(image_data.image_depth)) return {};
  const ImageRect r = FixBadRect(image_data.Rectangle);
  const int32_t w = int32_t{r.right} - r.left;
  const int32_t h = int32_t{r.bottom} - r.top;
  FrameExtent e;
  e.width = w > INT16_MAX ? 0 : static_cast<std::size_t>(w);
  e.height = h > INT16_MAX ? 0 : static_cast<std::size_t>(h);
  return e;
}

namespace {

// The intensity of the record (`width` pixels wide) at x < cut_width, y < cut_height,
// written to base[x * stride + y].
void decode_intensity(const ImageData& image_data, std::size_t width, uint8_t* base,
                      std::size_t stride, std::size_t cut_width, std::size_t cut_height) {
  if (cut_width == 0 || cut_height == 0) return;

  const std::vector<uint8_t>& img = image_data.image;
  const uint8_t* const bytes = img.data();
  const std::size_t size = img.size();
  const int32_t depth = image_data.image_depth;

  if (depth == 24 || depth == 32) {
    // The blue byte is the last of each pixel (red, green, blue / fourth, red, green, blue).
    const std::size_t px = depth == 24 ? 3 : 4;
    transpose_tiles(base, stride, cut_width, cut_height,
                    [&](std::size_t y, std::size_t x0, std::size_t x1, uint8_t* dst) {
                      const std::size_t first = px * (y * width + x0) + px - 1;
                      const std::size_t last = px * (y * width + x1 - 1) + px - 1;
                      if (last < size) {
                        const uint8_t* src = bytes + first;
                        for (std::size_t x = x0; x < x1; ++x, src += px) *dst++ = *src;
                      } else {
                        for (std::size_t k = first; k <= last; k += px)
                          *dst++ = k < size ? bytes[k] : 0;
                      }
                    });
    return;
  }

  // Indexed: every possible index to its palette entry's blue byte (black past the end).
  std::array<uint8_t, 256> lut{};
  const auto entries = std::size_t{1} << depth;
  for (std::size_t i = 0; i < entries && i < image_data.colors.size(); ++i) {
    lut[i] = blue_of(image_data.colors[i]);
  }
  const auto d = static_cast<std::size_t>(depth);
  const std::size_t row_bytes = detail::indexed_row_bytes(width, d);
  const std::size_t per_byte = 8 / d;
  const auto mask = static_cast<unsigned>(entries - 1);
  transpose_tiles(base, stride, cut_width, cut_height,
                  [&](std::size_t y, std::size_t x0, std::size_t x1, uint8_t* dst) {
                    const std::size_t row = y * row_bytes;
                    const bool inside = row + (x1 - 1) / per_byte < size;
                    if (d == 8 && inside) {
                      lookup_bytes(bytes + row + x0, dst, x1 - x0, lut);
                      return;
                    }
                    for (std::size_t x = x0; x < x1; ++x) {
                      const std::size_t k = row + x / per_byte;
                      const unsigned b = (inside || k < size) ? bytes[k] : 0u;
                      const auto shift = static_cast<unsigned>(8 - d - (x % per_byte) * d);
                      *dst++ = lut[(b >> shift) & mask];
                    }
                  });
}

}  // namespace

U8Matrix frame_intensity(const ImageData& image_data) {
  const FrameExtent e = frame_extent(image_data);
  U8Matrix Array(e.width, e.height);
  decode_intensity(image_data, e.width, Array.data.data(), e.height, e.width, e.height);
  return Array;
}

FrameExtent frame_intensity_into(const ImageData& image_data, std::span<uint8_t> frame,
                                 std::size_t width, std::size_t height) {
  const FrameExtent e = frame_extent(image_data);
  const auto positions = detail::checked_mul(width, height);
  if (!positions || *positions > frame.size()) {
    throw std::invalid_argument("frame_intensity_into: frame smaller than its sizes");
  }
  const std::size_t w = std::min(e.width, width);
  const std::size_t h = std::min(e.height, height);
  decode_intensity(image_data, e.width, frame.data(), height, w, h);
  // Whatever the record does not cover is 0.
  uint8_t* const base = frame.data();
  for (std::size_t x = 0; x < w; ++x) std::fill(base + x * height + h, base + (x + 1) * height, 0);
  std::fill(base + w * height, base + width * height, 0);
  return e;
}

namespace detail {

bool frame_intensity_from_rows(const ImageData& image_data, const StoredRows& rows,
                               std::span<uint8_t> frame, std::size_t width, std::size_t height) {
  const FrameExtent e = frame_extent(image_data);
  const int32_t depth = image_data.image_depth;
  if (!has_row_layout(depth) || e.height != rows.height) return false;
  const std::size_t expected_row =
      depth == 24   ? 3 * e.width
      : depth == 32 ? 4 * e.width
                    : indexed_row_bytes(e.width, static_cast<std::size_t>(depth));
  if (expected_row != rows.row_bytes) return false;
  const auto positions = checked_mul(width, height);
  if (!positions || *positions > frame.size()) {
    throw std::invalid_argument("frame_intensity_from_rows: frame smaller than its sizes");
  }
  const std::size_t w = std::min(e.width, width);
  const std::size_t h = std::min(e.height, height);
  uint8_t* const base = frame.data();

  // Record row y is stored row height - 1 - y; of it only the bytes the file holds, at most
  // a record row and a stored row, are there, the rest reads as 0.
  const std::span<const uint8_t> data = rows.data;
  auto stored = [&](std::size_t y, std::size_t& valid) -> const uint8_t* {
    const std::size_t from = (rows.height - 1 - y) * rows.padded;
    valid = (rows.row_bytes == 0 || rows.padded == 0 || from >= data.size())
                ? 0
                : std::min({rows.row_bytes, rows.padded, data.size() - from});
    return valid == 0 ? nullptr : data.data() + from;
  };

  if (w != 0 && h != 0) {
    if (depth == 24 || depth == 32) {
      // The blue byte is the first of each stored pixel.
      const std::size_t px = depth == 24 ? 3 : 4;
      transpose_tiles(base, height, w, h,
                      [&](std::size_t y, std::size_t x0, std::size_t x1, uint8_t* dst) {
                        std::size_t valid = 0;
                        const uint8_t* src = stored(y, valid);
                        if (px * (x1 - 1) < valid) {
                          const uint8_t* p = src + px * x0;
                          for (std::size_t x = x0; x < x1; ++x, p += px) *dst++ = *p;
                        } else {
                          for (std::size_t x = x0; x < x1; ++x) {
                            *dst++ = px * x < valid ? src[px * x] : 0;
                          }
                        }
                      });
    } else {
      std::array<uint8_t, 256> lut{};
      const auto entries = std::size_t{1} << depth;
      for (std::size_t i = 0; i < entries && i < image_data.colors.size(); ++i) {
        lut[i] = blue_of(image_data.colors[i]);
      }
      const auto d = static_cast<std::size_t>(depth);
      const std::size_t per_byte = 8 / d;
      const auto mask = static_cast<unsigned>(entries - 1);
      transpose_tiles(base, height, w, h,
                      [&](std::size_t y, std::size_t x0, std::size_t x1, uint8_t* dst) {
                        std::size_t valid = 0;
                        const uint8_t* src = stored(y, valid);
                        const bool inside = (x1 - 1) / per_byte < valid;
                        if (d == 8 && inside) {
                          lookup_bytes(src + x0, dst, x1 - x0, lut);
                          return;
                        }
                        for (std::size_t x = x0; x < x1; ++x) {
                          const std::size_t k = x / per_byte;
                          const unsigned b = k < valid ? src[k] : 0u;
                          const auto shift = static_cast<unsigned>(8 - d - (x % per_byte) * d);
                          *dst++ = lut[(b >> shift) & mask];
                        }
                      });
    }
  }
  for (std::size_t x = 0; x < w; ++x) std::fill(base + x * height + h, base + (x + 1) * height, 0);
  std::fill(base + w * height, base + width * height, 0);
  return true;
}

}  // namespace detail
}  // namespace pca
