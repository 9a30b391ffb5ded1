// Runs that are killed, run twice at once, starved of memory or denied their writes. What
// must hold each time: every component file is either as it was or complete and valid, no
// half-written file takes a frame's place, and the caller goes on.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "input/units/input_units.h"
#include "pipeline/PCA.h"
#include "reliability_support.h"
#include "support/address_space.h"
#include "support/tool_program.h"

namespace pca::test {
namespace {

std::string component_name(int k) {
  std::string name = std::to_string(k);
  name += "_PCA.bmp";
  return name;
}

std::string frame_name(int i) {
  std::string name = "f";
  name += std::to_string(i);
  name += ".bmp";
  return name;
}

// Entries that are neither frames nor component files: what an interrupted write leaves.
std::vector<std::string> strays(const fs::path& folder, const std::set<std::string>& known) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    const std::string name = e.path().filename().string();
    if (known.count(name) == 0) out.push_back(name);
  }
  return out;
}

std::set<std::string> known_names(int frames, int components) {
  std::set<std::string> names;
  for (int i = 0; i < frames; ++i) names.insert(frame_name(i));
  for (int k = 1; k <= components; ++k) names.insert(component_name(k));
  return names;
}

// Reads one byte from fd, waiting at most `ms`; false on timeout or end of stream.
bool read_event(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, ms) <= 0) return false;
  char c = 0;
  return ::read(fd, &c, 1) == 1;
}

TEST(run_pca_interrupted_test, sigkill_while_writing_leaves_each_file_as_before_or_complete) {
  constexpr int kFrames = 6;
  constexpr int kComponents = 6;
  constexpr uint32_t kWidth = 512;
  constexpr uint32_t kHeight = 384;
  TempDir dir;
  for (int i = 0; i < kFrames; ++i) {
    write_frame(dir.path() / frame_name(i), kWidth, kHeight, static_cast<uint32_t>(i + 1));
  }
  RunOptions options;
  options.folder = dir.path().string();
  options.components = kComponents;
  options.start = kComponents;  // the frames follow the component files in the listing
  options.end = kComponents + kFrames;
  // A complete first run, so that every component file has an earlier version to keep.
  RunOptions first = options;
  first.start = 0;
  first.end = kFrames;
  const RunReport baseline = run_pca(first);
  ASSERT_EQ(baseline.outputs.size(), static_cast<std::size_t>(kComponents));
  const double per_file = baseline.seconds_write / kComponents;
  const std::set<std::string> known = known_names(kFrames, kComponents);

  std::mt19937 random(20240611u);
  Snapshot before = snapshot(dir.path());
  int kills_during_writes = 0;
  constexpr int kRounds = 16;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    int events[2];
    ASSERT_EQ(::pipe(events), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(events[0]);
      const int out = events[1];
      (void)run_pca(options, [out](const ProgressEvent& e) {
        if (e.kind == ProgressEvent::Kind::component_written) {
          const char c = 'w';
          (void)!::write(out, &c, 1);
        }
      });
      ::_exit(0);
    }
    ::close(events[1]);
    // Let 0 to 4 components finish, then kill at a random moment of the next one.
    const int wait_for = static_cast<int>(random() % 5);
    bool seen_all = true;
    for (int k = 0; k < wait_for && seen_all; ++k) seen_all = read_event(events[0], 60000);
    const auto delay = std::chrono::microseconds(
        static_cast<long>(static_cast<double>(random() % 1000) / 1000.0 * per_file * 1e6));
    std::this_thread::sleep_for(delay);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(events[0]);
    ASSERT_TRUE(seen_all) << "the run never reached its writes";
    if (WIFSIGNALED(status)) ++kills_during_writes;

    const Snapshot after = snapshot(dir.path());
    for (int k = 1; k <= kComponents; ++k) {
      const std::string name = component_name(k);
      SCOPED_TRACE(name);
      ASSERT_EQ(after.count(name), 1u) << "a component file disappeared";
      const auto& bytes = after.at(name);
      if (bytes == before.at(name)) continue;
      EXPECT_EQ(complete_component_file(bytes, kWidth, kHeight), "");
    }
    for (const std::string& s : strays(dir.path(), known)) {
      EXPECT_FALSE(ends_with_bmp(s)) << "left behind under a frame's pattern: " << s;
    }
    before = after;
  }
  EXPECT_GT(kills_during_writes, 0) << "no round was killed before its run ended";

  // A later run lists the frames and the component files, never what a killed write left.
  const std::vector<std::string> left = strays(dir.path(), known);
  const RunReport later = run_pca(options);
  ASSERT_EQ(later.frames.size(), known.size());
  for (const auto& f : later.frames) EXPECT_EQ(known.count(f.name), 1u) << f.name;
  for (const auto& out : later.outputs) EXPECT_TRUE(out.written) << out.path;
  // Temporary files of killed writes are hidden entries that no listing picks up, and the
  // later run removes them: their writers hold no lock any more.
  RecordProperty("stray_temporary_files", static_cast<int>(left.size()));
  std::printf("after %d kills: %zu temporary files left\n", kRounds, left.size());
  EXPECT_TRUE(strays(dir.path(), known).empty()) << "temporary files of dead writers were kept";
}

