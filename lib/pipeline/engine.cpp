#include "pipeline/engine.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <limits>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

#include "analysis/exact_gram.h"
#include "analysis/gram.h"
#include "analysis/raw_projection.h"
#include "common/byte_io.h"
#include "common/parallel.h"
#include "pipeline/memory_ceiling.h"
#include "pipeline/stack_pca.h"

namespace pca::detail {
namespace {

using schedule::block_count;
using schedule::share;

// The pages of sample type T, const or not as the frames are.
template <class T, class Frames>
auto& pages_of(Frames& f) {
  if constexpr (std::is_same_v<T, uint8_t>) {
    return f.u8;
  } else if constexpr (std::is_same_v<T, uint16_t>) {
    return f.u16;
  } else if constexpr (std::is_same_v<T, float>) {
    return f.f32;
  } else {
    return f.f64;
  }
}

// Calls fn with a value of the frames' sample type.
template <class Fn>
decltype(auto) with_type(SampleType t, Fn&& fn) {
  switch (t) {
    case SampleType::u16:
      return fn(uint16_t{});
    case SampleType::f32:
      return fn(float{});
    case SampleType::f64:
      return fn(double{});
    default:  // pages hold 8, 16, 32-bit float and double samples only (the readers' types)
      break;
  }
  return fn(uint8_t{});
}

template <class T>
std::vector<const T*> row_pointers(const PageBuffer<T>& pages) {
  std::vector<const T*> rows(pages.rows());
  for (std::size_t j = 0; j < rows.size(); ++j) rows[j] = pages.row(j);
  return rows;
}

// ---- The samples ------------------------------------------------------------------------

// A sample stored as `stored` at p, as the kernels of type T read it.
template <class T>
T kernel_value(const unsigned char* p, SampleType stored) {
  if constexpr (std::is_same_v<T, uint16_t>) {
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    // Signed 16-bit samples offset by 32768: the sign bit flipped.
    return stored == SampleType::i16 ? static_cast<uint16_t>(v ^ 0x8000U) : v;
  } else {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
}

// Row pointers to the samples of positions [q0, q1) of every frame, as the kernels take them
// (their own positions [local_q0, local_q0 + q1 - q0) of rows of local_P): the samples
// themselves when in place, otherwise gathered into `buffer`.
template <class T>
void rows_for(const FrameSamples& s, std::size_t q0, std::size_t q1, std::vector<T>& buffer,
              std::vector<const T*>& rows, std::size_t& local_q0, std::size_t& local_P) {
  rows.resize(s.n);
  if (s.in_place()) {
    for (std::size_t j = 0; j < s.n; ++j) rows[j] = static_cast<const T*>(s.rows[j]);
    local_q0 = q0;
    local_P = s.P;
    return;
  }
  const std::size_t len = q1 - q0;
  buffer.resize(s.n * len);
  const std::ptrdiff_t* offsets = s.offsets.data() + q0;
  for (std::size_t j = 0; j < s.n; ++j) {
    const unsigned char* frame = s.first + static_cast<std::ptrdiff_t>(j) * s.frame_stride;
    T* dst = buffer.data() + j * len;
    for (std::size_t c = 0; c < len; ++c) dst[c] = kernel_value<T>(frame + offsets[c], s.stored);
    rows[j] = dst;
  }
  local_q0 = 0;
  local_P = len;
}

// Calls fn with a value of the kernels' sample type.
template <class Fn>
decltype(auto) with_kernel_type(SampleType t, Fn&& fn) {
  if (t == SampleType::u16) return fn(uint16_t{});
  if (t == SampleType::f32) return fn(float{});
  return fn(uint8_t{});
}

// Positions gathered at a time by the exact sums of strided samples.
constexpr std::size_t kGatherPositions = 4096;

// ---- The covariance ----------------------------------------------------------------------

// total = the sum of the partial sums made (each handed back once added); an error if any
// failed.
ExactGram sum_of_partials(std::vector<ExactGram>& partial, bool failed) {
  if (failed) throw std::bad_alloc();
  ExactGram total;
  for (ExactGram& part : partial) {
    if (part.n == 0 && part.upper.empty()) continue;  // a worker that took no piece
    if (total.n == 0 && total.upper.empty()) {
      total = std::move(part);  // the first as it is, not a copy
    } else {
      combine(total, part);
    }
    part = ExactGram{};
  }
  if (total.error != 0) throw std::bad_alloc();
  return total;
}

// The exact Gram of samples in place when every thread can have a partial sum of its own
// (`workers` within what the memory allows): pieces of the positions, all rows each, taken
// by whichever thread is free and added into that thread's own sum. The frames are read and
// packed once, as on one thread.
template <class T>
ExactGram gram_by_workers(std::span<const T* const> rows, std::size_t P, unsigned workers,
                          const Checkpoint& checkpoint) {
  const std::size_t n = rows.size();
  // Pieces of whole blocks of the kernel (8-bit frames; the 16-bit kernel's are of the same
  // size), about eight a thread.
  constexpr std::size_t kPiecesPerWorker = 8;
  const std::size_t block = exact_gram_block_positions(n);
  const std::size_t blocks = std::max<std::size_t>(block_count(P, block), 1);
  const std::size_t per_piece =
      std::max<std::size_t>(blocks / (std::size_t{workers} * kPiecesPerWorker), 1) * block;
  const std::size_t pieces = block_count(P, per_piece);
  const unsigned used = worker_threads(workers, pieces);
  std::vector<ExactGram> partial(used);
  std::atomic<bool> failed{false};
  run_parallel(
      pieces, used,
      [&](std::size_t piece, unsigned worker) {
        ExactGram& g = partial[worker];
        if (g.upper.empty()) g = make_exact_gram(n);  // first touched by its own thread
        const std::size_t q0 = piece * per_piece, q1 = std::min(P, q0 + per_piece);
        bool ok = false;
        if constexpr (std::is_same_v<T, uint8_t>) {
          ok = add_exact_gram_rows_u8(rows, P, q0, q1, 0, n, g);
        } else {
          ok = add_exact_gram_rows_u16(rows, P, q0, q1, 0, n, g);
        }
        if (!ok) failed.store(true);
      },
      [&](std::size_t) {
        if (checkpoint) checkpoint();
      });
  return sum_of_partials(partial, failed.load());
}

// The pair kernel packs rows in groups of eight: tiles cut there pad no rows.
constexpr std::size_t kPairGroupRows = 8;

// Equal cuts of n rows into `tiles` groups at multiples of the pair kernel's group of rows.
std::vector<std::size_t> tile_bounds(std::size_t n, std::size_t tiles) {
  std::vector<std::size_t> b(tiles + 1, n);
  for (std::size_t k = 0; k < tiles; ++k) {
    b[k] = std::min(n, (n * k / tiles + kPairGroupRows / 2) / kPairGroupRows * kPairGroupRows);
  }
  return b;
}

// The least time (in units of the whole sum on one thread) of `parts` partial sums cut into
// tiles on `workers` threads, and in `groups` the cut that gives it: t groups of rows, t = 1
// (one tile, all rows) or even, so that the t·(t - 1)/2 rectangles and the t triangles on the
// diagonal, paired, make t²/2 pieces of equal work. Fewer groups read and pack the frames
// fewer times (each piece packs its 2n/t rows, about kPackCost multiply-adds' time a value,
// for n²/t² multiply-adds); more of them share the work out more evenly.
double gram_tile_time(std::size_t n, std::size_t parts, unsigned workers, std::size_t& groups) {
  constexpr double kPackCost = 8.0;
  constexpr std::size_t kMaxGroups = 32, kMinGroupRows = 24;
  std::size_t best = 1;
  double best_time = 0.0;
  for (std::size_t t = 1; t <= kMaxGroups; t = t == 1 ? 2 : t + 2) {
    if (t > 1 && n / t < kMinGroupRows) break;
    const std::size_t pieces = parts * (t == 1 ? 1 : t * t / 2);
    // Rounds of pieces the threads take one after the other: a whole count.
    const std::size_t rounds_taken = (pieces + workers - 1) / workers;
    const auto rounds = static_cast<double>(rounds_taken);
    const double time = rounds / static_cast<double>(pieces) *
                        (1.0 + kPackCost * 2.0 * static_cast<double>(t) / static_cast<double>(n));
    if (t == 1 || time < best_time) {
      best = t;
      best_time = time;
    }
  }
  groups = best;
  return best_time;
}

// The partial sums (1 or all `parts` the memory allows) and groups of rows of the tiles:
// one partial sum unless more are clearly faster, as one needs no zeroing and adding up of
// others (n² entries each).
std::pair<std::size_t, std::size_t> gram_tile_split(std::size_t n, std::size_t parts,
                                                    unsigned workers) {
  constexpr double kClearly = 0.97;
  std::size_t one = 1, many = 1;
  const double one_time = gram_tile_time(n, 1, workers, one);
  if (parts <= 1) return {1, one};
  const double many_time = gram_tile_time(n, parts, workers, many);
  if (many_time < kClearly * one_time) return {parts, many};
  return {1, one};
}

// The exact Gram of 8- or 16-bit samples in place when the threads outnumber the partial sums
// the memory allows: each partial sum over a share of the positions in tiles of its triangle
// (gram_tile_split), each piece reading only the rows of its tiles.
template <class T>
ExactGram gram_by_tiles(std::span<const T* const> rows, std::size_t P, std::size_t parts,
                        unsigned workers, const Checkpoint& checkpoint) {
  const std::size_t n = rows.size();
  const auto [used_parts, t] = gram_tile_split(n, parts, workers);
  parts = used_parts;
  const std::vector<std::size_t> b = tile_bounds(n, t);
  // A piece: up to two rectangles (rows [i0, i1) x columns [j0, j1)).
  struct Rect {
    std::size_t i0, i1, j0, j1;
  };
  std::vector<std::array<Rect, 2>> tiles;
  const Rect none{0, 0, 0, 0};
  if (t == 1) {
    tiles.push_back({Rect{0, n, 0, n}, none});
  } else {
    for (std::size_t a = 0; a < t; ++a) {
      for (std::size_t c = a + 1; c < t; ++c)
        tiles.push_back({Rect{b[a], b[a + 1], b[c], b[c + 1]}, none});
    }
    for (std::size_t a = 0; a < t / 2; ++a) {
      const std::size_t z = t - 1 - a;
      tiles.push_back({Rect{b[a], b[a + 1], b[a], b[a + 1]}, Rect{b[z], b[z + 1], b[z], b[z + 1]}});
    }
  }
  const std::size_t pieces = parts * tiles.size();
  std::vector<ExactGram> partial(parts);
  run_parallel(parts, worker_threads(workers, parts),
               [&](std::size_t part, unsigned) { partial[part] = make_exact_gram(n); });
  std::atomic<bool> failed{false};
  run_parallel(
      pieces, worker_threads(workers, pieces),
      [&](std::size_t w, unsigned) {
        const std::size_t part = w % parts;
        const auto [q0, q1] = share(P, parts, part);
        for (const Rect& r : tiles[w / parts]) {
          if (r.i0 == r.i1) continue;
          bool ok = false;
          if constexpr (std::is_same_v<T, uint8_t>) {
            ok = add_exact_gram_tile_u8(rows, P, q0, q1, r.i0, r.i1, r.j0, r.j1, partial[part]);
          } else {
            ok = add_exact_gram_tile_u16(rows, P, q0, q1, r.i0, r.i1, r.j0, r.j1, partial[part]);
          }
          if (!ok) failed.store(true);
        }
      },
      [&](std::size_t) {
        if (checkpoint) checkpoint();
      });
  return sum_of_partials(partial, failed.load());
}

// The exact n x n Gram of 8-bit or 16-bit samples over a partition of the positions, each
// partial sum in bands of rows of about equal work taken by whichever thread is free; samples
// in place with no split asked for go as gram_by_workers or (with AVX2) gram_by_tiles share
// them out.
template <class T>
ExactGram exact_gram_of(const FrameSamples& s, unsigned threads, const Checkpoint& checkpoint,
                        GramSplit split) {
  const std::size_t n = s.n, P = s.P;
  std::size_t parts =
      std::min(split.partials != 0 ? split.partials : schedule::gram_partials(n, P), P);
  if (split.partials == 0 && split.bands == 0 && s.in_place()) {
    std::vector<const T*> rows(n);
    for (std::size_t j = 0; j < n; ++j) rows[j] = static_cast<const T*>(s.rows[j]);
    const unsigned workers = thread_count(threads);
    if (workers <= parts) return gram_by_workers<T>(rows, P, workers, checkpoint);
    if (gram_avx2_available()) return gram_by_tiles<T>(rows, P, parts, workers, checkpoint);
  }
  // On one thread more partial sums would only be zeroed and added (the sums are exact: the
  // split changes no bit).
  if (split.partials == 0 && worker_threads(threads, parts) == 1) parts = 1;
  const std::vector<std::size_t> bands =
      gram_band_bounds(n, split.bands != 0 ? split.bands : schedule::gram_bands(n, parts));
  const std::size_t band_count = bands.size() - 1, pieces = parts * band_count;
  // The partial sums are zeroed side by side: their pages are first touched then.
  std::vector<ExactGram> partial(parts);
  run_parallel(parts, worker_threads(threads, parts),
               [&](std::size_t part, unsigned) { partial[part] = make_exact_gram(n); });
  std::atomic<bool> failed{false};
  const auto add = [](std::span<const T* const> rows, std::size_t cols, std::size_t q0,
                      std::size_t q1, std::size_t b0, std::size_t b1, ExactGram& g) {
    if constexpr (std::is_same_v<T, uint8_t>) {
      return add_exact_gram_rows_u8(rows, cols, q0, q1, b0, b1, g);
    } else {
      return add_exact_gram_rows_u16(rows, cols, q0, q1, b0, b1, g);
    }
  };
  // The integer kernels call no BLAS.
  run_parallel(
      pieces, worker_threads(threads, pieces),
      [&](std::size_t w, unsigned) {
        const std::size_t part = w / band_count, band = w % band_count;
        const auto [q0, q1] = share(P, parts, part);
        std::vector<T> buffer;
        std::vector<const T*> rows;
        const std::size_t step = s.in_place() ? q1 - q0 : kGatherPositions;
        for (std::size_t c0 = q0; c0 < q1; c0 += step) {
          const std::size_t c1 = std::min(q1, c0 + step);
          std::size_t local_q0 = 0, local_P = 0;
          rows_for<T>(s, c0, c1, buffer, rows, local_q0, local_P);
          if (!add(rows, local_P, local_q0, local_q0 + (c1 - c0), bands[band], bands[band + 1],
                   partial[part])) {
            failed.store(true);
          }
        }
      },
      [&](std::size_t) {
        if (checkpoint) checkpoint();
      });
  if (failed.load()) throw std::bad_alloc();
  // The first partial becomes the total; the others are added to it.
  ExactGram total = std::move(partial.front());
  for (std::size_t k = 1; k < parts; ++k) {
    combine(total, partial[k]);
    partial[k] = ExactGram{};
  }
  if (total.error != 0) throw std::bad_alloc();
  return total;
}

// Float samples: double sums, each partial sum over a share of the positions on one BLAS
// thread, the partials side by side and added in order. Strided samples are gathered in
// pieces that start where the kernel's own blocks start, so they give the same bits.
RealMatrix float_covariance(const FrameSamples& s, unsigned threads, const Checkpoint& checkpoint) {
  const std::size_t n = s.n, P = s.P;
  const std::size_t parts = schedule::gram_partials(n, P);
  const unsigned workers = blas_calling_threads(threads, parts);
  // One kernel block at a time: the gathered samples take no more than the kernel's own block.
  const std::size_t step = covariance_f32_block_positions(n);
  std::vector<RealMatrix> partial(parts);
  std::atomic<bool> failed{false};
  run_parallel(
      parts, workers,
      [&](std::size_t part, unsigned) {
        const auto [q0, q1] = share(P, parts, part);
        RealMatrix C(n, n);
        std::vector<float> buffer;
        std::vector<const float*> rows;
        const std::size_t each = s.in_place() ? std::max<std::size_t>(q1 - q0, 1) : step;
        for (std::size_t c0 = q0; c0 < q1; c0 += each) {
          const std::size_t c1 = std::min(q1, c0 + each);
          std::size_t local_q0 = 0, local_P = 0;
          rows_for<float>(s, c0, c1, buffer, rows, local_q0, local_P);
          if (!add_covariance_part_f32(rows, local_P, local_q0, local_q0 + (c1 - c0), C)) {
            failed.store(true);
          }
        }
        partial[part] = std::move(C);
      },
      [&](std::size_t) {
        if (checkpoint) checkpoint();
      });
  if (failed.load()) throw std::bad_alloc();
  return add_partial_triangles(partial);
}

// The positions' covariance of float samples, from their deviations in double.
EigenStage by_positions_f32(std::span<const float* const> rows, std::size_t P,
                            std::span<const double> mean, unsigned threads, int32_t requested,
                            std::optional<double> variance_target, int32_t at_least,
                            const Checkpoint& checkpoint, EigenChoice choice) {
  const std::size_t n = rows.size();
  const FrameDeviations deviations = [&](std::size_t j0, std::size_t count, double* out) {
    for (std::size_t r = 0; r < count; ++r) {
      const float* src = rows[j0 + r];
      double* dst = out + r * P;
      for (std::size_t q = 0; q < P; ++q) dst[q] = static_cast<double>(src[q]) - mean[q];
    }
  };
  return decompose_deviations_by_positions(n, P, deviations, threads, requested, variance_target,
                                           at_least, checkpoint, choice);
}

// ---- The projection ----------------------------------------------------------------------

// One block of the projection straight from the stored samples; 8-bit frames reuse the
// worker's work space (the same values to the bit).
template <class T>
void project_block_of(const RealMatrix& E, std::span<const T* const> rows, std::size_t P,
                      std::size_t q0, std::size_t q1, float* out, std::size_t stride,
                      ProjectionScratch& scratch, std::atomic<bool>& failed) {
  bool ok = false;
  if constexpr (std::is_same_v<T, uint8_t>) {
    ok = project_raw_u8_reusing(E, rows, P, q0, q1, out, stride, scratch);
  } else if constexpr (std::is_same_v<T, uint16_t>) {
    ok = project_raw_u16(E, rows, P, q0, q1, out, stride);
  } else if constexpr (std::is_same_v<T, float>) {
    ok = project_raw_f32(E, rows, P, q0, q1, out, stride);
  }
  // Double pages are analysed through the kept positions (plan_engine), never projected here.
  if (!ok) failed.store(true);
}

// ---- The kept positions ------------------------------------------------------------------

// Frame pages of `rows` frames of `cols` samples as a stack whose rows are the frames'
// columns x and whose columns are their rows y: the stack's position x * H + y is the pages'
// column q.
StackView pages_view(const void* first_row, SampleType sample, std::size_t rows, std::size_t cols,
                     std::size_t width, std::size_t height) {
  const auto bytes = static_cast<std::ptrdiff_t>(sample_bytes(sample));
  return StackView{first_row,
                   sample,
                   rows,
                   width,
                   height,
                   static_cast<std::ptrdiff_t>(cols) * bytes,
                   static_cast<std::ptrdiff_t>(height) * bytes,
                   bytes};
}

EngineResult analyse_kept(const StackView& view, std::size_t P, Normalise normalise,
                          std::span<const std::size_t> kept, int32_t requested,
                          std::optional<double> variance_target, int32_t at_least, unsigned threads,
                          EigenChoice choice) {
  EngineResult out;
  StackEigen eigen = stack_decompose_at(view, kept, normalise, threads, requested, variance_target,
                                        at_least, choice);
  out.eigen.eigenvalues = std::move(eigen.eigenvalues);
  out.eigen.sorted_eigenvectors = std::move(eigen.leading);
  out.eigen.error = eigen.error;
  out.eigen.eigenvalue_sum = eigen.eigenvalue_sum;
  const RealMatrix& E = out.eigen.sorted_eigenvectors;
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  out.means.assign(P, std::numeric_limits<double>::quiet_NaN());
  // A failed decomposition leaves no vectors of one weight per frame: nothing to project.
  const std::size_t m = E.cols == view.frames ? E.rows : 0;
  out.components = PageBuffer<float>(m, P);
  for (std::size_t k = 0; k < m; ++k) {
    for (float& v : out.components.row_span(k)) v = kNaN;
  }
  stack_project_at(view, kept, m > 0 ? E : RealMatrix{}, normalise, threads,
                   m > 0 ? out.components.row(0) : nullptr, P, out.means.data());
  if (normalise != Normalise::none && at_least > 0) {
    StackScaling scaling = stack_scaling_at(view, kept, normalise);
    out.position_scale.assign(P, std::numeric_limits<double>::quiet_NaN());
    for (std::size_t i = 0; i < kept.size(); ++i) {
      out.means[kept[i]] = scaling.series_mean[i];
      out.position_scale[kept[i]] = scaling.series_scale[i];
    }
    out.frame_offset = std::move(scaling.frame_offset);
    out.frame_scale = std::move(scaling.frame_scale);
  }
  return out;
}

}  // namespace

// ---- TypedPages --------------------------------------------------------------------------

TypedPages::TypedPages(SampleType t, std::size_t rows, std::size_t cols) : type(t) {
  with_type(t, [&](auto v) {
    pages_of<decltype(v)>(*this) = PageBuffer<decltype(v)>(rows, cols);
    return 0;
  });
}

TypedPages::TypedPages(PageBuffer<uint8_t> pages) : type(SampleType::u8), u8(std::move(pages)) {}

std::size_t TypedPages::rows() const {
  return with_type(type, [&](auto v) { return pages_of<decltype(v)>(*this).rows(); });
}

std::size_t TypedPages::cols() const {
  return with_type(type, [&](auto v) { return pages_of<decltype(v)>(*this).cols(); });
}

// ---- The plan ----------------------------------------------------------------------------

EngineSums engine_sums(SampleType sample, Normalise normalise) {
  // Signed 16-bit samples go offset by 32768 through the 16-bit sums, exactly.
  const bool integer16 =
      sample == SampleType::u8 || sample == SampleType::u16 || sample == SampleType::i16;
  return normalise == Normalise::none && integer16 ? EngineSums::exact_integer
                                                   : EngineSums::floating;
}

EngineProblem engine_problem(std::size_t n, std::size_t analysed, int32_t requested,
                             std::optional<double> variance_target, int32_t at_least,
                             TieRule ties) {
  return decompose_by_positions(n, analysed, std::max(requested, at_least), variance_target, 0,
                                ties)
             ? EngineProblem::positions
             : EngineProblem::frames;
}

EnginePlan plan_engine(SampleType sample, std::size_t n, std::size_t P, std::size_t analysed,
                       Normalise normalise, int32_t requested,
                       std::optional<double> variance_target, int32_t at_least, TieRule ties) {
  EnginePlan plan;
  plan.analysed = analysed != 0 ? analysed : P;
  // Double pages (32-bit integers, 64-bit floats) take the stack engine's double sums.
  plan.through_kept =
      normalise != Normalise::none || plan.analysed != P || sample == SampleType::f64;
  plan.sums = engine_sums(sample, normalise);
  plan.problem = engine_problem(n, plan.analysed, requested, variance_target, at_least, ties);
  return plan;
}

namespace {

// The peaks of such a run, by content with the buffers of `threads` decoders of frames that
// are `colour` or not.
RunPeaks run_peaks_of(const RunOptions& options, std::size_t n, std::size_t width,
                      std::size_t height, std::size_t bytes, std::size_t analysed, unsigned threads,
                      bool colour) {
  std::size_t m = 0;
  if (options.variance_target) {
    m = *options.variance_target > 0.0 ? 1 : 0;
  } else if (options.components > 0) {
    m = static_cast<std::size_t>(options.components);
  }
  m = std::min(std::max(m, static_cast<std::size_t>(std::max(options.output.reconstruct, 0))), n);
  RunShape shape{bytes, analysed, options.variance_target.has_value(), options.ties};
  const std::size_t positions = width * height;
  if (options.input == FrameInput::by_content) {
    shape.decode_bytes = decode_work_bytes(std::min<std::size_t>(std::max(threads, 1U), n),
                                           positions, bytes, colour);
  }
  shape.render_bytes = render_work_bytes(options.output, positions, m);
  return run_peaks(n, width, height, m, options.output.needs_position_means(), shape);
}

}  // namespace

void describe_memory_shortage(const RunOptions& options, std::size_t n, std::size_t width,
                              std::size_t height, std::size_t bytes, std::size_t analysed,
                              unsigned threads, MemoryCeiling ceiling, RunReport& report) {
  LargestPeak largest = largest_peak(
      run_peaks_of(options, n, width, height, bytes, analysed, threads, report.colour));
  report.outcome.shortage = MemoryShortage{largest.bytes, std::move(largest.what), ceiling.bytes,
                                           std::move(ceiling.source)};
}

bool beyond_memory(const RunOptions& options, std::size_t n, std::size_t width, std::size_t height,
                   std::size_t bytes, std::size_t analysed, uint64_t ceiling, unsigned threads,
                   bool colour) {
  return exceeds(run_peaks_of(options, n, width, height, bytes, analysed, threads, colour),
                 ceiling);
}

// ---- The run -----------------------------------------------------------------------------

EngineResult run_engine(TypedPages& frames, const EngineRequest& r) {
  const std::size_t n = frames.rows(), P = frames.cols();
  const EnginePlan plan = plan_engine(frames.type, n, P, r.kept.size(), r.normalise, r.requested,
                                      r.variance_target, r.at_least, r.eigen.ties);
  const auto frames_change = [&r] {
    if (r.before_frames_change) r.before_frames_change();
  };
  if (plan.through_kept && n > 0) {
    frames_change();
    std::vector<std::size_t> every;
    if (r.kept.empty()) {
      every.resize(P);
      for (std::size_t q = 0; q < P; ++q) every[q] = q;
    }
    EngineResult out =
        preprocessed_stage(frames, r.width, r.height, r.normalise,
                           r.kept.empty() ? std::span<const std::size_t>(every) : r.kept,
                           r.requested, r.variance_target, r.at_least, r.threads, r.eigen);
    out.plan = plan;
    return out;
  }
  EngineResult out;
  out.plan = plan;
  // The covariance is released as soon as it is decomposed, and the frames while the
  // components are made, so that each step runs beside as little as possible.
  out.eigen =
      typed_decompose(frames, r.threads, r.requested, r.variance_target, r.at_least, r.eigen);
  if (r.need_means) out.means = typed_position_means(frames, r.threads);
  frames_change();
  const RealMatrix& E = out.eigen.sorted_eigenvectors;
  out.components = with_type(frames.type, [&](auto v) {
    return project_pages(pages_of<decltype(v)>(frames), E, r.block_positions, r.threads);
  });
  frames = TypedPages{};
  return out;
}

// ---- Its steps ---------------------------------------------------------------------------

std::vector<double> typed_position_means(const TypedPages& frames, unsigned threads) {
  return with_type(frames.type,
                   [&](auto v) { return position_means(pages_of<decltype(v)>(frames), threads); });
}

RealMatrix typed_covariance(const TypedPages& frames, unsigned threads) {
  if (frames.type == SampleType::f64) {
    std::vector<std::size_t> every(frames.cols());
    for (std::size_t q = 0; q < every.size(); ++q) every[q] = q;
    return stack_covariance_at(pages_view(frames.f64.row(0), SampleType::f64, frames.rows(),
                                          frames.cols(), frames.cols(), 1),
                               every, Normalise::none, threads);
  }
  return frame_covariance(samples_of(frames), threads);
}

EigenStage typed_decompose(const TypedPages& frames, unsigned threads, int32_t requested,
                           std::optional<double> variance_target, int32_t at_least,
                           EigenChoice choice) {
  const std::size_t n = frames.rows(), P = frames.cols();
  if (frames.type == SampleType::f64 && n > 0) {
    // Double pages: the kept positions' double sums over every position.
    std::vector<std::size_t> every(P);
    for (std::size_t q = 0; q < P; ++q) every[q] = q;
    StackEigen e =
        stack_decompose_at(pages_view(frames.f64.row(0), SampleType::f64, n, P, P, 1), every,
                           Normalise::none, threads, requested, variance_target, at_least, choice);
    EigenStage out;
    out.eigenvalues = std::move(e.eigenvalues);
    out.sorted_eigenvectors = std::move(e.leading);
    out.error = e.error;
    out.eigenvalue_sum = e.eigenvalue_sum;
    return out;
  }
  return decompose_samples(samples_of(frames), threads, requested, variance_target, at_least, {},
                           choice);
}

// ---- The samples the sums and the projection read ----------------------------------------

bool kernel_sample(SampleType stored) {
  return stored == SampleType::u8 || stored == SampleType::u16 || stored == SampleType::i16 ||
         stored == SampleType::f32;
}

FrameSamples samples_of(const TypedPages& frames) {
  FrameSamples s;
  s.type = s.stored = frames.type;
  s.n = frames.rows();
  s.P = frames.cols();
  s.rows.resize(s.n);
  with_type(frames.type, [&](auto v) {
    const auto& pages = pages_of<decltype(v)>(frames);
    for (std::size_t j = 0; j < s.n; ++j) s.rows[j] = pages.row(j);
    return 0;
  });
  return s;
}

RealMatrix frame_covariance(const FrameSamples& s, unsigned threads, const Checkpoint& checkpoint) {
  if (s.n == 0) return RealMatrix(0, 0);
  if (!checked_mul(s.n, s.n)) throw std::bad_alloc();
  if (s.P == 0) return RealMatrix(s.n, s.n);
  if (s.type == SampleType::f32) return float_covariance(s, threads, checkpoint);
  RealMatrix C = covariance_from_gram(exact_gram(s, threads, checkpoint), threads);
  if (C.rows != s.n) throw std::bad_alloc();
  return C;
}

ExactGram exact_gram(const FrameSamples& s, unsigned threads, const Checkpoint& checkpoint,
                     GramSplit split) {
  if (s.type == SampleType::f32) return ExactGram{};
  if (s.P == 0) return make_exact_gram(s.n);
  if (s.type == SampleType::u8) return exact_gram_of<uint8_t>(s, threads, checkpoint, split);
  return exact_gram_of<uint16_t>(s, threads, checkpoint, split);
}

RealMatrix covariance_exact(const FramePages& frames, unsigned threads, GramSplit split) {
  const std::size_t n = frames.rows();
  if (n == 0) return RealMatrix(0, 0);
  if (!checked_mul(n, n)) throw std::bad_alloc();
  if (frames.cols() == 0) return RealMatrix(n, n);
  FrameSamples s;
  s.n = n;
  s.P = frames.cols();
  s.rows.resize(n);
  for (std::size_t j = 0; j < n; ++j) s.rows[j] = frames.row(j);
  return covariance_from_gram(exact_gram(s, threads, {}, split), threads);
}

std::vector<double> frame_means(const FrameSamples& s, unsigned threads) {
  const std::size_t n = s.n, P = s.P;
  if (n == 0) return {};
  std::vector<double> mean(P, 0.0);
  constexpr std::size_t kChunk = schedule::kMeanPositions;
  const std::size_t chunks = block_count(P, kChunk);
  const double offset = s.stored == SampleType::i16 ? 32768.0 : 0.0;
  with_kernel_type(s.type, [&](auto v) {
    using T = decltype(v);
    run_parallel(chunks, worker_threads(threads, chunks), [&](std::size_t c, unsigned) {
      const std::size_t q0 = c * kChunk, cols = std::min(kChunk, P - q0);
      std::vector<T> buffer;
      std::vector<const T*> rows;
      std::size_t local_q0 = 0, local_P = 0;
      rows_for<T>(s, q0, q0 + cols, buffer, rows, local_q0, local_P);
      double* m = mean.data() + q0;
      for (std::size_t j = 0; j < n; ++j) {
        const T* src = rows[j] + local_q0;
        for (std::size_t k = 0; k < cols; ++k) m[k] += static_cast<double>(src[k]);
      }
      const auto count = static_cast<double>(n);
      for (std::size_t k = 0; k < cols; ++k) m[k] = m[k] / count - offset;
    });
    return 0;
  });
  return mean;
}

EigenStage decompose_samples(const FrameSamples& s, unsigned threads, int32_t requested,
                             std::optional<double> variance_target, int32_t at_least,
                             const Checkpoint& checkpoint, EigenChoice choice) {
  const std::size_t n = s.n, P = s.P;
  const EnginePlan plan = plan_engine(s.type, n, P, 0, Normalise::none, requested, variance_target,
                                      at_least, choice.ties);
  if (plan.problem == EngineProblem::frames) {
    return decompose_leading(frame_covariance(s, threads, checkpoint), requested, variance_target,
                             at_least, choice.ties);
  }
  if (checkpoint) checkpoint();
  // The positions' covariance reads every sample of a frame at once: strided samples are
  // gathered whole, in their order (the frames outnumber the positions here).
  return with_kernel_type(s.type, [&](auto v) {
    using T = decltype(v);
    std::vector<T> buffer;
    std::vector<const T*> rows;
    std::size_t local_q0 = 0, local_P = 0;
    rows_for<T>(s, 0, P, buffer, rows, local_q0, local_P);
    if constexpr (std::is_same_v<T, uint8_t>) {
      return decompose_rows_by_positions_u8(rows, P, threads, requested, variance_target, at_least,
                                            checkpoint, choice);
    } else if constexpr (std::is_same_v<T, uint16_t>) {
      return decompose_rows_by_positions_u16(rows, P, threads, requested, variance_target, at_least,
                                             checkpoint, choice);
    } else {
      const std::vector<double> mean = frame_means(s, threads);
      return by_positions_f32(rows, P, mean, threads, requested, variance_target, at_least,
                              checkpoint, choice);
    }
  });
}

void project_samples(const FrameSamples& s, const RealMatrix& E, std::size_t block_positions,
                     unsigned threads, float* out, std::size_t stride,
                     std::span<const std::size_t> places,
                     const std::function<void(std::size_t)>& finished_below,
                     const Checkpoint& checkpoint) {
  const std::size_t n = s.n, P = s.P, m = E.rows;
  if (m == 0 || P == 0 || n == 0 || E.cols != n) return;
  const std::size_t B = std::min(schedule::projection_block_positions(n, block_positions), P);
  const std::size_t blocks = block_count(P, B);
  const unsigned workers = blas_calling_threads(threads, blocks);
  // Blocks are handed out in position order; once every block below a position is done, no
  // position below it is read again.
  std::vector<std::atomic<bool>> done(blocks);
  std::atomic<bool> failed{false};
  std::size_t finished_prefix = 0;
  std::vector<ProjectionScratch> scratch(workers);
  with_kernel_type(s.type, [&](auto v) {
    using T = decltype(v);
    run_parallel(
        blocks, workers,
        [&](std::size_t b, unsigned worker) {
          const std::size_t q0 = b * B, q1 = std::min(P, q0 + B), len = q1 - q0;
          std::vector<T> buffer;
          std::vector<const T*> rows;
          std::size_t local_q0 = 0, local_P = 0;
          rows_for<T>(s, q0, q1, buffer, rows, local_q0, local_P);
          if (places.empty()) {
            project_block_of<T>(E, rows, local_P, local_q0, local_q0 + len, out + q0, stride,
                                scratch[worker], failed);
          } else {
            std::vector<float> values(m * len);
            project_block_of<T>(E, rows, local_P, local_q0, local_q0 + len, values.data(), len,
                                scratch[worker], failed);
            for (std::size_t k = 0; k < m; ++k) {
              for (std::size_t c = 0; c < len; ++c) {
                out[k * stride + places[q0 + c]] = values[k * len + c];
              }
            }
          }
          done[b].store(true, std::memory_order_release);
        },
        [&](std::size_t) {
          // On the calling thread, after the blocks reported so far have finished.
          const std::size_t before = finished_prefix;
          while (finished_prefix < blocks && done[finished_prefix].load(std::memory_order_acquire))
            ++finished_prefix;
          if (finished_prefix != before && finished_below) {
            finished_below(std::min(P, finished_prefix * B));
          }
          if (checkpoint) checkpoint();
        });
    return 0;
  });
  if (failed) throw std::bad_alloc();
}

EigenStage decompose_rows_by_positions_u16(std::span<const uint16_t* const> rows, std::size_t P,
                                           unsigned threads, int32_t requested,
                                           std::optional<double> variance_target, int32_t at_least,
                                           const Checkpoint& checkpoint, EigenChoice choice) {
  std::vector<int64_t> a;
  RealMatrix S = position_covariance_by_rectangles(rows, P, a, threads, checkpoint,
                                                   blank_positions_matrix(P, threads));
  if (S.rows != P) throw std::bad_alloc();  // cannot happen for whole ranges of a run's frames
  return decompose_offset_positions(std::move(S), rows, P, std::span<const int64_t>(a), 32768.0,
                                    threads, requested, variance_target, at_least, checkpoint,
                                    choice);
}

template <class T>
ColumnRelease<T>::ColumnRelease(PageBuffer<T>& frames, std::size_t release_bytes)
    : frames_(frames),
      step_(std::max<std::size_t>(
          release_bytes / (std::max<std::size_t>(frames.rows(), 1) * sizeof(T)), 1)),
      page_(static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) / sizeof(T)) {}

template <class T>
void ColumnRelease<T>::finished_below(std::size_t q) {
  if (q - released_ < step_ && q != frames_.cols()) return;
  // Only whole pages go back, so the last one a step covered in part is taken again with
  // the next step, whose range starts a page earlier: columns there are done with as well.
  frames_.release_columns(released_ > page_ ? released_ - page_ : 0, q);
  released_ = q;
}

template class ColumnRelease<uint8_t>;
template class ColumnRelease<uint16_t>;
template class ColumnRelease<float>;

template <class T>
PageBuffer<float> project_pages(PageBuffer<T>& frames, const RealMatrix& E,
                                std::size_t block_positions, unsigned threads,
                                std::size_t release_bytes) {
  const std::size_t n = frames.rows(), P = frames.cols(), m = E.rows;
  // The product E·Dᵀ is only defined when E has one weight per frame.
  if (m == 0 || P == 0 || n == 0 || E.cols != n) {
    frames = PageBuffer<T>{};
    return PageBuffer<float>{};
  }
  PageBuffer<float> components(m, P);
  FrameSamples s;
  s.type = s.stored = std::is_same_v<T, uint8_t>    ? SampleType::u8
                      : std::is_same_v<T, uint16_t> ? SampleType::u16
                                                    : SampleType::f32;
  s.n = n;
  s.P = P;
  s.rows.resize(n);
  for (std::size_t j = 0; j < n; ++j) s.rows[j] = frames.row(j);
  ColumnRelease<T> release(frames, release_bytes);
  project_samples(s, E, block_positions, threads, components.row(0), P, {},
                  [&](std::size_t q) { release.finished_below(q); });
  frames = PageBuffer<T>{};
  return components;
}

template PageBuffer<float> project_pages(PageBuffer<uint8_t>&, const RealMatrix&, std::size_t,
                                         unsigned, std::size_t);
template PageBuffer<float> project_pages(PageBuffer<uint16_t>&, const RealMatrix&, std::size_t,
                                         unsigned, std::size_t);
template PageBuffer<float> project_pages(PageBuffer<float>&, const RealMatrix&, std::size_t,
                                         unsigned, std::size_t);

PageBuffer<float> project_releasing(PageBuffer<uint8_t>& frames, const RealMatrix& E,
                                    std::size_t block_positions, unsigned threads,
                                    std::size_t release_bytes) {
  return project_pages(frames, E, block_positions, threads, release_bytes);
}

PageBuffer<float> typed_project_releasing(TypedPages& frames, const RealMatrix& E, unsigned threads,
                                          std::size_t release_bytes) {
  PageBuffer<float> out = with_type(frames.type, [&](auto v) {
    return project_pages(pages_of<decltype(v)>(frames), E, 0, threads, release_bytes);
  });
  frames = TypedPages{};
  return out;
}

// ---- The kept positions ------------------------------------------------------------------

bool preprocessing_asked(const RunOptions& options) {
  return options.normalise != Normalise::none || options.roi.has_value() ||
         options.mask.has_value();
}

ParseResult<std::vector<std::size_t>> kept_positions(const RunOptions& options, std::size_t width,
                                                     std::size_t height) {
  using Result = ParseResult<std::vector<std::size_t>>;
  std::vector<std::size_t> kept;
  if (options.roi) {
    Result inside = roi_positions(*options.roi, width, height);
    if (!inside.ok()) return inside;
    kept = std::move(*inside.value);
  }
  if (options.mask) {
    const PixelMask& mask = *options.mask;
    if (mask.width != width || mask.height != height ||
        mask.values.size() != std::size_t{mask.width} * mask.height) {
      return Result::reject("the mask is " + std::to_string(mask.width) + "x" +
                            std::to_string(mask.height) + ", the frames " + std::to_string(width) +
                            "x" + std::to_string(height));
    }
    // Into the frames' column order.
    std::vector<uint8_t> columns(width * height);
    for (std::size_t y = 0; y < height; ++y) {
      for (std::size_t x = 0; x < width; ++x) columns[x * height + y] = mask.values[y * width + x];
    }
    std::vector<std::size_t> masked = mask_positions(columns);
    kept = options.roi ? intersect_positions(kept, masked) : std::move(masked);
  } else if (!options.roi) {
    kept.resize(width * height);
    for (std::size_t q = 0; q < kept.size(); ++q) kept[q] = q;
  }
  if (kept.empty()) return Result::reject("the region and mask leave no pixel to analyse");
  return Result::accept(std::move(kept));
}

PreprocessedStage preprocessed_stage(TypedPages& frames, std::size_t width, std::size_t height,
                                     Normalise normalise, std::span<const std::size_t> kept,
                                     int32_t requested, std::optional<double> variance_target,
                                     int32_t at_least, unsigned threads, EigenChoice choice) {
  const void* first = with_type(
      frames.type, [&](auto v) -> const void* { return pages_of<decltype(v)>(frames).row(0); });
  PreprocessedStage out = analyse_kept(
      pages_view(first, frames.type, frames.rows(), frames.cols(), width, height), frames.cols(),
      normalise, kept, requested, variance_target, at_least, threads, choice);
  frames = TypedPages{};
  return out;
}

}  // namespace pca::detail
