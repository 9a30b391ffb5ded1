#include "output/write_bmp_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "common/byte_io.h"
#include "input/read_bmp_file.h"

namespace pca {
namespace detail {
namespace {

constexpr const char* kWriteBMPFileSource = "Write BMP File";
constexpr std::size_t kFileHeaderSize = 14;
constexpr uint32_t kInfoHeaderSize = 40;
constexpr std::size_t kHeadersSize = kFileHeaderSize + kInfoHeaderSize;

bool has_file_layout(int32_t depth) {
  return depth == 1 || depth == 4 || depth == 8 || depth == 24 || depth == 32;
}

// Bytes of one row of the record's `image` for the depth: whole 16-bit words for the
// indexed depths, 3 or 4 bytes per pixel otherwise.
uint64_t image_row_bytes(uint32_t width, int32_t depth) {
  if (depth == 24) return uint64_t{width} * 3;
  if (depth == 32) return uint64_t{width} * 4;
  const uint64_t bits = uint64_t{width} * static_cast<uint32_t>(depth);
  return 2 * ((bits + 15) / 16);
}

ErrorCluster file_error(int err, const std::string& step) {
  return make_error(file_error_code(err),
                    std::string(kWriteBMPFileSource) + ": " + step + ": " + std::strerror(err));
}

uint64_t mix(uint64_t z) {
  z += 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Closes the descriptor on every path out of the store.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the result of close().
  int close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// Writes every byte, in one call unless the system takes fewer.
int write_all(int fd, std::span<const uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace

std::string temporary_file_name(const std::string& name, uint64_t salt) {
  static constexpr char kLetters[] =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  constexpr std::size_t kKeep = 200;  // leaves room under the usual 255-byte name limit
  std::string out = ".";
  out.append(name, 0, name.size() < kKeep ? name.size() : kKeep);
  out += ".tmp-";
  for (int k = 0; k < 6; ++k) {
    out += kLetters[salt % 62];
    salt /= 62;
  }
  return out;
}

ErrorCluster store_file(const std::filesystem::path& path, std::span<const uint8_t> bytes,
                        OverwriteMode mode) {
  if (mode != OverwriteMode::replace_or_create && mode != OverwriteMode::create) {
    return make_error(error_code::kArgument,
                      std::string(kWriteBMPFileSource) + ": unsupported open mode");
  }
  if (path.empty() || !path.has_filename()) {
    return make_error(error_code::kArgument,
                      std::string(kWriteBMPFileSource) + ": no file name given");
  }
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
  const std::string name = path.filename().string();

  // A new file that nobody else can have opened: exclusive creation never follows a link.
  uint64_t seed =
      mix(static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
          (static_cast<uint64_t>(::getpid()) << 32) ^
          static_cast<uint64_t>(reinterpret_cast<std::uintptr_t>(&seed)));
  std::filesystem::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    seed = mix(seed);
    temp = folder / temporary_file_name(name, seed);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) return file_error(errno, "cannot create a file in the folder");
  }
  if (fd < 0) return file_error(EEXIST, "cannot create a file in the folder");
  FileDescriptor file(fd);

  auto fail = [&temp](int err, const std::string& step) {
    ::unlink(temp.c_str());
    return file_error(err, step);
  };
  if (const int err = write_all(file.get(), bytes); err != 0) return fail(err, "write");
  if (file.close() != 0) return fail(errno, "close");

  // Only a complete file takes the name; a link at the name is replaced, not followed.
  if (mode == OverwriteMode::replace_or_create) {
    if (::rename(temp.c_str(), path.c_str()) != 0) return fail(errno, "replace");
  } else {
    if (::link(temp.c_str(), path.c_str()) != 0) return fail(errno, "create");
    ::unlink(temp.c_str());
  }
  return {};
}

}  // namespace detail

OverwriteMode compatOverwrite(bool overwrite_f) {
  return overwrite_f ? OverwriteMode::replace_or_create : OverwriteMode::create;
}

std::vector<uint8_t> WriteBMPData(const ImageData& image_data) {
  const int32_t depth = image_data.image_depth;
  if (!detail::has_file_layout(depth)) return {};
  const int32_t w = rect_width(image_data.Rectangle);
  const int32_t h = rect_height(image_data.Rectangle);
  // A negative size stores no rows; the header still carries the size as it is.
  const uint32_t width = w > 0 ? static_cast<uint32_t>(w) : 0;
  const uint32_t height = h > 0 ? static_cast<uint32_t>(h) : 0;

  const uint64_t stored_row = CalcLongWordPaddedWidth(width, static_cast<uint32_t>(depth));
  const uint64_t image_row = detail::image_row_bytes(width, depth);
  const uint64_t palette_bytes = uint64_t{image_data.colors.size()} * 4;
  const uint64_t data_offset = detail::kHeadersSize + palette_bytes;
  const auto rows_bytes = detail::checked_mul(height, stored_row);
  if (!rows_bytes || *rows_bytes > std::numeric_limits<std::size_t>::max() - data_offset) {
    throw std::bad_alloc();
  }
  std::vector<uint8_t> file(static_cast<std::size_t>(data_offset + *rows_bytes), 0);
  std::span<uint8_t> b(file);

  // File header; the size field is the 32-bit size of the finished file.
  b[0] = 'B';
  b[1] = 'M';
  detail::write_u32le(b, 2, static_cast<uint32_t>(file.size()));
  detail::write_u32le(b, 10, static_cast<uint32_t>(data_offset));
  // Information header: every field not named here stays 0.
  detail::write_u32le(b, 14, detail::kInfoHeaderSize);
  detail::write_u32le(b, 18, static_cast<uint32_t>(w));
  detail::write_u32le(b, 22, static_cast<uint32_t>(h));
  detail::write_u16le(b, 26, 1);
  detail::write_u16le(b, 28, static_cast<uint16_t>(depth));
  // Colour table entries as blue, green, red, then bits 24-31.
  std::size_t at = detail::kHeadersSize;
  for (const Color c : image_data.colors) {
    b[at] = blue_of(c);
    b[at + 1] = green_of(c);
    b[at + 2] = red_of(c);
    b[at + 3] = static_cast<uint8_t>(c >> 24);
    at += 4;
  }

  // Stored rows run bottom row first. Within a pixel of 24 or 32 bits the bytes are reversed
  // (red, green, blue become blue, green, red); indexed rows are copied as they are. Image
  // bytes past the end of a short record store as 0, and the row padding stays 0.
  const std::vector<uint8_t>& image = image_data.image;
  const std::size_t pixel = depth >= 24 ? static_cast<std::size_t>(depth / 8) : 1;
  for (uint64_t s = 0; s < height; ++s) {
    const uint64_t src = (height - 1 - s) * image_row;
    if (src >= image.size()) continue;
    const auto avail =
        static_cast<std::size_t>(image.size() - src < image_row ? image.size() - src : image_row);
    const uint8_t* in = image.data() + src;
    uint8_t* out = file.data() + data_offset + s * stored_row;
    if (pixel == 1) {
      std::copy(in, in + avail, out);
      continue;
    }
    const std::size_t whole = avail / pixel * pixel;
    for (std::size_t q = 0; q < whole; q += pixel) {
      for (std::size_t k = 0; k < pixel; ++k) out[q + pixel - 1 - k] = in[q + k];
    }
    for (std::size_t k = whole; k < avail; ++k) out[whole + pixel - 1 - (k - whole)] = in[k];
  }
  return file;
}

WriteBMPFileResult WriteBMPFile(const std::filesystem::path& path_to_bmp_file,
                                const ImageData& image_data, const ErrorCluster& error_in) {
  WriteBMPFileResult result{error_in, path_to_bmp_file};
  if (error_in.status) return result;  // an incoming error: nothing is opened or written
  if (path_to_bmp_file.empty() || !path_to_bmp_file.has_filename()) {
    result.error_out = make_error(
        error_code::kArgument, std::string(detail::kWriteBMPFileSource) + ": no file name given");
    return result;
  }
  if (!detail::has_file_layout(image_data.image_depth)) {
    result.error_out =
        make_error(error_code::kArgument, std::string(detail::kWriteBMPFileSource) +
                                              ": no file layout for a depth of " +
                                              std::to_string(image_data.image_depth) + " bits");
    return result;
  }
  result.error_out =
      detail::store_file(path_to_bmp_file, WriteBMPData(image_data), compatOverwrite(true));
  return result;
}

}  // namespace pca
