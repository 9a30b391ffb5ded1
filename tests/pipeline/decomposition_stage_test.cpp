// The blocked covariance, decomposition and projection against the unblocked formulas.

#include "pipeline/decomposition_stage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "analysis/Subtract_DC_vorel.h"
#include "analysis/matrix_ops.h"
#include "pipeline_fixtures.h"

namespace pca::detail {
namespace {

U8Matrix random_frames(std::size_t n, std::size_t P, uint32_t seed) {
  test::Lcg g(seed);
  U8Matrix f(n, P);
  for (auto& v : f.data) v = g.byte();
  return f;
}

// D [P][n], straight from the definition.
RealMatrix deviation_matrix(const U8Matrix& frames) {
  RealMatrix D(frames.cols, frames.rows);
  for (std::size_t q = 0; q < frames.cols; ++q) {
    std::vector<double> series(frames.rows);
    for (std::size_t j = 0; j < frames.rows; ++j) series[j] = frames.at(j, q);
    series = Subtract_DC_vorel(std::move(series));
    for (std::size_t j = 0; j < frames.rows; ++j) D.at(q, j) = series[j];
  }
  return D;
}

double max_abs(const std::vector<double>& v) {
  double m = 0.0;
  for (double x : v) m = std::max(m, std::abs(x));
  return m;
}

TEST(decomposition_stage_test, blocked_equals_the_direct_products) {
  const std::size_t n = 5, P = 53;
  const U8Matrix frames = random_frames(n, P, 7);
  const RealMatrix D = deviation_matrix(frames);
  const RealMatrix Dt = RealTransposeMatrix(D).matrix;
  const RealMatrix C_direct = RealAxB(Dt, D).matrix;
  ASSERT_EQ(C_direct.rows, n);
  const double scale = max_abs(C_direct.data);

  const EigenStage direct = decompose_covariance(C_direct);
  ASSERT_EQ(direct.error, 0);
  const RealMatrix E_direct = leading_eigenvectors(direct, 3);
  const RealMatrix comp_direct = RealAxB(E_direct, Dt).matrix;
  ASSERT_EQ(comp_direct.rows, 3u);
  ASSERT_EQ(comp_direct.cols, P);

  for (std::size_t block : {std::size_t{1}, std::size_t{7}, std::size_t{52}, P, kBlockPositions}) {
    SCOPED_TRACE(testing::Message() << "block " << block);
    const RealMatrix C = covariance_blocked(frames, block);
    ASSERT_EQ(C.rows, n);
    ASSERT_EQ(C.cols, n);
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j < n; ++j) {
        EXPECT_NEAR(C.at(i, j), C_direct.at(i, j), 1e-12 * scale);
        EXPECT_EQ(C.at(i, j), C.at(j, i));  // mirrored exactly
      }
    }
    const EigenStage eigen = decompose_covariance(C);
    ASSERT_EQ(eigen.eigenvalues.size(), n);
    for (std::size_t k = 0; k < n; ++k) {
      EXPECT_NEAR(eigen.eigenvalues[k], direct.eigenvalues[k], 1e-10 * scale);
      if (k > 0) {
        EXPECT_GE(eigen.eigenvalues[k - 1], eigen.eigenvalues[k]);
      }
    }
    const RealMatrix E = leading_eigenvectors(eigen, 3);
    const Matrix<float> comp = project_blocked(frames, E, block);
    ASSERT_EQ(comp.rows, 3u);
    ASSERT_EQ(comp.cols, P);
    for (std::size_t k = 0; k < 3; ++k) {
      std::vector<double> row(comp_direct.row(k), comp_direct.row(k) + P);
      const double s = max_abs(row);
      for (std::size_t q = 0; q < P; ++q) {
        // Single-precision rounding dominates.
        EXPECT_NEAR(comp.at(k, q), comp_direct.at(k, q), 1e-6 * s);
      }
    }
  }
}

