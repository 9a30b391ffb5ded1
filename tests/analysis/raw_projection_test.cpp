#include "analysis/raw_projection.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "analysis_test_util.h"

namespace pca {
namespace {

// E·D with D formed explicitly, in long double.
template <class T>
std::vector<long double> direct_projection(const RealMatrix& E, const std::vector<const T*>& rows,
                                           std::size_t q0, std::size_t q1) {
  const std::size_t n = rows.size(), m = E.rows, w = q1 - q0;
  std::vector<long double> out(m * w, 0.0L);
  for (std::size_t q = q0; q < q1; ++q) {
    long double mean = 0.0L;
    for (std::size_t j = 0; j < n; ++j) mean += rows[j][q];
    mean /= static_cast<long double>(n);
    for (std::size_t k = 0; k < m; ++k) {
      for (std::size_t j = 0; j < n; ++j) out[k * w + q - q0] += E.at(k, j) * (rows[j][q] - mean);
    }
  }
  return out;
}

template <class T>
struct RawFrames {
  std::vector<std::vector<T>> data;
  std::vector<const T*> rows;
};

template <class T>
RawFrames<T> frames(std::size_t n, std::size_t P, double top, uint64_t seed) {
  std::mt19937_64 gen(seed);
  RawFrames<T> f;
  f.data.assign(n, std::vector<T>(P));
  for (auto& r : f.data) {
    for (T& v : r) v = static_cast<T>(static_cast<double>(gen() % 65536) / 65535.0 * top);
  }
  for (const auto& r : f.data) f.rows.push_back(r.data());
  return f;
}

template <class T, class F>
void check(F project, double top) {
  constexpr std::size_t kN = 37, kP = 5003, kM = 5;
  const RealMatrix E = testing_util::random_matrix(kM, kN, 3);
  const auto f = frames<T>(kN, kP, top, 4);
  for (auto [q0, q1] : {std::pair<std::size_t, std::size_t>{0, kP}, {17, 4100}, {4999, 5003}}) {
    SCOPED_TRACE(::testing::Message() << q0 << ".." << q1);
    const std::size_t w = q1 - q0, stride = w + 3;
    std::vector<float> out(kM * stride, -1.0F);
    ASSERT_TRUE(project(E, f.rows, kP, q0, q1, out.data(), stride));
    const std::vector<long double> want = direct_projection(E, f.rows, q0, q1);
    for (std::size_t k = 0; k < kM; ++k) {
      for (std::size_t c = 0; c < w; ++c) {
        const long double v = want[k * w + c];
        // One float rounding, and double rounding far below it.
        EXPECT_LE(std::fabs(out[k * stride + c] - v), 1e-7L * std::fabs(v) + 1e-9L * top)
            << k << "," << c;
      }
      for (std::size_t c = w; c < stride; ++c) EXPECT_EQ(out[k * stride + c], -1.0F);
    }
  }
  std::vector<float> out(kM * kP);
  EXPECT_FALSE(project(E, f.rows, kP, 0, kP + 1, out.data(), kP));
  EXPECT_FALSE(project(E, f.rows, kP, 0, kP, out.data(), kP - 1));
  EXPECT_FALSE(project(E, f.rows, kP, 0, kP, nullptr, kP));
  const RealMatrix wrong = testing_util::random_matrix(kM, kN - 1, 5);
  EXPECT_FALSE(project(wrong, f.rows, kP, 0, kP, out.data(), kP));
}

TEST(RawProjection, EqualsTheProductWithTheDeviations) {
  {
    SCOPED_TRACE("8-bit");
    check<uint8_t>(project_raw_u8, 255.0);
  }
  {
    SCOPED_TRACE("16-bit");
    check<uint16_t>(project_raw_u16, 65535.0);
  }
  {
    SCOPED_TRACE("float");
    check<float>(project_raw_f32, 1000.0);
  }
}

}  // namespace
}  // namespace pca
