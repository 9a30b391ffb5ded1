/*
 * Finds the principal components of a run of frames, either from a symmetric matrix handed to
 * decompose_leading or, where positions are fewer than frames, through the P x P position
 * covariance S. S comes from blocks of deviations in double or from integer sums over rectangles
 * of 8-bit or 16-bit samples. decompose_through_positions then solves S and calls back for each
 * component's weight in each frame, which unit_weights turns into eigenvectors of length n. The
 * frames are therefore read twice and must stay available, unchanged, until the weights are done.
 * choose_count is the shared rule for how many components are kept.
 */
#include "pipeline/decomposition_stage.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <new>
#include <type_traits>
#include <utility>

#include "analysis/eigenbasis.h"
#include "analysis/exact_gram.h"
#include "analysis/gram.h"
#include "analysis/krylov_eigen.h"
#include "analysis/leading_eigen.h"
#include "analysis/matrix_ops.h"
#include "analysis/sort_eigenvectors.h"
#include "common/byte_io.h"
#include "common/parallel.h"
#include "pipeline/schedule.h"

namespace pca::detail {
namespace {

using schedule::block_count;
using schedule::share;

// Eigenvalues as variance: a tiny negative value is rounding of a true 0, and a NaN carries
// no variance.
double as_variance(double v) { return (v > 0.0) ? v : 0.0; }

}  // namespace

// Each run of positions is summed by one work item over the frames in row order, so threads write
// disjoint parts of the means and their number changes no rounding. No frames give an empty
// vector, not P zeros.
template <class T>
std::vector<double> position_means(const PageBuffer<T>& frames, unsigned threads) {
  const std::size_t n = frames.rows(), P = frames.cols();
  if (n == 0) return {};
  std::vector<double> mean(P, 0.0);
  constexpr std::size_t kChunk = schedule::kMeanPositions;
  const std::size_t chunks = block_count(P, kChunk);
  run_parallel(chunks, worker_threads(threads, chunks), [&](std::size_t c, unsigned) {
    const std::size_t q0 = c * kChunk, cols = std::min(kChunk, P - q0);
    double* m = mean.data() + q0;
    if constexpr (std::is_same_v<T, uint8_t>) {
      // Sums of 8-bit samples are whole numbers, exact in double below 2^53: integer sums
      // give the same means.
      if (n < (std::size_t{1} << 24)) {
        // 32 bits are enough under that frame limit: 255 * (2^24 - 1) = 4,278,189,825, just below
        // 2^32. Raising the limit would let a bright position wrap.
        std::array<uint32_t, kChunk> sum{};
        for (std::size_t j = 0; j < n; ++j) {
          const T* src = frames.row(j) + q0;
          for (std::size_t k = 0; k < cols; ++k) sum[k] += src[k];
        }
        for (std::size_t k = 0; k < cols; ++k) m[k] = static_cast<double>(sum[k]);
      } else {
        for (std::size_t j = 0; j < n; ++j) {
          const T* src = frames.row(j) + q0;
          for (std::size_t k = 0; k < cols; ++k) m[k] += static_cast<double>(src[k]);
        }
      }
    } else {
      // The frame order must stay fixed here: sums of wide or fractional samples may round, and
      // another order could change the last bits.
      for (std::size_t j = 0; j < n; ++j) {
        const T* src = frames.row(j) + q0;
        for (std::size_t k = 0; k < cols; ++k) m[k] += static_cast<double>(src[k]);
      }
    }
    const auto count = static_cast<double>(n);
    for (std::size_t k = 0; k < cols; ++k) m[k] /= count;
  });
  return mean;
}

// The template's body is in this source file, so other sources can link only the sample types
// instantiated here.
template std::vector<double> position_means(const PageBuffer<uint8_t>&, unsigned);
template std::vector<double> position_means(const PageBuffer<uint16_t>&, unsigned);
template std::vector<double> position_means(const PageBuffer<float>&, unsigned);
template std::vector<double> position_means(const PageBuffer<double>&, unsigned);

// With a variance target the count depends on the eigenvalues, so the solver gets a callback that
// picks it once they are known; otherwise the count is passed directly. A solver error is handed
// on in stage.error, not thrown.
EigenStage decompose_leading(const RealMatrix& C, int32_t requested,
                             std::optional<double> variance_target, int32_t at_least,
                             TieRule ties) {
  // The solver's thread count is the backend's choice for the size (eigen_solver_threads).
  LeadingEigen eigen;
  if (variance_target) {
    eigen = leading_symmetric_eigen(
        C,
        [&](std::span<const double> values) {
          // at_least goes through the same rule without the target, as a plain count clipped to
          // the values there are. The larger count wins, so a target met by 2 components still
          // yields 5 when at_least is 5.
          return std::max(choose_count(values, values.size(), requested, variance_target),
                          choose_count(values, values.size(), at_least, std::nullopt));
        },
        EigenPath::kAuto, ties);
  } else {
    eigen = leading_symmetric_eigen(C, std::max({requested, at_least, 0}), EigenPath::kAuto, ties);
  }
  EigenStage stage;
  stage.error = eigen.error;
  stage.eigenvalues = std::move(eigen.eigenvalues);
  stage.sorted_eigenvectors = std::move(eigen.vectors);
  return stage;
}

// S can give no more than P weight vectors, so a larger plain count is accepted only under the
// orthonormal tie rule, which fills up the basis. For n = 1000 and P = 64, 10 components go by
// positions under either rule, 80 only with orthonormal ties. A variance target overrides
// `requested`, so that is not checked then.
bool decompose_by_positions(std::size_t n, std::size_t P, int32_t requested,
                            std::optional<double> variance_target, int32_t at_least, TieRule ties) {
  if (n <= P || P == 0) return false;
  if (ties == TieRule::orthonormal) return true;
  if (static_cast<std::size_t>(std::max(at_least, 0)) > P) return false;
  return variance_target.has_value() || static_cast<std::size_t>(std::max(requested, 0)) <= P;
}

namespace {

// The mean is taken off once per component instead of once per sample, so `a` must hold the sums
// of x - offset over these same rows. With one position, u = 1, offset 128 and samples 130 and
// 134, the offsets are 2 and 6, a = 8, the mean 4 and the weights -2 and 2.
template <class T>
RealMatrix offset_weights(std::span<const T* const> rows, std::size_t P, std::span<const int64_t> a,
                          double offset, const RealMatrix& U, unsigned threads) {
  // e_k = Dᵀ·u_k = X'ᵀ·u_k - (mean'·u_k)·1, in the frame offsets x' = x - offset.
  const std::size_t n = rows.size(), m = U.rows;
  std::vector<double> mean_dot(m, 0.0);
  for (std::size_t k = 0; k < m; ++k) {
    for (std::size_t q = 0; q < P; ++q) {
      mean_dot[k] += static_cast<double>(a[q]) / static_cast<double>(n) * U.at(k, q);
    }
  }
  RealMatrix weights(n, m);  // one column per component, as the sign rule reads them
  // The thread count is asked for n / 256 + 1 items, so fewer than 256 frames count as a single
  // one. Each frame fills its own row of the weights, which needs no lock.
  run_parallel(n, worker_threads(threads, n / 256 + 1), [&](std::size_t j, unsigned) {
    for (std::size_t k = 0; k < m; ++k) {
      const double* u = U.row(k);
      double s = 0.0;
      for (std::size_t q = 0; q < P; ++q) s += (static_cast<double>(rows[j][q]) - offset) * u[q];
      weights.at(j, k) = s - mean_dot[k];
    }
  });
  return weights;
}

// The deviation sums reach their checkpoint this many times at most while they work.
constexpr std::size_t kRounds = 64;

// Frames per block of deviations: about schedule::kBlockBytes of them, at least one frame.
std::size_t frame_block_rows(std::size_t P) {
  // The inner maximum avoids a division by zero for P = 0. The outer one covers a frame larger
  // than a whole block, where the quotient is 0 and the block count could not be formed.
  return std::max<std::size_t>(schedule::kBlockBytes / sizeof(double) / std::max<std::size_t>(P, 1),
                               1);
}

}  // namespace

namespace {

// The Krylov solver's leading eigenpairs of S where `solver` asks for them and they
// converge; otherwise nothing, and the dense solver decides.
std::optional<KrylovEigen> krylov_route(const RealMatrix& S, EigenSolver solver, unsigned threads,
                                        int32_t requested, std::optional<double> variance_target,
                                        int32_t at_least) {
  // The iterative solver needs its count beforehand, which a variance target cannot give. It is
  // also passed over when nearly all pairs are wanted: for S of order 10, m = 8 may still go this
  // way, m = 9 not. Only the automatic choice asks whether it pays; an explicit request skips that
  // test.
  const auto m = static_cast<std::size_t>(std::max({requested, at_least, 0}));
  if (solver == EigenSolver::dense || variance_target || m == 0 || m + 1 >= S.rows) return {};
  if (solver == EigenSolver::automatic && !krylov_eigen_pays(S.rows, m)) return {};
  try {
    KrylovEigen k = krylov_leading_eigen(S, m, threads);
    // S is passed as const and stays whole, so the caller can still give it to the dense solver
    // after a failed attempt.
    if (!k.converged) return {};
    return k;
  } catch (const std::bad_alloc&) {
    return {};  // no room for its basis: the dense solver decides
  }
}

// The weights' columns (n x m) made unit vectors with the sign rule of the frame-by-frame
// decomposition, as rows.
RealMatrix unit_weights(RealMatrix w, std::size_t n, std::size_t m) {
  // The weights come from a callback; any other shape would be indexed out of bounds below, so it
  // ends the call here.
  if (w.rows != n || w.cols != m) throw std::bad_alloc();
  RealMatrix rows(m, n);
  for (std::size_t k = 0; k < m; ++k) {
    double norm = 0.0;
    for (std::size_t j = 0; j < n; ++j) norm += w.at(j, k) * w.at(j, k);
    norm = std::sqrt(norm);
    // A zero column, from a component without variance, stays zero instead of becoming NaN through
    // 0 / 0. Otherwise a column (3, 4) has norm 5 and becomes (0.6, 0.8) before its sign is set.
    if (norm > 0.0) {
      for (std::size_t j = 0; j < n; ++j) w.at(j, k) /= norm;
    }
    // An eigenvector is defined only up to its sign. The rule works on a column of w, so it runs
    // before the copy into rows.
    fix_eigenvector_sign(w, k);
    for (std::size_t j = 0; j < n; ++j) rows.at(k, j) = w.at(j, k);
  }
  return rows;
}

}  // namespace

// If u is an eigenvector of D·Dᵀ with a nonzero eigenvalue, Dᵀ·u is one of Dᵀ·D with the same
// eigenvalue, so a P x P problem answers the n x n one. Scaling to unit length removes any common
// factor in S. `weights` is called once, after the solve, and not at all when the dense solver
// fails.
EigenStage decompose_through_positions(RealMatrix S, std::size_t n, const FrameWeights& weights,
                                       unsigned threads, int32_t requested,
                                       std::optional<double> variance_target, int32_t at_least,
                                       EigenChoice choice) {
  const std::size_t P = S.rows;
  if (std::optional<KrylovEigen> k =
          krylov_route(S, choice.solver, threads, requested, variance_target, at_least)) {
    // S is no longer needed and may be the largest matrix here, so its memory goes back before the
    // weights are allocated.
    S = RealMatrix{};
    EigenStage stage;
    stage.eigenvalues = std::move(k->values);
    // Only leading pairs are computed on this route, so the trace stands in for the sum over all
    // eigenvalues.
    stage.eigenvalue_sum = k->trace;
    const std::size_t m = k->vectors.rows;
    stage.sorted_eigenvectors = unit_weights(weights(k->vectors), n, m);
    return stage;
  }
  // The count is chosen from all n eigenvalues, S's and the zeros of the other n - P.
  const auto all_values = [n](std::span<const double> values) {
    // Values {5, 2} with n = 4 become {5, 2, 0, 0}. The list is sorted again because a tiny
    // negative value from rounding need not precede the added zeros. n must not be below the
    // number of values, or resize would drop some.
    std::vector<double> all(values.begin(), values.end());
    all.resize(n, 0.0);
    std::stable_sort(all.begin(), all.end(), eigenvalue_before);
    return all;
  };
  LeadingEigen eigen = leading_symmetric_eigen(
      S,
      [&](std::span<const double> values) {
        // At this point the count is capped at P, the number of eigenvectors S has; more can come
        // only from the completion further down.
        const std::vector<double> all = all_values(values);
        return std::max(choose_count(all, P, requested, variance_target),
                        choose_count(all, P, at_least, std::nullopt));
      },
      EigenPath::kAuto, choice.ties);
  S = RealMatrix{};
  EigenStage stage;
  stage.error = eigen.error;
  // On a solver error the caller gets the code with no eigenvalues or vectors, and the frames are
  // not read again.
  if (eigen.error != 0) return stage;
  // The stage lists n eigenvalues, one per frame, though it may hold far fewer vectors. Code that
  // pairs them must go by the vector count.
  stage.eigenvalues = all_values(eigen.eigenvalues);

  const std::size_t m = eigen.vectors.rows;
  stage.sorted_eigenvectors = unit_weights(weights(eigen.vectors), n, m);
  if (choice.ties == TieRule::orthonormal) {
    // Dᵀ·u_k of a null u_k is rounding noise: orthonormal_eigenbasis completes the weights,
    // also past P, as many as asked.
    const auto wanted = static_cast<std::size_t>(
        std::max(choose_count(stage.eigenvalues, n, requested, variance_target),
                 choose_count(stage.eigenvalues, n, at_least, std::nullopt)));
    stage.sorted_eigenvectors =
        orthonormal_eigenbasis(stage.eigenvalues, stage.sorted_eigenvectors, wanted);
  }
  return stage;
}

// S is summed block by block, so only a block of deviations per working thread is held at a time.
// `deviations` is called from several threads at once and must fill `count` frames of P doubles
// from frame j0 on.
RealMatrix deviation_position_covariance(std::size_t n, std::size_t P,
                                         const FrameDeviations& deviations, unsigned threads,
                                         const Checkpoint& checkpoint) {
  if (checkpoint) checkpoint();
  if (n == 0 || P == 0) return RealMatrix(P, P);
  // P * P could wrap to a small size and pass as a valid allocation, so an overflow ends like
  // memory running out.
  if (!checked_mul(P, P)) throw std::bad_alloc();
  const std::size_t rows = std::min(frame_block_rows(P), n);
  const std::size_t blocks = block_count(n, rows);
  // Partial sums over equal shares of the blocks, each its blocks in order on one thread.
  // The shares are walked in rounds, a run of blocks of each share a round, so that the
  // checkpoint is reached on this thread while the sum goes on; each partial still adds its
  // blocks in the same order.
  const std::size_t parts = std::min(schedule::gram_partials(P, n), blocks);
  // The number of parts follows from P, n and the block count, not from the threads, which keeps
  // the order of the additions the same for any thread count. 10 blocks in 2 parts make 5 rounds,
  // with one block per part in each.
  const std::size_t rounds = std::min<std::size_t>(blocks / parts, kRounds);
  std::vector<RealMatrix> partial(parts);
  for (std::size_t round = 0; round < rounds; ++round) {
    if (round > 0 && checkpoint) checkpoint();
    run_parallel(parts, blas_calling_threads(threads, parts), [&](std::size_t part, unsigned) {
      // The partial is allocated by the worker in its first round. Later rounds find the right
      // size and go on adding; a fresh matrix here would lose the earlier blocks.
      if (partial[part].rows != P) partial[part] = RealMatrix(P, P);
      RealMatrix& S = partial[part];
      std::vector<double> block(rows * P);
      const auto [first, last] = share(blocks, parts, part);
      const auto [b0, b1] = share(last - first, rounds, round);
      for (std::size_t b = first + b0; b < first + b1; ++b) {
        // The last block may be short: 10 frames in blocks of 4 leave j0 = 8 and count = 2.
        const std::size_t j0 = b * rows, count = std::min(rows, n - j0);
        deviations(j0, count, block.data());
        // The span is cut to `count` frames because the buffer is reused, and its tail may still
        // hold frames of the block before.
        gram_accumulate(S, std::span<const double>(block.data(), count * P), count);
      }
    });
  }
  if (checkpoint) checkpoint();
  return add_partial_triangles(partial);
}

// This is the second pass over the deviations, giving one row per frame and one column per
// component. Blocks cover separate frames, so the threads write separate rows of the result.
RealMatrix deviation_frame_weights(std::size_t n, const RealMatrix& U,
                                   const FrameDeviations& deviations, unsigned threads,
                                   const Checkpoint& checkpoint) {
  if (checkpoint) checkpoint();
  const std::size_t m = U.rows, P = U.cols;
  RealMatrix weights(n, m);
  if (n == 0 || m == 0) return weights;
  const std::size_t rows = std::min(frame_block_rows(P), n);
  const std::size_t blocks = block_count(n, rows);
  // Each block's weights are its own: the rounds change no bit.
  const std::size_t rounds = std::min(blocks, kRounds);
  for (std::size_t round = 0; round < rounds; ++round) {
    if (round > 0 && checkpoint) checkpoint();
    // Named apart: a lambda may not take a structured binding with every compiler.
    const std::pair<std::size_t, std::size_t> range = share(blocks, rounds, round);
    const std::size_t first = range.first, last = range.second;
    run_parallel(last - first, blas_calling_threads(threads, last - first),
                 [&](std::size_t i, unsigned) {
                   const std::size_t j0 = (first + i) * rows, count = std::min(rows, n - j0);
                   std::vector<double> block(count * P);
                   std::vector<double> out(m * count);
                   deviations(j0, count, block.data());
                   // out[k][r] = sum_q U[k][q]·D[q][j0 + r]
                   project_block(U, block, count, out.data(), count);
                   // project_block's output runs by component, the weights by frame, so it is
                   // transposed here. With count = 4, component 1 of the block's frame 2 is at
                   // out[6].
                   for (std::size_t r = 0; r < count; ++r) {
                     for (std::size_t k = 0; k < m; ++k) weights.at(j0 + r, k) = out[k * count + r];
                   }
                 });
  }
  if (checkpoint) checkpoint();
  return weights;
}

// The covariance is finished before the solve starts, and the weights then ask `deviations` for
// the same frames again. It must return the same values both times, or the vectors would not
// belong to S.
EigenStage decompose_deviations_by_positions(std::size_t n, std::size_t P,
                                             const FrameDeviations& deviations, unsigned threads,
                                             int32_t requested,
                                             std::optional<double> variance_target,
                                             int32_t at_least, const Checkpoint& checkpoint,
                                             EigenChoice choice) {
  return decompose_through_positions(
      deviation_position_covariance(n, P, deviations, threads, checkpoint), n,
      [&](const RealMatrix& U) {
        return deviation_frame_weights(n, U, deviations, threads, checkpoint);
      },
      threads, requested, variance_target, at_least, choice);
}

// The overloads open the file-local template to callers and let decompose_offset_positions use one
// name for both sample types.
RealMatrix offset_frame_weights(std::span<const uint8_t* const> rows, std::size_t P,
                                std::span<const int64_t> a, double offset, const RealMatrix& U,
                                unsigned threads) {
  return offset_weights(rows, P, a, offset, U, threads);
}

RealMatrix offset_frame_weights(std::span<const uint16_t* const> rows, std::size_t P,
                                std::span<const int64_t> a, double offset, const RealMatrix& U,
                                unsigned threads) {
  return offset_weights(rows, P, a, offset, U, threads);
}

namespace {

// A P x P zero matrix whose whole large pages inside are asked of the system as such before
// the zeros are written: 64 faults of 2 MiB instead of 32,768 of 4 KiB for P = 4096, about a
// sixth of the time where the system grants them (a request only: the values are the same).
RealMatrix zero_matrix_on_large_pages(std::size_t P) {
  std::vector<double> values;
  // reserve gives the address without writing to the memory, so the request below comes before the
  // first touch. The later resize stays within this capacity and cannot move the buffer.
  values.reserve(P * P);
  constexpr std::uintptr_t kLarge = std::uintptr_t{2} << 20;
  const auto first = reinterpret_cast<std::uintptr_t>(values.data());
  // The start is rounded up and the end down, so that only large pages wholly inside the buffer
  // are named. For P = 1024, 8 MiB starting at 5 MiB give the range 6 to 12 MiB, three large
  // pages.
  const std::uintptr_t begin = (first + kLarge - 1) / kLarge * kLarge;
  const std::uintptr_t end = (first + P * P * sizeof(double)) / kLarge * kLarge;
  // A small buffer may hold no whole large page; then end is not above begin, and the unsigned
  // difference could wrap. The result of the call is ignored, since a refusal changes only the
  // speed.
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  values.resize(P * P);
  return RealMatrix(P, P, std::move(values));
}

}  // namespace

// With no second thread to spare, the future has no state, and position_covariance_by_rectangles
// allocates the matrix itself. A failed allocation on the other thread is thrown when the future
// is read.
std::future<RealMatrix> blank_positions_matrix(std::size_t P, unsigned threads) {
  if (worker_threads(threads, 2) < 2) return {};
  return std::async(std::launch::async, [P] { return zero_matrix_on_large_pages(P); });
}

// The upper triangle is cut into pieces, each summed over all frames in 64-bit integers by one
// thread and then turned into covariances in S. The sums can start while `blank` is still being
// zeroed; finished pieces wait until S is there. `a` is filled for the caller, who needs it for
// the weights. A block that reports failure makes the result an empty matrix.
template <class T>
RealMatrix position_covariance_by_rectangles(std::span<const T* const> rows, std::size_t P,
                                             std::vector<int64_t>& a, unsigned threads,
                                             const Checkpoint& checkpoint,
                                             std::future<RealMatrix> blank) {
  // The offset is the middle of the sample range, so 8-bit samples become -128 to 127 and the
  // products stay smaller. A constant shift leaves the covariance unchanged.
  constexpr int64_t offset = std::is_same_v<T, uint8_t> ? 128 : 32768;
  const std::size_t n = rows.size();
  a.assign(P, 0);
  // The sums a, runs of positions on the threads.
  constexpr std::size_t kSumPositions = 512;
  const std::size_t runs = (P + kSumPositions - 1) / kSumPositions;
  // These sums must be complete before the first block is divided, since every division reads `a`.
  // Each run writes its own stretch of it.
  run_parallel(runs, worker_threads(threads, runs), [&](std::size_t run, unsigned) {
    const std::size_t q0 = run * kSumPositions, q1 = std::min(P, q0 + kSumPositions);
    for (std::size_t j = 0; j < n; ++j) {
      const T* src = rows[j];
      for (std::size_t q = q0; q < q1; ++q) a[q] += int64_t{src[q]} - offset;
    }
  });
  RealMatrix S;
  std::atomic<bool> ready{false};
  // Puts S in place once, and with wait = false only if the matrix is already finished. The
  // relaxed test suffices only while no two threads run this at the same time.
  auto take_blank = [&](bool wait) {
    if (ready.load(std::memory_order_relaxed)) return;
    if (!blank.valid()) {
      S = RealMatrix(P, P);
    } else if (wait || blank.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      S = blank.get();
      // A matrix of the wrong shape is replaced, as the blocks are written by positions up to P.
      if (S.rows != P || S.cols != P || S.data.size() != P * P) S = RealMatrix(P, P);
    } else {
      return;
    }
    // The release store comes after S is complete; a worker that sees `ready` through its acquire
    // load also sees the finished matrix.
    ready.store(true, std::memory_order_release);
  };
  // Without a future S is made up front, and no block has to wait.
  if (!blank.valid()) take_blank(true);
  // About kSide rectangles a side, each a multiple of kAlign positions wide.
  constexpr std::size_t kSide = 16, kAlign = 16, kWidest = 512;
  // P = 4096 gives a width of 256 and 16 strips. P = 100 gives the least width, 16, and 7 strips;
  // P = 10000 would need 640, is held to 512 and gets 20 strips.
  const std::size_t width = std::clamp<std::size_t>(
      (P + kSide * kAlign - 1) / (kSide * kAlign) * kAlign, kAlign, kWidest);
  const std::size_t t = (P + width - 1) / width;
  // Rows [i0, i1) by columns [c0, c1) of the triangle.
  struct Piece {
    std::size_t i0, i1, c0, c1;
  };
  std::vector<Piece> pieces;
  const auto edge = [&](std::size_t u) { return std::min(P, u * width); };
  for (std::size_t u = 0; u < t; ++u) {
    for (std::size_t v = u + 1; v < t; ++v) {
      pieces.push_back({edge(u), edge(u + 1), edge(v), edge(v + 1)});
    }
  }
  // The triangles on the diagonal come last, each cut in a square and two triangles of half
  // its side: the threads' last items are small, so none of them is left with a whole
  // triangle to sum while the others wait.
  std::vector<Piece> halves;
  for (std::size_t u = 0; u < t; ++u) {
    const std::size_t i0 = edge(u), i1 = edge(u + 1);
    // The cut falls on a multiple of kAlign: a side of 256 is split at 128, a side of 40 at 16. A
    // side under 32 gives mid == i0 and its triangle stays whole, since a cut would leave an empty
    // piece.
    const std::size_t mid = i0 + (i1 - i0) / (2 * kAlign) * kAlign;
    if (mid == i0) {
      pieces.push_back({i0, i1, i0, i1});
      continue;
    }
    pieces.push_back({i0, mid, mid, i1});
    halves.push_back({i0, mid, i0, mid});
    halves.push_back({mid, i1, mid, i1});
  }
  pieces.insert(pieces.end(), halves.begin(), halves.end());
  const unsigned workers = std::max(worker_threads(threads, pieces.size()), 1u);
  struct Block {
    std::vector<int64_t> sums;
    std::size_t piece = 0;
  };
  // Both lists are kept per worker, so they need no lock. `waiting` holds summed blocks for which
  // S was not ready, `spare` a buffer to use again.
  std::vector<std::vector<Block>> waiting(workers);
  std::vector<std::vector<int64_t>> spare(workers);
  std::atomic<bool> failed{false};
  // The pieces do not overlap, so several threads can fill S at once. A failure only raises the
  // flag, which is read after all work has ended.
  const auto divide = [&](const Block& b) {
    const auto [i0, i1, c0, c1] = pieces[b.piece];
    if (!position_covariance_of_block(b.sums, a, n, i0, i1, c0, c1, S)) failed.store(true);
  };
  if (checkpoint) checkpoint();
  run_parallel(
      pieces.size(), workers,
      [&](std::size_t piece, unsigned worker) {
        const auto [i0, i1, c0, c1] = pieces[piece];
        // Taking the spare buffer saves an allocation per piece once S is ready. A block that has
        // to wait keeps its buffer, so memory grows until the matrix arrives.
        Block b{std::move(spare[worker]), piece};
        b.sums.assign((i1 - i0) * (c1 - c0), 0);  // first touched by its own thread
        bool added = false;
        if constexpr (std::is_same_v<T, uint8_t>) {
          added = add_position_gram_block_u8(rows, P, 0, n, i0, i1, c0, c1, b.sums);
        } else {
          added = add_position_gram_block_u16(rows, P, 0, n, i0, i1, c0, c1, b.sums);
        }
        if (!added) {
          failed.store(true);
          return;
        }
        if (!ready.load(std::memory_order_acquire)) {
          waiting[worker].push_back(std::move(b));
          return;
        }
        // The worker first clears its own backlog, then divides the new block and keeps that one's
        // buffer for its next piece.
        for (const Block& w : waiting[worker]) divide(w);
        waiting[worker].clear();
        divide(b);
        spare[worker] = std::move(b.sums);
      },
      [&](std::size_t) {
        // Looks for the matrix between pieces without blocking, so that the workers can stop
        // queueing as soon as it is done.
        take_blank(false);
        if (checkpoint) checkpoint();
      });
  // All pieces are summed by now, so there is nothing left to do but wait for S.
  take_blank(true);
  // A worker that got no further piece after S became ready still has blocks queued; each list is
  // emptied here as one item.
  run_parallel(workers, workers, [&](std::size_t w, unsigned) {
    for (const Block& b : waiting[w]) divide(b);
  });
  if (failed.load()) return RealMatrix{};
  return S;
}

template RealMatrix position_covariance_by_rectangles(std::span<const uint8_t* const>, std::size_t,
                                                      std::vector<int64_t>&, unsigned,
                                                      const Checkpoint&, std::future<RealMatrix>);
template RealMatrix position_covariance_by_rectangles(std::span<const uint16_t* const>, std::size_t,
                                                      std::vector<int64_t>&, unsigned,
                                                      const Checkpoint&, std::future<RealMatrix>);

EigenStage decompose_rows_by_positions_u8(std::span<const uint8_t* const> rows, std::size_t P,
                                          unsigned threads, int32_t requested,
                                          std::optional<double> variance_target, int32_t at_least,
                                          const Checkpoint& checkpoint, EigenChoice choice) {
  if (checkpoint) checkpoint();
  std::vector<int64_t> a;
  // The blank matrix is an argument, so its zeroing is under way before the sums begin.
  RealMatrix S = position_covariance_by_rectangles(rows, P, a, threads, checkpoint,
                                                   blank_positions_matrix(P, threads));
  // 128.0 has to equal the offset used for 8-bit samples in position_covariance_by_rectangles,
  // because `a` was summed against it.
  return decompose_offset_positions(std::move(S), rows, P, std::span<const int64_t>(a), 128.0,
                                    threads, requested, variance_target, at_least, checkpoint,
                                    choice);
}

// S, `a` and `offset` must come from these same rows. The row pointers are read again after the
// solve, so the samples must outlive the call.
template <class T>
EigenStage decompose_offset_positions(RealMatrix S, std::span<const T* const> rows, std::size_t P,
                                      std::span<const int64_t> a, double offset, unsigned threads,
                                      int32_t requested, std::optional<double> variance_target,
                                      int32_t at_least, const Checkpoint& checkpoint,
                                      EigenChoice choice) {
  EigenStage stage = decompose_through_positions(
      std::move(S), rows.size(),
      [&](const RealMatrix& U) {
        if (checkpoint) checkpoint();
        return offset_frame_weights(rows, P, a, offset, U, threads);
      },
      threads, requested, variance_target, at_least, choice);
  if (checkpoint) checkpoint();
  return stage;
}

template EigenStage decompose_offset_positions(RealMatrix, std::span<const uint8_t* const>,
                                               std::size_t, std::span<const int64_t>, double,
                                               unsigned, int32_t, std::optional<double>, int32_t,
                                               const Checkpoint&, EigenChoice);
template EigenStage decompose_offset_positions(RealMatrix, std::span<const uint16_t* const>,
                                               std::size_t, std::span<const int64_t>, double,
                                               unsigned, int32_t, std::optional<double>, int32_t,
                                               const Checkpoint&, EigenChoice);

// The limit is the number of vectors the stage holds, not its longer list of eigenvalues, so the
// count can be used directly to index them.
int32_t choose_components(const EigenStage& eigen, int32_t requested,
                          std::optional<double> variance_target) {
  return choose_count(eigen.eigenvalues, eigen.sorted_eigenvectors.rows, requested,
                      variance_target);
}

// Without a target this is `requested`, clipped to what is available. With one it is the smallest
// count whose share of the variance reaches the target: for 6, 3, 1 and 0.8 the sum must reach 8,
// 6 is short, 9 is enough, so 2. The eigenvalues must come in descending order.
int32_t choose_count(std::span<const double> eigenvalues, std::size_t available, int32_t requested,
                     std::optional<double> variance_target) {
  if (!variance_target) {
    if (requested <= 0) return 0;
    return static_cast<int32_t>(std::min<std::size_t>(static_cast<std::size_t>(requested),
                                                      std::min<std::size_t>(available, INT32_MAX)));
  }
  const double target = *variance_target;
  // Written as a negation so that a NaN target also gives 0.
  if (!(target > 0.0) || available == 0) return 0;
  double total = 0.0;
  for (double v : eigenvalues) total += as_variance(v);
  // With no variance at all every share is undefined; one component is kept so that a positive
  // target still yields a result.
  if (!(total > 0.0)) return 1;
  // The running sum repeats the total's own additions, so a target of 1 is reached exactly
  // at the last eigenvalue.
  double running = 0.0;
  std::size_t m = 0;
  // A target above 1 is never reached, and the loop then stops at the last value or at
  // `available`, whichever comes first.
  while (m < eigenvalues.size() && m < available && running < target * total) {
    running += as_variance(eigenvalues[m]);
    ++m;
  }
  return static_cast<int32_t>(std::min<std::size_t>(m, INT32_MAX));
}

// The vectors are stored as rows in descending order, so the first m are one contiguous copy. A
// negative m gives no rows, and an m beyond those held gives all of them.
RealMatrix leading_eigenvectors(const EigenStage& eigen, int32_t m) {
  const RealMatrix& sorted = eigen.sorted_eigenvectors;
  const std::size_t rows = std::min(static_cast<std::size_t>(std::max(m, 0)), sorted.rows);
  RealMatrix E(rows, sorted.cols);
  std::copy_n(sorted.data.begin(), rows * sorted.cols, E.data.begin());
  return E;
}

}  // namespace pca::detail
