#include "output/color_table_to_picture_control.h"

#include <array>
#include <cstddef>

#include "output/picture_draw.h"

namespace pca {

U32Matrix color_lookup(const U8Matrix& Data_Array, std::span<const Color> Color_Table) {
  // With no rows the inner loop never runs: an empty matrix, not rows of zero length.
  const std::size_t rows = Data_Array.rows;
  const std::size_t cols = rows == 0 ? 0 : Data_Array.cols;
  U32Matrix colors(rows, cols);
  // The whole colouring is this bound test and look-up: an index at or past the table's end
  // is black.
  std::array<Color, 256> lut{};
  for (std::size_t k = 0; k < 256; ++k) lut[k] = k < Color_Table.size() ? Color_Table[k] : 0;
  const std::size_t n =
      colors.data.size() < Data_Array.data.size() ? colors.data.size() : Data_Array.data.size();
  for (std::size_t k = 0; k < n; ++k) colors.data[k] = lut[Data_Array.data[k]];
  return colors;
}

Picture color_table_to_picture_control(const U8Matrix& Data_Array,
                                       std::span<const Color> Color_Table) {
  return DrawTrueColorPixmap(EmptyPicture(), color_lookup(Data_Array, Color_Table));
}

}  // namespace pca
