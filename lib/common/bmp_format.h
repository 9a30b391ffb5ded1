#pragma once
// The BMP file rules that the reader and the writers share: the accepted depths, the row
// sizes of a file and of an image data record, the header layout, the size that can be held
// and the byte order of pixels.

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/byte_io.h"
#include "common/color.h"

namespace pca {
namespace bmp {

// The 14-byte file header followed by the 40-byte information header.
inline constexpr std::size_t kFileHeaderSize = 14;
inline constexpr uint32_t kInfoHeaderSize = 40;
inline constexpr std::size_t kHeadersSize = kFileHeaderSize + kInfoHeaderSize;

// Field offsets in the file, all little-endian.
inline constexpr std::size_t kTypeAt = 0;          // 2 bytes, "BM"
inline constexpr std::size_t kFileSizeAt = 2;      // 4 bytes
inline constexpr std::size_t kDataOffsetAt = 10;   // 4 bytes: where the rows start
inline constexpr std::size_t kInfoSizeAt = 14;     // 4 bytes
inline constexpr std::size_t kWidthAt = 18;        // 4 bytes
inline constexpr std::size_t kHeightAt = 22;       // 4 bytes: rows are stored bottom row first
inline constexpr std::size_t kPlanesAt = 26;       // 2 bytes
inline constexpr std::size_t kBitCountAt = 28;     // 2 bytes
inline constexpr std::size_t kCompressionAt = 30;  // 4 bytes, 0: uncompressed
inline constexpr std::size_t kColorsUsedAt = 46;   // 4 bytes: palette entries, 0 for all
// With bit fields, the red, green and blue masks follow the 40-byte information header.
inline constexpr std::size_t kColorMasksAt = kHeadersSize;

// Sizes of this many bytes or more cannot be held, as on the 32-bit platform the files
// come from: stored rows, records and renderings alike.
inline constexpr uint64_t kHoldLimit = uint64_t{1} << 31;
constexpr bool holdable(uint64_t bytes) { return bytes < kHoldLimit; }

// The depths with a row layout, in a file and in a record: 1, 4, 8 (palette indices),
// 24 and 32.
constexpr bool valid_depth(int64_t depth) {
  return depth == 1 || depth == 4 || depth == 8 || depth == 24 || depth == 32;
}
constexpr bool indexed_depth(int64_t depth) { return depth == 1 || depth == 4 || depth == 8; }

// Bytes of one true-colour pixel (3 or 4); 1 for the indexed depths, whose rows are copied
// as they are.
constexpr std::size_t pixel_bytes(int64_t depth) { return depth == 24 ? 3 : depth == 32 ? 4 : 1; }

// Bytes of one stored row of a file: 4 * ceil(width * depth / 32), in whole 32-bit words.
constexpr uint64_t stored_row_bytes(uint32_t width, uint32_t depth) {
  const uint64_t bits = uint64_t{width} * depth;
  uint64_t words = bits / 32;
  if (bits % 32 != 0) ++words;
  return 4 * words;
}

// Bytes of one row of a record's `image` at a valid depth: whole 16-bit words of packed
// indices, exactly 3 or 4 bytes a pixel otherwise. 0 for a depth without a row layout.
constexpr uint64_t record_row_bytes(uint64_t width, int64_t depth) {
  if (depth == 24 || depth == 32) return width * pixel_bytes(depth);
  if (!indexed_depth(depth)) return 0;
  return 2 * ((width * static_cast<uint64_t>(depth) + 15) / 16);
}

// Within a true-colour pixel a file stores blue, green, red (, fourth) and a record holds
// (fourth,) red, green, blue: the same bytes in reverse. Copies n bytes from src to dst
// reversing each pixel of px bytes; the bytes of a last, partial pixel go where that pixel's
// bytes go (dst must hold the whole pixel). px = 1 copies as it is.
inline void copy_reversing_pixels(const uint8_t* src, uint8_t* dst, std::size_t n, std::size_t px) {
  const std::size_t whole = n / px * px;
  for (std::size_t q = 0; q < whole; q += px) {
    for (std::size_t k = 0; k < px; ++k) dst[q + px - 1 - k] = src[q + k];
  }
  for (std::size_t k = 0; whole + k < n; ++k) dst[whole + px - 1 - k] = src[whole + k];
}

// Where the blue byte of a pixel is: the first byte of a stored pixel, the last of a record's.
inline constexpr std::size_t kStoredBlueAt = 0;
constexpr std::size_t record_blue_at(int64_t depth) { return pixel_bytes(depth) - 1; }

// A colour table entry is stored as blue, green, red, reserved; the entry's value keeps the
// reserved byte in bits 24-31.
inline Color read_palette_entry(const uint8_t* e) {
  return (Color{e[3]} << 24) | (Color{e[2]} << 16) | (Color{e[1]} << 8) | e[0];
}
inline void write_palette_entry(uint8_t* e, Color c) {
  e[0] = blue_of(c);
  e[1] = green_of(c);
  e[2] = red_of(c);
  e[3] = static_cast<uint8_t>(c >> 24);
}

// The header fields this system reads or writes.
struct HeaderFields {
  bool type_bm = false;  // the file starts with "BM"
  uint32_t file_size = 0;
  uint32_t offset_to_data = 0;
  uint32_t info_header_size = 0;
  uint32_t width = 0;   // as stored; a writer stores a negative size as its two's complement
  uint32_t height = 0;  // as stored
  uint16_t bit_depth = 0;
  uint32_t compression = 0;
};

// The fields of the first kHeadersSize bytes of a file (`h` holds at least that many).
inline HeaderFields read_headers(std::span<const uint8_t> h) {
  HeaderFields f;
  f.type_bm = h[kTypeAt] == 'B' && h[kTypeAt + 1] == 'M';
  f.file_size = detail::read_u32le(h, kFileSizeAt);
  f.offset_to_data = detail::read_u32le(h, kDataOffsetAt);
  f.info_header_size = detail::read_u32le(h, kInfoSizeAt);
  f.width = detail::read_u32le(h, kWidthAt);
  f.height = detail::read_u32le(h, kHeightAt);
  f.bit_depth = detail::read_u16le(h, kBitCountAt);
  f.compression = detail::read_u32le(h, kCompressionAt);
  return f;
}

// Writes both headers of an uncompressed file into its first kHeadersSize bytes: "BM", the
// file size, the data offset, an information header of 40 bytes with one plane and the
// fields given. Every other header field is left as it is (0 in a zero-filled file).
inline void write_headers(std::span<uint8_t> file, uint32_t file_size, uint32_t offset_to_data,
                          uint32_t width, uint32_t height, uint16_t bit_depth) {
  file[kTypeAt] = 'B';
  file[kTypeAt + 1] = 'M';
  detail::write_u32le(file, kFileSizeAt, file_size);
  detail::write_u32le(file, kDataOffsetAt, offset_to_data);
  detail::write_u32le(file, kInfoSizeAt, kInfoHeaderSize);
  detail::write_u32le(file, kWidthAt, width);
  detail::write_u32le(file, kHeightAt, height);
  detail::write_u16le(file, kPlanesAt, 1);
  detail::write_u16le(file, kBitCountAt, bit_depth);
}

}  // namespace bmp

// The length of one stored row, as the reader's `padded width`: 4 * ceil(width * bit_depth / 32),
// in 64-bit so it cannot wrap.
constexpr uint64_t CalcLongWordPaddedWidth(uint32_t width, uint32_t bit_depth) {
  return bmp::stored_row_bytes(width, bit_depth);
}

}  // namespace pca
