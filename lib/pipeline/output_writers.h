#pragma once
// The writers of the analysis files (grey BMP and PNG, float TIFF, .npy, CSV curves, plots,
// rebuilt frames), handed to stage 3 as a table. They link libtiff and libspng, which the
// library PCA must not need: PCA runs with an empty table (it only ever writes 24-bit BMPs),
// run_pca with the full one (analysis_writers, in the pca_pipeline target).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "common/error_cluster.h"
#include "common/matrix.h"
#include "output/contact_sheet.h"
#include "output/html_report.h"
#include "output/plots.h"
#include "output/reconstruction.h"
#include "pipeline/PCA.h"

namespace pca::detail {

template <class T>
class PageBuffer;
struct MethodInput;

struct OutputWriters {
  using Path = const std::filesystem::path&;
  ErrorCluster (*grey_bmp)(Path, std::span<const uint8_t>, std::size_t, std::size_t) = nullptr;
  ErrorCluster (*grey_png)(Path, std::span<const uint8_t>, std::size_t, std::size_t) = nullptr;
  ErrorCluster (*float_tiff)(Path, std::span<const float>, std::size_t, std::size_t) = nullptr;
  ErrorCluster (*npy_float)(Path, std::span<const float>, std::span<const std::size_t>) = nullptr;
  ErrorCluster (*npy_double)(Path, std::span<const double>, std::span<const std::size_t>) = nullptr;
  ErrorCluster (*weights_csv)(Path, std::span<const int32_t>, std::span<const std::string>,
                              const RealMatrix&) = nullptr;
  ErrorCluster (*eigenvalues_csv)(Path, std::span<const double>) = nullptr;
  ErrorCluster (*scree_plot)(Path, std::span<const double>, const PlotOptions&) = nullptr;
  ErrorCluster (*weights_plot)(Path, std::span<const int32_t>, const RealMatrix&,
                               const PlotOptions&) = nullptr;
  ErrorCluster (*reconstructed_frame)(Path, std::span<const double>, std::size_t, std::size_t,
                                      ReconstructionFormat, double) = nullptr;
  // The methods beside the components and the defect contrast (pipeline/method_stage.h).
  void (*method_stage)(const RunOptions&, const MethodInput&, RunReport&) = nullptr;
  void (*rate_components)(const RunOptions&, const PageBuffer<float>&, std::size_t, std::size_t,
                          std::size_t, RunReport&) = nullptr;
  ErrorCluster (*html_report)(Path, const HtmlReport&) = nullptr;
  ErrorCluster (*contact_sheet)(Path, const ContactSheet&) = nullptr;
  ErrorCluster (*reconstructed_stack)(Path, const std::function<std::vector<double>(std::size_t)>&,
                                      std::size_t, std::size_t, std::size_t, ReconstructionFormat,
                                      double) = nullptr;
};

// Every writer of the analysis files.
const OutputWriters& analysis_writers();

}  // namespace pca::detail
