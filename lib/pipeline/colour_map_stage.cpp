/*
 * Puts four frame readers behind one ContentFrames: one for the run's own channel and one each for
 * red, green and blue. A reader builds its file tables and sample type in list and survey, so all
 * four go through both before any channel is decoded. With a colour map, decode joins the three
 * channels' samples of a pixel into one float level. Without one, decoding goes to the run's own
 * reader, once survey has tried two frames against the known maps and refused the run on a match.
 */
#include "pipeline/colour_map_stage.h"

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "input/colour_map.h"

namespace pca::detail {
namespace {

// Sample (row j, column q) of integer pages as a 32-bit value; the full scale of their type.
uint32_t sample(const TypedPages& p, std::size_t j, std::size_t q) {
  // Any type but u16 is read from the u8 pages, so float pages must not get here; survey turns
  // them away first.
  return p.type == SampleType::u16 ? p.u16.row(j)[q] : p.u8.row(j)[q];
}
uint32_t full_scale(SampleType t) { return t == SampleType::u16 ? 65535u : 255u; }

class ColourMappedFrames : public ContentFrames {
 public:
  explicit ColourMappedFrames(const RunOptions& options) : options_(options) {
    RunOptions o = options;
    o.colour_map.reset();
    o.check_colour_map = false;
    // Opened before the loop changes o.channel, so this reader keeps the channel the run asked
    // for.
    asked_ = open_content_frames(o);
    for (std::size_t c = 0; c < 3; ++c) {
      o.channel = kChannels[c];
      channels_[c] = open_content_frames(o);
    }
  }

  // The run's own stage (its channel) lists, surveys and, without a map, decodes; the three
  // channels' stages follow it on copies of the report.
  Listing list(RunReport& report) override {
    Listing listing = asked_->list(report);
    for (std::size_t c = 0; c < 3; ++c) {
      // list adds to the report's counts of skipped and other files; on the run's own report those
      // would be counted four times. What matters here is the file table the channel's reader
      // fills.
      RunReport aside = report;
      (void)channels_[c]->list(aside);
    }
    return listing;
  }

  FrameSurvey survey(const Listing& listing, const ProgressObserver& observer,
                     RunReport& report) override {
    FrameSurvey s = asked_->survey(listing, observer, report);
    if (report.outcome.status == RunStatus::input_refused) return s;
    SampleType channel_type = SampleType::u8;
    for (std::size_t c = 0; c < 3; ++c) {
      RunReport aside = report;
      (void)channels_[c]->survey(listing, {}, aside);
      // 8-bit colour frames asked for as luminance are surveyed as f32, while their red channel is
      // u8; the tests below need the latter.
      channel_type = aside.sample_type;  // of one channel, whatever --channel asks
    }
    palette_ = s.palette;
    if (report.selected_positions.empty() || !report.colour) {
      if (options_.colour_map && !report.selected_positions.empty()) {
        report.outcome = input_refusal(FrameError{
            FrameErrorCode::unsupported,
            "--colormap applies to colour frames; these are grey (leave --colormap out)"});
      }
      return s;
    }
    if (channel_type == SampleType::f32) {
      if (options_.colour_map) {
        report.outcome =
            input_refusal(FrameError{FrameErrorCode::unsupported,
                                     "--colormap takes 8-bit or 16-bit colour frames, not float"});
      }
      return s;
    }
    if (options_.colour_map) {
      // The palette comes from the last listed file of a BMP folder; other kinds of input leave it
      // empty and are refused here.
      if (options_.colour_map->from_palette && palette_.size() < 2) {
        report.outcome = input_refusal(FrameError{
            FrameErrorCode::unsupported,
            "--colormap palette needs palette frames (BMP with a colour table); these have none"});
        return s;
      }
      report.sample_type = SampleType::f32;  // the levels
      return s;
    }
    // Without a map: the colours of the first and the last selected frame are tried against
    // the known maps. The survey's reports are the run's only once it returns.
    RunReport one = report;
    // decode writes its results into report.frames by listing position, so the copy needs one
    // entry for each listed file.
    one.frames = s.reports;
    one.selected_positions = {report.selected_positions.front()};
    // A lone selected frame is both front and back, and its pixels are taken once.
    if (report.selected_positions.size() > 1) {
      one.selected_positions.push_back(report.selected_positions.back());
    }
    std::array<std::vector<uint32_t>, 3> planes;
    for (std::size_t c = 0; c < 3; ++c) {
      RunReport aside = one;
      const TypedPages p = channels_[c]->decode(listing, s.width, s.height, 1, {}, aside);
      if (p.rows() == 0) return s;
      for (std::size_t j = 0; j < p.rows(); ++j) {
        // Frames are laid end to end in the same order for the three channels, so one index means
        // the same pixel in all planes.
        for (std::size_t q = 0; q < p.cols(); ++q) planes[c].push_back(sample(p, j, q));
      }
    }
    const ColourMapGuess guess =
        guess_colour_map(planes[0], planes[1], planes[2], full_scale(channel_type), palette_);
    if (guess.fits.empty()) return s;
    const std::string& name = s.reports[static_cast<std::size_t>(one.selected_positions[0])].name;
    // The share is cut to whole percent, not rounded: 0.998 is shown as 99 %.
    report.outcome = input_refusal(FrameError{
        FrameErrorCode::unsupported,
        name + " is coloured through a colour map (" +
            std::to_string(static_cast<int>(guess.share * 100.0)) + " % of its pixels lie along " +
            (guess.fits == "palette" ? std::string("its palette") : "the " + guess.fits + " map") +
            "): one channel holds no order of the levels. Use --colormap " +
            (guess.fits == "palette" ? std::string("palette") : guess.fits) +
            " (or --colormap FILE with the camera's colour bar image) to analyse the levels, or "
            "--colormap none to analyse the --channel anyway"});
    return s;
  }

