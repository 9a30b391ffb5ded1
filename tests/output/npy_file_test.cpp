/*
 * Checks the .npy writer in two ways: by taking the header apart byte by byte, and by letting
 * numpy load the files and print what it found. The numpy route goes through a shell command whose
 * single output line carries dtype, shape, memory order and the raw bytes in hex, so values are
 * compared bit for bit. That test is skipped where numpy can't be imported; the header and shape
 * checks run without it.
 */
#include "output/npy_file.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "support/bmp_builder.h"
#include "support/command.h"
#include "support/hex.h"

namespace pca {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPython = "/usr/bin/python3";

// The exit status is 0 only when the interpreter starts and the import succeeds, so a missing
// Python and a missing numpy both count as unavailable.
bool numpy_available() {
  return test::run_command(std::string(kPython) + " -c 'import numpy' 2>/dev/null").exit_status ==
         0;
}

// What numpy makes of the file: "dtype shape C-contiguous hex-of-the-little-endian-bytes".
std::string numpy_view(const fs::path& path) {
  // The script holds double quotes only, because the shell receives it inside single quotes.
  const std::string script =
      "import numpy, sys; a = numpy.load(sys.argv[1], allow_pickle=False); "
      "print(a.dtype.str, a.shape, a.flags.c_contiguous, "
      "a.astype(a.dtype.newbyteorder(\"<\")).tobytes().hex())";
  return test::run_command(std::string(kPython) + " -c '" + script + "' '" + path.string() + "'")
      .output;
}

TEST(npy_file_test, header_layout) {
  const std::vector<double> v = {1.0, 2.0, 3.0};
  const std::size_t shape[] = {3};
  const std::vector<uint8_t> file = npy_data(v, shape);
  ASSERT_GE(file.size(), 10u);
  EXPECT_EQ(std::string(file.begin() + 1, file.begin() + 6), "NUMPY");
  EXPECT_EQ(file[0], 0x93);
  EXPECT_EQ(file[6], 1);
  EXPECT_EQ(file[7], 0);
  // The header length is a little-endian 16-bit number in bytes 8 and 9; it doesn't count the 10
  // bytes before the text.
  const std::size_t header = std::size_t{file[8]} | (std::size_t{file[9]} << 8);
  // The array data must start at a multiple of 64. The 10 leading bytes, the 57-character
  // dictionary and the newline need 68, so the smallest start that fits is 128, with padding in
  // between.
  EXPECT_EQ((10 + header) % 64, 0u);
  const std::string text(file.begin() + 10, file.begin() + 10 + static_cast<long>(header));
  EXPECT_EQ(text.rfind("{'descr': '<f8', 'fortran_order': False, 'shape': (3,), }", 0), 0u);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(file.size(), 10 + header + 3 * 8);
  // 2 x 2 asks for 4 values and there are 3.
  const std::size_t wrong[] = {2, 2};
  EXPECT_THROW(npy_data(v, wrong), std::invalid_argument);
}

TEST(npy_file_test, numpy_reads_back_every_array_exactly) {
  if (!numpy_available()) GTEST_SKIP() << "numpy is not installed for " << kPython;
  test::TempDir dir;
  // components [2][3][4] float32, eigenvalues [5] float64, weights [5][2] float64.
  std::vector<float> components(24);
  for (std::size_t k = 0; k < components.size(); ++k) {
    components[k] = static_cast<float>(k) / 7.0f - 1.0f;
  }
  components[3] = std::numeric_limits<float>::quiet_NaN();
  // NaN never equals itself and -0.0 equals 0.0, so only a comparison of the bytes can show that
  // both survive.
  components[4] = -0.0f;
  const std::vector<double> eigenvalues = {9.5, 1.0 / 3.0, 1e-300, 0.0, -2.5e-17};
  std::vector<double> weights(10);
  for (std::size_t k = 0; k < weights.size(); ++k) weights[k] = 0.1 * static_cast<double>(k);

  const std::size_t c_shape[] = {2, 3, 4};
  const std::size_t e_shape[] = {5};
  const std::size_t w_shape[] = {5, 2};
  ASSERT_FALSE(WriteNpyFile(dir.path() / "components.npy", components, c_shape).status);
  ASSERT_FALSE(WriteNpyFile(dir.path() / "eigenvalues.npy", eigenvalues, e_shape).status);
  ASSERT_FALSE(WriteNpyFile(dir.path() / "weights.npy", weights, w_shape).status);

  // The trailing newline comes from Python's print and is part of the captured output.
  EXPECT_EQ(
      numpy_view(dir.path() / "components.npy"),
      "<f4 (2, 3, 4) True " + test::le_hex<uint32_t>(std::span<const float>(components)) + "\n");
  EXPECT_EQ(numpy_view(dir.path() / "eigenvalues.npy"),
            "<f8 (5,) True " + test::le_hex<uint64_t>(std::span<const double>(eigenvalues)) + "\n");
  EXPECT_EQ(numpy_view(dir.path() / "weights.npy"),
            "<f8 (5, 2) True " + test::le_hex<uint64_t>(std::span<const double>(weights)) + "\n");
}

TEST(npy_file_test, mismatched_shape_writes_nothing) {
  test::TempDir dir;
  const std::vector<float> v(6, 1.0f);
  const std::size_t shape[] = {4, 2};
  const ErrorCluster e = WriteNpyFile(dir.path() / "components.npy", v, shape);
  EXPECT_TRUE(e.status);
  EXPECT_EQ(e.code, error_code::kArgument);
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
}  // namespace pca
