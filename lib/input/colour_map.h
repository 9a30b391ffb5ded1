#pragma once
// Frames coloured through a colour map (a thermal camera's "iron" or rainbow export): each
// pixel's colour taken back to its level along the map's curve in RGB, instead of one
// channel, whose values follow no order of the levels.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/color.h"

namespace pca {

// The curve: colours (red, green, blue in 0..1) from the lowest level to the highest.
struct ColourMap {
  std::string name;
  std::vector<std::array<double, 3>> points;

  friend bool operator==(const ColourMap&, const ColourMap&) = default;
};

// Colours farther than this from the curve (Euclidean in RGB, channels 0..1; 0.05 is about
// 13 levels of 255) are counted as not on it.
inline constexpr double kColourMapDistance = 0.05;

// grey, iron, rainbow, jet, viridis, inferno, magma, plasma, each as 256 points. viridis,
// inferno, magma and plasma are matplotlib's tables; jet and rainbow matplotlib's
// definitions (piecewise-linear jet; rainbow r = |2x - 1/2|, g = sin(pi x), b = cos(pi x / 2));
// iron is this program's: black, indigo, purple, red, orange, yellow, white, piecewise linear.
std::optional<ColourMap> named_colour_map(std::string_view name);
const std::vector<std::string>& colour_map_names();

// A palette's entries in their order.
ColourMap palette_colour_map(std::span<const Color> palette);

// The colours of a colour bar image (three channel planes, row-major, of samples in 0..1):
// along its longer side through its middle, left to right for a wide bar, bottom to top for
// a tall one. Consecutive equal colours are kept once.
ColourMap colour_bar_map(std::span<const double> red, std::span<const double> green,
                         std::span<const double> blue, std::size_t width, std::size_t height,
                         std::string name);

// Maps colours to levels in 0..1 along the curve: point i of K is level i / (K - 1), taken
// for a colour of integer samples that is the point rounded to their depth (the first such
// point); other colours go to the nearest point of the segments between the points. The colours it
// has seen are remembered. Not for several threads at once.
class ColourMapper {
 public:
  explicit ColourMapper(const ColourMap& map, double max_distance = kColourMapDistance);
  // The level of a colour with channels in 0..1 and its distance from the curve.
  double level(double r, double g, double b, double* distance = nullptr);
  // The same for a colour of integer samples up to `full` (255 or 65535), remembered.
  float level_of(uint32_t r, uint32_t g, uint32_t b, uint32_t full);
  uint64_t far() const { return far_; }  // colours mapped farther than max_distance
  double largest_distance() const { return largest_; }

 private:
  std::vector<std::array<double, 3>> p_;
  double max_distance_;
  uint64_t far_ = 0;
  double largest_ = 0.0;
  std::unordered_map<uint64_t, std::pair<float, float>> seen_;
  uint32_t exact_full_ = 0;
  std::unordered_map<uint64_t, std::size_t> exact_;
};

// Whether a colour frame (three planes of integer samples up to `full`) looks coloured
// through a colour map: not grey (more than 2 % of its pixels have channels 8/255 or more
// apart), and at least 98 % of its pixels within kColourMapDistance of one of the named maps
// (the first that fits, the grey map left out) or of `palette` when it has one, in at least
// 3 distinct colours.
struct ColourMapGuess {
  bool grey = false;
  std::string fits;  // the name of the map the colours lie along ("palette"), or ""
  double share = 0.0;
};
ColourMapGuess guess_colour_map(std::span<const uint32_t> red, std::span<const uint32_t> green,
                                std::span<const uint32_t> blue, uint32_t full,
                                std::span<const Color> palette);

}  // namespace pca
