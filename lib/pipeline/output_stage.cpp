/*
 * Turns a finished decomposition into files: component images, curves, plots, a contact sheet,
 * rebuilt frames and an HTML page. write_outputs crops the per-pixel data if asked and calls
 * write_all, which starts the curve files on a second thread, writes the images and then the rest
 * in a fixed order. Except for the 24-bit BMPs, which have their own path, formats go through a
 * table of writers, where a null entry is recorded as an error. Outcomes are added to the shared
 * RunReport, and a failed write does not stop the files after it.
 */
#include "pipeline/output_stage.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>

#include "common/parallel.h"
#include "output/component_bmp.h"
#include "output/curves_csv.h"
#include "output/html_report.h"
#include "output/image_order.h"
#include "output/write_bmp_file.h"
#include "pipeline/PCA.h"
#include "pipeline/component_files.h"
#include "pipeline/schedule.h"

namespace pca::detail {

// Component numbers start at 1, so callers that hold a 0-based index k pass k + 1.
std::string output_file_name(const std::string& folder_text, int32_t component_number) {
  return folder_text + "/" + std::to_string(component_number) + kOutputSuffix;
}

// Builds the BMP bytes of one component in file. Sizes that component_bmp_direct declines go
// through component_bmp_data; the others are filled in bands of rows on the threads, either from
// stretched levels or straight from the values and their range.
void render_component_file(std::span<const float> values, std::size_t width, std::size_t height,
                           std::span<const Color> palette, unsigned threads,
                           std::vector<uint8_t>& file, const Stretch& stretch, PixelOrder order) {
  const bool minmax = stretch.kind == StretchKind::minmax;
  if (!component_bmp_direct(width, height) && order == PixelOrder::stored_rows) {
    std::vector<float> columns(values.size());
    for (std::size_t y = 0; y < height; ++y) {
      for (std::size_t x = 0; x < width; ++x) {
        // Stored rows run from the bottom up, so y is flipped while the rows become columns. For
        // width 2 and height 3, the pixel x = 1, y = 0 is read from index 2 * 2 + 1 = 5 and put at
        // 3. The call below then leaves the order at its default.
        columns[x * height + y] = values[(height - 1 - y) * width + x];
      }
    }
    render_component_file(columns, width, height, palette, threads, file, stretch);
    return;
  }
  if (!component_bmp_direct(width, height)) {
    // Only the minmax stretch is rendered for these sizes; another kind yields an empty file.
    file = minmax ? component_bmp_data(values, width, height, palette) : std::vector<uint8_t>{};
    return;
  }
  constexpr std::size_t kBand = schedule::kRenderBand;
  // Rounds up, so a shorter last band is counted: if a band were 64 rows, a height of 100 would
  // give two, rows 0 to 63 and 64 to 99.
  const std::size_t bands = (height + kBand - 1) / kBand;
  if (!minmax) {
    const std::vector<uint8_t> levels = stretch_levels(values, stretch, threads);
    const LevelColors colors = level_colors(palette);
    // A buffer that already has the full length is reused with its headers as they are, so it must
    // come from a render of the same width and height.
    if (file.size() != component_bmp_size(width, height)) {
      file = component_bmp_file(width, height);
    }
    // Bands cover separate rows, so the workers share the buffer without a lock.
    run_parallel(bands, worker_threads(threads, bands), [&](std::size_t b, unsigned) {
      component_bmp_level_rows(levels, width, height, colors, b * kBand,
                               std::min(height, (b + 1) * kBand), file, order);
    });
    return;
  }
  // The extremes of slices merged in slice order, then bands of rows on the threads: every
  // byte is the same however the work is shared out.
  constexpr std::size_t kSlice = schedule::kRenderSlice;
  const std::size_t slices = (values.size() + kSlice - 1) / kSlice;
  // One entry per slice: each task writes only its own, and the merge waits until run_parallel is
  // done.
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
  run_parallel(bands, worker_threads(threads, bands), [&](std::size_t b, unsigned) {
    component_bmp_rows(values, width, height, range, colors, b * kBand,
                       std::min(height, (b + 1) * kBand), file, order);
  });
}

// Stores one rendered component by its full path, replacing a file of that name. A failure is
// returned in the result for the caller to report.
WrittenComponent write_component_file(std::span<const uint8_t> bytes, std::size_t k,
                                      const std::string& folder_text) {
  WrittenComponent written;
  written.path = output_file_name(folder_text, static_cast<int32_t>(k + 1));
  written.error =
      store_file(std::filesystem::path(written.path), bytes, OverwriteMode::replace_or_create);
  return written;
}

// Opens the folder once for a batch of files. A failure is kept in error and the handle stays
// closed; the write_component_file overload that takes an OutputFolder turns that into an error
// per component.
OutputFolder open_output_folder(const std::string& folder_text) {
  OutputFolder out;
  // An empty text means the root, in line with output_file_name, which would then build "/1" and
  // the suffix.
  OpenedFolder opened =
      open_folder(folder_text.empty() ? std::string("/") : folder_text, FolderAccess::write);
  out.error = opened.error;
  out.handle = std::move(opened.folder);
  // Clears leftovers before this batch writes. The result is dropped because a failed cleanup need
  // not stop the output.
  if (out.handle.is_open()) (void)remove_stale_temporary_files(out.handle);
  return out;
}

// Writes by bare name inside the open folder; the full path is built only for the report.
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
  // Must equal the last part of output_file_name, or the reported path would not be the file
  // stored.
  const std::string name = std::to_string(k + 1) + kOutputSuffix;
  written.error = store_file_in(folder.handle, name, bytes, OverwriteMode::replace_or_create);
  return written;
}

