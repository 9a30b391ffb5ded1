/*
 * Checks how a finished pca::RunReport is turned into summary text, warnings, error messages, exit
 * codes and JSON. The reports are filled in by hand in memory, mostly by make_report, and a test
 * then overwrites the few fields that make its case. The report goes together with CliOptions to
 * judge_run, collect_warnings or format_summary, and the result is compared with literal text.
 * format_json takes the results of collect_warnings and judge_run as arguments, so its test calls
 * those two first. Two tables at the end cover the helpers for file names.
 */
#include "report_format.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json_parse.h"

namespace pcaframes {
namespace {

// A folder of `names`, frames [start, start + count) selected, one output per eigenvalue.
pca::RunReport make_report(const std::vector<std::string>& names, int32_t start, int32_t count,
                           const std::vector<double>& written_eigenvalues = {}) {
  // Starts as a completed run in which each frame has the same 6 x 5 size; tests of failures
  // overwrite the outcome or single frames afterwards.
  pca::RunReport r;
  r.folder = "seq";
  r.output_folder = "seq";
  r.outcome.status = pca::RunStatus::completed;
  for (std::size_t i = 0; i < names.size(); ++i) {
    pca::FrameReport f;
    f.position = static_cast<int32_t>(i);
    f.name = names[i];
    // The range is half open: start 2 and count 4 select positions 2, 3, 4 and 5.
    f.selected = static_cast<int32_t>(i) >= start && static_cast<int32_t>(i) < start + count;
    f.width = 6;
    f.height = 5;
    r.frames.push_back(f);
  }
  // Length and count are equal here. In a run they differ when the request reaches past the listed
  // files, because the length is the requested end minus start.
  r.selection_length = count;
  r.selection_start = start;
  r.selection_count = count;
  r.width = 6;
  r.height = 5;
  r.palette_entries = 256;
  // The sum covers the given eigenvalues alone, so the shares of the outputs add up to 1: 300, 75
  // and 25 sum to 400 and give 0.75, 0.1875 and 0.0625.
  double sum = 0.0;
  for (const double v : written_eigenvalues) sum += v;
  r.eigenvalue_sum = sum;
  r.eigenvalues = written_eigenvalues;
  r.components = static_cast<int32_t>(written_eigenvalues.size());
  for (std::size_t k = 0; k < written_eigenvalues.size(); ++k) {
    pca::OutputReport o;
    // Components count from 1, and the same number leads the file name, so outputs[0] is component
    // 1 in 1_PCA.bmp.
    o.component = static_cast<int32_t>(k + 1);
    o.path = "seq/" + std::to_string(k + 1) + "_PCA.bmp";
    o.eigenvalue = written_eigenvalues[k];
    o.variance_share = written_eigenvalues[k] / sum;
    o.written = true;
    r.outputs.push_back(o);
  }
  return r;
}

// Sets the folder and leaves the other options at their defaults. Expected texts below depend on
// those defaults, such as 5 components asked and the stretch percentile:0.5.
CliOptions options_for(std::string folder) {
  CliOptions o;
  o.folder = std::move(folder);
  return o;
}

// The digit in each name equals its position, so an expected message can be checked by eye:
// positions 2 to 5 are f2.bmp to f5.bmp.
const std::vector<std::string> kEight = {"f0.bmp", "f1.bmp", "f2.bmp", "f3.bmp",
                                         "f4.bmp", "f5.bmp", "f6.bmp", "f7.bmp"};

// The summary of a run stopped for frames a reader refused gives the reader's own cause,
// grouped by it, as the JSON's error source does; a palette past its entries is warned.
TEST(judge_run_test, frames_a_reader_refused_show_the_readers_cause) {
  pca::RunReport r = make_report({"a.png", "b.png", "c.png", "d.png"}, 0, 4);
  r.frame_kind = pca::FrameKind::png;
  r.reader = "libspng";
  r.input = pca::FrameInput::by_content;
  // The error text begins with the file's path, so two frames with the same cause still carry
  // different texts. The summary has to compare the part after the path to group them.
  const auto refuse = [&r](std::size_t i, const std::string& why) {
    r.frames[i].status = pca::FrameStatus::header_rejected;
    r.frames[i].error = pca::make_error(16, "seq/" + r.frames[i].name + ": " + why);
  };
  // Frames 0 and 2 share a cause and frame 1 has its own, so the message for the checksum must
  // count 2 frames, not 3.
  refuse(0, "PNG image data: invalid chunk checksum");
  refuse(1, "1-bit samples of format 1 (taken: 8- or 16-bit unsigned, 32-bit float)");
  refuse(2, "PNG image data: invalid chunk checksum");
  // Frame 3 was read, so it belongs to the palette warning and not to the frames that stopped the
  // run.
  r.frames[3].past_palette = 27;
  r.outcome.status = pca::RunStatus::stopped;
  r.outcome.stop.point = pca::RunStop::Point::decoded;
  r.outcome.stop.undecodable = {0, 1, 2};
  const Outcome out = judge_run(r, options_for("seq"));
  std::string all;
  // The messages are joined so that the checks look for the wording only, whatever the number or
  // order of the error lines.
  for (const std::string& e : out.errors) all += e + "\n";
  EXPECT_NE(all.find("2 selected frames cannot be decoded: PNG files that libspng cannot read "
                     "(PNG image data: invalid chunk checksum)"),
            std::string::npos)
      << all;
  EXPECT_NE(all.find("(1-bit samples of format 1"), std::string::npos) << all;
  // The general status wording must give way to the reader's cause, not stand beside it.
  EXPECT_EQ(all.find("header rejected"), std::string::npos) << all;
  // Undoes the stop and replaces the three refused frames with good ones; frame 3 keeps its 27
  // pixels, which the warning must report under its own name.
  r.outcome = pca::RunOutcome{};
  for (std::size_t i = 0; i < 3; ++i) r.frames[i] = make_report({"x.png"}, 0, 1).frames[0];
  std::string warned;
  for (const std::string& w : collect_warnings(r, options_for("seq"))) warned += w + "\n";
  EXPECT_NE(warned.find("'seq/d.png': 27 pixels have a palette index past the file's palette"),
            std::string::npos)
      << warned;
}

TEST(format_summary_test, lines_for_a_small_run) {
  // The eigenvalues sum to 400, so the shares are 75, 18.75 and 6.25 %, and the cumulative column
  // runs 75, 93.75 and 100.
  const pca::RunReport r = make_report(kEight, 2, 4, {300.0, 75.0, 25.0});
  CliOptions o = options_for("seq");
  o.start = 2;
  // The end is exclusive: --end 6 shows as position 5 in the summary.
  o.end = 6;
  // Asking for exactly the 3 components present keeps the note about fewer components out of the
  // text.
  o.count = 3;
  EXPECT_EQ(format_summary(r, o),
            "Folder:     seq (8 frames listed)\n"
            "Selected:   4 frames, positions 2 to 5: f2.bmp to f5.bmp\n"
            "Frame size: 6 x 5 pixels\n"
            "Components: 3, in seq\n"
            "  1_PCA.bmp    eigenvalue 300            75.00 %  cumulative   75.00 %\n"
            "  2_PCA.bmp    eigenvalue 75             18.75 %  cumulative   93.75 %\n"
            "  3_PCA.bmp    eigenvalue 25              6.25 %  cumulative  100.00 %\n"
            "Levels:     --stretch percentile:0.5 (--stretch minmax gives the library's levels)\n");
}

TEST(format_summary_test, notes_fewer_components_than_asked_and_the_variance_target) {
  pca::RunReport r = make_report({"only.bmp"}, 0, 1, {0.0});
  // With a single eigenvalue of 0 the share in make_report is 0 divided by 0, so a usable value is
  // set by hand.
  r.outputs[0].variance_share = 0.0;
  CliOptions o = options_for("seq");
  const std::string s = format_summary(r, o);
  EXPECT_NE(s.find("Folder:     seq (1 frame listed)\n"), std::string::npos) << s;
  EXPECT_NE(s.find("Selected:   1 frame, position 0: only.bmp\n"), std::string::npos) << s;
  EXPECT_NE(s.find("Components: 1 (5 asked, 1 frame selected), in seq\n"), std::string::npos) << s;

  // With a variance target the line gives the share reached and the share asked in place of the
  // component count asked. The shares refer to 60 + 30, hence 100 %.
  const pca::RunReport v = make_report(kEight, 0, 8, {60.0, 30.0});
  o.variance = 0.9;
  // The report still names seq as its output folder, so the expected "in pcs" shows that the
  // summary takes the folder from the options.
  o.out = "pcs";
  EXPECT_NE(format_summary(v, o).find(
                "Components: 2, carrying 100.00 % of the variance (90.00 % asked), in pcs\n"),
            std::string::npos);
}

TEST(format_summary_test, marks_unwritten_files_and_escapes_names) {
  // The name holds a terminal sequence that clears the screen. Printed raw it would act on the
  // user's terminal, so the summary must show the escape byte as text.
  pca::RunReport r = make_report({"a\x1b[2Jb.bmp", "c.bmp"}, 0, 2, {2.0});
  r.outputs[0].written = false;
  const std::string s = format_summary(r, options_for("seq"));
  EXPECT_NE(s.find("a\\x1b[2Jb.bmp to c.bmp"), std::string::npos) << s;
  EXPECT_EQ(s.find('\x1b'), std::string::npos);
  EXPECT_NE(s.find("NOT WRITTEN"), std::string::npos);
}

// One selection request and the verdict expected for it. An empty end stands for no --end, files
// says how many names of kEight the folder holds, and an empty message means that no error is
// expected.
struct JudgeCase {
  const char* what;
  int32_t start;
  std::optional<int32_t> end;
  std::size_t files;
  int32_t selected;
  int exit_code;
  std::string message;
};

TEST(judge_run_test, selections_that_write_nothing) {
  // Messages name inclusive positions, so start 11 and end 15 read as 11 to 14. From -1 to
  // 2147483647 the length is 2147483648, one more than int32_t holds, which needs its own message.
  const JudgeCase cases[] = {
      {"past the end", 11, 15, 8, 0, 1,
       "pcaframes: no frames selected: positions 11 to 14 requested, the folder has 8 frames"},
      {"one position", 9, 10, 8, 0, 1,
       "pcaframes: no frames selected: position 9 requested, the folder has 8 frames"},
      {"no end given", 8, std::nullopt, 8, 0, 1,
       "pcaframes: no frames selected: positions from 8 on requested, the folder has 8 frames"},
      {"end not past start", 5, 5, 8, 0, 1,
       "pcaframes: no frames selected: --end 5 is not past --start 5"},
      {"end before start", 5, 3, 8, 0, 1,
       "pcaframes: no frames selected: --end 3 is not past --start 5"},
      {"length wraps", -1, 2147483647, 8, 0, 1,
       "pcaframes: no frames selected: --start -1 to --end 2147483647 spans more than "
       "2147483647 positions"},
      {"empty folder", 0, std::nullopt, 0, 0, 1,
       "pcaframes: no frames selected: folder 'seq' holds no *.bmp files"},
      {"one frame", 0, 1, 1, 1, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<std::string> names(kEight.begin(),
                                         kEight.begin() + static_cast<std::ptrdiff_t>(c.files));
    // A negative requested start is raised to 0, as in a run's report. The one-frame case gets an
    // eigenvalue, and so a written output, because a run with selected frames and no output is an
    // error too.
    const pca::RunReport r =
        make_report(names, std::max(c.start, 0), c.selected,
                    c.selected > 0 ? std::vector<double>{0.0} : std::vector<double>{});
    CliOptions o = options_for("seq");
    o.start = c.start;
    o.end = c.end;
    const Outcome out = judge_run(r, o);
    EXPECT_EQ(out.exit_code, c.exit_code);
    if (c.message.empty()) {
      EXPECT_TRUE(out.errors.empty());
    } else {
      // Stops here on a wrong count, since errors[0] must exist for the next check.
      ASSERT_EQ(out.errors.size(), 1u);
      EXPECT_EQ(out.errors[0], c.message);
    }
  }
}

TEST(judge_run_test, failures_of_a_run_with_frames) {
  pca::RunReport r = make_report(kEight, 0, 8, {5.0, 3.0, 1.0});
  // One failed file out of three is enough for exit code 1, and only that file is named.
  r.outputs[1].written = false;
  r.outputs[1].error = pca::make_error(8, "Write BMP File");
  Outcome out = judge_run(r, options_for("seq"));
  EXPECT_EQ(out.exit_code, 1);
  ASSERT_EQ(out.errors.size(), 1u);
  EXPECT_EQ(out.errors[0], "pcaframes: cannot write 'seq/2_PCA.bmp': error 8, Write BMP File");

  // A completed run with eight selected frames but no outputs counts as a failure, although no
  // single file reports an error.
  pca::RunReport none = make_report(kEight, 0, 8);
  out = judge_run(none, options_for("seq"));
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_EQ(out.errors.at(0), "pcaframes: no component image written into 'seq'");

  pca::RunReport oom = make_report(kEight, 0, 8);
  oom.outcome.status = pca::RunStatus::out_of_memory;
  out = judge_run(oom, options_for("seq"));
  EXPECT_EQ(out.exit_code, 1);
  // rfind with position 0 can match only at the start, so a result of 0 means the message has this
  // prefix; the rest of the text is left open.
  EXPECT_EQ(out.errors.at(0).rfind("pcaframes: out of memory: the run on 'seq' ended early", 0),
            0u);

  // A truncated file outside the selection sets the padded size.
  pca::RunReport padded = make_report(kEight, 0, 7);
  // Positions 0 to 6 are selected, so the size comes from position 7, a frame whose pixels the run
  // does not use. The message must give its name, position, state and declared size.
  padded.width = 26754;
  padded.height = 26754;
  padded.frames[7].status = pca::FrameStatus::truncated;
  padded.frames[7].width = 26754;
  padded.frames[7].height = 26754;
  padded.outcome.status = pca::RunStatus::stopped;
  padded.outcome.stop.size_set_by_bad_frame = 7;
  out = judge_run(padded, options_for("seq"));
  EXPECT_EQ(out.exit_code, 1);
  ASSERT_EQ(out.errors.size(), 1u);
  EXPECT_EQ(out.errors[0], "pcaframes: the padded frame size 26754 x 26754 is set by '" +
                               padded.frames[7].name +
                               "' (position 7), whose pixel data ends early, which declares "
                               "26754 x 26754; nothing written; --size-from-bad-frames lets "
                               "such a file set the size as the library does");

  // A shortage of descriptors ends the run; the listing may not even have been made.
  pca::RunReport short_of_files;
  short_of_files.outcome.status = pca::RunStatus::resource_shortage;
  short_of_files.outcome.cause =
      pca::make_error(6, "Open Frame: cannot open seq/b.bmp: Too many open files");
  out = judge_run(short_of_files, options_for("seq"));
  EXPECT_EQ(out.exit_code, 1);
  ASSERT_EQ(out.errors.size(), 1u);
  EXPECT_EQ(out.errors[0].rfind("pcaframes: the run on 'seq' ended early, nothing written: Open "
                                "Frame: cannot open seq/b.bmp: Too many open files (",
                                0),
            0u)
      << out.errors[0];

  pca::RunReport unlisted;
  unlisted.outcome.status = pca::RunStatus::folder_not_listed;
  out = judge_run(unlisted, options_for("gone"));
  // A folder that cannot be read gives exit code 2, while the failures above give 1.
  EXPECT_EQ(out.exit_code, 2);
  EXPECT_EQ(out.errors.at(0), "pcaframes: cannot read folder 'gone'");
}

TEST(collect_warnings_test, unread_frames_earlier_outputs_and_palette) {
  // Positions 1 to 3 are selected. Both names that look like outputs lie outside that range and
  // still need a warning, because they shift the positions of other files.
  pca::RunReport r =
      make_report({"1_PCA.bmp", "a.bmp", "b.bmp", "c.bmp", "12_PCA.bmp"}, 1, 3, {4.0});
  r.frames[2].status = pca::FrameStatus::header_rejected;
  r.frames[2].error = pca::make_error(16, "Read BMP Header Info");
  r.frames[4].status = pca::FrameStatus::cannot_open;
  r.frames[4].error = pca::make_error(8, "Read BMP File");
  r.palette_entries = 0;
  r.eigen_code = 20;
  CliOptions o = options_for("seq");
  o.palette = PaletteChoice::last;
  o.bad_frames = BadFrames::keep;
  const std::vector<std::string> w = collect_warnings(r, o);
  // The order is fixed: unread frames by position, then earlier outputs by position, then the
  // decomposition, then the palette. Frame 2 is selected, so its text adds that it counts as all
  // zero; frame 4 is not, so its text leaves that out.
  const std::vector<std::string> expected = {
      "pcaframes: warning: frame 2 'seq/b.bmp' not read: header rejected (error 16, Read BMP "
      "Header Info); no pixel is read; it counts as an all-zero frame",
      "pcaframes: warning: frame 4 'seq/12_PCA.bmp' not read: cannot open (error 8, Read BMP "
      "File)",
      "pcaframes: warning: 'seq/1_PCA.bmp' at position 0 looks like a component image of an "
      "earlier run; it counts as a frame and shifts the positions of the files listed after it "
      "(--out writes elsewhere)",
      "pcaframes: warning: 'seq/12_PCA.bmp' at position 4 looks like a component image of an "
      "earlier run; it counts as a frame and shifts the positions of the files listed after it "
      "(--out writes elsewhere)",
      "pcaframes: warning: the eigen decomposition failed: error 20, Eigenvectors error; the "
      "component images may be meaningless",
      "pcaframes: warning: the last listed file 'seq/12_PCA.bmp' has no palette, so every "
      "component image is black; use --palette grey",
  };
  EXPECT_EQ(w, expected);

  o.palette = PaletteChoice::grey;
  r.palette_entries = 256;
  r.eigen_code = 0;
  // The decomposition and palette warnings go and the four about files stay: 6 - 2 = 4.
  EXPECT_EQ(collect_warnings(r, o).size(), 4u);
}

TEST(judge_run_test, names_the_packages_when_the_numerical_library_is_missing) {
  pca::RunReport r = make_report(kEight, 0, 8);
  r.eigen_code = 20;
  r.outcome.status = pca::RunStatus::library_unavailable;
  // The message field of the cause carries the library's file name, which the expected text
  // quotes.
  r.outcome.cause = pca::make_error(pca::error_code::kLibraryUnavailable, "liblapacke.so.3");
  const Outcome out = judge_run(r, options_for("seq"));
  EXPECT_EQ(out.exit_code, 1);
  ASSERT_EQ(out.errors.size(), 1u);
  EXPECT_EQ(out.errors[0],
            "pcaframes: cannot open the numerical library 'liblapacke.so.3' (BLAS/LAPACK), so "
            "nothing was computed; install the Debian packages libopenblas0 and liblapacke "
            "(apt-get install libopenblas0 liblapacke)");
  // The failed decomposition it causes is not reported a second time.
  EXPECT_TRUE(collect_warnings(r, options_for("seq")).empty());
}

TEST(format_summary_test, shares_keep_three_significant_digits) {
  // The sum is 9999370. The first two shares add up to 99.9963 %, which two decimals would round
  // to 100.00 although the third component is still to come.
  const pca::RunReport r = make_report(kEight, 0, 8, {9.9e6, 99000.0, 370.0, 4e-9});
  const std::string s = format_summary(r, options_for("seq"));
  // Share and cumulative share with the same decimals: three significant digits of the
  // share, and enough for the cumulative share not to read 100 before it is.
  EXPECT_NE(s.find("  99.006 %  cumulative  99.006 %"), std::string::npos) << s;
  EXPECT_NE(s.find("0.99006 %  cumulative 99.99630 %"), std::string::npos) << s;
  EXPECT_NE(s.find("0.00370 %  cumulative 100.00000 %"), std::string::npos) << s;
  EXPECT_NE(s.find("4e-14 %"), std::string::npos) << s;
}

TEST(collect_warnings_test, a_clean_run_warns_of_nothing) {
  EXPECT_TRUE(collect_warnings(make_report(kEight, 0, 8, {1.0}), options_for("seq")).empty());
  // No image written: an empty palette colours nothing.
  pca::RunReport r = make_report(kEight, 9, 0);
  r.palette_entries = 0;
  EXPECT_TRUE(collect_warnings(r, options_for("seq")).empty());
}

TEST(looks_like_output_name_test, table) {
  // The rule is one or more digits followed by exactly _PCA.bmp. Leading zeros pass, while another
  // letter case, a sign, a space or a second extension does not.
  const std::pair<const char*, bool> cases[] = {
      {"1_PCA.bmp", true},      {"10_PCA.bmp", true},  {"007_PCA.bmp", true}, {"_PCA.bmp", false},
      {"1_pca.bmp", false},     {"1_PCA.BMP", false},  {"a1_PCA.bmp", false}, {"-1_PCA.bmp", false},
      {"1_PCA.bmp.bmp", false}, {"frame1.bmp", false}, {"1 _PCA.bmp", false},
  };
  for (const auto& [name, want] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(looks_like_output_name(name), want);
  }
}

TEST(display_name_test, table) {
  // Control bytes become visible escapes and valid UTF-8 stays as it is. A backslash is doubled,
  // so that a name containing a backslash and an n differs from one containing a line break. The
  // explicit length 2 keeps the zero byte in the string.
  const std::pair<std::string, std::string> cases[] = {
      {"plain.bmp", "plain.bmp"},
      {"caf\xC3\xA9.bmp", "caf\xC3\xA9.bmp"},
      {"a\nb\tc\rd", "a\\nb\\tc\\rd"},
      {"\x1b[1m", "\\x1b[1m"},
      {"back\\slash", "back\\\\slash"},
      {std::string("z\0", 2), "z\\x00"},
      {"\x7f", "\\x7f"},
  };
  for (const auto& [in, want] : cases) {
    // Traces the escaped form, since the input itself holds control bytes.
    SCOPED_TRACE(want);
    EXPECT_EQ(display_name(in), want);
  }
}

TEST(format_json_test, holds_the_whole_report) {
  // The byte E9 alone is not valid UTF-8, so JSON cannot carry the name directly.
  pca::RunReport r = make_report({"caf\xE9.bmp", "b\n.bmp", "c.bmp"}, 0, 3, {2.0, 1.0});
  // There are more eigenvalues than written components, so the JSON must list all three while it
  // has two outputs.
  r.eigenvalues = {2.0, 1.0, 0.0};
  r.eigenvectors = {{0.5, 0.5, -0.7}, {0.1, -0.9, 0.4}};
  r.frames[2].status = pca::FrameStatus::truncated;
  r.frames[2].error = pca::make_error(4, "Read BMP File");
  r.seconds_read = 0.25;
  CliOptions o = options_for("seq");
  o.count = 2;
  // Warnings and outcome are made first because format_json receives them ready and must repeat
  // them unchanged.
  const std::vector<std::string> warnings = collect_warnings(r, o);
  const Outcome outcome = judge_run(r, o);
  const std::string text = format_json(r, o, warnings, outcome);
  SCOPED_TRACE(text);
  const auto doc = test::parse_json(text);
  ASSERT_TRUE(doc.has_value());
  const test::Json& j = *doc;
  EXPECT_EQ(j["folder"].string, "seq");
  EXPECT_TRUE(j["folder_listed"].boolean);
  EXPECT_EQ(j["request"]["components"].number, 2);
  EXPECT_EQ(j["request"]["end"].number, 3);  // no --end: the listed count
  EXPECT_EQ(j["request"]["variance"].type, test::Json::Type::null);
  ASSERT_EQ(j["frames"].array.size(), 3u);
  EXPECT_EQ(j["frames"][0]["name"].string, "caf\xE9.bmp");
  // The raw byte is written as a lone surrogate, 0xDC00 + 0xE9 = 0xDCE9, and the test parser turns
  // it back into the byte, as the check above shows.
  EXPECT_NE(text.find("caf\\udce9.bmp"), std::string::npos);
  EXPECT_EQ(j["frames"][1]["name"].string, "b\n.bmp");
  EXPECT_EQ(j["frames"][2]["status"].string, "truncated data");
  EXPECT_EQ(j["frames"][2]["error"]["code"].number, 4);
  EXPECT_TRUE(j["frames"][2]["error"]["status"].boolean);
  EXPECT_EQ(j["selection"]["start"].number, 0);
  EXPECT_EQ(j["selection"]["count"].number, 3);
  EXPECT_EQ(j["selection"]["last"].string, "c.bmp");
  EXPECT_EQ(j["width"].number, 6);
  EXPECT_EQ(j["height"].number, 5);
  ASSERT_EQ(j["eigenvalues"].array.size(), 3u);
  EXPECT_EQ(j["eigenvalues"][0].number, 2.0);
  ASSERT_EQ(j["eigenvectors"].array.size(), 2u);
  // Exact equality holds only if the number is printed with enough digits to be read back as the
  // same double.
  EXPECT_EQ(j["eigenvectors"][0][2].number, -0.7);
  EXPECT_EQ(j["eigen_error"].type, test::Json::Type::null);
  ASSERT_EQ(j["outputs"].array.size(), 2u);
  EXPECT_EQ(j["outputs"][1]["path"].string, "seq/2_PCA.bmp");
  EXPECT_DOUBLE_EQ(j["outputs"][0]["variance_share"].number, 2.0 / 3.0);
  EXPECT_EQ(j["seconds"]["read"].number, 0.25);
  EXPECT_FALSE(j["out_of_memory"].boolean);
  EXPECT_EQ(j["warnings"].array.size(), warnings.size());
  // The truncated frame gives a warning and an error entry but does not fail the run, whose
  // outcome is completed.
  EXPECT_EQ(j["exit_code"].number, 0);
}

}  // namespace
}  // namespace pcaframes
