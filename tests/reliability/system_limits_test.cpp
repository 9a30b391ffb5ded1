// Runs under the limits a user or a host process sets: few file descriptors, few threads, a
// small address space. What must hold: a shortage of the system is never taken for a
// property of a frame, and the run either gives the unlimited run's result or ends as a
// failure of the run that says why.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pipeline/PCA.h"
#include "pipeline/frame_stage.h"
#include "pipeline/memory_ceiling.h"
#include "pipeline/run_pipeline.h"
#include "reliability_support.h"
#include "support/address_space.h"
#include "support/tool_program.h"

namespace pca::test {
namespace {

constexpr int kFrames = 40;

std::string frame_name(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "f%03d.bmp", i);
  return name;
}

void write_frames(const fs::path& folder) {
  for (int i = 0; i < kFrames; ++i) {
    write_frame(folder / frame_name(i), 24, 16, static_cast<uint32_t>(i + 1));
  }
}

[[maybe_unused]] std::string read_text(const fs::path& p) {
  const std::vector<uint8_t> bytes = read_file(p);
  return std::string(bytes.begin(), bytes.end());
}

// The limit on descriptor numbers that leaves exactly `spare` numbers free: a descriptor
// open above the limit (one inherited from the caller, say) stays usable but gives no room.
rlim_t limit_leaving(rlim_t spare) {
  rlim_t free_below = 0;
  int fd = 0;
  for (; free_below < spare || ::fcntl(fd, F_GETFD) != -1; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1) ++free_below;
  }
  return static_cast<rlim_t>(fd);
}

RunOptions options_for(const fs::path& folder, const fs::path& out) {
  RunOptions o;
  o.folder = folder.string();
  o.output_folder = out.string();
  o.components = 3;
  o.end = kFrames;
  return o;
}

// Runs `child` in a forked process and returns its exit status (-1: killed by a signal).
template <class Child>
int in_child(Child child) {
  const pid_t pid = ::fork();
  if (pid < 0) return -2;
  if (pid == 0) ::_exit(child());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The numerical library starts its threads and opens its files when first used; a forked
// child runs once unlimited before it lowers a limit, so that only the run under test
// meets it.
void warm_up(const fs::path& folder, const fs::path& out) {
  (void)run_pca(options_for(folder, out));
}

TEST(system_limits_test, few_descriptors_give_the_unlimited_result_on_fewer_threads) {
#ifdef PCA_UNDER_ASAN
  GTEST_SKIP() << "the sanitizers' own checks need descriptors (the injected failures below "
                  "test the same paths)";
#endif
  // BMP frames the library's way; PNG and TIFF frames by content.
  for (const FrameKind kind : {FrameKind::bmp, FrameKind::png, FrameKind::tiff}) {
    SCOPED_TRACE(extension_of(kind));
    TempDir frames;
    TempDir want;
    TempDir got;
    TempDir scratch;
    for (int i = 0; i < kFrames; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "f%03d.%s", i, extension_of(kind));
      write_file(frames.path() / name, seeded_frame_as(kind, 24, 16, static_cast<uint32_t>(i + 1)));
    }
    auto options = [&](const fs::path& out) {
      RunOptions o = options_for(frames.path(), out);
      if (kind != FrameKind::bmp) o.input = FrameInput::by_content;
      return o;
    };
    const RunReport unlimited = run_pca(options(want.path()));
    ASSERT_EQ(unlimited.outputs.size(), 3u);
    for (const rlim_t spare : {rlim_t{2}, rlim_t{4}}) {
      SCOPED_TRACE(testing::Message() << spare << " descriptors to spare");
      const int status = in_child([&] {
        (void)run_pca(options(scratch.path()));  // as warm_up does
        const rlim_t limit = limit_leaving(spare);
        const rlimit rl{limit, limit};
        if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) return 10;
        const RunReport r = run_pca(options(got.path()));
        if (r.outcome.status == pca::RunStatus::resource_shortage) return 11;
        for (const FrameReport& f : r.frames) {
          if (f.status != FrameStatus::read) return 12;
        }
        if (r.outputs.size() != 3) return 13;
        for (const OutputReport& o : r.outputs) {
          if (!o.written) return 14;
        }
        return 0;
      });
      ASSERT_EQ(status, 0) << "10 limit not set, 11 ended for the shortage, 12 a frame not "
                              "read, 13 components missing, 14 a file not written";
      for (int k = 1; k <= 3; ++k) {
        const std::string name = std::to_string(k) + "_PCA.bmp";
        EXPECT_EQ(read_file(got.path() / name), read_file(want.path() / name)) << name;
      }
    }
  }
}

