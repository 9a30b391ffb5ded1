/*
 * Runs the main steps of the analysis (position means, covariance, eigen decomposition,
 * projection) on frames of 8-bit, 16-bit or float samples, choosing the typed code at run time
 * from the type tag in TypedPages. Frames are rows and positions are columns throughout. The
 * decomposition only reads the frames and yields the leading vectors; the projection multiplies
 * the frames by them and gives the frames' memory back as it goes, so it has to be the last step
 * that uses them. Work is split into parts over the positions or bands over matrix rows, and a
 * failure noted by a worker becomes std::bad_alloc once the parallel run is over.
 */
#include "pipeline/typed_stage.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <type_traits>

#include "analysis/exact_gram.h"
#include "analysis/gram.h"
#include "analysis/raw_projection.h"
#include "common/parallel.h"
#include "pipeline/schedule.h"

namespace pca::detail {
namespace {

// The pages of sample type T, const or not as the frames are.
template <class T, class Frames>
auto& pages_of(Frames& f) {
  if constexpr (std::is_same_v<T, uint8_t>) {
    return f.u8;
  } else if constexpr (std::is_same_v<T, uint16_t>) {
    return f.u16;
  } else {
    return f.f32;
  }
}

// Calls fn with a value of the frames' sample type.
template <class Fn>
decltype(auto) with_type(SampleType t, Fn&& fn) {
  // The zero handed to fn only carries the type: callers read decltype(v) and ignore the value.
  // All three calls must return the same type, since a single return type is deduced for the
  // function.
  switch (t) {
    case SampleType::u16:
      return fn(uint16_t{});
    case SampleType::f32:
      return fn(float{});
    case SampleType::u8:
      break;
  }
  return fn(uint8_t{});
}

// The pointers lead into the buffer's own memory, so they hold only while that buffer is neither
// replaced nor destroyed.
template <class T>
std::vector<const T*> row_pointers(const PageBuffer<T>& pages) {
  std::vector<const T*> rows(pages.rows());
  for (std::size_t j = 0; j < rows.size(); ++j) rows[j] = pages.row(j);
  return rows;
}

using schedule::share;

std::size_t partitions(std::size_t n, std::size_t P) { return schedule::gram_partials(n, P); }

// Adds positions q0 to q1 into rows i0 to i1 of g. False means failure, which covariance_of
// reports as std::bad_alloc. Float frames take the other branch there and do not reach this.
template <class T>
bool add_exact_rows(std::span<const T* const> rows, std::size_t P, std::size_t q0, std::size_t q1,
                    std::size_t i0, std::size_t i1, ExactGram& g) {
  if constexpr (std::is_same_v<T, uint8_t>) {
    return add_exact_gram_rows_u8(rows, P, q0, q1, i0, i1, g);
  } else {
    return add_exact_gram_rows_u16(rows, P, q0, q1, i0, i1, g);
  }
}

template <class T>
RealMatrix covariance_of(const PageBuffer<T>& frames, unsigned threads) {
  const std::size_t n = frames.rows(), P = frames.cols();
  // With no frames or no positions there is nothing to split, but the result keeps the n x n
  // shape.
  if (n == 0) return RealMatrix(0, 0);
  if (P == 0) return RealMatrix(n, n);
  const std::vector<const T*> rows = row_pointers(frames);
  // The partition depends on n and P alone.
  const std::size_t parts = partitions(n, P);
  const SerialBlas serial;
  if constexpr (std::is_same_v<T, float>) {
    // Each partial sum calls BLAS on one thread, the partials side by side.
    const unsigned workers = blas_calling_threads(threads, parts);
    // Each part has its own matrix, and they are added below in the order of the parts, not of
    // completion. Floating-point sums depend on their order, so this keeps thread timing out of
    // the result.
    std::vector<RealMatrix> partial(parts);
    run_parallel(parts, workers, [&](std::size_t part, unsigned) {
      const auto [q0, q1] = share(P, parts, part);
      partial[part] = covariance_part_f32(rows, P, q0, q1);
    });
    RealMatrix C = std::move(partial[0]);
    // A partial that is not n rows high stands for a failed part.
    if (C.rows != n) throw std::bad_alloc();
    for (std::size_t part = 1; part < parts; ++part) {
      const RealMatrix& add = partial[part];
      if (add.rows != n) throw std::bad_alloc();
      for (std::size_t i = 0; i < n; ++i) {
        // Only the upper triangle is summed; the lower one is filled from it after the last part.
        for (std::size_t j = i; j < n; ++j) C.at(i, j) += add.at(i, j);
      }
      partial[part] = RealMatrix{};
    }
    mirror_upper_to_lower(C);
    return C;
  } else {
    // Pieces of about equal work, one band of rows of one partial sum each, taken by
    // whichever thread is free.
    const std::vector<std::size_t> bands = gram_band_bounds(n, schedule::gram_bands(n, parts));
    // Piece w is part w / band_count and band w % band_count: with 3 bands, piece 7 is band 1 of
    // part 2. Pieces of one part add into the same ExactGram at the same time, so each must keep
    // to the rows of its own band.
    const std::size_t band_count = bands.size() - 1, pieces = parts * band_count;
    std::vector<ExactGram> partial(parts);
    for (ExactGram& g : partial) g = make_exact_gram(n);
    std::atomic<bool> failed{false};
    run_parallel(pieces, blas_calling_threads(threads, pieces), [&](std::size_t w, unsigned) {
      const std::size_t part = w / band_count, band = w % band_count;
      const auto [q0, q1] = share(P, parts, part);
      if (!add_exact_rows<T>(rows, P, q0, q1, bands[band], bands[band + 1], partial[part])) {
        failed.store(true);
      }
    });
    if (failed.load()) throw std::bad_alloc();
    ExactGram total;
    // The sums are integers, so the order of adding does not matter. Each partial is freed as soon
    // as it is added, which lowers the memory held.
    for (ExactGram& part : partial) {
      combine(total, part);
      part = ExactGram{};
    }
    return covariance_from_gram(total);
  }
}

template <class T>
bool project_part(const RealMatrix& E, std::span<const T* const> rows, std::size_t P,
                  std::size_t q0, std::size_t q1, float* out, std::size_t stride) {
  if constexpr (std::is_same_v<T, uint8_t>) {
    return project_raw_u8(E, rows, P, q0, q1, out, stride);
  } else if constexpr (std::is_same_v<T, uint16_t>) {
    return project_raw_u16(E, rows, P, q0, q1, out, stride);
  } else {
    return project_raw_f32(E, rows, P, q0, q1, out, stride);
  }
}

// Projects the frames on the rows of E, block by block of positions, and consumes the frames: the
// buffer is empty on return, also when E does not fit the frames and the result is empty.
template <class T>
PageBuffer<float> project_of(PageBuffer<T>& frames, const RealMatrix& E, unsigned threads,
                             std::size_t release_bytes) {
  const std::size_t n = frames.rows(), P = frames.cols(), m = E.rows;
  if (m == 0 || P == 0 || n == 0 || E.cols != n) {
    frames = PageBuffer<T>{};
    return PageBuffer<float>{};
  }
  PageBuffer<float> components(m, P);
  const std::vector<const T*> rows = row_pointers(frames);
  const std::size_t B = std::min(schedule::projection_block_positions(n, 0), P);
  // Rounded up, so the last block may be short: P = 1000 and B = 300 give 4 blocks, the last from
  // 900 to 1000.
  const std::size_t blocks = (P + B - 1) / B;
  std::vector<std::atomic<bool>> done(blocks);
  std::atomic<bool> failed{false};
  // Columns below a position that every block before it has passed are not read again: they
  // go back in steps of about release_bytes of frames, a page before the last step's end
  // taken again (only whole pages go back).
  const std::size_t step = std::max<std::size_t>(release_bytes / (n * sizeof(T)), 1);
  // Counted in samples, not bytes, to match column numbers: a 4096-byte page holds 2048 16-bit
  // samples.
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) / sizeof(T);
  std::size_t prefix = 0, released = 0;
  const SerialBlas serial;
  run_parallel(
      blocks, blas_calling_threads(threads, blocks),
      [&](std::size_t b, unsigned) {
        const std::size_t q0 = b * B, q1 = std::min(P, q0 + B);
        // The output starts at column q0 of the first component, with P floats from one component
        // to the next. Blocks cover separate columns, so the workers need no lock.
        if (!project_part<T>(E, rows, P, q0, q1, components.row(0) + q0, P)) failed = true;
        // Pairs with the acquire load below: a block seen as done has finished reading its
        // columns, so they can be released.
        done[b].store(true, std::memory_order_release);
      },
      [&](std::size_t) {
        while (prefix < blocks && done[prefix].load(std::memory_order_acquire)) ++prefix;
        const std::size_t q = std::min(P, prefix * B);
        // Blocks may finish out of order, but only the unbroken run of done blocks from the start
        // counts. With B = 300, P = 1300 and a step of 1000, the first release comes at q = 1200;
        // the last 100 columns are less than a step and go because q has reached P.
        if (q - released >= step || (q == P && released < P)) {
          frames.release_columns(released > page ? released - page : 0, q);
          released = q;
        }
      });
  // The row pointers are dead from here on. The frames are dropped before the check, so they are
  // gone on failure too.
  frames = PageBuffer<T>{};
  if (failed) throw std::bad_alloc();
  return components;
}

// H = X'ᵀ·X' (P x P, upper triangle) of 16-bit frames, x' = x - 32768, and a_q = sum_j x'_jq:
// exact integer sums (|x'_jq·x'_jr| <= 2^30), so neither the split over bands of H nor the
// rounds over runs of frames (the checkpoint between them) change a bit.
ExactGram position_gram_u16(std::span<const uint16_t* const> rows, std::size_t P,
                            std::vector<int64_t>& a, unsigned threads,
                            const Checkpoint& checkpoint) {
  const std::size_t n = rows.size();
  // An entry is a sum of n products of at most 2^30 each, so 64 bits hold it for any n below 2^33.
  ExactGram h = make_exact_gram(P);
  a.assign(P, 0);
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t q = 0; q < P; ++q) a[q] += int64_t{rows[j][q]} - 32768;
  }
  // Bands of rows of about equal work: row q holds P - q entries.
  const std::size_t bands = std::max<std::size_t>(std::min<std::size_t>(P / 16, 64), 1);
  // A band closes at the first row where the area so far reaches its share of the triangle. For P
  // = 64 there are 4 bands and 2080 entries, 520 a band: the bounds become 0, 9, 19, 33 and 64,
  // with few of the long rows at the top and many short ones at the end.
  std::vector<std::size_t> bounds{0};
  const std::size_t total = P * (P + 1) / 2;
  std::size_t area = 0;
  for (std::size_t q = 0; q < P && bounds.size() < bands; ++q) {
    area += P - q;
    if (area * bands >= total * bounds.size()) bounds.push_back(q + 1);
  }
  if (bounds.back() != P) bounds.push_back(P);
  const std::size_t pieces = bounds.size() - 1;
  constexpr std::size_t kRounds = 64;
  // At most 64 rounds, and no more than there are frames. Each round starts where the one before
  // ended, so every frame is added once: for n = 100 the first rounds take frames 0 to 1, then 1
  // to 3.
  const std::size_t rounds = std::max<std::size_t>(1, std::min(n, kRounds));
  for (std::size_t round = 0; round < rounds; ++round) {
    if (checkpoint) checkpoint();
    const std::size_t j0 = n * round / rounds, j1 = n * (round + 1) / rounds;
    run_parallel(pieces, worker_threads(threads, pieces), [&](std::size_t band, unsigned) {
      // Each band converts the frames into its own scratch row and writes only its own rows of h,
      // so the bands share nothing they write.
      std::vector<int64_t> x(P);
      for (std::size_t j = j0; j < j1; ++j) {
        for (std::size_t q = 0; q < P; ++q) x[q] = int64_t{rows[j][q]} - 32768;
        for (std::size_t q = bounds[band]; q < bounds[band + 1]; ++q) {
          int64_t* dst = h.upper.data() + q * P;
          const int64_t xq = x[q];
          for (std::size_t r = q; r < P; ++r) dst[r] += xq * x[r];
        }
      }
    });
  }
  if (checkpoint) checkpoint();
  return h;
}

