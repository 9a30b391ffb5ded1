/*
 * Turns one generated frame into a file on disk. The format option picks both the name's extension
 * and the route. BMP is encoded in memory and written here, while PNG and TIFF pass a view of the
 * pixels to the grey encoder, which writes the file itself. Both routes report failure as text.
 */
#include "sample_frames_formats.h"

#include <algorithm>
#include <fstream>
#include <span>
#include <vector>

#include "output/grey_encoder.h"

namespace pca::sample {
namespace {

std::string write_bytes(const std::filesystem::path& path, std::span<const uint8_t> file) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
  // Closing flushes the buffered bytes, so the check below also catches a failed flush, as well as
  // a failed open or write.
  out.close();
  if (!out) return "cannot write " + path.string();
  return {};
}

// The frames' TIFF strips hold about 8 KiB each (libtiff's default strip size; the sample
// files have always been cut so).
uint32_t frame_rows_per_strip(uint32_t width, uint32_t depth) {
  // Width 640 at depth 16 gives 1280 bytes and 8192 / 1280 = 6 rows. Rows over 8192 bytes would
  // give 0, hence the minimum of 1. Width must not be 0, as this is the divisor.
  const std::size_t row_bytes = std::size_t{width} * (depth / 8);
  return static_cast<uint32_t>(std::max<std::size_t>(1, std::size_t{8192} / row_bytes));
}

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

std::string write_frame(const SequenceOptions& options, const SequenceGenerator& generator,
                        uint32_t k, const std::filesystem::path& folder) {
  const std::filesystem::path path =
      folder / frame_file_name(k, options.count, file_extension(options.format));
  // This route ignores the depth option.
  if (options.format == FileFormat::bmp) {
    return write_bytes(path, encode_gray_bmp8(options.width, options.height, generator.frame(k)));
  }
  // 8-bit frames are their grey levels; 16-bit ones the camera's counts.
  std::vector<uint8_t> grey;
  // Declared outside the branches because the page only views the samples, which must outlive the
  // encoder call.
  std::vector<uint16_t> counts;
  GreyPage page{{}, options.width, options.height};
  if (options.depth == 16) {
    counts = generator.frame16(k);
    page.samples = std::span<const uint16_t>(counts);
  } else {
    grey = generator.frame(k);
    page.samples = std::span<const uint8_t>(grey);
  }
  const ErrorCluster e =
      options.format == FileFormat::tiff
          ? write_grey_tiff_file(
                path, page,
                {TIFFCompression::deflate, frame_rows_per_strip(options.width, options.depth)})
          : write_grey_png_file(path, page);
  return e.status ? e.source : std::string();
}

}  // namespace pca::sample
