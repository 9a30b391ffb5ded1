// End-to-end run of the exported PCA on a folder, timed from outside the library:
//   pca_bench_run FOLDER COMPONENTS START END
// Prints the wall time of the one PCA call and the peak resident memory of the process.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "PCA.h"

namespace {

bool parse_int(const char* text, int32_t& value) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < INT32_MIN || v > INT32_MAX) return false;
  value = static_cast<int32_t>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int32_t components = 0, start = 0, end = 0;
  if (argc != 5 || !parse_int(argv[2], components) || !parse_int(argv[3], start) ||
      !parse_int(argv[4], end)) {
    std::fprintf(stderr, "usage: pca_bench_run FOLDER COMPONENTS START END\n");
    return 2;
  }
  const auto begin = std::chrono::steady_clock::now();
  PCA(argv[1], components, start, end);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // ru_maxrss is in kilobytes on Linux.
  std::printf("wall_s=%.6f maxrss_kb=%ld\n", seconds, usage.ru_maxrss);
  return 0;
}
