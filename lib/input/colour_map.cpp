/*
 * Builds colour maps as lists of RGB points in 0..1 and turns colours back into levels by finding
 * where they lie on such a list. ColourMapper treats the points as a line through colour space,
 * evenly spaced in level from 0 at the first to 1 at the last, and projects a colour onto the
 * nearest segment. level_of puts a cache and an exact match in front of that search.
 * guess_colour_map runs the search over a picture's distinct colours to tell whether a known map
 * drew it.
 */
#include "input/colour_map.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace pca {
namespace {

#include "input/colour_map_tables.inc"

using Rgb = std::array<double, 3>;

ColourMap from_table(const char* name, const float (&t)[256][3]) {
  ColourMap m{name, {}};
  for (const auto& c : t) {
    m.points.push_back(
        {static_cast<double>(c[0]), static_cast<double>(c[1]), static_cast<double>(c[2])});
  }
  return m;
}

struct Stop {
  double x;
  double v;
};

// A piecewise-linear channel through (x, v) stops, x ascending from 0 to 1.
double through(std::span<const Stop> stops, double x) {
  for (std::size_t i = 1; i < stops.size(); ++i) {
    // The first stop at or beyond x closes the segment. For jet's red at x = 0.505, between 0.35
    // and 0.66, t is 0.155 / 0.31 = 0.5 and the result 0.5.
    if (x <= stops[i].x) {
      const double span = stops[i].x - stops[i - 1].x;
      const double t = span > 0 ? (x - stops[i - 1].x) / span : 0.0;
      return stops[i - 1].v + t * (stops[i].v - stops[i - 1].v);
    }
  }
  return stops.back().v;
}

// Evaluates colour at i / 255 for i = 0 to 255, so both ends are included. Clamping lets a formula
// leave 0..1, as the red of rainbow does: |2x - 0.5| reaches 1.5 at x = 1.
template <class F>
ColourMap sampled(const char* name, F colour) {
  ColourMap m{name, {}};
  for (int i = 0; i < 256; ++i) {
    const Rgb c = colour(i / 255.0);
    m.points.push_back(
        {std::clamp(c[0], 0.0, 1.0), std::clamp(c[1], 0.0, 1.0), std::clamp(c[2], 0.0, 1.0)});
  }
  return m;
}

ColourMap jet() {
  static constexpr Stop r[] = {{0, 0}, {0.35, 0}, {0.66, 1}, {0.89, 1}, {1, 0.5}};
  static constexpr Stop g[] = {{0, 0}, {0.125, 0}, {0.375, 1}, {0.64, 1}, {0.91, 0}, {1, 0}};
  static constexpr Stop b[] = {{0, 0.5}, {0.11, 1}, {0.34, 1}, {0.65, 0}, {1, 0}};
  return sampled("jet", [](double x) { return Rgb{through(r, x), through(g, x), through(b, x)}; });
}

ColourMap iron() {
  static constexpr Stop r[] = {{0, 0},      {0.15, 0.12}, {0.3, 0.5}, {0.45, 0.8},
                               {0.6, 0.93}, {0.75, 0.99}, {0.9, 1},   {1, 1}};
  static constexpr Stop g[] = {{0, 0},      {0.15, 0},   {0.3, 0},    {0.45, 0.1},
                               {0.6, 0.35}, {0.75, 0.6}, {0.9, 0.85}, {1, 1}};
  static constexpr Stop b[] = {{0, 0},     {0.15, 0.45}, {0.3, 0.6},  {0.45, 0.45},
                               {0.6, 0.1}, {0.75, 0},    {0.9, 0.25}, {1, 1}};
  return sampled("iron", [](double x) { return Rgb{through(r, x), through(g, x), through(b, x)}; });
}

// Projects c onto the segment from a to b and returns its distance to the nearest point, with that
// point's position in t (0 at a, 1 at b). Clamping t makes an end point the nearest one for
// colours beyond it. If a equals b, t is 0 and the distance is that to a.
double distance_to_segment(const Rgb& c, const Rgb& a, const Rgb& b, double& t) {
  double ab2 = 0.0, dot = 0.0;
  for (std::size_t k = 0; k < 3; ++k) {
    ab2 += (b[k] - a[k]) * (b[k] - a[k]);
    dot += (c[k] - a[k]) * (b[k] - a[k]);
  }
  t = ab2 > 0.0 ? std::clamp(dot / ab2, 0.0, 1.0) : 0.0;
  double d2 = 0.0;
  for (std::size_t k = 0; k < 3; ++k) {
    const double e = c[k] - (a[k] + t * (b[k] - a[k]));
    d2 += e * e;
  }
  return std::sqrt(d2);
}

}  // namespace