TEST(decomposition_stage_test, components_are_rounded_to_single_precision) {
  const U8Matrix frames = random_frames(3, 20, 9);
  const EigenStage eigen = decompose_covariance(covariance_blocked(frames, 4));
  const RealMatrix E = leading_eigenvectors(eigen, 2);
  const RealMatrix comp = RealAxB(E, RealTransposeMatrix(deviation_matrix(frames)).matrix).matrix;
  const Matrix<float> blocked = project_blocked(frames, E, 4);
  std::size_t same = 0;
  for (std::size_t i = 0; i < comp.data.size(); ++i) {
    same += blocked.data[i] == static_cast<float>(comp.data[i]);
  }
  // The same products in another order may differ in the last bit of a few values.
  EXPECT_GE(same, comp.data.size() * 9 / 10);
}

TEST(decomposition_stage_test, two_frames_leave_a_vanishing_second_component) {
  U8Matrix frames(2, 30);
  test::Lcg g(3);
  for (auto& v : frames.data) v = g.byte();
  const EigenStage eigen = decompose_covariance(covariance_blocked(frames, 8));
  const Matrix<float> comp = project_blocked(frames, leading_eigenvectors(eigen, 2), 8);
  ASSERT_EQ(comp.rows, 2u);
  double first = 0.0, second = 0.0;
  for (std::size_t q = 0; q < 30; ++q) {
    const double expect = (frames.at(0, q) - frames.at(1, q)) / std::sqrt(2.0);
    EXPECT_NEAR(std::abs(comp.at(0, q)), std::abs(expect), 1e-4);
    first = std::max(first, std::abs(static_cast<double>(comp.at(0, q))));
    second = std::max(second, std::abs(static_cast<double>(comp.at(1, q))));
  }
  EXPECT_GT(first, 1.0);
  EXPECT_LT(second, 1e-10 * first);
}

// The block-wise mean removal gives bit for bit what the per-series unit gives, including
// series whose mean is not a short binary fraction (n = 3, 7) and odd block edges.
TEST(decomposition_stage_test, deviation_columns_equal_subtract_dc_vorel_exactly) {
  for (std::size_t n : {1u, 3u, 7u, 200u}) {
    SCOPED_TRACE(testing::Message() << n << " frames");
    const std::size_t P = 67;
    const U8Matrix frames = random_frames(n, P, static_cast<uint32_t>(n));
    const RealMatrix D = deviation_matrix(frames);
    for (const auto& [q0, cols] : {std::pair<std::size_t, std::size_t>{0, P}, {5, 13}, {66, 1}}) {
      std::vector<double> mean(cols), out(n * cols);
      deviation_columns(frames, q0, cols, mean.data(), out.data());
      for (std::size_t j = 0; j < n; ++j) {
        for (std::size_t c = 0; c < cols; ++c) ASSERT_EQ(out[j * cols + c], D.at(q0 + c, j));
      }
    }
  }
}

// The partial sums are fixed by the sizes, not by the threads, so neither the covariance nor
// the components change with the thread count.
TEST(decomposition_stage_test, results_do_not_depend_on_the_thread_count) {
  const std::size_t n = 9, P = 5000;
  const U8Matrix frames = random_frames(n, P, 11);
  ASSERT_GT(covariance_partitions(n, P / 64), 1u);
  const RealMatrix C1 = covariance_blocked(frames, 64, 1);
  const EigenStage eigen = decompose_covariance(C1);
  const RealMatrix E = leading_eigenvectors(eigen, 4);
  const Matrix<float> comp1 = project_blocked(frames, E, 64, 1);
  for (unsigned threads : {2u, 3u, 8u, 0u}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    EXPECT_EQ(covariance_blocked(frames, 64, threads), C1);
    EXPECT_EQ(project_blocked(frames, E, 64, threads), comp1);
  }
  EXPECT_EQ(covariance_blocked(frames, 64), C1);
}