// Joins the result of a write with the figures of component k. With eigenvalues {6, 3, 1} and a
// sum of 10, k = 1 gives component 2 with a share of 0.3; a k past the end gives 0 for both.
OutputReport output_report(std::size_t k, WrittenComponent written,
                           std::span<const double> eigenvalues, double eigenvalue_sum) {
  OutputReport out;
  out.component = static_cast<int32_t>(k + 1);
  out.path = std::move(written.path);
  out.eigenvalue = k < eigenvalues.size() ? eigenvalues[k] : 0.0;
  // A tiny negative eigenvalue is rounding of a true 0: its share is 0.
  out.variance_share =
      eigenvalue_sum > 0.0 && out.eigenvalue > 0.0 ? out.eigenvalue / eigenvalue_sum : 0.0;
  // Read before the next line moves the error away.
  out.written = !written.error.status;
  out.error = std::move(written.error);
  return out;
}

// Pads the position to the width of the last one, so the names sort in frame order: position 7
// with last = 120 gives recon_007.tif.
std::string reconstruction_file_name(int32_t position, int32_t last) {
  std::string digits = std::to_string(position);
  const std::size_t width = std::to_string(std::max(last, position)).size();
  if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
  return "recon_" + digits + ".tif";
}

namespace {

// The error for a format whose writer is null. The leading true is the failure status, which
// callers negate to get written.
ErrorCluster unavailable(const std::string& path) {
  return {true, error_code::kArgument,
          "Write " + path + ": this library writes 24-bit BMP files only"};
}

// Calls the writer when the table has it; records the file either way.
template <class Writer, class... Args>
ErrorCluster write_with(Writer writer, FileKind kind, const std::string& path, RunReport& report,
                        Args&&... args) {
  ErrorCluster error = writer != nullptr
                           ? writer(std::filesystem::path(path), std::forward<Args>(args)...)
                           : unavailable(path);
  // Adds exactly one file entry per call, so callers must not add their own for the same path.
  report.files.push_back({path, kind, !error.status, error});
  return error;
}

const char* image_suffix(ImageFormat format) {
  switch (format) {
    case ImageFormat::png:
      return "_PCA.png";
    case ImageFormat::tiff_float:
      return "_PCA.tif";
    // Both BMP formats share this suffix. npy lands here as well, but write_images replaces that
    // path.
    default:
      return kOutputSuffix;
  }
}

// weights [n][K]: the weight of component k in selected frame j, the eigenvector entry.
RealMatrix frame_weights(const RealMatrix& E, std::size_t K) {
  // E has one eigenvector per row, so this is its transpose cut to K columns. K must not exceed
  // E.rows, since rows 0 to K - 1 are read.
  RealMatrix w(E.cols, K);
  for (std::size_t j = 0; j < E.cols; ++j) {
    for (std::size_t k = 0; k < K; ++k) w.at(j, k) = E.at(k, j);
  }
  return w;
}

// Writes the component images in the chosen format and adds one output entry for each. 24-bit BMPs
// are handed to write_component_bmps, bmp8, PNG and TIFF are written one at a time here, and npy
// is gathered into one array after the loop.
void write_images(const ComponentSet& set, const OutputPlan& plan, const OutputWriters& writers,
                  const ProgressObserver& observer, RunReport& report) {
  const std::string& folder = report.output_folder;
  const auto total = static_cast<int32_t>(set.m);
  const std::size_t W = set.width;
  const std::size_t H = set.height;
  // The component images go into the folder opened once for all of them.
  const OutputFolder output_folder = set.m > 0 ? open_output_folder(folder) : OutputFolder{};
  if (plan.format == ImageFormat::bmp24) {
    write_component_bmps(set, plan.stretch, folder, output_folder, observer, report);
    return;
  }
  std::vector<uint8_t> file;
  for (std::size_t k = 0; k < set.m; ++k) {
    const std::span<const float> values = set.components.row_span(k);
    WrittenComponent written;
    written.path = folder + "/" + std::to_string(k + 1) + image_suffix(plan.format);
    switch (plan.format) {
      case ImageFormat::bmp24:  // written above
        break;
      case ImageFormat::bmp8:
      case ImageFormat::png: {
        const std::vector<uint8_t> levels = stretch_levels(values, plan.stretch, set.threads);
        const std::vector<uint8_t> image =
            image_from_frame_order(std::span<const uint8_t>(levels), W, H);
        written.error = write_with(
            plan.format == ImageFormat::png ? writers.grey_png : writers.grey_bmp,
            FileKind::component_image, written.path, report, std::span<const uint8_t>(image), W, H);
        break;
      }
      case ImageFormat::tiff_float: {
        const std::vector<float> image = image_from_frame_order(values, W, H);
        written.error = write_with(writers.float_tiff, FileKind::component_image, written.path,
                                   report, std::span<const float>(image), W, H);
        break;
      }
      case ImageFormat::npy:
        // Nothing is written yet for npy: the loop only passes through, and outputs and progress
        // follow once the single array is stored.
        written.path = folder + "/components.npy";
        break;
    }
    if (plan.format != ImageFormat::npy) {
      report.outputs.push_back(
          output_report(k, std::move(written), report.eigenvalues, report.eigenvalue_sum));
      if (observer) {
        observer({ProgressEvent::Kind::component_written, static_cast<int32_t>(k + 1), total});
      }
    }
  }
  if (plan.format != ImageFormat::npy || set.m == 0) return;

  // One array of all the images, [m][H][W], and the eigenvalues and weights beside it.
  const std::size_t P = W * H;
  // Image k starts at k * P, so three images of 8 pixels begin at 0, 8 and 16.
  std::vector<float> all(set.m * P);
  for (std::size_t k = 0; k < set.m; ++k) {
    const std::vector<float> image = image_from_frame_order(set.components.row_span(k), W, H);
    std::copy(image.begin(), image.end(), all.begin() + static_cast<std::ptrdiff_t>(k * P));
  }
  const std::string path = folder + "/components.npy";
  const std::size_t shape[] = {set.m, H, W};
  const ErrorCluster error =
      write_with(writers.npy_float, FileKind::components_npy, path, report,
                 std::span<const float>(all), std::span<const std::size_t>(shape));
  // The components share one file, so each entry carries the same path and error, and progress is
  // told only after the write.
  for (std::size_t k = 0; k < set.m; ++k) {
    report.outputs.push_back(
        output_report(k, WrittenComponent{path, error}, report.eigenvalues, report.eigenvalue_sum));
    if (observer) {
      observer({ProgressEvent::Kind::component_written, static_cast<int32_t>(k + 1), total});
    }
  }
  // Covers every eigenvalue in the report, not just those of the m components written.
  const std::size_t n_shape[] = {report.eigenvalues.size()};
  write_with(writers.npy_double, FileKind::eigenvalues_npy, folder + "/eigenvalues.npy", report,
             std::span<const double>(report.eigenvalues), std::span<const std::size_t>(n_shape));
  // The shape is frames by components: 100 frames and 3 components give [100][3].
  const RealMatrix weights = frame_weights(set.E, set.m);
  const std::size_t w_shape[] = {weights.rows, weights.cols};
  write_with(writers.npy_double, FileKind::weights_npy, folder + "/weights.npy", report,
             std::span<const double>(weights.data), std::span<const std::size_t>(w_shape));
}

// Frame j ~ mean + sum over k < K of E[k][j] * component k, summed in order k = 0, 1, ...
void write_reconstruction(const ComponentSet& set, const OutputPlan& plan,
                          const OutputWriters& writers, RunReport& report) {
  // Asking for more components than exist uses those there are: 10 asked with 4 at hand gives K =
  // 4.
  const std::size_t K = std::min<std::size_t>(static_cast<std::size_t>(plan.reconstruct),
                                              std::min(set.E.rows, set.components.rows()));
  const std::size_t P = set.width * set.height;
  const ReconstructionFormat format = plan.reconstruct_format == ReconstructFormat::u16
                                          ? ReconstructionFormat::uint16
                                          : ReconstructionFormat::float32;
  const int32_t last = set.positions.empty() ? 0 : set.positions.back();
  std::vector<double> frame(P);
  // Each correction is undone only if its arrays have the expected length; an empty array means
  // that it was not applied.
  const bool scaled = set.position_scale.size() == P;
  const bool framed = set.frame_offset.size() == set.positions.size() &&
                      set.frame_scale.size() == set.positions.size();
  // Rebuilds frame j in the shared buffer frame, so two calls must not overlap. The returned image
  // is a separate vector in row order.
  const auto rebuilt = [&](std::size_t j) {
    // With a position scale the components describe scaled deviations, so the sum starts at 0 and
    // the mean is added after scaling: mean 100, scale 2 and sum 3 give 106. Starting from the
    // mean would scale it too.
    if (scaled) {
      std::fill(frame.begin(), frame.end(), 0.0);
    } else {
      std::copy(set.means.begin(), set.means.end(), frame.begin());
    }
    for (std::size_t k = 0; k < K; ++k) {
      const double w = set.E.at(k, j);
      const std::span<const float> c = set.components.row_span(k);
      for (std::size_t q = 0; q < P; ++q) frame[q] += w * static_cast<double>(c[q]);
    }
    if (scaled) {
      for (std::size_t q = 0; q < P; ++q)
        frame[q] = set.means[q] + set.position_scale[q] * frame[q];
    }
    // Undone last, on values that already have their mean: 106 with offset 5 and scale 0.5 becomes
    // 58.
    if (framed) {
      for (double& v : frame) v = set.frame_offset[j] + set.frame_scale[j] * v;
    }
    return image_from_frame_order(std::span<const double>(frame), set.width, set.height);
  };
  const std::size_t frames = std::min<std::size_t>(set.positions.size(), set.E.cols);
  if (plan.reconstruct_stack) {
    // The stack writer gets a function and a frame count instead of finished images, so the frames
    // need not all be built beforehand. The function refers to locals here and is valid only
    // during this call.
    const std::function<std::vector<double>(std::size_t)> page = rebuilt;
    write_with(writers.reconstructed_stack, FileKind::reconstruction_stack,
               report.output_folder + "/" + kReconstructionStackName, report, page, frames,
               set.width, set.height, format, 1.0);
    return;
  }
  for (std::size_t j = 0; j < frames; ++j) {
    const std::vector<double> image = rebuilt(j);
    write_with(writers.reconstructed_frame, FileKind::reconstruction,
               report.output_folder + "/" + reconstruction_file_name(set.positions[j], last),
               report, std::span<const double>(image), set.width, set.height, format, 1.0);
  }
}

// report.html, holding as many components as its budget allows.
void write_html_report(const ComponentSet& set, const OutputPlan& plan,
                       const OutputWriters& writers, RunReport& report) {
  const std::size_t P = set.width * set.height;
  const std::size_t n = set.positions.size();
  // held is what the page budget allows, cut to the rows at hand.
  const std::size_t held =
      std::min({set.components.rows(), set.E.rows, html_held_components(n, P)});
  // At least the m written components go in even if the budget is smaller. With plenty of rows, m
  // = 3 and held = 20 give 20 rows with 3 shown; held = 2 gives 3 rows.
  const std::size_t rows = std::min({set.components.rows(), set.E.rows, std::max(set.m, held)});
  HtmlReport page;
  page.title = report.folder;
  page.width = set.width;
  page.height = set.height;
  page.shown = std::min(set.m, rows);
  page.held = held;
  page.components.resize(rows * P);
  for (std::size_t k = 0; k < rows; ++k) {
    const std::vector<float> image =
        image_from_frame_order(set.components.row_span(k), set.width, set.height);
    std::copy(image.begin(), image.end(),
              page.components.begin() + static_cast<std::ptrdiff_t>(k * P));
  }
  page.means = image_from_frame_order(set.means, set.width, set.height);
  // Left empty when the length does not match, the same test as in write_reconstruction.
  if (set.position_scale.size() == P) {
    page.position_scale = image_from_frame_order(set.position_scale, set.width, set.height);
  }
  if (set.frame_offset.size() == n && set.frame_scale.size() == n) {
    page.frame_offset.assign(set.frame_offset.begin(), set.frame_offset.end());
    page.frame_scale.assign(set.frame_scale.begin(), set.frame_scale.end());
  }
  page.weights = frame_weights(set.E, std::min(rows, set.E.rows));
  page.positions.assign(set.positions.begin(), set.positions.end());
  page.names.assign(set.names.begin(), set.names.end());
  page.eigenvalues = report.eigenvalues;
  page.stretch = plan.stretch;
  write_with(writers.html_report, FileKind::html_report,
             report.output_folder + "/" + kHtmlReportName, report, page);
}

// The curves of write_all, written on a thread of their own while the images are (each file
// is stored to the disk in turn, and they hold no positions); reported after the images and
// the sheet, as when written after them.
class CurveFiles {
 public:
  // Keeps references to the set, the writers and the weights, so they must outlive this object;
  // write_all declares weights before it for that reason.
  CurveFiles(const ComponentSet& set, const OutputWriters& writers, const std::string& folder,
             const RealMatrix& weights)
      : set_(set),
        writers_(writers),
        weights_(weights),
        weights_path_(folder + "/" + kWeightsCsvName),
        eigenvalues_path_(folder + "/" + kEigenvaluesCsvName) {}
  CurveFiles(const CurveFiles&) = delete;
  CurveFiles& operator=(const CurveFiles&) = delete;
  // Covers an exception between start and report: destroying a thread that is still joinable would
  // end the program.
  ~CurveFiles() {
    if (thread_.joinable()) thread_.join();
  }

