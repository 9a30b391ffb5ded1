// The positions' covariance of 16-bit frames by rectangles on its own: uniform random samples,
// FRAMES x POSITIONS (default 5000 x 4096), THREADS (default 0: all), RUNS calls (default 7).
// Prints the median and the fastest call and a digest of the covariance's bits, so that two
// builds can be compared for speed and for the same result.
//
//   pca_bench_positions [FRAMES POSITIONS [THREADS [RUNS]]]

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <span>
#include <vector>

#include "pipeline/decomposition_stage.h"

int main(int argc, char** argv) {
  const std::size_t n = argc > 2 ? std::strtoul(argv[1], nullptr, 10) : 5000;
  const std::size_t P = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 4096;
  const auto threads = static_cast<unsigned>(argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 0);
  const int runs = argc > 4 ? std::atoi(argv[4]) : 7;
  if (n == 0 || P == 0 || runs <= 0) {
    std::fprintf(stderr, "usage: pca_bench_positions [FRAMES POSITIONS [THREADS [RUNS]]]\n");
    return 2;
  }
  std::vector<uint16_t> samples(n * P);
  std::mt19937_64 gen(1);
  for (uint16_t& v : samples) v = static_cast<uint16_t>(gen());
  std::vector<const uint16_t*> rows;
  for (std::size_t j = 0; j < n; ++j) rows.push_back(samples.data() + j * P);
  std::vector<double> seconds;
  uint64_t digest = 0;
  for (int run = 0; run < runs; ++run) {
    std::vector<int64_t> a;
    const auto t0 = std::chrono::steady_clock::now();
    const pca::RealMatrix S = pca::detail::position_covariance_by_rectangles(
        std::span<const uint16_t* const>(rows), P, a, threads, {},
        pca::detail::blank_positions_matrix(P, threads));
    seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    digest = 0;
    for (double v : S.data) {
      uint64_t bits = 0;
      std::memcpy(&bits, &v, sizeof bits);
      digest = digest * 1000003 + bits;
    }
  }
  std::sort(seconds.begin(), seconds.end());
  std::printf("%zu x %zu, threads %u: median %.4f s, fastest %.4f s, digest %016llx\n", n, P,
              threads, seconds[seconds.size() / 2], seconds.front(),
              static_cast<unsigned long long>(digest));
  return 0;
}
