#include "analysis/sort_eigenvectors.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numeric>
#include <vector>

namespace pca {
namespace {

// Numeric order with every NaN above every number and all NaNs equal: a strict weak order,
// so std::sort is safe with it. -0.0 and +0.0 are equal, as IEEE comparison has them.
bool key_less(double a, double b) {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a < b;
}

bool key_equal(double a, double b) { return !key_less(a, b) && !key_less(b, a); }

}  // namespace

RealMatrix sort_eigenvectors(const ComplexMatrix& Eigenvectors,
                             std::span<const std::complex<double>> Eigenvalues) {
  const std::size_t n = Eigenvalues.size();
  // A matrix whose storage does not hold rows x cols elements is read as holding nothing.
  const bool whole = Eigenvectors.data.size() == Eigenvectors.rows * Eigenvectors.cols;
  const std::size_t r = whole ? Eigenvectors.rows : 0;
  const std::size_t c = whole ? Eigenvectors.cols : 0;

  std::vector<double> key(n);
  for (std::size_t k = 0; k < n; ++k) key[k] = Eigenvalues[k].real();

  // Positions in descending key order, NaN first; within a run of equal keys the lowest
  // position comes first, and every member of the run takes that position's column.
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return key_less(key[b], key[a]); });
  std::vector<std::size_t> column(n);
  for (std::size_t i = 0; i < n; ++i) {
    const bool starts_run = i == 0 || !key_equal(key[order[i]], key[order[i - 1]]);
    column[i] = starts_run ? order[i] : column[i - 1];
  }

  const bool any_column =
      std::any_of(column.begin(), column.end(), [&](std::size_t k) { return k < c; });
  const std::size_t width = any_column ? r : 0;
  RealMatrix sorted(n, width);
  for (std::size_t i = 0; i < n; ++i) {
    if (column[i] >= c) continue;  // no eigenvector for this eigenvalue: the row stays zero
    for (std::size_t row = 0; row < r; ++row) {
      sorted.at(i, row) = Eigenvectors.at(row, column[i]).real();
    }
  }
  return sorted;
}

}  // namespace pca