// The descriptors run out for good once the run has started: while the headers are read
// (the first frame is outside the selection, so its report comes from the survey) or
// while the selected frames are decoded (on one thread, so that the progress of the first
// decoded frame comes before the next is opened).
TEST(system_limits_test, descriptors_that_stay_exhausted_end_the_run_not_a_frame) {
#ifdef PCA_UNDER_ASAN
  GTEST_SKIP() << "the sanitizers' own checks need descriptors (the injected failures below "
                  "test the same paths)";
#endif
  TempDir frames;
  TempDir scratch;
  write_frames(frames.path());
  struct Case {
    const char* what;
    int32_t events_before;  // progress events before the descriptors are taken
  };
  const Case kCases[] = {{"while surveying", 0}, {"while decoding", 1}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    TempDir out;
    const int status = in_child([&] {
      warm_up(frames.path(), scratch.path());
      const rlim_t limit = limit_leaving(64);
      const rlimit rl{limit, limit};
      if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) return 10;
      RunOptions o = options_for(frames.path(), out.path());
      o.start = 1;
      int32_t events = 0;
      const auto take_every_descriptor = [&](const ProgressEvent& e) {
        if (e.kind != ProgressEvent::Kind::frame_read || events++ != c.events_before) return;
        while (::dup(0) >= 0) {
        }
      };
      detail::PipelineTuning one_thread;
      one_thread.decode_threads = 1;
      const RunReport r = detail::run_pipeline(o, take_every_descriptor, one_thread);
      if (events <= c.events_before) return 15;
      if (r.outcome.status != pca::RunStatus::resource_shortage) return 11;
      if (r.outcome.cause.source.find("Too many open files") == std::string::npos) return 16;
      if (r.outcome.cause.source.find(frames.path().string()) == std::string::npos) return 17;
      for (const FrameReport& f : r.frames) {
        if (f.status == FrameStatus::cannot_open) return 12;
      }
      if (!r.outputs.empty() || r.outcome.out_of_memory()) return 13;
      return 0;
    });
    EXPECT_EQ(status, 0) << "10 limit not set, 11 no resource error, 12 a frame reported "
                            "unreadable, 13 outputs or out of memory, 15 too few events, "
                            "16 cause not named, 17 file not named";
    EXPECT_TRUE(fs::is_empty(out.path()));
  }
}

// Failures injected into the opens of the frames: the open number `first_failing` (from 1)
// of every name, or every open from that one on, fails with the errno set here.
std::atomic<int> injected_errno{0};
std::atomic<bool> fail_every_open{false};
std::atomic<int> first_failing_open{1};
std::mutex seen_mutex;
std::map<std::string, int> opens_of_name;

int failing_open(int dir, const char* name, int flags) {
  int count = 0;
  {
    std::lock_guard<std::mutex> lock(seen_mutex);
    count = ++opens_of_name[name];
  }
  const int first = first_failing_open.load();
  if (fail_every_open.load() ? count >= first : count == first) {
    errno = injected_errno.load();
    return -1;
  }
  return ::openat(dir, name, flags);
}

struct InjectedOpenFailures {
  InjectedOpenFailures(int err, bool every, int first_failing = 1) {
    injected_errno = err;
    fail_every_open = every;
    first_failing_open = first_failing;
    opens_of_name.clear();
    detail::set_frame_open_function(failing_open);
  }
  ~InjectedOpenFailures() { detail::set_frame_open_function(nullptr); }
  InjectedOpenFailures(const InjectedOpenFailures&) = delete;
  InjectedOpenFailures& operator=(const InjectedOpenFailures&) = delete;
};

