#pragma once
// The engine: the one computation from frames to components. A folder run hands it the
// frames it decoded into pages ([n][P], P = W * H, column q = x * H + y), of whatever depth
// and whatever reader made them; the in-memory analysis (stack_pca.h, behind the engine
// library, Python and the distributed pieces) asks the same plan for each of its choices and
// hands its arrays to the same covariance and projection (FrameSamples: in place, or gathered
// through the strides a block at a time).
//
// plan_engine makes every choice of a run in one place: exact integer or floating sums, the
// frames' n x n or the positions' P x P covariance, and whether the normalisation or a subset
// of the pixels sends the frames through the kept positions. run_engine carries the plan out:
// one covariance entry (frame_covariance), one decomposition (decompose_leading, through the
// positions' covariance where the plan says so), one projection (project_samples; over the
// pages, project_pages hands them back as it finishes with them).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "analysis/exact_gram.h"
#include "analysis/preprocess.h"
#include "common/frame_image.h"
#include "common/matrix.h"
#include "common/parse_result.h"
#include "input/page_buffer.h"
#include "pipeline/PCA.h"
#include "pipeline/decomposition_stage.h"
#include "pipeline/memory_ceiling.h"
#include "pipeline/schedule.h"

namespace pca::detail {

// The [n][P] frame matrix of one sample type, column q = x * H + y; only the buffer of
// `type` holds rows.
struct TypedPages {
  SampleType type = SampleType::u8;
  PageBuffer<uint8_t> u8;
  PageBuffer<uint16_t> u16;
  PageBuffer<float> f32;
  PageBuffer<double> f64;  // 32-bit integer and 64-bit float samples: through the kept positions

