#pragma once
// Stage 3: each row of the component matrix as a coloured 24-bit BMP file (the library's),
// or as the files an OutputPlan asks for.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/color.h"
#include "common/error_cluster.h"
#include "common/matrix.h"
#include "common/pixel_order.h"
#include "input/folder_handle.h"
#include "input/page_buffer.h"
#include "output/stretch.h"
#include "pipeline/PCA.h"
#include "pipeline/output_writers.h"

namespace pca::detail {

// folder text + "/" + component number in plain decimal + "_PCA.bmp".
std::string output_file_name(const std::string& folder_text, int32_t component_number);

// A component row (W*H values, column q = x * H + y) as the bytes of its file, stretched
// to the levels and coloured through the palette, rendered in one pass on up to `threads`
// threads (0: as many as the machine offers) into `file`. `file` must be empty or hold a
// file this function rendered: one of the same sizes keeps its pages (headers and pad bytes
// depend on the sizes only). The min..max stretch is the library's rendering, byte for
// byte; the others make the levels first (stretch_levels) and colour them the same way.
// Sizes the one pass does not cover take the units' chain, which knows min..max only: other
// stretches leave `file` empty there. Values in stored row order (q = (H - 1 - y) * W + x)
// give the same file as the same values in column order.
void render_component_file(std::span<const float> values, std::size_t width, std::size_t height,
                           std::span<const Color> palette, unsigned threads,
                           std::vector<uint8_t>& file,
                           const Stretch& stretch = {StretchKind::minmax, 0.0},
                           PixelOrder order = PixelOrder::columns);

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
// The report of component k once its file is written (or not).
OutputReport output_report(std::size_t k, WrittenComponent written,
                           std::span<const double> eigenvalues, double eigenvalue_sum);

// What stage 3 works from. components has at least m rows (more when the reconstruction
// needs more), E as many rows of n weights; means and the component rows have W*H values,
// column q = x * H + y; positions and names are those of the n selected frames.
struct ComponentSet {
  const PageBuffer<float>& components;
  std::size_t m = 0;
  std::size_t width = 0;
  std::size_t height = 0;
  std::span<const Color> palette;
  unsigned threads = 0;
  const RealMatrix& E;
  std::span<const double> means;
  std::span<const int32_t> positions;
  std::span<const std::string> names;
  // After a normalisation the rebuilt frames are taken back to the samples' units: frame j
  // at q is frame_offset[j] + frame_scale[j] * (means[q] + position_scale[q] * the sum of
  // the weighted components). Empty: 0, 1 and 1.
  std::span<const double> position_scale = {};
  std::span<const double> frame_offset = {};
  std::span<const double> frame_scale = {};
  // The components' order of positions: stored rows only for a run that writes nothing but
  // the 24-bit component images (stored_order_allowed).
  PixelOrder order = PixelOrder::columns;
};

// Writes the m component images in the asked format into report.output_folder, then the
// curves, plots and rebuilt frames asked for, filling report.outputs (one per component)
// and report.files (every file). A writer missing from the table makes its files errors
// (code kArgument). With the library's OutputPlan this writes exactly the library's files.
void write_outputs(const ComponentSet& set, const OutputPlan& plan, const OutputWriters& writers,
                   const ProgressObserver& observer, RunReport& report);

// "recon_<position>.tif", the position zero-padded to as many digits as `last` has.
std::string reconstruction_file_name(int32_t position, int32_t last);

}  // namespace pca::detail
