// The series preparation (flash, cold frames, times), the option parsers of the methods and
// the defect contrast, on small series made here. The methods' values are checked against
// numpy in tests/python/test_methods.py.

#include "analysis/methods.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "analysis/defect_contrast.h"
#include "analysis/hos.h"
#include "analysis/ppt.h"
#include "analysis/series.h"
#include "analysis/tsr.h"

namespace pca {
namespace {

// Two pixels over `means.size()` frames: pixel 0 follows the means, pixel 1 is twice them.
SeriesSet two_pixels(const std::vector<double>& means) {
  // The values lie pixel after pixel, each pixel with its frames in time order: means {1, 2}
  // become 1, 2, 2, 4. The mean of a frame over both pixels is therefore 1.5 times its entry in
  // `means`.
  SeriesSet s;
  s.frames = means.size();
  s.pixels = 2;
  for (const double m : means) s.values.push_back(m);
  for (const double m : means) s.values.push_back(2 * m);
  return s;
}

// The last part follows one series through flash search, cold frames and times. Its frame means
// are 1.5, 3, 4.5, 45, 15 and 12, so the largest rise ends at frame 3 and frames 4 and 5 are kept.
TEST(methods_test, flash_is_the_largest_rise_and_the_analysis_starts_after_it) {
  EXPECT_EQ(find_flash(std::vector<double>{1, 2, 9, 5, 4}), std::optional<std::size_t>(2));
  // A fall is no flash; equal rises: the first.
  EXPECT_EQ(find_flash(std::vector<double>{9, 1, 3, 5}), std::optional<std::size_t>(2));
  // A single frame has no predecessor to rise from.
  EXPECT_EQ(find_flash(std::vector<double>{4}), std::nullopt);

  SeriesSet s = two_pixels({1, 2, 3, 30, 10, 8});
  TimingOptions o;
  o.flash_auto = true;
  o.subtract_cold = 2;  // frames 1 and 2: means 2 and 3 (pixel 1: 4 and 6)
  o.frame_rate = 4.0;
  const ParseResult<Timing> t = prepare_series(s, o);
  ASSERT_TRUE(t.ok()) << t.error;
  EXPECT_EQ(t.value->flash, std::optional<std::size_t>(3));
  EXPECT_EQ(t.value->first, 4u);
  EXPECT_EQ(s.frames, 2u);
  // prepare_series rewrites the series in place. Each pixel loses its own cold mean, 2.5 and 5: 10
  // - 2.5 = 7.5 and 8 - 2.5 = 5.5, then 20 - 5 = 15 and 16 - 5 = 11.
  EXPECT_EQ(s.values, (std::vector<double>{7.5, 5.5, 15, 11}));
  // Counted from frame 3 at 4 frames per second: 1 / 4 and 2 / 4.
  EXPECT_EQ(t.value->times, (std::vector<double>{0.25, 0.5}));
  EXPECT_TRUE(t.value->seconds);
  // The means still cover the frames that were cut, and hold the values before the cold mean is
  // taken off: (30 + 60) / 2 = 45.
  EXPECT_DOUBLE_EQ(t.value->frame_means[3], 45.0);
}

// Without a list the times are frame counts starting at 1, from the series start or from the
// flash. With a list and flash frame 1, the flash time 10.5 is subtracted, so 11.5 and 12 become 1
// and 1.5.
TEST(methods_test, times_count_from_the_flash) {
  struct Case {
    std::optional<std::size_t> flash;
    std::vector<double> times;
    std::vector<double> expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {}, {1, 2, 3, 4}},
      {1, {}, {1, 2}},
      {std::nullopt, {10, 10.5, 11.5, 12}, {10, 10.5, 11.5, 12}},
      {1, {10, 10.5, 11.5, 12}, {1, 1.5}},
  };
  for (const Case& c : cases) {
    // A flash cuts the series in place, so each case needs a fresh one.
    SeriesSet s = two_pixels({1, 5, 4, 3});
    TimingOptions o;
    o.flash_frame = c.flash;
    o.times = c.times;
    const ParseResult<Timing> t = prepare_series(s, o);
    ASSERT_TRUE(t.ok()) << t.error;
    EXPECT_EQ(t.value->times, c.expected);
    EXPECT_EQ(t.value->seconds, !c.times.empty());
  }
}

TEST(methods_test, settings_that_cannot_be_met_are_refused_by_name) {
  struct Case {
    TimingOptions options;
    const char* message;
  };
  std::vector<Case> cases(6);
  cases[0].options.flash_frame = 4;
  cases[0].message = "not among the 4 selected frames";
  cases[1].options.flash_frame = 1;
  cases[1].options.subtract_cold = 2;
  cases[1].message = "only 1 frames stand before";
  cases[2].options.subtract_cold = 1;
  cases[2].message = "needs --flash";
  cases[3].options.flash_frame = 3;
  cases[3].message = "no frame follows";
  cases[4].options.times = {1, 2, 3};
  cases[4].message = "3 times for 4 selected frames";
  cases[5].options.times = {1, 2, 2, 3};
  cases[5].message = "do not increase at line 3";
  for (const Case& c : cases) {
    SeriesSet s = two_pixels({1, 5, 4, 3});
    const ParseResult<Timing> t = prepare_series(s, c.options);
    ASSERT_FALSE(t.ok());
    EXPECT_NE(t.error.find(c.message), std::string::npos) << t.error;
  }
  // Five frames have frequency bins up to 5 / 2 rounded down, so bin 2 passes and bin 3 does not.
  const SeriesSet s = two_pixels({1, 5, 4, 3, 2});
  EXPECT_FALSE(pulsed_phase(s, {3}, 1.0).ok());
  EXPECT_TRUE(pulsed_phase(s, {2}, 1.0).ok());
  TsrOptions high;
  // A polynomial of degree 5 has six coefficients, more than five frames can determine.
  high.degree = 5;
  EXPECT_FALSE(signal_reconstruction(s, {1, 2, 3, 4, 5}, high).ok());
  high.degree = 2;
  EXPECT_FALSE(signal_reconstruction(s, {1, 2, 3, 4}, high).ok());  // one time per frame
  // The fit works on the logarithm of time, which has no value at 0.
  EXPECT_FALSE(signal_reconstruction(s, {1, 2, 0, 4, 5}, high).ok());
}

TEST(methods_test, parsers_of_bins_times_and_methods) {
  EXPECT_EQ(*parse_bins("1-5").value, (std::vector<std::size_t>{1, 2, 3, 4, 5}));
  // The result is sorted and holds each bin once, although 2 is asked for twice.
  EXPECT_EQ(*parse_bins("7,0,2-3,2").value, (std::vector<std::size_t>{0, 2, 3, 7}));
  for (const char* bad : {"", "5-2", "a", "1,", "-1", "1-99999999999"}) {
    EXPECT_FALSE(parse_bins(bad).ok()) << bad;
  }
  EXPECT_EQ(*parse_time_list("0.5,2").value, (std::vector<double>{0.5, 2}));
  // Zero is refused here, while parse_times below accepts 0.0 as the time of a frame.
  EXPECT_FALSE(parse_time_list("0,1").ok());
  EXPECT_FALSE(parse_time_list("1,x").ok());
  // One time per line; a header line, comments and blank lines skipped; the last of
  // several fields.
  EXPECT_EQ(*parse_times("frame,time\n0,0.00\n1, 0.02\r\n\n# note\n2\t0.04\n").value,
            (std::vector<double>{0.0, 0.02, 0.04}));
  EXPECT_EQ(*parse_times("1.5\n2.5").value, (std::vector<double>{1.5, 2.5}));
  // Text may stand as a header before the first value; after a value it is an error, reported with
  // its line counted from 1.
  const ParseResult<std::vector<double>> bad = parse_times("1\nx\n");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error.find("line 2"), std::string::npos);
  EXPECT_FALSE(parse_times("").ok());
  // Name and parser must agree in both directions, and the match is case-sensitive, as the refusal
  // of "PCA" shows.
  for (const Method m : {Method::pca, Method::ppt, Method::tsr, Method::hos}) {
    EXPECT_EQ(*parse_method(method_name(m)).value, m);
  }
  EXPECT_FALSE(parse_method("PCA").ok());
  for (const char* out :
       {"ppt_phase_1.tif", "ppt_amplitude_12.png", "tsr_d2_3.bmp", "tsr_frame_007.tif",
        "tsr_residual.tif", "hos_kurtosis.png", "hos.npy", "contrast.csv"}) {
    EXPECT_TRUE(is_method_output_name(out)) << out;
  }
  // A near miss must not count as an output: the number is missing or not numeric, the extension
  // is absent, or the name is that of an ordinary frame.
  for (const char* frame : {"ppt_phase.tif", "ppt_phase_x.tif", "tsr_frame_.tif", "frame_1.tif",
                            "hos_kurtosis", "tsr_d1_1"}) {
    EXPECT_FALSE(is_method_output_name(frame)) << frame;
  }
}

