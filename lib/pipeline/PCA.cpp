#include "pipeline/PCA.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <new>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

#include "pipeline/decomposition_stage.h"
#include "pipeline/frame_stage.h"
#include "pipeline/output_stage.h"
#include "pipeline/parallel.h"
#include "pipeline/run_pipeline.h"

namespace pca {
namespace detail {
namespace {

using Clock = std::chrono::steady_clock;

// Rendering ahead may always use this much, or as much as the frames held.
constexpr std::size_t kRenderBudget = std::size_t{64} << 20;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void run_stages(const RunOptions& options, const ProgressObserver& observer,
                const PipelineTuning& tuning, RunReport& report) {
  // Stage 1.
  auto started = Clock::now();
  report.folder = options.folder;
  const std::string input_text = folder_text(options.folder);
  report.output_folder =
      options.output_folder.empty() ? input_text : folder_text(options.output_folder);
  const Listing listing = list_frames(options.folder);
  report.folder_listed = listing.listed;
  report.folder_error = listing.error;
  const Selection selection = select_frames(options.start, options.end, listing.names.size());
  report.selection_length = selection.length;
  report.selection_start = selection.start;
  report.selection_count = selection.count;
  const LoadOptions load{tuning.full_decode, tuning.decode_threads};
  FrameStageResult loaded;
  // Without the full decode the frames are held in pages first written by the decoding
  // threads, and handed back column by column while the components are made.
  PageBuffer<uint8_t> pages;
  if (tuning.full_decode) {
    loaded = load_frames(listing.folder, listing.names, selection, load, observer);
    report.frames = std::move(loaded.reports);
  } else {
    // The sizes and the per-file outcome of the headers are in the report before the frame
    // matrix is allocated, so a run that ends for want of memory still says why.
    FrameSurvey survey = survey_frames(listing.folder, listing.names, selection, observer);
    report.frames = std::move(survey.reports);
    report.width = static_cast<uint32_t>(survey.width);
    report.height = static_cast<uint32_t>(survey.height);
    DecodedPages decoded = decode_selection_pages(listing.folder, listing.names, selection,
                                                  survey.width, survey.height, load, observer);
    for (FrameReport& r : decoded.reports) {
      report.frames[static_cast<std::size_t>(r.position)] = std::move(r);
    }
    pages = std::move(decoded.frames);
    loaded.width = survey.width;
    loaded.height = survey.height;
    loaded.palette = std::move(survey.palette);
  }
  report.width = static_cast<uint32_t>(loaded.width);
  report.height = static_cast<uint32_t>(loaded.height);
  const std::vector<Color> palette =
      options.palette_override ? *options.palette_override : std::move(loaded.palette);
  report.palette_entries = palette.size();
  report.seconds_read = seconds_since(started);

  // Stage 2.
  started = Clock::now();
  // The covariance and the eigenvectors past the leading ones are released as soon as they
  // are used, so that the projection runs beside as little as possible.
  const FrameView frames = tuning.full_decode ? view_of(loaded.frames) : view_of(pages);
  RealMatrix C = covariance_blocked(frames, tuning.block_positions, tuning.decode_threads);
  EigenStage eigen = decompose_covariance(std::move(C));
  if (eigen.error != 0) {
    report.eigen_error = ErrorCluster{true, eigen.error, kEigenvectorsErrorMessage};
  }
  report.eigenvalues = eigen.eigenvalues;
  for (double v : eigen.eigenvalues) report.eigenvalue_sum += v > 0.0 ? v : 0.0;
  const int32_t m = choose_components(eigen, options.components, options.variance_target);
  const RealMatrix E = leading_eigenvectors(eigen, m);
  eigen.sorted_eigenvectors = RealMatrix{};
  Matrix<float> components;
  PageBuffer<float> component_pages;
  std::size_t component_count = 0;
  if (tuning.full_decode) {
    components = project_blocked(loaded.frames, E, tuning.block_positions, tuning.decode_threads);
    component_count = components.rows;
  } else {
    component_pages = project_releasing(pages, E, tuning.block_positions, tuning.decode_threads);
    component_count = component_pages.rows();
  }
  // The frames are no longer needed; give their memory back before rendering.
  const std::size_t frame_bytes = loaded.frames.data.size();
  loaded.frames = U8Matrix{};
  report.components = static_cast<int32_t>(component_count);
  for (std::size_t k = 0; k < component_count; ++k) {
    report.eigenvectors.emplace_back(E.row(k), E.row(k) + E.cols);
  }
  report.seconds_decompose = seconds_since(started);

  // Stage 3. The files are written one after the other in component order. A component that
  // cannot be rendered ends the run once those before it are written.
  started = Clock::now();
  const OutputFolder output_folder =
      component_count > 0 ? open_output_folder(report.output_folder) : OutputFolder{};
  const auto total = static_cast<int32_t>(component_count);
  auto note_written = [&](std::size_t k, WrittenComponent written) {
    OutputReport out;
    out.component = static_cast<int32_t>(k + 1);
    out.path = std::move(written.path);
    out.eigenvalue = k < eigen.eigenvalues.size() ? eigen.eigenvalues[k] : 0.0;
    // A tiny negative eigenvalue is rounding of a true 0: its share is 0.
    out.variance_share = report.eigenvalue_sum > 0.0 && out.eigenvalue > 0.0
                             ? out.eigenvalue / report.eigenvalue_sum
                             : 0.0;
    out.written = !written.error.status;
    out.error = std::move(written.error);
    report.outputs.push_back(std::move(out));
    if (observer) {
      observer({ProgressEvent::Kind::component_written, static_cast<int32_t>(k + 1), total});
    }
  };
  if (!tuning.full_decode) {
    // Each file rendered in one pass on the run's threads, straight into its bytes.
    // One file buffer for all of them: they have the same sizes.
    std::vector<uint8_t> file;
    for (std::size_t k = 0; k < component_count; ++k) {
      render_component_file(component_pages.row_span(k), loaded.width, loaded.height, palette,
                            tuning.decode_threads, file);
      note_written(k, write_component_file(file, k, report.output_folder, output_folder));
    }
    report.seconds_write = seconds_since(started);
    return;
  }
  // Through the units: a window of components is rendered at a time on the run's threads,
  // within the memory the frames gave back.
  const unsigned threads = worker_threads(tuning.decode_threads, components.rows);
  const std::size_t window =
      render_window(threads, loaded.width, loaded.height, std::max(kRenderBudget, frame_bytes));
  for (std::size_t k0 = 0; k0 < components.rows; k0 += window) {
    const std::size_t count = std::min(window, components.rows - k0);
    std::vector<ImageData> records(count);
    std::vector<std::exception_ptr> failures(count);
    run_parallel(count, threads, [&](std::size_t i) {
      try {
        records[i] = render_component(components, k0 + i, loaded.width, loaded.height, palette);
      } catch (...) {
        failures[i] = std::current_exception();
      }
    });
    for (std::size_t i = 0; i < count; ++i) {
      if (failures[i]) std::rethrow_exception(failures[i]);
      const std::size_t k = k0 + i;
      WrittenComponent written = write_rendered(records[i], k, report.output_folder, output_folder);
      records[i] = ImageData{};
      note_written(k, std::move(written));
    }
  }
  report.seconds_write = seconds_since(started);
}

}  // namespace

RunReport run_pipeline(const RunOptions& options, const ProgressObserver& observer,
                       const PipelineTuning& tuning) {
  RunReport report;
  try {
    run_stages(options, observer, tuning, report);
  } catch (const std::bad_alloc&) {
    report.out_of_memory = true;
  } catch (const std::length_error&) {
    // A size beyond what a container can hold is a failed allocation too.
    report.out_of_memory = true;
  }
  return report;
}

}  // namespace detail

RunReport run_pca(const RunOptions& options, const ProgressObserver& observer) {
  return detail::run_pipeline(options, observer, detail::PipelineTuning{});
}

void PCA(const std::string& Folder, int32_t numPCAimagestocalculate, int32_t StartingFrame,
         int32_t EndingFrame) {
  try {
    RunOptions options;
    options.folder = Folder;
    options.components = numPCAimagestocalculate;
    options.start = StartingFrame;
    options.end = EndingFrame;
    (void)run_pca(options);
  } catch (...) {
    // Nothing leaves the unit; a run that cannot go on simply ends.
  }
}

}  // namespace pca
