#pragma once
// The most memory a run can be given, and the runs that would need more: refused before
// anything is allocated, as a failure to get memory.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "analysis/eigenbasis.h"
#include "pipeline/PCA.h"

namespace pca::detail {

// What the process may really have, and what said so: the least of the memory available
// (MemAvailable of /proc/meminfo, the machine's physical memory where that line is missing),
// the limit of the memory cgroup the process is in and of every cgroup above it (v1
// memory.limit_in_bytes, v2 memory.max, found through /proc/self/cgroup), and what a limit
// on the address space or the data segment leaves beside what the process maps already.
struct MemoryCeiling {
  uint64_t bytes = UINT64_MAX;  // UINT64_MAX: nothing limits it
  std::string source;           // in a person's words, e.g. "the memory available (MemAvailable)"
};

// The texts the ceiling is read from; `read` gives a file's text (nullopt: absent).
struct MemoryTexts {
  std::optional<std::string> meminfo;      // /proc/meminfo
  std::optional<std::string> self_cgroup;  // /proc/self/cgroup
  std::function<std::optional<std::string>(const std::string& path)> read;
  uint64_t physical = UINT64_MAX;              // the machine's physical memory
  std::optional<uint64_t> address_space_left;  // what RLIMIT_AS leaves (nullopt: no limit)
  std::optional<uint64_t> data_limit;          // RLIMIT_DATA (nullopt: no limit)
};

// The rule on given texts (cgroup v1 under /sys/fs/cgroup/memory, v2 under /sys/fs/cgroup and
// /sys/fs/cgroup/unified).
MemoryCeiling memory_ceiling_from(const MemoryTexts& texts);

// The rule on this process's files and limits.
MemoryCeiling current_memory_ceiling();
uint64_t memory_ceiling();

// A byte count as a person reads it: "512 bytes", "6.4 MB", "17.9 GB" (decimal units).
std::string byte_text(uint64_t bytes);

// How a run keeps and decomposes its frames: the bytes of one sample (2 for 16-bit frames,
// 4 for float ones), the positions decomposed (fewer with a region or a mask; 0: every one)
// and whether a share of the variance chooses the components.
struct RunShape {
  std::size_t sample_bytes = 1;
  std::size_t analysed = 0;
  bool variance_target = false;
  TieRule ties = TieRule::library;  // as decompose_by_positions takes it
  // What the readers hold at once beside the frame matrix while decoding (decode_work_bytes),
  // and what writing one image (or the array of all) holds beside the components
  // (render_work_bytes).
  uint64_t decode_bytes = 0;
  uint64_t render_bytes = 0;
};

// The decoders' buffers: `workers` frames at once, each as the file stores it (up to four
// channels with alpha for colour, two for grey) and as one channel of the analysed type.
uint64_t decode_work_bytes(std::size_t workers, std::size_t positions, std::size_t sample_bytes,
                           bool colour);

// Writing the component images of `plan` (m of them, `positions` pixels each): the levels of
// a stretch (the values widened to doubles and a copy to order, then one byte each), the
// image in row order and its encoded file; for npy the array of all and its file.
uint64_t render_work_bytes(const OutputPlan& plan, std::size_t positions, std::size_t m);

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
// the frames' covariance is decomposed. Where that is, `frames_route` is the covariance beside
// the eigen solver's copies and work space (five of its size); `renderings_and_vectors` is the
// renderings beside the m eigenvectors used and the report's copy of them and the writing's
// own work (RunShape::render_bytes); `decoding` the frames beside the decoders' buffers
// (RunShape::decode_bytes, 0 when none are given).
struct RunPeaks {
  uint64_t frames = 0;
  uint64_t covariance = 0;
  uint64_t renderings = 0;
  uint64_t positions_route = 0;
  uint64_t frames_route = 0;
  uint64_t renderings_and_vectors = 0;
  uint64_t decoding = 0;
};
// UINT64_MAX in a peak that cannot be represented.
RunPeaks run_peaks(std::size_t n, std::size_t width, std::size_t height, std::size_t m, bool means,
                   const RunShape& shape = {});

// Whether one of the peaks exceeds `ceiling`.
bool exceeds(const RunPeaks& peaks, uint64_t ceiling);

// The largest peak and what it holds in a person's words ("the frames", "the covariance",
// "the component images", "the decomposition of the positions' covariance").
struct LargestPeak {
  uint64_t bytes = 0;
  std::string what;
};
LargestPeak largest_peak(const RunPeaks& peaks);

}  // namespace pca::detail