// Levels 0 to 255 as shades of red.
std::vector<Color> red_palette() {
  std::vector<Color> p(256);
  for (uint32_t i = 0; i < 256; ++i) p[i] = i << 16;
  return p;
}

TEST(run_pca_interrupted_test, two_runs_at_once_each_finish_and_every_file_is_from_one_of_them) {
  constexpr int kFrames = 4;
  constexpr int kComponents = 3;
  constexpr uint32_t kWidth = 160;
  constexpr uint32_t kHeight = 120;
  TempDir dir;
  for (int i = 0; i < kFrames; ++i) {
    write_frame(dir.path() / frame_name(i), kWidth, kHeight, static_cast<uint32_t>(i + 11));
  }
  // The runs differ only in their colours, so each file tells which run wrote it.
  RunOptions a;
  a.folder = dir.path().string();
  a.components = kComponents;
  a.start = kComponents;  // the component files come first in the listing
  a.end = kComponents + kFrames;
  a.palette_override = grey_palette();
  RunOptions b = a;
  b.palette_override = red_palette();

  RunOptions prime = a;
  prime.start = 0;
  prime.end = kFrames;
  (void)run_pca(prime);
  auto outputs_of = [&] {
    std::vector<std::vector<uint8_t>> files;
    for (int k = 1; k <= kComponents; ++k)
      files.push_back(read_file(dir.path() / component_name(k)));
    return files;
  };
  (void)run_pca(a);
  const auto expected_a = outputs_of();
  (void)run_pca(b);
  const auto expected_b = outputs_of();
  for (std::size_t k = 0; k < expected_a.size(); ++k) ASSERT_NE(expected_a[k], expected_b[k]);

  const std::set<std::string> known = known_names(kFrames, kComponents);
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    RunReport ra;
    RunReport rb;
    std::thread ta([&] { ra = run_pca(a); });
    std::thread tb([&] { rb = run_pca(b); });
    ta.join();
    tb.join();
    for (const RunReport* r : {&ra, &rb}) {
      EXPECT_FALSE(r->outcome.out_of_memory());
      ASSERT_EQ(r->outputs.size(), static_cast<std::size_t>(kComponents));
      for (const auto& out : r->outputs) EXPECT_TRUE(out.written) << out.path;
    }
    const auto files = outputs_of();
    for (std::size_t k = 0; k < files.size(); ++k) {
      SCOPED_TRACE(component_name(static_cast<int>(k) + 1));
      EXPECT_EQ(complete_component_file(files[k], kWidth, kHeight), "");
      EXPECT_TRUE(files[k] == expected_a[k] || files[k] == expected_b[k])
          << "the file is not what either run wrote";
    }
    EXPECT_TRUE(strays(dir.path(), known).empty());
  }
}