TEST(methods_test, one_cycle_has_its_phase_and_amplitude_in_its_bin) {
  // x_j = 3 cos(2 pi j / 8 - 0.7): bin 1 holds 3 * 8 / 2 = 12 at phase -0.7.
  SeriesSet s;
  // The constant 5 adds up to 5 * 8 = 40 in bin 0 and leaves the other bins alone, since the
  // cosine sums to zero over its full cycle.
  s.frames = 8;
  s.pixels = 1;
  for (int j = 0; j < 8; ++j) s.values.push_back(3 * std::cos(2 * M_PI * j / 8 - 0.7) + 5);
  const ParseResult<PptResult> r = pulsed_phase(s, {0, 1, 2}, 0.5);
  ASSERT_TRUE(r.ok());
  EXPECT_NEAR(r.value->amplitude[0][0], 40.0, 1e-12);
  EXPECT_NEAR(r.value->amplitude[1][0], 12.0, 1e-12);
  EXPECT_NEAR(r.value->phase[1][0], -0.7, 1e-12);
  EXPECT_NEAR(r.value->amplitude[2][0], 0.0, 1e-12);
  // The last argument is the time between frames: bin 1 lies at 1 / (8 * 0.5) = 0.25.
  EXPECT_EQ(r.value->frequencies, (std::vector<double>{0.0, 0.25, 0.5}));
}

