// The two exported functions: the C boundary in front of the pipeline.

#include <string>

#include "PCA.h"
#include "pipeline/PCA.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace {

// The handle of this library, taken once: every later call hands out the same reference.
void* own_module_handle() noexcept {
#if defined(_WIN32)
  static void* const handle = [] {
    HMODULE h = nullptr;
    GetModuleHandleExA(
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
        reinterpret_cast<LPCSTR>(&LVDLLStatus), &h);
    return static_cast<void*>(h);
  }();
#else
  static void* const handle = []() -> void* {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&LVDLLStatus), &info) == 0 || info.dli_fname == nullptr) {
      return nullptr;
    }
    // The library is loaded already (we are running in it): this only takes a reference.
    return dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
  }();
#endif
  return handle;
}

}  // namespace

extern "C" PCA_API void PCA_STDCALL PCA(const char* folder, int32_t numPCAimagestocalculate,
                                        int32_t startingFrame, int32_t endingFrame) {
  // Nothing may cross back into C. Without memory for the folder text the run is skipped, which
  // ends the same way as a run on an empty folder: nothing is listed and nothing is written.
  try {
    const std::string Folder = folder != nullptr ? std::string(folder) : std::string();
    pca::PCA(Folder, numPCAimagestocalculate, startingFrame, endingFrame);
  } catch (...) {
  }
}

extern "C" PCA_API int32_t LVDLLStatus(char* errStr, int32_t errStrLen, void** module) {
  // No engine stands behind this library, so it is ready as soon as it is loaded.
  if (errStr != nullptr && errStrLen >= 1) errStr[0] = '\0';
  if (module != nullptr) *module = own_module_handle();
  return 0;
}
