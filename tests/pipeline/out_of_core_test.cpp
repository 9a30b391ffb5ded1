// Out of core: a run read in bands of rows, twice, writes the in-memory run's files to the
// byte, whatever the band height and the container; runs that cannot go so are refused when
// it is demanded.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pipeline/PCA.h"
#include "support/bmp_builder.h"
#include "support/frame_writers.h"

namespace pca {
namespace {

namespace fs = std::filesystem;

// Builds the same small image series as .npy files and TIFF stacks, runs it once held in memory
// and again in bands of rows, and compares results and files for exact equality. The level
// function feeds one byte builder, which both container writers share, so a difference between
// runs cannot come from the input. Each run gets its options from one helper and its own output
// folder inside a temporary directory. A second test demands bands for runs that need whole frames
// and expects a refusal naming the cause.
constexpr uint32_t kN = 12, kH = 19, kW = 23;

// Frame j: a cooling level, a spot that fades and a pattern, at the given depth.
double level(uint32_t j, uint32_t y, uint32_t x, double max) {
  // The spot covers x 6 to 11 and y 5 to 10, so bands of 7 rows cut through it after row 6.
  const double spot = (x > 5 && x < 12 && y > 4 && y < 11) ? 0.3 / (1.0 + j) : 0.0;
  const double v =
      0.2 + 0.5 / (1.0 + 0.3 * j) + spot + 0.05 * ((x * 7 + y * 3 + j * 5) % 11) / 11.0;
  // The clamp is needed: in frame 0 the spot reaches 0.2 + 0.5 + 0.3 = 1.0 before the pattern is
  // added. Without it an 8-bit level above 255 would wrap when the low byte is taken.
  return std::min(max, v * max);
}

// Samples go frame by frame, row by row, with the low byte first at 16 bits. That matches the
// "<u2" type of the .npy header, and 8 bits give 12 * 19 * 23 = 5244 bytes.
std::vector<uint8_t> sample_bytes_of(uint16_t bits) {
  std::vector<uint8_t> out;
  const double max = bits == 8 ? 255.0 : 65535.0;
  for (uint32_t j = 0; j < kN; ++j) {
    for (uint32_t y = 0; y < kH; ++y) {
      for (uint32_t x = 0; x < kW; ++x) {
        const auto v = static_cast<uint32_t>(level(j, y, x, max));
        out.push_back(static_cast<uint8_t>(v & 0xFF));
        if (bits == 16) out.push_back(static_cast<uint8_t>(v >> 8));
      }
    }
  }
  return out;
}

// The spaces bring the 10 leading bytes, the dictionary and its newline to a multiple of 64. Here
// 65 characters grow to 117, so the data starts at byte 128.
void write_npy(const fs::path& path, uint16_t bits) {
  std::string dict = std::string("{'descr': '") + (bits == 8 ? "|u1" : "<u2") +
                     "', 'fortran_order': False, 'shape': (" + std::to_string(kN) + ", " +
                     std::to_string(kH) + ", " + std::to_string(kW) + "), }";
  while ((10 + dict.size() + 1) % 64 != 0) dict += ' ';
  dict += '\n';
  // The header length takes two bytes, low byte first. The high one is fixed at 0, so the
  // dictionary must stay below 256 characters; it has 118 with the newline.
  std::vector<uint8_t> bytes = {
      0x93, 'N', 'U', 'M', 'P', 'Y', 1, 0, static_cast<uint8_t>(dict.size()), 0};
  bytes.insert(bytes.end(), dict.begin(), dict.end());
  const std::vector<uint8_t> data = sample_bytes_of(bits);
  bytes.insert(bytes.end(), data.begin(), data.end());
  test::write_file(path, bytes);
}

void write_stack(const fs::path& path, uint16_t bits) {
  const std::vector<uint8_t> data = sample_bytes_of(bits);
  const std::size_t frame = std::size_t{kW} * kH * (bits / 8);
  std::vector<test::TiffPage> pages;
  for (uint32_t j = 0; j < kN; ++j) {
    test::TiffPage p;
    p.width = kW;
    p.height = kH;
    p.bits = bits;
    // Strips of 4 rows do not line up with bands of 7, so a band begins or ends inside a strip.
    p.rows_per_strip = 4;
    p.data.assign(data.begin() + static_cast<std::ptrdiff_t>(j * frame),
                  data.begin() + static_cast<std::ptrdiff_t>((j + 1) * frame));
    pages.push_back(std::move(p));
  }
  // A failed ASSERT leaves only this helper, not the test that called it.
  ASSERT_TRUE(test::write_tiff(path, pages));
}

RunOptions options_for(const fs::path& input, const fs::path& out, OutOfCore how,
                       std::size_t band_rows) {
  fs::create_directories(out);
  RunOptions o;
  o.folder = input.string();
  o.components = 4;
  o.start = 0;
  o.end = 1000;
  o.output_folder = out.string();
  o.output.format = ImageFormat::npy;
  o.output.curves = true;
  o.input = FrameInput::by_content;
  o.refuse_undecodable = true;
  o.out_of_core = how;
  o.band_rows = band_rows;
  return o;
}

// The .npy format gives the first three files and the curves option the two tables.
const char* const kFiles[] = {"components.npy", "eigenvalues.npy", "weights.npy", "weights.csv",
                              "eigenvalues.csv"};

TEST(out_of_core_test, bands_of_any_height_write_the_in_memory_files_to_the_byte) {
  test::TempDir d;
  struct Input {
    const char* what;
    fs::path path;
  };
  std::vector<Input> inputs;
  for (const uint16_t bits : {uint16_t{8}, uint16_t{16}}) {
    const std::string b = std::to_string(bits);
    inputs.push_back({"npy", d.path() / ("s" + b + ".npy")});
    write_npy(inputs.back().path, bits);
    inputs.push_back({"TIFF stack", d.path() / ("s" + b + ".tif")});
    write_stack(inputs.back().path, bits);
  }
  for (const Input& in : inputs) {
    SCOPED_TRACE(in.path.filename().string());
    const fs::path whole = d.path() / (in.path.filename().string() + "-whole");
    const RunReport held = run_pca(options_for(in.path, whole, OutOfCore::never, 0));
    ASSERT_EQ(held.components, 4) << held.outcome.message;
    EXPECT_EQ(held.out_of_core_bands, 0u);
    // One row is the smallest band, 7 does not divide 19 and so leaves a short last band, and 19
    // takes the frame in one piece.
    for (const std::size_t rows : {std::size_t{1}, std::size_t{7}, std::size_t{kH}}) {
      SCOPED_TRACE("bands of " + std::to_string(rows) + " rows");
      const fs::path out = d.path() / (in.path.filename().string() + "-" + std::to_string(rows));
      RunOptions o = options_for(in.path, out, OutOfCore::always, rows);
      // As the tool asks: grey frames pass the colour-map check and are read in bands too.
      o.check_colour_map = rows == 7;
      const RunReport banded = run_pca(o);
      // The count rounds up: 19 bands of 1 row, (19 + 6) / 7 = 3 bands of 7, and 1 band of 19.
      EXPECT_EQ(banded.out_of_core_bands, (kH + rows - 1) / rows);
      EXPECT_EQ(banded.eigenvalues, held.eigenvalues);
      for (const char* f : kFiles) {
        EXPECT_EQ(test::read_file(out / f), test::read_file(whole / f)) << f;
      }
    }
  }
}

TEST(out_of_core_test, runs_that_cannot_go_out_of_core_are_refused_when_it_is_demanded) {
  test::TempDir d;
  const fs::path npy = d.path() / "s.npy";
  write_npy(npy, 16);
  // A float stack.
  std::vector<test::TiffPage> pages;
  for (uint32_t j = 0; j < kN; ++j) {
    test::TiffPage p;
    p.width = kW;
    p.height = kH;
    p.bits = 32;
    p.sample_format = SAMPLEFORMAT_IEEEFP;
    for (uint32_t q = 0; q < kW * kH; ++q) {
      const float v = static_cast<float>(j * 3 + q % 5);
      uint8_t b[4];
      std::memcpy(b, &v, 4);
      p.data.insert(p.data.end(), b, b + 4);
    }
    pages.push_back(std::move(p));
  }
  const fs::path floats = d.path() / "f.tif";
  ASSERT_TRUE(test::write_tiff(floats, pages));
  struct Case {
    const char* what;
    fs::path input;
    // A plain function pointer suffices because the lambdas in the table capture nothing.
    void (*change)(RunOptions&);
    const char* says;
  };
  const Case cases[] = {
      {"float frames", floats, [](RunOptions&) {}, "float frames"},
      {"a normalisation", npy, [](RunOptions& o) { o.normalise = Normalise::pixel; },
       "--normalise"},
      {"rebuilt frames", npy, [](RunOptions& o) { o.output.reconstruct = 2; }, "--reconstruct"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunOptions o = options_for(c.input, d.path() / "out", OutOfCore::always, 3);
    c.change(o);
    const RunReport r = run_pca(o);
    ASSERT_EQ(r.outcome.status, pca::RunStatus::option_refused);
    // The message must name the option or frame kind at fault, so a refusal for some other reason
    // does not pass.
    EXPECT_NE(r.outcome.message.find(c.says), std::string::npos) << r.outcome.message;
    EXPECT_TRUE(r.outputs.empty());
    // Where the frames fit, automatic holds them in memory.
    o.out_of_core = OutOfCore::automatic;
    EXPECT_EQ(run_pca(o).out_of_core_bands, 0u);
  }
}

}  // namespace
}  // namespace pca
