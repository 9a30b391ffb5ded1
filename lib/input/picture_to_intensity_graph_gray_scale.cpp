#include "input/picture_to_intensity_graph_gray_scale.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "common/bmp_format.h"
#include "common/byte_io.h"
#include "common/color.h"
#include "input/picture_ops.h"

namespace pca {
namespace {

// The side of the square tiles in which the intensity is transposed: at most this many
// pixels of a row are decoded at a time.
constexpr std::size_t kTile = 64;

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

FrameExtent frame_extent(const ImageData& image_data) {
  // Nothing is drawn for a depth without a row layout, and an empty picture renders to
  // nothing. Otherwise the rendering covers exactly the corrected Rectangle, whose sizes
  // are then read back in 16-bit signed arithmetic: a span above 32767 gives no pixels.
  if (!bmp::valid_depth(image_data.image_depth)) return {};
  const ImageRect r = FixBadRect(image_data.Rectangle);
  const int32_t w = int32_t{r.right} - r.left;
  const int32_t h = int32_t{r.bottom} - r.top;
  FrameExtent e;
  e.width = w > INT16_MAX ? 0 : static_cast<std::size_t>(w);
  e.height = h > INT16_MAX ? 0 : static_cast<std::size_t>(h);
  return e;
}

namespace {

// The pixel bytes of a record's rows as the drawing reads them, wherever they are held: in
// a record's `image` or in a file's stored rows. The drawing reads rows of `length` bytes one
// after the other, while `data` holds the record's rows of `source_length` bytes, row r at
// (bottom_up ? count - 1 - r : r) * stride; the two lengths differ only when a width's low
// 16 bits are not the width. Bytes that `data` lacks read as 0.
struct PixelRows {
  std::span<const uint8_t> data;
  std::size_t length = 0;
  std::size_t source_length = 0;
  std::size_t count = 0;
  std::size_t stride = 0;
  bool bottom_up = false;
  std::size_t blue_at = 0;  // the blue byte's place in a true-colour pixel

  // Bytes [from, from + n) of drawn row y, n at most kPieceBytes; a shorter result means
  // that the rest reads as 0. Rows read at another length are gathered into `piece`.
  static constexpr std::size_t kPieceBytes = 4 * kTile;
  using Piece = std::array<uint8_t, kPieceBytes>;
  std::span<const uint8_t> bytes(std::size_t y, std::size_t from, std::size_t n,
                                 Piece& piece) const {
    if (source_length == length) {
      const std::span<const uint8_t> row = source_row(y);
      if (from >= row.size()) return {};
      return row.subspan(from, std::min(n, row.size() - from));
    }
    std::fill_n(piece.begin(), n, 0);
    uint64_t at = uint64_t{y} * length + from;
    for (std::size_t done = 0; done < n && source_length != 0;) {
      const auto col = static_cast<std::size_t>(at % source_length);
      const std::size_t take = std::min(n - done, source_length - col);
      const std::span<const uint8_t> row = source_row(static_cast<std::size_t>(at / source_length));
      if (col < row.size()) {
        std::copy_n(row.begin() + static_cast<std::ptrdiff_t>(col),
                    std::min(take, row.size() - col),
                    piece.begin() + static_cast<std::ptrdiff_t>(done));
      }
      done += take;
      at += take;
    }
    return std::span<const uint8_t>(piece).first(n);
  }

