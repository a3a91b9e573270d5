// The import window: its state, the scan, the start parameters, following
// and finishing an import on temporary folders of fake photos, its texts
// and its cells.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <thread>

#include "base/panic.hpp"
#include "base/testing.hpp"
#include "engine/importing/testing.hpp"
#include "gui/harness.hpp"
#include "json/json.hpp"
#include "ui/app/app.hpp"
#include "ui/dialogs/import/body.hpp"
#include "ui/dialogs/import/dialog.hpp"
#include "ui/dialogs/import/run.hpp"
#include "ui/dialogs/import/scan.hpp"
#include "ui/dialogs/import/templates.hpp"
#include "ui/dialogs/import/texts.hpp"
#include "gui/text_edit.hpp"

namespace import_window_test {
namespace {

namespace fs = std::filesystem;
namespace im = ui::dialogs::import;
using namespace std::chrono_literals;
using engine::import::ImportCandidate;
using catalog::model::PhotoId;

// Builds a scan result by hand; its /in/ path names no real file, so tests that use it exercise
// state and texts only. An argument left out means a readable JPEG that duplicates nothing.
ImportCandidate cand(std::string name, std::optional<std::string> dup = std::nullopt,
                     std::optional<std::string> error = std::nullopt, std::string format = "JPEG") {
  ImportCandidate c;
  // The path has to be built before the next line moves `name` away.
  c.path = "/in/" + name;
  c.name = std::move(name);
  c.format = std::move(format);
  c.duplicate = std::move(dup);
  c.error = std::move(error);
  return c;
}

std::vector<bool> checks(const im::ImportDialog& d) { return d.checked; }

// A session over a temporary folder of fake photos.
struct Folder {
  // Members are destroyed in reverse order, so the temporary folder and the prober outlive the app
  // and any scan or import it still holds.
  base::testing::TempDir t;
  engine::testing::FakeProber prober;
  ui::OmbrevalisApp app;
  gui::Context ctx;
  Folder() {
    app.session.prober = prober.hook();
    // A fixed clock keeps times taken from the session the same on every run.
    app.session.clock = [] { return std::string("2025-03-04T05:06:07"); };
    fs::create_directories(t / "in");
    fs::create_directories(t / "out");
  }
  // `name` is relative to the temporary folder and may contain subfolders, which are created as
  // needed. The full path is returned for comparison with what a scan or an import reports.
  std::string put(const std::string& name, const std::string& bytes) {
    fs::create_directories((t / name).parent_path());
    base::testing::write_file(t / name, bytes);
    return (t / name).string();
  }
  // Puts a photo straight into the catalog without a file on disk, so `path` may be made up. With
  // `deleted` a second operation moves it to Recently Deleted. A refused operation panics, because
  // gtest's ASSERT macros cannot be used in a function that returns a value.
  PhotoId add(const std::string& path, bool deleted) {
    const auto id = app.session.catalog.alloc_photo_id();
    auto p = catalog::model::Photo::create(id, catalog::model::FileSource{path}, fs::path(path).filename().string(),
                                           "JPEG", 40, 30, "2025-01-01T00:00:00");
    if (!app.session.catalog.apply(catalog::ops::AddPhoto{p})) base::panic("AddPhoto failed");
    if (deleted && !app.session.catalog.apply(catalog::ops::SetDeleted{id, true})) base::panic("SetDeleted failed");
    return id;
  }
  // Plays the frame loop for a scan: the scan's end is noticed only inside `poll_scan`, so it must
  // be called until `import_scan` is empty. It gives up after 12,000 rounds of 5 ms, about a
  // minute, and returns false, which callers turn into a failure with ASSERT_TRUE.
  bool scanned() {
    for (int i = 0; i < 12000 && app.import_scan; ++i) {
      im::poll_scan(app, ctx);
      if (app.import_scan) std::this_thread::sleep_for(5ms);
    }
    return !app.import_scan;
  }
  // The same loop for an import. Batches are committed by `tick` on the calling thread, so without
  // these calls the catalog would not change however far the worker has got.
  bool imported() {
    for (int i = 0; i < 12000 && app.import_task; ++i) {
      im::tick(app, ctx);
      if (app.import_task) std::this_thread::sleep_for(5ms);
    }
    return !app.import_task;
  }
  // Null when no dialog is open or another kind is. The pointer leads into the app's dialog state
  // and is not a copy: changes through it are what the window holds, and it must not be used after
  // that dialog is closed or replaced.
  im::ImportDialog* window() {
    auto* d = app.state.dialog ? app.state.dialog->get<ui::state::dialogs::ImportPhotos>() : nullptr;
    return d ? &*d->form : nullptr;
  }
  std::string toast() const { return app.state.toast ? app.state.toast->text : ""; }
  // Counts regular files at any depth; the folders an import creates do not count.
  std::size_t files_in(const fs::path& dir) const {
    std::size_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir)) n += e.is_regular_file() ? 1 : 0;
    return n;
  }
};

