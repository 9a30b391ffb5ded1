// The run with a report: its options, its report and progress, and the equivalence of its
// fast paths with the plain computation.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "pipeline/PCA.h"
#include "pipeline/output_stage.h"
#include "pipeline/run_pipeline.h"
#include "pipeline_fixtures.h"

namespace fs = std::filesystem;

namespace pca {
namespace {

using test::folder_names;
using test::options_for;
using test::read_output;
using test::TempDir;

// Frames of every depth and several sizes, one unreadable, a truncated one and a last file
// with a 16-entry palette.
void write_mixed_folder(const fs::path& dir) {
  const uint16_t depths[] = {8, 24, 1, 32, 4, 8, 24, 8};
  for (uint32_t i = 0; i < 8; ++i) {
    const uint32_t w = 5 + (i % 3) * 2;  // odd widths: padded rows
    const uint32_t h = 3 + i % 4;
    test::write_file(dir / test::numbered_name("f", i),
                     test::random_frame(depths[i], w, h, 500 + i));
  }
  // Frames large enough for the decoder's word-wise paths.
  test::write_file(dir / "e0.bmp", test::random_frame(1, 67, 33, 601));
  test::write_file(dir / "e1.bmp", test::random_frame(8, 41, 24, 602));
  test::write_file(dir / "e2.bmp", test::random_frame(24, 33, 17, 603));
  test::write_file(dir / "e3.bmp", test::random_frame(4, 21, 19, 604));
  test::write_file(dir / "f8.bmp", std::vector<uint8_t>{'B', 'M', 0, 0});
  const auto whole = test::random_frame(8, 6, 6, 77);
  test::write_file(dir / "f9.bmp", std::span<const uint8_t>(whole).first(whole.size() - 10));
  test::write_file(dir / "g.bmp", test::random_frame(4, 9, 2, 99));
}

// Reading only headers outside the selection, and decoding the selection directly on
// several threads, writes exactly the files a full decode of every frame writes.
TEST(run_pca_test, header_only_loading_writes_what_a_full_decode_writes) {
  TempDir dir;
  write_mixed_folder(dir.path());
  struct Case {
    int32_t start, end;
  };
  const Case cases[] = {{0, 15}, {0, 4}, {2, 8}, {11, 14}, {-3, 4}, {13, 15}, {5, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.start << " .. " << c.end);
    std::vector<RunReport> reports;
    std::vector<fs::path> outs;
    for (int variant = 0; variant < 3; ++variant) {
      const fs::path out = dir.path() / ("out" + std::to_string(variant));
      fs::remove_all(out);
      fs::create_directory(out);
      RunOptions o = options_for(dir.path(), 6, c.start, c.end);
      o.output_folder = out.string();
      detail::PipelineTuning tuning;
      tuning.full_decode = variant == 0;
      tuning.decode_threads = variant == 1 ? 1 : 0;  // 0: as many as the machine offers
      reports.push_back(detail::run_pipeline(o, {}, tuning));
      outs.push_back(out);
    }
    const RunReport& full = reports[0];
    for (int variant = 1; variant < 3; ++variant) {
      SCOPED_TRACE(variant);
      const RunReport& r = reports[static_cast<std::size_t>(variant)];
      EXPECT_EQ(r.width, full.width);
      EXPECT_EQ(r.height, full.height);
      EXPECT_EQ(r.palette_entries, full.palette_entries);
      EXPECT_EQ(r.selection_count, full.selection_count);
      ASSERT_EQ(r.frames.size(), full.frames.size());
      for (std::size_t i = 0; i < r.frames.size(); ++i) {
        EXPECT_EQ(r.frames[i].width, full.frames[i].width) << i;
        EXPECT_EQ(r.frames[i].height, full.frames[i].height) << i;
        if (r.frames[i].selected) {
          EXPECT_EQ(r.frames[i].status, full.frames[i].status) << i;
        }
      }
      EXPECT_EQ(folder_names(outs[static_cast<std::size_t>(variant)]), folder_names(outs[0]));
      for (const auto& name : folder_names(outs[0])) {
        SCOPED_TRACE(name);
        EXPECT_EQ(test::read_file(outs[static_cast<std::size_t>(variant)] / name),
                  test::read_file(outs[0] / name));
      }
    }
    EXPECT_EQ(folder_names(outs[0]).size(),
              static_cast<std::size_t>(std::min(6, full.selection_count)));
  }
}

// Components rendered a window at a time on several threads are written in order, with the
// same bytes as one by one.
TEST(run_pca_test, rendering_ahead_writes_what_rendering_in_turn_writes) {
  TempDir dir;
  for (uint32_t i = 0; i < 9; ++i) {
    test::write_grey(dir.path(), test::numbered_name("f", i), test::random_levels(13, 7, 40 + i));
  }
  std::vector<fs::path> outs;
  for (unsigned threads : {1u, 3u}) {
    const fs::path out = dir.path() / ("out" + std::to_string(threads));
    fs::create_directory(out);
    RunOptions o = options_for(dir.path(), 7, 0, 9);
    o.output_folder = out.string();
    detail::PipelineTuning tuning;
    tuning.decode_threads = threads;
    std::vector<int32_t> written;
    const RunReport r = detail::run_pipeline(
        o,
        [&](const ProgressEvent& e) {
          if (e.kind == ProgressEvent::Kind::component_written) written.push_back(e.done);
        },
        tuning);
    EXPECT_EQ(written, (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7}));
    ASSERT_EQ(r.outputs.size(), 7u);
    for (std::size_t k = 0; k < 7; ++k) EXPECT_EQ(r.outputs[k].component, int32_t(k + 1));
    outs.push_back(out);
  }
  ASSERT_EQ(folder_names(outs[0]).size(), 7u);
  EXPECT_EQ(folder_names(outs[1]), folder_names(outs[0]));
  for (const auto& name : folder_names(outs[0])) {
    SCOPED_TRACE(name);
    EXPECT_EQ(test::read_file(outs[1] / name), test::read_file(outs[0] / name));
  }
}

TEST(run_pca_test, render_window_stays_within_its_budget) {
  EXPECT_EQ(detail::render_window(8, 640, 512, std::size_t{64} << 20), 8u);
  EXPECT_EQ(detail::render_window(3, 640, 512, std::size_t{64} << 20), 3u);
  EXPECT_EQ(detail::render_window(8, 2048, 2048, std::size_t{64} << 20), 1u);
  EXPECT_EQ(detail::render_window(8, 2048, 2048, std::size_t{200} << 20), 2u);
  EXPECT_EQ(detail::render_window(0, 4, 4, 1000), 1u);
  EXPECT_EQ(detail::render_window(8, 0, 0, 0), 1u);
}

TEST(run_pca_test, report_of_a_run) {
  TempDir dir;
  write_mixed_folder(dir.path());
  const RunReport r = run_pca(options_for(dir.path(), 3, 10, 14));
  EXPECT_EQ(r.folder, dir.path().string());
  EXPECT_TRUE(r.folder_listed);
  ASSERT_EQ(r.frames.size(), 15u);
  EXPECT_EQ(r.frames.back().name, "g.bmp");
  EXPECT_EQ(r.selection_start, 10);
  EXPECT_EQ(r.selection_count, 4);
  EXPECT_EQ(r.frames[12].status, FrameStatus::header_rejected);
  EXPECT_EQ(r.frames[13].status, FrameStatus::truncated);
  EXPECT_EQ(r.frames[13].width, 6u);
  EXPECT_EQ(r.palette_entries, 16u);
  EXPECT_EQ(r.width, 67u);  // from an unselected frame
  EXPECT_EQ(r.height, 33u);
  ASSERT_EQ(r.eigenvalues.size(), 4u);
  double sum = 0.0;
  for (std::size_t k = 0; k < 4; ++k) {
    sum += std::max(r.eigenvalues[k], 0.0);
    if (k > 0) {
      EXPECT_GE(r.eigenvalues[k - 1], r.eigenvalues[k]);
    }
  }
  EXPECT_DOUBLE_EQ(r.eigenvalue_sum, sum);
  EXPECT_EQ(r.components, 3);
  ASSERT_EQ(r.eigenvectors.size(), 3u);
  for (const auto& v : r.eigenvectors) {
    ASSERT_EQ(v.size(), 4u);
    double norm = 0.0;
    for (double w : v) norm += w * w;
    EXPECT_NEAR(norm, 1.0, 1e-12);
  }
  ASSERT_EQ(r.outputs.size(), 3u);
  double shares = 0.0;
  for (std::size_t k = 0; k < 3; ++k) {
    const OutputReport& o = r.outputs[k];
    EXPECT_EQ(o.component, static_cast<int32_t>(k + 1));
    EXPECT_EQ(o.path, dir.path().string() + "/" + std::to_string(k + 1) + "_PCA.bmp");
    EXPECT_TRUE(o.written);
    EXPECT_FALSE(o.error.status);
    EXPECT_EQ(o.eigenvalue, r.eigenvalues[k]);
    EXPECT_NEAR(o.variance_share, r.eigenvalues[k] / sum, 1e-12);
    shares += o.variance_share;
  }
  EXPECT_LE(shares, 1.0 + 1e-12);
  EXPECT_FALSE(r.eigen_error.has_value());
  EXPECT_FALSE(r.out_of_memory);
  EXPECT_GE(r.seconds_read, 0.0);
  EXPECT_GE(r.seconds_decompose, 0.0);
  EXPECT_GE(r.seconds_write, 0.0);
}

TEST(run_pca_test, progress_arrives_in_order_on_the_calling_thread) {
  TempDir dir;
  for (uint32_t i = 0; i < 9; ++i) {
    test::write_grey(dir.path(), test::numbered_name("f", i), test::random_levels(6, 4, 20 + i));
  }
  const std::thread::id caller = std::this_thread::get_id();
  std::vector<ProgressEvent> events;
  bool other_thread = false;
  detail::PipelineTuning tuning;
  tuning.decode_threads = 4;
  const RunReport r = detail::run_pipeline(
      options_for(dir.path(), 2, 2, 8),
      [&](const ProgressEvent& e) {
        other_thread |= std::this_thread::get_id() != caller;
        events.push_back(e);
      },
      tuning);
  EXPECT_FALSE(other_thread);
  ASSERT_EQ(events.size(), 9u + 2u);
  for (std::size_t i = 0; i < 9; ++i) {
    EXPECT_EQ(events[i].kind, ProgressEvent::Kind::frame_read);
    EXPECT_EQ(events[i].done, static_cast<int32_t>(i + 1));
    EXPECT_EQ(events[i].total, 9);
  }
  for (std::size_t k = 0; k < 2; ++k) {
    EXPECT_EQ(events[9 + k].kind, ProgressEvent::Kind::component_written);
    EXPECT_EQ(events[9 + k].done, static_cast<int32_t>(k + 1));
    EXPECT_EQ(events[9 + k].total, 2);
  }
  EXPECT_EQ(r.outputs.size(), 2u);
}

// An observer that throws stops the run there; the decoding threads are joined first.
TEST(run_pca_test, an_observer_exception_reaches_the_caller) {
  TempDir dir;
  for (uint32_t i = 0; i < 6; ++i) {
    test::write_grey(dir.path(), test::numbered_name("f", i), test::random_levels(4, 4, 60 + i));
  }
  detail::PipelineTuning tuning;
  tuning.decode_threads = 3;
  EXPECT_THROW(detail::run_pipeline(
                   options_for(dir.path(), 2, 0, 6),
                   [](const ProgressEvent& e) {
                     if (e.done == 2) throw std::runtime_error("stop");
                   },
                   tuning),
               std::runtime_error);
  EXPECT_FALSE(fs::exists(dir.path() / "1_PCA.bmp"));
}

TEST(run_pca_test, write_errors_are_recorded_and_the_run_goes_on) {
  TempDir dir;
  test::write_grey(dir.path(), "a.bmp", {{1, 2, 3}});
  test::write_grey(dir.path(), "b.bmp", {{3, 1, 2}});
  RunOptions o = options_for(dir.path(), 2, 0, 2);
  o.output_folder = (dir.path() / "missing").string();
  const RunReport r = run_pca(o);
  ASSERT_EQ(r.outputs.size(), 2u);
  for (const OutputReport& out : r.outputs) {
    EXPECT_FALSE(out.written);
    EXPECT_TRUE(out.error.status);
    EXPECT_EQ(out.path, o.output_folder + "/" + std::to_string(out.component) + "_PCA.bmp");
  }
  EXPECT_EQ(folder_names(dir.path()), (std::vector<std::string>{"a.bmp", "b.bmp"}));
}

TEST(run_pca_test, output_folder_and_palette_override) {
  TempDir dir, out;
  // 24-bit frames: no palette of their own, so by default the images are black.
  for (uint32_t i = 0; i < 3; ++i) {
    test::write_file(dir.path() / test::numbered_name("f", i),
                     test::random_frame(24, 4, 3, 40 + i));
  }
  RunOptions o = options_for(dir.path(), 2, 0, 3);
  o.output_folder = out.path().string() + "/";
  o.palette_override = test::grey_palette();
  const RunReport r = run_pca(o);
  EXPECT_EQ(r.output_folder, out.path().string());
  EXPECT_EQ(r.palette_entries, 256u);
  EXPECT_EQ(folder_names(out.path()), (std::vector<std::string>{"1_PCA.bmp", "2_PCA.bmp"}));
  EXPECT_EQ(folder_names(dir.path()).size(), 3u);
  const test::OutputImage img = read_output(out.path() / "1_PCA.bmp");
  ASSERT_TRUE(img.ok);
  bool black = false, white = false;
  for (Color c : img.pixels) {
    EXPECT_EQ(red_of(c), blue_of(c));
    black |= c == 0;
    white |= c == 0xFFFFFFu;
  }
  EXPECT_TRUE(black);
  EXPECT_TRUE(white);
}

TEST(run_pca_test, variance_target_chooses_the_count) {
  TempDir dir;
  for (uint32_t i = 0; i < 6; ++i) {
    test::write_grey(dir.path(), test::numbered_name("f", i), test::random_levels(5, 5, 10 + i));
  }
  fs::create_directory(dir.path() / "out");
  RunOptions o = options_for(dir.path(), 1, 0, 6);
  o.output_folder = (dir.path() / "out").string();
  for (double target : {0.3, 0.7, 0.9}) {
    SCOPED_TRACE(target);
    o.variance_target = target;
    const RunReport r = run_pca(o);
    ASSERT_GT(r.components, 0);
    double before = 0.0;
    for (int32_t k = 0; k + 1 < r.components; ++k)
      before += r.outputs[static_cast<std::size_t>(k)].variance_share;
    const double with_last = before + r.outputs.back().variance_share;
    EXPECT_LT(before, target);
    EXPECT_GE(with_last, target - 1e-12);
  }
}

}  // namespace
}  // namespace pca

