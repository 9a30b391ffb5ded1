#include "output/plots.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <vector>

#include "output/curves_csv.h"
#include "output/file_store.h"

// Handed to the spawned program so that it inherits this process's environment, PATH included.
extern char** environ;

namespace pca {
namespace {

namespace fs = std::filesystem;

constexpr const char* kWritePlotSource = "Write Plot";
// These names are relative: the child changes into the folder before it opens any of them, so
// paths with quotes or spaces never enter the script.
constexpr const char* kScriptName = "plot.gp";
constexpr const char* kDataName = "data.dat";
constexpr const char* kPictureName = "out.png";
constexpr const char* kLogName = "gnuplot.log";

ErrorCluster plot_error(int32_t code, const std::string& why) {
  return make_error(code, std::string(kWritePlotSource) + ": " + why);
}

// The plot being drawn, for end_unfinished_plots from a signal handler: a fixed record that
// a handler reads without locks or allocation. It goes free -> filling -> armed while the
// folder exists, back to free when the folder is gone; a handler takes it for good, armed or
// free, so that no plot starts after it.
constexpr int kPlotFree = 0;
constexpr int kPlotFilling = 1;
constexpr int kPlotArmed = 2;
constexpr int kPlotTaken = 3;
constexpr std::size_t kPlotFolderText = 4096;

struct PlotInProgress {
  std::atomic<int> state{kPlotFree};
  std::atomic<pid_t> child{0};  // the running gnuplot, 0 when none
  // Set while gnuplot is being started and its process is not yet noted: a handler on
  // another thread waits for the note.
  std::atomic<bool> starting{false};
  char folder[kPlotFolderText] = {};
};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<pid_t>::is_always_lock_free);

PlotInProgress plot_in_progress;

// Appends `text` to `out` (of `size` bytes) at `at`; false when it does not fit.
bool append_text(char* out, std::size_t size, std::size_t& at, const char* text) noexcept {
  const std::size_t n = std::strlen(text);
  if (at + n + 1 > size) return false;
  std::memcpy(out + at, text, n + 1);
  at += n;
  return true;
}

// SIGINT and SIGTERM held back on this thread while alive.
class StopSignalsHeld {
 public:
  StopSignalsHeld() {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &stop, &before_);
  }
  ~StopSignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
  StopSignalsHeld(const StopSignalsHeld&) = delete;
  StopSignalsHeld& operator=(const StopSignalsHeld&) = delete;

 private:
  sigset_t before_{};
};

// A folder only this process can use, removed with everything in it at the end (and by
// end_unfinished_plots when a signal ends the process first).
class PrivateFolder {
 public:
  PrivateFolder() {
    std::error_code ec;
    std::string pattern = (fs::temp_directory_path(ec) / "pca-plot-XXXXXX").string();
    if (ec) pattern = "/tmp/pca-plot-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    // The record is filled with the stop signals held back, so that a handler (on another
    // thread) only waits a moment for it and finds the folder noted or not yet made.
    const StopSignalsHeld held;
    int expected = kPlotFree;
    const bool reserved = plot_in_progress.state.compare_exchange_strong(expected, kPlotFilling);
    if (!reserved && expected == kPlotTaken) {
      error_ = EINTR;  // a stop signal is ending the process: no new folder
      return;
    }
    if (::mkdtemp(name.data()) != nullptr)
      path_ = name.data();
    else
      error_ = errno;
    if (!reserved) return;
    const std::string text = path_.string();
    if (!path_.empty() && text.size() < kPlotFolderText) {
      std::memcpy(plot_in_progress.folder, text.c_str(), text.size() + 1);
      plot_in_progress.child.store(0);
      plot_in_progress.state.store(kPlotArmed, std::memory_order_release);
      noted_ = true;
    } else {
      plot_in_progress.state.store(kPlotFree, std::memory_order_release);
    }
  }
  ~PrivateFolder() {
    const StopSignalsHeld held;
    int expected = kPlotArmed;
    if (noted_ && !plot_in_progress.state.compare_exchange_strong(expected, kPlotFilling)) {
      return;  // a signal handler is removing it
    }
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
    if (noted_) plot_in_progress.state.store(kPlotFree, std::memory_order_release);
  }
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  const fs::path& path() const { return path_; }
  int error() const { return error_; }

 private:
  fs::path path_;
  int error_ = 0;
  bool noted_ = false;  // in plot_in_progress
};

// Infinities are written as NaN too, which gnuplot treats as an undefined point, leaving a gap in
// the curve.
std::string number(double x) { return std::isfinite(x) ? round_trip_number(x) : "NaN"; }

bool write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  // Closing flushes the buffer, so a full disk shows up in the stream state tested next.
  out.close();
  return static_cast<bool>(out);
}