  // `eigenvalues` stays as it is until report.
  void start(std::span<const double> eigenvalues) {
    eigenvalues_ = eigenvalues;
    try {
      thread_ = std::thread([this] { write(); });
    } catch (const std::system_error&) {
      // Written by report.
    }
  }

  // Joins the thread, or writes here if none could be started, and only then reads the errors, so
  // they need no lock. written_ keeps a second call from writing again.
  void report(RunReport& report) {
    if (thread_.joinable()) {
      thread_.join();
    } else if (!written_) {
      write();
    }
    // Brings an exception from the writing thread to the caller; the exchange clears it so that it
    // is thrown once.
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
    report.files.push_back(
        {weights_path_, FileKind::weights_csv, !weights_error_.status, weights_error_});
    report.files.push_back({eigenvalues_path_, FileKind::eigenvalues_csv,
                            !eigenvalues_error_.status, eigenvalues_error_});
  }

 private:
  void write() {
    written_ = true;
    try {
      weights_error_ = writers_.weights_csv != nullptr
                           ? writers_.weights_csv(std::filesystem::path(weights_path_),
                                                  set_.positions, set_.names, weights_)
                           : unavailable(weights_path_);
      eigenvalues_error_ =
          writers_.eigenvalues_csv != nullptr
              ? writers_.eigenvalues_csv(std::filesystem::path(eigenvalues_path_), eigenvalues_)
              : unavailable(eigenvalues_path_);
    } catch (...) {
      failure_ = std::current_exception();
    }
  }

