#include "output/stretch.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <type_traits>

#include "common/parallel.h"
#include "output/level_rules.h"

namespace pca {
namespace {

template <class T>
void minmax_levels(std::span<const T> values, std::span<uint8_t> levels) {
  detail::ValueRange range;
  for (const double x : values) range.add(x);
  const double origin = range.origin();
  const double span = range.span();
  for (std::size_t k = 0; k < values.size(); ++k) {
    levels[k] = detail::stretch_level(values[k], origin, span);
  }
}

// The values at p and 100 - p percent, from one copy of the non-NaN values.
struct Tails {
  // NaN stays here when there is no value to rank, and the callers' negated comparisons then
  // choose their fallback.
  double low = std::numeric_limits<double>::quiet_NaN();
  double high = std::numeric_limits<double>::quiet_NaN();
};

// Needs a non-empty v without NaN: the size minus one would wrap, and NaN breaks the ordering
// nth_element relies on. Reorders v. For 10, 20, 30, 40, 50 and p = 10 the rank is 0.4, so the
// result is 10 + 0.4 * (20 - 10) = 14.
double order_statistic_at(std::vector<double>& v, double p) {
  const double rank = p / 100.0 * static_cast<double>(v.size() - 1);
  const auto below = static_cast<std::size_t>(std::floor(rank));
  const double frac = rank - static_cast<double>(below);
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(below), v.end());
  const double a = v[below];
  if (frac == 0.0 || below + 1 >= v.size()) return a;
  // After nth_element nothing behind position below is smaller than a, so the minimum of that part
  // is the next order statistic and no second selection is needed.
  const double b = *std::min_element(v.begin() + static_cast<std::ptrdiff_t>(below) + 1, v.end());
  // Equal neighbours return early, because two equal infinities would otherwise subtract to NaN.
  return a == b ? a : a + frac * (b - a);
}

// Doubles as unsigned integers in the same order (NaN left out by the callers).
uint64_t order_key(double x) {
  uint64_t bits = 0;
  std::memcpy(&bits, &x, sizeof bits);
  constexpr uint64_t kSign = uint64_t{1} << 63;
  return (bits & kSign) != 0 ? ~bits : bits | kSign;
}

// Values per piece of the parallel passes.
constexpr std::size_t kPiece = std::size_t{1} << 16;

std::size_t piece_count(std::size_t n) { return (n + kPiece - 1) / kPiece; }

double key_value(uint64_t key) {
  constexpr uint64_t kSign = uint64_t{1} << 63;
  const uint64_t bits = (key & kSign) != 0 ? key & ~kSign : ~key;
  double x = 0.0;
  std::memcpy(&x, &bits, sizeof x);
  return x;
}

// Where in the i-th run of `step` values its sampled value lies: a mix of i's bits. A value
// at the same place of every run would sample only some columns of an image whose rows are
// a multiple of `step` long, and an image with columns unlike the others then brackets its
// ranks wrongly (found the slow way).
std::size_t offset_in_step(std::size_t i, std::size_t step) {
  uint64_t z = (static_cast<uint64_t>(i) + 1) * 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  z ^= z >> 31;
  return static_cast<std::size_t>(z % step);
}

// The same order statistics for many values, mostly in one pass: a sample of the values,
// one from each run of as many values, brackets the lowest two ranks and the highest two (in the
// values' key order, the order the histogram's bins keep), one pass counts the values, copies those
// inside each bracket and counts those below it. False (nothing found) for few values, or when a
// rank falls outside its bracket; `out` then is to be found the other way.
template <class T, class RanksFor>
bool bracketed_statistics(std::span<const T> values, RanksFor ranks_for, unsigned threads,
                          std::vector<double>& out) {
  constexpr std::size_t kSample = std::size_t{1} << 16;
  if (values.size() < 16 * kSample) return false;
  const std::size_t step = values.size() / kSample;
  // Each sampled value lies on a cache line of its own: they are fetched on the threads.
  const std::size_t looked = (values.size() + step - 1) / step;
  const std::size_t final_index = values.size() - 1;
  std::vector<double> picked(looked);
  constexpr std::size_t kPicks = 16384;  // a few threads: the work is short
  const std::size_t pick_pieces = (looked + kPicks - 1) / kPicks;
  detail::run_parallel(
      pick_pieces, detail::worker_threads(threads, pick_pieces), [&](std::size_t p, unsigned) {
        const std::size_t end = std::min(looked, (p + 1) * kPicks);
        for (std::size_t i = p * kPicks; i < end; ++i) {
          picked[i] = values[std::min(final_index, i * step + offset_in_step(i, step))];
        }
      });
  std::vector<uint64_t> sample;
  sample.reserve(looked);
  for (const double x : picked) {
    if (!std::isnan(x)) sample.push_back(order_key(x));
  }
  if (sample.size() < kSample / 2) return false;
  // The ranks for the estimated count, placed in the sample with a margin of six standard
  // deviations of where a sample's order statistic at that share falls (sqrt(s f (1 - f))):
  // narrow in the tails, so that few values are copied and ordered.
  const auto s = static_cast<double>(sample.size());
  const auto estimate = static_cast<std::size_t>(s / static_cast<double>(looked) *
                                                 static_cast<double>(values.size()));
  const std::vector<std::size_t> guess = ranks_for(std::max<std::size_t>(estimate, 1));
  if (guess.size() != 4) return false;
  struct Bracket {
    uint64_t lo = 0, hi = 0;
  };
  std::array<Bracket, 2> brackets;
  std::array<std::size_t, 4> ends{};  // the sample ranks of each bracket's ends
  for (std::size_t b = 0; b < 2; ++b) {
    const double first = static_cast<double>(guess[2 * b]) / static_cast<double>(estimate) * s;
    const double last = static_cast<double>(guess[2 * b + 1]) / static_cast<double>(estimate) * s;
    const double f = std::clamp(first / s, 0.0, 1.0);
    const double margin = 6.0 * std::sqrt(s * std::max(f * (1.0 - f), 1e-4)) + 32.0;
    ends[2 * b] = static_cast<std::size_t>(std::max(0.0, first - margin));
    ends[2 * b + 1] = static_cast<std::size_t>(std::min(s - 1.0, last + margin));
  }
  // The four order statistics of the sample, in ascending order of their ranks: each one
  // selected among the values above the one before.
  std::array<std::size_t, 4> ascending = ends;
  std::sort(ascending.begin(), ascending.end());
  std::size_t from = 0;
  for (const std::size_t k : ascending) {
    if (k < from) continue;  // the same rank again
    std::nth_element(sample.begin() + static_cast<std::ptrdiff_t>(from),
                     sample.begin() + static_cast<std::ptrdiff_t>(k), sample.end());
    from = k + 1;
  }
  for (std::size_t b = 0; b < 2; ++b) {
    brackets[b].lo = sample[ends[2 * b]];
    brackets[b].hi = sample[ends[2 * b + 1]];
  }
  const std::size_t pieces = piece_count(values.size());
  const unsigned workers = std::max(1u, detail::worker_threads(threads, pieces));
  struct Part {
    std::size_t numbers = 0;
    std::array<std::size_t, 2> under{};
    std::array<std::vector<uint64_t>, 2> inside;
  };
  std::vector<Part> parts(workers);
  detail::run_parallel(pieces, workers, [&](std::size_t p, unsigned w) {
    Part& part = parts[w];
    const std::size_t end = std::min(values.size(), (p + 1) * kPiece);
    for (std::size_t i = p * kPiece; i < end; ++i) {
      const double x = values[i];
      if (std::isnan(x)) continue;
      ++part.numbers;
      const uint64_t key = order_key(x);
      for (std::size_t b = 0; b < 2; ++b) {
        if (key < brackets[b].lo) {
          ++part.under[b];
        } else if (key <= brackets[b].hi) {
          part.inside[b].push_back(key);
        }
      }
    }
  });
  std::size_t n = 0;
  std::array<std::size_t, 2> under{};
  std::array<std::vector<uint64_t>, 2> inside;
  for (Part& part : parts) {
    n += part.numbers;
    for (std::size_t b = 0; b < 2; ++b) {
      under[b] += part.under[b];
      inside[b].insert(inside[b].end(), part.inside[b].begin(), part.inside[b].end());
    }
  }
  const std::vector<std::size_t> ranks = ranks_for(n);
  if (ranks.size() != 4) return false;
  out.assign(4, 0.0);
  for (std::size_t r = 0; r < 4; ++r) {
    const std::size_t b = r / 2;
    if (ranks[r] < under[b] || ranks[r] >= under[b] + inside[b].size()) return false;
  }
  for (std::size_t r = 0; r < 4; ++r) {
    std::vector<uint64_t>& keys = inside[r / 2];
    const auto at = keys.begin() + static_cast<std::ptrdiff_t>(ranks[r] - under[r / 2]);
    std::nth_element(keys.begin(), at, keys.end());
    out[r] = key_value(*at);
  }
  return true;
}

// The order statistics at the ranks asked for (each below the count of non-NaN values) of
// the non-NaN values, found in one pass: a histogram of the values' leading key bits finds
// the bins that hold the ranks, and only the values of those bins are copied and ordered.
// The same values as ordering all of them, on any number of threads (each counts and copies
// pieces of the values; a bin's values are ordered whatever order they were copied in).
// The ranks are ranks_for(n), n the number of non-NaN values, which the histogram counts.
template <class T, class RanksFor>
std::vector<double> order_statistics(std::span<const T> values, RanksFor ranks_for,
                                     unsigned threads) {
  constexpr int kShift = 48;
  constexpr std::size_t kBins = std::size_t{1} << (64 - kShift);
  const std::size_t pieces = piece_count(values.size());
  const unsigned workers = std::max(1u, detail::worker_threads(threads, pieces));
  // Each worker's counts, made (and first touched) by the worker itself.
  std::vector<std::vector<std::size_t>> counts(workers);
  detail::run_parallel(pieces, workers, [&](std::size_t p, unsigned w) {
    std::vector<std::size_t>& c = counts[w];
    if (c.empty()) c.assign(kBins, 0);
    const std::size_t end = std::min(values.size(), (p + 1) * kPiece);
    for (std::size_t i = p * kPiece; i < end; ++i) {
      const double x = values[i];
      if (!std::isnan(x)) ++c[order_key(x) >> kShift];
    }
  });
  std::vector<std::size_t> count(kBins, 0);
  for (const std::vector<std::size_t>& c : counts) {
    if (c.empty()) continue;  // a worker that took no piece
    for (std::size_t b = 0; b < kBins; ++b) count[b] += c[b];
  }
  std::size_t n = 0;
  for (const std::size_t c : count) n += c;
  const std::vector<std::size_t> ranks = ranks_for(n);
  // The bin of each rank and the number of values in the bins before it.
  std::vector<std::size_t> bin(ranks.size()), before(ranks.size());
  // The wanted bins, each once, and where each is among them.
  std::vector<std::size_t> wanted;
  std::vector<std::size_t> slot(ranks.size());
  for (std::size_t r = 0; r < ranks.size(); ++r) {
    std::size_t seen = 0, b = 0;
    while (b + 1 < kBins && seen + count[b] <= ranks[r]) seen += count[b++];
    bin[r] = b;
    before[r] = seen;
    const auto it = std::find(wanted.begin(), wanted.end(), b);
    slot[r] = static_cast<std::size_t>(it - wanted.begin());
    if (it == wanted.end()) wanted.push_back(b);
  }
  // The values of the wanted bins, each worker's copies apart.
  std::vector<std::vector<std::vector<double>>> parts(
      workers, std::vector<std::vector<double>>(wanted.size()));
  detail::run_parallel(pieces, workers, [&](std::size_t p, unsigned w) {
    const std::size_t end = std::min(values.size(), (p + 1) * kPiece);
    for (std::size_t i = p * kPiece; i < end; ++i) {
      const double x = values[i];
      if (std::isnan(x)) continue;
      const std::size_t b = order_key(x) >> kShift;
      for (std::size_t k = 0; k < wanted.size(); ++k) {
        if (wanted[k] == b) parts[w][k].push_back(x);
      }
    }
  });
  std::vector<std::vector<double>> picked(wanted.size());
  for (std::size_t k = 0; k < wanted.size(); ++k) {
    picked[k].reserve(count[wanted[k]]);
    for (std::size_t w = 0; w < workers; ++w) {
      picked[k].insert(picked[k].end(), parts[w][k].begin(), parts[w][k].end());
    }
  }
  std::vector<double> out(ranks.size());
  for (std::size_t r = 0; r < ranks.size(); ++r) {
    std::vector<double>& v = picked[slot[r]];
    const auto at = v.begin() + static_cast<std::ptrdiff_t>(ranks[r] - before[r]);
    std::nth_element(v.begin(), at, v.end());
    out[r] = *at;
  }
  return out;
}

// level(k) for every value, written by pieces on the threads.
template <class Level>
void levels_by_pieces(std::span<uint8_t> levels, unsigned threads, Level level) {
  const std::size_t n = levels.size();
  const std::size_t pieces = piece_count(n);
  detail::run_parallel(pieces, detail::worker_threads(threads, pieces),
                       [&](std::size_t p, unsigned) {
                         const std::size_t end = std::min(n, (p + 1) * kPiece);
                         for (std::size_t k = p * kPiece; k < end; ++k) levels[k] = level(k);
                       });
}

// The value at percent p of the non-NaN values (n of them, n > 0), interpolated as
// order_statistic_at does, from the order statistics at the ranks percentile_ranks gives.
struct PercentileRank {
  std::size_t below = 0;
  double frac = 0.0;
};

PercentileRank percentile_rank(std::size_t n, double p) {
  const double rank = p / 100.0 * static_cast<double>(n - 1);
  const auto below = static_cast<std::size_t>(std::floor(rank));
  return {below, rank - static_cast<double>(below)};
}

double interpolated(double a, double b, const PercentileRank& r, std::size_t n) {
  if (r.frac == 0.0 || r.below + 1 >= n) return a;
  return a == b ? a : a + r.frac * (b - a);
}

template <class T>
Tails tails_of(std::span<const T> values, double p, unsigned threads) {
  std::size_t n = 0;
  PercentileRank low, high;
  auto ranks_for = [&](std::size_t count) {
    n = count;
    if (n == 0) return std::vector<std::size_t>{};
    low = percentile_rank(n, p);
    high = percentile_rank(n, 100.0 - p);
    return std::vector<std::size_t>{low.below, std::min(low.below + 1, n - 1), high.below,
                                    std::min(high.below + 1, n - 1)};
  };
  std::vector<double> v;
  if (!bracketed_statistics(values, ranks_for, threads, v)) {
    v = order_statistics(values, ranks_for, threads);
  }
  Tails t;
  if (n == 0) return t;
  t.low = interpolated(v[0], v[1], low, n);
  t.high = interpolated(v[2], v[3], high, n);
  return t;
}

// stretch_level(x[k], low, range) into out[k] for k < m, four values at a time: the same
// three steps, each rounded to double, and the same rounding to a level (half to even, 0 for
// NaN and below, 255 at and above the top).
template <class T>
__attribute__((target("avx2"))) void stretch_block_avx2(const T* x, std::size_t m, double low,
                                                        double range, uint8_t* out) {
  const __m256d lo = _mm256_set1_pd(low), r = _mm256_set1_pd(range),
                top = _mm256_set1_pd(detail::kTopLevel), zero = _mm256_setzero_pd();
  std::size_t k = 0;
  for (; k + 4 <= m; k += 4) {
    __m256d v;
    if constexpr (std::is_same_v<T, float>) {
      v = _mm256_cvtps_pd(_mm_loadu_ps(x + k));
    } else {
      v = _mm256_loadu_pd(x + k);
    }
    v = _mm256_sub_pd(v, lo);
    v = _mm256_div_pd(v, r);
    v = _mm256_mul_pd(v, top);
    const __m256d positive = _mm256_cmp_pd(v, zero, _CMP_GT_OQ);
    __m256d level = _mm256_round_pd(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    level = _mm256_and_pd(_mm256_min_pd(level, top), positive);
    const __m128i i32 = _mm256_cvtpd_epi32(level);
    const __m128i u8 = _mm_packus_epi16(_mm_packus_epi32(i32, i32), _mm_setzero_si128());
    const auto four = static_cast<uint32_t>(_mm_cvtsi128_si32(u8));
    std::memcpy(out + k, &four, 4);
  }
  for (; k < m; ++k) out[k] = detail::stretch_level(x[k], low, range);
}

template <class T>
void percentile_levels(std::span<const T> values, double p, unsigned threads,
                       std::span<uint8_t> levels) {
  const Tails t = tails_of(values, p, threads);
  const double range = t.high - t.low;
  if (!(range > 0.0) || !std::isfinite(range)) {
    minmax_levels(values, levels);
    return;
  }
  const std::size_t pieces = piece_count(values.size());
  const bool wide = __builtin_cpu_supports("avx2");
  detail::run_parallel(
      pieces, detail::worker_threads(threads, pieces), [&](std::size_t i, unsigned) {
        const std::size_t k0 = i * kPiece, m = std::min(values.size() - k0, kPiece);
        if (wide) {
          stretch_block_avx2(values.data() + k0, m, t.low, range, levels.data() + k0);
          return;
        }
        for (std::size_t k = k0; k < k0 + m; ++k) {
          levels[k] = detail::stretch_level(values[k], t.low, range);
        }
      });
}

template <class T>
void symmetric_levels(std::span<const T> values, double p, unsigned threads,
                      std::span<uint8_t> levels) {
  const Tails t = tails_of(values, p, threads);
  double s = std::max(std::fabs(t.low), std::fabs(t.high));
  if (!(s > 0.0) || !std::isfinite(s)) {
    s = 0.0;
    for (const double x : values) {
      if (std::isfinite(x)) s = std::max(s, std::fabs(x));
    }
  }
  constexpr double kHalf = detail::kTopLevel / 2.0;
  levels_by_pieces(levels, threads, [&](std::size_t k) -> uint8_t {
    const double x = values[k];
    if (!(s > 0.0)) return std::isnan(x) ? 0 : 128;
    return detail::to_level((x / s + 1.0) * kHalf);
  });
}

}  // namespace

ParseResult<Stretch> parse_stretch(std::string_view text) {
  const std::size_t colon = text.find(':');
  // Without a colon the position is npos, and substr then takes the whole text.
  const std::string_view name = text.substr(0, colon);
  auto reject = [&text](const std::string& why) {
    return ParseResult<Stretch>::reject("stretch \"" + std::string(text) + "\": " + why);
  };
  Stretch s;
  if (name == "minmax") {
    if (colon != std::string_view::npos) return reject("minmax takes no percentage");
    s.kind = StretchKind::minmax;
    // A fixed percentage makes this equal to any other parsed minmax, as the comparison includes
    // percent.
    s.percent = 0.0;
    return ParseResult<Stretch>::accept(s);
  }
  if (name == "percentile") {
    s.kind = StretchKind::percentile;
  } else if (name == "symmetric") {
    s.kind = StretchKind::symmetric;
  } else {
    return reject("expected minmax, percentile[:P] or symmetric[:P]");
  }
  if (colon == std::string_view::npos) return ParseResult<Stretch>::accept(s);
  const std::string_view number = text.substr(colon + 1);
  double p = 0.0;
  const char* first = number.data();
  const char* last = number.data() + number.size();
  const auto [ptr, ec] = std::from_chars(first, last, p, std::chars_format::fixed);
  // from_chars stops at the first character it cannot use, so ptr != last refuses trailing text,
  // including the exponent in "1e1". The negated range test refuses NaN.
  if (number.empty() || ec != std::errc() || ptr != last || !(p >= 0.0 && p < 50.0)) {
    return reject("the percentage must be a number from 0 to below 50");
  }
  s.percent = p;
  return ParseResult<Stretch>::accept(s);
}

std::string stretch_name(const Stretch& stretch) {
  // No percentage is printed, because parse_stretch refuses one after minmax.
  if (stretch.kind == StretchKind::minmax) return "minmax";
  char buffer[64];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, stretch.percent);
  const std::string number = ec == std::errc() ? std::string(buffer, end) : "0.5";
  return (stretch.kind == StretchKind::percentile ? "percentile:" : "symmetric:") + number;
}

