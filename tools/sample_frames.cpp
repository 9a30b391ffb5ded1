#include "sample_frames.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <numbers>
#include <system_error>

#include "common/parallel.h"
#include "sample_frames_formats.h"

namespace pca::sample {
namespace {

// Flash and camera: grey level of the cold plate, grey levels per unit of temperature rise,
// sensor noise (standard deviation, grey levels).
constexpr double kAmbient = 16.0;
constexpr double kGain = 14.0;
constexpr double kNoise = 0.6;
// The 14-bit camera: counts per grey level, its sensor noise (counts) and its largest count.
constexpr double kCounts = 64.0;
constexpr double kNoise16 = 2.0;
constexpr double kMaxCount = 16383.0;
// First and last frame times, in diffusion times of the plate.
constexpr double kFirstTime = 0.002;
constexpr double kLastTime = 1.0;
// The plate's thickness in pixels, as a share of the smaller image side.
constexpr double kThicknessShare = 0.1;

// Surface temperature rise after a unit flash on a layer of `depth` whose far side sends back
// `reflection` of the heat that reaches it (1: an insulated back wall), by the method of
// images: every reflection adds a delayed copy of the semi-infinite response.
double surface_temperature(double t, double depth, double reflection) {
  double sum = 1.0;
  double weight = 1.0;
  for (int n = 1; n <= 1000; ++n) {
    weight *= reflection;
    const double term = 2.0 * weight * std::exp(-double(n) * n * depth * depth / t);
    sum += term;
    if (term < 1e-12) break;
  }
  return sum / std::sqrt(std::numbers::pi * t);
}

// Excess surface temperature over a defect; heat flowing sideways around it lets the contrast
// fade again, the sooner the smaller the defect.
double defect_contrast(const Defect& d, double t, double thickness_px) {
  const double sound = surface_temperature(t, 1.0, 1.0);
  const double over = surface_temperature(t, d.depth, d.reflection);
  const double size = d.radius / thickness_px;
  const double fade_time = 0.5 * size * size;
  return (over - sound) * std::exp(-t / fade_time);
}

uint64_t splitmix64(uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

// Roughly normal noise of unit variance from one hash: the sum of four 16-bit uniforms.
double unit_noise(uint64_t h) {
  double sum = 0.0;
  for (int i = 0; i < 4; ++i) {
    sum += double((h >> (16 * i)) & 0xFFFFu) / 65536.0;
  }
  return (sum - 2.0) * std::sqrt(3.0);
}

void put_u16(std::vector<uint8_t>& b, std::size_t at, uint32_t v) {
  b[at] = uint8_t(v & 0xFFu);
  b[at + 1] = uint8_t((v >> 8) & 0xFFu);
}

void put_u32(std::vector<uint8_t>& b, std::size_t at, uint32_t v) {
  for (std::size_t i = 0; i < 4; ++i) b[at + i] = uint8_t((v >> (8 * i)) & 0xFFu);
}

double thickness_px(uint32_t width, uint32_t height) {
  return kThicknessShare * double(std::min(width, height));
}

}  // namespace

std::vector<Defect> defect_layout(uint32_t width, uint32_t height) {
  struct Place {
    double x, y, radius, depth, reflection;
  };
  // Shallow to deep; the deeper ones are larger, or their faint contrast would fade at once.
  constexpr Place kPlaces[] = {
      {0.25, 0.30, 0.07, 0.25, 0.6},
      {0.72, 0.27, 0.09, 0.40, 0.7},
      {0.28, 0.72, 0.10, 0.55, 0.8},
      {0.71, 0.70, 0.12, 0.70, 0.9},
  };
  const double side = double(std::min(width, height));
  const double thickness = thickness_px(width, height);
  std::vector<Defect> out;
  for (const Place& p : kPlaces) {
    Defect d;
    d.cx = p.x * double(width);
    d.cy = p.y * double(height);
    d.radius = p.radius * side;
    d.depth = p.depth;
    d.reflection = p.reflection;
    d.blur = thickness * (0.1 + 0.6 * p.depth);
    out.push_back(d);
  }
  return out;
}

double frame_time(uint32_t k, uint32_t count) {
  if (count <= 1) return kFirstTime;
  return kFirstTime * std::pow(kLastTime / kFirstTime, double(k) / double(count - 1));
}

SequenceGenerator::SequenceGenerator(const SequenceOptions& options)
    : options_(options), defects_(defect_layout(options.width, options.height)) {
  const uint32_t w = options_.width;
  const uint32_t h = options_.height;
  heating_.resize(std::size_t{w} * h);
  // The flash lights the plate unevenly: brighter towards the upper left, a little darker in
  // the corners.
  for (uint32_t y = 0; y < h; ++y) {
    const double v = (double(y) + 0.5) / double(h);
    for (uint32_t x = 0; x < w; ++x) {
      const double u = (double(x) + 0.5) / double(w);
      const double spot = std::exp(-((u - 0.35) * (u - 0.35) + (v - 0.4) * (v - 0.4)) / 0.18);
      const double corner = (u - 0.5) * (u - 0.5) + (v - 0.5) * (v - 0.5);
      heating_[std::size_t{y} * w + x] =
          float(0.92 + 0.12 * spot - 0.08 * (u - 0.5) - 0.1 * corner);
    }
  }
  for (const Defect& d : defects_) {
    const double reach = d.radius + 4.0 * d.blur;
    Mask m;
    m.x0 = uint32_t(std::clamp(std::floor(d.cx - reach), 0.0, double(w)));
    m.x1 = uint32_t(std::clamp(std::ceil(d.cx + reach), 0.0, double(w)));
    m.y0 = uint32_t(std::clamp(std::floor(d.cy - reach), 0.0, double(h)));
    m.y1 = uint32_t(std::clamp(std::ceil(d.cy + reach), 0.0, double(h)));
    m.weight.resize(std::size_t{m.x1 - m.x0} * (m.y1 - m.y0));
    std::size_t i = 0;
    for (uint32_t y = m.y0; y < m.y1; ++y) {
      for (uint32_t x = m.x0; x < m.x1; ++x) {
        const double r = std::hypot(double(x) + 0.5 - d.cx, double(y) + 0.5 - d.cy);
        // A disc seen through a Gaussian blur, taken radially.
        m.weight[i++] = float(0.5 * std::erfc((r - d.radius) / (std::numbers::sqrt2 * d.blur)));
      }
    }
    masks_.push_back(std::move(m));
  }
}

double SequenceGenerator::contrast(std::size_t j, uint32_t k) const {
  return defect_contrast(defects_.at(j), frame_time(k, options_.count),
                         thickness_px(options_.width, options_.height));
}

std::vector<float> SequenceGenerator::temperature_rise(uint32_t k) const {
  const uint32_t w = options_.width;
  const double t = frame_time(k, options_.count);
  const double thickness = thickness_px(options_.width, options_.height);
  const auto sound = float(surface_temperature(t, 1.0, 1.0));

  std::vector<float> rise(heating_.size(), sound);
  for (std::size_t j = 0; j < defects_.size(); ++j) {
    const auto c = float(defect_contrast(defects_[j], t, thickness));
    const Mask& m = masks_[j];
    std::size_t i = 0;
    for (uint32_t y = m.y0; y < m.y1; ++y) {
      float* row = rise.data() + std::size_t{y} * w;
      for (uint32_t x = m.x0; x < m.x1; ++x) row[x] += c * m.weight[i++];
    }
  }
  return rise;
}

std::vector<uint8_t> SequenceGenerator::frame(uint32_t k) const {
  const std::vector<float> rise = temperature_rise(k);
  std::vector<uint8_t> pixels(rise.size());
  const uint64_t frame_key = splitmix64(options_.seed ^ splitmix64(k));
  for (std::size_t p = 0; p < rise.size(); ++p) {
    const double noise = kNoise * unit_noise(splitmix64(frame_key + p));
    const double v = kAmbient + kGain * double(heating_[p]) * double(rise[p]) + noise;
    pixels[p] = uint8_t(std::lround(std::clamp(v, 0.0, 255.0)));
  }
  return pixels;
}

std::vector<uint16_t> SequenceGenerator::frame16(uint32_t k) const {
  const std::vector<float> rise = temperature_rise(k);
  std::vector<uint16_t> pixels(rise.size());
  const uint64_t frame_key = splitmix64(options_.seed ^ splitmix64(k));
  for (std::size_t p = 0; p < rise.size(); ++p) {
    const double noise = kNoise16 * unit_noise(splitmix64(frame_key + p));
    const double v = kCounts * (kAmbient + kGain * double(heating_[p]) * double(rise[p])) + noise;
    pixels[p] = uint16_t(std::lround(std::clamp(v, 0.0, kMaxCount)));
  }
  return pixels;
}

std::vector<uint8_t> encode_gray_bmp8(uint32_t width, uint32_t height,
                                      std::span<const uint8_t> pixels) {
  constexpr uint32_t kPaletteAt = 14 + 40;
  constexpr uint32_t kDataAt = kPaletteAt + 256 * 4;
  const uint32_t stride = (width + 3u) & ~3u;
  const std::size_t data_size = std::size_t{stride} * height;
  std::vector<uint8_t> f(kDataAt + data_size, 0);
  f[0] = 'B';
  f[1] = 'M';
  put_u32(f, 2, uint32_t(f.size()));
  put_u32(f, 10, kDataAt);
  put_u32(f, 14, 40);
  put_u32(f, 18, width);
  put_u32(f, 22, height);  // positive: rows stored bottom row first
  put_u16(f, 26, 1);
  put_u16(f, 28, 8);
  put_u32(f, 30, 0);
  put_u32(f, 34, uint32_t(data_size));
  put_u32(f, 38, 2835);  // 72 dpi
  put_u32(f, 42, 2835);
  put_u32(f, 46, 256);
  put_u32(f, 50, 0);
  for (uint32_t k = 0; k < 256; ++k) put_u32(f, kPaletteAt + 4 * k, k * 0x010101u);
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* src = pixels.data() + std::size_t{y} * width;
    uint8_t* dst = f.data() + kDataAt + std::size_t{height - 1 - y} * stride;
    std::copy(src, src + width, dst);
  }
  return f;
}

std::string frame_file_name(uint32_t k, uint32_t count, const char* extension) {
  int digits = 4;
  for (uint32_t last = count > 0 ? count - 1 : 0; last >= 10000; last /= 10) ++digits;
  char name[48];
  std::snprintf(name, sizeof name, "frame%0*u.%s", digits, unsigned(k), extension);
  return name;
}

std::string write_sequence(const SequenceOptions& options, const std::filesystem::path& folder) {
  if (options.format == FileFormat::bmp && options.depth != 8) return "BMP frames are 8-bit";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return "cannot create " + folder.string() + ": " + ec.message();
  if (options.count == 0) return {};
  const SequenceGenerator generator(options);

  // Frames are independent: a few threads make and write them. The first failure stops
  // the others from taking new frames.
  struct WriteFailure {
    std::string message;
  };
  try {
    const unsigned threads = detail::worker_threads(0, options.count);
    detail::run_parallel(options.count, threads, [&](std::size_t i, unsigned) {
      const auto k = static_cast<uint32_t>(i);
      if (std::string error = write_frame(options, generator, k, folder); !error.empty()) {
        throw WriteFailure{std::move(error)};
      }
    });
  } catch (const WriteFailure& failure) {
    return failure.message;
  }
  return {};
}

}  // namespace pca::sample
