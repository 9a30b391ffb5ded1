#include "analysis/gram.h"

#include <algorithm>
#include <climits>

#include "analysis/lapack_backend.h"
#include "common/parallel.h"

namespace pca {
namespace {

namespace lapack = detail::lapack;

// Blocks taller than the BLAS integer range go through in slices.
constexpr std::size_t kMaxRowsPerCall = std::size_t{1} << 30;

// The division comes first so that the product is formed only once it is known not to overflow.
bool holds(std::size_t have, std::size_t rows, std::size_t cols) {
  return cols == 0 || (rows <= have / cols && rows * cols <= have);
}

// A block of `rows` rows of `cols` doubles, `ld` apart.
bool holds_rows(std::size_t have, std::size_t rows, std::size_t cols, std::size_t ld) {
  if (rows == 0 || cols == 0) return true;
  if (ld < cols || have < cols) return false;
  // The last row needs only its cols doubles, not a full ld. With have = 10, cols = 4 and ld = 6,
  // (10 - 4) / 6 = 1, so two rows fit: 6 + 4 = 10.
  return rows - 1 <= (have - cols) / ld;
}

}  // namespace

void gram_accumulate(RealMatrix& C, std::span<const double> block, std::size_t rows) {
  const std::size_t n = C.cols;
  if (C.rows != n || C.data.size() != n * n || !holds(block.size(), rows, n)) return;
  for (std::size_t r0 = 0; r0 < rows; r0 += kMaxRowsPerCall) {
    const std::size_t slice = std::min(kMaxRowsPerCall, rows - r0);
    // Each call adds to C, so the slices sum to the same result as one call over the whole block.
    lapack::syrk_upper_ata(n, slice, block.subspan(r0 * n, slice * n), std::max<std::size_t>(n, 1),
                           C.data, std::max<std::size_t>(n, 1));
  }
}

void mirror_upper_to_lower(RealMatrix& C) {
  if (C.rows != C.cols || C.data.size() != C.rows * C.cols) return;
  for (std::size_t i = 0; i < C.rows; ++i) {
    // Reads only above the diagonal and writes only below it, so a repeated call changes nothing.
    for (std::size_t j = i + 1; j < C.cols; ++j) C.at(j, i) = C.at(i, j);
  }
}

RealMatrix add_partial_triangles(std::vector<RealMatrix>& partial) {
  RealMatrix C = std::move(partial[0]);
  const std::size_t n = C.rows;
  for (std::size_t part = 1; part < partial.size(); ++part) {
    const RealMatrix& add = partial[part];
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = i; j < n; ++j) C.at(i, j) += add.at(i, j);
    }
    partial[part] = RealMatrix{};
  }
  mirror_upper_to_lower(C);
  return C;
}

void project_block(const RealMatrix& E, std::span<const double> block, std::size_t rows,
                   double* out, std::size_t out_stride) {
  const std::size_t m = E.rows, n = E.cols;
  if (E.data.size() != m * n || !holds(block.size(), rows, n)) return;
  if (m == 0 || rows == 0) return;
  if (out == nullptr || out_stride < rows || out_stride > static_cast<std::size_t>(INT_MAX)) return;
  // out_stride <= INT_MAX and m <= E.data.size(), so the extent cannot overflow.
  const std::span<double> whole_out(out, (m - 1) * out_stride + rows);
  for (std::size_t r0 = 0; r0 < rows; r0 += kMaxRowsPerCall) {
    const std::size_t slice = std::min(kMaxRowsPerCall, rows - r0);
    lapack::GemmShape s;
    s.m = m;
    s.n = slice;
    s.k = n;
    // The block has one row per position, so it enters as its transpose, n x slice.
    s.trans_b = true;
    s.lda = std::max<std::size_t>(n, 1);
    s.ldb = std::max<std::size_t>(n, 1);
    s.ldc = out_stride;
    // Row r0 of the block becomes column r0 of the output, so each slice overwrites columns of its
    // own and out needs no zeroing.
    lapack::gemm(s, E.data, block.subspan(r0 * n, slice * n), whole_out.subspan(r0), false);
  }
}

