#pragma once
// Stage 3: each row of the component matrix as a coloured 24-bit BMP file.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "common/color.h"
#include "common/error_cluster.h"
#include "common/matrix.h"

namespace pca::detail {

// folder text + "/" + component number in plain decimal + "_PCA.bmp".
std::string output_file_name(const std::string& folder_text, int32_t component_number);

// Row k of the component matrix [m][W*H] (column q = x * H + y) as an [H][W] image.
RealMatrix component_image(const Matrix<float>& components, std::size_t k, std::size_t width,
                           std::size_t height);

struct WrittenComponent {
  std::string path;
  ErrorCluster error;
};
// Renders row k through the palette at the frame size and writes it.
WrittenComponent write_component(const Matrix<float>& components, std::size_t k, std::size_t width,
                                 std::size_t height, std::span<const Color> palette,
                                 const std::string& folder_text);

}  // namespace pca::detail
