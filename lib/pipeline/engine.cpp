#include "pipeline/engine.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

#include "analysis/exact_gram.h"
#include "analysis/gram.h"
#include "analysis/raw_projection.h"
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

// ---- The covariance ----------------------------------------------------------------------

// The n x n covariance of 16-bit (exact integer sums) or float frames (double sums), over a
// partition of the positions that depends on n and P alone. 8-bit frames take
// covariance_exact, which also splits the rows of G into bands.
template <class T>
RealMatrix covariance_of(const PageBuffer<T>& frames, unsigned threads) {
  const std::size_t n = frames.rows(), P = frames.cols();
  if (n == 0) return RealMatrix(0, 0);
  if (P == 0) return RealMatrix(n, n);
  const std::vector<const T*> rows = row_pointers(frames);
  const std::size_t parts = schedule::gram_partials(n, P);
  const SerialBlas serial;
  if constexpr (std::is_same_v<T, float>) {
    // Each partial sum calls BLAS on one thread, the partials side by side.
    const unsigned workers = blas_calling_threads(threads, parts);
    std::vector<RealMatrix> partial(parts);
    run_parallel(parts, workers, [&](std::size_t part, unsigned) {
      const auto [q0, q1] = share(P, parts, part);
      partial[part] = covariance_part_f32(rows, P, q0, q1);
    });
    RealMatrix C = std::move(partial[0]);
    if (C.rows != n) throw std::bad_alloc();
    for (std::size_t part = 1; part < parts; ++part) {
      const RealMatrix& add = partial[part];
      if (add.rows != n) throw std::bad_alloc();
      for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = i; j < n; ++j) C.at(i, j) += add.at(i, j);
      }
      partial[part] = RealMatrix{};
    }
    mirror_upper_to_lower(C);
    return C;
  } else {
    static_assert(std::is_same_v<T, uint16_t>);
    // Pieces of about equal work, one band of rows of one partial sum each, taken by
    // whichever thread is free. The integer kernel calls no BLAS.
    const std::vector<std::size_t> bands = gram_band_bounds(n, schedule::gram_bands(n, parts));
    const std::size_t band_count = bands.size() - 1, pieces = parts * band_count;
    std::vector<ExactGram> partial(parts);
    for (ExactGram& g : partial) g = make_exact_gram(n);
    std::atomic<bool> failed{false};
    run_parallel(pieces, worker_threads(threads, pieces), [&](std::size_t w, unsigned) {
      const std::size_t part = w / band_count, band = w % band_count;
      const auto [q0, q1] = share(P, parts, part);
      if (!add_exact_gram_rows_u16(rows, P, q0, q1, bands[band], bands[band + 1], partial[part])) {
        failed.store(true);
      }
    });
    if (failed.load()) throw std::bad_alloc();
    ExactGram total;
    for (ExactGram& part : partial) {
      combine(total, part);
      part = ExactGram{};
    }
    return covariance_from_gram(total, threads);
  }
}

// ---- The positions' covariance -----------------------------------------------------------

// H = X'ᵀ·X' (P x P, upper triangle) of 16-bit frames, x' = x - 32768, and a_q = sum_j x'_jq:
// exact integer sums (|x'_jq·x'_jr| <= 2^30), so neither the split over bands of H nor the
// rounds over runs of frames (the checkpoint between them) change a bit.
ExactGram position_gram_u16(std::span<const uint16_t* const> rows, std::size_t P,
                            std::vector<int64_t>& a, unsigned threads,
                            const Checkpoint& checkpoint) {
  const std::size_t n = rows.size();
  ExactGram h = make_exact_gram(P);
  a.assign(P, 0);
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t q = 0; q < P; ++q) a[q] += int64_t{rows[j][q]} - 32768;
  }
  // Bands of rows of about equal work: row q holds P - q entries.
  const std::size_t bands = std::max<std::size_t>(std::min<std::size_t>(P / 16, 64), 1);
  std::vector<std::size_t> bounds{0};
  const std::size_t total = P * (P + 1) / 2;
  std::size_t area = 0;
  for (std::size_t q = 0; q < P && bounds.size() < bands; ++q) {
    area += P - q;
    if (area * bands >= total * bounds.size()) bounds.push_back(q + 1);
  }
  if (bounds.back() != P) bounds.push_back(P);
  const std::size_t pieces = bounds.size() - 1;
  // Rounds of at least kRoundFrames frames: each round passes over all of H once.
  constexpr std::size_t kRounds = 64, kRoundFrames = 512;
  const std::size_t rounds = std::clamp<std::size_t>(n / kRoundFrames, 1, kRounds);
  std::atomic<bool> failed{false};
  for (std::size_t round = 0; round < rounds; ++round) {
    if (checkpoint) checkpoint();
    const std::size_t j0 = n * round / rounds, j1 = n * (round + 1) / rounds;
    run_parallel(pieces, worker_threads(threads, pieces), [&](std::size_t band, unsigned) {
      if (!add_position_gram_rows_u16(rows, P, j0, j1, bounds[band], bounds[band + 1], h)) {
        failed.store(true);
      }
    });
  }
  if (checkpoint) checkpoint();
  if (failed.load()) throw std::bad_alloc();  // cannot happen for whole ranges of a run's frames
  return h;
}

