// The pcaframes program the tests start: the one named by PCA_PCAFRAMES_PROGRAM in the
// environment (the unprivileged runs start a copy in a folder the test user can reach),
// otherwise the one the build made.
#pragma once

#include <cstdlib>

namespace pca::test {

inline const char* tool_program(const char* built) {
  const char* env = std::getenv("PCA_PCAFRAMES_PROGRAM");
  return env != nullptr && *env != '\0' ? env : built;
}

}  // namespace pca::test
