// Runs the built pcaframes program as a user would and checks what it prints, writes and
// returns.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "input/read_bmp_file.h"
#include "input/units/input_units.h"
#include "json_parse.h"
#include "output/output_files_support.h"
#include "output/stretch.h"
#include "pipeline/PCA.h"
#include "support/bmp_builder.h"
#include "support/command.h"
#include "support/frame_writers.h"
#include "support/tool_program.h"

// Builds small image sequences in temporary folders, starts the pcaframes program on them in a
// child process, and compares its exit status, captured stdout and stderr, and written files with
// expectations. The frame builders turn an index into BMP, PNG or TIFF bytes. run_tool passes the
// arguments through spawn_tool and wait_tool, and its RunResult is then split by lines_of or
// parsed by json_of. Expected numbers are recomputed from grey_level, taken from pca::PCA called
// in process, or taken from a second run. Tests share no state, but within a test a folder that
// received outputs may be listed again by a later run, so the order of runs matters.
extern char** environ;

namespace pcaframes {
namespace {

namespace fs = std::filesystem;
using pca::test::BmpSpec;
using pca::test::build_bmp;
using pca::test::read_file;
using pca::test::TempDir;
using pca::test::write_file;

// The outcome of one finished run. exit_code stays -1 when the program could not be started or
// waited for, and it is 128 plus the signal number when a signal ended it, so neither case can
// match an expected status of 0, 1 or 2. `out` stays empty when the caller sent stdout to a path
// of its own.
struct RunResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Keeps the bytes exactly as written, including zero bytes and bytes outside UTF-8, so string
// comparisons on captured output are comparisons of bytes.
std::string slurp(const fs::path& p) {
  const std::vector<uint8_t> b = read_file(p);
  return std::string(b.begin(), b.end());
}

// Starts the program with `args`, stdout into `out_path`, stderr into `err_path` or onto
// `stderr_fd` when that is not negative.
pid_t spawn_tool(const std::vector<std::string>& args, int stderr_fd, const std::string& out_path,
                 const std::string& err_path) {
  // The first argument is the program's own path, as a shell would pass it. `argv_s` owns the text
  // and has to be complete before the pointers below are taken: a later insertion could move the
  // strings and leave `argv` pointing at freed memory.
  std::vector<std::string> argv_s = {pca::test::tool_program(PCAFRAMES_EXE)};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  // posix_spawn finds the end of the argument list by this null pointer.
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Reading standard input gives end of file at once, so a run can neither wait for the keyboard
  // nor take input meant for the test runner.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // O_TRUNC gives each run an empty file even when the path is reused. An existing device such as
  // /dev/full is simply opened, since O_CREAT acts only on a path that does not exist.
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (stderr_fd >= 0) {
    // The child gets a duplicate as its descriptor 2. The caller's own descriptor stays open in
    // this process and remains the caller's to close, which run_on_terminal depends on.
    posix_spawn_file_actions_adddup2(&fa, stderr_fd, 2);
  } else {
    // `err_path` is used on this branch alone, so a caller that passes a descriptor may leave it
    // empty.
    posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  pid_t pid = -1;
  // posix_spawn returns the error number instead of setting errno, and it takes the path as given
  // without searching PATH. Passing `environ` gives the child this process's environment, so the
  // program sees the same PATH that gnuplot_on_path reads.
  const int rc =
      posix_spawn(&pid, pca::test::tool_program(PCAFRAMES_EXE), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    // A non-fatal failure, because the ASSERT macros can be used only in functions returning void.
    // The -1 returned next passes through wait_tool unchanged and ends up as the exit code.
    ADD_FAILURE() << "cannot start " << pca::test::tool_program(PCAFRAMES_EXE);
    return -1;
  }
  return pid;
}

// Turns the wait status into one number, in the way shells do: a normal exit gives its own status,
// and death by a signal gives 128 plus the signal. An abort, signal 6 on Linux, therefore reads as
// 134 and cannot be mistaken for an error status the program chose.
int wait_tool(pid_t pid) {
  // Passing -1 on to waitpid would mean "any child", so a start that failed has to be stopped
  // here.
  if (pid < 0) return -1;
  int status = 0;
  // A signal arriving in this process can interrupt the wait before the child has ended; only that
  // case is retried, and other errors give -1.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs the program with `args`, its output into files read back afterwards (stdout into
// `stdout_path` instead when given).
RunResult run_tool(const std::vector<std::string>& args, const char* stdout_path = nullptr) {
  // The captured text goes into a folder separate from the test's own, so it never appears among
  // the listed frames or the outputs a test counts. It is copied into the RunResult before `io`
  // leaves scope.
  TempDir io("pcaframes-io");
  // Both streams go to files, not pipes: the child cannot block on a full pipe while this process
  // waits for it, and stderr is no terminal, which is the condition under which no progress is
  // expected.
  const std::string out_path = stdout_path ? stdout_path : (io.path() / "out").string();
  const std::string err_path = (io.path() / "err").string();
  RunResult r;
  r.exit_code = wait_tool(spawn_tool(args, -1, out_path, err_path));
  // A path chosen by the caller is not read back. For /dev/full this matters, since reading that
  // device yields zero bytes without end.
  if (!stdout_path) r.out = slurp(out_path);
  r.err = slurp(err_path);
  return r;
}

// An 8-bit grey frame of 5 x 3 pixels whose content varies with `i` in two independent
// patterns, plus a little of a third.
// The stored byte: values below 0 wrap.
int grey_level(int i, int x, int y) {
  // Each pattern follows its own cycle of the frame index: a horizontal ramp by i % 3, a vertical
  // one by i % 2, and a remainder of 0 to 4. Frame 1 at (0, 0) gives 100 - 60 - 20 + 2 = 22. Frame
  // 2 at (0, 0) gives 100 - 120 + 0 + 4 = -16, which is stored as 240. The largest possible value
  // is 244, so only the low side wraps.
  const int v = 100 + (i % 3) * 30 * (x - 2) + (i % 2) * 20 * (y - 1) + ((i * 7 + x * y) % 5);
  // The wrap is applied here and the result widened back to int, so tests that recompute pixels
  // from this function get the very value the file holds.
  return static_cast<uint8_t>(v);
}
// Fills rows[y][x] straight from grey_level, which lets a test recompute any pixel by formula
// instead of decoding the file it just wrote.
std::vector<uint8_t> grey_frame(int i) {
  std::vector<std::vector<uint8_t>> rows(3, std::vector<uint8_t>(5));
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 5; ++x) {
      rows[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)] =
          static_cast<uint8_t>(grey_level(i, x, y));
    }
  }
  return pca::test::grey8_bmp(rows);
}

// A 24-bit frame of 5 x 3 pixels with distinct red, green and blue; blue, the byte that
// counts, changes differently from pixel to pixel.
std::vector<uint8_t> colour_frame(int i) {
  BmpSpec s;
  s.width = 5;
  s.height = 3;
  s.bit_depth = 24;
  for (int y = 0; y < 3; ++y) {
    std::vector<uint8_t> row;
    for (int x = 0; x < 5; ++x) {
      row.push_back(static_cast<uint8_t>(10 * x + i));
      row.push_back(static_cast<uint8_t>(40 * y));
      // The terms in i and in i * i change over the frames in different ways, so the sequence has
      // more than one direction of variation and a second component with content. Frame 3 at x =
      // 4, y = 2 gives 136 + 195 + 126 = 457, which the mask reduces to 201.
      row.push_back(static_cast<uint8_t>((x * y * 17 + i * (x + 1) * 13 + i * i * y * 7) & 0xFF));
    }
    s.pixels_top_down.push_back(row);
  }
  return build_bmp(s);
}

// Frames f0.bmp ... f<n-1>.bmp.
void make_sequence(const fs::path& dir, int n, bool colour = false) {
  // An existing folder is accepted, so a caller can add a sequence to a folder that already holds
  // other files.
  fs::create_directories(dir);
  for (int i = 0; i < n; ++i) {
    const auto bytes = colour ? colour_frame(i) : grey_frame(i);
    // Numbers are not padded. With more than ten frames, byte order puts f10 before f2 while
    // natural order does not, so longer sequences can bring the program's warning about differing
    // orders onto stderr.
    write_file(dir / ("f" + std::to_string(i) + ".bmp"), bytes);
  }
}

// Splits at line feeds and drops them. A final line feed adds no empty entry, so "a\nb\n" gives
// two lines, while an empty line in the middle is kept as an empty string. Empty text gives no
// lines, which is how tests recognise silence.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t nl = text.find('\n', at);
    if (nl == std::string::npos) {
      // Text after the last line feed still counts as a line, so output that ends without one is
      // not lost.
      lines.push_back(text.substr(at));
      break;
    }
    lines.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return lines;
}

// Text that is no JSON is recorded as a failure together with the text itself, and the caller goes
// on with a default-constructed value. Being non-fatal, it does not end the test, so callers guard
// the array sizes they index by with ASSERT.
test::Json json_of(const RunResult& r) {
  const auto doc = test::parse_json(r.out);
  EXPECT_TRUE(doc.has_value()) << r.out;
  return doc.value_or(test::Json{});
}

// True when some pixel byte of a 24-bit BMP written by the pipeline is not 0.
bool has_non_black_pixel(const fs::path& p) {
  const std::vector<uint8_t> b = read_file(p);
  // 54 bytes are the 14-byte file header plus the 40-byte information header. A shorter file has
  // no pixel data and counts as black.
  if (b.size() < 54) return false;
  // Bytes 10 to 13 of a BMP hold the offset of the pixel data. Starting there keeps header bytes,
  // which are not all zero, out of the search.
  const uint32_t offset = pca::detail::read_u32le(b, 10);
  // An offset beyond the end of the file is lowered to its size, which leaves an empty range and
  // so the answer false instead of a read past the buffer.
  return std::any_of(
      b.begin() + std::min<std::ptrdiff_t>(offset, static_cast<std::ptrdiff_t>(b.size())), b.end(),
      [](uint8_t v) { return v != 0; });
}

