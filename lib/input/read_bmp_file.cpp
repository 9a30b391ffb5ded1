#include "input/read_bmp_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "common/byte_io.h"
#include "input/picture_to_intensity_graph_gray_scale.h"

namespace pca {
namespace {

// Sizes of 2^31 bytes and more cannot be held, as on the 32-bit platform this reader serves.
constexpr uint64_t kHoldLimit = uint64_t{1} << 31;
// Files up to this size are read whole, with one read; larger ones piece by piece.
constexpr uint64_t kWholeFileLimit = uint64_t{256} << 20;
constexpr std::size_t kHeadersSize = 54;
constexpr const char* kReadBMPFileDataSource = "Read BMP File Data";
constexpr const char* kReadBMPFileSource = "Read BMP File";

// Where the parser's bytes come from: a file held in memory, or an open file read at
// positions. A view returns what exists of [at, at + n); a shorter view means the data
// ended first (or, for a file, a read failed: then `shortfall_code` says so).
class ByteSource {
 public:
  explicit ByteSource(std::span<const uint8_t> bytes) : bytes_(bytes), size_(bytes.size()) {}
  ByteSource(int fd, uint64_t size) : fd_(fd), size_(size) {}

  uint64_t size() const { return size_; }
  int32_t shortfall_code() const { return shortfall_code_; }
  void set_shortfall_code(int32_t code) { shortfall_code_ = code; }

  // n stays below kHoldLimit: callers check their sizes first.
  std::span<const uint8_t> view(uint64_t at, uint64_t n) {
    if (at >= size_ || n == 0) return {};
    const auto len = static_cast<std::size_t>(std::min(n, size_ - at));
    if (fd_ < 0) return bytes_.subspan(static_cast<std::size_t>(at), len);
    scratch_.resize(len);
    std::size_t got = 0;
    while (got < len) {
      const ssize_t r =
          ::pread(fd_, scratch_.data() + got, len - got, static_cast<off_t>(at + got));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) shortfall_code_ = error_code::kFileIO;
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    return std::span<const uint8_t>(scratch_.data(), got);
  }

 private:
  std::span<const uint8_t> bytes_;
  int fd_ = -1;
  uint64_t size_ = 0;
  int32_t shortfall_code_ = error_code::kEndOfFile;
  std::vector<uint8_t> scratch_;
};

// Reads of one call: the first file error stands and every later read is skipped.
class Reader {
 public:
  explicit Reader(ByteSource& source) : source_(source) {}

  std::span<const uint8_t> read(uint64_t at, uint64_t n) {
    if (error_.status) return {};
    const std::span<const uint8_t> got = source_.view(at, n);
    if (got.size() < n) error_ = make_error(source_.shortfall_code(), kReadBMPFileDataSource);
    return got;
  }
  void fail(ErrorCluster e) {
    if (!error_.status) error_ = std::move(e);
  }
  const ErrorCluster& error() const { return error_; }
  uint64_t size() const { return source_.size(); }

