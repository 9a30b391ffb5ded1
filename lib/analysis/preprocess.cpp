/*
 * Decides which pixels and frames enter the analysis and computes the moments used for
 * normalisation. The pixel helpers turn a region or a mask into ascending position lists, which
 * intersect_positions can then combine. Flags for non-finite samples build up over calls in an
 * array the caller owns. The frame helpers expand a step or a list of ranges into frame positions.
 */
#include "analysis/preprocess.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <stdexcept>

namespace pca {
// The values 1, 2, 6 give count 3, mean 3 and squares 4 + 1 + 9 = 14. An empty set returns all
// zeros, which merge_moments treats as nothing to add.
Moments two_pass_moments(std::span<const double> values) {
  Moments m;
  if (values.empty()) return m;
  m.count = static_cast<double>(values.size());
  double sum = 0.0;
  for (const double x : values) sum += x;
  m.mean = sum / m.count;
  // The mean rounded: the deviations' own sum corrects it (a second pass costs nothing more).
  double residual = 0.0;
  for (const double x : values) residual += x - m.mean;
  m.mean += residual / m.count;
  for (const double x : values) {
    const double d = x - m.mean;
    m.squares += d * d;
  }
  return m;
}

// Merging {1, 3} (count 2, mean 2, squares 2) with {8} (count 1, mean 8, squares 0) gives mean 2 +
// 6 / 3 = 4 and squares 2 + 36 * 2 / 3 = 26. The early returns also avoid dividing by zero when
// both sets are empty.
Moments merge_moments(const Moments& a, const Moments& b) {
  if (!(a.count > 0.0)) return b;
  if (!(b.count > 0.0)) return a;
  Moments m;
  m.count = a.count + b.count;
  const double delta = b.mean - a.mean;
  m.mean = a.mean + delta * (b.count / m.count);
  m.squares = a.squares + b.squares + delta * delta * (a.count * b.count / m.count);
  return m;
}

std::string_view normalise_name(Normalise mode) {
  switch (mode) {
    case Normalise::pixel:
      return "pixel";
    case Normalise::frame:
      return "frame";
    case Normalise::none:
      break;
  }
  return "none";
}

ParseResult<std::vector<std::size_t>> roi_positions(const Roi& roi, std::size_t width,
                                                    std::size_t height) {
  using Result = ParseResult<std::vector<std::size_t>>;
  // Compared without a sum that could wrap.
  if (roi.width == 0 || roi.height == 0 || roi.x > width || roi.width > width - roi.x ||
      roi.y > height || roi.height > height - roi.y) {
    return Result::reject("the region " + std::to_string(roi.x) + "," + std::to_string(roi.y) +
                          "," + std::to_string(roi.width) + "," + std::to_string(roi.height) +
                          " does not lie inside the " + std::to_string(width) + "x" +
                          std::to_string(height) + " frame");
  }
  std::vector<std::size_t> positions;
  positions.reserve(roi.width * roi.height);
  const std::size_t right = roi.x + roi.width, bottom = roi.y + roi.height;
  // Walking x outside and y inside yields ascending positions: a 2x2 region at (1, 1) in a frame
  // of height 3 gives 4, 5, 7, 8.
  for (std::size_t x = roi.x; x < right; ++x) {
    for (std::size_t y = roi.y; y < bottom; ++y) positions.push_back(x * height + y);
  }
  return Result::accept(std::move(positions));
}

std::vector<std::size_t> mask_positions(std::span<const uint8_t> mask) {
  std::vector<std::size_t> positions;
  for (std::size_t q = 0; q < mask.size(); ++q) {
    if (mask[q] != 0) positions.push_back(q);
  }
  return positions;
}

// Flags are set but not cleared, so one array can be passed over many frames and must start at
// zero.
void mark_non_finite(std::span<const float> frame, std::span<uint8_t> bad) {
  const std::size_t count = std::min(frame.size(), bad.size());
  for (std::size_t q = 0; q < count; ++q) {
    if (!std::isfinite(frame[q])) bad[q] = 1;
  }
}

void mark_non_finite(std::span<const double> frame, std::span<uint8_t> bad) {
  const std::size_t count = std::min(frame.size(), bad.size());
  for (std::size_t q = 0; q < count; ++q) {
    if (!std::isfinite(frame[q])) bad[q] = 1;
  }
}

// Both inputs must be sorted ascending, as std::set_intersection requires.
std::vector<std::size_t> intersect_positions(std::span<const std::size_t> a,
                                             std::span<const std::size_t> b) {
  std::vector<std::size_t> out;
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

std::vector<int32_t> step_positions(int32_t first, int32_t count, int32_t step) {
  if (step < 1) throw std::invalid_argument("step_positions: the step must be at least 1");
  std::vector<int32_t> out;
  // First 10, count 7 and step 3 give 10, 13, 16. The 64-bit counter cannot overflow when a large
  // step is added near the int32 limit.
  for (int64_t k = 0; k < count; k += step) out.push_back(static_cast<int32_t>(first + k));
  return out;
}

std::vector<int32_t> listed_positions(std::span<const PositionRange> ranges,
                                      std::size_t file_count) {
  std::vector<int32_t> out;
  for (const PositionRange& r : ranges) {
    // Stops at the end of the files, so a range reaching far past them costs no extra turns. The
    // 64-bit p can pass a last of INT32_MAX without wrapping.
    for (int64_t p = r.first; p <= r.last && static_cast<uint64_t>(p) < file_count; ++p) {
      out.push_back(static_cast<int32_t>(p));
    }
  }
  // Ranges may come in any order: 5..7 and 2..2 over 7 files give 2, 5, 6. Positions shared by
  // overlapping ranges appear once per range.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace pca
