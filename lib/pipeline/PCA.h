#pragma once
// The pipeline unit: frames of a folder in, principal-component images out.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "analysis/defect_contrast.h"
#include "analysis/eigenbasis.h"
#include "analysis/methods.h"
#include "analysis/preprocess.h"
#include "common/color.h"
#include "common/error_cluster.h"
#include "common/frame_image.h"
#include "common/stack_options.h"
#include "input/colour_map.h"
#include "output/stretch.h"
#include "pipeline/run_outcome.h"

namespace pca {

inline constexpr const char* kListingPattern = "*.bmp";
inline constexpr const char* kOutputSuffix = "_PCA.bmp";

// Runs the whole computation and writes 1_PCA.bmp, 2_PCA.bmp, ... into Folder.
// Reports nothing and never throws.
//
// Frames are the regular files of Folder (links to regular files included) whose names end
// in ".bmp" in any letter case, ordered by name with ASCII letters compared as lower case
// and plain byte order breaking ties; positions are positions in that order. An empty
// Folder lists nothing. Output names are the folder text without trailing '/', then "/",
// the component number and "_PCA.bmp".
void PCA(const std::string& Folder, int32_t numPCAimagestocalculate, int32_t StartingFrame,
         int32_t EndingFrame);

// ---- The same run with a report, for tools ----------------------------------------------

// How the listed names are ordered: the library's order, or natural order (runs of digits
// compared by their value, so frame2.bmp comes before frame10.bmp; ties in the library's
// order).
enum class ListingOrder { library, natural };

// Which palette colours the components when there is no override: the last listed file's
// whatever it holds (the library's), or the last file's only when it has 256 entries and a
// 256-level grey ramp otherwise.
enum class PaletteRule { last, last_if_256 };

// The file kind of the component images.
//  bmp24:      the library's: <k>_PCA.bmp, 24 bits, each level coloured through the palette.
//  bmp8:       <k>_PCA.bmp, 8-bit grey (the levels themselves, a grey palette).
//  png:        <k>_PCA.png, 8-bit grey.
//  tiff_float: <k>_PCA.tif, 32-bit float, the component values as projected (no stretch).
//  npy:        components.npy [m][H][W] float32 as projected, eigenvalues.npy [n] float64
//              (all of them, largest first), weights.npy [n][m] float64 (the weights of the
//              components in each selected frame, as in weights.csv).
enum class ImageFormat { bmp24, bmp8, png, tiff_float, npy };

// "bmp24", "bmp8", "png", "tiff-float", "npy".
const char* image_format_name(ImageFormat format);

// How rebuilt frames are stored: 32-bit float TIFF, or 16-bit TIFF (rounded, clamped to
// 0..65535).
enum class ReconstructFormat { float32, u16 };

// What stage 3 writes beside (or instead of) the library's images. Every default is the
// library's: 24-bit BMPs through the palette with the min..max stretch, nothing else.
struct OutputPlan {
  ImageFormat format = ImageFormat::bmp24;
  // How values become the 8-bit levels of bmp24, bmp8 and png (the float formats keep the
  // values).
  Stretch stretch{StretchKind::minmax, 0.0};
  // weights.csv (position, file name and the weight of each component, one row per selected
  // frame) and eigenvalues.csv (component, eigenvalue, share, cumulative share).
  bool curves = false;
  // scree.png and weights.png, drawn by gnuplot.
  bool plots = false;
  // When above 0: every selected frame rebuilt from the first K components (clamped to the
  // number of selected frames) plus the per-pixel mean, written as recon_<position>.tif.
  int32_t reconstruct = 0;
  ReconstructFormat reconstruct_format = ReconstructFormat::float32;
  // The rebuilt frames as the pages of one recon.tif instead of one recon_<position>.tif each.
  bool reconstruct_stack = false;
  // sheet.png: the component images side by side, labelled with their shares.
  bool sheet = false;
  // When set, every image written (components, sheet, page, rebuilt frames) holds this
  // region of the frames alone; a region that does not fit the frames is ignored.
  std::optional<Roi> crop{};
  // report.html: the images, scree, weights and every pixel's series in one page.
  bool html = false;

