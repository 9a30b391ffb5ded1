#pragma once
// Row layouts of image data records, shared by the drawing, rendering and intensity code.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pca::detail {

// Depths whose pixels have a row layout in a record: 1, 4, 8 (palette indices), 24, 32.
inline bool has_row_layout(int32_t depth) {
  return depth == 1 || depth == 4 || depth == 8 || depth == 24 || depth == 32;
}

// Bytes of one row of an indexed record: whole 16-bit words.
inline std::size_t indexed_row_bytes(std::size_t width, std::size_t depth) {
  return 2 * ((width * depth + 15) / 16);
}

// Drops the first byte of every 4-byte pixel (fourth, red, green, blue -> red, green, blue).
// A pixel cut off by the end keeps the bytes it has.
inline std::vector<uint8_t> reduce_32_to_24(const std::vector<uint8_t>& image) {
  std::vector<uint8_t> out;
  out.reserve(image.size() / 4 * 3 + 3);
  for (std::size_t k = 0; k < image.size(); ++k) {
    if (k % 4 != 0) out.push_back(image[k]);
  }
  return out;
}

}  // namespace pca::detail
