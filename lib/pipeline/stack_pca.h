#pragma once
// Principal components of a stack of frames held in memory: the engine behind the Python
// module and the distributed runs. The same computation as a folder run (per-pixel mean
// removal over the frames, the frame-by-frame covariance, its eigen decomposition, the
// projection), on 8-bit, 16-bit or float samples at any strides, with the preprocessing
// options of the tool. Without a normalisation the sums are the engine's own over the same
// order of the positions as a folder run's (column after column), so stack_pca gives the
// bits of a folder run of the same frames, with or without a region or mask; with one, they
// follow the stack's own order (the same numbers to rounding).
//
// The covariance is a sum over pixel positions, so it can be made in pieces: a caller that
// holds the stack in blocks of pixels (a Dask array, say) makes the partial covariance of
// each block with stack_partial_covariance, adds them, decomposes once with
// stack_decompose and projects each block with stack_project_block.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "analysis/eigen_choice.h"
#include "analysis/eigenbasis.h"
#include "analysis/krylov_eigen.h"
#include "analysis/preprocess.h"
#include "common/frame_types.h"
#include "common/matrix.h"

namespace pca {

// The sample types of common/frame_image.h. What each is summed in: 8-bit, 16-bit and
// signed 16-bit samples (these offset by 32768, which changes no deviation) in exact 64-bit
// integers without normalisation; every other case, and 32-bit integers, floats and doubles
// always, in double.
using StackSample = SampleType;

// A [frames][height][width] array of samples; strides in bytes, any sign.
struct StackView {
  const void* data = nullptr;
  StackSample sample = StackSample::u8;
  std::size_t frames = 0, height = 0, width = 0;
  std::ptrdiff_t frame_stride = 0, row_stride = 0, column_stride = 0;
};

// A view of contiguous [frames][height][width] samples.
StackView contiguous_stack(const void* data, StackSample sample, std::size_t frames,
                           std::size_t height, std::size_t width);

struct StackOptions {
  int32_t components = 5;
  Normalise normalise = Normalise::none;
  std::optional<Region> roi;  // pixels outside are left out
  std::vector<uint8_t> mask;  // empty, or height x width: pixels where it is 0 are left out
  unsigned threads = 0;       // 0: the machine's hardware threads
  // The solver of the leading eigenvectors where the frames outnumber the positions
  // (krylov_eigen.h); with the Krylov solver only the leading eigenvalues come back.
  EigenSolver eigen_solver = EigenSolver::dense;
  // Asked between blocks of work; when it returns true the run ends with StackCancelled.
  std::function<bool()> should_stop;
};

// Arguments that cannot describe a run: the message says which and why.
class StackError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};
class StackCancelled : public std::runtime_error {
 public:
  StackCancelled() : std::runtime_error("the run was stopped") {}
};

struct StackResult {
  std::size_t frames = 0, height = 0, width = 0;
  std::size_t components = 0;         // m
  std::vector<float> component_data;  // [m][height][width]; NaN at pixels left out
  std::vector<double> eigenvalues;    // all of them, largest first (or the m leading ones)
  // Set when eigenvalues holds only the leading ones: the sum of all of them.
  std::optional<double> eigenvalue_sum;
  std::vector<double> weights;  // [frames][m]: eigenvector k is column k
  std::vector<double> mean;     // [height][width] of the samples; NaN at pixels left out
  std::size_t pixels_used = 0;
  // Positions y * width + x (ascending) of the pixels left out, as if masked, because one of
  // their samples is NaN or infinite (float samples only).
  std::vector<std::size_t> non_finite;
  int32_t eigen_error = 0;  // non-zero: the decomposition failed and nothing was projected
};

// Throws StackError for arguments that describe no run, StackCancelled, std::bad_alloc.
StackResult stack_pca(const StackView& stack, const StackOptions& options);

// ---- The pieces, for runs whose pixels are spread over several holders ------------------

// Per frame: the number of pixels, the mean and the sum of squared deviations from it of its
// samples in the block (frames x 3, two_pass_moments), which normalise = frame needs before
// anything else. Join the blocks' matrices with stack_merge_frame_sums (in a fixed order) and
// pass the total to the calls below.
RealMatrix stack_frame_sums(const StackView& block);
RealMatrix stack_merge_frame_sums(const RealMatrix& a, const RealMatrix& b);

