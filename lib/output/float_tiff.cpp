/*
 * Wraps float or 16-bit values in a one-page GreyPage and passes it to the grey TIFF encoder or
 * file writer with its default options. The element type of the span is what selects the sample
 * size and format there, so the two kinds share all other code.
 */
#include "output/float_tiff.h"

namespace pca {

TIFFDataResult float_tiff_data(std::span<const float> values, std::size_t width,
                               std::size_t height) {
  return encode_grey_tiff(GreyPage{values, width, height});
}

TIFFDataResult u16_tiff_data(std::span<const uint16_t> values, std::size_t width,
                             std::size_t height) {
  return encode_grey_tiff(GreyPage{values, width, height});
}

ErrorCluster WriteFloatTIFFFile(const std::filesystem::path& path, std::span<const float> values,
                                std::size_t width, std::size_t height) {
  return write_grey_tiff_file(path, GreyPage{values, width, height});
}

ErrorCluster WriteU16TIFFFile(const std::filesystem::path& path, std::span<const uint16_t> values,
                              std::size_t width, std::size_t height) {
  return write_grey_tiff_file(path, GreyPage{values, width, height});
}

}  // namespace pca