TEST(methods_test, contrast_and_cnr_by_their_definitions_ranked_per_defect) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Positions 0-1 defect A, 2 defect B, 3-6 sound (one left out as NaN in image 0).
  const std::vector<std::vector<double>> images = {
      {5, 7, 2, 1, 3, 1, nan},  // sound {1,3,1}: mean 5/3, sd sqrt(8/9)
      {1, 1, 9, 0, 2, 0, 2},    // sound mean 1, sd 1
      {4, 4, 4, 4, 4, 4, 4},    // no spread: CNR NaN, ranked last
  };
  const std::vector<PixelArea> defects = {{"A", {0, 1}}, {"B", {2}}};
  const PixelArea sound{"sound", {3, 4, 5, 6}};
  // Entries run image by image, with the defects in order inside each image: e[0] is A in image 0,
  // e[1] is B in image 0, e[2] is A in image 1. Ranks compare the images for one defect, so A and
  // B each have their own 1 to 3.
  const std::vector<ContrastEntry> e = defect_contrast(images, defects, sound);
  ASSERT_EQ(e.size(), 6u);
  EXPECT_DOUBLE_EQ(e[0].contrast, 6.0 - 5.0 / 3.0);
  // A has mean (5 + 7) / 2 = 6. The spread divides by the number of sound values, not by one less:
  // (4/9 + 16/9 + 4/9) / 3 = 8/9.
  EXPECT_DOUBLE_EQ(e[0].cnr, (6.0 - 5.0 / 3.0) / std::sqrt(8.0 / 9.0));
  EXPECT_DOUBLE_EQ(e[2].contrast, 0.0);
  EXPECT_DOUBLE_EQ(e[3].cnr, 8.0);
  EXPECT_TRUE(std::isnan(e[4].cnr));
  // A: image 0 (4.6) before image 1 (0); B: image 1 (8) before image 0 (0.35).
  EXPECT_EQ(e[0].rank, 1u);
  EXPECT_EQ(e[2].rank, 2u);
  EXPECT_EQ(e[4].rank, 3u);
  EXPECT_EQ(e[3].rank, 1u);
  EXPECT_EQ(e[1].rank, 2u);
  EXPECT_EQ(e[5].rank, 3u);
  const std::vector<std::string> labels = {"c 1", "phase, bin 1", "flat"};
  const std::string csv = contrast_csv(e, labels, defects);
  EXPECT_EQ(csv.substr(0, csv.find('\n')),
            "image,defect,defect_mean,sound_mean,sound_sd,contrast,cnr,rank");
  // A label containing a comma must be quoted, or the row would gain a column.
  EXPECT_NE(csv.find("\"phase, bin 1\",B,9,1,1,8,8,1\n"), std::string::npos) << csv;
}

