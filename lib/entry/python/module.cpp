// The compiled part of the Python package pcaframes: numpy arrays in and out of the engine
// library. The package's __init__.py gives it its documented shape.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "pcaframes.h"

namespace py = pybind11;

namespace {

// A 3-d array of uint8, uint16, int16, int32, uint32, float32 or float64 in native byte order, as a
// view of the engine's; `keep` holds the array the view points into (a copy only when the byte
// order was foreign).
pcaframes::Stack stack_of(py::array& a, const char* what) {
  // The array comes in by reference because a foreign byte order replaces it below, so the caller
  // must keep that same variable alive for as long as it uses the Stack.
  if (a.ndim() != 3) {
    throw py::value_error(std::string(what) + " must have 3 dimensions [frames][height][width], " +
                          "it has " + std::to_string(a.ndim()));
  }
  // Kind and item size together pick the sample type: 'f' with 4 bytes is f32 and 'f' with 8 is
  // f64. Pairs without a branch, such as float16 ('f', 2) or int64 ('i', 8), end in a TypeError.
  const py::dtype dt = a.dtype();
  const char kind = dt.kind();
  const auto size = dt.itemsize();
  pcaframes::Sample sample;
  if (kind == 'u' && size == 1) {
    sample = pcaframes::Sample::u8;
  } else if (kind == 'u' && size == 2) {
    sample = pcaframes::Sample::u16;
  } else if (kind == 'f' && size == 4) {
    sample = pcaframes::Sample::f32;
  } else if (kind == 'i' && size == 2) {
    sample = pcaframes::Sample::i16;
  } else if (kind == 'i' && size == 4) {
    sample = pcaframes::Sample::i32;
  } else if (kind == 'u' && size == 4) {
    sample = pcaframes::Sample::u32;
  } else if (kind == 'f' && size == 8) {
    sample = pcaframes::Sample::f64;
  } else {
    throw py::type_error(std::string(what) +
                         " must be of dtype uint8, uint16, int16, int32, uint32, float32 or "
                         "float64, not " +
                         py::str(static_cast<py::object>(dt)).cast<std::string>());
  }
  // numpy marks native order '=' and single-byte types '|', and neither needs work. An explicit
  // '<' or '>' is compared with the machine's own order, so '>' on a little-endian machine is
  // converted.
  const char order = dt.attr("byteorder").cast<std::string>().at(0);
  const bool little = py::module_::import("sys").attr("byteorder").cast<std::string>() == "little";
  if ((order == '>' && little) || (order == '<' && !little)) {
    // Samples in the other byte order: converted once.
    a = py::array(a.attr("astype")(dt.attr("newbyteorder")("=")));
  }
  // Pointer, shape and strides are read after the possible conversion, since the converted array
  // has its own buffer and may have other strides. The sample type found earlier still holds,
  // because the conversion changes the byte order alone.
  pcaframes::Stack s;
  s.data = a.data();
  s.sample = sample;
  s.frames = static_cast<std::size_t>(a.shape(0));
  s.height = static_cast<std::size_t>(a.shape(1));
  s.width = static_cast<std::size_t>(a.shape(2));
  // numpy counts strides in bytes, and they can be negative or leave gaps, so a sliced or reversed
  // array is described here without a copy.
  s.frame_stride = a.strides(0);
  s.row_stride = a.strides(1);
  s.column_stride = a.strides(2);
  return s;
}

pcaframes::Normalise normalise_of(const std::string& name) {
  if (name == "none") return pcaframes::Normalise::none;
  if (name == "pixel") return pcaframes::Normalise::pixel;
  if (name == "frame") return pcaframes::Normalise::frame;
  throw py::value_error("normalise must be 'none', 'pixel' or 'frame', not '" + name + "'");
}

template <class T>
py::array_t<T> to_numpy(std::vector<T> values, std::vector<py::ssize_t> shape) {
  // The values stay where they are; the array's capsule owns them from here on.
  auto owned = std::make_unique<std::vector<T>>(std::move(values));
  // The unique_ptr keeps the vector until the capsule exists, so a throw while the capsule is made
  // still frees it. Releasing it earlier could leak the vector, and not releasing it would free
  // the vector twice.
  std::vector<T>* held = owned.get();
  py::capsule owner(
      held, [](void* p) { std::unique_ptr<std::vector<T>>(static_cast<std::vector<T>*>(p)); });
  (void)owned.release();
  // With a base object given, numpy uses the vector's memory directly and keeps the capsule alive
  // as long as the array. Nothing here compares the product of shape with the number of values, so
  // callers must pass matching sizes.
  return py::array_t<T>(shape, held->data(), owner);
}

pcaframes::Matrix matrix_of(const py::object& o, const char* what) {
  pcaframes::Matrix m;
  // None stands for an absent matrix and gives a default-made Matrix, which is how missing frame
  // sums are handed to the engine.
  if (o.is_none()) return m;
  // forcecast and c_style accept other dtypes and layouts by converting to a row-by-row array of
  // doubles. ensure gives a null array rather than a Python exception when that fails, so the test
  // below also covers input that is not numeric.
  auto a = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(o);
  if (!a || a.ndim() != 2) throw py::value_error(std::string(what) + " must be a 2-d array");
  m.rows = static_cast<std::size_t>(a.shape(0));
  m.cols = static_cast<std::size_t>(a.shape(1));
  m.data.assign(a.data(), a.data() + a.size());
  return m;
}

py::array_t<double> numpy_of(pcaframes::Matrix m) {
  const auto rows = static_cast<py::ssize_t>(m.rows), cols = static_cast<py::ssize_t>(m.cols);
  return to_numpy(std::move(m.data), {rows, cols});
}

// Runs f without the interpreter lock; Ctrl-C in the interpreter stops it at the next block.
// `tick`, unless None, is called with no arguments at each block, with the lock held; what
// it raises stops the run and is raised again here.
template <class F>
auto interruptible(F f, const py::object& tick = py::none()) {
  bool interrupted = false;
  auto should_stop = [&interrupted, &tick] {
    // The run goes on without the lock, so it is taken here before the interpreter is touched and
    // given back on return.
    py::gil_scoped_acquire gil;
    // PyErr_CheckSignals runs pending signal handlers and returns nonzero when one raised, leaving
    // KeyboardInterrupt or another exception set. tick is then skipped, since Python code must not
    // be called with an error set.
    if (PyErr_CheckSignals() != 0) {
      interrupted = true;
    } else if (!tick.is_none()) {
      try {
        tick();
      } catch (py::error_already_set& e) {
        // Catching the exception took it out of Python's error state; restore puts it back so that
        // the error_already_set built below picks it up with its type and traceback.
        e.restore();
        interrupted = true;
      }
    }
    return interrupted;
  };
  // The release sits inside the try, so unwinding takes the lock again before the catch block
  // runs. The handler needs that, because it builds a Python exception.
  try {
    py::gil_scoped_release released;
    return f(should_stop);
  } catch (const pcaframes::Cancelled&) {
    if (interrupted) throw py::error_already_set();
    throw;
  }
}

py::dict run_pca(py::array frames, int n_components, const std::string& normalise,
                 std::optional<std::tuple<std::size_t, std::size_t, std::size_t, std::size_t>> roi,
                 std::optional<py::array> mask, unsigned threads, const py::object& tick,
                 const std::string& eigen_solver) {
  // The Stack points into frames, which this function holds by its own reference, so the samples
  // stay alive while the engine runs without the lock.
  const pcaframes::Stack stack = stack_of(frames, "frames");
  pcaframes::Options options;
  if (eigen_solver == "krylov") {
    options.eigen_solver = pcaframes::EigenSolver::krylov;
  } else if (eigen_solver == "auto") {
    options.eigen_solver = pcaframes::EigenSolver::automatic;
  } else if (eigen_solver != "dense") {
    throw py::value_error("eigen_solver must be 'dense', 'krylov' or 'auto', not '" + eigen_solver +
                          "'");
  }
  if (n_components < 0) throw py::value_error("n_components cannot be negative");
  options.components = n_components;
  options.normalise = normalise_of(normalise);
  options.threads = threads;
  if (roi) {
    const auto [x, y, w, h] = *roi;
    options.roi = pcaframes::Region{x, y, w, h};
  }
  if (mask) {
    py::array m = *mask;
    // The mask is compared with the full frame size, height first, even when roi names a smaller
    // region. For frames of 480 rows by 640 columns it must have the shape (480, 640).
    if (m.ndim() != 2 || static_cast<std::size_t>(m.shape(0)) != stack.height ||
        static_cast<std::size_t>(m.shape(1)) != stack.width) {
      throw py::value_error("mask must be a 2-d array of the frames' size (" +
                            std::to_string(stack.height) + ", " + std::to_string(stack.width) +
                            ")");
    }
    // astype("bool") turns nonzero values into true, so a mask of 0 and 255 works like one of
    // False and True. The c_style array then lays them out row by row for the flat copy below.
    auto kept = py::array_t<bool, py::array::c_style | py::array::forcecast>::ensure(
        m.attr("astype")("bool"));
    options.mask.assign(kept.data(), kept.data() + kept.size());
  }
  pcaframes::Result r = interruptible(
      [&](auto should_stop) {
        options.should_stop = should_stop;
        return pcaframes::pca(stack, options);
      },
      tick);
  if (r.eigen_error != 0) {
    throw std::runtime_error("the eigen decomposition failed (error " +
                             std::to_string(r.eigen_error) +
                             "): is a frame's data not finite, or are the BLAS/LAPACK libraries "
                             "(Debian packages libopenblas0 and liblapacke) missing?");
  }
  const auto n = static_cast<py::ssize_t>(r.frames), m = static_cast<py::ssize_t>(r.components);
  const auto H = static_cast<py::ssize_t>(r.height), W = static_cast<py::ssize_t>(r.width);
  py::dict out;
  out["components"] = to_numpy(std::move(r.component_data), {m, H, W});
  const auto values = static_cast<py::ssize_t>(r.eigenvalues.size());
  out["eigenvalues"] = to_numpy(std::move(r.eigenvalues), {values});
  // The key is missing, not None, when the engine gives no sum, so Python code has to test for it.
  if (r.eigenvalue_sum) out["eigenvalue_sum"] = *r.eigenvalue_sum;
  out["weights"] = to_numpy(std::move(r.weights), {n, m});
  out["mean"] = to_numpy(std::move(r.mean), {H, W});
  out["pixels_used"] = r.pixels_used;
  py::list non_finite;
  for (const std::size_t q : r.non_finite_pixels) {
    // Flat row-major indices become (row, column) pairs: with a width of 512, pixel 1300 gives
    // 1300 / 512 = 2 and 1300 % 512 = 276, so (2, 276).
    non_finite.append(py::make_tuple(q / r.width, q % r.width));
  }
  out["non_finite_pixels"] = non_finite;
  return out;
}

// Runs `job(should_stop, progress)` with the interpreter lock released. `progress`, unless
// None, is called as progress(stage, done, total) at each frame read and component written,
// with the interpreter lock held; what it raises stops the run and is raised here.
template <class Job>
auto with_progress(const py::object& progress, Job job) {
  // Shared by the two callbacks: told sets it when progress raises, and stop reads it so that the
  // job ends at its next check.
  bool failed = false;
  const auto told = [&progress, &failed](const char* stage, int done, int total) {
    py::gil_scoped_acquire gil;
    // After one failure later reports are dropped, because the first exception is still waiting to
    // be raised and progress must not be called over it.
    if (failed) return;
    try {
      progress(stage, done, total);
    } catch (py::error_already_set& e) {
      e.restore();
      failed = true;
    }
  };
  try {
    return interruptible([&](auto should_stop) {
      // failed is tested first, so signals are not polled and no Python code runs from here while
      // the exception from progress waits.
      const auto stop = [&failed, &should_stop] { return failed || should_stop(); };
      if (progress.is_none()) {
        return job(std::function<bool()>(should_stop),
                   std::function<void(const char*, int, int)>());
      }
      return job(std::function<bool()>(stop), std::function<void(const char*, int, int)>(told));
    });
  } catch (const pcaframes::Cancelled&) {
    // interruptible sees Cancelled first and turns it into the Python exception it recorded
    // itself; if it recorded none, it rethrows, and the exception from progress is raised here.
    if (failed) throw py::error_already_set();
    throw;
  }
}

py::tuple run_tool(const std::vector<std::string>& args, const py::object& progress) {
  const pcaframes::ToolRun r = with_progress(progress, [&](const auto& stop, const auto& told) {
    return pcaframes::run_tool(args, stop, told);
  });
  // The tool's output stays bytes, so it need not be valid UTF-8. The tuple is built after
  // with_progress returns, when the lock is held again.
  return py::make_tuple(r.exit_code, py::bytes(r.out), py::bytes(r.err));
}

// The job's report as it arrives, while the interpreter lock is released, then made into
// Python objects: dicts, lists, str, int, float, bool and None.
class ReportTree final : public pcaframes::ReportSink {
 public:
  struct Node {
    enum class Kind { object, array, text, real, integer, natural, boolean, none } kind;
    std::string text;
    double real = 0.0;
    int64_t integer = 0;
    uint64_t natural = 0;
    bool boolean = false;
    std::vector<std::string> keys;  // an object's, one per child
    std::vector<Node> children;
  };

