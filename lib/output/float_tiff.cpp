#include "output/float_tiff.h"

#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "common/byte_io.h"
#include "output/file_store.h"

namespace pca {
namespace {

constexpr const char* kWriteTIFFSource = "Write TIFF File";
constexpr std::size_t kStripBytes = std::size_t{64} * 1024;

// The file grows in memory; libtiff seeks back to patch offsets, so writes land at `at`.
struct MemoryFile {
  std::vector<uint8_t> bytes;
  std::size_t at = 0;
  std::string error;  // libtiff's first message
};

MemoryFile& file_of(thandle_t h) { return *static_cast<MemoryFile*>(h); }

tmsize_t read_proc(thandle_t h, void* buffer, tmsize_t size) {
  MemoryFile& f = file_of(h);
  if (size < 0 || f.at >= f.bytes.size()) return 0;
  const std::size_t n = std::min(static_cast<std::size_t>(size), f.bytes.size() - f.at);
  std::memcpy(buffer, f.bytes.data() + f.at, n);
  f.at += n;
  return static_cast<tmsize_t>(n);
}

tmsize_t write_proc(thandle_t h, void* buffer, tmsize_t size) {
  MemoryFile& f = file_of(h);
  if (size < 0) return -1;
  const auto n = static_cast<std::size_t>(size);
  if (f.at + n > f.bytes.size()) f.bytes.resize(f.at + n);
  std::memcpy(f.bytes.data() + f.at, buffer, n);
  f.at += n;
  return size;
}

toff_t seek_proc(thandle_t h, toff_t offset, int whence) {
  MemoryFile& f = file_of(h);
  uint64_t base = 0;
  if (whence == SEEK_CUR) base = f.at;
  if (whence == SEEK_END) base = f.bytes.size();
  const uint64_t target = base + offset;  // a negative offset arrives wrapped and wraps back
  if (target > std::numeric_limits<uint32_t>::max() * uint64_t{4}) return static_cast<toff_t>(-1);
  f.at = static_cast<std::size_t>(target);
  return target;
}

int close_proc(thandle_t) { return 0; }
toff_t size_proc(thandle_t h) { return file_of(h).bytes.size(); }
int map_proc(thandle_t, void**, toff_t*) { return 0; }
void unmap_proc(thandle_t, void*, toff_t) {}

int error_handler(TIFF*, void* user_data, const char* module, const char* fmt, va_list ap) {
  auto& f = *static_cast<MemoryFile*>(user_data);
  if (f.error.empty()) {
    char text[512];
    std::vsnprintf(text, sizeof text, fmt, ap);
    f.error = std::string(module != nullptr ? module : "libtiff") + ": " + text;
  }
  return 1;  // handled: nothing goes to standard error
}

int warning_handler(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct TIFFCloser {
  void operator()(TIFF* t) const { TIFFClose(t); }
};
struct OptionsFree {
  void operator()(TIFFOpenOptions* o) const { TIFFOpenOptionsFree(o); }
};

ErrorCluster argument_error(const std::string& why) {
  return make_error(error_code::kArgument, std::string(kWriteTIFFSource) + ": " + why);
}

template <class T>
TIFFDataResult tiff_data(std::span<const T> values, std::size_t width, std::size_t height,
                         uint16_t sample_format) {
  TIFFDataResult result;
  const auto pixels = detail::checked_mul(width, height);
  if (width == 0 || height == 0) {
    result.error_out = argument_error("an image needs a width and a height of at least 1");
    return result;
  }
  if (!pixels || *pixels != values.size()) {
    result.error_out = argument_error("the values do not fill a " + std::to_string(width) + "x" +
                                      std::to_string(height) + " image");
    return result;
  }
  if (width > std::numeric_limits<uint32_t>::max() ||
      height > std::numeric_limits<uint32_t>::max()) {
    result.error_out = argument_error("the image is too large for a TIFF file");
    return result;
  }

  MemoryFile file;
  std::unique_ptr<TIFFOpenOptions, OptionsFree> options(TIFFOpenOptionsAlloc());
  if (!options) throw std::bad_alloc();
  TIFFOpenOptionsSetErrorHandlerExtR(options.get(), error_handler, &file);
  TIFFOpenOptionsSetWarningHandlerExtR(options.get(), warning_handler, &file);
  std::unique_ptr<TIFF, TIFFCloser> tif(
      TIFFClientOpenExt("memory", "w", static_cast<thandle_t>(&file), read_proc, write_proc,
                        seek_proc, close_proc, size_proc, map_proc, unmap_proc, options.get()));
  if (!tif) {
    result.error_out = make_error(error_code::kFileIO,
                                  std::string(kWriteTIFFSource) + ": " +
                                      (file.error.empty() ? "cannot start the file" : file.error));
    return result;
  }
  const std::size_t row_bytes = width * sizeof(T);
  const auto rows_per_strip =
      static_cast<uint32_t>(std::clamp<std::size_t>(kStripBytes / row_bytes, 1, height));
  TIFF* t = tif.get();
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(width));
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(height));
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, uint16_t{1});
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, static_cast<uint16_t>(8 * sizeof(T)));
  TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, sample_format);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, uint16_t{PHOTOMETRIC_MINISBLACK});
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, uint16_t{PLANARCONFIG_CONTIG});
  TIFFSetField(t, TIFFTAG_COMPRESSION, uint16_t{COMPRESSION_NONE});
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rows_per_strip);

  // libtiff takes a writable row; each is copied once.
  std::vector<T> row(width);
  for (std::size_t y = 0; y < height; ++y) {
    std::copy_n(values.begin() + static_cast<std::ptrdiff_t>(y * width), width, row.begin());
    if (TIFFWriteScanline(t, row.data(), static_cast<uint32_t>(y), 0) < 0) break;
  }
  const bool flushed = file.error.empty() && TIFFFlush(t) == 1;
  tif.reset();
  if (!flushed || !file.error.empty()) {
    result.error_out = make_error(error_code::kFileIO,
                                  std::string(kWriteTIFFSource) + ": " +
                                      (file.error.empty() ? "cannot finish the file" : file.error));
    return result;
  }
  result.bytes = std::move(file.bytes);
  return result;
}

template <class T>
ErrorCluster write_tiff(const std::filesystem::path& path, std::span<const T> values,
                        std::size_t width, std::size_t height, uint16_t sample_format) {
  const TIFFDataResult data = tiff_data(values, width, height, sample_format);
  if (data.error_out.status) return data.error_out;
  return store_output_file(path, data.bytes, kWriteTIFFSource);
}

}  // namespace

TIFFDataResult float_tiff_data(std::span<const float> values, std::size_t width,
                               std::size_t height) {
  return tiff_data(values, width, height, SAMPLEFORMAT_IEEEFP);
}

TIFFDataResult u16_tiff_data(std::span<const uint16_t> values, std::size_t width,
                             std::size_t height) {
  return tiff_data(values, width, height, SAMPLEFORMAT_UINT);
}

ErrorCluster WriteFloatTIFFFile(const std::filesystem::path& path, std::span<const float> values,
                                std::size_t width, std::size_t height) {
  return write_tiff(path, values, width, height, SAMPLEFORMAT_IEEEFP);
}

ErrorCluster WriteU16TIFFFile(const std::filesystem::path& path, std::span<const uint16_t> values,
                              std::size_t width, std::size_t height) {
  return write_tiff(path, values, width, height, SAMPLEFORMAT_UINT);
}

}  // namespace pca
