#pragma once
// How a run ended: every way there is, named once for the run's report, the tool's exit
// status and the library's exceptions.

#include <cstdint>

namespace pca {

enum class RunStatus : uint8_t {
  completed,            // every stage ran; whether it wrote anything, and every file, is the
                        // files' own report (no frame selected, a file not written)
  eigen_failed,         // every stage ran, but the decomposition failed: the images show what
                        // it gave
  surveyed,             // stopped after the header survey, as asked
  stopped,              // stopped at a check point before anything was written
  folder_not_listed,    // an empty folder text, or a folder that cannot be listed
  input_refused,        // the input cannot be analysed as one run
  option_refused,       // an option does not fit the frames; nothing decoded or written
  too_many_components,  // the variance target needs more components than allowed
  memory_refused,       // refused for want of memory before anything was allocated
  out_of_memory,        // a failed allocation ended the run
  resource_shortage,    // the system stayed short of what opening a file needs
  library_unavailable,  // the BLAS or LAPACK library cannot be opened
};

// "completed", "eigen failed", ...; nullptr for a value that names no status.
constexpr const char* run_status_name(RunStatus status) {
  switch (status) {
    case RunStatus::completed:
      return "completed";
    case RunStatus::eigen_failed:
      return "eigen failed";
    case RunStatus::surveyed:
      return "surveyed";
    case RunStatus::stopped:
      return "stopped";
    case RunStatus::folder_not_listed:
      return "folder not listed";
    case RunStatus::input_refused:
      return "input refused";
    case RunStatus::option_refused:
      return "option refused";
    case RunStatus::too_many_components:
      return "too many components";
    case RunStatus::memory_refused:
      return "memory refused";
    case RunStatus::out_of_memory:
      return "out of memory";
    case RunStatus::resource_shortage:
      return "resource shortage";
    case RunStatus::library_unavailable:
      return "library unavailable";
  }
  return nullptr;
}

// The run went through to its files (whatever each file's fate).
constexpr bool run_went_through(RunStatus status) {
  return status == RunStatus::completed || status == RunStatus::eigen_failed;
}

// Every status, for tables that must name each of them: the values from 0 up to the first
// that run_status_name does not know.
inline constexpr int kRunStatusCount = [] {
  int n = 0;
  while (run_status_name(static_cast<RunStatus>(n)) != nullptr) ++n;
  return n;
}();

}  // namespace pca