  // The curves, plots, page and rebuilt frames start from each position's mean; the images
  // alone do not need it.
  bool needs_position_means() const { return curves || plots || html || reconstruct > 0; }

  friend bool operator==(const OutputPlan&, const OutputPlan&) = default;
};

// Which pixels a run analyses, given as an image of the frames' size: [height][width] values,
// row 0 at the top; pixels whose value is not 0 are kept.
struct PixelMask {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> values;

  friend bool operator==(const PixelMask&, const PixelMask&) = default;
};

// How the frames are found and read.
//  library_bmp: the library's: the names ending in ".bmp", through its BMP reader, 8-bit.
//  by_content:  the folder's regular files (links followed under the same owner rule),
//               kinds told by their first bytes (BMP, PNG, TIFF), read at their depth
//               (8-bit, 16-bit or 32-bit float) through the frame readers; or, when the
//               folder text names one file, the pages of that multi-page TIFF (positions
//               are page numbers). Hidden files (names starting with '.') are never frames,
//               and with skip_output_names neither are the run's own outputs
//               (<digits>_PCA.*, weights.csv, eigenvalues.csv, report.json, scree.png,
//               weights.png, components.npy, eigenvalues.npy, weights.npy, recon_*, and a method
//               run's files: analysis/methods.h). A file
//               whose first bytes are no BMP, PNG or TIFF signature is left out and counted
//               (RunReport::other_files), unless its name ends in .bmp, .png, .tif or
//               .tiff: then it is a frame of that kind whose header is rejected. One run
//               takes one kind and one sample type: a file of another kind, or whose
//               channel has another sample type, stops the run (RunStatus::input_refused). A
//               BMP file the frame readers refuse gets the library reader's verdict (and,
//               when kept, its pixels). Only run_pca reads by content; PCA always reads
//               the library's way.
enum class FrameInput { library_bmp, by_content };

// Whether the frames are read into memory whole or in bands of rows, twice (covariance pass,
// projection pass): automatic goes out of core when the frames do not fit the memory the run
// may use (and the run can: 8-bit or 16-bit frames read by content, no preprocessing, no
// rebuilt frames), always whenever it can (an option error otherwise).
enum class OutOfCore { never, automatic, always };
// The areas each output image is rated by (defect contrast): rectangles, and the connected
// areas of a mask, each a defect; the sound area from its own mask or rectangle, or, without
// one, every kept pixel outside the defects.
struct DefectAreas {
  std::vector<Roi> regions;
  std::optional<PixelMask> mask;
  std::optional<PixelMask> sound_mask;
  std::optional<Roi> sound_region;

  bool any() const { return !regions.empty() || mask.has_value(); }
  friend bool operator==(const DefectAreas&, const DefectAreas&) = default;
};
enum class BadPixels { none, warn, mask };

struct RunOptions {
  std::string folder;
  int32_t components = 0;  // numPCAimagestocalculate
  int32_t start = 0;       // StartingFrame
  int32_t end = 0;         // EndingFrame, exclusive
  // Where the component images go; empty: into `folder`, as PCA does. The folder must
  // exist: run_pca creates nothing but the image files.
  std::string output_folder;
  // Colours the components through this table instead of the last file's palette.
  std::optional<std::vector<Color>> palette_override;
  // When set, overrides `components`: the fewest leading components whose eigenvalues carry
  // at least this share of the eigenvalues' sum (negative eigenvalues count as 0). A share
  // of 0 or less gives no component, more than 1 gives all; when the sum is 0 (identical
  // frames, one frame) a single component is written.
  std::optional<double> variance_target;
  // With variance_target: above 0, the most components it may write; a target that needs
  // more stops the run before anything is written (RunStatus::too_many_components).
  int32_t max_components = 0;