  TypedPages() = default;
  TypedPages(SampleType t, std::size_t rows, std::size_t cols);
  // 8-bit pages, as the library's reader decodes them.
  explicit TypedPages(PageBuffer<uint8_t> pages);
  std::size_t rows() const;
  std::size_t cols() const;
};

// ---- The plan ---------------------------------------------------------------------------

enum class EngineSums : uint8_t {
  exact_integer,  // 8-bit and 16-bit samples without normalisation: rounded once, any split
  floating,       // float samples or a normalisation: double sums over a fixed partition
};
enum class EngineProblem : uint8_t {
  frames,     // the n x n covariance of the frames
  positions,  // the P x P covariance of the positions, when the frames outnumber them
};

struct EnginePlan {
  EngineSums sums = EngineSums::exact_integer;
  EngineProblem problem = EngineProblem::frames;
  // A normalisation or a subset of the pixels: the frames are analysed at the kept positions
  // (the stack engine's route over the pages); otherwise straight from the pages.
  bool through_kept = false;
  std::size_t analysed = 0;  // the positions whose covariance is summed
};

// The sums for samples of this type with this normalisation.
EngineSums engine_sums(SampleType sample, Normalise normalise);
// The covariance decomposed for n frames of which `analysed` positions are analysed, wanting
// `requested` components (or a share of the variance) and at least at_least eigenvectors:
// the positions' when the frames outnumber them and the vectors wanted do not.
EngineProblem engine_problem(std::size_t n, std::size_t analysed, int32_t requested,
                             std::optional<double> variance_target, int32_t at_least = 0,
                             TieRule ties = TieRule::library);

// The plan for n frames of P positions of `sample`, `analysed` of them kept (0: all) with
// the normalisation asked for, wanting `requested` components (or a share of the variance)
// and at least at_least eigenvectors.
EnginePlan plan_engine(SampleType sample, std::size_t n, std::size_t P, std::size_t analysed,
                       Normalise normalise, int32_t requested,
                       std::optional<double> variance_target, int32_t at_least = 0,
                       TieRule ties = TieRule::library);

// Whether a run needs more than `ceiling` at one of its peaks: a run that does ends for want
// of memory before anything is allocated (or reads its frames in bands). The component count
// is the least the options allow (one for a variance target), the rebuilt frames' included;
// the means count when the outputs need them. The covariance is the one the run decomposes:
// of the `analysed` positions (0: all) or of the frames; by content the buffers of `threads`
// decoders of frames that are `colour` or not count beside the frames.
bool beyond_memory(const RunOptions& options, std::size_t n, std::size_t width, std::size_t height,
                   std::size_t bytes, std::size_t analysed, uint64_t ceiling, unsigned threads = 1,
                   bool colour = false);
// Sets report.outcome.shortage for such a run refused under `ceiling`.
void describe_memory_shortage(const RunOptions& options, std::size_t n, std::size_t width,
                              std::size_t height, std::size_t bytes, std::size_t analysed,
                              unsigned threads, MemoryCeiling ceiling, RunReport& report);

// ---- The run ----------------------------------------------------------------------------

struct EngineRequest {
  std::size_t width = 0, height = 0;  // of the frames; the pages' column q = x * height + y
  Normalise normalise = Normalise::none;
  std::span<const std::size_t> kept;  // ascending positions; empty: every one
  int32_t requested = 0;
  std::optional<double> variance_target;
  int32_t at_least = 0;     // eigenvectors wanted beside the components (rebuilt frames)
  bool need_means = false;  // each position's mean over the frames
  unsigned threads = 0;
  std::size_t block_positions = 0;  // of the projection (0: schedule.h chooses)
  EigenChoice eigen;                // its ties as RunOptions::ties
  // Called once before the engine first writes to the frames or hands their pages back:
  // until it returns, other threads may still read the frames.
  std::function<void()> before_frames_change;
};

struct EngineResult {
  EnginePlan plan;
  EigenStage eigen;              // as decompose_leading makes it
  PageBuffer<float> components;  // [rows of eigen.sorted_eigenvectors][P], NaN where not kept
  // P: each position's mean of the samples (NaN where not kept); empty when not asked for,
  // except through the kept positions, which always give them.
  std::vector<double> means;
  // Through the kept positions with a normalisation and rebuilt frames asked for (at_least
  // above 0): how values in the normalisation's units go back to the samples' (see
  // ComponentSet); `means` is then each kept position's mean after the frame
  // standardisation. Empty otherwise.
  std::vector<double> position_scale;  // P, NaN where not kept
  std::vector<double> frame_offset;    // n
  std::vector<double> frame_scale;     // n
};

// The frames (n at least 1) analysed as plan_engine decides; the frames are empty
// afterwards.
EngineResult run_engine(TypedPages& frames, const EngineRequest& request);

// ---- The samples the sums and the projection read ----------------------------------------

// n frames of P positions, as the covariance and the projection read them. In place: frame j's
// P samples from rows[j] (the pages, or an array whose frames are stored that way). Otherwise
// gathered a block of positions at a time from a strided array: position i of frame j at
// first + j * frame_stride + offsets[i], stored as `stored`. `type` is what the kernels read:
// 8-bit, 16-bit (signed 16-bit samples offset by 32768, exactly) or float samples.
struct FrameSamples {
  SampleType type = SampleType::u8;
  std::size_t n = 0, P = 0;
  std::vector<const void*> rows;  // in place; empty when gathered
  const unsigned char* first = nullptr;
  std::ptrdiff_t frame_stride = 0;
  std::vector<std::ptrdiff_t> offsets;
  SampleType stored = SampleType::u8;
  bool in_place() const { return !rows.empty(); }
};

// The samples of 8-bit, 16-bit or float pages, in place.
FrameSamples samples_of(const TypedPages& frames);
// Whether the kernels read samples of this type (8, 16 or signed 16 bits, float).
bool kernel_sample(SampleType stored);

// The engine's covariance: the n x n covariance of the frames' deviations from their position
// means. 8-bit and 16-bit samples: exact integer sums, rounded once (any split, any order of
// the positions). Float samples: double sums over a partition of the positions fixed by n and P,
// added in order, so the bits follow the positions' order and nothing else. `checkpoint` is
// called on the calling thread between pieces of the work.
RealMatrix frame_covariance(const FrameSamples& samples, unsigned threads,
                            const Checkpoint& checkpoint = {});
// The exact sums behind it for 8-bit and 16-bit samples: G, the products of the offset samples
// summed over the positions (the partial sums of a block of positions add exactly), shared
// out as `split` says.
ExactGram exact_gram(const FrameSamples& samples, unsigned threads,
                     const Checkpoint& checkpoint = {}, GramSplit split = {});

// The engine's decomposition of those frames, through the positions' covariance where the
// plan says so (the samples gathered whole, in their order, when they are not in place).
EigenStage decompose_samples(const FrameSamples& samples, unsigned threads, int32_t requested,
                             std::optional<double> variance_target, int32_t at_least,
                             const Checkpoint& checkpoint, EigenChoice choice);

// Each position's mean of the samples (signed 16-bit ones as stored), summed in frame order in
// double and divided by n.
std::vector<double> frame_means(const FrameSamples& samples, unsigned threads);

// The engine's projection: out[k * stride + place(i)] = component k at position i, each rounded
// to single precision, for the m = E.rows components (E one weight per frame), place(i) = i
// or places[i]. Blocks of block_positions (0: schedule.h chooses) positions, each made the
// same way whichever thread takes it: a position's value does not depend on the blocks.
// finished_below(q), on the calling thread, says that no position below q is read again;
// checkpoint is called there between blocks. Throws std::bad_alloc when a block fails.
void project_samples(const FrameSamples& samples, const RealMatrix& E, std::size_t block_positions,
                     unsigned threads, float* out, std::size_t stride,
                     std::span<const std::size_t> places = {},
                     const std::function<void(std::size_t)>& finished_below = {},
                     const Checkpoint& checkpoint = {});

// ---- Its steps, for the tests that hold them against each other -------------------------

// Each position's mean over the frames, summed in frame order in double and divided by n.
std::vector<double> typed_position_means(const TypedPages& frames, unsigned threads);

// The n x n covariance of the frames' deviations from their position means. 8-bit and
// 16-bit frames: exact integer sums, rounded once, so the result depends neither on the
// threads nor on the split. Float frames: double sums over a partition of the positions
// fixed by n and P alone, added in order. The same for every `threads`.
RealMatrix typed_covariance(const TypedPages& frames, unsigned threads);

// decompose_leading of the frames' covariance, through the positions' covariance when the
// plan says so (decompose_through_positions): 8-bit and 16-bit frames from exact integer
// sums, float frames from double sums over a partition fixed by n and P. Otherwise
// decompose_leading(typed_covariance(frames)).
EigenStage typed_decompose(const TypedPages& frames, unsigned threads, int32_t requested,
                           std::optional<double> variance_target, int32_t at_least = 0,
                           EigenChoice choice = {});

// typed_decompose of n = rows.size() 16-bit frames that outnumber their P positions, rows[j]
// holding P samples: from the exact sums of H = X'ᵀ·X' (x' = x - 32768), the same bits
// whatever the threads. `checkpoint` is called on the calling thread before, between rounds
// of and after the sum.
EigenStage decompose_rows_by_positions_u16(std::span<const uint16_t* const> rows, std::size_t P,
                                           unsigned threads, int32_t requested,
                                           std::optional<double> variance_target,
                                           int32_t at_least = 0, const Checkpoint& checkpoint = {},
                                           EigenChoice choice = {});

// Hands the columns of a frame matrix back to the system as the projection finishes them,
// in steps of about release_bytes of frames. Every page of a row that lies wholly below the
// last column told goes back, also those only partly covered by one step.
template <class T>
class ColumnRelease {
 public:
  ColumnRelease(PageBuffer<T>& frames, std::size_t release_bytes);
  // No column below q will be read again.
  void finished_below(std::size_t q);

