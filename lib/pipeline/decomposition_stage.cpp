#include "pipeline/decomposition_stage.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <new>
#include <numeric>
#include <span>
#include <utility>

#include "analysis/gram.h"
#include "analysis/matrix_ops.h"
#include "analysis/sort_eigenvectors.h"
#include "common/byte_io.h"
#include "pipeline/parallel.h"

namespace pca::detail {
namespace {

// The covariance is summed in kMaxPartitions partial sums on the stage's threads while they
// take no more than kPartialBytes; for more frames than that affords, in one sum shared out
// by tiles of kTileFrames x kTileFrames frames, each tile summed over all positions by one
// thread.
constexpr std::size_t kMaxPartitions = 8;
constexpr std::size_t kPartialBytes = std::size_t{32} << 20;
constexpr std::size_t kTileFrames = 128;
// Eigen decompositions up to this size run on one BLAS thread.
constexpr std::size_t kSerialEigenFrames = 1024;

std::vector<double> make_buffer(std::size_t rows, std::size_t cols) {
  auto size = checked_mul(rows, cols);
  if (!size) throw std::bad_alloc();
  return std::vector<double>(static_cast<std::size_t>(*size));
}

// Threads that call the BLAS library. The library gives every thread that calls it a working
// buffer of its own, and when it cannot get one it retries for ever instead of failing. With
// a limit on the address space, where that can happen, only the calling thread calls it: the
// partitions are the same, so is the result.
unsigned blas_workers(unsigned threads, std::size_t items) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) return 1;
  if (::getrlimit(RLIMIT_DATA, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) return 1;
  return worker_threads(threads, items);
}

std::size_t block_count(std::size_t P, std::size_t B) { return P / B + (P % B != 0); }

// Blocks [first, last) of the `part`-th of `parts` equal shares of `blocks`.
std::pair<std::size_t, std::size_t> share(std::size_t blocks, std::size_t parts, std::size_t part) {
  return {blocks * part / parts, blocks * (part + 1) / parts};
}

// Sorted like sort_eigenvectors orders its rows: largest first, NaN before everything.
bool eigenvalue_before(double a, double b) {
  if (std::isnan(a)) return !std::isnan(b);
  if (std::isnan(b)) return false;
  return a > b;
}

// Eigenvalues as variance: a tiny negative value is rounding of a true 0, and a NaN carries
// no variance.
double as_variance(double v) { return (v > 0.0) ? v : 0.0; }

}  // namespace

namespace {

bool many_frames(std::size_t n) {
  return n > kPartialBytes / kMaxPartitions / sizeof(double) / std::max<std::size_t>(n, 1);
}

}  // namespace

std::size_t block_positions_for(std::size_t n, std::size_t requested) {
  if (requested != 0) return requested;
  // Whole cache lines of frame bytes, and enough positions per call for the BLAS kernels.
  // With many frames a block holds the rows of one tile of the covariance.
  const std::size_t rows = many_frames(n) ? kTileFrames : std::max<std::size_t>(n, 1);
  const std::size_t per_block = kBlockBytes / sizeof(double) / rows;
  return std::max<std::size_t>(256, per_block / 64 * 64);
}

void deviation_columns(const U8Matrix& frames, std::size_t q0, std::size_t cols, double* mean,
                       double* out) {
  deviation_columns(view_of(frames), q0, cols, mean, out);
}

void deviation_columns(const FrameView& frames, std::size_t q0, std::size_t cols, double* mean,
                       double* out) {
  const std::size_t n = frames.rows;
  if (n == 0) return;
  std::fill_n(mean, cols, 0.0);
  for (std::size_t j = 0; j < n; ++j) {
    const uint8_t* src = frames.row(j) + q0;
    for (std::size_t c = 0; c < cols; ++c) mean[c] += static_cast<double>(src[c]);
  }
  const auto count = static_cast<double>(n);
  for (std::size_t c = 0; c < cols; ++c) mean[c] /= count;
  for (std::size_t j = 0; j < n; ++j) {
    const uint8_t* src = frames.row(j) + q0;
    double* dst = out + j * cols;
    for (std::size_t c = 0; c < cols; ++c) dst[c] = static_cast<double>(src[c]) - mean[c];
  }
}

