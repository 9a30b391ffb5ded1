/*
 * Works out two figures that can be compared before anything is allocated: the memory the process
 * may have, and the memory a run of given dimensions would hold at its peaks. The ceiling is the
 * least of several bounds, gathered as plain texts and numbers first so that the rule itself
 * touches no system file directly. The peaks are pure arithmetic on the run's dimensions, with the
 * working buffers of decoding and writing computed separately and handed in through RunShape. All
 * sums and products saturate instead of wrapping, so an enormous run cannot look small.
 */
#include "pipeline/memory_ceiling.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analysis/leading_eigen.h"
#include "common/byte_io.h"
#include "pipeline/decomposition_stage.h"
#include "pipeline/schedule.h"

namespace pca::detail {
namespace {

// Stands both for "no limit" among the bounds and for "too large to represent" among the peaks.
// Being the largest value, a saturated peak exceeds every finite ceiling.
constexpr uint64_t kUnbounded = std::numeric_limits<uint64_t>::max();

// sysconf returns -1 on failure, which must not be cast to an unsigned size, so 4096 is used then.
uint64_t page_bytes() {
  const long page = ::sysconf(_SC_PAGESIZE);
  return page > 0 ? static_cast<uint64_t>(page) : 4096;
}

// The bytes of address space the process maps now (0 when that cannot be read).
uint64_t mapped_bytes() {
  // The first field of statm is the total program size, counted in pages rather than bytes.
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  unsigned long long pages = 0;
  const bool read = std::fscanf(f, "%llu", &pages) == 1;
  std::fclose(f);
  return read ? pages * page_bytes() : 0;
}

// Stops at the first product that does not fit, so a zero factor gives 0 only if it comes before
// the overflow.
uint64_t checked_product(std::initializer_list<uint64_t> factors) {
  uint64_t p = 1;
  for (const uint64_t f : factors) {
    const std::optional<uint64_t> next = checked_mul(p, f);
    if (!next) return kUnbounded;
    p = *next;
  }
  return p;
}

// The test subtracts from the maximum instead of adding, so it cannot wrap itself. A saturated
// operand stays saturated.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > kUnbounded - b ? kUnbounded : a + b; }

}  // namespace

namespace {

// Read to the end of the stream instead of by file size, since files under /proc report a size of
// 0. An empty file gives an empty text, not nullopt.
std::optional<std::string> read_text_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

// A decimal count at the start of `text` (spaces before it skipped); nullopt for anything
// else, "max" included.
std::optional<uint64_t> leading_count(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  uint64_t value = 0;
  std::size_t digits = 0;
  for (; digits < text.size() && text[digits] >= '0' && text[digits] <= '9'; ++digits) {
    const std::optional<uint64_t> next = checked_mul(value, 10);
    const auto digit = static_cast<uint64_t>(text[digits] - '0');
    // A number too large for 64 bits counts as unbounded, not as unreadable: it is a limit nothing
    // can reach.
    if (!next || *next > kUnbounded - digit) return kUnbounded;
    value = *next + digit;
  }
  if (digits == 0) return std::nullopt;
  return value;
}

// MemAvailable of a meminfo text, in bytes.
std::optional<uint64_t> mem_available(std::string_view meminfo) {
  constexpr std::string_view kKey = "MemAvailable:";
  std::size_t at = 0;
  while (at < meminfo.size()) {
    // Without a final newline, find gives npos, which min turns into the end of the text. The last
    // line is then still examined, and the step past `end` finishes the loop.
    const std::size_t end = std::min(meminfo.find('\n', at), meminfo.size());
    const std::string_view line = meminfo.substr(at, end - at);
    if (line.starts_with(kKey)) {
      const std::optional<uint64_t> kb = leading_count(line.substr(kKey.size()));
      if (!kb) return std::nullopt;
      // The value is given in kB of 1024 bytes: "MemAvailable:   2048 kB" gives 2048 * 1024 =
      // 2097152.
      return checked_mul(*kb, 1024).value_or(kUnbounded);
    }
    at = end + 1;
  }
  return std::nullopt;
}

// The folder and its parents up to the root of the hierarchy mounted at `mount`.
std::vector<std::string> cgroup_levels(const std::string& mount, std::string_view path) {
  // "/a/b" gives mount + "/a/b", mount + "/a" and the mount itself; "/" is trimmed to "" and gives
  // the mount alone. A path containing ".." gives no levels, as the test comes before the first
  // push.
  std::vector<std::string> levels;
  std::string p(path);
  while (!p.empty() && p.back() == '/') p.pop_back();
  for (;;) {
    // A path that walks upwards is not followed.
    if (p.find("..") != std::string::npos) break;
    levels.push_back(mount + p);
    if (p.empty()) break;
    const std::size_t slash = p.rfind('/');
    p.resize(slash == std::string::npos ? 0 : slash);
  }
  return levels;
}

struct Candidate {
  uint64_t bytes;
  std::string source;
};

}  // namespace

// Each source that can be read adds a candidate, and the smallest wins. A source that is absent or
// unreadable adds none, so it never lowers the ceiling; with no candidates the result stays
// unbounded with an empty source.
MemoryCeiling memory_ceiling_from(const MemoryTexts& texts) {
  std::vector<Candidate> candidates;
  const std::optional<uint64_t> available =
      texts.meminfo ? mem_available(*texts.meminfo) : std::nullopt;
  if (available) {
    candidates.push_back({*available, "the memory available (MemAvailable in /proc/meminfo)"});
  } else if (texts.physical != kUnbounded) {
    candidates.push_back({texts.physical, "the machine's physical memory"});
  }
  if (texts.self_cgroup && texts.read) {
    // Lines "id:controllers:path"; v1's memory line names "memory" among its controllers,
    // v2's line has id 0 and no controllers.
    std::istringstream lines(*texts.self_cgroup);
    std::string line;
    while (std::getline(lines, line)) {
      // Only the first two colons split the line, so a path may contain colons itself.
      // "0::/user/app" gives first = 1, second = 2, empty controllers and the path "/user/app".
      const std::size_t first = line.find(':');
      const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
      if (second == std::string::npos) continue;
      const std::string controllers = line.substr(first + 1, second - first - 1);
      const std::string path = line.substr(second + 1);
      std::vector<std::pair<std::string, std::string>> files;  // folder, file name
      bool v1 = false;
      std::istringstream names(controllers);
      std::string name;
      while (std::getline(names, name, ',')) v1 = v1 || name == "memory";
      if (v1) {
        for (const std::string& level : cgroup_levels("/sys/fs/cgroup/memory", path)) {
          files.emplace_back(level, "memory.limit_in_bytes");
        }
      } else if (controllers.empty() && line.compare(0, first, "0") == 0) {
        // Both places where the v2 hierarchy may be mounted are tried; files that do not exist
        // under one of them are skipped when read.
        for (const char* mount : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
          for (const std::string& level : cgroup_levels(mount, path)) {
            files.emplace_back(level, "memory.max");
          }
        }
      }
      // Every level is read, not just the process's own, because a limit on a parent group also
      // binds the groups below it.
      for (const auto& [folder, file] : files) {
        std::string limit_path = folder;
        limit_path += '/';
        limit_path += file;
        const std::optional<std::string> text = texts.read(limit_path);
        if (!text) continue;
        const std::optional<uint64_t> limit = leading_count(*text);
        if (!limit) continue;  // "max": no limit at this level
        std::string source = "the limit of the memory cgroup (";
        source += limit_path;
        source += ')';
        candidates.push_back({*limit, std::move(source)});
      }
    }
  }
  if (texts.address_space_left) {
    candidates.push_back(
        {*texts.address_space_left, "what the limit on the address space (ulimit -v) leaves"});
  }
  if (texts.data_limit) {
    candidates.push_back({*texts.data_limit, "the limit on the data segment (ulimit -d)"});
  }
  MemoryCeiling ceiling;
  for (Candidate& c : candidates) {
    // The comparison is strict, so the earlier candidate keeps its wording on a tie, and an
    // unbounded candidate never replaces the default.
    if (c.bytes < ceiling.bytes) ceiling = {c.bytes, std::move(c.source)};
  }
  return ceiling;
}

MemoryCeiling current_memory_ceiling() {
  MemoryTexts texts;
  texts.meminfo = read_text_file("/proc/meminfo");
  texts.self_cgroup = read_text_file("/proc/self/cgroup");
  texts.read = read_text_file;
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  if (pages > 0) texts.physical = checked_product({static_cast<uint64_t>(pages), page_bytes()});
  // The soft limits (rlim_cur) are used, as those are what the kernel enforces.
  for (const int resource : {RLIMIT_AS, RLIMIT_DATA}) {
    rlimit limit{};
    if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) continue;
    if (resource == RLIMIT_AS) {
      const uint64_t mapped = mapped_bytes();
      // What is mapped already counts against RLIMIT_AS, so only the rest is left. The subtraction
      // is guarded because a limit may be lowered below what is mapped. If the mapped size cannot
      // be read it counts as 0 and the whole limit is taken.
      texts.address_space_left = limit.rlim_cur > mapped ? limit.rlim_cur - mapped : 0;
    } else {
      texts.data_limit = limit.rlim_cur;
    }
  }
  return memory_ceiling_from(texts);
}

