#pragma once
// Command-line options of pcaframes and their parser.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pipeline/PCA.h"

namespace pcaframes {

inline constexpr int32_t kDefaultComponents = 5;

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
  std::optional<std::string> out;
  PaletteChoice palette = PaletteChoice::automatic;
  BadFrames bad_frames = BadFrames::fail;
  NameOrder order = NameOrder::natural;
  bool pad = false;  // let frames of different sizes through, padded
  // let a rejected or truncated file set the padded frame size
  bool size_from_bad_frames = false;
  bool list_outputs = false;  // list <digits>_PCA.bmp files as frames
  bool list = false;          // print the listing and stop
  bool quiet = false;
  bool json = false;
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

// Parses the arguments after the program name. Options may come before or after FOLDER,
// as --opt VALUE or --opt=VALUE; "--" ends the options. --help and --version take effect
// where they stand, so an error before them is still reported.
ParseOutcome parse_arguments(std::span<const std::string> args);

// The end position handed to the pipeline when --end is not given. It selects every frame
// from the clamped start to the last listed file without listing the folder first: the
// selection length stays non-negative and at least the number of files however large the
// folder is, and never overflows.
int32_t default_end(int32_t start);

// The pipeline options for these command-line options.
pca::RunOptions to_run_options(const CliOptions& o);

std::string help_text();
std::string version_text();

}  // namespace pcaframes
