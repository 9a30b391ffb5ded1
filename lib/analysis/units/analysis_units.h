#pragma once
// The analysis units that no deliverable calls: per-series mean removal and the mean,
// transpose and products it and the covariance are described with. The tests' reference
// pipeline chains them (tests/support/reference_pipeline.h) and the benchmarks time them;
// the engine makes the same steps from the frames' pages (pipeline/engine.h). Built into the
// library pca_units only, which nothing that ships links. The eigen operations, which runs
// do call, are in analysis/matrix_ops.h.

#include <cstdint>
#include <span>
#include <vector>

#include "common/matrix.h"

namespace pca::units {

// Subtracts the series' mean from every sample, in the series' own storage: the mean is
// taken once, before any element changes. Move the series in to avoid a copy.
std::vector<double> Subtract_DC_vorel(std::vector<double> Waveform_Data_Array);

struct MeanResult {
  double mean = 0.0;
  int32_t error = 0;
};
// Sum of the elements divided by their number; an empty array is an error.
MeanResult Mean(std::span<const double> X);

// Failures are reported through the `error` code only (0 = success) with well-formed,
// possibly empty, outputs; nothing throws.
struct MatrixResult {
  RealMatrix matrix;
  int32_t error = 0;
};
MatrixResult RealTransposeMatrix(const RealMatrix& Input_Matrix);
// A (m x k) times B (k x p); inner sizes that differ are an error with an empty result.
MatrixResult RealAxB(const RealMatrix& A, const RealMatrix& B);
// Aᵀ·A for A (r x c), c x c and exactly symmetric: one triangle is computed and mirrored.
// Not a described step: the tests build symmetric matrices with it and the benchmarks time
// the library's product against it.
MatrixResult RealAtA(const RealMatrix& A);

}  // namespace pca::units
