// Folders that other users share or change while a run works in them: planted links, a
// folder swapped for a link, paths longer than one system call takes, runs stopped by a
// signal, temporary files of dead runs, folders that may be read but not searched.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "input/folder_handle.h"
#include "output/write_bmp_file.h"
#include "pipeline/PCA.h"
#include "pipeline/run_pipeline.h"
#include "reliability_support.h"
#include "support/tool_program.h"

namespace pca::test {
namespace {

// Runs the library in-process, and the console tool as a child process, on frames written into
// temporary folders, then compares reports and files on disk with what each situation should give.
// Changes in mid-run are made from the progress observer, which gives them a fixed place between
// two steps of the run; tests of a stopped tool poll the disk and send a signal instead.
// DeepFolder reaches folders by descriptor where a path is too long for a system call. The tests
// share no folders, but several depend on the sorted listing, on the owner of a file or on a held
// lock.
RunReport run(const std::string& folder, int32_t components, int32_t end) {
  RunOptions options;
  options.folder = folder;
  options.components = components;
  options.end = end;
  return run_pca(options);
}

// The leading letter matters when images land in the frame folder: digits sort before letters, so
// 1_PCA.bmp is listed ahead of f0.bmp.
std::string frame_name(int i) {
  std::string name = "f";
  name += std::to_string(i);
  name += ".bmp";
  return name;
}

// Components count from 1, while the outputs of a report count from 0: component_name(1) belongs
// to outputs[0].
std::string component_name(int k) {
  std::string name = std::to_string(k);
  name += "_PCA.bmp";
  return name;
}

// The names come in directory order, which is unspecified, so a caller that compares lists sorts
// them first. An unreadable folder throws here, because no error code is passed to the iterator.
std::vector<std::string> hidden_names(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    if (name.front() == '.') out.push_back(name);
  }
  return out;
}

// A file owned by another user than this process: a copy of `bytes` (a frame by default)
// given away when running as root, otherwise a system file (whose owner is root).
fs::path file_of_another_owner(const fs::path& scratch, const std::vector<uint8_t>& bytes = {}) {
  // Only root can give a file away, hence the two ways. In both of them this process could read
  // the file if it tried: root ignores the 0600 mode, and the system file is readable by everyone.
  // A refusal therefore comes from the rule about link owners and not from file permissions.
  if (::geteuid() == 0) {
    const fs::path p = scratch / "secret.bmp";
    // Empty `bytes` selects the default 6 x 5 frame, so a caller cannot ask for an empty file.
    write_file(p, bytes.empty() ? seeded_frame(6, 5, 99) : bytes);
    EXPECT_EQ(::chown(p.c_str(), 65534, 65534), 0);
    ::chmod(p.c_str(), 0600);
    return p;
  }
  // Here `bytes` is not used and the target is no image, so a test may expect that it is refused
  // but may not rely on its contents.
  return "/etc/passwd";
}

TEST(shared_folder_test, link_to_a_file_of_another_owner_keeps_its_position_and_is_not_read) {
  TempDir dir;
  TempDir elsewhere;
  const fs::path secret = file_of_another_owner(elsewhere.path());
  struct stat st {};
  ASSERT_EQ(::stat(secret.c_str(), &st), 0);
  // The test needs a target whose owner differs from the user who creates the link; with equal
  // owners the link would simply be followed.
  ASSERT_NE(st.st_uid, ::geteuid());
  write_frame(dir.path() / "a.bmp", 6, 5, 1);
  write_frame(dir.path() / "c.bmp", 6, 5, 3);
  write_frame(elsewhere.path() / "mine.bmp", 6, 5, 4);
  fs::create_symlink(secret, dir.path() / "b.bmp");                         // planted
  fs::create_symlink(elsewhere.path() / "mine.bmp", dir.path() / "d.bmp");  // same owner
  const RunReport r = run(dir.path().string(), 2, 4);
  ASSERT_NE(r.outcome.status, pca::RunStatus::folder_not_listed);
  ASSERT_EQ(r.frames.size(), 4u);
  // Sorted, the names are a, b, c, d, so the planted link has index 1. It must keep that place
  // although it is not read, or c and d would move up and a selection by position would mean other
  // frames.
  const FrameReport& planted = r.frames[1];
  EXPECT_EQ(planted.name, "b.bmp");
  EXPECT_EQ(planted.position, 1);
  EXPECT_EQ(planted.status, FrameStatus::cannot_open);
  EXPECT_EQ(planted.error.code, error_code::kLinkOwnerDiffers);
  EXPECT_NE(planted.error.source.find("owner"), std::string::npos) << planted.error.source;
  // A width of 0 shows that not even the header of the target was taken over into the report.
  EXPECT_EQ(planted.width, 0u);
  EXPECT_EQ(r.frames[3].name, "d.bmp");
  EXPECT_EQ(r.frames[3].status, FrameStatus::read);
  EXPECT_EQ(r.frames[3].width, 6u);

  if (::geteuid() == 0) {
    // A link owned by the owner of its target is followed.
    ASSERT_EQ(::lchown((dir.path() / "b.bmp").c_str(), 65534, 65534), 0);
    // The first run left 1_PCA.bmp and 2_PCA.bmp in the same folder, and they sort before the
    // letters. The listing is now 1_PCA, 2_PCA, a, b, c, d: six entries, with b at index 3 and an
    // end of 6 to include d.
    const RunReport again = run(dir.path().string(), 2, 6);  // the images are listed too
    ASSERT_EQ(again.frames.size(), 6u);
    EXPECT_EQ(again.frames[3].name, "b.bmp");
    EXPECT_EQ(again.frames[3].status, FrameStatus::read);
    EXPECT_EQ(again.frames[3].width, 6u);
  }
}

// Frames read by content on one thread into an output folder of their own, so that the
// progress of each frame comes before the next is opened.
RunReport run_by_content(const fs::path& folder, const fs::path& out, int32_t start,
                         const ProgressObserver& observer) {
  RunOptions o;
  o.folder = folder.string();
  // With the images elsewhere, the input folder holds just the names a test put there, and
  // positions stay predictable.
  o.output_folder = out.string();
  o.input = FrameInput::by_content;
  o.components = 1;
  o.start = start;
  // Lies beyond the four frames or pages the callers supply, so the selection runs from `start` to
  // the last one.
  o.end = 100;
  detail::PipelineTuning one_thread;
  one_thread.decode_threads = 1;
  return detail::run_pipeline(o, observer, one_thread, {}, detail::open_content_frames);
}

// PNG and TIFF frames whose files change between the listing and their reading: each file
// is read from the descriptor opened under the link rule, in the folder that was listed.
// Frames a, b, c, d; a is outside the selection, so its progress is reported while the
// headers are surveyed (event 1), b's once it is decoded (event 2), before c is opened.
TEST(shared_folder_test, frames_by_content_changed_after_listing_are_read_as_the_rule_says) {
  // planted_link and link make the same change; they differ in when it happens. The first is in
  // place before the folder is listed, the second replaces a file that was listed as a regular
  // one.
  enum class Change { planted_link, link, own_link, removed, folder_replaced };
  struct Case {
    const char* what;
    Change change;
    int event;  // the progress event after which c.<ext> changes; 0: before the run
    FrameStatus status;
    int32_t code;
    uint32_t width;
  };
  // Each row gives the moment of the change and what the report must say of c. With event 2, for
  // example, the header of c has already been surveyed when the file changes, so a row that
  // expects cannot_open and width 0 also checks that the surveyed size is not kept.
  const Case kCases[] = {
      {"link to another owner's file, planted", Change::planted_link, 0, FrameStatus::cannot_open,
       error_code::kLinkOwnerDiffers, 0},
      {"swapped for such a link before its header is read", Change::link, 1,
       FrameStatus::cannot_open, error_code::kLinkOwnerDiffers, 0},
      {"swapped for such a link before it is decoded", Change::link, 2, FrameStatus::cannot_open,
       error_code::kLinkOwnerDiffers, 0},
      {"swapped for a link to a file of the same owner", Change::own_link, 2, FrameStatus::read, 0,
       6},
      {"removed before it is decoded", Change::removed, 2, FrameStatus::cannot_open,
       error_code::kFileNotFound, 0},
      {"folder renamed and replaced before c is decoded", Change::folder_replaced, 2,
       FrameStatus::read, 0, 6},
  };
  for (const FrameKind kind : {FrameKind::png, FrameKind::tiff}) {
    const std::string ext = extension_of(kind);
    for (const Case& c : kCases) {
      SCOPED_TRACE(testing::Message() << ext << ": " << c.what);
      TempDir base;
      TempDir elsewhere;
      TempDir out;
      const fs::path dir = base.path() / "frames";
      fs::create_directory(dir);
      const std::vector<std::string> names = {"a." + ext, "b." + ext, "c." + ext, "d." + ext};
      for (uint32_t i = 0; i < names.size(); ++i) {
        // The seeds are 1 to 4, so the frames differ and the series has variance. All are 6 x 5,
        // which makes a width of 6 the mark of an original frame.
        write_file(dir / names[i], seeded_frame_as(kind, 6, 5, i + 1));
      }
      const fs::path changed = dir / names[2];
      // When run as root the target is a valid 9 x 9 frame, so reading it by mistake would show as
      // a width of 9 and not merely as a decoding error.
      const fs::path secret =
          file_of_another_owner(elsewhere.path(), seeded_frame_as(kind, 9, 9, 99));
      const fs::path mine = elsewhere.path() / ("mine." + ext);
      // Seed 3 and size 6 x 5 are those of c itself, so following this link yields the same pixels
      // as the file it replaces.
      write_file(mine, seeded_frame_as(kind, 6, 5, 3));
      auto make_change = [&] {
        switch (c.change) {
          case Change::planted_link:
          case Change::link:
            // The name has to be free first: creating a link over an existing entry fails.
            fs::remove(changed);
            fs::create_symlink(secret, changed);
            break;
          case Change::own_link:
            fs::remove(changed);
            fs::create_symlink(mine, changed);
            break;
          case Change::removed:
            fs::remove(changed);
            break;
          case Change::folder_replaced:
            // Another folder at the listed path, whose c is of another size.
            fs::rename(dir, base.path() / "frames.moved");
            // The new folder has the old path and the same names, but its frames are 3 x 2. A run
            // that went back to the path would report width 3 for c; the expected 6 shows that it
            // stays in the folder it opened, now called frames.moved.
            fs::create_directory(dir);
            for (uint32_t i = 0; i < names.size(); ++i) {
              write_file(dir / names[i], seeded_frame_as(kind, 3, 2, i + 7));
            }
            break;
        }
      };
      if (c.event == 0) make_change();
      int events = 0;
      const RunReport r = run_by_content(dir, out.path(), 1, [&](const ProgressEvent& e) {
        // The counter moves only on frame_read events, since the kind is tested first. It is
        // raised before the comparison, so its first value is 1: the change happens once, at the
        // chosen event, and a row with event 0 never triggers it here.
        if (e.kind == ProgressEvent::Kind::frame_read && ++events == c.event) make_change();
      });
      ASSERT_NE(r.outcome.status, pca::RunStatus::folder_not_listed);
      EXPECT_NE(r.outcome.status, pca::RunStatus::resource_shortage);
      EXPECT_NE(r.outcome.status, pca::RunStatus::input_refused) << r.outcome.message;
      ASSERT_EQ(r.frames.size(), 4u);
      for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(names[i]);
        const FrameReport& f = r.frames[i];
        EXPECT_EQ(f.name, names[i]);
        EXPECT_EQ(f.position, static_cast<int32_t>(i));
        const bool is_changed = i == 2;
        EXPECT_EQ(f.status, is_changed ? c.status : FrameStatus::read) << f.error.source;
        EXPECT_EQ(f.error.code, is_changed ? c.code : 0) << f.error.source;
        EXPECT_EQ(f.width, is_changed ? c.width : 6u);
      }
      // The size of the series comes from the frames that were read, so it stays 6 x 5 even in the
      // rows where c is lost.
      EXPECT_EQ(r.width, 6u);
      EXPECT_EQ(r.height, 5u);
      // One component was asked for, and it must be written in every row: with c gone, b and d are
      // still there to decompose.
      ASSERT_EQ(r.outputs.size(), 1u);
      EXPECT_TRUE(r.outputs[0].written) << r.outputs[0].error.source;
    }
  }
}

