#pragma once
// PNG frames through libspng: grey and RGB at 8 and 16 bits, grey and RGB with alpha (the
// alpha is ignored), palettes (the chosen channel of each pixel's palette colour) and grey at
// 1, 2 and 4 bits (scaled to 8 bits: 1-bit 1 is 255, 4-bit 15 is 255). Samples are the
// stored values: no gamma, no transparency, no sBIT scaling.

#include <span>
#include <string>

#include "common/frame_image.h"

namespace pca {

// The header of one PNG file held in memory; `name` names it in error messages.
FrameHeaderRead read_png_header(std::span<const uint8_t> bytes, const std::string& name);

// One channel of the PNG file's pixels: u8 for depths up to 8, u16 for 16, f32 for the
// luminance of a colour or palette file.
FrameRead read_png_frame(std::span<const uint8_t> bytes, Channel channel, const FrameLimits& limits,
                         const std::string& name);

}  // namespace pca
