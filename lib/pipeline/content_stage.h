#pragma once
// Stage 1 by content (RunOptions::input == FrameInput::by_content): the folder's frame files
// told apart by their first bytes, or the pages of one multi-page TIFF, surveyed and decoded
// through the frame readers at their depth. The readers link libtiff and libspng, which the
// library PCA must not need: run_pca hands the pipeline open_content_frames (in the
// pca_pipeline target), PCA nothing.

#include <cstdint>
#include <memory>
#include <vector>

#include "common/pixel_order.h"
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
  // BMP file's palette) once apply_listing_options has ordered the names. Ends the
  // run as input_refused when the input cannot be analysed as one run; sets the kind,
  // reader, sample type and layout and the selected marks from report.selected_positions.
  virtual FrameSurvey survey(const Listing& listing, const ProgressObserver& observer,
                             RunReport& report) = 0;
  // The frames at report.selected_positions decoded into rows [n][W * H] of the run's
  // sample type on up to `threads` threads, padded with 0, positions in column order unless
  // decode_in said otherwise; their reports replace the survey's.
  virtual TypedPages decode(const Listing& listing, std::size_t width, std::size_t height,
                            unsigned threads, const ProgressObserver& observer,
                            RunReport& report) = 0;
  // Asks decode for pages whose positions are in `order`; false when this source gives
  // columns only (its pages are then in column order).
  virtual bool decode_in(PixelOrder order) { return order == PixelOrder::columns; }
  // Rows [y0, y0 + rows) of the same frames into rows [n][W * rows] (column x * rows + y - y0)
  // as decode makes whole frames: a band of positions for the out-of-core passes. A stack
  // kept as one array reads those rows alone, other frames are read whole and cropped. A
  // frame that fails is noted in its report and left zero.
  virtual TypedPages decode_band(const Listing& /*listing*/, std::size_t /*width*/,
                                 std::size_t /*y0*/, std::size_t /*rows*/, unsigned /*threads*/,
                                 RunReport& /*report*/) {
    return {};
  }
  // Whether decode_band reads what decode would (none does unless it says so): not for BMP
  // files, whose library reader keeps what the frame readers refuse.
  virtual bool reads_bands() const { return false; }
};

using ContentOpener = std::unique_ptr<ContentFrames> (*)(const RunOptions& options);

// The frame readers' stage 1 for these options.
std::unique_ptr<ContentFrames> open_content_frames(const RunOptions& options);

}  // namespace pca::detail
