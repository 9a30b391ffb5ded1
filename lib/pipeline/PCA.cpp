#include "pipeline/PCA.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#include "analysis/bad_pixels.h"
#include "analysis/lapack_backend.h"
#include "common/parallel.h"
#include "pipeline/bad_pixel_pass.h"
#include "pipeline/band_stage.h"
#include "pipeline/content_order.h"
#include "pipeline/content_stage.h"
#include "pipeline/decomposition_stage.h"
#include "pipeline/engine.h"
#include "pipeline/frame_stage.h"
#include "pipeline/memory_ceiling.h"
#include "pipeline/method_stage.h"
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

// The positions analysed: the listed ones below the file count (or the range), then every
// step-th of them. Notes the listed positions past the last file.
std::vector<int32_t> chosen_positions(const RunOptions& options, const Selection& range,
                                      std::size_t file_count, RunReport& report) {
  std::vector<int32_t> base;
  if (options.frame_list) {
    base = listed_positions(*options.frame_list, file_count);
    int64_t past = 0;
    for (const PositionRange& r : *options.frame_list) {
      const int64_t from = std::max<int64_t>(r.first, static_cast<int64_t>(file_count));
      if (r.last >= from) past += int64_t{r.last} - from + 1;
    }
    report.listed_past_end =
        static_cast<int32_t>(std::min<int64_t>(past, std::numeric_limits<int32_t>::max()));
  } else {
    base = step_positions(range.start, range.count, 1);
  }
  const auto step = static_cast<std::size_t>(std::max(options.step, 1));
  if (step == 1) return base;
  std::vector<int32_t> kept;
  for (std::size_t i = 0; i < base.size(); i += step) kept.push_back(base[i]);
  return kept;
}

// Whether the positions are exactly the range (the library's selection).
bool is_range(const std::vector<int32_t>& positions, const Selection& range) {
  if (positions.size() != static_cast<std::size_t>(range.count)) return false;
  for (std::size_t i = 0; i < positions.size(); ++i) {
    if (positions[i] != range.start + static_cast<int32_t>(i)) return false;
  }
  return true;
}

// The survey of a selection that is no range: every header read as outside a selection,
// the progress counted up to the frames that are decoded later.
FrameSurvey survey_listed(const FrameFolder& folder_text, const std::vector<std::string>& names,
                          const RunReport& report, const ProgressObserver& observer) {
  const auto surveyed = static_cast<int32_t>(names.size() - report.selected_positions.size());
  const ProgressObserver counted = [&](const ProgressEvent& e) {
    if (observer && e.done <= surveyed) observer(e);
  };
  const Selection none{0, 0, 0};
  return survey_frames(folder_text, names, none, counted);
}

void mark_selected(RunReport& report) {
  for (FrameReport& f : report.frames) f.selected = false;
  for (const int32_t p : report.selected_positions) {
    report.frames[static_cast<std::size_t>(p)].selected = true;
  }
}

// The selected frames decoded into rows in position order, their reports put in place.
FramePages decode_listed(const FrameFolder& folder_text, const std::vector<std::string>& names,
                         std::size_t width, std::size_t height, unsigned threads,
                         const ProgressObserver& observer, RunReport& report, PixelOrder order) {
  const std::vector<int32_t>& positions = report.selected_positions;
  std::vector<std::string> chosen;
  chosen.reserve(positions.size());
  for (const int32_t p : positions) chosen.push_back(names[static_cast<std::size_t>(p)]);
  const auto n = static_cast<int32_t>(chosen.size());
  const Selection all{n, 0, n};
  std::vector<FrameReport> reports = initial_reports(chosen, all);
  const auto before = static_cast<int32_t>(names.size()) - n;
  const ProgressObserver shifted = [&](const ProgressEvent& e) {
    if (observer) {
      observer({e.kind, before + e.done, static_cast<int32_t>(names.size())});
    }
  };
  FramePages frames =
      decode_selection(folder_text, chosen, all, width, height, threads, shifted, reports, order);
  for (std::size_t j = 0; j < reports.size(); ++j) {
    reports[j].position = positions[j];
    report.frames[static_cast<std::size_t>(positions[j])] = std::move(reports[j]);
  }
  return frames;
}

