#pragma once
// The tool options of RunOptions: listing filter and order, the check points where a run
// can stop before it writes anything, the palette rule and the marks added to the report.
// With the default options every function here leaves the run exactly as it was.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/color.h"
#include "pipeline/PCA.h"
#include "pipeline/frame_stage.h"

namespace pca::detail {

// Natural order: runs of ASCII digits compared by value (then by length, fewer leading
// zeros first), everything else as listing_order compares it; names equal that way fall
// back to listing_order.
bool natural_order(std::string_view a, std::string_view b);

// Right after listing: leaves out the excluded names and, when asked, the <digits>_PCA.bmp
// names; sorts naturally when asked; notes in the report whether the two orders differ.
void apply_listing_options(const RunOptions& options, Listing& listing, RunReport& report);

// After the header survey (report.frames holds the survey's reports), before any frame
// matrix is allocated. When a check is asked for, the selected files' headers are read too
// and reported (not decoded). Ends the run at the check point (surveyed or stopped, with
// what the checks found) and returns true when it must stop.
bool stop_after_survey(const RunOptions& options, const FrameFolder& folder,
                       const std::vector<std::string>& names, RunReport& report);

// After the header survey, from the frames' size alone: why the component images of the
// output plan cannot be written at that size (a 24-bit BMP through a stretch other than
// min..max needs sides up to 32767 and a rendering under 2 GiB; an 8-bit grey BMP sides up to
// 32767), or nothing. Such a run is refused before any frame is decoded.
std::optional<std::string> output_size_fault(const OutputPlan& plan, std::size_t width,
                                             std::size_t height);

// After decoding (report.frames holds the decoded reports), before anything is written.
// `surveyed`: stop_after_survey was called; when not (the full decode), the survey's checks
// are made here.
bool stop_after_decoding(const RunOptions& options, bool surveyed, RunReport& report);

// The palette the components are coloured with: the override, or the last file's palette
// under the palette rule. Notes the last file's entries and the rule's choice in the report.
std::vector<Color> choose_palette(const RunOptions& options, std::vector<Color> last_palette,
                                  RunReport& report);

// At the end of a run: the numerically-zero marks, and what a failed decomposition means
// for a run that went through (eigen_failed, or library_unavailable and the library's name).
void finish_report(RunReport& report);

}  // namespace pca::detail
