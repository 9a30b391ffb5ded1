#include "analysis/preprocess.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace pca {
namespace {

template <class T>
std::vector<double> row_as_double(const Matrix<T>& m, std::size_t j) {
  const T* r = m.row(j);
  std::vector<double> out(m.cols);
  for (std::size_t p = 0; p < m.cols; ++p) out[p] = static_cast<double>(r[p]);
  return out;
}

// Each column's series made mean-free and divided by its population standard deviation;
// a column of equal values becomes 0 (its deviations would otherwise be rounding noise).
template <class T>
RealMatrix standardise_pixels(const Matrix<T>& in) {
  const std::size_t n = in.rows;
  const std::size_t pixels = in.cols;
  RealMatrix out(n, pixels);
  if (n == 0 || pixels == 0) return out;
  std::vector<double> mean(pixels, 0.0);
  std::vector<double> lo(pixels, std::numeric_limits<double>::infinity());
  std::vector<double> hi(pixels, -std::numeric_limits<double>::infinity());
  for (std::size_t j = 0; j < n; ++j) {
    const T* r = in.row(j);
    for (std::size_t p = 0; p < pixels; ++p) {
      const auto x = static_cast<double>(r[p]);
      mean[p] += x;
      lo[p] = std::min(lo[p], x);
      hi[p] = std::max(hi[p], x);
    }
  }
  const auto count = static_cast<double>(n);
  for (double& m : mean) m /= count;
  std::vector<double> squares(pixels, 0.0);
  for (std::size_t j = 0; j < n; ++j) {
    const T* r = in.row(j);
    double* o = out.row(j);
    for (std::size_t p = 0; p < pixels; ++p) {
      o[p] = static_cast<double>(r[p]) - mean[p];
      squares[p] += o[p] * o[p];
    }
  }
  std::vector<double> scale(pixels, 0.0);
  for (std::size_t p = 0; p < pixels; ++p) {
    if (lo[p] < hi[p]) scale[p] = 1.0 / std::sqrt(squares[p] / count);
  }
  for (std::size_t j = 0; j < n; ++j) {
    double* o = out.row(j);
    for (std::size_t p = 0; p < pixels; ++p) o[p] = lo[p] < hi[p] ? o[p] * scale[p] : 0.0;
  }
  return out;
}

// Each row made mean-free over its pixels and divided by its population standard deviation.
void standardise_row(std::span<double> r) {
  if (r.empty()) return;
  double sum = 0.0;
  double lo = std::numeric_limits<double>::infinity();
  double hi = -lo;
  for (const double x : r) {
    sum += x;
    lo = std::min(lo, x);
    hi = std::max(hi, x);
  }
  if (!(lo < hi)) {
    std::fill(r.begin(), r.end(), 0.0);
    return;
  }
  const auto count = static_cast<double>(r.size());
  const double mean = sum / count;
  double squares = 0.0;
  for (double& x : r) {
    x -= mean;
    squares += x * x;
  }
  const double scale = 1.0 / std::sqrt(squares / count);
  for (double& x : r) x *= scale;
}

template <class T>
RealMatrix normalise_any(const Matrix<T>& frames, Normalise mode) {
  if (mode == Normalise::pixel) return standardise_pixels(frames);
  RealMatrix out(frames.rows, frames.cols);
  for (std::size_t j = 0; j < frames.rows; ++j) {
    const std::vector<double> r = row_as_double(frames, j);
    std::copy(r.begin(), r.end(), out.row(j));
    if (mode == Normalise::frame) standardise_row(std::span<double>(out.row(j), out.cols));
  }
  return out;
}

template <class T>
Matrix<T> gather_any(const Matrix<T>& frames, std::span<const std::size_t> positions) {
  for (const std::size_t q : positions) {
    if (q >= frames.cols) throw std::out_of_range("gather_positions: position past the frame");
  }
  Matrix<T> out(frames.rows, positions.size());
  for (std::size_t j = 0; j < frames.rows; ++j) {
    const T* r = frames.row(j);
    T* o = out.row(j);
    for (std::size_t k = 0; k < positions.size(); ++k) o[k] = r[positions[k]];
  }
  return out;
}

template <class T>
std::vector<T> scatter_any(std::span<const T> kept, std::span<const std::size_t> positions,
                           std::size_t pixels, T fill) {
  if (kept.size() != positions.size()) {
    throw std::invalid_argument("scatter_positions: one value is needed per position");
  }
  std::vector<T> out(pixels, fill);
  for (std::size_t k = 0; k < positions.size(); ++k) {
    if (positions[k] >= pixels) {
      throw std::invalid_argument("scatter_positions: position past the frame");
    }
    out[positions[k]] = kept[k];
  }
  return out;
}

}  // namespace

Moments two_pass_moments(std::span<const double> values) {
  Moments m;
  if (values.empty()) return m;
  m.count = static_cast<double>(values.size());
  double sum = 0.0;
  for (const double x : values) sum += x;
  m.mean = sum / m.count;
  // The mean rounded: the deviations' own sum corrects it (a second pass costs nothing more).
  double residual = 0.0;
  for (const double x : values) residual += x - m.mean;
  m.mean += residual / m.count;
  for (const double x : values) {
    const double d = x - m.mean;
    m.squares += d * d;
  }
  return m;
}

