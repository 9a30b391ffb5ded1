#pragma once
// The numerical library opened on a thread of its own while the frames decode, whose work is
// reading and copying: the first eigen solve would otherwise wait for it. A failure is met
// again there. Not under an address-space limit, where every thread's stack counts.

#include <system_error>
#include <thread>

#include "analysis/lapack_backend.h"

namespace pca::detail {

class NumericalLibraryOpener {
 public:
  explicit NumericalLibraryOpener(bool wanted) {
    if (!wanted || lapack::address_space_limited()) return;
    try {
      thread_ = std::thread([] {
        try {
          (void)lapack::unavailable_library();
        } catch (...) {  // NOLINT(bugprone-empty-catch): the solve meets it again
        }
      });
    } catch (const std::system_error&) {
      // No thread to be had: the library is opened when first called.
    }
  }
  ~NumericalLibraryOpener() {
    if (thread_.joinable()) thread_.join();
  }
  NumericalLibraryOpener(const NumericalLibraryOpener&) = delete;
  NumericalLibraryOpener& operator=(const NumericalLibraryOpener&) = delete;

 private:
  std::thread thread_;
};

}  // namespace pca::detail
