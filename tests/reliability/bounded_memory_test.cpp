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

TEST(bounded_memory_test, byte_counts_read_as_a_person_reads_them) {
  EXPECT_EQ(detail::byte_text(512), "512 bytes");
  EXPECT_EQ(detail::byte_text(6'500'000), "6.5 MB");
  EXPECT_EQ(detail::byte_text(17'900'000'000ULL), "17.9 GB");
  EXPECT_EQ(detail::byte_text(999'990), "1.0 MB");
}

#ifdef PCA_PCAFRAMES_PROGRAM
// Like `ulimit -v 400M; pcaframes STACK.tif --frames 0-5999`: 6,000 pages of 1 x 1 whose
// covariance of the frames would take far more. The tool refuses at once and says why.
TEST(bounded_memory_test, a_run_beyond_the_limit_is_refused_before_decoding_and_says_why) {
#ifdef PCA_UNDER_ASAN
  GTEST_SKIP() << "AddressSanitizer reserves more address space than any useful limit";
#else
  TempDir dir;
  constexpr std::size_t kPages = 6000;
  std::vector<TiffPage> pages(kPages);
  for (std::size_t i = 0; i < kPages; ++i) {
    pages[i].width = 1;
    pages[i].height = 1;
    pages[i].rows_per_strip = 1;
    pages[i].data = {static_cast<uint8_t>(i * 7)};
  }
  const fs::path stack = dir.path() / "pages.tif";
  ASSERT_TRUE(write_tiff(stack, pages));
  TempDir out;
  const fs::path messages = out.path() / "messages.txt";
  std::vector<std::string> args = {
      PCA_PCAFRAMES_PROGRAM,      stack.string(), "--frames", "0-5999", "-q", "--out",
      (out.path() / "o").string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto started = std::chrono::steady_clock::now();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const rlim_t limit = rlim_t{400} << 20;
    const rlimit rl{limit, limit};
    ::setrlimit(RLIMIT_AS, &rl);
    const int devnull = ::open("/dev/null", O_WRONLY);
    const int err = ::open(messages.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(devnull, 1);
    ::dup2(err, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  bool ended = false;
  for (int tick = 0; tick < 600 && !ended; ++tick) {  // 60 s
    ended = ::waitpid(child, &status, WNOHANG) == child;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!ended) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  ASSERT_TRUE(ended) << "the tool did not return within 60 s";
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  const std::vector<uint8_t> bytes = read_file(messages);
  const std::string text(bytes.begin(), bytes.end());
  for (const char* part :
       {"not enough memory", "6000 selected frames (positions 0 to 5999)", "1 x 1 pixels",
        "for the covariance", "ulimit -v", "--step", "--frames", "--count"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << " not in: " << text;
  }
#endif
}
#endif

}  // namespace
}  // namespace pca::test
