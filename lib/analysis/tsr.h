#pragma once
// Thermographic signal reconstruction: each pixel's series fitted by a polynomial in
// log(time) - log(value), the fitted frames, and the first and second logarithmic
// derivatives of the fit at chosen times.

#include <cstddef>
#include <vector>

#include "analysis/series.h"
#include "common/parse_result.h"

namespace pca {

struct TsrOptions {
  std::size_t degree = 5;
  std::vector<double> at;  // times of the derivative images; empty: the middle time
  bool frames = false;     // keep the fitted frames
};

struct TsrResult {
  std::size_t degree = 0;
  std::vector<double> at;                   // the times of the derivative images
  std::vector<std::vector<double>> first;   // [time][pixel]: d ln T / d ln t of the fit
  std::vector<std::vector<double>> second;  // [time][pixel]: d^2 ln T / d (ln t)^2
  std::vector<double> residual;             // [pixel]: RMS of ln T - fit over the frames
  // [pixel][frame]: exp(fit), when asked for.
  std::vector<double> fitted;
  // Pixels whose series has a value at or below 0 (no logarithm): NaN in every image.
  std::size_t pixels_not_positive = 0;
};

// Least squares, per pixel, of ln T_j = sum_k c_k (ln t_j)^k, k = 0 .. degree, through one
// QR factorisation of the (centred and scaled) design matrix shared by all pixels. times:
// one per frame, each above 0. Refuses fewer frames than degree + 1, a degree above 10 or
// below 1, and equal times.
ParseResult<TsrResult> signal_reconstruction(const SeriesSet& series,
                                             const std::vector<double>& times,
                                             const TsrOptions& options);

// The derivative images (first then second, at each time) and the residual.
std::vector<MethodImage> tsr_images(TsrResult result, bool seconds);

}  // namespace pca
