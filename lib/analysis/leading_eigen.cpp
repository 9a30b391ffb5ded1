#include "analysis/leading_eigen.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "analysis/lapack_backend.h"
#include "analysis/matrix_ops.h"
#include "analysis/sort_eigenvectors.h"
#include "common/error_cluster.h"

namespace pca {
namespace {

namespace lapack = detail::lapack;

// Negative m becomes 0 before the cast, since it would otherwise wrap to a huge size. For n = 100,
// m = -3 gives 0 and m = 500 gives 100.
std::size_t rows_wanted(int32_t m, std::size_t n) {
  return std::min(static_cast<std::size_t>(std::max(m, 0)), n);
}

LeadingEigen failure(int32_t error) {
  LeadingEigen out;
  out.error = error;
  return out;
}

// The eigenvectors (columns) as rows in the order of their eigenvalues, largest first, NaN
// first, equal ones in the solver's order: each row its own vector.
RealMatrix sort_distinct(const ComplexMatrix& vectors,
                         std::span<const std::complex<double>> values) {
  const std::size_t n = values.size();
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return eigenvalue_before(values[a].real(), values[b].real());
  });
  RealMatrix sorted(n, vectors.rows);
  for (std::size_t i = 0; i < n && order[i] < vectors.cols; ++i) {
    for (std::size_t r = 0; r < vectors.rows; ++r) sorted.at(i, r) = vectors.at(r, order[i]).real();
  }
  return sorted;
}

// The full decomposition's eigenvalues and vectors, sorted as the pipeline sorts them.
LeadingEigen sorted_full(const EigenResult& eigen, std::size_t n,
                         const std::function<int32_t(std::span<const double>)>& choose,
                         TieRule ties) {
  LeadingEigen out;
  out.eigenvalues.reserve(eigen.Eigenvalues.size());
  for (const auto& v : eigen.Eigenvalues) out.eigenvalues.push_back(v.real());
  std::stable_sort(out.eigenvalues.begin(), out.eigenvalues.end(), eigenvalue_before);
  const RealMatrix sorted = ties == TieRule::library
                                ? sort_eigenvectors(eigen.Eigenvectors, eigen.Eigenvalues)
                                : sort_distinct(eigen.Eigenvectors, eigen.Eigenvalues);
  const std::size_t rows = rows_wanted(choose(out.eigenvalues), n);
  out.vectors = RealMatrix(rows, n);
  std::copy_n(sorted.data.begin(), rows * n, out.vectors.data.begin());
  return out;
}

// The full decomposition, sorted as the pipeline sorts it.
LeadingEigen full_path(const RealMatrix& C,
                       const std::function<int32_t(std::span<const double>)>& choose,
                       TieRule ties) {
  EigenResult eigen = RealEigenValuesAndVectors(C, MatrixType::Symmetric, 1);
  if (eigen.error != error_code::kNone) return failure(eigen.error);
  return sorted_full(eigen, C.rows, choose, ties);
}

// The same from the reduction to tridiagonal form the partial path has made already, when
// it hands over: the full solver's own remaining steps, so the same bits as full_path, one
// reduction fewer. Where that does not go, full_path itself.
LeadingEigen full_path_from(const RealMatrix& C, const lapack::Tridiagonal& t,
                            const std::function<int32_t(std::span<const double>)>& choose,
                            TieRule ties) {
  lapack::SymmetricEigen e = lapack::symmetric_eigen_from(C, t);
  if (e.status != lapack::Status::kOk) return full_path(C, choose, ties);
  // As SymMatrixEigenVectorsAndValues and RealEigenValuesAndVectors leave them.
  for (std::size_t k = 0; k < e.vectors.cols; ++k) detail::fix_eigenvector_sign(e.vectors, k);
  EigenResult eigen;
  eigen.Eigenvalues.assign(e.values.begin(), e.values.end());
  eigen.Eigenvectors.rows = e.vectors.rows;
  eigen.Eigenvectors.cols = e.vectors.cols;
  eigen.Eigenvectors.data.assign(e.vectors.data.begin(), e.vectors.data.end());
  return sorted_full(eigen, C.rows, choose, ties);
}

// The square test precedes the empty one, so 0 x 5 is a size mismatch while 0 x 0 is a bad
// argument.
int32_t input_error(const RealMatrix& a) {
  if (a.data.size() != a.rows * a.cols) return error_code::kArgument;
  if (a.rows != a.cols) return error_code::kSizeMismatch;
  if (a.rows == 0) return error_code::kArgument;
  const bool finite =
      std::all_of(a.data.begin(), a.data.end(), [](double v) { return std::isfinite(v); });
  return finite ? error_code::kNone : error_code::kArgument;
}

