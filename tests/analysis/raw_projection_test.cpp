/*
 * Checks the projection of raw frames onto components, E times the frames with each position's
 * mean removed, at three levels of strictness. A long double reference bounds the error for each
 * pixel type. A plain blocked double version must then be matched bit for bit by the integer
 * paths, with fresh and with reused scratch memory. Finally the AVX2 product is compared with a
 * scalar model of its summation order, because rounding depends on that order. Random frames and
 * matrices come from fixed seeds, so a failure repeats.
 */
#include "analysis/raw_projection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <random>
#include <vector>

#include "analysis/lapack_backend.h"
#include "analysis/raw_projection_kernels.h"
#include "analysis_test_util.h"

namespace pca {
namespace {

// E·D with D formed explicitly, in long double.
template <class T>
std::vector<long double> direct_projection(const RealMatrix& E, const std::vector<const T*>& rows,
                                           std::size_t q0, std::size_t q1) {
  // The result has one row per component and w columns. Positions q are absolute in the frame,
  // columns count from q0: with q0 = 17, position 20 lands in column 3.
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
  // `rows` points into the buffers of `data`. Moving the struct keeps those buffers, but a copy's
  // `rows` would still point into the source.
  std::vector<std::vector<T>> data;
  std::vector<const T*> rows;
};

template <class T>
RawFrames<T> frames(std::size_t n, std::size_t P, double top, uint64_t seed) {
  std::mt19937_64 gen(seed);
  RawFrames<T> f;
  f.data.assign(n, std::vector<T>(P));
  for (auto& r : f.data) {
    // Scales a draw from 0..65535 to 0..top; for integer types the cast then drops the fraction.
    for (T& v : r) v = static_cast<T>(static_cast<double>(gen() % 65536) / 65535.0 * top);
  }
  // Taken only once `data` has its final size, so the pointers stay valid.
  for (const auto& r : f.data) f.rows.push_back(r.data());
  return f;
}

template <class T, class F>
void check(F project, double top) {
  constexpr std::size_t kN = 37, kP = 5003, kM = 5;
  const RealMatrix E = testing_util::random_matrix(kM, kN, 3);
  const auto f = frames<T>(kN, kP, top, 4);
  // The whole width, an inner range with an unaligned start, and the last four positions alone.
  for (auto [q0, q1] : {std::pair<std::size_t, std::size_t>{0, kP}, {17, 4100}, {4999, 5003}}) {
    SCOPED_TRACE(::testing::Message() << q0 << ".." << q1);
    // Three spare floats per row keep their -1, which shows that nothing is written past the
    // range.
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
  // Refused in turn: a range past the frame width, a stride shorter than the range, no output
  // buffer, and a matrix whose columns do not match the number of frames.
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

// The projection of integer frames as it was first written: the block widened to double one
// frame at a time, the sums in frame order, one product per block of
// clamp(2^17 / n, 64, 4096) positions. The fast widening must give these values to the bit.
template <class T>
std::vector<float> first_projection(const RealMatrix& E, const std::vector<const T*>& rows,
                                    std::size_t q0, std::size_t q1, double offset) {
  const std::size_t n = rows.size(), m = E.rows, w = q1 - q0;
  // Means need not be subtracted before the product: E(X - mean) = EX - (row sum of E) * mean. The
  // offset cancels in the same way in exact arithmetic, but it changes the rounding, so the bits
  // match only with the same offset, 128 or 32768.
  std::vector<double> weight_sum(m, 0.0);
  for (std::size_t k = 0; k < m; ++k) {
    for (std::size_t j = 0; j < n; ++j) weight_sum[k] += E.at(k, j);
  }
  // The block size affects the bits too, as it sets the shape of each product. 300 frames give
  // 131072 / 300 = 436 positions, so a range of 1416 is split into 436, 436, 436 and 108.
  const std::size_t B = std::clamp<std::size_t>((std::size_t{1} << 17) / n, 64, 4096);
  std::vector<float> out(m * w);
  for (std::size_t b0 = q0; b0 < q1; b0 += B) {
    const std::size_t len = std::min(B, q1 - b0);
    std::vector<double> block(n * len), mean(len, 0.0), y(m * len);
    for (std::size_t j = 0; j < n; ++j) {
      for (std::size_t c = 0; c < len; ++c) {
        block[j * len + c] = static_cast<double>(rows[j][b0 + c]) - offset;
        mean[c] += block[j * len + c];
      }
    }
    for (double& v : mean) v /= static_cast<double>(n);
    detail::lapack::GemmShape s;
    s.m = m;
    s.n = len;
    s.k = n;
    s.lda = n;
    s.ldb = len;
    s.ldc = len;
    EXPECT_EQ(detail::lapack::gemm(s, E.data, block, y, false), detail::lapack::Status::kOk);
    for (std::size_t k = 0; k < m; ++k) {
      for (std::size_t c = 0; c < len; ++c) {
        // Narrowed to float only here, after the subtraction in double.
        out[k * w + b0 - q0 + c] = static_cast<float>(y[k * len + c] - weight_sum[k] * mean[c]);
      }
    }
  }
  return out;
}

// Comparing floats with == would take 0 and -0 as equal and a NaN as different from itself; bit
// patterns show exact identity.
std::vector<uint32_t> bits(const std::vector<float>& v) {
  std::vector<uint32_t> out(v.size());
  std::transform(v.begin(), v.end(), out.begin(),
                 [](float x) { return std::bit_cast<uint32_t>(x); });
  return out;
}

TEST(RawProjection, IntegerFramesGiveTheFirstWaysBitsWithAnyScratch) {
  struct Case {
    std::size_t n, P, q0, q1, m = 5;
  };
  // One frame, a block tail shorter than the sixteen-wide step, several blocks with a short
  // last one, and enough frames for the smallest blocks; odd and even component counts with
  // blocks whose last positions are not a whole four.
  const Case cases[] = {{1, 40, 3, 40},        {2, 15, 0, 15},        {37, 5003, 17, 5003},
                        {300, 1500, 5, 1421},  {8, 70, 1, 70, 1},     {64, 3000, 0, 2999, 3},
                        {255, 700, 2, 700, 8}, {9, 2051, 0, 2051, 7}, {200, 901, 0, 901, 2}};
  ProjectionScratch reused;  // carried from case to case, grown and then used for less
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.n << " frames, " << c.m << " components, " << c.q0 << ".." << c.q1);
    const RealMatrix E = testing_util::random_matrix(c.m, c.n, 11);
    const std::size_t w = c.q1 - c.q0;
    {
      SCOPED_TRACE("8-bit");
      auto f = frames<uint8_t>(c.n, c.P, 255.0, 12);
      // With the offset of 128 these become -128 and 127, the ends of the signed 8-bit range.
      f.data[0][c.q0] = 0;  // both extremes of the offset values
      f.data[c.n - 1][c.q1 - 1] = 255;
      const std::vector<float> want = first_projection(E, f.rows, c.q0, c.q1, 128.0);
      std::vector<float> fresh(c.m * w), again(c.m * w);
      ASSERT_TRUE(project_raw_u8(E, f.rows, c.P, c.q0, c.q1, fresh.data(), w));
      ASSERT_TRUE(project_raw_u8_reusing(E, f.rows, c.P, c.q0, c.q1, again.data(), w, reused));
      EXPECT_EQ(bits(fresh), bits(want));
      EXPECT_EQ(bits(again), bits(want));
    }
    {
      SCOPED_TRACE("16-bit");
      auto f = frames<uint16_t>(c.n, c.P, 65535.0, 13);
      f.data[0][c.q0] = 0;
      f.data[c.n - 1][c.q1 - 1] = 65535;
      std::vector<float> got(c.m * w);
      ASSERT_TRUE(project_raw_u16(E, f.rows, c.P, c.q0, c.q1, got.data(), w));
      EXPECT_EQ(bits(got), bits(first_projection(E, f.rows, c.q0, c.q1, 32768.0)));
    }
  }
}

// The fixed order the ordered product promises, one value at a time.
template <class T>
double ordered_value(const RealMatrix& E, const std::vector<const T*>& rows, std::size_t k,
                     std::size_t q, bool in_fours, double offset) {
  const std::size_t n = rows.size();
  const auto x = [&](std::size_t j) { return static_cast<double>(rows[j][q]) - offset; };
  // Only the last row of an odd count of components is summed in four lanes, and only at positions
  // inside whole groups of four; everything else is one running sum.
  const bool interleaved = in_fours && E.rows % 2 == 1 && k == E.rows - 1;
  double total = 0.0;
  for (std::size_t ls = 0; ls < n;) {
    // Frames are summed in runs. From 512 left, a run takes 256; between 257 and 511, half,
    // rounded up to a multiple of four. So 600 splits into 256, 172 and 172, and 257 into 128 and
    // 129.
    std::size_t L = n - ls;
    if (L >= 512) {
      L = 256;
    } else if (L > 256) {
      L = (L / 2 + 3) / 4 * 4;
    }
    double run = 0.0;
    if (!interleaved) {
      run = E.at(k, ls) * x(ls);
      for (std::size_t j = ls + 1; j < ls + L; ++j) run = std::fma(E.at(k, j), x(j), run);
    } else {
      // Whole eights are dealt to the four lanes in turn and leftovers all go to lane 0. With L =
      // 9, lane 0 sums frames 0, 4 and 8, lane 1 frames 1 and 5.
      const std::size_t whole = L / 8 * 8;
      double p[4] = {0.0, 0.0, 0.0, 0.0};
      bool started[4] = {false, false, false, false};
      for (std::size_t i = 0; i < L; ++i) {
        const std::size_t s = i < whole ? i % 4 : 0;
        const double e = E.at(k, ls + i), v = x(ls + i);
        // A lane starts with a plain product, not with fma onto 0.0, which would turn a product of
        // -0 into +0.
        p[s] = started[s] ? std::fma(e, v, p[s]) : e * v;
        started[s] = true;
      }
      // Adding the lanes in another grouping could round differently.
      run = (p[0] + p[1]) + (p[2] + p[3]);
    }
    total = run + total;
    ls += L;
  }
  return total;
}

TEST(RawProjection, OrderedProductSumsInItsPromisedOrder) {
  // The calls below execute these instructions directly, so they cannot run on a processor without
  // them.
  if (!detail::ordered_product_available()) GTEST_SKIP() << "no AVX2 and FMA";
  struct Case {
    std::size_t m, n, len, b0;
  };
  // Odd and even counts of components (the last of an odd count summed apart), runs of
  // frames (one, two, and a split rest), tiles of eights with a four left over, and blocks
  // whose last positions are not a whole four.
  const Case cases[] = {{1, 1, 1, 0},    {1, 8, 4, 3},    {5, 9, 13, 1},  {2, 17, 8, 0},
                        {7, 200, 70, 5}, {4, 256, 12, 0}, {3, 257, 7, 2}, {5, 600, 21, 0},
                        {6, 1100, 9, 1}, {9, 31, 36, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.m << " x " << c.n << ", " << c.len << " from " << c.b0);
    const RealMatrix E = testing_util::random_matrix(c.m, c.n, 21);
    const std::size_t P = c.b0 + c.len;
    // For len = 13 this is 12: position 12 follows the plain order even in the last row of an odd
    // count.
    const std::size_t fours = c.len / 4 * 4;
    const auto f8 = frames<uint8_t>(c.n, P, 255.0, 22);
    const auto f16 = frames<uint16_t>(c.n, P, 65535.0, 23);
    std::vector<double> y8(c.m * c.len), s8(c.len), y16(c.m * c.len), s16(c.len),
        work(c.n * std::max<std::size_t>(c.len, 4));
    detail::ordered_product_u8_avx2(E.data.data(), c.m, f8.rows.data(), c.n, c.b0, c.len, y8.data(),
                                    s8.data(), work.data(), work.size());
    detail::ordered_product_u16_avx2(E.data.data(), c.m, f16.rows.data(), c.n, c.b0, c.len,
                                     y16.data(), s16.data(), work.data(), work.size());
    for (std::size_t q = 0; q < c.len; ++q) {
      double sum8 = 0.0, sum16 = 0.0;
      for (std::size_t j = 0; j < c.n; ++j) {
        sum8 += f8.rows[j][c.b0 + q] - 128.0;
        sum16 += f16.rows[j][c.b0 + q] - 32768.0;
      }
      // Exact equality holds in any summation order: the terms are whole numbers and their sums
      // stay far below 2^53.
      EXPECT_EQ(s8[q], sum8) << q;
      EXPECT_EQ(s16[q], sum16) << q;
      for (std::size_t k = 0; k < c.m; ++k) {
        const bool in_fours = q < fours;
        EXPECT_EQ(std::bit_cast<uint64_t>(y8[k * c.len + q]),
                  std::bit_cast<uint64_t>(ordered_value(E, f8.rows, k, c.b0 + q, in_fours, 128.0)))
            << "8-bit " << k << "," << q;
        EXPECT_EQ(
            std::bit_cast<uint64_t>(y16[k * c.len + q]),
            std::bit_cast<uint64_t>(ordered_value(E, f16.rows, k, c.b0 + q, in_fours, 32768.0)))
            << "16-bit " << k << "," << q;
      }
    }
  }
}

}  // namespace
}  // namespace pca
