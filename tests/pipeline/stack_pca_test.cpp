// The in-memory stack analysis: exact where the samples are integers, the same result from
// any threads, strides or blocks, and a stop between blocks.

#include "pipeline/stack_pca.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <thread>
#include <vector>

#include "pipeline_fixtures.h"

namespace pca {
namespace {

// Values lie in 0 to top - 1, and the same seed gives the same samples. top must not be zero and
// must fit the type: 65536 covers all of uint16_t, 256 all of uint8_t.
template <class T>
std::vector<T> random_samples(std::size_t count, uint32_t seed, uint32_t top) {
  test::Lcg lcg(seed);
  std::vector<T> v(count);
  for (T& x : v) x = static_cast<T>(lcg.next() % top);
  return v;
}

// The view points into v and copies nothing, so v must outlive it and hold n * h * w samples.
StackView view_of(const std::vector<uint16_t>& v, std::size_t n, std::size_t h, std::size_t w) {
  return contiguous_stack(v.data(), StackSample::u16, n, h, w);
}

// Only the thread count differs between the two runs. Integer sums come out the same in whatever
// order the work is shared out, so the results are compared bit for bit and not within a
// tolerance.
TEST(stack_pca_test, integer_samples_give_the_same_bits_on_any_number_of_threads) {
  const std::size_t n = 23, h = 37, w = 41;
  const auto samples = random_samples<uint16_t>(n * h * w, 7, 60000);
  StackOptions one;
  one.components = 4;
  one.threads = 1;
  StackOptions many = one;
  many.threads = 7;
  const StackResult a = stack_pca(view_of(samples, n, h, w), one);
  const StackResult b = stack_pca(view_of(samples, n, h, w), many);
  EXPECT_EQ(a.eigenvalues, b.eigenvalues);
  EXPECT_EQ(a.weights, b.weights);
  EXPECT_EQ(a.component_data, b.component_data);
  EXPECT_EQ(a.mean, b.mean);
}

TEST(stack_pca_test, blocks_sum_to_the_whole_exactly_or_within_rounding) {
  const std::size_t n = 9, h = 16, w = 12;
  const auto samples = random_samples<uint16_t>(n * h * w, 11, 65536);
  std::vector<float> floats(samples.begin(), samples.end());
  const StackView whole = view_of(samples, n, h, w);
  // Two blocks of rows: the same frames, different pixels.
  StackView top = whole, bottom = whole;
  // Only the height changes. Both views keep the strides of the whole stack, so stepping to the
  // next frame still passes over all 16 rows, and the bottom view starts 5 * 12 = 60 samples in.
  top.height = 5;
  bottom.height = h - 5;
  bottom.data = samples.data() + 5 * w;

  StackGram g = stack_partial_gram(top);
  const StackGram g2 = stack_partial_gram(bottom);
  // The blocks are added as integer sums and turned into a covariance once, after the addition;
  // that is what allows exact equality with the whole stack.
  for (std::size_t i = 0; i < g.upper.size(); ++i) g.upper[i] += g2.upper[i];
  const RealMatrix from_blocks = stack_covariance_from_gram(g);
  const RealMatrix from_whole = stack_covariance_from_gram(stack_partial_gram(whole));
  EXPECT_EQ(from_blocks, from_whole);

  StackView ftop = contiguous_stack(floats.data(), StackSample::f32, n, 5, w);
  StackView fbottom = contiguous_stack(floats.data() + 5 * w, StackSample::f32, n, h - 5, w);
  // contiguous_stack takes the frames to be as high as the block, which for the top one would put
  // them 5 * 12 * 4 = 240 bytes apart. In the full buffer they are 16 * 12 * 4 = 768 bytes apart,
  // so the stride is set by hand.
  ftop.frame_stride = fbottom.frame_stride = static_cast<std::ptrdiff_t>(h * w * sizeof(float));
  RealMatrix c = stack_partial_covariance(ftop, Normalise::none, RealMatrix{});
  const RealMatrix c2 = stack_partial_covariance(fbottom, Normalise::none, RealMatrix{});
  for (std::size_t i = 0; i < c.data.size(); ++i) c.data[i] += c2.data[i];
  double largest = 0.0;
  for (double v : from_whole.data) largest = std::max(largest, std::abs(v));
  for (std::size_t i = 0; i < c.data.size(); ++i) {
    // A float holds every 16-bit integer exactly, so both ways start from the same values and
    // differ only by the rounding of their sums. The tolerance scales with the largest entry,
    // since small entries come from the cancelling of large terms.
    EXPECT_NEAR(c.data[i], from_whole.data[i], 1e-12 * largest) << i;
  }
}

TEST(stack_pca_test, strided_views_read_the_same_samples_as_copies) {
  const std::size_t n = 6, h = 10, w = 14;
  // Twice the rows are made, so that the view has rows to skip.
  const auto big = random_samples<uint8_t>(n * 2 * h * w, 3, 256);
  // Every other row of a [n][2h][w] stack, columns reversed.
  StackView strided{big.data() + (w - 1),
                    StackSample::u8,
                    n,
                    h,
                    w,
                    static_cast<std::ptrdiff_t>(2 * h * w),
                    static_cast<std::ptrdiff_t>(2 * w),
                    -1};
  // This spells out the view's addressing. For j = 1, y = 2, x = 3 the copy reads 280 + 56 + 10 =
  // 346, and the view reaches the same sample from its start at 13 as 13 + 280 + 56 - 3.
  std::vector<uint8_t> copy(n * h * w);
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t y = 0; y < h; ++y)
      for (std::size_t x = 0; x < w; ++x)
        copy[(j * h + y) * w + x] = big[j * 2 * h * w + 2 * y * w + (w - 1 - x)];
  StackOptions options;
  options.components = 3;
  for (Normalise how : {Normalise::none, Normalise::pixel, Normalise::frame}) {
    SCOPED_TRACE(static_cast<int>(how));
    options.normalise = how;
    const StackResult a = stack_pca(strided, options);
    const StackResult b =
        stack_pca(contiguous_stack(copy.data(), StackSample::u8, n, h, w), options);
    EXPECT_EQ(a.eigenvalues, b.eigenvalues);
    EXPECT_EQ(a.component_data, b.component_data);
  }
}

// Frames of a few spatial patterns with decaying time courses over noise, as a heated plate
// seen by a camera gives: more frames than pixels.
std::vector<uint16_t> patterns_over_noise(std::size_t n, std::size_t h, std::size_t w) {
  // The noise is drawn pixel by pixel inside the loops, so changing their order changes the
  // samples.
  test::Lcg lcg(5);
  std::vector<uint16_t> v(n * h * w);
  const double amplitude[] = {3000.0, 1500.0, 800.0, 400.0};
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t y = 0; y < h; ++y) {
      for (std::size_t x = 0; x < w; ++x) {
        // The base is 20000 with noise of -50 to 50. The four amplitudes add at most 5700, so a
        // sample stays below 25751 and fits uint16_t.
        double s = 20000.0 + static_cast<double>(lcg.next() % 101) - 50.0;
        for (std::size_t k = 0; k < 4; ++k) {
          const double cx = 4.0 + 7.0 * static_cast<double>(k),
                       cy = 6.0 + 5.0 * static_cast<double>(k);
          const double r2 = (static_cast<double>(x) - cx) * (static_cast<double>(x) - cx) +
                            (static_cast<double>(y) - cy) * (static_cast<double>(y) - cy);
          // Pattern k fades with a time constant of 150 * (k + 1) frames and has a spatial width
          // of 4 + 2k pixels. The differing courses and places keep the leading components apart.
          s += amplitude[k] *
               std::exp(-static_cast<double>(j) / (150.0 * static_cast<double>(k + 1))) *
               std::exp(-r2 / (2.0 * (4.0 + 2.0 * static_cast<double>(k)) *
                               (4.0 + 2.0 * static_cast<double>(k))));
        }
        v[(j * h + y) * w + x] = static_cast<uint16_t>(std::lround(s));
      }
    }
  }
  return v;
}

