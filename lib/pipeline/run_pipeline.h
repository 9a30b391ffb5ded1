#pragma once
// The run behind PCA and run_pca, with the knobs that leave its results unchanged exposed,
// so that tests can compare the paths they select.

#include <cstddef>

#include "pipeline/PCA.h"
#include "pipeline/decomposition_stage.h"

namespace pca::detail {

struct PipelineTuning {
  // Decode every listed file through the picture path, and render every component through
  // the drawing units instead of in one pass.
  bool full_decode = false;
  // Threads for decoding and for the covariance and projection: 0: min(hardware threads, 8).
  // The files written do not depend on it.
  unsigned decode_threads = 0;
  std::size_t block_positions = kBlockPositions;  // 0: chosen from the frame count
};

// Never throws for want of memory (out_of_memory is set instead); observer exceptions pass.
RunReport run_pipeline(const RunOptions& options, const ProgressObserver& observer,
                       const PipelineTuning& tuning);

}  // namespace pca::detail
