// Gram product DᵀD of a P x n deviation matrix (the covariance the pipeline decomposes) and
// the symmetric eigen decomposition of an n x n matrix. Products report GFLOP/s, counting
// 2 flops per multiply-add of the symmetric result's one triangle (P·n·(n+1) in all), or of
// the whole square for the general product (2·P·n²).

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "analysis/exact_gram.h"
#include "analysis/gram.h"
#include "analysis/krylov_eigen.h"
#include "analysis/lapack_backend.h"
#include "analysis/leading_eigen.h"
#include "analysis/matrix_ops.h"
#include "analysis/raw_projection.h"
#include "analysis/units/analysis_units.h"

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
    pca::units::MatrixResult c = pca::units::RealAtA(d);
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
  const RealMatrix dt = pca::units::RealTransposeMatrix(d).matrix;
  for (auto _ : state) {
    pca::units::MatrixResult c = pca::units::RealAxB(dt, d);
    benchmark::DoNotOptimize(c.matrix.data.data());
  }
  set_gflops(state, 2.0 * static_cast<double>(kPixels) * static_cast<double>(n * n));
}

// Eigenvalues and eigenvectors of a covariance-like matrix (the Gram matrix of a random
// deviation matrix), sign fixing and storage conversion included.
void BM_SymMatrixEigenVectorsAndValues(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const RealMatrix c = pca::units::RealAtA(make_deviations(4 * n, n, 7 + n)).matrix;
  for (auto _ : state) {
    pca::SymEigenResult r = pca::SymMatrixEigenVectorsAndValues(c);
    if (r.error != 0) state.SkipWithError("decomposition failed");
    benchmark::DoNotOptimize(r.Eigenvector.data.data());
  }
}

// ---- The exact covariance of 8-bit frames ---------------------------------------------------
// Counted in multiply-adds of the triangle, P·n·(n+1)/2, per second (GMAC/s).

constexpr std::size_t kGramPixels = 65'536;

struct ByteFrames {
  std::vector<std::vector<uint8_t>> data;
  std::vector<const uint8_t*> rows;
};

const ByteFrames& byte_frames(std::size_t n) {
  static std::map<std::size_t, ByteFrames> cache;
  auto it = cache.find(n);
  if (it == cache.end()) {
    std::mt19937_64 gen(n);
    ByteFrames f;
    f.data.assign(n, std::vector<uint8_t>(kGramPixels));
    for (auto& r : f.data) {
      for (uint8_t& v : r) v = static_cast<uint8_t>(gen() & 0xff);
    }
    for (const auto& r : f.data) f.rows.push_back(r.data());
    it = cache.emplace(n, std::move(f)).first;
  }
  return it->second;
}

void set_gmacs(benchmark::State& state, std::size_t n, std::size_t p) {
  state.counters["GMAC/s"] = benchmark::Counter(
      static_cast<double>(p) * static_cast<double>(n) * static_cast<double>(n + 1) * 0.5e-9,
      benchmark::Counter::kIsIterationInvariantRate);
}

// The processor time of the whole process so far (every thread), in seconds.
double process_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  const auto s = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec);
  };
  return s(u.ru_utime) + s(u.ru_stime);
}

// GMAC per processor-second of all the threads: on a machine shared with other jobs the
// wall-time rate falls with the share of the cores they take, this one only with what the
// threads themselves lose (cache, memory bandwidth, waiting).
void set_gmacs_per_cpu(benchmark::State& state, std::size_t n, std::size_t p, double cpu_s) {
  if (cpu_s <= 0.0) return;
  state.counters["GMAC/CPU-s"] = static_cast<double>(p) * static_cast<double>(n) *
                                 static_cast<double>(n + 1) * 0.5e-9 *
                                 static_cast<double>(state.iterations()) / cpu_s;
}