  // ---- For tools. Every default is the library's behaviour: with them run_pca does and
  // writes exactly what PCA does.
  // Leave names of the form <digits>_PCA.bmp out of the listing (RunReport counts them).
  bool skip_output_names = false;
  // Names never listed (a tool that leaves bad frames out names them here).
  std::vector<std::string> exclude_names;
  ListingOrder order = ListingOrder::library;
  PaletteRule palette_rule = PaletteRule::last;
  // Stop after the header survey, before any frame matrix is allocated (RunStatus::surveyed).
  bool survey_only = false;
  // Stop, before anything is written, when a selected frame cannot be decoded: its header
  // is rejected, it cannot be opened, its size is refused or its pixel data ends early.
  // The first three are found by the header survey, truncation when decoding.
  bool refuse_undecodable = false;
  // Stop after the header survey when the listed files do not all have one size.
  bool refuse_mixed_sizes = false;
  // Stop after the header survey when the padded frame size is set by a file whose header
  // is rejected or whose pixel data ends early: a frame of good files only would be smaller.
  bool refuse_size_from_bad_frames = false;
  // The frame size and the two size checks above take the selected frames alone, so that
  // files outside the selection never stop the run (the library lets every listed file set
  // the size). By content only.
  bool size_from_selection = false;
  // The files written (see OutputPlan).
  OutputPlan output;
  // Which frames of the listing are analysed: the positions of this list (those below the
  // number of listed files) instead of start .. end - 1 when given; then every step-th of
  // the selected positions (1: all of them). Frames outside are only surveyed, as outside
  // a range.
  std::optional<std::vector<PositionRange>> frame_list;
  int32_t step = 1;
  // Preprocessing; the defaults (none, the whole frame) are the library's. With any other
  // choice the covariance and the components are made from the kept pixels alone (inside
  // the region and the mask, both when both are given), after the normalisation; the
  // images keep the frames' size, the pixels left out NaN in the float outputs and level 0
  // in the 8-bit ones (whose stretch looks at the kept pixels only). A region or mask that
  // does not fit the frames stops the run after the header survey (RunStatus::option_refused).
  Normalise normalise = Normalise::none;
  std::optional<Roi> roi;
  std::optional<PixelMask> mask;

  // How the frames are read, and which channel of colour frames is analysed (by_content
  // only; the library's path analyses blue).
  FrameInput input = FrameInput::library_bmp;
  Channel channel = Channel::blue;
  // A stack kept in one file (by_content only): a raw file's shape and sample type, the
  // channel and z-slice of a hyperstack, the HDF5 dataset (a folder text "FILE.h5:/data"
  // names one too).
  StackFileOptions stack;
  OutOfCore out_of_core = OutOfCore::never;
  std::size_t band_rows = 0;  // rows of a band out of core; 0: as the memory allows

  // A method beside the principal components on the same frames and kept pixels (pca: the
  // components themselves), and the defect areas every image is rated by. Both are run_pca's
  // only (see pipeline/method_stage.h).
  MethodOptions method;
  DefectAreas defects;

