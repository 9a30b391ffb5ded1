/*
 * Turns BMP files into records, and records into colour or intensity matrices. Both readers end in
 * the overload that takes a scratch buffer, which parses the file and builds the record with its
 * error. The intensity conversion renders a picture to a 24-bit record, unpacks it and keeps one
 * byte of each pixel.
 */
#include "input/units/input_units.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "input/picture_ops.h"
#include "input/record_layout.h"

namespace pca::units {

ReadBMPFileResult ReadBMPFile(const std::filesystem::path& path_to_bmp_file,
                              const ErrorCluster& error_in) {
  if (error_in.status) return ReadBMPFileResult{{}, error_in, path_to_bmp_file};
  detail::PageBuffer<uint8_t> rows;
  return ReadBMPFile(path_to_bmp_file, rows);
}

ReadBMPFileResult ReadBMPFile(const std::filesystem::path& path_to_bmp_file,
                              detail::PageBuffer<uint8_t>& scratch) {
  const BMPContents contents = ReadBMPContents(path_to_bmp_file, scratch);
  return ReadBMPFileResult{MakeBMPRecord(contents), contents.error_out, path_to_bmp_file};
}

U32Matrix UnflattenPixmap(const ImageData& image_data) {
  // Only the true-colour depths have a 24-bit pixmap.
  if (image_data.image_depth != 24 && image_data.image_depth != 32) return {};
  // Declared outside the branch because bytes may point to it until the return.
  std::vector<uint8_t> reduced;
  const std::vector<uint8_t>* bytes = &image_data.image;
  if (image_data.image_depth == 32) {
    reduced = detail::reduce_32_to_24(image_data.image);
    bytes = &reduced;
  }
  const std::vector<uint8_t>& img = *bytes;
  // Clamped before the cast, since a negative int would become a huge std::size_t.
  const auto width = static_cast<std::size_t>(std::max(0, rect_width(image_data.Rectangle)));
  const auto height = static_cast<std::size_t>(std::max(0, rect_height(image_data.Rectangle)));
  U32Matrix pixmap(height, width);
  // For 2 x 1 pixels and 5 bytes, complete is 1; the second pixel then takes bytes 3 and 4 as its
  // upper two and 0 as its lowest.
  const std::size_t complete = std::min(width * height, img.size() / 3);
  for (std::size_t p = 0; p < complete; ++p) {
    const uint8_t* b = img.data() + 3 * p;
    pixmap.data[p] = (uint32_t{b[0]} << 16) | (uint32_t{b[1]} << 8) | b[2];
  }
  // A pixel cut off by the end of `image` keeps the bytes that exist; the rest read as 0.
  if (complete < width * height) {
    const std::size_t k = 3 * complete;
    uint32_t v = 0;
    for (std::size_t j = 0; j < 3; ++j) v = (v << 8) | (k + j < img.size() ? img[k + j] : 0u);
    pixmap.data[complete] = v;
  }
  return pixmap;
}

U8Matrix picture_to_intensity_graph_gray_scale(const Picture& picture) {
  const ImageData image_data = PictureToPixmap(picture, 24);  // rendered at 24 bits
  const U32Matrix pixmap = UnflattenPixmap(image_data);
  const std::size_t height = pixmap.rows;
  const std::size_t width = pixmap.cols;
  U8Matrix Array(width, height);
  uint8_t* dst = Array.data.data();
  // Columns are the outer loop, so dst runs down each column: with width 3 and height 2, pixel (1,
  // 0) is read from index 1 and written to index 2.
  for (std::size_t x = 0; x < width; ++x) {
    for (std::size_t y = 0; y < height; ++y) {
      *dst++ = static_cast<uint8_t>(pixmap.data[y * width + x] & 0xFFu);
    }
  }
  return Array;
}

}  // namespace pca::units
