// A library written by a session is killed with SIGKILL at random moments,
// over and over: during its first opening with the demo photos, while it
// writes frames of several operations, while it compacts in the background
// or in place. After every kill the folder holds no library or a seeded
// one, every frame the writer saw written is there, and no frame is half
// there. The number of cycles follows OMBREVALIS_SLOW_BUDGET (at least a
// thousand). And an edit made under the window's dialog of a library of
// 100,000 photos whose log another program replaced outlives a kill while
// the session's copy of the catalog is written.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <random>
#include <string>

#include "base/fork_server_testing.hpp"
#include "base/testing.hpp"
#include "catalog/journal.hpp"
#include "catalog/store.hpp"
#include "catalog/testing.hpp"
#include "engine/session/session.hpp"
#include "engine/store/lacking.hpp"
#include "engine/store/store.hpp"
#include "preview/testing.hpp"
#include "scenes/scene.hpp"

namespace {

namespace fs = std::filesystem;
using catalog::model::PhotoId;
namespace ops = catalog::ops;

int cycles() {
  const char* budget = std::getenv("OMBREVALIS_SLOW_BUDGET");
  if (budget && std::string(budget) == "long") return 5000;
  return 1000;
}

// Messages from the writer: a frame is about to be written (its number),
// and a frame was written.
struct Message {
  std::uint32_t kind = 0;  // 1 pending, 2 written
  std::uint64_t frame = 0;
};

// header_alone: the log holds its header at operation 0 and nothing else
// (a new library's, made before its snapshot).
bool header_alone(const std::string& log) {
  if (log.empty() || log.find('\n') != log.size() - 1) return false;
  auto d = catalog::journal::decode_line(std::string_view(log).substr(0, log.size() - 1));
  const auto* r = std::get_if<catalog::journal::Record>(&d);
  return r && r->seq == 0 && r->op == catalog::Op(catalog::ops::Batch{});
}

// The frame number a photo's title carries ("frame 12"), or 0.
std::uint64_t frame_of(const catalog::model::Photo& p) {
  if (!p.meta.title.starts_with("frame ")) return 0;
  return std::strtoull(p.meta.title.c_str() + 6, nullptr, 10);
}

// writer: opens (or creates and seeds) the library, then writes frames for
// ever; frame k sets the titles of the first three photos to "frame k" (and
// long captions) and the first one's rating to k mod 6: four operations of
// one command.
[[noreturn]] void writer(const fs::path& folder, int fd, unsigned seed) {
  engine::Session s;
  if (!s.open_library(folder, true)) ::_exit(2);
  std::mt19937 rng(seed);
  std::vector<PhotoId> ids;
  for (const auto& [id, p] : s.catalog.photos()) {
    ids.push_back(id);
    if (ids.size() == 3) break;
  }
  if (ids.size() < 3) ::_exit(3);
  std::uint64_t frame = 0;
  for (const auto& [id, p] : s.catalog.photos()) frame = std::max(frame, frame_of(*p));
  for (;;) {
    ++frame;
    for (PhotoId id : ids) {
      auto meta = s.catalog.photo(id)->meta;
      meta.title = "frame " + std::to_string(frame);
      // Long enough that a frame's write spans several pages, where a kill
      // can cut it.
      meta.caption = std::string(6000, static_cast<char>('a' + frame % 26));
      if (!s.apply_system(ops::SetMeta{id, std::move(meta)})) ::_exit(4);
    }
    if (!s.apply_system(ops::SetRating{ids[0], static_cast<std::uint8_t>(frame % 6)})) ::_exit(4);
    const Message pending{1, frame};
    if (::write(fd, &pending, sizeof pending) != sizeof pending) ::_exit(6);
    if (!s.persist()) ::_exit(5);
    const Message written{2, frame};
    if (::write(fd, &written, sizeof written) != sizeof written) ::_exit(6);
    switch (rng() % 16) {
      case 0: s.compact_soon(); break;
      case 1: (void)s.compact_library(); break;
      default: break;
    }
  }
}

TEST(LibraryKill, KilledSessionsLeaveNoHalfFrameAndNoEmptyLibrary) {
  // The writers: the seed, then the library's folder.
  base::testing::ForkServer writers([](const std::string& request, int fd) {
    const std::size_t space = request.find(' ');
    writer(request.substr(space + 1), fd, static_cast<unsigned>(std::stoul(request.substr(0, space))));
  });
  preview::testing::ScratchDir root;
  const std::size_t demo_photos = scenes::demo_library().size();
  std::mt19937 rng(20260930);
  fs::path folder;
  std::uint64_t written = 0, pending = 0, last_seen = 0;
  int fresh_libraries = 0, seeded_seen = 0, never_created = 0;
  const int n = cycles();
  for (int cycle = 0; cycle < n; ++cycle) {
    // Now and then a new library, whose first opening is killed at some
    // moment of its first tens of milliseconds.
    const bool first = cycle % 10 == 0;
    if (first) {
      folder = root / ("lib-" + std::to_string(cycle));
      written = pending = last_seen = 0;
      ++fresh_libraries;
    }
    SCOPED_TRACE(cycle);
    const unsigned seed = rng();
    const auto started = writers.start(std::to_string(seed) + " " + folder.string());
    const pid_t child = started.pid;
    const int from_child = started.fd;
    // Kill right away (inside the opening) or after some frames.
    const int reports = first ? 0 : static_cast<int>(rng() % 8) * 2;
    Message m;
    for (int i = 0; i < reports; ++i) {
      if (::read(from_child, &m, sizeof m) != sizeof m) break;
      (m.kind == 1 ? pending : written) = std::max(m.kind == 1 ? pending : written, m.frame);
    }
    ::usleep(first ? rng() % 60000 : rng() % 3000);
    ::kill(child, SIGKILL);
    const int status = writers.wait(child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended with " << WEXITSTATUS(status);
    while (::read(from_child, &m, sizeof m) == sizeof m)
      (m.kind == 1 ? pending : written) = std::max(m.kind == 1 ? pending : written, m.frame);
    ::close(from_child);

    std::error_code ec;
    const bool snap = fs::exists(folder / "catalog.snap", ec);
    // A new library's log is made first, with its header alone.
    const bool log = fs::exists(folder / "catalog.log", ec) && !header_alone(base::testing::read_file(folder / "catalog.log"));
    if (!snap && !log) {
      // Killed before the library existed: nothing was written yet.
      ASSERT_EQ(written, 0u);
      ++never_created;
      continue;
    }
    auto opened = catalog::journal::Journal::open(std::make_unique<catalog::store::FsStore>(folder));
    ASSERT_TRUE(opened) << opened.error().message();
    ASSERT_FALSE(opened->report.created);
    ASSERT_EQ(opened->report.failed, 0u);
    const auto& photos = opened->catalog.photos();
    ASSERT_EQ(photos.size(), demo_photos) << "a library without its demo photos";
    ++seeded_seen;
    // The first three photos carry one frame number, never two.
    std::vector<std::uint64_t> frames;
    std::uint8_t rating = 0;
    for (const auto& [id, p] : photos) {
      frames.push_back(frame_of(*p));
      if (frames.size() == 1) rating = p->rating;
      if (frames.size() == 3) break;
    }
    ASSERT_EQ(frames[0], frames[1]);
    ASSERT_EQ(frames[1], frames[2]);
    if (frames[0] > 0) {
      ASSERT_EQ(rating, frames[0] % 6);
    }
    // Every frame the writer saw written is there; at most the one it was
    // writing is there beyond.
    ASSERT_GE(frames[0], written);
    ASSERT_LE(frames[0], std::max(pending, last_seen));
    ASSERT_GE(frames[0], last_seen);
    last_seen = frames[0];
    written = frames[0];
    pending = frames[0];
  }
  EXPECT_GE(fresh_libraries, n / 10);
  EXPECT_GT(seeded_seen, n / 2);
  RecordProperty("never_created", never_created);
}

// A library of 100,000 photos whose log another program replaced while it
// is open: an edit made under the window's dialog (answered as kept in
// memory), then a SIGKILL 50 ms after it while the session's copy is still
// being written, 1 s after it while that copy is written again to take it
// in, or 0.5 s into Save Library As It Is Now. The next opening offers a
// copy that holds the edit and every one before it: the rewrite of the
// session's copy is never the only place an acknowledged edit lives.
enum class UnderDialog { before_the_copy, after_the_copy, saving };

[[noreturn]] void edit_under_the_dialog(const fs::path& folder, const fs::path& logs, UnderDialog when, int fd) {
  engine::library::set_own_logs_folder(logs);
  engine::Session s;
  s.wake_window = [] {};
  if (!s.open_library(folder, false)) ::_exit(2);
  auto rate = [&](int id, int stars) {
    return s.execute("photo.rate", *json::parse("{\"id\":" + std::to_string(id) + ",\"rating\":" + std::to_string(stars) + "}"));
  };
  for (int id : {1, 2, 3})
    if (!rate(id, 2)) ::_exit(3);
  fs::copy_file(folder / "catalog.log", folder.parent_path() / "older.log", fs::copy_options::overwrite_existing);
  for (int id : {4, 5, 6, 7, 8})
    if (!rate(id, 3)) ::_exit(3);
  fs::rename(folder.parent_path() / "older.log", folder / "catalog.log");
  s.check_library_files(true);
  auto* lib = engine::library::folder_library(s);
  if (!s.library_replaced() || !lib) ::_exit(4);
  if (when != UnderDialog::before_the_copy && !lib->take_session_copy(true)) ::_exit(5);
  if (rate(123, 5)) ::_exit(6);  // kept in memory only
  if (when == UnderDialog::saving && !s.start_save_library_as_is()) ::_exit(7);
  const char said = 1;
  if (::write(fd, &said, 1) != 1) ::_exit(8);
  // The window's frames go on until the kill.
  for (;;) {
    s.persist_if_dirty();
    (void)s.take_library_work();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TEST(LibraryKill, AnEditUnderTheDialogOfALargeLibraryIsKeptThroughAKill) {
#if defined(__SANITIZE_ADDRESS__)
  // (Its size is its point: under the sanitizers it would take minutes.)
  GTEST_SKIP() << "100,000 photos under the sanitizers take too long";
#endif
  struct Case {
    const char* what;
    UnderDialog when;
    int kill_after_ms;
  };
  const Case cases[] = {{"killed 50 ms after, while the session's copy is written", UnderDialog::before_the_copy, 50},
                        {"killed 1 s after, while the copy is written again", UnderDialog::after_the_copy, 1000},
                        {"killed 0.5 s into Save Library As It Is Now", UnderDialog::saving, 500}};
  base::testing::ForkServer editors([](const std::string& request, int fd) {
    const std::size_t a = request.find('\n'), b = request.find('\n', a + 1);
    edit_under_the_dialog(request.substr(b + 1), request.substr(a + 1, b - a - 1),
                          static_cast<UnderDialog>(std::stoi(request.substr(0, a))), fd);
  });
  preview::testing::ScratchDir root;
  const fs::path made = root / "made";
  {
    engine::Session s;
    ASSERT_TRUE(s.open_library(made, false));
    for (std::uint64_t i = 1; i <= 100'000; ++i) {
      auto p = catalog::testing::photo(i);
      p.meta.keywords = {"Place|Town " + std::to_string(i % 400), "Subject " + std::to_string(i % 250), "Trip"};
      ASSERT_TRUE(s.apply_system(catalog::Op(ops::AddPhoto{std::move(p)})));
      if (i % 10'000 == 0) (void)s.persist();
    }
    ASSERT_TRUE(s.compact_library());
    ASSERT_TRUE(s.close_library());
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path here = root / ("case-" + std::to_string(static_cast<int>(c.when)));
    const fs::path folder = here / "lib", logs = here / "library-changes";
    fs::create_directories(here);
    fs::copy(made, folder, fs::copy_options::recursive);
    fs::remove(folder / "catalog.lock.owner");
    const auto child = editors.start(std::to_string(static_cast<int>(c.when)) + "\n" + logs.string() + "\n" + folder.string());
    char said = 0;
    ASSERT_EQ(::read(child.fd, &said, 1), 1) << "the editor ended early";
    std::this_thread::sleep_for(std::chrono::milliseconds(c.kill_after_ms));
    ::kill(child.pid, SIGKILL);
    const int status = editors.wait(child.pid);
    ::close(child.fd);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the editor ended with " << WEXITSTATUS(status);
    engine::library::set_own_logs_folder(logs);
    engine::Session s;
    ASSERT_TRUE(s.open_library(folder, false));
    if (s.kept_session_copy()) {
      ASSERT_TRUE(s.open_kept_copy());
    }
    EXPECT_EQ(s.catalog.photo(PhotoId{123})->rating, 5) << "the edit made under the dialog";
    for (std::uint64_t id = 1; id <= 8; ++id) EXPECT_EQ(s.catalog.photo(PhotoId{id})->rating, id <= 3 ? 2 : 3) << id;
    ASSERT_TRUE(s.close_library());
    engine::library::set_own_logs_folder(std::nullopt);
  }
}

}  // namespace