namespace pca {
namespace {

// A header may declare a frame far larger than its file; every frame is padded to it, so
// the frame matrix of many selected frames cannot be had. The run ends cleanly.
TEST(run_pca_test, a_frame_matrix_that_cannot_be_had_ends_the_run) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer ends the process where operator new would throw";
#endif
  TempDir dir;
  test::write_file(dir.path() / "a.bmp", test::grey8_bmp({{7}}));
  for (uint32_t i = 0; i < 1700; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "f%04u.bmp", i);
    fs::create_symlink("a.bmp", dir.path() / name);
  }
  test::BmpSpec huge;  // 26000 x 27000, the largest size class the reader still takes
  huge.width = 26000;
  huge.height = 27000;
  huge.bit_depth = 8;
  huge.palette = test::grey_palette();
  test::write_file(dir.path() / "z.bmp", test::build_bmp(huge));  // no pixel rows at all

  // 1701 frames of 26000 x 27000 bytes: more than a terabyte.
  const RunReport r = run_pca(options_for(dir.path(), 5, 0, 1701));
  EXPECT_TRUE(r.out_of_memory);
  EXPECT_EQ(r.width, 26000u);
  EXPECT_EQ(r.height, 27000u);
  EXPECT_EQ(r.selection_count, 1701);
  EXPECT_TRUE(r.outputs.empty());
  EXPECT_NO_THROW(PCA(dir.path().string(), 5, 0, 1701));
  EXPECT_FALSE(fs::exists(dir.path() / "1_PCA.bmp"));
  EXPECT_EQ(folder_names(dir.path()).size(), 1702u);
}

}  // namespace
}  // namespace pca
