#include "pipeline/decomposition_stage.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <new>
#include <utility>

#include "analysis/gram.h"
#include "analysis/matrix_ops.h"
#include "analysis/sort_eigenvectors.h"
#include "common/byte_io.h"
#include "common/parallel.h"

namespace pca::detail {
namespace {

std::vector<double> make_buffer(std::size_t rows, std::size_t cols) {
  auto size = checked_mul(rows, cols);
  if (!size) throw std::bad_alloc();
  return std::vector<double>(static_cast<std::size_t>(*size));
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

// C for many frames: every tile (i, j >= i) of C is one piece of work, summed block after
// block over all positions, so each element is made by the same calls whatever thread
// takes its tile. The larger off-diagonal tiles go first.
RealMatrix covariance_tiled(const FramePages& frames, std::span<const double> means, std::size_t B,
                            unsigned threads) {
  constexpr std::size_t kTile = schedule::kTileFrames;
  const std::size_t n = frames.rows(), P = frames.cols();
  const std::size_t tiles = block_count(n, kTile);
  std::vector<std::pair<std::size_t, std::size_t>> work;
  for (std::size_t i = 0; i < tiles; ++i) {
    for (std::size_t j = i + 1; j < tiles; ++j) work.emplace_back(i, j);
  }
  for (std::size_t i = 0; i < tiles; ++i) work.emplace_back(i, i);
  RealMatrix C(n, n);
  const unsigned workers = blas_calling_threads(threads, work.size());
  // Two blocks of one tile's rows for each worker.
  std::vector<std::vector<double>> a(std::max(workers, 1u)), b(a.size());
  const SerialBlas serial;
  run_parallel(work.size(), workers, [&](std::size_t w, unsigned worker) {
    const auto [ti, tj] = work[w];
    const std::size_t i0 = ti * kTile, ri = std::min(kTile, n - i0);
    const std::size_t j0 = tj * kTile, rj = std::min(kTile, n - j0);
    std::vector<double>& ba = a[worker];
    std::vector<double>& bb = b[worker];
    if (ba.empty()) ba = make_buffer(kTile, B);
    if (ti != tj && bb.empty()) bb = make_buffer(kTile, B);
    for (std::size_t q0 = 0; q0 < P; q0 += B) {
      const std::size_t cols = std::min(B, P - q0);
      deviation_rows(frames, means, i0, ri, q0, cols, ba.data());
      const std::span<const double> sa(ba.data(), ri * cols);
      if (ti == tj) {
        gram_accumulate_diagonal_tile(C, i0, sa, ri, cols);
      } else {
        deviation_rows(frames, means, j0, rj, q0, cols, bb.data());
        gram_accumulate_tile(C, i0, j0, sa, ri, std::span<const double>(bb.data(), rj * cols), rj,
                             cols);
      }
    }
  });
  mirror_upper_to_lower(C);
  return C;
}

}  // namespace

std::vector<double> position_means(const FramePages& frames, unsigned threads) {
  const std::size_t n = frames.rows(), P = frames.cols();
  if (n == 0) return {};
  std::vector<double> mean(P, 0.0);
  constexpr std::size_t kChunk = schedule::kMeanPositions;
  const std::size_t chunks = block_count(P, kChunk);
  run_parallel(chunks, worker_threads(threads, chunks), [&](std::size_t c, unsigned) {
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

void deviation_rows(const FramePages& frames, std::span<const double> means, std::size_t j0,
                    std::size_t rows, std::size_t q0, std::size_t cols, double* out) {
  const double* mean = means.data() + q0;
  for (std::size_t r = 0; r < rows; ++r) {
    const uint8_t* src = frames.row(j0 + r) + q0;
    double* dst = out + r * cols;
    for (std::size_t c = 0; c < cols; ++c) dst[c] = static_cast<double>(src[c]) - mean[c];
  }
}

RealMatrix covariance_blocked(const FramePages& frames, std::span<const double> means,
                              std::size_t block_positions, unsigned threads) {
  const std::size_t n = frames.rows();
  const std::size_t P = frames.cols();
  if (n == 0) return RealMatrix(0, 0);
  if (!checked_mul(n, n)) throw std::bad_alloc();
  if (P == 0) return RealMatrix(n, n);
  const std::size_t B = std::min(schedule::covariance_block_positions(n, block_positions), P);
  if (schedule::many_frames(n)) return covariance_tiled(frames, means, B, threads);
  const std::size_t blocks = block_count(P, B);
  const std::size_t parts = schedule::covariance_partitions(n, blocks);
  std::vector<RealMatrix> partial(parts);
  for (RealMatrix& c : partial) c = RealMatrix(n, n);
  const SerialBlas serial;
  run_parallel(parts, blas_calling_threads(threads, parts), [&](std::size_t part, unsigned) {
    std::vector<double> block = make_buffer(n, B);
    const auto [first, last] = share(blocks, parts, part);
    for (std::size_t b = first; b < last; ++b) {
      const std::size_t q0 = b * B;
      const std::size_t cols = std::min(B, P - q0);
      deviation_rows(frames, means, 0, n, q0, cols, block.data());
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
  {
    std::optional<SerialBlas> serial;
    if (C.rows <= kSerialEigenFrames) serial.emplace();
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

ColumnRelease::ColumnRelease(FramePages& frames, std::size_t release_bytes)
    : frames_(frames),
      step_(std::max<std::size_t>(release_bytes / std::max<std::size_t>(frames.rows(), 1), 1)),
      page_(static_cast<std::size_t>(::sysconf(_SC_PAGESIZE))) {}

void ColumnRelease::finished_below(std::size_t q) {
  if (q - released_ < step_ && q != frames_.cols()) return;
  // Only whole pages go back, so the last one a step covered in part is taken again with
  // the next step, whose range starts a page earlier: columns there are done with as well.
  frames_.release_columns(released_ > page_ ? released_ - page_ : 0, q);
  released_ = q;
}

PageBuffer<float> project_releasing(FramePages& frames, std::span<const double> means,
                                    const RealMatrix& E, std::size_t block_positions,
                                    unsigned threads, std::size_t release_bytes) {
  const std::size_t n = frames.rows();
  const std::size_t P = frames.cols();
  const std::size_t m = E.rows;
  // The product E·Dᵀ is only defined when E has one weight per frame.
  if (m == 0 || P == 0 || n == 0 || E.cols != n) {
    frames = FramePages{};
    return PageBuffer<float>{};
  }
  PageBuffer<float> components(m, P);
  float* dst = components.row(0);
  const std::size_t B = std::min(schedule::projection_block_positions(n, block_positions), P);
  const std::size_t blocks = block_count(P, B);
  const unsigned workers = blas_calling_threads(threads, blocks);
  // A block of deviations and one of products for each worker.
  std::vector<std::vector<double>> block(std::max(workers, 1u)), out(block.size());
  // Blocks are handed out in position order; once every block below a position is done, no
  // column below it is read again. Every block is computed the same way whichever thread
  // takes it.
  std::vector<std::atomic<bool>> done(blocks);
  std::size_t finished_prefix = 0;
  ColumnRelease release(frames, release_bytes);
  const SerialBlas serial;
  run_parallel(
      blocks, workers,
      [&](std::size_t b, unsigned worker) {
        std::vector<double>& dev = block[worker];
        std::vector<double>& prod = out[worker];
        if (dev.empty()) {
          dev = make_buffer(n, B);
          prod = make_buffer(m, B);
        }
        const std::size_t q0 = b * B;
        const std::size_t cols = std::min(B, P - q0);
        deviation_rows(frames, means, 0, n, q0, cols, dev.data());
        project_frames_block(E, dev, cols, cols, prod.data(), cols);
        for (std::size_t k = 0; k < m; ++k) {
          float* d = dst + k * P + q0;
          const double* src = prod.data() + k * cols;
          for (std::size_t c = 0; c < cols; ++c) d[c] = static_cast<float>(src[c]);
        }
        done[b].store(true, std::memory_order_release);
      },
      [&](std::size_t) {
        // On the calling thread, after the blocks reported so far have finished.
        const std::size_t before = finished_prefix;
        while (finished_prefix < blocks && done[finished_prefix].load(std::memory_order_acquire))
          ++finished_prefix;
        if (finished_prefix != before) release.finished_below(std::min(P, finished_prefix * B));
      });
  frames = FramePages{};
  return components;
}

}  // namespace pca::detail
