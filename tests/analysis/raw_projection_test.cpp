/*
 * Compares the raw-frame projections with two references computed here. The first forms the
 * mean-free frames explicitly in long double and allows a small error; check() applies it to all
 * three sample types and also tries arguments that must be refused. The second multiplies blocks
 * through GEMM and corrects for the mean afterwards, and integer frames must match it bit for bit,
 * whether or not scratch space is carried between calls. Frames and weights come from fixed seeds,
 * so a failure can be repeated.
 */
#include "analysis/raw_projection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <random>
#include <vector>

#include "analysis/lapack_backend.h"
#include "analysis_test_util.h"

namespace pca {
namespace {

// E·D with D formed explicitly, in long double.
template <class T>
std::vector<long double> direct_projection(const RealMatrix& E, const std::vector<const T*>& rows,
                                           std::size_t q0, std::size_t q1) {
  // E needs one column per frame. The result has E.rows rows of w values, and position q is stored
  // at column q - q0.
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

// The pointers in rows refer to the buffers inside data. Moving the struct keeps them valid, but a
// copy would still point into the original, which must then outlive it.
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
    // Maps 0..65535 onto 0..top with both ends reachable. Integer types truncate: with top = 255,
    // 32768 gives 127.5 and is stored as 127.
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
  // The whole width, a range inside it that starts and ends off any multiple of sixteen but one,
  // and the last four positions alone.
  for (auto [q0, q1] : {std::pair<std::size_t, std::size_t>{0, kP}, {17, 4100}, {4999, 5003}}) {
    SCOPED_TRACE(::testing::Message() << q0 << ".." << q1);
    // Three spare floats follow each output row. They start at -1 and must still be -1 after the
    // call, which shows that nothing is written beyond the row's width.
    const std::size_t w = q1 - q0, stride = w + 3;
    std::vector<float> out(kM * stride, -1.0F);
    ASSERT_TRUE(project(E, f.rows, kP, q0, q1, out.data(), stride));
    const std::vector<long double> want = direct_projection(E, f.rows, q0, q1);
    for (std::size_t k = 0; k < kM; ++k) {
      for (std::size_t c = 0; c < w; ++c) {
        // Rounding to float costs up to 2^-24, about 6e-8 of the value, which the relative term
        // covers. The term in top matters where the products nearly cancel and v is close to zero.
        const long double v = want[k * w + c];
        // One float rounding, and double rounding far below it.
        EXPECT_LE(std::fabs(out[k * stride + c] - v), 1e-7L * std::fabs(v) + 1e-9L * top)
            << k << "," << c;
      }
      for (std::size_t c = w; c < stride; ++c) EXPECT_EQ(out[k * stride + c], -1.0F);
    }
  }
  std::vector<float> out(kM * kP);
  // Each call breaks one precondition: a range past the last position, a stride below the width,
  // no output, and then weights with one column fewer than there are frames.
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
  // Since E(X - mean) equals EX minus each row's weight sum times the mean, the deviations need
  // not be formed; only these sums are kept.
  std::vector<double> weight_sum(m, 0.0);
  for (std::size_t k = 0; k < m; ++k) {
    for (std::size_t j = 0; j < n; ++j) weight_sum[k] += E.at(k, j);
  }
  // One frame gives 4096, 37 frames give 3542 and 300 frames give 436. Block borders can affect
  // rounding inside the product, so changing this formula may change the expected bits.
  const std::size_t B = std::clamp<std::size_t>((std::size_t{1} << 17) / n, 64, 4096);
  std::vector<float> out(m * w);
  for (std::size_t b0 = q0; b0 < q1; b0 += B) {
    const std::size_t len = std::min(B, q1 - b0);
    std::vector<double> block(n * len), mean(len, 0.0), y(m * len);
    for (std::size_t j = 0; j < n; ++j) {
      for (std::size_t c = 0; c < len; ++c) {
        // The offset cancels in exact arithmetic, because the mean is shifted by the same amount,
        // but it changes the rounding. Bytes use 128 and 16-bit samples 32768.
        block[j * len + c] = static_cast<double>(rows[j][b0 + c]) - offset;
        mean[c] += block[j * len + c];
      }
    }
    for (double& v : mean) v /= static_cast<double>(n);
    detail::lapack::GemmShape s;
    s.m = m;
    s.n = len;
    s.k = n;
    // Matrices are stored by rows, so each leading dimension is a row length. The last block may
    // be shorter than B, hence len.
    s.lda = n;
    s.ldb = len;
    s.ldc = len;
    EXPECT_EQ(detail::lapack::gemm(s, E.data, block, y, false), detail::lapack::Status::kOk);
    for (std::size_t k = 0; k < m; ++k) {
      for (std::size_t c = 0; c < len; ++c) {
        // The correction is made in double and rounded to float once; rounding before the
        // subtraction would give other bits.
        out[k * w + b0 - q0 + c] = static_cast<float>(y[k * len + c] - weight_sum[k] * mean[c]);
      }
    }
  }
  return out;
}

// Comparing bit patterns tells +0 from -0, which float equality does not.
std::vector<uint32_t> bits(const std::vector<float>& v) {
  std::vector<uint32_t> out(v.size());
  std::transform(v.begin(), v.end(), out.begin(),
                 [](float x) { return std::bit_cast<uint32_t>(x); });
  return out;
}

TEST(RawProjection, IntegerFramesGiveTheFirstWaysBitsWithAnyScratch) {
  struct Case {
    std::size_t n, P, q0, q1;
  };
  // One frame, a block tail shorter than the sixteen-wide step, several blocks with a short
  // last one, and enough frames for the smallest blocks.
  const Case cases[] = {{1, 40, 3, 40}, {2, 15, 0, 15}, {37, 5003, 17, 5003}, {300, 1500, 5, 1421}};
  ProjectionScratch reused;  // carried from case to case, grown and then used for less
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.n << " frames, " << c.q0 << ".." << c.q1);
    const RealMatrix E = testing_util::random_matrix(5, c.n, 11);
    const std::size_t w = c.q1 - c.q0;
    {
      SCOPED_TRACE("8-bit");
      auto f = frames<uint8_t>(c.n, c.P, 255.0, 12);
      f.data[0][c.q0] = 0;  // both extremes of the offset values
      f.data[c.n - 1][c.q1 - 1] = 255;
      const std::vector<float> want = first_projection(E, f.rows, c.q0, c.q1, 128.0);
      std::vector<float> fresh(5 * w), again(5 * w);
      ASSERT_TRUE(project_raw_u8(E, f.rows, c.P, c.q0, c.q1, fresh.data(), w));
      // Scratch left by an earlier, larger case must not influence the result, so it is held to
      // the same bits as the call without scratch.
      ASSERT_TRUE(project_raw_u8_reusing(E, f.rows, c.P, c.q0, c.q1, again.data(), w, reused));
      EXPECT_EQ(bits(fresh), bits(want));
      EXPECT_EQ(bits(again), bits(want));
    }
    {
      SCOPED_TRACE("16-bit");
      auto f = frames<uint16_t>(c.n, c.P, 65535.0, 13);
      // After the offset of 32768 these two samples become -32768 and 32767.
      f.data[0][c.q0] = 0;
      f.data[c.n - 1][c.q1 - 1] = 65535;
      std::vector<float> got(5 * w);
      ASSERT_TRUE(project_raw_u16(E, f.rows, c.P, c.q0, c.q1, got.data(), w));
      EXPECT_EQ(bits(got), bits(first_projection(E, f.rows, c.q0, c.q1, 32768.0)));
    }
  }
}

}  // namespace
}  // namespace pca