// range(0) = n, range(1) = route (1 BLAS, 2 AVX2, 3 portable), range(2) = threads (0: all).
void BM_exact_gram_u8(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto route = static_cast<pca::GramRoute>(state.range(1));
  if (route == pca::GramRoute::kAvx2 && !pca::gram_avx2_available()) {
    state.SkipWithError("no AVX2");
    return;
  }
  const unsigned threads = state.range(2) != 0 ? static_cast<unsigned>(state.range(2))
                                               : std::max(1u, std::thread::hardware_concurrency());
  const ByteFrames& f = byte_frames(n);
  const double cpu0 = process_cpu_seconds();
  for (auto _ : state) {
    std::vector<pca::ExactGram> parts(threads);
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        parts[t] = pca::exact_gram_u8(f.rows, kGramPixels, kGramPixels * t / threads,
                                      kGramPixels * (t + 1) / threads, route);
      });
    }
    for (auto& th : pool) th.join();
    pca::ExactGram total;
    for (const auto& part : parts) pca::combine(total, part);
    benchmark::DoNotOptimize(total.upper.data());
  }
  set_gmacs_per_cpu(state, n, kGramPixels, process_cpu_seconds() - cpu0);
  state.counters["threads"] = static_cast<double>(threads);
  set_gmacs(state, n, kGramPixels);
}

// Today's way for comparison: bytes to double deviations per block, dsyrk.
void BM_double_gram_u8(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const ByteFrames& f = byte_frames(n);
  std::vector<double> block(n * kBlockPositions), mean(kBlockPositions);
  for (auto _ : state) {
    RealMatrix c(n, n);
    for (std::size_t q0 = 0; q0 < kGramPixels; q0 += kBlockPositions) {
      const std::size_t len = std::min(kBlockPositions, kGramPixels - q0);
      std::fill_n(mean.begin(), len, 0.0);
      for (std::size_t j = 0; j < n; ++j) {
        for (std::size_t k = 0; k < len; ++k) mean[k] += f.rows[j][q0 + k];
      }
      for (std::size_t k = 0; k < len; ++k) mean[k] /= static_cast<double>(n);
      for (std::size_t j = 0; j < n; ++j) {
        for (std::size_t k = 0; k < len; ++k) block[j * len + k] = f.rows[j][q0 + k] - mean[k];
      }
      pca::gram_accumulate_frames(c, block, len, len);
    }
    benchmark::DoNotOptimize(c.data.data());
  }
  set_gmacs(state, n, kGramPixels);
}

// ---- Eigenvectors: the full decomposition against the leading ones -------------------------
// range(0) = n, range(1) = path (1 full, 2 partial), range(2) = 1 for one BLAS thread.
void BM_leading_eigen(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto path = static_cast<pca::EigenPath>(state.range(1));
  const RealMatrix c = pca::units::RealAtA(make_deviations(4 * n, n, 7 + n)).matrix;
  // Third argument: the BLAS threads asked for (0: the engine's own choice).
  const pca::detail::lapack::ScopedCallThreads threads(static_cast<int>(state.range(2)));
  for (auto _ : state) {
    pca::LeadingEigen e = pca::leading_symmetric_eigen(c, 5, path);
    if (e.error != 0) state.SkipWithError("decomposition failed");
    benchmark::DoNotOptimize(e.vectors.data.data());
  }
  state.counters["blas_threads"] = pca::detail::lapack::threads_of_last_call();
}

