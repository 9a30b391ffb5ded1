#pragma once
// The methods beside the principal components (pulsed phase, signal reconstruction,
// higher-order statistics) on the decoded frames, and the defect contrast of every image a
// run writes. They are run_pca's: the library PCA has neither (its writer table leaves them
// out).

#include <cstddef>
#include <vector>

#include "input/page_buffer.h"
#include "pipeline/PCA.h"
#include "pipeline/engine.h"

namespace pca::detail {

// The decoded frames, the kept pixels (null: every pixel) and the size.
struct MethodInput {
  const TypedPages* typed = nullptr;  // the frames at their depth
  std::size_t width = 0, height = 0;
  const std::vector<std::size_t>* kept = nullptr;
};

// Runs options.method on the frames and writes its images as options.output.format asks
// (<stem>.tif, .png, .bmp (8-bit grey for both BMP formats), or <method>.npy), filling
// report.method, report.outputs and report.files; then rates the images by the defect areas.
// A refusal of the method's settings ends the run as option_refused, nothing written.
void run_method_stage(const RunOptions& options, const MethodInput& input, RunReport& report);

// The contrast of the defect areas in the m component images (rows of `components`, frame
// order), with report.contrast.csv written beside them. Nothing without defect areas.
void rate_components(const RunOptions& options, const PageBuffer<float>& components, std::size_t m,
                     std::size_t width, std::size_t height, RunReport& report);

}  // namespace pca::detail
