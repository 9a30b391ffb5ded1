#pragma once
// Drawing records into pictures and rendering pictures back into records.

#include <cstdint>

#include "common/image_data.h"
#include "common/matrix.h"
#include "common/picture.h"

namespace pca {

// Appends the record to the picture at its own Rectangle (corrected first: right < left
// becomes left, bottom < top becomes top). 32-bit records are reduced to 24 bits.
Picture DrawFlattenedPixmap(Picture picture, const ImageData& image_data);

// The rectangle correction applied before drawing.
ImageRect FixBadRect(ImageRect rect);

inline constexpr Color kDefaultBackgroundColor = 0xFFFFFF;

// Renders the picture at min(depth, 24) bits. An all-zero rect renders the bounding
// rectangle of everything drawn; uncovered pixels take the background colour.
ImageData PictureToPixmap(const Picture& picture, int32_t depth = 24, ImageRect rect = {},
                          Color background_color = kDefaultBackgroundColor);

}  // namespace pca
