#pragma once
// Grey images as PNG (libspng: 8 and 16 bits) and TIFF (libtiff: 8- and 16-bit unsigned and
// 32-bit float samples, one or several pages), made in memory or stored whole through the
// atomic file store (a new file in the same folder that takes the name only once complete).
// Every grey PNG and TIFF the tools write is made here.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <variant>
#include <vector>

#include "common/error_cluster.h"

namespace pca {

// The samples of one grey image, row-major with the top row first; their type is the
// file's sample type (uint8_t: 8-bit, uint16_t: 16-bit, float: 32-bit IEEE float).
using GreySamples =
    std::variant<std::span<const uint8_t>, std::span<const uint16_t>, std::span<const float>>;

// One image (one page of a TIFF file): samples.size() must be width * height, sizes >= 1.
struct GreyPage {
  GreySamples samples;
  std::size_t width = 0;
  std::size_t height = 0;
};

enum class TIFFCompression : uint8_t { none, deflate, lzw, packbits };

struct TIFFOptions {
  TIFFCompression compression = TIFFCompression::none;
  // Rows of one strip; 0: as many rows as fill about 64 KiB (at least one, at most the
  // page's height).
  uint32_t rows_per_strip = 0;
};

struct EncodedImage {
  std::vector<uint8_t> bytes;  // the whole file; empty on error
  ErrorCluster error_out;
};

// A grey PNG of the page's depth (8 or 16 bits; float samples are an argument error), sizes
// from 1 to 2^31 - 1. Errors are reported under "Write PNG File".
EncodedImage encode_grey_png(const GreyPage& page);

// A TIFF file of the pages in order, each one sample per pixel, MinIsBlack, contiguous strips,
// the samples stored exactly as given (NaN too). With more than one page each is marked as
// page n of N. Sizes up to 2^32 - 1. Errors are reported under "Write TIFF File", a page of
// several as "page n".
EncodedImage encode_grey_tiff(std::span<const GreyPage> pages, const TIFFOptions& options = {});
EncodedImage encode_grey_tiff(const GreyPage& page, const TIFFOptions& options = {});

// The same stored at the path, replacing any file of that name; a failure leaves the earlier
// file as it was.
ErrorCluster write_grey_png_file(const std::filesystem::path& path, const GreyPage& page);
ErrorCluster write_grey_tiff_file(const std::filesystem::path& path,
                                  std::span<const GreyPage> pages, const TIFFOptions& options = {});
ErrorCluster write_grey_tiff_file(const std::filesystem::path& path, const GreyPage& page,
                                  const TIFFOptions& options = {});

}  // namespace pca