  // Colour frames coloured through a colour map (by_content, run_pca only): each pixel's
  // level along this curve (0 .. 1) instead of one channel; with from_palette the curve is
  // the palette of the last listed BMP file, in its order. check_colour_map: without a map,
  // colour frames that lie along a known one (or their palette) stop the run after the
  // survey (RunStatus::input_refused: the message says so and how to go on).
  struct ColourMapChoice {
    bool from_palette = false;
    ColourMap map;
    friend bool operator==(const ColourMapChoice&, const ColourMapChoice&) = default;
  };
  std::optional<ColourMapChoice> colour_map;
  bool check_colour_map = false;
  // Exactly equal eigenvalues: the library's rule (every row of a run takes the eigenvector
  // of its first) or an orthonormal basis of each eigenspace, numerically zero eigenvalues'
  // vectors then the orthonormal completion of the others (analysis/eigenbasis.h).
  TieRule ties = TieRule::library;
  // Hot and noisy pixels (find_bad_pixels, analysis/bad_pixels.h) among those analysed:
  // none looks for none; warn finds them and names the components they dominate
  // (RunReport::bad_pixels); mask also leaves them out, as if masked.
  BadPixels bad_pixels = BadPixels::none;
};

enum class FrameStatus {
  read,             // decoded (or, outside the selection, its header read)
  cannot_open,      // the file could not be opened or read
  header_rejected,  // the header failed its checks (code 16)
  truncated,        // the pixel data ended early; missing bytes are 0
  size_refused,     // the declared size cannot be held
};

// "read", "cannot open", "header rejected", "truncated data", "size refused".
const char* frame_status_text(FrameStatus status);

// The status a reader's error record stands for.
FrameStatus frame_status_of(const ErrorCluster& error_out);

struct FrameReport {
  int32_t position = 0;
  std::string name;  // file name without the folder
  bool selected = false;
  // Pixels decoded. Outside the selection only the header is read, so there a truncated
  // pixel area cannot show in `status`.
  bool decoded = false;
  FrameStatus status = FrameStatus::read;
  ErrorCluster error;  // as the reader reported it
  uint32_t width = 0;  // size of its intensity matrix
  uint32_t height = 0;
  // Pixels whose palette index is past the file's palette (read as black), when decoded.
  uint64_t past_palette = 0;
};

struct OutputReport {
  int32_t component = 0;  // 1-based
  std::string path;
  double eigenvalue = 0.0;
  double variance_share = 0.0;  // eigenvalue / sum of all eigenvalues, negatives as 0
  bool written = false;
  ErrorCluster error;  // the writer's error when not written
  // The eigenvalue is within rounding of 0 (RunReport::zero_threshold): the image shows
  // rounding noise, not structure.
  bool numerically_zero = false;
};

// What a written file holds.
enum class FileKind {
  component_image,  // one component's image (any ImageFormat but npy)
  components_npy,
  eigenvalues_npy,
  weights_npy,
  weights_csv,
  eigenvalues_csv,
  scree_plot,
  weights_plot,
  reconstruction,  // a rebuilt frame
  contrast_csv,    // the defect contrast of every image
  html_report,
  reconstruction_stack,  // every rebuilt frame, one page each
  contact_sheet,
};
// "component image", "components npy", ..., "reconstruction".
const char* file_kind_text(FileKind kind);

struct FileReport {
  std::string path;
  FileKind kind = FileKind::component_image;
  bool written = false;
  ErrorCluster error;  // the writer's error when not written
};

struct RunReport {
  std::string folder;         // the folder text as given
  std::string output_folder;  // folder text the output names start with (no trailing '/')
  // How the run ended (run_outcome.h): the one status, with what it needs to be told.
  RunOutcome outcome;
  std::vector<FrameReport> frames;  // every listed file, in position order
  int32_t selection_length = 0;     // end - start in wrapping 32-bit arithmetic, unclamped
  int32_t selection_start = 0;      // s after clamping
  int32_t selection_count = 0;      // n after clamping; frames s .. s + n - 1
  // The positions of the frames analysed, ascending (s .. s + n - 1 without a list or step;
  // with one, selection_start is the first of them and selection_count their number).
  std::vector<int32_t> selected_positions;
  // Positions of RunOptions::frame_list at or past the number of listed files (not used).
  int32_t listed_past_end = 0;
  uint32_t width = 0;               // W
  uint32_t height = 0;              // H
  std::size_t palette_entries = 0;  // entries of the palette the images are coloured with
  int32_t components = 0;           // m, the number of component images made
  std::vector<double> eigenvalues;  // all n, sorted, largest first
  double eigenvalue_sum = 0.0;      // their sum, negatives counted as 0
  std::vector<std::vector<double>> eigenvectors;  // leading m, each the n frame weights
  // The decomposition's return code: 0 when it succeeded. The run goes on from a failed
  // one, so the code stays whatever ends the run later.
  int32_t eigen_code = 0;
  std::vector<OutputReport> outputs;  // one per component, in order
  std::vector<FileReport> files;      // every file written or tried, in order
  double seconds_read = 0.0;          // listing and loading
  double seconds_decompose = 0.0;     // covariance, eigen, projection
  double seconds_write = 0.0;         // rendering and writing