LeadingEigen decompose(const RealMatrix& C,
                       const std::function<int32_t(std::span<const double>)>& choose,
                       EigenPath path, int32_t m_hint, TieRule ties) {
  const int32_t input = input_error(C);
  if (input != error_code::kNone) return failure(input);
  const std::size_t n = C.rows;
  // Without a hint the count is known only from the eigenvalues: the partial path is taken
  // where it pays for one vector, and hands over to the full one if the count chosen is
  // more than pays.
  const bool partial = path == EigenPath::kPartial ||
                       (path == EigenPath::kAuto &&
                        partial_eigen_pays(n, m_hint >= 0 ? static_cast<std::size_t>(m_hint) : 1));
  if (!partial) return full_path(C, choose, ties);

  lapack::Tridiagonal t = lapack::tridiagonalize(C);
  if (t.status == lapack::Status::kFailed) return failure(error_code::kLapackFailure);
  if (t.status != lapack::Status::kOk) return failure(error_code::kArgument);
  const std::vector<double>& ascending = t.values;

  // Rows in descending order; a run of equal values takes the column of its lowest index.
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return ascending[a] > ascending[b]; });
  std::vector<std::size_t> column(n);
  for (std::size_t i = 0; i < n; ++i) {
    const bool starts_run = i == 0 || ascending[order[i]] != ascending[order[i - 1]];
    column[i] = starts_run ? order[i] : column[i - 1];
  }
  LeadingEigen out;
  out.eigenvalues.resize(n);
  for (std::size_t i = 0; i < n; ++i) out.eigenvalues[i] = ascending[order[i]];
  const std::size_t rows = rows_wanted(choose(out.eigenvalues), n);
  const int32_t chosen = static_cast<int32_t>(rows);
  const auto keep = [chosen](std::span<const double>) { return chosen; };
  if (path == EigenPath::kAuto && m_hint < 0 && !partial_eigen_pays(n, rows)) {
    return full_path_from(C, t, keep, ties);
  }
  const double gap = kLeadingGap * std::abs(out.eigenvalues[0]);
  for (std::size_t k = 1; k < std::min(rows + 1, n); ++k) {
    if (!(out.eigenvalues[k - 1] - out.eigenvalues[k] > gap))
      return full_path_from(C, t, keep, ties);
  }
  out.vectors = RealMatrix(rows, n);
  if (rows == 0) return out;
  const std::size_t first =
      *std::min_element(column.begin(), column.begin() + static_cast<std::ptrdiff_t>(rows));
  lapack::TridiagonalVectors v = lapack::tridiagonal_vectors(t, first, n - first);
  if (v.status != lapack::Status::kOk) {
    // The representation tree did not converge: the full solver decides.
    return full_path_from(C, t, keep, ties);
  }
  for (std::size_t k = 0; k < v.vectors.cols; ++k) detail::fix_eigenvector_sign(v.vectors, k);
  for (std::size_t i = 0; i < rows; ++i) {
    const std::size_t c = column[i] - first;
    for (std::size_t r = 0; r < n; ++r) out.vectors.at(i, r) = v.vectors.at(r, c);
  }
  out.partial = true;
  return out;
}

}  // namespace

// Largest first, NaN before everything: the order of the pipeline's eigenvalues.
bool eigenvalue_before(double a, double b) {
  // Two NaNs compare as equal, which keeps this the strict weak ordering that std::stable_sort
  // requires.
  if (std::isnan(a)) return !std::isnan(b);
  if (std::isnan(b)) return false;
  return a > b;
}

// At n = 64 up to 8 vectors qualify; below 64 none do.
bool partial_eigen_pays(std::size_t n, std::size_t m) { return n >= 64 && m * 8 <= n; }

LeadingEigen leading_symmetric_eigen(const RealMatrix& C, int32_t m, EigenPath path, TieRule ties) {
  return decompose(
      C, [m](std::span<const double>) { return m; }, path, std::max(m, 0), ties);
}

LeadingEigen leading_symmetric_eigen(const RealMatrix& C,
                                     const std::function<int32_t(std::span<const double>)>& choose,
                                     EigenPath path, TieRule ties) {
  return decompose(C, choose, path, -1, ties);
}

}  // namespace pca