TEST(run_pca_interrupted_test, run_under_a_memory_limit_ends_cleanly_and_the_caller_continues) {
#ifdef PCA_UNDER_ASAN
  GTEST_SKIP() << "AddressSanitizer reserves more address space than any useful limit";
#else
  struct Case {
    const char* what;
    uint32_t width;
    uint32_t height;
    bool declared_only;  // a 60-byte file that declares the size, or complete frames
    uint64_t headroom;   // address space allowed beyond what the process holds already
  };
  const Case kCases[] = {
      {"a 60-byte file declaring 20000 x 20000 at 8 bits", 20000, 20000, true, 96u << 20},
      {"three complete 2000 x 1500 frames", 2000, 1500, false, 24u << 20},
  };
  // The numerical library starts its worker threads when it is loaded, before any limit a
  // caller sets; a forked child has to start them again, so it runs once unlimited first.
  TempDir warm_up;
  for (int i = 0; i < 3; ++i)
    write_frame(warm_up.path() / frame_name(i), 2000, 1500, 40u + static_cast<uint32_t>(i));
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    for (int i = 0; i < 3; ++i) {
      const fs::path p = dir.path() / frame_name(i);
      if (c.declared_only && i == 1) {
        BmpSpec s;
        s.width = c.width;
        s.height = c.height;
        s.bit_depth = 8;
        s.palette = grey_palette();
        std::vector<uint8_t> bytes = build_bmp(s);
        bytes.resize(60);
        write_file(p, bytes);
      } else if (c.declared_only) {
        write_frame(p, 4, 3, static_cast<uint32_t>(i));
      } else {
        write_frame(p, c.width, c.height, static_cast<uint32_t>(i));
      }
    }
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(out[0]);
      // The numerical library's worker threads take their work buffers as they start, in
      // their own time; one still starting when the limit comes would wait for memory for
      // ever. With one thread it starts none.
      ::setenv("OPENBLAS_NUM_THREADS", "1", 1);
      PCA(warm_up.path().string(), 3, 0, 3);
      const uint64_t limit = address_space_bytes() + c.headroom;
      const rlimit rl{limit, limit};
      if (::setrlimit(RLIMIT_AS, &rl) != 0) ::_exit(3);
      PCA(dir.path().string(), 3, 0, 3);
      RunOptions options;
      options.folder = dir.path().string();
      options.components = 3;
      options.end = 3;
      const RunReport report = run_pca(options);
      const std::string line =
          std::string("continued ") + (report.outcome.out_of_memory() ? "oom" : "ok");
      (void)!::write(out[1], line.data(), line.size());
      ::_exit(0);
    }
    ::close(out[1]);
    std::string said;
    char buf[64];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
      said.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(said.rfind("continued", 0), 0u) << said;
    // Whatever the run managed to write is complete; nothing half-written is left.
    std::set<std::string> known = known_names(3, 3);
    EXPECT_TRUE(strays(dir.path(), known).empty());
    for (int k = 1; k <= 3; ++k) {
      const fs::path p = dir.path() / component_name(k);
      if (!fs::exists(p)) continue;
      const ReadBMPFileResult r = units::ReadBMPFile(p);
      EXPECT_FALSE(r.error_out.failed()) << p;
    }
    std::printf("%s: child said \"%s\"\n", c.what, said.c_str());
  }
#endif
}

TEST(run_pca_interrupted_test, read_only_folder_reports_each_failed_write_and_leaves_no_file) {
  if (::geteuid() == 0) {
    GTEST_SKIP() << "running as root: a read-only folder still accepts new files";
  }
  TempDir dir;
  for (int i = 0; i < 3; ++i)
    write_frame(dir.path() / frame_name(i), 5, 4, static_cast<uint32_t>(i));
  const Snapshot before = snapshot(dir.path());
  fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
  RunOptions options;
  options.folder = dir.path().string();
  options.components = 2;
  options.end = 3;
  const RunReport report = run_pca(options);
  fs::permissions(dir.path(), fs::perms::owner_all);
  ASSERT_EQ(report.outputs.size(), 2u);
  for (const auto& out : report.outputs) {
    EXPECT_FALSE(out.written) << out.path;
    EXPECT_TRUE(out.error.status);
    EXPECT_NE(out.error.code, 0);
  }
  EXPECT_EQ(snapshot(dir.path()), before);
}