// ---- Projection of 8-bit frames onto 5 vectors, one thread ---------------------------------
void BM_project(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const bool raw = state.range(1) != 0;
  const ByteFrames& f = byte_frames(n);
  constexpr std::size_t kM = 5;
  RealMatrix E(kM, n);
  std::mt19937_64 gen(3);
  for (double& v : E.data) v = static_cast<double>(gen() >> 11) * 0x1.0p-53 - 0.5;
  std::vector<float> out(kM * kGramPixels);
  const std::size_t B = std::max<std::size_t>(64, (std::size_t{1} << 20) / 8 / n / 64 * 64);
  std::vector<double> block(n * B), mean(B), y(kM * B);
  for (auto _ : state) {
    if (raw) {
      pca::project_raw_u8(E, f.rows, kGramPixels, 0, kGramPixels, out.data(), kGramPixels);
    } else {
      for (std::size_t q0 = 0; q0 < kGramPixels; q0 += B) {
        const std::size_t len = std::min(B, kGramPixels - q0);
        std::fill_n(mean.begin(), len, 0.0);
        for (std::size_t j = 0; j < n; ++j) {
          for (std::size_t k = 0; k < len; ++k) mean[k] += f.rows[j][q0 + k];
        }
        for (std::size_t k = 0; k < len; ++k) mean[k] /= static_cast<double>(n);
        for (std::size_t j = 0; j < n; ++j) {
          for (std::size_t k = 0; k < len; ++k) block[j * len + k] = f.rows[j][q0 + k] - mean[k];
        }
        pca::project_frames_block(E, block, len, len, y.data(), len);
        for (std::size_t k = 0; k < kM; ++k) {
          for (std::size_t c = 0; c < len; ++c) {
            out[k * kGramPixels + q0 + c] = static_cast<float>(y[k * len + c]);
          }
        }
      }
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["Mpix/s"] = benchmark::Counter(static_cast<double>(kGramPixels) * 1e-6,
                                                benchmark::Counter::kIsIterationInvariantRate);
}

// ---- The exact Gram of 16-bit frames -------------------------------------------------------
// The integer pair kernel against the double products, frames by frames (n x n over P
// positions) and positions by positions (P x P over n frames), in GMAC/s of the triangle.

struct WordFrames {
  std::vector<std::vector<uint16_t>> data;
  std::vector<const uint16_t*> rows;
};

const WordFrames& word_frames(std::size_t n, std::size_t P) {
  static std::map<std::pair<std::size_t, std::size_t>, WordFrames> cache;
  auto it = cache.find({n, P});
  if (it == cache.end()) {
    std::mt19937_64 gen(n + P);
    WordFrames f;
    f.data.assign(n, std::vector<uint16_t>(P));
    for (auto& r : f.data) {
      for (uint16_t& v : r) v = static_cast<uint16_t>(gen());
    }
    for (const auto& r : f.data) f.rows.push_back(r.data());
    it = cache.emplace(std::pair{n, P}, std::move(f)).first;
  }
  return it->second;
}

unsigned bench_threads(int64_t requested) {
  return requested != 0 ? static_cast<unsigned>(requested)
                        : std::max(1u, std::thread::hardware_concurrency());
}

// range(0) = n, range(1) = route (1 double products, 2 AVX2, 3 portable), range(2) = threads
// (0: all), each summing its own share of the positions.
void BM_exact_gram_u16(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto route = static_cast<pca::GramRoute>(state.range(1));
  if (route == pca::GramRoute::kAvx2 && !pca::gram_avx2_available()) {
    state.SkipWithError("no AVX2");
    return;
  }
  const unsigned threads = bench_threads(state.range(2));
  const WordFrames& f = word_frames(n, kGramPixels);
  const double cpu0 = process_cpu_seconds();
  for (auto _ : state) {
    std::vector<pca::ExactGram> parts(threads);
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        parts[t] = pca::exact_gram_u16(f.rows, kGramPixels, kGramPixels * t / threads,
                                       kGramPixels * (t + 1) / threads, route);
      });
    }
    for (auto& th : pool) th.join();
    pca::ExactGram total;
    for (const auto& part : parts) pca::combine(total, part);
    if (total.error != 0) state.SkipWithError("Gram failed");
    benchmark::DoNotOptimize(total.upper.data());
  }
  set_gmacs_per_cpu(state, n, kGramPixels, process_cpu_seconds() - cpu0);
  set_gmacs(state, n, kGramPixels);
}

constexpr std::size_t kPositionFrames = 2000;