// Float frames: the pixels with a NaN or an infinity in any selected frame are left out as
// if masked (mark_non_finite), through the kept positions of the preprocessed route. True
// when none is left: the run is refused (option_refused).
bool leave_out_non_finite(const TypedPages& typed, std::size_t pixels,
                          std::optional<std::vector<std::size_t>>& kept, RunReport& report) {
  const bool f32 = typed.type == SampleType::f32, f64 = typed.type == SampleType::f64;
  if ((!f32 && !f64) || typed.rows() == 0 || typed.cols() != pixels) return false;
  std::vector<uint8_t> bad(pixels, 0);
  for (std::size_t j = 0; j < typed.rows(); ++j) {
    if (f32) {
      mark_non_finite(typed.f32.row_span(j), bad);
    } else {
      mark_non_finite(typed.f64.row_span(j), bad);
    }
  }
  std::vector<std::size_t> finite;
  for (std::size_t q = 0; q < pixels; ++q) {
    if (bad[q] == 0) {
      finite.push_back(q);
    } else if (!kept || std::binary_search(kept->begin(), kept->end(), q)) {
      report.non_finite_positions.push_back(q);
    }
  }
  if (report.non_finite_positions.empty()) return false;
  kept = kept ? intersect_positions(*kept, finite) : std::move(finite);
  if (!kept->empty()) return false;
  report.outcome = option_refusal(
      "no pixel is finite in every selected frame: each of the " + std::to_string(pixels) +
      " pixels left to analyse holds a NaN or an infinity in some frame");
  return true;
}

// RunOptions::bad_pixels: the hot and noisy pixels among those kept (find_bad_pixels), into
// the report; with BadPixels::mask left out of the kept positions. True when none is left.
// The pages' positions are in `order`; the report's in column order. A search that only
// warns is held in `search`, its variances summed while the engine reads the frames and the
// search itself beside the writing of the files; its findings go into the report when the
// run collects them (collect_bad_pixels).
bool find_run_bad_pixels(const RunOptions& options, const TypedPages& typed, std::size_t width,
                         std::size_t height, std::optional<std::vector<std::size_t>>& kept,
                         unsigned threads, PixelOrder order, BadPixelSearch& search,
                         RunReport& report) {
  if (options.bad_pixels == BadPixels::none) return false;
  if (options.bad_pixels == BadPixels::warn) {
    // The variances are summed beside the engine, while it only reads the frames.
    if (typed.cols() == width * height && typed.rows() != 0) {
      search.hold_frames(typed, kept, width, height, threads, order);
    }
    return false;
  }
  PageBuffer<double> variances = series_variance(typed, kept, threads);
  const std::span<const double> variance = variances.row_span(0);
  if (variance.size() != width * height || typed.rows() == 0) return false;
  const std::vector<std::size_t> bad = bad_pixel_positions(variance, width, height, threads, order);
  report.bad_pixels.insert(report.bad_pixels.end(), bad.begin(), bad.end());
  std::sort(report.bad_pixels.begin(), report.bad_pixels.end());
  if (options.bad_pixels != BadPixels::mask || report.bad_pixels.empty()) return false;
  std::vector<std::size_t> good;
  for (std::size_t q = 0; q < variance.size(); ++q) {
    if (std::isfinite(variance[q]) &&
        !std::binary_search(report.bad_pixels.begin(), report.bad_pixels.end(), q)) {
      good.push_back(q);
    }
  }
  kept = std::move(good);
  if (!kept->empty()) return false;
  report.outcome = option_refusal("--bad-pixels mask leaves no pixel to analyse");
  return true;
}

// The findings of a search started by find_run_bad_pixels into the report.
void collect_bad_pixels(BadPixelSearch& search, RunReport& report) {
  if (!search.held()) return;
  const std::vector<std::size_t> bad = search.finish();
  report.bad_pixels.insert(report.bad_pixels.end(), bad.begin(), bad.end());
  std::sort(report.bad_pixels.begin(), report.bad_pixels.end());
}

