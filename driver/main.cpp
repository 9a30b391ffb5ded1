// frameprobe: runs the library once on a fixed folder and announces start and finish.

#include <PCA.h>

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "frameprobe_folder.h"

namespace {

constexpr char kFolder[] = FRAMEPROBE_FOLDER;
static_assert(sizeof(kFolder) <= 50, "the fixed folder must fit 50 bytes with its NUL");

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    // It runs as it always does; the arguments are only pointed out.
    std::fprintf(stderr,
                 "%s: takes no arguments (%d given, ignored); it always analyses %s "
                 "with 5 components of frames 11 to 14\n",
                 argc > 0 && argv[0] != nullptr ? argv[0] : "frameprobe", argc - 1, kFolder);
  }
  std::fputs("Calculate PCA image, please wait!\n", stdout);
  // The first line must be out before the library runs, whatever happens inside it.
  std::fflush(stdout);

  char folder[50] = {};
  std::copy(std::begin(kFolder), std::end(kFolder), std::begin(folder));
  PCA(folder, 5, 11, 15);

  std::fputs("Finish calculating PCA image\n", stdout);
  std::fflush(stdout);
  return 0;
}
