// Exact numbers on every route: per-frame standardisation at large offsets, exactly equal
// eigenvalues, the null space of the frames' space when the frames outnumber their pixels,
// and frames that vastly outnumber them. Each case is checked against long double sums and a
// Jacobi eigen solve written here from the definitions, sharing no code with the engine.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "analysis/bad_pixels.h"
#include "pipeline/PCA.h"
#include "pipeline/bad_pixel_pass.h"
#include "pipeline/memory_ceiling.h"
#include "pipeline/stack_pca.h"
#include "pipeline_fixtures.h"
#include "support/frame_writers.h"

namespace fs = std::filesystem;

namespace pca {
namespace {

using LMatrix = std::vector<std::vector<long double>>;

struct LEigen {
  std::vector<long double> values;  // largest first
  LMatrix vectors;                  // vectors[k]: the unit eigenvector of values[k]
};

// Cyclic Jacobi rotations on a symmetric matrix until its off-diagonal part is negligible.
LEigen jacobi(LMatrix a) {
  const std::size_t n = a.size();
  LMatrix v(n, std::vector<long double>(n, 0.0L));
  for (std::size_t i = 0; i < n; ++i) v[i][i] = 1.0L;
  for (int sweep = 0; sweep < 100; ++sweep) {
    long double off = 0.0L, all = 0.0L;
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j < n; ++j) {
        all += a[i][j] * a[i][j];
        if (i != j) off += a[i][j] * a[i][j];
      }
    }
    if (off <= 1e-36L * all || off == 0.0L) break;
    for (std::size_t p = 0; p < n; ++p) {
      for (std::size_t q = p + 1; q < n; ++q) {
        if (a[p][q] == 0.0L) continue;
        const long double theta = (a[q][q] - a[p][p]) / (2.0L * a[p][q]);
        const long double t =
            (theta >= 0 ? 1.0L : -1.0L) / (std::fabs(theta) + std::sqrt(theta * theta + 1.0L));
        const long double c = 1.0L / std::sqrt(t * t + 1.0L), s = t * c;
        for (std::size_t k = 0; k < n; ++k) {
          const long double akp = a[k][p], akq = a[k][q];
          a[k][p] = c * akp - s * akq;
          a[k][q] = s * akp + c * akq;
        }
        for (std::size_t k = 0; k < n; ++k) {
          const long double apk = a[p][k], aqk = a[q][k];
          a[p][k] = c * apk - s * aqk;
          a[q][k] = s * apk + c * aqk;
        }
        for (std::size_t k = 0; k < n; ++k) {
          const long double vkp = v[k][p], vkq = v[k][q];
          v[k][p] = c * vkp - s * vkq;
          v[k][q] = s * vkp + c * vkq;
        }
      }
    }
  }
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(),
            [&](std::size_t x, std::size_t y) { return a[x][x] > a[y][y]; });
  LEigen out;
  for (const std::size_t k : order) {
    out.values.push_back(a[k][k]);
    std::vector<long double> col(n);
    for (std::size_t i = 0; i < n; ++i) col[i] = v[i][k];
    out.vectors.push_back(std::move(col));
  }
  return out;
}

// The frames' covariance by its definition: with `per_frame`, each frame made mean-free over
// its pixels and divided by its population standard deviation (two passes); then each
// pixel's mean over the frames removed; C[j][k] = sum over pixels of the products.
LMatrix reference_covariance(const LMatrix& frames, bool per_frame) {
  LMatrix x = frames;
  const std::size_t n = x.size(), P = x[0].size();
  if (per_frame) {
    for (auto& f : x) {
      long double mean = 0.0L;
      for (const long double v : f) mean += v;
      mean /= static_cast<long double>(P);
      long double squares = 0.0L;
      for (const long double v : f) squares += (v - mean) * (v - mean);
      const long double sd = std::sqrt(squares / static_cast<long double>(P));
      for (long double& v : f) v = sd > 0 ? (v - mean) / sd : 0.0L;
    }
  }
  for (std::size_t q = 0; q < P; ++q) {
    long double mean = 0.0L;
    for (std::size_t j = 0; j < n; ++j) mean += x[j][q];
    mean /= static_cast<long double>(n);
    for (std::size_t j = 0; j < n; ++j) x[j][q] -= mean;
  }
  LMatrix c(n, std::vector<long double>(n, 0.0L));
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t k = 0; k < n; ++k) {
      for (std::size_t q = 0; q < P; ++q) c[j][k] += x[j][q] * x[k][q];
    }
  }
  return c;
}

template <class T>
LMatrix as_long_double(const std::vector<T>& samples, std::size_t n) {
  const std::size_t P = samples.size() / n;
  LMatrix out(n, std::vector<long double>(P));
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t q = 0; q < P; ++q) out[j][q] = static_cast<long double>(samples[j * P + q]);
  }
  return out;
}

// max |WᵀW - I| of the weights [n][m] (column k the weights of component k).
double orthonormality_error(const std::vector<double>& w, std::size_t n, std::size_t m) {
  double worst = 0.0;
  for (std::size_t a = 0; a < m; ++a) {
    for (std::size_t b = 0; b < m; ++b) {
      long double dot = 0.0L;
      for (std::size_t j = 0; j < n; ++j)
        dot += static_cast<long double>(w[j * m + a]) * w[j * m + b];
      worst = std::max(worst, static_cast<double>(std::fabs(dot - (a == b ? 1.0L : 0.0L))));
    }
  }
  return worst;
}

// max_k |C·w_k - λ_k·w_k| over the components, against the largest eigenvalue.
double eigen_residual(const LMatrix& c, const std::vector<double>& w, std::size_t m,
                      const std::vector<double>& values) {
  const std::size_t n = c.size();
  double worst = 0.0;
  for (std::size_t k = 0; k < m; ++k) {
    for (std::size_t j = 0; j < n; ++j) {
      long double s = 0.0L;
      for (std::size_t i = 0; i < n; ++i) s += c[j][i] * w[i * m + k];
      s -= static_cast<long double>(values[k]) * w[j * m + k];
      worst = std::max(worst, static_cast<double>(std::fabs(s)));
    }
  }
  return worst / std::max(values[0], 1e-300);
}

