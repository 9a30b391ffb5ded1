#pragma once
// Stage 1 by content (RunOptions::input == FrameInput::by_content): the folder's frame files
// told apart by their first bytes, or the pages of one multi-page TIFF, surveyed and decoded
// through the frame readers at their depth. The readers link libtiff and libspng, which the
// library PCA must not need: run_pca hands the pipeline open_content_frames (in the
// pca_pipeline target), PCA nothing.

#include <cstdint>
#include <memory>
#include <vector>

#include "pipeline/PCA.h"
#include "pipeline/engine.h"
#include "pipeline/frame_stage.h"

namespace pca::detail {

class ContentFrames {
 public:
  virtual ~ContentFrames() = default;
  // The frame names (file names, or "<file> page <k>" for a stack), in the listing order
  // of list_frames; the files left out are counted in the report. A stack's default output
  // folder is the one that holds the file.
  virtual Listing list(RunReport& report) = 0;
  // Every listed frame's header (their reports, the sizes W and H as the largest, the last
  // BMP file's palette) once apply_listing_options has ordered the names. Sets
  // report.input_error (and the kind, reader, sample type and layout) and the selected
  // marks from report.selected_positions.
  virtual FrameSurvey survey(const Listing& listing, const ProgressObserver& observer,
                             RunReport& report) = 0;
  // The frames at report.selected_positions decoded into rows [n][W * H] of the run's
  // sample type on up to `threads` threads, padded with 0; their reports replace the
  // survey's.
  virtual TypedPages decode(const Listing& listing, std::size_t width, std::size_t height,
                            unsigned threads, const ProgressObserver& observer,
                            RunReport& report) = 0;
};

using ContentOpener = std::unique_ptr<ContentFrames> (*)(const RunOptions& options);

// The frame readers' stage 1 for these options.
std::unique_ptr<ContentFrames> open_content_frames(const RunOptions& options);

}  // namespace pca::detail
