#include "pipeline/output_stage.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "input/picture_ops.h"
#include "output/Intensity_graph_to_picture_method1.h"
#include "output/component_bmp.h"
#include "output/write_bmp_file.h"
#include "pipeline/PCA.h"
#include "pipeline/parallel.h"

namespace pca::detail {

std::string output_file_name(const std::string& folder_text, int32_t component_number) {
  return folder_text + "/" + std::to_string(component_number) + kOutputSuffix;
}

RealMatrix component_image(const Matrix<float>& components, std::size_t k, std::size_t width,
                           std::size_t height) {
  RealMatrix image(height, width);
  const float* row = components.row(k);
  // The component matrix holds the values already rounded to single precision; widening
  // back to double is exact. Tiles keep both sides of the exchange of axes in cache.
  constexpr std::size_t kTile = 32;
  for (std::size_t x0 = 0; x0 < width; x0 += kTile) {
    const std::size_t x1 = std::min(width, x0 + kTile);
    for (std::size_t y0 = 0; y0 < height; y0 += kTile) {
      const std::size_t y1 = std::min(height, y0 + kTile);
      for (std::size_t x = x0; x < x1; ++x) {
        for (std::size_t y = y0; y < y1; ++y) {
          image.at(y, x) = static_cast<double>(row[x * height + y]);
        }
      }
    }
  }
  return image;
}

ImageData render_component(const Matrix<float>& components, std::size_t k, std::size_t width,
                           std::size_t height, std::span<const Color> palette) {
  const RealMatrix image = component_image(components, k, width, height);
  // Frame sizes come from I16 rectangles, so they fit the draw area's U32 fields.
  const DrawAreaSize area{static_cast<uint32_t>(width), static_cast<uint32_t>(height)};
  const Picture picture = Intensity_graph_to_picture_method1(image, area, palette);
  return PictureToPixmap(picture);
}

WrittenComponent write_rendered(const ImageData& record, std::size_t k,
                                const std::string& folder_text) {
  WrittenComponent written;
  written.path = output_file_name(folder_text, static_cast<int32_t>(k + 1));
  written.error = WriteBMPFile(std::filesystem::path(written.path), record).error_out;
  return written;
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
  constexpr std::size_t kSlice = std::size_t{1} << 18;
  const std::size_t slices = (values.size() + kSlice - 1) / kSlice;
  std::vector<detail::ValueRange> parts(slices);
  run_parallel(slices, worker_threads(threads, slices), [&](std::size_t i) {
    parts[i] = component_value_range(
        values.subspan(i * kSlice, std::min(kSlice, values.size() - i * kSlice)));
  });
  detail::ValueRange range;
  for (const detail::ValueRange& part : parts) range.merge(part);
  const LevelColors colors = level_colors(palette);
  // Every pixel byte is written below; headers and pad bytes depend on the sizes only.
  if (file.size() != component_bmp_size(width, height)) file = component_bmp_file(width, height);
  constexpr std::size_t kBand = 64;
  const std::size_t bands = (height + kBand - 1) / kBand;
  run_parallel(bands, worker_threads(threads, bands), [&](std::size_t b) {
    component_bmp_rows(values, width, height, range, colors, b * kBand,
                       std::min(height, (b + 1) * kBand), file);
  });
}

std::vector<uint8_t> render_component_file(std::span<const float> values, std::size_t width,
                                           std::size_t height, std::span<const Color> palette,
                                           unsigned threads) {
  std::vector<uint8_t> file;
  render_component_file(values, width, height, palette, threads, file);
  return file;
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

namespace {

WrittenComponent store_component(std::span<const uint8_t> bytes, std::size_t k,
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

}  // namespace

WrittenComponent write_rendered(const ImageData& record, std::size_t k,
                                const std::string& folder_text, const OutputFolder& folder) {
  if (!has_file_layout(record.image_depth)) return write_rendered(record, k, folder_text);
  return store_component(WriteBMPData(record), k, folder_text, folder);
}

WrittenComponent write_component_file(std::span<const uint8_t> bytes, std::size_t k,
                                      const std::string& folder_text, const OutputFolder& folder) {
  return store_component(bytes, k, folder_text, folder);
}

std::size_t render_window(unsigned threads, std::size_t width, std::size_t height,
                          std::size_t budget) {
  // A component in flight holds its image of doubles, the levels and the picture drawn from
  // them, and the 24-bit record: about 8 + 4 + 4 + 3 bytes a pixel, rounded up.
  const std::size_t pixels = std::max<std::size_t>(width * height, 1);
  if (pixels > budget / 24) return 1;
  const std::size_t affordable = std::max<std::size_t>(budget / (pixels * 24), 1);
  return std::max<std::size_t>(std::min<std::size_t>(threads, affordable), 1);
}

WrittenComponent write_component(const Matrix<float>& components, std::size_t k, std::size_t width,
                                 std::size_t height, std::span<const Color> palette,
                                 const std::string& folder_text) {
  return write_rendered(render_component(components, k, width, height, palette), k, folder_text);
}

}  // namespace pca::detail