  // ---- Filled for tools (see the tool options of RunOptions).
  int32_t skipped_output_names = 0;  // names <digits>_PCA.bmp left out of the listing
  int32_t excluded_names = 0;        // names of RunOptions::exclude_names found and left out
  // The listed names are ordered differently by the library's order and by natural order.
  bool orders_differ = false;
  std::size_t last_palette_entries = 0;  // entries of the last listed file's palette
  bool palette_grey_by_rule = false;     // PaletteRule::last_if_256 chose the grey ramp
  // Eigenvalues at or below it are numerically zero: n * DBL_EPSILON * the largest
  // eigenvalue (n the number of selected frames); when the largest is not positive, every
  // eigenvalue is.
  double zero_threshold = 0.0;
  // How the frames were read. With by_content: the kind, the reader ("BMP reader",
  // "libspng", "libtiff"; "library BMP reader" for the library's path), the sample type
  // of the analysed channel, and the layout text of the first selected frame that could be
  // read (e.g. "grey 16-bit, LZW, strips").
  FrameInput input = FrameInput::library_bmp;
  FrameKind frame_kind = FrameKind::bmp;
  SampleType sample_type = SampleType::u8;
  Channel channel = Channel::blue;
  bool colour = false;  // that frame is a colour frame (the channel was chosen from it)
  // Out of core: the bands of rows each pass read (0: the frames were held in memory).
  std::size_t out_of_core_bands = 0;
  std::size_t out_of_core_band_rows = 0;
  bool stack = false;  // the frames are the pages of one multi-page TIFF
  std::string reader = "library BMP reader";
  std::string layout;
  // by_content: regular files left out because their first bytes are no frame signature.
  int32_t other_files = 0;
  std::vector<std::string> other_file_names;
  // The pixels the analysis used: W * H, or those kept by the region and mask (0 when
  // nothing was analysed).
  std::size_t pixels_analysed = 0;

  // A method beside the components: what it did; `outputs` then holds its images, numbered
  // from 1, without eigenvalues.
  std::optional<MethodReport> method;
  // With RunOptions::defects: the areas (their names and pixel counts), the images rated
  // (their labels, in output order) and the contrast of each defect in each image.
  std::vector<std::string> defect_names;
  std::vector<std::size_t> defect_pixels;
  std::size_t sound_pixels = 0;
  std::vector<std::string> rated_images;
  std::vector<ContrastEntry> contrast;
  // The defect areas do not fit the frames or leave no pixel: nothing was rated. The
  // rating's refusal, not the run's: the images are written all the same.
  std::optional<std::string> defect_error;
  // Frames read through a colour map: its name and points, the pixels mapped, those farther
  // than kColourMapDistance from the curve and the largest distance seen.
  struct ColourMapReport {
    std::string name;
    std::size_t points = 0;
    uint64_t pixels = 0;
    uint64_t far_pixels = 0;
    double largest_distance = 0.0;
  };
  std::optional<ColourMapReport> colour_map;
  // Float frames: the positions q = x * H + y (ascending) of the pixels with a NaN or an
  // infinity in a selected frame, left out of the analysis as if masked (NaN in the float
  // outputs, level 0 in the 8-bit ones). When that leaves no pixel, the run is refused
  // (option_refused) and nothing is written.
  std::vector<std::size_t> non_finite_positions;
  // RunOptions::bad_pixels: the positions q = x * H + y (ascending) of the pixels found, and
  // each component (number from 1) that has at least half of its energy in them, with that
  // share. With BadPixels::mask they were left out (and so dominate none).
  std::vector<std::size_t> bad_pixels;
  std::vector<std::pair<int32_t, double>> bad_pixel_components;
};

struct ProgressEvent {
  enum class Kind { frame_read, component_written } kind;
  int32_t done = 0;   // frames finished (of all listed) / components written so far
  int32_t total = 0;  // listed frames / components to write
};
// Called on the thread that called run_pca, never concurrently.
using ProgressObserver = std::function<void(const ProgressEvent&)>;

// Computes exactly what PCA computes and, with the default options, writes the same files.
// A failure to get memory ends the run as out_of_memory (memory_refused when it was refused
// before allocating); nothing is thrown except what the observer itself throws.
RunReport run_pca(const RunOptions& options, const ProgressObserver& observer = {});

}  // namespace pca
