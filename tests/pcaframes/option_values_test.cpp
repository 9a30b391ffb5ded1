// The option texts of the job read into their types (and the positions they select).
#include "option_values.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace pca {
namespace {

// The match is exact: a capital, a plural or a trailing space is refused, and the message must
// list the accepted words.
TEST(preprocess_test, parse_normalise) {
  EXPECT_EQ(parse_normalise("none").value, Normalise::none);
  EXPECT_EQ(parse_normalise("pixel").value, Normalise::pixel);
  EXPECT_EQ(parse_normalise("frame").value, Normalise::frame);
  for (const char* bad : {"", "Pixel", "pixels", "frame "}) {
    const auto r = parse_normalise(bad);
    EXPECT_FALSE(r.ok()) << bad;
    EXPECT_NE(r.error.find("none, pixel or frame"), std::string::npos);
  }
}

// roi is compared only when ok is true, so refused rows leave it empty.
struct RoiCase {
  const char* text;
  bool ok;
  Roi roi;
};
// The numbers are unsigned 32-bit: 4294967295 passes and 4294967296 does not. Signs, spaces, a
// zero third number and any count other than four are refused too.
constexpr RoiCase kRoiCases[] = {
    {"1,2,3,4", true, {1, 2, 3, 4}},
    {"0,0,1,1", true, {0, 0, 1, 1}},
    {"4294967295,0,1,1", true, {4294967295u, 0, 1, 1}},
    {"1,2,0,4", false, {}},
    {"1,2,3", false, {}},
    {"1,2,3,4,5", false, {}},
    {"-1,2,3,4", false, {}},
    {"+1,2,3,4", false, {}},
    {"1, 2,3,4", false, {}},
    {"1,2,3,4294967296", false, {}},
    {"", false, {}},
    {"a,b,c,d", false, {}},
};

TEST(preprocess_test, parse_roi_table) {
  for (const auto& c : kRoiCases) {
    SCOPED_TRACE(c.text);
    const auto r = parse_roi(c.text);
    ASSERT_EQ(r.ok(), c.ok) << r.error;
    if (c.ok) {
      EXPECT_EQ(*r.value, c.roi);
    } else {
      // The message has to repeat the refused text.
      EXPECT_NE(r.error.find(c.text), std::string::npos);
    }
  }
}

TEST(preprocess_test, step) {
  EXPECT_EQ(*parse_step("1").value, 1);
  EXPECT_EQ(*parse_step("2147483647").value, 2147483647);
  for (const char* bad : {"0", "-2", "+2", "", "x", "2147483648", "1.5"}) {
    const auto r = parse_step(bad);
    EXPECT_FALSE(r.ok()) << bad;
    EXPECT_NE(r.error.find("from 1"), std::string::npos);
  }
  // The arguments are start, number of positions and step: ten positions from 3 end at 12, so a
  // step of 4 gives 3, 7 and 11, and 15 is outside.
  EXPECT_EQ(step_positions(3, 10, 4), (std::vector<int32_t>{3, 7, 11}));
  EXPECT_EQ(step_positions(0, 3, 1), (std::vector<int32_t>{0, 1, 2}));
  EXPECT_EQ(step_positions(5, 0, 2), std::vector<int32_t>{});
  // The next position would be 3147483640, which does not fit in int32_t, so the walk must end
  // without forming it in 32 bits.
  EXPECT_EQ(step_positions(2147483640, 7, 1000000000), std::vector<int32_t>{2147483640});
  // A step of 0 would never advance; it throws here, whereas parse_step reports it as an error.
  EXPECT_THROW(step_positions(0, 3, 0), std::invalid_argument);
}

struct FramesCase {
  const char* text;
  const char* error;  // a part of the message, or nullptr when accepted
  std::vector<PositionRange> ranges;
};

TEST(preprocess_test, parse_frames_table) {
  // Ranges include both ends, so 10-20 and 0-10 clash at 10, and a single number becomes a range
  // with equal ends. Accepted ranges come back in rising order whatever the order typed:
  // "150-199,0-1" gives 0-1 first.
  const FramesCase cases[] = {
      {"0-99,120,150-199", nullptr, {{0, 99}, {120, 120}, {150, 199}}},
      {"7", nullptr, {{7, 7}}},
      {"150-199,0-1", nullptr, {{0, 1}, {150, 199}}},
      {"0-2147483647", nullptr, {{0, 2147483647}}},
      {"5-5", nullptr, {{5, 5}}},
      {"", "empty item", {}},
      {"1,,2", "empty item", {}},
      {"1,", "empty item", {}},
      {"9-3", "runs backwards", {}},
      {"1,1", "position 1 is named twice", {}},
      {"0-5,3", "position 3 is named twice", {}},
      {"10-20,0-10", "position 10 is named twice", {}},
      {"-1", "is not a position", {}},
      {"+1", "is not a position", {}},
      {"1 ,2", "is not a position", {}},
      {"1-", "is not a position", {}},
      {"1-2-3", "is not a position", {}},
      {"2147483648", "is not a position", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = parse_frames(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(r.ok()) << r.error;
      EXPECT_EQ(*r.value, c.ranges);
    } else {
      EXPECT_FALSE(r.ok());
      EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
    }
  }
}

TEST(preprocess_test, listed_positions_stop_at_the_listing) {
  const auto r = parse_frames("0-2,5,8-2147483647");
  ASSERT_TRUE(r.ok());
  // Positions count from 0, so with 10 files the range 8-2147483647 is cut to 8 and 9.
  EXPECT_EQ(listed_positions(*r.value, 10), (std::vector<int32_t>{0, 1, 2, 5, 8, 9}));
  EXPECT_EQ(listed_positions(*r.value, 0), std::vector<int32_t>{});
}

}  // namespace
}  // namespace pca
