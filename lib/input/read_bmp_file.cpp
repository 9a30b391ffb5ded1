#include "input/read_bmp_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "common/byte_io.h"
#include "common/file_descriptor.h"
#include "input/picture_ops.h"

namespace pca {
namespace {

constexpr const char* kReadBMPFileDataSource = "Read BMP File Data";
constexpr const char* kReadBMPFileSource = "Read BMP File";
// The largest colour table: 2^8 entries of 4 bytes.
constexpr std::size_t kMaxTableBytes = std::size_t{4} * 256;

// Where the parser's bytes come from: a file held in memory, or an open file read at
// positions. read(at, n, into) returns what exists of [at, at + n): for memory a view of it,
// for a file the bytes read into `into` (at least n long). A shorter result means the data
// ended first or, for a file, a read failed: `shortfall_code` says which.
class ByteSource {
 public:
  explicit ByteSource(std::span<const uint8_t> bytes) : bytes_(bytes), size_(bytes.size()) {}
  ByteSource(int fd, uint64_t size) : fd_(fd), size_(size) {}

  uint64_t size() const { return size_; }
  bool in_memory() const { return fd_ < 0; }
  int32_t shortfall_code() const { return shortfall_code_; }

  // How many bytes of [at, at + n) exist.
  std::size_t available(uint64_t at, uint64_t n) const {
    if (at >= size_) return 0;
    return static_cast<std::size_t>(std::min(n, size_ - at));
  }

  std::span<const uint8_t> read(uint64_t at, uint64_t n, std::span<uint8_t> into) {
    const std::size_t len = available(at, n);
    if (len == 0) return {};
    if (in_memory()) return bytes_.subspan(static_cast<std::size_t>(at), len);
    std::size_t got = 0;
    while (got < len) {
      const ssize_t r = ::pread(fd_, into.data() + got, len - got, static_cast<off_t>(at + got));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) shortfall_code_ = error_code::kFileIO;
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    return into.first(got);
  }

 private:
  std::span<const uint8_t> bytes_;
  int fd_ = -1;
  uint64_t size_ = 0;
  int32_t shortfall_code_ = error_code::kEndOfFile;
};

// Reads of one call: the first file error stands and every later read is skipped.
class Reader {
 public:
  explicit Reader(ByteSource& source) : source_(source) {}

  std::span<const uint8_t> read(uint64_t at, uint64_t n, std::span<uint8_t> into) {
    if (error_.status) return {};
    const std::span<const uint8_t> got = source_.read(at, n, into);
    if (got.size() < n) error_ = make_error(source_.shortfall_code(), kReadBMPFileDataSource);
    return got;
  }
  void fail(ErrorCluster e) {
    if (!error_.status) error_ = std::move(e);
  }
  const ErrorCluster& error() const { return error_; }
  ByteSource& source() { return source_; }

