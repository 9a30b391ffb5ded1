#pragma once
// The options of the pcaframes job, one at a time by name (apply_option) or from the
// command line (parse_arguments).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "method_options.h"
#include "pipeline/PCA.h"

namespace pcaframes {

inline constexpr int32_t kDefaultComponents = 5;
inline constexpr const char* kReportFileName = "report.json";

// auto: the last listed file's palette when it has 256 entries, a grey ramp otherwise.
enum class PaletteChoice { automatic, last, grey };
// What to do with selected frames that cannot be decoded: fail the run before anything is
// written, keep them as the library does, or leave them out of the listing.
enum class BadFrames { fail, keep, skip };
// Natural: numbers in names compared by value; bytes: the library's order.
enum class NameOrder { natural, bytes };

struct CliOptions {
  std::string folder;
  int32_t start = 0;
  std::optional<int32_t> end;  // unset: up to the last listed file
  std::optional<int32_t> count;
  std::optional<double> variance;
  int32_t max_count = 50;  // --variance writes at most this many images
  std::optional<std::string> out;
  PaletteChoice palette = PaletteChoice::automatic;
  BadFrames bad_frames = BadFrames::fail;
  NameOrder order = NameOrder::natural;
  bool order_given = false;  // --order named on the command line
  bool pad = false;          // let frames of different sizes through, padded
  // let a rejected or truncated file set the padded frame size
  bool size_from_bad_frames = false;
  bool list_outputs = false;  // list <digits>_PCA.bmp files as frames
  bool list = false;          // print the listing and stop
  bool quiet = false;
  bool json = false;
  // What is written (see pca::OutputPlan); the tool's defaults differ from the library's
  // in the stretch and the curves.
  pca::ImageFormat format = pca::ImageFormat::bmp24;
  pca::Stretch stretch{pca::StretchKind::percentile, pca::kDefaultClipPercent};
  bool curves = true;
  bool plot = false;
  bool report_file = false;  // report.json beside the outputs
  int32_t reconstruct = 0;
  pca::ReconstructFormat reconstruct_format = pca::ReconstructFormat::float32;
  bool html = false;   // report.html beside the outputs
  bool sheet = false;  // sheet.png beside the outputs
  bool crop = false;   // images of the --roi region only
  // Rebuilt frames as recon_<position>.tif files instead of the pages of recon.tif.
  bool reconstruct_files = false;
  // Which frames: every step-th of the range, or of the listed positions.
  int32_t step = 1;
  std::optional<std::vector<pca::PositionRange>> frames;
  std::string frames_text;  // as given
  // Preprocessing (see pca::RunOptions); the defaults are the library's.
  pca::Normalise normalise = pca::Normalise::none;
  std::optional<pca::Roi> roi;
  std::optional<std::string> mask;  // the image file of the mask, read before the run
  // How frames are read: by content (BMP of any common header, PNG, TIFF folders and
  // multi-page TIFF files, at their depth) or the library's BMP path (--like-library).
  pca::FrameInput input = pca::FrameInput::by_content;
  pca::Channel channel = pca::Channel::blue;
  // A stack in one file: --raw-shape, --raw-dtype, --stack-channel, --slice.
  pca::StackFileOptions stack;
  pca::OutOfCore out_of_core = pca::OutOfCore::automatic;
  // The methods beside the components and the defect areas (method_options.h).
  MethodCliOptions methods;
  // Exactly equal eigenvalues: an orthonormal basis of each eigenspace (the library's rule
  // with --like-library).
  pca::TieRule ties = pca::TieRule::orthonormal;
  // Hot and noisy pixels: found and named (warn), also left out (mask), or not looked for;
  // or the pixels of an image file left out (bad_pixels_file, read before the run).
  pca::BadPixels bad_pixels = pca::BadPixels::warn;
  std::optional<std::string> bad_pixels_file;
};

// What --like-library sets: every default that differs from the library's, given back, so
// that the run writes exactly the library's files.
void set_like_library(CliOptions& o);

enum class ParseAction { run, help, version, usage_error };

struct ParseOutcome {
  ParseAction action = ParseAction::usage_error;
  CliOptions options;
  std::string error;  // for usage_error: what is wrong, naming the argument
};

// One option by its command-line name ("--count") and its value (none for a flag) into o:
// the message of parse_arguments when it is refused. --help, --version, --json and --quiet
// are the program's, not options of the job.
std::optional<std::string> apply_option(CliOptions& o, const std::string& name,
                                        const std::optional<std::string>& value);
// Whether the option of that name takes a value.
bool option_takes_value(std::string_view name);
// The checks across options (and of the folder's name) once every one is applied.
std::optional<std::string> check_options(const CliOptions& o);

// Parses the arguments after the program name. Options may come before or after FOLDER,
// as --opt VALUE or --opt=VALUE; "--" ends the options. --help and --version take effect
// where they stand, so an error before them is still reported.
ParseOutcome parse_arguments(std::span<const std::string> args);

// The end position handed to the pipeline when --end is not given. It selects every frame
// from the clamped start to the last listed file without listing the folder first: the
// selection length stays non-negative and at least the number of files however large the
// folder is, and never overflows.
int32_t default_end(int32_t start);

// The list of positions once the files at `removed` (ascending) are left out of the listing:
// those positions dropped, every later one moved down by the number removed before it, so
// that the list names the same other files.
std::vector<pca::PositionRange> without_positions(const std::vector<pca::PositionRange>& ranges,
                                                  const std::vector<int32_t>& removed);

// The pipeline options for these command-line options.
pca::RunOptions to_run_options(const CliOptions& o);

std::string help_text();
std::string version_text();

}  // namespace pcaframes