TEST(stack_pca_test, the_krylov_solver_gives_the_dense_solvers_leading_components) {
  // 1300 frames of 32 * 36 = 1152 pixels: more frames than pixels, and a size at which the
  // automatic choice is expected to behave as the krylov solver does.
  const std::size_t n = 1300, h = 32, w = 36;
  const auto samples = patterns_over_noise(n, h, w);
  StackOptions dense;
  dense.components = 4;
  const StackResult want = stack_pca(view_of(samples, n, h, w), dense);
  ASSERT_EQ(want.eigenvalues.size(), n);
  EXPECT_FALSE(want.eigenvalue_sum.has_value());
  // The dense result lists all 1300 eigenvalues and so needs no separate sum. The krylov result
  // has only the 4 leading ones, and its reported sum is held against this total.
  double total = 0.0;
  for (double v : want.eigenvalues) total += v;
  for (const EigenSolver solver : {EigenSolver::krylov, EigenSolver::automatic}) {
    StackOptions options = dense;
    options.eigen_solver = solver;
    const StackResult got = stack_pca(view_of(samples, n, h, w), options);
    ASSERT_EQ(got.eigenvalues.size(), 4U);
    ASSERT_TRUE(got.eigenvalue_sum.has_value());
    EXPECT_NEAR(*got.eigenvalue_sum, total, 1e-12 * total);
    for (std::size_t k = 0; k < 4; ++k) {
      EXPECT_NEAR(got.eigenvalues[k], want.eigenvalues[k], 1e-13 * want.eigenvalues[0]) << k;
    }
    // Each solver's own error in vector k is about eps·λ₁ / gap_k, gap_k the distance of
    // λ_k to the eigenvalues beside it.
    std::vector<double> tolerance(4);
    for (std::size_t k = 0; k < 4; ++k) {
      // With eigenvalues 100, 40, 30 and so on, the gap for k = 1 is min(40 - 30, 100 - 40) = 10
      // and the tolerance 8 * 2.2e-16 * 100 / 10 = 1.76e-14. Reading k + 1 = 4 is possible because
      // the dense result holds every eigenvalue.
      double gap = want.eigenvalues[k] - want.eigenvalues[k + 1];
      if (k > 0) gap = std::min(gap, want.eigenvalues[k - 1] - want.eigenvalues[k]);
      tolerance[k] = 8 * 2.2e-16 * want.eigenvalues[0] / gap;
    }
    ASSERT_EQ(got.weights.size(), want.weights.size());
    for (std::size_t i = 0; i < want.weights.size(); ++i) {
      // The weights are stored frame by frame with 4 components each, so i % 4 is the component:
      // entry 6 is component 2 of frame 1, counting from 0.
      ASSERT_NEAR(got.weights[i], want.weights[i], tolerance[i % 4]) << i;
    }
    ASSERT_EQ(got.component_data.size(), want.component_data.size());
    for (std::size_t i = 0; i < want.component_data.size(); ++i) {
      // The relative part covers large values and the 1e-3 those near zero; a value of 200 may
      // differ by 0.003.
      ASSERT_NEAR(got.component_data[i], want.component_data[i],
                  1e-5 * std::abs(want.component_data[i]) + 1e-3)
          << i;
    }
    EXPECT_EQ(got.mean, want.mean);
  }
  // The same bits on any number of threads.
  StackOptions one = dense, many = dense;
  one.eigen_solver = many.eigen_solver = EigenSolver::krylov;
  one.threads = 1;
  many.threads = 5;
  const StackResult a = stack_pca(view_of(samples, n, h, w), one);
  const StackResult b = stack_pca(view_of(samples, n, h, w), many);
  EXPECT_EQ(a.eigenvalues, b.eigenvalues);
  EXPECT_EQ(a.weights, b.weights);
  EXPECT_EQ(a.component_data, b.component_data);
}

