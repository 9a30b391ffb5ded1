// Stacks kept in one file: .npy, HDF5, MATLAB v7.3 and raw files read back to the frames of
// a TIFF stack of the same samples; damaged and unsuitable files refused with their cause;
// ImageJ and OME hyperstacks refused or reduced to one channel and slice.

#include <gtest/gtest.h>
#include <hdf5.h>
#include <tiffio.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "input/array_stack.h"
#include "input/frame_source.h"
#include "input/stack_axes.h"
#include "support/bmp_builder.h"

namespace pca {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kFrames = 5, kHeight = 4, kWidth = 6;

// Sample (t, y, x) of the test stack, distinct everywhere, as a double.
double sample(SampleType type, std::size_t t, std::size_t y, std::size_t x) {
  const double v = static_cast<double>(t * 37 + y * 11 + x * 3 + (t * y * x) % 7);
  switch (type) {
    case SampleType::f32:
      return v * 0.25 - 3.0;
    case SampleType::u16:
      return v * 300.0;
    case SampleType::i16:  // -30000 .. 30600
      return v * 300.0 - 30000.0;
    case SampleType::i32:  // beyond 16 bits both ways
      return v * 1e7 - 1e9;
    case SampleType::u32:  // past the largest signed 32-bit value
      return v * 2e7 + 1e8;
    case SampleType::f64:  // thirds, which single precision would not keep
      return v / 3.0 - 7.0;
    default:
      return v;
  }
}

std::size_t item_of(SampleType t) { return sample_bytes(t); }

// The sample's bytes in host (little-endian) order, reversed when `big`.
void put_sample(std::vector<uint8_t>& out, SampleType type, double v, bool big) {
  std::array<uint8_t, 8> b{};
  const auto put = [&b](auto s) { std::memcpy(b.data(), &s, sizeof s); };
  switch (type) {
    case SampleType::u8:
      put(static_cast<uint8_t>(v));
      break;
    case SampleType::u16:
      put(static_cast<uint16_t>(v));
      break;
    case SampleType::i16:
      put(static_cast<int16_t>(v));
      break;
    case SampleType::i32:
      put(static_cast<int32_t>(v));
      break;
    case SampleType::u32:
      put(static_cast<uint32_t>(v));
      break;
    case SampleType::f64:
      put(v);
      break;
    default:
      put(static_cast<float>(v));
      break;
  }
  const std::size_t n = item_of(type);
  if (big) std::reverse(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
  out.insert(out.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
}

// The samples [t][y][x] (C order), [x][y][t] walked as Fortran's (i + N (y + H x)), or
// [t][x][y] as MATLAB stores A(y, x, t).
enum class Order { c, fortran, matlab };

std::vector<uint8_t> stack_bytes(SampleType type, Order order, bool big) {
  std::vector<uint8_t> out;
  if (order == Order::c) {
    for (std::size_t t = 0; t < kFrames; ++t)
      for (std::size_t y = 0; y < kHeight; ++y)
        for (std::size_t x = 0; x < kWidth; ++x) put_sample(out, type, sample(type, t, y, x), big);
  } else if (order == Order::fortran) {
    for (std::size_t x = 0; x < kWidth; ++x)
      for (std::size_t y = 0; y < kHeight; ++y)
        for (std::size_t t = 0; t < kFrames; ++t) put_sample(out, type, sample(type, t, y, x), big);
  } else {
    for (std::size_t t = 0; t < kFrames; ++t)
      for (std::size_t x = 0; x < kWidth; ++x)
        for (std::size_t y = 0; y < kHeight; ++y) put_sample(out, type, sample(type, t, y, x), big);
  }
  return out;
}

void write_file(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// A .npy file as numpy writes it (version 1.0, header padded to 64 bytes).
std::vector<uint8_t> npy_bytes(const std::string& descr, bool fortran, const std::string& shape,
                               const std::vector<uint8_t>& data, uint8_t version = 1) {
  std::string dict = "{'descr': '" + descr + "', 'fortran_order': " + (fortran ? "True" : "False") +
                     ", 'shape': " + shape + ", }";
  const std::size_t pre = version == 1 ? 10 : 12;
  while ((pre + dict.size() + 1) % 64 != 0) dict += ' ';
  dict += '\n';
  std::vector<uint8_t> out = {0x93, 'N', 'U', 'M', 'P', 'Y', version, 0};
  const auto n = static_cast<uint32_t>(dict.size());
  out.push_back(static_cast<uint8_t>(n & 0xFF));
  out.push_back(static_cast<uint8_t>(n >> 8));
  if (version != 1) {
    out.push_back(static_cast<uint8_t>(n >> 16));
    out.push_back(static_cast<uint8_t>(n >> 24));
  }
  out.insert(out.end(), dict.begin(), dict.end());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

std::string npy_descr(SampleType t, bool big) {
  const char order = t == SampleType::u8 ? '|' : big ? '>' : '<';
  const char kind = sample_info(t).is_float ? 'f' : sample_info(t).is_signed ? 'i' : 'u';
  return std::string(1, order) + kind + std::to_string(sample_bytes(t));
}

hid_t h5_type(SampleType t) {
  return t == SampleType::u8    ? H5T_NATIVE_UINT8
         : t == SampleType::u16 ? H5T_NATIVE_UINT16
                                : H5T_NATIVE_FLOAT;
}

struct H5Set {
  std::string path;
  std::vector<hsize_t> dims;
  hid_t type;
  std::vector<uint8_t> data;  // host order
  bool chunked = false;       // chunks of 2 frames x 2 x 3, deflated
};

// An HDF5 file of these datasets (groups made on the way); MATLAB's 512-byte header first
// when `matlab`.
void write_h5(const fs::path& path, const std::vector<H5Set>& sets, bool matlab = false) {
  const hid_t create = H5Pcreate(H5P_FILE_CREATE);
  if (matlab) H5Pset_userblock(create, 512);
  const hid_t file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, create, H5P_DEFAULT);
  H5Pclose(create);
  ASSERT_GE(file, 0);
  const hid_t links = H5Pcreate(H5P_LINK_CREATE);
  H5Pset_create_intermediate_group(links, 1);
  for (const H5Set& s : sets) {
    const hid_t space = H5Screate_simple(static_cast<int>(s.dims.size()), s.dims.data(), nullptr);
    const hid_t props = H5Pcreate(H5P_DATASET_CREATE);
    if (s.chunked) {
      const std::array<hsize_t, 3> chunk{2, 2, 3};
      H5Pset_chunk(props, 3, chunk.data());
      H5Pset_deflate(props, 4);
    }
    const hid_t set = H5Dcreate2(file, s.path.c_str(), s.type, space, links, props, H5P_DEFAULT);
    ASSERT_GE(set, 0) << s.path;
    if (!s.data.empty()) {
      ASSERT_GE(H5Dwrite(set, s.type, H5S_ALL, H5S_ALL, H5P_DEFAULT, s.data.data()), 0);
    }
    H5Dclose(set);
    H5Pclose(props);
    H5Sclose(space);
  }
  H5Pclose(links);
  H5Fclose(file);
  if (matlab) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    std::string text =
        "MATLAB 7.3 MAT-file, Platform: GLNXA64, Created on: test HDF5 schema 1.00 .";
    text.resize(116, ' ');
    f.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
}

// Grey pages of `type`, one strip each, the first with this ImageDescription.
void write_tiff(const fs::path& path, SampleType type, std::size_t pages,
                const std::function<double(std::size_t, std::size_t, std::size_t)>& value,
                const std::string& description = "") {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(tif, nullptr);
  const std::size_t item = item_of(type);
  for (std::size_t p = 0; p < pages; ++p) {
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, kWidth);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, kHeight);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, static_cast<uint16_t>(item * 8));
    TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT,
                 sample_info(type).is_float    ? SAMPLEFORMAT_IEEEFP
                 : sample_info(type).is_signed ? SAMPLEFORMAT_INT
                                               : SAMPLEFORMAT_UINT);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, kHeight);
    if (p == 0 && !description.empty()) {
      TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, description.c_str());
    }
    std::vector<uint8_t> strip;
    for (std::size_t y = 0; y < kHeight; ++y)
      for (std::size_t x = 0; x < kWidth; ++x) put_sample(strip, type, value(p, y, x), false);
    ASSERT_GE(TIFFWriteEncodedStrip(tif, 0, strip.data(), static_cast<tmsize_t>(strip.size())), 0);
    TIFFWriteDirectory(tif);
  }
  TIFFClose(tif);
}

