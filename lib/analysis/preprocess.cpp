#include "analysis/preprocess.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace pca {
namespace {

std::string quoted(std::string_view s) {
  std::string q(1, '"');
  q.append(s);
  q += '"';
  return q;
}

// A decimal integer of digits only (no sign, no space), within 0 .. max.
std::optional<uint64_t> parse_digits(std::string_view text, uint64_t max) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > max) return std::nullopt;
  return v;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t begin = 0;
  for (;;) {
    const std::size_t end = text.find(separator, begin);
    parts.push_back(text.substr(begin, end == std::string_view::npos ? end : end - begin));
    if (end == std::string_view::npos) return parts;
    begin = end + 1;
  }
}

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

constexpr auto kMaxPosition = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());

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

ParseResult<Normalise> parse_normalise(std::string_view text) {
  if (text == "none") return ParseResult<Normalise>::accept(Normalise::none);
  if (text == "pixel") return ParseResult<Normalise>::accept(Normalise::pixel);
  if (text == "frame") return ParseResult<Normalise>::accept(Normalise::frame);
  return ParseResult<Normalise>::reject("unknown normalisation " + quoted(text) +
                                        " (none, pixel or frame)");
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

ParseResult<Roi> parse_roi(std::string_view text) {
  const std::vector<std::string_view> parts = split(text, ',');
  auto reject = [&text](const std::string& why) {
    return ParseResult<Roi>::reject("region " + quoted(text) + ": " + why);
  };
  if (parts.size() != 4) return reject("expected X,Y,W,H (four integers separated by commas)");
  constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
  const char* names[] = {"X", "Y", "W", "H"};
  uint32_t v[4] = {};
  for (std::size_t k = 0; k < 4; ++k) {
    const auto n = parse_digits(parts[k], kMax);
    if (!n) return reject(std::string(names[k]) + " is not a non-negative integer");
    v[k] = static_cast<uint32_t>(*n);
  }
  if (v[2] == 0 || v[3] == 0) return reject("the width and height must be at least 1");
  return ParseResult<Roi>::accept(Roi{v[0], v[1], v[2], v[3]});
}

ParseResult<std::vector<std::size_t>> roi_positions(const Roi& roi, std::size_t width,
                                                    std::size_t height) {
  using Result = ParseResult<std::vector<std::size_t>>;
  const uint64_t right = uint64_t{roi.x} + roi.width;
  const uint64_t bottom = uint64_t{roi.y} + roi.height;
  if (roi.width == 0 || roi.height == 0 || right > width || bottom > height) {
    return Result::reject("the region " + std::to_string(roi.x) + "," + std::to_string(roi.y) +
                          "," + std::to_string(roi.width) + "," + std::to_string(roi.height) +
                          " does not lie inside the " + std::to_string(width) + "x" +
                          std::to_string(height) + " frame");
  }
  std::vector<std::size_t> positions;
  positions.reserve(std::size_t{roi.width} * roi.height);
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

ParseResult<int32_t> parse_step(std::string_view text) {
  const auto n = parse_digits(text, kMaxPosition);
  if (!n || *n == 0) {
    return ParseResult<int32_t>::reject("step " + quoted(text) + ": expected an integer from 1");
  }
  return ParseResult<int32_t>::accept(static_cast<int32_t>(*n));
}

std::vector<int32_t> step_positions(int32_t first, int32_t count, int32_t step) {
  if (step < 1) throw std::invalid_argument("step_positions: the step must be at least 1");
  std::vector<int32_t> out;
  for (int64_t k = 0; k < count; k += step) out.push_back(static_cast<int32_t>(first + k));
  return out;
}

ParseResult<std::vector<PositionRange>> parse_frames(std::string_view text) {
  using Result = ParseResult<std::vector<PositionRange>>;
  auto reject = [&text](const std::string& why) {
    return Result::reject("frame list " + quoted(text) + ": " + why);
  };
  std::vector<PositionRange> ranges;
  for (const std::string_view item : split(text, ',')) {
    if (item.empty()) return reject("an empty item");
    const std::size_t dash = item.find('-');
    const std::string_view a = item.substr(0, dash);
    const std::string_view b = dash == std::string_view::npos ? a : item.substr(dash + 1);
    const auto first = parse_digits(a, kMaxPosition);
    const auto last = parse_digits(b, kMaxPosition);
    if (!first || !last) {
      return reject(quoted(item) + " is not a position N or a range A-B of positions from 0");
    }
    if (*first > *last) return reject("the range " + quoted(item) + " runs backwards");
    ranges.push_back({static_cast<int32_t>(*first), static_cast<int32_t>(*last)});
  }
  std::sort(ranges.begin(), ranges.end(),
            [](const PositionRange& l, const PositionRange& r) { return l.first < r.first; });
  for (std::size_t k = 1; k < ranges.size(); ++k) {
    if (ranges[k].first <= ranges[k - 1].last) {
      return reject("position " + std::to_string(ranges[k].first) + " is named twice");
    }
  }
  return Result::accept(std::move(ranges));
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
