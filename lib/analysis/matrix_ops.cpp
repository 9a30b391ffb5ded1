#include "analysis/matrix_ops.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "analysis/lapack_backend.h"
#include "common/error_cluster.h"

namespace pca {
namespace {

namespace lapack = detail::lapack;

// The element loops and the backend calls index by rows and cols, so the buffer must hold exactly
// that many elements before either runs.
bool whole(const RealMatrix& a) { return a.data.size() == a.rows * a.cols; }

bool all_finite(const RealMatrix& a) {
  return std::all_of(a.data.begin(), a.data.end(), [](double v) { return std::isfinite(v); });
}

// Only a solver that ran and failed maps to kLapackFailure; sizes and buffers that the backend
// refuses count as the caller's argument.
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
  // A column of zeros, or one without rows, has no sign to fix.
  if (largest == 0.0) return;
  // For (-0.70710678118, 0.70710678119) the magnitudes differ by about 1e-11, so the first entry
  // counts as tied and, being negative, flips the whole column. A plain search for the maximum
  // would have picked the second entry and left the column alone.
  const double threshold = largest * (1.0 - kSignTieTolerance);
  for (std::size_t i = 0; i < v.rows; ++i) {
    if (std::abs(v.at(i, k)) >= threshold) {
      if (v.at(i, k) < 0.0) {
        for (std::size_t r = 0; r < v.rows; ++r) v.at(r, k) = -v.at(r, k);
      }
      // The first tied entry settles the sign whether or not it caused a flip; going on would let
      // a later tied entry of opposite sign flip the column again.
      return;
    }
  }
}

// Checks shared by both eigen paths; kNone when the matrix can be decomposed.
int32_t eigen_input_error(const RealMatrix& a, int32_t output_option) {
  // The order decides which code is reported: a bad option or buffer comes before a non-square
  // shape, and the finite scan, which reads every element, comes last.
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
  // A column index past the end is ignored, leaving v unchanged.
  if (k < v.cols) fix_column_sign(v, k);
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
  // With output_option 0 the vectors are empty and this loop does nothing.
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
    // On failure s holds empty outputs, so the copies below yield empty ones and only the error
    // carries information.
    out.Eigenvalues.assign(s.Eigenvalue.begin(), s.Eigenvalue.end());
    out.Eigenvectors.rows = s.Eigenvector.rows;
    out.Eigenvectors.cols = s.Eigenvector.cols;
    out.Eigenvectors.data.assign(s.Eigenvector.data.begin(), s.Eigenvector.data.end());
    out.error = s.error;
    return out;
  }
  // An enum can hold a value cast from any integer of its type, so values other than the two named
  // are refused here.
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
  // Without vectors requested g.vectors is empty, and the unpacking below would read past it.
  if (output_option != 1) return out;
  out.Eigenvectors = ComplexMatrix(n, n);
  // For imaginary parts {2, -2, 0}, k = 0 fills columns 0 and 1 as conjugates, the extra increment
  // skips the partner, and k = 2 is copied as a real column. Without that skip, column 1 would be
  // taken as the start of another pair.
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
