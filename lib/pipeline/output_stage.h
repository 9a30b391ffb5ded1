#pragma once
// Stage 3: each row of the component matrix as a coloured 24-bit BMP file.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/color.h"
#include "common/error_cluster.h"
#include "common/image_data.h"
#include "common/matrix.h"
#include "input/folder_handle.h"

namespace pca::detail {

// folder text + "/" + component number in plain decimal + "_PCA.bmp".
std::string output_file_name(const std::string& folder_text, int32_t component_number);

// Row k of the component matrix [m][W*H] (column q = x * H + y) as an [H][W] image.
RealMatrix component_image(const Matrix<float>& components, std::size_t k, std::size_t width,
                           std::size_t height);

// Row k rendered through the palette at the frame size: the 24-bit record that is written.
ImageData render_component(const Matrix<float>& components, std::size_t k, std::size_t width,
                           std::size_t height, std::span<const Color> palette);

struct WrittenComponent {
  std::string path;
  ErrorCluster error;
};
// Renders row k through the palette at the frame size and writes it.
WrittenComponent write_component(const Matrix<float>& components, std::size_t k, std::size_t width,
                                 std::size_t height, std::span<const Color> palette,
                                 const std::string& folder_text);

// Writes a rendered record as component k + 1 into the folder.
WrittenComponent write_rendered(const ImageData& record, std::size_t k,
                                const std::string& folder_text);

// A component row (W*H values, column q = x * H + y) as the bytes of its file, rendered in
// one pass on up to `threads` threads (0: as many as the machine offers): the bytes
// WriteBMPData gives for render_component's record.
std::vector<uint8_t> render_component_file(std::span<const float> values, std::size_t width,
                                           std::size_t height, std::span<const Color> palette,
                                           unsigned threads);

// The same into `file`, which must be empty or hold a file this function rendered: one of
// the same sizes keeps its pages (headers and pad bytes depend on the sizes only).
void render_component_file(std::span<const float> values, std::size_t width, std::size_t height,
                           std::span<const Color> palette, unsigned threads,
                           std::vector<uint8_t>& file);

// Writes the bytes of a rendered file as component k + 1 into the folder.
WrittenComponent write_component_file(std::span<const uint8_t> bytes, std::size_t k,
                                      const std::string& folder_text);

// The folder the component images go to, opened once for all of them.
struct OutputFolder {
  FolderHandle handle;
  int error = 0;  // errno of the failed open
};
// Opens the folder named by `folder_text` ("" stands for "/") and removes the temporary
// files that earlier runs killed in it left (those no writer holds).
OutputFolder open_output_folder(const std::string& folder_text);

// write_rendered and write_component_file into the opened folder: the path reported is
// formed from `folder_text`, the file is written relative to `folder`.
WrittenComponent write_rendered(const ImageData& record, std::size_t k,
                                const std::string& folder_text, const OutputFolder& folder);
WrittenComponent write_component_file(std::span<const uint8_t> bytes, std::size_t k,
                                      const std::string& folder_text, const OutputFolder& folder);

// How many components may be rendered ahead of their writing at once: the threads, as far
// as `budget` bytes of working images allow, at least 1.
std::size_t render_window(unsigned threads, std::size_t width, std::size_t height,
                          std::size_t budget);

}  // namespace pca::detail
