#include "pipeline/stack_pca.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <span>
#include <type_traits>
#include <utility>

#include "analysis/exact_gram.h"
#include "analysis/gram.h"
#include "analysis/raw_projection.h"
#include "common/byte_io.h"
#include "common/parallel.h"
#include "pipeline/decomposition_stage.h"
#include "pipeline/engine.h"
#include "pipeline/memory_ceiling.h"
#include "pipeline/schedule.h"

namespace pca {
namespace {

using detail::checked_mul;

// Pixel positions per block: the deviations of one block take about kBlockBytes.
using detail::schedule::kBlockBytes;
// The covariance is summed in this many partial sums at most, added in order, so the result
// does not depend on the number of threads.
constexpr std::size_t kPartitions = 8;

// With 100 frames, 131072 doubles / 100 gives 1310 positions. From 256 frames on the floor of 512
// decides, and the block then grows with the frame count: 1000 frames take 512 * 1000 * 8 bytes,
// about 4 MB.
std::size_t block_positions(std::size_t n) {
  // At least 512 positions: products of fewer per call run far below the BLAS library's speed.
  return std::max<std::size_t>(512, kBlockBytes / sizeof(double) / std::max<std::size_t>(n, 1));
}

using detail::schedule::block_count;

// The pixels of a run, as positions q = y * width + x in row order, and how to reach them.
struct Pixels {
  // A copy of the view alone: the samples stay in the caller's memory, which must outlive the run.
  StackView view;
  // Ascending and without duplicates, as chosen_pixels builds them and pixels_at demands. Workers
  // write results by position without locks and rely on this.
  std::vector<std::size_t> positions;  // empty with all = true: every pixel
  bool all = true;
  // The product cannot overflow, because each public function passes its view through check_view
  // before using the count.
  std::size_t count() const { return all ? view.height * view.width : positions.size(); }
  std::size_t at(std::size_t i) const { return all ? i : positions[i]; }
};

// Where position q lies in a frame, in bytes from the frame's start.
std::ptrdiff_t offset_of(const StackView& v, std::size_t q) {
  // With a width of 640, q = 1283 is row 2, column 3, so the offset is two row strides and three
  // column strides. The width must not be 0, which check_view ensures.
  const std::size_t y = q / v.width, x = q % v.width;
  // The arithmetic is signed, so strides may also be negative.
  return static_cast<std::ptrdiff_t>(y) * v.row_stride +
         static_cast<std::ptrdiff_t>(x) * v.column_stride;
}

// The sample of frame j at `offset` bytes from the frame's start.
double sample_at(const StackView& v, std::size_t j, std::ptrdiff_t offset) {
  const auto* p = static_cast<const unsigned char*>(v.data) +
                  static_cast<std::ptrdiff_t>(j) * v.frame_stride + offset;
  switch (v.sample) {
    case StackSample::u8:
      return static_cast<double>(*p);
    case StackSample::u16: {
      uint16_t s;
      std::memcpy(&s, p, sizeof s);
      return static_cast<double>(s);
    }
    case StackSample::f32: {
      float s;
      std::memcpy(&s, p, sizeof s);
      return static_cast<double>(s);
    }
    case StackSample::i16: {
      int16_t s;
      std::memcpy(&s, p, sizeof s);
      return static_cast<double>(s);
    }
    case StackSample::i32: {
      int32_t s;
      std::memcpy(&s, p, sizeof s);
      return static_cast<double>(s);
    }
    case StackSample::u32: {
      uint32_t s;
      std::memcpy(&s, p, sizeof s);
      return static_cast<double>(s);
    }
    case StackSample::f64: {
      double s;
      std::memcpy(&s, p, sizeof s);
      return s;
    }
  }
  return 0.0;
}

void check_view(const StackView& v) {
  if (v.frames == 0) throw StackError("the stack holds no frames");
  if (v.height == 0 || v.width == 0) throw StackError("the frames hold no pixels");
  if (v.data == nullptr) throw StackError("the stack has no data");
  if (!known_sample_type(v.sample)) throw StackError("unknown sample type");
  const auto pixels = checked_mul(v.height, v.width);
  if (!pixels || !checked_mul(*pixels, v.frames)) throw std::bad_alloc();
  if (*pixels > std::numeric_limits<std::size_t>::max() / 2) throw std::bad_alloc();
}

// Mean and standard deviation of each frame from its sums; a frame without spread
// standardises to 0.
struct FrameScale {
  // inverse_sd is 0 for a frame without spread: multiplying by it gives 0 where a division by the
  // deviation would fail.
  std::vector<double> mean, inverse_sd;
};
FrameScale frame_scale(const RealMatrix& sums, std::size_t n) {
  if (sums.rows != n || sums.cols != 3) {
    throw StackError("frame sums must have one row of three values per frame");
  }
  FrameScale s{std::vector<double>(n), std::vector<double>(n)};
  for (std::size_t j = 0; j < n; ++j) {
    const double count = sums.at(j, 0);
    const double mu = count > 0 ? sums.at(j, 1) : 0.0;
    const double var = count > 0 ? std::max(0.0, sums.at(j, 2) / count) : 0.0;
    const double sd = std::sqrt(var);
    s.mean[j] = mu;
    s.inverse_sd[j] = sd > 0.0 && std::isfinite(sd) ? 1.0 / sd : 0.0;
  }
  return s;
}

// What the normalisation took out of each pixel's series: its mean (after the frame
// standardisation) and the factor the deviations were divided by (1 unless Normalise::pixel).
struct SeriesScale {
  double* mean = nullptr;
  // 0 for a series without spread under Normalise::pixel, so a reader must not divide by it
  // unchecked.
  double* divisor = nullptr;
};

// Frames in rows, cols pixels of the block [i0, i0 + cols) of `pixels` per row: the deviation
// of each pixel's series from its mean, after the normalisation. raw_mean (cols) gets each
// pixel's mean of the samples themselves when it is not null, series (cols each) what the
// normalisation took out when its pointers are not null.
void deviations(const Pixels& pixels, std::size_t i0, std::size_t cols, Normalise normalise,
                const FrameScale* scale, double* out, double* raw_mean,
                const SeriesScale& series = {}) {
  const StackView& v = pixels.view;
  const std::size_t n = v.frames;
  const auto count = static_cast<double>(n);
  for (std::size_t c = 0; c < cols; ++c) {
    const std::ptrdiff_t offset = offset_of(v, pixels.at(i0 + c));
    double sum = 0.0, raw = 0.0;
    bool equal = true;  // a series of equal values has no spread, only rounding of its mean
    for (std::size_t j = 0; j < n; ++j) {
      double x = sample_at(v, j, offset);
      raw += x;
      if (normalise == Normalise::frame) x = (x - scale->mean[j]) * scale->inverse_sd[j];
      out[j * cols + c] = x;
      sum += x;
      equal = equal && x == out[c];
    }
    if (raw_mean != nullptr) raw_mean[c] = raw / count;
    const double mean = sum / count;
    double squares = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
      const double d = out[j * cols + c] - mean;
      out[j * cols + c] = d;
      squares += d * d;
    }
    if (series.mean != nullptr) series.mean[c] = mean;
    if (series.divisor != nullptr) series.divisor[c] = 1.0;
    if (normalise == Normalise::pixel) {
      const double sd = std::sqrt(squares / count);
      const double inv = !equal && sd > 0.0 && std::isfinite(sd) ? 1.0 / sd : 0.0;
      for (std::size_t j = 0; j < n; ++j) out[j * cols + c] *= inv;
      if (series.divisor != nullptr) series.divisor[c] = inv > 0.0 ? sd : 0.0;
    }
  }
}

// Checks the product first: an overflowing size would wrap round and give a vector too small for
// the loops that fill it.
std::vector<double> buffer(std::size_t rows, std::size_t cols) {
  const auto size = checked_mul(rows, cols);
  if (!size) throw std::bad_alloc();
  return std::vector<double>(*size);
}

// Runs work(part) for each part, asking should_stop on the calling thread between parts.
template <class Work>
void run_parts(std::size_t parts, unsigned threads, const std::function<bool()>& should_stop,
               Work work) {
  // Asked once before any part starts, so a stop requested earlier costs no work even when there
  // is a single part.
  if (should_stop && should_stop()) throw StackCancelled();
  // BLAS is called from the parts' threads: as many as the library can serve.
  detail::run_parallel(
      parts, blas_calling_threads(threads, parts), [&](std::size_t part, unsigned) { work(part); },
      [&](std::size_t) {
        if (should_stop && should_stop()) throw StackCancelled();
      });
}

// Integer samples without normalisation take the exact route: G summed in integers, so
// neither the split of the positions nor the number of threads changes a bit.
bool exact_route(const StackView& v, Normalise normalise) {
  return detail::engine_sums(v.sample, normalise) == detail::EngineSums::exact_integer;
}

// The pixels' samples as the engine's sums and projection read them (8, 16 and signed 16 bits,
// float): in place when the frames are stored row after row with every pixel of the run,
// otherwise gathered through the strides a block at a time.
detail::FrameSamples samples_of(const Pixels& pixels) {
  const StackView& v = pixels.view;
  detail::FrameSamples s;
  s.stored = v.sample;
  s.type = v.sample == StackSample::i16 ? StackSample::u16 : v.sample;
  s.n = v.frames;
  s.P = pixels.count();
  const auto bytes = static_cast<std::ptrdiff_t>(sample_bytes(v.sample));
  const auto* first = static_cast<const unsigned char*>(v.data);
  if (pixels.all && v.sample != StackSample::i16 && v.column_stride == bytes &&
      v.row_stride == bytes * static_cast<std::ptrdiff_t>(v.width)) {
    s.rows.resize(v.frames);
    for (std::size_t j = 0; j < v.frames; ++j) {
      s.rows[j] = first + static_cast<std::ptrdiff_t>(j) * v.frame_stride;
    }
    return s;
  }
  s.first = first;
  s.frame_stride = v.frame_stride;
  s.offsets.resize(s.P);
  for (std::size_t i = 0; i < s.P; ++i) s.offsets[i] = offset_of(v, pixels.at(i));
  return s;
}

// Asked on the calling thread between pieces of the engine's work.
detail::Checkpoint stop_checkpoint(const std::function<bool()>& should_stop) {
  return [&should_stop] {
    if (should_stop && should_stop()) throw StackCancelled();
  };
}

RealMatrix covariance(const Pixels& pixels, Normalise normalise, const FrameScale* scale,
                      unsigned threads, const std::function<bool()>& should_stop) {
  if (exact_route(pixels.view, normalise)) {
    if (should_stop && should_stop()) throw StackCancelled();
    return detail::frame_covariance(samples_of(pixels), threads, stop_checkpoint(should_stop));
  }
  const std::size_t n = pixels.view.frames, P = pixels.count();
  const std::size_t B = std::min(block_positions(n), std::max<std::size_t>(P, 1));
  const std::size_t blocks = block_count(P, B);
  // Each part sums its own run of blocks, one block at a time, so stopping waits at most
  // for one block per thread.
  const std::size_t parts = std::max<std::size_t>(1, std::min(kPartitions, blocks));
  const std::size_t steps = std::max<std::size_t>(1, std::min<std::size_t>(blocks / parts, 64));
  std::vector<RealMatrix> partial(parts);
  for (RealMatrix& c : partial) c = RealMatrix(n, n);
  for (std::size_t step = 0; step < steps; ++step) {
    run_parts(parts, threads, should_stop, [&](std::size_t part) {
      const std::size_t first = blocks * part / parts, last = blocks * (part + 1) / parts;
      const std::size_t b0 = first + (last - first) * step / steps;
      const std::size_t b1 = first + (last - first) * (step + 1) / steps;
      std::vector<double> block = buffer(n, B);
      for (std::size_t b = b0; b < b1; ++b) {
        const std::size_t i0 = b * B, cols = std::min(B, P - i0);
        deviations(pixels, i0, cols, normalise, scale, block.data(), nullptr);
        gram_accumulate_frames(partial[part], std::span<const double>(block.data(), n * cols), cols,
                               cols);
      }
    });
  }
  return add_partial_triangles(partial);
}

// What deviations() takes out of each pixel's series, so that the deviations of a block of
// frames can be formed without the whole series: the pixel's place in a frame, its mean
// after the frame standardisation and, for Normalise::pixel, the factor its deviations are
// multiplied by. Computed with deviations()' own operations, so the values are the same.
struct SeriesCentres {
  std::vector<std::ptrdiff_t> offsets;
  // The factor stays 1 unless the normalisation is Normalise::pixel, and is 0 for a series without
  // spread.
  std::vector<double> mean, factor;
};

// Has to stay the same formula as in deviations(), or the two routes of the decomposition would
// work on different values.
double normalised_sample(const StackView& v, std::size_t j, std::ptrdiff_t offset,
                         Normalise normalise, const FrameScale* scale) {
  const double x = sample_at(v, j, offset);
  return normalise == Normalise::frame ? (x - scale->mean[j]) * scale->inverse_sd[j] : x;
}

SeriesCentres series_centres(const Pixels& pixels, Normalise normalise, const FrameScale* scale,
                             unsigned threads) {
  const StackView& v = pixels.view;
  const std::size_t n = v.frames, P = pixels.count();
  const auto count = static_cast<double>(n);
  SeriesCentres c{std::vector<std::ptrdiff_t>(P), std::vector<double>(P),
                  std::vector<double>(P, 1.0)};
  constexpr std::size_t kChunk = 256;
  const std::size_t chunks = block_count(P, kChunk);
  detail::run_parallel(
      chunks, detail::worker_threads(threads, chunks), [&](std::size_t b, unsigned) {
        for (std::size_t i = b * kChunk; i < std::min(P, (b + 1) * kChunk); ++i) {
          const std::ptrdiff_t offset = offset_of(v, pixels.at(i));
          c.offsets[i] = offset;
          double sum = 0.0;
          for (std::size_t j = 0; j < n; ++j)
            sum += normalised_sample(v, j, offset, normalise, scale);
          const double mean = sum / count;
          c.mean[i] = mean;
          if (normalise == Normalise::pixel) {
            double squares = 0.0;
            bool equal = true;  // as in deviations(): no spread, only rounding of the mean
            const double first = normalised_sample(v, 0, offset, normalise, scale);
            for (std::size_t j = 0; j < n; ++j) {
              const double x = normalised_sample(v, j, offset, normalise, scale);
              const double d = x - mean;
              squares += d * d;
              equal = equal && x == first;
            }
            const double sd = std::sqrt(squares / count);
            c.factor[i] = !equal && sd > 0.0 && std::isfinite(sd) ? 1.0 / sd : 0.0;
          }
        }
      });
  return c;
}

// The whole decomposition of the pixels' covariance, as decompose_leading makes it: through
// the pixels' own covariance when the frames outnumber them, the frames' otherwise.
detail::EigenStage decompose_pixels(const Pixels& pixels, Normalise normalise,
                                    const FrameScale* scale, unsigned threads,
                                    const std::function<bool()>& should_stop, int32_t requested,
                                    std::optional<double> variance_target, int32_t at_least,
                                    EigenChoice choice) {
  const std::size_t n = pixels.view.frames, P = pixels.count();
  const detail::EnginePlan plan =
      detail::plan_engine(pixels.view.sample, n, pixels.view.height * pixels.view.width, P,
                          normalise, requested, variance_target, at_least, choice.ties);
  if (plan.problem == detail::EngineProblem::frames) {
    return detail::decompose_leading(covariance(pixels, normalise, scale, threads, should_stop),
                                     requested, variance_target, at_least, choice.ties);
  }
  // Asked here, on the calling thread, between rounds of the work, never on its workers.
  const detail::Checkpoint checkpoint = [&should_stop] {
    if (should_stop && should_stop()) throw StackCancelled();
  };
  if (plan.sums == detail::EngineSums::exact_integer ||
      (normalise == Normalise::none && detail::kernel_sample(pixels.view.sample))) {
    // The positions' covariance as the pages' route makes it: exact sums of the positions'
    // Gram, or float samples' deviations from their means.
    return detail::decompose_samples(samples_of(pixels), threads, requested, variance_target,
                                     at_least, checkpoint, choice);
  }
  checkpoint();
  const SeriesCentres centres = series_centres(pixels, normalise, scale, threads);
  const StackView& v = pixels.view;
  const detail::FrameDeviations deviations = [&](std::size_t j0, std::size_t rows, double* out) {
    for (std::size_t r = 0; r < rows; ++r) {
      double* dst = out + r * P;
      for (std::size_t i = 0; i < P; ++i) {
        const double d =
            normalised_sample(v, j0 + r, centres.offsets[i], normalise, scale) - centres.mean[i];
        dst[i] = normalise == Normalise::pixel ? d * centres.factor[i] : d;
      }
    }
  };
  return detail::decompose_deviations_by_positions(n, P, deviations, threads, requested,
                                                   variance_target, at_least, checkpoint, choice);
}

void project(const Pixels& pixels, const RealMatrix& E, Normalise normalise,
             const FrameScale* scale, unsigned threads, const std::function<bool()>& should_stop,
             float* components, std::size_t stride, double* mean) {
  const std::size_t n = pixels.view.frames, P = pixels.count(), m = E.rows;
  if (normalise == Normalise::none && detail::kernel_sample(pixels.view.sample)) {
    // Straight from the samples through the engine's projection: the deviations are never
    // formed.
    if (should_stop && should_stop()) throw StackCancelled();
    const detail::FrameSamples samples = samples_of(pixels);
    constexpr std::size_t kRawBlock = 4096;
    const std::span<const std::size_t> places =
        pixels.all ? std::span<const std::size_t>{}
                   : std::span<const std::size_t>(pixels.positions);
    detail::project_samples(samples, E, kRawBlock, threads, components, stride, places, {},
                            stop_checkpoint(should_stop));
    if (mean != nullptr) {
      const std::vector<double> means = detail::frame_means(samples, threads);
      for (std::size_t i = 0; i < P; ++i) mean[pixels.at(i)] = means[i];
    }
    return;
  }
  const std::size_t B = std::min(block_positions(n), std::max<std::size_t>(P, 1));
  const std::size_t blocks = block_count(P, B);
  run_parts(blocks, threads, should_stop, [&](std::size_t b) {
    const std::size_t i0 = b * B, cols = std::min(B, P - i0);
    std::vector<double> block = buffer(n, cols);
    std::vector<double> raw(cols);
    std::vector<double> out = buffer(std::max<std::size_t>(m, 1), cols);
    deviations(pixels, i0, cols, normalise, scale, block.data(), raw.data());
    if (m > 0) {
      project_frames_block(E, std::span<const double>(block.data(), n * cols), cols, cols,
                           out.data(), cols);
    }
    for (std::size_t c = 0; c < cols; ++c) {
      const std::size_t q = pixels.at(i0 + c);
      for (std::size_t k = 0; k < m; ++k) {
        components[k * stride + q] = static_cast<float>(out[k * cols + c]);
      }
      if (mean != nullptr) mean[q] = raw[c];
    }
  });
}

// Each frame's moments over the pixels (two_pass_moments): count, mean, squared deviations.
RealMatrix frame_sums(const Pixels& pixels) {
  const StackView& v = pixels.view;
  RealMatrix sums(v.frames, 3);
  std::vector<std::ptrdiff_t> offsets(pixels.count());
  for (std::size_t i = 0; i < offsets.size(); ++i) offsets[i] = offset_of(v, pixels.at(i));
  std::vector<double> values(offsets.size());
  for (std::size_t j = 0; j < v.frames; ++j) {
    for (std::size_t i = 0; i < offsets.size(); ++i) values[i] = sample_at(v, j, offsets[i]);
    const Moments m = two_pass_moments(values);
    sums.at(j, 0) = m.count;
    sums.at(j, 1) = m.mean;
    sums.at(j, 2) = m.squares;
  }
  return sums;
}

// The pixels without those that hold a NaN or an infinity in any frame (float samples only:
// mark_non_finite), which are left out as if masked and named in `dropped` when it is not null.
// A stack where no pixel is left is refused; a block of one (`block`) may have none left.
Pixels finite_only(Pixels pixels, std::vector<std::size_t>* dropped = nullptr, bool block = false) {
  const StackView& v = pixels.view;
  if (v.sample != StackSample::f32 && v.sample != StackSample::f64) return pixels;
  const std::size_t P = pixels.count();
  std::vector<std::ptrdiff_t> offsets(P);
  for (std::size_t i = 0; i < P; ++i) offsets[i] = offset_of(v, pixels.at(i));
  std::vector<uint8_t> bad(P, 0);
  std::vector<double> values(P);
  for (std::size_t j = 0; j < v.frames; ++j) {
    for (std::size_t i = 0; i < P; ++i) values[i] = sample_at(v, j, offsets[i]);
    mark_non_finite(values, bad);
  }
  if (std::find(bad.begin(), bad.end(), uint8_t{1}) == bad.end()) return pixels;
  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < P; ++i) {
    if (bad[i] == 0) {
      kept.push_back(pixels.at(i));
    } else if (dropped != nullptr) {
      dropped->push_back(pixels.at(i));
    }
  }
  if (kept.empty() && !block) {
    throw StackError("no pixel is finite in every frame: each of the " + std::to_string(P) +
                     " pixels holds a NaN or an infinity in some frame");
  }
  return Pixels{v, std::move(kept), false};
}

