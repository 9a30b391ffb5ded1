#pragma once
// Hot and noisy pixels: a pixel whose temporal variance stands far out of its neighbourhood's
// takes whole components for itself (a pixel of three times the gain and noise of the others
// carries most of the energy of a component), pushing the real signal to later ones.
//
// The rule, robust to the signal itself (a defect or a heated region raises the variance of
// a whole patch or line, whose pixels then have neighbours like them): for each pixel the
// ratio r of its variance over the frames to the largest of its (up to 8) neighbours'
// variances, taken as log r; over all pixels the median M and the median absolute deviation
// D of log r; a pixel is bad when log r > M + max(kBadPixelDeviations · 1.4826 · D,
// log kBadPixelRatio): more than 10 robust standard deviations above the typical ratio and
// more than 4 times the variance of every neighbour. Isolated pixels are found; a pixel
// beside one like it is spared (so are both of a pair of hot pixels), and so is a pixel with
// fewer than two neighbours analysed.

#include <cstddef>
#include <span>
#include <vector>

#include "common/pixel_order.h"

namespace pca {

inline constexpr double kBadPixelDeviations = 10.0;
inline constexpr double kBadPixelRatio = 4.0;

// variance: [height][width] (position y * width + x), NaN at pixels not analysed (they are
// never bad and are nobody's neighbour). The bad pixels' positions, ascending; the same on
// any number of threads.
std::vector<std::size_t> find_bad_pixels(std::span<const double> variance, std::size_t width,
                                         std::size_t height, unsigned threads = 1);
// The same with the log ratios written into `log_ratio` (at least variance.size() values,
// whatever they hold before: all are written), which the search needs room for.
std::vector<std::size_t> find_bad_pixels(std::span<const double> variance, std::size_t width,
                                         std::size_t height, unsigned threads,
                                         std::span<double> log_ratio);

// The share of a component's energy (sum of squares over the positions, NaN ignored) that
// lies at the given positions, 0 for a component without energy.
double energy_share(std::span<const float> component, std::span<const std::size_t> positions);
// The same for a component of a width x height frame whose values are in `order`, the
// positions given in column order (q = x * height + y): the same share as of the same
// values in column order, its sums taken in that order.
double energy_share(std::span<const float> component, std::span<const std::size_t> positions,
                    std::size_t width, std::size_t height, PixelOrder order);

}  // namespace pca
