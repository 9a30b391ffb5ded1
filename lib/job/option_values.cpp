/*
 * Reads the text of single job options into typed values, working on views of the caller's text.
 * Lists are first cut at their commas by split, and every number then passes through parse_digits,
 * which bounds it so that the later narrowing casts cannot lose anything. A refusal carries a
 * message that quotes the given text, ready to be shown to the user.
 */
#include "option_values.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace pca {
namespace {

std::string quoted(std::string_view s) {
  std::string q(1, '"');
  q.append(s);
  q += '"';
  return q;
}

// A decimal integer of digits only (no sign, no space), within 0 .. max.
std::optional<uint64_t> parse_digits(std::string_view text, uint64_t max) {
  // Nineteen digits at most keep the sum below from wrapping: 9999999999999999999 is still under
  // 2^64. Longer texts are refused even when the extra digits are leading zeros.
  if (text.empty() || text.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > max) return std::nullopt;
  return v;
}

// Gives one part more than there are separators, so empty parts survive for the callers to refuse:
// "1,,2" gives "1", "" and "2", and an empty text gives one empty part.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t begin = 0;
  for (;;) {
    const std::size_t end = text.find(separator, begin);
    parts.push_back(text.substr(begin, end == std::string_view::npos ? end : end - begin));
    if (end == std::string_view::npos) return parts;
    begin = end + 1;
  }
}

// Positions and steps are stored as int32_t, so this bound is what makes the casts below exact.
constexpr auto kMaxPosition = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());

}  // namespace

ParseResult<Normalise> parse_normalise(std::string_view text) {
  if (text == "none") return ParseResult<Normalise>::accept(Normalise::none);
  if (text == "pixel") return ParseResult<Normalise>::accept(Normalise::pixel);
  if (text == "frame") return ParseResult<Normalise>::accept(Normalise::frame);
  return ParseResult<Normalise>::reject("unknown normalisation " + quoted(text) +
                                        " (none, pixel or frame)");
}

ParseResult<Roi> parse_roi(std::string_view text) {
  const std::vector<std::string_view> parts = split(text, ',');
  auto reject = [&text](const std::string& why) {
    return ParseResult<Roi>::reject("region " + quoted(text) + ": " + why);
  };
  if (parts.size() != 4) return reject("expected X,Y,W,H (four integers separated by commas)");
  constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
  const char* names[] = {"X", "Y", "W", "H"};
  uint32_t v[4] = {};
  for (std::size_t k = 0; k < 4; ++k) {
    const auto n = parse_digits(parts[k], kMax);
    if (!n) return reject(std::string(names[k]) + " is not a non-negative integer");
    v[k] = static_cast<uint32_t>(*n);
  }
  if (v[2] == 0 || v[3] == 0) return reject("the width and height must be at least 1");
  return ParseResult<Roi>::accept(Roi{v[0], v[1], v[2], v[3]});
}

ParseResult<int32_t> parse_step(std::string_view text) {
  const auto n = parse_digits(text, kMaxPosition);
  if (!n || *n == 0) {
    return ParseResult<int32_t>::reject("step " + quoted(text) + ": expected an integer from 1");
  }
  return ParseResult<int32_t>::accept(static_cast<int32_t>(*n));
}

ParseResult<std::vector<PositionRange>> parse_frames(std::string_view text) {
  using Result = ParseResult<std::vector<PositionRange>>;
  auto reject = [&text](const std::string& why) {
    return Result::reject("frame list " + quoted(text) + ": " + why);
  };
  std::vector<PositionRange> ranges;
  for (const std::string_view item : split(text, ',')) {
    if (item.empty()) return reject("an empty item");
    const std::size_t dash = item.find('-');
    const std::string_view a = item.substr(0, dash);
    // A single position is a range of one: "7" becomes 7 to 7. Only the first dash splits, so
    // "1-2-3" leaves "2-3" as the end, which parse_digits refuses.
    const std::string_view b = dash == std::string_view::npos ? a : item.substr(dash + 1);
    const auto first = parse_digits(a, kMaxPosition);
    const auto last = parse_digits(b, kMaxPosition);
    if (!first || !last) {
      return reject(quoted(item) + " is not a position N or a range A-B of positions from 0");
    }
    if (*first > *last) return reject("the range " + quoted(item) + " runs backwards");
    ranges.push_back({static_cast<int32_t>(*first), static_cast<int32_t>(*last)});
  }
  std::sort(ranges.begin(), ranges.end(),
            [](const PositionRange& l, const PositionRange& r) { return l.first < r.first; });
  // Once sorted and free of overlap so far, a range can only clash with the one just before it.
  // For "0-9,5" the 5 is not above 9, so position 5 is refused.
  for (std::size_t k = 1; k < ranges.size(); ++k) {
    if (ranges[k].first <= ranges[k - 1].last) {
      return reject("position " + std::to_string(ranges[k].first) + " is named twice");
    }
  }
  return Result::accept(std::move(ranges));
}

}  // namespace pca