namespace {

// Each position's mean over the frames, summed in frame order and divided by n: the values
// deviation_columns takes.
std::vector<double> position_means(const FrameView& frames, unsigned threads) {
  const std::size_t n = frames.rows, P = frames.cols;
  std::vector<double> mean(P, 0.0);
  constexpr std::size_t kChunk = 4096;
  const std::size_t chunks = block_count(P, kChunk);
  run_parallel(chunks, worker_threads(threads, chunks), [&](std::size_t c) {
    const std::size_t q0 = c * kChunk, cols = std::min(kChunk, P - q0);
    double* m = mean.data() + q0;
    for (std::size_t j = 0; j < n; ++j) {
      const uint8_t* src = frames.row(j) + q0;
      for (std::size_t k = 0; k < cols; ++k) m[k] += static_cast<double>(src[k]);
    }
    const auto count = static_cast<double>(n);
    for (std::size_t k = 0; k < cols; ++k) m[k] /= count;
  });
  return mean;
}

// Frames j0 .. j0 + rows - 1 at positions q0 .. q0 + cols - 1 less the means, rows x cols.
void deviation_rows(const FrameView& frames, std::size_t j0, std::size_t rows, std::size_t q0,
                    std::size_t cols, const double* mean, double* out) {
  for (std::size_t r = 0; r < rows; ++r) {
    const uint8_t* src = frames.row(j0 + r) + q0;
    double* dst = out + r * cols;
    for (std::size_t c = 0; c < cols; ++c) dst[c] = static_cast<double>(src[c]) - mean[c];
  }
}

// C for many frames: every tile (i, j >= i) of C is one piece of work, summed block after
// block over all positions, so each element is made by the same calls whatever thread
// takes its tile. The larger off-diagonal tiles go first.
RealMatrix covariance_tiled(const FrameView& frames, std::size_t B, unsigned threads) {
  const std::size_t n = frames.rows, P = frames.cols;
  const std::size_t tiles = block_count(n, kTileFrames);
  std::vector<std::pair<std::size_t, std::size_t>> work;
  for (std::size_t i = 0; i < tiles; ++i) {
    for (std::size_t j = i + 1; j < tiles; ++j) work.emplace_back(i, j);
  }
  for (std::size_t i = 0; i < tiles; ++i) work.emplace_back(i, i);
  const std::vector<double> mean = position_means(frames, threads);
  RealMatrix C(n, n);
  const SerialBlas serial;
  run_parallel(work.size(), blas_workers(threads, work.size()), [&](std::size_t w) {
    const auto [ti, tj] = work[w];
    const std::size_t i0 = ti * kTileFrames, ri = std::min(kTileFrames, n - i0);
    const std::size_t j0 = tj * kTileFrames, rj = std::min(kTileFrames, n - j0);
    std::vector<double> a = make_buffer(ri, B);
    std::vector<double> b = ti == tj ? std::vector<double>() : make_buffer(rj, B);
    for (std::size_t q0 = 0; q0 < P; q0 += B) {
      const std::size_t cols = std::min(B, P - q0);
      deviation_rows(frames, i0, ri, q0, cols, mean.data() + q0, a.data());
      const std::span<const double> sa(a.data(), ri * cols);
      if (ti == tj) {
        gram_accumulate_diagonal_tile(C, i0, sa, ri, cols);
      } else {
        deviation_rows(frames, j0, rj, q0, cols, mean.data() + q0, b.data());
        gram_accumulate_tile(C, i0, j0, sa, ri, std::span<const double>(b.data(), rj * cols), rj,
                             cols);
      }
    }
  });
  mirror_upper_to_lower(C);
  return C;
}

}  // namespace

std::size_t covariance_partitions(std::size_t n, std::size_t blocks) {
  if (many_frames(n)) return 1;
  return std::max<std::size_t>(std::min(kMaxPartitions, blocks), 1);
}

RealMatrix covariance_blocked(const U8Matrix& frames, std::size_t block_positions) {
  return covariance_blocked(frames, block_positions, 1);
}

