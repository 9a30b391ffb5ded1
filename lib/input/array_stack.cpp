/*
 * Opens .npy, raw, HDF5 and MATLAB v7.3 files as stacks of equally sized frames and reads a range
 * of rows from one frame at a time. open_array_stack picks an opener from the raw options or the
 * leading bytes; the opener checks shape and sample type, then builds a stack object that takes
 * over the descriptor. The .npy and raw readers land stored bytes and let settle make them the
 * held samples, while the HDF5 reader has the library deliver native ones. libhdf5 is loaded on
 * demand and used under one process-wide lock. File problems come back as FrameError values.
 */
#include "input/array_stack.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <hdf5.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "input/frame_pixels.h"

namespace pca {
namespace {

using detail::frame_error;

// ---- Plain samples: one frame after another from a byte offset (raw files, C-order .npy).

struct ReadOutcome {
  // err is an errno value, or 0. When err is 0 and got is less than was asked for, the file ended
  // first.
  uint64_t got = 0;
  int err = 0;
};

// Loops because pread may return fewer bytes than asked. It takes its own offset and leaves the
// descriptor's position alone, so reads of different frames do not disturb one another.
ReadOutcome pread_all(int fd, uint8_t* into, uint64_t n, uint64_t offset) {
  ReadOutcome out;
  while (out.got < n) {
    const ssize_t r =
        ::pread(fd, into + out.got, n - out.got, static_cast<off_t>(offset + out.got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      out.err = errno;
      return out;
    }
    if (r == 0) break;
    out.got += static_cast<uint64_t>(r);
  }
  return out;
}

uint8_t* sample_bytes_of(FrameImage& f) {
  switch (f.type) {
    case SampleType::u8:
      return f.u8.data();
    case SampleType::u16:
      return reinterpret_cast<uint8_t*>(f.u16.data());
    case SampleType::f32:
      return reinterpret_cast<uint8_t*>(f.f32.data());
    case SampleType::f64:
      return reinterpret_cast<uint8_t*>(f.f64.data());
    default:  // the frame readers make no other sample type
      break;
  }
  return nullptr;
}

// Reverses the bytes of each item in place: 12 34 56 78 with item 4 becomes 78 56 34 12. With item
// 1 nothing changes.
void swap_bytes(uint8_t* p, std::size_t count, std::size_t item) {
  for (std::size_t k = 0; k < count; ++k, p += item) std::reverse(p, p + item);
}

std::string type_word(SampleType t) {
  switch (t) {
    case SampleType::u8:
      return "uint8";
    case SampleType::u16:
      return "uint16";
    case SampleType::f32:
      return "float32";
    case SampleType::i16:
      return "int16";
    case SampleType::i32:
      return "int32";
    case SampleType::u32:
      return "uint32";
    case SampleType::f64:
      return "float64";
  }
  return "unknown";
}

// The type a frame holds samples stored as `stored` in, as the TIFF reader holds them:
// signed 16-bit ones as unsigned ones 32768 up, 32-bit integers and 64-bit floats as doubles
// (which keep every value exactly).
SampleType held_type(SampleType stored) {
  switch (stored) {
    case SampleType::i16:
      return SampleType::u16;
    case SampleType::i32:
    case SampleType::u32:
    case SampleType::f64:
      return SampleType::f64;
    default:
      return stored;
  }
}

// Where a frame's stored samples are read to: the frame's own samples when they are held at
// their stored width, else `scratch`.
uint8_t* landing(FrameImage& f, SampleType stored, std::vector<uint8_t>& scratch) {
  // int16 lands in the frame's uint16 buffer, both being 2 bytes wide. int32 and uint32 take 4
  // bytes but are held as 8-byte doubles, so they go to scratch and settle widens them. The
  // pointer is good until scratch or the frame's sample buffer is resized.
  if (sample_bytes(stored) == sample_bytes(f.type)) return sample_bytes_of(f);
  scratch.assign(f.pixel_count() * sample_bytes(stored), 0);
  return scratch.data();
}

// The stored samples at `landed` (swapped to this machine's byte order when `swap`) made
// the frame's held ones.
void settle(FrameImage& f, SampleType stored, bool swap, uint8_t* landed) {
  const std::size_t n = f.pixel_count();
  // Byte order comes first, since the conversions below read the samples as native numbers.
  if (swap) swap_bytes(landed, n, sample_bytes(stored));
  if (stored == SampleType::i16) {
    // Flipping the top bit adds 32768: stored -1 is 0xFFFF and becomes 0x7FFF = 32767, and -32768
    // becomes 0. level_offset records the shift so that the real value can be got back.
    for (uint16_t& v : f.u16) v = static_cast<uint16_t>(v ^ 0x8000u);
    f.level_offset = 32768;
  } else if (stored == SampleType::i32 || stored == SampleType::u32) {
    for (std::size_t k = 0; k < n; ++k) {
      if (stored == SampleType::i32) {
        int32_t v = 0;
        std::memcpy(&v, landed + k * 4, 4);
        f.f64[k] = v;
      } else {
        uint32_t v = 0;
        std::memcpy(&v, landed + k * 4, 4);
        f.f64[k] = v;
      }
    }
  }
}

// The shape and sample type of a stack, checked before anything is allocated.
struct StackShape {
  uint64_t frames = 0;
  uint64_t height = 0;
  uint64_t width = 0;
  SampleType type = SampleType::u8;  // as the file stores the samples
};

// Must pass before header_of, which narrows width and height to 32 bits, and before a frame is
// made. Empty shapes are refused first. The budget is for a single frame in the type it is held
// in, so an int32 frame counts as doubles, 8 bytes a pixel instead of 4.
FrameError check_shape(const StackShape& s, const std::string& name, const FrameLimits& limits) {
  if (s.frames == 0 || s.height == 0 || s.width == 0) {
    return frame_error(FrameErrorCode::corrupt, name,
                       "holds no frames (shape " + std::to_string(s.frames) + ", " +
                           std::to_string(s.height) + ", " + std::to_string(s.width) + ")");
  }
  if (s.width > UINT32_MAX || s.height > UINT32_MAX) {
    return frame_error(FrameErrorCode::too_large, name,
                       "frames of " + std::to_string(s.width) + " x " + std::to_string(s.height) +
                           " pixels are too large");
  }
  if (s.frames > limits.max_pages) {
    return frame_error(FrameErrorCode::too_large, name,
                       "more than " + std::to_string(limits.max_pages) + " frames");
  }
  return detail::check_budget(
      detail::frame_bytes(s.width, s.height, sample_bytes(held_type(s.type))), limits, name,
      "a frame");
}

// Describes the frames as the reads deliver them: type is the held one, while bits keeps the
// stored width, so int32 samples give f64 with 32 bits. The level offset matches the one settle
// sets for int16.
FrameHeader header_of(FrameKind kind, const StackShape& s, std::string layout) {
  FrameHeader h;
  h.kind = kind;
  h.width = static_cast<uint32_t>(s.width);
  h.height = static_cast<uint32_t>(s.height);
  h.type = held_type(s.type);
  h.bits = static_cast<uint16_t>(sample_bytes(s.type) * 8);
  h.level_offset = s.type == SampleType::i16 ? 32768 : 0;
  if (s.type == SampleType::i16 || s.type == SampleType::i32 || s.type == SampleType::u32) {
    h.read_as = s.type;
  }
  h.channels = 1;
  h.layout = std::move(layout);
  return h;
}

FrameError no_frame(std::size_t i, std::size_t count) {
  return FrameError{FrameErrorCode::no_such_frame,
                    "no frame " + std::to_string(i) + " of " + std::to_string(count)};
}

// The error for rows [y0, y0 + rows) of frame i that the stack does not have, or none.
FrameError check_rows(std::size_t i, std::size_t count, std::size_t y0, std::size_t rows,
                      std::size_t height) {
  if (i >= count) return no_frame(i, count);
  // y0 is compared with height first, so height - y0 cannot wrap, and rows is compared with the
  // difference because y0 + rows might overflow. With height 100, y0 = 90 and rows = 20, 20 > 10
  // is refused.
  if (rows == 0 || y0 > height || rows > height - y0) {
    return FrameError{FrameErrorCode::no_such_frame, "no rows " + std::to_string(y0) + " to " +
                                                         std::to_string(y0 + rows) + " of " +
                                                         std::to_string(height)};
  }
  return {};
}

// Serves files whose frames are stored row by row, so the rows asked for form one contiguous run
// and need one positioned read. No member changes during a read.
class PlainStack final : public ArrayStack {
 public:
  PlainStack(detail::FileDescriptor file, std::string name, StackShape shape, uint64_t offset,
             bool swap, FrameHeader header)
      : file_(std::move(file)),
        name_(std::move(name)),
        shape_(shape),
        offset_(offset),
        swap_(swap),
        header_(std::move(header)) {}

  std::size_t count() const override { return static_cast<std::size_t>(shape_.frames); }
  const std::string& name() const override { return name_; }
  const FrameHeader& header() const override { return header_; }

  FrameRead read_rows(std::size_t i, std::size_t y0, std::size_t rows) const override {
    FrameRead r;
    r.error = check_rows(i, count(), y0, rows, header_.height);
    if (r.error.failed()) return r;
    FrameImage f =
        detail::make_frame(header_.width, static_cast<uint32_t>(rows), held_type(shape_.type));
    const std::size_t item = sample_bytes(shape_.type);
    std::vector<uint8_t> scratch;
    uint8_t* into = landing(f, shape_.type, scratch);
    const uint64_t row_bytes = uint64_t{header_.width} * item;
    // The step from frame to frame uses the full height, whatever number of rows is read. For
    // uint16 frames 4 wide and 3 high at offset 128, row 1 of frame 2 starts at 128 + 2 * 24 + 8 =
    // 184.
    const uint64_t frame_bytes = row_bytes * header_.height;
    const uint64_t bytes = uint64_t{f.pixel_count()} * item;
    const ReadOutcome got =
        pread_all(file_.get(), into, bytes, offset_ + i * frame_bytes + y0 * row_bytes);
    const std::string where = name_ + " frame " + std::to_string(i);
    if (got.err != 0) {
      r.error = frame_error(FrameErrorCode::open_failed, where,
                            std::string("cannot be read: ") + std::strerror(got.err));
      return r;
    }
    // The file was found large enough when it was opened, so a short read means it has shrunk
    // since; no partly filled image is returned.
    if (got.got < bytes) {
      r.error = frame_error(FrameErrorCode::truncated, where, "the file ends inside the frame");
      return r;
    }
    settle(f, shape_.type, swap_, into);
    r.image = std::move(f);
    return r;
  }

 private:
  detail::FileDescriptor file_;
  std::string name_;
  StackShape shape_;
  uint64_t offset_ = 0;
  bool swap_ = false;
  FrameHeader header_;
};

// ---- Fortran-order .npy: sample (i, y, x) at i + N * (y + H * x), read through a mapping.

class FortranStack final : public ArrayStack {
 public:
  FortranStack(detail::FileDescriptor file, std::string name, StackShape shape, uint64_t offset,
               bool swap, FrameHeader header, void* map, std::size_t map_bytes)
      : file_(std::move(file)),
        name_(std::move(name)),
        shape_(shape),
        offset_(offset),
        swap_(swap),
        header_(std::move(header)),
        map_(map),
        map_bytes_(map_bytes) {}
  FortranStack(const FortranStack&) = delete;
  FortranStack& operator=(const FortranStack&) = delete;
  ~FortranStack() override { ::munmap(map_, map_bytes_); }

  std::size_t count() const override { return static_cast<std::size_t>(shape_.frames); }
  const std::string& name() const override { return name_; }
  const FrameHeader& header() const override { return header_; }

  FrameRead read_rows(std::size_t i, std::size_t y0, std::size_t rows) const override {
    FrameRead r;
    r.error = check_rows(i, count(), y0, rows, header_.height);
    if (r.error.failed()) return r;
    // The file may have been cut since it was mapped: reading past its end would fault.
    struct stat st {};
    // open_npy has already found this product to fit in 64 bits and inside the file, so it is not
    // checked for overflow again.
    const uint64_t needed =
        offset_ + shape_.frames * shape_.height * shape_.width * sample_bytes(shape_.type);
    if (::fstat(file_.get(), &st) != 0 || static_cast<uint64_t>(st.st_size) < needed) {
      r.error = frame_error(FrameErrorCode::truncated, name_ + " frame " + std::to_string(i),
                            "the file was cut since it was opened");
      return r;
    }
    FrameImage f =
        detail::make_frame(header_.width, static_cast<uint32_t>(rows), held_type(shape_.type));
    const std::size_t item = sample_bytes(shape_.type);
    const auto* base = static_cast<const uint8_t*>(map_) + offset_;
    std::vector<uint8_t> scratch;
    uint8_t* out = landing(f, shape_.type, scratch);
    const std::size_t N = count(), H = header_.height, W = header_.width;
    for (std::size_t y = 0; y < rows; ++y) {
      for (std::size_t x = 0; x < W; ++x) {
        // The frame index runs fastest in the file, so neighbouring pixels of a column lie N
        // samples apart and are gathered singly. With N = 10 and H = 4, frame 2, row 1, column 3
        // is sample 2 + 10 * (1 + 4 * 3) = 132. memcpy copes with a data offset that is not
        // aligned to the item.
        std::memcpy(out + (y * W + x) * item, base + (i + N * (y0 + y + H * x)) * item, item);
      }
    }
    settle(f, shape_.type, swap_, out);
    r.image = std::move(f);
    return r;
  }

 private:
  detail::FileDescriptor file_;
  std::string name_;
  StackShape shape_;
  uint64_t offset_ = 0;
  bool swap_ = false;
  FrameHeader header_;
  void* map_ = nullptr;
  std::size_t map_bytes_ = 0;
};

// Failure to stat gives 0, which the openers treat as an empty file and refuse for lack of data.
uint64_t file_size(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

// ---- .npy

struct NpyHeader {
  StackShape shape;
  bool fortran = false;
  bool swap = false;
  uint64_t data_offset = 0;
  std::string descr;
};

// The text of `key`'s value in the header's dictionary: a quoted string, True/False, or a
// parenthesised tuple.
std::optional<std::string_view> dict_value(std::string_view dict, std::string_view key) {
  // Looks for the key together with its quotes, in either style, so that the same letters inside a
  // longer word do not match. The result is a view into dict and lives no longer than that text.
  for (const char q : {'\'', '"'}) {
    std::string quoted(1, q);
    quoted += key;
    quoted += q;
    const std::size_t at = dict.find(quoted);
    if (at == std::string_view::npos) continue;
    std::size_t p = dict.find(':', at + quoted.size());
    if (p == std::string_view::npos) return std::nullopt;
    ++p;
    while (p < dict.size() && dict[p] == ' ') ++p;
    if (p >= dict.size()) return std::nullopt;
    // The first character decides how the value ends. For 'shape': (10, 480, 640) the result is
    // the text between the parentheses, and for 'fortran_order': False, it is the bare word up to
    // the comma.
    const char open = dict[p];
    if (open == '\'' || open == '"') {
      const std::size_t end = dict.find(open, p + 1);
      if (end == std::string_view::npos) return std::nullopt;
      return dict.substr(p + 1, end - p - 1);
    }
    if (open == '(') {
      const std::size_t end = dict.find(')', p);
      if (end == std::string_view::npos) return std::nullopt;
      return dict.substr(p + 1, end - p - 1);
    }
    std::size_t end = p;
    while (end < dict.size() && dict[end] != ',' && dict[end] != '}' && dict[end] != ' ') ++end;
    return dict.substr(p, end - p);
  }
  return std::nullopt;
}

std::optional<std::vector<uint64_t>> parse_tuple(std::string_view t) {
  // Spaces and commas are skipped alike, so "10, 480, 640" gives {10, 480, 640} and the trailing
  // comma of a one-element tuple "5," does no harm. An empty text gives an empty list, which the
  // caller refuses as 0-D.
  std::vector<uint64_t> dims;
  std::size_t p = 0;
  for (;;) {
    while (p < t.size() && (t[p] == ' ' || t[p] == ',')) ++p;
    if (p >= t.size()) break;
    uint64_t v = 0;
    std::size_t digits = 0;
    while (p < t.size() && t[p] >= '0' && t[p] <= '9') {
      const auto next = detail::checked_mul(v, 10);
      // The multiplication and the addition are tested separately, so a number above 2^64 - 1 is
      // refused and does not wrap to a plausible small size.
      if (!next || *next > UINT64_MAX - static_cast<uint64_t>(t[p] - '0')) return std::nullopt;
      v = *next + static_cast<uint64_t>(t[p] - '0');
      ++p;
      ++digits;
    }
    // A character that is neither a separator nor a digit, such as a minus sign, ends up here and
    // refuses the whole shape. Without this the loop would stand still on it.
    if (digits == 0) return std::nullopt;
    while (p < t.size() && t[p] == 'L') ++p;  // Python 2's long integers
    dims.push_back(v);
    if (dims.size() > 32) return std::nullopt;
  }
  return dims;
}

struct NpyParse {
  NpyHeader header;
  FrameError error;
};

NpyParse parse_npy(int fd, const std::string& name, uint64_t size) {
  NpyParse out;
  auto refuse = [&](FrameErrorCode code, const std::string& why) {
    out.error = frame_error(code, name, why);
    return out;
  };
  // Twelve bytes hold the longest preamble: six of signature, two of version and a length of two
  // or four bytes. A version 1 file needs ten of them, so fewer than twelve is not yet an error.
  std::array<uint8_t, 12> pre{};
  const ReadOutcome got = pread_all(fd, pre.data(), pre.size(), 0);
  if (got.err != 0) {
    return refuse(FrameErrorCode::open_failed,
                  std::string("cannot be read: ") + std::strerror(got.err));
  }
  if (got.got < 10) return refuse(FrameErrorCode::truncated, "the .npy header is cut short");
  const uint8_t major = pre[6];
  uint64_t length = 0;
  uint64_t start = 0;
  if (major == 1) {
    // The length is little-endian: bytes 0x76 0x00 give 118, and the data then starts at 10 + 118
    // = 128.
    length = uint64_t{pre[8]} | (uint64_t{pre[9]} << 8);
    start = 10;
  } else if (major == 2 || major == 3) {
    if (got.got < 12) return refuse(FrameErrorCode::truncated, "the .npy header is cut short");
    length = uint64_t{pre[8]} | (uint64_t{pre[9]} << 8) | (uint64_t{pre[10]} << 16) |
             (uint64_t{pre[11]} << 24);
    start = 12;
  } else {
    return refuse(FrameErrorCode::unsupported,
                  ".npy format version " + std::to_string(major) + " (taken: 1 to 3)");
  }
  // Checked before the string is allocated, so a damaged length field cannot ask for gigabytes.
  // The cap also keeps start + length from overflowing.
  if (length > (uint64_t{1} << 20)) {
    return refuse(FrameErrorCode::corrupt,
                  "declares a .npy header of " + std::to_string(length) + " bytes");
  }
  // This also guarantees that data_offset is at most size, on which the subtraction in open_npy
  // relies.
  if (start + length > size)
    return refuse(FrameErrorCode::truncated, "the .npy header is cut short");
  std::string dict(length, '\0');
  const ReadOutcome text = pread_all(fd, reinterpret_cast<uint8_t*>(dict.data()), length, start);
  if (text.err != 0 || text.got < length) {
    return refuse(FrameErrorCode::truncated, "the .npy header cannot be read");
  }
  const auto descr = dict_value(dict, "descr");
  const auto fortran = dict_value(dict, "fortran_order");
  const auto shape = dict_value(dict, "shape");
  if (!descr || !fortran || !shape) {
    return refuse(FrameErrorCode::corrupt,
                  "the .npy header lacks descr, fortran_order or shape: " + dict);
  }
  NpyHeader& h = out.header;
  h.descr = std::string(*descr);
  h.fortran = *fortran == "True";
  const auto dims = parse_tuple(*shape);
  if (!dims)
    return refuse(FrameErrorCode::corrupt,
                  "its .npy shape (" + std::string(*shape) + ") cannot be read");
  if (dims->size() != 3) {
    return refuse(FrameErrorCode::unsupported, "holds a " + std::to_string(dims->size()) +
                                                   "-D array (" + std::string(*shape) +
                                                   "); a stack is 3-D: [frames][height][width]");
  }
  const std::string_view d = *descr;
  // A descr such as "<f4" splits into the order '<' and the code "f4". '=' and '|' are handled
  // like '<', so swap is set for '>' alone, and one-byte samples take no swap at all.
  const char order = d.empty() ? '?' : d[0];
  const std::string_view code = d.size() > 1 ? d.substr(1) : d;
  const bool little = order == '<' || order == '|' || order == '=';
  if (code == "u1" && (order == '|' || order == '<' || order == '>' || order == '=')) {
    h.shape.type = SampleType::u8;
  } else if (code == "u2" && (little || order == '>')) {
    h.shape.type = SampleType::u16;
    h.swap = order == '>';
  } else if (code == "f4" && (little || order == '>')) {
    h.shape.type = SampleType::f32;
    h.swap = order == '>';
  } else if (code == "i2" && (little || order == '>')) {
    h.shape.type = SampleType::i16;
    h.swap = order == '>';
  } else if (code == "i4" && (little || order == '>')) {
    h.shape.type = SampleType::i32;
    h.swap = order == '>';
  } else if (code == "u4" && (little || order == '>')) {
    h.shape.type = SampleType::u32;
    h.swap = order == '>';
  } else if (code == "f8" && (little || order == '>')) {
    h.shape.type = SampleType::f64;
    h.swap = order == '>';
  } else {
    return refuse(FrameErrorCode::unsupported,
                  "its samples are of dtype " + std::string(d) +
                      " (taken: uint8, uint16, uint32, int16, int32, float32, float64; convert "
                      "them with astype first)");
  }
  h.shape.frames = (*dims)[0];
  h.shape.height = (*dims)[1];
  h.shape.width = (*dims)[2];
  h.data_offset = start + length;
  return out;
}

// Whether `a * b * c * d` fits in 64 bits, and its value.
std::optional<uint64_t> product(uint64_t a, uint64_t b, uint64_t c, uint64_t d) {
  auto ab = detail::checked_mul(a, b);
  if (!ab) return std::nullopt;
  auto abc = detail::checked_mul(*ab, c);
  if (!abc) return std::nullopt;
  return detail::checked_mul(*abc, d);
}

ArrayStackOpen open_npy(detail::FileDescriptor file, const std::string& name,
                        const FrameLimits& limits) {
  ArrayStackOpen out;
  const uint64_t size = file_size(file.get());
  NpyParse parsed = parse_npy(file.get(), name, size);
  if (parsed.error.failed()) {
    out.error = std::move(parsed.error);
    return out;
  }
  const NpyHeader& h = parsed.header;
  if (FrameError e = check_shape(h.shape, name, limits); e.failed()) {
    out.error = std::move(e);
    return out;
  }
  const auto data =
      product(h.shape.frames, h.shape.height, h.shape.width, sample_bytes(h.shape.type));
  // The subtraction cannot wrap because parse_npy keeps the header inside the file. Bytes left
  // over after the data are accepted, whereas a raw file must match exactly.
  if (!data || *data > size - h.data_offset) {
    out.error = frame_error(
        FrameErrorCode::truncated, name,
        "its shape (" + std::to_string(h.shape.frames) + ", " + std::to_string(h.shape.height) +
            ", " + std::to_string(h.shape.width) + ") of " + h.descr + " takes " +
            (data ? std::to_string(*data) : std::string("more than 2^64")) +
            " bytes, the file holds " + std::to_string(size - h.data_offset) + " after its header");
    return out;
  }
  const std::string layout = "NPY " + type_word(h.shape.type) + " (" + h.descr + "), " +
                             (h.fortran ? "Fortran" : "C") + " order";
  FrameHeader header = header_of(FrameKind::npy, h.shape, layout);
  if (!h.fortran) {
    out.stack = std::make_unique<PlainStack>(std::move(file), name, h.shape, h.data_offset, h.swap,
                                             std::move(header));
    return out;
  }
  // The sum is at most the file size, by the check above. A mapping has to start at a page
  // boundary of the file, so it begins at 0 and takes in the header.
  const uint64_t map_bytes = h.data_offset + *data;
  void* map = ::mmap(nullptr, map_bytes, PROT_READ, MAP_SHARED, file.get(), 0);
  if (map == MAP_FAILED) {
    // errno is saved at once, since building the message could change it.
    const int err = errno;
    out.error = frame_error(err == ENOMEM ? FrameErrorCode::too_large : FrameErrorCode::open_failed,
                            name, std::string("cannot be mapped: ") + std::strerror(err));
    return out;
  }
  out.stack = std::make_unique<FortranStack>(std::move(file), name, h.shape, h.data_offset, h.swap,
                                             std::move(header), map, map_bytes);
  return out;
}

// ---- raw

ArrayStackOpen open_raw(detail::FileDescriptor file, const std::string& name,
                        const StackFileOptions& options, const FrameLimits& limits) {
  ArrayStackOpen out;
  // A raw file has no header, so neither value can be worked out from the bytes and both are
  // required.
  if (!options.raw_shape || !options.raw_dtype) {
    out.error = frame_error(FrameErrorCode::unsupported, name,
                            "a raw file needs both its shape and its sample type");
    return out;
  }
  const RawShape& rs = *options.raw_shape;
  const RawDtype dt = *options.raw_dtype;
  StackShape s{rs.frames, rs.height, rs.width, SampleType::u8};
  bool swap = false;
  switch (dt) {
    case RawDtype::u8:
      break;
    case RawDtype::u16le:
    case RawDtype::u16be:
      s.type = SampleType::u16;
      swap = dt == RawDtype::u16be;
      break;
    case RawDtype::f32le:
    case RawDtype::f32be:
      s.type = SampleType::f32;
      swap = dt == RawDtype::f32be;
      break;
  }
  if (FrameError e = check_shape(s, name, limits); e.failed()) {
    out.error = std::move(e);
    return out;
  }
  const uint64_t size = file_size(file.get());
  const auto data = product(s.frames, s.height, s.width, sample_bytes(s.type));
  // The size must match exactly, as nothing else in a raw file could reveal a wrong shape or type.
  // Ten uint16 frames of 4 x 3 need 10 * 3 * 4 * 2 = 240 bytes; fewer are reported as truncated,
  // more as corrupt.
  if (!data || *data != size) {
    out.error = frame_error(
        !data || *data > size ? FrameErrorCode::truncated : FrameErrorCode::corrupt, name,
        "holds " + std::to_string(size) + " bytes; " + std::to_string(s.frames) + " frames of " +
            std::to_string(s.width) + " x " + std::to_string(s.height) + " " + raw_dtype_name(dt) +
            " samples take " + (data ? std::to_string(*data) : std::string("more than 2^64")));
    return out;
  }
  std::string layout = std::string("raw ") + raw_dtype_name(dt);
  out.stack = std::make_unique<PlainStack>(std::move(file), name, s, 0, swap,
                                           header_of(FrameKind::raw, s, std::move(layout)));
  return out;
}

// ---- HDF5 and MATLAB v7.3

// libhdf5 as Debian builds it is not safe for threads: every call goes under this lock.
std::mutex& hdf5_lock() {
  static std::mutex lock;
  return lock;
}

// libhdf5 is opened when the first HDF5 file is: a run that reads none (most of them) does
// not load it and the many libraries it needs (network, crypto), which took most of the
// program's start-up. Its functions are called through this table; a header macro that
// names another version of a function names that version here too.
#define PCA_H5_NAME(f) PCA_H5_NAME_OF(f)
// The # operator does not expand its argument, so the step through PCA_H5_NAME is needed to turn a
// macro name into the versioned function name before it is quoted.
#define PCA_H5_NAME_OF(f) #f
// clang-format off
#define PCA_H5_FUNCTIONS(X) \
  X(H5open) X(H5Eset_auto2) X(H5Ewalk2) X(H5Eclear2) X(H5Oget_info_by_name) \
  X(H5Dopen2) X(H5Dclose) X(H5Dget_space) X(H5Dget_type) X(H5Dread) \
  X(H5Sclose) X(H5Screate_simple) X(H5Sget_simple_extent_ndims) X(H5Sget_simple_extent_dims) \
  X(H5Sselect_hyperslab) \
  X(H5Tget_class) X(H5Tget_size) X(H5Tget_sign) X(H5Tclose) X(H5Pcreate) \
  X(H5Pclose) X(H5Pset_file_locking) X(H5Fopen) X(H5Fclose) X(H5Lvisit) \
  X(H5Lexists)
// clang-format on

struct Hdf5Library {
// NOLINTNEXTLINE(bugprone-macro-parentheses): the argument names the member declared
#define PCA_H5_MEMBER(f) decltype(&::f) f = nullptr;
  // Makes one function pointer per listed name, typed from the header's own declaration, so a
  // function added to the list is declared here and looked up in load_hdf5 without further edits.
  PCA_H5_FUNCTIONS(PCA_H5_MEMBER)
#undef PCA_H5_MEMBER
  // Where the library keeps the identifiers behind H5P_FILE_ACCESS and the native types,
  // which it sets whenever it starts, as H5open makes it (the macros do the same).
  const hid_t* file_access_id = nullptr;
  const hid_t* native_uint8_id = nullptr;
  const hid_t* native_uint16_id = nullptr;
  const hid_t* native_float_id = nullptr;
  // The identifiers are valid once the library has started, so H5open comes before the read. A
  // failed start gives H5I_INVALID_HID.
  hid_t started(const hid_t* id) const { return H5open() >= 0 ? *id : H5I_INVALID_HID; }
  hid_t file_access() const { return started(file_access_id); }
  hid_t native_uint8() const { return started(native_uint8_id); }
  hid_t native_uint16() const { return started(native_uint16_id); }
  hid_t native_float() const { return started(native_float_id); }
  std::string error;  // why it could not be opened (then the table is empty)
};

Hdf5Library load_hdf5() {
  Hdf5Library h;
  void* lib = nullptr;
  for (const char* name : {PCA_HDF5_SONAME, PCA_HDF5_PATH}) {
    lib = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (lib != nullptr) break;
  }
  if (lib == nullptr) {
    const char* why = ::dlerror();
    h.error = std::string("libhdf5 cannot be loaded: ") + (why != nullptr ? why : PCA_HDF5_SONAME);
    return h;
  }
  bool complete = true;
  const auto find = [&](auto& slot, const char* name) {
    void* at = ::dlsym(lib, name);
    if (at == nullptr) complete = false;
    // A function's address from dlsym, as POSIX has it.
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(at);
  };
#define PCA_H5_FIND(f) find(h.f, PCA_H5_NAME(f));
  PCA_H5_FUNCTIONS(PCA_H5_FIND)
#undef PCA_H5_FIND
  // A program linked with libhdf5 that names one of these variables holds the copy of it the
  // library writes to: the program's, found first, when the library the program sees is
  // this one.
  void* const seen = ::dlsym(RTLD_DEFAULT, "H5open");
  void* const scope = seen != nullptr && seen == ::dlsym(lib, "H5open") ? RTLD_DEFAULT : lib;
  const auto identifier = [&](const hid_t*& slot, const char* name) {
    slot = static_cast<const hid_t*>(::dlsym(scope, name));
    if (slot == nullptr) complete = false;
  };
  identifier(h.file_access_id, "H5P_CLS_FILE_ACCESS_ID_g");
  identifier(h.native_uint8_id, "H5T_NATIVE_UINT8_g");
  identifier(h.native_uint16_id, "H5T_NATIVE_UINT16_g");
  identifier(h.native_float_id, "H5T_NATIVE_FLOAT_g");
  // H5open is called through the table, so complete is tested first: its pointer might be null.
  if (complete && h.H5open() < 0) complete = false;
  if (!complete) {
    // A fresh table is returned so that no half-filled one escapes, and its non-empty error tells
    // callers not to use the pointers.
    Hdf5Library none;
    none.error =
        std::string("libhdf5 (") + PCA_HDF5_SONAME + ") lacks a function this reader calls";
    return none;
  }
  // Stops libhdf5 from printing its error stack by itself; hdf5_message fetches the text when it
  // is wanted.
  h.H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  return h;
}

// H5F_ACC_RDONLY without the library calls its macro makes first.
constexpr unsigned kReadOnly = 0x0000u;

// The library, opened on the first call (under hdf5_lock); its error when it cannot be.
const Hdf5Library& hdf5() {
  // Loaded once per process, and a failure is kept as well, so later files get the same error
  // without another search.
  static const Hdf5Library library = load_hdf5();
  return library;
}

// An HDF5 identifier, closed by its closer when it goes.
class Hid {
 public:
  using Closer = herr_t (*)(hid_t);
  Hid() = default;
  Hid(hid_t id, Closer close) : id_(id), close_(close) {}
  Hid(Hid&& o) noexcept : id_(std::exchange(o.id_, H5I_INVALID_HID)), close_(o.close_) {}
  Hid& operator=(Hid&& o) noexcept {
    if (this != &o) {
      // The identifier held so far is closed before the new one is taken over; assigning Hid() is
      // therefore the way to close early, as ~Hdf5Stack does.
      reset();
      id_ = std::exchange(o.id_, H5I_INVALID_HID);
      close_ = o.close_;
    }
    return *this;
  }
  Hid(const Hid&) = delete;
  Hid& operator=(const Hid&) = delete;
  // Closing calls into libhdf5, so a Hid that holds an identifier has to be destroyed under
  // hdf5_lock.
  ~Hid() { reset(); }
  hid_t get() const { return id_; }
  bool ok() const { return id_ >= 0; }

 private:
  void reset() {
    if (id_ >= 0 && close_ != nullptr) close_(id_);
    id_ = H5I_INVALID_HID;
  }
  hid_t id_ = H5I_INVALID_HID;
  Closer close_ = nullptr;
};

// The most specific message on libhdf5's error stack, or `fallback`.
std::string hdf5_message(const char* fallback) {
  std::string text;
  // Walking upward visits the innermost error first, as n = 0, and that one is kept. The text is
  // copied before H5Eclear2, because the description belongs to the error stack.
  hdf5().H5Ewalk2(
      H5E_DEFAULT, H5E_WALK_UPWARD,
      [](unsigned n, const H5E_error2_t* e, void* data) -> herr_t {
        auto* out = static_cast<std::string*>(data);
        if (n == 0 && e != nullptr && e->desc != nullptr) *out = e->desc;
        return 0;
      },
      &text);
  hdf5().H5Eclear2(H5E_DEFAULT);
  return text.empty() ? std::string(fallback) : text;
}

struct Found {
  std::vector<std::string> names;
  std::size_t visited = 0;
  bool matlab = false;
};

// H5Lvisit calls this for the links it meets; 0 means go on, and a positive value ends the search
// without an error, keeping the names found so far. Objects that cannot be examined are skipped
// and the error stack is cleared.
herr_t collect_3d(hid_t group, const char* name, const H5L_info_t* info, void* data) {
  auto* found = static_cast<Found*>(data);
  const Hdf5Library& lib = hdf5();
  if (++found->visited > 100000) return 1;  // a file of that many objects is not searched on
  // Soft and external links are passed over, so a dataset is not listed again through a soft alias
  // and no other file is opened.
  if (info == nullptr || info->type != H5L_TYPE_HARD) return 0;
  const std::string_view n(name);
  if (found->matlab && (n.starts_with("#refs#") || n.starts_with("#subsystem#"))) return 0;
  H5O_info_t object{};
  if (lib.H5Oget_info_by_name(group, name, &object, H5P_DEFAULT) < 0) {
    lib.H5Eclear2(H5E_DEFAULT);
    return 0;
  }
  if (object.type != H5O_TYPE_DATASET) return 0;
  const Hid set(lib.H5Dopen2(group, name, H5P_DEFAULT), lib.H5Dclose);
  if (!set.ok()) {
    lib.H5Eclear2(H5E_DEFAULT);
    return 0;
  }
  const Hid space(lib.H5Dget_space(set.get()), lib.H5Sclose);
  if (space.ok() && lib.H5Sget_simple_extent_ndims(space.get()) == 3) {
    found->names.push_back("/" + std::string(n));
  }
  return 0;
}

std::string sample_description(hid_t type) {
  const Hdf5Library& lib = hdf5();
  const H5T_class_t c = lib.H5Tget_class(type);
  const std::size_t bytes = lib.H5Tget_size(type);
  if (c == H5T_INTEGER) {
    return std::to_string(bytes * 8) + "-bit " +
           (lib.H5Tget_sign(type) == H5T_SGN_NONE ? "unsigned" : "signed") + " integer";
  }
  if (c == H5T_FLOAT) return std::to_string(bytes * 8) + "-bit float";
  if (c == H5T_COMPOUND) return "compound";
  if (c == H5T_STRING) return "string";
  return "class " + std::to_string(static_cast<int>(c));
}

// Reads from one open dataset under hdf5_lock, so HDF5 frames are read one at a time across the
// whole process. libhdf5 converts the samples to memory_type_, native byte order included, hence
// no landing or settle here.
class Hdf5Stack final : public ArrayStack {
 public:
  Hdf5Stack(detail::FileDescriptor file, Hid h5, Hid set, hid_t memory_type, bool matlab,
            std::string name, StackShape shape, FrameHeader header)
      : file_(std::move(file)),
        h5_(std::move(h5)),
        set_(std::move(set)),
        memory_type_(memory_type),
        matlab_(matlab),
        name_(std::move(name)),
        shape_(shape),
        header_(std::move(header)) {}
  Hdf5Stack(const Hdf5Stack&) = delete;
  Hdf5Stack& operator=(const Hdf5Stack&) = delete;
  ~Hdf5Stack() override {
    // Members are destroyed after this body, when the lock is gone. The handles are therefore
    // emptied here, the dataset before its file, and their own destructors find nothing to close.
    const std::lock_guard<std::mutex> hold(hdf5_lock());
    set_ = Hid();
    h5_ = Hid();
  }

  std::size_t count() const override { return static_cast<std::size_t>(shape_.frames); }
  const std::string& name() const override { return name_; }
  const FrameHeader& header() const override { return header_; }

  FrameRead read_rows(std::size_t i, std::size_t y0, std::size_t rows) const override {
    FrameRead r;
    r.error = check_rows(i, count(), y0, rows, header_.height);
    if (r.error.failed()) return r;
    // The stored type serves as the held one, because open_hdf5 lets through just uint8, uint16
    // and float32, which held_type leaves unchanged.
    FrameImage f = detail::make_frame(header_.width, static_cast<uint32_t>(rows), shape_.type);
    // A MATLAB array's frame comes column by column: [x][y], turned here.
    std::vector<uint8_t> turned(matlab_ ? f.pixel_count() * sample_bytes(shape_.type) : 0);
    uint8_t* into = matlab_ ? turned.data() : sample_bytes_of(f);
    // Taken after the buffers are allocated and before the two Hids are made, so those are closed
    // while it is still held.
    const std::lock_guard<std::mutex> hold(hdf5_lock());
    const Hdf5Library& lib = hdf5();
    const Hid space(lib.H5Dget_space(set_.get()), lib.H5Sclose);
    // For a MATLAB file the axes are [frame][x][y], so the row range applies to the last axis;
    // otherwise it applies to the middle one. For rows of frame 2 from row 10 on, start is {2, 0,
    // 10} in the first case and {2, 10, 0} in the second.
    const std::array<hsize_t, 3> start{static_cast<hsize_t>(i), matlab_ ? 0 : y0, matlab_ ? y0 : 0};
    const std::array<hsize_t, 3> extent{1, matlab_ ? shape_.width : rows,
                                        matlab_ ? rows : shape_.width};
    const hsize_t samples = f.pixel_count();
    const Hid memory(lib.H5Screate_simple(1, &samples, nullptr), lib.H5Sclose);
    if (!space.ok() || !memory.ok() ||
        lib.H5Sselect_hyperslab(space.get(), H5S_SELECT_SET, start.data(), nullptr, extent.data(),
                                nullptr) < 0 ||
        lib.H5Dread(set_.get(), memory_type_, memory.get(), space.get(), H5P_DEFAULT, into) < 0) {
      r.error = frame_error(FrameErrorCode::corrupt, name_ + " frame " + std::to_string(i),
                            "cannot be read: " + hdf5_message("libhdf5 failed"));
      return r;
    }
    if (matlab_) {
      const std::size_t item = sample_bytes(shape_.type);
      const std::size_t W = header_.width, H = rows;
      uint8_t* out = sample_bytes_of(f);
      for (std::size_t x = 0; x < W; ++x) {
        for (std::size_t y = 0; y < H; ++y) {
          // Sample (x, y) moves from x * H + y to y * W + x, where H is the number of rows read.
          // With W = 3 and H = 2, the one at x = 1, y = 0 goes from index 2 to index 1.
          std::memcpy(out + (y * W + x) * item, turned.data() + (x * H + y) * item, item);
        }
      }
    }
    r.image = std::move(f);
    return r;
  }

 private:
  detail::FileDescriptor file_;
  Hid h5_;
  Hid set_;
  // One of the library's built-in type identifiers, which are not the caller's to close, so it is
  // not kept in a Hid.
  hid_t memory_type_;
  bool matlab_ = false;
  std::string name_;
  StackShape shape_;
  FrameHeader header_;
};

// Such a file is HDF5 with this text at its very start, so it has to be told apart before the
// order of the axes is interpreted.
bool is_matlab_file(int fd) {
  static constexpr std::string_view kMat = "MATLAB 7.3 MAT-file";
  std::array<uint8_t, kMat.size()> head{};
  const ReadOutcome got = pread_all(fd, head.data(), head.size(), 0);
  return got.got == head.size() && std::memcmp(head.data(), kMat.data(), kMat.size()) == 0;
}

ArrayStackOpen open_hdf5(detail::FileDescriptor file, const std::string& name,
                         const std::string& dataset, const FrameLimits& limits) {
  ArrayStackOpen out;
  const bool matlab = is_matlab_file(file.get());
  // The lock is declared ahead of the Hids below, so it is released after they have closed, on the
  // error returns as well.
  const std::lock_guard<std::mutex> hold(hdf5_lock());
  const Hdf5Library& lib = hdf5();
  auto refuse = [&](FrameErrorCode code, const std::string& why) {
    out.error = frame_error(code, name, why);
    return std::move(out);
  };
  if (!lib.error.empty()) return refuse(FrameErrorCode::unsupported, lib.error);
  // libhdf5 opens files by name: the descriptor's own name keeps it to the file opened.
  const std::string own = "/proc/self/fd/" + std::to_string(file.get());
  const Hid access(lib.H5Pcreate(lib.file_access()), lib.H5Pclose);
  if (access.ok()) lib.H5Pset_file_locking(access.get(), false, true);
  Hid h5(lib.H5Fopen(own.c_str(), kReadOnly, access.ok() ? access.get() : H5P_DEFAULT),
         lib.H5Fclose);
  if (!h5.ok()) {
    return refuse(FrameErrorCode::corrupt,
                  "cannot be opened as HDF5: " + hdf5_message("libhdf5 refused it"));
  }
  std::string path = dataset;
  if (path.empty()) {
    Found found;
    found.matlab = matlab;
    // With no dataset named, the file is searched in name order, and the result is used if exactly
    // one 3-D dataset turns up. No choice is made between several; the error lists up to eight
    // names.
    lib.H5Lvisit(h5.get(), H5_INDEX_NAME, H5_ITER_INC, collect_3d, &found);
    lib.H5Eclear2(H5E_DEFAULT);
    if (found.names.empty()) {
      return refuse(FrameErrorCode::unsupported,
                    matlab ? "holds no 3-D variable" : "holds no 3-D dataset");
    }
    if (found.names.size() > 1) {
      std::string list;
      for (std::size_t k = 0; k < found.names.size() && k < 8; ++k) {
        list += (k > 0 ? ", " : "") + found.names[k];
      }
      if (found.names.size() > 8) list += ", ...";
      return refuse(FrameErrorCode::unsupported, "holds " + std::to_string(found.names.size()) +
                                                     " 3-D datasets (" + list + "): name one as " +
                                                     name + ":" + found.names.front());
    }
    path = found.names.front();
  }
  const std::string where = name + ":" + path;
  const htri_t exists = lib.H5Lexists(h5.get(), path.c_str(), H5P_DEFAULT);
  if (exists <= 0) {
    lib.H5Eclear2(H5E_DEFAULT);
    out.error = frame_error(FrameErrorCode::unsupported, name, "has no dataset " + path);
    return out;
  }
  Hid set(lib.H5Dopen2(h5.get(), path.c_str(), H5P_DEFAULT), lib.H5Dclose);
  if (!set.ok()) {
    out.error = frame_error(FrameErrorCode::unsupported, name,
                            path + " is not a dataset: " + hdf5_message("libhdf5 refused it"));
    return out;
  }
  const Hid space(lib.H5Dget_space(set.get()), lib.H5Sclose);
  // A dataspace that cannot be read gives -1 and is refused together with the wrong ranks. The
  // test has to come before the extents are fetched, because dims has room for three.
  const int rank = space.ok() ? lib.H5Sget_simple_extent_ndims(space.get()) : -1;
  if (rank != 3) {
    out.error =
        frame_error(FrameErrorCode::unsupported, where,
                    "is " + std::to_string(rank) + "-D; a stack is 3-D: [frames][height][width]" +
                        (matlab ? " (MATLAB: height x width x frames)" : ""));
    return out;
  }
  std::array<hsize_t, 3> dims{};
  lib.H5Sget_simple_extent_dims(space.get(), dims.data(), nullptr);
  const Hid type(lib.H5Dget_type(set.get()), lib.H5Tclose);
  if (!type.ok()) return refuse(FrameErrorCode::corrupt, "its sample type cannot be read");
  StackShape s;
  hid_t memory_type = lib.native_uint8();
  const H5T_class_t c = lib.H5Tget_class(type.get());
  const std::size_t bytes = lib.H5Tget_size(type.get());
  // The memory type is as wide as the stored one, so a buffer sized by s.type holds what H5Dread
  // writes. Signed integers and doubles are refused here, though .npy files may hold them.
  if (c == H5T_INTEGER && lib.H5Tget_sign(type.get()) == H5T_SGN_NONE &&
      (bytes == 1 || bytes == 2)) {
    s.type = bytes == 1 ? SampleType::u8 : SampleType::u16;
    memory_type = bytes == 1 ? lib.native_uint8() : lib.native_uint16();
  } else if (c == H5T_FLOAT && bytes == 4) {
    s.type = SampleType::f32;
    memory_type = lib.native_float();
  } else {
    out.error = frame_error(FrameErrorCode::unsupported, where,
                            "its samples are " + sample_description(type.get()) +
                                " (taken: 8- or 16-bit unsigned integers, 32-bit floats)");
    return out;
  }
  // The frame axis comes first in both layouts. A MATLAB array of 480 x 640 x 10 appears as
  // [10][640][480], which gives 10 frames of height dims[2] = 480 and width dims[1] = 640.
  s.frames = dims[0];
  // MATLAB keeps A(y, x, t) column-major: as HDF5 sees it [t][x][y].
  s.height = matlab ? dims[2] : dims[1];
  s.width = matlab ? dims[1] : dims[2];
  if (FrameError e = check_shape(s, where, limits); e.failed()) {
    out.error = std::move(e);
    return out;
  }
  std::string layout = matlab ? "MATLAB v7.3 " + path.substr(1) + ", " + type_word(s.type)
                              : "HDF5 " + path + ", " + type_word(s.type);
  out.stack = std::make_unique<Hdf5Stack>(std::move(file), std::move(h5), std::move(set),
                                          memory_type, matlab, where, s,
                                          header_of(FrameKind::hdf5, s, std::move(layout)));
  return out;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> split_dataset_path(const std::string& text) {
  struct stat st {};
  // An existing file whose own name contains ":/" wins over the split.
  if (::stat(text.c_str(), &st) == 0) return std::nullopt;
  // The first ":/" divides the text: "scan.h5:/a/b" gives the file "scan.h5" and the path "/a/b",
  // where at + 1 drops the colon and keeps the slash. Text that starts with ":/" has no file part.
  const std::size_t at = text.find(":/");
  if (at == std::string::npos || at == 0) return std::nullopt;
  std::string file = text.substr(0, at);
  // The part before the colon must be an existing regular file, so other text that happens to
  // contain ":/" comes back as nullopt.
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return std::make_pair(std::move(file), text.substr(at + 1));
}

FrameKind detect_array_kind(std::span<const uint8_t> b) {
  static constexpr uint8_t kNpy[6] = {0x93, 'N', 'U', 'M', 'P', 'Y'};
  static constexpr uint8_t kHdf5[8] = {0x89, 'H', 'D', 'F', '\r', '\n', 0x1A, '\n'};
  // The length is tested before memcmp reads, so a file shorter than a signature is simply not
  // that kind.
  if (b.size() >= 6 && std::memcmp(b.data(), kNpy, 6) == 0) return FrameKind::npy;
  // The HDF5 signature stands at 0 or after a user block of 512, 1024, ... bytes.
  for (const std::size_t at : {std::size_t{0}, std::size_t{512}, std::size_t{1024}}) {
    if (b.size() >= at + 8 && std::memcmp(b.data() + at, kHdf5, 8) == 0) return FrameKind::hdf5;
  }
  return FrameKind::unknown;
}

ArrayStackOpen open_array_stack(detail::FileDescriptor file, const std::string& name,
                                const StackFileOptions& options, const FrameLimits& limits) {
  // One raw option is enough to skip detection, so raw samples that happen to look like a
  // signature are not misread; open_raw then refuses if the other option is absent.
  if (options.raw_shape || options.raw_dtype) {
    return open_raw(std::move(file), name, options, limits);
  }
  // 1032 bytes reach the last place searched: offset 1024 plus the 8 bytes of the signature.
  std::array<uint8_t, 1032> head{};
  const ReadOutcome got = pread_all(file.get(), head.data(), head.size(), 0);
  if (got.err != 0) {
    return {nullptr, frame_error(FrameErrorCode::open_failed, name,
                                 std::string("cannot be read: ") + std::strerror(got.err))};
  }
  // The span ends at the bytes read, so the zeros after a short file's content are not searched.
  switch (detect_array_kind(std::span<const uint8_t>(head.data(), got.got))) {
    case FrameKind::npy:
      return open_npy(std::move(file), name, limits);
    case FrameKind::hdf5:
      return open_hdf5(std::move(file), name, options.dataset, limits);
    default:
      break;
  }
  return {nullptr,
          frame_error(FrameErrorCode::unknown_kind, name,
                      "is not a multi-page TIFF, .npy, HDF5 or MATLAB v7.3 file (a raw file needs "
                      "--raw-shape and --raw-dtype)")};
}

}  // namespace pca
