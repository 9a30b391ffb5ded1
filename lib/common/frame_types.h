#pragma once
// The types every part shares about frames and their analysis: the sample type, with its
// properties in one table; a region of pixels; the normalisation before the covariance.

#include <array>
#include <cstddef>
#include <cstdint>

namespace pca {

// The sample types a frame or a stack holds. A new type is one enumerator here and one row
// of kSampleTypes below. The frame readers make u8, u16 and f32; the in-memory engine also
// takes the others.
enum class SampleType : uint8_t { u8, u16, f32, i16, i32, u32, f64 };

struct SampleTypeInfo {
  SampleType type;
  const char* name;  // as the reports say it
  uint8_t bytes;     // of one sample
  bool is_signed;
  bool is_float;
};

inline constexpr std::array<SampleTypeInfo, 7> kSampleTypes{{
    {SampleType::u8, "8-bit", 1, false, false},
    {SampleType::u16, "16-bit", 2, false, false},
    {SampleType::f32, "32-bit float", 4, true, true},
    {SampleType::i16, "16-bit signed", 2, true, false},
    {SampleType::i32, "32-bit signed", 4, true, false},
    {SampleType::u32, "32-bit unsigned", 4, false, false},
    {SampleType::f64, "64-bit float", 8, true, true},
}};

// Whether `t` has a row of the table.
constexpr bool known_sample_type(SampleType t) {
  for (const SampleTypeInfo& info : kSampleTypes) {
    if (info.type == t) return true;
  }
  return false;
}

// The row of `t` (the first row for a value that is no enumerator).
constexpr const SampleTypeInfo& sample_info(SampleType t) {
  for (const SampleTypeInfo& info : kSampleTypes) {
    if (info.type == t) return info;
  }
  return kSampleTypes[0];
}

inline const char* sample_type_name(SampleType t) { return sample_info(t).name; }
constexpr std::size_t sample_bytes(SampleType t) { return sample_info(t).bytes; }

// A rectangle of pixels: columns x .. x + width - 1, rows y .. y + height - 1 (row 0 at the
// top), width and height at least 1.
struct Region {
  std::size_t x = 0;
  std::size_t y = 0;
  std::size_t width = 0;
  std::size_t height = 0;

  friend bool operator==(const Region&, const Region&) = default;
};

// none: the values as they are (the per-pixel mean removal that follows is the whole
// preprocessing); pixel: each pixel's series over the selected frames made mean-free and
// divided by its standard deviation; frame: each frame made mean-free over its pixels and
// divided by its standard deviation. Standard deviations are population ones (the sum of
// squared deviations divided by the count, not by the count - 1). A series or frame whose
// values are all equal has no variance and gives 0 everywhere, never NaN.
enum class Normalise { none, pixel, frame };

}  // namespace pca
