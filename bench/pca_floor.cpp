// The read floor of a run on a folder, for the frames START .. END - 1 of its listing:
//   pca_bench_floor FOLDER START END
// read:  every selected file read whole with one read() each into one reused buffer, from
//        the page cache (the best of a few passes after a warm-up pass).
// The floors of the computing steps come from pca_bench_stages.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "pipeline/frame_stage.h"

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Bytes read, or -1 when a file cannot be read whole.
long long read_all(const std::vector<std::string>& paths, std::vector<char>& buffer) {
  long long total = 0;
  for (const std::string& path : paths) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      ::close(fd);
      return -1;
    }
    const auto size = static_cast<std::size_t>(st.st_size);
    if (buffer.size() < size) buffer.resize(size);
    const ssize_t got = ::read(fd, buffer.data(), size);
    ::close(fd);
    if (got < 0) return -1;
    total += got;
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: pca_bench_floor FOLDER START END\n");
    return 2;
  }
  const std::string folder = pca::detail::folder_text(argv[1]);
  const pca::detail::Listing listing = pca::detail::list_frames(folder);
  const pca::detail::Selection sel =
      pca::detail::select_frames(std::atoi(argv[2]), std::atoi(argv[3]), listing.names.size());
  std::vector<std::string> paths;
  for (int32_t j = 0; j < sel.count; ++j) {
    paths.push_back(
        pca::detail::join_name(folder, listing.names[static_cast<std::size_t>(sel.start + j)]));
  }
  if (paths.empty()) {
    std::fprintf(stderr, "pca_bench_floor: no frames selected in %s\n", folder.c_str());
    return 1;
  }

  std::vector<char> buffer;
  if (read_all(paths, buffer) < 0) {
    std::fprintf(stderr, "pca_bench_floor: cannot read the frames\n");
    return 1;
  }
  double read_s = 1e30;
  for (int pass = 0; pass < 3; ++pass) {
    const auto t = Clock::now();
    read_all(paths, buffer);
    read_s = std::min(read_s, since(t));
  }
  buffer = {};

  std::printf("frames=%zu read_s=%.6f\n", paths.size(), read_s);
  return 0;
}
