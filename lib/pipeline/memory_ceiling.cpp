#include "pipeline/memory_ceiling.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <limits>
#include <optional>

#include "analysis/leading_eigen.h"
#include "common/byte_io.h"
#include "pipeline/decomposition_stage.h"
#include "pipeline/schedule.h"

namespace pca::detail {
namespace {

constexpr uint64_t kUnbounded = std::numeric_limits<uint64_t>::max();

uint64_t page_bytes() {
  const long page = ::sysconf(_SC_PAGESIZE);
  return page > 0 ? static_cast<uint64_t>(page) : 4096;
}

// The bytes of address space the process maps now (0 when that cannot be read).
uint64_t mapped_bytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  unsigned long long pages = 0;
  const bool read = std::fscanf(f, "%llu", &pages) == 1;
  std::fclose(f);
  return read ? pages * page_bytes() : 0;
}

uint64_t checked_product(std::initializer_list<uint64_t> factors) {
  uint64_t p = 1;
  for (const uint64_t f : factors) {
    const std::optional<uint64_t> next = checked_mul(p, f);
    if (!next) return kUnbounded;
    p = *next;
  }
  return p;
}

uint64_t saturating_add(uint64_t a, uint64_t b) { return a > kUnbounded - b ? kUnbounded : a + b; }

}  // namespace

uint64_t memory_ceiling() {
  uint64_t ceiling = kUnbounded;
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  if (pages > 0) ceiling = checked_product({static_cast<uint64_t>(pages), page_bytes()});
  for (const int resource : {RLIMIT_AS, RLIMIT_DATA}) {
    rlimit limit{};
    if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) continue;
    const uint64_t mapped = resource == RLIMIT_AS ? mapped_bytes() : 0;
    const uint64_t left = limit.rlim_cur > mapped ? limit.rlim_cur - mapped : 0;
    ceiling = std::min(ceiling, left);
  }
  return ceiling;
}

RunPeaks run_peaks(std::size_t n, std::size_t width, std::size_t height, std::size_t m, bool means,
                   const RunShape& shape) {
  RunPeaks peaks;
  const uint64_t positions = checked_product({width, height});
  const uint64_t mean_bytes = means ? checked_product({positions, sizeof(double)}) : 0;
  peaks.frames = saturating_add(checked_product({n, positions, shape.sample_bytes}), mean_bytes);
  const uint64_t analysed = shape.analysed != 0 ? shape.analysed : positions;
  const bool by_positions = decompose_by_positions(
      n, static_cast<std::size_t>(analysed),
      static_cast<int32_t>(std::min<std::size_t>(m, INT32_MAX)),
      shape.variance_target ? std::optional<double>(1.0) : std::nullopt, 0, shape.ties);
  const uint64_t side = by_positions ? analysed : n;
  peaks.covariance = checked_product({side, side, sizeof(double)});
  if (by_positions) {
    const auto P = static_cast<std::size_t>(analysed);
    // Summing: 16-bit frames hold H in integers beside S; 8-bit and float frames their
    // partial sums, then (8-bit) the whole H beside S.
    const uint64_t summing =
        shape.sample_bytes == 2 ? 2 : std::max<uint64_t>(schedule::gram_partials(P, n), 2);
    // Solving: S and the tridiagonal form, or, when more than a few vectors are wanted, the
    // full solver's matrix, workspace (two) and vectors beside those two.
    const uint64_t solving = partial_eigen_pays(P, std::max<std::size_t>(m, 1)) ? 2 : 5;
    peaks.positions_route = saturating_add(
        peaks.frames, checked_product({std::max(summing, solving), side, side, sizeof(double)}));
  }
  if (m > 0) {
    // A component file: the headers and rows of three bytes a pixel, padded to 4 bytes.
    const uint64_t row = checked_product({width, 3});
    const uint64_t padded_row = row > kUnbounded - 3 ? kUnbounded : (row + 3) / 4 * 4;
    const uint64_t file = saturating_add(54, checked_product({padded_row, height}));
    const uint64_t components =
        checked_product({static_cast<uint64_t>(m), positions, sizeof(float)});
    peaks.renderings = saturating_add(saturating_add(components, file), mean_bytes);
  }
  return peaks;
}

bool exceeds(const RunPeaks& peaks, uint64_t ceiling) {
  return peaks.frames > ceiling || peaks.covariance > ceiling || peaks.renderings > ceiling ||
         peaks.positions_route > ceiling;
}

}  // namespace pca::detail