TEST(numerics_test, frame_standardisation_is_the_same_at_any_offset) {
  // Float frames offset + k·step, each sample exact in float: the standardised frames are
  // the same whatever the offset. The one-pass variance E[x²] - E[x]² lost the spread (at
  // 10^4 every frame came out constant); calibrated temperatures are the last case.
  struct Case {
    float offset, step;
  };
  const Case cases[] = {
      {0.0F, 1.0F / 1024}, {1000.0F, 1.0F / 1024}, {10000.0F, 1.0F / 1024}, {300.0F, 0.02F / 1024}};
  const std::size_t H = 34, W = 26;
  for (const std::size_t n : {3U, 20U}) {
    test::Lcg lcg(5 + static_cast<uint32_t>(n));
    std::vector<uint32_t> k(n * H * W);
    for (uint32_t& v : k) v = lcg.next() % 1024;
    std::vector<double> baseline;
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << n << " frames at offset " << c.offset);
      std::vector<float> samples(k.size());
      for (std::size_t i = 0; i < k.size(); ++i) {
        samples[i] = c.offset + static_cast<float>(k[i]) * c.step;
      }
      const LEigen want = jacobi(reference_covariance(as_long_double(samples, n), true));
      StackOptions o;
      o.components = 2;
      o.normalise = Normalise::frame;
      const StackResult got =
          stack_pca(contiguous_stack(samples.data(), StackSample::f32, n, H, W), o);
      ASSERT_EQ(got.eigen_error, 0);
      for (std::size_t e = 0; e < 2; ++e) {
        EXPECT_NEAR(got.eigenvalues[e], static_cast<double>(want.values[e]),
                    1e-9 * static_cast<double>(want.values[0]))
            << e;
      }
      // The same standardised frames whatever the offset, up to a few digits in 10^12.
      if (c.step == cases[0].step) {
        if (baseline.empty()) baseline = got.eigenvalues;
        for (std::size_t e = 0; e < 2; ++e) {
          EXPECT_NEAR(got.eigenvalues[e], baseline[e], 1e-9 * baseline[0]);
        }
      }

      // Blocks of rows joined as the distributed run joins them: the same moments.
      const StackView whole = contiguous_stack(samples.data(), StackSample::f32, n, H, W);
      StackView top = whole, bottom = whole;
      top.height = 11;
      bottom.height = H - 11;
      bottom.data = samples.data() + 11 * W;
      const RealMatrix joined =
          stack_merge_frame_sums(stack_frame_sums(top), stack_frame_sums(bottom));
      const LMatrix frames = as_long_double(samples, n);
      for (std::size_t j = 0; j < n; ++j) {
        long double mean = 0.0L, squares = 0.0L;
        for (const long double v : frames[j]) mean += v;
        mean /= static_cast<long double>(H * W);
        for (const long double v : frames[j]) squares += (v - mean) * (v - mean);
        EXPECT_EQ(joined.at(j, 0), static_cast<double>(H * W));
        EXPECT_NEAR(joined.at(j, 1), static_cast<double>(mean), 1e-15 * std::abs(c.offset) + 1e-15);
        EXPECT_NEAR(joined.at(j, 2), static_cast<double>(squares),
                    1e-10 * static_cast<double>(squares));
      }
    }
  }
}

// 8 x 8 Sylvester-Hadamard matrix: entries ±1, rows orthogonal, row 0 all ones.
int hadamard(std::size_t i, std::size_t j) { return (std::popcount(i & j) % 2 == 0) ? 1 : -1; }

// Frames of c.size() pixels whose series are 100 + c_q·h_{q+1}(frame), mutually orthogonal:
// the positions' covariance is diagonal, 8·c_q² (exactly, so equal c_q give exactly equal
// eigenvalues), repeated `copies` times over.
std::vector<uint8_t> hadamard_frames(const std::vector<int>& c, std::size_t copies) {
  std::vector<uint8_t> samples;
  for (std::size_t j = 0; j < 8 * copies; ++j) {
    for (std::size_t q = 0; q < c.size(); ++q) {
      samples.push_back(static_cast<uint8_t>(100 + c[q] * hadamard(q + 1, j % 8)));
    }
  }
  return samples;
}

// Rebuilds every frame from the mean and all components and returns the largest error.
double rebuild_error(const StackResult& r, const std::vector<uint8_t>& samples) {
  const std::size_t P = r.height * r.width, m = r.components;
  double worst = 0.0;
  for (std::size_t j = 0; j < r.frames; ++j) {
    for (std::size_t q = 0; q < P; ++q) {
      double x = r.mean[q];
      for (std::size_t k = 0; k < m; ++k) {
        x += static_cast<double>(r.component_data[k * P + q]) * r.weights[j * m + k];
      }
      worst = std::max(worst, std::abs(x - samples[j * P + q]));
    }
  }
  return worst;
}

TEST(numerics_test, equal_eigenvalues_get_an_orthonormal_basis_of_their_eigenspace) {
  // Eigenvalues 8·copies·(30², 20², 20², 10²): two of them exactly equal. The library's rule
  // gives the first vector of the pair twice; the weights are an orthonormal basis instead,
  // and the frames are rebuilt exactly from all components, on any number of threads.
  const std::vector<int> c = {30, 20, 20, 10};
  for (const std::size_t copies : {1U, 3U}) {
    SCOPED_TRACE(testing::Message() << copies * 8 << " frames");
    const std::vector<uint8_t> samples = hadamard_frames(c, copies);
    const std::size_t n = 8 * copies;
    const LMatrix C = reference_covariance(as_long_double(samples, n), false);
    std::vector<double> first;
    for (const unsigned threads : {1U, 5U}) {
      StackOptions o;
      o.components = 4;
      o.threads = threads;
      const StackResult r =
          stack_pca(contiguous_stack(samples.data(), StackSample::u8, n, 2, 2), o);
      ASSERT_EQ(r.components, 4U);
      ASSERT_EQ(r.eigenvalues[1], r.eigenvalues[2]);
      EXPECT_LT(orthonormality_error(r.weights, n, 4), 1e-12);
      EXPECT_LT(eigen_residual(C, r.weights, 4, r.eigenvalues), 1e-12);
      for (std::size_t k = 0; k < 4; ++k) {
        EXPECT_NEAR(r.eigenvalues[k], 8.0 * c[k] * c[k] * static_cast<double>(copies),
                    1e-9 * r.eigenvalues[0]);
      }
      EXPECT_LT(rebuild_error(r, samples), 1e-3);
      if (first.empty()) first = r.weights;
      EXPECT_EQ(r.weights, first);
    }
  }
}

