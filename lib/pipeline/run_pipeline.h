#pragma once
// The run behind PCA and run_pca, with the knobs that leave its results unchanged exposed,
// so that tests can compare the paths they select.

#include <cstddef>

#include "pipeline/PCA.h"
#include "pipeline/content_stage.h"
#include "pipeline/output_writers.h"

namespace pca::detail {

struct PipelineTuning {
  // Threads for decoding, the covariance, the projection and the rendering: 0: the machine's
  // hardware threads (at most 4 under a limit on the address space). The files written do
  // not depend on it.
  unsigned decode_threads = 0;
  // Positions per block of the covariance and the projection: 0: chosen from the frame
  // count (see pipeline/schedule.h).
  std::size_t block_positions = 0;
};

// Never throws for want of memory (the run ends as out_of_memory instead); observer exceptions
// pass. The files other than 24-bit BMPs are written through `writers` (analysis_writers() for all
// of them); a missing writer makes its files errors. Frames are read by content
// (FrameInput::by_content) through `open_content` (open_content_frames); without it they
// are read the library's way.
RunReport run_pipeline(const RunOptions& options, const ProgressObserver& observer,
                       const PipelineTuning& tuning, const OutputWriters& writers = {},
                       ContentOpener open_content = nullptr);

}  // namespace pca::detail