TEST(stack_pca_test, runs_at_once_on_two_threads_each_take_their_own_solver) {
  const std::size_t n = 1300, h = 32, w = 36;
  const auto samples = patterns_over_noise(n, h, w);
  StackOptions dense;
  dense.components = 3;
  dense.threads = 2;
  StackOptions krylov = dense;
  krylov.eigen_solver = EigenSolver::krylov;
  // Both references are computed one after the other, before any run overlaps another. Whether
  // eigenvalue_sum is set tells the solvers apart, so a run that took the other's solver would
  // show.
  const StackResult want_dense = stack_pca(view_of(samples, n, h, w), dense);
  const StackResult want_krylov = stack_pca(view_of(samples, n, h, w), krylov);
  ASSERT_FALSE(want_dense.eigenvalue_sum.has_value());
  ASSERT_TRUE(want_krylov.eigenvalue_sum.has_value());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    StackResult a, b;
    bool thrown = false;
    std::thread other([&] {
      try {
        a = stack_pca(view_of(samples, n, h, w), krylov);
      } catch (...) {
        // An exception leaving the thread function would end the process, so it is turned into a
        // flag.
        thrown = true;
      }
    });
    b = stack_pca(view_of(samples, n, h, w), dense);
    // a and thrown are written by the other thread and may be read only after the join.
    other.join();
    ASSERT_FALSE(thrown);
    EXPECT_EQ(a.eigenvalue_sum, want_krylov.eigenvalue_sum);
    EXPECT_EQ(a.eigenvalues, want_krylov.eigenvalues);
    EXPECT_EQ(a.weights, want_krylov.weights);
    EXPECT_EQ(a.component_data, want_krylov.component_data);
    EXPECT_FALSE(b.eigenvalue_sum.has_value());
    EXPECT_EQ(b.eigenvalues, want_dense.eigenvalues);
    EXPECT_EQ(b.weights, want_dense.weights);
    EXPECT_EQ(b.component_data, want_dense.component_data);
  }
}

