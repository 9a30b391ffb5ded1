#include "pipeline/output_stage.h"

#include <filesystem>

#include "input/picture_ops.h"
#include "output/Intensity_graph_to_picture_method1.h"
#include "output/write_bmp_file.h"
#include "pipeline/PCA.h"

namespace pca::detail {

std::string output_file_name(const std::string& folder_text, int32_t component_number) {
  return folder_text + "/" + std::to_string(component_number) + kOutputSuffix;
}

RealMatrix component_image(const Matrix<float>& components, std::size_t k, std::size_t width,
                           std::size_t height) {
  RealMatrix image(height, width);
  const float* row = components.row(k);
  // The component matrix holds the values already rounded to single precision; widening
  // back to double is exact.
  for (std::size_t x = 0; x < width; ++x) {
    for (std::size_t y = 0; y < height; ++y) {
      image.at(y, x) = static_cast<double>(row[x * height + y]);
    }
  }
  return image;
}

WrittenComponent write_component(const Matrix<float>& components, std::size_t k, std::size_t width,
                                 std::size_t height, std::span<const Color> palette,
                                 const std::string& folder_text) {
  WrittenComponent written;
  written.path = output_file_name(folder_text, static_cast<int32_t>(k + 1));
  const RealMatrix image = component_image(components, k, width, height);
  // Frame sizes come from I16 rectangles, so they fit the draw area's U32 fields.
  const DrawAreaSize area{static_cast<uint32_t>(width), static_cast<uint32_t>(height)};
  const Picture picture = Intensity_graph_to_picture_method1(image, area, palette);
  const ImageData record = PictureToPixmap(picture);
  written.error = WriteBMPFile(std::filesystem::path(written.path), record).error_out;
  return written;
}

}  // namespace pca::detail
