// The projection's product of 8- and 16-bit frame blocks in a fixed order of its sums, the
// block widened straight into the layout the sums read (see raw_projection_kernels.h).
//
// Every function here carries the target attribute, so nothing compiled for AVX2 and FMA can
// be reached on a processor without them. Every multiply-add is written out: the order and
// the rounding of each step are the point of this file.

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "analysis/raw_projection_kernels.h"

namespace pca::detail {

namespace {

#define PCA_TARGET __attribute__((target("avx2,fma")))

// Frames are summed in runs of at most kRun, each run's sum added to the total: a run is
// kRun frames while at least 2 kRun remain, half the rest (rounded up to a multiple of 4)
// while more than kRun remain, and then the rest.
constexpr std::size_t kRun = 256;

PCA_TARGET inline std::size_t run_length(std::size_t left) {
  if (left >= 2 * kRun) return kRun;
  if (left > kRun) return (left / 2 + 3) / 4 * 4;
  return left;
}

// Positions c .. c + 3 of row j, offset, as double.
struct LoadU8 {
  const uint8_t* const* rows;
  std::size_t b0;
  PCA_TARGET __m256d operator()(std::size_t j, std::size_t c) const {
    int32_t word = 0;
    std::memcpy(&word, rows[j] + b0 + c, 4);
    const __m128i x = _mm_cvtepu8_epi32(_mm_cvtsi32_si128(word));
    return _mm256_cvtepi32_pd(_mm_sub_epi32(x, _mm_set1_epi32(128)));
  }
  double scalar(std::size_t j, std::size_t c) const {
    return static_cast<double>(static_cast<int>(rows[j][b0 + c]) - 128);
  }
};

struct LoadU16 {
  const uint16_t* const* rows;
  std::size_t b0;
  PCA_TARGET __m256d operator()(std::size_t j, std::size_t c) const {
    const __m128i x =
        _mm_cvtepu16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(rows[j] + b0 + c)));
    return _mm256_cvtepi32_pd(_mm_sub_epi32(x, _mm_set1_epi32(32768)));
  }
  double scalar(std::size_t j, std::size_t c) const {
    return static_cast<double>(static_cast<int32_t>(rows[j][b0 + c]) - 32768);
  }
};

// Rows r0 .. r0 + R - 1 (R <= 4) at G groups of four positions, group g's widened values
// at x[g] + 4 j: per value, per run of frames, one chain of multiply-adds in frame order; the
// runs' sums added in order. The results go to y[(r0 + r) * len + c + 4 g].
template <std::size_t R, std::size_t G>
PCA_TARGET void chained_rows(const double* E, std::size_t n, std::size_t r0, const double* const* x,
                             double* y, std::size_t len, std::size_t c) {
  __m256d total[R][G];
  for (std::size_t r = 0; r < R; ++r) {
    for (std::size_t g = 0; g < G; ++g) total[r][g] = _mm256_setzero_pd();
  }
  for (std::size_t ls = 0; ls < n;) {
    const std::size_t L = run_length(n - ls);
    __m256d acc[R][G];
    for (std::size_t r = 0; r < R; ++r) {
      const __m256d e = _mm256_broadcast_sd(E + (r0 + r) * n + ls);
      for (std::size_t g = 0; g < G; ++g) {
        acc[r][g] = _mm256_mul_pd(e, _mm256_loadu_pd(x[g] + 4 * ls));
      }
    }
    for (std::size_t j = ls + 1; j < ls + L; ++j) {
      __m256d v[G];
      for (std::size_t g = 0; g < G; ++g) v[g] = _mm256_loadu_pd(x[g] + 4 * j);
      for (std::size_t r = 0; r < R; ++r) {
        const __m256d e = _mm256_broadcast_sd(E + (r0 + r) * n + j);
        for (std::size_t g = 0; g < G; ++g) acc[r][g] = _mm256_fmadd_pd(e, v[g], acc[r][g]);
      }
    }
    for (std::size_t r = 0; r < R; ++r) {
      for (std::size_t g = 0; g < G; ++g) total[r][g] = _mm256_add_pd(acc[r][g], total[r][g]);
    }
    ls += L;
  }
  for (std::size_t r = 0; r < R; ++r) {
    for (std::size_t g = 0; g < G; ++g) {
      _mm256_storeu_pd(y + (r0 + r) * len + c + 4 * g, total[r][g]);
    }
  }
}