double percentile_value(std::span<const double> values, double p) {
  std::vector<double> v;
  for (const double x : values) {
    if (!std::isnan(x)) v.push_back(x);
  }
  if (v.empty()) return std::numeric_limits<double>::quiet_NaN();
  // Clamping keeps the rank within the vector: p = 120 gives the largest value.
  return order_statistic_at(v, std::clamp(p, 0.0, 100.0));
}

namespace {

template <class T>
void levels_of(std::span<const T> values, const Stretch& stretch, unsigned threads,
               std::span<uint8_t> levels) {
  switch (stretch.kind) {
    case StretchKind::percentile:
      percentile_levels(values, stretch.percent, threads, levels);
      return;
    case StretchKind::symmetric:
      symmetric_levels(values, stretch.percent, threads, levels);
      return;
    case StretchKind::minmax:
      break;
  }
  minmax_levels(values, levels);
}

template <class T>
std::vector<uint8_t> levels_of(std::span<const T> values, const Stretch& stretch,
                               unsigned threads) {
  std::vector<uint8_t> levels(values.size());
  levels_of(values, stretch, threads, std::span<uint8_t>(levels));
  return levels;
}

}  // namespace

std::vector<uint8_t> stretch_levels(std::span<const double> values, const Stretch& stretch,
                                    unsigned threads) {
  return levels_of(values, stretch, threads);
}