std::vector<FrameImage> all_frames(const FrameSource& s) {
  std::vector<FrameImage> out;
  for (std::size_t i = 0; i < s.count(); ++i) {
    FrameRead r = s.read(i, Channel::blue);
    EXPECT_FALSE(r.error.failed()) << r.error.message;
    out.push_back(std::move(r.image));
  }
  return out;
}

FrameSourceOpen open(const fs::path& path, const StackFileOptions& options = {}) {
  return FrameSource::open_stack(path, options);
}

// Signed 16-bit, 32-bit integer and 64-bit float stacks are taken from .npy files alone, held
// as the TIFF reader holds them.
TEST(StackFile, every_container_reads_back_the_frames_of_a_tiff_of_them) {
  test::TempDir dir;
  for (const SampleType type : {SampleType::u8, SampleType::u16, SampleType::f32, SampleType::i16,
                                SampleType::i32, SampleType::u32, SampleType::f64}) {
    SCOPED_TRACE(sample_type_name(type));
    const bool npy_only =
        type != SampleType::u8 && type != SampleType::u16 && type != SampleType::f32;
    const fs::path tif = dir.path() / "ref.tif";
    write_tiff(tif, type, kFrames, [type](std::size_t t, std::size_t y, std::size_t x) {
      return sample(type, t, y, x);
    });
    FrameSourceOpen ref = open(tif);
    ASSERT_TRUE(ref.source) << ref.error.message;
    const std::vector<FrameImage> expected = all_frames(*ref.source);
    ASSERT_EQ(expected.size(), kFrames);
    const FrameHeader want = ref.source->header(2).header;
    for (std::size_t x = 0; x < kWidth; ++x) ASSERT_EQ(expected[4].at(x, 3), sample(type, 4, 3, x));

    const std::string shape = "(" + std::to_string(kFrames) + ", " + std::to_string(kHeight) +
                              ", " + std::to_string(kWidth) + ")";
    const hid_t ht = h5_type(type);
    const std::vector<hsize_t> dims{kFrames, kHeight, kWidth};
    const std::vector<uint8_t> c_order = stack_bytes(type, Order::c, false);
    const bool one_byte = type == SampleType::u8;
    const RawDtype le = one_byte                  ? RawDtype::u8
                        : type == SampleType::u16 ? RawDtype::u16le
                                                  : RawDtype::f32le;
    const RawDtype be = one_byte                  ? RawDtype::u8
                        : type == SampleType::u16 ? RawDtype::u16be
                                                  : RawDtype::f32be;

    struct Case {
      const char* what;
      std::string file;  // in dir
      std::function<void(const fs::path&)> make;
      StackFileOptions options;
      FrameKind kind;
    };
    const StackFileOptions none;
    StackFileOptions raw_le, raw_be, named;
    raw_le.raw_shape = raw_be.raw_shape = RawShape{kFrames, kHeight, kWidth};
    raw_le.raw_dtype = le;
    raw_be.raw_dtype = be;
    named.dataset = "/group/frames";
    const std::vector<Case> cases = {
        {"npy C order", "c.npy",
         [&](const fs::path& p) {
           write_file(p, npy_bytes(npy_descr(type, false), false, shape, c_order));
         },
         none, FrameKind::npy},
        {"npy version 2", "v2.npy",
         [&](const fs::path& p) {
           write_file(p, npy_bytes(npy_descr(type, false), false, shape, c_order, 2));
         },
         none, FrameKind::npy},
        {"npy Fortran order", "f.npy",
         [&](const fs::path& p) {
           write_file(p, npy_bytes(npy_descr(type, false), true, shape,
                                   stack_bytes(type, Order::fortran, false)));
         },
         none, FrameKind::npy},
        {"npy big-endian", "b.npy",
         [&](const fs::path& p) {
           write_file(p, npy_bytes(npy_descr(type, true), false, shape,
                                   stack_bytes(type, Order::c, true)));
         },
         none, FrameKind::npy},
        {"npy big-endian Fortran", "bf.npy",
         [&](const fs::path& p) {
           write_file(p, npy_bytes(npy_descr(type, true), true, shape,
                                   stack_bytes(type, Order::fortran, true)));
         },
         none, FrameKind::npy},
        {"raw little-endian", "le.raw", [&](const fs::path& p) { write_file(p, c_order); }, raw_le,
         FrameKind::raw},
        {"raw big-endian", "be.raw",
         [&](const fs::path& p) { write_file(p, stack_bytes(type, Order::c, true)); }, raw_be,
         FrameKind::raw},
        {"HDF5, its only 3-D dataset", "one.h5",
         [&](const fs::path& p) {
           write_h5(p, {{"/a/b/frames", dims, ht, c_order},
                        {"/notes", {3}, H5T_NATIVE_UINT8, {1, 2, 3}},
                        {"/image", {kHeight, kWidth}, ht, {}}});
         },
         none, FrameKind::hdf5},
        {"HDF5, a named dataset, chunked and deflated", "named.h5",
         [&](const fs::path& p) {
           write_h5(p, {{"/group/frames", dims, ht, c_order, true}, {"/other", dims, ht, {}}});
         },
         named, FrameKind::hdf5},
        {"MATLAB v7.3", "v.mat",
         [&](const fs::path& p) {
           write_h5(
               p,
               {{"/stack", {kFrames, kWidth, kHeight}, ht, stack_bytes(type, Order::matlab, false)},
                {"/#refs#/a", {kFrames, kWidth, kHeight}, ht, {}}},
               true);
         },
         none, FrameKind::hdf5},
    };
    for (const Case& c : cases) {
      if (npy_only && c.kind != FrameKind::npy) continue;
      SCOPED_TRACE(c.what);
      const fs::path path = dir.path() / c.file;
      c.make(path);
      FrameSourceOpen s = open(path, c.options);
      ASSERT_TRUE(s.source) << s.error.message;
      EXPECT_TRUE(s.source->is_stack());
      EXPECT_EQ(s.source->kind(), c.kind);
      ASSERT_EQ(s.source->count(), kFrames);
      const FrameHeaderRead h = s.source->header(2);
      EXPECT_EQ(h.header.width, kWidth);
      EXPECT_EQ(h.header.height, kHeight);
      EXPECT_EQ(h.header.type, want.type);
      EXPECT_EQ(h.header.bits, want.bits);
      EXPECT_EQ(h.header.level_offset, want.level_offset);
      EXPECT_EQ(h.header.read_as, want.read_as);
      // "FILE frame 3", or "FILE:/dataset frame 3".
      const std::string name = s.source->frame_name(3);
      EXPECT_EQ(name.rfind(path.string(), 0), 0u) << name;
      EXPECT_TRUE(name.ends_with(" frame 3")) << name;
      EXPECT_EQ(name.find(":/") != std::string::npos, c.kind == FrameKind::hdf5) << name;
      EXPECT_EQ(all_frames(*s.source), expected);
      // A band of rows alone, as the out-of-core passes read it.
      for (std::size_t i = 0; i < kFrames; ++i) {
        const FrameRead band = s.source->read_rows(i, 1, 2, Channel::blue);
        ASSERT_FALSE(band.error.failed()) << band.error.message;
        EXPECT_EQ(band.image, crop_rows(expected[i], 1, 2)) << "frame " << i;
      }
      EXPECT_EQ(s.source->read(kFrames, Channel::blue).error.code, FrameErrorCode::no_such_frame);
    }
  }
}

