// The watched folder through Session::execute: its settings, the folder
// listing, files imported on the second scan with an unchanged size, the
// album, the selection, listings naming other files, and a failed import.

#include <gtest/gtest.h>

#include <filesystem>

#include "engine/cmd/library/library.hpp"
#include "engine/importing/testing.hpp"
#include "engine/session/testing.hpp"
#include "json/json.hpp"

namespace auto_import_test {
namespace {

namespace fs = std::filesystem;
using base::testing::TempDir;
using base::testing::write_file;
using engine::Session;
using engine::testing::FakeProber;
using engine::testing::j;
using engine::testing::P;
using engine::testing::photo_text;

// Gives the whole reply as one text, with failures as "error: " and the message, so the tables
// below can hold both kinds in one column.
std::string reply(const engine::Result& r) { return engine::testing::result_text(r); }

// Creates the folder but does not watch it: a test has to call watch() first. As the session comes
// after the prober and the temporary folder, it is destroyed before them.
struct Watched {
  TempDir t;
  FakeProber prober;
  Session s;
  std::string folder;
  Watched() {
    s.prober = prober.hook();
    folder = (t / "watch").string();
    fs::create_directories(folder);
  }
  // Does not create subfolders, so "sub/c.jpg" needs "sub" to exist already. The returned path is
  // joined with a plain slash to equal the text a scan uses for the file.
  std::string put(const std::string& name, const std::string& bytes) {
    write_file(fs::path(folder) / name, bytes);
    return folder + "/" + name;
  }
  // The extra text is placed inside the JSON object after the folder, so it has to begin with a
  // comma, as in ,"copy":true.
  engine::Result watch(const std::string& extra = "") {
    return s.execute("library.autoImport", j(R"({"folder":")" + folder + "\"" + extra + "}"));
  }
  engine::Result scan(const std::string& params = "{}") { return s.execute("library.autoImportScan", j(params)); }
  // Runs a scan and returns only the list of imported ids as text, such as "[1]", or the error.
  // Each call counts as one sighting of the files.
  std::string imported(const std::string& params = "{}") {
    auto r = scan(params);
    if (!r) return "error: " + r.error().message();
    return json::to_text(*r->find("imported"));
  }
};

// All cases run in order on one session, so each reply also shows what the earlier ones left
// behind. After the refused "album":7, the case with a null album still shows copy as true and the
// folder unchanged, so reordering the rows changes the expected texts.
TEST(AutoImport, SettingsChangeKeyByKey) {
  Watched w;
  // A link to the root, used by a later case to show that a link does not get round the refusal of
  // a whole drive.
  fs::create_directory_symlink("/", w.t / "root");
  const std::string file = w.put("a.jpg", "x");
  struct Case {
    std::string params;
    std::string result;
  };
  const std::string f = json::to_text(json::Value(w.folder));
  for (const Case& c : std::vector<Case>{
           {"{}", R"({"album":null,"copy":false,"folder":null})"},
           {R"({"folder":")" + file + "\"}",
            "error: invalid parameters for `library.autoImport`: `" + file + "` is not a folder"},
           {R"({"folder":"  )" + w.folder + R"(\n","copy":true,"album":"  Trip "})",
            R"({"album":"Trip","copy":true,"folder":)" + f + "}"},
           {R"({"copy":"yes"})", "error: invalid parameters for `library.autoImport`: `copy` must be true or false"},
           {R"({"album":7})", "error: invalid parameters for `library.autoImport`: `album` must be text or null"},
           {R"({"album":null})", R"({"album":null,"copy":true,"folder":)" + f + "}"},
           {R"({"album":"Trip"})", R"({"album":"Trip","copy":true,"folder":)" + f + "}"},
           {R"({"folder":null})", R"({"album":"Trip","copy":true,"folder":null})"},
           {R"({"folder":"   ","copy":false})", R"({"album":"Trip","copy":false,"folder":null})"},
           // Places no scan starts from, also through a link.
           {R"({"folder":"/"})", "error: invalid parameters for `library.autoImport`: `/` is not watched: it is a whole drive"},
           {R"({"folder":")" + (w.t / "root").string() + "\"}",
            "error: invalid parameters for `library.autoImport`: `" + (w.t / "root").string() +
                "` is not watched: it is a link to a whole drive"},
           {R"({"folder":"/proc"})", "error: invalid parameters for `library.autoImport`: `/proc` is not watched: it is a system folder"},
           // A relative folder, as an import and a browse refuse it.
           {R"({"folder":"reldir"})",
            "error: invalid parameters for `library.autoImport`: `reldir` is not watched: it is a relative path, and the "
            "working folder is unknown"},
           {R"({"folder":"./"})",
            "error: invalid parameters for `library.autoImport`: `./` is not watched: it is a relative path, and the "
            "working folder is unknown"},
       }) {
    EXPECT_EQ(reply(w.s.execute("library.autoImport", j(c.params))), c.result) << c.params;
  }
  // The last accepted case cleared the folder and the refused ones after it set none, so the scan
  // has nothing to watch.
  EXPECT_EQ(reply(w.scan()), R"({"folder":null,"imported":[]})");
}

