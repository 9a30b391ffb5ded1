// frameprobe as its user sees it: its two lines, its exit status, its binding to libPCA.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "support/bmp_builder.h"
#include "support/command.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kExpectedOutput =
    "Calculate PCA image, please wait!\nFinish calculating PCA image\n";

using pca::test::Outcome;

Outcome run(const std::string& command) { return pca::test::run_command(command); }

std::string quoted(const std::string& s) { return "'" + s + "'"; }

// Twenty 9 x 6 grey frames whose pixels change differently over time.
void write_frames(const fs::path& folder) {
  for (int k = 0; k < 20; ++k) {
    std::vector<std::vector<uint8_t>> rows(6, std::vector<uint8_t>(9));
    for (std::size_t y = 0; y < 6; ++y) {
      for (std::size_t x = 0; x < 9; ++x) {
        const auto v = static_cast<std::size_t>(k) * (x + 2 * y + 1) + 5 * x * y;
        rows[y][x] = static_cast<uint8_t>(v % 251);
      }
    }
    char name[32];
    std::snprintf(name, sizeof name, "shot%02d.bmp", k);
    pca::test::write_file(folder / name, pca::test::grey8_bmp(rows));
  }
}

}  // namespace

// One test walks through the folder's states, as every step uses the program's one folder.
TEST(frameprobe_test, prints_both_lines_and_exits_0_whatever_the_folder_holds) {
  const fs::path folder = FRAMEPROBE_TEST_FOLDER;
  // Arguments change nothing but a note on standard error (checked below).
  const std::string command = quoted(FRAMEPROBE_TEST_EXE) + " ignored arguments 2>/dev/null";
  fs::remove_all(folder);

  {
    SCOPED_TRACE("standard error");
    const Outcome with_args =
        run(quoted(FRAMEPROBE_TEST_EXE) + " ignored arguments 2>&1 >/dev/null");
    EXPECT_EQ(with_args.exit_status, 0);
    EXPECT_NE(with_args.output.find("takes no arguments (2 given, ignored)"), std::string::npos)
        << with_args.output;
    const Outcome without = run(quoted(FRAMEPROBE_TEST_EXE) + " 2>&1 >/dev/null");
    EXPECT_EQ(without.exit_status, 0);
    EXPECT_EQ(without.output, "");
    fs::remove_all(folder);
  }

  {
    SCOPED_TRACE("folder missing");
    const Outcome o = run(command);
    EXPECT_EQ(o.exit_status, 0);
    EXPECT_EQ(o.output, kExpectedOutput);
    EXPECT_FALSE(fs::exists(folder));
  }

  fs::create_directories(folder / "sub.bmp");
  pca::test::write_file(folder / "notes.txt", std::vector<uint8_t>{'h', 'i'});
  {
    SCOPED_TRACE("folder without BMP files");
    const Outcome o = run(command);
    EXPECT_EQ(o.exit_status, 0);
    EXPECT_EQ(o.output, kExpectedOutput);
    EXPECT_FALSE(fs::exists(folder / "1_PCA.bmp"));
  }

  write_frames(folder);
  {
    SCOPED_TRACE("folder with twenty frames");
    const Outcome o = run(command);
    EXPECT_EQ(o.exit_status, 0);
    EXPECT_EQ(o.output, kExpectedOutput);
    // Frames 11 to 14 give at most four components; each is written before the program ends.
    for (const char* name : {"1_PCA.bmp", "2_PCA.bmp", "3_PCA.bmp"}) {
      EXPECT_TRUE(fs::is_regular_file(folder / name)) << name;
    }
  }
  fs::remove_all(folder);
}

TEST(frameprobe_test, is_bound_to_libPCA_when_loaded) {
  for (const char* exe : {FRAMEPROBE_EXE, FRAMEPROBE_TEST_EXE}) {
    SCOPED_TRACE(exe);
    const Outcome o = run(std::string(READELF_EXE) + " -d " + quoted(exe));
    ASSERT_EQ(o.exit_status, 0);
    EXPECT_NE(o.output.find("Shared library: [libPCA.so.1]"), std::string::npos) << o.output;
    EXPECT_TRUE(o.output.find("(RUNPATH)") != std::string::npos ||
                o.output.find("(RPATH)") != std::string::npos)
        << o.output;
  }
}
