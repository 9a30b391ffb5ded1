#include "output/stretch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "output/Intensity_graph_to_picture_method1.h"

namespace pca {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The level of a stretched value from its definition: nearest integer, halves to even
// (the default rounding mode), saturated to 0..255, NaN to 0.
uint8_t level_of(double v) {
  // NaN needs its own test because it fails both comparisons and would reach the integer cast.
  // Saturating first also keeps infinities out of that cast.
  if (std::isnan(v) || v <= 0.0) return 0;
  if (v >= 255.0) return 255;
  return static_cast<uint8_t>(std::nearbyint(v));
}

// The value at percent p by sorting: linear between the order statistics at rank
// p / 100 * (N - 1).
double percentile_by_sorting(std::vector<double> v, double p) {
  // NaN has to go before the sort, since it breaks the ordering std::sort relies on. At least one
  // number must remain, or size() - 1 below would wrap.
  v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return std::isnan(x); }), v.end());
  std::sort(v.begin(), v.end());
  // For the values 0, 10, 20, 30 and p = 10 the rank is 0.3, which gives 0 + 0.3 * 10 = 3.
  const double rank = p / 100.0 * static_cast<double>(v.size() - 1);
  const auto i = static_cast<std::size_t>(std::floor(rank));
  // The top rank has no upper neighbour to interpolate towards.
  if (i + 1 >= v.size()) return v[i];
  return v[i] + (rank - static_cast<double>(i)) * (v[i + 1] - v[i]);
}

// A 64 x 64 ramp of 4096 distinct values in [0, 1) with one hot pixel 32 times the range.
std::vector<double> hot_pixel_image() {
  std::vector<double> v(64 * 64);
  // 1237 is odd and so shares no factor with 4096; the product therefore visits each remainder
  // once, in scattered order.
  for (std::size_t k = 0; k < v.size(); ++k) v[k] = static_cast<double>((k * 1237) % 4096) / 4096.0;
  v[1000] = 32.0;
  return v;
}

std::size_t distinct(const std::vector<uint8_t>& levels) {
  return std::set<uint8_t>(levels.begin(), levels.end()).size();
}

const Stretch kMinmax{StretchKind::minmax, 0.0};

TEST(stretch_test, minmax_is_the_library_rule) {
  // Besides plain data: NaN in first place, a constant image, nothing but NaN, an infinite maximum
  // and a hot pixel.
  const std::vector<double> cases[] = {
      {0.0, 1.0, 2.0, 3.0, 0.5, -7.25},
      {kNaN, 1.0, 3.0, 2.0, kNaN, 1.5},
      {7.25, 7.25, 7.25},
      {kNaN, kNaN},
      {1.0, std::numeric_limits<double>::infinity(), 2.0},
      hot_pixel_image(),
  };
  for (const auto& values : cases) {
    SCOPED_TRACE(testing::Message() << values.size() << " values");
    const RealMatrix m(1, values.size(), values);
    // The target is as wide as the list and one row high, so each value maps to one pixel.
    const U8Matrix want = intensity_levels(m, {static_cast<uint32_t>(values.size()), 1});
    EXPECT_EQ(stretch_levels(std::span<const double>(values), kMinmax), want.data);
    // percentile:0 clips nothing and is the same stretch.
    const Stretch none{StretchKind::percentile, 0.0};
    EXPECT_EQ(stretch_levels(std::span<const double>(values), none), want.data);
  }
}

TEST(stretch_test, one_hot_pixel_cannot_squeeze_the_percentile_image) {
  const std::vector<double> v = hot_pixel_image();
  const std::vector<uint8_t> minmax = stretch_levels(std::span<const double>(v), kMinmax);
  const std::vector<uint8_t> clipped = stretch_levels(std::span<const double>(v), Stretch{});
  // The hot pixel stretches the range to 0..32, so the ramp below 1 reaches at most 255 / 32,
  // about level 8. Levels 0 to 8 and the 255 make ten.
  EXPECT_LE(distinct(minmax), 10u);
  // The default clips 0.5 percent at each end, about 20 of the 4096 values, so the hot pixel falls
  // outside the limits and the ramp gets nearly the full scale.
  EXPECT_GE(distinct(clipped), 200u);
  EXPECT_EQ(clipped[1000], 255);
}

