/*
 * Turns 8-bit grey levels into image files. For BMP, the levels are copied row by row into an
 * even-padded record with a grey palette, which goes to the BMP writer; for PNG, they go unpadded
 * to the grey encoder, which does its own checking and reporting. The record builder throws on bad
 * sizes, while the BMP file writer returns them as an error.
 */
#include "output/grey_image.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

#include "common/byte_io.h"
#include "output/write_bmp_file.h"

namespace pca {
namespace {

// Largest side that still fits the record's int16_t corners, so the casts below stay positive.
constexpr std::size_t kMaxRecordSide = 32767;

// An overflowing product counts as a mismatch, so a wrapped size can never pass for the span's
// length.
bool fills(std::span<const uint8_t> levels, std::size_t width, std::size_t height) {
  const auto n = detail::checked_mul(width, height);
  return n && *n == levels.size();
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
  // Width 5 gives 6 bytes a row, width 4 stays 4; the pad byte keeps the 0 from assign.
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
  // The same conditions that make grey_bmp8_record throw, tested first so that callers get an
  // error value and no exception.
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
  return encode_grey_png(GreyPage{levels, width, height});
}

ErrorCluster WriteGreyPNGFile(const std::filesystem::path& path, std::span<const uint8_t> levels,
                              std::size_t width, std::size_t height) {
  return write_grey_png_file(path, GreyPage{levels, width, height});
}

}  // namespace pca
