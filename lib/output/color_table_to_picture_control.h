#pragma once

#include <span>

#include "common/color.h"
#include "common/matrix.h"
#include "common/picture.h"

namespace pca {

// Colours every index through the table (an index at or past the table's end is black) and
// draws the colour matrix as one true-colour pixmap at (0, 0).
U32Matrix color_lookup(const U8Matrix& Data_Array, std::span<const Color> Color_Table);
Picture color_table_to_picture_control(const U8Matrix& Data_Array,
                                       std::span<const Color> Color_Table);

}  // namespace pca
