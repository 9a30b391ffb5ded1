#pragma once
// How the stages share out their work: block sizes, partitions, tiles and release steps,
// all in one place. None of these changes a file a run writes; they only decide how much
// memory a piece of work takes and how many pieces there are.

#include <algorithm>
#include <cstddef>

namespace pca::detail::schedule {

// A block of deviations (doubles) is about this many bytes.
inline constexpr std::size_t kBlockBytes = std::size_t{1} << 20;

// The covariance is summed in up to kMaxPartitions partial sums on the stage's threads while
// they take no more than kPartialBytes; for more frames than that affords, in one sum shared
// out by tiles of kTileFrames x kTileFrames frames, each tile summed over all positions by
// one thread.
inline constexpr std::size_t kMaxPartitions = 8;
inline constexpr std::size_t kPartialBytes = std::size_t{32} << 20;
inline constexpr std::size_t kTileFrames = 128;

// The means of the positions are made kMeanPositions positions at a time.
inline constexpr std::size_t kMeanPositions = 4096;

// The projection hands the columns of the frames back in steps of about this many bytes.
inline constexpr std::size_t kReleaseBytes = std::size_t{16} << 20;

// A component file is rendered from the value extremes of slices of kRenderSlice values,
// then in bands of kRenderBand rows.
inline constexpr std::size_t kRenderSlice = std::size_t{1} << 18;
inline constexpr std::size_t kRenderBand = 64;

// Whether n frames are too many for kMaxPartitions partial n x n sums within kPartialBytes:
// the covariance is then summed by tiles.
inline bool many_frames(std::size_t n) {
  return n > kPartialBytes / kMaxPartitions / sizeof(double) / std::max<std::size_t>(n, 1);
}

// The partial sums of the covariance for n frames in `blocks` blocks of positions.
inline std::size_t covariance_partitions(std::size_t n, std::size_t blocks) {
  if (many_frames(n)) return 1;
  return std::max<std::size_t>(std::min(kMaxPartitions, blocks), 1);
}

// Positions per covariance block: `requested`, or with 0, whole cache lines of frame bytes
// and enough positions per call for the BLAS kernels; with many frames a block holds the
// rows of one tile.
inline std::size_t covariance_block_positions(std::size_t n, std::size_t requested) {
  if (requested != 0) return requested;
  const std::size_t rows = many_frames(n) ? kTileFrames : std::max<std::size_t>(n, 1);
  const std::size_t per_block = kBlockBytes / sizeof(double) / rows;
  return std::max<std::size_t>(256, per_block / 64 * 64);
}

// Positions per projection block: `requested`, or with 0, about kBlockBytes of deviations
// of all n frames. Each thread holds a block of its own, so blocks stay small however many
// frames there are.
inline std::size_t projection_block_positions(std::size_t n, std::size_t requested) {
  if (requested != 0) return requested;
  return std::max<std::size_t>(
      64, kBlockBytes / sizeof(double) / std::max<std::size_t>(n, 1) / 64 * 64);
}

}  // namespace pca::detail::schedule
