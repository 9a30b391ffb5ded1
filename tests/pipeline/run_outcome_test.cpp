// Each way a run ends is set where it ends: a small folder per ending, run through run_pca,
// and the one outcome it leaves (status, message, error record, the findings it needs).
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "pipeline/PCA.h"
#include "pipeline_fixtures.h"

namespace fs = std::filesystem;

namespace pca {
namespace {

using test::options_for;
using test::random_levels;
using test::TempDir;
using test::write_grey;

// Six 5 x 4 frames of random levels.
void write_frames(const fs::path& dir) {
  fs::create_directories(dir);
  // Each frame has its own seed, 40 to 45, so the frames differ and leave variance to decompose.
  for (uint32_t j = 0; j < 6; ++j)
    write_grey(dir, test::numbered_name("f", j), random_levels(5, 4, 40 + j));
}

// A stack of float64 samples so large that their sums overflow: the decomposition is given
// a covariance that is not finite.
void write_overflowing_stack(const fs::path& file) {
  constexpr int kFrames = 4, kH = 3, kW = 2;
  std::string dict = "{'descr': '<f8', 'fortran_order': False, 'shape': (4, 3, 2), }";
  while ((10 + dict.size() + 1) % 64 != 0) dict += ' ';
  dict += '\n';
  // The last two bytes are the header length, low byte first. 118 fits in the low byte, so the
  // high byte can be a constant 0; that holds only while the padded dictionary stays below 256
  // bytes.
  std::vector<uint8_t> npy = {
      0x93, 'N', 'U', 'M', 'P', 'Y', 1, 0, static_cast<uint8_t>(dict.size()), 0};
  npy.insert(npy.end(), dict.begin(), dict.end());
  for (int i = 0; i < kFrames * kH * kW; ++i) {
    // Each sample is finite, at most 2.4e301 in size, but the product of two is near 1e600, far
    // past the largest double of about 1.8e308.
    const double v = (i % 2 == 0 ? 1e300 : -1e300) * (1.0 + i);
    uint8_t bytes[sizeof v];
    std::memcpy(bytes, &v, sizeof v);
    npy.insert(npy.end(), bytes, bytes + sizeof v);
  }
  test::write_file(file, npy);
}

// set_up gets a folder that does not exist yet and options already filled in, and changes only
// what its ending needs. check sees the report only after the status has matched.
struct Case {
  const char* what;
  std::function<void(const fs::path& dir, RunOptions& o)> set_up;
  RunStatus status;
  std::function<void(const RunReport& r)> check;
};

TEST(run_outcome_test, each_ending_is_the_one_outcome_of_the_run) {
  const Case cases[] = {
      {"every stage ran", [](const fs::path& dir, RunOptions&) { write_frames(dir); },
       RunStatus::completed,
       [](const RunReport& r) {
         EXPECT_EQ(r.eigen_code, 0);
         EXPECT_FALSE(r.outcome.cause.failed());
         EXPECT_EQ(r.outputs.size(), 2u);
       }},
      {"no frame selected: nothing to decompose is no failed decomposition",
       [](const fs::path& dir, RunOptions& o) {
         write_frames(dir);
         // The frames are 0 to 5 and the range runs to 100, so starting at 50 selects none of
         // them.
         o.start = 50;
       },
       RunStatus::completed,
       [](const RunReport& r) {
         EXPECT_EQ(r.selection_count, 0);
         EXPECT_TRUE(r.outputs.empty());
       }},
      {"the folder cannot be listed", [](const fs::path&, RunOptions& o) { o.folder += "/none"; },
       RunStatus::folder_not_listed,
       [](const RunReport& r) {
         EXPECT_EQ(r.outcome.cause.code, error_code::kFileNotFound);
         EXPECT_TRUE(r.frames.empty());
       }},
      {"asked to stop after the survey",
       [](const fs::path& dir, RunOptions& o) {
         write_frames(dir);
         o.survey_only = true;
       },
       RunStatus::surveyed, [](const RunReport& r) { EXPECT_TRUE(r.outputs.empty()); }},
      {"frames of two sizes",
       [](const fs::path& dir, RunOptions& o) {
         write_frames(dir);
         write_grey(dir, "g.bmp", random_levels(6, 4, 9));
         o.refuse_mixed_sizes = true;
       },
       RunStatus::stopped,
       [](const RunReport& r) {
         EXPECT_TRUE(r.outcome.stop.mixed_sizes);
         EXPECT_EQ(r.outcome.stop.common_count, 6);
         EXPECT_EQ(r.outcome.stop.sets_width, 6);
         EXPECT_TRUE(r.outputs.empty());
       }},
      {"a region outside the frames",
       [](const fs::path& dir, RunOptions& o) {
         write_frames(dir);
         // Columns 3 to 6 are asked for, but the frames have only columns 0 to 4.
         o.roi = Region{3, 0, 4, 2};
       },
       RunStatus::option_refused,
       [](const RunReport& r) {
         EXPECT_NE(r.outcome.message.find("5x4"), std::string::npos) << r.outcome.message;
         EXPECT_TRUE(r.outputs.empty());
       }},
      {"the variance needs more components than allowed",
       [](const fs::path& dir, RunOptions& o) {
         write_frames(dir);
         // Frames of unrelated random levels spread their variance over several components, so one
         // alone cannot reach this share and the limit of 1 is exceeded.
         o.variance_target = 0.999999;
         o.max_components = 1;
       },
       RunStatus::too_many_components,
       [](const RunReport& r) {
         EXPECT_GT(r.outcome.components_needed, 1);
         EXPECT_TRUE(r.outputs.empty());
       }},
      {"the decomposition fails and the images are written all the same",
       [](const fs::path& dir, RunOptions& o) {
         fs::create_directories(dir);
         write_overflowing_stack(dir / "stack.npy");
         // The input here is the stack file itself and not a folder, so the images are given a
         // folder of their own.
         o.folder = (dir / "stack.npy").string();
         o.output_folder = dir.string();
         o.input = FrameInput::by_content;
       },
       RunStatus::eigen_failed,
       [](const RunReport& r) {
         EXPECT_NE(r.eigen_code, 0);
         EXPECT_EQ(r.outcome.cause.code, r.eigen_code);
         EXPECT_EQ(r.outcome.cause.source, kEigenvectorsErrorMessage);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    const fs::path dir = d.path() / "frames";
    // Two components are asked for, which is why the completed run expects two outputs. The end of
    // 100 lies past the six frames, so it takes them all.
    RunOptions o = options_for(dir, 2, 0, 100);
    c.set_up(dir, o);
    const RunReport r = run_pca(o);
    // A wrong status ends the whole test here, so check never reads a report of another ending;
    // the trace names the case.
    ASSERT_EQ(r.outcome.status, c.status)
        << run_status_name(r.outcome.status) << ": " << r.outcome.message;
    c.check(r);
  }
}

}  // namespace
}  // namespace pca