// Row r, the last of an odd count, likewise: per run, four chains taking the frames in turn
// over the run's whole eights, the frames after them into the first, then
// (p0 + p1) + (p2 + p3).
template <std::size_t G>
PCA_TARGET void interleaved_row(const double* E, std::size_t n, std::size_t r,
                                const double* const* x, double* y, std::size_t len, std::size_t c) {
  const double* e_row = E + r * n;
  __m256d total[G];
  for (std::size_t g = 0; g < G; ++g) total[g] = _mm256_setzero_pd();
  for (std::size_t ls = 0; ls < n;) {
    const std::size_t L = run_length(n - ls);
    const std::size_t whole = L / 8 * 8;
    __m256d p[4][G];
    for (auto& part : p) {
      for (std::size_t g = 0; g < G; ++g) part[g] = _mm256_setzero_pd();
    }
    std::size_t j = ls;
    const std::size_t starts = whole > 0 ? 4 : 1;
    for (std::size_t s = 0; s < starts; ++s, ++j) {
      const __m256d e = _mm256_broadcast_sd(e_row + j);
      for (std::size_t g = 0; g < G; ++g) p[s][g] = _mm256_mul_pd(e, _mm256_loadu_pd(x[g] + 4 * j));
    }
    for (; j < ls + whole; j += 4) {
      for (std::size_t s = 0; s < 4; ++s) {
        const __m256d e = _mm256_broadcast_sd(e_row + j + s);
        for (std::size_t g = 0; g < G; ++g) {
          p[s][g] = _mm256_fmadd_pd(e, _mm256_loadu_pd(x[g] + 4 * (j + s)), p[s][g]);
        }
      }
    }
    for (; j < ls + L; ++j) {
      const __m256d e = _mm256_broadcast_sd(e_row + j);
      for (std::size_t g = 0; g < G; ++g) {
        p[0][g] = _mm256_fmadd_pd(e, _mm256_loadu_pd(x[g] + 4 * j), p[0][g]);
      }
    }
    for (std::size_t g = 0; g < G; ++g) {
      const __m256d sum =
          _mm256_add_pd(_mm256_add_pd(p[0][g], p[1][g]), _mm256_add_pd(p[2][g], p[3][g]));
      total[g] = _mm256_add_pd(sum, total[g]);
    }
    ls += L;
  }
  for (std::size_t g = 0; g < G; ++g) _mm256_storeu_pd(y + r * len + c + 4 * g, total[g]);
}

// Every row at G groups of four positions from c.
template <std::size_t G>
PCA_TARGET void column_groups(const double* E, std::size_t m, std::size_t n, const double* const* x,
                              double* y, std::size_t len, std::size_t c) {
  const std::size_t chained = m % 2 == 1 ? m - 1 : m;
  std::size_t r = 0;
  for (; r + 4 <= chained; r += 4) chained_rows<4, G>(E, n, r, x, y, len, c);
  if (chained - r == 2) chained_rows<2, G>(E, n, r, x, y, len, c);
  if (m % 2 == 1) interleaved_row<G>(E, n, m - 1, x, y, len, c);
}

template <class Load>
PCA_TARGET void ordered_product(const double* E, std::size_t m, std::size_t n, std::size_t len,
                                const Load& load, double* y, double* sum, double* work,
                                std::size_t work_size) {
  const std::size_t fours = len / 4 * 4;
  // Tiles of whole fours, widened into `work` four positions by n frames at a time (each
  // group's values in frame order), as wide as `work` allows: the frames' rows are read in
  // runs of the tile's width.
  const std::size_t tile = std::max<std::size_t>(work_size / (4 * n), 1) * 4;
  std::fill_n(sum, len, 0.0);
  for (std::size_t c0 = 0; c0 < fours; c0 += tile) {
    const std::size_t width = std::min(tile, fours - c0);
    const std::size_t groups = width / 4;
    for (std::size_t j = 0; j < n; ++j) {
      for (std::size_t g = 0; g < groups; ++g) {
        const __m256d v = load(j, c0 + 4 * g);
        _mm256_storeu_pd(work + (g * n + j) * 4, v);
        _mm256_storeu_pd(sum + c0 + 4 * g, _mm256_add_pd(_mm256_loadu_pd(sum + c0 + 4 * g), v));
      }
    }
    std::size_t g = 0;
    for (; g + 2 <= groups; g += 2) {
      const double* x[2] = {work + g * n * 4, work + (g + 1) * n * 4};
      column_groups<2>(E, m, n, x, y, len, c0 + 4 * g);
    }
    if (g < groups) {
      const double* x[1] = {work + g * n * 4};
      column_groups<1>(E, m, n, x, y, len, c0 + 4 * g);
    }
  }
  // The last positions, fewer than four: one chain per value for every row.
  for (std::size_t c = fours; c < len; ++c) {
    for (std::size_t r = 0; r < m; ++r) {
      double total = 0.0;
      for (std::size_t ls = 0; ls < n;) {
        const std::size_t L = run_length(n - ls);
        double acc = E[r * n + ls] * load.scalar(ls, c);
        for (std::size_t j = ls + 1; j < ls + L; ++j) {
          acc = __builtin_fma(E[r * n + j], load.scalar(j, c), acc);
        }
        total = acc + total;
        ls += L;
      }
      y[r * len + c] = total;
    }
  }
  // The sums of the offset values: integers, exact in any order.
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t c = fours; c < len; ++c) sum[c] += load.scalar(j, c);
  }
}

}  // namespace

PCA_TARGET void ordered_product_u8_avx2(const double* E, std::size_t m, const uint8_t* const* rows,
                                        std::size_t n, std::size_t b0, std::size_t len, double* y,
                                        double* sum, double* work, std::size_t work_size) {
  ordered_product(E, m, n, len, LoadU8{rows, b0}, y, sum, work, work_size);
}

PCA_TARGET void ordered_product_u16_avx2(const double* E, std::size_t m,
                                         const uint16_t* const* rows, std::size_t n, std::size_t b0,
                                         std::size_t len, double* y, double* sum, double* work,
                                         std::size_t work_size) {
  ordered_product(E, m, n, len, LoadU16{rows, b0}, y, sum, work, work_size);
}

bool ordered_product_available() {
#if defined(__x86_64__) || defined(__i386__)
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
  return false;
#endif
}

#undef PCA_TARGET

}  // namespace pca::detail