// The n x n covariance of the block's pixels (each pixel's mean over the frames removed,
// after the normalisation asked for). frame_sums: the total of stack_frame_sums over the
// whole stack, needed only for Normalise::frame.
RealMatrix stack_partial_covariance(const StackView& block, Normalise normalise,
                                    const RealMatrix& frame_sums);

// For integer samples without normalisation the covariance has an exact form: G, the sum of
// the products of the offset samples over the pixels, added exactly in 64-bit integers, gives
// the covariance rounded once, whatever the blocks were. n x n, the entries below the
// diagonal 0.
struct StackGram {
  std::size_t n = 0;
  std::vector<int64_t> upper;
};
StackGram stack_partial_gram(const StackView& block);
// The block's G added into total (of the same frames; total.upper of n x n values), in place.
void stack_add_partial_gram(const StackView& block, StackGram& total);
RealMatrix stack_covariance_from_gram(StackGram total);

struct StackEigen {
  std::vector<double> eigenvalues;  // all, largest first
  RealMatrix leading;               // m x n: the leading eigenvectors, one per row
  int32_t error = 0;
  // Set when only the leading eigenvalues were found (the Krylov solver): the sum of all.
  std::optional<double> eigenvalue_sum;
};
StackEigen stack_decompose(RealMatrix covariance, int32_t components);

// The components of the block's pixels: [m][height][width] of the block.
std::vector<float> stack_project_block(const StackView& block, const RealMatrix& leading,
                                       Normalise normalise, const RealMatrix& frame_sums);

// ---- Chosen pixels of a stack, for runs that pick them themselves --------------------------

// The covariance and the components over the pixels at `positions` alone (ascending, each
// q = row * width + column below height * width; StackError otherwise, or when empty), with
// the normalisation asked for: Normalise::frame standardises each frame over these pixels.
// The cost scales with the number of positions.
RealMatrix stack_covariance_at(const StackView& stack, std::span<const std::size_t> positions,
                               Normalise normalise, unsigned threads = 0);
// The run's decomposition of the covariance over the pixels at `positions` (as
// stack_covariance_at makes it): all eigenvalues, largest first, and the leading eigenvectors
// of the components `requested` (or of the fewest that reach the share variance_target of the
// variance) and at least at_least of them, as many as there are. When the frames outnumber
// the pixels this goes through the pixels' own covariance, far smaller, with the same
// eigenvalues and, up to rounding, the same vectors; there choice.solver may take the Krylov
// solver, which gives only the leading eigenvalues and eigenvalue_sum.
StackEigen stack_decompose_at(const StackView& stack, std::span<const std::size_t> positions,
                              Normalise normalise, unsigned threads, int32_t requested,
                              std::optional<double> variance_target, int32_t at_least = 0,
                              EigenChoice choice = {});
// components[k * stride + q] for each of the leading.rows components and each position q
// (nothing else is written), and mean[q], the mean of the samples over the frames, when mean
// is not null.
void stack_project_at(const StackView& stack, std::span<const std::size_t> positions,
                      const RealMatrix& leading, Normalise normalise, unsigned threads,
                      float* components, std::size_t stride, double* mean);

// How values in the normalisation's units go back to the samples' at the pixels at
// `positions`: sample[j][q] = frame_offset[j] + frame_scale[j] * (series_mean[i] +
// series_scale[i] * value), i the index of q in `positions`. frame_offset and frame_scale
// (one per frame) are each frame's mean and standard deviation over these pixels for
// Normalise::frame (0 for a frame without spread) and 0 and 1 otherwise; series_mean is each
// pixel's mean after that, series_scale its standard deviation for Normalise::pixel (0 for a
// pixel without spread) and 1 otherwise.
struct StackScaling {
  std::vector<double> frame_offset, frame_scale;
  std::vector<double> series_mean, series_scale;
};
StackScaling stack_scaling_at(const StackView& stack, std::span<const std::size_t> positions,
                              Normalise normalise);

}  // namespace pca