  // Without a colour map the frames are the asked channel's, also a band at a time.
  bool reads_bands() const override { return !options_.colour_map && asked_->reads_bands(); }
  TypedPages decode_band(const Listing& listing, std::size_t width, std::size_t y0,
                         std::size_t rows, unsigned threads, RunReport& report) override {
    return asked_->decode_band(listing, width, y0, rows, threads, report);
  }

  // Without a colour map the asked channel's pages, in the order its stage gives them.
  bool decode_in(PixelOrder order) override {
    // With a map nothing is passed on: the channel readers start in column order and stay there,
    // so stored rows are declined.
    if (!options_.colour_map) return asked_->decode_in(order);
    return order == PixelOrder::columns;
  }

  TypedPages decode(const Listing& listing, std::size_t width, std::size_t height, unsigned threads,
                    const ProgressObserver& observer, RunReport& report) override {
    if (!options_.colour_map) {
      return asked_->decode(listing, width, height, threads, observer, report);
    }
    std::array<TypedPages, 3> rgb;
    // Blue alone is decoded on the run's report and observer, so frame results and progress are
    // recorded once; red and green use copies. The three channels and the levels are held
    // together, 7 bytes a pixel for 8-bit frames.
    rgb[2] = channels_[2]->decode(listing, width, height, threads, observer, report);
    for (std::size_t c = 0; c < 2; ++c) {
      RunReport aside = report;
      rgb[c] = channels_[c]->decode(listing, width, height, threads, {}, aside);
    }
    const std::size_t n = rgb[2].rows(), P = rgb[2].cols();
    TypedPages levels(SampleType::f32, n, P);
    // The loop below takes its bounds from blue, so red or green pages of a smaller shape would be
    // read past their end.
    if (rgb[0].rows() != n || rgb[1].rows() != n || rgb[0].cols() != P || rgb[1].cols() != P) {
      return levels;
    }
    // palette_ is set by survey, which must therefore have run first.
    const ColourMap map =
        options_.colour_map->from_palette ? palette_colour_map(palette_) : options_.colour_map->map;
    ColourMapper mapper(map);
    const uint32_t full = full_scale(rgb[2].type);
    for (std::size_t j = 0; j < n; ++j) {
      float* row = levels.f32.row(j);
      for (std::size_t q = 0; q < P; ++q) {
        row[q] =
            mapper.level_of(sample(rgb[0], j, q), sample(rgb[1], j, q), sample(rgb[2], j, q), full);
      }
    }
    report.sample_type = SampleType::f32;
    // The pixel count covers all decoded frames: 10 frames of 640 x 480 give 3072000. The mapper's
    // figures are read after its last pixel.
    report.colour_map =
        RunReport::ColourMapReport{map.name, map.points.size(), static_cast<uint64_t>(n) * P,
                                   mapper.far(), mapper.largest_distance()};
    return levels;
  }

 private:
  static constexpr std::array<Channel, 3> kChannels{Channel::red, Channel::green, Channel::blue};
  RunOptions options_;
  std::unique_ptr<ContentFrames> asked_;
  std::array<std::unique_ptr<ContentFrames>, 3> channels_;
  std::vector<Color> palette_;
};

}  // namespace

std::unique_ptr<ContentFrames> open_colour_aware_content(const RunOptions& options) {
  if (!options.colour_map && !options.check_colour_map) return open_content_frames(options);
  return std::make_unique<ColourMappedFrames>(options);
}

}  // namespace pca::detail
