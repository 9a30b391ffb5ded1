// Writes the starting inputs of the frame readers' fuzz target: small PNG, TIFF and BMP
// files of every kind the readers take, multi-page TIFFs, and broken variants of them.
//
//   make_frame_seeds DIR

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "support/bmp_builder.h"
#include "support/frame_writers.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;
using pca::test::PngSpec;
using pca::test::TiffPage;

// 37 is odd, so 256 consecutive positions give every byte value once before the sequence repeats:
// 11, 48, 85 and so on, wrapping to 14 at i = 7. The bytes depend on the position alone, so the
// pixel data is the same on each run.
uint8_t pattern(std::size_t i) { return static_cast<uint8_t>(i * 37 + 11); }

// Builds a 5 x 3 image. The odd width makes depths below 8 end each row inside a byte, which
// exercises the row padding.
Bytes png(uint8_t color_type, uint8_t depth, bool interlaced = false) {
  PngSpec s;
  s.width = 5;
  s.height = 3;
  s.bit_depth = depth;
  s.color_type = color_type;
  s.interlaced = interlaced;
  // Greyscale and indexed images both fall through to one channel.
  const unsigned channels = color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA   ? 2
                            : color_type == SPNG_COLOR_TYPE_TRUECOLOR       ? 3
                            : color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA ? 4
                                                                            : 1;
  if (color_type == SPNG_COLOR_TYPE_INDEXED) {
    // There is one entry for each value an index of this depth can hold, so pattern bytes cannot
    // point past the palette. The product is masked to 24 bits: k = 5 gives 0x13B9123, stored as
    // 0x3B9123.
    for (uint32_t k = 0; k < (1u << depth); ++k) s.palette.push_back(k * 0x3F1D07u & 0xFFFFFFu);
  }
  // The division comes before the multiplication by the height, so each row is rounded up to whole
  // bytes separately. At depth 2, a grey row is (5 * 2 + 7) / 8 = 2 bytes, 6 in all.
  s.rows.resize((std::size_t{s.width} * channels * depth + 7) / 8 * s.height);
  for (std::size_t i = 0; i < s.rows.size(); ++i) s.rows[i] = pattern(i);
  if (color_type == SPNG_COLOR_TYPE_INDEXED && depth == 8) {
    for (auto& b : s.rows) b &= 0x7F;  // inside a palette of 256 anyway
  }
  return pca::test::build_png(s);
}

// The bits argument must be a multiple of 8, because the data size uses whole bytes per sample.
// The total is the same for contiguous and separate planes.
TiffPage tiff_page(uint16_t bits, uint16_t format, uint16_t photometric, uint16_t samples,
                   uint16_t planar, uint16_t compression, uint32_t tile, uint32_t w = 6,
                   uint32_t h = 5) {
  TiffPage p;
  p.width = w;
  p.height = h;
  p.bits = bits;
  p.sample_format = format;
  p.photometric = photometric;
  p.samples = samples;
  p.planar = planar;
  p.compression = compression;
  p.tile = tile;
  // Five rows in strips of two leave a last strip of a single row.
  p.rows_per_strip = 2;
  p.data.resize(std::size_t{w} * h * samples * (bits / 8));
  for (std::size_t i = 0; i < p.data.size(); ++i) p.data[i] = pattern(i);
  if (format == SAMPLEFORMAT_IEEEFP) {
    // In little-endian order this is the top byte of each float. It leaves an exponent of 126 or
    // 127, so values run from 0.5 to just below 2.
    for (std::size_t i = 3; i < p.data.size(); i += 4) p.data[i] = 0x3F;  // finite floats
  }
  return p;
}

// The minimum keeps resize from growing the buffer, so an input shorter than the limit comes back
// unchanged instead of zero-padded.
Bytes cut(Bytes b, std::size_t keep) {
  b.resize(std::min(keep, b.size()));
  return b;
}

