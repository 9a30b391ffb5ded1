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

#include "common/bmp_format.h"
#include "common/byte_io.h"
#include "common/file_descriptor.h"

namespace pca {
namespace detail {
namespace {

constexpr const char* kWriteBMPFileSource = "Write BMP File";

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
  if (!file.close()) return fail(errno, "close");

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
  if (!bmp::valid_depth(depth)) return {};
  const int32_t w = rect_width(image_data.Rectangle);
  const int32_t h = rect_height(image_data.Rectangle);
  // A negative size stores no rows; the header still carries the size as it is.
  const uint32_t width = w > 0 ? static_cast<uint32_t>(w) : 0;
  const uint32_t height = h > 0 ? static_cast<uint32_t>(h) : 0;

  const uint64_t stored_row = bmp::stored_row_bytes(width, static_cast<uint32_t>(depth));
  const uint64_t image_row = bmp::record_row_bytes(width, depth);
  const uint64_t palette_bytes = uint64_t{image_data.colors.size()} * 4;
  const uint64_t data_offset = bmp::kHeadersSize + palette_bytes;
  const auto rows_bytes = detail::checked_mul(height, stored_row);
  if (!rows_bytes || *rows_bytes > std::numeric_limits<std::size_t>::max() - data_offset) {
    throw std::bad_alloc();
  }
  std::vector<uint8_t> file(static_cast<std::size_t>(data_offset + *rows_bytes), 0);

  // The size field is the 32-bit size of the finished file; every header field not written
  // here stays 0.
  bmp::write_headers(file, static_cast<uint32_t>(file.size()), static_cast<uint32_t>(data_offset),
                     static_cast<uint32_t>(w), static_cast<uint32_t>(h),
                     static_cast<uint16_t>(depth));
  std::size_t at = bmp::kHeadersSize;
  for (const Color c : image_data.colors) {
    bmp::write_palette_entry(file.data() + at, c);
    at += 4;
  }

  // Stored rows run bottom row first, true-colour pixels in the file's byte order; indexed
  // rows are copied as they are. Image bytes past the end of a short record store as 0, and
  // the row padding stays 0.
  const std::vector<uint8_t>& image = image_data.image;
  const std::size_t pixel = bmp::pixel_bytes(depth);
  for (uint64_t s = 0; s < height; ++s) {
    const uint64_t src = (height - 1 - s) * image_row;
    if (src >= image.size()) continue;
    const auto avail =
        static_cast<std::size_t>(image.size() - src < image_row ? image.size() - src : image_row);
    bmp::copy_reversing_pixels(image.data() + src, file.data() + data_offset + s * stored_row,
                               avail, pixel);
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
  if (!bmp::valid_depth(image_data.image_depth)) {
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
