#pragma once
// The raster record that the reader produces, pictures render into and the writer stores.

#include <cstdint>
#include <vector>

#include "common/color.h"

namespace pca {

// A rectangle of I16 corners; width = right - left, height = bottom - top.
struct ImageRect {
  int16_t left = 0;
  int16_t top = 0;
  int16_t right = 0;
  int16_t bottom = 0;

  friend bool operator==(const ImageRect&, const ImageRect&) = default;
};

struct ImageData {
  int32_t image_type = 0;
  int32_t image_depth = 0;     // bits per pixel: 1, 4, 8, 24 or 32
  std::vector<uint8_t> image;  // pixel bytes, top row first
  std::vector<uint8_t> mask;   // always empty in this system
  std::vector<Color> colors;   // palette of the indexed depths, empty at 24 and 32 bits
  ImageRect Rectangle;

  friend bool operator==(const ImageData&, const ImageData&) = default;
};

// Width and height in 16-bit arithmetic, as the record's corners define them; negative
// differences are returned as they are, callers decide what they mean.
inline int32_t rect_width(const ImageRect& r) {
  return static_cast<int16_t>(static_cast<uint16_t>(r.right) - static_cast<uint16_t>(r.left));
}
inline int32_t rect_height(const ImageRect& r) {
  return static_cast<int16_t>(static_cast<uint16_t>(r.bottom) - static_cast<uint16_t>(r.top));
}

}  // namespace pca