struct Errno {
  int value;
  const char* name;
};
const Errno kShortages[] = {
    {EMFILE, "EMFILE"}, {ENFILE, "ENFILE"}, {ENOMEM, "ENOMEM"},
    {EAGAIN, "EAGAIN"}, {EINTR, "EINTR"},
};

TEST(system_limits_test, a_shortage_on_the_first_open_of_each_file_changes_nothing) {
  TempDir frames;
  TempDir want;
  write_frames(frames.path());
  const RunReport unlimited = run_pca(options_for(frames.path(), want.path()));
  ASSERT_EQ(unlimited.outputs.size(), 3u);
  for (const Errno& e : kShortages) {
    SCOPED_TRACE(e.name);
    TempDir got;
    RunReport r;
    {
      const InjectedOpenFailures inject(e.value, false);
      r = run_pca(options_for(frames.path(), got.path()));
    }
    EXPECT_NE(r.outcome.status, pca::RunStatus::resource_shortage);
    for (const FrameReport& f : r.frames) EXPECT_EQ(f.status, FrameStatus::read) << f.name;
    EXPECT_EQ(r.eigenvalues, unlimited.eigenvalues);
    for (int k = 1; k <= 3; ++k) {
      const std::string name = std::to_string(k) + "_PCA.bmp";
      EXPECT_EQ(read_file(got.path() / name), read_file(want.path() / name)) << name;
    }
  }
}

TEST(system_limits_test, a_shortage_that_persists_ends_the_run_and_a_refusal_does_not) {
  TempDir frames;
  write_frames(frames.path());
  for (const Errno& e : kShortages) {
    SCOPED_TRACE(e.name);
    TempDir out;
    RunReport r;
    {
      const InjectedOpenFailures inject(e.value, true);
      r = run_pca(options_for(frames.path(), out.path()));
    }
    ASSERT_EQ(r.outcome.status, pca::RunStatus::resource_shortage);
    EXPECT_NE(r.outcome.cause.source.find(std::strerror(e.value)), std::string::npos)
        << r.outcome.cause.source;
    EXPECT_NE(r.outcome.cause.source.find((frames.path() / frame_name(0)).string()),
              std::string::npos)
        << r.outcome.cause.source;
    for (const FrameReport& f : r.frames) EXPECT_NE(f.status, FrameStatus::cannot_open);
    EXPECT_TRUE(r.outputs.empty());
    EXPECT_FALSE(r.outcome.out_of_memory());
    EXPECT_TRUE(fs::is_empty(out.path()));
  }
  // Permission denied is the file's: every frame is reported unreadable, the run goes on.
  TempDir out;
  RunReport r;
  {
    const InjectedOpenFailures inject(EACCES, true);
    r = run_pca(options_for(frames.path(), out.path()));
  }
  EXPECT_NE(r.outcome.status, pca::RunStatus::resource_shortage);
  ASSERT_EQ(r.frames.size(), static_cast<std::size_t>(kFrames));
  for (const FrameReport& f : r.frames) EXPECT_EQ(f.status, FrameStatus::cannot_open);
  EXPECT_FALSE(r.outcome.out_of_memory());
}