// range(0) = P, range(1) = route (2 AVX2, 3 portable), range(2) = threads (0: all), each
// taking bands of rows of H from a shared counter.
void BM_position_gram_u16(benchmark::State& state) {
  const auto P = static_cast<std::size_t>(state.range(0));
  const auto route = static_cast<pca::GramRoute>(state.range(1));
  if (route == pca::GramRoute::kAvx2 && !pca::gram_avx2_available()) {
    state.SkipWithError("no AVX2");
    return;
  }
  const unsigned threads = bench_threads(state.range(2));
  const WordFrames& f = word_frames(kPositionFrames, P);
  const std::vector<std::size_t> bands = pca::gram_band_bounds(P, 64);
  for (auto _ : state) {
    pca::ExactGram h = pca::make_exact_gram(P);
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) {
      pool.emplace_back([&] {
        for (std::size_t b = next++; b + 1 < bands.size(); b = next++) {
          if (!pca::add_position_gram_rows_u16(f.rows, P, 0, kPositionFrames, bands[b],
                                               bands[b + 1], h, route)) {
            failed = true;
          }
        }
      });
    }
    for (auto& th : pool) th.join();
    if (failed) state.SkipWithError("Gram failed");
    benchmark::DoNotOptimize(h.upper.data());
  }
  set_gmacs(state, P, kPositionFrames);
}

// ---- Leading eigenvectors of a positions' covariance by the Krylov solver ------------------
// The covariance of F frames of n positions (F = 1.22 n, as 5000 frames of 64 x 64 give):
// kind 0 uniform 16-bit samples (white noise: the tiny gaps at the top of its spectrum make
// the basis large), kind 1 five spatial patterns with decaying time courses over noise (the
// two data kinds of bench/sklearn_compare.py; n a square).
const RealMatrix& position_covariance(std::size_t n, int kind) {
  static std::map<std::pair<std::size_t, int>, RealMatrix> cache;
  auto it = cache.find({n, kind});
  if (it != cache.end()) return it->second;
  const std::size_t frames = n * 5000 / 4096;
  std::mt19937_64 gen(1234 + n);
  std::normal_distribution<double> noise(0.0, 50.0);
  RealMatrix x(frames, n);
  for (std::size_t f = 0; f < frames; ++f) {
    for (std::size_t j = 0; j < n; ++j) {
      if (kind == 0) {
        x.at(f, j) = static_cast<double>(gen() & 0xffff);
        continue;
      }
      // Positions of a square frame of side w, the patterns Gaussian spots.
      const auto w = static_cast<std::size_t>(std::lround(std::sqrt(static_cast<double>(n))));
      const std::size_t row = j / w;  // the frame's row, and its column j % w
      const double xx = static_cast<double>(j % w), yy = static_cast<double>(row);
      const double t = static_cast<double>(f), side = static_cast<double>(w);
      double v = 20000.0 + noise(gen);
      for (int k = 0; k < 5; ++k) {
        const double cx = side * (0.15 + 0.15 * k), cy = side * (0.2 + 0.12 * k);
        const double sigma = side * (0.08 + 0.04 * k);
        const double pattern =
            std::exp(-((xx - cx) * (xx - cx) + (yy - cy) * (yy - cy)) / (2 * sigma * sigma));
        const double course = 4000.0 / (k + 1) *
                              std::exp(-t / (static_cast<double>(frames) * 0.06 * (k + 1))) *
                              (1 + 0.2 * std::sin(t * 0.01 * (k + 1)));
        v += course * pattern;
      }
      x.at(f, j) = std::floor(v);
    }
  }
  for (std::size_t j = 0; j < n; ++j) {
    double mean = 0.0;
    for (std::size_t f = 0; f < frames; ++f) mean += x.at(f, j);
    mean /= static_cast<double>(frames);
    for (std::size_t f = 0; f < frames; ++f) x.at(f, j) -= mean;
  }
  RealMatrix c(n, n);
  {
    const pca::detail::lapack::ScopedCallThreads all(0);
    if (pca::detail::lapack::syrk_upper_ata(n, frames, x.data, n, c.data, n) !=
        pca::detail::lapack::Status::kOk) {
      return cache.emplace(std::pair{n, kind}, RealMatrix()).first->second;
    }
  }
  for (double& v : c.data) v /= static_cast<double>(frames - 1);
  pca::mirror_upper_to_lower(c);
  return cache.emplace(std::pair{n, kind}, std::move(c)).first->second;
}

