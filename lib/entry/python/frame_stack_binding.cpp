// pcaframes._FrameStack: the tool's readers for the Python package's to_zarr.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "frame_stack.h"

namespace py = pybind11;

namespace {

// Gathers the separate Python arguments into one StackReading, so that both ways of opening a
// stack share the same path. An argument left as None arrives as an empty optional and stays
// unset.
pcaframes::StackReading reading_of(const std::optional<std::array<uint64_t, 3>>& raw_shape,
                                   const std::string& raw_dtype,
                                   const std::optional<uint32_t>& stack_channel,
                                   const std::optional<uint32_t>& slice,
                                   const std::string& channel) {
  pcaframes::StackReading r;
  r.raw_shape = raw_shape;
  r.raw_dtype = raw_dtype;
  r.stack_channel = stack_channel;
  r.slice = slice;
  r.channel = channel;
  return r;
}

py::dtype dtype_of(pcaframes::Sample s) {
  switch (s) {
    case pcaframes::Sample::u16:
      return py::dtype::of<uint16_t>();
    case pcaframes::Sample::f32:
      return py::dtype::of<float>();
    case pcaframes::Sample::u8:
      break;
  }
  return py::dtype::of<uint8_t>();
}

}  // namespace

// The class gets no Python constructor, so instances come from the static methods open and
// open_files.
void bind_frame_stack(py::module_& m) {
  py::class_<pcaframes::FrameStack>(m, "_FrameStack")
      .def_static(
          "open",
          [](const std::string& path, const std::optional<std::array<uint64_t, 3>>& raw_shape,
             const std::string& raw_dtype, const std::optional<uint32_t>& stack_channel,
             const std::optional<uint32_t>& slice, const std::string& channel) {
            return pcaframes::FrameStack::open(
                path, reading_of(raw_shape, raw_dtype, stack_channel, slice, channel));
          },
          py::arg("path"), py::arg("raw_shape") = std::nullopt, py::arg("raw_dtype") = "",
          py::arg("stack_channel") = std::nullopt, py::arg("slice") = std::nullopt,
          py::arg("channel") = "blue")
      .def_static(
          "open_files",
          [](const std::vector<std::string>& files, const std::string& channel) {
            // Lists of frame files take only the colour channel; the raw layout and the hyperstack
            // choices are left unset.
            return pcaframes::FrameStack::open_files(
                files, reading_of(std::nullopt, "", std::nullopt, std::nullopt, channel));
          },
          py::arg("files"), py::arg("channel") = "blue")
      .def_property_readonly("shape",
                             [](const pcaframes::FrameStack& s) {
                               return py::make_tuple(s.frames(), s.height(), s.width());
                             })
      .def_property_readonly("dtype",
                             [](const pcaframes::FrameStack& s) { return dtype_of(s.sample()); })
      .def(
          "read_rows",
          [](const pcaframes::FrameStack& s, std::size_t i, std::size_t y0, std::size_t rows) {
            // A new numpy array is in C order without gaps, which is the row after row layout that
            // read_rows fills. With y0 = 10 and rows = 5 it receives rows 10 to 14 of the frame
            // and has the shape (5, width).
            py::array out(dtype_of(s.sample()), {rows, s.width()});
            void* data = out.mutable_data();
            {
              // Reading can be slow, so other Python threads may run meanwhile. The data pointer
              // is taken before the release because array methods need the lock. The inner scope
              // takes the lock back before out is returned, and also when read_rows throws, so
              // that the exception can be turned into a Python one. Until the return no Python
              // code can see the array.
              py::gil_scoped_release released;
              s.read_rows(i, y0, rows, data);
            }
            return out;
          },
          py::arg("frame"), py::arg("y0"), py::arg("rows"));
}
