// The job through the engine library's pcaframes::run: options by name and value, the
// report handed to a sink.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pcaframes.h"
#include "support/bmp_builder.h"

namespace {

namespace fs = std::filesystem;

// The report's top-level keys with their integer or text values, and the size of each
// top-level array.
class TopLevel final : public pcaframes::ReportSink {
 public:
  std::map<std::string, int64_t> integers;
  std::map<std::string, std::string> texts;
  std::map<std::string, std::size_t> array_sizes;
  int documents = 0;

  void begin_object() override { open(false); }
  void end_object() override { arrays_.pop_back(); }
  void begin_array() override { open(true); }
  void end_array() override { arrays_.pop_back(); }
  // Keeps only keys of the outermost object. While an array of objects is open, the keys inside
  // those objects arrive at depth 3 and are ignored, so key_ still names the array when its next
  // element is counted.
  void key(const std::string& name) override {
    if (arrays_.size() == 1) key_ = name;
  }
  // Counting comes first and applies at depth 2, storing applies at depth 1, so a text inside a
  // top-level array adds to its size but never reaches texts.
  void string(const std::string& s) override {
    element();
    if (arrays_.size() == 1) texts[key_] = s;
  }
  void number(double) override { element(); }
  void integer(int64_t v) override {
    element();
    if (arrays_.size() == 1) integers[key_] = v;
  }
  void unsigned_integer(uint64_t v) override { integer(static_cast<int64_t>(v)); }
  void boolean(bool) override { element(); }
  void null() override { element(); }

 private:
  // element() must run before the push, while the stack still describes the parent. For "outputs":
  // [{}, {}] the array opens at depth 1 and sets the size to 0, then each object opens at depth 2
  // with an array on top, giving 1 and then 2.
  void open(bool array) {
    element();
    if (arrays_.empty()) ++documents;
    // The explicit 0 gives an empty array an entry too.
    if (array && arrays_.size() == 1) array_sizes[key_] = 0;
    arrays_.push_back(array);
  }
  // A value directly inside a top-level array counts towards its size.
  void element() {
    if (arrays_.size() == 2 && arrays_.back()) ++array_sizes[key_];
  }
  std::vector<bool> arrays_;  // the open containers, true for an array
  std::string key_;
};

void write_frames(const fs::path& dir, std::size_t count) {
  fs::create_directories(dir);
  for (std::size_t j = 0; j < count; ++j) {
    std::vector<std::vector<uint8_t>> rows(5, std::vector<uint8_t>(7));
    for (std::size_t y = 0; y < rows.size(); ++y) {
      for (std::size_t x = 0; x < rows[y].size(); ++x) {
        // The remainder makes frames differ by more than a constant brightness: at x=6, y=4 the
        // sum is 266 for j=0, which wraps to 15, and 391 for j=5, which wraps to 140.
        rows[y][x] = static_cast<uint8_t>((x * 37 + y * 11 + j * j * 5) % 251);
      }
    }
    pca::test::write_file(dir / ("frame" + std::to_string(j) + ".bmp"), pca::test::grey8_bmp(rows));
  }
}

TEST(engine_api_test, a_source_that_looks_like_an_option_is_a_folder) {
  pca::test::TempDir dir;
  // Names the command line would take for options.
  for (const char* name : {"--help", "--json", "-q"}) {
    SCOPED_TRACE(name);
    const fs::path frames = dir.path() / name;
    write_frames(frames, 6);
    // A new sink for each run, since its counts and maps accumulate.
    TopLevel report;
    // The empty braces pass no_curves without a value.
    const pcaframes::JobRun run = pcaframes::run(
        frames.string(),
        {{"count", "2"}, {"out", (dir.path() / "out").string()}, {"no_curves", {}}}, &report);
    EXPECT_EQ(run.exit_code, 0) << run.message;
    EXPECT_EQ(report.documents, 1);
    EXPECT_EQ(report.texts["folder"], frames.string());
    EXPECT_EQ(report.integers["exit_code"], 0);
    EXPECT_EQ(report.array_sizes["outputs"], 2u);
    EXPECT_TRUE(fs::exists(dir.path() / "out" / "2_PCA.bmp"));
    EXPECT_FALSE(fs::exists(dir.path() / "out" / "weights.csv"));
    // All three names share this output folder, so leftovers would satisfy the next round's check
    // for 2_PCA.bmp.
    fs::remove_all(dir.path() / "out");
  }
}

TEST(engine_api_test, refused_options_say_why_and_run_nothing) {
  pca::test::TempDir dir;
  write_frames(dir.path() / "frames", 4);
  const std::string frames = (dir.path() / "frames").string();
  struct Case {
    std::vector<pcaframes::JobOption> options;
    // A fragment that must occur somewhere in the run's message, not the whole text.
    const char* message;
  };
  const Case cases[] = {
      {{{"bogus", "1"}}, "unknown option '--bogus'"},
      {{{"count", "0"}}, "for --count: at least 1"},
      {{{"pad", "yes"}}, "option --pad takes no value"},
      {{{"roi", {}}}, "option --roi needs a value"},
      {{{"count", "2"}, {"variance", "0.9"}}, "--count and --variance exclude each other"},
      {{{"help", {}}}, "unknown option '--help'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    TopLevel report;
    const pcaframes::JobRun run = pcaframes::run(frames, c.options, &report);
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_NE(run.message.find(c.message), std::string::npos) << run.message;
    // A refusal must come before the first container is opened on the sink.
    EXPECT_EQ(report.documents, 0);
  }
  EXPECT_FALSE(fs::exists(dir.path() / "frames" / "1_PCA.bmp"));
  // Bad options and a missing folder share exit code 2, so only the message tells them apart.
  const pcaframes::JobRun missing = pcaframes::run((dir.path() / "none").string(), {});
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_NE(missing.message.find("does not exist"), std::string::npos) << missing.message;
}

}  // namespace
