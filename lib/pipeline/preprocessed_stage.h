#pragma once
// Stage 2 with preprocessing: the covariance, decomposition and projection over the kept
// pixels of the frames (a region, a mask) after the normalisation asked for, made by the
// stack engine's double path over the frame pages themselves.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "analysis/preprocess.h"
#include "common/parse_result.h"
#include "pipeline/PCA.h"
#include "pipeline/decomposition_stage.h"
#include "pipeline/typed_stage.h"

namespace pca::detail {

// Whether the options ask for anything but the library's computation.
bool preprocessing_asked(const RunOptions& options);

// The kept positions of a W x H frame (q = x * H + y, ascending): those inside the region and
// where the mask is not 0, all of them when neither is given. Refused, with a message naming
// both sizes, when the region reaches past the frame or the mask has another size; refused
// too when nothing is kept.
ParseResult<std::vector<std::size_t>> kept_positions(const RunOptions& options, std::size_t width,
                                                     std::size_t height);

struct PreprocessedStage {
  EigenStage eigen;              // as decompose_leading makes it
  PageBuffer<float> components;  // [rows of eigen.sorted_eigenvectors][P], NaN where not kept
  std::vector<double> means;     // P: each kept position's mean of the samples, NaN elsewhere
  // With a normalisation and rebuilt frames asked for (at_least above 0): how values in the
  // normalisation's units go back to the samples' (see ComponentSet); `means` is then each
  // kept position's mean after the frame standardisation. Empty otherwise.
  std::vector<double> position_scale;  // P, NaN where not kept
  std::vector<double> frame_offset;    // n
  std::vector<double> frame_scale;     // n
};

// The frames ([n][P] pages, P = W * H, n at least 1) analysed at the kept positions with the
// normalisation; the frames are empty afterwards. requested, variance_target and at_least as
// for decompose_leading.
PreprocessedStage preprocessed_stage(FramePages& frames, std::size_t width, std::size_t height,
                                     Normalise normalise, std::span<const std::size_t> kept,
                                     int32_t requested, std::optional<double> variance_target,
                                     int32_t at_least, unsigned threads,
                                     TieRule ties = TieRule::library);
// The same for frames of any depth.
PreprocessedStage preprocessed_stage(TypedPages& frames, std::size_t width, std::size_t height,
                                     Normalise normalise, std::span<const std::size_t> kept,
                                     int32_t requested, std::optional<double> variance_target,
                                     int32_t at_least, unsigned threads,
                                     TieRule ties = TieRule::library);

}  // namespace pca::detail
