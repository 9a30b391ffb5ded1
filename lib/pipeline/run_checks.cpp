/*
 * Settles what a run works on and whether it goes on, before and after the heavy stages. The
 * listing is filtered and sorted first; the survey checks then collect their findings in a RunStop
 * and set the run's status if it must end. The same checks can run again after decoding, when a
 * frame's status also reflects its pixels. The remaining functions refuse picture sizes a format
 * cannot hold, pick the palette and derive the final status from the eigenvalue results. Most of
 * the state travels in the RunReport, whose frames must be filled before the checks read them.
 */
#include "pipeline/run_checks.h"

#include <algorithm>
#include <cfloat>
#include <filesystem>
#include <map>
#include <utility>

#include "analysis/lapack_backend.h"
#include "input/picture_to_intensity_graph_gray_scale.h"
#include "input/read_bmp_file.h"
#include "output/component_bmp.h"
#include "output/stretch.h"

namespace pca::detail {
namespace {

// Plain comparisons do not depend on the locale and, unlike std::isdigit, accept a negative char.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Folds ASCII letters only; bytes of UTF-8 sequences pass through unchanged.
char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// -1, 0, 1 as a sorts before, with, after b in natural order, ties left at 0.
int natural_compare(std::string_view a, std::string_view b) {
  // Walks both names together: where both have a digit, the whole runs are compared as numbers,
  // otherwise single characters with case folded. So frame2 sorts before Frame10: the letters tie,
  // then a run of one digit meets a run of two.
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (is_digit(a[i]) && is_digit(b[j])) {
      std::size_t ie = i, je = j;
      while (ie < a.size() && is_digit(a[ie])) ++ie;
      while (je < b.size() && is_digit(b[je])) ++je;
      // The last digit is always kept, so 000 becomes 0 rather than an empty run.
      std::size_t iz = i, jz = j;  // past the leading zeros
      while (iz + 1 < ie && a[iz] == '0') ++iz;
      while (jz + 1 < je && b[jz] == '0') ++jz;
      const std::string_view va = a.substr(iz, ie - iz), vb = b.substr(jz, je - jz);
      // With leading zeros gone the longer run is the larger number, and runs of equal length
      // compare as text. Nothing is converted, so long digit runs cannot overflow.
      if (va.size() != vb.size()) return va.size() < vb.size() ? -1 : 1;
      if (va != vb) return va < vb ? -1 : 1;
      // Equal numbers with different zero padding are decided here, before the rest of the name is
      // seen: a7z sorts before a07b.
      if (ie - i != je - j) return ie - i < je - j ? -1 : 1;
      i = ie;
      j = je;
      continue;
    }
    // Compared as unsigned, so that bytes from 0x80 up sort after ASCII whether or not char is
    // signed.
    const auto fa = static_cast<unsigned char>(fold(a[i]));
    const auto fb = static_cast<unsigned char>(fold(b[j]));
    if (fa != fb) return fa < fb ? -1 : 1;
    ++i;
    ++j;
  }
  // One name ran out first; the one with text left sorts later.
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

bool is_output_name(std::string_view name) {
  constexpr std::string_view suffix = kOutputSuffix;
  // A name equal to the suffix is turned away too: it has no number, and all_of over an empty
  // range would return true.
  if (name.size() <= suffix.size() || name.substr(name.size() - suffix.size()) != suffix) {
    return false;
  }
  return std::all_of(name.begin(), name.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                     is_digit);
}

// Runs with none of these options skip the checks and the extra header reads they need.
bool wants_survey_checks(const RunOptions& o) {
  return o.survey_only || o.refuse_undecodable || o.refuse_mixed_sizes ||
         o.refuse_size_from_bad_frames;
}

// Narrower than undecodable below, which takes any status but read.
bool bad_frame(const FrameReport& f) {
  return f.status == FrameStatus::header_rejected || f.status == FrameStatus::truncated;
}

// The first rejected or truncated file wider or taller than every good one, or -1.
int32_t size_set_by_bad_frame(const std::vector<FrameReport>& frames, bool selected_only) {
  // With good frames up to 640 x 480, a bad one of 640 x 500 is reported, since one larger side is
  // enough. With no good frame the maxima stay 0, so the first bad frame with a nonzero side is
  // reported.
  uint32_t good_width = 0, good_height = 0;
  for (const FrameReport& f : frames) {
    if (bad_frame(f) || (selected_only && !f.selected)) continue;
    good_width = std::max(good_width, f.width);
    good_height = std::max(good_height, f.height);
  }
  for (const FrameReport& f : frames) {
    if (selected_only && !f.selected) continue;
    if (bad_frame(f) && (f.width > good_width || f.height > good_height)) return f.position;
  }
  return -1;
}

// At the survey a selected file's status is its header's; a truncated pixel area shows
// only once decoded.
bool undecodable(const FrameReport& f) { return f.selected && f.status != FrameStatus::read; }

// The survey's checks on report.frames; true when the run must stop.
bool survey_checks(const RunOptions& options, RunReport& report, RunStop::Point point) {
  // All findings are gathered before the decision, so that one stop can carry several reasons.
  RunStop stop;
  stop.point = point;
  if (options.refuse_undecodable) {
    for (const FrameReport& f : report.frames) {
      if (undecodable(f)) stop.undecodable.push_back(f.position);
    }
  }
  if (options.refuse_mixed_sizes) {
    std::map<std::pair<uint32_t, uint32_t>, std::pair<int32_t, int32_t>> sizes;  // count, first
    uint32_t W = 0, H = 0;
    for (const FrameReport& f : report.frames) {
      // A 0 x 0 entry has no size to compare and would otherwise count as a second size.
      if ((f.width == 0 && f.height == 0) || (options.size_from_selection && !f.selected)) {
        continue;
      }
      // try_emplace leaves an existing entry alone, so the position stays that of the first file
      // of this size; the count starts at 0 and is raised just below.
      auto [it, fresh] = sizes.try_emplace({f.width, f.height}, 0, f.position);
      ++it->second.first;
      // Strictly greater, so the first file to reach the largest side is named. Width and height
      // are tracked apart: with 640 x 480 followed by 600 x 500, the first sets the width and the
      // second the height.
      if (f.width > W) {
        W = f.width;
        stop.sets_width = f.position;
      }
      if (f.height > H) {
        H = f.height;
        stop.sets_height = f.position;
      }
    }
    if (sizes.size() > 1) {
      stop.mixed_sizes = true;
      std::pair<int32_t, int32_t> best{0, 0};
      for (const auto& [size, seen] : sizes) {
        // The map runs in order of size, not of position, so ties need the explicit test. If 4 x 4
        // and 8 x 8 both occur twice, first at positions 3 and 0, then 8 x 8 becomes the common
        // size.
        if (seen.first > best.first || (seen.first == best.first && seen.second < best.second)) {
          best = seen;
          stop.common_width = size.first;
          stop.common_height = size.second;
        }
      }
      stop.common_count = best.first;
    }
  }
  if (options.refuse_size_from_bad_frames) {
    stop.size_set_by_bad_frame = size_set_by_bad_frame(report.frames, options.size_from_selection);
  }
  // A survey-only run ends here even without a finding, and is reported as surveyed rather than
  // stopped.
  if (!options.survey_only && stop.undecodable.empty() && !stop.mixed_sizes &&
      stop.size_set_by_bad_frame < 0) {
    return false;
  }
  report.outcome.status = options.survey_only ? RunStatus::surveyed : RunStatus::stopped;
  report.outcome.stop = std::move(stop);
  return true;
}

}  // namespace

// Names such as A1 and a1 tie in natural_compare; listing_order then decides between them.
bool natural_order(std::string_view a, std::string_view b) {
  const int c = natural_compare(a, b);
  return c != 0 ? c < 0 : listing_order(a, b);
}

void apply_listing_options(const RunOptions& options, Listing& listing, RunReport& report) {
  auto& names = listing.names;
  if (!options.exclude_names.empty() || options.skip_output_names) {
    std::vector<std::string> kept;
    kept.reserve(names.size());
    for (std::string& name : names) {
      // The exclusion list is tested first, so a name that matches both rules is counted once, as
      // excluded.
      if (std::find(options.exclude_names.begin(), options.exclude_names.end(), name) !=
          options.exclude_names.end()) {
        ++report.excluded_names;
      } else if (options.skip_output_names && is_output_name(name)) {
        ++report.skipped_output_names;
      } else {
        kept.push_back(std::move(name));
      }
    }
    names = std::move(kept);
  }
  // The names arrive in the library's order.
  std::vector<std::string> natural = names;
  // Sorted whichever order is asked for, because orders_differ is reported either way; it has to
  // be set before names is replaced.
  std::stable_sort(natural.begin(), natural.end(),
                   [](const std::string& a, const std::string& b) { return natural_order(a, b); });
  report.orders_differ = natural != names;
  if (options.order == ListingOrder::natural) names = std::move(natural);
}

bool stop_after_survey(const RunOptions& options, const FrameFolder& folder,
                       const std::vector<std::string>& names, RunReport& report) {
  if (!wants_survey_checks(options)) return false;
  // The survey reads the selected files' headers without reporting them; the checks need
  // their outcome and size. By content the survey reports them all.
  for (FrameReport& f : report.frames) {
    if (options.input == FrameInput::by_content) break;
    if (!f.selected || f.decoded) continue;
    const auto at = static_cast<std::size_t>(f.position);
    // Positions index the names as they stand after filtering and sorting. A negative position
    // becomes a huge index in the cast and is skipped here as well.
    if (at >= names.size()) continue;
    const ReadBMPFileResult header = read_listed_header(folder, names[at]);
    const FrameExtent extent = frame_extent(header.image_data);
    f.error = header.error_out;
    f.status = frame_status_of(header.error_out);
    // Clamped before narrowing: a side of 2^32 + 5 would otherwise wrap to 5 and look like a small
    // frame.
    f.width = static_cast<uint32_t>(std::min<std::size_t>(extent.width, UINT32_MAX));
    f.height = static_cast<uint32_t>(std::min<std::size_t>(extent.height, UINT32_MAX));
  }
  return survey_checks(options, report, RunStop::Point::survey);
}

std::optional<std::string> output_size_fault(const OutputPlan& plan, std::size_t width,
                                             std::size_t height) {
  constexpr std::size_t kMaxSide = 32767;  // the side of a picture is 16-bit
  const std::string size = std::to_string(width) + " x " + std::to_string(height);
  if (width == 0 || height == 0) return std::nullopt;
  // Min..max is let through because render_component_file has a second path for sizes its single
  // pass does not cover; the other stretches do not.
  if (plan.format == ImageFormat::bmp24 && plan.stretch.kind != StretchKind::minmax &&
      !component_bmp_direct(width, height)) {
    return "frames of " + size + " are too large for 24-bit BMP images with --stretch " +
           stretch_name(plan.stretch) +
           " (sides up to 32767, under 2 GiB of pixels); --stretch minmax, or --format png or "
           "tiff-float, writes them";
  }
  // A side of 32767 still passes, 32768 is refused.
  if (plan.format == ImageFormat::bmp8 && (width > kMaxSide || height > kMaxSide)) {
    return "frames of " + size +
           " are too large for 8-bit BMP images (sides up to 32767); --format png or tiff-float "
           "writes them";
  }
  return std::nullopt;
}

bool stop_after_decoding(const RunOptions& options, bool surveyed, RunReport& report) {
  if (!wants_survey_checks(options)) return false;
  // A copy, because checks already answered are switched off in it. refuse_undecodable stays on,
  // since truncated pixels show only after decoding; without a survey every requested check runs
  // here.
  RunOptions after = options;
  // The survey-only request and the size checks were answered at the survey.
  if (surveyed) {
    after.survey_only = false;
    after.refuse_mixed_sizes = false;
    after.refuse_size_from_bad_frames = false;
  }
  return survey_checks(after, report, RunStop::Point::decoded);
}

std::vector<Color> choose_palette(const RunOptions& options, std::vector<Color> last_palette,
                                  RunReport& report) {
  report.last_palette_entries = last_palette.size();
  // An explicit palette wins over the rule, and the size of the last one is recorded in either
  // case.
  if (options.palette_override) return *options.palette_override;
  if (options.palette_rule == PaletteRule::last_if_256 && last_palette.size() != 256) {
    report.palette_grey_by_rule = true;
    std::vector<Color> ramp(256);
    // The multiplication repeats k in all three colour bytes: k = 18 (0x12) gives 0x121212, a
    // grey.
    for (uint32_t k = 0; k < 256; ++k) ramp[k] = k * 0x010101u;
    return ramp;
  }
  return last_palette;
}

// Call it once report.outputs and the outcome are filled: it marks the former and may replace the
// status of the latter.
void finish_report(RunReport& report) {
  if (!report.eigenvalues.empty()) {
    const double largest = report.eigenvalues.front();
    // Relies on the largest eigenvalue standing first. With 100 frames and a largest value of 1e6
    // the threshold is about 100 * 2.2e-16 * 1e6 = 2.2e-8.
    report.zero_threshold =
        largest > 0.0 ? static_cast<double>(report.selection_count) * DBL_EPSILON * largest : 0.0;
    for (OutputReport& out : report.outputs) {
      // If even the largest is not positive, every component is marked, whatever its own value.
      out.numerically_zero = largest <= 0.0 || out.eigenvalue <= report.zero_threshold;
    }
  }
  // A run that went through with a failed decomposition: the library that cannot be opened
  // is why, when there is one. Without a frame there was nothing to decompose (the code
  // says the matrix was empty).
  if (report.eigen_code != 0 && run_went_through(report.outcome.status)) {
    if (const char* missing = lapack::unavailable_library()) {
      report.outcome.status = RunStatus::library_unavailable;
      report.outcome.cause = make_error(error_code::kLibraryUnavailable, missing);
    } else if (report.selection_count > 0) {
      report.outcome.status = RunStatus::eigen_failed;
      report.outcome.cause = ErrorCluster{true, report.eigen_code, kEigenvectorsErrorMessage};
    }
  }
}

}  // namespace pca::detail
