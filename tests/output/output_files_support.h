/*
 * Decodes one TIFF page, or a whole PNG, into a plain struct so that tests can check written
 * pictures with libtiff and libspng. Both readers return at the first failure with ok still false
 * and set it only after the last sample is decoded. Fields filled before the failure keep their
 * values, so a caller must check ok before using sizes or samples.
 */
#pragma once
// Independent readers for the analysis outputs: libtiff, libspng and numpy.

#include <spng.h>
#include <tiffio.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/bmp_builder.h"

namespace pca::test {

struct TIFFImage {
  bool ok = false;
  uint32_t width = 0;
  uint32_t height = 0;
  uint16_t bits = 0;
  uint16_t sample_format = 0;
  uint16_t photometric = 0;
  uint16_t samples = 0;
  uint32_t strips = 0;
  std::vector<uint8_t> bytes;  // the samples row after row, host order
};

// Page `page` (from 0) of the file; `pages` gets their number when given.
inline TIFFImage read_tiff(const std::filesystem::path& path, uint16_t page, int* pages = nullptr) {
  TIFFImage img;
  std::unique_ptr<TIFF, void (*)(TIFF*)> t(TIFFOpen(path.c_str(), "r"), TIFFClose);
  if (!t) return img;
  if (pages != nullptr) *pages = static_cast<int>(TIFFNumberOfDirectories(t.get()));
  if (page > 0 && TIFFSetDirectory(t.get(), page) != 1) return img;
  TIFFGetField(t.get(), TIFFTAG_IMAGEWIDTH, &img.width);
  TIFFGetField(t.get(), TIFFTAG_IMAGELENGTH, &img.height);
  // The defaulted getter supplies the TIFF default when the tag is absent, such as 1 sample per
  // pixel. Width, height and photometric use the plain getter and stay 0 instead.
  TIFFGetFieldDefaulted(t.get(), TIFFTAG_BITSPERSAMPLE, &img.bits);
  TIFFGetFieldDefaulted(t.get(), TIFFTAG_SAMPLEFORMAT, &img.sample_format);
  TIFFGetField(t.get(), TIFFTAG_PHOTOMETRIC, &img.photometric);
  TIFFGetFieldDefaulted(t.get(), TIFFTAG_SAMPLESPERPIXEL, &img.samples);
  img.strips = TIFFNumberOfStrips(t.get());
  // Bytes of one decoded row, so row y starts at y * line; 3 grey pixels of 16 bits give 6.
  const auto line = static_cast<std::size_t>(TIFFScanlineSize64(t.get()));
  img.bytes.resize(line * img.height);
  for (uint32_t y = 0; y < img.height; ++y) {
    if (TIFFReadScanline(t.get(), img.bytes.data() + y * line, y, 0) < 0) return img;
  }
  img.ok = true;
  return img;
}

inline TIFFImage read_tiff(const std::filesystem::path& path) { return read_tiff(path, 0); }

struct PNGImage {
  bool ok = false;
  uint32_t width = 0;
  uint32_t height = 0;
  uint8_t color_type = 0;
  uint8_t bit_depth = 0;
  std::vector<uint8_t> pixels;  // decoded as 8-bit RGBA, or grey when asked
};

inline PNGImage read_png(const std::filesystem::path& path, bool grey) {
  PNGImage img;
  const std::vector<uint8_t> file = read_file(path);
  std::unique_ptr<spng_ctx, void (*)(spng_ctx*)> ctx(spng_ctx_new(0), spng_ctx_free);
  // The decoder reads from this buffer later on, so file is declared before ctx and is destroyed
  // after it.
  if (!ctx || spng_set_png_buffer(ctx.get(), file.data(), file.size()) != 0) return img;
  spng_ihdr ihdr{};
  if (spng_get_ihdr(ctx.get(), &ihdr) != 0) return img;
  img.width = ihdr.width;
  img.height = ihdr.height;
  img.color_type = ihdr.color_type;
  img.bit_depth = ihdr.bit_depth;
  const int fmt = grey ? SPNG_FMT_G8 : SPNG_FMT_RGBA8;
  std::size_t size = 0;
  // RGBA takes four bytes a pixel and grey one: 800 x 500 needs 1600000 or 400000.
  if (spng_decoded_image_size(ctx.get(), fmt, &size) != 0) return img;
  img.pixels.resize(size);
  if (spng_decode_image(ctx.get(), img.pixels.data(), size, fmt, 0) != 0) return img;
  img.ok = true;
  return img;
}

}  // namespace pca::test
