// Writes the starting inputs of the fuzz targets: small frames of every accepted depth and
// the broken variants the reader must survive, for the reader target as they are and for
// the pipeline target as runs of one or two frames. Files of a BMP suite folder, when one
// is given, become pipeline inputs as well.
//
//   make_fuzz_seeds READ_DIR PIPELINE_DIR [SUITE_DIR]

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "support/bmp_builder.h"

namespace fs = std::filesystem;
using pca::test::BmpSpec;
using pca::test::build_bmp;

namespace {

using Bytes = std::vector<uint8_t>;

// A width x height frame whose stored bytes count up, so rows and channels differ.
Bytes counting_frame(uint32_t width, uint32_t height, uint16_t depth) {
  BmpSpec s;
  s.width = width;
  s.height = height;
  s.bit_depth = depth;
  if (depth <= 8) s.palette = pca::test::grey_palette(std::size_t{1} << depth);
  const uint32_t stride = pca::test::padded_row_bytes(width, depth);
  s.stored_rows.resize(std::size_t{stride} * height);
  for (std::size_t i = 0; i < s.stored_rows.size(); ++i) {
    s.stored_rows[i] = static_cast<uint8_t>(i * 37 + 11);
  }
  return build_bmp(s);
}

Bytes with_u32(Bytes b, std::size_t at, uint32_t v) {
  if (b.size() >= at + 4) pca::detail::write_u32le(b, at, v);
  return b;
}

Bytes truncated(Bytes b, std::size_t keep) {
  b.resize(std::min(keep, b.size()));
  return b;
}

std::vector<std::pair<std::string, Bytes>> frames() {
  std::vector<std::pair<std::string, Bytes>> out;
  out.emplace_back("pal1_17x3", counting_frame(17, 3, 1));
  out.emplace_back("pal4_5x4", counting_frame(5, 4, 4));
  out.emplace_back("pal8_5x3", counting_frame(5, 3, 8));
  out.emplace_back("rgb24_3x2", counting_frame(3, 2, 24));
  out.emplace_back("rgb24_1x1", counting_frame(1, 1, 24));
  out.emplace_back("rgb32_4x3", counting_frame(4, 3, 32));
  out.emplace_back("rgb24_0x4", counting_frame(0, 4, 24));
  out.emplace_back("pal8_short_palette", truncated(counting_frame(5, 3, 8), 54 + 40));
  out.emplace_back("pal8_short_rows", truncated(counting_frame(5, 3, 8), 54 + 1024 + 10));
  out.emplace_back("rgb24_huge_2pow31",
                   with_u32(with_u32(counting_frame(1, 1, 24), 18, 1u << 31), 22, 1u << 31));
  out.emplace_back("rgb24_w40000", with_u32(counting_frame(1, 1, 24), 18, 40000));
  out.emplace_back("rgb24_topdown", with_u32(counting_frame(3, 2, 24), 22, 0xFFFFFFFEu));
  out.emplace_back("rgb24_offset_past_end", with_u32(counting_frame(3, 2, 24), 10, 5000));
  BmpSpec bad = {};
  bad.width = 2;
  bad.height = 2;
  bad.compression = 1;
  out.emplace_back("rle_rejected", build_bmp(bad));
  bad.compression = 0;
  bad.header_size = 124;
  out.emplace_back("v5_rejected", build_bmp(bad));
  bad.header_size = 40;
  bad.bit_depth = 16;
  out.emplace_back("rgb16_rejected", build_bmp(bad));
  out.emplace_back("header_only", truncated(counting_frame(3, 2, 24), 54));
  out.emplace_back("ten_bytes", truncated(counting_frame(3, 2, 24), 10));
  return out;
}

bool save(const fs::path& p, const Bytes& b) {
  pca::test::write_file(p, b);
  std::error_code ec;
  return fs::file_size(p, ec) == b.size() && !ec;
}

// Pipeline input: two control bytes, then one frame or two frames around the separator.
Bytes run_input(uint8_t run, uint8_t range, const Bytes& a, const Bytes* b) {
  Bytes out;
  out.reserve(2 + a.size() + 8 + (b != nullptr ? b->size() : 0));
  out.push_back(run);
  out.push_back(range);
  out.insert(out.end(), a.begin(), a.end());
  if (b != nullptr) {
    const std::string sep = "BMPNEXT!";
    out.insert(out.end(), sep.begin(), sep.end());
    out.insert(out.end(), b->begin(), b->end());
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s READ_DIR PIPELINE_DIR [SUITE_DIR]\n", argv[0]);
    return 2;
  }
  const fs::path read_dir(argv[1]);
  const fs::path pipeline_dir(argv[2]);
  std::error_code ec;
  fs::create_directories(read_dir, ec);
  fs::create_directories(pipeline_dir, ec);

  const auto all = frames();
  int count = 0;
  bool ok = true;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const auto& [name, bytes] = all[i];
    ok = save(read_dir / ("seed_" + name), bytes) && ok;
    // One frame, two components, positions 0 to 1.
    ok = save(pipeline_dir / ("seed_" + name), run_input(0x06, 0x02, bytes, nullptr)) && ok;
    // Two frames, the next fixture second, three components over both.
    const auto& next = all[(i + 1) % all.size()].second;
    ok = save(pipeline_dir / ("seed_pair_" + name), run_input(0x07, 0x03, bytes, &next)) && ok;
    count += 3;
  }

  if (argc > 3) {
    const fs::path suite(argv[3]);
    for (auto it = fs::recursive_directory_iterator(suite, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_regular_file(ec) || it->path().extension() != ".bmp") continue;
      if (it->file_size(ec) > 60 * 1024) continue;
      const Bytes bytes = pca::test::read_file(it->path());
      const std::string name = "suite_" + it->path().parent_path().filename().string() + "_" +
                               it->path().filename().string();
      ok = save(pipeline_dir / name, run_input(0x06, 0x02, bytes, nullptr)) && ok;
      ++count;
    }
  }
  std::printf("make_fuzz_seeds: %d inputs written\n", count);
  return ok ? 0 : 1;
}
