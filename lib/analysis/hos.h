#pragma once
// Higher-order statistics of each pixel's series: skewness and kurtosis.

#include <vector>

#include "analysis/series.h"

namespace pca {

// With the central moments m_r = (1/n) sum_j (x_j - mean)^r: skewness m3 / m2^(3/2) and
// kurtosis m4 / m2^2 (3 for a normal distribution, not the excess). A series without spread
// gives NaN.
struct HosResult {
  std::vector<double> skewness;
  std::vector<double> kurtosis;
};
HosResult higher_order_statistics(const SeriesSet& series);

std::vector<MethodImage> hos_images(HosResult result);

}  // namespace pca
