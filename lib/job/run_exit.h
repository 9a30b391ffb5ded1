#pragma once
// The exit status of pcaframes, and the one rule that gives it for each way a run ends.

#include "common/run_status.h"

namespace pcaframes {

namespace exit_status {
inline constexpr int kSuccess = 0;
inline constexpr int kFailure = 1;  // nothing written, or a file could not be written
inline constexpr int kUsage = 2;    // bad arguments, or a folder that cannot be read
}  // namespace exit_status

// kUsage for a run refused for its folder, its input or an option; kSuccess for a run that
// went through (its files then decide: one not written makes it kFailure) or that stopped
// after the survey as asked; kFailure for every other ending. -1 for a value that names no
// status.
int exit_status_of(pca::RunStatus status);

}  // namespace pcaframes