  // Nodes are plain C++ values, so the engine can fill the tree without the interpreter lock.
  // Begin and end calls must pair up, and in an object key comes before the value it names.
  void begin_object() override { open(Node::Kind::object); }
  void end_object() override { close(); }
  void begin_array() override { open(Node::Kind::array); }
  void end_array() override { close(); }
  void key(const std::string& name) override { key_ = name; }
  void string(const std::string& s) override {
    Node n{Node::Kind::text};
    n.text = s;
    add(std::move(n));
  }
  void number(double v) override {
    Node n{Node::Kind::real};
    n.real = v;
    add(std::move(n));
  }
  void integer(int64_t v) override {
    Node n{Node::Kind::integer};
    n.integer = v;
    add(std::move(n));
  }
  void unsigned_integer(uint64_t v) override {
    Node n{Node::Kind::natural};
    n.natural = v;
    add(std::move(n));
  }
  void boolean(bool v) override {
    Node n{Node::Kind::boolean};
    n.boolean = v;
    add(std::move(n));
  }
  void null() override { add(Node{Node::Kind::none}); }

  // The report, or None when the run made none.
  py::object python() const { return root_ ? python_of(*root_) : py::none(); }

 private:
  // With no container open the value is the whole report, and a second such value would replace
  // the first. Otherwise it goes to the innermost open container.
  void add(Node n) {
    if (open_.empty()) {
      root_ = std::move(n);
      return;
    }
    Node& parent = open_.back();
    // An array's children take no key, while an object gets one key per child, so keys[i] names
    // children[i] in python_of.
    if (parent.kind == Node::Kind::object) parent.keys.push_back(key_);
    parent.children.push_back(std::move(n));
  }
  // A container remembers the key it stands under until it is closed.
  void open(Node::Kind kind) {
    // An open container lives on the stack and joins its parent when it closes, so no pointer into
    // a growing vector is held. For {"a": [1, 2]} the array is pushed with "a" saved beside it,
    // gathers 1 and 2, and is then added to the object.
    open_.push_back(Node{kind});
    open_keys_.push_back(key_);
  }
  void close() {
    // The node is popped before add, so that add finds the parent on top, and the saved key is
    // restored first because nested keys may have overwritten key_. A container must be open:
    // back() on an empty vector is undefined.
    Node done = std::move(open_.back());
    open_.pop_back();
    key_ = std::move(open_keys_.back());
    open_keys_.pop_back();
    add(std::move(done));
  }
  // The text as the JSON report spells it: valid UTF-8 as such, every other byte the code
  // point of the same number.
  static py::object text_of(const std::string& bytes) {
    py::object s = py::reinterpret_steal<py::object>(PyUnicode_DecodeUTF8(
        bytes.data(), static_cast<py::ssize_t>(bytes.size()), "surrogateescape"));
    if (!s) throw py::error_already_set();
    for (const unsigned char c : bytes) {
      if (c >= 0x80) {
        py::dict table;
        for (int b = 0x80; b <= 0xFF; ++b) table[py::int_(0xDC00 + b)] = py::int_(b);
        return s.attr("translate")(table);
      }
    }
    return s;
  }