TEST(numerics_test, weights_of_null_components_complete_an_orthonormal_basis) {
  // Two distinct 3 x 3 frames, each five times: rank 1, more frames than positions, so the
  // positions' covariance is decomposed. The weights of the components past the rank were
  // Dᵀ·u of rounding noise, normalised: copies of the first component. Also frames that
  // vastly outnumber their one pixel, with more components asked for than positions.
  struct Case {
    const char* what;
    std::size_t n, H, W;
    int32_t components;
  };
  const Case cases[] = {{"two frames five times", 10, 3, 3, 5},
                        {"4000 frames of one pixel", 4000, 1, 1, 5},
                        {"300 frames of 2 x 2", 300, 2, 2, 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t P = c.H * c.W;
    std::vector<uint8_t> samples(c.n * P);
    test::Lcg lcg(17);
    const std::vector<uint8_t> a = {10, 200, 30, 40, 250, 60, 70, 80, 190};
    const std::vector<uint8_t> b = {90, 20, 110, 120, 5, 140, 150, 160, 17};
    for (std::size_t j = 0; j < c.n; ++j) {
      for (std::size_t q = 0; q < P; ++q) {
        samples[j * P + q] =
            c.n == 10 ? (j % 2 == 0 ? a[q] : b[q]) : static_cast<uint8_t>(lcg.next() % 256);
      }
    }
    StackOptions o;
    o.components = c.components;
    const StackResult r =
        stack_pca(contiguous_stack(samples.data(), StackSample::u8, c.n, c.H, c.W), o);
    const auto m = static_cast<std::size_t>(c.components);
    ASSERT_EQ(r.components, m);
    EXPECT_LT(orthonormality_error(r.weights, c.n, m), 1e-12);
    // The components past the rank carry nothing.
    const std::size_t rank = c.n == 10 ? 1 : P;
    double top = 0.0;
    for (std::size_t q = 0; q < P; ++q) top = std::max(top, std::abs(double{r.component_data[q]}));
    for (std::size_t k = rank; k < m; ++k) {
      for (std::size_t q = 0; q < P; ++q) {
        EXPECT_LT(std::abs(double{r.component_data[k * P + q]}), 1e-9 * top) << k << "," << q;
      }
    }
    // The eigenvalues of the frames' covariance, from long double sums (a Jacobi solve of
    // the small positions' matrix D·Dᵀ, which has the same non-zero ones).
    const LMatrix x = as_long_double(samples, c.n);
    LMatrix s(P, std::vector<long double>(P, 0.0L));
    std::vector<long double> mean(P, 0.0L);
    for (std::size_t q = 0; q < P; ++q) {
      for (std::size_t j = 0; j < c.n; ++j) mean[q] += x[j][q];
      mean[q] /= static_cast<long double>(c.n);
    }
    for (std::size_t q = 0; q < P; ++q) {
      for (std::size_t t = 0; t < P; ++t) {
        for (std::size_t j = 0; j < c.n; ++j) s[q][t] += (x[j][q] - mean[q]) * (x[j][t] - mean[t]);
      }
    }
    const LEigen want = jacobi(s);
    for (std::size_t k = 0; k < rank; ++k) {
      EXPECT_NEAR(r.eigenvalues[k], static_cast<double>(want.values[k]),
                  1e-10 * static_cast<double>(want.values[0]));
    }
  }
}

TEST(numerics_test, frames_that_outnumber_their_pixels_stay_on_the_positions_route) {
  // 50,000 frames of one pixel, five components: the covariance held is 1 x 1, never the
  // frames' 50,000 x 50,000 (20 GB), with the orthonormal rule that completes the weights;
  // the library's rule keeps its own route.
  const detail::RunShape shape{1, 0, false, TieRule::orthonormal};
  const detail::RunPeaks peaks = detail::run_peaks(50000, 1, 1, 5, false, shape);
  EXPECT_EQ(peaks.covariance, sizeof(double));
  const detail::RunShape library{1, 0, false, TieRule::library};
  EXPECT_EQ(detail::run_peaks(50000, 1, 1, 5, false, library).covariance,
            uint64_t{50000} * 50000 * sizeof(double));
}

TEST(numerics_test, the_tool_route_gives_orthonormal_weights_and_the_library_rule_stays) {
  // The same ties and null space through a folder run: the tool's rule gives orthonormal
  // weights; the library's (the default of RunOptions) keeps copying the run's first vector.
  test::TempDir dir("pca-numerics");
  const std::vector<uint8_t> samples = hadamard_frames({30, 20, 20, 10}, 2);
  for (std::size_t j = 0; j < 16; ++j) {
    std::vector<std::vector<uint8_t>> rows(2, std::vector<uint8_t>(2));
    // Position q = x * H + y of the run: column x, row y.
    for (std::size_t q = 0; q < 4; ++q) rows[q % 2][q / 2] = samples[j * 4 + q];
    test::write_grey(dir.path(), test::numbered_name("f", static_cast<uint32_t>(j)), rows);
  }
  for (const TieRule ties : {TieRule::orthonormal, TieRule::library}) {
    SCOPED_TRACE(ties == TieRule::library ? "library" : "orthonormal");
    // Six components from four positions stay on the positions' route with the tool's rule;
    // the library's takes it for four.
    const std::size_t m = ties == TieRule::orthonormal ? 6 : 4;
    RunOptions o = test::options_for(dir.path(), static_cast<int32_t>(m), 0, 16);
    o.output_folder = (dir.path() / "out").string();
    fs::create_directories(o.output_folder);
    o.ties = ties;
    const RunReport report = run_pca(o);
    ASSERT_EQ(report.eigenvectors.size(), m);
    std::vector<double> w(16 * m);
    for (std::size_t k = 0; k < m; ++k) {
      for (std::size_t j = 0; j < 16; ++j) w[j * m + k] = report.eigenvectors[k][j];
    }
    if (ties == TieRule::orthonormal) {
      EXPECT_LT(orthonormality_error(w, 16, m), 1e-12);
    } else {
      ASSERT_EQ(report.eigenvalues[1], report.eigenvalues[2]);
      EXPECT_EQ(report.eigenvectors[1], report.eigenvectors[2]);
    }
  }
}

TEST(numerics_test, pixels_with_a_non_finite_sample_are_left_out_as_if_masked) {
  // Calibrated frames carry NaN for dead pixels: a NaN in one frame, an infinity in another
  // and a pixel NaN throughout. The run is the one that masks them, and says which they are.
  const std::size_t n = 7, H = 5, W = 6, P = H * W;
  test::Lcg lcg(23);
  std::vector<float> samples(n * P);
  for (float& v : samples) v = 300.0F + static_cast<float>(lcg.next() % 1000) / 256.0F;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<std::size_t> bad = {4, 13, 22};  // y * W + x
  samples[2 * P + 4] = nan;
  samples[5 * P + 13] = -std::numeric_limits<float>::infinity();
  for (std::size_t j = 0; j < n; ++j) samples[j * P + 22] = nan;
  for (const Normalise normalise : {Normalise::none, Normalise::frame}) {
    SCOPED_TRACE(normalise_name(normalise));
    StackOptions o;
    o.components = 3;
    o.normalise = normalise;
    const StackView view = contiguous_stack(samples.data(), StackSample::f32, n, H, W);
    const StackResult got = stack_pca(view, o);
    EXPECT_EQ(got.non_finite, bad);
    EXPECT_EQ(got.pixels_used, P - bad.size());
    ASSERT_EQ(got.eigen_error, 0);
    StackOptions masked = o;
    masked.mask.assign(P, 1);
    for (const std::size_t q : bad) masked.mask[q] = 0;
    const StackResult want = stack_pca(view, masked);
    EXPECT_EQ(got.eigenvalues, want.eigenvalues);
    EXPECT_EQ(got.weights, want.weights);
    for (std::size_t k = 0; k < 3; ++k) {
      for (std::size_t q = 0; q < P; ++q) {
        const float a = got.component_data[k * P + q], b = want.component_data[k * P + q];
        EXPECT_TRUE(a == b || (std::isnan(a) && std::isnan(b))) << k << "," << q;
      }
    }
    for (const std::size_t q : bad) {
      EXPECT_TRUE(std::isnan(got.mean[q]));
      EXPECT_TRUE(std::isnan(got.component_data[q]));
    }
    // The finite pixels' covariance, from its definition in long double.
    LMatrix kept(n);
    for (std::size_t j = 0; j < n; ++j) {
      for (std::size_t q = 0; q < P; ++q) {
        if (std::find(bad.begin(), bad.end(), q) == bad.end())
          kept[j].push_back(samples[j * P + q]);
      }
    }
    const LEigen ref = jacobi(reference_covariance(kept, normalise == Normalise::frame));
    EXPECT_NEAR(got.eigenvalues[0], static_cast<double>(ref.values[0]),
                1e-9 * static_cast<double>(ref.values[0]));

    // Blocks as a distributed run holds them: each leaves out its own such pixels.
    StackView top = view, bottom = view;
    top.height = 2;
    bottom.height = H - 2;
    bottom.data = samples.data() + 2 * W;
    const RealMatrix sums = stack_merge_frame_sums(stack_frame_sums(top), stack_frame_sums(bottom));
    RealMatrix c = stack_partial_covariance(top, normalise, sums);
    const RealMatrix c2 = stack_partial_covariance(bottom, normalise, sums);
    for (std::size_t i = 0; i < c.data.size(); ++i) c.data[i] += c2.data[i];
    const StackEigen e = stack_decompose(c, 3);
    EXPECT_NEAR(e.eigenvalues[0], got.eigenvalues[0], 1e-10 * got.eigenvalues[0]);
    const std::vector<float> part = stack_project_block(top, e.leading, normalise, sums);
    EXPECT_TRUE(std::isnan(part[4]));
  }
  // No finite pixel at all: a clear refusal, not a failed decomposition.
  std::vector<float> all_nan(3 * 4, nan);
  try {
    stack_pca(contiguous_stack(all_nan.data(), StackSample::f32, 3, 2, 2), StackOptions{});
    ADD_FAILURE() << "a stack without a finite pixel was analysed";
  } catch (const StackError& e) {
    EXPECT_NE(std::string(e.what()).find("NaN or an infinity"), std::string::npos) << e.what();
  }
}

TEST(numerics_test, a_folder_run_of_float_frames_leaves_non_finite_pixels_out) {
  test::TempDir dir("pca-numerics");
  const std::size_t n = 6, W = 4, H = 3;
  test::Lcg lcg(31);
  for (std::size_t j = 0; j < n; ++j) {
    std::vector<float> v(W * H);  // rows top first
    for (float& x : v) x = static_cast<float>(lcg.next() % 500) / 8.0F;
    if (j == 2) v[1 * W + 3] = std::numeric_limits<float>::quiet_NaN();  // x 3, y 1
    test::TiffPage page;
    page.width = W;
    page.height = H;
    page.bits = 32;
    page.sample_format = SAMPLEFORMAT_IEEEFP;
    page.data = test::sample_bytes_of(v);
    std::string name = std::to_string(j);
    name += ".tif";
    ASSERT_TRUE(test::write_tiff(dir.path() / name, {page}));
  }
  RunOptions o = test::options_for(dir.path(), 2, 0, static_cast<int32_t>(n));
  o.input = FrameInput::by_content;
  o.ties = TieRule::orthonormal;
  o.output_folder = (dir.path() / "out").string();
  fs::create_directories(o.output_folder);
  const RunReport report = run_pca(o);
  ASSERT_NE(report.outcome.status, pca::RunStatus::option_refused) << report.outcome.message;
  ASSERT_EQ(report.eigen_code, 0);
  EXPECT_EQ(report.non_finite_positions, std::vector<std::size_t>{3 * H + 1});
  EXPECT_EQ(report.pixels_analysed, W * H - 1);
  EXPECT_EQ(report.components, 2);
}

// A normal deviate from the generator (Box-Muller).
double gaussian(test::Lcg& lcg) {
  const double u = (static_cast<double>(lcg.next()) + 1.0) / 16777217.0;
  const double v = static_cast<double>(lcg.next()) / 16777216.0;
  return std::sqrt(-2.0 * std::log(u)) * std::cos(6.283185307179586 * v);
}

TEST(numerics_test, hot_pixels_are_found_beside_a_defect_and_named_or_masked) {
  // A cooling plate with a defect that cools differently and three hot pixels (three times
  // the gain, noise of 200 counts): without a word they take components of their own.
  const std::size_t W = 24, H = 20, n = 300;
  const std::vector<std::pair<std::size_t, std::size_t>> hot = {{3, 5}, {20, 7}, {9, 16}};
  test::TempDir dir("pca-numerics");
  test::Lcg lcg(41);
  for (std::size_t t = 0; t < n; ++t) {
    std::vector<uint16_t> v(W * H);
    for (std::size_t y = 0; y < H; ++y) {
      for (std::size_t x = 0; x < W; ++x) {
        const double r2 =
            (double(x) - 12.0) * (double(x) - 12.0) + (double(y) - 10.0) * (double(y) - 10.0);
        const double spot = std::exp(-r2 / 8.0);
        const double level = 8000.0 * std::exp(-double(t) / 90.0) *
                             (1.0 + 0.3 * spot * std::sqrt(double(t) / 300.0));
        double s = level + 1000.0 + 20.0 * gaussian(lcg);
        for (const auto& [hx, hy] : hot) {
          if (hx == x && hy == y) s = 3.0 * (level + 1000.0) + 200.0 * gaussian(lcg);
        }
        v[y * W + x] = static_cast<uint16_t>(std::clamp(s, 0.0, 65535.0));
      }
    }
    test::TiffPage page;
    page.width = W;
    page.height = H;
    page.bits = 16;
    page.data = test::sample_bytes_of(v);
    std::string name = std::to_string(1000 + t);
    name += ".tif";
    ASSERT_TRUE(test::write_tiff(dir.path() / name, {page}));
  }
  std::vector<std::size_t> want;  // q = x * H + y
  for (const auto& [x, y] : hot) want.push_back(x * H + y);
  std::sort(want.begin(), want.end());
  for (const BadPixels mode : {BadPixels::warn, BadPixels::mask}) {
    SCOPED_TRACE(mode == BadPixels::warn ? "warn" : "mask");
    RunOptions o = test::options_for(dir.path(), 6, 0, 0);
    o.frame_list = std::vector<PositionRange>{{100, 299}};
    o.input = FrameInput::by_content;
    o.ties = TieRule::orthonormal;
    o.bad_pixels = mode;
    o.output_folder = (dir.path() / "out").string();
    fs::create_directories(o.output_folder);
    const RunReport report = run_pca(o);
    ASSERT_NE(report.outcome.status, pca::RunStatus::option_refused) << report.outcome.message;
    ASSERT_EQ(report.components, 6);
    EXPECT_EQ(report.bad_pixels, want);
    if (mode == BadPixels::warn) {
      // Components of their own: at least two hold most of their energy in three pixels.
      ASSERT_GE(report.bad_pixel_components.size(), 2U);
      for (const auto& [k, share] : report.bad_pixel_components) EXPECT_GE(share, 0.5) << k;
    } else {
      EXPECT_EQ(report.pixels_analysed, W * H - 3);
      EXPECT_TRUE(report.bad_pixel_components.empty());
    }
  }
}

TEST(numerics_test, the_bad_pixel_rule_spares_a_patch_of_raised_variance) {
  // A variance map: 1 everywhere with rounding-like spread, a 5 x 5 patch of 6 (a defect's
  // signal), a line of 8 (a crack), three isolated pixels: 3 (below the ratio), 40 and 1000,
  // and a pair of 50 (spared: each has a neighbour like it).
  const std::size_t W = 30, H = 20;
  test::Lcg lcg(3);
  std::vector<double> v(W * H);
  for (double& x : v) x = 1.0 + 0.1 * (static_cast<double>(lcg.next() % 1000) / 1000.0 - 0.5);
  for (std::size_t y = 8; y < 13; ++y) {
    for (std::size_t x = 10; x < 15; ++x) v[y * W + x] *= 6.0;
  }
  for (std::size_t x = 18; x < 28; ++x) v[3 * W + x] = 8.0;
  v[2 * W + 3] = 3.0;
  v[15 * W + 25] = 40.0;
  v[19 * W + 0] = 1000.0;  // a corner: three neighbours
  v[16 * W + 5] = v[16 * W + 6] = 50.0;
  v[5 * W + 5] = std::numeric_limits<double>::quiet_NaN();  // not analysed
  EXPECT_EQ(find_bad_pixels(v, W, H), (std::vector<std::size_t>{15 * W + 25, 19 * W + 0}));
  const std::vector<float> component = {3.0F, 4.0F, std::numeric_limits<float>::quiet_NaN()};
  EXPECT_DOUBLE_EQ(energy_share(component, std::vector<std::size_t>{1}), 16.0 / 25.0);
}

TEST(numerics_test, the_bad_pixel_rule_finds_the_same_pixels_on_any_number_of_threads) {
  // Maps larger than the selection's few-left cut, so the medians are counted out in passes:
  // many equal variances (integer levels), a spread of magnitudes, and every value the same.
  // The planted pixels are found, and nothing else, on 1, 3 and 8 threads.
  const std::size_t W = 400, H = 300;
  const std::vector<std::size_t> planted = {0, 7 * W + 390, 150 * W + 200, (H - 1) * W + W - 1};
  for (int map = 0; map < 3; ++map) {
    SCOPED_TRACE(map);
    test::Lcg lcg(11 + static_cast<uint32_t>(map));
    std::vector<double> v(W * H);
    for (double& x : v) {
      const auto r = static_cast<double>(lcg.next() % 1000);
      x = map == 0 ? 2.0 + std::floor(r / 250.0) : map == 1 ? std::exp2(r / 500.0) : 5.0;
    }
    v[3 * W + 3] = std::numeric_limits<double>::quiet_NaN();  // not analysed
    for (const std::size_t q : planted) v[q] = 500.0;
    for (const unsigned threads : {1u, 3u, 8u}) {
      EXPECT_EQ(find_bad_pixels(v, W, H, threads), planted) << threads << " threads";
    }
  }
}

TEST(numerics_test, the_bad_pixel_rule_on_a_large_map_finds_the_planted_pixels) {
  // Over a million pixels the medians are bracketed by a sample of the values first: maps of
  // smooth noise and of few distinct levels, and one mostly not analysed.
  const std::size_t W = 1030, H = 1024;
  const std::vector<std::size_t> planted = {0, 3 * W + 700, 512 * W + 512, H * W - 1};
  for (int map = 0; map < 3; ++map) {
    SCOPED_TRACE(map);
    test::Lcg lcg(21 + static_cast<uint32_t>(map));
    std::vector<double> v(W * H);
    for (std::size_t q = 0; q < v.size(); ++q) {
      const auto r = static_cast<double>(lcg.next() % 100000);
      v[q] = map == 0   ? 3.0 + r / 1e5
             : map == 1 ? std::floor(r / 25000.0) + 2.0
                        : (q % 3 == 0 ? 4.0 + r / 1e5 : std::numeric_limits<double>::quiet_NaN());
    }
    for (const std::size_t q : planted) v[q] = 400.0;
    for (const unsigned threads : {1u, 8u}) {
      const std::vector<std::size_t> found = find_bad_pixels(v, W, H, threads);
      if (map == 2) {
        // Only the planted pixels with at least two analysed neighbours can be found.
        for (const std::size_t q : found) EXPECT_EQ(v[q], 400.0) << q;
        EXPECT_FALSE(found.empty());
      } else {
        EXPECT_EQ(found, planted) << threads << " threads";
      }
    }
  }
}

TEST(numerics_test, the_bad_pixel_search_and_shares_read_either_order_of_the_positions) {
  // The same variance map and component held down the columns and along the stored rows
  // (bottom row first): the same pixels, as column positions, and the same shares bit for bit
  // (sums over values of many magnitudes, taken in column order). Thin and odd shapes, and a
  // map past a million pixels, whose medians a sample brackets.
  struct Shape {
    std::size_t width, height;
  };
  constexpr Shape kShapes[] = {{1, 1}, {2, 3}, {7, 5}, {64, 3}, {3, 64}, {131, 67}, {1030, 1024}};
  for (const Shape& shape : kShapes) {
    const std::size_t W = shape.width, H = shape.height, P = W * H;
    SCOPED_TRACE(testing::Message() << W << " x " << H);
    test::Lcg lcg(static_cast<uint32_t>(W * 7 + H));
    std::vector<double> columns(P);
    std::vector<float> component(P);
    for (std::size_t q = 0; q < P; ++q) {
      columns[q] = 2.0 + static_cast<double>(lcg.next() % 1000) / 1000.0;
      component[q] = std::ldexp(static_cast<float>(lcg.next() % 2001) - 1000.0F,
                                static_cast<int>(lcg.next() % 40) - 20);
    }
    // Hot pixels (x, y) at a corner, an edge and inside, where the frame has them.
    std::vector<std::size_t> planted;
    for (const auto& [x, y] : {std::pair<std::size_t, std::size_t>{0, 0},
                               {W - 1, H / 2},
                               {W / 2, H - 1},
                               {W / 3, H / 3}}) {
      planted.push_back(x * H + y);
      columns[x * H + y] = 400.0;
    }
    std::sort(planted.begin(), planted.end());
    planted.erase(std::unique(planted.begin(), planted.end()), planted.end());
    columns[(W / 2) * H + H / 4] = std::numeric_limits<double>::quiet_NaN();
    component[P / 2] = std::numeric_limits<float>::quiet_NaN();
    std::vector<double> rows(P);
    std::vector<float> component_rows(P);
    for (std::size_t x = 0; x < W; ++x) {
      for (std::size_t y = 0; y < H; ++y) {
        rows[(H - 1 - y) * W + x] = columns[x * H + y];
        component_rows[(H - 1 - y) * W + x] = component[x * H + y];
      }
    }
    const std::vector<std::size_t> found =
        detail::bad_pixel_positions(columns, W, H, 4, PixelOrder::columns);
    EXPECT_EQ(detail::bad_pixel_positions(rows, W, H, 4, PixelOrder::stored_rows), found);
    // On the larger maps the planted pixels stand out of many like the rest.
    if (W * H > 5000) {
      EXPECT_EQ(found, planted);
    }
    EXPECT_EQ(energy_share(component_rows, planted, W, H, PixelOrder::stored_rows),
              energy_share(component, planted));
    EXPECT_EQ(energy_share(component, planted, W, H, PixelOrder::columns),
              energy_share(component, planted));
  }
}

TEST(numerics_test, runs_by_content_in_stored_row_order_write_what_column_order_writes) {
  // The tool's default run holds 8- and 16-bit frames in the order BMP files store their
  // rows; a rebuilt frame asked for sends the same run through column order. Hot pixels at a
  // corner, an edge and inside take components, and one smaller frame is padded: the same
  // component images and curves byte for byte, and the same hot pixels and shares.
  const std::size_t W = 37, H = 23, n = 40;
  const std::vector<std::pair<std::size_t, std::size_t>> hot = {{0, 0}, {36, 11}, {17, 22}, {5, 9}};
  for (const SampleType type : {SampleType::u8, SampleType::u16}) {
    SCOPED_TRACE(type == SampleType::u8 ? "8-bit BMP" : "16-bit TIFF");
    test::TempDir dir("pca-numerics");
    test::Lcg lcg(type == SampleType::u8 ? 7 : 8);
    const double scale = type == SampleType::u8 ? 1.0 : 200.0;
    for (std::size_t t = 0; t < n; ++t) {
      // The first frame is 3 pixels narrower and 2 shorter than the others.
      const std::size_t w = t == 0 ? W - 3 : W, h = t == 0 ? H - 2 : H;
      std::vector<std::vector<uint8_t>> rows(h, std::vector<uint8_t>(w));
      std::vector<uint16_t> samples(w * h);
      for (std::size_t y = 0; y < h; ++y) {
        for (std::size_t x = 0; x < w; ++x) {
          double s = 100.0 + 10.0 * std::sin(double(x) / 5.0 + double(t) / 7.0) + gaussian(lcg);
          for (const auto& [hx, hy] : hot) {
            if (hx == x && hy == y) s += 40.0 * gaussian(lcg);
          }
          s = std::clamp(s, 0.0, 255.0);
          rows[y][x] = static_cast<uint8_t>(s);
          samples[y * w + x] = static_cast<uint16_t>(s * scale);
        }
      }
      const std::string name = std::to_string(1000 + t);
      if (type == SampleType::u8) {
        test::write_file(dir.path() / (name + ".bmp"), test::grey8_bmp(rows));
      } else {
        test::TiffPage page;
        page.width = static_cast<uint32_t>(w);
        page.height = static_cast<uint32_t>(h);
        page.bits = 16;
        page.data = test::sample_bytes_of(samples);
        ASSERT_TRUE(test::write_tiff(dir.path() / (name + ".tif"), {page}));
      }
    }
    std::vector<RunReport> reports;
    for (const bool rebuilt : {false, true}) {
      RunOptions o = test::options_for(dir.path(), 5, 0, static_cast<int32_t>(n));
      o.input = FrameInput::by_content;
      o.ties = TieRule::orthonormal;
      o.bad_pixels = BadPixels::warn;
      o.output.curves = true;
      o.output.stretch = Stretch{StretchKind::percentile, 0.5};
      o.output.reconstruct = rebuilt ? 1 : 0;
      o.output_folder = (dir.path() / (rebuilt ? "columns" : "rows")).string();
      fs::create_directories(o.output_folder);
      reports.push_back(run_pca(o));
      ASSERT_EQ(reports.back().components, 5) << reports.back().outcome.message;
    }
    EXPECT_EQ(reports[0].sample_type, type);
    EXPECT_EQ(reports[0].bad_pixels, reports[1].bad_pixels);
    for (const auto& [x, y] : hot) {
      EXPECT_TRUE(
          std::binary_search(reports[0].bad_pixels.begin(), reports[0].bad_pixels.end(), x * H + y))
          << x << "," << y;
    }
    EXPECT_FALSE(reports[0].bad_pixel_components.empty());
    EXPECT_EQ(reports[0].bad_pixel_components, reports[1].bad_pixel_components);
    for (const char* file : {"1_PCA.bmp", "2_PCA.bmp", "3_PCA.bmp", "4_PCA.bmp", "5_PCA.bmp",
                             "weights.csv", "eigenvalues.csv"}) {
      SCOPED_TRACE(file);
      const std::vector<uint8_t> a = test::read_file(dir.path() / "rows" / file);
      EXPECT_FALSE(a.empty());
      EXPECT_EQ(a, test::read_file(dir.path() / "columns" / file));
    }
  }
}

TEST(numerics_test, the_series_variance_is_the_two_pass_definition_bit_for_bit) {
  // Each position's mean over the frames, then the mean of its squared deviations, summed in
  // frame order: the same doubles from the pieces on the threads (and the integer sums of
  // 8-bit pages), NaN where a position is not kept; over several pieces of positions.
  const std::size_t n = 37, P = 3 * 4096 + 77;
  const std::vector<std::size_t> kept = {0, 5, 4096, 9000, P - 1};
  for (const SampleType type : {SampleType::u8, SampleType::u16, SampleType::f32}) {
    SCOPED_TRACE(static_cast<int>(type));
    detail::TypedPages pages(type, n, P);
    test::Lcg lcg(5);
    std::vector<double> x(n * P);
    for (std::size_t j = 0; j < n; ++j) {
      for (std::size_t q = 0; q < P; ++q) {
        const uint32_t r = lcg.next();
        if (type == SampleType::u8) {
          pages.u8.row(j)[q] = static_cast<uint8_t>(r);
          x[j * P + q] = pages.u8.row(j)[q];
        } else if (type == SampleType::u16) {
          pages.u16.row(j)[q] = static_cast<uint16_t>(r);
          x[j * P + q] = pages.u16.row(j)[q];
        } else {
          pages.f32.row(j)[q] = static_cast<float>(r % 100000) / 7.0F;
          x[j * P + q] = static_cast<double>(pages.f32.row(j)[q]);
        }
      }
    }
    for (const bool subset : {false, true}) {
      const std::optional<std::vector<std::size_t>> keep =
          subset ? std::optional<std::vector<std::size_t>>(kept) : std::nullopt;
      for (const unsigned threads : {1u, 4u}) {
        const detail::PageBuffer<double> got = detail::series_variance(pages, keep, threads);
        ASSERT_EQ(got.cols(), P);
        for (std::size_t q = 0; q < P; ++q) {
          if (subset && !std::binary_search(kept.begin(), kept.end(), q)) {
            ASSERT_TRUE(std::isnan(got.row(0)[q])) << q;
            continue;
          }
          double mean = 0.0, squares = 0.0;
          for (std::size_t j = 0; j < n; ++j) mean += x[j * P + q];
          mean /= static_cast<double>(n);
          for (std::size_t j = 0; j < n; ++j) {
            const double d = x[j * P + q] - mean;
            squares += d * d;
          }
          ASSERT_EQ(got.row(0)[q], squares / static_cast<double>(n)) << q << ", " << threads;
        }
      }
    }
  }
}

}  // namespace
}  // namespace pca

