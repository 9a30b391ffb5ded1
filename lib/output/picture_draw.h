#pragma once
// Empty pictures and true-colour pixmaps.

#include <cstdint>
#include <vector>

#include "common/image_data.h"
#include "common/matrix.h"
#include "common/picture.h"

namespace pca {

struct Point16 {
  int16_t x = 0;
  int16_t y = 0;
};

Picture EmptyPicture();

// [R][C] colours to a 24-bit record (rows top first, bytes red, green, blue; bits 24-31 of
// each colour ignored), Rectangle (x, y, x + C, y + R).
ImageData FlattenPixmap(const U32Matrix& data_rgb_format, Point16 top_left_point = {},
                        std::vector<uint8_t> mask = {});

Picture DrawTrueColorPixmap(Picture picture, const U32Matrix& data_rgb_format,
                            Point16 top_left_point = {}, std::vector<uint8_t> mask = {});

}  // namespace pca