  static py::object python_of(const Node& n) {
    switch (n.kind) {
      case Node::Kind::object: {
        py::dict d;
        for (std::size_t i = 0; i < n.children.size(); ++i) {
          d[py::str(n.keys[i])] = python_of(n.children[i]);
        }
        return d;
      }
      case Node::Kind::array: {
        py::list l;
        for (const Node& c : n.children) l.append(python_of(c));
        return l;
      }
      case Node::Kind::text:
        // Names that are not UTF-8 keep their bytes as surrogate escapes, as os.fsdecode.
        return py::reinterpret_steal<py::object>(PyUnicode_DecodeUTF8(
            n.text.data(), static_cast<py::ssize_t>(n.text.size()), "surrogateescape"));
      case Node::Kind::real:
        // JSON has no NaN nor infinity: the report says null there.
        return std::isfinite(n.real) ? py::object(py::float_(n.real)) : py::object(py::none());
      // Signed and unsigned values have separate kinds, so the full range of both reaches Python:
      // 2**64 - 1 would not fit an int64_t.
      case Node::Kind::integer:
        return py::int_(n.integer);
      case Node::Kind::natural:
        return py::int_(n.natural);
      case Node::Kind::boolean:
        return py::bool_(n.boolean);
      case Node::Kind::none:
        break;
    }
    return py::none();
  }

