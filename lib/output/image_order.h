#pragma once
// Between the pipeline's pixel order and the row-major order of image files.

#include <cstddef>
#include <span>
#include <stdexcept>
#include <vector>

#include "common/byte_io.h"

namespace pca {

// The [H][W] image, top row first, of values held in frame order (value of pixel (x, y) at
// x * H + y). values.size() must be width * height (std::invalid_argument otherwise).
template <class T>
std::vector<T> image_from_frame_order(std::span<const T> values, std::size_t width,
                                      std::size_t height) {
  const auto pixels = detail::checked_mul(width, height);
  if (!pixels || *pixels != values.size()) {
    throw std::invalid_argument("image_from_frame_order: values do not fill the frame");
  }
  std::vector<T> image(values.size());
  for (std::size_t x = 0; x < width; ++x) {
    for (std::size_t y = 0; y < height; ++y) image[y * width + x] = values[x * height + y];
  }
  return image;
}

}  // namespace pca