 private:
  std::span<const uint8_t> source_row(std::size_t r) const {
    if (r >= count || source_length == 0) return {};
    const std::size_t from = (bottom_up ? count - 1 - r : r) * stride;
    if (from >= data.size()) return {};
    return data.subspan(from, std::min(source_length, data.size() - from));
  }
};

// A record's own rows, read at the length of the rectangle it draws.
PixelRows record_rows(const ImageData& image_data, const FrameExtent& e) {
  PixelRows rows;
  rows.data = image_data.image;
  rows.length = static_cast<std::size_t>(bmp::record_row_bytes(e.width, image_data.image_depth));
  rows.source_length = rows.length;
  rows.stride = rows.length;
  rows.count = e.height;
  rows.blue_at = bmp::record_blue_at(image_data.image_depth);
  return rows;
}

// The stored rows of a file as the rows of the record that the reader makes of them:
// record row r is stored row height - 1 - r, its bytes in the file's order.
PixelRows stored_rows(const BMPContents& contents, const FrameExtent& e) {
  const BitmapInfo& info = contents.header.bitmap_info;
  PixelRows rows;
  rows.data = contents.stored_rows;
  rows.length = static_cast<std::size_t>(bmp::record_row_bytes(e.width, info.bit_depth));
  // A record row is never longer than a stored row.
  rows.source_length = static_cast<std::size_t>(bmp::record_row_bytes(info.width, info.bit_depth));
  rows.count = info.height;
  rows.stride = static_cast<std::size_t>(info.padded_width);
  rows.bottom_up = true;
  rows.blue_at = bmp::kStoredBlueAt;
  return rows;
}

// Where decoded intensities go: a frame of [width][height] positions in `order` (for
// columns, `width` is only the frame's count of columns; the matrix of frame_intensity is a
// frame of its own extent).
struct Placement {
  uint8_t* base = nullptr;
  std::size_t width = 0;
  std::size_t height = 0;
  PixelOrder order = PixelOrder::columns;
};

// Calls decode(y, x0, x1, dst) for every row y < cut_height of the frame, x0 .. x1 - 1 at
// most kTile pixels of it, and puts the bytes where `place` says: across the row in stored
// row order (straight into the frame), down the columns through the transposing tiles.
template <class RowDecoder>
void place_rows(const Placement& place, std::size_t cut_width, std::size_t cut_height,
                const RowDecoder& decode) {
  if (place.order == PixelOrder::columns) {
    transpose_tiles(place.base, place.height, cut_width, cut_height, decode);
    return;
  }
  for (std::size_t y = 0; y < cut_height; ++y) {
    uint8_t* const row = place.base + (place.height - 1 - y) * place.width;
    for (std::size_t x0 = 0; x0 < cut_width; x0 += kTile) {
      decode(y, x0, std::min(x0 + kTile, cut_width), row + x0);
    }
  }
}

// Every possible index of an indexed depth to its palette entry's blue byte (black past the
// palette's end).
std::array<uint8_t, 256> blue_table(int32_t depth, const std::vector<Color>& colors) {
  std::array<uint8_t, 256> lut{};
  const auto entries = std::size_t{1} << depth;
  for (std::size_t i = 0; i < entries && i < colors.size(); ++i) lut[i] = blue_of(colors[i]);
  return lut;
}

// The intensity of the record whose rows are `rows` at x < cut_width, y < cut_height,
// placed as `place` says: the blue byte of a true-colour pixel, the blue byte of the palette
// entry of an indexed one (black past the palette's end).
void decode_intensity(const PixelRows& rows, int32_t depth, const std::vector<Color>& colors,
                      const Placement& place, std::size_t cut_width, std::size_t cut_height) {
  if (cut_width == 0 || cut_height == 0) return;

  if (!bmp::indexed_depth(depth)) {
    const std::size_t px = bmp::pixel_bytes(depth);
    place_rows(place, cut_width, cut_height,
               [&](std::size_t y, std::size_t x0, std::size_t x1, uint8_t* dst) {
                 PixelRows::Piece piece;
                 const std::size_t n = px * (x1 - x0);
                 const std::span<const uint8_t> got = rows.bytes(y, px * x0, n, piece);
                 const std::size_t last = n - px + rows.blue_at;
                 if (last < got.size()) {
                   const uint8_t* src = got.data() + rows.blue_at;
                   for (std::size_t x = x0; x < x1; ++x, src += px) *dst++ = *src;
                 } else {
                   for (std::size_t k = rows.blue_at; k <= last; k += px)
                     *dst++ = k < got.size() ? got[k] : 0;
                 }
               });
    return;
  }

  const std::array<uint8_t, 256> lut = blue_table(depth, colors);
  const auto d = static_cast<std::size_t>(depth);
  const std::size_t per_byte = 8 / d;
  const auto mask = static_cast<unsigned>((1u << depth) - 1);
  place_rows(place, cut_width, cut_height,
             [&](std::size_t y, std::size_t x0, std::size_t x1, uint8_t* dst) {
               PixelRows::Piece piece;
               const std::size_t k0 = x0 / per_byte;
               const std::size_t n = (x1 - 1) / per_byte + 1 - k0;
               const std::span<const uint8_t> got = rows.bytes(y, k0, n, piece);
               if (d == 8 && got.size() == n) {
                 lookup_bytes(got.data(), dst, n, lut);
                 return;
               }
               for (std::size_t x = x0; x < x1; ++x) {
                 const std::size_t k = x / per_byte - k0;
                 const unsigned b = k < got.size() ? got[k] : 0u;
                 const auto shift = static_cast<unsigned>(8 - d - (x % per_byte) * d);
                 *dst++ = lut[(b >> shift) & mask];
               }
             });
}

void check_frame(std::span<uint8_t> frame, std::size_t width, std::size_t height,
                 const char* what) {
  const auto positions = detail::checked_mul(width, height);
  if (!positions || *positions > frame.size()) throw std::invalid_argument(what);
}

// The positions of a [width][height] frame outside the w x h intensity at its top left, set
// to 0.
void zero_outside(uint8_t* base, std::size_t width, std::size_t height, std::size_t w,
                  std::size_t h, PixelOrder order) {
  if (order == PixelOrder::columns) {
    for (std::size_t x = 0; x < w; ++x)
      std::fill(base + x * height + h, base + (x + 1) * height, 0);
    std::fill(base + w * height, base + width * height, 0);
    return;
  }
  // Rows y >= h are the first height - h stored rows.
  std::fill(base, base + (height - h) * width, 0);
  for (std::size_t y = 0; y < h; ++y) {
    uint8_t* row = base + (height - 1 - y) * width;
    std::fill(row + w, row + width, 0);
  }
}

// The record's intensity into a frame of [width][height], 0 wherever the record has none.
void decode_into_frame(const PixelRows& rows, const ImageData& image_data, const FrameExtent& e,
                       std::span<uint8_t> frame, std::size_t width, std::size_t height,
                       PixelOrder order) {
  const std::size_t w = std::min(e.width, width);
  const std::size_t h = std::min(e.height, height);
  decode_intensity(rows, image_data.image_depth, image_data.colors,
                   Placement{frame.data(), width, height, order}, w, h);
  zero_outside(frame.data(), width, height, w, h, order);
}

}  // namespace

U8Matrix frame_intensity(const ImageData& image_data) {
  const FrameExtent e = frame_extent(image_data);
  U8Matrix Array(e.width, e.height);
  decode_intensity(record_rows(image_data, e), image_data.image_depth, image_data.colors,
                   Placement{Array.data.data(), e.width, e.height, PixelOrder::columns}, e.width,
                   e.height);
  return Array;
}

FrameExtent frame_intensity_into(const ImageData& image_data, std::span<uint8_t> frame,
                                 std::size_t width, std::size_t height, PixelOrder order) {
  check_frame(frame, width, height, "frame_intensity_into: frame smaller than its sizes");
  const FrameExtent e = frame_extent(image_data);
  decode_into_frame(record_rows(image_data, e), image_data, e, frame, width, height, order);
  return e;
}

namespace {

// The frame of a file whose stored rows were read straight into it: 8-bit rows of the
// frame's own size, the bytes the file holds at the front. They become their palette
// entries' blue bytes where they are; the bytes the file lacks read as index 0.
void decode_in_place(const BMPContents& contents, std::span<uint8_t> frame) {
  const std::array<uint8_t, 256> lut = blue_table(8, contents.record.colors);
  const std::size_t got = contents.stored_rows.size();
  bool identity = true;
  for (std::size_t i = 0; i < lut.size(); ++i) identity = identity && lut[i] == i;
  if (!identity) lookup_bytes(frame.data(), frame.data(), got, lut);
  std::fill(frame.begin() + static_cast<std::ptrdiff_t>(got), frame.end(), lut[0]);
}

ReadBMPFrameResult frame_from_contents(BMPContents contents,
                                       const std::filesystem::path& path_to_bmp_file,
                                       std::span<uint8_t> frame, std::size_t width,
                                       std::size_t height, PixelOrder order) {
  ReadBMPFrameResult out;
  out.extent = frame_extent(contents.record);
  const std::span<uint8_t> page = frame.first(width * height);
  if (!page.empty() && contents.stored_rows.data() == page.data()) {
    // Read into the frame: its sizes are the file's (below 2^15, so the extent's too).
    decode_in_place(contents, page);
  } else {
    decode_into_frame(stored_rows(contents, out.extent), contents.record, out.extent, frame, width,
                      height, order);
  }
  out.read = ReadBMPFileResult{std::move(contents.record), std::move(contents.error_out),
                               path_to_bmp_file};
  return out;
}

// Where the file's rows may go straight: into the frame itself when it is in stored row
// order and its sides are ones a record can have.
StoredRowsTarget target_of(std::span<uint8_t> frame, std::size_t width, std::size_t height,
                           PixelOrder order) {
  constexpr std::size_t kMaxSide = INT16_MAX;
  if (order != PixelOrder::stored_rows || width == 0 || height == 0 || width > kMaxSide ||
      height > kMaxSide) {
    return {};
  }
  return StoredRowsTarget{frame.first(width * height), static_cast<uint32_t>(width),
                          static_cast<uint32_t>(height)};
}

}  // namespace

ReadBMPFrameResult ReadBMPFrame(const std::filesystem::path& path_to_bmp_file,
                                detail::PageBuffer<uint8_t>& scratch, std::span<uint8_t> frame,
                                std::size_t width, std::size_t height, PixelOrder order) {
  check_frame(frame, width, height, "ReadBMPFrame: frame smaller than its sizes");
  return frame_from_contents(
      ReadBMPContents(path_to_bmp_file, scratch, target_of(frame, width, height, order)),
      path_to_bmp_file, frame, width, height, order);
}

ReadBMPFrameResult ReadBMPFrame(int fd, const std::filesystem::path& path_to_bmp_file,
                                detail::PageBuffer<uint8_t>& scratch, std::span<uint8_t> frame,
                                std::size_t width, std::size_t height, PixelOrder order) {
  check_frame(frame, width, height, "ReadBMPFrame: frame smaller than its sizes");
  return frame_from_contents(ReadBMPContents(fd, scratch, target_of(frame, width, height, order)),
                             path_to_bmp_file, frame, width, height, order);
}

ReadBMPFrameResult ReadBMPFrame(std::span<const uint8_t> file_bytes,
                                const std::filesystem::path& path_to_bmp_file,
                                std::span<uint8_t> frame, std::size_t width, std::size_t height,
                                PixelOrder order) {
  check_frame(frame, width, height, "ReadBMPFrame: frame smaller than its sizes");
  return frame_from_contents(ReadBMPContents(file_bytes), path_to_bmp_file, frame, width, height,
                             order);
}

}  // namespace pca