Pixels chosen_pixels(const StackView& v, const StackOptions& options) {
  Pixels pixels{v, {}, true};
  const std::size_t W = v.width, H = v.height;
  // The mask covers the whole frame even when a region is given, because it is looked up by
  // position in the frame.
  if (!options.mask.empty() && options.mask.size() != W * H) {
    throw StackError("the mask must have the frames' size (" + std::to_string(H) + " x " +
                     std::to_string(W) + "), it has " + std::to_string(options.mask.size()) +
                     " values");
  }
  std::size_t x0 = 0, y0 = 0, x1 = W, y1 = H;
  if (options.roi) {
    const Region& r = *options.roi;
    // The corner is tested before it is subtracted, so W - r.x cannot wrap round, and no sum of
    // corner and size is formed that could overflow. With W = 640 and x = 600, a width of 50 is
    // refused because it exceeds 40.
    if (r.width == 0 || r.height == 0 || r.x >= W || r.y >= H || r.width > W - r.x ||
        r.height > H - r.y) {
      throw StackError("the region " + std::to_string(r.x) + "," + std::to_string(r.y) + "," +
                       std::to_string(r.width) + "," + std::to_string(r.height) +
                       " does not lie inside the " + std::to_string(W) + " x " + std::to_string(H) +
                       " frames");
    }
    x0 = r.x, y0 = r.y, x1 = r.x + r.width, y1 = r.y + r.height;
  }
  // Leaving `all` set lets raw_rows use the stack's own memory. Any mask, even one that keeps
  // every pixel, takes the gathered way.
  if (!options.roi && options.mask.empty()) return pixels;
  pixels.all = false;
  for (std::size_t y = y0; y < y1; ++y) {
    for (std::size_t x = x0; x < x1; ++x) {
      const std::size_t q = y * W + x;
      // Going row by row puts the positions in ascending order.
      if (options.mask.empty() || options.mask[q] != 0) pixels.positions.push_back(q);
    }
  }
  // A region alone holds at least one pixel by now, so only a mask can lead here.
  if (pixels.positions.empty()) throw StackError("the mask leaves no pixel to analyse");
  return pixels;
}