// Frames read by content are opened three times: to learn their kind, to read their header
// and to decode them. A shortage at any of these opens is retried and changes nothing; one
// that lasts ends the run naming the file and the cause, never a frame reported unreadable.
TEST(system_limits_test, a_shortage_at_any_open_of_a_frame_read_by_content_is_the_runs) {
  struct Open {
    int number;
    const char* what;
  };
  constexpr Open kOpens[] = {{1, "learning the kind"}, {2, "reading the header"}, {3, "decoding"}};
  for (const FrameKind kind : {FrameKind::png, FrameKind::tiff}) {
    SCOPED_TRACE(extension_of(kind));
    TempDir frames;
    TempDir want;
    const std::string first = std::string("f000.") + extension_of(kind);
    for (int i = 0; i < 8; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "f%03d.%s", i, extension_of(kind));
      write_file(frames.path() / name, seeded_frame_as(kind, 24, 16, static_cast<uint32_t>(i + 1)));
    }
    RunOptions o = options_for(frames.path(), want.path());
    o.input = FrameInput::by_content;
    const RunReport unlimited = run_pca(o);
    ASSERT_EQ(unlimited.outputs.size(), 3u);
    for (const FrameReport& f : unlimited.frames) ASSERT_EQ(f.status, FrameStatus::read);
    for (const Open& at : kOpens) {
      SCOPED_TRACE(at.what);
      for (const bool lasting : {false, true}) {
        SCOPED_TRACE(lasting ? "lasting" : "once");
        TempDir out;
        o.output_folder = out.path().string();
        RunReport r;
        {
          const InjectedOpenFailures inject(EMFILE, lasting, at.number);
          r = run_pca(o);
        }
        for (const FrameReport& f : r.frames) {
          EXPECT_NE(f.status, FrameStatus::cannot_open) << f.name << " " << f.error.source;
        }
        EXPECT_FALSE(r.outcome.out_of_memory());
        if (!lasting) {
          EXPECT_NE(r.outcome.status, pca::RunStatus::resource_shortage) << r.outcome.cause.source;
          EXPECT_EQ(r.eigenvalues, unlimited.eigenvalues);
          for (int k = 1; k <= 3; ++k) {
            const std::string name = std::to_string(k) + "_PCA.bmp";
            EXPECT_EQ(read_file(out.path() / name), read_file(want.path() / name)) << name;
          }
          continue;
        }
        ASSERT_EQ(r.outcome.status, pca::RunStatus::resource_shortage);
        EXPECT_NE(r.outcome.cause.source.find(std::strerror(EMFILE)), std::string::npos)
            << r.outcome.cause.source;
        EXPECT_NE(r.outcome.cause.source.find((frames.path() / first).string()), std::string::npos)
            << r.outcome.cause.source;
        EXPECT_TRUE(r.outputs.empty());
        EXPECT_TRUE(fs::is_empty(out.path()));
      }
    }
  }
}