  std::vector<Node> open_;
  std::vector<std::string> open_keys_;
  std::optional<Node> root_;
  std::string key_;
};

// The names the package maps to its exceptions (pcaframes/__init__.py, _RUN_FAILURES).
const char* failure_name(pcaframes::JobFailure failure) {
  switch (failure) {
    case pcaframes::JobFailure::refused:
      return "refused";
    case pcaframes::JobFailure::out_of_memory:
      return "out of memory";
    case pcaframes::JobFailure::failed:
      return "failed";
    case pcaframes::JobFailure::none:
      break;
  }
  return "";
}

// (exit code, failure name, message, report or None).
py::tuple run_job(const std::string& source,
                  const std::vector<std::pair<std::string, std::optional<std::string>>>& options,
                  const py::object& progress) {
  // The tree outlives the run and is turned into Python objects in the return statement, once the
  // lock is held again.
  ReportTree tree;
  const pcaframes::JobRun r = with_progress(progress, [&](const auto& stop, const auto& told) {
    return pcaframes::run(source, options, &tree, stop, told);
  });
  return py::make_tuple(r.exit_code, failure_name(pcaframes::failure_of(r.exit_code, r.status)),
                        r.message, tree.python());
}

}  // namespace

void bind_frame_stack(py::module_& m);  // frame_stack_binding.cpp