// The levels of `engine` taken `offset` down: each frame's mean where the frames were
// standardised (the positions' means are then of the standardised values), else each
// position's mean (NaN where not kept stays NaN).
void take_off_level(EngineResult& engine, Normalise normalise, double offset) {
  if (normalise == Normalise::frame && !engine.frame_offset.empty()) {
    for (double& v : engine.frame_offset) v -= offset;
    return;
  }
  for (double& v : engine.means) v -= offset;
}

// list -> select -> survey -> decode into pages -> covariance (of the frames or of the
// positions) -> decompose and choose -> project -> write.
void run_stages(const RunOptions& options, const ProgressObserver& observer,
                const PipelineTuning& tuning, const OutputWriters& writers,
                ContentOpener open_content, RunReport& report) {
  const unsigned threads = tuning.decode_threads;

  // Stage 1. The sizes and the per-file outcome of the headers are in the report before the
  // frame matrix is allocated, so a run that ends for want of memory still says why.
  auto started = Clock::now();
  report.folder = options.folder;
  const std::string input_text = folder_text(options.folder);
  report.output_folder =
      options.output_folder.empty() ? input_text : folder_text(options.output_folder);
  // By content the frames are read at their depth through the frame readers.
  std::unique_ptr<ContentFrames> content =
      options.input == FrameInput::by_content && open_content ? open_content(options) : nullptr;
  Listing listing = content ? content->list(report) : list_frames(options.folder);
  RunOptions page_order = options;
  page_order.order = ListingOrder::natural;  // "<file> page <k>" in page order
  apply_listing_options(report.stack ? page_order : options, listing, report);
  const Selection selection = select_frames(options.start, options.end, listing.names.size());
  report.selection_length = selection.length;
  report.selection_start = selection.start;
  report.selection_count = selection.count;
  report.selected_positions = chosen_positions(options, selection, listing.names.size(), report);
  const bool as_range = is_range(report.selected_positions, selection);
  if (!as_range) {
    report.selection_start =
        report.selected_positions.empty() ? 0 : report.selected_positions.front();
    report.selection_count = static_cast<int32_t>(report.selected_positions.size());
  }
  // A folder that cannot be listed ends the run here: it has nothing to survey.
  if (!listing.listed) {
    report.outcome.status = RunStatus::folder_not_listed;
    report.outcome.cause = listing.error;
    return;
  }
  FrameSurvey survey =
      content    ? content->survey(listing, observer, report)
      : as_range ? survey_frames(listing.folder, listing.names, selection, observer, threads)
                 : survey_listed(listing.folder, listing.names, report, observer);
  report.frames = std::move(survey.reports);
  report.width = static_cast<uint32_t>(survey.width);
  report.height = static_cast<uint32_t>(survey.height);
  if (report.outcome.status == RunStatus::input_refused) return;
  if (!as_range) mark_selected(report);
  if (options.size_from_selection && content) {
    survey.width = 0;
    survey.height = 0;
    for (const FrameReport& f : report.frames) {
      if (!f.selected) continue;
      survey.width = std::max<std::size_t>(survey.width, f.width);
      survey.height = std::max<std::size_t>(survey.height, f.height);
    }
    report.width = static_cast<uint32_t>(survey.width);
    report.height = static_cast<uint32_t>(survey.height);
  }
  if (stop_after_survey(options, listing.folder, listing.names, report)) return;
  // A region or mask is checked against the frames' size before anything is decoded (a run
  // without frames has no size to check them against: it makes nothing anyway).
  std::optional<std::vector<std::size_t>> kept;
  if (preprocessing_asked(options) && !report.selected_positions.empty()) {
    ParseResult<std::vector<std::size_t>> fit =
        kept_positions(options, survey.width, survey.height);
    if (!fit.ok()) {
      report.outcome = option_refusal(std::move(fit.error));
      return;
    }
    kept = std::move(fit.value);
    // Every pixel kept without a normalisation is the library's computation.
    if (options.normalise == Normalise::none && kept->size() == survey.width * survey.height) {
      kept.reset();
    }
  }
  if (!report.selected_positions.empty()) {
    if (std::optional<std::string> fault =
            output_size_fault(options.output, survey.width, survey.height)) {
      report.outcome = option_refusal(std::move(*fault));
      return;
    }
  }
  const auto selected = static_cast<std::size_t>(report.selection_count);
  const MemoryCeiling ceiling = current_memory_ceiling();
  const std::size_t analysed = kept ? kept->size() : 0;
  // 32-bit integers are held as doubles.
  const std::size_t bytes =
      report.sample_type == SampleType::i32 || report.sample_type == SampleType::u32
          ? sample_bytes(SampleType::f64)
          : sample_bytes(report.sample_type);
  const bool too_big = beyond_memory(options, selected, survey.width, survey.height, bytes,
                                     analysed, ceiling.bytes, threads, report.colour);
  // Out of core already when the frames would leave less than a quarter of the room: the
  // solver's and the projection's buffers come beside them.
  const bool tight = beyond_memory(options, selected, survey.width, survey.height, bytes, analysed,
                                   ceiling.bytes - ceiling.bytes / 4, threads, report.colour);
  const BandPlan bands = plan_bands(options, content.get(), selected, survey.width, survey.height,
                                    report.sample_type, kept.has_value(), tight, threads);
  if (bands.refusal) {
    report.outcome = option_refusal(*bands.refusal);
    return;
  }
  const bool banded = bands.band_rows > 0;
  // The bands hold the frames a band at a time, but the n x n sums, the covariance and the
  // solver's copies of it (six of its size) stay whole.
  const double whole_sums = static_cast<double>(selected) * static_cast<double>(selected) * 48.0;
  if (too_big && (!banded || whole_sums > static_cast<double>(ceiling.bytes))) {
    describe_memory_shortage(options, selected, survey.width, survey.height, bytes, analysed,
                             threads, ceiling, report);
    throw std::bad_alloc();
  }
  BandCovariance band_pass;
  if (banded) {
    report.out_of_core_band_rows = bands.band_rows;
    band_pass = band_covariance(*content, listing, options, survey.width, survey.height,
                                bands.band_rows, report.sample_type,
                                options.output.needs_position_means(), threads, observer, report);
    report.out_of_core_bands = band_pass.bands;
    if (band_pass.stopped) return;
  }
  // A run that only writes the component images holds its positions in the order the files
  // store them: no transpose on the way in or out. So does a run by content whose other
  // outputs and checks hold no positions, when its reader can give them so.
  const bool stored =
      !banded && !kept &&
      (content ? content_stored_order_allowed(options, report.sample_type, selected, survey.width,
                                              survey.height) &&
                     content->decode_in(PixelOrder::stored_rows)
               : stored_order_allowed(options, selected, survey.width, survey.height));
  const PixelOrder order = stored ? PixelOrder::stored_rows : PixelOrder::columns;
  TypedPages typed =
      banded    ? TypedPages{}
      : content ? content->decode(listing, survey.width, survey.height, threads, observer, report)
      : as_range
          ? TypedPages(decode_selection(listing.folder, listing.names, selection, survey.width,
                                        survey.height, threads, observer, report.frames, order))
          : TypedPages(decode_listed(listing.folder, listing.names, survey.width, survey.height,
                                     threads, observer, report, order));
  // The input folder and the readers are done with: a process short of descriptors then
  // needs no more than two at any one time, to read a frame or to write a file.
  if (!banded) {
    listing.folder.handle.reset();
    content.reset();
  }
  if (!banded && stop_after_decoding(options, true, report)) return;
  // Every way out of the run below collects what the search found.
  BadPixelSearch search;
  struct Collect {
    BadPixelSearch& search;
    RunReport& report;
    ~Collect() {
      try {
        collect_bad_pixels(search, report);
      } catch (...) {  // NOLINT(bugprone-empty-catch): the run is ending by another failure
      }
    }
  } collect{search, report};
  // Out of core the frames are never held whole: the non-finite samples are those of float
  // frames, which stay in memory, and the hot pixels are not looked for.
  if (!banded && leave_out_non_finite(typed, survey.width * survey.height, kept, report)) return;
  if (!banded && find_run_bad_pixels(options, typed, survey.width, survey.height, kept, threads,
                                     order, search, report)) {
    return;
  }
  const std::vector<Color> palette = choose_palette(options, std::move(survey.palette), report);
  report.palette_entries = palette.size();
  report.seconds_read = seconds_since(started);
  // A method beside the components runs on the same frames and kept pixels instead.
  if (options.method.method != Method::pca) {
    search.frames_done();
    if (writers.method_stage == nullptr) {
      report.outcome =
          option_refusal("the methods beside the components are not part of this build");
      return;
    }
    writers.method_stage(options, {&typed, survey.width, survey.height, kept ? &*kept : nullptr},
                         report);
    return;
  }

  // Stage 2: the engine, which decides every choice of the computation in one place
  // (engine.h). Only the eigenvectors that are used are made: those of the images, and of
  // the rebuilt frames, which may need more.
  started = Clock::now();
  const std::size_t frames_pixels = survey.width * survey.height;
  const int32_t rebuilt = std::max(
      options.output.reconstruct,
      options.output.html ? static_cast<int32_t>(html_held_components(
                                static_cast<std::size_t>(report.selection_count), frames_pixels))
                          : 0);
  EngineRequest request;
  request.width = survey.width;
  request.height = survey.height;
  request.normalise = options.normalise;
  if (kept) request.kept = *kept;
  request.requested = options.components;
  request.variance_target = options.variance_target;
  request.at_least = std::max(rebuilt, 0);
  request.need_means = options.output.needs_position_means();
  request.threads = threads;
  request.block_positions = tuning.block_positions;
  request.eigen.ties = options.ties;
  request.before_frames_change = [&search] { search.frames_done(); };
  // Out of core the covariance pass has summed the covariance; it is decomposed as the
  // engine decomposes the frames' covariance, and the projection pass below projects the bands.
  EngineResult engine = banded ? EngineResult{} : run_engine(typed, request);
  search.frames_done();
  if (banded) {
    engine.eigen = decompose_leading(band_pass.covariance, options.components,
                                     options.variance_target, request.at_least, options.ties);
    band_pass.covariance = RealMatrix{};
  }
  EigenStage& eigen = engine.eigen;
  report.eigen_code = eigen.error;
  report.eigenvalues = eigen.eigenvalues;
  for (double v : eigen.eigenvalues) report.eigenvalue_sum += v > 0.0 ? v : 0.0;
  const int32_t m = choose_components(eigen, options.components, options.variance_target);
  if (options.variance_target && options.max_components > 0 && m > options.max_components) {
    report.outcome.status = RunStatus::too_many_components;
    report.outcome.components_needed = m;
    return;
  }
  const RealMatrix E = std::move(eigen.sorted_eigenvectors);
  // Signed 16-bit pages hold every sample 32768 up: the levels the outputs show (the means,
  // the rebuilt frames) are taken back down; the components are mean-free, so untouched.
  // (Such frames are never read in bands.)
  if (report.sample_type == SampleType::i16 && !banded) {
    take_off_level(engine, options.normalise, 32768.0);
  }
  const std::vector<double> means = banded ? std::move(band_pass.means) : std::move(engine.means);
  const PageBuffer<float> components =
      banded ? band_projection(*content, listing, survey.width, survey.height, bands.band_rows,
                               report.sample_type, E, tuning.block_positions, threads, report)
             : std::move(engine.components);
  const std::size_t images = std::min(components.rows(), static_cast<std::size_t>(m));
  report.components = static_cast<int32_t>(images);
  for (std::size_t k = 0; k < images; ++k) {
    report.eigenvectors.emplace_back(E.row(k), E.row(k) + E.cols);
  }
  report.pixels_analysed = report.selected_positions.empty() ? 0
                           : kept                            ? kept->size()
                                                             : frames_pixels;
  report.seconds_decompose = seconds_since(started);
  if (banded) {
    listing.folder.handle.reset();
    content.reset();
  }

  // Stage 3. The files are written one after the other in component order, each rendered
  // in one pass on the run's threads into one file buffer: they all have the same sizes.
  started = Clock::now();
  std::vector<std::string> names;
  names.reserve(report.selected_positions.size());
  for (const int32_t p : report.selected_positions) {
    names.push_back(report.frames[static_cast<std::size_t>(p)].name);
  }
  const ComponentSet set{components,
                         images,
                         survey.width,
                         survey.height,
                         palette,
                         threads,
                         E,
                         means,
                         report.selected_positions,
                         names,
                         engine.position_scale,
                         engine.frame_offset,
                         engine.frame_scale,
                         order};
  // The files are mostly stored by threads that wait for the disk: the search runs beside.
  search.start();
  write_outputs(set, options.output, writers, observer, report);
  collect_bad_pixels(search, report);
  if (options.bad_pixels == BadPixels::warn && !report.bad_pixels.empty()) {
    for (std::size_t k = 0; k < images; ++k) {
      const double share = energy_share(components.row_span(k), report.bad_pixels, survey.width,
                                        survey.height, order);
      if (share >= 0.5)
        report.bad_pixel_components.emplace_back(static_cast<int32_t>(k + 1), share);
    }
  }
  if (writers.rate_components != nullptr) {
    writers.rate_components(options, components, images, survey.width, survey.height, report);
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
                       const PipelineTuning& tuning, const OutputWriters& writers,
                       ContentOpener open_content) {
  RunReport report;
  try {
    run_stages(options, observer, fit_to_address_space(tuning), writers, open_content, report);
    finish_report(report);
  } catch (const ResourceShortage& shortage) {
    report.outcome.status = RunStatus::resource_shortage;
    report.outcome.cause = shortage.error;
    report.outcome.file = shortage.path;
    report.outputs.clear();
  } catch (const std::bad_alloc&) {
    report.outcome.status =
        report.outcome.shortage ? RunStatus::memory_refused : RunStatus::out_of_memory;
  } catch (const std::length_error&) {
    // A size beyond what a container can hold is a failed allocation too.
    report.outcome.status = RunStatus::out_of_memory;
  }
  return report;
}

}  // namespace detail

