// The sample sequence does what it is for: its hidden defects stand out in the leading
// components that the exported PCA writes for it.

#include <PCA.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <optional>
#include <vector>

#include "sample_frames.h"
#include "support/bmp_builder.h"

namespace fs = std::filesystem;
using pca::detail::read_u16le;
using pca::detail::read_u32le;

namespace {

// Blue bytes of a 24-bit bottom-up BMP, top row first; the grey palette makes them the level.
std::optional<std::vector<uint8_t>> read_levels(const fs::path& p, uint32_t width,
                                                uint32_t height) {
  const std::vector<uint8_t> f = pca::test::read_file(p);
  if (f.size() < 54 || read_u32le(f, 18) != width || read_u32le(f, 22) != height ||
      read_u16le(f, 28) != 24) {
    return std::nullopt;
  }
  const std::size_t stride = (std::size_t{width} * 3 + 3) / 4 * 4;
  const std::size_t at = read_u32le(f, 10);
  if (f.size() < at + stride * height) return std::nullopt;
  std::vector<uint8_t> levels(std::size_t{width} * height);
  for (std::size_t y = 0; y < height; ++y) {
    for (std::size_t x = 0; x < width; ++x) {
      levels[y * width + x] = f[at + (height - 1 - y) * stride + 3 * x];
    }
  }
  return levels;
}

// Mean of each pixel's 7 x 7 neighbourhood (clipped at the edges): the eye judges a blurred
// spot by its area, not by single noisy pixels.
std::vector<double> box_mean(const std::vector<uint8_t>& v, uint32_t width, uint32_t height) {
  constexpr int kHalf = 3;
  std::vector<double> out(v.size());
  const int w = static_cast<int>(width), h = static_cast<int>(height);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      double sum = 0.0;
      int n = 0;
      for (int yy = std::max(0, y - kHalf); yy <= std::min(h - 1, y + kHalf); ++yy) {
        for (int xx = std::max(0, x - kHalf); xx <= std::min(w - 1, x + kHalf); ++xx) {
          sum += v[static_cast<std::size_t>(yy * w + xx)];
          ++n;
        }
      }
      out[static_cast<std::size_t>(y * w + x)] = sum / n;
    }
  }
  return out;
}

// The plate around a spot: a plane fitted by least squares to the chosen pixels (the flash
// heats unevenly, so the level drifts across the plate), and the scatter about that plane.
struct Surround {
  double a = 0.0, bx = 0.0, by = 0.0;  // level a + bx * (x - cx) + by * (y - cy)
  double sd = 0.0;
};

template <typename Pick>
Surround fit_plane(const std::vector<double>& v, uint32_t width, double cx, double cy, Pick pick) {
  // Normal equations of the 3-parameter fit.
  double s[3][3] = {}, r[3] = {};
  std::vector<std::size_t> used;
  for (std::size_t p = 0; p < v.size(); ++p) {
    const double x = double(p % width) + 0.5 - cx, y = double(p / width) + 0.5 - cy;
    if (!pick(x + cx, y + cy)) continue;
    const double f[3] = {1.0, x, y};
    for (int i = 0; i < 3; ++i) {
      r[i] += f[i] * v[p];
      for (int k = 0; k < 3; ++k) s[i][k] += f[i] * f[k];
    }
    used.push_back(p);
  }
  // Cramer's rule.
  auto det = [](const double m[3][3]) {
    return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
           m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
           m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
  };
  const double d = det(s);
  double sol[3];
  for (int c = 0; c < 3; ++c) {
    double m[3][3];
    for (int i = 0; i < 3; ++i) {
      for (int k = 0; k < 3; ++k) m[i][k] = k == c ? r[i] : s[i][k];
    }
    sol[c] = det(m) / d;
  }
  Surround out{sol[0], sol[1], sol[2], 0.0};
  double sum2 = 0.0;
  for (std::size_t p : used) {
    const double x = double(p % width) + 0.5 - cx, y = double(p / width) + 0.5 - cy;
    const double e = v[p] - (out.a + out.bx * x + out.by * y);
    sum2 += e * e;
  }
  out.sd = std::sqrt(sum2 / double(used.size()));
  return out;
}

}  // namespace

TEST(sample_defects_test, defects_stand_out_in_the_first_components) {
  // frameprobe's selection (positions 11 to 14 of 20) on half-size frames.
  constexpr uint32_t kWidth = 320, kHeight = 256;
  pca::test::TempDir tmp("pca-sample");
  const pca::sample::SequenceOptions o{.count = 20, .width = kWidth, .height = kHeight, .seed = 3};
  ASSERT_EQ(pca::sample::write_sequence(o, tmp.path()), "");
  PCA(tmp.path().c_str(), 2, 11, 15);

  const auto defects = pca::sample::defect_layout(kWidth, kHeight);
  auto reach = [](const pca::sample::Defect& d) { return d.radius + 3.0 * d.blur; };
  // How far a spot's centre lies from the plate right around it, in standard deviations of
  // that surrounding plate (after the 7 x 7 mean, whose pixels at the centre all fall on the
  // defect's inner part).
  auto score = [&](const std::vector<double>& smooth, const pca::sample::Defect& d) {
    const double centre = smooth[std::size_t(d.cy) * kWidth + std::size_t(d.cx)];
    const Surround around = fit_plane(smooth, kWidth, d.cx, d.cy, [&](double x, double y) {
      const double r = std::hypot(x - d.cx, y - d.cy);
      if (r < reach(d) || r > reach(d) + 0.5 * d.radius) return false;
      for (const auto& other : defects) {
        if (std::hypot(x - other.cx, y - other.cy) < reach(other)) return false;
      }
      return true;
    });
    return std::abs(centre - around.a) / around.sd;
  };
  // A sound spot in the middle of the plate, scored the same way, keeps the measure honest.
  const pca::sample::Defect sound{
      .cx = 0.5 * kWidth, .cy = 0.5 * kHeight, .radius = 20.0, .blur = 5.0};

  std::vector<double> best(defects.size(), 0.0);
  for (const char* name : {"1_PCA.bmp", "2_PCA.bmp"}) {
    SCOPED_TRACE(name);
    const auto levels = read_levels(tmp.path() / name, kWidth, kHeight);
    ASSERT_TRUE(levels.has_value());
    const std::vector<double> smooth = box_mean(*levels, kWidth, kHeight);
    for (std::size_t j = 0; j < defects.size(); ++j) {
      best[j] = std::max(best[j], score(smooth, defects[j]));
    }
    EXPECT_LT(score(smooth, sound), 3.0);
  }
  // Each defect stands out in one of the two leading components.
  for (std::size_t j = 0; j < defects.size(); ++j) {
    EXPECT_GT(best[j], 6.0) << "defect " << j + 1 << " at depth " << defects[j].depth;
  }
}