// A file that cannot be opened reads as an empty string; run_gnuplot relies on this to notice a
// missing picture.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// noenhanced keeps characters such as underscores in labels literal. The output is set before the
// plot commands that follow, since gnuplot draws to whatever is set at that time.
std::string terminal_lines(const PlotOptions& o) {
  return "set terminal pngcairo size " + std::to_string(o.width) + "," + std::to_string(o.height) +
         " noenhanced font 'sans,10'\nset output '" + kPictureName + "'\nset grid\n";
}

// Runs the program on the script inside the folder: standard input from /dev/null, both
// outputs to the log. Returns the picture's bytes or the error.
ErrorCluster run_gnuplot(const PrivateFolder& folder, const PlotOptions& o,
                         std::vector<uint8_t>& picture) {
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) throw std::bad_alloc();
  struct Destroy {
    posix_spawn_file_actions_t* a;
    ~Destroy() { posix_spawn_file_actions_destroy(a); }
  } destroy{&actions};
  posix_spawn_file_actions_addchdir_np(&actions, folder.path().c_str());
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, kLogName, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);

  // The child starts with no signal held and the default actions for SIGINT and SIGTERM.
  posix_spawnattr_t attributes;
  if (posix_spawnattr_init(&attributes) != 0) throw std::bad_alloc();
  struct DestroyAttributes {
    posix_spawnattr_t* a;
    ~DestroyAttributes() { posix_spawnattr_destroy(a); }
  } destroy_attributes{&attributes};
  sigset_t none;
  sigemptyset(&none);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &stop);
  posix_spawnattr_setflags(&attributes,
                           static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));

  std::string program = o.program;
  std::string script = kScriptName;
  char* argv[] = {program.data(), script.data(), nullptr};
  pid_t pid = 0;
  int rc = 0;
  {
    // The child is noted before a stop signal can end this process.
    const StopSignalsHeld held;
    plot_in_progress.starting.store(true);
    rc = posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv, environ);
    if (rc == 0) plot_in_progress.child.store(pid);
    plot_in_progress.starting.store(false);
  }
  if (rc == ENOENT) {
    return plot_error(error_code::kFileNotFound,
                      "the plotting program \"" + o.program +
                          "\" was not found; install the Debian package gnuplot-nox");
  }
  if (rc != 0) {
    return plot_error(error_code::kFileIO,
                      "cannot start \"" + o.program + "\": " + std::strerror(rc));
  }
  // Waited for without reaping, so that the noted child stays this one until it is no
  // longer noted.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0) {
    if (errno != EINTR) {
      plot_in_progress.child.store(0);
      return plot_error(error_code::kFileIO, std::strerror(errno));
    }
  }
  plot_in_progress.child.store(0);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return plot_error(error_code::kFileIO, std::strerror(errno));
  }
  const std::string log = read_text(folder.path() / kLogName);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return plot_error(error_code::kFileIO, "\"" + o.program + "\" failed: " + log.substr(0, 400));
  }
  const std::string bytes = read_text(folder.path() / kPictureName);
  if (bytes.empty()) {
    return plot_error(error_code::kFileIO,
                      "\"" + o.program + "\" drew nothing: " + log.substr(0, 400));
  }
  picture.assign(bytes.begin(), bytes.end());
  return {};
}

ErrorCluster draw(const fs::path& path, const PlotOptions& o, const std::string& data,
                  const std::string& commands) {
  if (o.width < 16 || o.width > 10000 || o.height < 16 || o.height > 10000) {
    return plot_error(error_code::kArgument, "a plot needs sizes from 16 to 10000 pixels");
  }
  if (path.empty() || !path.has_filename()) {
    return plot_error(error_code::kArgument, "no file name given");
  }
  // Made only after the arguments pass, so a bad call touches no files.
  PrivateFolder folder;
  if (folder.path().empty()) {
    return plot_error(
        file_error_code(folder.error()),
        std::string("cannot make a temporary folder: ") + std::strerror(folder.error()));
  }
  if (!write_text(folder.path() / kDataName, data) ||
      !write_text(folder.path() / kScriptName, terminal_lines(o) + commands)) {
    return plot_error(error_code::kFileIO, "cannot write the plot's data");
  }
  std::vector<uint8_t> picture;
  if (ErrorCluster e = run_gnuplot(folder, o, picture); e.status) return e;
  return store_output_file(path, picture, kWritePlotSource);
}

}  // namespace