TEST(ImportWindowState, ChecksFollowReadabilityDuplicatesAndTheRecentlyDeletedChoice) {
  im::ImportDialog d = im::ImportDialog::create(
      {cand("a.jpg"), cand("b.jpg", std::nullopt, "bad"), cand("c.jpg", "path"), cand("d.jpg", "content"),
       cand("e.jpg", "path", "bad")});
  // Only a.jpg is both readable and new. A duplicate starts unchecked whether it was matched by
  // path (c) or by content (d).
  EXPECT_EQ(checks(d), (std::vector<bool>{true, false, false, false, false}));
  // c and e duplicate photos in Recently Deleted: the readable one is checked.
  d.set_trashed({false, false, true, false, true});
  // The flags passed to `set_trashed` are positional, one per candidate. The choice for deleted
  // photos starts as "restore", so c becomes checked; e is flagged too but stays out because it
  // cannot be read.
  EXPECT_EQ(checks(d), (std::vector<bool>{true, false, true, false, false}));
  EXPECT_EQ(d.selected_paths().strings(), (std::vector<std::string>{"/in/a.jpg", "/in/c.jpg"}));
  {
    // The answer keeps the candidate list alive past the dialog it came from.
    auto copy = std::make_unique<im::ImportDialog>(d);
    const im::SelectedPaths kept = copy->selected_paths();
    copy.reset();
    // The indices are positions in the candidate list, while `kept[1]` counts within the
    // selection: its second entry is candidate 2, c.jpg.
    EXPECT_EQ(kept.indices(), (std::vector<std::uint32_t>{0, 2}));
    EXPECT_EQ(kept[1], "/in/c.jpg");
  }
  const struct {
    std::string value;
    std::vector<bool> checked;
  } steps[] = {{"fresh", {true, false, true, false, false}},
               {"", {true, false, false, false, false}},
               {"restore", {true, false, true, false, false}}};
  // The steps build on each other. The empty value leaves c out, and going back to "restore" must
  // check it again, so the trashed flags have to survive the change.
  for (const auto& s : steps) {
    d.set_on_deleted(s.value);
    EXPECT_EQ(checks(d), s.checked) << "on_deleted " << s.value;
  }
  // Types, Check All and Uncheck All keep to what may be checked.
  d.check_type("JPG", false);
  // The candidates have format "JPEG" but are grouped under the type "JPG", so that is the name
  // `check_type` has to be given.
  EXPECT_EQ(checks(d), (std::vector<bool>(5, false)));
  EXPECT_FALSE(d.type_checked("JPG"));
  d.check_type("JPG", true);
  // Checking the type again brings back a and c only, since "restore" is still in force from the
  // last step; b, d and e share the type but may not be checked.
  EXPECT_EQ(checks(d), (std::vector<bool>{true, false, true, false, false}));
  d.set_on_deleted("");
  d.check_all(true);
  EXPECT_EQ(checks(d), (std::vector<bool>{true, false, false, false, false}));
  // A checked unreadable file or an unflagged duplicate is never imported.
  d.checked = std::vector<bool>(5, true);
  d.trashed.clear();
  // `checked` was written directly, past the setters, so the selection has to filter once more: b
  // and e are unreadable, and without the trashed flags c and d are plain duplicates. An empty
  // `trashed` is accepted and counts as no flag for any candidate.
  EXPECT_EQ(d.selected_paths().strings(), (std::vector<std::string>{"/in/a.jpg"}));
  // No candidates: nothing at all.
  const im::ImportDialog empty = im::ImportDialog::create({});
  EXPECT_TRUE(empty.file_types().empty());
  EXPECT_TRUE(empty.selected_paths().empty());
}

TEST(ImportWindowState, FileTypesOrganizeAndKeywords) {
  const struct {
    std::string path, format, type;
  } types[] = {{"/a/x.jpeg", "", "JPG"}, {"/a/x.cr3", " tiff ", "TIF"}, {"/a/noext", "", "?"},
               {"/a/.hidden", "", "?"},  {"/a/x.heic", "", "HEIC"},     {"/a/x.dng", "dng", "DNG"}};
  // The format wins over the extension once trimmed and put in capitals, so " tiff " gives TIF
  // even for x.cr3. With a blank format the extension decides. A name with no extension gives "?",
  // and the leading dot of .hidden does not start one.
  for (const auto& t : types) {
    ImportCandidate c;
    c.path = t.path;
    c.format = t.format;
    EXPECT_EQ(im::file_type(c), t.type) << t.path;
  }
  im::ImportDialog d = im::ImportDialog::create({cand("b.cr3", {}, {}, "CR3"), cand("a.jpg"), cand("c.jpg")});
  // Each type comes with its number of files: a.jpg and c.jpg are counted together as JPG.
  EXPECT_EQ(d.file_types(), (std::vector<std::pair<std::string, std::size_t>>{{"CR3", 1}, {"JPG", 2}}));

  const struct {
    std::string organize, templ;
    std::string want;  // "" none, "!" + error, else the parameter
  } organize[] = {
      {"", "", ""},
      {"month", "", "month"},
      {"byDay", "", "byDay"},
      {"custom", "  2024  ", "2024/"},
      {"custom", "{date:%Y}", "{date:%Y}"},
      {"custom", "a\\b", "a\\b"},
      {"custom", "   ", "!the folder template is empty"},
      {"custom", "/abs", "!the folder template must be relative to the destination (no leading /, \\, ~ or drive)"},
  };
  // The template matters only for "custom". It is trimmed, and a plain name gets a closing slash,
  // so "  2024  " becomes "2024/", while a template with a tag or a backslash comes back as typed.
  // A blank or absolute template is an error rather than no parameter.
  for (const auto& o : organize) {
    d.organize = o.organize;
    d.folder_template = o.templ;
    const auto got = d.organize_param();
    // Folds the three outcomes into one string for the table: an error gets a leading "!", no
    // parameter becomes the empty string, and a value stands as it is.
    const std::string text = !got ? "!" + got.error() : got->value_or("");
    EXPECT_EQ(text, o.want) << o.organize << " " << o.templ;
  }
  d.keywords_text = " sky , , sea,sky ";
  // Split at commas, trimmed, and blank entries dropped. Order and repeats are kept, so "sky"
  // appears twice.
  EXPECT_EQ(d.keywords(), (std::vector<std::string>{"sky", "sea", "sky"}));
}

TEST(ImportWindowState, DeletedOfSortsAndKeepsThoseInRecentlyDeleted) {
  Folder f;
  std::vector<PhotoId> ids;
  for (int i = 0; i < 10; ++i) ids.push_back(f.add("/p/" + std::to_string(i) + ".jpg", i == 4 || i == 9));
  // Photos 4 and 9 are deleted. The request names 9 twice and out of order and includes 7, which
  // is not deleted, so sorting, removing repeats and filtering all show in the result.
  const auto got = im::deleted_of(f.app, {ids[9], ids[4], ids[9], ids[7]});
  EXPECT_EQ(got, (std::vector<PhotoId>{ids[4], ids[9]}));
}

TEST(ImportStart, ParametersFollowTheTransferMode) {
  im::ImportDialog d = im::ImportDialog::create({cand("a.jpg")});
  d.destination = " /dest ";
  d.organize = "month";
  d.rename_template = " {date}_{seq:3} ";
  d.dng = true;
  d.keywords_text = "sky";
  const struct {
    bool copy, move;
    std::string want;
  } cases[] = {
      {false, false, R"({"keywords":["sky"],"mode":"add","onDeleted":"restore"})"},
      {true, false,
       R"({"destination":"/dest","dng":true,"keywords":["sky"],"mode":"copy","onDeleted":"restore","organize":"month","rename":"{date}_{seq:3}","renameStart":1})"},
      {true, true,
       R"({"destination":"/dest","keywords":["sky"],"mode":"move","onDeleted":"restore","organize":"month","rename":"{date}_{seq:3}","renameStart":1})"},
  };
  // The dialog keeps the same fields in all three cases; only the mode decides which are sent.
  // Adding in place leaves out destination, folders, renaming and DNG, and moving leaves out DNG
  // although it is ticked. Destination and rename template are sent trimmed.
  for (const auto& c : cases) {
    d.copy = c.copy;
    d.move = c.move;
    const auto p = im::start_params(d, std::nullopt);
    ASSERT_TRUE(p) << p.error();
    // The whole text is compared, so a parameter that slips into the wrong mode fails the test as
    // surely as a missing one.
    EXPECT_EQ(json::to_text(*p), c.want);
  }
  d.organize = "custom";
  d.folder_template = "";
  // The loop ended with `copy` set, so the custom template is in use and its error stops the
  // parameters from being made.
  EXPECT_EQ(im::start_params(d, std::nullopt).error(), "the folder template is empty");
  // Back to adding in place: the folder template is still empty and "custom" still chosen, but
  // this mode does not look at them, so there is no error.
  d.copy = false;
  d.on_deleted = "";
  d.preset = "p";
  // An empty `on_deleted` leaves its key out altogether, and the album goes in as a bare number.
  EXPECT_EQ(json::to_text(*im::start_params(d, catalog::model::AlbumId(7))),
            R"({"album":7,"keywords":["sky"],"mode":"add","preset":"p"})");
}