const char* image_format_name(ImageFormat format) {
  switch (format) {
    case ImageFormat::bmp24:
      return "bmp24";
    case ImageFormat::bmp8:
      return "bmp8";
    case ImageFormat::png:
      return "png";
    case ImageFormat::tiff_float:
      return "tiff-float";
    case ImageFormat::npy:
      return "npy";
  }
  return "bmp24";
}

const char* file_kind_text(FileKind kind) {
  switch (kind) {
    case FileKind::component_image:
      return "component image";
    case FileKind::components_npy:
      return "components npy";
    case FileKind::eigenvalues_npy:
      return "eigenvalues npy";
    case FileKind::weights_npy:
      return "weights npy";
    case FileKind::weights_csv:
      return "weights csv";
    case FileKind::eigenvalues_csv:
      return "eigenvalues csv";
    case FileKind::scree_plot:
      return "scree plot";
    case FileKind::weights_plot:
      return "weights plot";
    case FileKind::reconstruction:
      return "reconstruction";
    case FileKind::contrast_csv:
      return "contrast csv";
    case FileKind::html_report:
      return "html report";
    case FileKind::reconstruction_stack:
      return "reconstruction stack";
    case FileKind::contact_sheet:
      return "contact sheet";
  }
  return "component image";
}

void PCA(const std::string& Folder, int32_t numPCAimagestocalculate, int32_t StartingFrame,
         int32_t EndingFrame) {
  try {
    RunOptions options;
    options.folder = Folder;
    options.components = numPCAimagestocalculate;
    options.start = StartingFrame;
    options.end = EndingFrame;
    // Only 24-bit BMP files: no writer of the other files is linked into the library.
    (void)detail::run_pipeline(options, {}, detail::PipelineTuning{}, detail::OutputWriters{});
  } catch (...) {
    // Nothing leaves the unit; a run that cannot go on simply ends.
  }
}

}  // namespace pca