TEST(StackFile, bad_files_are_refused_naming_the_file_and_the_cause) {
  test::TempDir dir;
  const std::vector<uint8_t> data = stack_bytes(SampleType::u16, Order::c, false);
  const std::string shape = "(5, 4, 6)";
  const std::vector<hsize_t> dims{kFrames, kHeight, kWidth};
  StackFileOptions raw;
  raw.raw_shape = RawShape{kFrames, kHeight, kWidth + 1};
  raw.raw_dtype = RawDtype::u16le;
  StackFileOptions huge = raw;
  huge.raw_shape = RawShape{uint64_t{1} << 40, uint64_t{1} << 20, uint64_t{1} << 20};
  StackFileOptions missing;
  missing.dataset = "/nowhere";
  StackFileOptions channel;
  channel.channel = 1;
  const StackFileOptions none;
  std::vector<uint8_t> cut_h5;
  struct Case {
    const char* what;
    std::function<std::vector<uint8_t>()> bytes;  // written as the file, unless empty
    std::function<void(const fs::path&)> make;    // or made by this
    StackFileOptions options;
    FrameErrorCode code;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"npy data cut short",
       [&] {
         auto b = npy_bytes("<u2", false, shape, data);
         b.resize(b.size() - 10);
         return b;
       },
       nullptr, none, FrameErrorCode::truncated, "takes 240 bytes, the file holds 230"},
      {"npy of 4 axes", [&] { return npy_bytes("<u2", false, "(1, 5, 4, 6)", data); }, nullptr,
       none, FrameErrorCode::unsupported, "4-D array"},
      {"npy of 2 axes", [&] { return npy_bytes("<u2", false, "(20, 6)", data); }, nullptr, none,
       FrameErrorCode::unsupported, "2-D array"},
      {"npy of signed bytes", [&] { return npy_bytes("|i1", false, shape, data); }, nullptr, none,
       FrameErrorCode::unsupported, "dtype |i1"},
      {"npy of 64-bit integers", [&] { return npy_bytes("<i8", false, shape, data); }, nullptr,
       none, FrameErrorCode::unsupported, "dtype <i8"},
      {"npy of half floats", [&] { return npy_bytes("<f2", false, shape, data); }, nullptr, none,
       FrameErrorCode::unsupported, "dtype <f2"},
      {"npy of a structured dtype", [&] { return npy_bytes("[('a', '<u2')]", false, shape, data); },
       nullptr, none, FrameErrorCode::unsupported, "dtype"},
      {"npy of an empty axis", [&] { return npy_bytes("<u2", false, "(0, 4, 6)", {}); }, nullptr,
       none, FrameErrorCode::corrupt, "holds no frames"},
      {"npy of a shape past 2^64",
       [&] { return npy_bytes("<u2", false, "(4294967296, 4294967296, 6)", data); }, nullptr, none,
       FrameErrorCode::too_large, ""},
      {"npy of an unknown version", [&] { return npy_bytes("<u2", false, shape, data, 9); },
       nullptr, none, FrameErrorCode::unsupported, "version 9"},
      {"npy header cut short",
       [&] {
         auto b = npy_bytes("<u2", false, shape, data);
         b.resize(30);
         return b;
       },
       nullptr, none, FrameErrorCode::truncated, "header"},
      {"raw of another size", [&] { return data; }, nullptr, raw, FrameErrorCode::truncated,
       "holds 240 bytes; 5 frames of 7 x 4 u16le samples take 280"},
      {"raw of an impossible shape", [&] { return data; }, nullptr, huge, FrameErrorCode::too_large,
       ""},
      {"HDF5 without a 3-D dataset", nullptr,
       [&](const fs::path& p) {
         write_h5(p, {{"/image", {kHeight, kWidth}, H5T_NATIVE_UINT16, {}}});
       },
       none, FrameErrorCode::unsupported, "holds no 3-D dataset"},
      {"HDF5 of two 3-D datasets", nullptr,
       [&](const fs::path& p) {
         write_h5(p, {{"/x", dims, H5T_NATIVE_UINT16, {}}, {"/y", dims, H5T_NATIVE_UINT16, {}}});
       },
       none, FrameErrorCode::unsupported, "holds 2 3-D datasets (/x, /y): name one as"},
      {"HDF5 without the named dataset", nullptr,
       [&](const fs::path& p) {
         write_h5(p, {{"/x", dims, H5T_NATIVE_UINT16, {}}});
       },
       missing, FrameErrorCode::unsupported, "has no dataset /nowhere"},
      {"HDF5 of signed samples", nullptr,
       [&](const fs::path& p) {
         write_h5(p, {{"/x", dims, H5T_NATIVE_INT16, {}}});
       },
       none, FrameErrorCode::unsupported, "16-bit signed integer"},
      {"HDF5 of a 4-D dataset named", nullptr,
       [&](const fs::path& p) {
         write_h5(p, {{"/nowhere", {1, 5, 4, 6}, H5T_NATIVE_UINT16, {}}});
       },
       missing, FrameErrorCode::unsupported, "is 4-D"},
      {"HDF5 cut in half", nullptr,
       [&](const fs::path& p) {
         write_h5(p, {{"/x", dims, H5T_NATIVE_UINT16, data}});
         fs::resize_file(p, fs::file_size(p) / 2);
       },
       none, FrameErrorCode::corrupt, "cannot be opened as HDF5"},
      {"a channel of an array", [&] { return npy_bytes("<u2", false, shape, data); }, nullptr,
       channel, FrameErrorCode::unsupported, "holds one channel"},
      {"a text file",
       [] {
         return std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o'};
       },
       nullptr, none, FrameErrorCode::unknown_kind,
       "is not a multi-page TIFF, .npy, HDF5 or MATLAB v7.3 file"},
  };
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path path = dir.path() / ("bad" + std::to_string(k++));
    if (c.make) {
      c.make(path);
    } else {
      write_file(path, c.bytes());
    }
    FrameSourceOpen s = open(path, c.options);
    EXPECT_FALSE(s.source);
    EXPECT_EQ(s.error.code, c.code) << s.error.message;
    EXPECT_EQ(s.error.message.rfind(path.string(), 0), 0u) << s.error.message;
    EXPECT_NE(s.error.message.find(c.says), std::string::npos) << s.error.message;
  }
}