namespace pca {
namespace {

// Frames of `type` with a few hot pixels: small noise over a slow gradient, and three
// positions whose samples swing far more than their neighbours'.
detail::TypedPages frames_with_hot_pixels(SampleType type, std::size_t n, std::size_t W,
                                          std::size_t H, uint32_t seed) {
  const std::size_t P = W * H;
  detail::TypedPages pages(type, n, P);
  test::Lcg lcg(seed);
  const std::size_t hot[] = {3, P / 2 + 1, P - 5};
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t q = 0; q < P; ++q) {
      double x = 100.0 + static_cast<double>(q % 17) + static_cast<double>(lcg.next() % 5);
      if (std::find(std::begin(hot), std::end(hot), q) != std::end(hot)) {
        x += static_cast<double>(lcg.next() % 120);
      }
      if (type == SampleType::u8) {
        pages.u8.row(j)[q] = static_cast<uint8_t>(x);
      } else if (type == SampleType::u16) {
        pages.u16.row(j)[q] = static_cast<uint16_t>(x * 97.0);
      } else {
        pages.f32.row(j)[q] = static_cast<float>(x / 3.0);
      }
    }
  }
  return pages;
}

std::vector<double> every_sample(const detail::TypedPages& pages) {
  std::vector<double> out;
  for (std::size_t j = 0; j < pages.rows(); ++j) {
    for (std::size_t q = 0; q < pages.cols(); ++q) {
      out.push_back(pages.type == SampleType::u8    ? static_cast<double>(pages.u8.row(j)[q])
                    : pages.type == SampleType::u16 ? static_cast<double>(pages.u16.row(j)[q])
                                                    : static_cast<double>(pages.f32.row(j)[q]));
    }
  }
  return out;
}

