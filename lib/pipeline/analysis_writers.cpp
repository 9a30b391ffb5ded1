/*
 * Fills one table of function pointers with the output writers and the method stage, then starts
 * the pipeline with it. run_pca adds default tuning and the colour-aware content opener, so
 * run_pipeline receives its writers as an argument.
 */
#include "output/contact_sheet.h"
#include "output/curves_csv.h"
#include "output/float_tiff.h"
#include "output/grey_image.h"
#include "output/html_report.h"
#include "output/npy_file.h"
#include "output/plots.h"
#include "output/reconstruction.h"
#include "pipeline/colour_map_stage.h"
#include "pipeline/content_stage.h"
#include "pipeline/method_stage.h"
#include "pipeline/output_writers.h"
#include "pipeline/run_pipeline.h"

namespace pca::detail {

const OutputWriters& analysis_writers() {
  // Built on the first call and shared by later ones: initialising a local static is thread-safe,
  // and the returned reference stays valid until the program's static objects are destroyed.
  static const OutputWriters writers = [] {
    OutputWriters w;
    w.grey_bmp = &WriteGreyBMPFile;
    w.grey_png = &WriteGreyPNGFile;
    w.float_tiff = &WriteFloatTIFFFile;
    // WriteNpyFile is overloaded, so the casts name the signature wanted: float data here, double
    // data below, each with its shape as a span of sizes.
    w.npy_float = static_cast<ErrorCluster (*)(OutputWriters::Path, std::span<const float>,
                                               std::span<const std::size_t>)>(&WriteNpyFile);
    w.npy_double = static_cast<ErrorCluster (*)(OutputWriters::Path, std::span<const double>,
                                                std::span<const std::size_t>)>(&WriteNpyFile);
    w.weights_csv = &WriteWeightsCsvFile;
    w.eigenvalues_csv = &WriteEigenvaluesCsvFile;
    w.scree_plot = &WriteScreePlot;
    w.weights_plot = &WriteWeightsPlot;
    w.reconstructed_frame = &WriteReconstructedFrameFile;
    w.method_stage = &run_method_stage;
    w.rate_components = &rate_components;
    w.html_report = &WriteHtmlReportFile;
    w.contact_sheet = &WriteContactSheetFile;
    w.reconstructed_stack = &WriteReconstructedStackFile;
    return w;
  }();
  return writers;
}

}  // namespace pca::detail

namespace pca {

RunReport run_pca(const RunOptions& options, const ProgressObserver& observer) {
  return detail::run_pipeline(options, observer, detail::PipelineTuning{},
                              detail::analysis_writers(), &detail::open_colour_aware_content);
}

}  // namespace pca