RealMatrix covariance_blocked(const U8Matrix& frames, std::size_t block_positions,
                              unsigned threads) {
  return covariance_blocked(view_of(frames), block_positions, threads);
}

RealMatrix covariance_blocked(const FrameView& frames, std::size_t block_positions,
                              unsigned threads) {
  const std::size_t n = frames.rows;
  const std::size_t P = frames.cols;
  if (n == 0) return RealMatrix(0, 0);
  if (!checked_mul(n, n)) throw std::bad_alloc();
  if (P == 0) return RealMatrix(n, n);
  const std::size_t B = std::min(block_positions_for(n, block_positions), P);
  const std::size_t blocks = block_count(P, B);
  const std::size_t parts = covariance_partitions(n, blocks);
  if (many_frames(n)) return covariance_tiled(frames, B, threads);
  std::vector<RealMatrix> partial(parts);
  for (RealMatrix& c : partial) c = RealMatrix(n, n);
  const SerialBlas serial;
  run_parallel(parts, blas_workers(threads, parts), [&](std::size_t part) {
    std::vector<double> block = make_buffer(n, B);
    std::vector<double> mean(B);
    const auto [first, last] = share(blocks, parts, part);
    for (std::size_t b = first; b < last; ++b) {
      const std::size_t q0 = b * B;
      const std::size_t cols = std::min(B, P - q0);
      deviation_columns(frames, q0, cols, mean.data(), block.data());
      gram_accumulate_frames(partial[part], block, cols, cols);
    }
  });
  RealMatrix C = std::move(partial[0]);
  for (std::size_t part = 1; part < parts; ++part) {
    const RealMatrix& add = partial[part];
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = i; j < n; ++j) C.at(i, j) += add.at(i, j);
    }
    partial[part] = RealMatrix{};
  }
  mirror_upper_to_lower(C);
  return C;
}

EigenStage decompose_covariance(RealMatrix C) {
  EigenResult eigen;
  if (C.rows <= kSerialEigenFrames) {
    // At these sizes the BLAS threads only cost their start-up.
    const SerialBlas serial;
    eigen = RealEigenValuesAndVectors(C, MatrixType::Symmetric, 1);
  } else {
    eigen = RealEigenValuesAndVectors(C, MatrixType::Symmetric, 1);
  }
  // The covariance is not needed past the decomposition; the ordering is the stage's peak.
  C = RealMatrix{};
  EigenStage stage;
  stage.error = eigen.error;
  stage.sorted_eigenvectors = sort_eigenvectors(eigen.Eigenvectors, eigen.Eigenvalues);
  stage.eigenvalues.reserve(eigen.Eigenvalues.size());
  for (const auto& v : eigen.Eigenvalues) stage.eigenvalues.push_back(v.real());
  std::stable_sort(stage.eigenvalues.begin(), stage.eigenvalues.end(), eigenvalue_before);
  return stage;
}

int32_t choose_components(const EigenStage& eigen, int32_t requested,
                          std::optional<double> variance_target) {
  const std::size_t available = eigen.sorted_eigenvectors.rows;
  if (!variance_target) {
    if (requested <= 0) return 0;
    return static_cast<int32_t>(std::min<std::size_t>(static_cast<std::size_t>(requested),
                                                      std::min<std::size_t>(available, INT32_MAX)));
  }
  const double target = *variance_target;
  if (!(target > 0.0) || available == 0) return 0;
  double total = 0.0;
  for (double v : eigen.eigenvalues) total += as_variance(v);
  if (!(total > 0.0)) return 1;
  // The running sum repeats the total's own additions, so a target of 1 is reached exactly
  // at the last eigenvalue.
  double running = 0.0;
  std::size_t m = 0;
  while (m < eigen.eigenvalues.size() && m < available && running < target * total) {
    running += as_variance(eigen.eigenvalues[m]);
    ++m;
  }
  return static_cast<int32_t>(std::min<std::size_t>(m, INT32_MAX));
}

RealMatrix leading_eigenvectors(const EigenStage& eigen, int32_t m) {
  const RealMatrix& sorted = eigen.sorted_eigenvectors;
  const std::size_t rows = std::min(static_cast<std::size_t>(std::max(m, 0)), sorted.rows);
  RealMatrix E(rows, sorted.cols);
  std::copy_n(sorted.data.begin(), rows * sorted.cols, E.data.begin());
  return E;
}