EigenStage by_positions_u16(const PageBuffer<uint16_t>& frames, unsigned threads, int32_t requested,
                            std::optional<double> variance_target, int32_t at_least) {
  const std::vector<const uint16_t*> rows = row_pointers(frames);
  return decompose_rows_by_positions_u16(rows, frames.cols(), threads, requested, variance_target,
                                         at_least);
}

EigenStage by_positions_f32(const PageBuffer<float>& frames, unsigned threads, int32_t requested,
                            std::optional<double> variance_target, int32_t at_least) {
  const std::size_t n = frames.rows(), P = frames.cols();
  const std::vector<double> mean = position_means(frames, threads);
  // Fills out with count frames from j0 on, P doubles per frame, each sample less its position's
  // mean. It refers to the local mean and to frames, so it must not outlive this call.
  const FrameDeviations deviations = [&](std::size_t j0, std::size_t count, double* out) {
    for (std::size_t r = 0; r < count; ++r) {
      const float* src = frames.row(j0 + r);
      double* dst = out + r * P;
      for (std::size_t q = 0; q < P; ++q) dst[q] = static_cast<double>(src[q]) - mean[q];
    }
  };
  return decompose_deviations_by_positions(n, P, deviations, threads, requested, variance_target,
                                           at_least);
}

}  // namespace

