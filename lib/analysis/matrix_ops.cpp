#include "analysis/matrix_ops.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <limits>

#include "analysis/lapack_backend.h"
#include "common/error_cluster.h"

namespace pca {
namespace {

namespace lapack = detail::lapack;

bool whole(const RealMatrix& a) { return a.data.size() == a.rows * a.cols; }

bool all_finite(const RealMatrix& a) {
  return std::all_of(a.data.begin(), a.data.end(), [](double v) { return std::isfinite(v); });
}

int32_t to_error(lapack::Status s) {
  switch (s) {
    case lapack::Status::kOk:
      return error_code::kNone;
    case lapack::Status::kFailed:
      return error_code::kLapackFailure;
    case lapack::Status::kTooLarge:
    case lapack::Status::kBadBuffer:
      break;
  }
  return error_code::kArgument;
}

// Magnitudes this close to the largest count as tied with it, so that rounding noise from
// one machine to the next cannot choose the sign of an eigenvector.
constexpr double kSignTieTolerance = 1e-9;

// Makes the first entry of column k whose magnitude ties with the column's largest positive.
void fix_column_sign(RealMatrix& v, std::size_t k) {
  double largest = 0.0;
  for (std::size_t i = 0; i < v.rows; ++i) largest = std::max(largest, std::abs(v.at(i, k)));
  if (largest == 0.0) return;
  const double threshold = largest * (1.0 - kSignTieTolerance);
  for (std::size_t i = 0; i < v.rows; ++i) {
    if (std::abs(v.at(i, k)) >= threshold) {
      if (v.at(i, k) < 0.0) {
        for (std::size_t r = 0; r < v.rows; ++r) v.at(r, k) = -v.at(r, k);
      }
      return;
    }
  }
}

// Checks shared by both eigen paths; kNone when the matrix can be decomposed.
int32_t eigen_input_error(const RealMatrix& a, int32_t output_option) {
  if (output_option != 0 && output_option != 1) return error_code::kArgument;
  if (!whole(a)) return error_code::kArgument;
  if (a.rows != a.cols) return error_code::kSizeMismatch;
  if (a.rows == 0) return error_code::kArgument;
  // The solvers give no guarantee, not even of termination, for NaN or infinite input.
  if (!all_finite(a)) return error_code::kArgument;
  return error_code::kNone;
}

}  // namespace

void detail::fix_eigenvector_sign(RealMatrix& v, std::size_t k) {
  if (k < v.cols) fix_column_sign(v, k);
}

MeanResult Mean(std::span<const double> X) {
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
  s.lda = std::max<std::size_t>(A.cols, 1);
  s.ldb = std::max<std::size_t>(B.cols, 1);
  s.ldc = std::max<std::size_t>(c.cols, 1);
  // A whole product called on its own: as many library threads as the caller allows.
  const lapack::ScopedCallThreads whole_product(INT_MAX);
  const lapack::Status st = lapack::gemm(s, A.data, B.data, c.data, false);
  if (st != lapack::Status::kOk) return {RealMatrix(), to_error(st)};
  return {std::move(c), error_code::kNone};
}

MatrixResult RealAtA(const RealMatrix& A) {
  if (!whole(A)) return {RealMatrix(), error_code::kArgument};
  const std::size_t n = A.cols;
  RealMatrix c(n, n);
  const lapack::ScopedCallThreads whole_product(INT_MAX);
  const lapack::Status st = lapack::syrk_upper_ata(n, A.rows, A.data, std::max<std::size_t>(n, 1),
                                                   c.data, std::max<std::size_t>(n, 1));
  if (st != lapack::Status::kOk) return {RealMatrix(), to_error(st)};
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) c.at(j, i) = c.at(i, j);
  }
  return {std::move(c), error_code::kNone};
}

SymEigenResult SymMatrixEigenVectorsAndValues(const RealMatrix& Input_Matrix,
                                              int32_t output_option) {
  SymEigenResult out;
  out.error = eigen_input_error(Input_Matrix, output_option);
  if (out.error != error_code::kNone) return out;
  lapack::SymmetricEigen e = lapack::symmetric_eigen(Input_Matrix, output_option == 1);
  if (e.status != lapack::Status::kOk) {
    out.error = to_error(e.status);
    return out;
  }
  for (std::size_t k = 0; k < e.vectors.cols; ++k) fix_column_sign(e.vectors, k);
  out.Eigenvalue = std::move(e.values);
  out.Eigenvector = std::move(e.vectors);
  return out;
}

EigenResult RealEigenValuesAndVectors(const RealMatrix& Input_Matrix, MatrixType matrix_type,
                                      int32_t output_option) {
  EigenResult out;
  if (matrix_type == MatrixType::Symmetric) {
    SymEigenResult s = SymMatrixEigenVectorsAndValues(Input_Matrix, output_option);
    out.Eigenvalues.assign(s.Eigenvalue.begin(), s.Eigenvalue.end());
    out.Eigenvectors.rows = s.Eigenvector.rows;
    out.Eigenvectors.cols = s.Eigenvector.cols;
    out.Eigenvectors.data.assign(s.Eigenvector.data.begin(), s.Eigenvector.data.end());
    out.error = s.error;
    return out;
  }
  if (matrix_type != MatrixType::General) {
    out.error = error_code::kArgument;
    return out;
  }
  out.error = eigen_input_error(Input_Matrix, output_option);
  if (out.error != error_code::kNone) return out;
  const lapack::GeneralEigen g = lapack::general_eigen(Input_Matrix, output_option == 1);
  if (g.status != lapack::Status::kOk) {
    out.error = to_error(g.status);
    return out;
  }
  const std::size_t n = g.values_re.size();
  out.Eigenvalues.resize(n);
  for (std::size_t k = 0; k < n; ++k) out.Eigenvalues[k] = {g.values_re[k], g.values_im[k]};
  if (output_option != 1) return out;
  out.Eigenvectors = ComplexMatrix(n, n);
  for (std::size_t k = 0; k < n; ++k) {
    // A complex pair is stored as its real part in column k and imaginary part in k + 1.
    if (g.values_im[k] != 0.0 && k + 1 < n) {
      for (std::size_t i = 0; i < n; ++i) {
        const double re = g.vectors.at(i, k), im = g.vectors.at(i, k + 1);
        out.Eigenvectors.at(i, k) = {re, im};
        out.Eigenvectors.at(i, k + 1) = {re, -im};
      }
      ++k;
    } else {
      for (std::size_t i = 0; i < n; ++i) out.Eigenvectors.at(i, k) = {g.vectors.at(i, k), 0.0};
    }
  }
  return out;
}

}  // namespace pca
