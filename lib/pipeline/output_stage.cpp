#include "pipeline/output_stage.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "common/parallel.h"
#include "output/component_bmp.h"
#include "output/write_bmp_file.h"
#include "pipeline/PCA.h"
#include "pipeline/schedule.h"

namespace pca::detail {

std::string output_file_name(const std::string& folder_text, int32_t component_number) {
  return folder_text + "/" + std::to_string(component_number) + kOutputSuffix;
}

void render_component_file(std::span<const float> values, std::size_t width, std::size_t height,
                           std::span<const Color> palette, unsigned threads,
                           std::vector<uint8_t>& file) {
  if (!component_bmp_direct(width, height)) {
    file = component_bmp_data(values, width, height, palette);
    return;
  }
  // The extremes of slices merged in slice order, then bands of rows on the threads: every
  // byte is the same however the work is shared out.
  constexpr std::size_t kSlice = schedule::kRenderSlice;
  const std::size_t slices = (values.size() + kSlice - 1) / kSlice;
  std::vector<detail::ValueRange> parts(slices);
  run_parallel(slices, worker_threads(threads, slices), [&](std::size_t i, unsigned) {
    parts[i] = component_value_range(
        values.subspan(i * kSlice, std::min(kSlice, values.size() - i * kSlice)));
  });
  detail::ValueRange range;
  for (const detail::ValueRange& part : parts) range.merge(part);
  const LevelColors colors = level_colors(palette);
  // Every pixel byte is written below; headers and pad bytes depend on the sizes only.
  if (file.size() != component_bmp_size(width, height)) file = component_bmp_file(width, height);
  constexpr std::size_t kBand = schedule::kRenderBand;
  const std::size_t bands = (height + kBand - 1) / kBand;
  run_parallel(bands, worker_threads(threads, bands), [&](std::size_t b, unsigned) {
    component_bmp_rows(values, width, height, range, colors, b * kBand,
                       std::min(height, (b + 1) * kBand), file);
  });
}

WrittenComponent write_component_file(std::span<const uint8_t> bytes, std::size_t k,
                                      const std::string& folder_text) {
  WrittenComponent written;
  written.path = output_file_name(folder_text, static_cast<int32_t>(k + 1));
  written.error =
      store_file(std::filesystem::path(written.path), bytes, OverwriteMode::replace_or_create);
  return written;
}

OutputFolder open_output_folder(const std::string& folder_text) {
  OutputFolder out;
  OpenedFolder opened =
      open_folder(folder_text.empty() ? std::string("/") : folder_text, FolderAccess::write);
  out.error = opened.error;
  out.handle = std::move(opened.folder);
  if (out.handle.is_open()) (void)remove_stale_temporary_files(out.handle);
  return out;
}

WrittenComponent write_component_file(std::span<const uint8_t> bytes, std::size_t k,
                                      const std::string& folder_text, const OutputFolder& folder) {
  WrittenComponent written;
  written.path = output_file_name(folder_text, static_cast<int32_t>(k + 1));
  if (!folder.handle.is_open()) {
    written.error = make_error(
        file_error_code(folder.error),
        std::string("Write BMP File: cannot open the folder: ") + std::strerror(folder.error));
    return written;
  }
  const std::string name = std::to_string(k + 1) + kOutputSuffix;
  written.error = store_file_in(folder.handle, name, bytes, OverwriteMode::replace_or_create);
  return written;
}

}  // namespace pca::detail
