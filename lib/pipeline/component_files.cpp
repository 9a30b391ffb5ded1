#include "pipeline/component_files.h"

#include <algorithm>
#include <exception>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "analysis/lapack_backend.h"
#include "common/bmp_format.h"
#include "common/parallel.h"
#include "input/page_buffer.h"
#include "output/component_bmp.h"
#include "pipeline/schedule.h"

namespace pca::detail {
namespace {

constexpr std::size_t kMostInFlight = 8;

// The bytes of one component file, in pages taken from the system untouched: the bands that
// render the rows first write them on their own threads, and the pad bytes, never written,
// read as 0. Reused for a later component of the same sizes, whose rendering writes every
// byte it wrote.
class FileBuffer {
 public:
  std::span<uint8_t> bytes() { return pages_.row_span(0); }
  void fit(std::size_t width, std::size_t height) {
    const std::size_t size = component_bmp_size(width, height);
    if (pages_.rows() == 1 && pages_.cols() == size) return;
    pages_ = PageBuffer<uint8_t>{};
    pages_ = PageBuffer<uint8_t>(1, size);
    bmp::write_headers(bytes(), static_cast<uint32_t>(size),
                       static_cast<uint32_t>(bmp::kHeadersSize), static_cast<uint32_t>(width),
                       static_cast<uint32_t>(height), 24);
  }

