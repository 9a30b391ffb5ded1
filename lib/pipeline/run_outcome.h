#pragma once
// How a run ended: its status, in words where it was refused, the file and the error record
// where there is one, and the findings the status needs (the check points', the memory
// refusal's). What became of each frame and each file is not the run's outcome: it stays with
// that frame's and that file's report.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error_cluster.h"
#include "common/frame_image.h"
#include "common/run_status.h"

namespace pca {

// What the check points found when a run stopped at one (RunStatus::surveyed, stopped).
struct RunStop {
  enum class Point { survey, decoded } point = Point::survey;
  // Positions of the selected frames that cannot be decoded (refuse_undecodable).
  std::vector<int32_t> undecodable;
  // The listed files do not all have one size (refuse_mixed_sizes). Files of 0 x 0 (not
  // opened) do not count.
  bool mixed_sizes = false;
  uint32_t common_width = 0;  // the size most files have (ties: the one listed first)
  uint32_t common_height = 0;
  int32_t common_count = 0;  // how many files have it
  int32_t sets_width = -1;   // position of the first file with the padded width
  int32_t sets_height = -1;  // position of the first file with the padded height
  // refuse_size_from_bad_frames: the position of the first file, rejected or truncated,
  // that is wider or taller than every good file; -1 when there is none.
  int32_t size_set_by_bad_frame = -1;
};

// Why a run was refused for want of memory before anything was allocated: its largest peak
// and what the process may have, each with what it is in a person's words.
struct MemoryShortage {
  uint64_t needed = 0;
  std::string needed_for;  // e.g. "the frames"
  uint64_t ceiling = 0;
  std::string ceiling_from;  // e.g. "the memory available (MemAvailable in /proc/meminfo)"
};

struct RunOutcome {
  RunStatus status = RunStatus::completed;
  // option_refused, input_refused: the refusal in words (an input refusal names the file).
  std::string message;
  // The file it concerns where one is known: the file an input refusal or a shortage names.
  std::string file;
  // The error record: why the folder cannot be listed (a failed open or search); the
  // shortage (the code that of the file error, the source naming the file and the cause);
  // the library that cannot be opened (kLibraryUnavailable, the source its file name); the
  // decomposition's "Eigenvectors error".
  ErrorCluster cause;
  FrameErrorCode input = FrameErrorCode::none;  // input_refused: what kind of refusal
  RunStop stop;                                 // surveyed, stopped: what the checks found
  std::optional<MemoryShortage> shortage;       // memory_refused (set before the refusal)
  int32_t components_needed = 0;                // too_many_components

  // Ended for want of memory: refused before allocating, or by a failed allocation.
  bool out_of_memory() const {
    return status == RunStatus::out_of_memory || status == RunStatus::memory_refused;
  }
  // Stopped at a check point, as asked (surveyed) or by a check.
  bool at_check_point() const {
    return status == RunStatus::surveyed || status == RunStatus::stopped;
  }
};

inline RunOutcome option_refusal(std::string message) {
  RunOutcome o;
  o.status = RunStatus::option_refused;
  o.message = std::move(message);
  return o;
}

// `file`: the file the refusal names, when one does.
inline RunOutcome input_refusal(FrameError error, std::string file = {}) {
  RunOutcome o;
  o.status = RunStatus::input_refused;
  o.input = error.code;
  o.message = std::move(error.message);
  o.file = std::move(file);
  return o;
}

}  // namespace pca
