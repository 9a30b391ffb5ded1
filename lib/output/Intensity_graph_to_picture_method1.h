#pragma once
// A matrix of doubles to a coloured picture of a given size: resample (nearest, rounding
// down), stretch min..max to 0..255, round to 8-bit levels, colour through a table.

#include <cstdint>
#include <span>

#include "common/color.h"
#include "common/matrix.h"
#include "common/picture.h"

namespace pca {

struct DrawAreaSize {
  uint32_t Width = 0;
  uint32_t Height = 0;
};

// The level matrix ([Height][Width] U8) that the picture is coloured from.
U8Matrix intensity_levels(const RealMatrix& Array, DrawAreaSize draw_area_size,
                          bool transpose_f = false);

Picture Intensity_graph_to_picture_method1(const RealMatrix& Array, DrawAreaSize draw_area_size,
                                           std::span<const Color> Color_Table,
                                           bool transpose_f = false);

}  // namespace pca
