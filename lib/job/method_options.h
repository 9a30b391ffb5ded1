#pragma once
// The options of the methods beside the principal components (--method and its settings,
// the time axis, the flash) and of the defect areas the images are rated by.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/PCA.h"

namespace pcaframes {

struct MethodCliOptions {
  pca::MethodOptions method;
  std::optional<std::string> times_file;  // --times, read before the run
  std::vector<pca::Roi> defect_regions;
  std::optional<std::string> defects_file;  // --defects MASK
  std::optional<std::string> sound_file;    // --sound MASK
  std::optional<pca::Roi> sound_region;     // --sound X,Y,W,H
  // --colormap: a map's name, "palette", "none", or a colour bar image file.
  std::optional<std::string> colour_map;
};

// Whether NAME is one of these options, and whether it takes a value.
bool is_method_option(std::string_view name);
bool method_option_takes_value(std::string_view name);

// Applies one of them (its value, or none for a flag): nothing, or a usage error.
std::optional<std::string> apply_method_option(MethodCliOptions& o, const std::string& name,
                                               const std::optional<std::string>& given);

// The cross-checks once every option is read: an error, or "".
std::string check_method_options(const MethodCliOptions& o);

// Copies the settings into the run options and reads the files named (times, masks); an
// error message names the file.
std::optional<std::string> apply_method_options(const MethodCliOptions& o, pca::RunOptions& r);

// The help lines of these options.
const char* method_help_text();

}  // namespace pcaframes
