#pragma once
// Out of core: a run whose frames do not fit the memory it may use reads them in bands of
// rows, twice. The covariance pass adds each band's exact integer Gram sum, so the covariance
// is the in-memory run's to the bit; the projection pass projects each band with the
// in-memory run's projection and puts its positions in place. What the run holds at once is
// the n x n sums and the covariance, the components and one band of every frame, whatever
// the size of the frames. Integer frames without preprocessing, read by content.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "common/matrix.h"
#include "input/page_buffer.h"
#include "pipeline/PCA.h"
#include "pipeline/content_stage.h"
#include "pipeline/frame_stage.h"

namespace pca::detail {

struct BandPlan {
  std::size_t band_rows = 0;           // 0: the run is made in memory
  std::optional<std::string> refusal;  // --out-of-core always on a run that cannot go so
};

// Whether the run goes out of core and in bands of how many rows: with OutOfCore::automatic
// when `beyond_memory` (the in-memory run would not fit) and the run can, always with
// OutOfCore::always (or the reason it cannot), never with OutOfCore::never.
BandPlan plan_bands(const RunOptions& options, const ContentFrames* content, std::size_t n,
                    std::size_t width, std::size_t height, SampleType type, bool preprocess,
                    bool beyond_memory, unsigned threads);

// The covariance pass: the frames' covariance, the positions' means ([P], column
// x * H + y) when `means`, and how many bands were read. Stopped (the run ended at the
// check point) when a frame cannot be decoded and the options refuse that.
struct BandCovariance {
  RealMatrix covariance;
  std::vector<double> means;
  std::size_t bands = 0;
  bool stopped = false;
};
BandCovariance band_covariance(ContentFrames& content, const Listing& listing,
                               const RunOptions& options, std::size_t width, std::size_t height,
                               std::size_t band_rows, SampleType type, bool means, unsigned threads,
                               const ProgressObserver& observer, RunReport& report);

// The projection pass: the components [E.rows][P] (column x * H + y) of the frames on E, as
// the in-memory projection makes them; none when E has no row or not one column per frame.
PageBuffer<float> band_projection(ContentFrames& content, const Listing& listing, std::size_t width,
                                  std::size_t height, std::size_t band_rows, SampleType type,
                                  const RealMatrix& E, std::size_t block_positions,
                                  unsigned threads, RunReport& report);

}  // namespace pca::detail