uint64_t memory_ceiling() { return current_memory_ceiling().bytes; }

std::string byte_text(uint64_t bytes) {
  if (bytes == kUnbounded) return "more than can be counted";
  if (bytes < 1000) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  constexpr const char* kUnits[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
  double value = static_cast<double>(bytes) / 1000.0;
  std::size_t unit = 0;
  // The bound is 999.95 rather than 1000 because one decimal is printed: 999,960 bytes would read
  // "1000.0 kB", but move up a unit to "1.0 MB".
  while (value >= 999.95 && unit + 1 < std::size(kUnits)) {
    value /= 1000.0;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  return text;
}

// Peaks that do not apply to the run stay 0, which exceeds no ceiling: one of the two routes,
// decoding without buffers given, and the renderings when m is 0.
RunPeaks run_peaks(std::size_t n, std::size_t width, std::size_t height, std::size_t m, bool means,
                   const RunShape& shape) {
  RunPeaks peaks;
  const uint64_t positions = checked_product({width, height});
  const uint64_t mean_bytes = means ? checked_product({positions, sizeof(double)}) : 0;
  peaks.frames = saturating_add(checked_product({n, positions, shape.sample_bytes}), mean_bytes);
  if (shape.decode_bytes > 0) peaks.decoding = saturating_add(peaks.frames, shape.decode_bytes);
  const uint64_t analysed = shape.analysed != 0 ? shape.analysed : positions;
  // m is capped before narrowing, since a larger value would not fit int32_t. RunShape records
  // only that a share of the variance is wanted, so 1.0 is passed in its place.
  const bool by_positions = decompose_by_positions(
      n, static_cast<std::size_t>(analysed),
      static_cast<int32_t>(std::min<std::size_t>(m, INT32_MAX)),
      shape.variance_target ? std::optional<double>(1.0) : std::nullopt, 0, shape.ties);
  // The covariance is square in whichever dimension is decomposed. With 100 frames and the frames'
  // route chosen, it takes 100 * 100 * 8 = 80,000 bytes and frames_route 400,000.
  const uint64_t side = by_positions ? analysed : n;
  peaks.covariance = checked_product({side, side, sizeof(double)});
  // The frames' covariance beside the eigen solver's copies of it and its work space: five
  // matrices of its size at the most (measured: 4,000 frames take 5.2 times one).
  constexpr uint64_t kFrameCopies = 5;
  if (!by_positions)
    peaks.frames_route = checked_product({kFrameCopies, side, side, sizeof(double)});
  if (by_positions) {
    const auto P = static_cast<std::size_t>(analysed);
    // Summing: 8- and 16-bit frames hold S and at most H in rectangles beside it (those
    // summed before S's pages are zeroed wait for them); float frames their partial sums.
    const uint64_t summing =
        shape.sample_bytes <= 2 ? 2 : std::max<uint64_t>(schedule::gram_partials(P, n), 2);
    // Solving: S and the tridiagonal form, or, when more than a few vectors are wanted, the
    // full solver's matrix, workspace (two) and vectors beside those two.
    const uint64_t solving = partial_eigen_pays(P, std::max<std::size_t>(m, 1)) ? 2 : 5;
    // Summing and solving follow one another, so the larger counts, not their sum. For 1,000
    // positions with 2 matrices while summing and 5 while solving, 5 * 1000 * 1000 * 8 =
    // 40,000,000 bytes are added to the frames.
    peaks.positions_route = saturating_add(
        peaks.frames, checked_product({std::max(summing, solving), side, side, sizeof(double)}));
  }
  if (m > 0) {
    // A component file: the headers and rows of three bytes a pixel, padded to 4 bytes.
    const uint64_t row = checked_product({width, 3});
    // Rounds up to a multiple of 4: a width of 5 gives 15 bytes, padded to 16. The guard keeps row
    // + 3 from wrapping to a tiny size.
    const uint64_t padded_row = row > kUnbounded - 3 ? kUnbounded : (row + 3) / 4 * 4;
    const uint64_t file = saturating_add(54, checked_product({padded_row, height}));
    const uint64_t components =
        checked_product({static_cast<uint64_t>(m), positions, sizeof(float)});
    peaks.renderings = saturating_add(saturating_add(components, file), mean_bytes);
    // The eigenvectors used (n weights each) and the report's copy of them.
    peaks.renderings_and_vectors = saturating_add(
        saturating_add(peaks.renderings,
                       checked_product({2, static_cast<uint64_t>(m), n, sizeof(double)})),
        shape.render_bytes);
  }
  return peaks;
}

// The factor is the stored channels plus the one analysed channel: 4 + 1 for colour, 2 + 1 for
// grey. Four workers on 1,000,000 one-byte colour positions need 20,000,000 bytes.
uint64_t decode_work_bytes(std::size_t workers, std::size_t positions, std::size_t sample_bytes,
                           bool colour) {
  return checked_product({workers, positions, sample_bytes, colour ? 5U : 3U});
}

// Counts only what is held beside the component floats, which run_peaks adds itself; its result is
// meant for RunShape::render_bytes.
uint64_t render_work_bytes(const OutputPlan& plan, std::size_t positions, std::size_t m) {
  if (m == 0) return 0;
  const uint64_t P = positions;
  const bool minmax = plan.stretch.kind == StretchKind::minmax;
  // The stretch's levels: the widened values (8 bytes), for a percentile their copy to order
  // (8 more), and the levels (1).
  const uint64_t levels = checked_product({P, minmax ? 9U : 17U});
  switch (plan.format) {
    case ImageFormat::bmp24:
      return minmax ? 0 : levels;
    case ImageFormat::bmp8:
    case ImageFormat::png:
      // One byte a pixel for the image in row order and one for its encoded file, beside the
      // levels.
      return saturating_add(levels, checked_product({P, 2}));
    case ImageFormat::tiff_float:
      return checked_product({P, 8});
    case ImageFormat::npy:
      // Grows with m, unlike the other formats, because the array holds all the components at
      // once: four bytes a value there and four in its file.
      return saturating_add(checked_product({P, m, 8}), checked_product({P, 4}));
  }
  return 0;
}

// Strict comparisons keep the earlier description on a tie, so the order of the tests decides the
// wording.
LargestPeak largest_peak(const RunPeaks& peaks) {
  LargestPeak largest{peaks.frames, "the frames"};
  if (peaks.decoding > largest.bytes) largest = {peaks.decoding, "the frames while decoding"};
  if (peaks.covariance > largest.bytes) largest = {peaks.covariance, "the covariance"};
  if (peaks.positions_route > largest.bytes) {
    largest = {peaks.positions_route, "the frames and the decomposition of their positions"};
  }
  if (peaks.frames_route > largest.bytes) largest = {peaks.frames_route, "the covariance"};
  if (peaks.renderings > largest.bytes) largest = {peaks.renderings, "the components"};
  if (peaks.renderings_and_vectors > largest.bytes) {
    largest = {peaks.renderings_and_vectors, "the components while they are written"};
  }
  return largest;
}

// A peak equal to the ceiling still fits. Each peak is compared on its own, so a new field in
// RunPeaks has to be added both here and in largest_peak to have an effect.
bool exceeds(const RunPeaks& peaks, uint64_t ceiling) {
  return peaks.frames > ceiling || peaks.covariance > ceiling || peaks.renderings > ceiling ||
         peaks.positions_route > ceiling || peaks.frames_route > ceiling ||
         peaks.renderings_and_vectors > ceiling || peaks.decoding > ceiling;
}

}  // namespace pca::detail
