/*
 * Checks Mean's error and mean results together: an empty array sets error and gives a NaN mean,
 * while a NaN sample gives a NaN mean with error still 0.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "analysis/units/analysis_units.h"

namespace pca::units {
namespace {

TEST(Mean_test, sum_divided_by_count) {
  const std::vector<double> x = {1, 2, 3, 6};
  const MeanResult r = Mean(x);
  EXPECT_EQ(r.error, 0);
  // 12 / 4 is exact in binary, so no tolerance is needed.
  EXPECT_EQ(r.mean, 3.0);

  const std::vector<double> one = {-7.25};
  EXPECT_EQ(Mean(one).mean, -7.25);
}

TEST(Mean_test, empty_array_is_an_error) {
  const MeanResult r = Mean({});
  EXPECT_NE(r.error, 0);
  EXPECT_TRUE(std::isnan(r.mean));
}

TEST(Mean_test, nan_propagates) {
  const std::vector<double> x = {1, std::numeric_limits<double>::quiet_NaN(), 3};
  const MeanResult r = Mean(x);
  EXPECT_EQ(r.error, 0);
  EXPECT_TRUE(std::isnan(r.mean));
}

}  // namespace
}  // namespace pca::units