// Sums the products between positions, turns them into the P x P covariance and decomposes that.
// The samples were offset by 32768 in both h and a, so the same offset goes along with the rows to
// the last step.
EigenStage decompose_rows_by_positions_u16(std::span<const uint16_t* const> rows, std::size_t P,
                                           unsigned threads, int32_t requested,
                                           std::optional<double> variance_target, int32_t at_least,
                                           const Checkpoint& checkpoint) {
  const std::size_t n = rows.size();
  std::vector<int64_t> a;
  ExactGram h = position_gram_u16(rows, P, a, threads, checkpoint);
  RealMatrix S = position_covariance_from_gram(h, a, n);
  // Freed before the decomposition, as it holds P x P 64-bit values that are no longer needed; a
  // is still used.
  h = ExactGram{};
  return decompose_offset_positions(std::move(S), rows, P, std::span<const int64_t>(a), 32768.0,
                                    threads, requested, variance_target, at_least, checkpoint);
}

// Only the buffer of type t gets its size; the other two stay empty. Code that reads a buffer must
// therefore go by type, as rows() and cols() do.
TypedPages::TypedPages(SampleType t, std::size_t rows, std::size_t cols) : type(t) {
  with_type(t, [&](auto v) {
    pages_of<decltype(v)>(*this) = PageBuffer<decltype(v)>(rows, cols);
    return 0;
  });
}