 private:
  PageBuffer<uint8_t> pages_;
};

// The stretch rules of the components [k0, k1) into rules[k0, k1), found side by side:
// each one's steps that run on one thread overlap the others'. Nothing for the min..max
// stretch, whose range is found as the file is rendered.
void find_stretch_rules(const ComponentSet& set, const Stretch& stretch, std::size_t k0,
                        std::size_t k1, std::vector<std::optional<StretchRule>>& rules) {
  if (stretch.kind == StretchKind::minmax || k0 >= k1) return;
  run_parallel(k1 - k0, worker_threads(set.threads, k1 - k0), [&](std::size_t i, unsigned) {
    rules[k0 + i].emplace(set.components.row_span(k0 + i), stretch, set.threads);
  });
}

// render_component_file into `file` for the sizes the one pass covers: the same bytes.
// `levels` holds the levels of a stretch other than min..max while they are coloured, by
// `rule`, the stretch's rule for `values` (none for min..max).
void render_into(std::span<const float> values, std::size_t width, std::size_t height,
                 std::span<const Color> palette, unsigned threads, const StretchRule* rule,
                 PixelOrder order, FileBuffer& file, PageBuffer<uint8_t>& levels) {
  file.fit(width, height);
  const std::span<uint8_t> bytes = file.bytes();
  const LevelColors colors = level_colors(palette);
  constexpr std::size_t kBand = schedule::kRenderBand;
  const std::size_t bands = (height + kBand - 1) / kBand;
  if (rule != nullptr) {
    // The same levels on any number of threads, each band's made just before its rows.
    if (levels.cols() != values.size()) levels = PageBuffer<uint8_t>(1, values.size());
    const std::span<uint8_t> all = levels.row_span(0);
    run_parallel(bands, worker_threads(threads, bands), [&](std::size_t b, unsigned) {
      const std::size_t y0 = b * kBand, y1 = std::min(height, (b + 1) * kBand);
      if (order == PixelOrder::stored_rows) {
        const std::size_t from = (height - y1) * width, to = (height - y0) * width;
        rule->levels(values.subspan(from, to - from), all.data() + from);
      } else {
        for (std::size_t x = 0; x < width; ++x) {
          rule->levels(values.subspan(x * height + y0, y1 - y0), all.data() + x * height + y0);
        }
      }
      component_bmp_level_rows(all, width, height, colors, y0, y1, bytes, order);
    });
    return;
  }
  constexpr std::size_t kSlice = schedule::kRenderSlice;
  const std::size_t slices = (values.size() + kSlice - 1) / kSlice;
  std::vector<ValueRange> parts(slices);
  run_parallel(slices, worker_threads(threads, slices), [&](std::size_t i, unsigned) {
    parts[i] = component_value_range(
        values.subspan(i * kSlice, std::min(kSlice, values.size() - i * kSlice)));
  });
  ValueRange range;
  for (const ValueRange& part : parts) range.merge(part);
  run_parallel(bands, worker_threads(threads, bands), [&](std::size_t b, unsigned) {
    component_bmp_rows(values, width, height, range, colors, b * kBand,
                       std::min(height, (b + 1) * kBand), bytes, order);
  });
}

// The storing threads still running when the writing ends, by an exception or not.
struct Storers {
  std::vector<std::thread> threads;
  ~Storers() {
    for (std::thread& t : threads) {
      if (t.joinable()) t.join();
    }
  }
};

}  // namespace

std::size_t component_files_in_flight(std::size_t n, std::size_t m) {
  if (lapack::address_space_limited() || lapack::thread_count_limited()) return 1;
  return std::clamp<std::size_t>(std::min(n / 3, m), 1, kMostInFlight);
}

void write_component_bmps(const ComponentSet& set, const Stretch& stretch,
                          const std::string& folder, const OutputFolder& output_folder,
                          const ProgressObserver& observer, RunReport& report) {
  const std::size_t m = set.m, W = set.width, H = set.height;
  const auto total = static_cast<int32_t>(m);
  const bool direct = component_bmp_direct(W, H);
  const std::size_t in_flight = direct ? component_files_in_flight(set.positions.size(), m) : 1;
  std::vector<FileBuffer> buffers(in_flight);
  // The first component's rule alone, so that its file is stored soonest; the others' while
  // it is stored.
  std::vector<std::optional<StretchRule>> rules(m);
  PageBuffer<uint8_t> levels;
  std::vector<uint8_t> through_units;
  std::vector<WrittenComponent> written(m);
  // The bytes of each component stored beside others (until its buffer is reused), and what
  // its store threw, thrown again on this thread when the component is reported.
  std::vector<std::span<const uint8_t>> aside(m);
  std::vector<std::exception_ptr> failures(m);
  Storers storers;
  storers.threads.resize(m);
  // Once a store beside others fails, every file is stored in turn: a process short of
  // descriptors then needs no more than it did before, and the failed one is tried again so.
  bool in_turn = in_flight == 1;
  auto store = [&written, &failures, &folder, &output_folder](std::size_t k,
                                                              std::span<const uint8_t> bytes) {
    try {
      written[k] = write_component_file(bytes, k, folder, output_folder);
    } catch (...) {
      failures[k] = std::current_exception();
    }
  };

  std::size_t reported = 0;
  // The components below `end` stored and reported, in order.
  auto report_below = [&](std::size_t end) {
    for (; reported < end; ++reported) {
      const std::size_t k = reported;
      if (storers.threads[k].joinable()) storers.threads[k].join();
      if (failures[k]) std::rethrow_exception(failures[k]);
      if (written[k].error.status && !aside[k].empty()) {
        in_turn = true;
        for (std::thread& t : storers.threads) {
          if (t.joinable()) t.join();
        }
        store(k, aside[k]);
        if (failures[k]) std::rethrow_exception(failures[k]);
      }
      WrittenComponent& w = written[k];
      report.files.push_back({w.path, FileKind::component_image, !w.error.status, w.error});
      report.outputs.push_back(
          output_report(k, std::move(w), report.eigenvalues, report.eigenvalue_sum));
      if (observer) {
        observer({ProgressEvent::Kind::component_written, static_cast<int32_t>(k + 1), total});
      }
    }
  };

  for (std::size_t k = 0; k < m; ++k) {
    const std::span<const float> values = set.components.row_span(k);
    written[k].path = output_file_name(folder, static_cast<int32_t>(k + 1));
    if (!direct) {
      render_component_file(values, W, H, set.palette, set.threads, through_units, stretch,
                            set.order);
      if (through_units.empty()) {
        written[k].error = {true, error_code::kArgument,
                            "Write BMP File: " + std::to_string(W) + " x " + std::to_string(H) +
                                " is too large for this stretch"};
      } else {
        store(k, through_units);
      }
      report_below(k + 1);
      continue;
    }
    // The buffer is free once the component that used it last is reported.
    if (k >= in_flight) report_below(k - in_flight + 1);
    FileBuffer& buffer = buffers[k % in_flight];
    if (k == 0) find_stretch_rules(set, stretch, 0, 1, rules);
    if (k == 1) find_stretch_rules(set, stretch, 1, m, rules);
    render_into(values, W, H, set.palette, set.threads, rules[k] ? &*rules[k] : nullptr, set.order,
                buffer, levels);
    const std::span<const uint8_t> bytes = buffer.bytes();
    // The last file has no render to overlap: it is stored here, with no thread to wait for.
    if (!in_turn && k + 1 < m) {
      try {
        storers.threads[k] = std::thread(store, k, bytes);
        aside[k] = bytes;
        continue;
      } catch (const std::system_error&) {
        in_turn = true;  // no thread to be had: stored here, as every later one
      }
    }
    store(k, bytes);
    if (!in_turn && written[k].error.status && !failures[k]) {
      // Stored while others were: once they are stored, it is tried again alone.
      in_turn = true;
      report_below(k);
      store(k, bytes);
    }
    report_below(k + 1);
  }
  report_below(m);
}

}  // namespace pca::detail