TEST(ImportStart, RefusesWithoutPhotosAndMarksTheUndoBeforeItsAlbum) {
  Folder f;
  im::ImportDialog d = im::ImportDialog::create({cand("a.jpg", std::nullopt, "bad")});
  // The only candidate is unreadable, so the selection is empty and `start` gives up before it
  // makes a task.
  EXPECT_EQ(im::start(f.app, d).error(), "no photos selected");
  EXPECT_FALSE(f.app.import_task);

  d = im::ImportDialog::create({cand("a.jpg"), cand("b.jpg")});
  d.album_name = "   ";
  ASSERT_TRUE(im::start(f.app, d));
  EXPECT_FALSE(f.app.import_task->params.find("album")) << "a blank name makes no album";
  EXPECT_TRUE(f.app.session.catalog.albums().empty());

  // The undo list's length before the start. The album is made during `start` and adds one undo
  // entry, so a mark taken any later would leave the album outside the entries that belong to this
  // import.
  const std::size_t mark = f.app.session.undo.size();
  d.album_name = " Trip ";
  const auto r = im::start(f.app, d);
  // The first task is still held, since no `tick` has run, yet this start succeeds and its task
  // takes the other's place. `start_paths` below refuses in the same situation.
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(json::to_text(*r), R"({"importing":2})");
  EXPECT_EQ(f.app.import_task->undo_mark, mark);
  EXPECT_EQ(f.app.session.undo.size(), mark + 1);
  EXPECT_TRUE(f.app.import_task->params.find("album"));

  EXPECT_EQ(im::start_paths(f.app, {"/x"}).error(), "an import is running");
}

TEST(ImportRun, ScansCopiesRenamedByDayAndMergesTheUndo) {
  Folder f;
  // Each photo carries its own letter in its content so that none is a duplicate of another. The
  // shared date later decides both the folder and the new names.
  for (const char* n : {"a", "b", "c"}) f.put(std::string("in/") + n + ".jpg", engine::testing::photo_text("2024-05-06T07:08:09", n));
  f.put("in/.hidden.jpg", "dot");
  f.put("in/notes.txt", "text");
  f.put("in/bad.jpg", "BAD");
  const std::string in = (f.t / "in").string();

  const auto opened = im::open(f.app, {in});
  ASSERT_TRUE(opened);
  EXPECT_EQ(json::to_text(*opened), R"({"scanning":true})");
  // Only the eight characters up to the first value are compared, because how far the scan has got
  // depends on its thread.
  EXPECT_EQ(json::to_text(f.app.import_scan->status()).substr(0, 8), R"({"done":)");
  // Certain whatever the thread's speed: the scan stays in `import_scan` until `poll_scan` takes
  // its result, and nothing has polled yet.
  EXPECT_EQ(im::open(f.app, {in}).error(), "a scan is already running");
  ASSERT_TRUE(f.scanned());
  im::ImportDialog* w = f.window();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->candidates.size(), 4u) << "the dot-file and the text file are skipped";
  // Four candidates but three selected: bad.jpg is listed as unreadable and cannot be chosen.
  EXPECT_EQ(w->selected_paths().size(), 3u);
  EXPECT_EQ(w->sources, std::vector<std::string>{in});

  w->copy = true;
  w->destination = (f.t / "out").string();
  w->rename_template = "{date}_{seq:3}";
  const auto started = im::start(f.app, *w);
  ASSERT_TRUE(started) << started.error();
  // The counters change only when `tick` commits a batch, so right after the start they read zero
  // even if the worker is already done.
  EXPECT_EQ(json::to_text(f.app.import_task->status()), R"({"cancelled":false,"done":0,"imported":0,"total":3})");
  ASSERT_TRUE(f.imported());
  EXPECT_EQ(f.toast(), "Imported 3 photos");
  EXPECT_EQ(f.app.session.catalog.photos().size(), 3u);
  EXPECT_EQ(f.app.session.undo.back().label, "Add 3 Photos");
  for (const char* n : {"001", "002", "003"}) {
    // No folder scheme was chosen, so the default applies: a year folder with a day folder inside.
    // {date}_{seq:3} turns 6 May 2024 into 20240506_001 and so on, with the extension kept.
    EXPECT_TRUE(fs::exists(f.t / "out/2024/2024-05-06" / (std::string("20240506_") + n + ".jpg"))) << n;
  }
  // Six files as put there: three photos, the dot-file, the text file and the unreadable one.
  EXPECT_EQ(f.files_in(f.t / "in"), 6u) << "the sources are untouched";
  ASSERT_TRUE(f.app.session.selection.active);
}

