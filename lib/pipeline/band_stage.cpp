/*
 * Decides whether a run reads its frames in bands of rows, and makes the two passes over those
 * bands. plan_bands comes first and gives the rows per band; band_covariance then sums every band
 * into one covariance, and band_projection decodes the bands again to project them on a matrix E
 * with one column per selected frame. Both passes cut the height the same way and write each
 * band's positions to their place in the whole frame, so at most one decoded band is held at a
 * time.
 */
#include "pipeline/band_stage.h"

#include <algorithm>
#include <new>

#include "analysis/exact_gram.h"
#include "analysis/gram.h"
#include "common/byte_io.h"
#include "common/parallel.h"
#include "pipeline/decomposition_stage.h"
#include "pipeline/engine.h"
#include "pipeline/memory_ceiling.h"
#include "pipeline/run_checks.h"
#include "pipeline/schedule.h"

namespace pca::detail {
namespace {

// Limits on the decoded bytes of one band, 16 MiB to 1 GiB. The lower one holds even when the
// estimate in plan_bands leaves no room at all.
constexpr uint64_t kMinBandBytes = uint64_t{16} << 20;
constexpr uint64_t kMaxBandBytes = uint64_t{1} << 30;

// Why the run cannot go out of core, or nothing.
std::optional<std::string> cannot_band(const RunOptions& options, const ContentFrames* content,
                                       std::size_t n, std::size_t width, std::size_t height,
                                       SampleType type, bool preprocess) {
  if (content == nullptr || options.input != FrameInput::by_content) {
    return "the library's BMP reading reads whole frames";
  }
  if (!content->reads_bands()) return "BMP files and colour-mapped frames are read whole";
  if (type == SampleType::i16 || type == SampleType::i32 || type == SampleType::u32 ||
      type == SampleType::f64) {
    return "signed 16-bit, 32-bit integer and 64-bit float frames are read whole; out of core "
           "takes 8-bit and 16-bit unsigned frames";
  }
  // Rounded float sums depend on how the positions are grouped, so cutting the frame into bands
  // could change the result; the integer sums have no such dependence.
  if (type == SampleType::f32) {
    return "float frames are summed over a partition of the whole frame; out of core takes "
           "8-bit and 16-bit frames";
  }
  if (preprocess) return "it takes no --normalise, --roi or --mask";
  if (options.bad_pixels == BadPixels::mask) return "it takes no --bad-pixels mask";
  if (options.output.reconstruct > 0) return "it rebuilds no frames (--reconstruct)";
  if (n == 0) return "no frames are selected";
  const EnginePlan plan =
      plan_engine(type, n, width * height, 0, Normalise::none, options.components,
                  options.variance_target, std::max(options.output.reconstruct, 0), options.ties);
  // The band pass builds an n x n matrix over the frames, so it serves only the runs whose plan
  // decomposes that one.
  if (plan.problem != EngineProblem::frames) {
    return "the frames outnumber their positions, whose covariance is decomposed instead";
  }
  return std::nullopt;
}

// The exact Gram sum of the band's frames, in partial sums over shares of its positions side
// by side, each calling BLAS on one thread, as the in-memory covariance makes them: exact, so
// the shares do not change a bit of it.
ExactGram band_gram(const TypedPages& band, unsigned threads) {
  const std::size_t n = band.rows(), P = band.cols();
  // At most P parts, so that there are no more shares than positions, and at least one, so that
  // there is always a partial to combine.
  const std::size_t parts = std::max<std::size_t>(std::min(schedule::gram_partials(n, P), P), 1);
  const unsigned workers = blas_calling_threads(threads, parts);
  // One slot per part rather than per worker: each task writes its own slot and needs no lock.
  std::vector<ExactGram> partial(parts);
  std::vector<const uint8_t*> rows8;
  std::vector<const uint16_t*> rows16;
  if (band.type == SampleType::u8) {
    for (std::size_t j = 0; j < n; ++j) rows8.push_back(band.u8.row(j));
  } else {
    for (std::size_t j = 0; j < n; ++j) rows16.push_back(band.u16.row(j));
  }
  run_parallel(parts, workers, [&](std::size_t part, unsigned) {
    const auto [q0, q1] = schedule::share(P, parts, part);
    partial[part] = band.type == SampleType::u8 ? exact_gram_u8(rows8, P, q0, q1)
                                                : exact_gram_u16(rows16, P, q0, q1);
  });
  ExactGram total = make_exact_gram(n);
  for (ExactGram& g : partial) {
    combine(total, g);
    // Frees each n x n partial as soon as it is added, so that they do not all live until the
    // return.
    g = ExactGram{};
  }
  return total;
}

// Column x * rows + (y - y0) of a band is column x * height + y of the frames.
template <class T>
void put_band(const T* band, std::size_t width, std::size_t rows, std::size_t height,
              std::size_t y0, T* whole) {
  // Columns are contiguous in both layouts but shorter in the band. With height 5, y0 = 2 and rows
  // = 2, column 1 starts at 2 in the band and goes to 1 * 5 + 2 = 7 in the frame.
  for (std::size_t x = 0; x < width; ++x) {
    std::copy_n(band + x * rows, rows, whole + x * height + y0);
  }
}

}  // namespace

BandPlan plan_bands(const RunOptions& options, const ContentFrames* content, std::size_t n,
                    std::size_t width, std::size_t height, SampleType type, bool preprocess,
                    bool beyond_memory, unsigned threads) {
  BandPlan plan;
  if (options.out_of_core == OutOfCore::never || height == 0 || width == 0) return plan;
  if (options.out_of_core == OutOfCore::automatic && !beyond_memory) return plan;
  // The same obstacle has two outcomes: under always it becomes a refusal, under automatic the
  // plan keeps band_rows at 0 without a message and the run stays in memory.
  if (auto why = cannot_band(options, content, n, width, height, type, preprocess)) {
    if (options.out_of_core == OutOfCore::always) {
      plan.refusal = "--out-of-core always cannot be used: " + *why;
    }
    return plan;
  }
  const uint64_t row_bytes = uint64_t{n} * width * sample_bytes(type);
  // A band height given in the options is only capped at the frame height; the memory estimate
  // below is not consulted.
  if (options.band_rows > 0) {
    plan.band_rows = std::min(options.band_rows, height);
    return plan;
  }
  // Beside a band: the n x n sums, the covariance and the solver's copies of it, the
  // components and their rendering, the means, and a whole frame on each reading thread.
  const uint64_t P = uint64_t{width} * height;
  const uint64_t m = static_cast<uint64_t>(std::clamp<int32_t>(options.components, 1, 1 << 20));
  // For 1000 16-bit frames of 2000 x 2000, 10 components and 8 threads: 48 MB of n x n matrices,
  // 320 MB of components, 32 MB of means and 64 MB of whole frames, 464 MB together.
  const uint64_t fixed = uint64_t{n} * n * 8 * 6 + std::min<uint64_t>(m, n) * P * 4 * 2 + P * 8 +
                         uint64_t{std::max(threads, 1u)} * P * sample_bytes(type);
  const uint64_t ceiling = memory_ceiling();
  // The comparison keeps the unsigned subtraction from wrapping. Under a ceiling of 2000 MB the
  // example above leaves 1536 MB, a quarter of which is 384 MB.
  const uint64_t room = ceiling > fixed ? (ceiling - fixed) / 4 : 0;
  const uint64_t band_bytes = std::clamp(room, kMinBandBytes, kMaxBandBytes);
  // One row of all the frames takes 4 MB in that example, so 384 MB gives 96 rows. A row larger
  // than the whole band budget still gives a band of one row.
  plan.band_rows = static_cast<std::size_t>(
      std::clamp<uint64_t>(band_bytes / std::max<uint64_t>(row_bytes, 1), 1, height));
  return plan;
}

BandCovariance band_covariance(ContentFrames& content, const Listing& listing,
                               const RunOptions& options, std::size_t width, std::size_t height,
                               std::size_t band_rows, SampleType type, bool means, unsigned threads,
                               const ProgressObserver& observer, RunReport& report) {
  BandCovariance out;
  const std::size_t n = report.selected_positions.size();
  // Checks both products before anything is sized by them; one that does not fit is reported as an
  // allocation failure.
  if (!checked_mul(n, n) || !checked_mul(width, height)) throw std::bad_alloc();
  ExactGram total = make_exact_gram(n);
  if (means) out.means.assign(width * height, 0.0);
  // Rounded up, so the last band may be shorter: height 10 with band_rows 4 gives bands of 4, 4
  // and 2 rows. band_rows must not be 0.
  const std::size_t bands = (height + band_rows - 1) / band_rows;
  const auto listed = static_cast<int32_t>(listing.names.size());
  for (std::size_t b = 0; b < bands; ++b) {
    const std::size_t y0 = b * band_rows, rows = std::min(band_rows, height - y0);
    const TypedPages band = content.decode_band(listing, width, y0, rows, threads, report);
    // Checked before the band is added. On a stop the covariance is left empty and the means cover
    // just the earlier bands, so the caller must look at stopped first.
    if (stop_after_decoding(options, true, report)) {
      out.stopped = true;
      return out;
    }
    combine(total, band_gram(band, threads));
    if (means) {
      // A position's mean needs that position alone in every frame, and the band holds all of
      // them, so the means are final here and are placed rather than accumulated.
      const std::vector<double> m = typed_position_means(band, threads);
      put_band(m.data(), width, rows, height, y0, out.means.data());
    }
    ++out.bands;
    // Bands are reported as a share of the listed frames: with 10 listed and 3 bands the counts
    // are 3, 6 and 10. The product is taken in 64 bits, and the last band always gives the full
    // number.
    if (observer) {
      observer({ProgressEvent::Kind::frame_read,
                static_cast<int32_t>(static_cast<int64_t>(listed) * static_cast<int64_t>(b + 1) /
                                     static_cast<int64_t>(bands)),
                listed});
    }
  }
  (void)type;
  // Converted once, after the last band, because the covariance needs the sums over all the
  // positions.
  out.covariance = covariance_from_gram(total);
  return out;
}

PageBuffer<float> band_projection(ContentFrames& content, const Listing& listing, std::size_t width,
                                  std::size_t height, std::size_t band_rows, SampleType type,
                                  const RealMatrix& E, std::size_t block_positions,
                                  unsigned threads, RunReport& report) {
  const std::size_t n = report.selected_positions.size();
  const std::size_t P = width * height;
  // An empty buffer is the answer when there is nothing to project or E does not match the
  // selected frames; no band is decoded then.
  if (E.rows == 0 || E.cols != n || P == 0 || n == 0) return PageBuffer<float>{};
  PageBuffer<float> components(E.rows, P);
  const std::size_t bands = (height + band_rows - 1) / band_rows;
  for (std::size_t b = 0; b < bands; ++b) {
    const std::size_t y0 = b * band_rows, rows = std::min(band_rows, height - y0);
    TypedPages band = content.decode_band(listing, width, y0, rows, threads, report);
    const PageBuffer<float> part = type == SampleType::u8
                                       ? project_releasing(band.u8, E, block_positions, threads)
                                       : typed_project_releasing(band, E, threads);
    // A band projected to an unexpected number of components drops the whole result, so the caller
    // never gets a partly filled buffer.
    if (part.rows() != E.rows) return PageBuffer<float>{};
    // Each component is a row of P positions, and every band fills its own rows y0 to y0 + rows -
    // 1 in each column of it.
    for (std::size_t k = 0; k < E.rows; ++k) {
      put_band(part.row(k), width, rows, height, y0, components.row(k));
    }
  }
  return components;
}

}  // namespace pca::detail