 private:
  ByteSource& source_;
  ErrorCluster error_;
};

struct HeaderInfo {
  BitmapInfo bitmap_info;
  uint32_t offset_to_data = 0;
  bool header_ok = false;
  std::vector<Color> colors;
};

bool valid_depth(uint32_t depth) {
  return depth == 1 || depth == 4 || depth == 8 || depth == 24 || depth == 32;
}

// Bytes of one row of a record's `image`; nothing for a depth without a row layout.
std::optional<uint64_t> record_row_bytes(uint32_t depth, uint32_t width) {
  const uint64_t w = width;
  switch (depth) {
    case 1:
    case 4:
    case 8:
      return 2 * ((w * depth + 15) / 16);  // whole 16-bit words
    case 24:
      return 3 * w;
    case 32:
      return 4 * w;
    default:
      return std::nullopt;
  }
}

// The 54 bytes of the two headers, the four checks and the colour table.
HeaderInfo ReadBMPHeaderInfo(Reader& reader) {
  std::array<uint8_t, kHeadersSize> h{};
  const std::span<const uint8_t> got = reader.read(0, kHeadersSize);
  std::copy(got.begin(), got.end(), h.begin());
  const std::span<const uint8_t> hs(h);

  HeaderInfo info;
  const uint32_t header_size = detail::read_u32le(hs, 14);
  const uint32_t compression = detail::read_u32le(hs, 30);
  info.offset_to_data = detail::read_u32le(hs, 10);
  info.bitmap_info.width = detail::read_u32le(hs, 18);
  info.bitmap_info.height = detail::read_u32le(hs, 22);
  info.bitmap_info.bit_depth = detail::read_u16le(hs, 28);
  const uint32_t depth = info.bitmap_info.bit_depth;

  const bool file_type_wrong = h[0] != 0x42 || h[1] != 0x4D;
  const bool bitmap_header_wrong_size = header_size != 40;
  const bool bitmap_is_compressed = compression != 0;
  const bool bitmap_depth_is_wrong = !valid_depth(depth);
  info.header_ok = !(file_type_wrong || bitmap_header_wrong_size || bitmap_is_compressed ||
                     bitmap_depth_is_wrong);
  info.bitmap_info.padded_width = CalcLongWordPaddedWidth(info.bitmap_info.width, depth);

  // Always 2^depth entries from right after the info header, whatever the header's colour
  // counts say. Depths above 8 have no table: 2^depth entries could never be held.
  if (depth <= 8) {
    const std::size_t entries = std::size_t{1} << depth;
    info.colors.assign(entries, 0);
    const std::span<const uint8_t> table = reader.read(14 + uint64_t{header_size}, 4 * entries);
    for (std::size_t i = 0; i < entries; ++i) {
      std::array<uint8_t, 4> e{};  // blue, green, red, reserved
      for (std::size_t k = 0; k < 4 && 4 * i + k < table.size(); ++k) e[k] = table[4 * i + k];
      info.colors[i] = (Color{e[3]} << 24) | (Color{e[2]} << 16) | (Color{e[1]} << 8) | e[0];
    }
  }
  return info;
}

// File rows (bottom row first, each `padded width` long) to record rows (top row first,
// in the record's layout). Bytes beyond `data` stay 0.
std::vector<uint8_t> FlipAndPadForPictureControl(std::span<const uint8_t> data,
                                                 const BitmapInfo& info, std::size_t row_bytes) {
  const std::size_t height = info.height;
  const auto padded = static_cast<std::size_t>(info.padded_width);
  std::vector<uint8_t> image(height * row_bytes, 0);
  // Rows of no bytes: nothing to copy, however many rows the header declares.
  if (row_bytes == 0 || padded == 0) return image;
  for (std::size_t r = 0; r < height; ++r) {
    const std::size_t from = (height - 1 - r) * padded;
    if (from >= data.size()) continue;
    const std::size_t n = std::min({row_bytes, padded, data.size() - from});
    const uint8_t* src = data.data() + from;
    uint8_t* dst = image.data() + r * row_bytes;
    if (info.bit_depth == 24 || info.bit_depth == 32) {
      // Each pixel's bytes are reversed: blue, green, red (, fourth) become (fourth,) red,
      // green, blue.
      const std::size_t px = info.bit_depth / 8;
      const std::size_t whole = n / px * px;
      for (std::size_t q = 0; q < whole; q += px) {
        for (std::size_t k = 0; k < px; ++k) dst[q + px - 1 - k] = src[q + k];
      }
      for (std::size_t k = 0; whole + k < n; ++k) dst[whole + px - 1 - k] = src[whole + k];
    } else {
      std::memcpy(dst, src, n);
    }
  }
  return image;
}

ErrorCluster header_rejected() {
  return make_error(error_code::kHeaderRejected, kReadBMPHeaderInfoSource);
}

// Takes the stored rows in place of the record's copy of them; returns false to have the
// copy made after all.
using RowsSink = std::function<bool(const ImageData&, const detail::StoredRows&)>;

ReadBMPFileResult parse_bmp(ByteSource& source, bool read_pixels, const RowsSink* sink = nullptr) {
  Reader reader(source);
  HeaderInfo header = ReadBMPHeaderInfo(reader);
  const BitmapInfo& info = header.bitmap_info;
  ReadBMPFileResult result;

  // Sizes that cannot be held: nothing is allocated and the record stays empty.
  const std::optional<uint64_t> pixel_bytes = detail::checked_mul(info.height, info.padded_width);
  const std::optional<uint64_t> rendering =
      detail::checked_mul(uint64_t{3} * info.width, info.height);
  if (!pixel_bytes || *pixel_bytes >= kHoldLimit || !rendering || *rendering >= kHoldLimit) {
    result.error_out = header.header_ok ? make_error(error_code::kMemoryFull, kReadBMPFileSource)
                                        : header_rejected();
    return result;
  }

  ImageData& rec = result.image_data;
  rec.image_depth = info.bit_depth;
  rec.colors = std::move(header.colors);
  rec.Rectangle = ImageRect{0, 0, detail::low16(info.width), detail::low16(info.height)};
  const std::optional<uint64_t> row_bytes = record_row_bytes(info.bit_depth, info.width);

  if (!header.header_ok) {
    // The pixel rows are not read; a depth with a row layout keeps all-zero pixels.
    if (read_pixels && row_bytes)
      rec.image.assign(static_cast<std::size_t>(info.height * *row_bytes), 0);
    result.error_out = header_rejected();
    return result;
  }

  if (read_pixels) {
    const std::span<const uint8_t> data = reader.read(header.offset_to_data, *pixel_bytes);
    const detail::StoredRows rows{data, info.height, static_cast<std::size_t>(info.padded_width),
                                  static_cast<std::size_t>(*row_bytes)};
    if (sink == nullptr || !(*sink)(rec, rows)) {
      rec.image = FlipAndPadForPictureControl(data, info, static_cast<std::size_t>(*row_bytes));
    }
  } else if (*pixel_bytes > 0 && uint64_t{header.offset_to_data} + *pixel_bytes > reader.size()) {
    // The rows are not read, but a pixel area that the file cannot fill is known from the
    // file's size and reported as the full read would report it.
    reader.fail(make_error(error_code::kEndOfFile, kReadBMPFileDataSource));
  }
  result.error_out = reader.error();
  return result;
}

// An open file descriptor, closed on every path.
class FileHandle {
 public:
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileHandle(FileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  FileHandle& operator=(FileHandle&&) = delete;
  int get() const { return fd_; }
  bool close() {
    const int fd = std::exchange(fd_, -1);
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int fd_;
};

struct OpenedFile {
  std::optional<FileHandle> handle;
  uint64_t size = 0;
  ErrorCluster error;
};

// Opens for reading only. Anything but a regular file (a folder, a pipe) cannot be read as
// a frame; the open does not block on a pipe.
OpenedFile ReadBMPFileData_open(const std::filesystem::path& path) {
  OpenedFile f;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    f.error = make_error(file_error_code(errno), kReadBMPFileDataSource);
    return f;
  }
  f.handle.emplace(fd);
  return f;
}

// The size of an open regular file; anything else is an error.
ErrorCluster ReadBMPFileData_size(int fd, uint64_t& size) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    return make_error(error_code::kFileIO, kReadBMPFileDataSource);
  }
  size = static_cast<uint64_t>(st.st_size);
  return {};
}

// The whole file with one read into `bytes`; returns how many bytes came, fewer when a read
// fails or ends early.
std::size_t ReadBMPFileData_into(int fd, std::span<uint8_t> bytes, bool& failed) {
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t r = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) failed = true;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

// The whole file with one read; a read that fails or ends early leaves a shorter buffer.
std::vector<uint8_t> ReadBMPFileData_whole(int fd, uint64_t size, bool& failed) {
  std::vector<uint8_t> bytes(static_cast<std::size_t>(size));
  bytes.resize(ReadBMPFileData_into(fd, bytes, failed));
  return bytes;
}

// Reads an open file from its start; the descriptor stays open.
ReadBMPFileResult read_open_file(int fd, const std::filesystem::path& path, bool read_pixels,
                                 detail::PageBuffer<uint8_t>* scratch = nullptr,
                                 const RowsSink* sink = nullptr) {
  ReadBMPFileResult result;
  OpenedFile f;
  f.error = ReadBMPFileData_size(fd, f.size);
  if (f.error.status) {
    result.error_out = std::move(f.error);
    result.path = path;
    return result;
  }
  if (read_pixels && f.size <= kWholeFileLimit && scratch != nullptr) {
    const auto size = static_cast<std::size_t>(f.size);
    if (scratch->cols() < size || scratch->rows() != 1) {
      *scratch = detail::PageBuffer<uint8_t>{};
      *scratch = detail::PageBuffer<uint8_t>(1, size);
    }
    bool failed = false;
    const std::size_t got = ReadBMPFileData_into(fd, scratch->row_span(0).first(size), failed);
    ByteSource source{std::span<const uint8_t>(scratch->row(0), got)};
    if (failed) source.set_shortfall_code(error_code::kFileIO);
    result = parse_bmp(source, read_pixels, sink);
  } else if (read_pixels && f.size <= kWholeFileLimit) {
    bool failed = false;
    const std::vector<uint8_t> bytes = ReadBMPFileData_whole(fd, f.size, failed);
    ByteSource source{std::span<const uint8_t>(bytes)};
    if (failed) source.set_shortfall_code(error_code::kFileIO);
    result = parse_bmp(source, read_pixels, sink);
  } else {
    ByteSource source(fd, f.size);
    result = parse_bmp(source, read_pixels, sink);
  }
  result.path = path;
  return result;
}

ReadBMPFileResult read_file(const std::filesystem::path& path, bool read_pixels,
                            detail::PageBuffer<uint8_t>* scratch = nullptr,
                            const RowsSink* sink = nullptr) {
  OpenedFile f = ReadBMPFileData_open(path);
  if (f.error.status) return ReadBMPFileResult{{}, std::move(f.error), path};
  ReadBMPFileResult result = read_open_file(f.handle->get(), path, read_pixels, scratch, sink);
  if (!f.handle->close() && !result.error_out.status) {
    result.error_out = make_error(error_code::kFileIO, kReadBMPFileDataSource);
  }
  return result;
}

}  // namespace