TEST(ImportBrowse, AFolderIsListedInTheBackgroundAndItsNewFilesBecomeLocal) {
  Folder f;
  for (const char* n : {"a", "b"}) f.put(std::string("in/") + n + ".jpg", engine::testing::photo_text("2024-05-06T07:08:09", n));
  f.put("in/sub/c.jpg", engine::testing::photo_text("2024-05-06T07:08:09", "c"));
  f.put("in/.hidden.jpg", "dot");
  f.put("in/notes.txt", "text");
  const std::string in = (f.t / "in").string();
  // b.jpg is in the library before the listing, so the listing has one file to leave out.
  f.add(in + "/b.jpg", false);

  EXPECT_EQ(im::browse(f.app, "", std::nullopt).error(), "cannot make an empty path absolute");
  EXPECT_EQ(im::browse(f.app, in + "/a.jpg", std::nullopt).error(), in + "/a.jpg: not a folder");
  const auto r = im::browse(f.app, in + "//", std::nullopt);
  ASSERT_TRUE(r) << r.error();
  // The trailing slashes are gone from the path. Without a choice of its own the first browse
  // leaves subfolders out, which keeps sub/c.jpg from being listed until later.
  EXPECT_EQ(json::to_text(*r), R"({"path":")" + in + R"(","scanning":true,"subfolders":false})");
  ASSERT_TRUE(f.app.session.browse);
  // The view moves to the folder at once, before the listing has finished.
  EXPECT_EQ(f.app.session.browse->path, in);
  EXPECT_EQ(f.app.session.source.kind, engine::view::LibrarySource::Kind::Folder);
  // A folder listing and the window's scan share `import_scan`, so one blocks the other.
  EXPECT_EQ(im::open(f.app, {in}).error(), "a scan is already running");
  // Browsing the same folder again while it is listed starts nothing new.
  const auto* listing = &*f.app.import_scan;
  ASSERT_TRUE(im::browse(f.app, in, std::nullopt));
  EXPECT_EQ(&*f.app.import_scan, listing);

  ASSERT_TRUE(f.scanned());
  EXPECT_FALSE(f.window()) << "a listing opens no window";
  // When a listing ends, `poll_scan` itself starts the import of the new files. `scanned()`
  // therefore returns with a task already in place, provided there was something to add.
  ASSERT_TRUE(f.app.import_task);
  EXPECT_TRUE(f.app.import_task->local);
  EXPECT_EQ(f.app.import_task->paths, std::vector<std::string>{in + "/a.jpg"}) << "b is already in the library";
  ASSERT_TRUE(f.imported());
  std::size_t local = 0;
  // Only a.jpg came in through browsing. The photo for b.jpg was in the catalog before and does
  // not become local by being listed.
  for (const auto& [id, p] : f.app.session.catalog.photos()) local += p->local ? 1 : 0;
  EXPECT_EQ(local, 1u);
  EXPECT_EQ(f.app.session.catalog.photos().size(), 2u);

  // With subfolders the file below is listed too; the choice is remembered.
  ASSERT_TRUE(im::browse(f.app, in, true));
  ASSERT_TRUE(f.scanned());
  ASSERT_TRUE(f.imported());
  EXPECT_EQ(f.app.session.catalog.photos().size(), 3u);
  const auto again = im::browse(f.app, in, std::nullopt);
  ASSERT_TRUE(again);
  // An absent choice means the last one given, which is now true.
  EXPECT_EQ(again->find("subfolders")->as_bool(), true);
  ASSERT_TRUE(f.scanned());
  EXPECT_FALSE(f.app.import_task) << "nothing new to add";
}

TEST(ImportBrowse, AListingIsRefusedWhileTheWindowImportsAndReplacedByAnotherFolder) {
  Folder f;
  f.put("in/a.jpg", engine::testing::photo_text("2024-05-06T07:08:09", "a"));
  f.put("out/b.jpg", engine::testing::photo_text("2024-05-06T07:08:09", "b"));
  ASSERT_TRUE(im::open(f.app, {(f.t / "in").string()}));
  // The window is still scanning and has imported nothing, but that is enough to refuse a listing.
  EXPECT_EQ(im::browse(f.app, (f.t / "in").string(), std::nullopt).error(), "an import is running");
  ASSERT_TRUE(f.scanned());
  ASSERT_TRUE(f.window());

  // A second fixture, because the first now has the import window open. Here a listing is running,
  // and unlike the window's scan it gives way to a new folder.
  Folder g;
  g.put("in/a.jpg", engine::testing::photo_text("2024-05-06T07:08:09", "a"));
  g.put("out/b.jpg", engine::testing::photo_text("2024-05-06T07:08:09", "b"));
  ASSERT_TRUE(im::browse(g.app, (g.t / "in").string(), std::nullopt));
  ASSERT_TRUE(im::browse(g.app, (g.t / "out").string(), std::nullopt));
  ASSERT_TRUE(g.scanned());
  ASSERT_TRUE(g.app.import_task);
  EXPECT_EQ(g.app.import_task->paths, std::vector<std::string>{(g.t / "out/b.jpg").string()})
      << "the first listing's result is never used";
}

TEST(ImportRun, AnImportOfDuplicatesOnlySelectsThemAndEmptyScansSaySo) {
  Folder f;
  const std::string a = f.put("in/a.jpg", "a");
  ASSERT_TRUE(im::open(f.app, {(f.t / "in").string()}));
  ASSERT_TRUE(f.scanned());
  ASSERT_TRUE(f.window());
  EXPECT_EQ(f.window()->selected_paths().size(), 1u);
  // The file reached the library meanwhile: the import only finds it there.
  const PhotoId there = f.add(a, false);
  ASSERT_TRUE(im::start(f.app, *f.window()));
  ASSERT_TRUE(f.imported());
  EXPECT_EQ(f.toast(), "Already in the library: 1 photo selected in All Photos");
  EXPECT_DOUBLE_EQ(f.app.state.toast->until, 6.0);
  // With nothing imported, the photo already in the library is selected instead, so the user can
  // see where the file is.
  EXPECT_EQ(f.app.session.selection.ids, std::vector<PhotoId>{there});
  EXPECT_TRUE(f.app.state.leftPanel);

  Folder empty;
  // The folder exists but holds nothing, so the scan starts normally and only its end shows that
  // there is nothing to offer.
  ASSERT_TRUE(im::open(empty.app, {(empty.t / "out").string()}));
  ASSERT_TRUE(empty.scanned());
  EXPECT_FALSE(empty.window());
  EXPECT_EQ(empty.toast(), "No photos found");
}

// The clock a test hands `tick`: each reading moves it on by `step`, so a
// frame's slice lasts as many readings as the test says, however busy the
// machine is.
std::chrono::steady_clock::time_point test_clock_at{};
// Set for each case before its first `tick`. The time itself is never reset between cases; only
// the difference between readings counts.
std::chrono::steady_clock::duration test_clock_step{};
std::chrono::steady_clock::time_point test_clock() { return test_clock_at += test_clock_step; }

