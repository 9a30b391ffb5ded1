/*
 * Reads an image file into memory and turns it into a pixel mask, or takes only the mask's size
 * from the image header. Both entry points get the bytes from read_mask_bytes and then pass them
 * to the frame readers, so a mask may have the formats a frame may have. Failures come back as a
 * rejected result whose message names the mask.
 */
#include "mask_file.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <utility>
#include <vector>

#include "input/frame_source.h"

namespace pcaframes {
namespace {

// Larger files than a frame may be are refused before they are read.
constexpr std::uintmax_t kMaxMaskFileBytes = std::uintmax_t{1} << 31;

// A NaN sample counts as set because it differs from 0, while -0.0 equals 0 and does not.
bool sample_set(const pca::FrameImage& image, std::size_t i) {
  switch (image.type) {
    case pca::SampleType::u8:
      return image.u8[i] != 0;
    case pca::SampleType::u16:
      return image.u16[i] != 0;
    case pca::SampleType::f32:
      return image.f32[i] != 0.0F;
    default:  // the frame readers make no other sample type
      break;
  }
  return false;
}

// Takes the size first, so that the limit is tested before memory is reserved. The error_code form
// of file_size reports a missing file as a message instead of an exception.
pca::ParseResult<std::vector<uint8_t>> read_mask_bytes(const std::string& path,
                                                       const std::string& named) {
  using Result = pca::ParseResult<std::vector<uint8_t>>;
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) return Result::reject("cannot read " + named + ": " + ec.message());
  if (size > kMaxMaskFileBytes) return Result::reject(named + " is too large for an image");
  std::vector<uint8_t> bytes(static_cast<std::size_t>(size));
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Catches a file that could not be opened as well as one that became shorter after its size was
  // taken.
  if (!in || static_cast<std::uintmax_t>(in.gcount()) != size) {
    return Result::reject("cannot read " + named);
  }
  return Result::accept(std::move(bytes));
}

}  // namespace

// The whole file is still read into memory; what is saved against read_mask_file is decoding the
// pixels three times.
pca::ParseResult<pca::PixelMask> read_mask_size(const std::string& path) {
  using Result = pca::ParseResult<pca::PixelMask>;
  const std::string named = "the mask '" + path + "'";
  pca::ParseResult<std::vector<uint8_t>> bytes = read_mask_bytes(path, named);
  if (!bytes.ok()) return Result::reject(std::move(bytes.error));
  const pca::FrameHeaderRead read = pca::read_frame_header(*bytes.value, path);
  if (read.error.failed()) {
    return Result::reject(named + " cannot be decoded: " + read.error.message);
  }
  pca::PixelMask mask;
  mask.width = read.header.width;
  mask.height = read.header.height;
  return Result::accept(std::move(mask));
}

pca::ParseResult<pca::PixelMask> read_mask_file(const std::string& path) {
  using Result = pca::ParseResult<pca::PixelMask>;
  const std::string named = "the mask '" + path + "'";
  pca::ParseResult<std::vector<uint8_t>> read_bytes = read_mask_bytes(path, named);
  if (!read_bytes.ok()) return Result::reject(std::move(read_bytes.error));
  const std::vector<uint8_t>& bytes = *read_bytes.value;
  pca::PixelMask mask;
  // read_frame gives one channel per call, so the file is decoded three times and the results are
  // joined by OR. A pixel with blue 0, green 0 and red 7 is set in the third pass.
  constexpr std::array channels{pca::Channel::blue, pca::Channel::green, pca::Channel::red};
  for (const pca::Channel channel : channels) {
    const pca::FrameRead read = pca::read_frame(bytes, channel, path);
    if (read.error.failed())
      return Result::reject(named + " cannot be decoded: " + read.error.message);
    const pca::FrameImage& image = read.image;
    // The first pass fixes the size and starts with every pixel at 0; later passes only turn
    // pixels to 1 and clear none.
    if (mask.values.empty()) {
      mask.width = image.width;
      mask.height = image.height;
      mask.values.assign(image.pixel_count(), 0);
    }
    for (std::size_t i = 0; i < mask.values.size() && i < image.pixel_count(); ++i) {
      if (sample_set(image, i)) mask.values[i] = 1;
    }
  }
  return Result::accept(std::move(mask));
}

}  // namespace pcaframes