// Builds a BMP four pixels wide by hand. The caller supplies rows already padded or encoded for
// that width, and a header_size of at least 40, since fields are written up to byte 50. Fields not
// written here stay 0.
Bytes bmp(uint32_t header_size, int32_t height, uint16_t depth, uint32_t compression,
          std::vector<uint32_t> masks, std::size_t palette, Bytes data) {
  // With a 40-byte header the masks follow it and push the palette back; in the larger headers
  // they lie inside. Both cases put them at byte 54. For bmp_565, three masks add 12 bytes, so the
  // pixels start at 66.
  const std::size_t extra = header_size == 40 ? 4 * masks.size() : 0;
  const std::size_t palette_at = 14 + header_size + extra;
  const std::size_t data_at = palette_at + 4 * palette;
  Bytes f(data_at + data.size(), 0);
  f[0] = 'B';
  f[1] = 'M';
  pca::detail::write_u32le(f, 2, static_cast<uint32_t>(f.size()));
  pca::detail::write_u32le(f, 10, static_cast<uint32_t>(data_at));
  pca::detail::write_u32le(f, 14, header_size);
  pca::detail::write_u32le(f, 18, 4);
  // A negative height marks rows stored top first; -3 is written as 0xFFFFFFFD.
  pca::detail::write_u32le(f, 22, static_cast<uint32_t>(height));
  pca::detail::write_u16le(f, 26, 1);
  pca::detail::write_u16le(f, 28, depth);
  pca::detail::write_u32le(f, 30, compression);
  pca::detail::write_u32le(f, 46, static_cast<uint32_t>(palette));
  for (std::size_t k = 0; k < masks.size(); ++k) pca::detail::write_u32le(f, 54 + 4 * k, masks[k]);
  for (std::size_t k = 0; k < palette; ++k) {
    pca::detail::write_u32le(f, palette_at + 4 * k, static_cast<uint32_t>(k * 0x10305u));
  }
  std::copy(data.begin(), data.end(), f.begin() + static_cast<std::ptrdiff_t>(data_at));
  return f;
}

Bytes counting(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = pattern(i);
  return b;
}

