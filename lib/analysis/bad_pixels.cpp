#include "analysis/bad_pixels.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "common/parallel.h"

namespace pca {
namespace {

// A key for each value whose order as an unsigned integer is the values' order (NaN apart;
// -0 is taken as +0, which it equals).
uint64_t order_key(double v) {
  const auto bits = std::bit_cast<uint64_t>(v == 0.0 ? 0.0 : v);
  return (bits >> 63) != 0 ? ~bits : bits | (uint64_t{1} << 63);
}

double key_value(uint64_t key) {
  return std::bit_cast<double>((key >> 63) != 0 ? key & ~(uint64_t{1} << 63) : ~key);
}

// Order statistics of f(v) over the finite values v of a span, without a copy of them:
// the keys that share their leading 12, 24, 36... bits with the one sought are counted out,
// 12 bits a pass over the values (on the threads, a count per worker), until few are left,
// and those are selected among. The value found is the one sorting would put there.
class Selector {
 public:
  Selector(std::span<const double> values, unsigned threads)
      : values_(values),
        pieces_((values.size() + kPiece - 1) / kPiece),
        workers_(std::max(1u, detail::worker_threads(threads, pieces_))),
        counts_(workers_, std::vector<std::size_t>(kBins)),
        few_(workers_) {}

  // The k-th smallest (from 0) of f(v), k below the number of finite values; with `below`,
  // also the (k-1)-th (k >= 1) into *below.
  template <class F>
  double kth(std::size_t k, F f, double* below = nullptr) {
    uint64_t prefix = 0;  // the leading `fixed` bits of the key sought
    int fixed = 0;
    auto matches = [&](uint64_t key) { return fixed == 0 || (key >> (64 - fixed)) == prefix; };
    std::vector<std::size_t> total(kBins);
    for (int top = 64; top > 0; top -= kDigit) {
      const int width = std::min(kDigit, top);
      const int shift = top - width;
      const uint64_t mask = (uint64_t{1} << width) - 1;
      detail::run_parallel(pieces_, workers_, [&](std::size_t p, unsigned w) {
        std::vector<std::size_t>& c = counts_[w];
        const std::size_t end = std::min(values_.size(), (p + 1) * kPiece);
        for (std::size_t i = p * kPiece; i < end; ++i) {
          if (!std::isfinite(values_[i])) continue;
          const uint64_t key = order_key(f(values_[i]));
          if (matches(key)) ++c[(key >> shift) & mask];
        }
      });
      std::fill(total.begin(), total.end(), 0);
      for (std::vector<std::size_t>& c : counts_) {
        for (std::size_t b = 0; b < kBins; ++b) total[b] += c[b];
        std::fill(c.begin(), c.end(), 0);
      }
      std::size_t bin = 0;
      while (k >= total[bin]) k -= total[bin++];
      prefix = (prefix << width) | bin;
      fixed += width;
      if (total[bin] <= kFew) break;
    }
    if (fixed == 64) {
      // Every key left is this one.
      if (below != nullptr) *below = k >= 1 ? key_value(prefix) : kth_below(prefix, f);
      return key_value(prefix);
    }
    detail::run_parallel(pieces_, workers_, [&](std::size_t p, unsigned w) {
      const std::size_t end = std::min(values_.size(), (p + 1) * kPiece);
      for (std::size_t i = p * kPiece; i < end; ++i) {
        if (!std::isfinite(values_[i])) continue;
        const uint64_t key = order_key(f(values_[i]));
        if (matches(key)) few_[w].push_back(key);
      }
    });
    std::vector<uint64_t> few;
    for (std::vector<uint64_t>& part : few_) {
      few.insert(few.end(), part.begin(), part.end());
      part.clear();
    }
    const auto at = few.begin() + static_cast<std::ptrdiff_t>(k);
    std::nth_element(few.begin(), at, few.end());
    if (below != nullptr) {
      // The one before: among the few unless the key sought is the smallest of them.
      *below = k >= 1 ? key_value(*std::max_element(few.begin(), at))
                      : kth_below(prefix << (64 - fixed), f);
    }
    return key_value(*at);
  }

