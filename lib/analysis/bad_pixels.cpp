#include "analysis/bad_pixels.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace pca {
namespace {

// The median of the values (reordered); NaN for none.
double median_of(std::vector<double>& v) {
  if (v.empty()) return std::numeric_limits<double>::quiet_NaN();
  const std::size_t mid = v.size() / 2;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid), v.end());
  const double upper = v[mid];
  if (v.size() % 2 == 1) return upper;
  const double lower = *std::max_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid));
  return lower + (upper - lower) / 2.0;
}

}  // namespace

std::vector<std::size_t> find_bad_pixels(std::span<const double> variance, std::size_t width,
                                         std::size_t height) {
  std::vector<std::size_t> bad;
  if (width == 0 || height == 0 || variance.size() != width * height) return bad;
  std::vector<double> finite;
  for (const double v : variance) {
    if (std::isfinite(v)) finite.push_back(v);
  }
  if (finite.empty()) return bad;
  // A floor keeps the ratios of pixels that never change finite.
  const double typical = median_of(finite);
  const double floor = std::max(1e-12 * typical, std::numeric_limits<double>::min() * 1e6) + 1e-300;
  std::vector<double> log_ratio(variance.size(), std::numeric_limits<double>::quiet_NaN());
  std::vector<double> around;
  for (std::size_t y = 0; y < height; ++y) {
    for (std::size_t x = 0; x < width; ++x) {
      const double v = variance[y * width + x];
      if (!std::isfinite(v)) continue;
      around.clear();
      for (std::size_t ny = y == 0 ? 0 : y - 1; ny <= std::min(height - 1, y + 1); ++ny) {
        for (std::size_t nx = x == 0 ? 0 : x - 1; nx <= std::min(width - 1, x + 1); ++nx) {
          const double w = variance[ny * width + nx];
          if ((nx != x || ny != y) && std::isfinite(w)) around.push_back(w);
        }
      }
      if (around.size() < 2) continue;
      // The largest: a pixel of a patch or a line of raised variance, even at its end, has a
      // neighbour like it.
      const double largest = *std::max_element(around.begin(), around.end());
      log_ratio[y * width + x] = std::log((v + floor) / (largest + floor));
    }
  }
  std::vector<double> r;
  for (const double v : log_ratio) {
    if (std::isfinite(v)) r.push_back(v);
  }
  if (r.empty()) return bad;
  const double m = median_of(r);
  for (double& v : r) v = std::abs(v - m);
  const double spread = 1.4826 * median_of(r);
  const double limit = m + std::max(kBadPixelDeviations * spread, std::log(kBadPixelRatio));
  for (std::size_t q = 0; q < log_ratio.size(); ++q) {
    if (std::isfinite(log_ratio[q]) && log_ratio[q] > limit) bad.push_back(q);
  }
  return bad;
}

double energy_share(std::span<const float> component, std::span<const std::size_t> positions) {
  double total = 0.0, at = 0.0;
  for (const float c : component) {
    if (std::isfinite(c)) total += double{c} * c;
  }
  for (const std::size_t q : positions) {
    if (q < component.size() && std::isfinite(component[q])) {
      at += double{component[q]} * component[q];
    }
  }
  return total > 0.0 ? at / total : 0.0;
}

}  // namespace pca
