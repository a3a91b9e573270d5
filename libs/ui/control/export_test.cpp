/*
 * Runs the control channel's export against a demo library and checks refusal texts, the default
 * folder, file names and order, and what the session remembers afterwards. The tests build an
 * ExportApp, set its selection, pass JSON parameters through `run` and then read the paths and
 * first bytes captured by the replaced file writer, so no exported image reaches the disk. Two of
 * the tests also change environment variables, which belong to the whole process, so they go
 * through scoped objects.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/testing.hpp"
#include "engine/exporting/exports.hpp"
#include "engine/store/library_folder.hpp"
#include "json/json.hpp"
#include "ui/app/app.hpp"
#include "ui/control/control.hpp"

namespace {

// The parse result is dereferenced without a check, so `text` has to be valid JSON.
json::Value xj(std::string_view text) { return *json::parse(text); }

// ExportApp: a demo library whose exports are written into memory.
struct ExportApp {
  ui::OmbrevalisApp app;
  std::vector<std::string> written;
  std::vector<std::string> heads;  // each file's first twelve bytes
  bool refuse_writes = false;
  // The writer captures `this`, so an ExportApp has to stay where it was built: a copy's writer
  // would still fill the original's `written` and `heads`.
  ExportApp() {
    app.session = engine::Session::with_demo();
    app.services.write_file = [this](const std::string& path, std::span<const std::uint8_t> bytes) -> ui::Written {
      // The refusal comes before the recording, so `written` lists successful writes alone.
      if (refuse_writes) return std::unexpected("disk full: " + path);
      written.push_back(path);
      // The length is capped by the file's own size, so a 5-byte file gives a 5-byte head instead
      // of a read past its end. Twelve bytes are just enough for WebP, whose "WEBP" mark fills
      // bytes 8 to 11.
      heads.emplace_back(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(12, bytes.size())));
      return {};
    };
  }
  // file_of: the file name the export gives photo `id` in a batch.
  std::string file_of(std::uint64_t id) const {
    // The photo is dereferenced unchecked, so `id` has to exist in the demo library. The second
    // argument to the naming call stays 1 whatever place the photo has in the batch.
    const auto* photo = app.session.catalog.photo(catalog::model::PhotoId{id});
    return engine::exports::ExportOptions{}.file_name_for(*photo, 1);
  }
  std::expected<json::Value, std::string> run(std::string_view params) {
    return ui::control::export_active(app, xj(params));
  }
};

// ScopedHome: HOME set (or unset) for one test.
struct ScopedHome {
  // Empty when HOME was not set at all, which the destructor has to tell apart from HOME set to an
  // empty text.
  std::optional<std::string> old;
  explicit ScopedHome(const char* value) {
    // The value is copied before HOME changes, because setenv and unsetenv may invalidate the
    // pointer that getenv returned.
    if (const char* h = std::getenv("HOME")) old = h;
    if (value) {
      ::setenv("HOME", value, 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  ~ScopedHome() {
    if (old) {
      ::setenv("HOME", old->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
};

TEST(ControlExport, RefusalsSayWhy) {
  struct Case {
    // An empty `error` asks for a refusal without fixing its wording.
    std::string_view params, error;
    // True selects photo 3, false empties the selection, so that a case without `ids` has nothing
    // to export.
    bool select = true;
  };
  const Case cases[] = {
      {R"({"dir": "   ", "longEdge": 16})", "Choose an export folder first."},
      {R"({"dir": "/out"})", "no photo selected", false},
      {R"({"ids": ["x"], "dir": "/out"})", ""},
      {R"({"ids": [-3], "dir": "/out"})", ""},
      {R"({"noSuchOption": 1, "dir": "/out"})", ""},
      // A depth the format is not written with is not another depth.
      {R"({"dir": "/out", "format": "png", "bitDepth": 32})",
       "invalid parameters for `app.export`: `bitDepth` 32 is not written in png files (8, 16)"},
      {R"({"dir": "/out", "format": "jpeg", "bitDepth": 16})",
       "invalid parameters for `app.export`: `bitDepth` 16 is not written in jpeg files (8)"},
      {R"({"path": "/out/a.png", "bitDepth": 10})",
       "invalid parameters for `app.export`: `bitDepth` 10 is not written in png files (8, 16)"},
      {R"({"dir": "/out", "format": "dng", "bitDepth": 16})",
       "invalid parameters for `app.export`: `bitDepth` is not taken by dng files"},
      // A `path` the export would not write its file at.
      {R"({"ids": [1, 2], "path": "/out/two.jpg"})",
       "invalid parameters for `app.export`: `path` names one file, and 2 photos are to be exported: give `dir`, the "
       "folder they go to"},
      {R"({"path": "/"})", "invalid parameters for `app.export`: `path` is a folder: give it as `dir`"},
  };
  for (const auto& c : cases) {
    // A new app for each case keeps the checks on `written` and `last_export` from seeing what an
    // earlier case left.
    ExportApp e;
    if (!c.select) e.app.session.selection = {};
    if (c.select) e.app.session.selection.ids = {catalog::model::PhotoId{3}};
    auto r = e.run(c.params);
    ASSERT_FALSE(r) << c.params;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error(), c.error) << c.params;
    }
    // A refusal has to come before the first write, and must not replace the folder that a later
    // export would reuse.
    EXPECT_TRUE(e.written.empty()) << c.params;
    EXPECT_FALSE(e.app.session.last_export) << c.params;
  }
  // Without HOME there is no default folder: the export that names none gets the same refusal as
  // the blank `dir` above.
  ScopedHome home(nullptr);
  ExportApp e;
  e.app.session.selection.ids = {catalog::model::PhotoId{3}};
  EXPECT_EQ(ui::control::default_export_dir(), "");
  EXPECT_EQ(e.run(R"({"longEdge": 16})").error(), "Choose an export folder first.");
}

TEST(ControlExport, TheDefaultFolderIsInThePicturesFolderOfTheLibrary) {
  // A desktop whose Pictures folder is ~/Bilder: the default library and
  // the default export folder land side by side in it.
  base::testing::TempDir home;
  std::filesystem::create_directories(home / ".config");
  // `$HOME` stands in the file as literal text, so the lookup has to expand it with the HOME set
  // below.
  base::testing::write_file(home / ".config" / "user-dirs.dirs", "XDG_PICTURES_DIR=\"$HOME/Bilder\"\n");
  std::filesystem::create_directories(home / "Bilder");
  base::testing::ScopedEnv env("HOME", home.path().c_str());
  env.set("XDG_CONFIG_HOME", nullptr).set("OMBREVALIS_LIBRARY", nullptr);
  // An ASSERT, because both folders below are derived from this one: if the lookup fails, the test
  // stops here with the hint instead of adding two misleading mismatches.
  ASSERT_EQ(engine::library::xdg_pictures(), (home / "Bilder").string()) << "xdg-user-dir (scripts/setup.sh installs it)";
  EXPECT_EQ(engine::library::default_dir(), home / "Bilder" / "Kessimbra Veloro Library");
  EXPECT_EQ(ui::control::default_export_dir(), (home / "Bilder" / "Kessimbra Veloro Exports").string());
}

TEST(ControlExport, PhotosInTheirOrderAndTheFormatFromThePath) {
  {
    ExportApp e;
    // Explicit `ids` keep the caller's order, 7 before 3, and the blanks around `/out` are trimmed
    // both in the written paths and in the remembered folder.
    auto r = e.run(R"({"ids": [7, 3], "dir": " /out ", "longEdge": 16})");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(e.written, (std::vector<std::string>{"/out/" + e.file_of(7), "/out/" + e.file_of(3)}));
    EXPECT_EQ(r->find("files")->as_array().size(), 2u);
    // Remembered: the folder, without the photos or the path.
    EXPECT_EQ(json::to_text(*e.app.session.last_export), R"({"dir":"/out","longEdge":16})");
  }
  {
    // Selection 5, 2, 9 with 9 and 5 visible in that order and 2 hidden.
    ExportApp e;
    // The album takes 9, 4 and 5. Photo 4 will then be visible without being selected, and photo 2
    // selected without being visible.
    ASSERT_TRUE(e.app.session.execute("library.select", xj(R"({"ids": [9, 4, 5]})")));
    auto album = e.app.session.execute("album.create", xj(R"({"name": "Few", "addSelected": true})"));
    ASSERT_TRUE(album);
    json::Value source = xj(R"({"kind": "album"})");
    source["id"] = *album->find("id");
    auto shown = e.app.session.execute("library.source", source);
    ASSERT_TRUE(shown) << shown.error().message();
    // The order is read from the session, so the expectation follows the view's sorting. With 9,
    // 4, 5 visible, `want` becomes 9, 5 and then the hidden 2.
    std::vector<std::uint64_t> visible;
    for (auto id : e.app.session.visible_cloned()) visible.push_back(id.value);
    ASSERT_EQ(visible.size(), 3u);
    // Set directly, in an order that differs from the expected one, so an export that merely
    // followed the selection would fail.
    e.app.session.selection.ids = {catalog::model::PhotoId{5}, catalog::model::PhotoId{2}, catalog::model::PhotoId{9}};
    std::vector<std::string> want;
    for (auto id : visible) {
      if (id == 5 || id == 9) want.push_back("/out/" + e.file_of(id));
    }
    want.push_back("/out/" + e.file_of(2));
    auto r = e.run(R"({"dir": "/out", "longEdge": 16})");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(e.written, want);
  }
  struct Case {
    // An empty `written` leaves the file name open and checks just that it lies in `/d/`.
    std::string_view params, written, magic;  // magic: where the file's kind shows
  };
  // In turn: the extension chooses the format; an explicit `format` wins over the extension while
  // the path stays; an unknown extension falls back to JPEG, whose files begin with FF D8; a blank
  // `path` counts as absent and `dir` is used.
  const Case cases[] = {
      {R"({"ids": [1], "path": "/x/shot.webp", "longEdge": 16})", "/x/shot.webp", "WEBP"},
      {R"({"ids": [1], "path": "/x/shot.webp", "format": "png", "longEdge": 16})", "/x/shot.webp", "PNG"},
      {R"({"ids": [1], "path": "/x/shot.xyz", "longEdge": 16})", "/x/shot.xyz", "\xff\xd8"},
      {R"({"ids": [1], "path": "  ", "dir": "/d", "longEdge": 16})", "", "\xff\xd8"},
  };
  for (const auto& c : cases) {
    ExportApp e;
    auto r = e.run(c.params);
    ASSERT_TRUE(r) << c.params << " " << r.error();
    // Guards the indexing of `written` and `heads` below.
    ASSERT_EQ(e.written.size(), 1u);
    if (!c.written.empty()) {
      EXPECT_EQ(e.written[0], c.written);
    }
    EXPECT_TRUE(e.written[0].starts_with(c.written.empty() ? "/d/" : "/x/")) << e.written[0];
    // Searched for anywhere in the head, since the mark's place differs: offset 8 for WEBP, 1 for
    // PNG, 0 for JPEG.
    EXPECT_NE(e.heads[0].find(c.magic), std::string::npos) << c.params;
  }
}

TEST(ControlExport, FailuresOfEveryPhotoFailTheExport) {
  ExportApp e;
  e.refuse_writes = true;
  auto r = e.run(R"({"ids": [1, 2], "dir": "/out", "longEdge": 16})");
  ASSERT_FALSE(r);
  // Both photos fail, yet the error quotes the first one's reason alone.
  EXPECT_EQ(r.error(), "no photo could be exported: disk full: /out/" + e.file_of(1));
  EXPECT_FALSE(e.app.session.last_export);
  // Asked for over the control channel or from the menus, the failure shows
  // in the window.
  ASSERT_TRUE(e.app.state.toast);
  EXPECT_EQ(e.app.state.toast->kind, ui::state::ToastKind::error);
  // The toast is the returned error made into a sentence, with a capital and a full stop.
  EXPECT_EQ(e.app.state.toast->text, "No photo could be exported: disk full: /out/" + e.file_of(1) + ".");
  e.app.state.toast.reset();

  // Background without the background writer runs in the foreground;
  // "Export with Previous" reuses the remembered folder.
  e.refuse_writes = false;
  r = e.run(R"({"ids": [1], "dir": "/prev", "background": true, "longEdge": 16})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->find("files"));
  e.written.clear();
  // The selection moves to photo 2 before the repeat, which shows that the folder is remembered
  // while the photos are taken from the current selection.
  e.app.session.selection.ids = {catalog::model::PhotoId{2}};
  e.app.session.selection.active = catalog::model::PhotoId{2};
  auto again = e.app.run("app.exportPrevious", json::Value::object());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(e.written, std::vector<std::string>{"/prev/" + e.file_of(2)});
}

}  // namespace