TEST(ImportRun, CommitsAtMostFourBatchesAFrameAndNoticesTheEndInAFrameWithout) {
  struct Case {
    const char* what;
    int batches;
    std::chrono::milliseconds step;  // what the clock moves on by at each reading
    std::vector<bool> running;       // whether the import still runs after each frame
  };
  // Six batches with a clock that stands still: four in the first frame, two in the second. That
  // frame committed something, so the end is left to the third. With 4 ms a reading, five batches
  // go 2, 2, 1 and the fourth frame finds the end. The extra false entries tick an app whose task
  // is already gone.
  const Case cases[] = {
      {"a slice never used up: four batches a frame, the end in the third", 6, 0ms, {true, true, false, false}},
      {"four batches: the end in the frame after them", 4, 0ms, {true, false, false}},
      {"a slice used up by one batch: one a frame", 3, 9ms, {true, true, true, false, false}},
      {"half a slice a batch: two a frame", 5, 4ms, {true, true, true, false}},
      {"no batch at all: the end in the first frame", 0, 0ms, {false, false}},
  };
  for (const Case& c : cases) {
    Folder f;
    im::ImportTask task = im::ImportTask::create({}, json::Value(json::Object{{"mode", json::Value("add")}}), 0, false);
    // A run without a worker: the test feeds the channel itself, so the number of batches waiting
    // is exact.
    task.run.emplace();
    auto [tx, rx] = ui::channel<engine::import::Prepared>();
    task.run->receiver = std::move(rx);
    for (int i = 0; i < c.batches; ++i) tx.send(engine::import::Prepared{});
    // Dropping the sender closes the channel, and that is how the end is recognised. All batches
    // are queued before the first frame, so no frame can find the channel empty but open.
    tx.reset();
    f.app.import_task.emplace(std::move(task));
    test_clock_step = c.step;
    std::vector<bool> running;
    for (std::size_t i = 0; i < c.running.size(); ++i) {
      im::tick(f.app, f.ctx, &test_clock);
      running.push_back(f.app.import_task.has_value());
    }
    EXPECT_EQ(running, c.running) << c.what;
    // Every batch is empty, so the count stays at zero however many were committed.
    EXPECT_EQ(f.toast(), "Imported 0 photos") << c.what;
  }
}

TEST(ImportRun, ASelectionTheUserMakesMeanwhileIsKept) {
  Folder f;
  const PhotoId mine = f.add("/p/mine.jpg", false);
  im::ImportTask task = im::ImportTask::create({}, json::Value(json::Object{{"mode", json::Value("add")}}), 0, false);
  task.automatic = true;
  // Starts as an empty selection, so the photo found there at the end can only have come from the
  // user's choice.
  task.kept_selection = engine::view::Selection{};
  task.run.emplace();
  auto [tx, rx] = ui::channel<engine::import::Prepared>();
  task.run->receiver = std::move(rx);
  f.app.import_task.emplace(std::move(task));
  im::tick(f.app, f.ctx);
  // The channel is empty but open: this frame commits nothing, must not mark the view as changed
  // and must not end the import.
  EXPECT_FALSE(f.app.import_task->view_changed);
  f.app.session.selection = engine::view::Selection::single(mine);
  // The sender is kept alive on purpose, since closing the channel would let the task end and the
  // checks below read the task.
  tx.send(engine::import::Prepared{});
  im::tick(f.app, f.ctx);
  EXPECT_TRUE(f.app.import_task->view_changed);
  EXPECT_EQ(f.app.session.selection.active, mine) << "the user's selection stays across the batch";
  // The task takes over the selection it finds in the session, so later batches keep the user's
  // photo and not the empty selection from the start.
  EXPECT_EQ(f.app.import_task->kept_selection->active, mine);
}

TEST(ImportCells, OnlyTheCellsInViewAreBuilt) {
  ui::OmbrevalisApp app;
  std::vector<ImportCandidate> cands;
  for (int i = 0; i < 1000; ++i) cands.push_back(cand("IMG_" + std::to_string(i) + ".jpg"));
  im::ImportDialog d = im::ImportDialog::create(std::move(cands));
  ui::widgets::Registry last;
  gui::testing::HarnessOptions o;
  o.size = gui::vec2(960, 720);
  // The registry is taken in the same frame that built the body. `last` is overwritten each time
  // and ends up describing the sixth frame only.
  gui::testing::Harness h(o, [&](gui::Ui& ui) {
    im::body(app, ui, d);
    last = ui::widgets::take_registry(ui.ctx());
  });
  for (int i = 0; i < 6; ++i) h.step();
  std::size_t cells = 0;
  for (const auto& [id, r] : last) cells += id.starts_with("import:") ? 1 : 0;
  const std::size_t columns = im::columns(960);
  EXPECT_EQ(columns, 7u);
  EXPECT_GT(cells, 0u);
  // Holds because the view stays at the top: 1,000 cells in 7 columns leave 6 in the last row,
  // which is out of sight here.
  EXPECT_EQ(cells % columns, 0u) << "whole rows";
  // At most 6 rows of 7, so 42 cells. The bound follows from the window's height and does not grow
  // with the number of candidates.
  EXPECT_LE(cells, 6 * columns) << "the rows in view, not the 1,000 cells";
}

TEST(ImportRun, ADroppedRunLeavesNoCopiedFile) {
  Folder f;
  for (const char* n : {"a", "b"}) f.put(std::string("in/") + n + ".jpg", engine::testing::photo_text("2024-05-06T07:08:09", n));
  im::ImportDialog d = im::ImportDialog::create({});
  im::ImportTask task = im::ImportTask::create(
      {(f.t / "in").string()},
      json::Value(json::Object{{"mode", json::Value("copy")}, {"destination", json::Value((f.t / "out").string())}}),
      0, false);
  auto run = im::spawn(f.app, task, nullptr);
  ASSERT_TRUE(run) << run.error();
  // Held in an optional so that `reset` below can destroy the run at a chosen moment rather than
  // at the end of the test.
  std::optional<im::ImportRun> held(std::move(*run));
  // Joining first makes the count of two certain; counting while the worker still copies would be
  // a race.
  held->worker.join();  // the worker prepared (copied) everything and ended
  EXPECT_EQ(f.files_in(f.t / "out"), 2u);
  held.reset();  // dropped before any commit
  // The copies belong to the run until a commit takes them over, so dropping the run with its
  // uncommitted results removes them.
  EXPECT_EQ(f.files_in(f.t / "out"), 0u);
  EXPECT_TRUE(f.app.session.catalog.photos().empty());
}

// A copy into a destination the system refuses (here a file where the
// folder would be) fails every photo with the system's reason, and the
// toast gives it: nothing was unreadable, and the originals stay.
TEST(ImportRun, ADestinationTheSystemRefusesIsSaidWithItsReason) {
  Folder f;
  for (const char* n : {"a", "b"}) f.put(std::string("in/") + n + ".jpg", engine::testing::photo_text("2024-05-06T07:08:09", n));
  // A plain file takes the destination's name, so no folder can be made there.
  f.put("blocked", "a file where the folder would be");
  // Goes through the command by name with raw parameters and without the window. The source is a
  // folder, so its photos are found as part of the import.
  ASSERT_TRUE(f.app.run_typed("library.import", json::Value(json::Object{
                                                    {"mode", json::Value("copy")},
                                                    {"destination", json::Value((f.t / "blocked").string())},
                                                    {"paths", json::Value(json::Array{json::Value((f.t / "in").string())})}})));
  for (int i = 0; i < 12000 && f.app.import_task; ++i) {
    im::tick(f.app, f.ctx);
    std::this_thread::sleep_for(1ms);
  }
  // Stops the test if the wait above ran out, before the toast is read.
  ASSERT_FALSE(f.app.import_task);
  ASSERT_TRUE(f.app.state.toast);
  // Both failures have the same cause and are counted together under it.
  EXPECT_EQ(f.app.state.toast->text, "Imported 0 photos · 2 not imported: Not a directory");
  EXPECT_TRUE(fs::exists(f.t / "in" / "a.jpg"));
}

