#pragma once
// The order of the positions in the pages of a run that reads its frames by content.

#include <cstddef>

#include "common/frame_types.h"
#include "pipeline/PCA.h"

namespace pca::detail {

// Whether a run by content of `frames` frames of width x height samples of `type` may hold its
// frames and components in stored row order (PixelOrder::stored_rows), as the library's line
// does: its sums are exact integers (8- or 16-bit samples, no normalisation), every pixel is
// analysed, the hot-pixel search at most warns (its rule and its report do not depend on the
// order) and what it writes besides the 24-bit component images is the curves and plots,
// which hold no positions; and the frames do not outnumber their pixels.
bool content_stored_order_allowed(const RunOptions& options, SampleType type, std::size_t frames,
                                  std::size_t width, std::size_t height);

}  // namespace pca::detail
