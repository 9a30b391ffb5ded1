#pragma once
// Frames, folder snapshots and output checks shared by the hostile-folder and the
// interrupted-run tests.

#include <sys/resource.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "common/frame_image.h"
#include "input/read_bmp_file.h"
#include "support/bmp_builder.h"
#include "support/frame_writers.h"

#if defined(__SANITIZE_ADDRESS__)
#define PCA_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PCA_UNDER_ASAN 1
#endif
#endif

namespace pca::test {

namespace fs = std::filesystem;

// 8-bit grey pixels of the given size, top row first, that depend on `seed`, so that frames
// differ from each other and a series has variance to decompose.
inline std::vector<std::vector<uint8_t>> seeded_rows(uint32_t width, uint32_t height,
                                                     uint32_t seed) {
  std::vector<std::vector<uint8_t>> rows(height, std::vector<uint8_t>(width));
  uint32_t state = seed * 2654435761u + 12345u;
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      state = state * 1664525u + 1013904223u;
      rows[y][x] = static_cast<uint8_t>((x * 7 + y * 13 + seed * 29 + (state >> 27)) & 0xFF);
    }
  }
  return rows;
}

// Those pixels as an 8-bit BMP file.
inline std::vector<uint8_t> seeded_frame(uint32_t width, uint32_t height, uint32_t seed) {
  return grey8_bmp(seeded_rows(width, height, seed));
}

// The same pixels as a file of the given kind: an 8-bit grey BMP, PNG or (Deflate) TIFF.
inline std::vector<uint8_t> seeded_frame_as(FrameKind kind, uint32_t width, uint32_t height,
                                            uint32_t seed) {
  std::vector<uint8_t> samples;
  for (const auto& row : seeded_rows(width, height, seed)) {
    samples.insert(samples.end(), row.begin(), row.end());
  }
  switch (kind) {
    case FrameKind::png: {
      PngSpec s;
      s.width = width;
      s.height = height;
      s.rows = std::move(samples);
      return build_png(s);
    }
    case FrameKind::tiff: {
      TiffPage p;
      p.width = width;
      p.height = height;
      p.compression = COMPRESSION_ADOBE_DEFLATE;
      p.data = std::move(samples);
      return build_tiff({p});
    }
    case FrameKind::bmp:
    case FrameKind::npy:
    case FrameKind::hdf5:
    case FrameKind::raw:
    case FrameKind::unknown:
      break;
  }
  return seeded_frame(width, height, seed);
}

// The name extension of a kind: "png", "tif", "bmp".
inline const char* extension_of(FrameKind kind) {
  return kind == FrameKind::png ? "png" : kind == FrameKind::tiff ? "tif" : "bmp";
}

inline void write_frame(const fs::path& p, uint32_t width, uint32_t height, uint32_t seed) {
  const std::vector<uint8_t> bytes = seeded_frame(width, height, seed);
  write_file(p, bytes);
}

// Every entry name of a folder with its bytes (empty for anything but a regular file).
using Snapshot = std::map<std::string, std::vector<uint8_t>>;
inline Snapshot snapshot(const fs::path& folder) {
  Snapshot s;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    const std::string name = e.path().filename().string();
    s[name] =
        e.is_regular_file(ec) && !e.is_symlink(ec) ? read_file(e.path()) : std::vector<uint8_t>{};
  }
  return s;
}

inline bool ends_with_bmp(const std::string& name) {
  if (name.size() < 4) return false;
  std::string tail = name.substr(name.size() - 4);
  for (char& c : tail) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return tail == ".bmp";
}

// Empty when the bytes are a complete 24-bit BMP file of width x height as the writer makes
// it; otherwise what is wrong.
inline std::string complete_component_file(const std::vector<uint8_t>& bytes, uint32_t width,
                                           uint32_t height) {
  const uint64_t expected = 54 + uint64_t{height} * padded_row_bytes(width, 24);
  if (bytes.size() != expected) {
    return "size " + std::to_string(bytes.size()) + ", expected " + std::to_string(expected);
  }
  const ReadBMPFileResult r = ReadBMPMemory(bytes);
  if (r.error_out.failed()) return "reads back with error " + std::to_string(r.error_out.code);
  if (r.image_data.image_depth != 24) return "not 24-bit";
  if (rect_width(r.image_data.Rectangle) != static_cast<int32_t>(width) ||
      rect_height(r.image_data.Rectangle) != static_cast<int32_t>(height)) {
    return "wrong size in the header";
  }
  if (detail::read_u32le(bytes, 2) != bytes.size()) return "file-size field does not match";
  return {};
}

// Peak resident set of this process so far, in KiB.
inline long peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace pca::test
