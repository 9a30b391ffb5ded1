/*
 * Formats the summary's percentages and decides whether the listing order deserves a warning. Both
 * percentage functions turn fractions into percent, settle one count of decimals for the pair and
 * print through fixed_percent; one non-finite member turns the whole pair into n/a. The order
 * check compares names alone.
 */
#include "summary_rules.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string_view>
#include <vector>

#include "pipeline/frame_stage.h"

namespace pcaframes {
namespace {

std::string fixed_percent(double p, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f %%", decimals, p);
  return buf;
}

// Decimals that give p three significant digits, from 2 to 12.
int significant_decimals(double p) {
  if (!(p > 0.0) || !std::isfinite(p)) return 2;
  // For 0.762 the floor of the logarithm is -1, giving 3 decimals; for 12.3 it is 1, and the clamp
  // lifts the result from 1 to 2.
  return std::clamp(2 - static_cast<int>(std::floor(std::log10(p))), 2, 12);
}

}  // namespace

std::pair<std::string, std::string> share_and_cumulative(double share, double cumulative) {
  if (!std::isfinite(share) || !std::isfinite(cumulative)) return {"n/a", "n/a"};
  const double p = 100.0 * share;
  const double c = 100.0 * cumulative;
  const double rest = 100.0 - c;
  const bool noise = p > 0.0 && p < 1e-6;
  // The larger need wins: a share of 50 % needs 2 decimals, but a cumulative 99.996 % leaves
  // 0.004, which needs 5, so it prints as 99.99600 and not as 100.00.
  const int d =
      std::max(noise ? 2 : significant_decimals(p), rest > 1e-9 ? significant_decimals(rest) : 2);
  char tiny[32];
  std::snprintf(tiny, sizeof tiny, "%.2g %%", p);
  return {noise ? std::string(tiny) : fixed_percent(p, d), fixed_percent(c, d)};
}

std::pair<std::string, std::string> reached_and_asked(double reached, double asked) {
  if (!std::isfinite(reached) || !std::isfinite(asked)) return {"n/a", "n/a"};
  const double r = 100.0 * reached;
  const double a = 100.0 * asked;
  int d = 2;
  while (d < 12 && r != a && fixed_percent(r, d) == fixed_percent(a, d)) ++d;
  return {fixed_percent(r, d), fixed_percent(a, d)};
}

bool orders_select_different_frames(const pca::RunReport& r) {
  if (!r.orders_differ) return false;
  std::vector<std::string_view> library;
  library.reserve(r.frames.size());
  for (const auto& f : r.frames) library.emplace_back(f.name);
  std::stable_sort(library.begin(), library.end(), [](std::string_view a, std::string_view b) {
    return pca::detail::listing_order(a, b);
  });
  std::vector<std::string_view> used, would;
  for (const int32_t p : r.selected_positions) {
    // A negative position becomes a huge unsigned value, so the bound test below skips it too.
    const auto at = static_cast<std::size_t>(p);
    if (at >= r.frames.size()) continue;
    used.emplace_back(r.frames[at].name);
    would.push_back(library[at]);
  }
  // Sorted, so that only which files were taken counts, not the order they were taken in.
  std::sort(used.begin(), used.end());
  std::sort(would.begin(), would.end());
  return used != would;
}

}  // namespace pcaframes
