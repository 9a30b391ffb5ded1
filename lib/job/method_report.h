#pragma once
// The report of a method run beside the components and the defect contrast table: the
// summary lines and the JSON members.

#include <string>

#include "json_writer.h"
#include "options.h"
#include "pipeline/PCA.h"

namespace pcaframes {

// The summary lines of a method run (the images, the flash and times) and, for any run with
// defect areas, the contrast table: per defect, the images ranked by contrast-to-noise (with,
// first, the colour map's line when the frames were read through one).
std::string format_method_summary(const pca::RunReport& r, const CliOptions& o);
std::string format_contrast_table(const pca::RunReport& r);

// "method", "colour_map" and "defect_contrast" members of the JSON report (null when not asked
// for).
void write_method_json(JsonWriter& j, const pca::RunReport& r);

}  // namespace pcaframes
