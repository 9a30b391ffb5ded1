/*
 * Runs the analysis over a chosen subset of pixel positions, reading the frame pages in place.
 * kept_positions turns the region and mask into a list of positions q, and decomposition,
 * projection and scaling all index by that one list. Both preprocessed_stage overloads wrap their
 * pages in a StackView, pass it to analyse and then empty the pages; the view only borrows the
 * page memory, so the release has to come last. Results span the whole frame, with NaN at the
 * positions left out.
 */
#include "pipeline/preprocessed_stage.h"

#include <limits>
#include <string>
#include <utility>

#include "pipeline/stack_pca.h"

namespace pca::detail {
namespace {

// Frame pages of `rows` frames of `cols` samples as a stack whose rows are the frames'
// columns x and whose columns are their rows y: the stack's position x * H + y is the pages'
// column q.
StackView pages_view(const void* first_row, StackSample sample, std::size_t rows, std::size_t cols,
                     std::size_t width, std::size_t height) {
  // 4 covers f32, the one other sample type passed here. Signed, because the strides below are.
  const auto bytes = static_cast<std::ptrdiff_t>(sample == StackSample::u8    ? 1
                                                 : sample == StackSample::u16 ? 2
                                                                              : 4);
  // The strides are in bytes: frame to frame, picture column to picture column, sample to sample.
  // For u16 frames with W = 3, H = 2 and cols = 6 they are 12, 4 and 2, so x = 1, y = 1 lies 6
  // bytes into its frame, which is q = 3.
  return StackView{first_row,
                   sample,
                   rows,
                   width,
                   height,
                   static_cast<std::ptrdiff_t>(cols) * bytes,
                   static_cast<std::ptrdiff_t>(height) * bytes,
                   bytes};
}

// Decomposes first, because the vectors found fix the number of component rows, then projects onto
// them. P is the full frame size, not kept.size(), so that results are indexed by q directly.
PreprocessedStage analyse(const StackView& view, std::size_t P, Normalise normalise,
                          std::span<const std::size_t> kept, int32_t requested,
                          std::optional<double> variance_target, int32_t at_least, unsigned threads,
                          TieRule ties) {
  PreprocessedStage out;
  StackEigen eigen = stack_decompose_at(view, kept, normalise, threads, requested, variance_target,
                                        at_least, ties);
  out.eigen.eigenvalues = std::move(eigen.eigenvalues);
  out.eigen.sorted_eigenvectors = std::move(eigen.leading);
  out.eigen.error = eigen.error;
  const RealMatrix& E = out.eigen.sorted_eigenvectors;
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  // Starting from NaN keeps a position that is not analysed from reading as a mean of 0.
  out.means.assign(P, std::numeric_limits<double>::quiet_NaN());
  // A failed decomposition leaves no vectors of one weight per frame: nothing to project.
  const std::size_t m = E.cols == view.frames ? E.rows : 0;
  out.components = PageBuffer<float>(m, P);
  for (std::size_t k = 0; k < m; ++k) {
    for (float& v : out.components.row_span(k)) v = kNaN;
  }
  // Called even when m is 0, with an empty matrix and no output rows: the means are then all it
  // has to deliver.
  stack_project_at(view, kept, m > 0 ? E : RealMatrix{}, normalise, threads,
                   m > 0 ? out.components.row(0) : nullptr, P, out.means.data());
  // Only rebuilt frames need the way back to the samples' units; otherwise the three scaling
  // vectors stay empty.
  if (normalise != Normalise::none && at_least > 0) {
    StackScaling scaling = stack_scaling_at(view, kept, normalise);
    out.position_scale.assign(P, std::numeric_limits<double>::quiet_NaN());
    // scaling is indexed by place in the kept list, the outputs by q: with kept = {4, 7},
    // series_mean[1] goes to means[7]. This replaces the means the projection wrote.
    for (std::size_t i = 0; i < kept.size(); ++i) {
      out.means[kept[i]] = scaling.series_mean[i];
      out.position_scale[kept[i]] = scaling.series_scale[i];
    }
    out.frame_offset = std::move(scaling.frame_offset);
    out.frame_scale = std::move(scaling.frame_scale);
  }
  return out;
}

}  // namespace

// A region or mask counts by being present, even if it covers the whole frame.
bool preprocessing_asked(const RunOptions& options) {
  return options.normalise != Normalise::none || options.roi.has_value() ||
         options.mask.has_value();
}

ParseResult<std::vector<std::size_t>> kept_positions(const RunOptions& options, std::size_t width,
                                                     std::size_t height) {
  using Result = ParseResult<std::vector<std::size_t>>;
  std::vector<std::size_t> kept;
  if (options.roi) {
    Result inside = roi_positions(*options.roi, width, height);
    if (!inside.ok()) return inside;
    kept = std::move(*inside.value);
  }
  if (options.mask) {
    const PixelMask& mask = *options.mask;
    // The number of values is checked besides the sides, because the loop below indexes them by y
    // * width + x.
    if (mask.width != width || mask.height != height ||
        mask.values.size() != std::size_t{mask.width} * mask.height) {
      return Result::reject("the mask is " + std::to_string(mask.width) + "x" +
                            std::to_string(mask.height) + ", the frames " + std::to_string(width) +
                            "x" + std::to_string(height));
    }
    // Into the frames' column order.
    std::vector<uint8_t> columns(width * height);
    // The mask is stored row by row: with W = 3 and H = 2, mask value 4 (x = 1, y = 1) lands in
    // columns[3].
    for (std::size_t y = 0; y < height; ++y) {
      for (std::size_t x = 0; x < width; ++x) columns[x * height + y] = mask.values[y * width + x];
    }
    std::vector<std::size_t> masked = mask_positions(columns);
    // Without a region kept is still empty, and intersecting with it would drop every position.
    kept = options.roi ? intersect_positions(kept, masked) : std::move(masked);
  } else if (!options.roi) {
    kept.resize(width * height);
    for (std::size_t q = 0; q < kept.size(); ++q) kept[q] = q;
  }
  // Reached by a mask of zeros or a region and mask that do not overlap; later steps can count on
  // at least one position.
  if (kept.empty()) return Result::reject("the region and mask leave no pixel to analyse");
  return Result::accept(std::move(kept));
}

PreprocessedStage preprocessed_stage(FramePages& frames, std::size_t width, std::size_t height,
                                     Normalise normalise, std::span<const std::size_t> kept,
                                     int32_t requested, std::optional<double> variance_target,
                                     int32_t at_least, unsigned threads, TieRule ties) {
  PreprocessedStage out = analyse(
      pages_view(frames.row(0), StackSample::u8, frames.rows(), frames.cols(), width, height),
      frames.cols(), normalise, kept, requested, variance_target, at_least, threads, ties);
  // analyse has returned by now and its results own their memory, so the pages can go.
  frames = FramePages{};
  return out;
}

PreprocessedStage preprocessed_stage(TypedPages& frames, std::size_t width, std::size_t height,
                                     Normalise normalise, std::span<const std::size_t> kept,
                                     int32_t requested, std::optional<double> variance_target,
                                     int32_t at_least, unsigned threads, TieRule ties) {
  if (frames.type == SampleType::u8) {
    return preprocessed_stage(frames.u8, width, height, normalise, kept, requested, variance_target,
                              at_least, threads, ties);
  }
  // Any type other than u8 and u16 is read as f32 here, so a new SampleType needs a branch of its
  // own.
  const StackView view = frames.type == SampleType::u16
                             ? pages_view(frames.u16.row(0), StackSample::u16, frames.rows(),
                                          frames.cols(), width, height)
                             : pages_view(frames.f32.row(0), StackSample::f32, frames.rows(),
                                          frames.cols(), width, height);
  PreprocessedStage out = analyse(view, frames.cols(), normalise, kept, requested, variance_target,
                                  at_least, threads, ties);
  frames = TypedPages{};
  return out;
}

}  // namespace pca::detail