TEST(ImportTexts, ResultToastsAndUndoLabels) {
  Folder f;
  // Makes a task as it stands after a run, without running one: the texts depend only on its
  // counters and mode.
  const auto task = [](std::uint64_t imported, std::uint64_t restored, std::uint64_t failed, bool cancelled,
                       std::string mode) {
    im::ImportTask t = im::ImportTask::create({}, json::Value(json::Object{{"mode", json::Value(mode)}}), 0, false);
    t.imported = imported;
    t.restored = restored;
    t.failed = failed;
    t.cancelled = cancelled;
    return t;
  };
  const struct {
    im::ImportTask t;
    std::string undo, toast;
  } cases[] = {
      {task(1, 0, 0, false, "add"), "Add 1 Photo", "Imported 1 photo"},
      {task(2, 1, 0, false, "add"), "Add 2 Photos, restore 1", "Imported 2 photos · 1 restored from Recently Deleted"},
      {task(0, 3, 0, false, "add"), "Restore 3 Photos", "Restored 3 photos from Recently Deleted"},
      {task(0, 0, 3, false, "move"), "Add 0 Photos", "Imported 0 photos · 0 moved · 3 not readable"},
      {task(0, 2, 0, true, "add"), "Restore 2 Photos", "Import cancelled · 0 photos added · 2 restored from Recently Deleted"},
  };
  // The undo label leaves out whatever is zero: two added and one restored names both, restored
  // alone says only "Restore", and with neither it falls back to "Add 0 Photos". The toast always
  // gives the moved count in move mode, and a cancelled import words the added photos differently.
  for (const auto& c : cases) {
    EXPECT_EQ(im::undo_label(c.t), c.undo);
    EXPECT_EQ(im::result_toast(f.app, c.t).first, c.toast);
    EXPECT_DOUBLE_EQ(im::result_toast(f.app, c.t).second, 1.4);
  }
  // A failed commit's reason follows the counts, shown longer.
  im::ImportTask failed = task(0, 0, 2, false, "add");
  failed.errors = {"disk full"};
  EXPECT_EQ(im::result_toast(f.app, failed), (std::pair<std::string, double>{"Imported 0 photos · 2 not readable\n\ndisk full", 8.0}));
  // The parts of the toast agree with their counts in every language.
  const struct {
    ui::i18n::Locale language;
    std::uint64_t failed;
    const char* toast;
  } counted[] = {
      {ui::i18n::Locale::PtBr, 2, "2 fotos importadas · 2 não legíveis"},
      {ui::i18n::Locale::PtBr, 1, "2 fotos importadas · 1 não legível"},
  };
  for (const auto& c : counted) {
    // The language is shared by the whole process, so it has to be set back to English afterwards
    // or later tests would compare against the wrong texts. The loops use EXPECT, which goes on
    // after a failure, so the reset is reached.
    ui::i18n::set_language(c.language);
    EXPECT_EQ(im::result_toast(f.app, task(2, 0, c.failed, false, "add")).first, c.toast);
  }
  ui::i18n::set_language(ui::i18n::Locale::En);
  // Files a read-only or full destination refused are said with the
  // system's reason, in the language; the others as not readable.
  EXPECT_EQ(im::system_refusal("can't create /card/out/IMG_1.JPG: Read-only file system"), "Read-only file system");
  EXPECT_EQ(im::system_refusal("/card/out/IMG_2.JPG: No space left on device"), "No space left on device");
  EXPECT_EQ(im::system_refusal("not a photo"), std::nullopt);
  EXPECT_EQ(im::system_refusal("/card/IMG_3.JPG: not a JPEG file: starts with 0x00 0x01"), std::nullopt);
  im::ImportTask full = task(0, 0, 6, false, "copy");
  // Four and one of the six failures were refused by the system, which leaves 6 - 5 = 1 to be
  // called not readable. The reasons appear in alphabetical order although they are given here the
  // other way round.
  full.refused = {{"Read-only file system", 4}, {"No space left on device", 1}};
  EXPECT_EQ(im::result_toast(f.app, full).first,
            "Imported 0 photos · 1 not imported: No space left on device · 4 not imported: Read-only file system · 1 "
            "not readable");
  // Now the refusals account for every failure, so the part about unreadable files must disappear.
  full.failed = 5;
  const struct {
    ui::i18n::Locale language;
    const char* toast;
  } refused[] = {
      {ui::i18n::Locale::De, "0 Fotos importiert · 1 nicht importiert: Auf dem Gerät ist kein Speicherplatz mehr "
                             "verfügbar · 4 nicht importiert: Dateisystem nur lesbar"},
      {ui::i18n::Locale::Ja, nullptr},
  };
  for (const auto& c : refused) {
    ui::i18n::set_language(c.language);
    const std::string shown = im::result_toast(f.app, full).first;
    // Japanese has no full text to compare with; for it only the absence of the words for
    // "unreadable" is checked.
    if (c.toast) {
      EXPECT_EQ(shown, c.toast);
    }
    EXPECT_EQ(shown.find("読み込み不可"), std::string::npos) << shown;
  }
  // Starts at 1 to pass over English, whose toast does contain these words. The bound is a plain
  // number, so a language numbered 10 or higher would go unchecked here.
  for (std::size_t l = 1; l < 10; ++l) {
    ui::i18n::set_language(static_cast<ui::i18n::Locale>(l));
    const std::string shown = im::result_toast(f.app, full).first;
    for (const char* english : {"not imported", "Read-only", "No space", "not readable"})
      EXPECT_EQ(shown.find(english), std::string::npos) << ui::i18n::tag(static_cast<ui::i18n::Locale>(l)) << ": " << shown;
  }
  ui::i18n::set_language(ui::i18n::Locale::En);
}

