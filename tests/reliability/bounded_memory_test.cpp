// What a run may allocate: the least of the memory available, the memory cgroup's limits and
// the address-space limit, read from their texts; and a run that needs more is refused before
// anything is decoded, saying which frames need how much, how much there is and what helps.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pipeline/memory_ceiling.h"
#include "reliability_support.h"

namespace pca::test {
namespace {

using detail::MemoryCeiling;
using detail::MemoryTexts;

constexpr uint64_t kGiB = uint64_t{1} << 30;

struct CeilingCase {
  const char* what;
  std::optional<std::string> meminfo;
  std::optional<std::string> self_cgroup;
  std::map<std::string, std::string> files;
  std::optional<uint64_t> address_space_left;
  uint64_t bytes;
  const char* source_has;  // a part of the source's words
};

TEST(bounded_memory_test, the_ceiling_is_the_least_of_what_the_process_may_have) {
  const std::string meminfo =
      "MemTotal:       24000000 kB\nMemFree:        1000000 kB\n"
      "MemAvailable:    3145728 kB\nBuffers:          1000 kB\n";
  const std::string v1 = "5:devices:/\n4:memory:/jobs/run7\n3:cpuset:/\n";
  const std::string v2 = "0::/user.slice/run7\n";
  const uint64_t unlimited_v1 = 9223372036854771712ULL;
  const std::vector<CeilingCase> cases = {
      {"MemAvailable alone", meminfo, std::nullopt, {}, std::nullopt, 3 * kGiB, "MemAvailable"},
      {"no MemAvailable: the physical memory",
       "MemTotal: 1 kB\n",
       std::nullopt,
       {},
       std::nullopt,
       16 * kGiB,
       "physical"},
      {"v1 limit of the own cgroup",
       meminfo,
       v1,
       {{"/sys/fs/cgroup/memory/jobs/run7/memory.limit_in_bytes", "1073741824\n"},
        {"/sys/fs/cgroup/memory/jobs/memory.limit_in_bytes", std::to_string(unlimited_v1)},
        {"/sys/fs/cgroup/memory/memory.limit_in_bytes", std::to_string(unlimited_v1)}},
       std::nullopt,
       kGiB,
       "memory.limit_in_bytes"},
      {"v1 limit of a parent cgroup",
       meminfo,
       v1,
       {{"/sys/fs/cgroup/memory/jobs/run7/memory.limit_in_bytes", std::to_string(unlimited_v1)},
        {"/sys/fs/cgroup/memory/jobs/memory.limit_in_bytes", "536870912\n"}},
       std::nullopt,
       kGiB / 2,
       "/jobs/memory.limit_in_bytes"},
      {"v1 path not visible in this namespace: the mount's root",
       meminfo,
       "4:memory:/elsewhere/x\n",
       {{"/sys/fs/cgroup/memory/memory.limit_in_bytes", "2000000000\n"}},
       std::nullopt,
       2000000000,
       "cgroup"},
      {"v2 max at the own level, a limit above",
       meminfo,
       v2,
       {{"/sys/fs/cgroup/user.slice/run7/memory.max", "max\n"},
        {"/sys/fs/cgroup/user.slice/memory.max", "268435456\n"}},
       std::nullopt,
       kGiB / 4,
       "memory.max"},
      {"v2 on the hybrid mount",
       meminfo,
       "4:memory:/\n0::/run7\n",
       {{"/sys/fs/cgroup/unified/run7/memory.max", "134217728\n"}},
       std::nullopt,
       kGiB / 8,
       "unified/run7/memory.max"},
      {"the address-space limit below the rest",
       meminfo,
       v2,
       {{"/sys/fs/cgroup/user.slice/memory.max", "268435456\n"}},
       uint64_t{1} << 20,
       uint64_t{1} << 20,
       "ulimit -v"},
      {"unreadable texts leave the physical memory",
       "garbage",
       "no colons here\n4:memory\n",
       {{"/sys/fs/cgroup/memory.max", "lots\n"}},
       std::nullopt,
       16 * kGiB,
       "physical"},
  };
  for (const CeilingCase& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryTexts texts;
    texts.meminfo = c.meminfo;
    texts.self_cgroup = c.self_cgroup;
    texts.physical = 16 * kGiB;
    texts.address_space_left = c.address_space_left;
    const std::map<std::string, std::string> files = c.files;
    texts.read = [files](const std::string& path) -> std::optional<std::string> {
      const auto found = files.find(path);
      if (found == files.end()) return std::nullopt;
      return found->second;
    };
    const MemoryCeiling ceiling = detail::memory_ceiling_from(texts);
    EXPECT_EQ(ceiling.bytes, c.bytes);
    EXPECT_NE(ceiling.source.find(c.source_has), std::string::npos) << ceiling.source;
  }
}

// Four 8-bit PNG frames of 20000 x 20000 written as 24-bit BMPs through the percentile
// stretch, with the curves: measured at 16.8 GB resident (four decoders, the components, the
// means, a file and the stretch's work), so the count must reach at least that.
TEST(bounded_memory_test, the_count_holds_the_decoders_and_the_writing) {
  const std::size_t side = 20000, P = side * side, n = 4, m = 4;
  OutputPlan plan;
  plan.stretch = Stretch{StretchKind::percentile, 0.5};
  plan.curves = true;
  detail::RunShape shape;
  shape.decode_bytes = detail::decode_work_bytes(4, P, 1, false);
  shape.render_bytes = detail::render_work_bytes(plan, P, m);
  const detail::RunPeaks peaks = detail::run_peaks(n, side, side, m, true, shape);
  const detail::LargestPeak largest = detail::largest_peak(peaks);
  EXPECT_GE(largest.bytes, 16'800'000'000ULL);
  EXPECT_LT(largest.bytes, 20'000'000'000ULL);
  EXPECT_EQ(largest.what, "the components while they are written");
  EXPECT_EQ(peaks.decoding, peaks.frames + uint64_t{3} * 4 * P);
  // The min..max stretch of the library writes from the components alone.
  plan.stretch = Stretch{StretchKind::minmax, 0.0};
  EXPECT_EQ(detail::render_work_bytes(plan, P, m), 0u);
  plan.format = ImageFormat::npy;  // the array of all and its file
  EXPECT_EQ(detail::render_work_bytes(plan, P, m), uint64_t{8} * m * P + 4 * P);
  EXPECT_EQ(detail::render_work_bytes(plan, P, 0), 0u);
}

TEST(bounded_memory_test, byte_counts_read_as_a_person_reads_them) {
  EXPECT_EQ(detail::byte_text(512), "512 bytes");
  EXPECT_EQ(detail::byte_text(6'500'000), "6.5 MB");
  EXPECT_EQ(detail::byte_text(17'900'000'000ULL), "17.9 GB");
  EXPECT_EQ(detail::byte_text(999'990), "1.0 MB");
}

#ifdef PCA_PCAFRAMES_PROGRAM
struct ToolRun {
  bool ended = false;
  int status = 0;
  std::string messages;  // standard error
  double seconds = 0.0;
};

// Like `ulimit -v MB; pcaframes ARGS`, standard error kept; ended by SIGKILL after 60 s.
// Unused where AddressSanitizer leaves the limited runs out.
[[maybe_unused]] ToolRun run_tool_limited(const std::vector<std::string>& tool_args,
                                          rlim_t megabytes) {
  TempDir log;
  const fs::path messages = log.path() / "messages.txt";
  std::vector<std::string> args = {PCA_PCAFRAMES_PROGRAM};
  args.insert(args.end(), tool_args.begin(), tool_args.end());
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ToolRun run;
  const auto started = std::chrono::steady_clock::now();
  const pid_t child = ::fork();
  if (child < 0) return run;
  if (child == 0) {
    const rlim_t limit = megabytes << 20;
    const rlimit rl{limit, limit};
    ::setrlimit(RLIMIT_AS, &rl);
    const int devnull = ::open("/dev/null", O_WRONLY);
    const int err = ::open(messages.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(devnull, 1);
    ::dup2(err, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  for (int tick = 0; tick < 600 && !run.ended; ++tick) {  // 60 s
    run.ended = ::waitpid(child, &run.status, WNOHANG) == child;
    if (!run.ended) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!run.ended) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &run.status, 0);
  }
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const std::vector<uint8_t> bytes = read_file(messages);
  run.messages.assign(bytes.begin(), bytes.end());
  return run;
}

// Like `ulimit -v 400M; pcaframes STACK.tif --frames 0-5999`: 6,000 pages of 80 x 75 whose
// covariance of the frames would take far more. The tool refuses at once and says why.
TEST(bounded_memory_test, a_run_beyond_the_limit_is_refused_before_decoding_and_says_why) {
#ifdef PCA_UNDER_ASAN
  GTEST_SKIP() << "AddressSanitizer reserves more address space than any useful limit";
#else
  TempDir dir;
  constexpr std::size_t kPages = 6000;
  std::vector<TiffPage> pages(kPages);
  for (std::size_t i = 0; i < kPages; ++i) {
    pages[i].width = 80;
    pages[i].height = 75;
    pages[i].rows_per_strip = 75;
    pages[i].data.resize(std::size_t{80} * 75);
    for (std::size_t q = 0; q < pages[i].data.size(); ++q) {
      pages[i].data[q] = static_cast<uint8_t>(i * 7 + q * 13);
    }
  }
  const fs::path stack = dir.path() / "pages.tif";
  ASSERT_TRUE(write_tiff(stack, pages));
  TempDir out;
  const ToolRun run = run_tool_limited(
      {stack.string(), "--frames", "0-5999", "-q", "--out", (out.path() / "o").string()}, 400);
  ASSERT_TRUE(run.ended) << "the tool did not return within 60 s";
  EXPECT_LT(run.seconds, 20.0);
  ASSERT_TRUE(WIFEXITED(run.status));
  EXPECT_EQ(WEXITSTATUS(run.status), 1);
  const std::string& text = run.messages;
  for (const char* part :
       {"not enough memory", "6000 selected frames (positions 0 to 5999)", "80 x 75 pixels",
        "for the covariance", "ulimit -v", "--step", "--frames", "--count"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << " not in: " << text;
  }
#endif
}

// The CRC-32 of PNG chunks.
uint32_t png_crc(const uint8_t* p, std::size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

// A grey 8-bit PNG of 4 x 3 whose header says width x height (its data then ends early).
[[maybe_unused]] std::vector<uint8_t> png_declaring(uint32_t width, uint32_t height) {
  PngSpec small;
  small.width = 4;
  small.height = 3;
  small.rows.assign(12, 200);
  std::vector<uint8_t> b = build_png(small);
  for (unsigned k = 0; k < 4; ++k) {
    b[16 + k] = static_cast<uint8_t>(width >> (24 - 8 * k));
    b[20 + k] = static_cast<uint8_t>(height >> (24 - 8 * k));
  }
  const uint32_t crc = png_crc(b.data() + 12, 17);
  for (unsigned k = 0; k < 4; ++k) b[29 + k] = static_cast<uint8_t>(crc >> (24 - 8 * k));
  return b;
}

// Sizes the headers give are checked before anything is decoded: a mask that does not fit
// the frames, and frames the component images cannot be written at. Under 400 MB neither a
// 30000 x 30000 mask nor such frames could be decoded, so the message must come first.
TEST(bounded_memory_test, sizes_from_headers_are_refused_before_decoding) {
#ifdef PCA_UNDER_ASAN
  GTEST_SKIP() << "AddressSanitizer reserves more address space than any useful limit";
#else
  TempDir frames;
  for (uint32_t i = 0; i < 3; ++i) {
    write_file(frames.path() / ("f" + std::to_string(i) + ".png"),
               seeded_frame_as(FrameKind::png, 160, 128, i + 1));
  }
  TempDir big;
  for (const char* name : {"a.png", "b.png"}) {
    write_file(big.path() / name, png_declaring(30000, 30000));
  }
  TempDir wide;
  for (const char* name : {"a.png", "b.png"}) {
    write_file(wide.path() / name, png_declaring(40000, 100));
  }
  TempDir other;
  const fs::path mask = other.path() / "mask.png";
  write_file(mask, png_declaring(30000, 30000));
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"a mask of another size",
       {frames.path().string(), "--mask", mask.string(), "--out", (other.path() / "o1").string()},
       "the mask is 30000x30000, the frames 160x128"},
      {"frames too large for this stretch",
       {big.path().string(), "--out", (other.path() / "o2").string()},
       "frames of 30000 x 30000 are too large for 24-bit BMP images with --stretch "
       "percentile:0.5"},
      {"frames too large for 8-bit BMP images",
       {wide.path().string(), "--format", "bmp8", "--out", (other.path() / "o3").string()},
       "frames of 40000 x 100 are too large for 8-bit BMP images"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ToolRun run = run_tool_limited(c.args, 400);
    ASSERT_TRUE(run.ended) << "the tool did not return within 60 s";
    EXPECT_LT(run.seconds, 10.0);
    ASSERT_TRUE(WIFEXITED(run.status));
    EXPECT_EQ(WEXITSTATUS(run.status), 2) << run.messages;
    EXPECT_NE(run.messages.find(c.message), std::string::npos) << run.messages;
    EXPECT_FALSE(fs::exists(other.path() / "o2" / "1_PCA.bmp"));
  }
#endif
}
#endif

}  // namespace
}  // namespace pca::test