 private:
  ByteSource& source_;
  ErrorCluster error_;
};

// Where the stored rows of a file go: the caller's buffer, grown when too small.
std::span<uint8_t> rows_buffer(detail::PageBuffer<uint8_t>& scratch, std::size_t n) {
  if (scratch.cols() < n || scratch.rows() != 1) {
    scratch = detail::PageBuffer<uint8_t>{};
    scratch = detail::PageBuffer<uint8_t>(1, n);
  }
  return scratch.row_span(0).first(n);
}

// Whether a record of these sizes can be held: its stored rows, and the 24-bit rendering of
// the rectangle it draws (the low 16 bits of each size, corrected as the drawing corrects
// them, so a side of 2^15 or more draws nothing).
bool holdable_sizes(const BitmapInfo& info) {
  const std::optional<uint64_t> stored = detail::checked_mul(info.height, info.padded_width);
  if (!stored || !bmp::holdable(*stored)) return false;
  const ImageRect drawn =
      FixBadRect(ImageRect{0, 0, detail::low16(info.width), detail::low16(info.height)});
  const auto w = static_cast<uint64_t>(int32_t{drawn.right} - drawn.left);
  const auto h = static_cast<uint64_t>(int32_t{drawn.bottom} - drawn.top);
  return bmp::holdable(3 * w * h);
}

ErrorCluster header_rejected() {
  return make_error(error_code::kHeaderRejected, kReadBMPHeaderInfoSource);
}

// Read BMP Header Info: the 54 bytes of the two headers, the four checks and the colour
// table, which is always 2^depth entries from right after the info header, whatever the
// header's colour counts say. Depths above 8 have no table: 2^depth entries could never be
// held.
BMPHeader ReadBMPHeaderInfo(Reader& reader, std::vector<Color>& colors) {
  std::array<uint8_t, bmp::kHeadersSize> h{};
  const std::span<const uint8_t> got = reader.read(0, bmp::kHeadersSize, h);
  if (got.data() != h.data()) std::copy(got.begin(), got.end(), h.begin());
  const bmp::HeaderFields fields = bmp::read_headers(h);

  BMPHeader header;
  BitmapInfo& info = header.bitmap_info;
  header.offset_to_data = fields.offset_to_data;
  info.width = fields.width;
  info.height = fields.height;
  info.bit_depth = fields.bit_depth;
  info.padded_width = CalcLongWordPaddedWidth(info.width, info.bit_depth);
  const bool file_type_wrong = !fields.type_bm;
  const bool bitmap_header_wrong_size = fields.info_header_size != bmp::kInfoHeaderSize;
  const bool bitmap_is_compressed = fields.compression != 0;
  const bool bitmap_depth_is_wrong = !bmp::valid_depth(info.bit_depth);
  header.header_ok = !(file_type_wrong || bitmap_header_wrong_size || bitmap_is_compressed ||
                       bitmap_depth_is_wrong);
  header.holdable = holdable_sizes(info);

  if (info.bit_depth <= 8) {
    const std::size_t entries = std::size_t{1} << info.bit_depth;
    std::array<uint8_t, kMaxTableBytes> table_bytes{};
    const std::span<const uint8_t> table = reader.read(
        bmp::kFileHeaderSize + uint64_t{fields.info_header_size}, 4 * entries, table_bytes);
    if (table.data() != table_bytes.data())
      std::copy(table.begin(), table.end(), table_bytes.begin());
    colors.assign(entries, 0);
    for (std::size_t i = 0; i < entries; ++i) {
      colors[i] = bmp::read_palette_entry(table_bytes.data() + 4 * i);
    }
  }
  return header;
}

// Whether the stored rows of a file of this header go to the target instead of a buffer.
bool fits_target(const BitmapInfo& info, const StoredRowsTarget& target) {
  return !target.bytes.empty() && info.bit_depth == 8 && info.width == target.width &&
         info.height == target.height && info.padded_width == info.width &&
         uint64_t{info.height} * info.padded_width == target.bytes.size();
}

// The one parser: the header, the table and (when `rows` is given) the stored rows, read
// into the target where they fit it, else into `*rows`, unless they are in memory already.
BMPContents parse_bmp(ByteSource& source, detail::PageBuffer<uint8_t>* rows,
                      const StoredRowsTarget& target = {}) {
  Reader reader(source);
  BMPContents out;
  std::vector<Color> colors;
  out.header = ReadBMPHeaderInfo(reader, colors);
  const BitmapInfo& info = out.header.bitmap_info;

  // Sizes that cannot be held: nothing is allocated and the record stays empty.
  if (!out.header.holdable) {
    out.error_out = out.header.header_ok ? make_error(error_code::kMemoryFull, kReadBMPFileSource)
                                         : header_rejected();
    return out;
  }

  ImageData& rec = out.record;
  rec.image_depth = info.bit_depth;
  rec.colors = std::move(colors);
  rec.Rectangle = ImageRect{0, 0, detail::low16(info.width), detail::low16(info.height)};
  if (!out.header.header_ok) {
    // The pixel rows are not read.
    out.error_out = header_rejected();
    return out;
  }

  // Below the hold limit, checked above.
  const uint64_t pixel_bytes = uint64_t{info.height} * info.padded_width;
  if (rows != nullptr) {
    // The pixel area is read whole, with one read of what the file holds of it.
    const std::size_t n = source.available(out.header.offset_to_data, pixel_bytes);
    // No buffer for a read that an earlier error skips.
    const std::span<uint8_t> into = source.in_memory() || reader.error().status
                                        ? std::span<uint8_t>{}
                                    : fits_target(info, target) ? target.bytes
                                                                : rows_buffer(*rows, n);
    out.stored_rows = reader.read(out.header.offset_to_data, pixel_bytes, into);
  } else if (pixel_bytes > 0 && uint64_t{out.header.offset_to_data} + pixel_bytes > source.size()) {
    // The rows are not read, but a pixel area that the file cannot fill is known from the
    // file's size and reported as the full read would report it.
    reader.fail(make_error(error_code::kEndOfFile, kReadBMPFileDataSource));
  }
  out.error_out = reader.error();
  return out;
}

// Opens for reading only. Anything but a regular file (a folder, a pipe) cannot be read as
// a frame; the open does not block on a pipe.
ErrorCluster ReadBMPFileData_open(const std::filesystem::path& path, detail::FileDescriptor& file) {
  file = detail::FileDescriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file.is_open()) return make_error(file_error_code(errno), kReadBMPFileDataSource);
  return {};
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

// Reads an open file from its start; the descriptor stays open.
BMPContents read_open_file(int fd, detail::PageBuffer<uint8_t>* rows,
                           const StoredRowsTarget& target = {}) {
  uint64_t size = 0;
  BMPContents out;
  if (ErrorCluster e = ReadBMPFileData_size(fd, size); e.status) {
    out.error_out = std::move(e);
    return out;
  }
  ByteSource source(fd, size);
  return parse_bmp(source, rows, target);
}

BMPContents read_file(const std::filesystem::path& path, detail::PageBuffer<uint8_t>* rows,
                      const StoredRowsTarget& target = {}) {
  detail::FileDescriptor file;
  BMPContents out;
  if (ErrorCluster e = ReadBMPFileData_open(path, file); e.status) {
    out.error_out = std::move(e);
    return out;
  }
  out = read_open_file(file.get(), rows, target);
  if (!file.close() && !out.error_out.status) {
    out.error_out = make_error(error_code::kFileIO, kReadBMPFileDataSource);
  }
  return out;
}

ReadBMPFileResult file_result(const BMPContents& contents, const std::filesystem::path& path) {
  return ReadBMPFileResult{MakeBMPRecord(contents), contents.error_out, path};
}

}  // namespace

BMPContents ReadBMPContents(const std::filesystem::path& path_to_bmp_file,
                            detail::PageBuffer<uint8_t>& scratch, bool with_rows) {
  return read_file(path_to_bmp_file, with_rows ? &scratch : nullptr);
}

BMPContents ReadBMPContents(int fd, detail::PageBuffer<uint8_t>& scratch, bool with_rows) {
  return read_open_file(fd, with_rows ? &scratch : nullptr);
}

BMPContents ReadBMPContents(const std::filesystem::path& path_to_bmp_file,
                            detail::PageBuffer<uint8_t>& scratch, const StoredRowsTarget& target) {
  return read_file(path_to_bmp_file, &scratch, target);
}

BMPContents ReadBMPContents(int fd, detail::PageBuffer<uint8_t>& scratch,
                            const StoredRowsTarget& target) {
  return read_open_file(fd, &scratch, target);
}

BMPContents ReadBMPContents(std::span<const uint8_t> file_bytes) {
  ByteSource source(file_bytes);
  detail::PageBuffer<uint8_t> unused;
  return parse_bmp(source, &unused);
}

ImageData MakeBMPRecord(const BMPContents& contents) {
  ImageData rec = contents.record;
  const BitmapInfo& info = contents.header.bitmap_info;
  if (!contents.header.holdable || !bmp::valid_depth(info.bit_depth)) return rec;

  // Flip and Pad for Picture Control: stored rows (bottom row first, each `padded width`
  // long) to record rows (top row first, in the record's layout). Bytes not read stay 0.
  const std::size_t height = info.height;
  const auto padded = static_cast<std::size_t>(info.padded_width);
  const auto row_bytes =
      static_cast<std::size_t>(bmp::record_row_bytes(info.width, info.bit_depth));
  rec.image.assign(height * row_bytes, 0);
  const std::span<const uint8_t> data = contents.stored_rows;
  // Rows of no bytes: nothing to copy, however many rows the header declares.
  if (row_bytes == 0 || padded == 0) return rec;
  const std::size_t px = bmp::pixel_bytes(info.bit_depth);
  for (std::size_t r = 0; r < height; ++r) {
    const std::size_t from = (height - 1 - r) * padded;
    if (from >= data.size()) continue;
    const std::size_t n = std::min({row_bytes, padded, data.size() - from});
    bmp::copy_reversing_pixels(data.data() + from, rec.image.data() + r * row_bytes, n, px);
  }
  return rec;
}

ReadBMPFileResult ReadBMPMemory(std::span<const uint8_t> file_bytes, const ErrorCluster& error_in) {
  if (error_in.status) return ReadBMPFileResult{{}, error_in, {}};
  return file_result(ReadBMPContents(file_bytes), {});
}

// Agrees with ReadBMPFile on the record (but for `image`) and on error_out, including a
// pixel area cut short, which is told from the file's size. It cannot see a read failure
// inside the pixel area, since those bytes are never read.
ReadBMPFileResult ReadBMPFileHeader(const std::filesystem::path& path_to_bmp_file) {
  BMPContents contents = read_file(path_to_bmp_file, nullptr);
  return ReadBMPFileResult{std::move(contents.record), std::move(contents.error_out),
                           path_to_bmp_file};
}

}  // namespace pca