  const ComponentSet& set_;
  const OutputWriters& writers_;
  const RealMatrix& weights_;
  std::string weights_path_, eigenvalues_path_;
  // A view of the caller's values, not a copy.
  std::span<const double> eigenvalues_;
  ErrorCluster weights_error_, eigenvalues_error_;
  std::exception_ptr failure_;
  std::thread thread_;
  bool written_ = false;
};

// Writes everything the plan asks for, in the order the files are reported: images, sheet, curves,
// plots, rebuilt frames, page.
void write_all(const ComponentSet& set, const OutputPlan& plan, const OutputWriters& writers,
               const ProgressObserver& observer, RunReport& report) {
  // The curves, plots and rebuilt frames need frames that have pixels; the rebuilt frames and
  // the page also their means.
  const bool has_frames = !set.positions.empty() && set.width * set.height != 0;
  // A failed decomposition can leave eigenvectors that are not one weight per frame: then
  // the frames have no weights.
  const bool weighted = set.E.cols == set.positions.size();
  // Without frames the matrix is empty. With eigenvectors of another length it has a row per frame
  // and no columns, so the weights file can still list the frames while the weights plot is
  // skipped.
  const RealMatrix weights = !has_frames ? RealMatrix{}
                             : weighted  ? frame_weights(set.E, std::min(set.m, set.E.rows))
                                         : RealMatrix(set.positions.size(), 0);
  const std::string& folder = report.output_folder;
  CurveFiles curves(set, writers, folder, weights);
  // The thread reads report.eigenvalues while write_images runs, so nothing may change that vector
  // before curves.report; the image code only adds to other lists.
  if (plan.curves && has_frames) curves.start(report.eigenvalues);
  write_images(set, plan, writers, observer, report);
  if (plan.sheet && set.m > 0 && set.width * set.height > 0) {
    ContactSheet sheet;
    sheet.width = set.width;
    sheet.height = set.height;
    sheet.stretch = plan.stretch;
    for (std::size_t k = 0; k < set.m; ++k) {
      const std::vector<float> image =
          image_from_frame_order(set.components.row_span(k), set.width, set.height);
      sheet.components.insert(sheet.components.end(), image.begin(), image.end());
      // Called only for the share, with an empty WrittenComponent, so that the sheet and the
      // outputs use the same rule.
      sheet.shares.push_back(
          output_report(k, {}, report.eigenvalues, report.eigenvalue_sum).variance_share);
    }
    write_with(writers.contact_sheet, FileKind::contact_sheet,
               report.output_folder + "/" + kContactSheetName, report, sheet);
  }
  // No curve thread is running at this point without frames, because start has the same condition.
  if (!has_frames) return;
  // Cropped or absent means have another length when they do not fit; rebuilding and the page read
  // one mean per pixel and are skipped then.
  const bool means = set.means.size() == set.width * set.height;
  // Waits for the curve thread, so the plots start after both curve files are finished.
  if (plan.curves) curves.report(report);
  if (plan.plots) {
    // A scree plot needs an eigenvalue above 0, a weights plot a component.
    const PlotOptions plot;
    if (report.eigenvalue_sum > 0.0) {
      write_with(writers.scree_plot, FileKind::scree_plot, folder + "/" + kScreePlotName, report,
                 std::span<const double>(report.eigenvalues), plot);
    }
    if (weights.cols > 0) {
      write_with(writers.weights_plot, FileKind::weights_plot, folder + "/" + kWeightsPlotName,
                 report, set.positions, weights, plot);
    }
  }
  if (plan.reconstruct > 0 && weighted && means) write_reconstruction(set, plan, writers, report);
  if (plan.html && weighted && means) write_html_report(set, plan, writers, report);
}

// The values of the region of a frame-order row (q = x * H + y), in the same order.
template <class T>
void crop_row(std::span<const T> from, std::size_t H, const Roi& r, std::span<T> to) {
  for (std::size_t x = 0; x < r.width; ++x) {
    for (std::size_t y = 0; y < r.height; ++y) {
      // For H = 4 and a 2 by 2 region at x = 1, y = 2, the values come from 6, 7, 10 and 11 and go
      // to 0 to 3.
      to[x * r.height + y] = from[(r.x + x) * H + r.y + y];
    }
  }
}

}  // namespace

