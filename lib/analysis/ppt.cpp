/*
 * Turns each pixel's time series into phase and amplitude at chosen frequency bins through FFTW,
 * then packages them as labelled images. pulsed_phase checks the bins, makes one plan, and copies
 * the series block by block through a shared pair of buffers. Only the requested bins are kept
 * from each spectrum, stored by bin and then by pixel. ppt_images consumes that result.
 */
#include "analysis/ppt.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>

namespace pca {
namespace {

// The planner of FFTW is not reentrant: plans are made and destroyed one at a time.
std::mutex& planner_mutex() {
  static std::mutex m;
  return m;
}

// Memory from fftw_malloc must go back through fftw_free, so the default deleter would not do for
// these buffers.
struct FftwFree {
  void operator()(void* p) const { fftw_free(p); }
};

}  // namespace

ParseResult<PptResult> pulsed_phase(const SeriesSet& series, const std::vector<std::size_t>& bins,
                                    double interval) {
  using Result = ParseResult<PptResult>;
  const std::size_t n = series.frames;
  if (n == 0) return Result::reject("no frame to transform");
  const std::size_t half = n / 2;
  // A real series of n frames has n / 2 + 1 distinct bins, so 10 frames allow bins 0 to 5.
  // Checking here keeps the later reads of x[bins[k]] inside the spectrum.
  for (const std::size_t b : bins) {
    if (b > half) {
      return Result::reject("bin " + std::to_string(b) + " is past the last one, " +
                            std::to_string(half) + ", of " + std::to_string(n) + " frames");
    }
  }
  PptResult r;
  r.bins = bins;
  for (const std::size_t b : bins) {
    // Bin 2 of 100 frames taken 0.02 apart gives 2 / (100 * 0.02) = 1.
    r.frequencies.push_back(static_cast<double>(b) / (static_cast<double>(n) * interval));
  }
  r.phase.assign(bins.size(), std::vector<double>(series.pixels));
  r.amplitude.assign(bins.size(), std::vector<double>(series.pixels));
  if (series.pixels == 0 || bins.empty()) return Result::accept(std::move(r));

  // The series are transformed in blocks of pixels, one plan for all blocks.
  const std::size_t spectrum = half + 1;
  // Bounds the input buffer to about 2^22 doubles whatever the pixel count: 1000 frames give at
  // most 4190 pixels a block. At least one pixel is taken, however long the series.
  const std::size_t block =
      std::max<std::size_t>(1, std::min<std::size_t>(series.pixels, (1u << 22) / (n + 1)));
  const std::unique_ptr<double, FftwFree> in(
      static_cast<double*>(fftw_malloc(sizeof(double) * n * block)));
  const std::unique_ptr<fftw_complex, FftwFree> out(
      static_cast<fftw_complex*>(fftw_malloc(sizeof(fftw_complex) * spectrum * block)));
  if (!in || !out) throw std::bad_alloc();
  fftw_plan plan = nullptr;
  {
    const std::lock_guard<std::mutex> lock(planner_mutex());
    const int len = static_cast<int>(n);
    plan = fftw_plan_many_dft_r2c(1, &len, static_cast<int>(block), in.get(), nullptr, 1, len,
                                  out.get(), nullptr, 1, static_cast<int>(spectrum), FFTW_ESTIMATE);
  }
  if (plan == nullptr)
    return Result::reject("FFTW made no plan for " + std::to_string(n) + " frames");
  for (std::size_t p0 = 0; p0 < series.pixels; p0 += block) {
    const std::size_t count = std::min(block, series.pixels - p0);
    std::copy_n(series.values.data() + p0 * n, count * n, in.get());
    // The plan transforms a full block each time, so a shorter last block is padded with zeros in
    // place of leftover values; the padded spectra are not read.
    std::fill(in.get() + count * n, in.get() + block * n, 0.0);
    // Runs outside the lock, since FFTW lets threads execute plans concurrently; only planning and
    // destruction are serialised.
    fftw_execute(plan);
    for (std::size_t i = 0; i < count; ++i) {
      const fftw_complex* x = out.get() + i * spectrum;
      for (std::size_t k = 0; k < bins.size(); ++k) {
        const double re = x[bins[k]][0];
        const double im = x[bins[k]][1];
        r.phase[k][p0 + i] = std::atan2(im, re);
        r.amplitude[k][p0 + i] = std::hypot(re, im);
      }
    }
  }
  {
    const std::lock_guard<std::mutex> lock(planner_mutex());
    fftw_destroy_plan(plan);
  }
  return Result::accept(std::move(r));
}

std::vector<MethodImage> ppt_images(PptResult result, bool hertz) {
  std::vector<MethodImage> images;
  const auto label = [&](const char* what, std::size_t k) {
    char f[64];
    std::snprintf(f, sizeof f, " (%.4g %s)", result.frequencies[k], hertz ? "Hz" : "per frame");
    return std::string(what) + " bin " + std::to_string(result.bins[k]) + f;
  };
  // The pixel vectors are moved out of the result, while bins and frequencies stay intact for the
  // labels of both loops.
  for (std::size_t k = 0; k < result.bins.size(); ++k) {
    images.push_back({label("phase", k), "ppt_phase_" + std::to_string(result.bins[k]),
                      std::move(result.phase[k])});
  }
  for (std::size_t k = 0; k < result.bins.size(); ++k) {
    images.push_back({label("amplitude", k), "ppt_amplitude_" + std::to_string(result.bins[k]),
                      std::move(result.amplitude[k])});
  }
  return images;
}

}  // namespace pca
