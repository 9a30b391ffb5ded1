#pragma once
// Rules of the summary's wording: percentages that line up, and when the order warning is
// worth a line.

#include <string>
#include <utility>

#include "pipeline/PCA.h"

namespace pcaframes {

// A share and the cumulative share up to it, both in percent with one number of decimals:
// three significant digits of the share, and enough that a cumulative share below 100 %
// never prints as 100. A share of rounding noise (below 1e-6 %) keeps its exponent form.
std::pair<std::string, std::string> share_and_cumulative(double share, double cumulative);

// The reached and the asked share of the variance in percent, with the same decimals, as
// many as make them differ when they do (at most 12).
std::pair<std::string, std::string> reached_and_asked(double reached, double asked);

// Whether the library's order of the listed names would select other frames than those the
// run selected in natural order (the same positions, other files).
bool orders_select_different_frames(const pca::RunReport& r);

}  // namespace pcaframes