void write_outputs(const ComponentSet& set, const OutputPlan& plan, const OutputWriters& writers,
                   const ProgressObserver& observer, RunReport& report) {
  // The sums are made in size_t so that large offsets do not wrap in a narrower type. A region
  // that is empty or reaches past the frame is ignored: x = 600 with width 50 in a 640 wide set
  // writes the whole frames.
  const bool fits = plan.crop && plan.crop->width > 0 && plan.crop->height > 0 &&
                    std::size_t{plan.crop->x} + plan.crop->width <= set.width &&
                    std::size_t{plan.crop->y} + plan.crop->height <= set.height;
  if (!fits) {
    write_all(set, plan, writers, observer, report);
    return;
  }
  const Roi& r = *plan.crop;
  const std::size_t P = std::size_t{r.width} * r.height;
  PageBuffer<float> components(set.components.rows(), P);
  // Crops every row, not just the first m, because the rebuilt frames and the page can use
  // components beyond those written as images.
  for (std::size_t k = 0; k < components.rows(); ++k) {
    crop_row(set.components.row_span(k), set.height, r, components.row_span(k));
  }
  const auto cropped = [&](std::span<const double> values) {
    std::vector<double> out;
    // An array without one value per pixel becomes empty, and the length tests further on then
    // treat it as absent.
    if (values.size() == set.width * set.height) {
      out.resize(P);
      crop_row(values, set.height, r, std::span<double>(out));
    }
    return out;
  };
  const std::vector<double> means = cropped(set.means);
  const std::vector<double> position_scale = cropped(set.position_scale);
  // Only per-pixel data is cut. Eigenvectors, positions, names and the per-frame offsets and
  // scales pass unchanged, so the weights are still those of the whole frame. The cropped arrays
  // are locals that live until write_all returns.
  const ComponentSet part{
      components, set.m,         r.width,   r.height,       set.palette,      set.threads,    set.E,
      means,      set.positions, set.names, position_scale, set.frame_offset, set.frame_scale};
  write_all(part, plan, writers, observer, report);
}

}  // namespace pca::detail