std::size_t TypedPages::rows() const {
  return with_type(type, [&](auto v) { return pages_of<decltype(v)>(*this).rows(); });
}

std::size_t TypedPages::cols() const {
  return with_type(type, [&](auto v) { return pages_of<decltype(v)>(*this).cols(); });
}

std::vector<double> typed_position_means(const TypedPages& frames, unsigned threads) {
  return with_type(frames.type,
                   [&](auto v) { return position_means(pages_of<decltype(v)>(frames), threads); });
}

RealMatrix typed_covariance(const TypedPages& frames, unsigned threads) {
  return with_type(frames.type,
                   [&](auto v) { return covariance_of(pages_of<decltype(v)>(frames), threads); });
}

// Decomposes either the P x P covariance of the positions or the n x n covariance of the frames,
// as decompose_by_positions decides from the sizes, the larger of requested and at_least, and the
// variance target. The frames are left as they were, ready for the projection.
EigenStage typed_decompose(const TypedPages& frames, unsigned threads, int32_t requested,
                           std::optional<double> variance_target, int32_t at_least) {
  const std::size_t n = frames.rows(), P = frames.cols();
  if (decompose_by_positions(n, P, std::max(requested, at_least), variance_target)) {
    switch (frames.type) {
      case SampleType::u8:
        return decompose_leading_by_positions(frames.u8, threads, requested, variance_target,
                                              at_least);
      case SampleType::u16:
        return by_positions_u16(frames.u16, threads, requested, variance_target, at_least);
      case SampleType::f32:
        return by_positions_f32(frames.f32, threads, requested, variance_target, at_least);
    }
  }
  // 8-bit frames go through covariance_exact here, not through covariance_of as in
  // typed_covariance.
  if (frames.type == SampleType::u8) {
    return decompose_leading(covariance_exact(frames.u8, threads), requested, variance_target,
                             at_least);
  }
  return decompose_leading(typed_covariance(frames, threads), requested, variance_target, at_least);
}

// Empties the frames' buffer while type keeps its value. About release_bytes of frames go back at
// a time: a smaller value frees memory sooner, with more release calls.
PageBuffer<float> typed_project_releasing(TypedPages& frames, const RealMatrix& E, unsigned threads,
                                          std::size_t release_bytes) {
  return with_type(frames.type, [&](auto v) {
    return project_of(pages_of<decltype(v)>(frames), E, threads, release_bytes);
  });
}

}  // namespace pca::detail
