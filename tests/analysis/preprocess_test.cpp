#include "analysis/preprocess.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace pca {
namespace {

constexpr double kTolerance = 1e-10;

// 5 frames of 6 pixels; pixel 2 is constant over the frames, frame 3 is constant over its
// pixels, the rest unequal and of mixed sign so that a wrong divisor or axis shows.
RealMatrix fixture() {
  RealMatrix m(5, 6);
  const double values[5][6] = {{3.0, -1.5, 7.0, 10.0, 0.25, 100.0},
                               {4.5, 2.0, 7.0, -3.0, 0.5, 90.0},
                               {-2.0, 8.25, 7.0, 6.0, 0.75, 120.0},
                               {7.0, 7.0, 7.0, 7.0, 7.0, 7.0},
                               {1.0, -6.0, 7.0, 2.5, 1.25, 111.0}};
  for (std::size_t j = 0; j < 5; ++j) {
    for (std::size_t p = 0; p < 6; ++p) m.at(j, p) = values[j][p];
  }
  return m;
}

// Population mean and standard deviation of a list, straight from the definitions.
struct Moments {
  double mean;
  double sd;
};
Moments moments(const std::vector<double>& v) {
  long double sum = 0;
  for (const double x : v) sum += x;
  const long double mean = sum / static_cast<long double>(v.size());
  long double sq = 0;
  for (const double x : v) sq += (x - mean) * (x - mean);
  return {static_cast<double>(mean),
          static_cast<double>(std::sqrt(sq / static_cast<long double>(v.size())))};
}

TEST(preprocess_test, pixel_mode_divides_each_series_by_its_population_sd) {
  const RealMatrix in = fixture();
  const RealMatrix out = normalise_frames(in, Normalise::pixel);
  ASSERT_EQ(out.rows, in.rows);
  ASSERT_EQ(out.cols, in.cols);
  for (std::size_t p = 0; p < in.cols; ++p) {
    std::vector<double> series;
    for (std::size_t j = 0; j < in.rows; ++j) series.push_back(in.at(j, p));
    const Moments mo = moments(series);
    for (std::size_t j = 0; j < in.rows; ++j) {
      SCOPED_TRACE(testing::Message() << "frame " << j << " pixel " << p);
      const double want = mo.sd == 0.0 ? 0.0 : (in.at(j, p) - mo.mean) / mo.sd;
      EXPECT_NEAR(out.at(j, p), want, kTolerance);
    }
  }
  for (std::size_t j = 0; j < in.rows; ++j) EXPECT_EQ(out.at(j, 2), 0.0);  // zero variance
}

TEST(preprocess_test, frame_mode_standardises_each_frame_over_its_pixels) {
  const RealMatrix in = fixture();
  const RealMatrix out = normalise_frames(in, Normalise::frame);
  for (std::size_t j = 0; j < in.rows; ++j) {
    const std::vector<double> frame(in.row(j), in.row(j) + in.cols);
    const Moments mo = moments(frame);
    for (std::size_t p = 0; p < in.cols; ++p) {
      SCOPED_TRACE(testing::Message() << "frame " << j << " pixel " << p);
      const double want = mo.sd == 0.0 ? 0.0 : (in.at(j, p) - mo.mean) / mo.sd;
      EXPECT_NEAR(out.at(j, p), want, kTolerance);
    }
  }
  for (std::size_t p = 0; p < in.cols; ++p) EXPECT_EQ(out.at(3, p), 0.0);
}

TEST(preprocess_test, none_keeps_the_values_and_every_element_type_agrees) {
  const RealMatrix in = fixture();
  EXPECT_EQ(normalise_frames(in, Normalise::none), in);

  // Integer frames as they come from the reader: the same results through every overload.
  U8Matrix bytes(4, 3);
  const uint8_t b[12] = {0, 255, 17, 3, 200, 17, 90, 1, 17, 45, 128, 17};
  for (std::size_t k = 0; k < 12; ++k) bytes.data[k] = b[k];
  Matrix<float> floats(4, 3);
  RealMatrix doubles(4, 3);
  for (std::size_t k = 0; k < 12; ++k) {
    floats.data[k] = b[k];
    doubles.data[k] = b[k];
  }
  for (const Normalise mode : {Normalise::none, Normalise::pixel, Normalise::frame}) {
    SCOPED_TRACE(std::string(normalise_name(mode)));
    const RealMatrix want = normalise_frames(doubles, mode);
    EXPECT_EQ(normalise_frames(bytes, mode), want);
    EXPECT_EQ(normalise_frames(floats, mode), want);
    for (const double v : want.data) EXPECT_FALSE(std::isnan(v));
  }
}

TEST(preprocess_test, equal_float_values_give_zero_not_rounding_noise) {
  // 0.1 summed ten times is not 10 * 0.1: a mean-free series of equal values must still be 0.
  RealMatrix in(10, 1, 0.1);
  for (const double v : normalise_frames(in, Normalise::pixel).data) EXPECT_EQ(v, 0.0);
  RealMatrix row(1, 10, 0.1);
  for (const double v : normalise_frames(row, Normalise::frame).data) EXPECT_EQ(v, 0.0);
  EXPECT_EQ(normalise_frames(RealMatrix(0, 4), Normalise::pixel).cols, 4u);
}

TEST(preprocess_test, frame_mode_over_a_region_uses_only_the_kept_pixels) {
  const RealMatrix in = fixture();
  const std::vector<std::size_t> kept = {0, 3, 5};
  const RealMatrix out = normalise_frames(gather_positions(in, kept), Normalise::frame);
  ASSERT_EQ(out.cols, 3u);
  for (std::size_t j = 0; j < in.rows; ++j) {
    const std::vector<double> frame = {in.at(j, 0), in.at(j, 3), in.at(j, 5)};
    const Moments mo = moments(frame);
    for (std::size_t k = 0; k < 3; ++k) {
      const double want = mo.sd == 0.0 ? 0.0 : (frame[k] - mo.mean) / mo.sd;
      EXPECT_NEAR(out.at(j, k), want, kTolerance);
    }
  }
}

TEST(preprocess_test, roi_positions_follow_the_frame_order) {
  // A 4 x 3 frame: pixel (x, y) sits at x * 3 + y.
  const auto r = roi_positions(Roi{1, 1, 2, 2}, 4, 3);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(*r.value, (std::vector<std::size_t>{4, 5, 7, 8}));
  const auto whole = roi_positions(Roi{0, 0, 4, 3}, 4, 3);
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(whole.value->size(), 12u);
  for (const Roi bad : {Roi{3, 0, 2, 1}, Roi{0, 2, 1, 2}, Roi{4294967295u, 0, 2, 1}}) {
    const auto e = roi_positions(bad, 4, 3);
    EXPECT_FALSE(e.ok());
    EXPECT_NE(e.error.find("4x3 frame"), std::string::npos) << e.error;
  }
}

TEST(preprocess_test, mask_intersection_gather_and_scatter) {
  const std::vector<uint8_t> mask = {0, 1, 0, 255, 7, 0};
  const std::vector<std::size_t> kept = mask_positions(mask);
  EXPECT_EQ(kept, (std::vector<std::size_t>{1, 3, 4}));
  const std::vector<std::size_t> region = {0, 1, 2, 3};
  const std::vector<std::size_t> both = intersect_positions(kept, region);
  EXPECT_EQ(both, (std::vector<std::size_t>{1, 3}));

  const U8Matrix frames(2, 6, std::vector<uint8_t>{10, 11, 12, 13, 14, 15, 20, 21, 22, 23, 24, 25});
  EXPECT_EQ(gather_positions(frames, both).data, (std::vector<uint8_t>{11, 13, 21, 23}));
  const std::vector<std::size_t> past = {6};
  EXPECT_THROW(gather_positions(frames, past), std::out_of_range);

  const std::vector<float> values = {1.5f, -2.0f};
  const std::vector<float> full =
      scatter_positions(values, both, 6, std::numeric_limits<float>::quiet_NaN());
  ASSERT_EQ(full.size(), 6u);
  EXPECT_EQ(full[1], 1.5f);
  EXPECT_EQ(full[3], -2.0f);
  for (const std::size_t q : {0u, 2u, 4u, 5u}) EXPECT_TRUE(std::isnan(full[q]));
  const std::vector<double> zeros = scatter_positions(std::vector<double>{4.0, 5.0}, both, 6, 0.0);
  EXPECT_EQ(zeros, (std::vector<double>{0, 4, 0, 5, 0, 0}));
  EXPECT_THROW(scatter_positions(values, both, 3, 0.0f), std::invalid_argument);
  EXPECT_THROW(scatter_positions(values, kept, 6, 0.0f), std::invalid_argument);
}

}  // namespace
}  // namespace pca