TEST(numerics_test, the_engine_leaves_the_frames_as_they_are_until_it_says_it_changes_them) {
  // The run sums the per-pixel variances on another thread while the engine runs: the
  // engine says once, before it first writes to the frames or hands their pages back
  // (through the kept positions it may standardise them in place; otherwise the projection
  // hands the pages back), and saying so changes nothing it computes.
  const std::size_t n = 9, W = 11, H = 7, P = W * H;
  std::vector<std::size_t> some;
  for (std::size_t q = 0; q < P; q += 2) some.push_back(q);
  struct Case {
    SampleType type;
    Normalise normalise;
    bool subset;
  };
  for (const Case& c :
       {Case{SampleType::u8, Normalise::none, false}, Case{SampleType::u16, Normalise::none, false},
        Case{SampleType::f32, Normalise::none, false},
        Case{SampleType::u8, Normalise::pixel, false},
        Case{SampleType::f32, Normalise::frame, true},
        Case{SampleType::u16, Normalise::none, true}}) {
    SCOPED_TRACE(::testing::Message() << static_cast<int>(c.type) << " normalise "
                                      << static_cast<int>(c.normalise) << " subset " << c.subset);
    std::vector<std::size_t> every(P);
    std::iota(every.begin(), every.end(), std::size_t{0});
    detail::EngineRequest request;
    request.width = W;
    request.height = H;
    request.normalise = c.normalise;
    request.kept = c.normalise == Normalise::none && !c.subset ? std::span<const std::size_t>()
                   : c.subset                                  ? std::span<const std::size_t>(some)
                              : std::span<const std::size_t>(every);
    request.requested = 3;
    request.threads = 2;
    detail::TypedPages plain = frames_with_hot_pixels(c.type, n, W, H, 7);
    const std::vector<double> before = every_sample(plain);
    const detail::EngineResult expected = detail::run_engine(plain, request);

    detail::TypedPages frames = frames_with_hot_pixels(c.type, n, W, H, 7);
    int calls = 0;
    request.before_frames_change = [&] {
      ++calls;
      EXPECT_EQ(every_sample(frames), before);
    };
    const detail::EngineResult got = detail::run_engine(frames, request);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(got.plan.through_kept, expected.plan.through_kept);
    EXPECT_EQ(got.eigen.eigenvalues, expected.eigen.eigenvalues);
    ASSERT_EQ(got.components.rows(), expected.components.rows());
    for (std::size_t k = 0; k < got.components.rows(); ++k) {
      const std::span<const float> a = got.components.row_span(k);
      const std::span<const float> b = expected.components.row_span(k);
      ASSERT_EQ(a.size(), b.size());
      EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0) << k;
    }
  }
}