uint64_t CalcLongWordPaddedWidth(uint32_t width, uint32_t bit_depth) {
  const uint64_t bits = uint64_t{width} * bit_depth;
  uint64_t words = bits / 32;
  if (bits % 32 != 0) ++words;
  return 4 * words;
}

ReadBMPFileResult ReadBMPFile(const std::filesystem::path& path_to_bmp_file,
                              const ErrorCluster& error_in) {
  if (error_in.status) return ReadBMPFileResult{{}, error_in, path_to_bmp_file};
  return read_file(path_to_bmp_file, true);
}

ReadBMPFileResult ReadBMPFile(const std::filesystem::path& path_to_bmp_file,
                              detail::PageBuffer<uint8_t>& scratch) {
  return read_file(path_to_bmp_file, true, &scratch);
}

namespace {

ReadBMPFrameResult read_frame(int fd, const std::filesystem::path& path_to_bmp_file,
                              detail::PageBuffer<uint8_t>& scratch, std::span<uint8_t> frame,
                              std::size_t width, std::size_t height) {
  const auto positions = detail::checked_mul(width, height);
  if (!positions || *positions > frame.size()) {
    throw std::invalid_argument("ReadBMPFrame: frame smaller than its sizes");
  }
  bool placed = false;
  const RowsSink sink = [&](const ImageData& record, const detail::StoredRows& rows) {
    placed = detail::frame_intensity_from_rows(record, rows, frame, width, height);
    return placed;
  };
  ReadBMPFrameResult out;
  out.read = fd < 0 ? read_file(path_to_bmp_file, true, &scratch, &sink)
                    : read_open_file(fd, path_to_bmp_file, true, &scratch, &sink);
  out.extent = frame_extent(out.read.image_data);
  if (!placed) frame_intensity_into(out.read.image_data, frame, width, height);
  return out;
}

}  // namespace