// A TIFF stack given by its path is opened once, under the link rule, and its pages are
// read from that descriptor whatever becomes of the path.
// A TIFF file of four 6 x 5 pages.
std::vector<uint8_t> four_page_stack() {
  std::vector<TiffPage> pages;
  for (uint32_t k = 0; k < 4; ++k) {
    TiffPage p;
    p.width = 6;
    p.height = 5;
    // The rows are joined without padding, giving 30 samples a page, and the seeds 1 to 4 make the
    // pages differ.
    for (const auto& row : seeded_rows(6, 5, k + 1))
      p.data.insert(p.data.end(), row.begin(), row.end());
    pages.push_back(std::move(p));
  }
  return build_tiff(pages);
}

TEST(shared_folder_test, stack_file_is_opened_once_under_the_link_rule) {
  const std::vector<uint8_t> stack = four_page_stack();
  ASSERT_FALSE(stack.empty());
  TempDir want;
  TempDir wanted_out;
  write_file(want.path() / "stack.tif", stack);
  // The undisturbed run is the reference for the second block below. It uses the same helper and
  // therefore the same single decoding thread, so its results can be compared exactly.
  const RunReport unchanged = run_by_content(want.path() / "stack.tif", wanted_out.path(), 0, {});
  ASSERT_EQ(unchanged.frames.size(), 4u);
  ASSERT_EQ(unchanged.outputs.size(), 1u);

  {
    SCOPED_TRACE("a link to another owner's stack");
    TempDir dir;
    TempDir elsewhere;
    TempDir out;
    fs::create_symlink(file_of_another_owner(elsewhere.path(), stack), dir.path() / "stack.tif");
    const RunReport r = run_by_content(dir.path() / "stack.tif", out.path(), 0, {});
    // A refused link among the frames of a folder costs that one frame; here the link is the
    // entire input, so the run is refused and reports neither frames nor outputs.
    ASSERT_EQ(r.outcome.status, pca::RunStatus::input_refused);
    EXPECT_NE(r.outcome.message.find("owner"), std::string::npos) << r.outcome.message;
    EXPECT_TRUE(r.frames.empty());
    EXPECT_TRUE(r.outputs.empty());
  }
  {
    SCOPED_TRACE("the stack replaced by another file after the first page is decoded");
    TempDir dir;
    TempDir out;
    const fs::path file = dir.path() / "stack.tif";
    write_file(file, stack);
    int events = 0;
    const RunReport r = run_by_content(file, out.path(), 0, [&](const ProgressEvent& e) {
      // Returns on every event but the first frame_read, so the file is replaced once, while three
      // of the four pages are still to be decoded.
      if (e.kind != ProgressEvent::Kind::frame_read || ++events != 1) return;
      // Removing the name first makes the replacement a new file. Writing over the old one would
      // change the very file the run holds open, which is a different situation from the one
      // tested.
      fs::remove(file);
      write_file(file, std::vector<uint8_t>(100, 0x49));
    });
    ASSERT_EQ(r.frames.size(), 4u);
    for (const FrameReport& f : r.frames) EXPECT_EQ(f.status, FrameStatus::read) << f.name;
    // The replacement is 100 bytes of one value and holds no pages. Equal eigenvalues and an
    // identical image show that every page came from the file opened at the start.
    EXPECT_EQ(r.eigenvalues, unchanged.eigenvalues);
    EXPECT_EQ(read_file(out.path() / "1_PCA.bmp"), read_file(wanted_out.path() / "1_PCA.bmp"));
  }
}

