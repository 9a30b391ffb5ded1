#pragma once
// Writes small PNG files through libspng and TIFF files through libtiff, so tests and the
// fuzz seeds can make files of every kind the frame readers take (and broken ones). Grey
// 8/16-bit PNG and grey 8/16-bit and float TIFF in strips are made by the product's grey
// encoder; the other layouts (colour, palettes, interlacing, tiles, planes, alpha,
// min-is-white, other depths) by libspng and libtiff directly here.

#include <spng.h>
#include <tiffio.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "output/grey_encoder.h"
#include "support/bmp_builder.h"

namespace pca::test {

// Grey samples copied out of host-order bytes into the type the encoder takes.
struct GreySampleCopy {
  std::vector<uint8_t> u8;
  std::vector<uint16_t> u16;
  std::vector<float> f32;
  std::size_t bits = 8;
  GreySamples view() const {
    if (bits == 16) return std::span<const uint16_t>(u16);
    if (bits == 32) return std::span<const float>(f32);
    return std::span<const uint8_t>(u8);
  }
};

// The samples of 8- or 16-bit unsigned or 32-bit float data; nothing for other kinds.
inline std::optional<GreySampleCopy> grey_sample_copy(uint16_t bits, bool is_float,
                                                      const std::vector<uint8_t>& data) {
  GreySampleCopy c;
  c.bits = bits;
  if (bits == 8 && !is_float) {
    c.u8 = data;
  } else if (bits == 16 && !is_float && data.size() % 2 == 0) {
    c.u16.resize(data.size() / 2);
    if (!data.empty()) std::memcpy(c.u16.data(), data.data(), data.size());
  } else if (bits == 32 && is_float && data.size() % 4 == 0) {
    c.f32.resize(data.size() / 4);
    if (!data.empty()) std::memcpy(c.f32.data(), data.data(), data.size());
  } else {
    return std::nullopt;
  }
  return c;
}

struct PngSpec {
  uint32_t width = 0;
  uint32_t height = 0;
  uint8_t bit_depth = 8;
  uint8_t color_type = SPNG_COLOR_TYPE_GRAYSCALE;
  bool interlaced = false;
  std::vector<uint32_t> palette;  // 0x00RRGGBB, for SPNG_COLOR_TYPE_INDEXED
  // Rows as PNG stores them (sub-byte samples packed from the high bits), 16-bit samples in
  // host order.
  std::vector<uint8_t> rows;
};

// The PNG file, or an empty vector when libspng refuses the image's settings.
inline std::vector<uint8_t> build_png(const PngSpec& s) {
  if (s.color_type == SPNG_COLOR_TYPE_GRAYSCALE && !s.interlaced && s.palette.empty()) {
    if (const auto grey = grey_sample_copy(s.bit_depth, false, s.rows)) {
      return encode_grey_png(GreyPage{grey->view(), s.width, s.height}).bytes;
    }
  }
  std::unique_ptr<spng_ctx, void (*)(spng_ctx*)> enc(spng_ctx_new(SPNG_CTX_ENCODER), spng_ctx_free);
  if (!enc) return {};
  spng_set_option(enc.get(), SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = s.width;
  ihdr.height = s.height;
  ihdr.bit_depth = s.bit_depth;
  ihdr.color_type = s.color_type;
  ihdr.interlace_method = s.interlaced ? 1 : 0;
  if (spng_set_ihdr(enc.get(), &ihdr) != 0) return {};
  if (!s.palette.empty()) {
    spng_plte plte{};
    plte.n_entries = static_cast<uint32_t>(s.palette.size());
    for (std::size_t k = 0; k < s.palette.size(); ++k) {
      plte.entries[k].red = static_cast<uint8_t>(s.palette[k] >> 16);
      plte.entries[k].green = static_cast<uint8_t>(s.palette[k] >> 8);
      plte.entries[k].blue = static_cast<uint8_t>(s.palette[k]);
    }
    if (spng_set_plte(enc.get(), &plte) != 0) return {};
  }
  std::vector<uint8_t> rows = s.rows;
  if (spng_encode_image(enc.get(), rows.data(), rows.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE) !=
      0) {
    return {};
  }
  std::size_t size = 0;
  int err = 0;
  void* png = spng_get_png_buffer(enc.get(), &size, &err);
  if (png == nullptr) return {};
  const auto* p = static_cast<const uint8_t*>(png);
  std::vector<uint8_t> out(p, p + size);
  std::free(png);
  return out;
}

struct TiffPage {
  uint32_t width = 0;
  uint32_t height = 0;
  uint16_t bits = 8;
  uint16_t sample_format = SAMPLEFORMAT_UINT;
  uint16_t samples = 1;  // per pixel; more than the colour needs are written as alpha
  uint16_t photometric = PHOTOMETRIC_MINISBLACK;
  uint16_t planar = PLANARCONFIG_CONTIG;
  uint16_t compression = COMPRESSION_NONE;
  uint32_t rows_per_strip = 2;
  uint32_t tile = 0;               // tile width and length (a multiple of 16); 0: strips
  std::vector<uint16_t> colormap;  // red, green, blue runs of 2^bits, for palette pages
  // Samples interleaved pixel by pixel, rows top row first, in host byte order.
  std::vector<uint8_t> data;
};

// The file of the pages through the grey encoder, when every page is one it makes (grey
// min-is-black strips of 8/16-bit unsigned or float samples, one compression and strip
// height for all); nothing otherwise.
inline std::optional<EncodedImage> encode_grey_pages(const std::vector<TiffPage>& pages) {
  if (pages.empty()) return std::nullopt;
  TIFFOptions options;
  options.rows_per_strip = pages.front().rows_per_strip;
  switch (pages.front().compression) {
    case COMPRESSION_NONE:
      options.compression = TIFFCompression::none;
      break;
    case COMPRESSION_ADOBE_DEFLATE:
      options.compression = TIFFCompression::deflate;
      break;
    case COMPRESSION_LZW:
      options.compression = TIFFCompression::lzw;
      break;
    case COMPRESSION_PACKBITS:
      options.compression = TIFFCompression::packbits;
      break;
    default:
      return std::nullopt;
  }
  std::vector<GreySampleCopy> copies;
  for (const TiffPage& p : pages) {
    if (p.samples != 1 || p.photometric != PHOTOMETRIC_MINISBLACK ||
        p.planar != PLANARCONFIG_CONTIG || p.tile != 0 || !p.colormap.empty() ||
        p.compression != pages.front().compression || p.rows_per_strip == 0 ||
        p.rows_per_strip != options.rows_per_strip) {
      return std::nullopt;
    }
    const bool is_float = p.sample_format == SAMPLEFORMAT_IEEEFP;
    if (!is_float && p.sample_format != SAMPLEFORMAT_UINT) return std::nullopt;
    auto grey = grey_sample_copy(p.bits, is_float, p.data);
    if (!grey) return std::nullopt;
    copies.push_back(std::move(*grey));
  }
  std::vector<GreyPage> grey_pages;
  for (std::size_t n = 0; n < pages.size(); ++n) {
    grey_pages.push_back(GreyPage{copies[n].view(), pages[n].width, pages[n].height});
  }
  return encode_grey_tiff(grey_pages, options);
}

// Writes the pages into one TIFF file; false when libtiff refuses.
inline bool write_tiff(const std::filesystem::path& path, const std::vector<TiffPage>& pages) {
  if (const auto grey = encode_grey_pages(pages)) {
    if (grey->error_out.status) return false;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(grey->bytes.data()),
              static_cast<std::streamsize>(grey->bytes.size()));
    return static_cast<bool>(out.flush());
  }
  std::unique_ptr<TIFF, void (*)(TIFF*)> t(TIFFOpen(path.c_str(), "w"), TIFFClose);
  if (!t) return false;
  TIFF* tif = t.get();
  for (std::size_t n = 0; n < pages.size(); ++n) {
    const TiffPage& p = pages[n];
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, p.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, p.height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, p.bits);
    TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, p.sample_format);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, p.samples);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, p.photometric);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, p.planar);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, p.compression);
    if (!p.colormap.empty()) {
      const std::size_t entries = p.colormap.size() / 3;
      std::vector<uint16_t> map = p.colormap;
      TIFFSetField(tif, TIFFTAG_COLORMAP, map.data(), map.data() + entries,
                   map.data() + 2 * entries);
    }
    const uint16_t colour = p.photometric == PHOTOMETRIC_RGB ? 3 : 1;
    if (p.samples > colour) {
      std::vector<uint16_t> extra(p.samples - colour, EXTRASAMPLE_UNASSALPHA);
      TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, static_cast<uint16_t>(extra.size()), extra.data());
    }
    if (pages.size() > 1) {
      TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
      TIFFSetField(tif, TIFFTAG_PAGENUMBER, static_cast<uint16_t>(n),
                   static_cast<uint16_t>(pages.size()));
    }
    const std::size_t bytes = p.bits / 8;
    const std::size_t pixel = bytes * p.samples;
    const bool separate = p.planar == PLANARCONFIG_SEPARATE;
    const uint16_t planes = separate ? p.samples : 1;
    const std::size_t per = separate ? bytes : pixel;  // bytes of one pixel in one plane
    auto sample_at = [&](uint32_t x, uint32_t y, uint16_t plane, std::size_t k) {
      return p.data[(std::size_t{y} * p.width + x) * pixel + (separate ? plane * bytes : 0) + k];
    };
    if (p.tile == 0) {
      TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, p.rows_per_strip);
      std::vector<uint8_t> row(per * p.width);
      for (uint16_t plane = 0; plane < planes; ++plane) {
        for (uint32_t y = 0; y < p.height; ++y) {
          for (uint32_t x = 0; x < p.width; ++x) {
            for (std::size_t k = 0; k < per; ++k) row[x * per + k] = sample_at(x, y, plane, k);
          }
          if (TIFFWriteScanline(tif, row.data(), y, plane) < 0) return false;
        }
      }
    } else {
      TIFFSetField(tif, TIFFTAG_TILEWIDTH, p.tile);
      TIFFSetField(tif, TIFFTAG_TILELENGTH, p.tile);
      std::vector<uint8_t> buf(std::size_t{p.tile} * p.tile * per);
      for (uint16_t plane = 0; plane < planes; ++plane) {
        for (uint32_t ty = 0; ty < p.height; ty += p.tile) {
          for (uint32_t tx = 0; tx < p.width; tx += p.tile) {
            std::fill(buf.begin(), buf.end(), uint8_t{0});
            for (uint32_t y = ty; y < std::min(p.height, ty + p.tile); ++y) {
              for (uint32_t x = tx; x < std::min(p.width, tx + p.tile); ++x) {
                for (std::size_t k = 0; k < per; ++k) {
                  buf[((y - ty) * std::size_t{p.tile} + (x - tx)) * per + k] =
                      sample_at(x, y, plane, k);
                }
              }
            }
            if (TIFFWriteTile(tif, buf.data(), tx, ty, 0, plane) < 0) return false;
          }
        }
      }
    }
    if (TIFFWriteDirectory(tif) == 0) return false;
  }
  return true;
}

// The bytes of the TIFF file write_tiff makes; empty when libtiff refuses.
inline std::vector<uint8_t> build_tiff(const std::vector<TiffPage>& pages) {
  if (auto grey = encode_grey_pages(pages)) return std::move(grey->bytes);
  TempDir dir("pca-tiff");
  const auto path = dir.path() / "f.tif";
  if (!write_tiff(path, pages)) return {};
  return read_file(path);
}

// Samples of one type, as host-order bytes.
template <class T>
std::vector<uint8_t> sample_bytes_of(const std::vector<T>& v) {
  std::vector<uint8_t> out(v.size() * sizeof(T));
  if (!v.empty()) std::memcpy(out.data(), v.data(), out.size());
  return out;
}

}  // namespace pca::test