void end_unfinished_plots() noexcept {
  // Taken for good, also when no plot is being drawn, so that none starts while the process
  // ends; a record being filled or emptied is so for a moment only (that thread holds the
  // stop signals back).
  for (;;) {
    int expected = kPlotArmed;
    if (plot_in_progress.state.compare_exchange_strong(expected, kPlotTaken)) break;
    if (expected == kPlotTaken) return;
    if (expected == kPlotFree &&
        plot_in_progress.state.compare_exchange_strong(expected, kPlotTaken)) {
      return;
    }
  }
  // The thread starting gnuplot holds these signals back, so this runs on another one: it
  // notes the process in a moment.
  while (plot_in_progress.starting.load()) {
  }
  const pid_t child = plot_in_progress.child.load();
  if (child > 0) {
    ::kill(child, SIGKILL);
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  const char* folder = plot_in_progress.folder;
  for (const char* name : {kScriptName, kDataName, kPictureName, kLogName}) {
    std::array<char, kPlotFolderText + 32> path{};
    std::size_t at = 0;
    if (append_text(path.data(), path.size(), at, folder) &&
        append_text(path.data(), path.size(), at, "/") &&
        append_text(path.data(), path.size(), at, name)) {
      ::unlink(path.data());
    }
  }
  ::rmdir(folder);
}

ErrorCluster WriteScreePlot(const fs::path& path, std::span<const double> eigenvalues,
                            const PlotOptions& options) {
  const EigenvalueShares s = eigenvalue_shares(eigenvalues);
  std::string data;
  bool any = false;
  for (std::size_t k = 0; k < eigenvalues.size(); ++k) {
    // A share that is not positive has no place on a log scale.
    const bool positive = s.share[k] > 0.0 && std::isfinite(s.share[k]);
    any = any || positive;
    const double cumulative = s.cumulative[k] > 0.0 ? s.cumulative[k] : NAN;
    // What the components up to k leave: on the log scale it stays readable where the
    // cumulative share would sit flat against 1.
    const double left = 1.0 - s.cumulative[k];
    data += std::to_string(k + 1) + ' ' + (positive ? number(s.share[k]) : "NaN") + ' ' +
            number(cumulative) + ' ' + (left > 1e-15 ? number(left) : "NaN") + '\n';
  }
  if (!any) {
    return plot_error(error_code::kArgument, "no eigenvalue with a positive share to plot");
  }
  const std::size_t m = eigenvalues.size();
  std::string commands =
      "set logscale y\nset xlabel 'component'\n"
      "set ylabel 'share of the variance'\nset key right top\nset format y '%g'\n"
      "set xrange [0.5:" +
      std::to_string(m) + ".5]\n";
  if (m <= 20) commands += "set xtics 1\n";
  const std::string style = m > 60 ? "lines lw 1.5" : "linespoints";
  commands += std::string("plot '") + kDataName + "' using 1:2 with " + style +
              " title 'share', '' using 1:4 with " + style +
              " title 'left after it (1 - cumulative share)'\n";
  return draw(path, options, data, commands);
}

WeightsPlotData weights_plot_data(std::span<const int32_t> positions, const RealMatrix& weights) {
  WeightsPlotData d;
  const std::size_t n = std::min(positions.size(), weights.rows);
  if (n == 0) return d;
  d.lines = std::min(weights.cols, kWeightsPlotLines);
  d.run = (n + kWeightsPlotRows - 1) / kWeightsPlotRows;
  d.first = positions[0];
  d.last = positions[0];
  for (std::size_t j = 0; j < n; ++j) {
    d.first = std::min(d.first, positions[j]);
    d.last = std::max(d.last, positions[j]);
  }
  for (std::size_t j = 0; j < n; j += d.run) {
    const std::size_t e = std::min(n, j + d.run);
    const auto count = static_cast<double>(e - j);
    double p = 0.0;
    for (std::size_t i = j; i < e; ++i) p += positions[i];
    d.text += d.run == 1 ? std::to_string(positions[j]) : number(p / count);
    for (std::size_t k = 0; k < d.lines; ++k) {
      double w = 0.0;
      for (std::size_t i = j; i < e; ++i) w += weights.at(i, k);
      d.text += ' ' + number(w / count);
    }
    d.text += '\n';
    ++d.rows;
  }
  return d;
}

ErrorCluster WriteWeightsPlot(const fs::path& path, std::span<const int32_t> positions,
                              const RealMatrix& weights, const PlotOptions& options) {
  if (positions.empty() || weights.cols == 0 || weights.rows != positions.size()) {
    return plot_error(error_code::kArgument,
                      "a weights plot needs at least one frame and one component, with one row "
                      "of weights per frame");
  }
  const WeightsPlotData d = weights_plot_data(positions, weights);
  std::string commands =
      "set xlabel '" +
      std::string(d.run > 1 ? "frame position (means of runs of frames)" : "frame position") +
      "'\nset ylabel 'weight'\nset key outside right\n";
  if (d.first == d.last) {
    commands += "set xrange [" + std::to_string(int64_t{d.first} - 1) + ":" +
                std::to_string(int64_t{d.last} + 1) + "]\n";
  }
  // Points only while they stay apart.
  commands += "plot for [k=1:" + std::to_string(d.lines) + "] '" + kDataName +
              "' using 1:(column(k+1)) with " + (d.rows > 60 ? "lines lw 1.5" : "linespoints") +
              " title sprintf('component %d', k)\n";
  return draw(path, options, d.text, commands);
}

}  // namespace pca
