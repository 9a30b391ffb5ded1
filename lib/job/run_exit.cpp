/*
 * Folds the endings of a run into three exit codes. The switch has no default label, so a value
 * outside the listed statuses leaves it and reaches the -1 at the end.
 */
#include "run_exit.h"

namespace pcaframes {

int exit_status_of(pca::RunStatus status) {
  using pca::RunStatus;
  switch (status) {
    case RunStatus::completed:
    case RunStatus::eigen_failed:  // warned about; the images are written
    case RunStatus::surveyed:
      return exit_status::kSuccess;
    case RunStatus::folder_not_listed:
    case RunStatus::input_refused:
    case RunStatus::option_refused:
      return exit_status::kUsage;
    case RunStatus::stopped:
    case RunStatus::too_many_components:
    case RunStatus::memory_refused:
    case RunStatus::out_of_memory:
    case RunStatus::resource_shortage:
    case RunStatus::library_unavailable:
      return exit_status::kFailure;
  }
  return -1;
}

}  // namespace pcaframes
