#pragma once
// PNG plots of the curves, drawn by gnuplot (Debian package gnuplot-nox) run as a child
// process with an argument vector. gnuplot works in a private temporary folder on fixed
// names (its script, its data, its picture), so no path of the caller ever appears in a
// gnuplot command; the picture is then stored at the destination atomically.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "common/error_cluster.h"
#include "common/matrix.h"

namespace pca {

inline constexpr const char* kScreePlotName = "scree.png";
inline constexpr const char* kWeightsPlotName = "weights.png";

struct PlotOptions {
  uint32_t width = 800;  // pixels of the picture, 16 to 10000
  uint32_t height = 500;
  std::string program = "gnuplot";  // looked up on PATH unless it holds a '/'
};

// The share of each component (the eigenvalue's share of the sum of all the given
// eigenvalues) and the share the components up to it leave (1 - cumulative share) against
// the component number, log scale y. At least one
// eigenvalue with a positive share is needed (argument error otherwise); shares that are not
// positive are left out of the log-scale curve.
ErrorCluster WriteScreePlot(const std::filesystem::path& path, std::span<const double> eigenvalues,
                            const PlotOptions& options = {});

// What the weights plot draws: the first kWeightsPlotLines components, and past
// kWeightsPlotRows frames the means of runs of `run` frames (positions and weights), so
// that the picture stays legible at any frame count.
inline constexpr std::size_t kWeightsPlotLines = 4;
inline constexpr std::size_t kWeightsPlotRows = 400;
struct WeightsPlotData {
  std::string text;  // one row per point: position, then one weight per line
  std::size_t rows = 0;
  std::size_t lines = 0;
  std::size_t run = 1;
  int32_t first = 0;  // smallest and largest position
  int32_t last = 0;
};
WeightsPlotData weights_plot_data(std::span<const int32_t> positions, const RealMatrix& weights);

// Curves of weights[j][k] against positions[j] (see WeightsPlotData), weights [n][m] with
// n = positions.size() >= 1 and m >= 1 (argument error otherwise).
ErrorCluster WriteWeightsPlot(const std::filesystem::path& path, std::span<const int32_t> positions,
                              const RealMatrix& weights, const PlotOptions& options = {});

// For a signal handler (async-signal-safe): ends the gnuplot child of a plot being drawn and
// removes its private folder. Later plots of the process are no longer noted.
void end_unfinished_plots() noexcept;

}  // namespace pca
