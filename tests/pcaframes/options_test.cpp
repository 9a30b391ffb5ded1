/*
 * Tests the way from command line words to run settings: parse_arguments turns the words into a
 * ParseOutcome, and to_run_options turns the CliOptions inside it into pca::RunOptions. Most
 * parsing rules sit in one table whose rows state only what differs from a default CliOptions. The
 * other tests cover the default end position, the renumbering of a frame list after files are left
 * out, and the help and version texts. A new option needs a row in the table, a comparison in the
 * loop that runs it and an entry in the help test, since a field that is not compared there can be
 * wrong unnoticed.
 */
#include "options.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace pcaframes {
namespace {

// expected is looked at only when action is run, and error_part only when it is usage_error. For
// help and version the action alone is checked, so those rows leave both empty.
struct ParseCase {
  std::vector<std::string> args;
  ParseAction action;
  // For run: the options expected; for usage_error: a text the message contains.
  CliOptions expected;
  std::string error_part;
};

// Expected options for a run with this folder and all else at its default. A row built on it
// therefore also checks that options it does not name stay untouched.
CliOptions opts(std::string folder) {
  CliOptions o;
  o.folder = std::move(folder);
  return o;
}
// For rows that set options: change receives the defaults by reference and edits them in place, so
// a row can be written as a single expression.
template <typename F>
CliOptions opts(std::string folder, F&& change) {
  CliOptions o = opts(std::move(folder));
  change(o);
  return o;
}

// The table is built on the first call and lives until the program ends, so the returned reference
// stays valid.
const std::vector<ParseCase>& parse_cases() {
  // The rows fix these rules of the parser. Options may stand before or after the folder and take
  // their value from the next word or after '='. The last use of an option wins: --start 1 --start
  // 4 gives 4. The word after --start is its value even when it begins with a dash, as in -2, and
  // after -- a word with dashes is a folder. Reading goes from left to right: -h ends it before
  // --bogus is seen, but --bogus before --help is an error.
  static const std::vector<ParseCase> cases = {
      {{"frames"}, ParseAction::run, opts("frames"), ""},
      {{"frames", "--start", "11", "--end", "15", "--count", "3"},
       ParseAction::run,
       opts("frames", [](CliOptions& o) { o.start = 11, o.end = 15, o.count = 3; }),
       ""},
      {{"--start=11", "--end=15", "frames", "--count=3"},
       ParseAction::run,
       opts("frames", [](CliOptions& o) { o.start = 11, o.end = 15, o.count = 3; }),
       ""},
      {{"frames", "--start", "-2", "--end", "+3"},
       ParseAction::run,
       opts("frames", [](CliOptions& o) { o.start = -2, o.end = 3; }),
       ""},
      {{"frames", "--start=-2147483648", "--end=2147483647"},
       ParseAction::run,
       opts("frames",
            [](CliOptions& o) {
              // Both int32_t limits are accepted as written; rows further down refuse 2147483648
              // and -2147483649, one step beyond each.
              o.start = std::numeric_limits<int32_t>::min();
              o.end = std::numeric_limits<int32_t>::max();
            }),
       ""},
      {{"frames", "--start", "1", "--start", "4"},
       ParseAction::run,
       opts("frames", [](CliOptions& o) { o.start = 4; }),
       ""},
      {{"frames", "--variance", "0.95", "--out", "pcs", "--palette", "grey", "-q", "--json"},
       ParseAction::run,
       opts("frames",
            [](CliOptions& o) {
              // The test compares doubles with ==, so the parser must give exactly the value of
              // this literal.
              o.variance = 0.95;
              o.out = "pcs";
              o.palette = PaletteChoice::grey;
              o.quiet = true;
              o.json = true;
            }),
       ""},
      {{"frames", "--variance=1", "--palette=gray", "--quiet"},
       ParseAction::run,
       opts("frames",
            [](CliOptions& o) {
              // 1 is the top of the accepted range. Rows below refuse 0, -0.5, 1.01 and nan.
              o.variance = 1.0;
              // This row spells the value gray, which must select the same choice as grey.
              o.palette = PaletteChoice::grey;
              o.quiet = true;
            }),
       ""},
      {{"frames", "--palette", "grey", "--palette=last"},
       ParseAction::run,
       opts("frames", [](CliOptions& o) { o.palette = PaletteChoice::last; }),
       ""},
      {{"--", "--odd-name"}, ParseAction::run, opts("--odd-name"), ""},
      {{"-"}, ParseAction::run, opts("-"), ""},
      {{"frames", "--count", "2147483647"},
       ParseAction::run,
       opts("frames", [](CliOptions& o) { o.count = 2147483647; }),
       ""},

      {{"frames", "--format", "tiff-float", "--stretch", "symmetric:2", "--no-curves", "--plot",
        "--report", "--reconstruct", "4", "--reconstruct-format", "u16", "--step", "3"},
       ParseAction::run,
       opts("frames",
            [](CliOptions& o) {
              o.format = pca::ImageFormat::tiff_float;
              // The number after the colon becomes the second member; minmax in the next row is
              // given without one and expects 0.0.
              o.stretch = {pca::StretchKind::symmetric, 2.0};
              o.curves = false;
              o.plot = true;
              o.report_file = true;
              o.reconstruct = 4;
              o.reconstruct_format = pca::ReconstructFormat::u16;
              o.step = 3;
            }),
       ""},
      {{"frames", "--format=bmp8", "--stretch=minmax", "--frames=0-9,12"},
       ParseAction::run,
       opts("frames",
            [](CliOptions& o) {
              o.format = pca::ImageFormat::bmp8;
              o.stretch = {pca::StretchKind::minmax, 0.0};
              // --frames fills two fields, the parsed ranges and the text as typed. Ranges include
              // both ends, so 12 alone becomes {12, 12}.
              o.frames = std::vector<pca::PositionRange>{{0, 9}, {12, 12}};
              o.frames_text = "0-9,12";
            }),
       ""},
      {{"frames", "--normalise", "pixel", "--roi=2,3,10,4", "--mask", "keep.png"},
       ParseAction::run,
       opts("frames",
            [](CliOptions& o) {
              o.normalise = pca::Normalise::pixel;
              o.roi = pca::Roi{2, 3, 10, 4};
              o.mask = "keep.png";
            }),
       ""},
      {{"frames", "--normalise=frame", "--normalise", "none"},
       ParseAction::run,
       opts("frames"),
       ""},
      // --like-library gives back the library's computation and outputs.
      {{"frames", "--normalise", "frame", "--roi", "0,0,2,2", "--mask", "m.bmp", "--like-library"},
       ParseAction::run,
       opts("frames", [](CliOptions& o) { set_like_library(o); }),
       ""},
      {{"frames", "--bad-pixels", "mask"},
       ParseAction::run,
       opts("frames", [](CliOptions& o) { o.bad_pixels = pca::BadPixels::mask; }),
       ""},
      {{"frames", "--bad-pixels=none"},
       ParseAction::run,
       opts("frames", [](CliOptions& o) { o.bad_pixels = pca::BadPixels::none; }),
       ""},
      {{"frames", "--bad-pixels", "hot.png"},
       ParseAction::run,
       opts("frames",
            [](CliOptions& o) {
              // hot.png is not one of the mode words, so it is taken as a file name, and the mode
              // is expected to be none alongside it.
              o.bad_pixels = pca::BadPixels::none;
              o.bad_pixels_file = "hot.png";
            }),
       ""},
      {{"frames", "--bad-pixels", ""}, ParseAction::usage_error, {}, "--bad-pixels needs"},
      {{"frames", "--normalise", "sd"},
       ParseAction::usage_error,
       {},
       "invalid value for --normalise"},
      {{"frames", "--roi", "1,2,3"}, ParseAction::usage_error, {}, "invalid value for --roi"},
      {{"frames", "--roi", "1,2,0,4"}, ParseAction::usage_error, {}, "invalid value for --roi"},
      {{"frames", "--roi", "-1,2,3,4"}, ParseAction::usage_error, {}, "invalid value for --roi"},
      {{"frames", "--mask", ""}, ParseAction::usage_error, {}, "--mask needs a file name"},
      // --like-library gives back the library's outputs; options after it change them again.
      {{"frames", "--format", "png", "--plot", "--like-library", "--reconstruct", "2"},
       ParseAction::run,
       opts("frames",
            [](CliOptions& o) {
              // Keeps the order of the arguments. If set_like_library ran after the assignment, it
              // could undo the 2 that the row gives later on the command line.
              set_like_library(o);
              o.reconstruct = 2;
            }),
       ""},
      {{"frames", "--format", "jpeg"}, ParseAction::usage_error, {}, "'jpeg' for --format"},
      {{"frames", "--stretch", "percentile:50"},
       ParseAction::usage_error,
       {},
       "invalid value for --stretch"},
      {{"frames", "--step", "0"}, ParseAction::usage_error, {}, "invalid value for --step"},
      {{"frames", "--frames", "3-1"}, ParseAction::usage_error, {}, "invalid value for --frames"},
      {{"frames", "--frames", "1,2", "--end", "5"},
       ParseAction::usage_error,
       {},
       "--frames names the positions itself"},
      {{"frames", "--reconstruct", "0"}, ParseAction::usage_error, {}, "'0' for --reconstruct"},
      {{"frames", "--reconstruct-format", "f64"},
       ParseAction::usage_error,
       {},
       "'f64' for --reconstruct-format"},
      {{"frames", "--plot=yes"}, ParseAction::usage_error, {}, "--plot takes no value"},

      {{"--help"}, ParseAction::help, {}, ""},
      {{"frames", "-h", "--bogus"}, ParseAction::help, {}, ""},
      {{"--version"}, ParseAction::version, {}, ""},
      {{"--bogus", "--help"}, ParseAction::usage_error, {}, "unknown option '--bogus'"},

      {{}, ParseAction::usage_error, {}, "missing FOLDER"},
      {{"--json"}, ParseAction::usage_error, {}, "missing FOLDER"},
      {{"a", "b"}, ParseAction::usage_error, {}, "unexpected argument 'b'"},
      {{""}, ParseAction::usage_error, {}, "FOLDER is an empty name"},
      {{"frames", "-x"}, ParseAction::usage_error, {}, "unknown option '-x'"},
      {{"frames", "--start"}, ParseAction::usage_error, {}, "option --start needs a value"},
      {{"frames", "--start", "abc"}, ParseAction::usage_error, {}, "'abc' for --start"},
      {{"frames", "--start", "1.5"}, ParseAction::usage_error, {}, "'1.5' for --start"},
      {{"frames", "--start", ""}, ParseAction::usage_error, {}, "'' for --start"},
      {{"frames", "--start", "++1"}, ParseAction::usage_error, {}, "'++1' for --start"},
      {{"frames", "--end", "2147483648"}, ParseAction::usage_error, {}, "'2147483648' for --end"},
      {{"frames", "--end=-2147483649"}, ParseAction::usage_error, {}, "'-2147483649' for --end"},
      {{"frames", "--end", "12x"}, ParseAction::usage_error, {}, "'12x' for --end"},
      {{"frames", "--count", "0"}, ParseAction::usage_error, {}, "'0' for --count"},
      {{"frames", "--count", "-3"}, ParseAction::usage_error, {}, "'-3' for --count"},
      {{"frames", "--variance", "0"}, ParseAction::usage_error, {}, "'0' for --variance"},
      {{"frames", "--variance", "1.01"}, ParseAction::usage_error, {}, "'1.01' for --variance"},
      {{"frames", "--variance", "-0.5"}, ParseAction::usage_error, {}, "'-0.5' for --variance"},
      {{"frames", "--variance", "nan"}, ParseAction::usage_error, {}, "'nan' for --variance"},
      {{"frames", "--variance", "95%"}, ParseAction::usage_error, {}, "'95%' for --variance"},
      {{"frames", "--count", "3", "--variance", "0.9"},
       ParseAction::usage_error,
       {},
       "--count and --variance exclude each other"},
      {{"frames", "--palette", "rainbow"}, ParseAction::usage_error, {}, "'rainbow' for --palette"},
      {{"frames", "--out="}, ParseAction::usage_error, {}, "--out needs a folder name"},
      {{"frames", "--json=yes"}, ParseAction::usage_error, {}, "--json takes no value"},
      {{"frames", "--quiet=1"}, ParseAction::usage_error, {}, "--quiet takes no value"},
  };
  return cases;
}

TEST(parse_arguments_test, table) {
  for (const auto& c : parse_cases()) {
    std::string joined;
    // The brackets make an empty argument visible in a failure trace and show where each one ends.
    for (const auto& a : c.args) joined += "[" + a + "] ";
    SCOPED_TRACE(joined);
    const ParseOutcome got = parse_arguments(c.args);
    // A wrong action ends the whole table, not just this row, because ASSERT returns from the
    // test. A wrong field below is only reported and the loop goes on.
    ASSERT_EQ(got.action, c.action) << got.error;
    if (c.action == ParseAction::usage_error) {
      EXPECT_NE(got.error.find(c.error_part), std::string::npos) << got.error;
      // The options are not compared after a usage error, so nothing here fixes what they hold
      // then.
      continue;
    }
    if (c.action != ParseAction::run) continue;
    const CliOptions& e = c.expected;
    const CliOptions& o = got.options;
    // Compared field by field, so a failure names the field that is wrong.
    EXPECT_EQ(o.folder, e.folder);
    EXPECT_EQ(o.start, e.start);
    EXPECT_EQ(o.end, e.end);
    EXPECT_EQ(o.count, e.count);
    EXPECT_EQ(o.variance, e.variance);
    EXPECT_EQ(o.out, e.out);
    EXPECT_EQ(o.palette, e.palette);
    EXPECT_EQ(o.quiet, e.quiet);
    EXPECT_EQ(o.json, e.json);
    EXPECT_EQ(o.format, e.format);
    EXPECT_EQ(o.stretch, e.stretch);
    EXPECT_EQ(o.curves, e.curves);
    EXPECT_EQ(o.plot, e.plot);
    EXPECT_EQ(o.report_file, e.report_file);
    EXPECT_EQ(o.reconstruct, e.reconstruct);
    EXPECT_EQ(o.reconstruct_format, e.reconstruct_format);
    EXPECT_EQ(o.step, e.step);
    EXPECT_EQ(o.frames, e.frames);
    EXPECT_EQ(o.frames_text, e.frames_text);
    // No row names an option for bad_frames, order, pad or ties, so for these the check is that
    // parsing leaves them at the default, or at what set_like_library gives.
    EXPECT_EQ(o.bad_frames, e.bad_frames);
    EXPECT_EQ(o.order, e.order);
    EXPECT_EQ(o.pad, e.pad);
    EXPECT_EQ(o.normalise, e.normalise);
    EXPECT_EQ(o.roi, e.roi);
    EXPECT_EQ(o.mask, e.mask);
    EXPECT_EQ(o.ties, e.ties);
    EXPECT_EQ(o.bad_pixels, e.bad_pixels);
    EXPECT_EQ(o.bad_pixels_file, e.bad_pixels_file);
  }
}

// Without --end the pipeline must select exactly what end = number of listed files selects,
// for every start and folder size. Where that end would itself wrap the length (a start
// near -2^31), the default still selects every file instead of none.
TEST(default_end_test, selects_like_the_listed_count) {
  // A model of the selection that returns how many files are taken. The length is end - start, and
  // a negative start is moved to 0 without shortening it: start -5 and end 8 with 8 files give
  // length 13, s = 0 and a count of 8. Start 7 with end 8 gives length 1 and a count of 1.
  auto clamp_count = [](int32_t start, int32_t end, int64_t files) {
    // Subtracted in 64 bits, because 0 - (-2^31) is 2^31 and does not fit in int32_t.
    const int64_t length = int64_t{end} - start;
    // -1 cannot be a real count, as the result below is never negative, so a wrapping length stays
    // distinct from an empty selection.
    if (length > std::numeric_limits<int32_t>::max()) return int64_t{-1};  // would wrap
    const int64_t s = std::min<int64_t>(std::max<int64_t>(start, 0), files);
    return std::min<int64_t>(std::max<int64_t>(length, 0), files - s);
  };
  // The starts sit at the edges: the int32_t limits, both sides of 0 and both sides of 8, which is
  // also one of the folder sizes.
  const int32_t starts[] = {std::numeric_limits<int32_t>::min(), -5, -1, 0, 1, 7, 8, 9,
                            std::numeric_limits<int32_t>::max()};
  const int64_t sizes[] = {0, 1, 8, 100000};
  for (const int32_t start : starts) {
    for (const int64_t files : sizes) {
      SCOPED_TRACE(testing::Message() << "start " << start << ", " << files << " files");
      int64_t want = clamp_count(start, static_cast<int32_t>(files), files);
      // Only the lowest start gets here: with any of the sizes its length is 2^31 or more.
      if (want < 0) want = files;
      // default_end is given the start but not the number of files, so one end has to suit every
      // folder size. If it made the length wrap, the model would return -1 and the check would
      // fail, since want is never negative here.
      EXPECT_EQ(clamp_count(start, default_end(start), files), want);
    }
  }
}

// One CliOptions is changed step by step, so the checks depend on their order. r is taken from the
// defaults plus folder and start, and later changes to o do not reach it; g is taken after the
// second round of changes.
TEST(to_run_options_test, defaults_and_grey_ramp) {
  CliOptions o;
  o.folder = "frames";
  o.start = 3;
  const pca::RunOptions r = to_run_options(o);
  EXPECT_EQ(r.folder, "frames");
  EXPECT_EQ(r.components, kDefaultComponents);
  EXPECT_EQ(r.start, 3);
  // Options that were not given must arrive as empty or unset, not as some chosen value.
  EXPECT_TRUE(r.output_folder.empty());
  EXPECT_FALSE(r.palette_override.has_value());
  EXPECT_FALSE(r.variance_target.has_value());
  // The check is on unless something switches it off; the three command lines below each do so.
  EXPECT_TRUE(r.refuse_size_from_bad_frames);

  // Let through by its option and by --like-library; --list checks nothing.
  const std::vector<std::vector<std::string>> through = {
      {"frames", "--size-from-bad-frames"}, {"frames", "--like-library"}, {"frames", "--list"}};
  // args.back() is the option under test, so it serves as the label in a failure.
  for (const auto& args : through) {
    const ParseOutcome parsed = parse_arguments(args);
    ASSERT_EQ(parsed.action, ParseAction::run) << args.back();
    EXPECT_FALSE(to_run_options(parsed.options).refuse_size_from_bad_frames) << args.back();
  }
  // The whole message is compared here, where the table looks only for a part of it.
  EXPECT_EQ(parse_arguments(std::vector<std::string>{"frames", "--size-from-bad-frames=1"}).error,
            "option --size-from-bad-frames takes no value");
  // The tool's outputs: the library's images with the percentile stretch, and the curves.
  const pca::OutputPlan tool{
      pca::ImageFormat::bmp24,        {pca::StretchKind::percentile, 0.5}, true, false, 0,
      pca::ReconstructFormat::float32};
  // Compares the output settings as a whole. 0.5 is the same percentile that the help test looks
  // for.
  EXPECT_EQ(r.output, tool);
  EXPECT_FALSE(r.frame_list.has_value());
  EXPECT_EQ(r.step, 1);
  // Works on a copy, so o keeps the tool's defaults for the steps below.
  CliOptions like = o;
  set_like_library(like);
  // The expectation is a default OutputPlan, so changing the defaults of that type also changes
  // what --like-library has to produce.
  EXPECT_EQ(to_run_options(like).output, pca::OutputPlan{});
  EXPECT_EQ(r.normalise, pca::Normalise::none);
  EXPECT_FALSE(r.roi.has_value());
  EXPECT_FALSE(r.mask.has_value());  // the tool reads a mask file itself
  o.normalise = pca::Normalise::frame;
  o.roi = pca::Roi{1, 2, 3, 4};
  EXPECT_EQ(to_run_options(o).normalise, pca::Normalise::frame);
  EXPECT_EQ(to_run_options(o).roi, (pca::Roi{1, 2, 3, 4}));
  // Puts both fields back, so that g below reflects only the settings made next.
  o.normalise = pca::Normalise::none;
  o.roi.reset();

  o.end = 9;
  o.out = "pcs";
  o.palette = PaletteChoice::grey;
  o.variance = 0.5;
  const pca::RunOptions g = to_run_options(o);
  EXPECT_EQ(g.end, 9);
  EXPECT_EQ(g.output_folder, "pcs");
  EXPECT_EQ(g.variance_target, 0.5);
  // The two ASSERTs guard the lines below, which dereference the optional and index up to 255.
  ASSERT_TRUE(g.palette_override.has_value());
  ASSERT_EQ(g.palette_override->size(), 256u);
  EXPECT_EQ((*g.palette_override)[0], 0x000000u);
  // The entries checked follow i * 0x010101, the same value in each of the three colour bytes: 1
  // gives 0x010101 and 255 gives 0xFFFFFF.
  EXPECT_EQ((*g.palette_override)[1], 0x010101u);
  EXPECT_EQ((*g.palette_override)[255], 0xFFFFFFu);
}

// Leaving files out of the listing keeps a frame list on the same other files.
TEST(without_positions_test, drops_the_removed_and_moves_the_later_ones_down) {
  using R = pca::PositionRange;
  // Ranges include both ends. removed uses the numbering from before the removal and is in rising
  // order in every row.
  struct Case {
    std::vector<R> ranges;
    std::vector<int32_t> removed;
    std::vector<R> expected;
  };
  // A kept position moves down by the number of removed ones before it. In the row with three
  // ranges, 2-4 has one removal before it and becomes 1-3, 7 disappears, and 11 splits 10-12: 10
  // moves down by two to 8 and 12 by three to 9. A range whose positions are all removed vanishes.
  // The last row removes the int32_t maximum, where the position after it cannot be formed in 32
  // bits.
  const Case cases[] = {
      {{{0, 9}}, {}, {{0, 9}}},
      {{{0, 9}}, {3}, {{0, 2}, {3, 8}}},
      {{{0, 9}}, {0, 9}, {{0, 7}}},
      {{{2, 4}, {7, 7}, {10, 12}}, {1, 7, 11}, {{1, 3}, {8, 8}, {9, 9}}},
      {{{5, 5}}, {5}, {}},
      {{{3, 4}}, {0, 1, 2}, {{0, 1}}},
      {{{0, 2147483647}}, {2147483647}, {{0, 2147483646}}},
  };
  for (const Case& c : cases) {
    const std::vector<R> got = without_positions(c.ranges, c.removed);
    // The pieces must also match as pieces: 0-2 and 3-8 touch after the removal of 3 but are
    // expected as two ranges, not as 0-8.
    EXPECT_EQ(got, c.expected);
  }
}

// Entries are searched as plain substrings. That is why one reads "--reconstruct K": the bare name
// would also be found inside "--reconstruct-format". Others carry a value or operand, so the help
// must name those as well.
TEST(help_text_test, names_every_option) {
  const std::string h = help_text();
  for (const char* opt : {"--start",
                          "--end",
                          "--count",
                          "--variance",
                          "--out",
                          "--palette",
                          "--quiet",
                          "--json",
                          "--help",
                          "--version",
                          "--format bmp8",
                          "--format tiff-float",
                          "--format npy",
                          "--format png",
                          "--stretch",
                          "percentile:0.5",
                          "--no-curves",
                          "--plot",
                          "--bad-pixels warn",
                          "--bad-pixels mask",
                          "--report",
                          "--reconstruct K",
                          "--reconstruct-format",
                          "--step",
                          "--frames",
                          "--size-from-bad-frames",
                          "--normalise pixel",
                          "--normalise frame",
                          "--roi X,Y,W,H",
                          "--mask FILE"}) {
    EXPECT_NE(h.find(opt), std::string::npos) << opt;
  }
  // rfind with position 0 can match only at the very start, so this is a prefix test; what follows
  // the name is left open.
  EXPECT_EQ(version_text().rfind("pcaframes ", 0), 0u);
}

}  // namespace
}  // namespace pcaframes