TEST(methods_test, mask_areas_are_the_connected_regions_in_row_order) {
  // 5 x 4, row 0 at the top:   . x . . x
  //                            . x x . x
  //                            . . . . .
  //                            x . . . .
  const std::vector<uint8_t> mask = {0, 1, 0, 0, 1, 0, 1, 1, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  // The callback turns (x, y) into the position to be stored, so the caller decides the pixel
  // order; here it is row by row.
  const auto areas = mask_areas(std::span<const uint8_t>(mask), 5, 4,
                                [](std::size_t x, std::size_t y) { return y * 5 + x; });
  ASSERT_EQ(areas.size(), 3u);
  EXPECT_EQ(areas[0].name, "defect 1");
  // Sorted first, so the test does not depend on the order in which a region is walked.
  std::vector<std::size_t> a = areas[0].positions;
  std::sort(a.begin(), a.end());
  EXPECT_EQ(a, (std::vector<std::size_t>{1, 6, 7}));
  EXPECT_EQ(areas[1].positions.size(), 2u);
  EXPECT_EQ(areas[2].positions, (std::vector<std::size_t>{15}));
}

TEST(methods_test, run_method_gives_labelled_images_per_method) {
  SeriesSet s;
  s.frames = 12;
  s.pixels = 3;
  for (std::size_t i = 0; i < 3; ++i) {
    for (int j = 0; j < 12; ++j)
      s.values.push_back(10.0 / std::sqrt(j + 1.0) + static_cast<double>(i));
  }
  MethodOptions o;
  o.method = Method::ppt;
  o.bins = {1, 2};
  const auto ppt = run_method(s, o);
  ASSERT_TRUE(ppt.ok()) << ppt.error;
  // Two bins give a phase and an amplitude image each. Bin 2 of 12 frames has frequency 2 / 12 =
  // 0.1667.
  ASSERT_EQ(ppt.value->images.size(), 4u);
  EXPECT_EQ(ppt.value->images[0].stem, "ppt_phase_1");
  EXPECT_EQ(ppt.value->images[3].label, "amplitude bin 2 (0.1667 per frame)");
  o.method = Method::tsr;
  o.tsr.degree = 3;
  o.tsr.at = {2, 4};
  const auto tsr = run_method(s, o);
  ASSERT_TRUE(tsr.ok()) << tsr.error;
  // Two derivatives at two times, plus the residual, make five. The first derivative comes for
  // every time before the second begins, so index 1 is time 4.
  ASSERT_EQ(tsr.value->images.size(), 5u);
  EXPECT_EQ(tsr.value->images[1].label, "first log-derivative at 4 frames");
  EXPECT_EQ(tsr.value->images[4].stem, "tsr_residual");
  // Pixel 0 is the power law t^-1/2 exactly.
  EXPECT_NEAR(tsr.value->images[0].values[0], -0.5, 1e-9);
  o.method = Method::hos;
  const auto hos = run_method(s, o);
  ASSERT_TRUE(hos.ok());
  EXPECT_EQ(hos.value->images[1].stem, "hos_kurtosis");
  // PCA has its own path and is refused by run_method.
  o.method = Method::pca;
  EXPECT_FALSE(run_method(s, o).ok());
}

}  // namespace
}  // namespace pca
