/*
 * Checks that each output row holds the real part of the eigenvector column belonging to one key,
 * with keys taken in descending order of their real parts. NaN ranks above everything, and equal
 * keys all repeat the column of the first one instead of using their own. A table covers ties,
 * special values and sizes that do not match, while a longer run is compared with a slow search
 * that applies the same rule directly. Columns made by numbered() carry their index in their
 * values, which shows where an output row came from.
 */
#include "analysis/sort_eigenvectors.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <vector>

namespace pca {
namespace {

using cd = std::complex<double>;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr int kZeros = -1;  // an output row of zeros

// Element [r][c] is 100 (c + 1) + r with a non-zero imaginary part, so every column is
// recognisable in the output and a kept imaginary part would show.
ComplexMatrix numbered(std::size_t rows, std::size_t cols) {
  ComplexMatrix m(rows, cols);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < cols; ++c) {
      m.at(r, c) = cd(100.0 * static_cast<double>(c + 1) + static_cast<double>(r),
                      0.5 + 1.0 * static_cast<double>(r));
    }
  }
  return m;
}

// Bytes are compared because NaN keys would differ from themselves under ==, and a change from -0
// to +0 would go unseen. The empty case returns first, since data() may then be null and memcmp
// must not be given a null pointer.
bool same_bits(const std::vector<cd>& a, const std::vector<cd>& b) {
  if (a.size() != b.size()) return false;
  return a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(cd)) == 0;
}

// One table line. columns has an entry per key, and width is the length of an output row: the row
// count of the eigenvectors, or 0 when there are no keys or no columns.
struct SortCase {
  const char* name;
  std::vector<cd> keys;
  std::size_t rows, cols;    // of Eigenvectors
  std::vector<int> columns;  // the column each output row repeats, or kZeros
  std::size_t width;
};

