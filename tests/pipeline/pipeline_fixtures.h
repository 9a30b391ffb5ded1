#pragma once
// Frame folders built in code for the pipeline tests, and readers for what a run writes.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "common/color.h"
#include "input/read_bmp_file.h"
#include "input/units/input_units.h"
#include "pipeline/PCA.h"
#include "support/bmp_builder.h"

namespace pca::test {

// Deterministic pseudo-random bytes (a 32-bit LCG), so every run builds the same frames.
class Lcg {
 public:
  explicit Lcg(uint32_t seed) : state_(seed * 2654435761u + 1u) {}
  uint32_t next() {
    state_ = state_ * 1664525u + 1013904223u;
    return state_ >> 8;
  }
  uint8_t byte() { return static_cast<uint8_t>(next() & 0xFFu); }

 private:
  uint32_t state_;
};

// prefix + decimal i + ".bmp", built without temporaries.
inline std::string numbered_name(const char* prefix, uint32_t i) {
  std::string name = prefix;
  name += std::to_string(i);
  name += ".bmp";
  return name;
}

// An 8-bit grey frame from intensities given [y][x], written to dir/name.
inline void write_grey(const std::filesystem::path& dir, const std::string& name,
                       const std::vector<std::vector<uint8_t>>& rows_top_down) {
  write_file(dir / name, grey8_bmp(rows_top_down));
}

// A w x h grey frame of pseudo-random levels.
inline std::vector<std::vector<uint8_t>> random_levels(uint32_t w, uint32_t h, uint32_t seed) {
  Lcg g(seed);
  std::vector<std::vector<uint8_t>> rows(h, std::vector<uint8_t>(w));
  for (auto& r : rows)
    for (auto& v : r) v = g.byte();
  return rows;
}

// A frame of any accepted depth with random pixel bytes (and a random palette when indexed).
inline std::vector<uint8_t> random_frame(uint16_t depth, uint32_t w, uint32_t h, uint32_t seed) {
  Lcg g(seed);
  BmpSpec s;
  s.width = w;
  s.height = h;
  s.bit_depth = depth;
  if (depth <= 8) {
    s.palette.resize(std::size_t{1} << depth);
    for (auto& c : s.palette) c = g.next() & 0xFFFFFFu;
  }
  const std::size_t row_bytes = (std::size_t{w} * depth + 7) / 8;
  s.pixels_top_down.assign(h, std::vector<uint8_t>(row_bytes));
  for (auto& r : s.pixels_top_down)
    for (auto& v : r) v = g.byte();
  return build_bmp(s);
}

// A written component image: its size and the colour of every pixel, [y][x] as 0x00RRGGBB.
struct OutputImage {
  bool ok = false;
  int32_t depth = 0;
  std::size_t width = 0;
  std::size_t height = 0;
  std::vector<Color> pixels;  // row y at y * width

  Color at(std::size_t x, std::size_t y) const { return pixels[y * width + x]; }
};

inline OutputImage read_output(const std::filesystem::path& path) {
  OutputImage out;
  const ReadBMPFileResult r = units::ReadBMPFile(path);
  if (r.error_out.status) return out;
  const ImageData& d = r.image_data;
  out.ok = true;
  out.depth = d.image_depth;
  out.width = static_cast<std::size_t>(rect_width(d.Rectangle));
  out.height = static_cast<std::size_t>(rect_height(d.Rectangle));
  if (d.image_depth != 24 || d.image.size() < out.width * out.height * 3) {
    out.ok = false;
    return out;
  }
  out.pixels.resize(out.width * out.height);
  for (std::size_t i = 0; i < out.pixels.size(); ++i) {
    out.pixels[i] = make_color(d.image[3 * i], d.image[3 * i + 1], d.image[3 * i + 2]);
  }
  return out;
}

// Names of the files in a folder, sorted, for checking what a run left there.
inline std::vector<std::string> folder_names(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Options for a run of `components` components over positions start..end of `dir`.
inline RunOptions options_for(const std::filesystem::path& dir, int32_t components, int32_t start,
                              int32_t end) {
  RunOptions o;
  o.folder = dir.string();
  o.components = components;
  o.start = start;
  o.end = end;
  return o;
}

// Frames of every depth and several sizes, one unreadable, a truncated one and a last file
// with a 16-entry palette.
inline void write_mixed_folder(const std::filesystem::path& dir) {
  const uint16_t depths[] = {8, 24, 1, 32, 4, 8, 24, 8};
  for (uint32_t i = 0; i < 8; ++i) {
    const uint32_t w = 5 + (i % 3) * 2;  // odd widths: padded rows
    const uint32_t h = 3 + i % 4;
    write_file(dir / numbered_name("f", i), random_frame(depths[i], w, h, 500 + i));
  }
  // Frames large enough for the decoder's word-wise paths.
  write_file(dir / "e0.bmp", random_frame(1, 67, 33, 601));
  write_file(dir / "e1.bmp", random_frame(8, 41, 24, 602));
  write_file(dir / "e2.bmp", random_frame(24, 33, 17, 603));
  write_file(dir / "e3.bmp", random_frame(4, 21, 19, 604));
  write_file(dir / "f8.bmp", std::vector<uint8_t>{'B', 'M', 0, 0});
  const auto whole = random_frame(8, 6, 6, 77);
  write_file(dir / "f9.bmp", std::span<const uint8_t>(whole).first(whole.size() - 10));
  write_file(dir / "g.bmp", random_frame(4, 9, 2, 99));
}

}  // namespace pca::test