// Checks the summary line by line for a run whose range is half-open: --start 1 --end 5 selects
// the four positions 1 to 4. Images go to --out, so the source folder must remain as it was.
TEST(pcaframes_test, summary_of_a_small_sequence) {
  TempDir t("pcaframes");
  const fs::path seq = t.path() / "seq";
  const fs::path out = t.path() / "out";
  make_sequence(seq, 6);
  const RunResult r =
      run_tool({seq.string(), "--start", "1", "--end", "5", "--count", "2", "--out", out.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");  // no terminal: no progress, and nothing went wrong
  std::vector<std::string> lines = lines_of(r.out);
  // The count is asserted before indexing. The ten lines are folder, selection, size, frame kind,
  // components, two images, levels, curves and elapsed time.
  ASSERT_EQ(lines.size(), 10u) << r.out;
  EXPECT_EQ(lines[0], "Folder:     " + seq.string() + " (6 frames listed)");
  EXPECT_EQ(lines[1], "Selected:   4 frames, positions 1 to 4: f1.bmp to f4.bmp");
  EXPECT_EQ(lines[2], "Frame size: 5 x 3 pixels");
  EXPECT_EQ(lines[3], "Frames:     4 x 8-bit grey BMP (BMP reader; 8-bit palette)");
  lines.erase(lines.begin() + 3);  // the rest as the library's path prints it
  EXPECT_EQ(lines[3], "Components: 2, in " + out.string());
  // rfind with position 0 matches only at the start of the line, so these are prefix checks. The
  // eigenvalue digits after the prefix are left out of the comparison.
  EXPECT_EQ(lines[4].rfind("  1_PCA.bmp    eigenvalue ", 0), 0u) << lines[4];
  EXPECT_EQ(lines[5].rfind("  2_PCA.bmp    eigenvalue ", 0), 0u) << lines[5];
  EXPECT_NE(lines[4].find(" %  cumulative "), std::string::npos);
  // The tool's defaults: the percentile stretch, and the curves beside the images.
  EXPECT_EQ(lines[6],
            "Levels:     --stretch percentile:0.5 (--stretch minmax gives the library's levels)");
  EXPECT_EQ(lines[7],
            "Curves:     weights.csv, eigenvalues.csv (written by default; --no-curves leaves "
            "them out)");
  // The time differs from run to run, so only the label and the unit are fixed.
  EXPECT_EQ(lines[8].rfind("Elapsed:    ", 0), 0u) << lines[8];
  EXPECT_EQ(lines[8].substr(lines[8].size() - 2), " s") << lines[8];
  EXPECT_TRUE(fs::exists(out / "weights.csv"));
  EXPECT_TRUE(fs::exists(out / "eigenvalues.csv"));
  EXPECT_TRUE(fs::exists(out / "1_PCA.bmp"));
  EXPECT_TRUE(fs::exists(out / "2_PCA.bmp"));
  EXPECT_FALSE(fs::exists(out / "3_PCA.bmp"));
  EXPECT_FALSE(fs::exists(seq / "1_PCA.bmp"));
}

// Uses the --name=value spelling and leaves out --end and --out, so the report has to show what
// they become: an end of 6, the number of listed frames, and paths inside the source folder.
TEST(pcaframes_test, json_report_has_the_run) {
  TempDir t("pcaframes");
  const fs::path seq = t.path() / "seq";
  make_sequence(seq, 6);
  const RunResult r = run_tool({seq.string(), "--json", "--start=1", "--count=3", "--quiet"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const test::Json j = json_of(r);
  ASSERT_EQ(j.type, test::Json::Type::object);
  EXPECT_EQ(j["folder"].string, seq.string());
  EXPECT_TRUE(j["folder_listed"].boolean);
  ASSERT_EQ(j["frames"].array.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(j["frames"][i]["position"].number, static_cast<double>(i));
    EXPECT_EQ(j["frames"][i]["name"].string, "f" + std::to_string(i) + ".bmp");
    // Frames outside the selection are still listed and still have the status "read"; only the
    // flag tells them apart.
    EXPECT_EQ(j["frames"][i]["selected"].boolean, i >= 1);
    EXPECT_EQ(j["frames"][i]["status"].string, "read");
  }
  EXPECT_EQ(j["request"]["end"].number, 6);
  EXPECT_EQ(j["selection"]["start"].number, 1);
  EXPECT_EQ(j["selection"]["count"].number, 5);
  EXPECT_EQ(j["selection"]["first"].string, "f1.bmp");
  EXPECT_EQ(j["selection"]["last"].string, "f5.bmp");
  EXPECT_EQ(j["width"].number, 5);
  EXPECT_EQ(j["height"].number, 3);
  EXPECT_EQ(j["palette_entries"].number, 256);
  const auto& ev = j["eigenvalues"].array;
  // There is one eigenvalue for each of the five selected frames even though --count=3 limits the
  // eigenvectors and images to three. Each eigenvector in turn holds one weight per selected
  // frame.
  ASSERT_EQ(ev.size(), 5u);
  for (std::size_t k = 1; k < ev.size(); ++k) EXPECT_GE(ev[k - 1].number, ev[k].number);
  ASSERT_EQ(j["eigenvectors"].array.size(), 3u);
  EXPECT_EQ(j["eigenvectors"][0].array.size(), 5u);
  ASSERT_EQ(j["outputs"].array.size(), 3u);
  double shares = 0.0;
  for (std::size_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    const test::Json& o = j["outputs"][k];
    EXPECT_EQ(o["component"].number, static_cast<double>(k + 1));
    EXPECT_EQ(o["path"].string, (seq / (std::to_string(k + 1) + "_PCA.bmp")).string());
    EXPECT_TRUE(o["written"].boolean);
    // Exact equality is intended: the output entry and the eigenvalue list have to print the same
    // number. The share below is a quotient and gets a small tolerance.
    EXPECT_EQ(o["eigenvalue"].number, ev[k].number);
    EXPECT_NEAR(o["variance_share"].number, ev[k].number / j["eigenvalue_sum"].number, 1e-12);
    shares += o["variance_share"].number;
    EXPECT_TRUE(fs::exists(o["path"].string));
  }
  // Three of five shares of one total can reach 1 but not pass it, apart from rounding in the sum.
  EXPECT_LE(shares, 1.0 + 1e-12);
  EXPECT_TRUE(j["warnings"].array.empty());
  EXPECT_EQ(j["exit_code"].number, 0);
}

// Covers names that a JSON string cannot carry unchanged: a lone byte 0xE9, which is not valid
// UTF-8, a tab, which needs an escape, and a three-byte UTF-8 character.
TEST(pcaframes_test, json_names_that_are_not_utf8) {
  TempDir t("pcaframes");
  const fs::path seq = t.path() / "seq";
  fs::create_directories(seq);
  write_file(seq / "caf\xE9.bmp", grey_frame(1));
  write_file(seq / "tab\there.bmp", grey_frame(2));
  write_file(seq / "\xE2\x82\xAC.bmp", grey_frame(3));
  const RunResult r = run_tool({seq.string(), "--json", "--count", "1"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const test::Json j = json_of(r);
  std::vector<std::string> names;
  for (const auto& f : j["frames"].array) names.push_back(f["name"].string);
  // Strings compare by unsigned byte value, so 'c', 't' and 0xE2 come in that order, the order in
  // which `want` is written. Sorting makes the check independent of the program's listing order.
  std::sort(names.begin(), names.end());
  // The byte outside UTF-8 comes back as itself: no other name can read the same.
  const std::vector<std::string> want = {"caf\xE9.bmp", "tab\there.bmp", "\xE2\x82\xAC.bmp"};
  EXPECT_EQ(names, want);
  EXPECT_NE(r.out.find("caf\\udce9.bmp"), std::string::npos);
}

// With the library's stretch the images match pca::PCA's for the same arguments, byte for
// byte.
TEST(pcaframes_test, same_files_as_PCA) {
  struct Case {
    std::vector<std::string> args;  // after FOLDER
    // The same request in the form pca::PCA takes. Where an option is left out of `args`, the
    // number here is the program's default for these folders: a count of 5, a start of 0 and an
    // end of 7, the number of frames.
    int32_t count, start, end;
  };
  // Includes a start below 0, an end far past the last frame, and a count of 9 for a selection of
  // only three frames, so the limits applied to each have to agree with the library's.
  const Case cases[] = {
      {{"--stretch", "minmax"}, 5, 0, 7},
      {{"--start", "2", "--end", "6", "--count", "3", "--stretch", "minmax"}, 3, 2, 6},
      {{"--start", "-2", "--end", "3", "--stretch", "minmax"}, 5, -2, 3},
      {{"--start", "4", "--count", "9", "--stretch=minmax"}, 9, 4, 7},
      {{"--end", "100", "--count", "1", "--stretch", "minmax"}, 1, 0, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.count << " components, " << c.start << " to " << c.end);
    TempDir t("pcaframes");
    const fs::path a = t.path() / "a";
    const fs::path b = t.path() / "b";
    const fs::path out = t.path() / "out" / "nested";
    make_sequence(a, 7);
    make_sequence(b, 7);
    // The library writes into `a`, its source folder, so the program needs an identical folder of
    // its own. Running both on one folder would let the first run's images count as frames of the
    // second.
    pca::PCA(a.string(), c.count, c.start, c.end);
    std::vector<std::string> args = {b.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Into another folder first: the images written into b would count as frames later.
    std::vector<std::string> elsewhere = args;
    elsewhere.push_back("--out");
    elsewhere.push_back(out.string());
    RunResult r = run_tool(elsewhere);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    r = run_tool(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    int written = 0;
    // Ten is one more than the largest count requested, so a surplus image on either side would be
    // noticed too.
    for (int k = 1; k <= 10; ++k) {
      const std::string name = std::to_string(k) + "_PCA.bmp";
      SCOPED_TRACE(name);
      // Existence has to agree in all three folders before any bytes are compared; a fatal check
      // keeps the reads below from being tried on a file that is not there.
      ASSERT_EQ(fs::exists(a / name), fs::exists(b / name));
      ASSERT_EQ(fs::exists(a / name), fs::exists(out / name));
      if (!fs::exists(a / name)) continue;
      ++written;
      EXPECT_EQ(read_file(a / name), read_file(b / name));
      EXPECT_EQ(read_file(a / name), read_file(out / name));
    }
    // Without this, a case in which no side wrote anything would pass with nothing compared.
    EXPECT_GT(written, 0);
  }
}

// Component images can take their palette from the last listed file, and 24-bit frames have none.
// The test compares the three choices: `last` gives black images and a warning, `grey` gives a
// ramp, and the default falls back to the ramp with a note on stdout, keeping stderr empty.
TEST(pcaframes_test, grey_palette_colours_24_bit_frames) {
  TempDir t("pcaframes");
  const fs::path seq = t.path() / "seq";
  make_sequence(seq, 4, /*colour=*/true);
  const fs::path last = t.path() / "last";
  const fs::path grey = t.path() / "grey";

  RunResult r =
      run_tool({seq.string(), "--count", "2", "--out", last.string(), "--palette", "last"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "pcaframes: warning: the last listed file '" + (seq / "f3.bmp").string() +
                       "' has no palette, so every component image is black; use --palette "
                       "grey\n");
  EXPECT_FALSE(has_non_black_pixel(last / "1_PCA.bmp"));

  r = run_tool({seq.string(), "--count", "2", "--out", grey.string(), "--palette", "grey"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(has_non_black_pixel(grey / "1_PCA.bmp"));
  EXPECT_TRUE(has_non_black_pixel(grey / "2_PCA.bmp"));

  // By default a last file without a 256-entry palette gives the grey ramp, with a note.
  const fs::path dflt = t.path() / "default";
  r = run_tool({seq.string(), "--count", "2", "--out", dflt.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("Palette:    grey ramp: the last listed file 'f3.bmp' has no palette "
                       "(--palette last uses it)\n"),
            std::string::npos)
      << r.out;
  // The default must give the same bytes as an explicit grey ramp, not merely an image with some
  // content.
  EXPECT_EQ(read_file(dflt / "1_PCA.bmp"), read_file(grey / "1_PCA.bmp"));
}

// On the library's path a rejected file and an old output both remain frames. Sorted by name the
// folder reads 1_PCA, a, b, bad, c, so the old output has position 0, the rejected file position
// 3, and all five are selected.
TEST(pcaframes_test, warnings_name_the_file_and_the_run_goes_on) {
  TempDir t("pcaframes");
  const fs::path seq = t.path() / "seq";
  fs::create_directories(seq);
  write_file(seq / "1_PCA.bmp", grey_frame(0));  // left by an earlier run
  write_file(seq / "a.bmp", grey_frame(1));
  write_file(seq / "b.bmp", grey_frame(2));
  BmpSpec bad;
  bad.width = 5;
  bad.height = 3;
  // Changing the first signature byte makes the header fail while the name still ends in .bmp, so
  // the file is listed but not read.
  bad.type0 = 'X';  // not a BMP signature
  write_file(seq / "bad.bmp", build_bmp(bad));
  write_file(seq / "c.bmp", grey_frame(3));
  const fs::path out = t.path() / "out";
  const RunResult r =
      run_tool({seq.string(), "--out", out.string(), "--count", "2", "--like-library"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::vector<std::string> err = lines_of(r.err);
  ASSERT_EQ(err.size(), 2u) << r.err;
  EXPECT_EQ(err[0].rfind("pcaframes: warning: frame 3 '" + (seq / "bad.bmp").string() +
                             "' not read: header rejected (error 16",
                         0),
            0u)
      << err[0];
  EXPECT_EQ(err[1], "pcaframes: warning: '" + (seq / "1_PCA.bmp").string() +
                        "' at position 0 looks like a component image of an earlier run; it "
                        "counts as a frame and shifts the positions of the files listed after "
                        "it (--out writes elsewhere)");
  EXPECT_NE(r.out.find("Selected:   5 frames, positions 0 to 4: 1_PCA.bmp to c.bmp"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(fs::exists(out / "2_PCA.bmp"));
}

// Asks for a share of the variance instead of a count, and works out the expected count from a
// reference run that writes all eight components.
TEST(pcaframes_test, variance_chooses_the_count) {
  TempDir t("pcaframes");
  const fs::path seq = t.path() / "seq";
  make_sequence(seq, 8);
  const RunResult all =
      run_tool({seq.string(), "--json", "--count", "8", "--out", (t.path() / "all").string()});
  ASSERT_EQ(all.exit_code, 0) << all.err;
  const test::Json j = json_of(all);
  std::vector<double> ev;
  // Rounding can leave an eigenvalue that should be 0 slightly negative. Lowering the running sum
  // with it would distort the counts, so such values are taken as 0.
  for (const auto& v : j["eigenvalues"].array) ev.push_back(std::max(v.number, 0.0));
  double sum = 0.0;
  for (const double v : ev) sum += v;
  ASSERT_GT(sum, 0.0);

  std::vector<std::size_t> counts;
  for (const double target : {0.5, 0.9, 0.99, 1.0}) {
    SCOPED_TRACE(target);
    // The wanted count is the smallest whose running sum reaches the target. With eigenvalues 6, 3
    // and 1, a target of 0.5 means 5 and stops after one component, while 0.99 means 9.9 and needs
    // all three. The sum above was built in the same order, so a target of 1.0 is reached exactly
    // and not missed by rounding.
    std::size_t want = 0;
    double carried = 0.0;
    while (want < ev.size() && carried < target * sum) carried += ev[want++];
    // The number of finished targets gives each run its own folder, v0 to v3. In a shared one, the
    // check that no further image exists would find files of an earlier target.
    const fs::path out = t.path() / ("v" + std::to_string(counts.size()));
    const RunResult r = run_tool(
        {seq.string(), "--variance", std::to_string(target), "--json", "--out", out.string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const test::Json v = json_of(r);
    EXPECT_EQ(v["outputs"].array.size(), want);
    // to_string prints six decimals, which is enough for these targets to be read back as the same
    // double, so exact equality holds.
    EXPECT_EQ(v["request"]["variance"].number, target);
    EXPECT_TRUE(fs::exists(out / (std::to_string(want) + "_PCA.bmp")));
    EXPECT_FALSE(fs::exists(out / (std::to_string(want + 1) + "_PCA.bmp")));
    counts.push_back(want);
  }
  // The sequence is built so that the targets ask for different counts.
  EXPECT_LT(counts.front(), counts.back());
}

// Separates two kinds of failure: status 2 for a request that is wrong in itself, and status 1 for
// a well-formed request that cannot be carried out, such as an empty selection or an output that
// cannot be written.
TEST(pcaframes_test, errors_and_exit_codes) {
  TempDir t("pcaframes");
  const fs::path seq = t.path() / "seq";
  make_sequence(seq, 8);
  const fs::path empty = t.path() / "empty";
  fs::create_directories(empty);
  const fs::path file = t.path() / "plain.txt";
  write_file(file, std::vector<uint8_t>{'x'});
  const fs::path missing = t.path() / "missing";
  const fs::path blocked = t.path() / "blocked";  // 1_PCA.bmp cannot be written: a folder
  fs::create_directories(blocked / "1_PCA.bmp");

  struct Case {
    const char* what;
    std::vector<std::string> args;
    int exit_code;
    // Compared as a prefix. Messages ending in a colon are followed by a reason that is left open
    // here.
    std::string message;  // the first line of stderr
  };
  const std::string try_help = "Try 'pcaframes --help' for more information.";
  // In the wrapping case the range from -1 to 2147483647 spans 2147483648 positions, one more than
  // a signed 32-bit count can hold, so it has to be refused rather than turn into a negative
  // length.
  const Case cases[] = {
      {"no folder", {}, 2, "pcaframes: missing FOLDER"},
      {"unknown option",
       {seq.string(), "--frobnicate"},
       2,
       "pcaframes: unknown option '--frobnicate'"},
      {"bad number",
       {seq.string(), "--start", "eleven"},
       2,
       "pcaframes: invalid value 'eleven' for --start: expected a whole number from "
       "-2147483648 to 2147483647"},
      {"both counts",
       {seq.string(), "--count", "2", "--variance", "0.5"},
       2,
       "pcaframes: options --count and --variance exclude each other"},
      {"missing folder",
       {missing.string()},
       2,
       "pcaframes: folder '" + missing.string() + "' does not exist"},
      {"not a folder", {file.string()}, 2, "pcaframes: '" + file.string() + "' is not a folder"},
      {"end before start",
       {seq.string(), "--start", "5", "--end", "3"},
       2,
       "pcaframes: --end 3 is before --start 5"},
      {"past the end",
       {seq.string(), "--start", "11", "--end", "15"},
       1,
       "pcaframes: no frames selected: positions 11 to 14 requested, the folder has 8 frames"},
      {"empty range",
       {seq.string(), "--start", "3", "--end", "3"},
       1,
       "pcaframes: no frames selected: --end 3 is not past --start 3"},
      {"wrapping length",
       {seq.string(), "--start", "-1", "--end", "2147483647"},
       1,
       "pcaframes: no frames selected: --start -1 to --end 2147483647 spans more than "
       "2147483647 positions"},
      {"no frames",
       {empty.string()},
       1,
       "pcaframes: no frames selected: folder '" + empty.string() +
           "' holds no BMP, PNG or TIFF files"},
      {"no frames, library's path",
       {empty.string(), "--like-library"},
       1,
       "pcaframes: no frames selected: folder '" + empty.string() + "' holds no *.bmp files"},
      {"out is a file",
       {seq.string(), "--out", file.string()},
       1,
       "pcaframes: cannot write into '" + file.string() + "': "},
      {"write fails",
       {seq.string(), "--out", blocked.string(), "--count", "2"},
       1,
       "pcaframes: cannot write '" + (blocked / "1_PCA.bmp").string() + "': "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const RunResult r = run_tool(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code);
    const std::vector<std::string> err = lines_of(r.err);
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(err[0].substr(0, c.message.size()), c.message);
    // Usage errors end with the help hint, but those about the folder itself do not. The search is
    // case-sensitive, so "missing FOLDER" is not exempt and must show the hint.
    if (c.exit_code == 2 && c.message.find("folder") == std::string::npos) {
      EXPECT_EQ(err.back(), try_help);
    }
    // Every line on stderr must carry the program's name or be the hint, which rules out stray
    // messages from libraries or the system.
    for (const auto& line : err) {
      EXPECT_TRUE(line.rfind("pcaframes: ", 0) == 0 || line == try_help) << line;
    }
    // The write failure comes after the run has passed its checks on arguments and selection, so
    // stdout is not asserted for it; for the other cases it has to be empty.
    if (std::string(c.what) != "write fails") {
      EXPECT_EQ(r.out, "");
    }
  }

  // Scripts get the report with the error in it, and the same exit status.
  const RunResult js = run_tool({seq.string(), "--json", "--start", "11", "--end", "15"});
  EXPECT_EQ(js.exit_code, 1);
  const test::Json j = json_of(js);
  EXPECT_EQ(j["selection"]["count"].number, 0);
  EXPECT_EQ(j["selection"]["first"].type, test::Json::Type::null);
  EXPECT_TRUE(j["outputs"].array.empty());
  ASSERT_EQ(j["errors"].array.size(), 1u);
  EXPECT_EQ(j["errors"][0].string,
            "pcaframes: no frames selected: positions 11 to 14 requested, the folder has 8 frames");
  EXPECT_EQ(j["exit_code"].number, 1);
  EXPECT_EQ(js.err, j["errors"][0].string + "\n");

  // /dev/full accepts being opened and then fails every write for lack of space. Buffered output
  // can hide that until it is flushed, so the status shows whether the program checks its output
  // at the end.
  const RunResult full =
      run_tool({seq.string(), "--count", "1", "--out", (t.path() / "o").string()}, "/dev/full");
  EXPECT_EQ(full.exit_code, 1);
  EXPECT_NE(full.err.find("pcaframes: cannot write to standard output"), std::string::npos);
}

// An 8-bit frame of 5 x 3 like grey_frame(i), written with other header fields.
std::vector<uint8_t> odd_frame(int i, void (*change)(BmpSpec&)) {
  BmpSpec s;
  s.width = 5;
  s.height = 3;
  s.bit_depth = 8;
  s.palette = pca::test::grey_palette();
  for (int y = 0; y < 3; ++y) {
    std::vector<uint8_t> row;
    // The slope along x grows with i, so frames built with different indices are not copies of
    // each other. The cast wraps: i = 4 and x = 4 gives 310 + y, stored as 54 + y.
    for (int x = 0; x < 5; ++x) row.push_back(static_cast<uint8_t>(90 + 11 * x * (i + 1) + y));
    s.pixels_top_down.push_back(row);
  }
  // Runs last, when all fields and rows are set, so a caller can alter any of them, the pixel rows
  // included. The parameter is a plain function pointer, so it accepts only lambdas without
  // captures.
  change(s);
  return build_bmp(s);
}

// Leaves the header as it was and cuts the end. BMP rows are padded to a multiple of 4 bytes, so a
// row of 5 pixels takes 8, and removing 6 bytes takes the 3 padding bytes and 3 pixels of the last
// stored row.
std::vector<uint8_t> truncated_frame(int i) {
  std::vector<uint8_t> b = grey_frame(i);
  b.erase(b.end() - 6, b.end());
  return b;
}

// One way a frame can be undecodable, with the text expected from each treatment of it. `cause` is
// looked for when the run is refused, `effect` when the frame is kept.
struct BadFrameCase {
  const char* what;
  std::vector<uint8_t> bytes;
  std::string cause;   // in the error line
  std::string effect;  // in the warning with --bad-frames keep
  // The tool's default reading takes the file (only the library's path refuses it).
  bool read_by_content = false;
};

// The header variants say yes to read_by_content; the truncated file leaves it at false because
// its pixels are really absent, whichever reader is used. The negative height is written as the
// unsigned value with the same bits, since BmpSpec stores an unsigned number.
std::vector<BadFrameCase> bad_frame_cases() {
  return {
      {"124-byte header", odd_frame(1, [](BmpSpec& s) { s.header_size = 124; }),
       "cannot be decoded: a 124-byte information header (version 5, as ImageMagick writes by "
       "default); only the 40-byte header is read; re-save them as uncompressed BMP3 with a "
       "40-byte header, e.g. with ImageMagick 'convert IN -compress None BMP3:OUT': 'bad.bmp'",
       "every pixel is drawn in palette colour 0", true},
      {"RLE8", odd_frame(2, [](BmpSpec& s) { s.compression = 1; }),
       "cannot be decoded: pixel data RLE8-compressed; only uncompressed data is read; re-save",
       "every pixel is drawn in palette colour 0", true},
      {"16-bit",
       odd_frame(3,
                 [](BmpSpec& s) {
                   s.bit_depth = 16;
                   s.palette.clear();
                   // Five pixels at 16 bits need 10 bytes per row. The first five bytes stay and
                   // the rest are filled, so the file is complete for its declared depth and only
                   // the depth itself is at issue.
                   for (auto& row : s.pixels_top_down) row.resize(10, 0x42);
                 }),
       "cannot be decoded: 16 bits per pixel; only 1, 4, 8, 24 and 32 are read; re-save them at "
       "8 or 24 bits",
       "it keeps its declared size and every pixel is 0", true},
      {"top-down", odd_frame(4, [](BmpSpec& s) { s.height = static_cast<uint32_t>(-3); }),
       "cannot be decoded: top-down BMP files (negative height), which are not supported",
       "top-down files are not supported (error 2, Read BMP File); no pixel is read; it counts "
       "as an all-zero frame",
       true},
      {"truncated", truncated_frame(5),
       "cannot be decoded: files that end before their pixel data does; copy or export them "
       "again: 'bad.bmp'",
       "the rows read are kept and the missing bytes are 0"},
  };
}

// Directory iteration has no defined order, so the names are sorted before they are compared. A
// folder that does not exist gives an empty list, which lets a test assert that nothing was
// written whether or not the program created the folder.
std::vector<std::string> outputs_in(const fs::path& dir) {
  std::vector<std::string> names;
  if (!fs::exists(dir)) return names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Puts each bad file through three treatments under two ways of reading: refused by default, kept
// with a warning, and left out. The folder is built anew for each pair, because the last step
// deletes the bad file.
TEST(pcaframes_test, undecodable_frames_stop_the_run_keep_or_skip) {
  // The library's path (--like-library, here with its bad frames refused) refuses every case;
  // the default reading takes the BMP variants and refuses what both readers refuse.
  for (const bool library : {true, false}) {
    for (const auto& c : bad_frame_cases()) {
      SCOPED_TRACE(std::string(c.what) + (library ? ", library's path" : ", by content"));
      TempDir t("pcaframes");
      const fs::path seq = t.path() / "seq";
      make_sequence(seq, 4);
      write_file(seq / "bad.bmp", c.bytes);  // position 0: "bad" sorts before "f0"
      const fs::path out = t.path() / "out";
      const auto tool = [library](std::vector<std::string> args) {
        // The options go in right after the folder, ahead of the caller's own. --like-library
        // resets what was given before it, and the later --bad-frames of a caller replaces the
        // "fail" inserted here. `args` must hold at least the folder.
        if (library) args.insert(args.begin() + 1, {"--like-library", "--bad-frames", "fail"});
        return run_tool(args);
      };
      // A variant that the default reading accepts behaves as an ordinary frame: no warning, five
      // frames listed, and no need to try the other treatments.
      if (!library && c.read_by_content) {
        const RunResult read = tool({seq.string(), "--out", out.string(), "--count", "2"});
        EXPECT_EQ(read.exit_code, 0) << read.err;
        EXPECT_EQ(read.err, "");
        EXPECT_NE(read.out.find("(5 frames listed)"), std::string::npos) << read.out;
        EXPECT_EQ(outputs_in(out).size(), 4u);  // two images and the curves
        continue;
      }

      RunResult r = tool({seq.string(), "--out", out.string(), "--count", "2"});
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(outputs_in(out).empty());
      const std::vector<std::string> err = lines_of(r.err);
      // Exactly two lines: the cause with the file's name, then the way out. The count is fatal
      // because both are indexed below.
      ASSERT_EQ(err.size(), 2u) << r.err;
      EXPECT_EQ(err[0].rfind("pcaframes: 1 selected frame cannot be decoded: ", 0), 0u) << err[0];
      EXPECT_NE(err[0].find(c.cause), std::string::npos) << err[0];
      EXPECT_NE(err[0].find("'bad.bmp'"), std::string::npos) << err[0];
      EXPECT_EQ(err[1],
                "pcaframes: nothing written; --bad-frames skip leaves such frames out, "
                "--bad-frames keep keeps them as the library does");

      // Kept: what the frame becomes is said, and the run goes on.
      r = tool({seq.string(), "--out", (t.path() / "keep").string(), "--count", "2", "--bad-frames",
                "keep", "--pad"});
      EXPECT_EQ(r.exit_code, 0) << r.err;
      // The frame is at position 0 because its name sorts first, and the message gives both
      // position and path.
      EXPECT_NE(r.err.find("frame 0 '" + (seq / "bad.bmp").string() + "' not read: "),
                std::string::npos)
          << r.err;
      EXPECT_NE(r.err.find(c.effect), std::string::npos) << r.err;

      // Left out: the same images as a folder without it.
      r = tool({seq.string(), "--out", (t.path() / "skip").string(), "--count", "2", "--bad-frames",
                "skip", "--end", "5"});
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_NE(r.out.find("(4 frames listed; 1 undecodable frame left out)"), std::string::npos)
          << r.out;
      EXPECT_NE(r.out.find("Selected:   4 frames, positions 0 to 3: f0.bmp to f3.bmp"),
                std::string::npos)
          << r.out;
      // Deleting the file and running again gives the reference. Equal bytes show that a skipped
      // frame has no influence on the mean, the weights or the levels of the images.
      fs::remove(seq / "bad.bmp");
      r = tool({seq.string(), "--out", (t.path() / "without").string(), "--count", "2"});
      ASSERT_EQ(r.exit_code, 0) << r.err;
      for (const char* name : {"1_PCA.bmp", "2_PCA.bmp"}) {
        EXPECT_EQ(read_file(t.path() / "skip" / name), read_file(t.path() / "without" / name));
      }
    }
  }
}

// zz.bmp sorts after f0 to f3 and so has position 4, which --end 4 just leaves out. The run has to
// succeed, and stderr must hold the one warning and nothing else.
TEST(pcaframes_test, bad_frames_outside_the_selection_only_warn) {
  TempDir t("pcaframes");
  const fs::path seq = t.path() / "seq";
  make_sequence(seq, 4);
  // JPEG-compressed: refused by the library's reader and by the reader of the variants.
  write_file(seq / "zz.bmp", odd_frame(1, [](BmpSpec& s) { s.compression = 4; }));
  const RunResult r =
      run_tool({seq.string(), "--end", "4", "--count", "1", "--out", (t.path() / "o").string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "pcaframes: warning: frame 4 '" + (seq / "zz.bmp").string() +
                       "' not read: header rejected (error 16, Read BMP Header Info)\n");
}

// g.bmp sorts last at position 4. Selected, it stops the run with its size and the common size
// named; left out by --end 3, it matters only when --pad is given.
TEST(pcaframes_test, mixed_sizes_are_refused_unless_padded) {
  TempDir t("pcaframes");
  const fs::path seq = t.path() / "seq";
  make_sequence(seq, 4);
  std::vector<std::vector<uint8_t>> big(150, std::vector<uint8_t>(200, 7));
  write_file(seq / "g.bmp", pca::test::grey8_bmp(big));
  const fs::path out = t.path() / "out";
  RunResult r = run_tool({seq.string(), "--out", out.string()});  // g.bmp selected
  EXPECT_EQ(r.exit_code, 1);
  // The whole text is compared, so the majority count, the position and the size that padding
  // would give are all fixed by this case.
  EXPECT_EQ(r.err,
            "pcaframes: the listed frames do not all have one size: 'g.bmp' (position 4) is "
            "200 x 150, while most frames (4 of 5) are 5 x 3; nothing written; --pad pads every "
            "frame to 200 x 150 as the library does\n");
  EXPECT_TRUE(outputs_in(out).empty());
  // Outside the selection it neither stops the run nor sets the size; with --pad it sets
  // the padded size as the library lets every listed file.
  r = run_tool({seq.string(), "--end", "3", "--out", out.string(), "--count", "1"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Frame size: 5 x 3 pixels"), std::string::npos) << r.out;
  // Padding looks at all listed files, not at the selection: the three selected frames are 5 x 3,
  // yet the unselected g.bmp makes the frame 200 x 150.
  r = run_tool({seq.string(), "--end", "3", "--out", out.string(), "--pad", "--count", "1"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Frame size: 200 x 150 pixels"), std::string::npos) << r.out;
}

// A file cut to its first `keep` bytes whose header declares width x height at 8 bits.
std::vector<uint8_t> cut_frame(uint32_t width, uint32_t height, std::size_t keep) {
  BmpSpec s;
  s.width = width;
  s.height = height;
  s.bit_depth = 8;
  s.palette = pca::test::grey_palette();
  std::vector<uint8_t> bytes = build_bmp(s);
  // Sets the length to exactly `keep` bytes; were the built file shorter, zero bytes would be
  // added. The headers take 54 bytes and the 256-entry palette 1024, so a value of 60 ends inside
  // the palette, while 54 + 1024 + 10 leaves ten bytes of pixel data.
  bytes.resize(keep);
  return bytes;
}

// One small file can declare a size that pads every frame to gigabytes. Unless let through,
// a rejected or truncated file wider or taller than every good one stops the run before
// anything is allocated, whether it is selected or not, padded or kept.
TEST(pcaframes_test, a_bad_file_that_sets_the_padded_size_stops_the_run_unless_let_through) {
  TempDir t("pcaframes");
  const fs::path seq = t.path() / "seq";
  make_sequence(seq, 4);
  // 26754 x 26754 is about 716 million pixels for each frame, declared by a file of only 60 bytes.
  write_file(seq / "z.bmp", cut_frame(26754, 26754, 60));
  const fs::path out = t.path() / "out";
  // z.bmp has position 4, so --end 4 leaves it outside the selection and --end 5 takes it in. Both
  // must be refused, because with --pad an unselected file also counts for the size.
  const std::vector<std::vector<std::string>> refused = {
      {"--end", "4", "--pad"},
      {"--end", "5", "--pad", "--bad-frames", "keep"},
  };
  for (const auto& extra : refused) {
    std::vector<std::string> args = {seq.string(), "--count", "1", "--out", out.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    const RunResult r = run_tool(args);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("pcaframes: the padded frame size 26754 x 26754 is set by 'z.bmp' "
                         "(position 4), whose "),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("declares 26754 x 26754; nothing written; --size-from-bad-frames"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(outputs_in(out).empty());
  }
  // Let through, a truncated file sets the size as the library lets it.
  write_file(seq / "z.bmp", cut_frame(8, 6, 54 + 1024 + 10));
  for (const auto& through : std::vector<std::vector<std::string>>{
           {"--pad", "--size-from-bad-frames"}, {"--like-library"}}) {
    std::vector<std::string> args = {seq.string(), "--count", "1",         "--end",
                                     "4",          "--out",   out.string()};
    args.insert(args.end(), through.begin(), through.end());
    const RunResult r = run_tool(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("Frame size: 8 x 6 pixels"), std::string::npos) << r.out;
  }
  // The same small file is refused without permission: what matters is that a damaged file sets
  // the size, not how large that size is.
  const RunResult refused_small = run_tool({seq.string(), "--count", "1", "--end", "4", "--pad",
                                            "--out", (t.path() / "small").string()});
  EXPECT_EQ(refused_small.exit_code, 1);
  EXPECT_NE(refused_small.err.find("is set by 'z.bmp' (position 4), whose pixel data ends early"),
            std::string::npos)
      << refused_small.err;
}

// The names run from frame1 to frame12 without padding, so the two orders differ. By bytes the
// folder reads frame1, frame10, frame11, frame12, frame2 and so on, because '.' sorts before the
// digits; by value it reads 1, 2, 3.
TEST(pcaframes_test, natural_order_list_and_end_past_the_last_frame) {
  TempDir t("pcaframes");
  const fs::path seq = t.path() / "seq";
  fs::create_directories(seq);
  for (int i = 1; i <= 12; ++i) {
    write_file(seq / ("frame" + std::to_string(i) + ".bmp"), grey_frame(i));
  }
  const fs::path out = t.path() / "out";
  const std::string differ =
      "pcaframes: warning: positions follow natural order (numbers in names compared by value), "
      "which differs from the library's order on this folder; --order bytes gives the "
      "library's positions\n";
  // Positions 0 to 3 are frame1 to frame4 in natural order, but 1, 10, 11 and 12 by bytes. The
  // selections hold different files, which is what triggers the warning.
  RunResult r = run_tool({seq.string(), "--end", "4", "--count", "1", "--out", out.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("positions 0 to 3: frame1.bmp to frame4.bmp\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, differ);

  r = run_tool(
      {seq.string(), "--end", "4", "--count", "1", "--out", out.string(), "--order", "bytes"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("positions 0 to 3: frame1.bmp to frame12.bmp\n"), std::string::npos)
      << r.out;
  // An order asked for is not warned about, nor one that selects the same files.
  EXPECT_EQ(r.err, "");
  r = run_tool(
      {seq.string(), "--end", "4", "--count", "1", "--out", out.string(), "--order", "natural"});
  EXPECT_EQ(r.err, "");
  // From position 4 on, natural order gives frame5 to frame12 and byte order frame2 to frame9, so
  // the warning is due again.
  r = run_tool({seq.string(), "--start", "4", "--count", "1", "--out", out.string()});
  EXPECT_NE(r.out.find("positions 4 to 11: frame5.bmp to frame12.bmp\n"), std::string::npos)
      << r.out;
  EXPECT_EQ(r.err, differ);

  // All twelve frames are selected whichever order is used, so the differing order changes nothing
  // and no warning is expected. The lowered end is reported on stdout instead.
  r = run_tool({seq.string(), "--end", "40", "--count", "1", "--out", out.string()});
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("positions 0 to 11: frame1.bmp to frame12.bmp (--end 40 is past the last "
                       "frame: lowered to 12)\n"),
            std::string::npos)
      << r.out;

  // --list: the listing and nothing computed or written.
  write_file(seq / "frame5.bmp", truncated_frame(5));
  const fs::path listed = t.path() / "listed";
  r = run_tool({seq.string(), "--list", "--start", "2", "--end", "5", "--out", listed.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::vector<std::string> lines = lines_of(r.out);
  // One folder line, one heading, twelve rows and one closing line. The row for position p is
  // therefore lines[p + 2]: position 3 is found at index 5 and position 11 at index 13.
  ASSERT_EQ(lines.size(), 15u) << r.out;
  EXPECT_EQ(lines[0], "Folder:     " + seq.string() + " (12 frames listed)");
  EXPECT_EQ(lines[1], "Position  Selected  Size           Status                  Name");
  EXPECT_EQ(lines[2], "       0  no        5 x 3          ok                      frame1.bmp");
  EXPECT_EQ(lines[5], "       3  yes       5 x 3          ok                      frame4.bmp");
  EXPECT_EQ(lines[13], "      11  no        5 x 3          ok                      frame12.bmp");
  EXPECT_EQ(lines[14], "Selected:   3 frames");
  EXPECT_FALSE(fs::exists(listed));
  EXPECT_FALSE(fs::exists(seq / "1_PCA.bmp"));
}

// Runs the program repeatedly in one folder without --out, so each run finds the images of the one
// before. These must not become frames, which would change the result from run to run.
TEST(pcaframes_test, earlier_outputs_are_not_frames_and_stale_ones_are_named) {
  TempDir t("pcaframes");
  const fs::path seq = t.path() / "seq";
  make_sequence(seq, 6);
  RunResult first = run_tool({seq.string(), "--json"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  RunResult second = run_tool({seq.string(), "--json"});
  ASSERT_EQ(second.exit_code, 0) << second.err;
  const test::Json a = json_of(first), b = json_of(second);
  // Five is the default count, so the first run left five images. The listing still has six
  // frames, and the variance shares are exactly those of the first run.
  EXPECT_EQ(b["skipped_output_names"].number, 5);
  ASSERT_EQ(b["frames"].array.size(), 6u);
  ASSERT_EQ(a["outputs"].array.size(), b["outputs"].array.size());
  for (std::size_t k = 0; k < a["outputs"].array.size(); ++k) {
    EXPECT_EQ(a["outputs"][k]["variance_share"].number, b["outputs"][k]["variance_share"].number);
  }
  // Two components overwrite 1_PCA and 2_PCA and leave 3 to 5 behind. The warning names these
  // because they look like part of the current result but come from another run.
  const RunResult fewer = run_tool({seq.string(), "--count", "2"});
  EXPECT_EQ(fewer.exit_code, 0) << fewer.err;
  EXPECT_NE(fewer.out.find("(6 frames listed; 5 component images of an earlier run not listed)"),
            std::string::npos)
      << fewer.out;
  EXPECT_EQ(fewer.err, "pcaframes: warning: '3_PCA.bmp', '4_PCA.bmp', '5_PCA.bmp' in '" +
                           seq.string() +
                           "' are left from an earlier run with more components and not part "
                           "of this run (not deleted)\n");
  EXPECT_TRUE(fs::exists(seq / "5_PCA.bmp"));
}

// Removing the mean frame takes away one degree of freedom, so n frames have at most n - 1
// components with content. Four frames therefore leave the fourth with nothing but rounding.
TEST(pcaframes_test, numerically_empty_components_and_small_shares) {
  TempDir t("pcaframes");
  const fs::path seq = t.path() / "seq";
  make_sequence(seq, 4);
  RunResult r = run_tool({seq.string(), "--out", (t.path() / "o").string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> lines = lines_of(r.out);
  ASSERT_GE(lines.size(), 9u) << r.out;
  EXPECT_EQ(lines[3].rfind("Frames:     4 x 8-bit grey BMP", 0), 0u) << lines[3];
  // With the frame-kind line gone, the images start at index 4, so component 4 is at index 7 and
  // component 3 at index 6.
  lines.erase(lines.begin() + 3);
  // Four frames: the fourth eigenvalue is rounding of 0.
  EXPECT_EQ(lines[7].rfind("  4_PCA.bmp    eigenvalue ", 0), 0u) << lines[7];
  // The suffix is 18 characters long, its two leading blanks included. Component 3 must not carry
  // it, which bounds the threshold from the other side.
  EXPECT_EQ(lines[7].substr(lines[7].size() - 18), "  numerically zero") << lines[7];
  EXPECT_EQ(lines[6].find("numerically zero"), std::string::npos) << lines[6];
  EXPECT_NE(r.err.find("pcaframes: warning: component 4 is numerically zero"), std::string::npos)
      << r.err;

  // The extreme case: a single frame equals its own mean, so even its only component is
  // numerically empty. The run still has to succeed and write it.
  r = run_tool({seq.string(), "--json", "--end", "1", "--out", (t.path() / "one").string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const test::Json j = json_of(r);
  ASSERT_EQ(j["outputs"].array.size(), 1u);
  EXPECT_TRUE(j["outputs"][0]["numerically_zero"].boolean);
  EXPECT_NE(j["eigenvalue_meaning"].string.find("explained_variance_ times (frames - 1)"),
            std::string::npos);
}

// --like-library writes PCA's files, whatever the folder holds.
TEST(pcaframes_test, like_library_writes_exactly_what_PCA_writes) {
  struct Folder {
    const char* what;
    // A function rather than a prepared folder, because every case needs three equal copies: one
    // for the library, one for the program, and one for the run with other options in front.
    void (*fill)(const fs::path&);
  };
  const Folder folders[] = {
      {"bad frames",
       [](const fs::path& d) {
         make_sequence(d, 5);
         write_file(d / "f1.bmp", odd_frame(1, [](BmpSpec& s) { s.header_size = 124; }));
         write_file(d / "f3.bmp", truncated_frame(3));
       }},
      {"mixed sizes",
       [](const fs::path& d) {
         make_sequence(d, 5);
         write_file(d / "f2.bmp", pca::test::grey8_bmp(std::vector<std::vector<uint8_t>>(
                                      7, std::vector<uint8_t>(9, 200))));
       }},
      {"earlier outputs and numbers",
       [](const fs::path& d) {
         fs::create_directories(d);
         // Eleven unpadded numbers make byte and natural order differ, and the file named like an
         // output has to be counted as a frame. The result matches only if both follow the
         // library.
         for (int i = 1; i <= 11; ++i) {
           write_file(d / ("frame" + std::to_string(i) + ".bmp"), grey_frame(i));
         }
         write_file(d / "2_PCA.bmp", grey_frame(20));
       }},
      {"16-entry palette",
       [](const fs::path& d) {
         make_sequence(d, 5);
         // f4.bmp sorts last, so it is the file the images take their palette from, and its 16
         // entries test what happens when that palette is short.
         write_file(d / "f4.bmp",
                    odd_frame(4, [](BmpSpec& s) { s.palette = pca::test::grey_palette(16); }));
       }},
  };
  for (const auto& f : folders) {
    SCOPED_TRACE(f.what);
    TempDir t("pcaframes");
    const fs::path a = t.path() / "a", b = t.path() / "b";
    f.fill(a);
    f.fill(b);
    pca::PCA(a.string(), 5, 1, 9);
    const RunResult r = run_tool({b.string(), "--like-library", "--start", "1", "--end", "9"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The whole folders are listed, source frames included, so a curve file or any other extra the
    // program writes by default would show up as a difference.
    EXPECT_EQ(outputs_in(a), outputs_in(b));
    int compared = 0;
    for (const std::string& name : outputs_in(a)) {
      if (name.find("_PCA.bmp") == std::string::npos) continue;
      SCOPED_TRACE(name);
      EXPECT_EQ(read_file(a / name), read_file(b / name));
      ++compared;
    }
    // Five listed frames from position 1 on leave four, and so four components at the least. The
    // limit also keeps the loop from passing with nothing compared.
    EXPECT_GE(compared, 4);
    // --like-library gives back the library's outputs whatever was asked before it.
    const fs::path c = t.path() / "c";
    f.fill(c);
    // The format, stretch and plot options come before --like-library and have to lose their
    // effect, while the range given after it still holds.
    const RunResult r2 = run_tool({c.string(), "--format", "png", "--stretch", "percentile:3",
                                   "--plot", "--like-library", "--start", "1", "--end", "9"});
    ASSERT_EQ(r2.exit_code, 0) << r2.err;
    EXPECT_EQ(outputs_in(a), outputs_in(c));
    for (const std::string& name : outputs_in(a)) {
      if (name.find("_PCA.bmp") != std::string::npos) {
        EXPECT_EQ(read_file(a / name), read_file(c / name)) << name;
      }
    }
  }
}

TEST(pcaframes_test, unreadable_folder_is_a_usage_error) {
  // Permission bits do not stop the superuser, so the folder would be readable and the expected
  // error would not occur.
  if (::geteuid() == 0) GTEST_SKIP() << "the superuser reads every folder";
  TempDir t("pcaframes");
  const fs::path locked = t.path() / "locked";
  make_sequence(locked, 2);
  fs::permissions(locked, fs::perms::none);
  const RunResult r = run_tool({locked.string()});
  // Access is restored before the checks, so that the temporary folder can be cleaned up whatever
  // their outcome.
  fs::permissions(locked, fs::perms::owner_all);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err.rfind("pcaframes: cannot read folder '" + locked.string() + "'", 0), 0u) << r.err;
}

// Both options work without a folder. The version is compared with the macro of the build, so a
// new version needs no change in this test.
TEST(pcaframes_test, help_and_version) {
  RunResult r = run_tool({"--help"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.rfind("Usage: pcaframes FOLDER [options]\n", 0), 0u);
  EXPECT_EQ(r.err, "");
  r = run_tool({"--version"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, std::string("pcaframes ") + PCAFRAMES_VERSION + "\n");
}

// The terminal output of a run whose stderr is a pseudo-terminal (stdout stays a file).
std::string run_on_terminal(std::vector<std::string> args, int& exit_code) {
  // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process.
  // grantpt and unlockpt have to succeed before the other side can be opened. If any of them
  // fails, the function returns early and leaves `exit_code` as the caller set it.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
    ADD_FAILURE() << "no pseudo-terminal";
    return {};
  }
  const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  TempDir io("pcaframes-io");
  // The error path is empty because the descriptor takes its place. This process closes its copy
  // of the terminal right after the start: while it stayed open, the read loop would not be told
  // that the program had gone.
  const pid_t pid = spawn_tool(args, slave, (io.path() / "out").string(), "");
  ::close(slave);
  std::string seen;
  // Read while the program runs, so that it never blocks on a full terminal; the read
  // fails once the program has exited and closed its side.
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(master, buf, sizeof buf);
    // End of input and errors both end the loop. On Linux the usual end is an error, reported once
    // no one holds the other side any longer.
    if (n <= 0) break;
    seen.append(buf, static_cast<std::size_t>(n));
  }
  ::close(master);
  // Waiting comes only after the reading. The other way round, a program blocked on a full
  // terminal and a parent waiting for it would never finish.
  exit_code = wait_tool(pid);
  return seen;
}

// The counterpart of the silent runs elsewhere: with a terminal as stderr the progress counters
// have to appear, and --quiet has to suppress them even there.
TEST(pcaframes_test, progress_only_on_a_terminal) {
  TempDir t("pcaframes");
  const fs::path seq = t.path() / "seq";
  make_sequence(seq, 6);
  const std::string out = (t.path() / "out").string();
  int rc = -1;
  const std::string shown = run_on_terminal({seq.string(), "--count", "2", "--out", out}, rc);
  EXPECT_EQ(rc, 0);
  EXPECT_NE(shown.find("reading frames "), std::string::npos) << shown;
  EXPECT_NE(shown.find("/6"), std::string::npos) << shown;
  EXPECT_NE(shown.find("writing components "), std::string::npos) << shown;
  EXPECT_NE(shown.find("2/2"), std::string::npos) << shown;
  // The line is cleared at the end, so the summary does not run into it.
  EXPECT_GE(shown.size(), 4u);
  // The last four characters are a carriage return and the three-character sequence that erases to
  // the end of the line.
  EXPECT_EQ(shown.substr(shown.size() - 4), "\r\033[K");

  const std::string quiet =
      run_on_terminal({seq.string(), "--quiet", "--count", "2", "--out", out}, rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(quiet, "");
}

// ---- Output files -------------------------------------------------------------------------

constexpr const char* kPython = "/usr/bin/python3";

// The status is 0 only if the interpreter exists and can import numpy, so one check covers both.
// Its error text is discarded, as a machine without it is an accepted case.
bool numpy_available() {
  return pca::test::run_command(std::string(kPython) + " -c 'import numpy' 2>/dev/null")
             .exit_status == 0;
}

// "dtype shape hex-of-the-little-endian-bytes" as numpy reads the file.
std::string numpy_view(const fs::path& path) {
  // Values are converted to little-endian before printing, so the hex text does not depend on the
  // byte order in the file, while the dtype shows that order separately. The script uses double
  // quotes inside because the shell command wraps it, and the path, in single quotes.
  const std::string script =
      "import numpy, sys; a = numpy.load(sys.argv[1], allow_pickle=False); "
      "print(a.dtype.str, a.shape, a.astype(a.dtype.newbyteorder(\"<\")).tobytes().hex())";
  return pca::test::run_command(std::string(kPython) + " -c '" + script + "' '" + path.string() +
                                "'")
      .output;
}

// Two lower-case digits for every byte, 10 becoming "0a", which is the form Python's bytes.hex()
// prints, so the strings can be compared directly.
std::string hex_of(std::span<const uint8_t> bytes) {
  std::string out;
  char b[3];
  for (const uint8_t v : bytes) {
    std::snprintf(b, sizeof b, "%02x", static_cast<unsigned>(v));
    out += b;
  }
  return out;
}

// Checks that the samples really are 32-bit IEEE floats before taking the bytes as such. Copying
// with memcpy avoids reading floats through a pointer into a byte buffer.
std::vector<float> tiff_floats(const fs::path& p) {
  const pca::test::TIFFImage t = pca::test::read_tiff(p);
  EXPECT_TRUE(t.ok) << p;
  EXPECT_EQ(t.bits, 32);
  EXPECT_EQ(t.sample_format, SAMPLEFORMAT_IEEEFP);
  std::vector<float> v(t.bytes.size() / 4);
  if (!v.empty()) std::memcpy(v.data(), t.bytes.data(), v.size() * 4);
  return v;
}

// The 8-bit levels of a written image, row-major: grey BMP and PNG through their readers, a
// 24-bit BMP of the grey palette through its blue bytes.
std::vector<uint8_t> image_levels(const fs::path& p) {
  std::vector<uint8_t> levels;
  if (p.extension() == ".png") return pca::test::read_png(p, true).pixels;
  const pca::ReadBMPFileResult r = pca::units::ReadBMPFile(p);
  EXPECT_FALSE(r.error_out.status) << p;
  const auto w = static_cast<std::size_t>(pca::rect_width(r.image_data.Rectangle));
  const auto h = static_cast<std::size_t>(pca::rect_height(r.image_data.Rectangle));
  const std::size_t bytes = r.image_data.image_depth == 24 ? 3 : 1;
  // Rows of 24-bit data follow each other without a gap, while 8-bit rows are rounded up to an
  // even length: a width of 5 gives a stride of 6. In the loop below the blue byte comes first of
  // its three, so x times the pixel size finds it.
  const std::size_t stride = bytes == 3 ? 3 * w : (w + 1) / 2 * 2;
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x)
      levels.push_back(r.image_data.image[y * stride + bytes * x]);
  }
  return levels;
}

// The float TIFF holds the projection of the mean-free frames on the eigenvectors the report
// gives, computed here from the frames' definition; numpy reads the same values from the .npy
// files; the 8-bit formats hold the stretched levels of those values.
TEST(pcaframes_test, output_formats_hold_the_projection_read_back_independently) {
  TempDir t("pcaframes");
  const fs::path seq = t.path() / "seq";
  make_sequence(seq, 7);
  const fs::path tiff = t.path() / "tiff";
  // The reference run gives both parts of the check at once: the components as unscaled floats in
  // files, and the eigenvectors and eigenvalues as numbers in the report.
  RunResult r = run_tool(
      {seq.string(), "--format", "tiff-float", "--count", "3", "--json", "--out", tiff.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const test::Json j = json_of(r);
  ASSERT_EQ(j["eigenvectors"].array.size(), 3u);
  std::vector<std::vector<float>> components;
  for (std::size_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    components.push_back(tiff_floats(tiff / (std::to_string(k + 1) + "_PCA.tif")));
    ASSERT_EQ(components.back().size(), 15u);
    double eigen_sum = 0.0;
    for (int y = 0; y < 3; ++y) {
      for (int x = 0; x < 5; ++x) {
        double mean = 0.0;
        // The mean of this one pixel over the seven frames. The component's value there is the
        // sum, over the frames, of the weight times the deviation from this mean.
        for (int i = 0; i < 7; ++i) mean += grey_level(i, x, y) / 7.0;
        double v = 0.0;
        for (int i = 0; i < 7; ++i) {
          v += j["eigenvectors"][k][static_cast<std::size_t>(i)].number *
               (grey_level(i, x, y) - mean);
        }
        const float got = components.back()[static_cast<std::size_t>(y * 5 + x)];
        // The files hold single precision while the expected value is computed in double, so the
        // tolerance grows with the size of the value.
        EXPECT_NEAR(got, v, 1e-4 * (1.0 + std::abs(v))) << x << "," << y;
        eigen_sum += v * v;
      }
    }
    // The eigenvalue is the sum of the component's squared values.
    EXPECT_NEAR(eigen_sum, j["eigenvalues"][k].number, 1e-6 * eigen_sum);
  }

  const fs::path npy = t.path() / "npy";
  r = run_tool({seq.string(), "--format", "npy", "--count", "3", "--out", npy.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(outputs_in(npy),
            (std::vector<std::string>{"components.npy", "eigenvalues.csv", "eigenvalues.npy",
                                      "weights.csv", "weights.npy"}));
  if (numpy_available()) {
    // Components are joined in order, each with its rows from the top, which matches the shape (3,
    // 3, 5): component, row, column.
    std::vector<uint8_t> all;
    for (const auto& c : components) {
      const auto* b = reinterpret_cast<const uint8_t*>(c.data());
      all.insert(all.end(), b, b + 4 * c.size());
    }
    EXPECT_EQ(numpy_view(npy / "components.npy"), "<f4 (3, 3, 5) " + hex_of(all) + "\n");
    std::vector<uint8_t> w;
    // The weights file has frames as rows and components as columns, so the loops run the other
    // way round from the eigenvectors in the report, which are indexed by component first.
    for (std::size_t i = 0; i < 7; ++i) {
      for (std::size_t k = 0; k < 3; ++k) {
        // Taking the bits of the double and shifting out the lowest byte first gives little-endian
        // bytes on every machine. Comparing them exactly also requires the report to print enough
        // digits for each weight to be read back unchanged.
        const auto bits = std::bit_cast<uint64_t>(j["eigenvectors"][k][i].number);
        for (int b = 0; b < 8; ++b) w.push_back(static_cast<uint8_t>(bits >> (8 * b)));
      }
    }
    EXPECT_EQ(numpy_view(npy / "weights.npy"), "<f8 (7, 3) " + hex_of(w) + "\n");
    // Seven values, one for each frame: --count limits the components and weights but not the list
    // of eigenvalues.
    EXPECT_EQ(numpy_view(npy / "eigenvalues.npy").rfind("<f8 (7,) ", 0), 0u);
  } else {
    std::printf("numpy is not installed for %s: the .npy files are not read back\n", kPython);
  }

  // Pairs of format and stretch, with the file name each format gives its first component.
  // `minmax` and `symmetric:0` are included so that the stretch is seen to be independent of the
  // format.
  struct Case {
    const char* format;
    const char* stretch;
    const char* first_file;
  };
  const Case cases[] = {
      {"bmp", "percentile:0.5", "1_PCA.bmp"}, {"bmp8", "percentile:0.5", "1_PCA.bmp"},
      {"png", "percentile:0.5", "1_PCA.png"}, {"bmp8", "minmax", "1_PCA.bmp"},
      {"png", "symmetric:0", "1_PCA.png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.format) + " " + c.stretch);
    const fs::path out = t.path() / (std::string(c.format) + c.stretch);
    r = run_tool({seq.string(), "--format", c.format, "--stretch", c.stretch, "--count", "3",
                  "--palette", "grey", "--out", out.string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const pca::Stretch stretch = *pca::parse_stretch(c.stretch).value;
    // The levels are computed from the float components of the earlier run and compared with what
    // the written image decodes to. The grey palette is needed for this: with it a pixel's colour
    // equals its level.
    EXPECT_EQ(pca::stretch_levels(std::span<const float>(components[0]), stretch),
              image_levels(out / c.first_file));
    EXPECT_NE(r.out.find("Levels:     --stretch " + std::string(c.stretch)), std::string::npos)
        << r.out;
  }
}

// One hot pixel in one of many frames: under min..max its component keeps only a few grey
// levels; the percentile stretch, the tool's default, keeps at least 200 of them.
TEST(pcaframes_test, one_hot_pixel_cannot_squeeze_a_component_with_the_percentile_stretch) {
  TempDir t("pcaframes");
  const fs::path seq = t.path() / "seq";
  fs::create_directories(seq);
  constexpr uint32_t kW = 96, kH = 64;
  // A fixed seed and plain unsigned arithmetic, which wraps by definition, give the same noise on
  // every machine. The top byte modulo 9, less 4, lies between -4 and 4.
  uint32_t state = 12345;
  auto noise = [&state] {
    state = state * 1664525u + 1013904223u;
    return static_cast<int>((state >> 24) % 9) - 4;
  };
  for (int i = 0; i < 60; ++i) {
    std::vector<std::vector<uint8_t>> rows(kH, std::vector<uint8_t>(kW));
    for (uint32_t y = 0; y < kH; ++y) {
      for (uint32_t x = 0; x < kW; ++x) {
        // A ramp across and a ramp down, each with its own rhythm over the frames. Together they
        // reach at most 57 on either side of 110, and with the noise the values stay between 49
        // and 171, so nothing wraps and the single pixel of 255 stands far outside.
        const double wave = std::sin(0.3 * i) * (static_cast<double>(x) - 48.0) * 0.8 +
                            std::cos(0.7 * i) * (static_cast<double>(y) - 32.0) * 0.6;
        rows[y][x] = static_cast<uint8_t>(110 + static_cast<int>(wave) + noise());
      }
    }
    if (i == 37) rows[20][30] = 255;
    char name[32];
    // Three digits for every number make byte order and natural order the same here.
    std::snprintf(name, sizeof name, "f%03d.bmp", i);
    write_file(seq / name, pca::test::grey8_bmp(rows));
  }
  const auto distinct = [](const std::vector<uint8_t>& levels) {
    return std::set<uint8_t>(levels.begin(), levels.end()).size();
  };
  const fs::path clipped = t.path() / "clipped";
  const fs::path full = t.path() / "full";
  ASSERT_EQ(run_tool({seq.string(), "--count", "6", "--out", clipped.string()}).exit_code, 0);
  ASSERT_EQ(run_tool({seq.string(), "--count", "6", "--stretch", "minmax", "--out", full.string()})
                .exit_code,
            0);
  // The hot pixel dominates only some components, and which ones is not assumed. Each one that
  // falls below 60 levels under min..max has to reach 200 with the percentile stretch, and the
  // flag makes sure that there was at least one.
  bool squeezed = false;
  for (int k = 1; k <= 6; ++k) {
    SCOPED_TRACE(k);
    const std::string name = std::to_string(k) + "_PCA.bmp";
    const std::size_t minmax_levels = distinct(image_levels(full / name));
    const std::size_t percentile_levels = distinct(image_levels(clipped / name));
    if (minmax_levels < 60) {
      squeezed = true;
      EXPECT_GE(percentile_levels, 200u) << minmax_levels << " levels under min..max";
    }
  }
  EXPECT_TRUE(squeezed) << "the hot pixel squeezes no component of the fixture";
}

// --frames and --step choose the positions; the report, the curves and the rebuilt frames
// name exactly those.
TEST(pcaframes_test, frames_and_step_choose_the_positions_the_curves_and_rebuilt_frames_list) {
  TempDir t("pcaframes");
  const fs::path seq = t.path() / "seq";
  make_sequence(seq, 12);
  struct Case {
    std::vector<std::string> args;
    std::vector<int> positions;
    std::string selected_line;
  };
  // Ranges of --frames include their last position, unlike --end: 9-10 means two frames. With
  // --step 5, the list 1-11 is walked in steps of five entries and gives 1, 6 and 11, counted from
  // the first listed one, not from 0.
  const Case cases[] = {
      {{"--frames", "0-3,7,9-10"}, {0, 1, 2, 3, 7, 9, 10}, "positions 0 to 3, 7, 9 to 10"},
      {{"--step", "3"}, {0, 3, 6, 9}, "positions 0, 3, 6, 9 (--step 3)"},
      {{"--start", "2", "--end", "9", "--step", "2"}, {2, 4, 6, 8}, "positions 2, 4, 6, 8"},
      {{"--frames", "1-11", "--step", "5"}, {1, 6, 11}, "(--step 5 of the listed ones)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selected_line);
    const fs::path out = t.path() / "out";
    fs::remove_all(out);
    // Twelve components are at least as many as any case has frames, so each frame is rebuilt from
    // everything there is and has to come back exactly. --count 2 limits only the images and the
    // columns of weights.csv.
    std::vector<std::string> args = {
        seq.string(),           "--count", "2",     "--reconstruct", "12",
        "--reconstruct-format", "u16",     "--out", out.string(),    "--reconstruct-files"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = run_tool(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("Selected:   " + std::to_string(c.positions.size()) + " frames, "),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(c.selected_line), std::string::npos) << r.out;
    // Must stay the last argument, because the stacked run further down removes it with pop_back.
    args.push_back("--json");
    r = run_tool(args);
    const test::Json j = json_of(r);
    ASSERT_EQ(j["selection"]["positions"].array.size(), c.positions.size());
    const std::string csv = slurp(out / "weights.csv");
    const std::vector<std::string> rows = lines_of(csv);
    ASSERT_EQ(rows.size(), c.positions.size() + 1) << csv;
    EXPECT_EQ(rows[0], "position,file,component_1,component_2");
    for (std::size_t i = 0; i < c.positions.size(); ++i) {
      const int p = c.positions[i];
      EXPECT_EQ(j["selection"]["positions"][i].number, p);
      EXPECT_TRUE(j["frames"][static_cast<std::size_t>(p)]["selected"].boolean);
      // The row names the position in the listing, not the index within the selection: for --step
      // 3 the second row begins with 3 and f3.bmp.
      EXPECT_EQ(rows[i + 1].rfind(std::to_string(p) + ",f" + std::to_string(p) + ".bmp,", 0), 0u)
          << rows[i + 1];
      // Rebuilt from every component, a frame is itself.
      // Named by position, padded to the digits of the last one.
      char name[32];
      // The width is the number of digits in the last selected position. With 11 as the last one,
      // frame 6 is recon_06.tif; with 9 as the last one, it is recon_6.tif.
      std::snprintf(name, sizeof name, "recon_%0*d.tif",
                    static_cast<int>(std::to_string(c.positions.back()).size()), p);
      const pca::test::TIFFImage rebuilt = pca::test::read_tiff(out / name);
      ASSERT_TRUE(rebuilt.ok) << name;
      ASSERT_EQ(rebuilt.bits, 16);
      for (int y = 0; y < 3; ++y) {
        for (int x = 0; x < 5; ++x) {
          uint16_t v = 0;
          // The samples are 16-bit, so each takes two bytes. Copying them avoids an unaligned read
          // from the byte buffer.
          std::memcpy(&v, rebuilt.bytes.data() + 2 * (y * 5 + x), 2);
          EXPECT_EQ(v, grey_level(p, x, y)) << name << " " << x << "," << y;
        }
      }
    }
    std::size_t rebuilt_files = 0;
    // The comparison counts as 1 or 0, so the sum is the number of rebuilt files. Any surplus file
    // beyond the selected positions would raise it.
    for (const std::string& name : outputs_in(out)) rebuilt_files += name.rfind("recon_", 0) == 0;
    EXPECT_EQ(rebuilt_files, c.positions.size());

    // By default the same frames are the pages of one recon.tif, in position order.
    const fs::path stacked = t.path() / "stacked";
    fs::remove_all(stacked);
    // Turns the earlier command into the stacked one: the report option goes, the option for
    // separate files goes, and the output folder is found by its value and replaced, so everything
    // else stays the same.
    args.pop_back();  // --json
    args.erase(std::find(args.begin(), args.end(), "--reconstruct-files"));
    *std::find(args.begin(), args.end(), out.string()) = stacked.string();
    r = run_tool(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("Rebuilt:    " + std::to_string(c.positions.size()) + " frames from " +
                         std::to_string(std::min<std::size_t>(12, c.positions.size())) +
                         " components, recon.tif (one page per frame)\n"),
              std::string::npos)
        << r.out;
    std::size_t files = 0;
    for (const std::string& name : outputs_in(stacked)) files += name.rfind("recon", 0) == 0;
    EXPECT_EQ(files, 1u);
    for (std::size_t i = 0; i < c.positions.size(); ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "recon_%0*d.tif",
                    static_cast<int>(std::to_string(c.positions.back()).size()), c.positions[i]);
      int pages = 0;
      // Page i belongs to the i-th selected frame, and it is compared with the separate file of
      // that frame from the first folder. `pages` receives the number of pages, which has to equal
      // the selection.
      const pca::test::TIFFImage page =
          pca::test::read_tiff(stacked / "recon.tif", static_cast<uint16_t>(i), &pages);
      ASSERT_TRUE(page.ok) << i;
      EXPECT_EQ(pages, static_cast<int>(c.positions.size()));
      EXPECT_EQ(page.bytes, pca::test::read_tiff(out / name).bytes) << name;
    }
  }
  // Positions past the last frame are warned about.
  const RunResult r =
      run_tool({seq.string(), "--frames", "10-20", "--out", (t.path() / "past").string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("warning: 9 positions of --frames '10-20' are past the last listed frame"),
            std::string::npos)
      << r.err;
  const RunResult none =
      run_tool({seq.string(), "--frames", "30-40", "--out", (t.path() / "none").string()});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_NE(none.err.find("no frames selected: --frames '30-40' names no position below 12"),
            std::string::npos)
      << none.err;
  // --bad-frames skip leaves a bad frame out; the list keeps naming the same other files.
  // JPEG-compressed: refused by the library's reader and by the reader of the variants.
  write_file(seq / "f2.bmp", odd_frame(2, [](BmpSpec& b) { b.compression = 4; }));
  const fs::path skip = t.path() / "skip";
  // The list is resolved against the folder as it was, so it means f1 to f4. f2 is then left out
  // and the remaining positions close up: f3.bmp, listed at 3, appears in the curves with position
  // 2.
  const RunResult skipped =
      run_tool({seq.string(), "--frames", "1-4", "--bad-frames", "skip", "--out", skip.string()});
  EXPECT_EQ(skipped.exit_code, 0) << skipped.err;
  const std::vector<std::string> rows = lines_of(slurp(skip / "weights.csv"));
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[1].rfind("1,f1.bmp,", 0), 0u) << rows[1];
  EXPECT_EQ(rows[2].rfind("2,f3.bmp,", 0), 0u) << rows[2];
  EXPECT_EQ(rows[3].rfind("3,f4.bmp,", 0), 0u) << rows[3];
}

// Searches PATH as a shell does, by looking for an executable file in each folder in turn. An
// unset PATH counts as empty, and empty entries are skipped.
bool gnuplot_on_path() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (!dir.empty() && ::access((fs::path(dir) / "gnuplot").c_str(), X_OK) == 0) return true;
  }
  return false;
}

// --plot: two PNG pictures of the stated size that change with the data.
TEST(pcaframes_test, plots_are_pngs_that_follow_the_data) {
  if (!gnuplot_on_path()) GTEST_SKIP() << "gnuplot is not installed (gnuplot-nox)";
  TempDir t("pcaframes");
  const fs::path seq = t.path() / "seq";
  make_sequence(seq, 9);
  const fs::path a = t.path() / "a", b = t.path() / "b";
  RunResult r = run_tool({seq.string(), "--plot", "--count", "3", "--out", a.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Plots:      scree.png, weights.png"), std::string::npos) << r.out;
  // Starting at position 2 leaves seven of the nine frames, so eigenvalues and weights change.
  // Pictures that did not depend on the data would be equal in both folders.
  r = run_tool({seq.string(), "--plot", "--count", "3", "--start", "2", "--out", b.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  for (const char* name : {"scree.png", "weights.png"}) {
    SCOPED_TRACE(name);
    for (const fs::path& dir : {a, b}) {
      const pca::test::PNGImage img = pca::test::read_png(dir / name, false);
      ASSERT_TRUE(img.ok);
      EXPECT_EQ(img.width, 800u);
      EXPECT_EQ(img.height, 500u);
    }
    EXPECT_NE(pca::test::read_png(a / name, false).pixels,
              pca::test::read_png(b / name, false).pixels);
  }
  // Without --plot there are none.
  const fs::path c = t.path() / "c";
  ASSERT_EQ(run_tool({seq.string(), "--out", c.string()}).exit_code, 0);
  EXPECT_FALSE(fs::exists(c / "scree.png"));
}

// --report keeps the JSON report beside the outputs: the very text --json prints.
TEST(pcaframes_test, report_file_is_the_json_report) {
  TempDir t("pcaframes");
  const fs::path seq = t.path() / "seq";
  make_sequence(seq, 6);
  const fs::path out = t.path() / "out";
  RunResult r =
      run_tool({seq.string(), "--report", "--json", "--count", "2", "--out", out.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(slurp(out / "report.json"), r.out);
  const test::Json j = json_of(r);
  EXPECT_TRUE(j["request"]["report"].boolean);
  std::set<std::string> kinds;
  for (const auto& f : j["files"].array) {
    EXPECT_TRUE(f["written"].boolean);
    kinds.insert(f["kind"].string);
  }
  // A set, so the two component images count as one kind. It checks that every kind of file
  // written is listed, with the written flag set for each.
  EXPECT_EQ(kinds, (std::set<std::string>{"component image", "weights csv", "eigenvalues csv"}));
  // With the summary, report.json still holds the JSON report.
  r = run_tool({seq.string(), "--report", "--count", "2", "--out", out.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Report:     report.json"), std::string::npos) << r.out;
  const auto doc = test::parse_json(slurp(out / "report.json"));
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ((*doc)["outputs"].array.size(), 2u);
  // A report.json that cannot be written fails the run, after the images are written.
  const fs::path blocked = t.path() / "blocked";
  // A folder with the report's name makes the file impossible to create, while everything else can
  // still be written. That isolates the failure to the last step.
  fs::create_directories(blocked / "report.json");
  r = run_tool({seq.string(), "--report", "--count", "2", "--out", blocked.string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("cannot write '" + (blocked / "report.json").string() + "'"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(fs::exists(blocked / "2_PCA.bmp"));
}

// ---- Frames other than the library's BMPs ------------------------------------------------

// Frame i of 5 x 3 samples at 16 bits, top row first: the grey levels above spread over
// the whole range, plus low bits an 8-bit file cannot hold.
std::vector<uint16_t> deep_samples(int i) {
  std::vector<uint16_t> v(15);
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 5; ++x) {
      // The added part is below 200, so it never reaches the high byte, which stays equal to
      // grey_level. Frame 1 at (0, 0) has level 22 and gives 22 * 256 + 37 = 5669. The largest
      // possible sum still fits 16 bits.
      v[static_cast<std::size_t>(y * 5 + x)] =
          static_cast<uint16_t>(grey_level(i, x, y) * 256 + (i * 37 + x * 11 + y * 5) % 200);
    }
  }
  return v;
}

std::vector<uint8_t> png16(const std::vector<uint16_t>& samples, uint8_t colour_type) {
  pca::test::PngSpec s;
  s.width = 5;
  s.height = 3;
  s.bit_depth = 16;
  s.color_type = colour_type;
  if (colour_type == SPNG_COLOR_TYPE_TRUECOLOR) {
    // Red carries the samples, green and blue other values.
    std::vector<uint16_t> rgb;
    for (const uint16_t v : samples) {
      // Green and blue are functions of the same sample but with other values, so a reader that
      // took the wrong channel would not give the grey folder's components.
      rgb.insert(rgb.end(), {v, static_cast<uint16_t>(v / 3), static_cast<uint16_t>(65535 - v)});
    }
    s.rows = pca::test::sample_bytes_of(rgb);
  } else {
    s.rows = pca::test::sample_bytes_of(samples);
  }
  return pca::test::build_png(s);
}

pca::test::TiffPage tiff16(const std::vector<uint16_t>& samples, uint32_t width = 5) {
  pca::test::TiffPage p;
  p.width = width;
  p.height = 3;
  p.bits = 16;
  p.compression = COMPRESSION_ADOBE_DEFLATE;
  std::vector<uint16_t> v = samples;
  // Gives the page its full number of samples, with 1000 in the added ones. For the usual width of
  // 5 this changes nothing.
  v.resize(std::size_t{width} * 3, 1000);
  // Resizing alone keeps the samples in one run and would shift them between rows. For a width of
  // 7, the second row starts at index 7 but must take samples[5], so the rows are laid out again
  // with the filling on their right.
  if (width != 5) {
    for (uint32_t y = 0; y < 3; ++y) {
      for (uint32_t x = 0; x < width; ++x) v[y * width + x] = x < 5 ? samples[y * 5 + x] : 1000;
    }
  }
  p.data = pca::test::sample_bytes_of(v);
  return p;
}

// Stores the same samples in different containers and requires the same components from each, so
// any difference comes from the reading. The float format is used because it shows differences
// that 8-bit levels would hide.
TEST(pcaframes_test, png_tiff_stacks_and_other_bmps_are_read_at_their_depth) {
  TempDir t("pcaframes");
  constexpr int n = 6;
  const fs::path png = t.path() / "png", rgb = t.path() / "rgb", stack = t.path() / "stack",
                 bmp124 = t.path() / "bmp124", bmp40 = t.path() / "bmp40";
  for (const auto& d : {png, rgb, stack, bmp124, bmp40}) fs::create_directories(d);
  std::vector<pca::test::TiffPage> pages;
  for (int i = 0; i < n; ++i) {
    const std::string name = "f" + std::to_string(i);
    write_file(png / (name + ".png"), png16(deep_samples(i), SPNG_COLOR_TYPE_GRAYSCALE));
    write_file(rgb / (name + ".png"), png16(deep_samples(i), SPNG_COLOR_TYPE_TRUECOLOR));
    pages.push_back(tiff16(deep_samples(i)));
    write_file(bmp40 / (name + ".bmp"), grey_frame(i));
    // grey_frame(i) as ImageMagick writes it by default: with a 124-byte header.
    BmpSpec v5;
    v5.width = 5;
    v5.height = 3;
    v5.bit_depth = 8;
    v5.header_size = 124;
    v5.palette = pca::test::grey_palette();
    for (int y = 0; y < 3; ++y) {
      std::vector<uint8_t> row;
      for (int x = 0; x < 5; ++x) row.push_back(static_cast<uint8_t>(grey_level(i, x, y)));
      v5.pixels_top_down.push_back(row);
    }
    write_file(bmp124 / (name + ".bmp"), build_bmp(v5));
  }
  ASSERT_TRUE(pca::test::write_tiff(stack / "frames.tif", pages));

  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string frames_line;  // the summary's
    fs::path same_as;         // the run whose float components these equal
  };
  const fs::path out = t.path() / "out";
  // Each `same_as` names the output folder of an earlier case by its index, so the order matters:
  // the TIFF and the RGB folder are compared with case 0, and the 124-byte headers with case 3.
  // Moving a case means changing these numbers.
  const Case cases[] = {
      {"16-bit PNG folder",
       {png.string()},
       "Frames:     6 x 16-bit grey PNG (libspng; grey 16-bit",
       {}},
      {"multi-page TIFF",
       {(stack / "frames.tif").string()},
       "Frames:     6 x 16-bit grey TIFF pages of one file (libtiff; grey 16-bit",
       out / "0"},
      {"red channel of RGB PNGs",
       {rgb.string(), "--channel", "red"},
       "Frames:     6 x 16-bit colour (red channel) PNG (libspng; RGB 16-bit",
       out / "0"},
      {"40-byte header BMPs", {bmp40.string()}, "Frames:     6 x 8-bit grey BMP (BMP reader", {}},
      {"124-byte header BMPs",
       {bmp124.string()},
       "Frames:     6 x 8-bit grey BMP (BMP reader",
       out / "3"},
  };
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path here = out / std::to_string(k++);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--out", here.string(), "--format", "tiff-float", "--count", "3"});
    const RunResult r = run_tool(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("\n" + c.frames_line), std::string::npos) << r.out;
    ASSERT_TRUE(fs::exists(here / "1_PCA.tif"));
    if (!c.same_as.empty()) {
      // The files are compared byte for byte, so the samples have to be equal, not merely close,
      // whichever reader delivered them.
      for (const char* name : {"1_PCA.tif", "2_PCA.tif", "3_PCA.tif"}) {
        EXPECT_EQ(read_file(here / name), read_file(c.same_as / name)) << name;
      }
    }
  }
  // The 16-bit samples carry more than their top bytes: the 8-bit frames of the same levels
  // give other components.
  EXPECT_NE(read_file(out / "0" / "1_PCA.tif"), read_file(out / "3" / "1_PCA.tif"));

  // A stack's components go beside it, and its JSON report says how it was read.
  const RunResult js = run_tool({(stack / "frames.tif").string(), "--json", "--count", "2"});
  ASSERT_EQ(js.exit_code, 0) << js.err;
  EXPECT_TRUE(fs::exists(stack / "1_PCA.bmp"));
  const test::Json doc = json_of(js);
  const test::Json& input = doc["input"];
  EXPECT_EQ(input["reader"].string, "libtiff");
  EXPECT_EQ(input["sample_type"].string, "16-bit");
  EXPECT_EQ(input["kind"].string, "TIFF");
  EXPECT_TRUE(input["stack"].boolean);
  EXPECT_EQ(doc["frames"].array.size(), 6u);
  // Pages are numbered from 0 like positions, so the third entry is page 2.
  EXPECT_EQ(doc["frames"][2]["name"].string, "frames.tif page 2");
}

TEST(pcaframes_test, inputs_that_are_not_one_run_are_refused_with_the_file_named) {
  TempDir t("pcaframes");
  const fs::path mixed = t.path() / "mixed", pages = t.path() / "pages";
  make_sequence(mixed, 3);
  write_file(mixed / "f3.png", png16(deep_samples(3), SPNG_COLOR_TYPE_GRAYSCALE));
  RunResult r = run_tool({mixed.string(), "--out", (t.path() / "o").string()});
  // A folder with two kinds of image is treated as a wrong request, status 2, instead of one kind
  // being chosen silently. The message names the odd file and one it disagrees with.
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err.rfind("pcaframes: cannot analyse '" + mixed.string() +
                            "': " + (mixed / "f3.png").string() +
                            ": is a PNG file among BMP files (f0.bmp)",
                        0),
            0u)
      << r.err;
  EXPECT_FALSE(fs::exists(t.path() / "o" / "1_PCA.bmp"));
  // The library's path reads the BMP files alone.
  r = run_tool({mixed.string(), "--like-library", "--out", (t.path() / "lib").string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;

  // A page of another size stops the run, named, unless padding is asked for.
  fs::create_directories(pages);
  std::vector<pca::test::TiffPage> tiff;
  // Page 2 is 7 samples wide and the others 5. The same stack is first refused and then accepted
  // with --pad, which takes the larger width.
  for (int i = 0; i < 4; ++i) tiff.push_back(tiff16(deep_samples(i), i == 2 ? 7 : 5));
  ASSERT_TRUE(pca::test::write_tiff(pages / "s.tif", tiff));
  r = run_tool({(pages / "s.tif").string(), "--out", (t.path() / "p").string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("'s.tif page 2' (position 2) sets the padded width 7"), std::string::npos)
      << r.err;
  r = run_tool({(pages / "s.tif").string(), "--pad", "--out", (t.path() / "p").string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Frame size: 7 x 3 pixels"), std::string::npos) << r.out;

  // A file that is no TIFF is no stack; a bad channel is a usage error.
  r = run_tool({(mixed / "f0.bmp").string()});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err.rfind("pcaframes: '" + (mixed / "f0.bmp").string() +
                            "' is not a folder or a multi-page TIFF file",
                        0),
            0u)
      << r.err;
  // This folder would also be refused for its mixed contents, so the message shows that option
  // values are checked before the folder's images are.
  r = run_tool({mixed.string(), "--channel", "alpha"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("--channel: expected blue, red, green or luminance"), std::string::npos);
}

}  // namespace
}  // namespace pcaframes

namespace pcaframes {
namespace {

// The preprocessing options as a user gives them: each one's components against the
// projection of its definition with the run's eigenvectors (whose eigenvalue is then the
// component's sum of squares), the pixels left out NaN.
TEST(pcaframes_test, normalise_roi_and_mask_from_the_command_line) {
  TempDir t("pcaframes");
  const fs::path seq = t.path() / "seq";
  constexpr int kN = 7;
  make_sequence(seq, kN);
  // Keeps the pixels whose x + y is odd.
  std::vector<std::vector<uint8_t>> mask_rows(3, std::vector<uint8_t>(5));
  for (std::size_t y = 0; y < 3; ++y) {
    // A checkerboard that keeps 7 of the 15 pixels. The non-zero pixels are the ones that stay in
    // the analysis.
    for (std::size_t x = 0; x < 5; ++x) mask_rows[y][x] = (x + y) % 2 != 0 ? 255 : 0;
  }
  const fs::path mask = t.path() / "mask.bmp";
  write_file(mask, pca::test::grey8_bmp(mask_rows));

  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* normalise;
    // The option gives a corner and a size, while these are bounds: --roi 1,1,3,2 becomes x from 1
    // up to but not including 4, and y from 1 up to but not including 3, which is six pixels.
    int x0, y0, x1, y1;  // the region kept, x0 <= x < x1, y0 <= y < y1
    bool masked;
  };
  const Case cases[] = {
      {"pixel", {"--normalise", "pixel"}, "pixel", 0, 0, 5, 3, false},
      {"frame", {"--normalise=frame"}, "frame", 0, 0, 5, 3, false},
      {"roi", {"--roi", "1,1,3,2"}, "none", 1, 1, 4, 3, false},
      {"mask", {"--mask", mask.string()}, "none", 0, 0, 5, 3, true},
      {"all",
       {"--normalise", "frame", "--roi", "0,0,4,3", "--mask", mask.string()},
       "frame",
       0,
       0,
       4,
       3,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path out = t.path() / c.what;
    std::vector<std::string> args = {seq.string(), "--format", "tiff-float", "--count",
                                     "2",          "--json",   "--out",      out.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = run_tool(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const test::Json j = json_of(r);
    // A pixel takes part only if it lies in the region and passes the mask, so both limits
    // combine. Each sum below has to leave out the same pixels the program does.
    const auto kept = [&](int x, int y) {
      return x >= c.x0 && x < c.x1 && y >= c.y0 && y < c.y1 && (!c.masked || (x + y) % 2 != 0);
    };
    int kept_count = 0;
    // q runs over the image row by row, with q % 5 as x and q / 5 as y. The same numbering is used
    // for `v` and for the image read back.
    for (int q = 0; q < 15; ++q) kept_count += kept(q % 5, q / 5) ? 1 : 0;
    EXPECT_EQ(j["pixels_analysed"].number, kept_count);
    EXPECT_EQ(j["request"]["normalise"].string, c.normalise);
    // The values analysed, [frame][y * 5 + x], after the frame standardisation.
    std::vector<std::vector<double>> v(kN, std::vector<double>(15, 0.0));
    for (int i = 0; i < kN; ++i) {
      double sum = 0.0, squares = 0.0, count = 0.0;
      for (int q = 0; q < 15; ++q) {
        v[static_cast<std::size_t>(i)][static_cast<std::size_t>(q)] = grey_level(i, q % 5, q / 5);
        if (!kept(q % 5, q / 5)) continue;
        sum += grey_level(i, q % 5, q / 5);
        count += 1.0;
      }
      // Mean and deviation come from the kept pixels alone, so values outside the region cannot
      // influence the frame. The deviation divides by the count, not by the count less one, and a
      // frame without any variation becomes 0 instead of a division by zero.
      const double mean = sum / count;
      for (int q = 0; q < 15; ++q) {
        if (kept(q % 5, q / 5)) squares += std::pow(grey_level(i, q % 5, q / 5) - mean, 2);
      }
      const double sd = std::sqrt(squares / count);
      if (std::string(c.normalise) == "frame") {
        for (double& x : v[static_cast<std::size_t>(i)]) x = sd > 0.0 ? (x - mean) / sd : 0.0;
      }
    }
    for (std::size_t k = 0; k < 2; ++k) {
      SCOPED_TRACE(k);
      const std::vector<float> image = tiff_floats(out / (std::to_string(k + 1) + "_PCA.tif"));
      ASSERT_EQ(image.size(), 15u);
      double eigen_sum = 0.0;
      for (int y = 0; y < 3; ++y) {
        for (int x = 0; x < 5; ++x) {
          const std::size_t q = static_cast<std::size_t>(y) * 5 + static_cast<std::size_t>(x);
          const float got = image[q];
          // Pixels left out are NaN in the file. They have no expected value and no part in the
          // eigenvalue, so the loop moves on.
          if (!kept(x, y)) {
            EXPECT_TRUE(std::isnan(got)) << x << "," << y;
            continue;
          }
          // Every pixel is centred over the frames, also after the frames have been standardised,
          // since that step does not make the mean of a single pixel 0.
          double mean = 0.0, squares = 0.0;
          for (int i = 0; i < kN; ++i) mean += v[static_cast<std::size_t>(i)][q];
          mean /= kN;
          for (int i = 0; i < kN; ++i)
            squares += std::pow(v[static_cast<std::size_t>(i)][q] - mean, 2);
          const double sd = std::sqrt(squares / kN);
          const bool pixel = std::string(c.normalise) == "pixel";
          double want = 0.0;
          for (int i = 0; i < kN; ++i) {
            const double d = v[static_cast<std::size_t>(i)][q] - mean;
            // With pixel normalisation the deviation is divided by the pixel's own spread over the
            // frames, and a pixel that never changes contributes 0. Otherwise the centred value is
            // used as it is.
            want += j["eigenvectors"][k][static_cast<std::size_t>(i)].number *
                    (pixel ? (sd > 0.0 ? d / sd : 0.0) : d);
          }
          EXPECT_NEAR(got, want, 1e-5 * (1.0 + std::abs(want))) << x << "," << y;
          eigen_sum += want * want;
        }
      }
      // Both sides are in double precision here, so the tolerance can be much tighter than for the
      // floats read from the file.
      EXPECT_NEAR(eigen_sum, j["eigenvalues"][k].number, 1e-9 * eigen_sum);
    }
  }
}

// Preprocessing that cannot apply is a usage error naming the problem, before anything is
// written; --like-library gives the library's computation back.
TEST(pcaframes_test, bad_roi_or_mask_is_a_usage_error_and_like_library_resets_them) {
  TempDir t("pcaframes");
  const fs::path seq = t.path() / "seq";
  make_sequence(seq, 6);
  const fs::path wide = t.path() / "wide.bmp";
  write_file(
      wide, pca::test::grey8_bmp(std::vector<std::vector<uint8_t>>(3, std::vector<uint8_t>(6, 1))));
  const fs::path text = t.path() / "mask.txt";
  write_file(text,
             std::vector<uint8_t>{'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'});
  const fs::path out = t.path() / "out";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> said;
  };
  // The second and third regions start or end just outside the 5 x 3 frame: x = 4 plus a width of
  // 3 passes column 5, and y = 3 is already below the last row. Both sizes have to be named in the
  // message.
  const Case cases[] = {
      {{"--roi", "1,2"}, {"invalid value for --roi"}},
      {{"--roi", "4,0,3,1"}, {"4,0,3,1", "5x3"}},
      {{"--roi", "0,3,1,1"}, {"0,3,1,1", "5x3"}},
      {{"--normalise", "sd"}, {"invalid value for --normalise"}},
      {{"--mask", wide.string()}, {"6x3", "5x3"}},
      {{"--mask", text.string()}, {"mask", "cannot be decoded"}},
      {{"--mask", (t.path() / "missing.png").string()}, {"cannot read the mask"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.said.front());
    std::vector<std::string> args = {seq.string(), "--out", out.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = run_tool(args);
    EXPECT_EQ(r.exit_code, 2) << r.err;
    for (const std::string& s : c.said) EXPECT_NE(r.err.find(s), std::string::npos) << r.err;
    // All cases share one output folder, so a file written by any of them would fail this check
    // from then on.
    EXPECT_TRUE(outputs_in(out).empty());
  }

  const fs::path plain = t.path() / "plain", reset = t.path() / "reset";
  RunResult r = run_tool({seq.string(), "--like-library", "--out", plain.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The mask has the wrong width and was a usage error above. The run succeeds only if
  // --like-library drops the preprocessing options before the mask is checked against the frames.
  r = run_tool({seq.string(), "--normalise", "pixel", "--roi", "1,1,2,2", "--mask", wide.string(),
                "--like-library", "--out", reset.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(outputs_in(plain), outputs_in(reset));
  for (const std::string& name : outputs_in(plain)) {
    EXPECT_EQ(read_file(plain / name), read_file(reset / name)) << name;
  }
}

TEST(pcaframes_test, a_tiff_of_a_sample_type_not_read_names_the_type_in_the_error) {
  // Signed 8-bit and unsigned 64-bit pages: the message says what the pages hold, not only
  // that their header was rejected.
  struct Case {
    uint16_t bits, format;
    const char* words;
  };
  // The numbers in the words are TIFF's own codes for the sample format, where 1 means unsigned
  // and 2 means signed integers.
  for (const Case& c : {Case{8, SAMPLEFORMAT_INT, "8-bit samples of format 2"},
                        Case{64, SAMPLEFORMAT_UINT, "64-bit samples of format 1"}}) {
    SCOPED_TRACE(c.words);
    TempDir t("pcaframes");
    for (int j = 0; j < 3; ++j) {
      pca::test::TiffPage page;
      page.width = 4;
      page.height = 2;
      page.bits = c.bits;
      page.sample_format = c.format;
      // Eight samples per page: 8 bytes at 8 bits and 64 bytes at 64 bits. The page is complete,
      // so the sample type is the only reason to refuse it.
      page.data.assign(std::size_t{4} * 2 * c.bits / 8, static_cast<uint8_t>(j + 1));
      std::string name = std::to_string(j);
      name += ".tif";
      ASSERT_TRUE(pca::test::write_tiff(t.path() / name, {page}));
    }
    const RunResult r = run_tool({t.path().string(), "--out", (t.path() / "out").string()});
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.err.find(c.words), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace pcaframes

namespace pcaframes {
namespace {

// The summary as a user reads it: quiet means quiet, a stack is called one, the variance
// asked and reached can be told apart, and a share that needs too many images asks first.
TEST(pcaframes_test, summary_wording_quiet_stack_and_variance_limits) {
  TempDir t("pcaframes");
  // Frame names whose natural order selects other files than the library's from position 4.
  const fs::path seq = t.path() / "seq";
  fs::create_directories(seq);
  for (int i = 1; i <= 12; ++i) {
    write_file(seq / ("frame" + std::to_string(i) + ".bmp"), grey_frame(i));
  }
  const fs::path out = t.path() / "out";
  // This run is the loud one, with a warning on stderr and a summary on stdout, and it gives the
  // next run something to silence. The images have to be written in both.
  RunResult r = run_tool({seq.string(), "--start", "4", "--count", "2", "--out", out.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("warning: positions follow natural order"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("Folder:     "), std::string::npos) << r.out;
  r = run_tool({seq.string(), "--start", "4", "--count", "2", "--out", out.string(), "--quiet"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(fs::exists(out / "2_PCA.bmp"));

  // Shares from the run itself: a target just below what two components carry.
  r = run_tool({seq.string(), "--json", "--count", "12", "--out", (t.path() / "all").string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const test::Json j = json_of(r);
  const double two = j["outputs"].array[0]["variance_share"].number +
                     j["outputs"].array[1]["variance_share"].number;
  ASSERT_LT(two, 1.0);
  char target[32];
  // The target lies below the reached share by a ten-thousandth of what is left to 1: for a share
  // of 0.9 it would be 0.89999. Twelve digits keep that small difference in the argument, so the
  // summary must show enough decimals to tell the two apart.
  std::snprintf(target, sizeof target, "%.12g", two - (1.0 - two) * 1e-4);
  r = run_tool({seq.string(), "--variance", target, "--out", (t.path() / "v").string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The components line follows the lines for folder, selection, size and frame kind. Using at()
  // makes a shorter output fail with an exception instead of reading past the end.
  const std::string line = lines_of(r.out).at(4);
  SCOPED_TRACE(line);
  const std::size_t carrying = line.find("carrying ");
  const std::size_t of = line.find(" of the variance (");
  const std::size_t asked = line.find(" asked)");
  ASSERT_TRUE(carrying != std::string::npos && of != std::string::npos &&
              asked != std::string::npos);
  // 9 is the length of "carrying " and 18, below, that of " of the variance (", so each substring
  // holds just the printed number with its sign or unit.
  const std::string reached_text = line.substr(carrying + 9, of - carrying - 9);
  const std::string asked_text = line.substr(of + 18, asked - of - 18);
  EXPECT_NE(reached_text, asked_text);
  // Same decimals for both.
  EXPECT_EQ(reached_text.size() - reached_text.find('.'), asked_text.size() - asked_text.find('.'));

  // More images than --max-count: nothing written, the count needed named; --quiet still
  // shows the error.
  const fs::path many = t.path() / "many";
  // The whole variance needs more than two components here, so the limit applies. --quiet hides
  // the summary and the warnings but must not hide the reason for a failure.
  r = run_tool(
      {seq.string(), "--variance", "1", "--max-count", "2", "--out", many.string(), "--quiet"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("--variance 1 needs "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("more than --max-count 2; nothing written"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(many / "1_PCA.bmp"));
  r = run_tool({seq.string(), "--variance", "1", "--max-count", "12", "--out", many.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(fs::exists(many / "1_PCA.bmp"));
  // A limit of 0 could never be met, so it is refused as a wrong value, status 2, and not as a
  // failed run.
  r = run_tool({seq.string(), "--max-count", "0"});
  EXPECT_EQ(r.exit_code, 2);

  // Frames of another size are named, not a frame of the common size; those outside the
  // selection do not stop the run.
  const fs::path mixed = t.path() / "mixed";
  make_sequence(mixed, 4);
  std::vector<std::vector<uint8_t>> small(2, std::vector<uint8_t>(3, 7));
  write_file(mixed / "s1.bmp", pca::test::grey8_bmp(small));
  write_file(mixed / "s2.bmp", pca::test::grey8_bmp(small));
  // A frame of another size is readable, so --bad-frames skip does not remove it, and both
  // settings have to give the same message. Two frames differ, which tests the plural wording.
  for (const char* bad : {"fail", "skip"}) {
    SCOPED_TRACE(bad);
    r = run_tool(
        {mixed.string(), "--bad-frames", bad, "--count", "1", "--out", (t.path() / "m").string()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err,
              "pcaframes: the listed frames do not all have one size: 's1.bmp' (position 4) and "
              "'s2.bmp' (position 5) are 3 x 2, while most frames (4 of 6) are 5 x 3; nothing "
              "written; --pad pads every frame to 5 x 3 as the library does\n");
  }
  // Ends at position 3, just before the two small files, so the selected frames all have one size
  // and the listing around them does not matter.
  r = run_tool(
      {mixed.string(), "--frames", "0-3", "--count", "1", "--out", (t.path() / "m").string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  r = run_tool({mixed.string(), "--bad-frames", "skip", "--frames", "0-3", "--count", "1", "--out",
                (t.path() / "m").string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Frame size: 5 x 3 pixels"), std::string::npos) << r.out;
  EXPECT_TRUE(fs::exists(t.path() / "m" / "1_PCA.bmp"));

  // A multi-page TIFF file is a stack of pages.
  const fs::path stack = t.path() / "stack.tif";
  std::vector<pca::test::TiffPage> pages;
  for (int i = 0; i < 5; ++i) pages.push_back(tiff16(deep_samples(i)));
  ASSERT_TRUE(pca::test::write_tiff(stack, pages));
  r = run_tool({stack.string(), "--count", "2", "--out", (t.path() / "s").string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(lines_of(r.out).at(0), "Stack:      " + stack.string() + " (5 pages)") << r.out;
}

// --sheet and --html: one picture of every component, one page, both named in the summary
// and the JSON report, and neither counted as a frame by a later run in the same folder.
TEST(pcaframes_test, sheet_and_page_are_written_and_named) {
  TempDir t("pcaframes");
  const fs::path seq = t.path() / "seq";
  make_sequence(seq, 6);
  // Writes beside the frames on purpose: sheet.png then lies in a folder of BMP files, where any
  // other PNG file would make the next run refuse the folder.
  RunResult r = run_tool({seq.string(), "--count", "3", "--sheet", "--html"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("\nSheet:      sheet.png\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nPage:       report.html (open it in a browser)\n"), std::string::npos)
      << r.out;
  const pca::test::PNGImage sheet = pca::test::read_png(seq / "sheet.png", true);
  ASSERT_TRUE(sheet.ok);
  // The width is 8 + 3 * 168 = 512: a margin of 8 pixels, then three images of 160 with 8 after
  // each.
  EXPECT_EQ(sheet.width, 8u + 3 * (160 + 8));  // 5-pixel frames enlarged 32 times
  EXPECT_EQ(sheet.height, 8u + 96 + 23 + 8);
  const std::string page = slurp(seq / "report.html");
  EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
  // The later run sees the images, the sheet and the page of the first. It has to list the six
  // frames only and must not report the sheet as a foreign file.
  r = run_tool({seq.string(), "--count", "3", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const test::Json j = json_of(r);
  EXPECT_EQ(j["frames"].array.size(), 6u);
  EXPECT_TRUE(j["input"]["other_files"].array.empty());
}

// --crop: the images hold the region alone, with the values the whole-frame images hold
// there; without --roi it is a usage error.
TEST(pcaframes_test, crop_writes_the_region_only) {
  TempDir t("pcaframes");
  const fs::path seq = t.path() / "seq";
  make_sequence(seq, 6);
  const fs::path whole = t.path() / "whole", part = t.path() / "part";
  // Shared by both runs, so that --crop and the output folder are the only differences between
  // them. The rebuilt frames are included because they have to be cropped as well.
  const std::vector<std::string> common = {seq.string(), "--roi",    "1,1,3,2",    "--count",
                                           "2",          "--format", "tiff-float", "--reconstruct",
                                           "2"};
  std::vector<std::string> args = common;
  args.insert(args.end(), {"--out", whole.string()});
  RunResult r = run_tool(args);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  args = common;
  args.insert(args.end(), {"--out", part.string(), "--crop"});
  r = run_tool(args);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  for (const char* name : {"1_PCA.tif", "2_PCA.tif", "recon.tif"}) {
    SCOPED_TRACE(name);
    const pca::test::TIFFImage w = pca::test::read_tiff(whole / name);
    const pca::test::TIFFImage p = pca::test::read_tiff(part / name);
    ASSERT_TRUE(w.ok && p.ok);
    EXPECT_EQ(w.width, 5u);
    EXPECT_EQ(w.height, 3u);
    ASSERT_EQ(p.width, 3u);
    ASSERT_EQ(p.height, 2u);
    for (std::size_t y = 0; y < 2; ++y) {
      for (std::size_t x = 0; x < 3; ++x) {
        // Pixel (x, y) of the cropped image is pixel (x + 1, y + 1) of the whole one, because the
        // region starts at (1, 1): the first cropped sample is at index 6 of the whole image.
        // Comparing the four bytes requires identical values, without a tolerance.
        EXPECT_EQ(std::memcmp(p.bytes.data() + 4 * (y * 3 + x),
                              w.bytes.data() + 4 * ((y + 1) * 5 + x + 1), 4),
                  0)
            << x << "," << y;
      }
    }
  }
  r = run_tool({seq.string(), "--crop"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("--crop needs --roi"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace pcaframes

namespace pcaframes {
namespace {

// Files outside the selection, of another size, rejected or cut short, never stop a run
// nor set its frame size, whatever --bad-frames says; selected, they are refused as ever;
// --like-library still lets every listed file set the padded size, as PCA does.
TEST(pcaframes_test, frames_outside_the_selection_never_block_the_run) {
  TempDir t("pcaframes");
  // f0 ... f21 (5 x 3), then g.bmp (200 x 150, position 22), y.bmp (250 x 160, 23) and
  // z.bmp, a 60-byte file declaring 300 x 200 (24).
  const auto fill = [](const fs::path& d) {
    make_sequence(d, 22);
    write_file(d / "g.bmp", pca::test::grey8_bmp(std::vector<std::vector<uint8_t>>(
                                150, std::vector<uint8_t>(200, 9))));
    write_file(d / "y.bmp", pca::test::grey8_bmp(std::vector<std::vector<uint8_t>>(
                                160, std::vector<uint8_t>(250, 3))));
    write_file(d / "z.bmp", cut_frame(300, 200, 60));
  };
  const fs::path seq = t.path() / "seq";
  fill(seq);
  const fs::path out = t.path() / "out";
  struct Case {
    std::vector<std::string> args;
    std::size_t frames;  // selected and analysed
  };
  // Every case avoids the odd files, except the last, which selects z.bmp and has it left out: 21
  // positions are named and 20 analysed. The stepped case takes 2, 4, up to 20, which is ten
  // frames.
  const Case through[] = {
      {{"--frames", "0-19"}, 20},
      {{"--bad-frames", "skip", "--frames", "0-19"}, 20},
      {{"--bad-frames", "keep", "--frames", "0-19"}, 20},
      {{"--end", "20"}, 20},
      {{"--start", "2", "--end", "22", "--step", "2"}, 10},
      {{"--bad-frames", "skip", "--frames", "0-19,24"}, 20},  // z.bmp selected and left out
  };
  for (const Case& c : through) {
    std::vector<std::string> args = {seq.string(), "--count", "2", "--json", "--out", out.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(testing::PrintToString(c.args));
    const RunResult r = run_tool(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const test::Json j = json_of(r);
    EXPECT_EQ(j["selection"]["count"].number, static_cast<double>(c.frames));
    EXPECT_EQ(j["width"].number, 5);
    EXPECT_EQ(j["height"].number, 3);
    EXPECT_TRUE(fs::exists(out / "2_PCA.bmp"));
    // The folder is removed after each case, so the image found in the next one is its own. It
    // also makes the later checks for an empty folder meaningful.
    fs::remove_all(out);
  }

  // Selected, the odd frame is refused with the same message, counting the selected frames;
  // --pad would pad to every good listed file.
  RunResult r = run_tool({seq.string(), "--frames", "0-19,22", "--out", out.string()});
  EXPECT_EQ(r.exit_code, 1);
  // (Warned before it: z.bmp outside the selection, and the order of f2 and f10.)
  EXPECT_NE(r.err.find(
                "\npcaframes: the listed frames do not all have one size: 'g.bmp' (position 22) is "
                "200 x 150, while most frames (20 of 21) are 5 x 3; nothing written; --pad pads "
                "every frame to 250 x 160 as the library does\n"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(outputs_in(out).empty());
  // And the cut file, selected, cannot be decoded.
  r = run_tool({seq.string(), "--frames", "0-19,24", "--out", out.string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("'z.bmp'"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("--bad-frames skip leaves such frames out"), std::string::npos) << r.err;
  EXPECT_TRUE(outputs_in(out).empty());

  // --like-library: every listed file sets the padded size, the cut one included, and the
  // files are PCA's.
  const fs::path a = t.path() / "a", b = t.path() / "b";
  fill(a);
  fill(b);
  // The arguments are count, start and end, the same as --count 2 and --end 20 with the default
  // start of 0 below.
  pca::PCA(a.string(), 2, 0, 20);
  r = run_tool({b.string(), "--like-library", "--count", "2", "--end", "20"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // 300 x 200 is declared only by the cut file at position 24, which is outside the selection. On
  // this path it still sets the size.
  EXPECT_NE(r.out.find("Frame size: 300 x 200 pixels"), std::string::npos) << r.out;
  ASSERT_EQ(outputs_in(a), outputs_in(b));
  for (const char* name : {"1_PCA.bmp", "2_PCA.bmp"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(fs::exists(a / name));
    EXPECT_EQ(read_file(a / name), read_file(b / name));
  }
}

}  // namespace
}  // namespace pcaframes
