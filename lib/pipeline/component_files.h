#pragma once
// The 24-bit component images of a run: each rendered on the run's threads, then stored by a
// thread of its own while the next ones render, so that the files' writes overlap.

#include <string>

#include "output/stretch.h"
#include "pipeline/PCA.h"
#include "pipeline/output_stage.h"

namespace pca::detail {

// How many rendered files may wait for their writes at once for a run of n frames: the
// files (three bytes a pixel) held then take no more than the frames did (one a pixel), and
// at most a few, for the processes and file systems that serve few writers well. 1 (every
// file stored before the next renders) in a process under an address-space or thread limit.
std::size_t component_files_in_flight(std::size_t n, std::size_t m);

// The set's m component images as 24-bit BMP files named by output_file_name(folder, k + 1),
// stored into `output_folder`: the files, report.files, report.outputs and the progress events
// of rendering and storing each in turn, in component order.
void write_component_bmps(const ComponentSet& set, const Stretch& stretch,
                          const std::string& folder, const OutputFolder& output_folder,
                          const ProgressObserver& observer, RunReport& report);

}  // namespace pca::detail
