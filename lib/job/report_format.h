#pragma once
// What pcaframes prints about a run: the summary, the warnings, the errors with the exit
// status they lead to, and the JSON report.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json_writer.h"
#include "options.h"
#include "pipeline/PCA.h"
#include "run_exit.h"

namespace pcaframes {

inline constexpr const char* kMessagePrefix = "pcaframes: ";

struct Outcome {
  int exit_code = exit_status::kSuccess;
  std::vector<std::string> errors;  // whole lines, prefix included
};

// `name` for a terminal: control characters and backslashes as C escapes, so a file name
// cannot move the cursor or hide text.
std::string display_name(std::string_view name);

// True for names a run writes: decimal digits followed by "_PCA.bmp".
bool looks_like_output_name(std::string_view name);

// "blue", "red", "green", "luminance".
const char* channel_name(pca::Channel c);
// How the frames were read: "200 x 16-bit grey PNG (libspng; grey 16-bit)".
std::string frames_text(const pca::RunReport& r);

// The folder the component images go to.
std::string output_folder(const CliOptions& o);

std::vector<std::string> collect_warnings(const pca::RunReport& r, const CliOptions& o);
Outcome judge_run(const pca::RunReport& r, const CliOptions& o);
// The text summary; with elapsed_seconds >= 0 it ends with the elapsed time.
std::string format_summary(const pca::RunReport& r, const CliOptions& o,
                           double elapsed_seconds = -1.0);
// What --list prints: position, selection, size, status and name of every listed file.
std::string format_list(const pca::RunReport& r, const CliOptions& o);
std::string format_json(const pca::RunReport& r, const CliOptions& o,
                        const std::vector<std::string>& warnings, const Outcome& outcome);
// The same document into a writer of any sink: the one description of the report.
void describe_report(JsonWriter& j, const pca::RunReport& r, const CliOptions& o,
                     const std::vector<std::string>& warnings, const Outcome& outcome);

// Stores the JSON report as report.json in the output folder; the error line when that
// fails.
std::optional<std::string> save_report(const pca::RunReport& r, const CliOptions& o,
                                       const std::string& json);

// The positions as ranges: "1, 3 to 5, 9"; past `shown` items, how many more.
std::string positions_text(const std::vector<int32_t>& positions, std::size_t shown = 8);

}  // namespace pcaframes
