#include "output/grey_image.h"

#include <spng.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

#include "common/byte_io.h"
#include "output/file_store.h"
#include "output/write_bmp_file.h"

namespace pca {
namespace {

constexpr const char* kWritePNGSource = "Write PNG File";
constexpr std::size_t kMaxRecordSide = 32767;
constexpr std::size_t kMaxPNGSide = 0x7FFFFFFF;

bool fills(std::span<const uint8_t> levels, std::size_t width, std::size_t height) {
  const auto n = detail::checked_mul(width, height);
  return n && *n == levels.size();
}

struct ContextFree {
  void operator()(spng_ctx* c) const { spng_ctx_free(c); }
};
struct BufferFree {
  void operator()(void* p) const { std::free(p); }
};

ErrorCluster png_error(int32_t code, const std::string& why) {
  return make_error(code, std::string(kWritePNGSource) + ": " + why);
}

}  // namespace

ImageData grey_bmp8_record(std::span<const uint8_t> levels, std::size_t width, std::size_t height) {
  if (width == 0 || height == 0 || width > kMaxRecordSide || height > kMaxRecordSide) {
    throw std::invalid_argument("grey_bmp8_record: sizes must be from 1 to 32767");
  }
  if (!fills(levels, width, height)) {
    throw std::invalid_argument("grey_bmp8_record: the levels do not fill the image");
  }
  ImageData record;
  record.image_depth = 8;
  const std::size_t row = (width + 1) / 2 * 2;
  record.image.assign(row * height, 0);
  for (std::size_t y = 0; y < height; ++y) {
    std::copy_n(levels.begin() + static_cast<std::ptrdiff_t>(y * width), width,
                record.image.begin() + static_cast<std::ptrdiff_t>(y * row));
  }
  record.colors.resize(256);
  for (uint32_t k = 0; k < 256; ++k) record.colors[k] = k * 0x010101u;
  record.Rectangle = ImageRect{0, 0, static_cast<int16_t>(width), static_cast<int16_t>(height)};
  return record;
}

ErrorCluster WriteGreyBMPFile(const std::filesystem::path& path, std::span<const uint8_t> levels,
                              std::size_t width, std::size_t height) {
  if (width == 0 || height == 0 || width > kMaxRecordSide || height > kMaxRecordSide ||
      !fills(levels, width, height)) {
    return make_error(error_code::kArgument,
                      "Write BMP File: a grey image needs sizes from 1 to 32767 and one level "
                      "per pixel");
  }
  return WriteBMPFile(path, grey_bmp8_record(levels, width, height)).error_out;
}

PNGDataResult grey_png_data(std::span<const uint8_t> levels, std::size_t width,
                            std::size_t height) {
  PNGDataResult result;
  if (width == 0 || height == 0 || width > kMaxPNGSide || height > kMaxPNGSide ||
      !fills(levels, width, height)) {
    result.error_out = png_error(error_code::kArgument,
                                 "an image needs sizes from 1 to 2^31 - 1 and one level per pixel");
    return result;
  }
  std::unique_ptr<spng_ctx, ContextFree> ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  if (!ctx) throw std::bad_alloc();
  spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = static_cast<uint32_t>(width);
  ihdr.height = static_cast<uint32_t>(height);
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_GRAYSCALE;
  int rc = spng_set_ihdr(ctx.get(), &ihdr);
  if (rc == 0) {
    rc = spng_encode_image(ctx.get(), levels.data(), levels.size(), SPNG_FMT_PNG,
                           SPNG_ENCODE_FINALIZE);
  }
  std::size_t size = 0;
  std::unique_ptr<void, BufferFree> png;
  if (rc == 0) png.reset(spng_get_png_buffer(ctx.get(), &size, &rc));
  if (rc != 0 || !png) {
    if (rc == SPNG_EMEM) throw std::bad_alloc();
    result.error_out = png_error(error_code::kFileIO, spng_strerror(rc));
    return result;
  }
  const auto* bytes = static_cast<const uint8_t*>(png.get());
  result.bytes.assign(bytes, bytes + size);
  return result;
}

ErrorCluster WriteGreyPNGFile(const std::filesystem::path& path, std::span<const uint8_t> levels,
                              std::size_t width, std::size_t height) {
  const PNGDataResult data = grey_png_data(levels, width, height);
  if (data.error_out.status) return data.error_out;
  return store_output_file(path, data.bytes, kWritePNGSource);
}

}  // namespace pca
