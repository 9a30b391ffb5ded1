#pragma once
// The frame input units that no deliverable calls: reading a BMP file into a record through
// a buffer of its own, unpacking a rendered record into colour values, and a frame picture
// to its intensity matrix. The tests' reference pipeline chains them
// (tests/support/reference_pipeline.h) and the tests read written files back with them; a
// run reads its frames straight into pages with the same parser and decoder
// (input/read_bmp_file.h, input/picture_to_intensity_graph_gray_scale.h). Built into the
// library pca_units only, which nothing that ships links.

#include <filesystem>

#include "common/error_cluster.h"
#include "common/image_data.h"
#include "common/matrix.h"
#include "common/picture.h"
#include "input/page_buffer.h"
#include "input/read_bmp_file.h"

namespace pca::units {

// Reads one BMP file. An incoming error makes the call do nothing but pass it on.
ReadBMPFileResult ReadBMPFile(const std::filesystem::path& path_to_bmp_file,
                              const ErrorCluster& error_in = {});

// ReadBMPFile with the file's rows read into `scratch` (grown when too small and kept for
// the next call) instead of a buffer of its own: the same record and error_out.
ReadBMPFileResult ReadBMPFile(const std::filesystem::path& path_to_bmp_file,
                              detail::PageBuffer<uint8_t>& scratch);

// Unpacks a 24-bit (or 32-bit) record into [H][W] values 0x00RRGGBB. Sizes come from the
// Rectangle in 16-bit arithmetic; a negative size gives no rows or columns.
U32Matrix UnflattenPixmap(const ImageData& image_data);

// A frame picture to its 8-bit intensity matrix, sizes [W][H]: element (x, y) is the blue
// byte of the rendered pixel in column x, row y.
U8Matrix picture_to_intensity_graph_gray_scale(const Picture& picture);

}  // namespace pca::units
