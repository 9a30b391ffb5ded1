/*
 * Tests the run's options and the frames' type and sizes without changing them; a single failed
 * condition rules stored row order out.
 */
#include "pipeline/content_order.h"

namespace pca::detail {

bool content_stored_order_allowed(const RunOptions& options, SampleType type, std::size_t frames,
                                  std::size_t width, std::size_t height) {
  const OutputPlan& out = options.output;
  const bool images_and_curves = out.format == ImageFormat::bmp24 && out.reconstruct <= 0 &&
                                 !out.sheet && !out.crop && !out.html;
  // The luminance of colour frames is read as f32, so it fails here even when the files hold 8-bit
  // samples.
  const bool exact = type == SampleType::u8 || type == SampleType::u16 || type == SampleType::i16;
  const bool every_pixel = options.normalise == Normalise::none && !options.roi && !options.mask &&
                           options.bad_pixels != BadPixels::mask;
  // Frames of 4 x 4 pixels pass up to 16 of them; 17, or none, do not.
  return options.input == FrameInput::by_content && options.method.method == Method::pca &&
         options.out_of_core != OutOfCore::always && !options.defects.any() &&
         !options.colour_map && images_and_curves && exact && every_pixel && frames > 0 &&
         frames <= width * height;
}

}  // namespace pca::detail