// range(0) = n, range(1) = kind (0 white noise, 1 patterns), range(2) = threads (0: all).
void BM_krylov_eigen(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const RealMatrix& c = position_covariance(n, static_cast<int>(state.range(1)));
  if (c.rows != n) {
    state.SkipWithError("covariance failed");
    return;
  }
  pca::KrylovEigen k;
  for (auto _ : state) {
    k = pca::krylov_leading_eigen(c, 5, static_cast<unsigned>(state.range(2)));
    benchmark::DoNotOptimize(k.vectors.data.data());
  }
  // Not converged: the dense solver would decide (the time is the Krylov solver's part).
  state.counters["converged"] = k.converged ? 1 : 0;
  state.counters["basis"] = static_cast<double>(k.basis);
  state.counters["residual"] = k.residual;
}

// One rectangle of the positions' Gram sum as the positions' covariance sums it: rows
// [0, W) by columns [W, 2W) (range(0) = W) over 5000 frames of 4096 positions, one thread,
// in a block of its own.
void BM_position_gram_block_u16(benchmark::State& state) {
  if (!pca::gram_avx2_available()) {
    state.SkipWithError("no AVX2");
    return;
  }
  constexpr std::size_t kFrames = 5000, kPositions = 4096;
  const auto W = static_cast<std::size_t>(state.range(0));
  const WordFrames& f = word_frames(kFrames, kPositions);
  std::vector<int64_t> block(W * W);
  for (auto _ : state) {
    std::fill(block.begin(), block.end(), int64_t{0});
    if (!pca::add_position_gram_block_u16(f.rows, kPositions, 0, kFrames, 0, W, W, 2 * W, block)) {
      state.SkipWithError("Gram failed");
    }
    benchmark::DoNotOptimize(block.data());
  }
  state.counters["GMAC/s"] =
      benchmark::Counter(static_cast<double>(W) * static_cast<double>(W) * kFrames * 1e-9,
                         benchmark::Counter::kIsIterationInvariantRate);
}

void gram16_args(benchmark::internal::Benchmark* b) {
  for (int n : {4, 8, 16, 24, 32, 50, 200, 1000}) {
    for (int route : {1, 2, 3}) {
      if (route == 3 && n >= 200) continue;  // the portable route is only the fallback
      b->Args({n, route, 1});
      b->Args({n, route, 0});
    }
  }
}

void gram_args(benchmark::internal::Benchmark* b) {
  for (int n : {50, 200, 1000}) {
    for (int route : {1, 2, 3}) {
      if (route == 3 && n == 1000) continue;  // the portable route is only the fallback
      b->Args({n, route, 1});
      b->Args({n, route, 0});
    }
  }
}

BENCHMARK(BM_exact_gram_u8)->Apply(gram_args)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_exact_gram_u16)->Apply(gram16_args)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_position_gram_u16)
    ->ArgsProduct({{256, 1024, 4096}, {2}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_position_gram_block_u16)
    ->Arg(128)
    ->Arg(256)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_double_gram_u8)
    ->Arg(50)
    ->Arg(200)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_leading_eigen)
    ->ArgsProduct({{200, 500, 700, 1000, 1500, 2000}, {1, 2}, {0, 1, 2, 4, 8, 15}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_krylov_eigen)
    ->ArgsProduct({{1024, 4096}, {0, 1}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_project)
    ->ArgsProduct({{50, 200, 1000}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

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