 private:
  PageBuffer<T>& frames_;
  std::size_t step_;          // columns
  std::size_t page_;          // columns
  std::size_t released_ = 0;  // columns below went back as far as whole pages allow
};

// Component matrix [m][P], element [k][q] = sum_j E[k][j]·D[q][j], each rounded to single
// precision, which is all the rendering keeps of it. Made straight from the stored samples
// (project_raw_*) a block of positions at a time, D never formed. The frames' columns are
// handed back (ColumnRelease) as soon as every component value that needs them is made, so the
// frames and the components hardly coexist; the frames are empty afterwards. No rows when
// P = 0, n = 0, m = 0 or E does not have one column per frame (what a failed decomposition can
// leave).
template <class T>
PageBuffer<float> project_pages(PageBuffer<T>& frames, const RealMatrix& E,
                                std::size_t block_positions, unsigned threads,
                                std::size_t release_bytes = schedule::kReleaseBytes);
// project_pages of 8-bit frames.
PageBuffer<float> project_releasing(PageBuffer<uint8_t>& frames, const RealMatrix& E,
                                    std::size_t block_positions, unsigned threads,
                                    std::size_t release_bytes = schedule::kReleaseBytes);
// project_pages of frames of any depth, the blocks as schedule.h chooses them.
PageBuffer<float> typed_project_releasing(TypedPages& frames, const RealMatrix& E, unsigned threads,
                                          std::size_t release_bytes = schedule::kReleaseBytes);

// ---- The kept positions ---------------------------------------------------------------

// Whether the options ask for anything but the library's computation.
bool preprocessing_asked(const RunOptions& options);

// The kept positions of a W x H frame (q = x * H + y, ascending): those inside the region and
// where the mask is not 0, all of them when neither is given. Refused, with a message naming
// both sizes, when the region reaches past the frame or the mask has another size; refused
// too when nothing is kept.
ParseResult<std::vector<std::size_t>> kept_positions(const RunOptions& options, std::size_t width,
                                                     std::size_t height);

using PreprocessedStage = EngineResult;

// The frames ([n][P] pages, P = W * H, n at least 1) analysed at the kept positions with the
// normalisation; the frames are empty afterwards. requested, variance_target and at_least as
// for decompose_leading.
PreprocessedStage preprocessed_stage(TypedPages& frames, std::size_t width, std::size_t height,
                                     Normalise normalise, std::span<const std::size_t> kept,
                                     int32_t requested, std::optional<double> variance_target,
                                     int32_t at_least, unsigned threads, EigenChoice choice = {});

}  // namespace pca::detail