// The same pixels in the order the engine sums a frame's pages in, column after column
// (q = x * height + y): the view with its rows and columns exchanged, so that sums whose bits
// follow the order of the positions come out as they do for the same frames read from files.
Pixels in_engine_order(const Pixels& pixels) {
  const StackView& v = pixels.view;
  Pixels out{StackView{v.data, v.sample, v.frames, v.width, v.height, v.frame_stride,
                       v.column_stride, v.row_stride},
             {},
             pixels.all};
  if (!pixels.all) {
    out.positions.reserve(pixels.positions.size());
    for (const std::size_t q : pixels.positions) {
      out.positions.push_back((q % v.width) * v.height + q / v.width);
    }
    std::sort(out.positions.begin(), out.positions.end());
  }
  return out;
}

}  // namespace

// 16-bit frames of 640 x 480 get strides of 2, 1280 and 614400 bytes. Nothing is checked here;
// that is left to the functions that take the view.
StackView contiguous_stack(const void* data, StackSample sample, std::size_t frames,
                           std::size_t height, std::size_t width) {
  const auto bytes = static_cast<std::ptrdiff_t>(sample_bytes(sample));
  const auto row = static_cast<std::ptrdiff_t>(width) * bytes;
  return StackView{data, sample, frames, height, width, row * static_cast<std::ptrdiff_t>(height),
                   row,  bytes};
}

