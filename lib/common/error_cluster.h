#pragma once
// The error record that file operations take and pass on, and every numeric code the
// system uses, in one list.

#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>

namespace pca {

struct ErrorCluster {
  bool status = false;  // true: an error occurred
  int32_t code = 0;
  std::string source;

  bool failed() const { return status; }
};

namespace error_code {
inline constexpr int32_t kNone = 0;
inline constexpr int32_t kArgument = 1;    // an argument the operation cannot use
inline constexpr int32_t kMemoryFull = 2;  // a size that cannot be held
inline constexpr int32_t kEndOfFile = 4;   // fewer bytes than requested remained
inline constexpr int32_t kFileIO = 6;      // any other file-system failure
inline constexpr int32_t kFileNotFound = 7;
inline constexpr int32_t kPermissionDenied = 8;
inline constexpr int32_t kHeaderRejected = 16;      // a BMP header that fails its checks
inline constexpr int32_t kLapackFailure = 20;       // a numerical routine did not converge
inline constexpr int32_t kSizeMismatch = 21;        // matrix sizes that do not fit together
inline constexpr int32_t kLibraryUnavailable = 22;  // the BLAS or LAPACK library cannot be opened
inline constexpr int32_t kLinkOwnerDiffers = 23;    // a link whose target has another owner
}  // namespace error_code

inline constexpr const char* kReadBMPHeaderInfoSource = "Read BMP Header Info";
inline constexpr const char* kEigenvectorsErrorMessage = "Eigenvectors error";

// The code of a failed file-system call, from its errno.
inline int32_t file_error_code(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return error_code::kFileNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
      return error_code::kPermissionDenied;
    default:
      return error_code::kFileIO;
  }
}

inline ErrorCluster make_error(int32_t code, std::string source) {
  return ErrorCluster{true, code, std::move(source)};
}

}  // namespace pca
