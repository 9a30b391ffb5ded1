#include "analysis/units/analysis_units.h"

namespace pca::units {

std::vector<double> Subtract_DC_vorel(std::vector<double> Waveform_Data_Array) {
  // An empty series has nothing to shift; Mean's verdict on it is never needed.
  if (Waveform_Data_Array.empty()) return Waveform_Data_Array;
  const double mean = Mean(Waveform_Data_Array).mean;
  for (double& x : Waveform_Data_Array) x -= mean;
  return Waveform_Data_Array;
}

}  // namespace pca::units