StackResult stack_pca(const StackView& stack, const StackOptions& options) {
  check_view(stack);
  if (options.components < 0) throw StackError("the number of components cannot be negative");
  std::vector<std::size_t> non_finite;
  const Pixels pixels = finite_only(chosen_pixels(stack, options), &non_finite);
  const std::size_t n = stack.frames, HW = stack.height * stack.width;
  FrameScale scale;
  if (options.normalise == Normalise::frame) scale = frame_scale(frame_sums(pixels), n);
  const FrameScale* scale_ptr = options.normalise == Normalise::frame ? &scale : nullptr;

  // Every route of the stack keeps orthonormal weights, with the solver asked for.
  const EigenChoice choice{TieRule::orthonormal, options.eigen_solver};
  const detail::EnginePlan plan =
      detail::plan_engine(stack.sample, n, HW, pixels.count(), options.normalise,
                          options.components, std::nullopt, 0, choice.ties);
  detail::EigenStage decomposed;
  if (!plan.through_kept && detail::kernel_sample(stack.sample)) {
    // The pages' route, with the engine's covariance of the frames or of the positions, in the
    // engine's order of the positions (column after column), so that the bits are those of the
    // same frames read from files. Exact integer sums of the frames' covariance do not depend
    // on the order and read the stack as it lies; so do a position's projection and mean.
    const bool any_order = plan.sums == detail::EngineSums::exact_integer &&
                           plan.problem == detail::EngineProblem::frames;
    detail::FrameSamples samples = samples_of(any_order ? pixels : in_engine_order(pixels));
    if (!samples.in_place() && plan.problem == detail::EngineProblem::positions) {
      // The positions' covariance reads whole frames, so these samples are gathered once, in
      // that order; where that copy would take more than a quarter of the memory left, the
      // stack is read as it lies instead (the same numbers to rounding, not the same bits).
      const auto copy = checked_mul(checked_mul(n, pixels.count()).value_or(SIZE_MAX),
                                    sample_bytes(samples.type));
      detail::FrameSamples as_it_lies = samples_of(pixels);
      if (as_it_lies.in_place() && (!copy || *copy > detail::memory_ceiling() / 4)) {
        samples = std::move(as_it_lies);
      }
    }
    if (options.should_stop && options.should_stop()) throw StackCancelled();
    decomposed =
        detail::decompose_samples(samples, options.threads, options.components, std::nullopt, 0,
                                  stop_checkpoint(options.should_stop), choice);
  } else {
    // The kept positions' route; without a normalisation in the engine's order too, as the
    // same frames read from files with a region or a mask are summed.
    decomposed =
        decompose_pixels(options.normalise == Normalise::none ? in_engine_order(pixels) : pixels,
                         options.normalise, scale_ptr, options.threads, options.should_stop,
                         options.components, std::nullopt, 0, choice);
  }
  StackEigen eigen;
  eigen.error = decomposed.error;
  eigen.leading = detail::leading_eigenvectors(
      decomposed, detail::choose_components(decomposed, options.components, std::nullopt));
  eigen.eigenvalues = std::move(decomposed.eigenvalues);
  const std::optional<double> eigenvalue_sum = decomposed.eigenvalue_sum;
  decomposed = detail::EigenStage{};

  StackResult result;
  result.frames = n;
  result.height = stack.height;
  result.width = stack.width;
  result.pixels_used = pixels.count();
  result.non_finite = std::move(non_finite);
  result.eigen_error = eigen.error;
  result.eigenvalues = std::move(eigen.eigenvalues);
  result.eigenvalue_sum = eigenvalue_sum;
  const std::size_t m = eigen.leading.rows;
  result.components = m;
  const auto values = checked_mul(m, HW);
  if (!values) throw std::bad_alloc();
  result.component_data.assign(*values, std::numeric_limits<float>::quiet_NaN());
  result.mean.assign(HW, std::numeric_limits<double>::quiet_NaN());
  project(pixels, eigen.leading, options.normalise, scale_ptr, options.threads, options.should_stop,
          result.component_data.data(), HW, result.mean.data());
  result.weights.resize(n * m);
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t k = 0; k < m; ++k) result.weights[j * m + k] = eigen.leading.at(k, j);
  }
  return result;
}