  // The median of f(v) over the `count` finite values: the middle one, or of the middle two
  // lower + (upper - lower) / 2; NaN for none.
  template <class F>
  double median(std::size_t count, F f) {
    if (count == 0) return std::numeric_limits<double>::quiet_NaN();
    const std::size_t mid = count / 2;
    if (count % 2 == 1) return sampled_kth(count, mid, f);
    double lower = 0.0;
    const double upper = sampled_kth(count, mid, f, &lower);
    return lower + (upper - lower) / 2.0;
  }

  // kth in one pass over the values, mostly: a regular sample of them brackets the k-th
  // (and the one before), the values inside the bracket are copied and those below it
  // counted, and the k-th is selected among the copies. kth itself for few values, or when
  // the counts show that the bracket missed.
  template <class F>
  double sampled_kth(std::size_t count, std::size_t k, F f, double* below = nullptr) {
    constexpr std::size_t kSample = std::size_t{1} << 16;
    if (count < 16 * kSample || (below != nullptr && k == 0)) return kth(k, f, below);
    const std::size_t step = values_.size() / kSample;
    // Each sampled value lies on a cache line of its own: they are fetched on the threads.
    const std::size_t looked = (values_.size() + step - 1) / step;
    std::vector<double> picked(looked);
    constexpr std::size_t kPicks = 16384;  // a few threads: the work is short
    const std::size_t pick_pieces = (looked + kPicks - 1) / kPicks;
    detail::run_parallel(pick_pieces,
                         std::min<unsigned>(workers_, static_cast<unsigned>(pick_pieces)),
                         [&](std::size_t p, unsigned) {
                           const std::size_t end = std::min(looked, (p + 1) * kPicks);
                           for (std::size_t i = p * kPicks; i < end; ++i) {
                             picked[i] = values_[i * step];
                           }
                         });
    std::vector<double> sample;
    sample.reserve(looked);
    for (const double v : picked) {
      if (std::isfinite(v)) sample.push_back(f(v));
    }
    if (sample.size() < kSample / 2) return kth(k, f, below);
    // The rank's place in the sample, with a margin of six standard deviations of where a
    // sample's order statistic at that share falls (sqrt(s f (1 - f))).
    const auto s = static_cast<double>(sample.size());
    const double share_at = static_cast<double>(k) / static_cast<double>(count);
    const double at = share_at * s;
    const double margin = 6.0 * std::sqrt(s * std::max(share_at * (1.0 - share_at), 1e-4)) + 32.0;
    const auto lo_at = static_cast<std::size_t>(std::max(0.0, at - margin));
    const auto hi_at = static_cast<std::size_t>(std::min(s - 1.0, at + margin));
    std::nth_element(sample.begin(), sample.begin() + static_cast<std::ptrdiff_t>(lo_at),
                     sample.end());
    const double lo = sample[lo_at];
    // Above lo_at lie the values not below it: the upper end is selected among them.
    if (hi_at > lo_at) {
      std::nth_element(sample.begin() + static_cast<std::ptrdiff_t>(lo_at) + 1,
                       sample.begin() + static_cast<std::ptrdiff_t>(hi_at), sample.end());
    }
    const double hi = sample[hi_at];
    // The copies expected of each piece, with room to spare.
    const double share = (static_cast<double>(hi_at - lo_at) + 1.0) / s;
    const auto expected = static_cast<std::size_t>(2.0 * share * static_cast<double>(kPiece));
    std::vector<std::size_t> under(workers_, 0);
    std::vector<std::vector<double>> inside(workers_);
    detail::run_parallel(pieces_, workers_, [&](std::size_t p, unsigned w) {
      std::vector<double>& copies = inside[w];
      if (copies.capacity() == 0) copies.reserve(expected * (pieces_ / workers_ + 1));
      const std::size_t end = std::min(values_.size(), (p + 1) * kPiece);
      std::size_t n = 0;
      for (std::size_t i = p * kPiece; i < end; ++i) {
        if (!std::isfinite(values_[i])) continue;
        const double x = f(values_[i]);
        if (x < lo) {
          ++n;
        } else if (!(x > hi)) {
          copies.push_back(x);
        }
      }
      under[w] += n;
    });
    std::size_t before = 0, held = 0;
    for (std::size_t w = 0; w < workers_; ++w) {
      before += under[w];
      held += inside[w].size();
    }
    // The k-th, and the one before when asked for, must lie inside the bracket.
    const std::size_t first = below != nullptr ? k - 1 : k;
    if (first < before || k >= before + held) return kth(k, f, below);
    std::vector<double> copies;
    copies.reserve(held);
    for (const std::vector<double>& part : inside)
      copies.insert(copies.end(), part.begin(), part.end());
    const auto it = copies.begin() + static_cast<std::ptrdiff_t>(k - before);
    std::nth_element(copies.begin(), it, copies.end());
    if (below != nullptr) *below = key_value(order_key(*std::max_element(copies.begin(), it)));
    return key_value(order_key(*it));
  }

