#pragma once

#include <vector>

namespace pca {

// Subtracts the series' mean from every sample, in the series' own storage: the mean is
// taken once, before any element changes. Move the series in to avoid a copy.
std::vector<double> Subtract_DC_vorel(std::vector<double> Waveform_Data_Array);

}  // namespace pca