RealMatrix stack_frame_sums(const StackView& block) {
  check_view(block);
  return frame_sums(finite_only(Pixels{block, {}, true}, nullptr, true));
}

RealMatrix stack_merge_frame_sums(const RealMatrix& a, const RealMatrix& b) {
  if (a.rows != b.rows || a.cols != 3 || b.cols != 3 || a.data.size() != a.rows * 3 ||
      b.data.size() != b.rows * 3) {
    throw StackError("frame sums must have one row of three values per frame, as many in both");
  }
  RealMatrix out(a.rows, 3);
  for (std::size_t j = 0; j < a.rows; ++j) {
    const Moments m = merge_moments(Moments{a.at(j, 0), a.at(j, 1), a.at(j, 2)},
                                    Moments{b.at(j, 0), b.at(j, 1), b.at(j, 2)});
    out.at(j, 0) = m.count;
    out.at(j, 1) = m.mean;
    out.at(j, 2) = m.squares;
  }
  return out;
}

RealMatrix stack_partial_covariance(const StackView& block, Normalise normalise,
                                    const RealMatrix& sums) {
  check_view(block);
  FrameScale scale;
  if (normalise == Normalise::frame) scale = frame_scale(sums, block.frames);
  return covariance(finite_only(Pixels{block, {}, true}, nullptr, true), normalise,
                    normalise == Normalise::frame ? &scale : nullptr, 0, {});
}

