#pragma once
// Kernels of the blocked covariance and projection: the pipeline feeds the deviation matrix
// to them a block of pixel positions at a time, so the whole P x n matrix never exists.
// Sizes that do not fit together (a block shorter than rows x n, a C that is not n x n, an
// out_stride below rows) leave the outputs untouched.

#include <cstddef>
#include <span>
#include <vector>

#include "common/matrix.h"

namespace pca {

// C += Bᵀ·B for a block B of `rows` x n doubles (row-major, row = one pixel's deviations).
// Only the upper triangle of C (j >= i) is updated; call mirror_upper_to_lower once at the end.
void gram_accumulate(RealMatrix& C, std::span<const double> block, std::size_t rows);
void mirror_upper_to_lower(RealMatrix& C);
// The upper triangles of partial sums made that way added in their order into the first (each
// handed back once added), mirrored: the symmetric total. `partial` must not be empty.
RealMatrix add_partial_triangles(std::vector<RealMatrix>& partial);

// out[k][q] = sum_j E[k][j] * B[q][j] for a block B of `rows` x E.cols doubles: the block's
// part of the projection. `out` holds E.rows rows of `out_stride` doubles; the block's
// columns start at out[k][0].
void project_block(const RealMatrix& E, std::span<const double> block, std::size_t rows,
                   double* out, std::size_t out_stride);

// The same two kernels for a block stored the other way round, one row per frame: F holds n
// rows (n = C.rows, resp. E.cols) of `cols` doubles, row j starting at F[j * ld], so that
// F = Bᵀ. gram_accumulate_frames adds F·Fᵀ to the upper triangle of C; project_frames_block
// writes out[k][c] = sum_j E[k][j] * F[j][c] for c < cols.
void gram_accumulate_frames(RealMatrix& C, std::span<const double> block, std::size_t cols,
                            std::size_t ld);
void project_frames_block(const RealMatrix& E, std::span<const double> block, std::size_t cols,
                          std::size_t ld, double* out, std::size_t out_stride);

// One tile of the same sum, for code that shares the work on C out by tiles. a holds rows_a
// frame rows and b rows_b frame rows, each of `cols` doubles, row after row. The diagonal
// tile adds a·aᵀ to the upper triangle of C[i0 .. i0 + rows_a) x [i0 .. i0 + rows_a); the
// other adds a·bᵀ to the whole of C[i0 .. i0 + rows_a) x [j0 .. j0 + rows_b).
void gram_accumulate_diagonal_tile(RealMatrix& C, std::size_t i0, std::span<const double> a,
                                   std::size_t rows_a, std::size_t cols);
void gram_accumulate_tile(RealMatrix& C, std::size_t i0, std::size_t j0, std::span<const double> a,
                          std::size_t rows_a, std::span<const double> b, std::size_t rows_b,
                          std::size_t cols);

// ---- The BLAS thread policy ------------------------------------------------------------
// The one place that decides how many threads call the BLAS library and how many threads it
// gives each call.

// Eigen decompositions up to this size run on one BLAS thread: below it the library's
// threads cost more in starting and waiting for each other than they add (measured on 15
// cores: at n = 200 they cost 4x, at n = 500 they gain nothing; at n = 600 four threads lost
// several times their gain on a machine with every core taken by a busy process, where every
// one of the reduction's many calls waits for the slowest thread).
inline constexpr std::size_t kSerialEigenFrames = 1000;

// The threads an eigen solve of an n x n matrix asks the library for: one up to
// kSerialEigenFrames, two above (see gram.cpp); the library's calls are held to the
// caller's setting and the idle processors besides (lapack_backend.h).
int eigen_solver_threads(std::size_t n);

// Threads of our own that may call the kernels above at once for `items` pieces of work:
// worker_threads(requested, items), or 1 in a process under an address-space limit or a low
// thread limit. The library gives every thread that calls it a working buffer of its own
// and, when it cannot get one, retries for ever instead of failing; the calling thread
// already holds one.
unsigned blas_calling_threads(unsigned requested, std::size_t items);

}  // namespace pca
