#pragma once
// The pixel mask of --mask: an image file (BMP, PNG or TIFF, told by its content).

#include <string>

#include "common/parse_result.h"
#include "pipeline/PCA.h"

namespace pcaframes {

// The mask in the file: a pixel is kept where any channel of it is not 0. A file that cannot
// be read or decoded is refused, the message naming the file and the cause.
pca::ParseResult<pca::PixelMask> read_mask_file(const std::string& path);

// The mask's size from the file's header alone (nothing decoded), as a mask with no values.
// A file that cannot be read or whose header is refused is refused as read_mask_file does.
pca::ParseResult<pca::PixelMask> read_mask_size(const std::string& path);

}  // namespace pcaframes