TEST(StackFile, a_file_cut_after_it_was_opened_fails_its_frames_without_faulting) {
  test::TempDir dir;
  const std::string shape = "(5, 4, 6)";
  for (const bool fortran : {false, true}) {
    SCOPED_TRACE(fortran ? "Fortran" : "C");
    const fs::path path = dir.path() / "cut.npy";
    write_file(path,
               npy_bytes("<u2", fortran, shape,
                         stack_bytes(SampleType::u16, fortran ? Order::fortran : Order::c, false)));
    FrameSourceOpen s = open(path);
    ASSERT_TRUE(s.source) << s.error.message;
    fs::resize_file(path, 100);
    const FrameRead r = s.source->read(4, Channel::blue);
    EXPECT_EQ(r.error.code, FrameErrorCode::truncated) << r.error.message;
  }
}

// The pages of a hyperstack: page p holds the value p everywhere.
void write_hyperstack(const fs::path& path, std::size_t pages, const std::string& description) {
  write_tiff(
      path, SampleType::u8, pages,
      [](std::size_t p, std::size_t, std::size_t) { return static_cast<double>(p); }, description);
}

std::vector<double> page_values(const FrameSource& s) {
  std::vector<double> v;
  for (const FrameImage& f : all_frames(s)) v.push_back(f.at(0, 0));
  return v;
}

