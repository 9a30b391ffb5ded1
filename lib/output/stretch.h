#pragma once
// Choices of how a component's values become 8-bit levels for display.
//
// minmax: the library's own stretch (the smallest value to 0, the largest to 255), which one
// extreme pixel can squeeze into a few levels. percentile:P: the P % lowest and P % highest
// values are clipped first, then the rest stretched the same way. symmetric:P: zero stays at
// the middle grey and the larger of the two clipped tails sets the scale, for diverging
// palettes. NaN values take level 0 in every mode.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/parse_result.h"

namespace pca {

enum class StretchKind { minmax, percentile, symmetric };

inline constexpr double kDefaultClipPercent = 0.5;

struct Stretch {
  StretchKind kind = StretchKind::percentile;
  double percent = kDefaultClipPercent;  // the tail clipped on each side, 0 <= P < 50

  friend bool operator==(const Stretch&, const Stretch&) = default;
};

// "minmax", "percentile", "percentile:P", "symmetric" or "symmetric:P", P a decimal number
// from 0 to below 50 (default 0.5).
ParseResult<Stretch> parse_stretch(std::string_view text);
// The text that parse_stretch reads back as the same choice ("percentile:0.5", "minmax").
std::string stretch_name(const Stretch& stretch);

// The value at percent p (0 to 100) of the non-NaN values, interpolated linearly between
// the two nearest order statistics (rank p / 100 * (N - 1)); NaN when there is none.
double percentile_value(std::span<const double> values, double p);

// The levels of the values, one per value in the same order.
//  minmax:     the library's rule: x -> ((x - min) / (max - min)) * 255, rounded half to
//              even, saturated to 0..255; a constant image gives 0 everywhere.
//  percentile: the same with min and max replaced by the values at P and 100 - P percent;
//              values beyond them saturate. When those two are equal (more than 100 - 2P %
//              of the pixels share one value) the min..max stretch is used instead.
//  symmetric:  x -> (x / s + 1) * 127.5 with the same rounding, s the larger of |value at
//              P %| and |value at 100 - P %| (the largest finite |x| when that is 0), so
//              0 becomes 128, s 255 and -s 0; when every value is 0 all take 128.
// The same levels on any number of threads (0: all the processors).
std::vector<uint8_t> stretch_levels(std::span<const double> values, const Stretch& stretch,
                                    unsigned threads = 1);
std::vector<uint8_t> stretch_levels(std::span<const float> values, const Stretch& stretch,
                                    unsigned threads = 1);
// The same levels into levels[0, values.size()), each written once, on the threads that
// compute them: pages never written before take them without being cleared first.
void stretch_levels_into(std::span<const float> values, const Stretch& stretch, unsigned threads,
                         std::span<uint8_t> levels);

// What stretch_levels does, in two steps: the rule is found once from all the values (their
// tails, or their range), then gives the levels of any run of those values, such as the rows
// a thread renders next. The same levels as stretch_levels.
class StretchRule {
 public:
  StretchRule(std::span<const float> values, const Stretch& stretch, unsigned threads = 1);
  // levels[k] for the values[k] of a run of the values the rule was found from.
  void levels(std::span<const float> values, uint8_t* levels) const;

 private:
  enum class Form { range, clipped_range, symmetric };
  Form form_ = Form::range;
  double low_ = 0.0;    // range: the value of level 0
  double span_ = 0.0;   // range: the values level 0 to 255 cover
  double scale_ = 0.0;  // symmetric: the value of level 255
};

}  // namespace pca