// Each float is widened where it is read: the same levels as for the widened values.
std::vector<uint8_t> stretch_levels(std::span<const float> values, const Stretch& stretch,
                                    unsigned threads) {
  return levels_of(values, stretch, threads);
}

void stretch_levels_into(std::span<const float> values, const Stretch& stretch, unsigned threads,
                         std::span<uint8_t> levels) {
  if (levels.size() < values.size()) throw std::invalid_argument("stretch_levels_into: too few");
  levels_of(values, stretch, threads, levels.first(values.size()));
}

StretchRule::StretchRule(std::span<const float> values, const Stretch& stretch, unsigned threads) {
  const auto whole_range = [&] {
    detail::ValueRange range;
    for (const double x : values) range.add(x);
    low_ = range.origin();
    span_ = range.span();
  };
  switch (stretch.kind) {
    case StretchKind::percentile: {
      const Tails t = tails_of(values, stretch.percent, threads);
      const double range = t.high - t.low;
      if (!(range > 0.0) || !std::isfinite(range)) {
        whole_range();
        return;
      }
      low_ = t.low;
      span_ = range;
      form_ = Form::clipped_range;
      return;
    }
    case StretchKind::symmetric: {
      form_ = Form::symmetric;
      const Tails t = tails_of(values, stretch.percent, threads);
      double s = std::max(std::fabs(t.low), std::fabs(t.high));
      if (!(s > 0.0) || !std::isfinite(s)) {
        s = 0.0;
        for (const double x : values) {
          if (std::isfinite(x)) s = std::max(s, std::fabs(x));
        }
      }
      scale_ = s;
      return;
    }
    case StretchKind::minmax:
      break;
  }
  whole_range();
}

void StretchRule::levels(std::span<const float> values, uint8_t* levels) const {
  if (form_ == Form::symmetric) {
    constexpr double kHalf = detail::kTopLevel / 2.0;
    for (std::size_t k = 0; k < values.size(); ++k) {
      const double x = values[k];
      levels[k] = !(scale_ > 0.0) ? (std::isnan(x) ? 0 : 128)
                                  : detail::to_level((x / scale_ + 1.0) * kHalf);
    }
    return;
  }
  if (form_ == Form::clipped_range && __builtin_cpu_supports("avx2")) {
    stretch_block_avx2(values.data(), values.size(), low_, span_, levels);
    return;
  }
  for (std::size_t k = 0; k < values.size(); ++k) {
    levels[k] = detail::stretch_level(values[k], low_, span_);
  }
}

}  // namespace pca
