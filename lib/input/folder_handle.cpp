#include "input/folder_handle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <utility>

namespace pca {
namespace {

// Folders on the way are only passed through; the last one is opened for reading.
int open_in(int at, const char* name, FolderAccess access, bool last) {
  int fd = ::openat(at, name, (last ? O_RDONLY : O_PATH) | O_DIRECTORY | O_CLOEXEC);
  // A folder that may be searched but not read still takes new names and opens known ones.
  if (fd < 0 && errno == EACCES && last && access != FolderAccess::list) {
    fd = ::openat(at, name, O_PATH | O_DIRECTORY | O_CLOEXEC);
  }
  return fd;
}

}  // namespace

FolderHandle::~FolderHandle() {
  if (fd_ >= 0) ::close(fd_);
}

FolderHandle::FolderHandle(FolderHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FolderHandle& FolderHandle::operator=(FolderHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

namespace {

// Opens `path` one component at a time, each relative to the folder before it; with
// `create`, a missing component is made first (another process may make it meanwhile: it
// is then opened as it is). The last folder is opened by open_in.
OpenedFolder open_by_components(const std::string& path, FolderAccess access, bool create) {
  OpenedFolder out;
  FolderHandle at(::open(path.front() == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!at.is_open()) {
    out.error = errno;
    return out;
  }
  std::size_t begin = 0;
  while (begin < path.size()) {
    while (begin < path.size() && path[begin] == '/') ++begin;
    std::size_t end = path.find('/', begin);
    if (end == std::string::npos) end = path.size();
    std::size_t next = end;
    while (next < path.size() && path[next] == '/') ++next;
    const bool last = next >= path.size();
    const std::string name = begin < end ? path.substr(begin, end - begin) : std::string(".");
    if (create && ::mkdirat(at.fd(), name.c_str(), 0777) != 0 && errno != EEXIST) {
      out.error = errno;
      return out;
    }
    const int fd = open_in(at.fd(), name.c_str(), access, last);
    if (fd < 0) {
      out.error = errno;
      return out;
    }
    at = FolderHandle(fd);
    begin = next;
  }
  out.folder = std::move(at);
  return out;
}

bool valid_path(const std::string& path) {
  return !path.empty() && path.find('\0') == std::string::npos;
}

}  // namespace

OpenedFolder open_folder(const std::string& path, FolderAccess access) {
  if (!valid_path(path)) return OpenedFolder{FolderHandle(), ENOENT};
  if (path.size() >= PATH_MAX) return open_by_components(path, access, false);
  OpenedFolder out;
  const int fd = open_in(AT_FDCWD, path.c_str(), access, true);
  if (fd < 0) {
    out.error = errno;
  } else {
    out.folder = FolderHandle(fd);
  }
  return out;
}

OpenedFolder create_folders(const std::string& path) {
  if (!valid_path(path)) return OpenedFolder{FolderHandle(), ENOENT};
  return open_by_components(path, FolderAccess::write, true);
}

int folder_search_error(const FolderHandle& folder) {
  struct stat st {};
  return ::fstatat(folder.fd(), ".", &st, 0) == 0 ? 0 : errno;
}

}  // namespace pca