TEST(numerics_test, variances_summed_beside_the_engine_find_the_same_pixels) {
  // The search holds the frames only until frames_done: frames changed afterwards (as the
  // engine's projection changes them) leave the pixels it finds as the variances of the
  // frames as they were give them, in either order of the positions, over a subset too.
  const std::size_t n = 12, W = 40, H = 30, P = W * H;
  std::vector<std::size_t> most;
  for (std::size_t q = 0; q < P; ++q) {
    if (q % 7 != 1) most.push_back(q);
  }
  for (const SampleType type : {SampleType::u8, SampleType::u16, SampleType::f32}) {
    for (const PixelOrder order : {PixelOrder::columns, PixelOrder::stored_rows}) {
      for (const bool subset : {false, true}) {
        SCOPED_TRACE(::testing::Message() << static_cast<int>(type) << " order "
                                          << static_cast<int>(order) << " subset " << subset);
        const std::optional<std::vector<std::size_t>> kept =
            subset ? std::optional<std::vector<std::size_t>>(most) : std::nullopt;
        detail::TypedPages frames = frames_with_hot_pixels(type, n, W, H, 3);
        const detail::PageBuffer<double> variance = detail::series_variance(frames, kept, 3);
        const std::vector<std::size_t> expected =
            detail::bad_pixel_positions(variance.row_span(0), W, H, 3, order);
        ASSERT_FALSE(expected.empty());

        detail::BadPixelSearch search;
        search.hold_frames(frames, kept, W, H, 3, order);
        EXPECT_TRUE(search.held());
        search.frames_done();
        frames = detail::TypedPages(type, n, P);  // every sample 0 now
        search.start();
        EXPECT_EQ(search.finish(), expected);
        EXPECT_FALSE(search.held());
      }
    }
  }
}

}  // namespace
}  // namespace pca
