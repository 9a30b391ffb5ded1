#include "analysis/gram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "analysis/lapack_backend.h"
#include "analysis/matrix_ops.h"
#include "analysis/units/analysis_units.h"
#include "analysis_test_util.h"
#include "common/parallel.h"

namespace pca {
namespace {

using testing_util::max_abs_diff;
using testing_util::naive_product;
using testing_util::naive_transpose;
using testing_util::random_matrix;

TEST(gram_accumulate_test, blocks_add_up_to_the_whole_product) {
  const std::size_t p = 1000, n = 13;
  const RealMatrix d = random_matrix(p, n, 21);
  const RealMatrix whole = units::RealAtA(d).matrix;
  for (std::size_t block_rows : {1u, 7u, 256u, 1000u}) {
    SCOPED_TRACE(testing::Message() << block_rows << " rows per block");
    RealMatrix c(n, n);
    for (std::size_t r0 = 0; r0 < p; r0 += block_rows) {
      const std::size_t rows = std::min(block_rows, p - r0);
      gram_accumulate(c, std::span<const double>(d.data).subspan(r0 * n, rows * n), rows);
    }
    // Before mirroring, only the upper triangle holds sums.
    for (std::size_t i = 1; i < n; ++i) EXPECT_EQ(c.at(i, 0), 0.0);
    mirror_upper_to_lower(c);
    EXPECT_LE(max_abs_diff(c, whole), 1e-11);
    EXPECT_EQ(c, naive_transpose(c));
  }
}

TEST(gram_accumulate_test, sizes_that_do_not_fit_leave_c_unchanged) {
  const RealMatrix d = random_matrix(4, 3, 1);
  RealMatrix c(3, 3, 1.0);
  gram_accumulate(c, d.data, 5);  // block shorter than 5 rows
  EXPECT_EQ(c, RealMatrix(3, 3, 1.0));
  RealMatrix not_square(3, 2, 1.0);
  gram_accumulate(not_square, d.data, 4);
  EXPECT_EQ(not_square, RealMatrix(3, 2, 1.0));
  gram_accumulate(c, {}, 0);
  EXPECT_EQ(c, RealMatrix(3, 3, 1.0));
}

TEST(project_block_test, equals_the_direct_product_within_a_wider_output) {
  const std::size_t m = 3, n = 6, p = 50;
  const RealMatrix e = random_matrix(m, n, 31);
  const RealMatrix d = random_matrix(p, n, 32);
  const RealMatrix expected = naive_product(e, naive_transpose(d));  // m x p

  const double sentinel = -12345.0;
  const std::size_t stride = p + 4;  // room to spare after each output row
  for (std::size_t block_rows : {1u, 9u, 50u}) {
    SCOPED_TRACE(testing::Message() << block_rows << " rows per block");
    std::vector<double> out(m * stride, sentinel);
    for (std::size_t r0 = 0; r0 < p; r0 += block_rows) {
      const std::size_t rows = std::min(block_rows, p - r0);
      project_block(e, std::span<const double>(d.data).subspan(r0 * n, rows * n), rows,
                    out.data() + r0, stride);
    }
    for (std::size_t k = 0; k < m; ++k) {
      for (std::size_t q = 0; q < p; ++q)
        EXPECT_NEAR(out[k * stride + q], expected.at(k, q), 1e-13);
      for (std::size_t q = p; q < stride; ++q) EXPECT_EQ(out[k * stride + q], sentinel);
    }
  }
}

TEST(project_block_test, edge_sizes) {
  const RealMatrix d = random_matrix(4, 3, 2);
  std::vector<double> out(8, 9.0);
  // No eigenvector columns: every projection is an empty sum.
  project_block(RealMatrix(2, 0), std::span<const double>(), 4, out.data(), 4);
  EXPECT_EQ(out, std::vector<double>(8, 0.0));
  // Nothing to project, or sizes that do not fit: out unchanged.
  std::fill(out.begin(), out.end(), 9.0);
  project_block(RealMatrix(0, 3), d.data, 4, out.data(), 4);
  project_block(random_matrix(2, 3, 3), d.data, 5, out.data(), 5);  // block too short
  project_block(random_matrix(2, 3, 3), d.data, 4, out.data(), 3);  // stride below rows
  project_block(random_matrix(2, 3, 3), d.data, 4, nullptr, 4);
  EXPECT_EQ(out, std::vector<double>(8, 9.0));
}

// The frame-wise orientation: F = Bᵀ, n rows of `cols` values, read from inside a wider
// array (ld > cols) as the pipeline does with its blocks.
TEST(gram_accumulate_frames_test, blocks_of_columns_add_up_to_the_whole_product) {
  const std::size_t p = 700, n = 11;
  const RealMatrix d = random_matrix(p, n, 31);  // B: one row per position
  const RealMatrix f = naive_transpose(d);       // F: one row per frame
  const RealMatrix whole = units::RealAtA(d).matrix;
  for (std::size_t cols : {1u, 9u, 256u, 700u}) {
    SCOPED_TRACE(testing::Message() << cols << " columns per block");
    RealMatrix c(n, n);
    for (std::size_t c0 = 0; c0 < p; c0 += cols) {
      const std::size_t w = std::min(cols, p - c0);
      gram_accumulate_frames(c, std::span<const double>(f.data).subspan(c0), w, p);
    }
    for (std::size_t i = 1; i < n; ++i) EXPECT_EQ(c.at(i, 0), 0.0);
    mirror_upper_to_lower(c);
    EXPECT_LE(max_abs_diff(c, whole), 1e-11);
  }
}

TEST(gram_accumulate_frames_test, sizes_that_do_not_fit_leave_c_unchanged) {
  const RealMatrix f = random_matrix(3, 4, 1);
  RealMatrix c(3, 3, 1.0);
  gram_accumulate_frames(c, f.data, 5, 5);  // rows longer than the block holds
  gram_accumulate_frames(c, f.data, 4, 3);  // ld below cols
  gram_accumulate_frames(c, std::span<const double>(f.data).first(11), 4, 4);
  RealMatrix not_square(3, 2, 1.0);
  gram_accumulate_frames(not_square, f.data, 4, 4);
  EXPECT_EQ(not_square, RealMatrix(3, 2, 1.0));
  gram_accumulate_frames(c, {}, 0, 0);
  EXPECT_EQ(c, RealMatrix(3, 3, 1.0));
  RealMatrix one(1, 1, 1.0);
  gram_accumulate_frames(one, std::span<const double>(f.data).first(2), 3, 3);
  EXPECT_EQ(one, RealMatrix(1, 1, 1.0));
}

TEST(project_frames_block_test, equals_the_direct_product_within_a_wider_output) {
  const std::size_t m = 3, n = 6, p = 50;
  const RealMatrix e = random_matrix(m, n, 4);
  const RealMatrix f = random_matrix(n, p, 5);
  const RealMatrix expected = naive_product(e, f);
  constexpr double sentinel = -7.0;
  for (std::size_t cols : {1u, 8u, 50u}) {
    SCOPED_TRACE(testing::Message() << cols << " columns per block");
    const std::size_t stride = p + 3;
    std::vector<double> out(m * stride, sentinel);
    for (std::size_t c0 = 0; c0 < p; c0 += cols) {
      const std::size_t w = std::min(cols, p - c0);
      project_frames_block(e, std::span<const double>(f.data).subspan(c0), w, p, out.data() + c0,
                           stride);
    }
    for (std::size_t k = 0; k < m; ++k) {
      for (std::size_t q = 0; q < p; ++q)
        EXPECT_NEAR(out[k * stride + q], expected.at(k, q), 1e-13);
      for (std::size_t q = p; q < stride; ++q) EXPECT_EQ(out[k * stride + q], sentinel);
    }
  }
}

TEST(project_frames_block_test, edge_sizes) {
  const RealMatrix f = random_matrix(3, 4, 2);
  std::vector<double> out(8, 9.0);
  project_frames_block(RealMatrix(2, 0), std::span<const double>(), 4, 4, out.data(), 4);
  EXPECT_EQ(out, std::vector<double>(8, 0.0));
  std::fill(out.begin(), out.end(), 9.0);
  project_frames_block(RealMatrix(0, 3), f.data, 4, 4, out.data(), 4);
  project_frames_block(random_matrix(2, 3, 3), f.data, 5, 5, out.data(), 5);  // block too short
  project_frames_block(random_matrix(2, 3, 3), f.data, 4, 4, out.data(), 3);  // stride below cols
  project_frames_block(random_matrix(2, 3, 3), f.data, 4, 3, out.data(), 4);  // ld below cols
  project_frames_block(random_matrix(2, 3, 3), f.data, 4, 4, nullptr, 4);
  EXPECT_EQ(out, std::vector<double>(8, 9.0));
}

// Tiles of the frame-wise sum, diagonal ones upper only, add up to the whole product.
TEST(gram_accumulate_tile_test, tiles_add_up_to_the_whole_product) {
  const std::size_t p = 300, n = 10, tile = 4;  // tiles of 4, 4 and 2 frames
  const RealMatrix d = random_matrix(p, n, 41);
  const RealMatrix f = naive_transpose(d);
  const RealMatrix whole = units::RealAtA(d).matrix;
  RealMatrix c(n, n);
  auto rows_of = [&](std::size_t i0, std::size_t rows) {
    return std::span<const double>(f.data).subspan(i0 * p, rows * p);
  };
  for (std::size_t i0 = 0; i0 < n; i0 += tile) {
    const std::size_t ri = std::min(tile, n - i0);
    gram_accumulate_diagonal_tile(c, i0, rows_of(i0, ri), ri, p);
    for (std::size_t j0 = i0 + tile; j0 < n; j0 += tile) {
      const std::size_t rj = std::min(tile, n - j0);
      gram_accumulate_tile(c, i0, j0, rows_of(i0, ri), ri, rows_of(j0, rj), rj, p);
    }
  }
  for (std::size_t i = 1; i < n; ++i) EXPECT_EQ(c.at(i, 0), 0.0);
  mirror_upper_to_lower(c);
  EXPECT_LE(max_abs_diff(c, whole), 1e-11);
}

TEST(gram_accumulate_tile_test, tiles_outside_c_or_short_blocks_change_nothing) {
  const RealMatrix f = random_matrix(4, 5, 3);
  RealMatrix c(4, 4, 1.0);
  gram_accumulate_diagonal_tile(c, 2, f.data, 3, 5);  // past the last row
  gram_accumulate_diagonal_tile(c, 5, f.data, 0, 5);
  gram_accumulate_diagonal_tile(c, 0, std::span<const double>(f.data).first(9), 2, 5);
  gram_accumulate_tile(c, 0, 3, f.data, 2, f.data, 2, 5);  // columns past the end
  gram_accumulate_tile(c, 3, 0, f.data, 2, f.data, 2, 5);  // rows past the end
  gram_accumulate_tile(c, 0, 2, f.data, 2, std::span<const double>(f.data).first(9), 2, 5);
  EXPECT_EQ(c, RealMatrix(4, 4, 1.0));
}

// ---- Threads per library call ----------------------------------------------------------------

// Puts the library's setting back whatever a test does to it.
struct LibrarySetting {
  int before = detail::lapack::blas_threads();
  explicit LibrarySetting(int threads) { detail::lapack::set_blas_threads(threads); }
  ~LibrarySetting() { detail::lapack::set_blas_threads(before); }
  LibrarySetting(const LibrarySetting&) = delete;
  LibrarySetting& operator=(const LibrarySetting&) = delete;
};

TEST(library_call_threads_test, each_call_gets_its_count_and_the_callers_setting_comes_back) {
  namespace lapack = detail::lapack;
  const RealMatrix a = random_matrix(40, 30, 11);
  const std::size_t n = kSerialEigenFrames + 1;
  const RealMatrix sym = units::RealAtA(random_matrix(n + 100, n, 12)).matrix;
  const LibrarySetting setting(6);
  // No call gets more threads than the processors the process may run on.
  const int cores = static_cast<int>(detail::usable_processors());
  // A product from the engine's loops: one thread, whatever the caller's setting.
  RealMatrix c(30, 30);
  gram_accumulate(c, a.data, 40);
  EXPECT_EQ(lapack::threads_of_last_call(), 1);
  EXPECT_EQ(lapack::blas_threads(), 6);
  // An eigen solve past the serial size spreads, up to the caller's setting and the thread's
  // budget; a budget of one holds it to one.
  {
    ASSERT_EQ(lapack::symmetric_eigen(sym, false).status, lapack::Status::kOk);
    EXPECT_EQ(lapack::threads_of_last_call(), std::min({eigen_solver_threads(n), 6, cores}));
    const lapack::ScopedCallThreads asked(32);
    ASSERT_EQ(lapack::symmetric_eigen(sym, false).status, lapack::Status::kOk);
    EXPECT_EQ(lapack::threads_of_last_call(), std::min(6, cores));
    const detail::ThreadBudget budget(1);
    ASSERT_EQ(lapack::symmetric_eigen(sym, false).status, lapack::Status::kOk);
    EXPECT_EQ(lapack::threads_of_last_call(), 1);
  }
  EXPECT_EQ(lapack::blas_threads(), 6);
  // A caller that set one thread (OPENBLAS_NUM_THREADS=1, or numpy told so) keeps one.
  lapack::set_blas_threads(1);
  {
    const lapack::ScopedCallThreads asked(8);
    ASSERT_EQ(lapack::tridiagonalize(sym).status, lapack::Status::kOk);
    EXPECT_EQ(lapack::threads_of_last_call(), 1);
  }
  EXPECT_EQ(lapack::blas_threads(), 1);
}

TEST(library_call_threads_test, calls_from_many_threads_leave_the_callers_setting) {
  namespace lapack = detail::lapack;
  const std::size_t n = kSerialEigenFrames + 20;  // a solve that spreads over threads
  const RealMatrix sym = units::RealAtA(random_matrix(n + 100, n, 13)).matrix;
  const RealMatrix a = random_matrix(300, 64, 14);
  const LibrarySetting setting(5);
  const int cores = static_cast<int>(detail::usable_processors());
  const std::vector<double> values = lapack::symmetric_eigen(sym, false).values;
  std::vector<std::thread> callers;
  std::vector<int> ok(8, 0);
  for (std::size_t t = 0; t < ok.size(); ++t) {
    callers.emplace_back([&, t] {
      bool good = true;
      for (int round = 0; round < 4; ++round) {
        if (t % 2 == 0) {
          // Each solve on the same count whatever runs beside it: the same bits.
          good = good && lapack::symmetric_eigen(sym, false).values == values &&
                 lapack::threads_of_last_call() == std::min({eigen_solver_threads(n), 5, cores});
        } else {
          RealMatrix c(64, 64);
          gram_accumulate(c, a.data, 300);
          good = good && lapack::threads_of_last_call() == 1;
        }
      }
      ok[t] = good ? 1 : 0;
    });
  }
  for (auto& c : callers) c.join();
  for (int v : ok) EXPECT_EQ(v, 1);
  EXPECT_EQ(lapack::blas_threads(), 5);
}

TEST(library_call_threads_test, eigen_solves_spread_only_past_the_serial_size) {
  for (std::size_t n : {std::size_t{1}, std::size_t{200}, kSerialEigenFrames}) {
    EXPECT_EQ(eigen_solver_threads(n), 1) << n;
  }
  EXPECT_GT(eigen_solver_threads(kSerialEigenFrames + 1), 1);
  EXPECT_GE(eigen_solver_threads(4000), eigen_solver_threads(kSerialEigenFrames + 1));
}

}  // namespace
}  // namespace pca
