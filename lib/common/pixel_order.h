#pragma once
// Where a frame's pixel (x, y) (y = 0 the top row) sits among the W x H positions of the
// frame pages, the components and the images rendered from them.

#include <cstddef>

namespace pca {

enum class PixelOrder {
  // x * H + y: down each column. The order of every reader and writer unless a run asks for
  // the other; kept positions, masks and regions are given in it.
  columns,
  // (H - 1 - y) * W + x: along each row, the bottom row first, as 8-bit BMP files store
  // their rows. A covariance of the frames and a projection per position do not depend on
  // the order of the positions, so a run that writes nothing but component images may read
  // and render in this order and skip both transposes.
  stored_rows,
};

inline std::size_t position_of(PixelOrder order, std::size_t x, std::size_t y, std::size_t width,
                               std::size_t height) {
  return order == PixelOrder::columns ? x * height + y : (height - 1 - y) * width + x;
}

}  // namespace pca