const std::vector<std::string>& colour_map_names() {
  // guess_colour_map tries the maps in this order and takes the first that fits, so the order
  // matters. It also dereferences the lookup of each name but "grey", so named_colour_map must
  // know them all.
  static const std::vector<std::string> names = {"grey",    "iron",    "rainbow", "jet",
                                                 "viridis", "inferno", "magma",   "plasma"};
  return names;
}

std::optional<ColourMap> named_colour_map(std::string_view name) {
  if (name == "grey" || name == "gray") {
    return sampled("grey", [](double x) { return Rgb{x, x, x}; });
  }
  if (name == "iron") return iron();
  if (name == "jet") return jet();
  if (name == "rainbow") {
    return sampled("rainbow", [](double x) {
      return Rgb{std::abs(2 * x - 0.5), std::sin(std::numbers::pi * x),
                 std::cos(std::numbers::pi * x / 2)};
    });
  }
  if (name == "viridis") return from_table("viridis", k_viridis);
  if (name == "inferno") return from_table("inferno", k_inferno);
  if (name == "magma") return from_table("magma", k_magma);
  if (name == "plasma") return from_table("plasma", k_plasma);
  return std::nullopt;
}

// Keeps repeated entries, so entry k of n stays at level k / (n - 1).
ColourMap palette_colour_map(std::span<const Color> palette) {
  ColourMap m{"palette", {}};
  for (const Color c : palette) {
    m.points.push_back({red_of(c) / 255.0, green_of(c) / 255.0, blue_of(c) / 255.0});
  }
  return m;
}

ColourMap colour_bar_map(std::span<const double> red, std::span<const double> green,
                         std::span<const double> blue, std::size_t width, std::size_t height,
                         std::string name) {
  ColourMap m{std::move(name), {}};
  // A bar is read along its longer side, through the middle of the shorter one: left to right if
  // wide or square, otherwise from the bottom up. In a bar of 20 x 100 that is column 10, from row
  // 99 to row 0.
  const bool wide = width >= height;
  const std::size_t length = wide ? width : height;
  for (std::size_t s = 0; s < length; ++s) {
    const std::size_t x = wide ? s : width / 2;
    const std::size_t y = wide ? height / 2 : height - 1 - s;
    const std::size_t i = y * width + x;
    if (i >= red.size() || i >= green.size() || i >= blue.size()) break;
    const Rgb c{red[i], green[i], blue[i]};
    // Neighbouring pixels of one colour become one point. A 512-pixel bar showing 256 colours
    // twice each gives 256 points, the same as a 256-pixel bar.
    if (m.points.empty() || m.points.back() != c) m.points.push_back(c);
  }
  return m;
}

ColourMapper::ColourMapper(const ColourMap& map, double max_distance)
    : p_(map.points), max_distance_(max_distance) {
  // A single colour is doubled to form one segment of zero length, so that level has something to
  // measure against. An empty map stays empty and yields level 0 at an infinite distance.
  if (p_.size() == 1) p_.push_back(p_.front());
}

double ColourMapper::level(double r, double g, double b, double* distance) {
  const Rgb c{r, g, b};
  double best = std::numeric_limits<double>::infinity();
  double where = 0.0;
  for (std::size_t i = 1; i < p_.size(); ++i) {
    double t = 0.0;
    const double d = distance_to_segment(c, p_[i - 1], p_[i], t);
    // On a tie the earlier segment, and so the lower level, wins.
    if (d < best) {
      best = d;
      where = static_cast<double>(i - 1) + t;
    }
  }
  if (distance != nullptr) *distance = best;
  // With 256 points, a hit halfway along the segment from point 127 to point 128 gives 127.5 / 255
  // = 0.5.
  return p_.size() > 1 ? where / static_cast<double>(p_.size() - 1) : 0.0;
}

