#pragma once
// The stretch of a value to an 8-bit level, shared by every path that renders levels so that
// they cannot drift apart.

#include <cstdint>
#include <limits>

namespace pca::detail {

inline constexpr double kTopLevel = 255.0;

// Extremes over the non-NaN values, with strict comparisons. The maximum and minimum are
// kept apart, which can only differ from a joint pass in the sign of a zero extreme; such a
// zero changes no level (it could only flip the sign of a zero difference x - minimum or of
// a zero range, and both give level 0 with either sign). A NaN never passes a comparison, so
// it leaves both untouched. For the same reason ranges of parts merge in any order into the
// same levels.
struct ValueRange {
  double maximum = -std::numeric_limits<double>::infinity();
  double minimum = std::numeric_limits<double>::infinity();
  bool found = false;

  void add(double x) {
    maximum = x > maximum ? x : maximum;
    minimum = x < minimum ? x : minimum;
    found = found || x == x;
  }
  void merge(const ValueRange& other) {
    maximum = other.maximum > maximum ? other.maximum : maximum;
    minimum = other.minimum < minimum ? other.minimum : minimum;
    found = found || other.found;
  }
  // The stretch's origin and range: 0 and 0 when every value is NaN.
  double origin() const { return found ? minimum : 0.0; }
  double span() const { return found ? maximum - minimum : 0.0; }
};

// Level of one stretched value: 0 for v <= 0 or NaN, 255 for v >= 255, otherwise the
// nearest integer with halves going to the even neighbour (independent of the FP mode).
inline uint8_t to_level(double v) {
  if (!(v > 0.0)) return 0;
  if (v >= kTopLevel) return 255;
  auto n = static_cast<unsigned>(v);               // 0 < v < 255: truncation is floor
  const double frac = v - static_cast<double>(n);  // exact
  n += static_cast<unsigned>(frac > 0.5) | (static_cast<unsigned>(frac == 0.5) & n);
  return static_cast<uint8_t>(n);
}

// The level of x in a matrix whose extremes are minimum and minimum + range: three steps,
// each rounded to double. A zero range gives 0 / 0 = NaN, level 0.
inline uint8_t stretch_level(double x, double minimum, double range) {
  double v = x - minimum;
  v = v / range;
  v = v * kTopLevel;
  return to_level(v);
}

}  // namespace pca::detail