TEST(run_pca_interrupted_test, folder_in_the_way_of_a_component_fails_that_write_only) {
  TempDir dir;
  for (int i = 0; i < 3; ++i)
    write_frame(dir.path() / frame_name(i), 5, 4, static_cast<uint32_t>(i));
  fs::create_directory(dir.path() / "1_PCA.bmp");
  write_file(dir.path() / "1_PCA.bmp" / "keep.txt", std::vector<uint8_t>{1, 2, 3});
  RunOptions options;
  options.folder = dir.path().string();
  options.components = 3;
  options.end = 3;
  const RunReport report = run_pca(options);
  ASSERT_EQ(report.frames.size(), 3u) << "the folder 1_PCA.bmp was listed as a frame";
  ASSERT_EQ(report.outputs.size(), 3u);
  EXPECT_FALSE(report.outputs[0].written);
  EXPECT_TRUE(report.outputs[0].error.status);
  EXPECT_NE(report.outputs[0].error.code, 0);
  for (std::size_t k = 1; k < 3; ++k) {
    EXPECT_TRUE(report.outputs[k].written) << report.outputs[k].path;
    EXPECT_EQ(complete_component_file(read_file(report.outputs[k].path), 5, 4), "");
  }
  EXPECT_TRUE(fs::is_directory(dir.path() / "1_PCA.bmp"));
  EXPECT_EQ(read_file(dir.path() / "1_PCA.bmp" / "keep.txt"), (std::vector<uint8_t>{1, 2, 3}));
  std::set<std::string> known = known_names(3, 3);
  EXPECT_TRUE(strays(dir.path(), known).empty()) << "the failed write left a file";
}

#ifdef PCA_PCAFRAMES_PROGRAM
struct ToolRun {
  int status = -1;
  std::string err;
};

// Runs the console tool with the arguments, standard error collected in a file.
ToolRun run_tool(const std::vector<std::string>& args, const fs::path& scratch) {
  const fs::path err_file = scratch / "stderr.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  std::vector<std::string> all = {test::tool_program(PCA_PCAFRAMES_PROGRAM)};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ToolRun run;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  const std::vector<uint8_t> bytes = read_file(err_file);
  run.err.assign(bytes.begin(), bytes.end());
  return run;
}

std::size_t occurrences(const std::string& text, const std::string& word) {
  std::size_t n = 0;
  for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

TEST(run_pca_interrupted_test, tool_reports_each_failed_write_and_exits_with_status_1) {
  TempDir scratch;
  TempDir dir;
  for (int i = 0; i < 3; ++i) {
    write_frame(dir.path() / frame_name(i), 5, 4, static_cast<uint32_t>(i));
  }
  // Folders in the way of two of the three component files.
  fs::create_directory(dir.path() / "1_PCA.bmp");
  fs::create_directory(dir.path() / "3_PCA.bmp");
  const ToolRun run =
      run_tool({dir.path().string(), "--count", "3", "--end", "3", "-q"}, scratch.path());
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(occurrences(run.err, "1_PCA.bmp"), 1u) << run.err;
  EXPECT_EQ(occurrences(run.err, "3_PCA.bmp"), 1u) << run.err;
  EXPECT_EQ(occurrences(run.err, "2_PCA.bmp"), 0u) << run.err;
  EXPECT_EQ(complete_component_file(read_file(dir.path() / "2_PCA.bmp"), 5, 4), "");
  std::set<std::string> known = known_names(3, 3);
  // The tool writes the curves beside the images by default.
  known.insert("weights.csv");
  known.insert("eigenvalues.csv");
  EXPECT_TRUE(strays(dir.path(), known).empty()) << "a failed write left a file";
}

// Like `ulimit -v N; pcaframes FOLDER`: the limit holds from the program's start, before the
// numerical library has started its threads or obtained its work buffers. Left to itself that
// library ends the process when it cannot start its workers, and waits for ever when it cannot
// get a work buffer.
TEST(run_pca_interrupted_test, tool_started_under_a_memory_limit_exits_by_itself) {
#ifdef PCA_UNDER_ASAN
  GTEST_SKIP() << "AddressSanitizer reserves more address space than any useful limit";
#else
  TempDir dir;
  for (int i = 0; i < 3; ++i) {
    write_frame(dir.path() / frame_name(i), 2000, 1500, 60u + static_cast<uint32_t>(i));
  }
  for (const uint64_t megabytes : {100u, 200u, 400u, 800u}) {
    SCOPED_TRACE(testing::Message() << "limit " << megabytes << " MiB");
    TempDir out;
    std::string program = test::tool_program(PCA_PCAFRAMES_PROGRAM);
    std::vector<std::string> args = {program, dir.path().string(), "--count", "3", "-q",
                                     "--out", out.path().string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const rlim_t limit = megabytes << 20;
      const rlimit rl{limit, limit};
      ::setrlimit(RLIMIT_AS, &rl);
      const int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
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
    EXPECT_TRUE(ended) << "the tool did not return within 60 s";
    EXPECT_TRUE(ended && WIFEXITED(status)) << "the tool died of signal " << WTERMSIG(status);
  }
#endif
}
#endif

}  // namespace
}  // namespace pca::test
