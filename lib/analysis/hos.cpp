/*
 * Reads each pixel's series twice, first for the mean and then for the powers of the deviations
 * from it, and passes the two per-pixel results on as images.
 */
#include "analysis/hos.h"

#include <cmath>
#include <limits>

namespace pca {

HosResult higher_order_statistics(const SeriesSet& series) {
  HosResult r;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // NaN goes in first, so pixels skipped below, and all of them when there are no frames, keep it.
  r.skewness.assign(series.pixels, nan);
  r.kurtosis.assign(series.pixels, nan);
  const auto n = static_cast<double>(series.frames);
  if (series.frames == 0) return r;
  for (std::size_t i = 0; i < series.pixels; ++i) {
    const std::span<const double> s = series.series(i);
    double mean = 0.0;
    for (const double v : s) mean += v;
    mean /= n;
    // For 0, 0, 0, 4 the mean is 1 and the moments become 3, 6 and 21: skewness about 1.155,
    // kurtosis 21 / 9, about 2.33.
    double m2 = 0.0, m3 = 0.0, m4 = 0.0;
    for (const double v : s) {
      const double e = v - mean;
      const double e2 = e * e;
      m2 += e2;
      m3 += e2 * e;
      m4 += e2 * e2;
    }
    m2 /= n;
    m3 /= n;
    m4 /= n;
    // No spread beyond the rounding of the mean: no shape to speak of.
    if (!(m2 > 1e-24 * mean * mean) || m2 == 0.0) continue;
    r.skewness[i] = m3 / (m2 * std::sqrt(m2));
    r.kurtosis[i] = m4 / (m2 * m2);
  }
  return r;
}

// Taken by value, so moving the vectors out leaves an lvalue argument of the caller intact.
std::vector<MethodImage> hos_images(HosResult result) {
  std::vector<MethodImage> images;
  images.push_back({"skewness", "hos_skewness", std::move(result.skewness)});
  images.push_back({"kurtosis", "hos_kurtosis", std::move(result.kurtosis)});
  return images;
}

}  // namespace pca
