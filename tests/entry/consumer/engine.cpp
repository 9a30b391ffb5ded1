// A program outside the project that uses the installed engine library.
#include <pcaframes.h>

#include <cstdint>
#include <cstdio>
#include <vector>

int main() {
  std::vector<uint8_t> frames(3 * 2 * 4);
  for (std::size_t i = 0; i < frames.size(); ++i) frames[i] = static_cast<uint8_t>(i * i % 17);
  pcaframes::Options options;
  options.components = 2;
  const pcaframes::Result r =
      pcaframes::pca(pcaframes::contiguous(frames.data(), pcaframes::Sample::u8, 3, 2, 4), options);
  try {
    // A frame count of 0 must throw; returning normally ends the program with status 1.
    pcaframes::pca(pcaframes::contiguous(frames.data(), pcaframes::Sample::u8, 0, 2, 4), options);
    return 1;
  } catch (const pcaframes::Error&) {
  }
  // Only two components are requested, yet three eigenvalues are expected, as many as frames, with
  // the first above zero.
  if (r.components != 2 || r.eigenvalues.size() != 3 || !(r.eigenvalues[0] > 0)) return 1;
  std::puts("engine ok");
  return 0;
}