StackGram stack_partial_gram(const StackView& block) {
  check_view(block);
  if (!exact_route(block, Normalise::none)) {
    throw StackError("the exact form needs 8-bit or 16-bit samples");
  }
  ExactGram g = detail::exact_gram(samples_of(Pixels{block, {}, true}), 0);
  return StackGram{g.n, std::move(g.upper)};
}

void stack_add_partial_gram(const StackView& block, StackGram& total) {
  check_view(block);
  if (!exact_route(block, Normalise::none)) {
    throw StackError("the exact form needs 8-bit or 16-bit samples");
  }
  if (total.n != block.frames || total.upper.size() != block.frames * block.frames) {
    throw StackError("the sum of G must be n x n for the block's n frames");
  }
  ExactGram g;
  g.n = total.n;
  g.upper = std::move(total.upper);
  try {
    detail::add_exact_gram(samples_of(Pixels{block, {}, true}), 0, g);
  } catch (...) {
    total.upper = std::move(g.upper);
    throw;
  }
  total.upper = std::move(g.upper);
}

RealMatrix stack_covariance_from_gram(StackGram total) {
  const auto size = checked_mul(total.n, total.n);
  if (total.n == 0 || !size || total.upper.size() != *size) {
    throw StackError("G must be a square matrix with at least one row");
  }
  ExactGram g;
  g.n = total.n;
  g.upper = std::move(total.upper);
  RealMatrix C = covariance_from_gram(g);
  if (C.rows != total.n) throw StackError("G is not a sum of blocks' products");
  return C;
}

