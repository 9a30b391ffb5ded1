// The normalisations as the engine makes them (the stack engine, which every normalised run
// takes), against their definitions on small stacks built here: each pixel's series divided
// by its population standard deviation, each frame standardised over the kept pixels only,
// and a series or frame of equal values 0, never rounding noise scaled up to unit variance.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "analysis/matrix_ops.h"
#include "pipeline/stack_pca.h"

namespace pca {
namespace {

// Population mean and standard deviation in long double; a list of equal values has none.
struct Spread {
  long double mean = 0;
  long double sd = 0;
  bool equal = true;
};
Spread spread(const std::vector<long double>& v) {
  Spread s;
  for (const long double x : v) {
    s.mean += x;
    s.equal = s.equal && x == v.front();
  }
  s.mean /= static_cast<long double>(v.size());
  long double squares = 0;
  for (const long double x : v) squares += (x - s.mean) * (x - s.mean);
  s.sd = std::sqrt(squares / static_cast<long double>(v.size()));
  return s;
}

// x standardised: 0 for a list of equal values.
long double standardised(long double x, const Spread& s) {
  return s.equal ? 0.0L : (x - s.mean) / s.sd;
}

struct Stack {
  std::size_t n, height, width;
  std::vector<double> samples;  // [n][height][width]
};

// The eigenvalues (largest first) of D·Dᵀ, D [n][kept] the kept pixels' series after the
// normalisation and the removal of each pixel's mean.
std::vector<double> defined_eigenvalues(const Stack& s, Normalise mode,
                                        const std::vector<std::size_t>& kept) {
  const std::size_t n = s.n, P = kept.size(), HW = s.height * s.width;
  std::vector<std::vector<long double>> d(n, std::vector<long double>(P));
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t p = 0; p < P; ++p) d[j][p] = s.samples[j * HW + kept[p]];
    if (mode == Normalise::frame) {
      const Spread f = spread(d[j]);
      for (long double& x : d[j]) x = standardised(x, f);
    }
  }
  for (std::size_t p = 0; p < P; ++p) {
    std::vector<long double> series(n);
    for (std::size_t j = 0; j < n; ++j) series[j] = d[j][p];
    const Spread f = spread(series);
    for (std::size_t j = 0; j < n; ++j) {
      d[j][p] =
          mode == Normalise::pixel ? standardised(d[j][p], f) : (f.equal ? 0.0L : d[j][p] - f.mean);
    }
  }
  RealMatrix C(n, n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      long double sum = 0;
      for (std::size_t p = 0; p < P; ++p) sum += d[i][p] * d[j][p];
      C.at(i, j) = static_cast<double>(sum);
    }
  }
  std::vector<double> values = SymMatrixEigenVectorsAndValues(C, 0).Eigenvalue;
  std::sort(values.begin(), values.end(), [](double a, double b) { return a > b; });
  return values;
}

// 5 frames of 2 x 3 pixels, every value exact in float: pixel 2 never changes, frame 3 is one
// level throughout, the rest unequal and of mixed sign, so that a wrong divisor or axis shows.
Stack mixed_stack() {
  return {5, 2, 3, {3.0,  -1.5, 7.0, 10.0, 0.25, 100.0,  //
                    4.5,  2.0,  7.0, -3.0, 0.5,  90.0,   //
                    -2.0, 8.25, 7.0, 6.0,  0.75, 120.0,  //
                    7.0,  7.0,  7.0, 7.0,  7.0,  7.0,    //
                    1.0,  -6.0, 7.0, 2.5,  1.25, 111.0}};
}

// 10 frames of 1 x 3 pixels: pixel 0 holds 0.1 in every frame (its mean in double is not
// exactly 0.1) and frame 0 holds 0.1 at every pixel.
Stack tenths_stack() {
  Stack s{10, 1, 3, {}};
  for (std::size_t j = 0; j < s.n; ++j) {
    const auto k = static_cast<double>(j);
    s.samples.push_back(0.1);
    s.samples.push_back(j == 0 ? 0.1 : 0.3 * k - 1.0 / (k + 2.0));
    s.samples.push_back(j == 0 ? 0.1 : 5.0 - 0.7 * k * k);
  }
  return s;
}

TEST(normalise_test, the_engine_normalises_as_defined) {
  struct Case {
    std::string name;
    Stack stack;
    std::vector<std::size_t> kept;  // positions y * width + x
    bool as_float;
  };
  const std::vector<Case> cases = {
      {"mixed", mixed_stack(), {0, 1, 2, 3, 4, 5}, false},
      {"mixed as float", mixed_stack(), {0, 1, 2, 3, 4, 5}, true},
      {"mixed, three pixels kept", mixed_stack(), {0, 3, 5}, false},
      {"tenths", tenths_stack(), {0, 1, 2}, false},
  };
  for (const Case& c : cases) {
    const Stack& s = c.stack;
    const std::size_t HW = s.height * s.width;
    const std::vector<float> floats(s.samples.begin(), s.samples.end());
    const StackView view =
        c.as_float ? contiguous_stack(floats.data(), StackSample::f32, s.n, s.height, s.width)
                   : contiguous_stack(s.samples.data(), StackSample::f64, s.n, s.height, s.width);
    for (const Normalise mode : {Normalise::none, Normalise::pixel, Normalise::frame}) {
      SCOPED_TRACE(c.name + ", normalise " + std::string(normalise_name(mode)));
      StackOptions options;
      options.components = static_cast<int32_t>(s.n);
      options.normalise = mode;
      options.mask.assign(HW, 0);
      for (const std::size_t q : c.kept) options.mask[q] = 1;
      const StackResult got = stack_pca(view, options);
      ASSERT_EQ(got.eigen_error, 0);
      const std::vector<double> want = defined_eigenvalues(s, mode, c.kept);
      ASSERT_EQ(got.eigenvalues.size(), want.size());
      const double scale = std::max(want.front(), 1.0);
      for (std::size_t k = 0; k < want.size(); ++k) {
        EXPECT_NEAR(got.eigenvalues[k], want[k], 1e-10 * scale) << "eigenvalue " << k;
      }
      // A pixel of equal values has no spread to divide by: 0 in every component.
      if (mode != Normalise::pixel) continue;
      for (const std::size_t q : c.kept) {
        bool equal = true;
        for (std::size_t j = 0; j < s.n; ++j)
          equal = equal && s.samples[j * HW + q] == s.samples[q];
        if (!equal) continue;
        for (std::size_t k = 0; k < got.components; ++k) {
          EXPECT_EQ(got.component_data[k * HW + q], 0.0F) << "component " << k << " pixel " << q;
        }
      }
    }
  }
}

}  // namespace
}  // namespace pca
