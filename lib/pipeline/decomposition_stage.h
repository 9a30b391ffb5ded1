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

namespace pca::detail {

inline constexpr std::size_t kBlockPositions = 4096;

// C = Dᵀ·D (n x n), D the deviation matrix [P][n] of the frame matrix [n][P].
RealMatrix covariance_blocked(const U8Matrix& frames, std::size_t block_positions);

struct EigenStage {
  std::vector<double> eigenvalues;  // real parts, sorted as the rows of sorted_eigenvectors
  RealMatrix sorted_eigenvectors;   // rows, largest eigenvalue first
  int32_t error = 0;
};
EigenStage decompose_covariance(const RealMatrix& C);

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

}  // namespace pca::detail
