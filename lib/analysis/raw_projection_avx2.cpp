// The AVX2 widening of 8-bit frame blocks for the projection.
//
// Every function here carries the target attribute, so nothing compiled for AVX2 can be
// reached on a processor without it. No FMA is enabled: nothing here may be contracted.

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "analysis/raw_projection_kernels.h"

namespace pca::detail {

__attribute__((target("avx2"))) void widen_block_u8_avx2(const uint8_t* const* rows, std::size_t n,
                                                         std::size_t b0, std::size_t len,
                                                         double* block, double* sum) {
  const __m128i offset = _mm_set1_epi32(128);
  std::size_t c = 0;
  // Sixteen positions at a time down all the rows, their sums held in registers.
  for (; c + 16 <= len; c += 16) {
    __m256d s0 = _mm256_setzero_pd(), s1 = s0, s2 = s0, s3 = s0;
    for (std::size_t j = 0; j < n; ++j) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[j] + b0 + c));
      const __m128i x0 = _mm_sub_epi32(_mm_cvtepu8_epi32(x), offset);
      const __m128i x1 = _mm_sub_epi32(_mm_cvtepu8_epi32(_mm_srli_si128(x, 4)), offset);
      const __m128i x2 = _mm_sub_epi32(_mm_cvtepu8_epi32(_mm_srli_si128(x, 8)), offset);
      const __m128i x3 = _mm_sub_epi32(_mm_cvtepu8_epi32(_mm_srli_si128(x, 12)), offset);
      const __m256d d0 = _mm256_cvtepi32_pd(x0), d1 = _mm256_cvtepi32_pd(x1);
      const __m256d d2 = _mm256_cvtepi32_pd(x2), d3 = _mm256_cvtepi32_pd(x3);
      double* dst = block + j * len + c;
      _mm256_storeu_pd(dst, d0);
      _mm256_storeu_pd(dst + 4, d1);
      _mm256_storeu_pd(dst + 8, d2);
      _mm256_storeu_pd(dst + 12, d3);
      s0 = _mm256_add_pd(s0, d0);
      s1 = _mm256_add_pd(s1, d1);
      s2 = _mm256_add_pd(s2, d2);
      s3 = _mm256_add_pd(s3, d3);
    }
    _mm256_storeu_pd(sum + c, s0);
    _mm256_storeu_pd(sum + c + 4, s1);
    _mm256_storeu_pd(sum + c + 8, s2);
    _mm256_storeu_pd(sum + c + 12, s3);
  }
  if (c == len) return;
  for (std::size_t k = c; k < len; ++k) sum[k] = 0.0;
  for (std::size_t j = 0; j < n; ++j) {
    const uint8_t* src = rows[j] + b0;
    double* dst = block + j * len;
    for (std::size_t k = c; k < len; ++k) {
      dst[k] = static_cast<double>(static_cast<int>(src[k]) - 128);
      sum[k] += dst[k];
    }
  }
}

}  // namespace pca::detail
