// The cost of durable writes: five component images of 640 x 512 stored into a folder, with
// and without syncing the file before its rename and the folder after it.
// Usage: pca_bench_write FOLDER [ROUNDS]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "input/folder_handle.h"
#include "output/write_bmp_file.h"

// Each round stores the same five names, 1_PCA.bmp to 5_PCA.bmp, so from the second round on a
// store replaces a file that is already there. A round's time covers all five stores, and the
// first failed store ends the run with code 1.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: pca_bench_write FOLDER [ROUNDS]\n");
    return 2;
  }
  // Text that is no number gives 0 from atoi and is raised to 1, so ms holds at least one time
  // when the median, front and back are read.
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
  const pca::OpenedFolder folder = pca::open_folder(argv[1], pca::FolderAccess::write);
  if (!folder.folder.is_open()) {
    std::fprintf(stderr, "cannot open %s\n", argv[1]);
    return 1;
  }
  constexpr std::size_t kWidth = 640;
  constexpr std::size_t kHeight = 512;
  // The size is 54 + 1,920 · 512 = 983,094 bytes, filled with a plain byte pattern.
  std::vector<uint8_t> file(54 + kWidth * 3 * kHeight);
  for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<uint8_t>(i * 31);
  for (const bool durable : {false, true}) {
    std::vector<double> ms;
    for (int r = 0; r < rounds; ++r) {
      const auto start = std::chrono::steady_clock::now();
      for (int k = 1; k <= 5; ++k) {
        const pca::ErrorCluster e =
            pca::detail::store_file_in(folder.folder, std::to_string(k) + "_PCA.bmp", file,
                                       pca::OverwriteMode::replace_or_create, {durable});
        if (e.status) {
          std::fprintf(stderr, "write failed: %s\n", e.source.c_str());
          return 1;
        }
      }
      ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count());
    }
    std::sort(ms.begin(), ms.end());
    // With 20 rounds the median shown is ms[10], the upper of the two middle times.
    std::printf("%-10s 5 x 640x512: median %.2f ms, min %.2f ms, max %.2f ms (%d rounds)\n",
                durable ? "fsync" : "no fsync", ms[ms.size() / 2], ms.front(), ms.back(), rounds);
  }
  return 0;
}