// The settings are read from prefs.json on disk and not from the session, which proves that the
// command saved them.
TEST(AutoImport, SettingsAreKeptInThePreferences) {
  Watched w;
  ASSERT_TRUE(w.s.open_library(w.t / "Lib", false));
  ASSERT_TRUE(w.watch(R"(,"copy":true,"album":"Arrivals")"));
  auto prefs = json::parse(base::testing::read_file(w.t / "Lib" / "prefs.json"));
  ASSERT_TRUE(prefs);
  const json::Value* import = prefs->find("import");
  ASSERT_TRUE(import);
  EXPECT_EQ(json::to_text(*import->find("autoFolder")), json::to_text(json::Value(w.folder)));
  EXPECT_EQ(json::to_text(*import->find("autoCopy")), "true");
  EXPECT_EQ(json::to_text(*import->find("autoAlbum")), R"("Arrivals")");
  // The scan memory lives only while the library is open.
  w.put("a.jpg", photo_text("2024-05-31T10:00:00", "a"));
  // The first sighting puts one entry into the scan memory. Without it, the check for an empty
  // memory after reopening would prove nothing.
  EXPECT_EQ(w.imported(R"({"start":false})"), "[]");
  ASSERT_TRUE(w.s.open_library(w.t / "Lib", false));
  EXPECT_TRUE(w.s.import_stamps.empty());
  EXPECT_EQ(w.s.import_defaults.auto_album, std::optional<std::string>("Arrivals"));
}