float ColourMapper::level_of(uint32_t r, uint32_t g, uint32_t b, uint32_t full) {
  // Each sample has 16 bits of the key, so values up to 65535 do not overlap.
  const uint64_t key = (uint64_t{r} << 32) | (uint64_t{g} << 16) | uint64_t{b};
  auto [it, fresh] = seen_.try_emplace(key, 0.0f, 0.0f);
  if (fresh) {
    const double s = static_cast<double>(full);
    // The points rounded to samples of this depth: a colour that is one of them exactly is
    // that point (a lossless export), even where rounding brings neighbours together.
    if (exact_full_ != full) {
      exact_full_ = full;
      exact_.clear();
      for (std::size_t i = 0; i < p_.size(); ++i) {
        const auto q = [&](double v) { return static_cast<uint64_t>(std::lround(v * s)); };
        // If several points round to the same samples, the first of them keeps the entry.
        exact_.try_emplace((q(p_[i][0]) << 32) | (q(p_[i][1]) << 16) | q(p_[i][2]), i);
      }
    }
    double d = 0.0;
    double v = 0.0;
    if (const auto hit = exact_.find(key); hit != exact_.end()) {
      const std::array<double, 3>& p = p_[hit->second];
      d = std::hypot(r / s - p[0], g / s - p[1], b / s - p[2]);
      v = p_.size() > 1 ? static_cast<double>(hit->second) / static_cast<double>(p_.size() - 1)
                        : 0.0;
    } else {
      v = level(r / s, g / s, b / s, &d);
    }
    it->second = {static_cast<float>(v), static_cast<float>(d)};
  }
  const auto d = static_cast<double>(it->second.second);
  // Counted on each call, cached or not, so the total is of pixels rather than of distinct
  // colours.
  if (d > max_distance_) ++far_;
  largest_ = std::max(largest_, d);
  return it->second.first;
}

ColourMapGuess guess_colour_map(std::span<const uint32_t> red, std::span<const uint32_t> green,
                                std::span<const uint32_t> blue, uint32_t full,
                                std::span<const Color> palette) {
  ColourMapGuess guess;
  const std::size_t n = std::min({red.size(), green.size(), blue.size()});
  if (n == 0 || full == 0) return guess;
  // The distinct colours at 8 bits, with their counts.
  std::unordered_map<uint32_t, std::size_t> counts;
  std::size_t coloured = 0;
  const double to8 = 255.0 / static_cast<double>(full);
  for (std::size_t i = 0; i < n; ++i) {
    const auto r = static_cast<uint32_t>(std::lround(red[i] * to8));
    const auto g = static_cast<uint32_t>(std::lround(green[i] * to8));
    const auto b = static_cast<uint32_t>(std::lround(blue[i] * to8));
    // A spread below 8 of 255 levels still counts as grey, which leaves room for small colour
    // shifts.
    if (std::max({r, g, b}) - std::min({r, g, b}) >= 8) ++coloured;
    ++counts[(r << 16) | (g << 8) | b];
  }
  // Grey means that at most 2% of the pixels are coloured: 20 of 1000 still pass, 21 do not.
  guess.grey = coloured * 50 <= n;
  if (guess.grey) return guess;
  std::vector<ColourMap> maps;
  // The file's own palette is tried before the named maps, so it wins when both fit.
  if (!palette.empty()) maps.push_back(palette_colour_map(palette));
  for (const std::string& name : colour_map_names()) {
    if (name != "grey") maps.push_back(*named_colour_map(name));
  }
  for (const ColourMap& map : maps) {
    ColourMapper mapper(map);
    std::size_t on = 0;
    // One or two colours lie near many curves.
    std::size_t distinct = 0;
    for (const auto& [c, k] : counts) {
      double d = 0.0;
      // Calls level directly: the colours are distinct already, so level_of's cache would gain
      // nothing.
      mapper.level(red_of(c) / 255.0, green_of(c) / 255.0, blue_of(c) / 255.0, &d);
      if (d <= kColourMapDistance) {
        on += k;
        ++distinct;
      }
    }
    const double share = static_cast<double>(on) / static_cast<double>(n);
    // Pixels are weighed by their counts, so a few stray colours such as labels do not rule a map
    // out, as long as they cover no more than 2%.
    if (share >= 0.98 && distinct >= 3) {
      guess.fits = map.name;
      guess.share = share;
      return guess;
    }
  }
  return guess;
}

}  // namespace pca