TEST(shared_folder_test, output_folder_swapped_for_a_link_during_a_run_redirects_no_write) {
  TempDir dir;
  const fs::path frames = dir.path() / "frames";
  const fs::path out = dir.path() / "out";
  const fs::path moved = dir.path() / "out.moved";
  const fs::path protected_folder = dir.path() / "protected";
  fs::create_directories(frames);
  fs::create_directories(out);
  fs::create_directories(protected_folder);
  for (int i = 0; i < 4; ++i) {
    write_frame(frames / frame_name(i), 8, 6, static_cast<uint32_t>(i));
  }
  // The name is that of the second image, the first to be written after the swap. A write that
  // went by path would land on this file and alter the snapshot taken next.
  write_file(protected_folder / "2_PCA.bmp", std::vector<uint8_t>{'k', 'e', 'e', 'p'});
  const Snapshot before = snapshot(protected_folder);

  RunOptions options;
  options.folder = frames.string();
  options.output_folder = out.string();
  options.components = 3;
  options.end = 4;
  // Once the first image is written, the output folder is swapped for a link elsewhere.
  const RunReport r = run_pca(options, [&](const ProgressEvent& e) {
    // At this point one image is finished and two are to come. The rename keeps the folder itself
    // and changes only its name, so writes made relative to an open folder follow it to out.moved,
    // while writes by path would go through the new link.
    if (e.kind == ProgressEvent::Kind::component_written && e.done == 1) {
      fs::rename(out, moved);
      fs::create_directory_symlink(protected_folder, out);
    }
  });
  ASSERT_EQ(r.outputs.size(), 3u);
  for (const auto& o : r.outputs) EXPECT_TRUE(o.written) << o.path << " " << o.error.source;
  EXPECT_EQ(snapshot(protected_folder), before) << "a write went through the swapped-in link";
  // All three images must be in the renamed folder, those written before the swap and those after
  // it. The reports alone would not show this, since they only say that the writes succeeded.
  for (int k = 1; k <= 3; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(complete_component_file(read_file(moved / component_name(k)), 8, 6), "");
  }
  EXPECT_TRUE(hidden_names(moved).empty());
}

