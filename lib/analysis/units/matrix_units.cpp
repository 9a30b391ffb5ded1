/*
 * Computes a mean, a transpose and two matrix products on row-major data, returning an error code
 * with each result. The matrix operations first check that the data length agrees with the sizes,
 * because all later indexing relies on the sizes alone. Both products go through the lapack
 * wrapper, and its status decides between the filled matrix and a default one with a code.
 */
#include <algorithm>
#include <climits>
#include <cstddef>
#include <limits>

#include "analysis/lapack_backend.h"
#include "analysis/units/analysis_units.h"
#include "common/error_cluster.h"

namespace pca::units {
namespace {

namespace lapack = detail::lapack;

bool whole(const RealMatrix& a) { return a.data.size() == a.rows * a.cols; }

// The code of a product the library did not make.
int32_t to_error(lapack::Status s) {
  // Call this only once kOk is ruled out: any status but kFailed becomes kArgument.
  return s == lapack::Status::kFailed ? error_code::kLapackFailure : error_code::kArgument;
}

}  // namespace

MeanResult Mean(std::span<const double> X) {
  // Returned early, since the division below would be 0 / 0 with a success code.
  if (X.empty()) return {std::numeric_limits<double>::quiet_NaN(), error_code::kArgument};
  double sum = 0.0;
  for (double x : X) sum += x;
  return {sum / static_cast<double>(X.size()), error_code::kNone};
}

MatrixResult RealTransposeMatrix(const RealMatrix& Input_Matrix) {
  if (!whole(Input_Matrix)) return {RealMatrix(), error_code::kArgument};
  const std::size_t rows = Input_Matrix.rows, cols = Input_Matrix.cols;
  RealMatrix t(cols, rows);
  // Tiles keep both the reads and the writes within a few cache lines.
  constexpr std::size_t kTile = 32;
  for (std::size_t i0 = 0; i0 < rows; i0 += kTile) {
    for (std::size_t j0 = 0; j0 < cols; j0 += kTile) {
      // The last tile is cut at the edge: 70 rows give tiles of 32, 32 and 6.
      const std::size_t i1 = std::min(rows, i0 + kTile), j1 = std::min(cols, j0 + kTile);
      for (std::size_t i = i0; i < i1; ++i) {
        for (std::size_t j = j0; j < j1; ++j)
          t.data[j * rows + i] = Input_Matrix.data[i * cols + j];
      }
    }
  }
  return {std::move(t), error_code::kNone};
}

MatrixResult RealAxB(const RealMatrix& A, const RealMatrix& B) {
  if (!whole(A) || !whole(B)) return {RealMatrix(), error_code::kArgument};
  if (A.cols != B.rows) return {RealMatrix(), error_code::kSizeMismatch};
  RealMatrix c(A.rows, B.cols);
  lapack::GemmShape s;
  s.m = A.rows;
  s.n = B.cols;
  s.k = A.cols;
  // Rows are contiguous, so the leading dimension is the column count. BLAS requires at least 1
  // even when a matrix has no columns.
  s.lda = std::max<std::size_t>(A.cols, 1);
  s.ldb = std::max<std::size_t>(B.cols, 1);
  s.ldc = std::max<std::size_t>(c.cols, 1);
  // A whole product called on its own: as many library threads as the caller allows.
  const lapack::ScopedCallThreads whole_product(INT_MAX);
  const lapack::Status st = lapack::gemm(s, A.data, B.data, c.data, false);
  if (st != lapack::Status::kOk) return {RealMatrix(), to_error(st)};
  return {std::move(c), error_code::kNone};
}

// No size mismatch is possible here; a 500 x 3 input gives a 3 x 3 result.
MatrixResult RealAtA(const RealMatrix& A) {
  if (!whole(A)) return {RealMatrix(), error_code::kArgument};
  const std::size_t n = A.cols;
  RealMatrix c(n, n);
  const lapack::ScopedCallThreads whole_product(INT_MAX);
  const lapack::Status st = lapack::syrk_upper_ata(n, A.rows, A.data, std::max<std::size_t>(n, 1),
                                                   c.data, std::max<std::size_t>(n, 1));
  if (st != lapack::Status::kOk) return {RealMatrix(), to_error(st)};
  // Runs only after the status check, as it reads the computed upper triangle. For n = 3 it copies
  // (0,1), (0,2) and (1,2) across the diagonal.
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) c.at(j, i) = c.at(i, j);
  }
  return {std::move(c), error_code::kNone};
}

}  // namespace pca::units
