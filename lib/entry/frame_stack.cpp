/*
 * Opens a stack of frames, from one file or from a list of files, and copies rows of its samples
 * into a caller's buffer. Opening turns the text options into the library's types, reads the
 * header of frame 0 and keeps it with the source and the channel. The size and sample type getters
 * answer from that header, and read_rows checks what it reads against it. Errors that the source
 * returns as values leave here as Error exceptions.
 */
#include "frame_stack.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "input/array_stack.h"
#include "input/frame_source.h"

namespace pcaframes {

// The header is frame 0's, but its type describes the samples handed out, which for luminance can
// differ from those stored.
struct FrameStack::Impl {
  pca::FrameSource source;
  pca::Channel channel = pca::Channel::blue;
  pca::FrameHeader header;
};

namespace {

pca::Channel channel_of(const std::string& name) {
  if (name == "blue") return pca::Channel::blue;
  if (name == "red") return pca::Channel::red;
  if (name == "green") return pca::Channel::green;
  if (name == "luminance") return pca::Channel::luminance;
  throw Error("channel '" + name + "': expected blue, red, green or luminance");
}

pca::StackFileOptions options_of(const StackReading& r) {
  pca::StackFileOptions o;
  o.channel = r.stack_channel;
  o.slice = r.slice;
  if (r.raw_shape)
    o.raw_shape = pca::RawShape{(*r.raw_shape)[0], (*r.raw_shape)[1], (*r.raw_shape)[2]};
  if (!r.raw_dtype.empty()) {
    for (const pca::RawDtype d : {pca::RawDtype::u8, pca::RawDtype::u16le, pca::RawDtype::u16be,
                                  pca::RawDtype::f32le, pca::RawDtype::f32be}) {
      // The names come from raw_dtype_name, so parsing and printing cannot drift apart. With no
      // match o.raw_dtype stays unset, which the check after the loop turns into an error.
      if (r.raw_dtype == pca::raw_dtype_name(d)) o.raw_dtype = d;
    }
    if (!o.raw_dtype) {
      throw Error("raw dtype '" + r.raw_dtype + "': expected u8, u16le, u16be, f32le or f32be");
    }
  }
  if (o.raw_shape.has_value() != o.raw_dtype.has_value()) {
    throw Error("a raw file needs both its shape and its dtype");
  }
  return o;
}

// Any type other than u8 and u16 comes out as f32, so a new sample type needs a case here as well
// as in read_rows.
Sample sample_of(pca::SampleType t) {
  return t == pca::SampleType::u8    ? Sample::u8
         : t == pca::SampleType::u16 ? Sample::u16
                                     : Sample::f32;
}

}  // namespace

FrameStack::FrameStack(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The moves and the destructor are defined here because deleting an Impl needs its complete type.
FrameStack::FrameStack(FrameStack&&) noexcept = default;
FrameStack& FrameStack::operator=(FrameStack&&) noexcept = default;
FrameStack::~FrameStack() = default;

FrameStack FrameStack::open(const std::string& path, const StackReading& reading) {
  pca::StackFileOptions options = options_of(reading);
  std::string file = path;
  if (auto split = pca::split_dataset_path(path)) {
    file = std::move(split->first);
    options.dataset = std::move(split->second);
  }
  pca::FrameSourceOpen s = pca::FrameSource::open_stack(file, options);
  if (!s.source) throw Error(s.error.message);
  const pca::Channel channel = channel_of(reading.channel);
  pca::FrameHeaderRead h = s.source->header(0);
  if (h.error.failed()) throw Error(h.error.message);
  // The kept type must equal what read_rows gets back, or its type check refuses the frame. A
  // three-channel u8 stack read as luminance therefore reports f32, while a single-channel one
  // keeps u8.
  if (h.header.channels > 1 && channel == pca::Channel::luminance)
    h.header.type = pca::SampleType::f32;
  return FrameStack(std::make_unique<Impl>(Impl{std::move(*s.source), channel, h.header}));
}

// Only reading.channel is used here; the raw, slice and stack channel options play no part.
FrameStack FrameStack::open_files(const std::vector<std::string>& files,
                                  const StackReading& reading) {
  std::vector<std::filesystem::path> paths(files.begin(), files.end());
  pca::FrameSourceOpen s = pca::FrameSource::open_files(std::move(paths));
  if (!s.source) throw Error(s.error.message);
  const pca::Channel channel = channel_of(reading.channel);
  pca::FrameHeaderRead h = s.source->header(0);
  if (h.error.failed()) throw Error(h.error.message);
  if (h.header.channels > 1 && channel == pca::Channel::luminance)
    h.header.type = pca::SampleType::f32;
  return FrameStack(std::make_unique<Impl>(Impl{std::move(*s.source), channel, h.header}));
}

std::size_t FrameStack::frames() const { return impl_->source.count(); }
std::size_t FrameStack::height() const { return impl_->header.height; }
std::size_t FrameStack::width() const { return impl_->header.width; }
Sample FrameStack::sample() const { return sample_of(impl_->header.type); }

void FrameStack::read_rows(std::size_t i, std::size_t y0, std::size_t rows, void* out) const {
  const pca::FrameHeader& h = impl_->header;
  // Testing y0 first keeps h.height - y0 from wrapping below zero. With height 10 and y0 8, two
  // rows pass and three are refused.
  if (i >= frames() || y0 > h.height || rows > h.height - y0) {
    throw Error("no rows " + std::to_string(y0) + " to " + std::to_string(y0 + rows) +
                " of frame " + std::to_string(i) + " of " + std::to_string(frames()));
  }
  pca::FrameRead r = impl_->source.read_rows(i, y0, rows, impl_->channel);
  if (r.error.failed()) throw Error(r.error.message);
  // The frame as read: rows of its own width, which must be the stack's.
  if (r.image.width != h.width || r.image.type != h.type) {
    throw Error(impl_->source.frame_name(i) + ": its size or sample type differs from frame 0's");
  }
  // Counts samples, not bytes: 2 rows of 640 give 1280, which is 5120 bytes as f32.
  const std::size_t n = std::size_t{r.image.width} * rows;
  switch (r.image.type) {
    case pca::SampleType::u8:
      std::memcpy(out, r.image.u8.data(), n);
      break;
    case pca::SampleType::u16:
      std::memcpy(out, r.image.u16.data(), n * 2);
      break;
    case pca::SampleType::f32:
      std::memcpy(out, r.image.f32.data(), n * 4);
      break;
    default:  // the frame readers make no other sample type
      throw Error(impl_->source.frame_name(i) + ": a sample type the readers do not make");
  }
}

}  // namespace pcaframes
