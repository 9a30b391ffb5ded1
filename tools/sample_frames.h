#pragma once
// A synthetic flash-thermography sequence: a plate heated by a flash and cooling, with a few
// hidden defects at different depths, for trying out and testing the PCA library.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace pca::sample {

enum class FileFormat { bmp, png, tiff };

struct SequenceOptions {
  uint32_t count = 20;
  uint32_t width = 640;
  uint32_t height = 512;
  uint64_t seed = 1;
  uint32_t depth = 8;  // 8: grey levels 0-255; 16: a 14-bit camera's counts (BMP: 8 only)
  FileFormat format = FileFormat::bmp;
};

// One hidden defect: a disc of `radius` pixels around (cx, cy), x to the right and y down from
// the top-left corner, lying `depth` (a share of the plate's thickness) below the surface.
// Its contrast reaches the surface later and more blurred (`blur`, pixels) the deeper it lies.
struct Defect {
  double cx = 0.0;
  double cy = 0.0;
  double radius = 0.0;
  double depth = 0.0;
  double reflection = 0.0;  // share of the heat the defect sends back to the surface
  double blur = 0.0;
};

// The defects of a width x height plate; the layout scales with the size.
std::vector<Defect> defect_layout(uint32_t width, uint32_t height);

// Time of frame k of count, in units of the plate's diffusion time (thickness^2 / diffusivity).
double frame_time(uint32_t k, uint32_t count);

// Makes the frames one by one; each frame's pixels depend only on the options and its index.
class SequenceGenerator {
 public:
  explicit SequenceGenerator(const SequenceOptions& options);
  // Grey values of frame k, rows top row first, width bytes per row.
  std::vector<uint8_t> frame(uint32_t k) const;
  // The same frame seen by a 14-bit camera: 64 counts per grey level of frame(k), with 2
  // counts of sensor noise instead of 0.6 grey levels; values 0 to 16383.
  std::vector<uint16_t> frame16(uint32_t k) const;
  const std::vector<Defect>& defects() const { return defects_; }
  // Excess surface temperature over the centre of defect j in frame k, in the units of the
  // sound plate's temperature rise.
  double contrast(std::size_t j, uint32_t k) const;

 private:
  struct Mask {
    uint32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // box [x0, x1) x [y0, y1)
    std::vector<float> weight;                // (x1 - x0) * (y1 - y0), row by row
  };
  std::vector<float> temperature_rise(uint32_t k) const;  // of every pixel
  SequenceOptions options_;
  std::vector<Defect> defects_;
  std::vector<float> heating_;  // uneven flash energy, around 1
  std::vector<Mask> masks_;
};

// An 8-bit BMP file with a 256-entry grey palette (entry k = k * 0x010101); `pixels` top row
// first, width bytes per row.
std::vector<uint8_t> encode_gray_bmp8(uint32_t width, uint32_t height,
                                      std::span<const uint8_t> pixels);

// "frame0000.bmp", "frame0001.bmp", ...: at least 4 digits, and as many as frame count - 1
// has, so the names sort in sequence.
std::string frame_file_name(uint32_t k, uint32_t count = 0, const char* extension = "bmp");

// Writes the whole sequence into `folder` (created when missing). Returns an empty text on
// success, otherwise what went wrong.
std::string write_sequence(const SequenceOptions& options, const std::filesystem::path& folder);

}  // namespace pca::sample