Matrix<float> project_blocked(const U8Matrix& frames, const RealMatrix& E,
                              std::size_t block_positions) {
  return project_blocked(frames, E, block_positions, 1);
}

namespace {

// The projection into rows of m x P floats at `dst` (row stride P). Blocks are handed out in
// position order, and once every block below a position is done, release(q) is told that
// no column below q will be read again. Every block is computed the same way whichever
// thread takes it.
template <class Release>
void project_into(const FrameView& frames, const RealMatrix& E, std::size_t block_positions,
                  unsigned threads, float* dst, const Release& release) {
  const std::size_t n = frames.rows;
  const std::size_t P = frames.cols;
  const std::size_t m = E.rows;
  // Each thread has a block of its own here, so blocks stay small however many frames.
  const std::size_t B = std::min(
      block_positions != 0 ? block_positions
                           : std::max<std::size_t>(64, kBlockBytes / sizeof(double) / n / 64 * 64),
      P);
  const std::size_t blocks = block_count(P, B);
  const unsigned workers = blas_workers(threads, blocks);
  std::atomic<std::size_t> next{0};
  std::mutex mutex;
  std::vector<char> done(blocks, 0);
  std::size_t finished_prefix = 0;
  const SerialBlas serial;
  run_parallel(workers, workers, [&](std::size_t) {
    std::vector<double> block = make_buffer(n, B);
    std::vector<double> out = make_buffer(m, B);
    std::vector<double> mean(B);
    for (;;) {
      const std::size_t b = next.fetch_add(1);
      if (b >= blocks) break;
      const std::size_t q0 = b * B;
      const std::size_t cols = std::min(B, P - q0);
      deviation_columns(frames, q0, cols, mean.data(), block.data());
      project_frames_block(E, block, cols, cols, out.data(), cols);
      for (std::size_t k = 0; k < m; ++k) {
        float* d = dst + k * P + q0;
        const double* src = out.data() + k * cols;
        for (std::size_t c = 0; c < cols; ++c) d[c] = static_cast<float>(src[c]);
      }
      std::lock_guard<std::mutex> lock(mutex);
      done[b] = 1;
      const std::size_t before = finished_prefix;
      while (finished_prefix < blocks && done[finished_prefix] != 0) ++finished_prefix;
      if (finished_prefix != before) release(std::min(P, finished_prefix * B));
    }
  });
}

}  // namespace

PageBuffer<float> project_releasing(PageBuffer<uint8_t>& frames, const RealMatrix& E,
                                    std::size_t block_positions, unsigned threads,
                                    std::size_t release_bytes) {
  const std::size_t n = frames.rows();
  const std::size_t P = frames.cols();
  const std::size_t m = E.rows;
  if (m == 0 || P == 0 || n == 0 || E.cols != n) {
    frames = PageBuffer<uint8_t>{};
    return PageBuffer<float>{};
  }
  PageBuffer<float> components(m, P);
  const std::size_t step = std::max<std::size_t>(release_bytes / n, 1);
  std::size_t released = 0;
  project_into(view_of(frames), E, block_positions, threads, components.row(0), [&](std::size_t q) {
    if (q - released < step && q != P) return;
    frames.release_columns(released, q);
    released = q;
  });
  frames = PageBuffer<uint8_t>{};
  return components;
}

Matrix<float> project_blocked(const U8Matrix& frames, const RealMatrix& E,
                              std::size_t block_positions, unsigned threads) {
  const std::size_t n = frames.rows;
  const std::size_t P = frames.cols;
  const std::size_t m = E.rows;
  // The product E·Dᵀ is only defined when E has one weight per frame.
  if (m == 0 || P == 0 || n == 0 || E.cols != n) return Matrix<float>{};
  if (!checked_mul(m, P)) throw std::bad_alloc();
  Matrix<float> components(m, P);
  project_into(view_of(frames), E, block_positions, threads, components.data.data(),
               [](std::size_t) {});
  return components;
}

}  // namespace pca::detail
