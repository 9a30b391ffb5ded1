#pragma once
// TIFF frames through libtiff: one file, single- or multi-page, whose pages are frames.
//
// Taken: 8- and 16-bit unsigned and 32-bit float samples; grey (min-is-black, and
// min-is-white, inverted to min-is-black for the unsigned depths) and RGB, contiguous or in
// separate planes, extra samples (alpha) ignored; strips or tiles; every compression the
// installed libtiff decodes (none, LZW, Deflate, PackBits, ...). Refused with a message:
// other depths and sample formats, palette, YCbCr, CMYK and other colour spaces, float
// min-is-white, compressions libtiff was built without. The Orientation tag is not applied:
// rows are taken top row first as stored.
//
// libtiff's warnings are dropped and its error messages become the FrameError's message;
// nothing is printed.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/file_descriptor.h"
#include "common/frame_image.h"

namespace pca {

class TiffFile;

struct TiffOpen;

// An open TIFF file whose page directories have all been surveyed. Not for use from several
// threads at once.
class TiffFile {
 public:
  // Opens the file at `path` (named by it in messages); the TiffFile holds its descriptor.
  static TiffOpen open(const std::filesystem::path& path, const FrameLimits& limits = {});
  // Reads the file open at `file`, which the TiffFile then holds and closes; `name` is used
  // in messages.
  static TiffOpen open_descriptor(detail::FileDescriptor file, const std::string& name,
                                  const FrameLimits& limits = {});
  // Reads the file open at `fd`, which stays the caller's: it must stay open while the
  // TiffFile is used, and is not closed by it.
  static TiffOpen open_borrowed(int fd, const std::string& name, const FrameLimits& limits = {});
  // Opens a file held in memory, which must outlive the TiffFile.
  static TiffOpen open_memory(std::span<const uint8_t> bytes, const std::string& name,
                              const FrameLimits& limits = {});

  TiffFile(TiffFile&&) noexcept;
  TiffFile& operator=(TiffFile&&) noexcept;
  ~TiffFile();

  uint32_t pages() const;
  // The first page's ImageDescription (empty when it has none): where ImageJ and OME keep
  // a hyperstack's axes.
  const std::string& description() const;
  // The page's header; its error says why the page cannot be read (unsupported variant).
  const FrameHeaderRead& header(uint32_t page) const;
  // One channel of the page's pixels; reading the pages in order is the cheapest.
  FrameRead read(uint32_t page, Channel channel);

 private:
  struct Impl;
  explicit TiffFile(std::unique_ptr<Impl> impl);
  static TiffOpen open_at(std::unique_ptr<Impl> impl, int fd, const std::string& name,
                          const FrameLimits& limits);
  static TiffOpen survey(std::unique_ptr<Impl> impl, void* tif);
  std::unique_ptr<Impl> impl_;
};

struct TiffOpen {
  std::optional<TiffFile> file;
  FrameError error;
};

}  // namespace pca