 private:
  // The largest f(v) whose key is below `key` (one exists).
  template <class F>
  double kth_below(uint64_t key, F f) {
    std::vector<uint64_t> largest(workers_, 0);
    std::vector<char> found(workers_, 0);
    detail::run_parallel(pieces_, workers_, [&](std::size_t p, unsigned w) {
      const std::size_t end = std::min(values_.size(), (p + 1) * kPiece);
      for (std::size_t i = p * kPiece; i < end; ++i) {
        if (!std::isfinite(values_[i])) continue;
        const uint64_t k = order_key(f(values_[i]));
        if (k < key && (found[w] == 0 || k > largest[w])) {
          largest[w] = k;
          found[w] = 1;
        }
      }
    });
    uint64_t best = 0;
    for (std::size_t w = 0; w < workers_; ++w) {
      if (found[w] != 0) best = std::max(best, largest[w]);
    }
    return key_value(best);
  }

  static constexpr std::size_t kPiece = std::size_t{1} << 16;
  static constexpr int kDigit = 12;
  static constexpr std::size_t kBins = std::size_t{1} << kDigit;
  static constexpr std::size_t kFew = std::size_t{1} << 12;
  std::span<const double> values_;
  std::size_t pieces_;
  unsigned workers_;
  std::vector<std::vector<std::size_t>> counts_;
  std::vector<std::vector<uint64_t>> few_;
};

// The finite values, counted by pieces on the threads.
std::size_t finite_count(std::span<const double> values, unsigned threads) {
  constexpr std::size_t kCountPiece = std::size_t{1} << 16;
  const std::size_t pieces = (values.size() + kCountPiece - 1) / kCountPiece;
  std::vector<std::size_t> counts(pieces, 0);
  detail::run_parallel(pieces, detail::worker_threads(threads, pieces),
                       [&](std::size_t p, unsigned) {
                         const std::size_t end = std::min(values.size(), (p + 1) * kCountPiece);
                         std::size_t c = 0;
                         for (std::size_t i = p * kCountPiece; i < end; ++i) {
                           if (std::isfinite(values[i])) ++c;
                         }
                         counts[p] = c;
                       });
  std::size_t total = 0;
  for (const std::size_t c : counts) total += c;
  return total;
}

}  // namespace

std::vector<std::size_t> find_bad_pixels(std::span<const double> variance, std::size_t width,
                                         std::size_t height, unsigned threads) {
  std::vector<double> log_ratio(
      width == 0 || height == 0 || variance.size() != width * height ? 0 : variance.size());
  return find_bad_pixels(variance, width, height, threads, log_ratio);
}

std::vector<std::size_t> find_bad_pixels(std::span<const double> variance, std::size_t width,
                                         std::size_t height, unsigned threads,
                                         std::span<double> log_ratio) {
  std::vector<std::size_t> bad;
  if (width == 0 || height == 0 || variance.size() != width * height) return bad;
  if (log_ratio.size() < variance.size()) return bad;
  log_ratio = log_ratio.first(variance.size());
  const std::size_t analysed = finite_count(variance, threads);
  if (analysed == 0) return bad;
  // A floor keeps the ratios of pixels that never change finite.
  const double typical = Selector(variance, threads).median(analysed, [](double v) { return v; });
  const double floor = std::max(1e-12 * typical, std::numeric_limits<double>::min() * 1e6) + 1e-300;
  // Bands of rows on the threads: each pixel's ratio depends on its neighbourhood alone.
  constexpr std::size_t kBand = 16;
  const std::size_t bands = (height + kBand - 1) / kBand;
  constexpr double kNone = std::numeric_limits<double>::quiet_NaN();
  detail::run_parallel(bands, detail::worker_threads(threads, bands), [&](std::size_t b, unsigned) {
    for (std::size_t y = b * kBand; y < std::min(height, (b + 1) * kBand); ++y) {
      for (std::size_t x = 0; x < width; ++x) {
        double& out = log_ratio[y * width + x];
        out = kNone;
        const double v = variance[y * width + x];
        if (!std::isfinite(v)) continue;
        // The largest: a pixel of a patch or a line of raised variance, even at its end, has
        // a neighbour like it.
        std::size_t around = 0;
        double largest = 0.0;
        auto take = [&](double w) {
          if (!std::isfinite(w)) return;
          if (around == 0 || largest < w) largest = w;
          ++around;
        };
        if (x > 0 && y > 0 && x + 1 < width && y + 1 < height) {
          // Inside the frame: all eight neighbours.
          const double* above = variance.data() + (y - 1) * width + x - 1;
          const double* row = above + width;
          const double* below = row + width;
          take(above[0]);
          take(above[1]);
          take(above[2]);
          take(row[0]);
          take(row[2]);
          take(below[0]);
          take(below[1]);
          take(below[2]);
        } else {
          for (std::size_t ny = y == 0 ? 0 : y - 1; ny <= std::min(height - 1, y + 1); ++ny) {
            for (std::size_t nx = x == 0 ? 0 : x - 1; nx <= std::min(width - 1, x + 1); ++nx) {
              if (nx != x || ny != y) take(variance[ny * width + nx]);
            }
          }
        }
        if (around >= 2) out = std::log((v + floor) / (largest + floor));
      }
    }
  });
  const std::size_t rated = finite_count(log_ratio, threads);
  if (rated == 0) return bad;
  Selector ratios(log_ratio, threads);
  const double m = ratios.median(rated, [](double v) { return v; });
  const double spread = 1.4826 * ratios.median(rated, [m](double v) { return std::abs(v - m); });
  const double limit = m + std::max(kBadPixelDeviations * spread, std::log(kBadPixelRatio));
  // Bands of rows on the threads, their finds joined in order: ascending.
  std::vector<std::vector<std::size_t>> found(bands);
  detail::run_parallel(bands, detail::worker_threads(threads, bands), [&](std::size_t b, unsigned) {
    const std::size_t end = std::min(height, (b + 1) * kBand) * width;
    for (std::size_t q = b * kBand * width; q < end; ++q) {
      if (std::isfinite(log_ratio[q]) && log_ratio[q] > limit) found[b].push_back(q);
    }
  });
  for (const std::vector<std::size_t>& part : found)
    bad.insert(bad.end(), part.begin(), part.end());
  return bad;
}

double energy_share(std::span<const float> component, std::span<const std::size_t> positions) {
  double total = 0.0, at = 0.0;
  for (const float c : component) {
    if (std::isfinite(c)) total += double{c} * c;
  }
  for (const std::size_t q : positions) {
    if (q < component.size() && std::isfinite(component[q])) {
      at += double{component[q]} * component[q];
    }
  }
  return total > 0.0 ? at / total : 0.0;
}

double energy_share(std::span<const float> component, std::span<const std::size_t> positions,
                    std::size_t width, std::size_t height, PixelOrder order) {
  if (order == PixelOrder::columns || component.size() != width * height) {
    return energy_share(component, positions);
  }
  // Column after column, as in column order: a strip of columns at a time gathered from
  // the rows, so that each row's piece of the strip is read once.
  constexpr std::size_t kStrip = 16;
  std::vector<float> strip(kStrip * height);
  double total = 0.0;
  for (std::size_t x0 = 0; x0 < width; x0 += kStrip) {
    const std::size_t m = std::min(kStrip, width - x0);
    for (std::size_t y = 0; y < height; ++y) {
      const float* row = component.data() + position_of(order, x0, y, width, height);
      for (std::size_t i = 0; i < m; ++i) strip[i * height + y] = row[i];
    }
    for (std::size_t i = 0; i < m * height; ++i) {
      const float c = strip[i];
      if (std::isfinite(c)) total += double{c} * c;
    }
  }
  double at = 0.0;
  for (const std::size_t q : positions) {
    if (q >= component.size()) continue;
    const float c = component[position_of(order, q / height, q % height, width, height)];
    if (std::isfinite(c)) at += double{c} * c;
  }
  return total > 0.0 ? at / total : 0.0;
}

}  // namespace pca
