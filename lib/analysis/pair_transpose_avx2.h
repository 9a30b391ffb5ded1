#pragma once
// The transpose shared by the AVX2 pair kernels: eight rows of eight pairs of int16 values (one
// vector a row) turned into eight vectors of one pair of each of the eight rows. Only to be
// included by the files of those kernels and called where __builtin_cpu_supports("avx2") holds.

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "analysis/exact_gram_kernels.h"

namespace pca::detail {

// v[r] holds the pairs of row r; pair k of every row is stored at out + 2·kPairGroup·k.
__attribute__((target("avx2"))) inline void transpose_pairs_avx2(const __m256i* v, int16_t* out) {
  const __m256i t0 = _mm256_unpacklo_epi32(v[0], v[1]), t1 = _mm256_unpackhi_epi32(v[0], v[1]);
  const __m256i t2 = _mm256_unpacklo_epi32(v[2], v[3]), t3 = _mm256_unpackhi_epi32(v[2], v[3]);
  const __m256i t4 = _mm256_unpacklo_epi32(v[4], v[5]), t5 = _mm256_unpackhi_epi32(v[4], v[5]);
  const __m256i t6 = _mm256_unpacklo_epi32(v[6], v[7]), t7 = _mm256_unpackhi_epi32(v[6], v[7]);
  const __m256i u0 = _mm256_unpacklo_epi64(t0, t2), u1 = _mm256_unpackhi_epi64(t0, t2);
  const __m256i u2 = _mm256_unpacklo_epi64(t1, t3), u3 = _mm256_unpackhi_epi64(t1, t3);
  const __m256i u4 = _mm256_unpacklo_epi64(t4, t6), u5 = _mm256_unpackhi_epi64(t4, t6);
  const __m256i u6 = _mm256_unpacklo_epi64(t5, t7), u7 = _mm256_unpackhi_epi64(t5, t7);
  const __m256i pairs[kPairGroup] = {
      _mm256_permute2x128_si256(u0, u4, 0x20), _mm256_permute2x128_si256(u1, u5, 0x20),
      _mm256_permute2x128_si256(u2, u6, 0x20), _mm256_permute2x128_si256(u3, u7, 0x20),
      _mm256_permute2x128_si256(u0, u4, 0x31), _mm256_permute2x128_si256(u1, u5, 0x31),
      _mm256_permute2x128_si256(u2, u6, 0x31), _mm256_permute2x128_si256(u3, u7, 0x31)};
  for (std::size_t k = 0; k < kPairGroup; ++k) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k * 2 * kPairGroup), pairs[k]);
  }
}

}  // namespace pca::detail