// Covers what the listing leaves out: hidden files, subfolders with their contents, and links that
// lead nowhere. The text file is expected, since the listing does not judge file types.
TEST(AutoImport, ListsOnlyTheFilesOfTheFolderItself) {
  Watched w;
  w.put("b.jpg", "bb");
  w.put(".hidden.jpg", "h");
  w.put("notes.txt", "text");
  fs::create_directories(fs::path(w.folder) / "sub");
  write_file(fs::path(w.folder) / "sub" / "c.jpg", "c");
  fs::create_directories(fs::path(w.folder) / "linked");
  // Reported under the link's own name but with the two bytes of b.jpg.
  fs::create_symlink(fs::path(w.folder) / "b.jpg", fs::path(w.folder) / "link.jpg");
  // The target gone.jpg is never created, so this link cannot be examined and is dropped.
  fs::create_symlink(fs::path(w.folder) / "gone.jpg", fs::path(w.folder) / "dangling.jpg");
  auto listed = engine::cmd::library::list_auto_import_folder(w.folder);
  ASSERT_TRUE(listed);
  // The system returns directory entries in no fixed order, so they are sorted before the
  // comparison.
  std::sort(listed->begin(), listed->end());
  const engine::cmd::library::AutoImportListing want{
      {w.folder + "/b.jpg", 2}, {w.folder + "/link.jpg", 2}, {w.folder + "/notes.txt", 4}};
  EXPECT_EQ(*listed, want);
  auto missing = engine::cmd::library::list_auto_import_folder(w.folder + "/none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), w.folder + "/none: No such file or directory");

  ASSERT_TRUE(w.watch());
  // The folder was there when it was set and disappears afterwards. The scan must report this and
  // not answer as if nothing had arrived.
  fs::remove_all(w.folder);
  EXPECT_EQ(reply(w.scan()), "error: invalid parameters for `library.autoImportScan`: " + w.folder +
                                 ": No such file or directory");
}

// Follows files of different kinds through several scans. The second scan imports a while b is
// only noted, the third sees b ten bytes larger and stores the new size, and the fourth finds that
// size unchanged and imports b.
TEST(AutoImport, AFileIsImportedOnceItStoppedGrowing) {
  Watched w;
  ASSERT_TRUE(w.watch());
  const auto a = w.put("a.jpg", photo_text("2024-05-31T10:00:00", "a"));
  const auto empty = w.put("empty.jpg", "");
  EXPECT_EQ(w.imported(), "[]");  // first seen: only its size is kept
  const auto b = w.put("b.jpg", photo_text("2024-05-31T10:00:00", "b"));
  EXPECT_EQ(w.imported(), "[1]");  // a: the same size twice
  fs::resize_file(b, fs::file_size(b) + 10);  // still arriving
  EXPECT_EQ(w.imported(), "[]");
  EXPECT_EQ(w.imported(), "[2]");
  EXPECT_EQ(w.imported(), "[]");
  EXPECT_EQ(w.s.catalog.photos().size(), 2u);
  // A file that stays empty is never taken.
  EXPECT_EQ(w.s.import_stamps.at(empty), 0u);
  // The mark stays after the import, because a path already in the catalog is skipped before the
  // scan memory is consulted.
  EXPECT_EQ(w.s.import_stamps.at(a), UINT64_MAX);
}

// One entry in the listing is acceptable, a with size 12. The others have a size that is negative,
// fractional or text, a path that is not text, a missing size, or a place outside the folder
// itself.
TEST(AutoImport, OnlyWellFormedEntriesOfTheWatchedFolderCount) {
  Watched w;
  ASSERT_TRUE(w.watch());
  const auto a = w.put("a.jpg", photo_text("2024-05-31T10:00:00", "a"));
  // The file really exists, so it is its place that keeps it out and not its absence.
  const auto outside = (w.t / "elsewhere.jpg").string();
  write_file(outside, photo_text("2024-05-31T10:00:00", "o"));
  fs::create_directories(fs::path(w.folder) / "sub");
  const auto below = w.put("sub/c.jpg", photo_text("2024-05-31T10:00:00", "c"));
  const std::string listing =
      R"({"start":false,"listing":[[")" + a + R"(",12],[")" + a + R"(",-1],[")" + a + R"(",1.5],[")" + a +
      R"(","12"],[")" + outside + R"(",12],[")" + w.folder + R"(/../elsewhere.jpg",12],[")" + below +
      R"(",12],[")" + w.folder + R"(/.h.jpg",12],[3,12],[")" + a + R"("],"x"]})";
  // The first scan notes the size, the second offers the file, and the third offers nothing
  // because the file has been handed over.
  for (int scan = 0; scan < 3; ++scan) {
    auto r = w.scan(listing);
    ASSERT_TRUE(r) << r.error().message();
    if (scan == 1) {
      EXPECT_EQ(json::to_text(*r->find("import")), R"({"mode":"add","onDeleted":"skip","paths":[)" +
                                                      json::to_text(json::Value(a)) + "]}");
    } else {
      EXPECT_FALSE(r->find("import")) << json::to_text(*r);  // handed over: never offered again
    }
  }
  // With "start" false the scan only returns the parameters, so no photo may have been added.
  EXPECT_TRUE(w.s.catalog.photos().empty());
  // Refused entries must leave no trace in the scan memory: the single stamp belongs to a.
  EXPECT_EQ(w.s.import_stamps.size(), 1u);
}

