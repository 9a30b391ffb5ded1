#pragma once
// The axes a multi-page TIFF's first ImageDescription declares (ImageJ's "channels=...
// slices=... frames=..." lines, or OME-XML's Pixels element), and the pages that make the
// time series of one channel and one z-slice.

#include <cstdint>
#include <string>
#include <vector>

#include "common/frame_image.h"
#include "common/stack_options.h"

namespace pca {

struct StackAxes {
  std::string source;  // "ImageJ", "OME", or empty: no axes declared
  uint32_t channels = 1;
  uint32_t slices = 1;
  uint32_t frames = 1;
  // Page of (c, z, t): c * channel_stride + z * slice_stride + t * frame_stride.
  uint64_t channel_stride = 1;
  uint64_t slice_stride = 1;
  uint64_t frame_stride = 1;
};

struct StackAxesRead {
  StackAxes axes;
  FrameError error;  // a description that declares axes it cannot have
};

// The axes of a file of `pages` pages with this first ImageDescription. No axes (a plain
// stack: every page a frame) when the text declares none.
StackAxesRead parse_stack_axes(const std::string& description, uint32_t pages,
                               const std::string& name);

struct PagePick {
  std::vector<uint32_t> pages;  // frame t -> page
  FrameError error;
};

// The pages of the channel and slice `options` choose; more than one channel or slice
// without a choice is refused, naming the axes and the option that picks one.
PagePick pick_pages(const StackAxes& axes, uint32_t pages, const StackFileOptions& options,
                    const std::string& name);

}  // namespace pca
