#pragma once
// Preparing the frames before the covariance: the normalisation's names and the moments it
// is made from (the engine scales the series, pipeline/stack_pca.h), which pixels take part
// (region, mask, non-finite samples) and which frames (step, list). The option texts that
// name them are read by the job (job/option_values.h).
//
// Pixel positions follow the frame order of the pipeline (column q = x * H + y).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/frame_types.h"
#include "common/matrix.h"
#include "common/parse_result.h"

namespace pca {

// The normalisation (common/frame_types.h).
using pca::Normalise;

std::string_view normalise_name(Normalise mode);

// The count of a set of values, their mean and the sum of their squared deviations from it.
struct Moments {
  double count = 0.0;
  double mean = 0.0;
  double squares = 0.0;
};

// Two passes: the mean first, then the deviations from it are squared and added, so a large
// common offset costs no digits of the spread (the one-pass E[x²] - E[x]² loses them all at
// an offset of 10^4 over a spread of 10^-3 in float samples).
Moments two_pass_moments(std::span<const double> values);

// The moments of the union of two disjoint sets of values from theirs: the squares of each
// about its own mean plus count_a·count_b/(count_a + count_b)·(mean_a - mean_b)², which has
// no cancellation either.
Moments merge_moments(const Moments& a, const Moments& b);

// The region of pixels (common/frame_types.h) the options name.
using Roi = Region;

// The pixel positions (q = x * H + y, ascending) inside the region of a W x H frame; a
// region that reaches past the frame is refused with a message giving both sizes.
ParseResult<std::vector<std::size_t>> roi_positions(const Roi& roi, std::size_t width,
                                                    std::size_t height);

// The positions whose mask value is not 0, ascending; the mask is a frame's intensities in
// the same order as the frames' columns.
std::vector<std::size_t> mask_positions(std::span<const uint8_t> mask);

// Sets bad[q] to 1 where frame[q] is NaN or infinite (bad has one flag per sample). A pixel
// flagged in any selected frame is left out of the analysis as if masked: calibrated stacks
// carry NaN for dead pixels.
void mark_non_finite(std::span<const float> frame, std::span<uint8_t> bad);
void mark_non_finite(std::span<const double> frame, std::span<uint8_t> bad);

// The positions in both ascending lists.
std::vector<std::size_t> intersect_positions(std::span<const std::size_t> a,
                                             std::span<const std::size_t> b);

// The positions first, first + step, ... below first + count (a selection's clamped start
// and length); step must be at least 1 (std::invalid_argument otherwise).
std::vector<int32_t> step_positions(int32_t first, int32_t count, int32_t step);

// One item of a frame list: the positions first .. last, both included.
struct PositionRange {
  int32_t first = 0;
  int32_t last = 0;

  friend bool operator==(const PositionRange&, const PositionRange&) = default;
};

// The listed positions below file_count, ascending.
std::vector<int32_t> listed_positions(std::span<const PositionRange> ranges,
                                      std::size_t file_count);

}  // namespace pca