// Folders made and filled one name at a time, relative to the folder before, so that their
// paths may exceed what one system call takes; removed the same way.
class DeepFolder {
 public:
  // Extends the path to exactly `length` characters, in names of at most 200, below the usual
  // limit of 255 for one name. From a base of 20 characters to 5,000, it makes 24 folders that add
  // 201 characters each with their slash, reaching 4,844, and a last one with a name of 155.
  DeepFolder(const fs::path& base, std::size_t length) : base_(base) {
    path_ = base.string();
    FolderHandle at(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    while (path_.size() + 1 < length) {
      const std::size_t part = std::min<std::size_t>(200, length - path_.size() - 1);
      const std::string name(part, 'd');
      EXPECT_EQ(::mkdirat(at.fd(), name.c_str(), 0700), 0);
      // The next folder is opened relative to the one just made, so no call is given more than one
      // short name, however long the whole path has become.
      at = FolderHandle(::openat(at.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      path_ += "/" + name;
    }
    deepest_ = std::move(at);
  }
  // The tests declare the temporary base before this object, so this destructor runs first and
  // hands back an empty base. Removal starts from the base, whose path is short, and works
  // downwards by descriptor.
  ~DeepFolder() {
    deepest_ = FolderHandle();
    const FolderHandle base(::open(base_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    remove_all_in(base.fd());
  }
  DeepFolder(const DeepFolder&) = delete;
  DeepFolder& operator=(const DeepFolder&) = delete;

  const std::string& path() const { return path_; }
  void write(const std::string& name, const std::vector<uint8_t>& bytes) const {
    // FolderHandle serves here simply as the owner of a descriptor, although what it holds is a
    // file.
    const FolderHandle f(
        ::openat(deepest_.fd(), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(f.is_open());
    ASSERT_EQ(::write(f.fd(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // A missing file gives an empty vector. The callers compare the bytes or check them for
  // completeness, so it shows up there as a mismatch. The name may contain subfolders, as long as
  // it is short enough for one call.
  std::vector<uint8_t> read(const std::string& name) const {
    const FolderHandle f(::openat(deepest_.fd(), name.c_str(), O_RDONLY | O_CLOEXEC));
    std::vector<uint8_t> bytes;
    uint8_t buffer[65536];
    ssize_t n = 0;
    while (f.is_open() && (n = ::read(f.fd(), buffer, sizeof buffer)) > 0) {
      bytes.insert(bytes.end(), buffer, buffer + n);
    }
    return bytes;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    // fdopendir takes over the descriptor it is given and closedir closes it, so it gets a new
    // one, opened through ".". Passing deepest_ itself would close the folder under this object; a
    // duplicate would share its read position and could start at the end on a second call.
    DIR* d = ::fdopendir(::openat(deepest_.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    while (const dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  static void remove_all_in(int fd) {
    DIR* d = ::fdopendir(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d == nullptr) return;
    // The names are collected before anything is deleted, so the folder does not change while it
    // is being read, and its stream is closed before the recursion goes deeper.
    std::vector<std::string> entries;
    while (const dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") entries.push_back(n);
    }
    ::closedir(d);
    for (const std::string& n : entries) {
      // With no flags this removes files and links but fails on a folder, which then falls through
      // to the recursion. A symbolic link is thus deleted itself and its target is never entered.
      if (::unlinkat(fd, n.c_str(), 0) == 0) continue;
      const FolderHandle sub(::openat(fd, n.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (sub.is_open()) remove_all_in(sub.fd());
      ::unlinkat(fd, n.c_str(), AT_REMOVEDIR);
    }
  }

  fs::path base_;
  // Can be longer than a system call accepts. It is meant for the code under test; the methods of
  // this class reach the folder through deepest_ instead.
  std::string path_;
  FolderHandle deepest_;
};

TEST(shared_folder_test, folders_with_paths_near_and_beyond_the_system_limit_are_read_and_written) {
  // 4,090 characters: the folder opens by its path, but no name in it does; 5,000: the
  // folder itself must be opened a component at a time.
  for (const std::size_t length : {std::size_t{4090}, std::size_t{PATH_MAX} + 904}) {
    SCOPED_TRACE(length);
    TempDir base;
    const DeepFolder folder(base.path(), length);
    ASSERT_EQ(folder.path().size(), length);
    folder.write("a.bmp", seeded_frame(5, 4, 1));
    folder.write("b.bmp", seeded_frame(5, 4, 2));
    folder.write("c.bmp", seeded_frame(5, 4, 3));
    const RunReport r = run(folder.path(), 2, 3);
    ASSERT_NE(r.outcome.status, pca::RunStatus::folder_not_listed);
    ASSERT_EQ(r.frames.size(), 3u);
    for (const auto& f : r.frames) EXPECT_EQ(f.status, FrameStatus::read) << f.name;
    ASSERT_EQ(r.outputs.size(), 2u);
    for (const auto& o : r.outputs) {
      EXPECT_TRUE(o.written) << o.error.source;
      // The reported path is the full one, not shortened to what was passed to the system:
      // "/1_PCA.bmp" adds 10 characters.
      EXPECT_EQ(o.path.size(), length + 10);
    }
    EXPECT_EQ(complete_component_file(folder.read("1_PCA.bmp"), 5, 4), "");
    // The writer's own entry point takes such a path too.
    const ReadBMPFileResult frame = ReadBMPMemory(seeded_frame(3, 2, 7));
    EXPECT_FALSE(WriteBMPFile(folder.path() + "/x.bmp", frame.image_data).error_out.failed());
    EXPECT_EQ(folder.read("x.bmp"), WriteBMPData(frame.image_data));
    // names() leaves out only "." and "..", so this exact list also shows that no hidden temporary
    // file stayed behind.
    EXPECT_EQ(folder.names(), (std::vector<std::string>{"1_PCA.bmp", "2_PCA.bmp", "a.bmp", "b.bmp",
                                                        "c.bmp", "x.bmp"}));
  }
}

// A stack needs only that its folder may be searched: one that may not be listed, or one
// beyond the path limit, will do.
TEST(shared_folder_test, stack_in_a_folder_that_cannot_be_listed_or_beyond_the_path_limit) {
  const std::vector<uint8_t> stack = four_page_stack();
  TempDir want_dir;
  TempDir want_out;
  write_file(want_dir.path() / "stack.tif", stack);
  const RunReport want = run_by_content(want_dir.path() / "stack.tif", want_out.path(), 0, {});
  ASSERT_EQ(want.outputs.size(), 1u);
  {
    SCOPED_TRACE("searched, not listed");
    TempDir dir;
    TempDir out;
    const fs::path folder = dir.path() / "search-only";
    fs::create_directory(folder);
    write_file(folder / "stack.tif", stack);
    ASSERT_EQ(::chmod(folder.c_str(), 0711), 0);
    const RunReport r = run_by_content(folder / "stack.tif", out.path(), 0, {});
    ::chmod(folder.c_str(), 0700);
    EXPECT_NE(r.outcome.status, pca::RunStatus::input_refused) << r.outcome.message;
    ASSERT_EQ(r.frames.size(), 4u);
    EXPECT_EQ(r.eigenvalues, want.eigenvalues);
    EXPECT_EQ(read_file(out.path() / "1_PCA.bmp"), read_file(want_out.path() / "1_PCA.bmp"));
  }
  {
    SCOPED_TRACE("beyond the path limit");
    TempDir base;
    const DeepFolder folder(base.path(), std::size_t{PATH_MAX} + 904);
    folder.write("stack.tif", stack);
    TempDir out;
    // Only the input path is too long; the output folder is an ordinary one, so the image can be
    // read back by its path and compared with the reference.
    const RunReport r = run_by_content(folder.path() + "/stack.tif", out.path(), 0, {});
    EXPECT_NE(r.outcome.status, pca::RunStatus::input_refused) << r.outcome.message;
    ASSERT_EQ(r.frames.size(), 4u);
    EXPECT_EQ(r.eigenvalues, want.eigenvalues);
    EXPECT_EQ(read_file(out.path() / "1_PCA.bmp"), read_file(want_out.path() / "1_PCA.bmp"));
  }
}

TEST(shared_folder_test, temporary_files_of_dead_writers_are_removed_and_no_others) {
  TempDir dir;
  TempDir elsewhere;
  for (int i = 0; i < 3; ++i) {
    write_frame(dir.path() / frame_name(i), 5, 4, static_cast<uint32_t>(i));
  }
  const std::vector<uint8_t> junk(1000, 0x55);
  write_file(dir.path() / ".1_PCA.bmp.tmp-Ab12Cd", junk);   // its writer died
  // This run writes components 1 and 2 only. The file for component 12 must go as well, because
  // leftovers are recognised by the form of their name and not by what the current run is about to
  // write.
  write_file(dir.path() / ".12_PCA.bmp.tmp-zzzzzz", junk);  // its writer died
  write_file(dir.path() / ".2_PCA.bmp.tmp-Ef34Gh", junk);   // its writer is alive
  write_file(dir.path() / ".notes.tmp-abcdef", junk);       // not a component's
  // The suffix has seven characters where the pattern wants exactly six.
  write_file(dir.path() / ".1_PCA.bmp.tmp-abcdefg", junk);  // not the pattern
  write_file(elsewhere.path() / "victim", junk);
  // The name fits the pattern, with the six characters link00, but the entry is a link. It must be
  // left alone, and so must the file it points to.
  fs::create_symlink(elsewhere.path() / "victim", dir.path() / ".3_PCA.bmp.tmp-link00");
  const int live = ::open((dir.path() / ".2_PCA.bmp.tmp-Ef34Gh").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(live, 0);
  // A held lock is what marks a writer as alive. flock belongs to the open file and not to the
  // process, so this lock also stands against the run below, although that run is in the same
  // process and opens the file for itself.
  ASSERT_EQ(::flock(live, LOCK_EX), 0);

  const RunReport r = run(dir.path().string(), 2, 3);
  ::close(live);
  ASSERT_EQ(r.outputs.size(), 2u);
  std::vector<std::string> left = hidden_names(dir.path());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".1_PCA.bmp.tmp-abcdefg", ".2_PCA.bmp.tmp-Ef34Gh",
                                            ".3_PCA.bmp.tmp-link00", ".notes.tmp-abcdef"}));
  EXPECT_EQ(read_file(elsewhere.path() / "victim"), junk);
}

// Every file a run writes goes through the same temporary name, "." name ".tmp-XXXXXX", and
// the temporaries of every kind that dead writers left are removed by the next run.
TEST(shared_folder_test, temporary_files_of_every_output_kind_left_by_dead_writers_are_removed) {
  TempDir dir;
  for (int i = 0; i < 3; ++i) {
    write_frame(dir.path() / frame_name(i), 5, 4, static_cast<uint32_t>(i));
  }
  const std::vector<uint8_t> junk(100, 0x55);
  const std::vector<std::string> dead = {
      ".recon_28.tif.tmp-Ab12Cd",    ".weights.csv.tmp-x0x0x0", ".components.npy.tmp-999999",
      ".3_PCA.tif.tmp-AAAAAA",       ".4_PCA.png.tmp-b1b1b1",   ".eigenvalues.csv.tmp-c2c2c2",
      ".eigenvalues.npy.tmp-d3d3d3", ".weights.npy.tmp-e4e4e4", ".report.json.tmp-f5f5f5",
      ".scree.png.tmp-g6g6g6",       ".weights.png.tmp-h7h7h7", ".recon_007.bmp.tmp-i8i8i8"};
  for (const std::string& name : dead) write_file(dir.path() / name, junk);
  // The live file has to stay first: kept.front() is the one that gets locked below, and the one
  // left out of the name check, because its name does fit the pattern and only the lock protects
  // it. The suffix abc-ef has six characters but is refused for its dash.
  const std::vector<std::string> kept = {".weights.csv.tmp-LIVE00",  // its writer is alive
                                         ".frame.bmp.tmp-abcdef",    // not a name a run writes
                                         ".weights.csv.tmp-abc",     // not the pattern
                                         ".weights.csv.tmp-abc-ef",  // not the pattern
                                         ".notes.csv.tmp-abcdef"};
  for (const std::string& name : kept) write_file(dir.path() / name, junk);
  for (const std::string& name : dead) {
    EXPECT_TRUE(detail::is_output_temporary_name(name)) << name;
  }
  for (const std::string& name : kept) {
    if (name != kept.front()) {
      EXPECT_FALSE(detail::is_output_temporary_name(name)) << name;
    }
  }
  // The function that makes temporary names and the one that recognises them must agree, or a run
  // would not find what an earlier one left.
  EXPECT_TRUE(detail::is_output_temporary_name(detail::temporary_file_name("recon_12.png", 77)));
  const int live = ::open((dir.path() / kept.front()).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(live, 0);
  ASSERT_EQ(::flock(live, LOCK_EX), 0);

  const RunReport r = run(dir.path().string(), 2, 3);
  ::close(live);
  ASSERT_EQ(r.outputs.size(), 2u);
  std::vector<std::string> left = hidden_names(dir.path());
  std::sort(left.begin(), left.end());
  std::vector<std::string> want = kept;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(left, want);
}

// Starts the console tool on the folder; standard output and error go nowhere.
pid_t start_tool(const std::vector<std::string>& args) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> all = {test::tool_program(PCA_PCAFRAMES_PROGRAM)};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers refer to the strings in `all`, which must therefore not change or go away before
  // the spawn. The list ends with a null pointer, as the call requires.
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The tool keeps a signal ignored that it was started to ignore (a test run in the
  // background of a shell ignores SIGINT): it starts with the default actions here.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  posix_spawnattr_setsigdefault(&attributes, &stop_signals);
  // The set of signals given above takes effect only with this flag.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  // posix_spawn returns its error instead of setting errno, and the pid is unspecified after a
  // failure, so it is set back to -1. With any other result the caller has a child that it must
  // wait for.
  if (posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ) != 0) pid = -1;
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The names in `folder` that start with `prefix`.
std::vector<std::string> names_starting(const fs::path& folder, const std::string& prefix) {
  // A folder that cannot be opened gives an empty list and no exception.
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(prefix)) found.push_back(name);
  }
  return found;
}

#ifdef PCA_PCAFRAMES_PROGRAM
// A run with --plot stopped while gnuplot draws: the tool ends its gnuplot child and removes
// the plot's private folder before it ends by the signal. gnuplot is a stand-in found first
// on PATH that notes its process and waits.
TEST(shared_folder_test, tool_stopped_while_plotting_ends_gnuplot_and_removes_its_folder) {
  TempDir dir;
  for (int i = 0; i < 3; ++i) {
    write_frame(dir.path() / frame_name(i), 5, 4, static_cast<uint32_t>(i));
  }
  TempDir bin;
  TempDir tmp;
  const fs::path pid_file = bin.path() / "gnuplot.pid";
  // The shell writes its own process number and then exec turns it into sleep under the same
  // number, so the file names exactly the process the tool has to end. The 30 seconds outlast the
  // check at the end of the test, so it cannot pass because the sleep ran out.
  const std::string script = "#!/bin/sh\necho $$ > '" + pid_file.string() + "'\nexec sleep 30\n";
  write_file(bin.path() / "gnuplot", std::vector<uint8_t>(script.begin(), script.end()));
  fs::permissions(bin.path() / "gnuplot", fs::perms::owner_all);
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    fs::remove(pid_file);
    TempDir out;
    std::vector<std::string> env_text;
    // The old entries are dropped because an environment with the same name twice leaves it open
    // which one counts.
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      if (!entry.starts_with("PATH=") && !entry.starts_with("TMPDIR=")) env_text.push_back(entry);
    }
    const char* path = std::getenv("PATH");
    env_text.push_back("PATH=" + bin.path().string() + ":" +
                       (path != nullptr ? path : "/usr/bin:/bin"));
    // A TMPDIR of its own lets the test count the plot's folders without seeing those of other
    // processes.
    env_text.push_back("TMPDIR=" + tmp.path().string());
    std::vector<char*> envp;
    envp.reserve(env_text.size() + 1);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = {
        PCA_PCAFRAMES_PROGRAM, dir.path().string(), "--plot", "--count", "2", "-q", "--out",
        out.path().string()};
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The same setup as in start_tool, repeated here because this child needs its own environment.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    posix_spawnattr_setsigdefault(&attributes, &stop_signals);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    pid_t tool = -1;
    ASSERT_EQ(posix_spawn(&tool, argv[0], &actions, &attributes, argv.data(), envp.data()), 0);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    pid_t child = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (child <= 0 && std::chrono::steady_clock::now() < deadline) {
      const std::vector<uint8_t> text =
          fs::exists(pid_file) ? read_file(pid_file) : std::vector<uint8_t>{};
      // The file exists before its line is complete. Waiting for the newline prevents a partial
      // number, such as 12 of 1234, from being taken for the process.
      if (!text.empty() && text.back() == '\n')
        child = std::atoi(std::string(text.begin(), text.end()).c_str());
      if (child <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GT(child, 0) << "gnuplot was not started";
    EXPECT_EQ(names_starting(tmp.path(), "pca-plot-").size(), 1u);
    ::kill(tool, sig);
    int status = 0;
    ASSERT_EQ(::waitpid(tool, &status, 0), tool);
    // The tool must end by the signal itself and not by an exit code, so that whoever started it
    // can tell that it was interrupted.
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), sig);
    // Checked without any waiting: the cleaning up has to be finished before the tool ends.
    EXPECT_TRUE(names_starting(tmp.path(), "pca-plot-").empty()) << "the plot's folder was left";
    // Gone, or being reaped by the process that adopted it.
    bool ended = false;
    // The process is a grandchild, so waitpid cannot be used on it. Signal 0 only asks whether it
    // exists, and a dead process still counts until it is reaped, hence up to 200 tries of 10 ms,
    // about 2 seconds.
    for (int tick = 0; tick < 200 && !ended; ++tick) {
      ended = ::kill(child, 0) != 0 && errno == ESRCH;
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(ended) << "gnuplot kept running";
    if (!ended) ::kill(child, SIGKILL);
  }
}
#endif

// Uses the library's own test for such names, so it follows the pattern if that changes. A folder
// that cannot be opened counts as holding none.
bool holds_temporary_file(const fs::path& folder) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    if (detail::is_output_temporary_name(e.path().filename().string())) return true;
  }
  return false;
}

#ifdef PCA_PCAFRAMES_PROGRAM
TEST(shared_folder_test, tool_stopped_by_sigint_or_sigterm_removes_its_temporary_files) {
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    TempDir dir;
    for (int i = 0; i < 4; ++i) {
      // The size makes each image 54 + 1,000 x 3,600 = 3,600,054 bytes, so that writing it takes
      // long enough for the polling below to see the temporary file.
      write_frame(dir.path() / frame_name(i), 1200, 1000, static_cast<uint32_t>(i));
    }
    // Each round signals the tool as soon as one of its temporary files is seen.
    int caught_writing = 0;
    // Whether a signal arrives during a write is a matter of timing. A round that misses is
    // repeated, up to 20 times, and one that hits is enough.
    for (int round = 0; round < 20 && caught_writing == 0; ++round) {
      const pid_t pid = start_tool({dir.path().string(), "--count", "4", "--end", "4", "-q"});
      ASSERT_GT(pid, 0);
      bool seen = false;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      // There is no pause between looks, because a temporary file exists only until it is renamed.
      while (!seen && std::chrono::steady_clock::now() < deadline) {
        seen = holds_temporary_file(dir.path());
        if (::waitpid(pid, nullptr, WNOHANG) == pid) break;
      }
      if (!seen) continue;  // the run finished first (it was reaped above)
      ::kill(pid, sig);
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) continue;  // it had finished
      ++caught_writing;
      ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
      EXPECT_EQ(WTERMSIG(status), sig);  // a shell shows 128 + signal
      // The tool has been reaped, so nothing can remove the file any more; it must have been gone
      // before the process ended.
      EXPECT_FALSE(holds_temporary_file(dir.path())) << "a temporary file was left";
    }
    EXPECT_GT(caught_writing, 0) << "no round was stopped while writing";
  }
}

TEST(shared_folder_test, folder_that_may_be_read_but_not_searched_is_reported_as_unreadable) {
  if (::geteuid() == 0) {
    GTEST_SKIP() << "running as root: folder permissions do not stop searching";
  }
  // Both modes lack the search bit. The names can be listed, but no entry can be opened, whether
  // or not the folder is writable.
  for (const mode_t mode : {mode_t{0400}, mode_t{0600}}) {
    SCOPED_TRACE(mode);
    TempDir dir;
    const fs::path folder = dir.path() / "frames";
    fs::create_directory(folder);
    for (int i = 0; i < 2; ++i) {
      write_frame(folder / frame_name(i), 5, 4, static_cast<uint32_t>(i));
    }
    // Comes after the frames are written, since nothing could be created in the folder afterwards.
    // The mode is restored at the end of the round so that the folder can be emptied.
    ASSERT_EQ(::chmod(folder.c_str(), mode), 0);
    const RunReport r = run(folder.string(), 1, 2);
    EXPECT_EQ(r.outcome.status, pca::RunStatus::folder_not_listed);
    EXPECT_TRUE(r.outcome.cause.failed());
    EXPECT_EQ(r.outcome.cause.code, error_code::kPermissionDenied);

    // Lies beside the frame folder and not in it, because the shell could not create it there.
    const std::string err_file = (dir.path() / "err.txt").string();
    // The single quotes keep each path one word for the shell, which works as long as the paths
    // contain no such quote.
    const std::string command = std::string(test::tool_program(PCA_PCAFRAMES_PROGRAM)) + " '" +
                                folder.string() + "' -q 2>'" + err_file + "' >/dev/null";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    // Status 2 means that the input could not be used at all, unlike the 1 that stands for failed
    // writes.
    EXPECT_EQ(WEXITSTATUS(status), 2);
    const std::vector<uint8_t> bytes = read_file(err_file);
    const std::string err(bytes.begin(), bytes.end());
    EXPECT_NE(err.find(folder.string()), std::string::npos) << err;
    EXPECT_NE(err.find("Permission denied"), std::string::npos) << err;
    ::chmod(folder.c_str(), 0700);
  }
}
// The tool takes a frame folder and an --out folder beyond the system's path limit, and
// makes the missing part of the --out path.
TEST(shared_folder_test, tool_reads_and_makes_folders_beyond_the_path_limit) {
  TempDir base;
  const DeepFolder folder(base.path(), std::size_t{PATH_MAX} + 904);
  folder.write("a.bmp", seeded_frame(5, 4, 1));
  folder.write("b.bmp", seeded_frame(5, 4, 2));
  folder.write("c.bmp", seeded_frame(5, 4, 3));
  TempDir stack_base;
  const DeepFolder stack_folder(stack_base.path(), std::size_t{PATH_MAX} + 904);
  stack_folder.write("stack.tif", four_page_stack());
  // A folder by content (the default) and through the library's reader, and a stack.
  struct Case {
    // Two levels below the long folder. The first case has to make both of them; the later ones
    // find "made" there and add only the last.
    const char* sub;
    std::string source;
    std::vector<std::string> reading;
    uint32_t width;
    uint32_t height;
  };
  // The expected sizes tell the inputs apart: the frames are 5 x 4 and the pages of the stack 6 x
  // 5, so complete images have 54 + 4 x 16 = 118 and 54 + 5 x 20 = 154 bytes.
  const Case kCases[] = {{"made/content", folder.path(), {}, 5, 4},
                         {"made/library", folder.path(), {"--like-library"}, 5, 4},
                         {"made/stack", stack_folder.path() + "/stack.tif", {}, 6, 5}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.sub);
    std::vector<std::string> args = {c.source, "--out", folder.path() + "/" + c.sub, "--count",
                                     "2"};
    args.insert(args.end(), c.reading.begin(), c.reading.end());
    const pid_t pid = start_tool(args);
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    for (const char* name : {"/1_PCA.bmp", "/2_PCA.bmp"}) {
      // Read relative to the open long folder, because the full path of the image is too long to
      // open directly.
      EXPECT_EQ(complete_component_file(folder.read(c.sub + std::string(name)), c.width, c.height),
                "")
          << name;
    }
  }
}
#endif

}  // namespace
}  // namespace pca::test
