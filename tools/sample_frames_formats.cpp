#include "sample_frames_formats.h"

#include <spng.h>
#include <tiffio.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>

namespace pca::sample {
namespace {

std::string write_bytes(const std::filesystem::path& path, std::span<const uint8_t> file) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
  out.close();
  if (!out) return "cannot write " + path.string();
  return {};
}

int keep_error(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  auto* text = static_cast<std::string*>(user);
  if (text->empty()) {
    char buf[512];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    *text = std::string(module != nullptr ? module : "libtiff") + ": " + buf;
  }
  return 1;
}

int drop_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

}  // namespace

const char* file_extension(FileFormat format) {
  switch (format) {
    case FileFormat::png:
      return "png";
    case FileFormat::tiff:
      return "tif";
    case FileFormat::bmp:
      break;
  }
  return "bmp";
}

std::vector<uint8_t> encode_gray_png(uint32_t width, uint32_t height, uint32_t depth,
                                     std::span<const uint16_t> pixels) {
  std::unique_ptr<spng_ctx, void (*)(spng_ctx*)> enc(spng_ctx_new(SPNG_CTX_ENCODER), spng_ctx_free);
  if (!enc) return {};
  spng_set_option(enc.get(), SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = width;
  ihdr.height = height;
  ihdr.bit_depth = uint8_t(depth);
  ihdr.color_type = SPNG_COLOR_TYPE_GRAYSCALE;
  if (spng_set_ihdr(enc.get(), &ihdr) != 0) return {};
  std::vector<uint8_t> rows(pixels.size() * (depth / 8));
  if (depth == 16) {
    std::memcpy(rows.data(), pixels.data(), rows.size());  // SPNG_FMT_PNG: host order
  } else {
    for (std::size_t i = 0; i < pixels.size(); ++i) rows[i] = uint8_t(pixels[i]);
  }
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

std::string write_gray_tiff(const std::filesystem::path& path, uint32_t width, uint32_t height,
                            uint32_t depth, std::span<const uint16_t> pixels) {
  std::string error;
  std::unique_ptr<TIFFOpenOptions, void (*)(TIFFOpenOptions*)> options(TIFFOpenOptionsAlloc(),
                                                                       TIFFOpenOptionsFree);
  if (!options) return "no memory for " + path.string();
  TIFFOpenOptionsSetErrorHandlerExtR(options.get(), keep_error, &error);
  TIFFOpenOptionsSetWarningHandlerExtR(options.get(), drop_warning, nullptr);
  std::unique_ptr<TIFF, void (*)(TIFF*)> tif(TIFFOpenExt(path.c_str(), "w", options.get()),
                                             TIFFClose);
  if (!tif) return "cannot write " + path.string() + (error.empty() ? "" : ": " + error);
  TIFF* t = tif.get();
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, uint16_t(depth));
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, uint16_t{1});
  TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, uint16_t{SAMPLEFORMAT_UINT});
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, uint16_t{PHOTOMETRIC_MINISBLACK});
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, uint16_t{PLANARCONFIG_CONTIG});
  TIFFSetField(t, TIFFTAG_COMPRESSION, uint16_t{COMPRESSION_ADOBE_DEFLATE});
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(t, 0));
  std::vector<uint8_t> row(std::size_t{width} * (depth / 8));
  for (uint32_t y = 0; y < height; ++y) {
    const uint16_t* src = pixels.data() + std::size_t{y} * width;
    if (depth == 16) {
      std::memcpy(row.data(), src, row.size());
    } else {
      for (uint32_t x = 0; x < width; ++x) row[x] = uint8_t(src[x]);
    }
    if (TIFFWriteScanline(t, row.data(), y, 0) < 0) {
      return "cannot write " + path.string() + (error.empty() ? "" : ": " + error);
    }
  }
  if (TIFFWriteDirectory(t) == 0) return "cannot write " + path.string() + ": " + error;
  return {};
}

std::string write_frame(const SequenceOptions& options, const SequenceGenerator& generator,
                        uint32_t k, const std::filesystem::path& folder) {
  const std::filesystem::path path =
      folder / frame_file_name(k, options.count, file_extension(options.format));
  if (options.format == FileFormat::bmp) {
    return write_bytes(path, encode_gray_bmp8(options.width, options.height, generator.frame(k)));
  }
  std::vector<uint16_t> pixels;
  if (options.depth == 16) {
    pixels = generator.frame16(k);
  } else {
    const std::vector<uint8_t> grey = generator.frame(k);
    pixels.assign(grey.begin(), grey.end());
  }
  if (options.format == FileFormat::tiff) {
    return write_gray_tiff(path, options.width, options.height, options.depth, pixels);
  }
  const std::vector<uint8_t> png =
      encode_gray_png(options.width, options.height, options.depth, pixels);
  if (png.empty()) return "cannot encode " + path.string();
  return write_bytes(path, png);
}

}  // namespace pca::sample