ReadBMPFrameResult ReadBMPFrame(const std::filesystem::path& path_to_bmp_file,
                                detail::PageBuffer<uint8_t>& scratch, std::span<uint8_t> frame,
                                std::size_t width, std::size_t height) {
  return read_frame(-1, path_to_bmp_file, scratch, frame, width, height);
}

ReadBMPFrameResult ReadBMPOpenFrame(int fd, const std::filesystem::path& path_to_bmp_file,
                                    detail::PageBuffer<uint8_t>& scratch, std::span<uint8_t> frame,
                                    std::size_t width, std::size_t height) {
  return read_frame(fd, path_to_bmp_file, scratch, frame, width, height);
}

ReadBMPFileResult ReadBMPOpenFile(int fd, const std::filesystem::path& path_to_bmp_file) {
  return read_open_file(fd, path_to_bmp_file, true);
}

ReadBMPFileResult ReadBMPOpenFileHeader(int fd, const std::filesystem::path& path_to_bmp_file) {
  return read_open_file(fd, path_to_bmp_file, false);
}

ReadBMPFileResult ReadBMPMemory(std::span<const uint8_t> file_bytes, const ErrorCluster& error_in) {
  if (error_in.status) return ReadBMPFileResult{{}, error_in, {}};
  ByteSource source(file_bytes);
  return parse_bmp(source, true);
}

// Agrees with ReadBMPFile on the record (but for `image`) and on error_out, including a
// pixel area cut short, which is told from the file's size. It cannot see a read failure
// inside the pixel area, since those bytes are never read.
ReadBMPFileResult ReadBMPFileHeader(const std::filesystem::path& path_to_bmp_file) {
  return read_file(path_to_bmp_file, false);
}

}  // namespace pca
