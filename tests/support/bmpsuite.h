// Where the public BMP suite is, for every test that reads it: the PCA_BMPSUITE_DIR
// environment variable when set, otherwise the folder the build was configured with. A suite
// that is not there fails the test that needs it, with the way to point at it; it never skips.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace pca::test {

inline std::filesystem::path bmpsuite_dir() {
  if (const char* env = std::getenv("PCA_BMPSUITE_DIR"); env != nullptr && *env != '\0') {
    return env;
  }
  return PCA_BMPSUITE_DIR;
}

// Fails the calling test unless the suite's manifest is there.
inline ::testing::AssertionResult bmpsuite_present(const std::filesystem::path& dir) {
  if (std::filesystem::is_regular_file(dir / "MANIFEST.tsv")) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "BMP suite not found at '" << dir.string()
         << "': set PCA_BMPSUITE_DIR (CMake cache variable or environment) to the folder "
            "holding MANIFEST.tsv and expected/";
}

}  // namespace pca::test
