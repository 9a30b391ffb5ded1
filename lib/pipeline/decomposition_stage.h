#pragma once
// Stage 2: per-pixel mean removal, the frame-by-frame covariance, its eigen decomposition
// and the projection, worked through blocks of pixel positions so that the P x n matrix of
// deviations never exists as a whole.

#include <complex>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/matrix.h"
#include "input/page_buffer.h"

namespace pca::detail {

// Read-only view of a frame matrix [n][P], wherever its bytes are held.
struct FrameView {
  const uint8_t* base = nullptr;
  std::size_t rows = 0;
  std::size_t cols = 0;
  const uint8_t* row(std::size_t j) const { return base + j * cols; }
};
inline FrameView view_of(const U8Matrix& frames) {
  return {frames.data.data(), frames.rows, frames.cols};
}
inline FrameView view_of(const PageBuffer<uint8_t>& frames) {
  return {frames.rows() == 0 ? nullptr : frames.row(0), frames.rows(), frames.cols()};
}

// Block sizes are given in pixel positions; 0 lets the stage choose about kBlockBytes of
// deviations per block from the frame count.
inline constexpr std::size_t kBlockPositions = 0;
inline constexpr std::size_t kBlockBytes = std::size_t{1} << 20;
std::size_t block_positions_for(std::size_t n, std::size_t requested);

// Row j, columns 0 .. cols - 1 of `out` (n x cols) = frame j at positions q0 .. q0 + cols - 1
// less the mean of each position's series over the frames: D transposed, for a block of
// positions. Each mean is summed in frame order and divided by n, as Subtract_DC_vorel does,
// so the values are exactly those of the per-series unit. `mean` holds cols doubles.
void deviation_columns(const U8Matrix& frames, std::size_t q0, std::size_t cols, double* mean,
                       double* out);
void deviation_columns(const FrameView& frames, std::size_t q0, std::size_t cols, double* mean,
                       double* out);

// C = Dᵀ·D (n x n), D the deviation matrix [P][n] of the frame matrix [n][P]. The positions
// are cut into a fixed number of partitions (covariance_partitions), each summed on its own
// and the partial sums added in order, so the result does not depend on `threads`.
RealMatrix covariance_blocked(const U8Matrix& frames, std::size_t block_positions);
RealMatrix covariance_blocked(const U8Matrix& frames, std::size_t block_positions,
                              unsigned threads);
RealMatrix covariance_blocked(const FrameView& frames, std::size_t block_positions,
                              unsigned threads);
std::size_t covariance_partitions(std::size_t n, std::size_t blocks);

struct EigenStage {
  std::vector<double> eigenvalues;  // real parts, sorted as the rows of sorted_eigenvectors
  RealMatrix sorted_eigenvectors;   // rows, largest eigenvalue first
  int32_t error = 0;
};
EigenStage decompose_covariance(RealMatrix C);

// m: `requested` clamped into [0, rows], or, with a variance target, the fewest leading
// eigenvalues whose sum (negatives as 0) reaches that share of the total.
int32_t choose_components(const EigenStage& eigen, int32_t requested,
                          std::optional<double> variance_target);

// The first m rows of the sorted eigenvectors.
RealMatrix leading_eigenvectors(const EigenStage& eigen, int32_t m);

// Component matrix [m][P], element [k][q] = sum_j E[k][j]·D[q][j], each rounded to single
// precision, which is all the rendering keeps of it. No rows when P = 0 or when E does not
// have one column per frame (what a failed decomposition can leave).
Matrix<float> project_blocked(const U8Matrix& frames, const RealMatrix& E,
                              std::size_t block_positions);
Matrix<float> project_blocked(const U8Matrix& frames, const RealMatrix& E,
                              std::size_t block_positions, unsigned threads);

// The same components, taking the frames: their columns are handed back to the system as
// soon as every component value that needs them is made, so the frames and the components
// hardly coexist. The frames are empty afterwards. Columns go back in steps of about
// release_bytes of frames.
inline constexpr std::size_t kReleaseBytes = std::size_t{16} << 20;
PageBuffer<float> project_releasing(PageBuffer<uint8_t>& frames, const RealMatrix& E,
                                    std::size_t block_positions, unsigned threads,
                                    std::size_t release_bytes = kReleaseBytes);

}  // namespace pca::detail
