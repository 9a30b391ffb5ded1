#include "analysis/gram.h"

#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <vector>

#include "analysis/lapack_backend.h"
#include "analysis/matrix_ops.h"
#include "analysis_test_util.h"

namespace pca {
namespace {

using testing_util::max_abs_diff;
using testing_util::naive_product;
using testing_util::naive_transpose;
using testing_util::random_matrix;

TEST(gram_accumulate_test, blocks_add_up_to_the_whole_product) {
  const std::size_t p = 1000, n = 13;
  const RealMatrix d = random_matrix(p, n, 21);
  const RealMatrix whole = RealAtA(d).matrix;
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
  const RealMatrix whole = RealAtA(d).matrix;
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
  const RealMatrix whole = RealAtA(d).matrix;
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

TEST(serial_blas_test, restores_the_previous_thread_count) {
  const int before = detail::lapack::blas_threads();
  {
    SerialBlas serial;
    EXPECT_EQ(detail::lapack::blas_threads(), 1);
  }
  EXPECT_EQ(detail::lapack::blas_threads(), before);
}

TEST(serial_blas_test, overlapping_guards_restore_once_the_last_ends) {
  const int before = detail::lapack::blas_threads();
  auto first = std::make_unique<SerialBlas>();
  auto second = std::make_unique<SerialBlas>();
  first.reset();  // the other guard still needs one thread
  EXPECT_EQ(detail::lapack::blas_threads(), 1);
  second.reset();
  EXPECT_EQ(detail::lapack::blas_threads(), before);
}

// A thread control standing in for the library's: what the guards set, and a read of the
// count that fails once when asked to, as the library's does when it cannot get its buffer.
struct FakeControl {
  static inline int threads = 4;
  static inline bool fail_next_get = false;
  static int get() {
    if (fail_next_get) {
      fail_next_get = false;
      throw std::bad_alloc();
    }
    return threads;
  }
  static void set(int t) { threads = t; }
};

TEST(serial_blas_test, a_guard_that_fails_to_begin_leaves_later_guards_working) {
  const BlasThreadControl control{&FakeControl::get, &FakeControl::set};
  FakeControl::threads = 4;
  FakeControl::fail_next_get = true;
  EXPECT_THROW(SerialBlas{control}, std::bad_alloc);
  EXPECT_EQ(FakeControl::threads, 4);
  {
    // Were the failed guard still counted, this one would find the setting made already.
    const SerialBlas serial(control);
    EXPECT_EQ(FakeControl::threads, 1);
  }
  EXPECT_EQ(FakeControl::threads, 4);
  // The library's own count is forced and restored as before.
  const int before = detail::lapack::blas_threads();
  {
    const SerialBlas serial;
    EXPECT_EQ(detail::lapack::blas_threads(), 1);
  }
  EXPECT_EQ(detail::lapack::blas_threads(), before);
}

}  // namespace
}  // namespace pca
