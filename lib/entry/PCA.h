#ifndef PCA_PCA_H
#define PCA_PCA_H
/* The C interface of the PCA library: principal-component images from a folder of BMP frames. */

#include <stdint.h>

#if defined(_WIN32)
#if defined(PCA_BUILDING_LIBRARY)
#define PCA_API __declspec(dllexport)
#else
#define PCA_API __declspec(dllimport)
#endif
#else
#define PCA_API __attribute__((visibility("default")))
#endif

/* PCA has always been a __stdcall function on 32-bit Windows; elsewhere there is one
   convention and the macro is empty. */
#if defined(_WIN32) && !defined(_WIN64)
#define PCA_STDCALL __stdcall
#else
#define PCA_STDCALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Lists the "*.bmp" files of `folder` (a NUL-terminated path, may be null), analyses the frames
   at positions startingFrame up to, not including, endingFrame, and writes the leading
   numPCAimagestocalculate components into the same folder as 1_PCA.bmp, 2_PCA.bmp, ...
   Runs to completion on the calling thread. Reports nothing: the files are the only result. */
PCA_API void PCA_STDCALL PCA(const char* folder, int32_t numPCAimagestocalculate,
                             int32_t startingFrame, int32_t endingFrame);

/* Status of the library. Returns 0 (ready). When errStrLen >= 1 and errStr is not null, writes
   an empty text into errStr. When module is not null, stores there a handle of this library
   (on POSIX systems a dlopen handle, on Windows its HMODULE). */
PCA_API int32_t LVDLLStatus(char* errStr, int32_t errStrLen, void** module);

#ifdef __cplusplus
}
#endif

#endif /* PCA_PCA_H */
