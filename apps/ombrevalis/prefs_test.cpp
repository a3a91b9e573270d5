/*
 * Tests path choice, reading, saving and save timing against real files in a scratch folder.
 * FussyRules and FakeState stand in for the user interface, so the reader and writer are checked
 * apart from the real state; the last test runs the real UiStateRules and UiStateFile. Reads get a
 * fixed clock wherever the set-aside name is checked. Cases that rely on permissions being refused
 * are skipped for root.
 */
#include "prefs.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>
#include <fstream>
#include <sstream>

#include "base/log.hpp"
#include "json/json.hpp"
#include "options.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ombrevalis;

// Binary mode keeps the bytes exact for comparison. A file that can't be opened gives an empty
// string.
std::string prefs_read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// An empty folder per test or case, removed again at the end. The name holds the process id, so
// test processes running side by side don't share it. Two objects alive at once in one process
// would, so each must end before the next begins.
struct PrefsScratch {
  fs::path dir = fs::temp_directory_path() / ("ov-prefs-" + std::to_string(::getpid()));
  fs::path ui = dir / "ui.json";
  PrefsScratch() {
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  ~PrefsScratch() {
    // One case takes write permission from the folder; without giving it back, the removal would
    // fail.
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(dir);
  }
};

// Layouts without "document" are refused, as the dock library refuses a
// layout without its document view.
class FussyRules : public StateRules {
 public:
  std::optional<std::string> check_docking(const json::Value& d) const override {
    if (d.find("document")) return std::nullopt;
    return "The panel layout must contain its document view and bounded hidden panels";
  }
  // Hands the object on unchanged apart from the check on "view", so a "docking" key missing from
  // the result can only have been removed by read_settings.
  std::expected<json::Value, std::string> read(json::Value object) const override {
    if (const json::Value* v = object.find("view"); v && !v->is_string()) return std::unexpected(std::string("invalid type: view"));
    return object;
  }
};

// An empty OMBREVALIS_NO_PREFS still counts as set, while an empty OMBREVALIS_CONFIG_DIR gives no
// path. The environment belongs to the whole process, so both variables are unset again for later
// tests.
TEST(Prefs, PathFollowsTheEnvironment) {
  ::setenv("OMBREVALIS_CONFIG_DIR", "/cfg", 1);
  ::unsetenv("OMBREVALIS_NO_PREFS");
  EXPECT_EQ(prefs_path(), fs::path("/cfg/ui.json"));
  ::setenv("OMBREVALIS_NO_PREFS", "", 1);
  EXPECT_EQ(prefs_path(), std::nullopt);
  ::unsetenv("OMBREVALIS_NO_PREFS");
  ::setenv("OMBREVALIS_CONFIG_DIR", "", 1);
  EXPECT_EQ(prefs_path(), std::nullopt);
  ::unsetenv("OMBREVALIS_CONFIG_DIR");
}

TEST(Prefs, ReadingUiJson) {
  // A fixed time makes the set-aside name predictable: "ui.json.corrupt-1700000000".
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  FussyRules rules;
  struct Case {
    const char* content;  // nullptr: no file
    bool in_memory;
    bool state;
    const char* notice;  // {} is the path; nullptr: no notice
    bool read_only;
    bool set_aside;
  };
  // The rows cover a missing file, a good one, a root that is no object (with and without
  // in-memory), a state the rules refuse, a refused layout and an accepted one. Only damaged files
  // outside an in-memory run are set aside, and those runs stay writable.
  const Case cases[] = {
      {nullptr, false, false, nullptr, false, false},
      {R"({"view":"detail"})", false, true, nullptr, false, false},
      {"[]", false, false,
       "The app settings ({}) are damaged (settings must be an object); it was kept as {}.corrupt-1700000000. Defaults "
       "are used — reopen your library with Settings → Open Library… if it isn't shown.",
       false, true},
      {"[]", true, false,
       "The app settings ({}) are damaged (settings must be an object). Defaults are used; nothing is saved in this "
       "session.",
       true, false},
      {R"({"view":1})", false, false,
       "The app settings ({}) are damaged (invalid type: view); it was kept as {}.corrupt-1700000000. Defaults are used "
       "— reopen your library with Settings → Open Library… if it isn't shown.",
       false, true},
      {R"({"view":"grid","docking":{"tabs":[]}})", false, true,
       "The saved panel layout in {} couldn't be restored. Other settings were loaded; the original file is preserved "
       "and settings won't be saved this session.",
       true, false},
      {R"({"docking":{"document":1}})", false, true, nullptr, false, false},
  };
  for (const auto& c : cases) {
    // Made anew for each row, so a file set aside by one can't be found by the next.
    PrefsScratch s;
    if (c.content) std::ofstream(s.ui) << c.content;
    auto r = read_settings(s.ui, c.in_memory, rules, now);
    std::string want;
    if (c.notice) {
      want = c.notice;
      // Every {} becomes the path, so "{}.corrupt-1700000000" turns into the full name of the
      // set-aside file.
      for (std::size_t at; (at = want.find("{}")) != std::string::npos;) want.replace(at, 2, s.ui.string());
    }
    EXPECT_EQ(r.notice.value_or(""), want) << (c.content ? c.content : "-");
    EXPECT_EQ(r.ui_state.has_value(), c.state);
    EXPECT_EQ(r.read_only, c.read_only);
    EXPECT_EQ(fs::exists(s.dir / "ui.json.corrupt-1700000000"), c.set_aside);
    if (c.content && !c.set_aside) {
      EXPECT_EQ(prefs_read_all(s.ui), c.content);  // untouched
    }
    // In the table, a state together with read_only occurs only for the refused layout, which must
    // be gone from what was loaded.
    if (r.ui_state && c.read_only) {
      EXPECT_EQ(r.ui_state->find("docking"), nullptr);
    }
  }

  // A JSON syntax error names the reader's text.
  {
    PrefsScratch s;
    std::ofstream(s.ui) << "{";
    // In-memory, so the damaged file isn't renamed. Only the start of the parser's text is
    // compared.
    auto r = read_settings(s.ui, true, rules, now);
    ASSERT_TRUE(r.notice);
    EXPECT_TRUE(r.notice->starts_with("The app settings (" + s.ui.string() + ") are damaged (EOF while parsing"))
        << *r.notice;
  }
  // An unreadable file: defaults, never overwritten.
  if (::geteuid() != 0) {
    // Root could read the file despite its permissions, so this runs for other users only.
    PrefsScratch s;
    std::ofstream(s.ui) << "{}";
    fs::permissions(s.ui, fs::perms::none);
    auto r = read_settings(s.ui, false, rules, now);
    EXPECT_EQ(r.notice, "The app settings (" + s.ui.string() +
                            ") couldn't be read: Permission denied. Defaults are used, and the file isn't overwritten.");
    EXPECT_TRUE(r.read_only);
  }
  {
    PrefsScratch s;
    // Opening a folder for reading succeeds, so the refusal comes from the file type check and not
    // from open.
    fs::create_directories(s.ui);  // a folder where the file should be
    auto r = read_settings(s.ui, false, rules, now);
    EXPECT_EQ(r.notice, "The app settings (" + s.ui.string() +
                            ") couldn't be read: Is a directory. Defaults are used, and the file isn't overwritten.");
    EXPECT_TRUE(r.read_only);
  }
  // A named pipe, a socket or a link to a device in its place: refused at
  // once, without waiting for a writer or reading without end (a link to
  // /dev/zero would), and never set aside or overwritten.
  {
    enum class Kind { fifo, socket, device };
    const struct {
      Kind kind;
      const char* why;
    } odd[] = {{Kind::fifo, "it is a named pipe, not a regular file"},
               {Kind::socket, "it is a socket, not a regular file"},
               {Kind::device, "it is a device, not a regular file"}};
    for (const auto& c : odd) {
      PrefsScratch s;
      int listener = -1;
      if (c.kind == Kind::fifo) {
        ASSERT_EQ(::mkfifo(s.ui.c_str(), 0600), 0);
      } else if (c.kind == Kind::socket) {
        // Binding is enough to create the socket file; nothing has to listen on it.
        listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un at{};
        at.sun_family = AF_UNIX;
        // sun_path is a short fixed array. The size must be strictly smaller to leave room for the
        // closing null that strcpy writes.
        ASSERT_LT(s.ui.string().size(), sizeof at.sun_path);
        std::strcpy(at.sun_path, s.ui.c_str());
        ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
      } else {
        // Opening follows the link, so the type seen is the character device and not the link.
        fs::create_symlink("/dev/null", s.ui);
      }
      // Read on a thread of its own: a read that waits is let go (a writer
      // opens the pipe and closes it) and counted as a failure.
      auto done = std::make_shared<std::atomic<bool>>(false);
      auto got = std::make_shared<SettingsRead>();
      std::thread reader([&, done, got] {
        *got = read_settings(s.ui, false, rules, now);
        done->store(true);
      });
      // Waits at most 500 × 10 ms, about 5 seconds, so a blocked read shows up as a failed check
      // and not as a hung test run.
      for (int i = 0; i < 500 && !done->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_TRUE(done->load()) << c.why << ": the read waits";
      // Opening the write end releases a reader stuck on the pipe, and closing it gives that
      // reader the end of the file, so the join below can return.
      if (!done->load() && c.kind == Kind::fifo) ::close(::open(s.ui.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
      // The thread uses `s`, `rules` and `now` by reference, so it must end before they go; after
      // the join, `got` can be read without a race.
      reader.join();
      if (listener >= 0) ::close(listener);
      EXPECT_EQ(got->notice, "The app settings (" + s.ui.string() + ") couldn't be read: " + c.why +
                                 ". Defaults are used, and the file isn't overwritten.");
      EXPECT_TRUE(got->read_only);
      EXPECT_FALSE(got->ui_state);
      EXPECT_FALSE(fs::exists(s.dir / "ui.json.corrupt-1700000000")) << c.why;
    }
  }
  // A damaged file that cannot be set aside makes the run read-only.
  if (::geteuid() != 0) {
    PrefsScratch s;
    std::ofstream(s.ui) << "[]";
    // Renaming needs write permission on the folder, while reading the file needs only search
    // permission. So the read works, the damage is found and only setting aside fails.
    fs::permissions(s.dir, fs::perms::owner_read | fs::perms::owner_exec);
    auto r = read_settings(s.ui, false, rules, now);
    EXPECT_TRUE(r.read_only);
    EXPECT_NE(r.notice->find("it couldn't be set aside (Permission denied)"), std::string::npos);
  }
}

// The live state as plain fields, which a test changes between calls to save or tick.
class FakeState : public StateSource {
 public:
  bool problem = false;
  std::string library;
  std::optional<std::string> docking;
  std::string text = "{}";
  bool library_problem() const override { return problem; }
  std::string library_path() const override { return library; }
  std::optional<std::string> docking_error() const override { return docking; }
  std::expected<std::string, std::string> pretty() const override { return text; }
};

TEST(Prefs, WriterSavesChangesAtomically) {
  PrefsScratch s;
  fs::path path = s.dir / "gone" / "deeper" / "ui.json";
  // "{}" as the last written text equals FakeState's initial text, so the first save has nothing
  // to do and doesn't even create the folders.
  PrefsWriter w(path, "{}", "", false);
  FakeState st;
  ASSERT_TRUE(w.save(st));
  EXPECT_FALSE(fs::exists(path));  // unchanged since loading: not written

  st.text = "{\n  \"a\": 1\n}";
  std::error_code ec;
  fs::create_directories(path.parent_path());
  // The leftover has 31 characters and the new text 12, so without truncation its tail would
  // remain and the comparison below would fail.
  std::ofstream(s.dir / "gone" / "deeper" / "ui.json.tmp") << "left by a crash, long long long";
  ASSERT_TRUE(w.save(st));
  EXPECT_EQ(prefs_read_all(path), st.text);
  EXPECT_FALSE(fs::exists(s.dir / "gone" / "deeper" / "ui.json.tmp"));

  // The folder disappears: it is made again with its parents.
  fs::remove_all(s.dir / "gone");
  st.text = "{\n  \"a\": 2\n}";
  ASSERT_TRUE(w.save(st));
  EXPECT_EQ(prefs_read_all(path), st.text);

  // Nothing is written while the library problem shows, in a read-only run
  // or without a path; an unusable layout is an error.
  st.text = "{\n  \"a\": 3\n}";
  st.problem = true;
  // Success is returned although the new text isn't written; the last check of this test confirms
  // that the file still holds 2.
  ASSERT_TRUE(w.save(st));
  st.problem = false;
  // The empty last written text differs from the state, so only the read-only flag can stop this
  // write. The next writer is likewise stopped only by its missing path.
  PrefsWriter read_only(path, "", "", true);
  ASSERT_TRUE(read_only.save(st));
  PrefsWriter nowhere(std::nullopt, "", "", false);
  ASSERT_TRUE(nowhere.save(st));
  st.docking = "The panel layout must contain its document view and bounded hidden panels";
  // The layout error comes back unchanged, without the "saving the app settings failed" prefix
  // that file errors get.
  EXPECT_EQ(w.save(st).error(), *st.docking);
  EXPECT_EQ(prefs_read_all(path), "{\n  \"a\": 2\n}");
}

TEST(Prefs, CadenceWaitsThreeSecondsButNotForALibraryChange) {
  PrefsScratch s;
  fs::path path = s.dir / "ui.json";
  // The snapshot matches the state's library, so the first ticks depend on time alone.
  PrefsWriter w(path, "{}", "/lib/a", false);
  FakeState st;
  st.library = "/lib/a";
  std::vector<std::string> notices;
  st.text = "changed 1";
  // The last check starts at 0 and 1.0 - 0 is less than 3, so nothing is saved yet.
  w.tick(1.0, st, notices);
  EXPECT_FALSE(fs::exists(path));
  // 3.0 - 0 is not less than 3, so the wait is over at exactly three seconds; the next one counts
  // from here.
  w.tick(3.0, st, notices);
  EXPECT_EQ(prefs_read_all(path), "changed 1");
  st.text = "changed 2";
  w.tick(4.0, st, notices);
  EXPECT_EQ(prefs_read_all(path), "changed 1");
  st.library = "/lib/b";  // another library: saved on this frame
  // Only 1.1 seconds have passed since the save at 3.0, so the library change alone lets this one
  // through.
  w.tick(4.1, st, notices);
  EXPECT_EQ(prefs_read_all(path), "changed 2");
  EXPECT_TRUE(notices.empty());

  // Two failures in a row: one warning and one notice; a success re-arms.
  fs::remove(path);
  // The temporary file can still be written; the save fails only at its last step, because a file
  // can't be renamed over a folder.
  fs::create_directories(path);  // a folder in the way of the rename
  base::log::Capture logs;
  st.text = "changed 3";
  w.tick(10.0, st, notices);
  // This tick tries again, as the failed text was never recorded as written, but a run of failures
  // is already under way and adds no second message.
  w.tick(20.0, st, notices);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_TRUE(notices[0].starts_with("saving the app settings failed: ")) << notices[0];
  EXPECT_TRUE(notices[0].ends_with(". Kessimbra Veloro keeps trying."));
  EXPECT_EQ(logs.with_target("ombrevalis").size(), 1u);
  EXPECT_TRUE(w.failing());
  fs::remove_all(path);
  // The state hasn't changed since the failures: the pending "changed 3" is written as soon as the
  // way is clear.
  w.tick(30.0, st, notices);
  EXPECT_FALSE(w.failing());
  EXPECT_EQ(prefs_read_all(path), "changed 3");
  fs::remove(path);
  fs::create_directories(path);
  st.text = "changed 4";
  // The success between the two ended the first run of failures, so this failure is reported
  // again.
  w.tick(40.0, st, notices);
  EXPECT_EQ(notices.size(), 2u);
}

TEST(Prefs, UiStateRulesAndFile) {
  UiStateRules rules;
  // Null and an empty object are both usable. The next two cases fail at different stages: a null
  // root reads as a workspace but fails its validation, while a number for "hidden" can't be read
  // as one at all.
  EXPECT_EQ(rules.check_docking(json::Value()), std::nullopt);
  EXPECT_EQ(rules.check_docking(json::parse("{}").value()), std::nullopt);
  EXPECT_EQ(rules.check_docking(json::parse(R"({"layout": {"root": null, "floating": []}})").value()),
            "The panel layout must contain its document view and bounded hidden panels");
  EXPECT_EQ(rules.check_docking(json::parse(R"({"hidden": 3})").value()), "invalid type: integer `3`, expected a sequence");

  // A damaged layout costs only the layout; the rest is read and cleaned.
  PrefsScratch s;
  // Each odd value checks one part of the cleaning: thumbSize 10 must come out as 90, fullscreen
  // as false and the "compare" view as the photo grid. The layout has the wrong type and must be
  // dropped without costing the rest.
  std::ofstream(s.ui) << R"({"docking": {"layout": 1}, "view": "compare", "thumbSize": 10, "fullscreen": true,
                            "settings": {"libraryPath": "/lib", "startupView": "grid"}})";
  auto r = read_settings(s.ui, false, rules);
  ASSERT_TRUE(r.ui_state);
  EXPECT_TRUE(r.read_only);
  ASSERT_TRUE(r.notice);
  EXPECT_TRUE(r.notice->starts_with("The saved panel layout in ")) << *r.notice;
  ui::state::UiState state = UiStateFile::from_read(r.ui_state);
  EXPECT_FALSE(state.docking);
  EXPECT_EQ(state.view, ui::state::ViewMode::photoGrid);
  EXPECT_EQ(state.thumbSize, 90.0f);
  EXPECT_FALSE(state.fullscreen);

  // Holds a pointer to the state, so the layout set further down is seen by docking_error without
  // making the object anew.
  UiStateFile file(&state);
  EXPECT_EQ(file.library_path(), "/lib");
  EXPECT_EQ(file.pretty().value(), state.pretty().value());
  EXPECT_EQ(file.docking_error(), std::nullopt);
  state.docking = ui::docking::Workspace::default_workspace();
  state.docking->hidden.push_back({ui::docking::Panel::Canvas, {}});
  EXPECT_EQ(file.docking_error(), "A hidden panel has an invalid or duplicate identity");

  // A bad value elsewhere sets the whole file aside.
  std::ofstream(s.ui) << R"({"view": "nowhere"})";
  // Unlike the bad layout above, an unknown view makes the whole read fail, so no state comes back
  // and the notice carries the reader's text.
  auto bad = read_settings(s.ui, false, rules);
  EXPECT_FALSE(bad.ui_state);
  ASSERT_TRUE(bad.notice);
  EXPECT_NE(bad.notice->find("unknown variant `nowhere`"), std::string::npos) << *bad.notice;
  // With nothing read the defaults are used; the two states are compared through their written
  // text.
  EXPECT_EQ(UiStateFile::from_read(std::nullopt).pretty().value(), ui::state::UiState::default_state().pretty().value());
}

}  // namespace