StackEigen stack_decompose(RealMatrix covariance, int32_t components) {
  if (covariance.rows != covariance.cols || covariance.rows == 0) {
    throw StackError("the covariance must be a square matrix with at least one row");
  }
  if (components < 0) throw StackError("the number of components cannot be negative");
  // The run's own decomposition: all eigenvalues, only the leading vectors.
  detail::EigenStage eigen =
      detail::decompose_leading(covariance, components, std::nullopt, 0, TieRule::orthonormal);
  covariance = RealMatrix{};
  StackEigen out;
  out.error = eigen.error;
  const int32_t m = detail::choose_components(eigen, components, std::nullopt);
  out.leading = detail::leading_eigenvectors(eigen, m);
  out.eigenvalues = std::move(eigen.eigenvalues);
  return out;
}

std::vector<float> stack_project_block(const StackView& block, const RealMatrix& leading,
                                       Normalise normalise, const RealMatrix& sums) {
  check_view(block);
  if (leading.rows > 0 && leading.cols != block.frames) {
    throw StackError("the eigenvectors have " + std::to_string(leading.cols) +
                     " entries, the block " + std::to_string(block.frames) + " frames");
  }
  FrameScale scale;
  if (normalise == Normalise::frame) scale = frame_scale(sums, block.frames);
  const std::size_t HW = block.height * block.width;
  const auto values = checked_mul(leading.rows, HW);
  if (!values) throw std::bad_alloc();
  std::vector<float> out(*values, std::numeric_limits<float>::quiet_NaN());
  project(finite_only(Pixels{block, {}, true}, nullptr, true), leading, normalise,
          normalise == Normalise::frame ? &scale : nullptr, 0, {}, out.data(), HW, nullptr);
  return out;
}