TEST(StackFile, hyperstacks_are_refused_naming_their_axes_or_reduced_to_the_chosen_plane) {
  test::TempDir dir;
  const std::string imagej2c = "ImageJ=1.54f\nimages=6\nchannels=2\nframes=3\nhyperstack=true\n";
  const std::string imagej2z = "ImageJ=1.54f\nimages=6\nslices=2\nframes=3\nhyperstack=true\n";
  const std::string imagej_cz = "ImageJ=1.54f\nimages=12\nchannels=2\nslices=2\nframes=3\n";
  const std::string plain = "ImageJ=1.54f\nimages=6\nslices=6\nloop=false\n";
  const auto ome = [](const char* order, int c, int z, int t) {
    return std::string(
               "<?xml version=\"1.0\"?><OME xmlns=\"http://www.openmicroscopy.org/"
               "Schemas/OME/2016-06\"><Image ID=\"Image:0\"><Pixels DimensionOrder=\"") +
           order + "\" ID=\"Pixels:0\" SizeC=\"" + std::to_string(c) + "\" SizeT=\"" +
           std::to_string(t) + "\" SizeX=\"6\" SizeY=\"4\" SizeZ=\"" + std::to_string(z) +
           "\" Type=\"uint8\"><Channel ID=\"Channel:0:0\"/></Pixels></Image></OME>";
  };
  const auto pick = [](std::optional<uint32_t> c, std::optional<uint32_t> z) {
    StackFileOptions o;
    o.channel = c;
    o.slice = z;
    return o;
  };
  const StackFileOptions none;
  struct Case {
    const char* what;
    std::string description;
    std::size_t pages;
    StackFileOptions options;
    std::vector<double> pages_read;  // empty: refused
    const char* says;
  };
  const std::vector<Case> cases = {
      {"ImageJ channels, none chosen",
       imagej2c,
       6,
       none,
       {},
       "is an ImageJ hyperstack of 2 channels x 1 z-slices x 3 frames; frames are its time "
       "axis: choose one with --stack-channel N (0 to 1)"},
      {"ImageJ channel 1", imagej2c, 6, pick(1, {}), {1, 3, 5}, ""},
      {"ImageJ channel 0", imagej2c, 6, pick(0, {}), {0, 2, 4}, ""},
      {"ImageJ channel past the last",
       imagej2c,
       6,
       pick(2, {}),
       {},
       "--stack-channel 2 is past its 2 channels"},
      {"ImageJ slices, none chosen", imagej2z, 6, none, {}, "--slice N (0 to 1)"},
      {"ImageJ slice 1", imagej2z, 6, pick({}, 1), {1, 3, 5}, ""},
      {"ImageJ channels and slices, only one chosen",
       imagej_cz,
       12,
       pick(1, {}),
       {},
       "choose one with --slice N (0 to 1)"},
      {"ImageJ channel 1, slice 1", imagej_cz, 12, pick(1, 1), {3, 7, 11}, ""},
      {"ImageJ axes past its pages", imagej2c, 5, none, {}, "= 6 images, but it holds 5 pages"},
      {"a plain ImageJ stack: every page a frame", plain, 6, none, {0, 1, 2, 3, 4, 5}, ""},
      {"no description: every page a frame", "", 4, none, {0, 1, 2, 3}, ""},
      {"no axes, a channel past the only one", "", 4, pick(1, {}), {}, "past its 1 channel "},
      {"OME XYCZT, channel 1", ome("XYCZT", 2, 1, 3), 6, pick(1, {}), {1, 3, 5}, ""},
      {"OME XYTCZ, channel 1", ome("XYTCZ", 2, 1, 3), 6, pick(1, {}), {3, 4, 5}, ""},
      {"OME XYZTC, slice 1 of channel 1", ome("XYZTC", 2, 2, 3), 12, pick(1, 1), {7, 9, 11}, ""},
      {"OME channels, none chosen",
       ome("XYZCT", 3, 1, 2),
       6,
       none,
       {},
       "is an OME hyperstack of 3 channels x 1 z-slices x 2 frames"},
      {"OME axes that do not fit", ome("XYZCT", 2, 2, 2), 6, none, {}, "but it holds 6 pages"},
      {"OME of an unreadable order", ome("XYQ", 1, 1, 3), 3, none, {}, "cannot be read"},
  };
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path path = dir.path() / ("h" + std::to_string(k++) + ".tif");
    write_hyperstack(path, c.pages, c.description);
    FrameSourceOpen s = open(path, c.options);
    if (c.pages_read.empty()) {
      ASSERT_FALSE(s.source);
      EXPECT_EQ(s.error.message.rfind(path.string(), 0), 0u) << s.error.message;
      EXPECT_NE(s.error.message.find(c.says), std::string::npos) << s.error.message;
      continue;
    }
    ASSERT_TRUE(s.source) << s.error.message;
    EXPECT_EQ(page_values(*s.source), c.pages_read);
    // Frames are named after the pages they are.
    EXPECT_EQ(s.source->frame_name(1),
              path.string() + " page " + std::to_string(static_cast<int>(c.pages_read[1])));
  }
}

TEST(StackFile, a_dataset_path_is_split_from_its_file_only_when_no_file_has_the_whole_name) {
  test::TempDir dir;
  const fs::path h5 = dir.path() / "s.h5";
  write_file(h5, {1});
  const auto split = split_dataset_path(h5.string() + ":/g/data");
  ASSERT_TRUE(split);
  EXPECT_EQ(split->first, h5.string());
  EXPECT_EQ(split->second, "/g/data");
  EXPECT_FALSE(split_dataset_path(h5.string()));
  EXPECT_FALSE(split_dataset_path((dir.path() / "none.h5").string() + ":/g"));
  // A folder named "d:" holding "x" is that folder's file, not a dataset.
  fs::create_directories(dir.path() / "d:");
  write_file(dir.path() / "d:" / "x", {1});
  EXPECT_FALSE(split_dataset_path((dir.path() / "d:").string() + "/x"));
}

}  // namespace
}  // namespace pca
