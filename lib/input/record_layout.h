#pragma once
// The 32-bit reduction of image data records, shared by the drawing and rendering code.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pca::detail {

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