// Names must be unique, since main turns each one into a file name.
std::vector<std::pair<std::string, Bytes>> seeds() {
  std::vector<std::pair<std::string, Bytes>> out;
  out.emplace_back("png_grey8", png(SPNG_COLOR_TYPE_GRAYSCALE, 8));
  out.emplace_back("png_grey16", png(SPNG_COLOR_TYPE_GRAYSCALE, 16));
  out.emplace_back("png_grey2", png(SPNG_COLOR_TYPE_GRAYSCALE, 2));
  out.emplace_back("png_ga16", png(SPNG_COLOR_TYPE_GRAYSCALE_ALPHA, 16));
  out.emplace_back("png_rgb8", png(SPNG_COLOR_TYPE_TRUECOLOR, 8));
  out.emplace_back("png_rgb16_interlaced", png(SPNG_COLOR_TYPE_TRUECOLOR, 16, true));
  out.emplace_back("png_rgba8", png(SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8));
  out.emplace_back("png_palette4", png(SPNG_COLOR_TYPE_INDEXED, 4));
  out.emplace_back("png_palette8", png(SPNG_COLOR_TYPE_INDEXED, 8));
  // The PNG signature and IHDR chunk take 33 bytes, so the header survives and the cut falls in
  // what follows.
  out.emplace_back("png_cut", cut(png(SPNG_COLOR_TYPE_GRAYSCALE, 16), 50));

  using pca::test::build_tiff;
  const uint16_t U = SAMPLEFORMAT_UINT, F = SAMPLEFORMAT_IEEEFP;
  const uint16_t G = PHOTOMETRIC_MINISBLACK, W = PHOTOMETRIC_MINISWHITE, C = PHOTOMETRIC_RGB;
  const uint16_t K = PLANARCONFIG_CONTIG, S = PLANARCONFIG_SEPARATE;
  out.emplace_back("tiff_grey8", build_tiff({tiff_page(8, U, G, 1, K, COMPRESSION_NONE, 0)}));
  out.emplace_back("tiff_grey16_lzw", build_tiff({tiff_page(16, U, G, 1, K, COMPRESSION_LZW, 0)}));
  out.emplace_back("tiff_float_deflate",
                   build_tiff({tiff_page(32, F, G, 1, K, COMPRESSION_ADOBE_DEFLATE, 0)}));
  out.emplace_back("tiff_white8_packbits",
                   build_tiff({tiff_page(8, U, W, 1, K, COMPRESSION_PACKBITS, 0)}));
  // A 20 x 17 image needs a 2 x 2 grid of 16-pixel tiles, with the right and bottom ones only
  // partly covered.
  out.emplace_back("tiff_rgb16_tiles",
                   build_tiff({tiff_page(16, U, C, 3, K, COMPRESSION_LZW, 16, 20, 17)}));
  out.emplace_back("tiff_rgba8_separate",
                   build_tiff({tiff_page(8, U, C, 4, S, COMPRESSION_NONE, 0)}));
  // The pages differ in size, depth, sample layout and compression, so values kept from one page
  // do not fit the next.
  out.emplace_back("tiff_stack", build_tiff({tiff_page(16, U, G, 1, K, COMPRESSION_LZW, 0),
                                             tiff_page(16, U, G, 1, K, COMPRESSION_NONE, 0, 3, 2),
                                             tiff_page(8, U, C, 3, S, COMPRESSION_PACKBITS, 0)}));
  // The page has 60 bytes of uncompressed pixels, so 40 bytes cannot hold them all.
  out.emplace_back("tiff_cut",
                   cut(build_tiff({tiff_page(16, U, G, 1, K, COMPRESSION_NONE, 0)}), 40));

  out.emplace_back("bmp_pal8", pca::test::grey8_bmp({{1, 2, 3}, {4, 5, 6}}));
  // Four 24-bit pixels fill 12 bytes, already a multiple of four, so three rows need 36 bytes and
  // no padding.
  out.emplace_back("bmp_rgb24_v5", bmp(124, 3, 24, 0, {}, 0, counting(36)));
  out.emplace_back("bmp_rgb24_topdown", bmp(40, -3, 24, 0, {}, 0, counting(36)));
  out.emplace_back("bmp_565", bmp(40, 2, 16, 3, {0xF800, 0x07E0, 0x001F}, 0, counting(16)));
  out.emplace_back("bmp_555", bmp(40, 2, 16, 0, {}, 0, counting(16)));
  out.emplace_back("bmp_32_fields_v4",
                   bmp(108, 2, 32, 3, {0xFF0000, 0xFF00, 0xFF}, 0, counting(32)));
  // The codes are a run of four, an end of line, four literal indices, another end of line, a
  // delta, a run of two and the end of the bitmap.
  out.emplace_back("bmp_rle8", bmp(40, 3, 8, 1, {}, 4,
                                   {4, 1, 0, 0, 0, 4, 1, 2, 3, 0, 0, 0, 0, 2, 1, 1, 2, 3, 0, 1}));
  // The run 4, 0x12 alternates indices 1 and 2; the literal 3, 0x45, 0x60 gives 4, 5, 6 and an
  // unused nibble.
  out.emplace_back("bmp_rle4", bmp(40, 2, 4, 2, {}, 16, {4, 0x12, 0, 0, 0, 3, 0x45, 0x60, 0, 1}));
  // The data stops after the 0 that opens an escape, before the byte that says which one.
  out.emplace_back("bmp_rle8_cut", bmp(40, 3, 8, 1, {}, 4, {4, 1, 0}));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const fs::path dir(argv[1]);
  std::error_code ec;
  fs::create_directories(dir, ec);
  int count = 0;
  bool ok = true;
  for (const auto& [name, bytes] : seeds()) {
    // An empty buffer means the seed was not built. The others are still written, and the exit
    // code becomes 1.
    if (bytes.empty()) {
      std::fprintf(stderr, "make_frame_seeds: %s could not be made\n", name.c_str());
      ok = false;
      continue;
    }
    pca::test::write_file(dir / ("seed_" + name), bytes);
    ++count;
  }
  std::printf("make_frame_seeds: %d inputs written\n", count);
  return ok ? 0 : 1;
}