TEST(stretch_test, percentile_levels_follow_the_definition) {
  std::vector<double> v = hot_pixel_image();
  v[5] = kNaN;
  // A low outlier joins the hot pixel at the top, so both limits have something to clip; the NaN
  // leaves 4095 values to rank.
  v[6] = -50.0;
  for (const double p : {0.5, 2.0, 10.0, 49.0}) {
    SCOPED_TRACE(testing::Message() << "P = " << p);
    const double low = percentile_by_sorting(v, p);
    const double high = percentile_by_sorting(v, 100.0 - p);
    // Compared exactly, so percentile_value has to interpolate with the same arithmetic, not
    // merely come close.
    EXPECT_EQ(percentile_value(v, p), low);
    const std::vector<uint8_t> got =
        stretch_levels(std::span<const double>(v), Stretch{StretchKind::percentile, p});
    ASSERT_EQ(got.size(), v.size());
    for (std::size_t k = 0; k < v.size(); ++k) {
      ASSERT_EQ(got[k], level_of((v[k] - low) / (high - low) * 255.0)) << "pixel " << k;
    }
    EXPECT_EQ(got[5], 0);  // NaN
  }
  // Floats are widened and give the same levels.
  const std::vector<float> f(v.begin(), v.end());
  std::vector<double> widened(f.begin(), f.end());
  EXPECT_EQ(stretch_levels(std::span<const float>(f), Stretch{}),
            stretch_levels(std::span<const double>(widened), Stretch{}));
}

// The tails are found by a histogram of the values' leading bits: sets whose values crowd
// into one bin, ties, signed zeros, infinities and tiny sets give the definition's levels.
TEST(stretch_test, percentile_tails_of_crowded_tied_and_tiny_sets) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  std::vector<std::vector<double>> sets;
  std::vector<double> crowded(5000);  // one leading-bits bin: 1 + k·2^-40
  for (std::size_t k = 0; k < crowded.size(); ++k) {
    crowded[k] = 1.0 + std::ldexp(static_cast<double>((k * 7919) % 5000), -40);
  }
  sets.push_back(crowded);
  std::vector<double> tied(3000);
  for (std::size_t k = 0; k < tied.size(); ++k) tied[k] = static_cast<double>(k % 3) - 1.0;
  sets.push_back(tied);
  std::vector<double> spread(4099);
  for (std::size_t k = 0; k < spread.size(); ++k) {
    spread[k] = std::ldexp(static_cast<double>((k * 2654435761U) % 10007) - 5003.0,
                           static_cast<int>(k % 40) - 20);
  }
  sets.push_back(spread);
  sets.push_back({-0.0, 0.0, -0.0, 0.0, 1.0, -1.0, kNaN, 0.0});
  sets.push_back({-kInf, -3.0, 2.0, 5.0, kInf, 7.0, kNaN, 11.0, 13.0, -2.0});
  sets.push_back({4.0});
  sets.push_back({kNaN, 2.0, kNaN, -6.0});
  for (std::size_t i = 0; i < sets.size(); ++i) {
    const std::vector<double>& v = sets[i];
    for (const double p : {0.0, 0.5, 10.0, 25.0}) {
      SCOPED_TRACE(testing::Message() << "set " << i << ", P = " << p);
      const double low = percentile_by_sorting(v, p);
      const double high = percentile_by_sorting(v, 100.0 - p);
      const std::vector<uint8_t> got =
          stretch_levels(std::span<const double>(v), Stretch{StretchKind::percentile, p});
      ASSERT_EQ(got.size(), v.size());
      const double range = high - low;
      if (!(range > 0.0) || !std::isfinite(range)) {
        // Without a usable range the minmax rule applies.
        EXPECT_EQ(got, stretch_levels(std::span<const double>(v), Stretch{StretchKind::minmax}));
        continue;
      }
      for (std::size_t k = 0; k < v.size(); ++k) {
        ASSERT_EQ(got[k], level_of((v[k] - low) / range * 255.0)) << "pixel " << k;
      }
    }
  }
}

