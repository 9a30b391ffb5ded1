#pragma once
// Stage 3: each row of the component matrix as a coloured 24-bit BMP file.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/color.h"
#include "common/error_cluster.h"
#include "input/folder_handle.h"

namespace pca::detail {

// folder text + "/" + component number in plain decimal + "_PCA.bmp".
std::string output_file_name(const std::string& folder_text, int32_t component_number);

// A component row (W*H values, column q = x * H + y) as the bytes of its file, stretched
// to the levels and coloured through the palette, rendered in one pass on up to `threads`
// threads (0: as many as the machine offers) into `file`. `file` must be empty or hold a
// file this function rendered: one of the same sizes keeps its pages (headers and pad bytes
// depend on the sizes only).
void render_component_file(std::span<const float> values, std::size_t width, std::size_t height,
                           std::span<const Color> palette, unsigned threads,
                           std::vector<uint8_t>& file);

struct WrittenComponent {
  std::string path;
  ErrorCluster error;
};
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

// write_component_file into the opened folder: the path reported is formed from
// `folder_text`, the file is written relative to `folder`.
WrittenComponent write_component_file(std::span<const uint8_t> bytes, std::size_t k,
                                      const std::string& folder_text, const OutputFolder& folder);

}  // namespace pca::detail
