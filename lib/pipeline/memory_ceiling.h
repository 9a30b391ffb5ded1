#pragma once
// The most memory a run can be given, and the runs that would need more: refused before
// anything is allocated, as a failure to get memory.

#include <cstddef>
#include <cstdint>

#include "analysis/eigenbasis.h"

namespace pca::detail {

// The machine's physical memory and, under a limit on the address space or the data segment,
// what the limit leaves beside what the process maps already: the smaller.
uint64_t memory_ceiling();

// How a run keeps and decomposes its frames: the bytes of one sample (2 for 16-bit frames,
// 4 for float ones), the positions decomposed (fewer with a region or a mask; 0: every one)
// and whether a share of the variance chooses the components.
struct RunShape {
  std::size_t sample_bytes = 1;
  std::size_t analysed = 0;
  bool variance_target = false;
  TieRule ties = TieRule::library;  // as decompose_by_positions takes it
};

// The peaks of a run of n frames of width x height positions writing m components: the frame
// matrix (sample_bytes a position and frame), the covariance in doubles (of the positions
// analysed where decompose_by_positions takes them for m components, of the frames
// otherwise), and the renderings (the components as floats and one component file); the
// first and the last beside the positions' means in doubles when `means` is set. The frames
// are given back while the components are made, so each peak is counted on its own.
// Where the positions' covariance is decomposed, `positions_route` is what that route holds
// at once beside the frames (and the means): the partial sums of the positions' Gram and the
// covariance made from them, then the covariance and the eigen solver's copies of it (two
// when only a few leading vectors are wanted, five when the full solver is taken); 0 where
// the frames' covariance is decomposed.
struct RunPeaks {
  uint64_t frames = 0;
  uint64_t covariance = 0;
  uint64_t renderings = 0;
  uint64_t positions_route = 0;
};
// UINT64_MAX in a peak that cannot be represented.
RunPeaks run_peaks(std::size_t n, std::size_t width, std::size_t height, std::size_t m, bool means,
                   const RunShape& shape = {});

// Whether one of the peaks exceeds `ceiling`.
bool exceeds(const RunPeaks& peaks, uint64_t ceiling);

}  // namespace pca::detail