TEST(ImportTexts, XmpWarningsInEveryLanguage) {
  using W = engine::import::ImportWarning;
  using Code = engine::import::ImportWarningCode;
  using Mode = engine::import::ImportUprightMode;
  // Only the mode varies; the rest of the warning stays the same, so a different text can come
  // only from the mode.
  auto upright = [](Mode m) { return W{"/in/a.dng", Code::UprightGeometry, std::nullopt, m, {}, {}, {}}; };
  const W profile{"/in/a.dng", Code::CameraProfile, "Adobe Color", std::nullopt, {}, {}, {}};
  const W unmapped{"/in/a.dng", Code::UnmappedXmp, std::nullopt, std::nullopt, {"Texture", "Dehaze"}, {}, {}};
  const struct {
    W warning;
    std::string english;
  } cases[] = {
      {profile, "XMP profile \"Adobe Color\" was not applied for /in/a.dng; colors may differ from Lightroom."},
      {upright(Mode::Off),
       "Lightroom geometry for /in/a.dng was not preserved; saved transform is ignored because Upright is Off."},
      {upright(Mode::Vertical), "Lightroom geometry was not preserved for /in/a.dng; Vertical will be recalculated."},
      {upright(Mode::Guided),
       "Lightroom geometry for /in/a.dng was not preserved; Guided Upright saved transform is unsupported."},
      {upright(Mode::Unknown),
       "Lightroom geometry for /in/a.dng was not preserved; saved Upright transform is unsupported."},
      {unmapped, "XMP adjustments were not imported for /in/a.dng: Texture, Dehaze."},
  };
  for (const auto locale : ui::i18n::ALL_LOCALES) {
    ui::i18n::set_language(locale);
    for (const auto& c : cases) {
      const std::string text = im::xmp_warning_text(c.warning);
      if (locale == ui::i18n::Locale::En) {
        EXPECT_EQ(text, c.english);
        // Needed because the checks below demand a text that differs from the English one.
        continue;
      }
      // Each language words it itself and keeps every argument.
      EXPECT_NE(text, c.english) << static_cast<int>(locale);
      EXPECT_NE(text.find("/in/a.dng"), std::string::npos) << text;
      if (c.warning.profile) {
        EXPECT_NE(text.find("Adobe Color"), std::string::npos) << text;
      }
      if (!c.warning.fields.empty()) {
        // Several fields are joined with a comma and a space in every language.
        EXPECT_NE(text.find("Texture, Dehaze"), std::string::npos) << text;
      }
    }
  }
  // The Upright word is the language's own.
  ui::i18n::set_language(ui::i18n::Locale::De);
  // The mode's name inside the sentence is translated too: "Vertikal", not "Vertical".
  EXPECT_EQ(im::xmp_warning_text(upright(Mode::Vertical)),
            "Die Lightroom-Geometrie von /in/a.dng wurde nicht übernommen; Vertikal wird neu berechnet.");
  ui::i18n::set_language(ui::i18n::Locale::En);
}

TEST(ImportSources, SummaryNamesAFolderAFileOrCounts) {
  base::testing::TempDir t;
  // The folders must really exist: a path is told apart as folder or file by looking at the disk,
  // and /a or /x/IMG_1.CR3, which name no folder, count as files.
  fs::create_directories(t / "Trip");
  fs::create_directories(t / "Other");
  const std::string trip = (t / "Trip").string(), other = (t / "Other").string();
  const struct {
    std::string key, want;
  } cases[] = {
      {trip, "Folder “Trip” (and its subfolders)"},
      {"/x/IMG_1.CR3", "IMG_1.CR3"},
      {"/a\n/b\n/c\n" + trip + "\n" + other, "3 files and 2 folders"},
      {"/a\n/b\n/c\n" + trip, "3 files and 1 folder"},
      {trip + "\n" + other, "2 folders (and their subfolders)"},
      {"/a\n/b\n/c\n/d", "4 files"},
  };
  // The key holds one path per line. A single source is shown by name and several by count. The
  // note about subfolders appears only when all of them are folders.
  for (const auto& c : cases) EXPECT_EQ(im::inspect_sources(c.key).display(), c.want) << c.key;
}

TEST(ImportCells, ColumnsNamesBadgesHoverAndClicks) {
  const std::pair<float, std::size_t> widths[] = {{0, 1}, {50, 1}, {116, 1}, {237, 1}, {238, 2}, {928, 7}};
  // Even a width of zero gives one column, so code that divides by the count is never handed zero.
  // The second column fits from 238 on, not at 237.
  for (const auto& [w, n] : widths) EXPECT_EQ(im::columns(w), n) << w;
  EXPECT_EQ(im::cell_name("abcdefghijklmn.jpg"), "abcdefghijklmn.jpg");   // 18
  // Names of up to 18 characters stay whole. A longer one keeps its first 17 and gets an ellipsis,
  // which makes 18 again. The next line shows that characters are counted and not bytes, since
  // each Ä takes two.
  EXPECT_EQ(im::cell_name("abcdefghijklmno.jpg"), "abcdefghijklmno.j…");  // 19
  EXPECT_EQ(im::cell_name("ÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄ"), "ÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄ…");

  Folder f;
  const PhotoId gone = f.add("/p/gone.jpg", true);
  const PhotoId kept = f.add("/p/kept.jpg", false);
  auto dup = [](std::string name, std::string why, PhotoId id) {
    ImportCandidate c = cand(std::move(name), why);
    // The badge needs the catalog photo behind the duplicate, not just the reason, to tell whether
    // it lies in Recently Deleted.
    c.existing = id;
    return c;
  };
  im::ImportDialog d = im::ImportDialog::create({cand("a.jpg"), cand("b.jpg", std::nullopt, "bad"),
                                                dup("c.jpg", "path", gone), dup("d.jpg", "path", kept),
                                                dup("e.jpg", "content", kept)});
  d.set_trashed({false, false, true, false, false});
  // Reads the dialog anew at each call, so the checks below see the effect of every change.
  const auto badges = [&] {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < d.candidates.size(); ++i) out.push_back(im::badge(f.app, d, i).value_or("-"));
    return out;
  };
  // c is checked under "restore", so its badge says what will happen to it. For d and e the photo
  // is in the library proper, and the badge follows the reason: same path or same content.
  EXPECT_EQ(badges(), (std::vector<std::string>{"-", "Unreadable", "Will be restored", "In library", "Duplicate"}));
  d.set_on_deleted("fresh");
  EXPECT_EQ(badges()[2], "Will be replaced");
  d.checked[2] = false;
  // Once c is unchecked nothing will happen to it, so the badge only says where its photo is.
  EXPECT_EQ(badges()[2], "In Recently Deleted");

  // Clicks: an unreadable cell changes nothing; Shift makes a range of the
  // selectable cells from the anchor.
  d.checked = std::vector<bool>(5, false);
  im::click(d, 1, false);
  // The unreadable cell must not become the anchor either, or a later Shift-click would start its
  // range there.
  EXPECT_FALSE(d.anchor);
  // Shift without an anchor acts as a plain click: the cell is checked and becomes the anchor.
  im::click(d, 0, true);
  EXPECT_EQ(d.anchor, 0u);
  EXPECT_EQ(checks(d), (std::vector<bool>{true, false, false, false, false}));
  im::click(d, 2, true);
  // The range runs from 0 to 2 and passes over the unreadable cell 1. Cell 2 may be selected
  // because its photo is in Recently Deleted and the choice is "fresh". The anchor then moves to
  // the cell clicked last.
  EXPECT_EQ(checks(d), (std::vector<bool>{true, false, true, false, false}));
  EXPECT_EQ(d.anchor, 2u);

  ImportCandidate c = cand("a.jpg");
  c.width = 6000;
  c.height = 4000;
  c.file_size = 12'345'678;
  // Sizes are in decimal megabytes: 12,345,678 bytes give 12.3, where units of 1,048,576 would
  // give 11.8. Without a capture time there is no third line, not an empty one.
  EXPECT_EQ(im::hover_text(c), "/in/a.jpg\n6000 × 4000 · JPEG · 12.3 MB");
  c.captured = "2026-01-14T05:58:48";
  EXPECT_EQ(im::hover_text(c), "/in/a.jpg\n6000 × 4000 · JPEG · 12.3 MB\n2026-01-14 05:58:48");
  EXPECT_EQ(im::header_text(13, 12), "13 found · 12 selected");
}

}  // namespace
}  // namespace import_window_test

