/*
 * Fits every pixel through one shared solver matrix, so the costly factorisation does not depend
 * on the pixel count. signal_reconstruction checks its input, maps the log times onto -1 to 1 and
 * has least_squares_operator build the solver; a pixel's coefficients are then a plain matrix
 * product with its log values. Residual, fitted frames and derivatives all come from those
 * coefficients. tsr_images runs last and takes the result apart into named images.
 */
#include "analysis/tsr.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

namespace pca {
namespace {

// The least-squares solver of a tall n x m design matrix A (column-major): the m x n matrix
// (R^-1 Q^T) by Householder reflections, so that c = S y for every right-hand side y.
std::vector<double> least_squares_operator(std::vector<double> A, std::size_t n, std::size_t m) {
  // Q^T applied to the identity, along with A.
  std::vector<double> QT(n * n, 0.0);  // row-major n x n
  // Starting from the identity, the reflections below build up Q^T itself. The storage grows with
  // the square of the frame count: 1000 frames take 8 MB.
  for (std::size_t i = 0; i < n; ++i) QT[i * n + i] = 1.0;
  std::vector<double> v(n);
  for (std::size_t k = 0; k < m; ++k) {
    double norm = 0.0;
    for (std::size_t i = k; i < n; ++i) norm += A[k * n + i] * A[k * n + i];
    norm = std::sqrt(norm);
    // alpha takes the sign opposite to the diagonal, so v[k] -= alpha adds magnitudes and loses no
    // digits. A column (3, 4) has norm 5 and alpha -5, v becomes (8, 4), and the reflection turns
    // the column into (-5, 0).
    const double alpha = A[k * n + k] > 0 ? -norm : norm;
    std::fill(v.begin(), v.end(), 0.0);
    for (std::size_t i = k; i < n; ++i) v[i] = A[k * n + i];
    v[k] -= alpha;
    double vv = 0.0;
    for (std::size_t i = k; i < n; ++i) vv += v[i] * v[i];
    // A column that is already zero from row k down needs no reflection, and dividing by vv would
    // give NaN.
    if (vv == 0.0) continue;
    for (std::size_t c = k; c < m; ++c) {
      double d = 0.0;
      for (std::size_t i = k; i < n; ++i) d += v[i] * A[c * n + i];
      d = 2.0 * d / vv;
      for (std::size_t i = k; i < n; ++i) A[c * n + i] -= d * v[i];
    }
    for (std::size_t c = 0; c < n; ++c) {  // each column c of QT (rows i of the reflection)
      double d = 0.0;
      for (std::size_t i = k; i < n; ++i) d += v[i] * QT[i * n + c];
      d = 2.0 * d / vv;
      for (std::size_t i = k; i < n; ++i) QT[i * n + c] -= d * v[i];
    }
  }
  // Back substitution R S = (Q^T)[0..m).
  std::vector<double> S(m * n, 0.0);
  // R is now the upper triangle of A, with row k, column j at A[j * n + k]. Rows are solved from
  // the last upwards because row k needs every S row below it.
  for (std::size_t k = m; k-- > 0;) {
    for (std::size_t c = 0; c < n; ++c) {
      double s = QT[k * n + c];
      for (std::size_t j = k + 1; j < m; ++j) s -= A[j * n + k] * S[j * n + c];
      S[k * n + c] = s / A[k * n + k];
    }
  }
  return S;
}

std::string time_text(double t, bool seconds) {
  char f[64];
  std::snprintf(f, sizeof f, seconds ? "%.4g s" : "%.4g frames", t);
  return f;
}

}  // namespace

ParseResult<TsrResult> signal_reconstruction(const SeriesSet& series,
                                             const std::vector<double>& times,
                                             const TsrOptions& options) {
  using Result = ParseResult<TsrResult>;
  const std::size_t n = series.frames;
  const std::size_t d = options.degree;
  if (d < 1 || d > 10) {
    return Result::reject("degree " + std::to_string(d) + ": expected 1 to 10");
  }
  if (n < d + 1) {
    return Result::reject("a fit of degree " + std::to_string(d) + " needs at least " +
                          std::to_string(d + 1) + " frames after the flash, there are " +
                          std::to_string(n));
  }
  if (times.size() != n) return Result::reject("one time per frame is needed");
  std::vector<double> x(n);
  for (std::size_t j = 0; j < n; ++j) {
    // Written as a negation so that a NaN time is refused too.
    if (!(times[j] > 0.0)) return Result::reject("the times must be above 0");
    x[j] = std::log(times[j]);
  }
  const auto [lo, hi] = std::minmax_element(x.begin(), x.end());
  if (!(*hi > *lo)) return Result::reject("the frames' times are all equal");
  // Centring and scaling keep the powers of u within -1 to 1, so the columns of A stay comparable
  // in size. Times from 1 to 100 give centre and scale 2.303, and time 10 lands on u = 0.
  const double centre = 0.5 * (*hi + *lo);
  const double scale = 0.5 * (*hi - *lo);
  const std::size_t m = d + 1;
  std::vector<double> A(n * m);
  for (std::size_t j = 0; j < n; ++j) {
    const double u = (x[j] - centre) / scale;
    double p = 1.0;
    for (std::size_t k = 0; k < m; ++k, p *= u) A[k * n + j] = p;
  }
  // The solver consumes A, while the residual needs the original columns.
  const std::vector<double> fit_design = A;
  const std::vector<double> S = least_squares_operator(std::move(A), n, m);

  TsrResult r;
  r.degree = d;
  r.at = options.at;
  // The middle is taken in log time: for frames from 1 to 100 it is 10, not 50.5.
  if (r.at.empty()) r.at.push_back(std::exp(centre));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Filling with NaN first lets the pixel loop skip a pixel without writing anything for it.
  r.first.assign(r.at.size(), std::vector<double>(series.pixels, nan));
  r.second.assign(r.at.size(), std::vector<double>(series.pixels, nan));
  r.residual.assign(series.pixels, nan);
  if (options.frames) r.fitted.assign(series.pixels * n, nan);

  std::vector<double> y(n), c(m);
  for (std::size_t i = 0; i < series.pixels; ++i) {
    const std::span<const double> s = series.series(i);
    bool positive = true;
    for (std::size_t j = 0; j < n && positive; ++j) {
      positive = s[j] > 0.0;
      if (positive) y[j] = std::log(s[j]);
    }
    if (!positive) {
      ++r.pixels_not_positive;
      continue;
    }
    for (std::size_t k = 0; k < m; ++k) {
      double acc = 0.0;
      for (std::size_t j = 0; j < n; ++j) acc += S[k * n + j] * y[j];
      c[k] = acc;
    }
    double ss = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
      double f = 0.0;
      for (std::size_t k = 0; k < m; ++k) f += c[k] * fit_design[k * n + j];
      ss += (y[j] - f) * (y[j] - f);
      if (options.frames) r.fitted[i * n + j] = std::exp(f);
    }
    // Divides by the frame count, not by the degrees of freedom, so with n = degree + 1 the fit
    // meets every point and the residual is about 0.
    r.residual[i] = std::sqrt(ss / static_cast<double>(n));
    for (std::size_t a = 0; a < r.at.size(); ++a) {
      const double u = (std::log(r.at[a]) - centre) / scale;
      // p'(u) and p''(u) by Horner's rule.
      double d1 = 0.0, d2 = 0.0;
      // The constant term drops out of p' and the linear one out of p''. For m = 3 the loops give
      // d1 = 2 c2 u + c1 and d2 = 2 c2; for degree 1 the second loop never runs and d2 stays 0.
      for (std::size_t k = m; k-- > 1;) d1 = d1 * u + static_cast<double>(k) * c[k];
      for (std::size_t k = m; k-- > 2;) d2 = d2 * u + static_cast<double>(k * (k - 1)) * c[k];
      // Chain rule back from u to ln t: each derivative brings one factor 1 / scale.
      r.first[a][i] = d1 / scale;
      r.second[a][i] = d2 / (scale * scale);
    }
  }
  return Result::accept(std::move(r));
}

// The titles round times to four digits, so two may read alike; the number counted from 1 keeps
// the second strings distinct.
std::vector<MethodImage> tsr_images(TsrResult result, bool seconds) {
  std::vector<MethodImage> images;
  for (std::size_t a = 0; a < result.at.size(); ++a) {
    images.push_back({"first log-derivative at " + time_text(result.at[a], seconds),
                      "tsr_d1_" + std::to_string(a + 1), std::move(result.first[a])});
  }
  for (std::size_t a = 0; a < result.at.size(); ++a) {
    images.push_back({"second log-derivative at " + time_text(result.at[a], seconds),
                      "tsr_d2_" + std::to_string(a + 1), std::move(result.second[a])});
  }
  images.push_back({"fit residual (RMS in ln T)", "tsr_residual", std::move(result.residual)});
  return images;
}

}  // namespace pca
