#include "output/write_bmp_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <string_view>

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

bool has_file_layout(int32_t depth) {
  return depth == 1 || depth == 4 || depth == 8 || depth == 24 || depth == 32;
}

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

namespace {

// The temporary files being written, for removal from a signal handler: a fixed table that
// a handler reads without locks or allocation. A slot goes free -> filling -> armed, and
// back to free when its file is gone; a handler takes an armed slot for good.
constexpr int kSlotFree = 0;
constexpr int kSlotFilling = 1;
constexpr int kSlotArmed = 2;
constexpr int kSlotTaken = 3;
constexpr std::size_t kSlotName = 256;

struct UnfinishedSlot {
  std::atomic<int> state{kSlotFree};
  int folder = -1;
  char name[kSlotName] = {};
};
static_assert(std::atomic<int>::is_always_lock_free);

std::array<UnfinishedSlot, 32> unfinished_slots;

// Returns the slot taken, or nullptr when the name is too long or every slot is in use
// (the file is then left to the removal of stale files by a later run).
UnfinishedSlot* note_unfinished(int folder, const std::string& name) {
  if (name.size() >= kSlotName) return nullptr;
  for (UnfinishedSlot& slot : unfinished_slots) {
    int expected = kSlotFree;
    if (!slot.state.compare_exchange_strong(expected, kSlotFilling)) continue;
    slot.folder = folder;
    std::memcpy(slot.name, name.c_str(), name.size() + 1);
    slot.state.store(kSlotArmed, std::memory_order_release);
    return &slot;
  }
  return nullptr;
}

void forget_unfinished(UnfinishedSlot* slot) {
  if (slot == nullptr) return;
  int expected = kSlotArmed;
  if (slot->state.compare_exchange_strong(expected, kSlotFree)) return;
  // A signal handler on another thread is removing the file and ends the process; the
  // folder it works in must stay open until then.
  for (;;) ::pause();
}

// A new file under a fresh temporary name in the folder, locked for as long as it is open.
struct TemporaryFile {
  std::optional<FileDescriptor> file;
  std::string name;
  int error = 0;
  UnfinishedSlot* slot = nullptr;  // where a signal handler finds it
};

TemporaryFile create_temporary(int folder, const std::string& name, mode_t mode) {
  TemporaryFile t;
  uint64_t seed =
      mix(static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
          (static_cast<uint64_t>(::getpid()) << 32) ^
          static_cast<uint64_t>(reinterpret_cast<std::uintptr_t>(&seed)));
  for (int attempt = 0; attempt < 100; ++attempt) {
    seed = mix(seed);
    t.name = temporary_file_name(name, seed);
    // The name is noted before the file exists, so that a signal arriving on any thread at
    // any moment after the creation finds it.
    t.slot = note_unfinished(folder, t.name);
    // A new file that nobody else can have opened: exclusive creation never follows a link.
    const int fd = ::openat(folder, t.name.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
      const int err = errno;
      forget_unfinished(t.slot);
      t.slot = nullptr;
      if (err == EEXIST) continue;
      t.error = err;
      return t;
    }
    t.file.emplace(fd);
    // The lock tells a later run that the file's writer is alive. A run removing stale
    // files may have taken the name between the creation and the lock: then it is gone and
    // another name is tried.
    int rc = 0;
    do {
      rc = ::flock(fd, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    struct stat own {};
    struct stat named {};
    const bool still_named = ::fstat(fd, &own) == 0 &&
                             ::fstatat(folder, t.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                             own.st_dev == named.st_dev && own.st_ino == named.st_ino;
    if (still_named) return t;
    forget_unfinished(t.slot);
    t.slot = nullptr;
    t.file.reset();
  }
  t.error = EEXIST;
  return t;
}

// Syncs, ignoring file systems and descriptors that cannot sync a folder.
int sync_folder(int folder) {
  if (::fsync(folder) == 0 || errno == EINVAL || errno == EBADF || errno == EROFS) return 0;
  return errno;
}

}  // namespace

ErrorCluster store_file_in(const FolderHandle& folder, const std::string& name,
                           std::span<const uint8_t> bytes, OverwriteMode mode,
                           StoreOptions options) {
  if (mode != OverwriteMode::replace_or_create && mode != OverwriteMode::create) {
    return make_error(error_code::kArgument,
                      std::string(kWriteBMPFileSource) + ": unsupported open mode");
  }
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return make_error(error_code::kArgument,
                      std::string(kWriteBMPFileSource) + ": no file name given");
  }
  if (!folder.is_open()) return file_error(EBADF, "cannot create a file in the folder");
  const int dir = folder.fd();

  // A regular file being replaced passes on its permission bits and, where the process may
  // set them, its owner and group. A link at the name is replaced and passes on nothing.
  struct stat old {};
  const bool replacing = mode == OverwriteMode::replace_or_create &&
                         ::fstatat(dir, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 &&
                         S_ISREG(old.st_mode);
  // Until its final mode is set, the new file of a replacement is open to its owner only.
  TemporaryFile temp = create_temporary(dir, name, replacing ? 0600 : 0644);
  if (!temp.file) return file_error(temp.error, "cannot create a file in the folder");
  FileDescriptor& file = *temp.file;
  UnfinishedSlot* const slot = temp.slot;

  auto fail = [&](int err, const std::string& step) {
    ::unlinkat(dir, temp.name.c_str(), 0);
    forget_unfinished(slot);
    return file_error(err, step);
  };
  if (const int err = write_all(file.get(), bytes); err != 0) return fail(err, "write");
  if (replacing) {
    mode_t bits = old.st_mode & 0777;  // set-id and sticky bits do not pass to new content
    if (::fchown(file.get(), old.st_uid, old.st_gid) != 0) {
      // Not allowed to give the file away: at least the group, when it is one of ours.
      if (::fchown(file.get(), static_cast<uid_t>(-1), old.st_gid) != 0) {
        bits &= ~static_cast<mode_t>(070);  // the group's rights were for another group
      }
    }
    if (::fchmod(file.get(), bits) != 0) return fail(errno, "set the mode");
  }
  if (options.durable && ::fsync(file.get()) != 0) return fail(errno, "sync");

  // Only a complete file takes the name; a link at the name is replaced, not followed.
  if (mode == OverwriteMode::replace_or_create) {
    if (::renameat(dir, temp.name.c_str(), dir, name.c_str()) != 0) return fail(errno, "replace");
  } else {
    if (::linkat(dir, temp.name.c_str(), dir, name.c_str(), 0) != 0) return fail(errno, "create");
    ::unlinkat(dir, temp.name.c_str(), 0);
  }
  forget_unfinished(slot);
  // The lock goes with the descriptor; the data are synced, so close has nothing to lose.
  (void)file.close();
  if (options.durable) {
    if (const int err = sync_folder(dir); err != 0) return file_error(err, "sync the folder");
  }
  return {};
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
  const std::string folder = path.has_parent_path() ? path.parent_path().string() : ".";
  const OpenedFolder opened = open_folder(folder.empty() ? "/" : folder, FolderAccess::write);
  if (!opened.folder.is_open()) return file_error(opened.error, "cannot open the folder");
  return store_file_in(opened.folder, path.filename().string(), bytes, mode);
}

bool is_component_temporary_name(std::string_view name) {
  // "." digits "_PCA.bmp.tmp-" and six letters or digits.
  constexpr std::string_view kMiddle = "_PCA.bmp.tmp-";
  if (name.size() < 1 + 1 + kMiddle.size() + 6 || name[0] != '.') return false;
  std::size_t at = 1;
  while (at < name.size() && name[at] >= '0' && name[at] <= '9') ++at;
  if (at == 1 || name.substr(at, kMiddle.size()) != kMiddle) return false;
  at += kMiddle.size();
  if (name.size() - at != 6) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(at), name.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  });
}

bool is_run_output_name(std::string_view name) {
  static constexpr std::array<std::string_view, 11> kFiles = {
      "weights.csv", "eigenvalues.csv", "report.json",     "scree.png",
      "weights.png", "components.npy",  "eigenvalues.npy", "weights.npy",
      "report.html", "recon.tif",       "sheet.png"};
  if (std::find(kFiles.begin(), kFiles.end(), name) != kFiles.end()) return true;
  if (name.starts_with("recon_")) return true;
  const std::size_t at = name.find("_PCA.");
  return at != std::string_view::npos && at > 0 &&
         std::all_of(name.begin(), name.begin() + static_cast<std::ptrdiff_t>(at),
                     [](char c) { return c >= '0' && c <= '9'; });
}

bool is_output_temporary_name(std::string_view name) {
  constexpr std::string_view kTail = ".tmp-";
  constexpr std::size_t kSalt = 6;
  if (name.size() < 1 + kTail.size() + kSalt || name[0] != '.') return false;
  const std::string_view salt = name.substr(name.size() - kSalt);
  if (!std::all_of(salt.begin(), salt.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
      })) {
    return false;
  }
  const std::string_view rest = name.substr(0, name.size() - kSalt);
  if (!rest.ends_with(kTail)) return false;
  return is_run_output_name(rest.substr(1, rest.size() - 1 - kTail.size()));
}

