#pragma once
// The inner kernels of exact_gram.cpp: the upper triangle of G += X'·X'ᵀ for one block of
// positions packed as int16, n rows of `ld` values (ld a multiple of 16, the padding zero).
// `zero` is a row of ld zeros that stands for the rows past n.

#include <cstddef>
#include <cstdint>

namespace pca::detail {

void gram_block_portable(const int16_t* x, std::size_t n, std::size_t ld, const int16_t* zero,
                         int64_t* G);
// Only to be called where __builtin_cpu_supports("avx2") holds.
void gram_block_avx2(const int16_t* x, std::size_t n, std::size_t ld, const int16_t* zero,
                     int64_t* G);

// Rows per panel: a panel of frames stays in the core's cache while the rest stream by.
inline constexpr std::size_t kGramPanelRows = 48;
inline constexpr std::size_t kGramTileRows = 3, kGramTileCols = 4;

}  // namespace pca::detail
