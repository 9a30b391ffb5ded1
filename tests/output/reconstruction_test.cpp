/*
 * Rebuilds frames as the mean plus a weighted sum of components, then checks the conversion to
 * 16-bit samples and the TIFF files. The fixture builds components and weights from a known
 * orthonormal basis, so the right answer is the original frames and no decomposition has to be
 * run. Exact comparisons are used where the order of the arithmetic is fixed, and small tolerances
 * where rounding may differ.
 */
#include "output/reconstruction.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "output/output_files_support.h"

namespace pca {
namespace {

// Three frames of four pixels, their mean, and an orthonormal 3 x 3 basis E (rows): the
// components E * D of the mean-free frames D rebuild every frame with all three, and frame
// j's weight of component k is E[k][j].
struct Fixture {
  RealMatrix frames{3, 4, std::vector<double>{10, 20, 30, 40, 12, 18, 35, 41, 8, 25, 28, 39}};
  std::vector<double> mean;
  RealMatrix E{3, 3};
  RealMatrix components{3, 4};
  RealMatrix weights{3, 3};

  // The order matters: the components need the mean and E, and the weights need E. The four means
  // come to 10, 21, 31 and 40.
  Fixture() {
    mean.assign(4, 0.0);
    for (std::size_t q = 0; q < 4; ++q) {
      for (std::size_t j = 0; j < 3; ++j) mean[q] += frames.at(j, q) / 3.0;
    }
    // A Householder reflection I - 2 v v^T / |v|^2: orthonormal, with unequal entries.
    const double v[3] = {1.0, 2.0, 3.0};
    // |v|^2 is 1 + 4 + 9 = 14, so the first row of E is 6/7, -2/7, -3/7, whose squares add up to
    // 1.
    for (std::size_t a = 0; a < 3; ++a) {
      for (std::size_t b = 0; b < 3; ++b)
        E.at(a, b) = (a == b ? 1.0 : 0.0) - 2.0 * v[a] * v[b] / 14.0;
    }
    for (std::size_t k = 0; k < 3; ++k) {
      for (std::size_t q = 0; q < 4; ++q) {
        for (std::size_t j = 0; j < 3; ++j) {
          // Adds onto the matrix's starting zeros. For k = 0, q = 0 the mean-free values are 0, 2,
          // -2, giving -4/7 + 6/7 = 2/7.
          components.at(k, q) += E.at(k, j) * (frames.at(j, q) - mean[q]);
        }
      }
    }
    for (std::size_t j = 0; j < 3; ++j) {
      // Indices swap here: weights have a row per frame, E a row per component.
      for (std::size_t k = 0; k < 3; ++k) weights.at(j, k) = E.at(k, j);
    }
  }
};

TEST(reconstruction_test, all_components_rebuild_the_frames_and_fewer_follow_the_sum) {
  const Fixture f;
  for (std::size_t j = 0; j < 3; ++j) {
    const std::vector<double> full = reconstruct_frame(f.mean, f.weights, f.components, j, 3);
    for (std::size_t q = 0; q < 4; ++q) EXPECT_NEAR(full[q], f.frames.at(j, q), 1e-10);
    // With no components the sum is empty, so the mean must come back bit for bit.
    EXPECT_EQ(reconstruct_frame(f.mean, f.weights, f.components, j, 0), f.mean);
    const std::vector<double> one = reconstruct_frame(f.mean, f.weights, f.components, j, 1);
    for (std::size_t q = 0; q < 4; ++q) {
      EXPECT_NEAR(one[q], f.mean[q] + f.weights.at(j, 0) * f.components.at(0, q), 1e-12);
    }
  }
  // Single-precision components as the pipeline holds them: the same sums of their values.
  Matrix<float> single(3, 4);
  for (std::size_t k = 0; k < 12; ++k) single.data[k] = static_cast<float>(f.components.data[k]);
  const std::vector<double> two = reconstruct_frame(f.mean, f.weights, single, 1, 2);
  for (std::size_t q = 0; q < 4; ++q) {
    // Exact equality holds only if each float is widened before the multiplication and the terms
    // are added to the mean in component order.
    EXPECT_EQ(two[q], f.mean[q] + f.weights.at(1, 0) * double{single.at(0, q)} +
                          f.weights.at(1, 1) * double{single.at(1, q)});
  }
  // Valid frames are 0 to 2 and valid counts 0 to 3; the last call has a mean of 3 values for 4
  // pixels.
  EXPECT_THROW(reconstruct_frame(f.mean, f.weights, f.components, 3, 1), std::invalid_argument);
  EXPECT_THROW(reconstruct_frame(f.mean, f.weights, f.components, 0, 4), std::invalid_argument);
  EXPECT_THROW(reconstruct_frame(std::vector<double>(3), f.weights, f.components, 0, 1),
               std::invalid_argument);
}

TEST(reconstruction_test, u16_samples_clamp_and_round_half_to_even) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Ties go to the even neighbour: 0.5 to 0, 1.5 and 2.5 to 2, 65534.5 to 65534. NaN becomes 0,
  // and the infinities clamp to the two ends.
  const std::vector<double> v = {-1.0, nan, 0.5, 1.5, 2.5, 2.6, 65534.5, 65535.4, 7e4, inf, -inf};
  EXPECT_EQ(u16_samples(v),
            (std::vector<uint16_t>{0, 0, 0, 2, 2, 3, 65534, 65535, 65535, 65535, 0}));
  // The second argument multiplies before rounding: 0.25 * 256 = 64.
  EXPECT_EQ(u16_samples(std::vector<double>{1.0, 0.25}, 256.0), (std::vector<uint16_t>{256, 64}));
}

TEST(reconstruction_test, frames_written_as_float_and_16_bit_tiff) {
  test::TempDir dir;
  const std::vector<double> values = {0.125, 254.75, 3.0, 1e-9, 100.5, 7.0};  // 3 x 2
  ASSERT_FALSE(WriteReconstructedFrameFile(dir.path() / "f.tiff", values, 3, 2,
                                           ReconstructionFormat::float32)
                   .status);
  ASSERT_FALSE(
      WriteReconstructedFrameFile(dir.path() / "u.tiff", values, 3, 2, ReconstructionFormat::uint16)
          .status);
  const test::TIFFImage f = test::read_tiff(dir.path() / "f.tiff");
  const test::TIFFImage u = test::read_tiff(dir.path() / "u.tiff");
  ASSERT_TRUE(f.ok && u.ok);
  EXPECT_EQ(f.bits, 32);
  EXPECT_EQ(u.bits, 16);
  std::vector<float> fs(6);
  std::vector<uint16_t> us(6);
  // The reader returns raw bytes in host order, so they are copied into typed vectors: 6 samples
  // of 4 bytes, then 6 of 2.
  std::memcpy(fs.data(), f.bytes.data(), 24);
  std::memcpy(us.data(), u.bytes.data(), 12);
  // The file holds floats, so the expected value goes through the same narrowing; 1e-9, for one,
  // has no exact float.
  for (std::size_t k = 0; k < 6; ++k) EXPECT_EQ(fs[k], static_cast<float>(values[k]));
  EXPECT_EQ(us, (std::vector<uint16_t>{0, 255, 3, 0, 100, 7}));
}

}  // namespace
}  // namespace pca