std::size_t remove_stale_temporary_files(const FolderHandle& folder) {
  if (!folder.is_open()) return 0;
  const int list_fd = ::openat(folder.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list_fd < 0) return 0;
  DIR* stream = ::fdopendir(list_fd);
  if (stream == nullptr) {
    ::close(list_fd);
    return 0;
  }
  std::vector<std::string> candidates;
  while (const dirent* entry = ::readdir(stream)) {
    if (is_output_temporary_name(entry->d_name)) candidates.emplace_back(entry->d_name);
  }
  ::closedir(stream);
  std::size_t removed = 0;
  for (const std::string& name : candidates) {
    const int fd = ::openat(folder.fd(), name.c_str(),
                            O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;  // not ours to open, or gone
    const FileDescriptor file(fd);
    struct stat own {};
    struct stat named {};
    // A writer that is alive holds the lock; with the lock held here, the name is removed
    // only while it still names the file that was locked.
    if (::fstat(fd, &own) != 0 || !S_ISREG(own.st_mode)) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) continue;
    if (::fstatat(folder.fd(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (own.st_dev != named.st_dev || own.st_ino != named.st_ino) continue;
    if (::unlinkat(folder.fd(), name.c_str(), 0) == 0) ++removed;
  }
  return removed;
}

}  // namespace detail

void remove_unfinished_files() noexcept {
  for (detail::UnfinishedSlot& slot : detail::unfinished_slots) {
    int expected = detail::kSlotArmed;
    if (slot.state.compare_exchange_strong(expected, detail::kSlotTaken)) {
      ::unlinkat(slot.folder, slot.name, 0);
    }
  }
}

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