EigenStage by_positions_f32(const PageBuffer<float>& frames, unsigned threads, int32_t requested,
                            std::optional<double> variance_target, int32_t at_least, TieRule ties) {
  const std::size_t n = frames.rows(), P = frames.cols();
  const std::vector<double> mean = position_means(frames, threads);
  const FrameDeviations deviations = [&](std::size_t j0, std::size_t count, double* out) {
    for (std::size_t r = 0; r < count; ++r) {
      const float* src = frames.row(j0 + r);
      double* dst = out + r * P;
      for (std::size_t q = 0; q < P; ++q) dst[q] = static_cast<double>(src[q]) - mean[q];
    }
  };
  return decompose_deviations_by_positions(n, P, deviations, threads, requested, variance_target,
                                           at_least, {}, ties);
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
                          TieRule ties) {
  EngineResult out;
  StackEigen eigen = stack_decompose_at(view, kept, normalise, threads, requested, variance_target,
                                        at_least, ties);
  out.eigen.eigenvalues = std::move(eigen.eigenvalues);
  out.eigen.sorted_eigenvectors = std::move(eigen.leading);
  out.eigen.error = eigen.error;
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
  report.memory_shortage = MemoryShortage{largest.bytes, std::move(largest.what), ceiling.bytes,
                                          std::move(ceiling.source)};
}

void refuse_beyond_memory(const RunOptions& options, std::size_t n, std::size_t width,
                          std::size_t height, std::size_t bytes, std::size_t analysed,
                          unsigned threads, RunReport& report) {
  MemoryCeiling ceiling = current_memory_ceiling();
  if (beyond_memory(options, n, width, height, bytes, analysed, ceiling.bytes, threads,
                    report.colour)) {
    describe_memory_shortage(options, n, width, height, bytes, analysed, threads,
                             std::move(ceiling), report);
    throw std::bad_alloc();
  }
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
                                      r.variance_target, r.at_least, r.ties);
  if (plan.through_kept && n > 0) {
    std::vector<std::size_t> every;
    if (r.kept.empty()) {
      every.resize(P);
      for (std::size_t q = 0; q < P; ++q) every[q] = q;
    }
    EngineResult out =
        preprocessed_stage(frames, r.width, r.height, r.normalise,
                           r.kept.empty() ? std::span<const std::size_t>(every) : r.kept,
                           r.requested, r.variance_target, r.at_least, r.threads, r.ties);
    out.plan = plan;
    return out;
  }
  EngineResult out;
  out.plan = plan;
  // The covariance is released as soon as it is decomposed, and the frames while the
  // components are made, so that each step runs beside as little as possible.
  out.eigen =
      typed_decompose(frames, r.threads, r.requested, r.variance_target, r.at_least, r.ties);
  if (r.need_means) out.means = typed_position_means(frames, r.threads);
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
  if (frames.type == SampleType::u8) return covariance_exact(frames.u8, threads);
  if (frames.type == SampleType::u16) return covariance_of(frames.u16, threads);
  if (frames.type == SampleType::f64) {
    std::vector<std::size_t> every(frames.cols());
    for (std::size_t q = 0; q < every.size(); ++q) every[q] = q;
    return stack_covariance_at(pages_view(frames.f64.row(0), SampleType::f64, frames.rows(),
                                          frames.cols(), frames.cols(), 1),
                               every, Normalise::none, threads);
  }
  return covariance_of(frames.f32, threads);
}