namespace import_templates_test {
namespace {

namespace im = ui::dialogs::import;
using engine::import::ImportCandidate;

TEST(ImportTemplates, InsertAtCursorReplacesTheSelectionByCharacters) {
  gui::Context ctx;
  const gui::Id field("template-field");
  // Stores a cursor or selection under the field's id, as if the user had left it there, for
  // `insert_at_cursor` to find.
  const auto at = [&](std::size_t a, std::size_t b) {
    gui::TextEditState s;
    s.set_cursor_range(gui::CursorRange{a, b});
    s.store(ctx, field);
  };
  const struct {
    std::string text;
    std::optional<std::pair<std::size_t, std::size_t>> range;  // byte offsets; none: never focused
    std::string tag, want;
    std::size_t cursor;
  } cases[] = {
      {"IMG_", std::pair<std::size_t, std::size_t>{4, 4}, "{date}", "IMG_{date}", 10},
      {"IMG_old", std::pair<std::size_t, std::size_t>{7, 4}, "{seq:3}", "IMG_{seq:3}", 11},
      {"Ä_x", std::pair<std::size_t, std::size_t>{3, 3}, "{n}", "Ä_{n}x", 6},
      {"abc", std::nullopt, "{ext}", "abc{ext}", 8},
  };
  // The range {7, 4} is a selection made backwards and must still replace "old". After the
  // insertion the cursor stands behind the tag, again as a byte offset: in "Ä_x" it goes from 3 to
  // 3 + 3 = 6, though only five characters precede it. Without a stored range the tag goes at the
  // end.
  for (const auto& c : cases) {
    // Forgets the cursor of the case before; otherwise the never-focused case would insert at an
    // old position.
    ctx.data().clear();
    if (c.range) at(c.range->first, c.range->second);
    std::string text = c.text;
    im::insert_at_cursor(ctx, field, text, c.tag);
    EXPECT_EQ(text, c.want);
    const auto state = gui::TextEditState::load(ctx, field);
    ASSERT_TRUE(state && state->cursor_range());
    EXPECT_EQ(state->cursor_range()->primary, c.cursor) << c.text;
    // The field asks for focus so that typing can go on right after the tag.
    EXPECT_EQ(ctx.memory().focus.requested, field);
  }
}

TEST(ImportTemplates, UnknownTagsAndTheExampleDestination) {
  // A repeated unknown tag is named once and keeps the singular; two different ones switch to the
  // plural.
  EXPECT_EQ(im::unknown_tags_text("{date}_{tpyo}_{tpyo}"), "Unknown tag {tpyo} stays as typed (see Tags)");
  EXPECT_EQ(im::unknown_tags_text("{a}{b}"), "Unknown tags {a} {b} stay as typed (see Tags)");
  EXPECT_FALSE(im::unknown_tags_text("{date}_{seq:3}"));

  ui::OmbrevalisApp app;
  ImportCandidate c;
  c.path = "/card/DCIM/IMG_1234.CR3";
  c.name = "IMG_1234.CR3";
  c.format = "CR3";
  c.captured = "2026-01-14T05:58:48";
  im::ImportDialog d = im::ImportDialog::create({c});
  d.copy = true;
  EXPECT_EQ(im::example_destination(app, d), "Originals/2026/2026-01-14/IMG_1234.CR3") << "a library in memory";
  d.organize = "flat";
  d.destination = "/Volumes/Backup/";
  // "flat" puts the file directly in the destination, whose closing slash is not doubled.
  EXPECT_EQ(im::example_destination(app, d), "/Volumes/Backup/IMG_1234.CR3");
  d.rename_template = " {date}_{seq:3} ";
  // The template is trimmed, the number starts at 001, and the extension comes from the original
  // name.
  EXPECT_EQ(im::example_destination(app, d), "/Volumes/Backup/20260114_001.CR3");
  d.organize = "custom";
  d.folder_template = "/abs";
  EXPECT_FALSE(im::example_destination(app, d)) << "an invalid folder template";
  // Folders are set back to a valid choice, so the missing example can only be due to the empty
  // selection.
  d.organize = "";
  d.checked = {false};
  EXPECT_FALSE(im::example_destination(app, d)) << "nothing checked";
}

TEST(ImportTemplates, TheExampleLiesInTheLibrarysOriginals) {
  // Declared before the app so that the folder outlives the library opened in it.
  base::testing::TempDir t;
  ui::OmbrevalisApp app;
  ASSERT_TRUE(app.session.open_library(t / "Lib", false));
  ImportCandidate c;
  c.path = "/card/IMG_1234.CR3";
  c.name = "IMG_1234.CR3";
  c.captured = "2026-01-14T05:58:48";
  im::ImportDialog d = im::ImportDialog::create({c});
  // No destination was entered, so the example falls back to Originals, this time with the opened
  // library's own folder in front.
  EXPECT_EQ(im::example_destination(app, d), (t / "Lib").string() + "/Originals/2026/2026-01-14/IMG_1234.CR3");
}

}  // namespace
}  // namespace import_templates_test