PYBIND11_MODULE(_pcaframes, m) {
  m.doc() = "The compiled engine of pcaframes; use the functions of the pcaframes package.";
  // Engine errors thrown from the functions below reach Python as EngineError, which derives from
  // ValueError, so code that catches ValueError gets them too.
  py::register_exception<pcaframes::Error>(m, "EngineError", PyExc_ValueError);
  m.def("pca", &run_pca, py::arg("frames"), py::arg("n_components"), py::arg("normalise"),
        py::arg("roi"), py::arg("mask"), py::arg("threads"), py::arg("tick") = py::none(),
        py::arg("eigen_solver") = "dense");
  m.def("run_tool", &run_tool, py::arg("args"), py::arg("progress") = py::none());
  m.def("run_job", &run_job, py::arg("source"), py::arg("options"),
        py::arg("progress") = py::none());
  bind_frame_stack(m);
  m.def(
      "frame_sums",
      [](py::array block, unsigned threads) {
        // stack_of talks to Python and therefore runs before the lock is released; block is held
        // by this call, so the view stays good in between. The result is declared outside the
        // inner scope because numpy_of needs the lock again.
        const pcaframes::Stack s = stack_of(block, "block");
        pcaframes::Matrix sums;
        {
          py::gil_scoped_release released;
          const pcaframes::ThreadBudget budget(threads);
          sums = pcaframes::frame_sums(s);
        }
        return numpy_of(std::move(sums));
      },
      py::arg("block"), py::arg("threads") = 0);
  m.def(
      "bad_pixels",
      [](const py::array_t<double, py::array::c_style | py::array::forcecast>& variance) {
        if (variance.ndim() != 2) throw py::value_error("the variance map must be 2-d");
        const auto H = static_cast<std::size_t>(variance.shape(0));
        const auto W = static_cast<std::size_t>(variance.shape(1));
        // The map is copied row by row, so the value for row y and column x is at y * W + x, the
        // same numbering as the indices used to mark pixels below.
        const std::vector<double> v(variance.data(), variance.data() + H * W);
        py::array_t<bool> out({static_cast<py::ssize_t>(H), static_cast<py::ssize_t>(W)});
        bool* o = out.mutable_data();
        // A new numpy array is not initialised, so it is cleared before the listed pixels are set
        // to true.
        std::fill(o, o + H * W, false);
        for (const std::size_t q : pcaframes::bad_pixels(v, W, H)) o[q] = true;
        return out;
      },
      py::arg("variance"));
  m.def(
      "merge_frame_sums",
      [](const py::object& a, const py::object& b) {
        const pcaframes::Matrix ma = matrix_of(a, "a");
        const pcaframes::Matrix mb = matrix_of(b, "b");
        return numpy_of(pcaframes::merge_frame_sums(ma, mb));
      },
      py::arg("a"), py::arg("b"));
  m.def(
      "partial_covariance",
      [](py::array block, const std::string& normalise, const py::object& sums, unsigned threads) {
        const pcaframes::Stack s = stack_of(block, "block");
        const pcaframes::Matrix fs = matrix_of(sums, "frame_sums");
        const pcaframes::Normalise how = normalise_of(normalise);
        pcaframes::Matrix c;
        {
          py::gil_scoped_release released;
          const pcaframes::ThreadBudget budget(threads);
          c = pcaframes::partial_covariance(s, how, fs);
        }
        return numpy_of(std::move(c));
      },
      py::arg("block"), py::arg("normalise"), py::arg("frame_sums"), py::arg("threads") = 0);
  m.def(
      "partial_gram",
      [](py::array block, unsigned threads) {
        const pcaframes::Stack s = stack_of(block, "block");
        pcaframes::Gram g;
        {
          py::gil_scoped_release released;
          const pcaframes::ThreadBudget budget(threads);
          g = pcaframes::partial_gram(s);
        }
        const auto n = static_cast<py::ssize_t>(g.n);
        return to_numpy(std::move(g.upper), {n, n});
      },
      py::arg("block"), py::arg("threads") = 0);
  // total is bound with noconvert, because a converted copy would receive the sums and the
  // caller's own array would stay unchanged.
  m.def(
      "add_partial_gram",
      [](py::array block, py::array_t<int64_t, py::array::c_style> total, unsigned threads) {
        const pcaframes::Stack s = stack_of(block, "block");
        const auto n = static_cast<py::ssize_t>(s.frames);
        if (total.ndim() != 2 || total.shape(0) != n || total.shape(1) != n ||
            !(total.flags() & py::array::c_style) || !total.writeable()) {
          throw py::value_error("total must be a writable C-contiguous n x n int64 array");
        }
        // The block's G is summed in a buffer this thread keeps between calls (up to 64 MiB)
        // and then added into total: no fresh n x n pages per block, and total is left as it
        // was should the sum fail.
        thread_local pcaframes::Gram kept;
        const auto values = static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
        int64_t* out = total.mutable_data();
        {
          py::gil_scoped_release released;
          const pcaframes::ThreadBudget budget(threads);
          kept.n = static_cast<std::size_t>(n);
          // assign sets the values to zero but keeps the buffer's capacity, so blocks of the same
          // frame count reuse the memory.
          kept.upper.assign(values, 0);
          pcaframes::add_partial_gram(s, kept);
          for (std::size_t k = 0; k < values; ++k) out[k] += kept.upper[k];
          // The limit is 8388608 values of 8 bytes. With 2896 frames, 8386816 values are kept for
          // the next call; with 2897 frames, 8392609 exceed it and the buffer is dropped.
          if (values * sizeof(int64_t) > (std::size_t{64} << 20)) kept = pcaframes::Gram{};
        }
        return total;
      },
      py::arg("block"), py::arg("total").noconvert(), py::arg("threads") = 0);
  m.def(
      "covariance_from_gram",
      [](const py::object& total) {
        auto a = py::array_t<int64_t, py::array::c_style | py::array::forcecast>::ensure(total);
        if (!a || a.ndim() != 2) throw py::value_error("G must be a 2-d array of int64");
        pcaframes::Gram g;
        g.n = static_cast<std::size_t>(a.shape(0));
        g.upper.assign(a.data(), a.data() + a.size());
        pcaframes::Matrix c;
        {
          py::gil_scoped_release released;
          c = pcaframes::covariance_from_gram(std::move(g));
        }
        return numpy_of(std::move(c));
      },
      py::arg("total"));
  m.def(
      "gram_upper",
      [](const py::array_t<int64_t, py::array::c_style>& total) {
        if (total.ndim() != 2 || total.shape(0) != total.shape(1)) {
          throw py::value_error("G must be a square 2-d array of int64");
        }
        const auto n = static_cast<std::size_t>(total.shape(0));
        // Row i contributes its n - i values from the diagonal on. For n = 3 that is 3 + 2 + 1 = 3
        // * 4 / 2 = 6 values, taken from flat positions 0, 1, 2, 4, 5 and 8.
        std::vector<int64_t> out(n * (n + 1) / 2);
        const int64_t* g = total.data();
        {
          py::gil_scoped_release released;
          int64_t* to = out.data();
          for (std::size_t i = 0; i < n; ++i) {
            const int64_t* row = g + i * n;
            to = std::copy(row + i, row + n, to);
          }
        }
        const auto size = static_cast<py::ssize_t>(out.size());
        return to_numpy(std::move(out), {size});
      },
      py::arg("total"));
  m.def(
      "covariance_from_upper",
      [](const py::sequence& parts, std::size_t n) {
        // Each part is the upper triangle of a G, row by row (gram_upper); their sum, exact
        // in 64-bit integers (wrapping as numpy's does), is made into the covariance with no
        // n x n copy but the G it fills.
        if (n == 0 || n > (std::size_t{1} << 20)) {
          throw py::value_error("the number of frames must be between 1 and 2**20");
        }
        if (parts.size() == 0) throw py::value_error("no partial sums to add");
        // With n at most 2**20, both this count and the n * n below fit easily in 64 bits.
        const std::size_t values = n * (n + 1) / 2;
        // These references keep the arrays, including those ensure had to convert, alive while raw
        // pointers to them are used without the lock.
        std::vector<py::array_t<int64_t, py::array::c_style>> held;
        held.reserve(parts.size());
        for (const py::handle part : parts) {
          auto a = py::array_t<int64_t, py::array::c_style>::ensure(part);
          if (!a || a.ndim() != 1 || static_cast<std::size_t>(a.size()) != values) {
            throw py::value_error("each partial sum must be the " + std::to_string(values) +
                                  " values of the upper triangle of an n x n G");
          }
          held.push_back(std::move(a));
        }
        std::vector<const int64_t*> from;
        from.reserve(held.size());
        for (const auto& a : held) from.push_back(a.data());
        pcaframes::Matrix c;
        {
          py::gil_scoped_release released;
          pcaframes::Gram g;
          g.n = n;
          g.upper.assign(n * n, 0);
          // offset is where row i starts in a packed part: 0, 3 and 5 for n = 3. Rows form the
          // outer loop, so one row of G is summed over the parts before the next begins.
          std::size_t offset = 0;
          for (std::size_t i = 0; i < n; ++i) {
            int64_t* row = g.upper.data() + i * n;
            const std::size_t length = n - i;
            for (const int64_t* part : from) {
              const int64_t* in = part + offset;
              for (std::size_t j = 0; j < length; ++j) {
                row[i + j] = static_cast<int64_t>(static_cast<uint64_t>(row[i + j]) +
                                                  static_cast<uint64_t>(in[j]));
              }
            }
            offset += length;
          }
          c = pcaframes::covariance_from_gram(std::move(g));
        }
        return numpy_of(std::move(c));
      },
      py::arg("parts"), py::arg("n"));
  m.def(
      "decompose",
      [](const py::object& covariance, int components, unsigned threads) {
        pcaframes::Matrix c = matrix_of(covariance, "covariance");
        pcaframes::Eigen e;
        {
          py::gil_scoped_release released;
          const pcaframes::ThreadBudget budget(threads);
          e = pcaframes::decompose(std::move(c), components);
        }
        // The count is read before the vector is moved. error goes back to Python as a value in
        // the tuple and raises nothing, so the caller has to check it.
        const auto n = static_cast<py::ssize_t>(e.eigenvalues.size());
        return py::make_tuple(to_numpy(std::move(e.eigenvalues), {n}),
                              numpy_of(std::move(e.leading)), e.error);
      },
      py::arg("covariance"), py::arg("components"), py::arg("threads") = 0);
  m.def(
      "project_block",
      [](py::array block, const py::object& leading, const std::string& normalise,
         const py::object& sums, unsigned threads) {
        const pcaframes::Stack s = stack_of(block, "block");
        // The number of rows in leading becomes the first dimension of the result, followed by the
        // block's height and width.
        const pcaframes::Matrix e = matrix_of(leading, "leading");
        const pcaframes::Matrix fs = matrix_of(sums, "frame_sums");
        const pcaframes::Normalise how = normalise_of(normalise);
        std::vector<float> out;
        {
          py::gil_scoped_release released;
          const pcaframes::ThreadBudget budget(threads);
          out = pcaframes::project_block(s, e, how, fs);
        }
        return to_numpy(std::move(out),
                        {static_cast<py::ssize_t>(e.rows), static_cast<py::ssize_t>(s.height),
                         static_cast<py::ssize_t>(s.width)});
      },
      py::arg("block"), py::arg("leading"), py::arg("normalise"), py::arg("frame_sums"),
      py::arg("threads") = 0);
}
