// Listing, selection and loading of the frames.

#include "pipeline/frame_stage.h"

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <string>
#include <vector>

#include "pipeline_fixtures.h"
#include "support/reference_pipeline.h"

namespace fs = std::filesystem;

namespace pca::detail {
namespace {

// Follows the frame stage from file names to pixels: which names and directory entries are listed
// and in what order, how a requested range is cut to the frames present, how a reader's error
// becomes a frame status, and how headers and pixels are loaded. The rules on names, ranges and
// errors are tables of cases, each run under its own trace. The loading tests keep the order the
// stage needs: list_frames gives the names, select_frames the range, and survey_frames the common
// size and the reports that decode_selection then takes. Tests that touch the disk write their own
// temporary folder, so no files are shared between them.
TEST(frame_stage_test, listing_pattern) {
  struct Case {
    const char* name;
    bool match;
  };
  // The four characters ".bmp" must end the name, in any mix of cases. Nothing is needed before
  // the dot, but the dot itself is, so ".bmp" matches and "abmp" does not. Names shorter than the
  // suffix, the empty one included, are plain mismatches.
  const Case cases[] = {{"a.bmp", true}, {"A.BMP", true},      {"x.bMp", true},
                        {".bmp", true},  {"a.bmp.bak", false}, {"a.bmpx", false},
                        {"abmp", false}, {"bmp", false},       {"", false},
                        {"a.bm", false}, {"a.dib", false},     {"a .bmp", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(matches_listing_pattern(c.name), c.match);
  }
}

TEST(frame_stage_test, listing_order) {
  struct Case {
    const char* a;
    const char* b;
    bool a_first;
  };
  // The direction of the folding matters for '_' (0x5F): it sorts before 'a' (0x61) but would sort
  // after 'A' (0x41) if names were folded to upper case. "frame10" precedes "frame2" because '1'
  // is less than '2' at the first differing byte. Equal names give false, as a sort's comparison
  // must.
  const Case cases[] = {
      {"a.bmp", "b.bmp", true},
      {"B.bmp", "a.bmp", false},  // letters compare as lower case
      {"A.bmp", "a.bmp", true},   // equal when folded: plain bytes decide
      {"a.bmp", "A.bmp", false},
      {"_.bmp", "A.bmp", true},              // '_' lies between 'Z' and 'a'
      {"frame2.bmp", "frame10.bmp", false},  // no numeric ordering
      {"ab.bmp", "ab.bmpz", true},           // a prefix first
      {"\xc3\xa9.bmp", "z.bmp", false},      // bytes above 127 compare unsigned
      {"a.bmp", "a.bmp", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " / " << c.b);
    EXPECT_EQ(listing_order(c.a, c.b), c.a_first);
  }
}

TEST(frame_stage_test, folder_text_and_names) {
  struct Case {
    const char* folder;
    const char* text;
    const char* joined;
  };
  // Trailing slashes are all dropped and joining puts one back. The root therefore becomes empty
  // text and still joins to "/1_PCA.bmp", the same name an empty folder gives.
  const Case cases[] = {{"frames", "frames", "frames/1_PCA.bmp"},
                        {"frames/", "frames", "frames/1_PCA.bmp"},
                        {"frames///", "frames", "frames/1_PCA.bmp"},
                        {"/", "", "/1_PCA.bmp"},
                        {"/data/run 1", "/data/run 1", "/data/run 1/1_PCA.bmp"},
                        {"", "", "/1_PCA.bmp"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    EXPECT_EQ(folder_text(c.folder), c.text);
    EXPECT_EQ(join_name(folder_text(c.folder), "1_PCA.bmp"), c.joined);
  }
}

TEST(frame_stage_test, select_frames_clamps_like_an_array_subset) {
  struct Case {
    int32_t start, end;
    std::size_t F;
    int32_t length, s, n;
  };
  // The length is end - start wrapped to 32 bits and is reported unclamped: -1 .. INT32_MAX gives
  // INT32_MIN, hence no frames. The start is clamped to 0 .. F, and the count is the length
  // limited to 0 .. F - start. Clamping the start does not shorten the length: -2 .. 3 of 20 takes
  // five frames from 0, not three.
  const Case cases[] = {
      {11, 15, 20, 4, 11, 4},
      {0, 0, 20, 0, 0, 0},
      {5, 3, 20, -2, 5, 0},
      {-2, 3, 20, 5, 0, 5},
      {-2, 3, 4, 5, 0, 4},
      {18, 40, 20, 22, 18, 2},
      {20, 25, 20, 5, 20, 0},
      {30, 35, 20, 5, 20, 0},
      {-1, INT32_MAX, 20, INT32_MIN, 0, 0},
      {INT32_MIN, 0, 20, INT32_MIN, 0, 0},
      {INT32_MAX, INT32_MIN, 20, 1, 20, 0},
      {INT32_MIN, INT32_MAX, 20, -1, 0, 0},
      {0, 5, 0, 5, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.start << " .. " << c.end << " of " << c.F);
    const Selection sel = select_frames(c.start, c.end, c.F);
    EXPECT_EQ(sel.length, c.length);
    EXPECT_EQ(sel.start, c.s);
    EXPECT_EQ(sel.count, c.n);
  }
}

TEST(frame_stage_test, status_from_the_readers_error) {
  struct Case {
    ErrorCluster error;
    FrameStatus status;
  };
  // Three different open and I/O codes share one status. The error flag decides before the code
  // does, so the last case reads as success although it carries an end-of-file code.
  const Case cases[] = {
      {{}, FrameStatus::read},
      {{true, error_code::kFileNotFound, "x"}, FrameStatus::cannot_open},
      {{true, error_code::kPermissionDenied, "x"}, FrameStatus::cannot_open},
      {{true, error_code::kFileIO, "x"}, FrameStatus::cannot_open},
      {{true, error_code::kHeaderRejected, "Read BMP Header Info"}, FrameStatus::header_rejected},
      {{true, error_code::kEndOfFile, "x"}, FrameStatus::truncated},
      {{true, error_code::kMemoryFull, "x"}, FrameStatus::size_refused},
      {{false, error_code::kEndOfFile, "x"}, FrameStatus::read},  // no error set
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.code);
    EXPECT_EQ(frame_status_of(c.error), c.status);
  }
  EXPECT_STREQ(frame_status_text(FrameStatus::header_rejected), "header rejected");
}

TEST(frame_stage_test, listing_skips_what_is_not_a_regular_file) {
  test::TempDir dir;
  test::write_grey(dir.path(), "z.bmp", {{1}});
  // The name passes the pattern, so only the check of the entry's type can keep this folder out.
  fs::create_directory(dir.path() / "x.bmp");
  // Links are judged by their target: this one resolves beside itself to a regular file and is
  // listed, while the dangling one below is not.
  fs::create_symlink("z.bmp", dir.path() / "y.bmp");
  fs::create_symlink("missing.bmp", dir.path() / "w.bmp");
  const Listing l = list_frames(dir.path().string());
  EXPECT_TRUE(l.listed);
  EXPECT_EQ(l.names, (std::vector<std::string>{"y.bmp", "z.bmp"}));

  // An empty path, a missing folder and a path to a file all report listed as false, which keeps
  // them apart from a folder that was read.
  EXPECT_FALSE(list_frames("").listed);
  EXPECT_FALSE(list_frames((dir.path() / "none").string()).listed);
  EXPECT_FALSE(list_frames((dir.path() / "z.bmp").string()).listed);
}

// The frame matrix: one row per selected frame, column q = x * H + y, padded with zeros;
// the same as the described units give.
TEST(frame_stage_test, frame_matrix_layout) {
  test::TempDir dir;
  // No frame is 3 x 3 by itself: the common width comes from frame 0 and the height from frame 1,
  // so both are padded.
  test::write_grey(dir.path(), "0.bmp", {{1, 2, 3}, {4, 5, 6}});  // 3 x 2
  test::write_grey(dir.path(), "1.bmp", {{7}, {8}, {9}});         // 1 x 3
  test::write_grey(dir.path(), "2.bmp", {{10, 11}});              // 2 x 1
  const Listing l = list_frames(dir.path().string());
  // The end is exclusive: frames 0 and 1 are selected, and frame 2 is left to the survey alone.
  const Selection selection = select_frames(0, 2, 3);
  // With H = 3, the 5 of frame 0 at x = 1, y = 1 lands at q = 1 * 3 + 1 = 4.
  const std::vector<uint8_t> expect = {1, 4, 0, 2, 5, 0, 3, 6, 0,  // frame 0 by columns
                                       7, 8, 9, 0, 0, 0, 0, 0, 0};
  for (unsigned threads : {1u, 2u}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    FrameSurvey survey = survey_frames(dir.path().string(), l.names, selection, {});
    EXPECT_EQ(survey.width, 3u);
    EXPECT_EQ(survey.height, 3u);
    EXPECT_EQ(survey.palette, test::grey_palette());
    const PageBuffer<uint8_t> frames =
        decode_selection(dir.path().string(), l.names, selection, survey.width, survey.height,
                         threads, {}, survey.reports);
    ASSERT_EQ(frames.rows(), 2u);
    ASSERT_EQ(frames.cols(), 9u);
    // Reads both rows through the first row's pointer, which needs them to be contiguous; the
    // asserted 2 x 9 shape makes 18 the full extent.
    EXPECT_EQ(std::vector<uint8_t>(frames.row(0), frames.row(0) + 18), expect);
    // In stored row order: each frame's rows bottom first, padded the same way.
    std::vector<FrameReport> reports = survey.reports;
    // Works on a copy of the reports, so the checks on survey.reports below see what the first
    // decode left.
    const PageBuffer<uint8_t> by_rows =
        decode_selection(dir.path().string(), l.names, selection, survey.width, survey.height,
                         threads, {}, reports, PixelOrder::stored_rows);
    // A pixel sits at (H - 1 - y) * W + x, so the 5 is at (3 - 1 - 1) * 3 + 1 = 4. Padding below a
    // short frame comes first here.
    const std::vector<uint8_t> rows = {0, 0, 0, 4, 5, 6, 1, 2, 3,  // frame 0 by stored rows
                                       9, 0, 0, 8, 0, 0, 7, 0, 0};
    EXPECT_EQ(std::vector<uint8_t>(by_rows.row(0), by_rows.row(0) + 18), rows);
    EXPECT_EQ(reports[1].width, 1u);
    EXPECT_EQ(reports[1].height, 3u);
    ASSERT_EQ(survey.reports.size(), 3u);
    EXPECT_EQ(survey.reports[2].width, 2u);
    EXPECT_EQ(survey.reports[2].height, 1u);
    EXPECT_EQ(survey.reports[1].width, 1u);
    EXPECT_EQ(survey.reports[1].height, 3u);
    EXPECT_TRUE(survey.reports[1].decoded);
    EXPECT_FALSE(survey.reports[2].decoded);  // outside the selection: its header only
  }
  {
    SCOPED_TRACE("described units");
    const reference::Frames r = reference::load_frames(dir.path().string(), l.names, selection);
    EXPECT_EQ(r.width, 3u);
    EXPECT_EQ(r.height, 3u);
    ASSERT_EQ(r.frames.rows, 2u);
    EXPECT_EQ(r.frames.data, expect);
    EXPECT_EQ(r.palette, test::grey_palette());
    ASSERT_EQ(r.outcome.size(), 3u);
    EXPECT_EQ(r.outcome[2].width, 2u);
    EXPECT_EQ(r.outcome[2].height, 1u);
  }
}

// Headers read on several threads: the sizes, the last file's palette, the reports and the
// progress of reading them one by one, with files that cannot be read among them.
TEST(frame_stage_test, survey_on_threads_is_the_survey_in_order) {
  test::TempDir dir;
  const std::size_t files = 3 * kHeadersPerThread + 5;
  for (std::size_t i = 0; i < files; ++i) {
    char name[32];
    // Zero padding makes the listing's byte order the numeric order, so index i means the same
    // file in the names and the reports, and the last file written is the last listed.
    std::snprintf(name, sizeof name, "f%04zu.bmp", i);
    std::vector<uint8_t> bytes = test::grey8_bmp(
        std::vector<std::vector<uint8_t>>(1 + i % 5, std::vector<uint8_t>(2 + i % 7, 1)));
    // Twenty bytes end inside the 54 bytes of BMP headers, whereas the next case loses only its
    // final byte and keeps its headers whole.
    if (i % 17 == 3) bytes.resize(20);                // header rejected
    if (i % 19 == 4) bytes.resize(bytes.size() - 1);  // truncated
    // Palette entries are four bytes, blue first, from offset 54, so this changes the blue of
    // entry 9.
    if (i + 1 == files) bytes[54 + 4 * 9] = 0x42;     // the last palette, told apart
    test::write_file(dir.path() / name, bytes);
  }
  fs::create_directory(dir.path() / "f9999.bmp");  // not a regular file: not listed
  const Listing l = list_frames(dir.path().string());
  // Also shows that the folder named like a frame was dropped.
  ASSERT_EQ(l.names.size(), files);
  const Selection selection = select_frames(10, 40, files);
  // The callback appends without a lock, so it relies on events arriving one at a time even when
  // several threads read headers.
  auto survey = [&](unsigned threads, std::vector<ProgressEvent>& events) {
    return survey_frames(
        l.folder, l.names, selection, [&](const ProgressEvent& e) { events.push_back(e); },
        threads);
  };
  std::vector<ProgressEvent> one_by_one, on_threads;
  const FrameSurvey want = survey(1, one_by_one);
  const FrameSurvey got = survey(4, on_threads);
  EXPECT_EQ(got.width, want.width);
  EXPECT_EQ(got.height, want.height);
  EXPECT_EQ(got.palette, want.palette);
  EXPECT_EQ(got.palette[9], 0x090942u);  // blue byte 0x42
  ASSERT_EQ(got.reports.size(), want.reports.size());
  for (std::size_t i = 0; i < files; ++i) {
    EXPECT_EQ(got.reports[i].status, want.reports[i].status) << i;
    EXPECT_EQ(got.reports[i].width, want.reports[i].width) << i;
    EXPECT_EQ(got.reports[i].height, want.reports[i].height) << i;
    EXPECT_EQ(got.reports[i].error.code, want.reports[i].error.code) << i;
    EXPECT_EQ(got.reports[i].selected, want.reports[i].selected) << i;
  }
  ASSERT_EQ(on_threads.size(), one_by_one.size());
  // Events are compared one by one, so progress reported out of order fails even if the final
  // total is right.
  for (std::size_t k = 0; k < on_threads.size(); ++k) {
    EXPECT_EQ(on_threads[k].done, one_by_one[k].done);
    EXPECT_EQ(on_threads[k].total, one_by_one[k].total);
  }
}

}  // namespace
}  // namespace pca::detail
