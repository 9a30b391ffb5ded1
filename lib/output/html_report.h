#pragma once
// report.html: one self-contained page of a run (no network, every image inside it): the
// contact sheet of the component images with their shares, the scree, the weights of the
// leading components over the frames, and a pixel view that shows the series of any pixel
// clicked on a component, its rebuild from the first k components (k chosen on the page) and
// the residual, computed in the page from the components it holds.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "common/error_cluster.h"
#include "common/matrix.h"
#include "output/stretch.h"

namespace pca {

// The page holds the component values as float32; past this many bytes of them it holds
// fewer components than frames, and the series it shows are rebuilt from those it holds.
inline constexpr const char* kHtmlReportName = "report.html";

inline constexpr std::size_t kHtmlComponentBudget = std::size_t{32} << 20;

// How many components the page holds for the pixel view, for n frames of `pixels` pixels:
// all n when they fit the budget, otherwise as many as fit (none for frames of more than 8 M
// pixels: the page then has no pixel view). The images on the sheet are PNG pictures and need
// no values.
inline std::size_t html_held_components(std::size_t n, std::size_t pixels) {
  const std::size_t fit = pixels > 0 ? kHtmlComponentBudget / pixels / sizeof(float) : n;
  return n < fit ? n : fit;
}

struct HtmlReport {
  std::string title;  // what was analysed, as the user named it
  std::size_t width = 0;
  std::size_t height = 0;
  std::size_t shown = 0;  // component images on the sheet: the first `shown` rows
  std::size_t held = 0;   // components held for the pixel view: the first `held` rows
  // max(shown, held) rows of width * height values, row-major, top row first; NaN where
  // not analysed.
  std::vector<float> components;
  // Frame j at pixel q is frame_offset[j] + frame_scale[j] * (means[q] + position_scale[q] *
  // sum over k of weights[j][k] * component k at q); empty scales stand for 0 and 1.
  std::vector<double> means;
  std::vector<double> position_scale;
  std::vector<double> frame_offset;
  std::vector<double> frame_scale;
  RealMatrix weights;               // [n][max(shown, held)]
  std::vector<int32_t> positions;   // the n selected positions
  std::vector<std::string> names;   // their file names
  std::vector<double> eigenvalues;  // all of them, largest first
  Stretch stretch;                  // how the sheet's images take their grey levels
};

// The whole page.
std::string html_report_text(const HtmlReport& report);

// The page written atomically at `path` ("Write HTML File: ..." on error).
ErrorCluster WriteHtmlReportFile(const std::filesystem::path& path, const HtmlReport& report);

namespace detail {
std::string base64(std::span<const uint8_t> bytes);
}  // namespace detail

}  // namespace pca
