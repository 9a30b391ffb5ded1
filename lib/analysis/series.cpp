/*
 * Turns frame series and the user's timing options into analysis-ready input, and parses the text
 * forms of times and bins. The central step averages the pixels frame by frame, settles the flash
 * from an explicit index or from the largest rise of that average, then rewrites each series in
 * place without the frames up to the flash and with the cold mean taken off. The series therefore
 * change length, and the returned timing holds the offset that links them to the selected frames.
 * Two small converters accept a field only if all of it is a number, and the parsers reject the
 * whole input at the first bad field.
 */
#include "analysis/series.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>

namespace pca {
namespace {

std::optional<double> to_real(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  // std::from_chars takes no leading plus sign or blanks, so both are stripped first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  double v = 0.0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The end pointer check refuses trailing text such as "1.5s"; the finite check is needed because
  // from_chars also reads "inf" and "nan".
  if (ec != std::errc() || ptr != text.data() + text.size() || !std::isfinite(v)) {
    return std::nullopt;
  }
  return v;
}

// Nothing is trimmed here, so a blank inside a bin list makes it fail. A value too large for
// size_t is refused through ec.
std::optional<std::size_t> to_index(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::size_t v = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

std::string quoted(std::string_view s) {
  std::string q(1, '\'');
  q.append(s);
  q += '\'';
  return q;
}

}  // namespace

std::optional<std::size_t> find_flash(std::span<const double> frame_means) {
  if (frame_means.size() < 2) return std::nullopt;
  std::size_t best = 1;
  // The strict comparison keeps the earliest of equal rises. For means 1, 1, 5, 4 the rises are 0,
  // 4 and -1, giving frame 2. A frame is returned even if the means only fall.
  for (std::size_t j = 2; j < frame_means.size(); ++j) {
    if (frame_means[j] - frame_means[j - 1] > frame_means[best] - frame_means[best - 1]) best = j;
  }
  return best;
}

ParseResult<Timing> prepare_series(SeriesSet& series, const TimingOptions& options) {
  using Result = ParseResult<Timing>;
  Timing t;
  const std::size_t n = series.frames;
  t.frame_means.assign(n, 0.0);
  for (std::size_t i = 0; i < series.pixels; ++i) {
    const std::span<const double> s = series.series(i);
    for (std::size_t j = 0; j < n; ++j) t.frame_means[j] += s[j];
  }
  // With no pixels the means stay 0 instead of becoming 0/0.
  if (series.pixels > 0) {
    for (double& m : t.frame_means) m /= static_cast<double>(series.pixels);
  }
  if (!options.times.empty() && options.times.size() != n) {
    return Result::reject("the times file gives " + std::to_string(options.times.size()) +
                          " times for " + std::to_string(n) + " selected frames");
  }
  for (std::size_t j = 1; j < options.times.size(); ++j) {
    // Written as a negated comparison so that a NaN time is rejected too.
    if (!(options.times[j] > options.times[j - 1])) {
      return Result::reject("the times do not increase at line " + std::to_string(j + 1));
    }
  }
  // An explicit index wins over automatic detection when both are set.
  if (options.flash_frame) {
    if (*options.flash_frame >= n) {
      return Result::reject("the flash frame " + std::to_string(*options.flash_frame) +
                            " is not among the " + std::to_string(n) + " selected frames");
    }
    t.flash = options.flash_frame;
  } else if (options.flash_auto) {
    t.flash = find_flash(t.frame_means);
    if (!t.flash) return Result::reject("--flash auto needs at least 2 frames");
  }
  if (options.subtract_cold > 0) {
    if (!t.flash) return Result::reject("--subtract-cold needs --flash");
    if (options.subtract_cold > *t.flash) {
      return Result::reject("--subtract-cold " + std::to_string(options.subtract_cold) + ": only " +
                            std::to_string(*t.flash) + " frames stand before the flash frame " +
                            std::to_string(*t.flash));
    }
  }
  // The flash frame itself is dropped as well: a flash at 5 makes frame 6 the first analysed.
  // Every rejection comes no later than the next check, so a rejected call leaves the series
  // untouched.
  t.first = t.flash ? *t.flash + 1 : 0;
  if (t.first >= n) return Result::reject("no frame follows the flash frame");
  const std::size_t kept = n - t.first;
  t.cold_frames = options.subtract_cold;
  // With the flash at 5 and 3 cold frames, the mean covers frames 2, 3 and 4.
  const std::size_t cold_from = t.flash ? *t.flash - t.cold_frames : 0;
  for (std::size_t i = 0; i < series.pixels; ++i) {
    double* s = series.values.data() + i * n;
    double cold = 0.0;
    for (std::size_t j = 0; j < t.cold_frames; ++j) cold += s[cold_from + j];
    if (t.cold_frames > 0) cold /= static_cast<double>(t.cold_frames);
    // The analysed frames move to the front of the series, in place.
    double* out = series.values.data() + i * kept;
    // Ascending order matters: the write position i * kept + j is never beyond the read position i
    // * n + first + j, so no sample is overwritten before it is read. The cold mean is already
    // complete by now.
    for (std::size_t j = 0; j < kept; ++j) out[j] = s[t.first + j] - cold;
  }
  series.values.resize(series.pixels * kept);
  // The stride of series(i) is this count, so it must change together with the compaction.
  series.frames = kept;

  t.times.resize(kept);
  if (!options.times.empty()) {
    t.seconds = true;
    // Without a flash the times are taken as they are: the times since the flash.
    const double origin = t.flash ? options.times[*t.flash] : 0.0;
    for (std::size_t j = 0; j < kept; ++j) t.times[j] = options.times[t.first + j] - origin;
  } else {
    t.seconds = options.frame_rate > 0.0;
    const double dt = t.seconds ? 1.0 / options.frame_rate : 1.0;
    // At 50 Hz the times run 0.02, 0.04 and so on; starting at j + 1 puts the first frame one
    // interval after the flash.
    for (std::size_t j = 0; j < kept; ++j) t.times[j] = static_cast<double>(j + 1) * dt;
  }
  return Result::accept(std::move(t));
}

ParseResult<std::vector<double>> parse_times(std::string_view text) {
  using Result = ParseResult<std::vector<double>>;
  std::vector<double> times;
  std::size_t line_no = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    // Comments and blank lines count too, so the number in a message matches the file.
    ++line_no;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    const std::size_t sep = line.find_first_of(",; \t");
    std::string_view field = line;
    if (sep != std::string_view::npos) {
      std::string_view rest = line.substr(sep + 1);
      while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
      // "12, 0.48" yields 0.48, while a lone number followed by a separator blank keeps the whole
      // line, which to_real trims.
      if (!rest.empty()) field = rest;
    }
    const std::optional<double> v = to_real(field);
    if (!v) {
      // A header line first is allowed.
      if (times.empty() && line_no == 1) continue;
      return Result::reject("line " + std::to_string(line_no) + " of the times file, " +
                            quoted(line) + ", is no time");
    }
    times.push_back(*v);
  }
  if (times.empty()) return Result::reject("the times file holds no time");
  return Result::accept(std::move(times));
}

ParseResult<std::vector<std::size_t>> parse_bins(std::string_view text) {
  using Result = ParseResult<std::vector<std::size_t>>;
  std::vector<std::size_t> bins;
  std::string_view rest = text;
  constexpr std::size_t kMaxBins = 1u << 20;
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    const std::size_t dash = item.find('-');
    const std::optional<std::size_t> a = to_index(item.substr(0, dash));
    const std::optional<std::size_t> b =
        dash == std::string_view::npos ? a : to_index(item.substr(dash + 1));
    // The order test comes before the subtraction, which would wrap for a reversed range. One
    // range adds at most 2^20 bins, and the size test counts duplicates, as they are removed only
    // after the loop.
    if (!a || !b || *b < *a || *b - *a >= kMaxBins || bins.size() > kMaxBins) {
      return Result::reject("bins " + quoted(text) +
                            ": expected bins from 0 as N, N-M or a comma list of them");
    }
    for (std::size_t k = *a; k <= *b; ++k) bins.push_back(k);
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  std::sort(bins.begin(), bins.end());
  bins.erase(std::unique(bins.begin(), bins.end()), bins.end());
  return Result::accept(std::move(bins));
}

ParseResult<std::vector<double>> parse_time_list(std::string_view text) {
  using Result = ParseResult<std::vector<double>>;
  std::vector<double> times;
  std::string_view rest = text;
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::optional<double> v = to_real(rest.substr(0, comma));
    // Unlike the bins, the times keep their given order and duplicates. An empty item, as after a
    // trailing comma, is rejected.
    if (!v || !(*v > 0.0)) {
      return Result::reject("times " + quoted(text) +
                            ": expected positive numbers, comma-separated");
    }
    times.push_back(*v);
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return Result::accept(std::move(times));
}

}  // namespace pca
