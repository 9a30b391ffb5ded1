#include "pipeline/decomposition_stage.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <numeric>
#include <span>
#include <utility>

#include "analysis/Subtract_DC_vorel.h"
#include "analysis/gram.h"
#include "analysis/matrix_ops.h"
#include "analysis/sort_eigenvectors.h"
#include "common/byte_io.h"

namespace pca::detail {
namespace {

// Rows q0 .. q0 + rows - 1 of the deviation matrix D, row-major into `block`. `series` is
// the one working vector that travels through Subtract_DC_vorel and back, so no row costs
// an allocation.
void deviation_block(const U8Matrix& frames, std::size_t q0, std::size_t rows,
                     std::vector<double>& series, std::vector<double>& block) {
  const std::size_t n = frames.rows;
  const std::size_t P = frames.cols;
  for (std::size_t r = 0; r < rows; ++r) {
    const std::size_t q = q0 + r;
    series.resize(n);
    for (std::size_t j = 0; j < n; ++j) series[j] = static_cast<double>(frames.data[j * P + q]);
    series = Subtract_DC_vorel(std::move(series));
    std::copy_n(series.begin(), n, block.begin() + static_cast<std::ptrdiff_t>(r * n));
  }
}

std::size_t block_size(std::size_t requested) { return requested == 0 ? 1 : requested; }

std::vector<double> make_block(std::size_t rows, std::size_t n) {
  auto size = checked_mul(rows, n);
  if (!size) throw std::bad_alloc();
  return std::vector<double>(static_cast<std::size_t>(*size));
}

// Sorted like sort_eigenvectors orders its rows: largest first, NaN before everything.
bool eigenvalue_before(double a, double b) {
  if (std::isnan(a)) return !std::isnan(b);
  if (std::isnan(b)) return false;
  return a > b;
}

// Eigenvalues as variance: a tiny negative value is rounding of a true 0, and a NaN carries
// no variance.
double as_variance(double v) { return (v > 0.0) ? v : 0.0; }

}  // namespace

RealMatrix covariance_blocked(const U8Matrix& frames, std::size_t block_positions) {
  const std::size_t n = frames.rows;
  const std::size_t P = frames.cols;
  RealMatrix C(n, n);
  if (n == 0) return C;
  const std::size_t B = std::min(block_size(block_positions), std::max<std::size_t>(P, 1));
  std::vector<double> block = make_block(B, n);
  std::vector<double> series(n);
  for (std::size_t q0 = 0; q0 < P; q0 += B) {
    const std::size_t rows = std::min(B, P - q0);
    deviation_block(frames, q0, rows, series, block);
    gram_accumulate(C, std::span<const double>(block.data(), rows * n), rows);
  }
  mirror_upper_to_lower(C);
  return C;
}

EigenStage decompose_covariance(const RealMatrix& C) {
  EigenResult eigen = RealEigenValuesAndVectors(C, MatrixType::Symmetric, 1);
  EigenStage stage;
  stage.error = eigen.error;
  stage.sorted_eigenvectors = sort_eigenvectors(eigen.Eigenvectors, eigen.Eigenvalues);
  stage.eigenvalues.reserve(eigen.Eigenvalues.size());
  for (const auto& v : eigen.Eigenvalues) stage.eigenvalues.push_back(v.real());
  std::stable_sort(stage.eigenvalues.begin(), stage.eigenvalues.end(), eigenvalue_before);
  return stage;
}

int32_t choose_components(const EigenStage& eigen, int32_t requested,
                          std::optional<double> variance_target) {
  const std::size_t available = eigen.sorted_eigenvectors.rows;
  if (!variance_target) {
    if (requested <= 0) return 0;
    return static_cast<int32_t>(std::min<std::size_t>(static_cast<std::size_t>(requested),
                                                      std::min<std::size_t>(available, INT32_MAX)));
  }
  const double target = *variance_target;
  if (!(target > 0.0) || available == 0) return 0;
  double total = 0.0;
  for (double v : eigen.eigenvalues) total += as_variance(v);
  if (!(total > 0.0)) return 1;
  // The running sum repeats the total's own additions, so a target of 1 is reached exactly
  // at the last eigenvalue.
  double running = 0.0;
  std::size_t m = 0;
  while (m < eigen.eigenvalues.size() && m < available && running < target * total) {
    running += as_variance(eigen.eigenvalues[m]);
    ++m;
  }
  return static_cast<int32_t>(std::min<std::size_t>(m, INT32_MAX));
}

RealMatrix leading_eigenvectors(const EigenStage& eigen, int32_t m) {
  const RealMatrix& sorted = eigen.sorted_eigenvectors;
  const std::size_t rows = std::min(static_cast<std::size_t>(std::max(m, 0)), sorted.rows);
  RealMatrix E(rows, sorted.cols);
  std::copy_n(sorted.data.begin(), rows * sorted.cols, E.data.begin());
  return E;
}

Matrix<float> project_blocked(const U8Matrix& frames, const RealMatrix& E,
                              std::size_t block_positions) {
  const std::size_t n = frames.rows;
  const std::size_t P = frames.cols;
  const std::size_t m = E.rows;
  // The product E·Dᵀ is only defined when E has one weight per frame.
  if (m == 0 || P == 0 || n == 0 || E.cols != n) return Matrix<float>{};
  if (!checked_mul(m, P)) throw std::bad_alloc();
  Matrix<float> components(m, P);
  const std::size_t B = std::min(block_size(block_positions), P);
  std::vector<double> block = make_block(B, n);
  std::vector<double> out = make_block(B, m);
  std::vector<double> series(n);
  for (std::size_t q0 = 0; q0 < P; q0 += B) {
    const std::size_t rows = std::min(B, P - q0);
    deviation_block(frames, q0, rows, series, block);
    std::fill(out.begin(), out.end(), 0.0);
    project_block(E, std::span<const double>(block.data(), rows * n), rows, out.data(), rows);
    for (std::size_t k = 0; k < m; ++k) {
      float* dst = components.row(k) + q0;
      const double* src = out.data() + k * rows;
      for (std::size_t r = 0; r < rows; ++r) dst[r] = static_cast<float>(src[r]);
    }
  }
  return components;
}

}  // namespace pca::detail