// Frames held in pages and handed back while projecting give the components of the frame
// matrix, whatever the step of the release and the thread count; pages handed back early
// would read as 0 and show.
TEST(decomposition_stage_test, projection_that_releases_the_frames_changes_no_value) {
  const std::size_t n = 7, P = 3 * 4096 + 123;
  const U8Matrix frames = random_frames(n, P, 21);
  const RealMatrix E = leading_eigenvectors(decompose_covariance(covariance_blocked(frames, 0)), 3);
  const Matrix<float> want = project_blocked(frames, E, 0, 1);
  struct Case {
    std::size_t block, release_bytes;
    unsigned threads;
  };
  for (const Case& c : {Case{0, 1, 1}, Case{64, 1, 8}, Case{100, 4096 * n, 3},
                        Case{0, kReleaseBytes, 0}, Case{P, 1, 2}}) {
    SCOPED_TRACE(testing::Message() << c.block << " " << c.release_bytes << " " << c.threads);
    PageBuffer<uint8_t> pages(n, P);
    for (std::size_t j = 0; j < n; ++j) std::copy_n(frames.row(j), P, pages.row(j));
    const FrameView view = view_of(pages);
    EXPECT_EQ(covariance_blocked(view, c.block, c.threads), covariance_blocked(frames, c.block, 1));
    const PageBuffer<float> got = project_releasing(pages, E, c.block, c.threads, c.release_bytes);
    EXPECT_EQ(pages.rows(), 0u);
    ASSERT_EQ(got.rows(), want.rows);
    ASSERT_EQ(got.cols(), want.cols);
    for (std::size_t k = 0; k < want.rows; ++k) {
      EXPECT_TRUE(std::equal(want.row(k), want.row(k) + P, got.row(k))) << k;
    }
  }
  PageBuffer<uint8_t> none(3, 10);
  EXPECT_EQ(project_releasing(none, RealMatrix(2, 4), 5, 1).rows(), 0u);
}

// Beyond the frame count whose partial sums fit the budget the covariance is shared out by
// tiles: the same sums, and again the same bits on any number of threads.
TEST(decomposition_stage_test, many_frames_are_summed_by_tiles) {
  const std::size_t n = 777, P = 300;  // 7 tiles, the last one short
  const U8Matrix frames = random_frames(n, P, 13);
  ASSERT_EQ(covariance_partitions(n, 100), 1u);
  const RealMatrix D = deviation_matrix(frames);
  const RealMatrix C_direct = RealAxB(RealTransposeMatrix(D).matrix, D).matrix;
  const double scale = max_abs(C_direct.data);
  const RealMatrix C = covariance_blocked(frames, 64, 1);
  ASSERT_EQ(C.rows, n);
  double worst = 0.0;
  for (std::size_t i = 0; i < C.data.size(); ++i)
    worst = std::max(worst, std::abs(C.data[i] - C_direct.data[i]));
  EXPECT_LE(worst, 1e-12 * scale);
  EXPECT_EQ(C, RealTransposeMatrix(C).matrix);
  EXPECT_EQ(covariance_blocked(frames, 64, 5), C);
  EXPECT_EQ(covariance_blocked(frames, 0, 0), covariance_blocked(frames, 0, 1));
}

TEST(decomposition_stage_test, partitions_and_blocks) {
  EXPECT_EQ(covariance_partitions(200, 1000), 8u);
  EXPECT_EQ(covariance_partitions(200, 3), 3u);
  EXPECT_EQ(covariance_partitions(1, 0), 1u);
  // Partial sums of a large frame count stay within a fixed memory budget.
  EXPECT_LE(covariance_partitions(1000, 1000) * 1000 * 1000 * sizeof(double),
            std::size_t{32} << 20);
  EXPECT_EQ(covariance_partitions(100000, 1000), 1u);
  EXPECT_EQ(block_positions_for(200, 17), 17u);
  EXPECT_EQ(block_positions_for(200, 0) % 64, 0u);
  EXPECT_GE(block_positions_for(100000, 0), 256u);
}

// The per-pixel mean absorbs an image added to every frame.
TEST(decomposition_stage_test, an_image_common_to_all_frames_changes_nothing) {
  const std::size_t n = 4, P = 25;
  U8Matrix frames = random_frames(n, P, 5);
  for (auto& v : frames.data) v = static_cast<uint8_t>(v / 2);
  U8Matrix shifted = frames;
  for (std::size_t q = 0; q < P; ++q) {
    for (std::size_t j = 0; j < n; ++j)
      shifted.at(j, q) = static_cast<uint8_t>(frames.at(j, q) + q * 5);
  }
  const EigenStage a = decompose_covariance(covariance_blocked(frames, 6));
  const EigenStage b = decompose_covariance(covariance_blocked(shifted, 6));
  const Matrix<float> ca = project_blocked(frames, leading_eigenvectors(a, 2), 6);
  const Matrix<float> cb = project_blocked(shifted, leading_eigenvectors(b, 2), 6);
  ASSERT_EQ(ca.data.size(), cb.data.size());
  for (std::size_t i = 0; i < ca.data.size(); ++i) EXPECT_NEAR(ca.data[i], cb.data[i], 1e-3);
}

