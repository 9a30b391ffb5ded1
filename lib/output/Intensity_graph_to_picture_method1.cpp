#include "output/Intensity_graph_to_picture_method1.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <span>
#include <vector>

#include "common/byte_io.h"
#include "output/color_table_to_picture_control.h"
#include "output/level_rules.h"

namespace pca {
namespace detail {
namespace {

// A loop count: the U32 size read as I32, negative (2^31 or more) giving no iterations.
std::size_t loop_count(uint32_t size) {
  return size > static_cast<uint32_t>(std::numeric_limits<int32_t>::max()) ? 0 : size;
}

// floor(v) to I32; 2^31 - 1 or more and NaN give 2^31 - 1, below -2^31 gives -2^31.
int32_t floor_to_i32(double v) {
  if (std::isnan(v)) return std::numeric_limits<int32_t>::max();
  const double f = std::floor(v);
  if (f >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  if (f <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(f);
}

// Sampling position for output index k with factor f, or `size` when it falls outside
// 0 .. size - 1 (the bound test is on the unsigned value, so negatives are outside too).
std::size_t sample_index(std::size_t k, double f, std::size_t size) {
  const uint32_t s = static_cast<uint32_t>(floor_to_i32(static_cast<double>(k) * f));
  return s < size ? s : size;
}

std::size_t checked_elements(std::size_t rows, std::size_t cols) {
  const auto n = checked_mul(rows, cols);
  if (!n || *n > std::numeric_limits<std::size_t>::max() / sizeof(double)) throw std::bad_alloc();
  return static_cast<std::size_t>(*n);
}

// Levels of a resampled matrix held row after row in `values`.
U8Matrix stretch_to_levels(std::span<const double> values, std::size_t rows, std::size_t cols) {
  ValueRange extremes;
  for (const double x : values) extremes.add(x);
  const double minimum = extremes.origin();
  const double range = extremes.span();

  // The three stretch passes fused per element; each step is still rounded to double, so
  // the values are those of three separate passes. A zero range gives 0 / 0 = NaN, level 0.
  U8Matrix levels(rows, cols);
  uint8_t* out = levels.data.data();
  for (std::size_t k = 0; k < values.size(); ++k) {
    out[k] = stretch_level(values[k], minimum, range);
  }
  return levels;
}

}  // namespace
}  // namespace detail

U8Matrix intensity_levels(const RealMatrix& Array, DrawAreaSize draw_area_size, bool transpose_f) {
  // Source sizes R' x C'; source[a][b] is Array[b][a] when transposed.
  const std::size_t src_rows = transpose_f ? Array.cols : Array.rows;
  const std::size_t src_cols = transpose_f ? Array.rows : Array.cols;

  const double fr = static_cast<double>(src_rows) / static_cast<double>(draw_area_size.Height);
  const double fc = static_cast<double>(src_cols) / static_cast<double>(draw_area_size.Width);

  const std::size_t h = detail::loop_count(draw_area_size.Height);
  // With no rows the inner loop never runs, so there are no columns either.
  const std::size_t w = h == 0 ? 0 : detail::loop_count(draw_area_size.Width);

  // A draw area of the source's own size samples every value at its own place
  // (fr = fc = 1 exactly): the untransposed matrix is then used as it stands.
  if (!transpose_f && h == src_rows && w == src_cols && Array.data.size() == h * w) {
    return detail::stretch_to_levels(Array.data, h, w);
  }

  std::vector<double> resampled(detail::checked_elements(h, w), 0.0);
  if (w != 0) {
    std::vector<std::size_t> sj(w);
    for (std::size_t j = 0; j < w; ++j) sj[j] = detail::sample_index(j, fc, src_cols);
    for (std::size_t i = 0; i < h; ++i) {
      const std::size_t si = detail::sample_index(i, fr, src_rows);
      if (si == src_rows) continue;  // outside the source: the row stays 0.0
      double* out = resampled.data() + i * w;
      for (std::size_t j = 0; j < w; ++j) {
        if (sj[j] == src_cols) continue;
        out[j] = transpose_f ? Array.at(sj[j], si) : Array.at(si, sj[j]);
      }
    }
  }
  return detail::stretch_to_levels(resampled, h, w);
}

Picture Intensity_graph_to_picture_method1(const RealMatrix& Array, DrawAreaSize draw_area_size,
                                           std::span<const Color> Color_Table, bool transpose_f) {
  return color_table_to_picture_control(intensity_levels(Array, draw_area_size, transpose_f),
                                        Color_Table);
}

}  // namespace pca
