#pragma once
// Stage 2 on frames kept at their depth: the frame matrix of 16-bit or 32-bit float
// samples, its per-position means, the covariance (exact integer sums for 16-bit frames,
// double sums over a fixed partition of the positions for float frames) and the projection
// straight from the stored samples, the frames handed back as it finishes with them. 8-bit
// frames take the library's own stage (decomposition_stage.h), whatever reader made them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/frame_image.h"
#include "common/matrix.h"
#include "input/page_buffer.h"
#include "pipeline/decomposition_stage.h"
#include "pipeline/schedule.h"

namespace pca::detail {

// The [n][P] frame matrix of one sample type, column q = x * H + y; only the buffer of
// `type` holds rows.
struct TypedPages {
  SampleType type = SampleType::u8;
  PageBuffer<uint8_t> u8;
  PageBuffer<uint16_t> u16;
  PageBuffer<float> f32;

  TypedPages() = default;
  TypedPages(SampleType t, std::size_t rows, std::size_t cols);
  std::size_t rows() const;
  std::size_t cols() const;
};

// Each position's mean over the frames, summed in frame order in double and divided by n.
std::vector<double> typed_position_means(const TypedPages& frames, unsigned threads);

// The n x n covariance of the frames' deviations from their position means. 16-bit (and
// 8-bit) frames: exact integer sums, rounded once, so the result depends neither on the
// threads nor on the split. Float frames: double sums over a partition of the positions
// fixed by P alone, added in order. The same for every `threads`.
RealMatrix typed_covariance(const TypedPages& frames, unsigned threads);

// decompose_leading of the frames' covariance, through the positions' covariance when the
// frames outnumber their positions as decompose_by_positions(n, P, max(requested, at_least),
// variance_target) decides (decompose_through_positions): 16-bit frames from exact integer
// sums, float frames from double sums over a partition fixed by n and P; 8-bit frames as
// their own stage does. Otherwise decompose_leading(typed_covariance(frames)).
EigenStage typed_decompose(const TypedPages& frames, unsigned threads, int32_t requested,
                           std::optional<double> variance_target, int32_t at_least = 0,
                           TieRule ties = TieRule::library);

// typed_decompose of n = rows.size() 16-bit frames that outnumber their P positions, rows[j]
// holding P samples: from the exact sums of H = X'ᵀ·X' (x' = x - 32768), the same bits
// whatever the threads. `checkpoint` is called on the calling thread before, between rounds
// of and after the sum.
EigenStage decompose_rows_by_positions_u16(std::span<const uint16_t* const> rows, std::size_t P,
                                           unsigned threads, int32_t requested,
                                           std::optional<double> variance_target,
                                           int32_t at_least = 0, const Checkpoint& checkpoint = {},
                                           TieRule ties = TieRule::library);

// Component matrix [m][P] (rounded to float) of E (m x n) projected from the stored
// samples; the frames' columns are handed back as every component value that needs them is
// made, and the frames are empty afterwards. No rows when P = 0, n = 0, m = 0 or E does not
// have one column per frame.
PageBuffer<float> typed_project_releasing(TypedPages& frames, const RealMatrix& E, unsigned threads,
                                          std::size_t release_bytes = schedule::kReleaseBytes);

}  // namespace pca::detail