// Exit status of the tool run on `folder` into `out` (-1: killed by a signal), under a
// limit of `threads` processes and threads for the user and of `address_space` bytes when
// they are set; what it says on standard error goes to `said` when given.
int run_tool(const fs::path& folder, const fs::path& out, std::optional<rlim_t> threads,
             std::optional<rlim_t> address_space = std::nullopt, const fs::path& said = {}) {
  std::vector<std::string> args = {test::tool_program(PCA_PCAFRAMES_PROGRAM),
                                   folder.string(),
                                   "--count",
                                   "3",
                                   "-q",
                                   "--out",
                                   out.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return -2;
  if (pid == 0) {
    if (threads) {
      rlimit rl{};
      ::getrlimit(RLIMIT_NPROC, &rl);
      rl.rlim_cur = *threads;
      if (::setrlimit(RLIMIT_NPROC, &rl) != 0) ::_exit(126);
    }
    // The leak check at exit stops the process with a thread of its own, which the limit
    // forbids.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string asan_options = std::string(asan != nullptr ? asan : "") + ":detect_leaks=0";
    ::setenv("ASAN_OPTIONS", asan_options.c_str(), 1);
    ::unsetenv("OPENBLAS_NUM_THREADS");
    ::unsetenv("GOTO_NUM_THREADS");
    ::unsetenv("OMP_NUM_THREADS");
    if (address_space) {
      const rlimit rl{*address_space, *address_space};
      if (::setrlimit(RLIMIT_AS, &rl) != 0) ::_exit(126);
    }
    const int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::dup2(said.empty() ? devnull : ::open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// With no thread to spare (the user already runs one process, the limit is 1), the
// numerical library must start none of its own and the run's threads fall back to the
// calling one: the tool, which loads the library under the limit, and the library in a
// process that loaded it before, both give the unlimited result.
TEST(system_limits_test, a_thread_limit_gives_the_unlimited_result_on_one_thread) {
  if (::geteuid() == 0) GTEST_SKIP() << "the superuser is not held to a thread limit";
  TempDir frames;
  TempDir want;
  TempDir got;
  write_frames(frames.path());
  ASSERT_EQ(run_tool(frames.path(), want.path(), std::nullopt), 0);
  EXPECT_EQ(run_tool(frames.path(), got.path(), rlim_t{1}), 0)
      << "-1: the tool was killed by a signal";
  for (int k = 1; k <= 3; ++k) {
    const std::string name = std::to_string(k) + "_PCA.bmp";
    EXPECT_EQ(read_file(got.path() / name), read_file(want.path() / name)) << name;
  }

  TempDir library_want;
  TempDir library_got;
  TempDir scratch;
  const RunReport unlimited = run_pca(options_for(frames.path(), library_want.path()));
  ASSERT_EQ(unlimited.outputs.size(), 3u);
  const int status = in_child([&] {
    warm_up(frames.path(), scratch.path());
    rlimit rl{};
    ::getrlimit(RLIMIT_NPROC, &rl);
    rl.rlim_cur = 1;
    if (::setrlimit(RLIMIT_NPROC, &rl) != 0) return 10;
    const RunReport r = run_pca(options_for(frames.path(), library_got.path()));
    if (r.outcome.out_of_memory() || r.outputs.size() != 3) return 11;
    return 0;
  });
  EXPECT_EQ(status, 0) << "-1: killed by a signal, 10: limit not set, 11: run failed";
  for (int k = 1; k <= 3; ++k) {
    const std::string name = std::to_string(k) + "_PCA.bmp";
    EXPECT_EQ(read_file(library_got.path() / name), read_file(library_want.path() / name)) << name;
  }
}

// Under an address-space limit what the run reserves counts: one malloc arena per thread
// (64 MB each) took 800 MB for a run that uses 30 MB. With the arenas shared and fewer
// threads a limit well below that is enough; below what the numerical library needs to be
// mapped at all, the run ends for want of memory and says so, not that the library is
// missing or the decomposition failed.
TEST(system_limits_test, an_address_space_limit_is_met_or_reported_as_out_of_memory) {
#ifdef PCA_UNDER_ASAN
  GTEST_SKIP() << "AddressSanitizer reserves more address space than any useful limit";
#else
  TempDir frames;
  TempDir want;
  write_frames(frames.path());
  ASSERT_EQ(run_tool(frames.path(), want.path(), std::nullopt), 0);
  {
    TempDir got;
    TempDir said;
    EXPECT_EQ(run_tool(frames.path(), got.path(), std::nullopt, rlim_t{480} << 20,
                       said.path() / "stderr"),
              0)
        << read_text(said.path() / "stderr");
    for (int k = 1; k <= 3; ++k) {
      const std::string name = std::to_string(k) + "_PCA.bmp";
      EXPECT_EQ(read_file(got.path() / name), read_file(want.path() / name)) << name;
    }
  }
  for (const rlim_t megabytes : {rlim_t{100}, rlim_t{140}, rlim_t{200}}) {
    SCOPED_TRACE(testing::Message() << megabytes << " MiB");
    TempDir got;
    TempDir said;
    const int status =
        run_tool(frames.path(), got.path(), std::nullopt, megabytes << 20, said.path() / "stderr");
    const std::string text = read_text(said.path() / "stderr");
    EXPECT_EQ(status, 1) << text;
    EXPECT_NE(text.find("out of memory"), std::string::npos) << text;
    EXPECT_EQ(text.find("numerical library"), std::string::npos) << text;
    EXPECT_EQ(text.find("eigen"), std::string::npos) << text;
  }
#endif
}

// A 60-byte file declaring width x height at 8 bits: it sets the padded frame size.
void write_declared_only(const fs::path& p, uint32_t width, uint32_t height) {
  BmpSpec s;
  s.width = width;
  s.height = height;
  s.bit_depth = 8;
  s.palette = grey_palette();
  std::vector<uint8_t> bytes = build_bmp(s);
  bytes.resize(60);
  write_file(p, bytes);
}

// Frames that one small file pads to sizes the machine cannot give are refused as a
// failure to get memory before anything is allocated: nothing is decomposed (no
// eigenvalue), the sizes are reported. Beyond the physical memory (many files declaring the
// largest size held), and under an address-space limit that the frames fit but their
// renderings do not.
TEST(system_limits_test, frames_or_renderings_beyond_the_machine_are_refused_before_allocating){
    {SCOPED_TRACE("beyond the physical memory");
TempDir frames;
TempDir out;
constexpr uint32_t kSide = 26754;  // the largest square frame held at 8 bits
const uint64_t physical = uint64_t(::sysconf(_SC_PHYS_PAGES)) * uint64_t(::sysconf(_SC_PAGESIZE));
const uint64_t files = physical / (uint64_t{kSide} * kSide) + 2;
ASSERT_LT(files, 100000u);
for (uint64_t i = 0; i < files; ++i) {
  write_declared_only(frames.path() / frame_name(static_cast<int>(i)), kSide, kSide);
}
RunOptions o = options_for(frames.path(), out.path());
o.end = static_cast<int32_t>(files);
const RunReport r = run_pca(o);
EXPECT_TRUE(r.outcome.out_of_memory());
EXPECT_TRUE(r.eigenvalues.empty());
EXPECT_EQ(r.width, kSide);
EXPECT_EQ(r.height, kSide);
EXPECT_EQ(r.frames.size(), files);
EXPECT_TRUE(fs::is_empty(out.path()));
}  // namespace
#ifndef PCA_UNDER_ASAN
{
  SCOPED_TRACE("renderings beyond an address-space limit");
  TempDir frames;
  TempDir out;
  TempDir scratch;
  TempDir small;
  write_frames(small.path());
  for (int i = 0; i < 3; ++i) write_frame(frames.path() / frame_name(i), 4, 3, uint32_t(i + 1));
  // 16 Mi positions: frames of 64 MiB and means of 128 MiB fit the limit, four components
  // of 256 MiB beside the means do not.
  write_declared_only(frames.path() / frame_name(3), 4096, 4096);
  const int status = in_child([&] {
    // The numerical library's worker threads take their work buffers as they start, in
    // their own time; one still starting when the limit comes would wait for memory for
    // ever. With one thread it starts none.
    ::setenv("OPENBLAS_NUM_THREADS", "1", 1);
    warm_up(small.path(), scratch.path());
    const rlim_t limit = address_space_bytes() + (rlim_t{280} << 20);
    const rlimit rl{limit, limit};
    if (::setrlimit(RLIMIT_AS, &rl) != 0) return 10;
    RunOptions o = options_for(frames.path(), out.path());
    o.end = 4;
    o.components = 4;
    const RunReport r = run_pca(o);
    if (!r.outcome.out_of_memory()) return 11;
    if (!r.eigenvalues.empty()) return 12;
    if (r.width != 4096 || r.height != 4096) return 13;
    return 0;
  });
  EXPECT_EQ(status, 0) << "10 limit not set, 11 not out of memory, 12 decomposed before "
                          "running out, 13 sizes not reported";
}
#endif
}  // namespace pca::test

TEST(system_limits_test, run_peaks_count_frames_covariance_and_renderings) {
  struct Case {
    const char* what;
    std::size_t n, width, height, m;
    bool means;
    uint64_t frames, covariance, renderings;
  };
  constexpr uint64_t kMax = UINT64_MAX;
  const Case kCases[] = {
      // 12 positions: frames 3 * 12 (+ means 96); the frames' covariance 3 * 3 * 8;
      // renderings 2 * 12 * 4 + a file of 54 + 3 * 12 (+ means).
      {"small", 3, 4, 3, 2, false, 36, 72, 96 + 54 + 36},
      {"small with means", 3, 4, 3, 2, true, 36 + 96, 72, 96 + 54 + 36 + 96},
      {"no component, no rendering", 3, 4, 3, 0, false, 36, 72, 0},
      {"more frames than positions: the positions' covariance", 100, 2, 2, 1, false, 400, 128,
       16 + 54 + 16},
      {"positions past 64 bits", 2, SIZE_MAX, 3, 1, false, kMax, 32, kMax},
      {"frames past 64 bits", SIZE_MAX, 2, 2, 0, false, kMax, 128, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const detail::RunPeaks p = detail::run_peaks(c.n, c.width, c.height, c.m, c.means);
    EXPECT_EQ(p.frames, c.frames);
    EXPECT_EQ(p.covariance, c.covariance);
    EXPECT_EQ(p.renderings, c.renderings);
    EXPECT_FALSE(detail::exceeds(p, kMax));
    EXPECT_TRUE(detail::exceeds(p, std::max({p.frames, p.covariance, p.renderings}) - 1));
  }
}

}  // namespace
}  // namespace pca::test