// Each case first checks the parameters that a scan hands back, then lets the scan import by
// itself and looks at the album that received the photos.
TEST(AutoImport, ArrivalsGoToTheAlbumOfThatName) {
  struct Case {
    const char* name;
    bool smart_named;     // the only album of that name is a smart album
    const char* params;   // the import parameters' album keys
  };
  for (const Case& c : {Case{"regular album, other case", false, R"("album":2)"},
                        Case{"only a smart album", true, R"("albumName":"trip")"}}) {
    Watched w;
    // A different album takes id 1, so a scan that simply picked the first album would fail.
    catalog::testing::must(w.s.catalog, catalog::ops::AddAlbum{catalog::testing::album(1, "Other")});
    if (c.smart_named) {
      catalog::testing::must(w.s.catalog, catalog::ops::AddAlbum{catalog::testing::smart_album(
                                              2, "Trip", catalog::query::Filter{})});
    } else {
      catalog::testing::must(w.s.catalog, catalog::ops::AddAlbum{catalog::testing::album(2, "Trip")});
    }
    // The setting is written "trip" and the album "Trip", so the match has to ignore case.
    ASSERT_TRUE(w.watch(R"(,"album":"trip","copy":false)"));
    const auto a = w.put("a.jpg", photo_text("2024-05-31T10:00:00", "a"));
    const std::string listing = R"({"start":false,"listing":[[")" + a + R"(",12]]})";
    // The first of two scans: it only stores the size, and the next one offers the file.
    ASSERT_TRUE(w.scan(listing));
    auto r = w.scan(listing);
    ASSERT_TRUE(r);
    EXPECT_EQ(json::to_text(*r->find("import")),
              std::string("{") + c.params + R"(,"mode":"add","onDeleted":"skip","paths":[)" +
                  json::to_text(json::Value(a)) + "]}")
        << c.name;
    // The import itself: the photo lands in that album or a new one.
    w.s.import_stamps.clear();
    // The file a was handed over above but never imported. With the memory cleared it counts as
    // new together with b, so both need two more scans and arrive in one import.
    const auto b = w.put("b.jpg", photo_text("2024-05-31T10:00:00", "b"));
    ASSERT_TRUE(w.scan());
    ASSERT_EQ(w.imported(), "[1,2]") << c.name;
    // In the smart case the import makes a new album, which has the highest id and so comes last.
    // Otherwise the existing album 2 is used.
    const auto* album = c.smart_named ? &w.s.catalog.albums().rbegin()->second : w.s.catalog.album(catalog::model::AlbumId{2});
    // A new album takes the spelling of the setting, while an existing one keeps its own name.
    EXPECT_EQ(album->name, c.smart_named ? "trip" : "Trip") << c.name;
    EXPECT_EQ(album->photos, (std::vector<catalog::model::PhotoId>{P(1), P(2)})) << c.name;
    // Two albums exist beforehand, and a third appears only when the name belongs to a smart
    // album.
    EXPECT_EQ(w.s.catalog.albums().size(), c.smart_named ? 3u : 2u) << c.name;
    (void)b;
  }
}

// Photo 1 is in the catalog and selected beforehand, so the arriving file becomes photo 2. The
// import would select that one, and the scan has to put the earlier selection back.
TEST(AutoImport, AScanThatImportsKeepsTheSelection) {
  Watched w;
  catalog::testing::must(w.s.catalog, catalog::ops::AddPhoto{catalog::testing::photo(1)});
  w.s.selection = engine::view::Selection::single(P(1));
  ASSERT_TRUE(w.watch());
  w.put("a.jpg", photo_text("2024-05-31T10:00:00", "a"));
  EXPECT_EQ(w.imported(), "[]");
  EXPECT_EQ(w.imported(), "[2]");
  EXPECT_EQ(w.s.selection, engine::view::Selection::single(P(1)));
  // The scan's import is an undo step of its own, labelled like one the user starts.
  EXPECT_EQ(w.s.undo.back().label, "Add 1 Photo");
}

// Shows that a failure removes the handed-over mark. The scans then alternate: one stores the size
// again, the next tries the import and fails again.
TEST(AutoImport, AFailedImportOffersItsFilesAgain) {
  // Copying with neither a destination nor an open library fails.
  Watched w;
  ASSERT_TRUE(w.watch(R"(,"copy":true)"));
  const auto a = w.put("a.jpg", photo_text("2024-05-31T10:00:00", "a"));
  const std::string failure = "error: copying or moving needs a destination folder or an open library";
  EXPECT_EQ(w.imported(), "[]");
  EXPECT_EQ(w.imported(), failure);
  // The entry is erased and not reset to a size, so the next scan treats the file as never seen.
  EXPECT_FALSE(w.s.import_stamps.contains(a));
  EXPECT_EQ(w.imported(), "[]");
  EXPECT_EQ(w.imported(), failure);
  // Once the import can run, the file comes in.
  ASSERT_TRUE(w.s.open_library(w.t / "Lib", false));
  // Same settings as before, but the open library now gives the copy a destination.
  ASSERT_TRUE(w.watch(R"(,"copy":true)"));
  // The file needs two sightings again, because opening a library starts with an empty scan
  // memory.
  EXPECT_EQ(w.imported(), "[]");
  EXPECT_EQ(w.imported(), "[1]");
  EXPECT_TRUE(fs::exists(a));  // copied, not moved
}

}  // namespace
}  // namespace auto_import_test
