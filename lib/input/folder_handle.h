#pragma once
// An open folder, for working on the names inside it without resolving its path again.

#include <string>

namespace pca {

// Owns a descriptor of a folder, closed when the handle goes. Names are created, opened,
// renamed and removed relative to it (openat, renameat, unlinkat), so a folder on the path
// that is swapped or renamed after the open redirects nothing.
class FolderHandle {
 public:
  FolderHandle() = default;
  explicit FolderHandle(int fd) : fd_(fd) {}
  ~FolderHandle();
  FolderHandle(FolderHandle&& other) noexcept;
  FolderHandle& operator=(FolderHandle&& other) noexcept;
  FolderHandle(const FolderHandle&) = delete;
  FolderHandle& operator=(const FolderHandle&) = delete;

  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

enum class FolderAccess {
  list,    // opened for reading: the names can be listed and the folder synced
  write,   // as `list`, or, in a folder that cannot be read, opened only to work inside it
  search,  // the same as `write`, for opening names known beforehand
};

struct OpenedFolder {
  FolderHandle folder;
  int error = 0;  // errno of the failed open; 0 when open
};

// Opens the folder at `path`, following links. A path too long for one system call is
// opened one component after the other, so any folder that can be reached opens. An empty
// path fails with ENOENT, anything but a folder with ENOTDIR.
OpenedFolder open_folder(const std::string& path, FolderAccess access = FolderAccess::list);

// Opens the folder at `path` for writing, creating it and any missing folders on the way
// (mode 0777 less the umask) like `mkdir -p`; links on the way are followed. Works a
// component at a time, so a path of any length can be made. Fails with the errno of the
// first component that cannot be made or opened (ENOTDIR where one is not a folder).
OpenedFolder create_folders(const std::string& path);

// 0 when names inside the open folder can be looked up; otherwise the errno of the lookup
// (EACCES for a folder that may be read but not searched).
int folder_search_error(const FolderHandle& folder);

}  // namespace pca
