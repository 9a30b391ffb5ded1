#pragma once
// Image data records built directly, for tests of the drawing and rendering operations.

#include <cstdint>
#include <utility>
#include <vector>

#include "common/image_data.h"

namespace pca::test {

inline ImageData record(int32_t depth, ImageRect rect, std::vector<uint8_t> image,
                        std::vector<Color> colors = {}) {
  ImageData d;
  d.image_depth = depth;
  d.Rectangle = rect;
  d.image = std::move(image);
  d.colors = std::move(colors);
  return d;
}

}  // namespace pca::test
