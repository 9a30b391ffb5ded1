#pragma once
// Stage 1 by content for colour-mapped frames: the frame readers' stage (content_stage.h)
// read once per channel, each pixel's colour taken to its level along the colour map
// (RunOptions::colour_map), or, without a map, colour frames that lie along a known one
// stopped after the survey with a message that says so (RunOptions::check_colour_map).

#include <memory>

#include "pipeline/content_stage.h"

namespace pca::detail {

// open_content_frames when neither the map nor the check is asked for.
std::unique_ptr<ContentFrames> open_colour_aware_content(const RunOptions& options);

}  // namespace pca::detail
