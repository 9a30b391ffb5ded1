/*
 * Splits eigenvectors, stored as rows, into those with a significant eigenvalue and the rest, and
 * replaces the rest with an orthonormal completion. The rank comes from a tolerance scaled to the
 * largest eigenvalue; the rows before it are kept as they are.
 */
#include "analysis/eigenbasis.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "analysis/matrix_ops.h"

namespace pca {

// For 100 eigenvalues with largest magnitude 1 this is about 3.6e-13; for none, or all zero, it is
// 0.
double null_eigenvalue_tolerance(std::span<const double> eigenvalues) {
  double largest = 0.0;
  for (const double v : eigenvalues) {
    if (std::isfinite(v)) largest = std::max(largest, std::abs(v));
  }
  constexpr double kEpsilon = std::numeric_limits<double>::epsilon();
  return 16.0 * static_cast<double>(eigenvalues.size()) * kEpsilon * largest;
}

// Counts the leading run above the tolerance, so the eigenvalues must come in descending order.
// The negated test makes a NaN end the run as well.
std::size_t eigen_rank(std::span<const double> eigenvalues) {
  const double tolerance = null_eigenvalue_tolerance(eigenvalues);
  for (std::size_t k = 0; k < eigenvalues.size(); ++k) {
    if (!(eigenvalues[k] > tolerance)) return k;
  }
  return eigenvalues.size();
}

RealMatrix orthonormal_completion(const RealMatrix& vectors, std::size_t kept, std::size_t rows) {
  const std::size_t n = vectors.cols;
  // No more than n orthonormal vectors fit in n dimensions.
  rows = std::min(rows, n);
  kept = std::min({kept, rows, vectors.rows});
  RealMatrix out(rows, n);
  std::copy_n(vectors.data.begin(), kept * n, out.data.begin());
  // residual[i]: the squared length of the part of e_i outside the basis so far.
  std::vector<double> residual(n, 1.0);
  for (std::size_t k = 0; k < kept; ++k) {
    const double* b = out.row(k);
    for (std::size_t i = 0; i < n; ++i) residual[i] -= b[i] * b[i];
  }
  RealMatrix column(n, 1);
  for (std::size_t k = kept; k < rows; ++k) {
    // With k orthonormal rows the residuals sum to n - k, so the largest is at least (n - k) / n:
    // 1/4 for n = 4, k = 3. Starting from that axis keeps the remainder well away from zero
    // length.
    const std::size_t pivot = static_cast<std::size_t>(
        std::max_element(residual.begin(), residual.end()) - residual.begin());
    double* v = out.row(k);
    std::fill(v, v + n, 0.0);
    v[pivot] = 1.0;
    // Twice: the second pass takes out what rounding left of the first.
    for (int pass = 0; pass < 2; ++pass) {
      for (std::size_t s = 0; s < k; ++s) {
        const double* b = out.row(s);
        double dot = 0.0;
        for (std::size_t i = 0; i < n; ++i) dot += b[i] * v[i];
        for (std::size_t i = 0; i < n; ++i) v[i] -= dot * b[i];
      }
    }
    double norm = 0.0;
    for (std::size_t i = 0; i < n; ++i) norm += v[i] * v[i];
    norm = std::sqrt(norm);
    for (std::size_t i = 0; i < n; ++i) column.at(i, 0) = norm > 0.0 ? v[i] / norm : 0.0;
    detail::fix_eigenvector_sign(column, 0);
    for (std::size_t i = 0; i < n; ++i) {
      v[i] = column.at(i, 0);
      // Keeps the residuals current for the next pivot; the sign chosen above doesn't affect the
      // square.
      residual[i] -= v[i] * v[i];
    }
  }
  return out;
}

RealMatrix orthonormal_eigenbasis(std::span<const double> eigenvalues, const RealMatrix& vectors,
                                  std::size_t rows) {
  const std::size_t rank = std::min(eigen_rank(eigenvalues), vectors.rows);
  if (rank == vectors.rows && rows <= vectors.rows) return vectors;
  return orthonormal_completion(vectors, rank, std::max(rows, vectors.rows));
}

}  // namespace pca