TEST(sort_eigenvectors_test, table) {
  // For keys 3, 5, 3, 5 the descending order is 5, 5, 3, 3; 5 is first found at index 1 and 3 at
  // index 0, giving 1, 1, 0, 0. For keys 5, 1, 9 with two columns, 9 belongs to the missing column
  // 2, so its row is zeros, followed by columns 0 and 1.
  const SortCase kCases[] = {
      {"descending by key", {1, 3, 2}, 3, 3, {1, 2, 0}, 3},
      {"complex pair repeats the first of it", {{2, 1}, {2, -1}, 1}, 3, 3, {0, 0, 2}, 3},
      {"imaginary parts do not order", {{1, 9}, {1, -9}, {1, 0}}, 3, 3, {0, 0, 0}, 3},
      {"NaN first", {1, kNaN, 3}, 3, 3, {1, 2, 0}, 3},
      {"NaN before +infinity", {kInf, kNaN}, 2, 2, {1, 0}, 2},
      {"all NaNs take the first NaN", {kNaN, 1, -kNaN}, 3, 3, {0, 0, 1}, 3},
      {"infinities at both ends", {-kInf, 0, kInf}, 3, 3, {2, 1, 0}, 3},
      {"+0 and -0 tie", {0.0, -0.0}, 2, 2, {0, 0}, 2},
      {"-0 first still ties", {-0.0, 0.0, -1}, 3, 3, {0, 0, 2}, 3},
      {"equal keys repeat the lowest index", {3, 5, 3, 5}, 4, 4, {1, 1, 0, 0}, 4},
      {"more eigenvalues than columns", {5, 1, 9}, 2, 2, {kZeros, 0, 1}, 2},
      {"only the first column exists", {5, 1, 9}, 2, 1, {kZeros, 0, kZeros}, 2},
      {"fewer eigenvalues than columns", {4, 7}, 3, 3, {1, 0}, 3},
      {"width is the row count", {1, 2}, 4, 2, {1, 0}, 4},
      {"more columns than rows", {1, 2, 0}, 2, 3, {1, 0, 2}, 2},
      {"no eigenvalues", {}, 3, 3, {}, 0},
      {"no eigenvectors", {1, 2, 3}, 0, 0, {kZeros, kZeros, kZeros}, 0},
      {"rows without columns", {1, 2}, 3, 0, {kZeros, kZeros}, 0},
      {"columns without rows", {2, 1}, 0, 2, {0, 1}, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const ComplexMatrix vectors = numbered(c.rows, c.cols);
    // Copies taken before the call let the end of the loop show that neither input was modified.
    const ComplexMatrix vectors_before = vectors;
    const std::vector<cd> keys_before = c.keys;

    const RealMatrix out = sort_eigenvectors(vectors, c.keys);

    ASSERT_EQ(out.rows, c.keys.size());
    ASSERT_EQ(out.cols, c.width);
    ASSERT_EQ(out.data.size(), out.rows * out.cols);
    for (std::size_t i = 0; i < out.rows; ++i) {
      for (std::size_t r = 0; r < out.cols; ++r) {
        const double expected = c.columns[i] == kZeros
                                    ? 0.0
                                    : vectors.at(r, static_cast<std::size_t>(c.columns[i])).real();
        EXPECT_EQ(out.at(i, r), expected) << "row " << i << ", element " << r;
      }
    }
    EXPECT_TRUE(same_bits(c.keys, keys_before));
    EXPECT_TRUE(same_bits(vectors.data, vectors_before.data));
  }
}

TEST(sort_eigenvectors_test, storage_short_of_its_sizes_reads_as_empty) {
  ComplexMatrix broken = numbered(3, 3);
  // A 3 x 3 matrix needs nine elements and now has four. It must be treated as having no
  // eigenvectors, leaving one zero-width row per key, and never be read past its end.
  broken.data.resize(4);
  const std::vector<cd> keys = {1, 2};
  const RealMatrix out = sort_eigenvectors(broken, keys);
  EXPECT_EQ(out.rows, 2u);
  EXPECT_EQ(out.cols, 0u);
}

TEST(sort_eigenvectors_test, many_keys_with_ties_and_nans) {
  // Against a direct reading of the ordering rule: for each key in descending order, the
  // first position holding an equal key.
  std::vector<cd> keys;
  for (int i = 0; i < 200; ++i) {
    // v stays within -11..11, so 200 keys must contain many ties. Adding 0.0 below turns a -0 from
    // the sign flip into +0.
    const int v = (i * 37) % 23 - 11;
    keys.emplace_back(v == 5 ? kNaN : static_cast<double>(v) * (i % 2 ? 1.0 : -1.0) + 0.0);
  }
  const std::size_t n = keys.size();
  const ComplexMatrix vectors = numbered(n, n);
  const RealMatrix out = sort_eigenvectors(vectors, keys);
  ASSERT_EQ(out.rows, n);
  ASSERT_EQ(out.cols, n);

  std::vector<double> sorted;
  for (const auto& k : keys) sorted.push_back(k.real());
  // Plain < is not a valid ordering for std::sort once NaNs are present. Here NaN counts as the
  // largest value and equal to other NaNs, so the reversal afterwards puts NaNs first.
  std::sort(sorted.begin(), sorted.end(), [](double a, double b) {
    return std::isnan(a) ? false : std::isnan(b) ? true : a < b;
  });
  std::reverse(sorted.begin(), sorted.end());
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t first = 0;
    // The search needs no bound because every sorted value came from keys. NaN has its own test,
    // as == would never find it.
    while (!(keys[first].real() == sorted[i] ||
             (std::isnan(sorted[i]) && std::isnan(keys[first].real())))) {
      ++first;
    }
    // Element 0 is enough and is unique to its column. Later elements are not: with 200 rows,
    // element 100 of column 0 is 200, the same as element 0 of column 1.
    EXPECT_EQ(out.at(i, 0), vectors.at(0, first).real()) << "row " << i;
  }
}

}  // namespace
}  // namespace pca
