// Gram product DᵀD of a P x n deviation matrix (the covariance the pipeline decomposes) and
// the symmetric eigen decomposition of an n x n matrix. Products report GFLOP/s, counting
// 2 flops per multiply-add of the symmetric result's one triangle (P·n·(n+1) in all), or of
// the whole square for the general product (2·P·n²).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <random>
#include <span>

#include "analysis/gram.h"
#include "analysis/matrix_ops.h"

namespace {

using pca::RealMatrix;

constexpr std::size_t kPixels = 327'680;  // 640 x 512 frames
constexpr std::size_t kBlockPositions = 4096;

// Mean-free rows as Subtract_DC_vorel makes them from 8-bit pixels.
RealMatrix make_deviations(std::size_t rows, std::size_t n, uint64_t seed) {
  std::mt19937_64 gen(seed);
  RealMatrix d(rows, n);
  for (std::size_t q = 0; q < rows; ++q) {
    double* row = d.row(q);
    double sum = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
      row[j] = static_cast<double>(gen() & 0xff);
      sum += row[j];
    }
    const double mean = sum / static_cast<double>(n);
    for (std::size_t j = 0; j < n; ++j) row[j] -= mean;
  }
  return d;
}

// One deviation matrix per n, made on first use and kept for every benchmark of that n.
const RealMatrix& deviations(std::size_t n) {
  static std::map<std::size_t, RealMatrix> cache;
  auto it = cache.find(n);
  if (it == cache.end()) it = cache.emplace(n, make_deviations(kPixels, n, 42 + n)).first;
  return it->second;
}

void set_gflops(benchmark::State& state, double flops_per_iteration) {
  state.counters["GFLOP/s"] =
      benchmark::Counter(flops_per_iteration * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

double syrk_flops(std::size_t p, std::size_t n) {
  return static_cast<double>(p) * static_cast<double>(n) * static_cast<double>(n + 1);
}

// The whole matrix in one call (cblas_dsyrk, then the mirror).
void BM_RealAtA(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const RealMatrix& d = deviations(n);
  for (auto _ : state) {
    pca::MatrixResult c = pca::RealAtA(d);
    benchmark::DoNotOptimize(c.matrix.data.data());
  }
  set_gflops(state, syrk_flops(kPixels, n));
}

// The pipeline's way: blocks of pixel positions accumulated into one triangle.
void BM_gram_accumulate_blocked(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const RealMatrix& d = deviations(n);
  for (auto _ : state) {
    RealMatrix c(n, n);
    for (std::size_t r0 = 0; r0 < kPixels; r0 += kBlockPositions) {
      const std::size_t rows = std::min(kBlockPositions, kPixels - r0);
      pca::gram_accumulate(c, std::span<const double>(d.data).subspan(r0 * n, rows * n), rows);
    }
    pca::mirror_upper_to_lower(c);
    benchmark::DoNotOptimize(c.data.data());
  }
  set_gflops(state, syrk_flops(kPixels, n));
}

// The general product of the explicit transpose with D (cblas_dgemm); transpose not timed.
void BM_RealAxB_transpose_times_D(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const RealMatrix& d = deviations(n);
  const RealMatrix dt = pca::RealTransposeMatrix(d).matrix;
  for (auto _ : state) {
    pca::MatrixResult c = pca::RealAxB(dt, d);
    benchmark::DoNotOptimize(c.matrix.data.data());
  }
  set_gflops(state, 2.0 * static_cast<double>(kPixels) * static_cast<double>(n * n));
}

// Eigenvalues and eigenvectors of a covariance-like matrix (the Gram matrix of a random
// deviation matrix), sign fixing and storage conversion included.
void BM_SymMatrixEigenVectorsAndValues(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const RealMatrix c = pca::RealAtA(make_deviations(4 * n, n, 7 + n)).matrix;
  for (auto _ : state) {
    pca::SymEigenResult r = pca::SymMatrixEigenVectorsAndValues(c);
    if (r.error != 0) state.SkipWithError("decomposition failed");
    benchmark::DoNotOptimize(r.Eigenvector.data.data());
  }
}

BENCHMARK(BM_RealAtA)->Arg(50)->Arg(200)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_gram_accumulate_blocked)
    ->Arg(50)
    ->Arg(200)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_RealAxB_transpose_times_D)
    ->Arg(50)
    ->Arg(200)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_SymMatrixEigenVectorsAndValues)
    ->Arg(50)
    ->Arg(200)
    ->Arg(1000)
    ->Arg(2000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
