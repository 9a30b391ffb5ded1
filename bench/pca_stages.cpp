// The stage split of a run on a folder, each step of stage 2 timed on its own (best of a few
// passes), and the floors the covariance is held against:
//   pca_stages FOLDER COMPONENTS START END [THREADS]
// decode:     the selected frames decoded into their pages (the run's stage 1 without the
//             listing), once;
// covariance: the exact covariance on the run's threads, and its rate in multiply-adds of the
//             Gram sum per second (P·n(n+1)/2);
// core rate:  the same kernel on one thread over a share of the positions: the per-core rate
//             the all-core figure is held against (rate × threads is the covariance's floor);
// eigen:      all eigenvalues and the leading vectors, as a run makes them;
// project:    the components straight from the frame bytes (a copy of the frames, which the
//             projection hands back as it goes);
// pass:       one pass over the frame bytes (their sum), the memory floor of each step.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "analysis/exact_gram.h"
#include "common/parallel.h"
#include "pipeline/decomposition_stage.h"
#include "pipeline/engine.h"
#include "pipeline/frame_stage.h"

namespace {

using Clock = std::chrono::steady_clock;
using pca::detail::FramePages;

double since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

FramePages copy_of(const FramePages& f) {
  FramePages out(f.rows(), f.cols());
  pca::detail::run_parallel(
      f.rows(), pca::detail::worker_threads(0, f.rows()),
      [&](std::size_t j, unsigned) { std::copy_n(f.row(j), f.cols(), out.row(j)); });
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr, "usage: pca_stages FOLDER COMPONENTS START END [THREADS]\n");
    return 2;
  }
  const std::string folder = pca::detail::folder_text(argv[1]);
  const int32_t components = std::atoi(argv[2]);
  const unsigned threads = argc == 6 ? static_cast<unsigned>(std::atoi(argv[5]))
                                     : pca::detail::worker_threads(0, 1u << 20);
  const pca::detail::Listing listing = pca::detail::list_frames(folder);
  const pca::detail::Selection sel =
      pca::detail::select_frames(std::atoi(argv[3]), std::atoi(argv[4]), listing.names.size());
  auto t = Clock::now();
  pca::detail::FrameSurvey survey = pca::detail::survey_frames(folder, listing.names, sel, {});
  FramePages frames = pca::detail::decode_selection(folder, listing.names, sel, survey.width,
                                                    survey.height, threads, {}, survey.reports);
  const double decode_s = since(t);
  const std::size_t n = frames.rows(), P = frames.cols();
  if (n == 0 || P == 0) {
    std::fprintf(stderr, "pca_stages: no frames in %s\n", folder.c_str());
    return 1;
  }
  // Best of kPasses passes of each step (PCA_STAGES_PASSES overrides: 1 shows single runs).
  const char* passes_env = std::getenv("PCA_STAGES_PASSES");
  const int kPasses = passes_env != nullptr ? std::max(1, std::atoi(passes_env)) : 3;

  double pass_s = 1e30;
  unsigned long long checksum = 0;
  for (int p = 0; p < kPasses; ++p) {
    t = Clock::now();
    std::vector<unsigned long long> sums(n, 0);
    pca::detail::run_parallel(n, pca::detail::worker_threads(threads, n),
                              [&](std::size_t j, unsigned) {
                                const uint8_t* r = frames.row(j);
                                unsigned long long s = 0;
                                for (std::size_t q = 0; q < P; ++q) s += r[q];
                                sums[j] = s;
                              });
    pass_s = std::min(pass_s, since(t));
    checksum = std::accumulate(sums.begin(), sums.end(), 0ull);
  }

  // PCA_STAGES_SPLIT=partials,bands tries another split of the exact sums.
  pca::detail::GramSplit split;
  if (const char* e = std::getenv("PCA_STAGES_SPLIT")) {
    split.partials = std::strtoul(e, nullptr, 10);
    if (const char* comma = std::strchr(e, ',')) split.bands = std::strtoul(comma + 1, nullptr, 10);
  }
  double cov_s = 1e30;
  pca::RealMatrix C;
  for (int p = 0; p < kPasses; ++p) {
    t = Clock::now();
    C = pca::detail::covariance_exact(frames, threads, split);
    cov_s = std::min(cov_s, since(t));
  }
  const double macs =
      static_cast<double>(P) * static_cast<double>(n) * static_cast<double>(n + 1) / 2.0;

  // One core over a share of the positions that takes a fair time.
  std::vector<const uint8_t*> rows(n);
  for (std::size_t j = 0; j < n; ++j) rows[j] = frames.row(j);
  const std::size_t share = std::min<std::size_t>(P, std::max<std::size_t>(4096, P / 16));
  double core_s = 1e30;
  for (int p = 0; p < kPasses; ++p) {
    pca::ExactGram g = pca::make_exact_gram(n);
    t = Clock::now();
    pca::add_exact_gram_rows_u8(rows, P, 0, share, 0, n, g);
    core_s = std::min(core_s, since(t));
  }
  const double core_gmacs = static_cast<double>(share) * static_cast<double>(n) *
                            static_cast<double>(n + 1) / 2.0 / core_s / 1e9;

  double eigen_s = 1e30;
  pca::detail::EigenStage eigen;
  for (int p = 0; p < kPasses; ++p) {
    t = Clock::now();
    eigen = pca::detail::decompose_leading(C, components, std::nullopt);
    eigen_s = std::min(eigen_s, since(t));
  }

  double project_s = 1e30;
  for (int p = 0; p < kPasses; ++p) {
    FramePages f = copy_of(frames);
    t = Clock::now();
    const auto comp = pca::detail::project_releasing(f, eigen.sorted_eigenvectors, 0, threads);
    project_s = std::min(project_s, since(t));
  }

  if (std::getenv("PCA_STAGES_EIGENVALUES") != nullptr) {
    for (std::size_t k = 0; k < std::min<std::size_t>(8, eigen.eigenvalues.size()); ++k) {
      std::printf("lambda%zu=%.17g\n", k + 1, eigen.eigenvalues[k]);
    }
  }
  std::printf(
      "frames=%zu pixels=%zu threads=%u decode_s=%.6f pass_s=%.6f covariance_s=%.6f "
      "gram_gmacs=%.1f core_gmacs=%.1f eigen_s=%.6f project_s=%.6f eigen_error=%d check=%llu\n",
      n, P, threads, decode_s, pass_s, cov_s, macs / cov_s / 1e9, core_gmacs, eigen_s, project_s,
      eigen.error, checksum % 1000);
  return 0;
}