// Sets of many pieces of the parallel passes: the levels of every mode are the same on one
// thread and on several, and the percentile's are the definition's.
TEST(stretch_test, levels_are_the_same_on_any_number_of_threads) {
  std::vector<std::vector<double>> sets;
  // Ties, NaN, a crowded bin and wide magnitudes; past a million values, so that a sample
  // brackets the tails first.
  std::vector<double> mixed(1100001);
  for (std::size_t k = 0; k < mixed.size(); ++k) {
    const std::size_t r = (k * 2654435761U) % 100003;
    mixed[k] = r % 97 == 0  ? kNaN
               : r % 5 == 0 ? 3.0
               : r % 7 == 0
                   ? 1.0 + std::ldexp(static_cast<double>(r), -40)
                   : std::ldexp(static_cast<double>(r) - 50000.0, static_cast<int>(r % 30) - 15);
  }
  sets.push_back(mixed);
  sets.push_back(std::vector<double>(140000, -2.5));
  for (std::size_t i = 0; i < sets.size(); ++i) {
    const std::vector<double>& v = sets[i];
    for (const Stretch& stretch :
         {Stretch{StretchKind::percentile, 0.5}, Stretch{StretchKind::percentile, 0.0},
          Stretch{StretchKind::symmetric, 2.0}, Stretch{StretchKind::minmax}}) {
      SCOPED_TRACE(testing::Message() << "set " << i << ", " << stretch_name(stretch));
      const std::vector<uint8_t> one = stretch_levels(std::span<const double>(v), stretch, 1);
      const std::vector<float> f(v.begin(), v.end());
      for (const unsigned threads : {3u, 8u}) {
        EXPECT_EQ(stretch_levels(std::span<const double>(v), stretch, threads), one) << threads;
        EXPECT_EQ(stretch_levels(std::span<const float>(f), stretch, threads),
                  stretch_levels(std::span<const float>(f), stretch, 1))
            << threads;
        // Into a buffer of other bytes, one more than needed: every level written, no other.
        std::vector<uint8_t> into(f.size() + 1, 7);
        stretch_levels_into(std::span<const float>(f), stretch, threads, into);
        EXPECT_EQ(into.back(), 7);
        into.pop_back();
        EXPECT_EQ(into, stretch_levels(std::span<const float>(f), stretch, 1)) << threads;
        // The rule of all the values applied to runs of them, the last one short.
        const StretchRule rule(std::span<const float>(f), stretch, threads);
        std::vector<uint8_t> by_runs(f.size(), 7);
        for (std::size_t k = 0; k < f.size(); k += 1000) {
          const std::size_t m = std::min<std::size_t>(1000, f.size() - k);
          rule.levels(std::span<const float>(f).subspan(k, m), by_runs.data() + k);
        }
        EXPECT_EQ(by_runs, into) << threads;
      }
      if (stretch.kind != StretchKind::percentile || i != 0) continue;
      const double low = percentile_by_sorting(v, stretch.percent);
      const double range = percentile_by_sorting(v, 100.0 - stretch.percent) - low;
      for (std::size_t k = 0; k < v.size(); ++k) {
        ASSERT_EQ(one[k], level_of((v[k] - low) / range * 255.0)) << "pixel " << k;
      }
    }
  }
}

TEST(stretch_test, symmetric_puts_zero_at_the_middle_grey) {
  // Values from -2 to 1 with a hot pixel at 40; the clipped tails set the scale.
  std::vector<double> v(1000);
  for (std::size_t k = 0; k < v.size(); ++k) v[k] = -2.0 + 3.0 * static_cast<double>(k) / 999.0;
  v[10] = 40.0;
  v[11] = 0.0;
  v[12] = kNaN;
  const double p = 1.0;
  // The larger of the two clipped tails sets the scale. Here it is the negative one, about 1.96
  // against roughly 0.97, and the 40 plays no part.
  const double s = std::max(std::fabs(percentile_by_sorting(v, p)),
                            std::fabs(percentile_by_sorting(v, 100.0 - p)));
  const std::vector<uint8_t> got =
      stretch_levels(std::span<const double>(v), Stretch{StretchKind::symmetric, p});
  for (std::size_t k = 0; k < v.size(); ++k) {
    if (k == 12) continue;
    // -s maps to 0, zero to 127.5 and +s to 255, so the sign of a value can be read from its side
    // of the middle.
    ASSERT_EQ(got[k], level_of((v[k] / s + 1.0) * 127.5)) << "pixel " << k;
  }
  // Zero lands on 127.5, and the tie goes to the even 128.
  EXPECT_EQ(got[11], 128);
  EXPECT_EQ(got[10], 255);
  EXPECT_EQ(got[12], 0);
}