namespace {

Pixels pixels_at(const StackView& stack, std::span<const std::size_t> positions) {
  check_view(stack);
  if (positions.empty()) throw StackError("no pixel to analyse");
  const std::size_t HW = stack.height * stack.width;
  for (std::size_t i = 0; i < positions.size(); ++i) {
    if (positions[i] >= HW || (i > 0 && positions[i] <= positions[i - 1])) {
      throw StackError("pixel positions must be ascending and below " + std::to_string(HW));
    }
  }
  return finite_only(
      Pixels{stack, std::vector<std::size_t>(positions.begin(), positions.end()), false});
}

// Empty unless frames are standardised; callers then pass a null pointer in its place.
FrameScale scale_of(const Pixels& pixels, Normalise normalise) {
  return normalise == Normalise::frame ? frame_scale(frame_sums(pixels), pixels.view.frames)
                                       : FrameScale{};
}

}  // namespace

StackScaling stack_scaling_at(const StackView& stack, std::span<const std::size_t> positions,
                              Normalise normalise) {
  const Pixels pixels = pixels_at(stack, positions);
  const std::size_t n = stack.frames, P = positions.size();
  const FrameScale scale = scale_of(pixels, normalise);
  StackScaling out;
  // Offset 0 and scale 1 describe frames left as they are, the answer for the other
  // normalisations.
  out.frame_offset.assign(n, 0.0);
  out.frame_scale.assign(n, 1.0);
  if (normalise == Normalise::frame) {
    for (std::size_t j = 0; j < n; ++j) {
      out.frame_offset[j] = scale.mean[j];
      // Turns the factor back into the standard deviation and keeps 0 for a frame without spread,
      // which would otherwise mean dividing by 0.
      out.frame_scale[j] = scale.inverse_sd[j] > 0.0 ? 1.0 / scale.inverse_sd[j] : 0.0;
    }
  }
  out.series_mean.resize(P);
  out.series_scale.resize(P);
  // pixels_at has refused an empty list, so this is at least 1 and the loop below moves forward.
  const std::size_t B = std::min(block_positions(n), P);
  std::vector<double> block = buffer(n, B);
  for (std::size_t i0 = 0; i0 < P; i0 += B) {
    const std::size_t cols = std::min(B, P - i0);
    // The deviations themselves are overwritten by the next block; what counts is the mean and
    // divisor of each series, written at the block's place i0 in the result.
    deviations(pixels, i0, cols, normalise, normalise == Normalise::frame ? &scale : nullptr,
               block.data(), nullptr,
               SeriesScale{out.series_mean.data() + i0, out.series_scale.data() + i0});
  }
  return out;
}

// The frame scale comes from the listed positions alone, so the result fits stack_project_at only
// when that is given the same list and normalisation.
RealMatrix stack_covariance_at(const StackView& stack, std::span<const std::size_t> positions,
                               Normalise normalise, unsigned threads) {
  const Pixels pixels = pixels_at(stack, positions);
  const FrameScale scale = scale_of(pixels, normalise);
  return covariance(pixels, normalise, normalise == Normalise::frame ? &scale : nullptr, threads,
                    {});
}

StackEigen stack_decompose_at(const StackView& stack, std::span<const std::size_t> positions,
                              Normalise normalise, unsigned threads, int32_t requested,
                              std::optional<double> variance_target, int32_t at_least,
                              EigenChoice choice) {
  const Pixels pixels = pixels_at(stack, positions);
  const FrameScale scale = scale_of(pixels, normalise);
  detail::EigenStage eigen =
      decompose_pixels(pixels, normalise, normalise == Normalise::frame ? &scale : nullptr, threads,
                       {}, requested, variance_target, at_least, choice);
  return StackEigen{std::move(eigen.eigenvalues), std::move(eigen.sorted_eigenvectors), eigen.error,
                    eigen.eigenvalue_sum};
}

// `components` and `mean` are indexed by position in the frame, not by place in the list, and
// `mean` may be null. Elements at positions not listed are left untouched, so the caller sets them
// beforehand if they matter.
void stack_project_at(const StackView& stack, std::span<const std::size_t> positions,
                      const RealMatrix& leading, Normalise normalise, unsigned threads,
                      float* components, std::size_t stride, double* mean) {
  const Pixels pixels = pixels_at(stack, positions);
  if (leading.rows > 0 && leading.cols != stack.frames) {
    throw StackError("the eigenvectors have " + std::to_string(leading.cols) +
                     " entries, the stack " + std::to_string(stack.frames) + " frames");
  }
  const FrameScale scale = scale_of(pixels, normalise);
  project(pixels, leading, normalise, normalise == Normalise::frame ? &scale : nullptr, threads, {},
          components, stride, mean);
}

}  // namespace pca
