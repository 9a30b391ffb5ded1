#pragma once
// Builds BMP files in memory, field by field at their offsets, so each test can make exactly
// the file it needs (including broken ones).

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "common/byte_io.h"

namespace pca::test {

struct BmpSpec {
  uint32_t width = 0;
  uint32_t height = 0;  // positive: rows stored bottom row first
  uint16_t bit_depth = 24;
  uint32_t compression = 0;
  uint32_t header_size = 40;
  char type0 = 'B';
  char type1 = 'M';
  std::vector<uint32_t> palette;  // stored as B, G, R, reserved; 0x00RRGGBB (+ top byte)
  // Pixel rows as stored in the file, bottom row first, each already padded by the caller;
  // leave empty to have `pixels_top_down` laid out instead.
  std::vector<uint8_t> stored_rows;
  // Convenience: unpadded rows top row first (for 24 bits: R, G, B per pixel; for 32 bits:
  // R, G, B, A; for indexed depths: packed index bytes of one row). Padded and flipped here.
  std::vector<std::vector<uint8_t>> pixels_top_down;
  // When set, the offset to pixel data; otherwise right after the palette.
  int64_t data_offset = -1;
};

inline uint32_t padded_row_bytes(uint32_t width, uint32_t depth) {
  const uint64_t bits = uint64_t{width} * depth;
  return static_cast<uint32_t>(4 * ((bits + 31) / 32));
}

inline std::vector<uint8_t> build_bmp(const BmpSpec& s) {
  const uint32_t info_size = s.header_size < 40 ? 40 : s.header_size;
  const std::size_t palette_at = 14 + std::size_t{info_size};
  const std::size_t data_at = s.data_offset >= 0 ? static_cast<std::size_t>(s.data_offset)
                                                 : palette_at + 4 * s.palette.size();
  std::vector<uint8_t> rows = s.stored_rows;
  if (rows.empty() && !s.pixels_top_down.empty()) {
    const uint32_t stride = padded_row_bytes(s.width, s.bit_depth);
    rows.assign(std::size_t{stride} * s.pixels_top_down.size(), 0);
    const std::size_t h = s.pixels_top_down.size();
    for (std::size_t r = 0; r < h; ++r) {
      std::vector<uint8_t> px = s.pixels_top_down[r];
      if (s.bit_depth == 24) {
        for (std::size_t q = 0; q + 2 < px.size(); q += 3) std::swap(px[q], px[q + 2]);
      } else if (s.bit_depth == 32) {
        for (std::size_t q = 0; q + 3 < px.size(); q += 4) {
          std::swap(px[q], px[q + 3]);
          std::swap(px[q + 1], px[q + 2]);
        }
      }
      const std::size_t at = (h - 1 - r) * stride;
      for (std::size_t k = 0; k < px.size() && k < stride; ++k) rows[at + k] = px[k];
    }
  }
  std::vector<uint8_t> f(std::max(data_at, palette_at + 4 * s.palette.size()) + rows.size(), 0);
  std::span<uint8_t> b(f);
  f[0] = static_cast<uint8_t>(s.type0);
  f[1] = static_cast<uint8_t>(s.type1);
  detail::write_u32le(b, 2, static_cast<uint32_t>(f.size()));
  detail::write_u32le(b, 10, static_cast<uint32_t>(data_at));
  detail::write_u32le(b, 14, s.header_size);
  detail::write_u32le(b, 18, s.width);
  detail::write_u32le(b, 22, s.height);
  detail::write_u16le(b, 26, 1);
  detail::write_u16le(b, 28, s.bit_depth);
  detail::write_u32le(b, 30, s.compression);
  detail::write_u32le(b, 46, static_cast<uint32_t>(s.palette.size()));
  for (std::size_t i = 0; i < s.palette.size(); ++i) {
    const uint32_t c = s.palette[i];
    f[palette_at + 4 * i + 0] = static_cast<uint8_t>(c & 0xFF);
    f[palette_at + 4 * i + 1] = static_cast<uint8_t>((c >> 8) & 0xFF);
    f[palette_at + 4 * i + 2] = static_cast<uint8_t>((c >> 16) & 0xFF);
    f[palette_at + 4 * i + 3] = static_cast<uint8_t>((c >> 24) & 0xFF);
  }
  std::copy(rows.begin(), rows.end(), f.begin() + static_cast<std::ptrdiff_t>(data_at));
  return f;
}

inline std::vector<uint32_t> grey_palette(std::size_t entries = 256) {
  std::vector<uint32_t> p(entries);
  for (std::size_t i = 0; i < entries; ++i) p[i] = static_cast<uint32_t>(i) * 0x010101u;
  return p;
}

// An 8-bit grey frame from intensities given top row first ([y][x]).
inline std::vector<uint8_t> grey8_bmp(const std::vector<std::vector<uint8_t>>& rows_top_down) {
  BmpSpec s;
  s.height = static_cast<uint32_t>(rows_top_down.size());
  s.width = rows_top_down.empty() ? 0 : static_cast<uint32_t>(rows_top_down[0].size());
  s.bit_depth = 8;
  s.palette = grey_palette();
  s.pixels_top_down = rows_top_down;
  return build_bmp(s);
}

inline void write_file(const std::filesystem::path& p, std::span<const uint8_t> bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<uint8_t> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// A fresh, empty folder under the system's temporary directory, removed when it goes out
// of scope.
class TempDir {
 public:
  explicit TempDir(const std::string& tag = "pca-test") {
    std::string templ = (std::filesystem::temp_directory_path() / (tag + "-XXXXXX")).string();
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) != nullptr) path_ = buf.data();
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace pca::test
