#include "pipeline/PCA.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#include "analysis/lapack_backend.h"
#include "common/parallel.h"
#include "pipeline/decomposition_stage.h"
#include "pipeline/frame_stage.h"
#include "pipeline/memory_ceiling.h"
#include "pipeline/output_stage.h"
#include "pipeline/run_checks.h"
#include "pipeline/run_pipeline.h"

namespace pca {
namespace detail {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The report of component k once its file is written (or not).
OutputReport output_report(std::size_t k, WrittenComponent written,
                           const std::vector<double>& eigenvalues, double eigenvalue_sum) {
  OutputReport out;
  out.component = static_cast<int32_t>(k + 1);
  out.path = std::move(written.path);
  out.eigenvalue = k < eigenvalues.size() ? eigenvalues[k] : 0.0;
  // A tiny negative eigenvalue is rounding of a true 0: its share is 0.
  out.variance_share =
      eigenvalue_sum > 0.0 && out.eigenvalue > 0.0 ? out.eigenvalue / eigenvalue_sum : 0.0;
  out.written = !written.error.status;
  out.error = std::move(written.error);
  return out;
}

// A run that needs more memory at one of its peaks than the machine can give ends for want
// of memory before anything is allocated. The component count is the least the options
// allow: one for a variance target.
void refuse_beyond_memory(const RunOptions& options, const Selection& selection, std::size_t width,
                          std::size_t height) {
  const auto n = static_cast<std::size_t>(selection.count);
  std::size_t m = 0;
  if (options.variance_target) {
    m = *options.variance_target > 0.0 && n > 0 ? 1 : 0;
  } else if (options.components > 0) {
    m = std::min(static_cast<std::size_t>(options.components), n);
  }
  if (exceeds(run_peaks(n, width, height, m), memory_ceiling())) throw std::bad_alloc();
}

// list -> select -> survey -> decode into pages -> means -> covariance -> decompose ->
// choose -> project -> write.
void run_stages(const RunOptions& options, const ProgressObserver& observer,
                const PipelineTuning& tuning, RunReport& report) {
  const unsigned threads = tuning.decode_threads;

  // Stage 1. The sizes and the per-file outcome of the headers are in the report before the
  // frame matrix is allocated, so a run that ends for want of memory still says why.
  auto started = Clock::now();
  report.folder = options.folder;
  const std::string input_text = folder_text(options.folder);
  report.output_folder =
      options.output_folder.empty() ? input_text : folder_text(options.output_folder);
  Listing listing = list_frames(options.folder);
  apply_listing_options(options, listing, report);
  report.folder_listed = listing.listed;
  report.folder_error = listing.error;
  const Selection selection = select_frames(options.start, options.end, listing.names.size());
  report.selection_length = selection.length;
  report.selection_start = selection.start;
  report.selection_count = selection.count;
  FrameSurvey survey = survey_frames(listing.folder, listing.names, selection, observer);
  report.frames = std::move(survey.reports);
  report.width = static_cast<uint32_t>(survey.width);
  report.height = static_cast<uint32_t>(survey.height);
  if (stop_after_survey(options, listing.folder, listing.names, report)) return;
  refuse_beyond_memory(options, selection, survey.width, survey.height);
  FramePages frames = decode_selection(listing.folder, listing.names, selection, survey.width,
                                       survey.height, threads, observer, report.frames);
  if (stop_after_decoding(options, true, report)) return;
  const std::vector<Color> palette = choose_palette(options, std::move(survey.palette), report);
  report.palette_entries = palette.size();
  report.seconds_read = seconds_since(started);

  // Stage 2. The covariance and the eigenvectors past the leading ones are released as soon
  // as they are used, and the frames while the components are made, so that each step runs
  // beside as little as possible.
  started = Clock::now();
  const std::vector<double> means = position_means(frames, threads);
  EigenStage eigen =
      decompose_covariance(covariance_blocked(frames, means, tuning.block_positions, threads));
  if (eigen.error != 0) {
    report.eigen_error = ErrorCluster{true, eigen.error, kEigenvectorsErrorMessage};
  }
  report.eigenvalues = eigen.eigenvalues;
  for (double v : eigen.eigenvalues) report.eigenvalue_sum += v > 0.0 ? v : 0.0;
  const int32_t m = choose_components(eigen, options.components, options.variance_target);
  const RealMatrix E = leading_eigenvectors(eigen, m);
  eigen.sorted_eigenvectors = RealMatrix{};
  const PageBuffer<float> components =
      project_releasing(frames, means, E, tuning.block_positions, threads);
  report.components = static_cast<int32_t>(components.rows());
  for (std::size_t k = 0; k < components.rows(); ++k) {
    report.eigenvectors.emplace_back(E.row(k), E.row(k) + E.cols);
  }
  report.seconds_decompose = seconds_since(started);

  // Stage 3. The files are written one after the other in component order, each rendered
  // in one pass on the run's threads into one file buffer: they all have the same sizes.
  started = Clock::now();
  const OutputFolder output_folder =
      components.rows() > 0 ? open_output_folder(report.output_folder) : OutputFolder{};
  const auto total = static_cast<int32_t>(components.rows());
  std::vector<uint8_t> file;
  for (std::size_t k = 0; k < components.rows(); ++k) {
    render_component_file(components.row_span(k), survey.width, survey.height, palette, threads,
                          file);
    report.outputs.push_back(
        output_report(k, write_component_file(file, k, report.output_folder, output_folder),
                      report.eigenvalues, report.eigenvalue_sum));
    if (observer) {
      observer({ProgressEvent::Kind::component_written, static_cast<int32_t>(k + 1), total});
    }
  }
  report.seconds_write = seconds_since(started);
}

// Under a limit on the address space, what is reserved counts, not what is used: each
// thread's own malloc arena reserves 64 MB and each thread its stack. The allocations of
// every thread then share two arenas, and the run uses at most kLimitedThreads threads.
constexpr unsigned kLimitedThreads = 4;

PipelineTuning fit_to_address_space(const PipelineTuning& tuning) {
  if (!lapack::address_space_limited()) return tuning;
  static const bool arenas_shared = ::mallopt(M_ARENA_MAX, 2) == 1;
  (void)arenas_shared;
  PipelineTuning fitted = tuning;
  fitted.decode_threads = worker_threads(tuning.decode_threads, kLimitedThreads);
  return fitted;
}

}  // namespace

RunReport run_pipeline(const RunOptions& options, const ProgressObserver& observer,
                       const PipelineTuning& tuning) {
  RunReport report;
  try {
    run_stages(options, observer, fit_to_address_space(tuning), report);
    finish_report(report);
  } catch (const ResourceShortage& shortage) {
    report.resource_error = shortage.error;
    report.outputs.clear();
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