EigenStage typed_decompose(const TypedPages& frames, unsigned threads, int32_t requested,
                           std::optional<double> variance_target, int32_t at_least, TieRule ties) {
  const std::size_t n = frames.rows(), P = frames.cols();
  if (frames.type == SampleType::f64 && n > 0) {
    // Double pages: the stack engine's double sums over every position.
    std::vector<std::size_t> every(P);
    for (std::size_t q = 0; q < P; ++q) every[q] = q;
    StackEigen e =
        stack_decompose_at(pages_view(frames.f64.row(0), SampleType::f64, n, P, P, 1), every,
                           Normalise::none, threads, requested, variance_target, at_least, ties);
    EigenStage out;
    out.eigenvalues = std::move(e.eigenvalues);
    out.sorted_eigenvectors = std::move(e.leading);
    out.error = e.error;
    return out;
  }
  const EnginePlan plan = plan_engine(frames.type, n, P, 0, Normalise::none, requested,
                                      variance_target, at_least, ties);
  if (plan.problem == EngineProblem::frames) {
    return decompose_leading(typed_covariance(frames, threads), requested, variance_target,
                             at_least, ties);
  }
  switch (frames.type) {
    case SampleType::u8:
      return decompose_rows_by_positions_u8(row_pointers(frames.u8), P, threads, requested,
                                            variance_target, at_least, {}, ties);
    case SampleType::u16:
      return decompose_rows_by_positions_u16(row_pointers(frames.u16), P, threads, requested,
                                             variance_target, at_least, {}, ties);
    default:
      break;
  }
  return by_positions_f32(frames.f32, threads, requested, variance_target, at_least, ties);
}

EigenStage decompose_rows_by_positions_u16(std::span<const uint16_t* const> rows, std::size_t P,
                                           unsigned threads, int32_t requested,
                                           std::optional<double> variance_target, int32_t at_least,
                                           const Checkpoint& checkpoint, TieRule ties) {
  const std::size_t n = rows.size();
  std::vector<int64_t> a;
  ExactGram h = position_gram_u16(rows, P, a, threads, checkpoint);
  RealMatrix S = position_covariance_from_gram(h, a, n, threads);
  h = ExactGram{};
  return decompose_offset_positions(std::move(S), rows, P, std::span<const int64_t>(a), 32768.0,
                                    threads, requested, variance_target, at_least, checkpoint,
                                    ties);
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
  float* dst = components.row(0);
  const std::vector<const T*> rows = row_pointers(frames);
  const std::size_t B = std::min(schedule::projection_block_positions(n, block_positions), P);
  const std::size_t blocks = block_count(P, B);
  const unsigned workers = blas_calling_threads(threads, blocks);
  // Blocks are handed out in position order; once every block below a position is done, no
  // column below it is read again. Every block is computed the same way whichever thread
  // takes it.
  std::vector<std::atomic<bool>> done(blocks);
  std::atomic<bool> failed{false};
  std::size_t finished_prefix = 0;
  ColumnRelease<T> release(frames, release_bytes);
  const SerialBlas serial;
  std::vector<ProjectionScratch> scratch(workers);
  run_parallel(
      blocks, workers,
      [&](std::size_t b, unsigned worker) {
        const std::size_t q0 = b * B, q1 = std::min(P, q0 + B);
        project_block_of<T>(E, rows, P, q0, q1, dst + q0, P, scratch[worker], failed);
        done[b].store(true, std::memory_order_release);
      },
      [&](std::size_t) {
        // On the calling thread, after the blocks reported so far have finished.
        const std::size_t before = finished_prefix;
        while (finished_prefix < blocks && done[finished_prefix].load(std::memory_order_acquire))
          ++finished_prefix;
        if (finished_prefix != before) release.finished_below(std::min(P, finished_prefix * B));
      });
  frames = PageBuffer<T>{};
  if (failed) throw std::bad_alloc();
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
                                     int32_t at_least, unsigned threads, TieRule ties) {
  const void* first = with_type(
      frames.type, [&](auto v) -> const void* { return pages_of<decltype(v)>(frames).row(0); });
  PreprocessedStage out = analyse_kept(
      pages_view(first, frames.type, frames.rows(), frames.cols(), width, height), frames.cols(),
      normalise, kept, requested, variance_target, at_least, threads, ties);
  frames = TypedPages{};
  return out;
}

}  // namespace pca::detail
