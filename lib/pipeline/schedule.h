#pragma once
// How the stages share out their work: block sizes, partitions, tiles and release steps,
// all in one place. None of these changes a file a run writes; they only decide how much
// memory a piece of work takes and how many pieces there are.

#include <algorithm>
#include <cstddef>
#include <utility>

namespace pca::detail::schedule {

// A block of deviations (doubles) is about this many bytes.
inline constexpr std::size_t kBlockBytes = std::size_t{1} << 20;

// The exact Gram sum of the covariance is shared out as pieces of work, each one band of rows
// of one partial sum over a share of the positions. There are up to kGramPartials partial
// sums while they take no more than twice the covariance and kGramSpareBytes (zeroing and
// adding more costs more than they save), never shares of fewer than kGramShare positions;
// the bands cut each partial into pieces of equal work, about kGramPieces pieces in all, each
// band at least kGramBandRows rows. The sums are exact: the split changes how the work is
// shared, never a bit of the result.
inline constexpr std::size_t kGramPartials = 64;
inline constexpr std::size_t kGramSpareBytes = std::size_t{4} << 20;
inline constexpr std::size_t kGramShare = 4096;
inline constexpr std::size_t kGramPieces = 64;
inline constexpr std::size_t kGramBandRows = 48;

// The means of the positions are made kMeanPositions positions at a time.
inline constexpr std::size_t kMeanPositions = 4096;

// The projection hands the columns of the frames back in steps of about this many bytes.
inline constexpr std::size_t kReleaseBytes = std::size_t{16} << 20;

// A component file is rendered from the value extremes of slices of kRenderSlice values,
// then in bands of kRenderBand rows.
inline constexpr std::size_t kRenderSlice = std::size_t{1} << 18;
inline constexpr std::size_t kRenderBand = 64;

// The number of blocks of up to B items that cover `items`.
inline std::size_t block_count(std::size_t items, std::size_t B) {
  return items / B + (items % B != 0);
}

// Items [first, last) of the `part`-th of `parts` equal shares of `items`.
inline std::pair<std::size_t, std::size_t> share(std::size_t items, std::size_t parts,
                                                 std::size_t part) {
  return {items * part / parts, items * (part + 1) / parts};
}

// Partial Gram sums for n frames of P positions.
inline std::size_t gram_partials(std::size_t n, std::size_t P) {
  const std::size_t each = std::max<std::size_t>(n, 1) * std::max<std::size_t>(n, 1) * 8;
  const std::size_t afforded = 2 + kGramSpareBytes / each;
  return std::max<std::size_t>(std::min({kGramPartials, afforded, P / kGramShare}), 1);
}

// Bands of rows per partial sum.
inline std::size_t gram_bands(std::size_t n, std::size_t partials) {
  const std::size_t wanted = (kGramPieces + partials - 1) / std::max<std::size_t>(partials, 1);
  return std::max<std::size_t>(std::min(wanted, n / kGramBandRows), 1);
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