void gram_accumulate_frames(RealMatrix& C, std::span<const double> block, std::size_t cols,
                            std::size_t ld) {
  const std::size_t n = C.cols;
  if (C.rows != n || C.data.size() != n * n) return;
  if (n == 0 || cols == 0 || !holds_rows(block.size(), n, cols, ld)) return;
  lapack::syrk_upper_aat(n, cols, block, ld, C.data, n);
}

void project_frames_block(const RealMatrix& E, std::span<const double> block, std::size_t cols,
                          std::size_t ld, double* out, std::size_t out_stride) {
  const std::size_t m = E.rows, n = E.cols;
  if (E.data.size() != m * n || m == 0 || cols == 0) return;
  if (!holds_rows(block.size(), n, cols, ld)) return;
  if (out == nullptr || out_stride < cols || out_stride > static_cast<std::size_t>(INT_MAX)) return;
  const std::span<double> whole_out(out, (m - 1) * out_stride + cols);
  lapack::GemmShape s;
  s.m = m;
  s.n = cols;
  s.k = n;
  // With n == 0 the sum is empty: gemm fills the output with zeros, but the leading dimension must
  // still be at least 1.
  s.lda = std::max<std::size_t>(n, 1);
  s.ldb = ld;
  s.ldc = out_stride;
  lapack::gemm(s, E.data, block, whole_out, false);
}

void gram_accumulate_diagonal_tile(RealMatrix& C, std::size_t i0, std::span<const double> a,
                                   std::size_t rows_a, std::size_t cols) {
  const std::size_t n = C.cols;
  // i0 > n is tested first, as n - i0 would otherwise wrap round.
  if (C.rows != n || C.data.size() != n * n || i0 > n || rows_a > n - i0) return;
  if (rows_a == 0 || cols == 0 || !holds_rows(a.size(), rows_a, cols, cols)) return;
  // The tile starts on C's diagonal and keeps C's row stride n: for n = 10 and i0 = 4 it begins at
  // element 44.
  lapack::syrk_upper_aat(rows_a, cols, a, cols, std::span<double>(C.data).subspan(i0 * n + i0), n);
}

void gram_accumulate_tile(RealMatrix& C, std::size_t i0, std::size_t j0, std::span<const double> a,
                          std::size_t rows_a, std::span<const double> b, std::size_t rows_b,
                          std::size_t cols) {
  const std::size_t n = C.cols;
  if (C.rows != n || C.data.size() != n * n) return;
  if (i0 > n || rows_a > n - i0 || j0 > n || rows_b > n - j0) return;
  if (rows_a == 0 || rows_b == 0 || cols == 0) return;
  if (!holds_rows(a.size(), rows_a, cols, cols) || !holds_rows(b.size(), rows_b, cols, cols)) {
    return;
  }
  lapack::GemmShape s;
  s.m = rows_a;
  s.n = rows_b;
  s.k = cols;
  s.trans_b = true;
  s.lda = cols;
  s.ldb = cols;
  s.ldc = n;
  // Fills the full rectangle, so it stays in the upper triangle only if j0 >= i0 + rows_a;
  // anything below the diagonal is overwritten by mirror_upper_to_lower.
  lapack::gemm(s, a, b, std::span<double>(C.data).subspan(i0 * n + j0), true);
}

unsigned blas_calling_threads(unsigned requested, std::size_t items) {
  if (lapack::address_space_limited() || lapack::thread_count_limited()) return 1;
  return detail::worker_threads(requested, items);
}

int eigen_solver_threads(std::size_t n) {
  if (n <= kSerialEigenFrames) return 1;
  // The reduction to tridiagonal form is a long series of matrix-vector calls, each of which
  // waits for every thread it was spread over. On a quiet machine more threads gain (15 cores,
  // subset solve: n = 2000 0.51 s on one, 0.30 on two, 0.24 on four; n = 4000 2.2 s on two,
  // 1.0 on eight), but with every core taken by a busy process each call waits for a thread
  // the scheduler has put aside: four threads then took 2 to 47 s at n = 2000 and 24 s at
  // n = 4000, eight 42 s, while two stayed at 1.0-1.7 s and 3.6 s, the cost of a fair share.
  // The count may not follow the load (the library's sums are split by thread count, so the
  // last bits would): two is the count that holds on both.
  return 2;
}

}  // namespace pca
