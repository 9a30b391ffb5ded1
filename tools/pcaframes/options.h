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

enum class PaletteChoice { last, grey };

struct CliOptions {
  std::string folder;
  int32_t start = 0;
  std::optional<int32_t> end;  // unset: up to the last listed file
  std::optional<int32_t> count;
  std::optional<double> variance;
  std::optional<std::string> out;
  PaletteChoice palette = PaletteChoice::last;
  bool quiet = false;
  bool json = false;
};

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
