#pragma once
// Pulsed phase: the discrete Fourier transform of each pixel's series over time, and the
// phase and amplitude of chosen frequency bins.

#include <cstddef>
#include <string>
#include <vector>

#include "analysis/series.h"
#include "common/parse_result.h"

namespace pca {

struct PptResult {
  std::vector<std::size_t> bins;
  std::vector<double> frequencies;  // of each bin: k / (frames * interval); Hz with a rate
  // [bin][pixel]: atan2(Im, Re) in radians (-pi .. pi) and |X| of
  // X_k = sum_j x_j exp(-2 pi i j k / frames), the transform numpy's rfft makes.
  std::vector<std::vector<double>> phase;
  std::vector<std::vector<double>> amplitude;
};

// The transform of every series (FFTW, real to complex). Bins above frames / 2 are refused.
// `interval` is the time between frames (1 without a rate).
ParseResult<PptResult> pulsed_phase(const SeriesSet& series, const std::vector<std::size_t>& bins,
                                    double interval);

// phase then amplitude images, labelled with the bin and its frequency.
std::vector<MethodImage> ppt_images(PptResult result, bool hertz);

}  // namespace pca