Moments merge_moments(const Moments& a, const Moments& b) {
  if (!(a.count > 0.0)) return b;
  if (!(b.count > 0.0)) return a;
  Moments m;
  m.count = a.count + b.count;
  const double delta = b.mean - a.mean;
  m.mean = a.mean + delta * (b.count / m.count);
  m.squares = a.squares + b.squares + delta * delta * (a.count * b.count / m.count);
  return m;
}

std::string_view normalise_name(Normalise mode) {
  switch (mode) {
    case Normalise::pixel:
      return "pixel";
    case Normalise::frame:
      return "frame";
    case Normalise::none:
      break;
  }
  return "none";
}

RealMatrix normalise_frames(RealMatrix frames, Normalise mode) {
  if (mode == Normalise::none) return frames;
  if (mode == Normalise::pixel) return standardise_pixels(frames);
  for (std::size_t j = 0; j < frames.rows; ++j) {
    standardise_row(std::span<double>(frames.row(j), frames.cols));
  }
  return frames;
}

RealMatrix normalise_frames(const Matrix<float>& frames, Normalise mode) {
  return normalise_any(frames, mode);
}

RealMatrix normalise_frames(const U8Matrix& frames, Normalise mode) {
  return normalise_any(frames, mode);
}

ParseResult<std::vector<std::size_t>> roi_positions(const Roi& roi, std::size_t width,
                                                    std::size_t height) {
  using Result = ParseResult<std::vector<std::size_t>>;
  // Compared without a sum that could wrap.
  if (roi.width == 0 || roi.height == 0 || roi.x > width || roi.width > width - roi.x ||
      roi.y > height || roi.height > height - roi.y) {
    return Result::reject("the region " + std::to_string(roi.x) + "," + std::to_string(roi.y) +
                          "," + std::to_string(roi.width) + "," + std::to_string(roi.height) +
                          " does not lie inside the " + std::to_string(width) + "x" +
                          std::to_string(height) + " frame");
  }
  std::vector<std::size_t> positions;
  positions.reserve(roi.width * roi.height);
  const std::size_t right = roi.x + roi.width, bottom = roi.y + roi.height;
  for (std::size_t x = roi.x; x < right; ++x) {
    for (std::size_t y = roi.y; y < bottom; ++y) positions.push_back(x * height + y);
  }
  return Result::accept(std::move(positions));
}

std::vector<std::size_t> mask_positions(std::span<const uint8_t> mask) {
  std::vector<std::size_t> positions;
  for (std::size_t q = 0; q < mask.size(); ++q) {
    if (mask[q] != 0) positions.push_back(q);
  }
  return positions;
}

void mark_non_finite(std::span<const float> frame, std::span<uint8_t> bad) {
  const std::size_t count = std::min(frame.size(), bad.size());
  for (std::size_t q = 0; q < count; ++q) {
    if (!std::isfinite(frame[q])) bad[q] = 1;
  }
}

void mark_non_finite(std::span<const double> frame, std::span<uint8_t> bad) {
  const std::size_t count = std::min(frame.size(), bad.size());
  for (std::size_t q = 0; q < count; ++q) {
    if (!std::isfinite(frame[q])) bad[q] = 1;
  }
}

std::vector<std::size_t> intersect_positions(std::span<const std::size_t> a,
                                             std::span<const std::size_t> b) {
  std::vector<std::size_t> out;
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

RealMatrix gather_positions(const RealMatrix& frames, std::span<const std::size_t> positions) {
  return gather_any(frames, positions);
}
Matrix<float> gather_positions(const Matrix<float>& frames,
                               std::span<const std::size_t> positions) {
  return gather_any(frames, positions);
}
U8Matrix gather_positions(const U8Matrix& frames, std::span<const std::size_t> positions) {
  return gather_any(frames, positions);
}

std::vector<float> scatter_positions(std::span<const float> kept,
                                     std::span<const std::size_t> positions, std::size_t pixels,
                                     float fill) {
  return scatter_any(kept, positions, pixels, fill);
}
std::vector<double> scatter_positions(std::span<const double> kept,
                                      std::span<const std::size_t> positions, std::size_t pixels,
                                      double fill) {
  return scatter_any(kept, positions, pixels, fill);
}

std::vector<int32_t> step_positions(int32_t first, int32_t count, int32_t step) {
  if (step < 1) throw std::invalid_argument("step_positions: the step must be at least 1");
  std::vector<int32_t> out;
  for (int64_t k = 0; k < count; k += step) out.push_back(static_cast<int32_t>(first + k));
  return out;
}

std::vector<int32_t> listed_positions(std::span<const PositionRange> ranges,
                                      std::size_t file_count) {
  std::vector<int32_t> out;
  for (const PositionRange& r : ranges) {
    for (int64_t p = r.first; p <= r.last && static_cast<uint64_t>(p) < file_count; ++p) {
      out.push_back(static_cast<int32_t>(p));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace pca
