#pragma once
// The address space a process has mapped, for setting an address-space limit a known
// distance above it.

#include <unistd.h>

#include <cstdint>
#include <fstream>

namespace pca::test {

// Size of this process's address space in bytes (0 when it cannot be read).
inline uint64_t address_space_bytes() {
  std::ifstream statm("/proc/self/statm");
  uint64_t pages = 0;
  statm >> pages;
  return pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace pca::test
