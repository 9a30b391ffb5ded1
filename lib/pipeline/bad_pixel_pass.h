#pragma once
// The search for hot and noisy pixels over the decoded frames (find_bad_pixels' rule), on the
// run's threads: every value is computed as one thread would, in the same order, so the
// pixels found are the same however many threads share the work.

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "common/pixel_order.h"
#include "pipeline/engine.h"

namespace pca::detail {

// Each position's variance over the frames of `pages` (the mean first, then the mean of the
// squared deviations, each summed over the frames in frame order), NaN where the position
// is not kept: one row of P.
PageBuffer<double> series_variance(const TypedPages& pages,
                                   const std::optional<std::vector<std::size_t>>& kept,
                                   unsigned threads);

// The bad pixels among the positions of `variance` (NaN: not analysed), in `order`, as
// positions q = x * height + y, ascending, whatever the order.
std::vector<std::size_t> bad_pixel_positions(std::span<const double> variance, std::size_t width,
                                             std::size_t height, unsigned threads,
                                             PixelOrder order = PixelOrder::columns);

}  // namespace pca::detail