TEST(stretch_test, constant_and_degenerate_images) {
  const Stretch percentile{};
  const Stretch symmetric{StretchKind::symmetric, 0.5};
  const std::vector<double> constant(50, 7.25);
  const std::vector<double> zeros(50, 0.0);
  const std::vector<double> nans(4, kNaN);
  const std::vector<double> empty;
  // With no spread between low and high both kinds give level 0, where the formula would divide by
  // zero.
  for (const Stretch& s : {kMinmax, percentile}) {
    SCOPED_TRACE(stretch_name(s));
    EXPECT_EQ(stretch_levels(std::span<const double>(constant), s), std::vector<uint8_t>(50, 0));
    EXPECT_EQ(stretch_levels(std::span<const double>(nans), s), std::vector<uint8_t>(4, 0));
    EXPECT_TRUE(stretch_levels(std::span<const double>(empty), s).empty());
  }
  EXPECT_EQ(stretch_levels(std::span<const double>(zeros), symmetric),
            std::vector<uint8_t>(50, 128));
  // The scale is the constant itself, so each pixel is (1 + 1) * 127.5 = 255.
  EXPECT_EQ(stretch_levels(std::span<const double>(constant), symmetric),
            std::vector<uint8_t>(50, 255));
  EXPECT_EQ(stretch_levels(std::span<const double>(nans), symmetric), std::vector<uint8_t>(4, 0));

  // 997 zeros and 3 defect pixels: the clipped range is empty, so the min..max stretch
  // shows the defects instead of a black image.
  std::vector<double> sparse(1000, 0.0);
  // The defects are 1, 2 and 3 at pixels 100, 200 and 300. The upper limit sits at rank 0.995 *
  // 999 = 994.005, still among the 997 zeros, so both limits are 0.
  for (std::size_t k = 0; k < 3; ++k) sparse[100 * (k + 1)] = static_cast<double>(k + 1);
  EXPECT_EQ(stretch_levels(std::span<const double>(sparse), percentile),
            stretch_levels(std::span<const double>(sparse), kMinmax));
  // Symmetric with zero tails scales by the largest value instead.
  const std::vector<uint8_t> sym = stretch_levels(std::span<const double>(sparse), symmetric);
  EXPECT_EQ(sym[0], 128);
  // Pixel 300 holds the largest value, 3, which becomes the scale and so reaches 255.
  EXPECT_EQ(sym[300], 255);
}

// When ok is false, stretch is not compared and stays at its default.
struct ParseCase {
  const char* text;
  bool ok;
  Stretch stretch;
};

TEST(stretch_test, parse_and_name) {
  // The percent runs from 0 up to but not including 50, where both limits would meet at the
  // median. Names are case-sensitive, minmax takes no percent, and text after the number is
  // refused.
  const ParseCase cases[] = {
      {"minmax", true, {StretchKind::minmax, 0.0}},
      {"percentile", true, {StretchKind::percentile, 0.5}},
      {"percentile:2", true, {StretchKind::percentile, 2.0}},
      {"percentile:0", true, {StretchKind::percentile, 0.0}},
      {"percentile:49.9", true, {StretchKind::percentile, 49.9}},
      {"symmetric", true, {StretchKind::symmetric, 0.5}},
      {"symmetric:1.25", true, {StretchKind::symmetric, 1.25}},
      {"percentile:50", false, {}},
      {"percentile:-1", false, {}},
      {"percentile:", false, {}},
      {"percentile:nan", false, {}},
      {"percentile:1x", false, {}},
      {"minmax:1", false, {}},
      {"MinMax", false, {}},
      {"", false, {}},
      {"linear", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = parse_stretch(c.text);
    ASSERT_EQ(r.ok(), c.ok) << r.error;
    if (!c.ok) {
      // The error has to quote the rejected text.
      EXPECT_NE(r.error.find(c.text), std::string::npos) << r.error;
      continue;
    }
    EXPECT_EQ(*r.value, c.stretch);
    // The name must parse back to an equal stretch, so stretch_name may not drop digits from
    // percents such as 1.25 or 49.9.
    const auto again = parse_stretch(stretch_name(*r.value));
    ASSERT_TRUE(again.ok()) << stretch_name(*r.value);
    EXPECT_EQ(*again.value, c.stretch);
  }
  EXPECT_EQ(stretch_name(Stretch{}), "percentile:0.5");
}

}  // namespace
}  // namespace pca