TEST(decomposition_stage_test, empty_and_degenerate_shapes) {
  {
    SCOPED_TRACE("no frames");
    const RealMatrix C = covariance_blocked(U8Matrix(0, 12), 5);
    EXPECT_EQ(C.rows, 0u);
    const EigenStage e = decompose_covariance(C);
    EXPECT_EQ(choose_components(e, 5, std::nullopt), 0);
  }
  {
    SCOPED_TRACE("no pixels: no component rows");
    const U8Matrix frames(3, 0);
    const EigenStage e = decompose_covariance(covariance_blocked(frames, 5));
    const int32_t m = choose_components(e, 2, std::nullopt);
    EXPECT_EQ(m, 2);
    EXPECT_EQ(project_blocked(frames, leading_eigenvectors(e, m), 5).rows, 0u);
  }
  {
    SCOPED_TRACE("weights that do not fit the frames");
    const U8Matrix frames = random_frames(3, 10, 1);
    EXPECT_EQ(project_blocked(frames, RealMatrix(2, 0), 5).rows, 0u);
    EXPECT_EQ(project_blocked(frames, RealMatrix(2, 4), 5).rows, 0u);
  }
  {
    SCOPED_TRACE("identical frames: all components equal and zero");
    U8Matrix frames(3, 10);
    for (std::size_t j = 0; j < 3; ++j)
      for (std::size_t q = 0; q < 10; ++q) frames.at(j, q) = static_cast<uint8_t>(q * 20);
    const EigenStage e = decompose_covariance(covariance_blocked(frames, 4));
    const Matrix<float> c = project_blocked(frames, leading_eigenvectors(e, 3), 4);
    ASSERT_EQ(c.rows, 3u);
    for (float v : c.data) EXPECT_EQ(v, 0.0f);
  }
}

// A failed decomposition is carried on with whatever it returned; nothing breaks.
TEST(decomposition_stage_test, a_failed_decomposition_flows_through) {
  RealMatrix C(2, 2);
  C.at(0, 0) = std::numeric_limits<double>::quiet_NaN();
  C.at(1, 1) = 1.0;
  const EigenStage e = decompose_covariance(C);
  EXPECT_NE(e.error, 0);
  const int32_t m = choose_components(e, 2, std::nullopt);
  EXPECT_LE(static_cast<std::size_t>(m), e.sorted_eigenvectors.rows);
  const RealMatrix E = leading_eigenvectors(e, m);
  const Matrix<float> comp = project_blocked(random_frames(2, 10, 4), E, 3);
  EXPECT_TRUE(comp.rows == 0 || (comp.rows == E.rows && E.cols == 2));
  EXPECT_EQ(comp.data.size(), comp.rows * comp.cols);
}

TEST(decomposition_stage_test, choose_components) {
  EigenStage e;
  e.eigenvalues = {6.0, 3.0, 1.0, -1e-15};
  e.sorted_eigenvectors = RealMatrix(4, 4);
  struct Case {
    int32_t requested;
    std::optional<double> target;
    int32_t m;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {-3, std::nullopt, 0}, {0, std::nullopt, 0}, {2, std::nullopt, 2}, {9, std::nullopt, 4},
      {9, 0.5, 1},           {0, 0.6, 1},          {0, 0.61, 2},         {0, 0.9, 2},
      {0, 0.95, 3},          {0, 1.0, 3},          {0, 1.5, 4},          {0, 0.0, 0},
      {0, -1.0, 0},          {0, nan, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.requested << " / " << c.target.value_or(-99));
    EXPECT_EQ(choose_components(e, c.requested, c.target), c.m);
  }
  EigenStage flat;
  flat.eigenvalues = {0.0, 0.0};
  flat.sorted_eigenvectors = RealMatrix(2, 2);
  EXPECT_EQ(choose_components(flat, 0, 0.9), 1);  // nothing to share: one component
}

}  // namespace
}  // namespace pca::detail
