/*
 * Checks that Subtract_DC_vorel takes the mean of the whole input off each sample, reuses the
 * buffer of a moved-in series, and lets one NaN spread to the full output.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "analysis/units/analysis_units.h"

namespace pca::units {
namespace {

TEST(Subtract_DC_vorel_test, series_table) {
  struct Case {
    std::vector<double> in, out;
  };
  // The first series has mean 12 / 4 = 3; a single sample is its own mean, so it becomes 0.
  const Case kCases[] = {
      {{1, 2, 3, 6}, {-2, -1, 0, 3}},
      {{42.5}, {0.0}},
      {{}, {}},
      {{-1, 1}, {-1, 1}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.in.size() << " samples");
    EXPECT_EQ(Subtract_DC_vorel(c.in), c.out);
  }
}

TEST(Subtract_DC_vorel_test, every_sample_shifts_by_the_mean_of_the_input) {
  // Uneven values, so a mean taken again after the first change would show.
  const std::vector<double> in = {0.1, 1e6, -3.75, 255, 17, 0.3333};
  const double mean = Mean(in).mean;
  const std::vector<double> out = Subtract_DC_vorel(in);
  ASSERT_EQ(out.size(), in.size());
  for (std::size_t i = 0; i < in.size(); ++i) EXPECT_EQ(out[i], in[i] - mean) << i;
}

TEST(Subtract_DC_vorel_test, works_in_the_series_own_storage) {
  std::vector<double> in = {4, 5, 6};
  // Taken before the move, since in no longer owns the buffer afterwards.
  const double* storage = in.data();
  const std::vector<double> out = Subtract_DC_vorel(std::move(in));
  EXPECT_EQ(out.data(), storage);
  EXPECT_EQ(out, (std::vector<double>{-1, 0, 1}));
}

TEST(Subtract_DC_vorel_test, a_nan_sample_makes_every_output_nan) {
  const std::vector<double> out =
      Subtract_DC_vorel({1, 2, std::numeric_limits<double>::quiet_NaN(), 4});
  ASSERT_EQ(out.size(), 4u);
  // Tested one by one because NaN compares unequal even to itself, so comparing whole vectors
  // would fail.
  for (double x : out) EXPECT_TRUE(std::isnan(x));
}

}  // namespace
}  // namespace pca::units