TEST(stack_pca_test, the_automatic_solver_is_dense_where_the_krylov_one_does_not_pay) {
  // Fewer pixels than it needs, and more frames than pixels: every eigenvalue, as dense.
  const std::size_t n = 400, h = 16, w = 18;
  const auto samples = patterns_over_noise(n, h, w);
  StackOptions dense;
  dense.components = 3;
  StackOptions automatic = dense;
  automatic.eigen_solver = EigenSolver::automatic;
  const StackResult a = stack_pca(view_of(samples, n, h, w), dense);
  const StackResult b = stack_pca(view_of(samples, n, h, w), automatic);
  // An unset sum is the sign of the dense path; the krylov path sets it.
  EXPECT_FALSE(b.eigenvalue_sum.has_value());
  EXPECT_EQ(a.eigenvalues, b.eigenvalues);
  EXPECT_EQ(a.weights, b.weights);
  EXPECT_EQ(a.component_data, b.component_data);
}

TEST(stack_pca_test, a_stop_between_blocks_ends_the_run) {
  const std::size_t n = 4, h = 300, w = 300;
  const auto samples = random_samples<uint16_t>(n * h * w, 5, 1000);
  StackOptions options;
  int asked = 0;
  // The first two questions are answered no and the third yes. The final count of 3 shows that the
  // run did not ask again after being told to stop, and the image must be large enough to be asked
  // three times.
  options.should_stop = [&asked] { return ++asked > 2; };
  EXPECT_THROW(stack_pca(view_of(samples, n, h, w), options), StackCancelled);
  EXPECT_EQ(asked, 3);
}

TEST(stack_pca_test, arguments_that_describe_no_run_are_refused) {
  const std::vector<uint16_t> samples(2 * 3 * 4, 1);
  const StackView v = view_of(samples, 2, 3, 4);
  StackOptions outside;
  // Columns 3 and 4 are asked for, but the frames are 4 wide and end at column 3.
  outside.roi = Region{3, 0, 2, 1};
  StackOptions empty_mask;
  // The mask has the right 3 * 4 = 12 entries but selects no pixel; the next one fails on its
  // length alone.
  empty_mask.mask.assign(12, 0);
  StackOptions wrong_mask;
  wrong_mask.mask.assign(5, 1);
  StackOptions negative;
  negative.components = -1;
  for (const StackOptions* o : {&outside, &empty_mask, &wrong_mask, &negative}) {
    EXPECT_THROW(stack_pca(v, *o), StackError);
  }
  // A stack without frames is refused even with default options and a valid buffer.
  EXPECT_THROW(stack_pca(view_of(samples, 0, 3, 4), StackOptions{}), StackError);
}

}  // namespace
}  // namespace pca
