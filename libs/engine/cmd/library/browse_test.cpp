// Folder commands on disk through Session::execute, on temporary folders.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/testing.hpp"
#include "catalog/local.hpp"
#include "catalog/testing.hpp"
#include "engine/cmd/library/browse.hpp"
#include "engine/store/library.hpp"
#include "engine/previews/smart.hpp"
#include "engine/session/testing.hpp"
#include "json/json.hpp"

namespace engine {
namespace browse_test {

namespace fs = std::filesystem;
namespace ops = catalog::ops;
using engine::testing::j;
using engine::testing::P;

// Success and failure both come back as one text (the JSON result or "error: …"), so a table of
// cases can hold either.
std::string run(Session& s, std::string_view id, std::string_view params) {
  auto r = s.execute(id, j(params));
  return engine::testing::result_text(r);
}

// Dereferences without a check: the photo has to exist and have a file as its source, so it does
// not fit a demo photo.
std::string path_of(const Session& s, std::uint64_t id) { return *catalog::model::file_path(s.catalog.photo(P(id))->source); }

// /Trip/a.jpg (photo 1, with a virtual copy 2), /Trip/sub/b.jpg (photo 3,
// deleted), /Trip/sub/c.jpg (photo 4, Local) and /Other/d.jpg (photo 5).
struct Tree {
  // Has to stand before `d`, which is filled from its path. Members are destroyed in reverse
  // order, so the session goes before the temporary folder.
  base::testing::TempDir t;
  std::string d = t.path().string();
  Session s;
  Tree() {
    fs::create_directories(t / "Trip" / "sub");
    fs::create_directories(t / "Other");
    // Each file holds its own relative path as plain text; the folder commands move files without
    // needing a readable picture.
    for (auto n : {"Trip/a.jpg", "Trip/sub/b.jpg", "Trip/sub/c.jpg", "Other/d.jpg"}) base::testing::write_file(t / n, n);
    // `change` edits the record before it is added, so the special states are there from the start
    // and leave no undo step behind.
    auto add = [&](std::uint64_t id, std::string rel, auto&& change) {
      auto p = catalog::testing::photo(id, d + "/" + rel);
      change(p);
      catalog::testing::must(s.catalog, ops::AddPhoto{p});
    };
    add(1, "Trip/a.jpg", [](auto&) {});
    // Shares the path of photo 1: one file on disk, two records that both have to follow a move.
    add(2, "Trip/a.jpg", [](auto& p) { p.copy_of = P(1); });
    add(3, "Trip/sub/b.jpg", [](auto& p) { p.deleted = true; });
    add(4, "Trip/sub/c.jpg", [](auto& p) { p.local = true; });
    add(5, "Other/d.jpg", [](auto&) {});
    // The browsed folder and the filter point at the subfolder, the library folder at its parent.
    // Moving Trip must change all three paths, moving Trip/sub only the first two.
    s.browse = view::Browse{d + "/Trip/sub", false};
    s.filter.folder = d + "/Trip/sub";
    s.library_folder = d + "/Trip";
  }
};

TEST(FolderRename, RefusalsRenameUndoAndRedo) {
  Tree x;
  auto& s = x.s;
  const std::string& d = x.d;
  const std::string e = "error: invalid parameters for `folder.rename`: ";
  struct Case {
    std::string params, answer;
  };
  const Case cases[] = {
      {R"({"name":"x"})", e + "missing path"},
      {R"({"path":")" + d + R"(/Trip"})", e + "give a folder name (no slashes)"},
      {R"({"path":")" + d + R"(/Trip","name":" a/b "})", e + "give a folder name (no slashes)"},
      {R"({"path":")" + d + R"(/Trip","name":"a\\b"})", e + "give a folder name (no slashes)"},
      {R"({"path":")" + d + R"(/Trip","name":".."})", e + "give a folder name (no slashes)"},
      {R"({"path":")" + d + R"(/Trip","name":"   "})", e + "give a folder name (no slashes)"},
      {R"({"path":")" + d + R"(/None","name":"x"})", e + d + "/None is not a folder"},
      {R"({"path":")" + d + R"(/Trip","name":"Trip"})", e + d + "/Trip already exists"},
      {R"({"path":")" + d + R"(/Trip","name":"Other"})", e + d + "/Other already exists"},
  };
  // All cases share one tree, so a refusal that still touched the disk or the records would show
  // up in the checks that follow.
  for (const auto& k : cases) EXPECT_EQ(run(s, "folder.rename", k.params), k.answer) << k.params;
  EXPECT_TRUE(s.undo.empty());

  // The slash after the path and the blanks around the name are dropped. Four records are
  // relinked: the master, its copy, the deleted photo and the Local one; photo 5 lies outside the
  // folder.
  EXPECT_EQ(run(s, "folder.rename", R"({"path":")" + d + R"(/Trip/","name":" Holiday "})"),
            R"({"path":")" + d + R"(/Holiday","relinked":4})");
  EXPECT_EQ(s.undo.back().label, "Rename Folder to “Holiday”");
  EXPECT_TRUE(fs::exists(x.t / "Holiday" / "sub" / "b.jpg"));
  EXPECT_FALSE(fs::exists(x.t / "Trip"));
  EXPECT_EQ(path_of(s, 2), d + "/Holiday/a.jpg");
  EXPECT_EQ(path_of(s, 4), d + "/Holiday/sub/c.jpg");
  EXPECT_EQ(path_of(s, 5), d + "/Other/d.jpg");
  // The view keeps the browsed folder under its new path.
  EXPECT_EQ(s.browse->path, d + "/Holiday/sub");
  EXPECT_EQ(s.filter.folder, d + "/Holiday/sub");
  EXPECT_EQ(s.library_folder, d + "/Holiday");

  // Undo renames the folder back, redo forward again.
  ASSERT_TRUE(s.execute("edit.undo", j("{}")));
  // Undo has to turn back three things together: the folder on disk, the paths in the records and
  // the folders the view remembers.
  EXPECT_TRUE(fs::exists(x.t / "Trip" / "a.jpg"));
  EXPECT_EQ(path_of(s, 1), d + "/Trip/a.jpg");
  EXPECT_EQ(s.browse->path, d + "/Trip/sub");
  ASSERT_TRUE(s.execute("edit.redo", j("{}")));
  EXPECT_TRUE(fs::exists(x.t / "Holiday" / "a.jpg"));
  EXPECT_EQ(path_of(s, 1), d + "/Holiday/a.jpg");
  // An undo whose old place is taken is refused and changes nothing.
  fs::create_directory(x.t / "Trip");
  // A POSIX rename silently replaces an empty target folder, so the empty Trip made above shows
  // that the refusal comes from the code and not from the system.
  auto r = s.execute("edit.undo", j("{}"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "can't move the folder back: " + d + "/Trip already exists");
  EXPECT_TRUE(fs::exists(x.t / "Holiday" / "a.jpg"));
  EXPECT_EQ(path_of(s, 1), d + "/Holiday/a.jpg");
}

// Relies on a file system that tells upper and lower case apart: further down, trip and TRIP exist
// side by side.
TEST(FolderRename, CaseOnlyRenamesNeverReplace) {
  Tree x;
  auto& s = x.s;
  const std::string& d = x.d;
  EXPECT_EQ(run(s, "folder.rename", R"({"path":")" + d + R"(/Trip","name":"trip"})"),
            R"({"path":")" + d + R"(/trip","relinked":4})");
  EXPECT_TRUE(fs::exists(x.t / "trip" / "sub" / "c.jpg"));
  EXPECT_FALSE(fs::exists(x.t / "Trip"));
  // An empty folder beside it with another case is another folder here.
  fs::create_directory(x.t / "TRIP");
  EXPECT_EQ(run(s, "folder.rename", R"({"path":")" + d + R"(/trip","name":"TRIP"})"),
            "error: invalid parameters for `folder.rename`: " + d + "/TRIP already exists");
  EXPECT_TRUE(fs::exists(x.t / "trip" / "a.jpg"));
  // A rename that would replace an empty folder is refused at the last moment too.
  EXPECT_EQ(cmd::browse::rename_folder_on_disk(d + "/trip", d + "/TRIP"), d + "/TRIP already exists");
}

TEST(FolderMove, IntoAnotherFolderAndTheirRefusals) {
  Tree x;
  auto& s = x.s;
  const std::string& d = x.d;
  const std::string e = "error: invalid parameters for `folder.move`: ";
  struct Case {
    std::string params, answer;
  };
  // `into` names the new parent, so Trip into Trip/sub would put the folder below itself.
  const Case cases[] = {
      {R"({"into":"/x"})", e + "missing path"},
      {R"({"path":")" + d + R"(/Trip"})", e + "missing into"},
      {R"({"path":")" + d + R"(/Trip/..","into":"/x"})", e + "bad path"},
      {R"({"path":")" + d + R"(/Trip","into":")" + d + R"(/Trip/sub"})", e + "a folder can't move into itself"},
  };
  for (const auto& k : cases) EXPECT_EQ(run(s, "folder.move", k.params), k.answer) << k.params;

  // Archive/2024 does not exist beforehand and is made by the move; the folder keeps its own name
  // below it. Two records follow: the deleted photo 3 and the Local photo 4.
  EXPECT_EQ(run(s, "folder.move", R"({"path":")" + d + R"(/Trip/sub/","into":")" + d + R"(/Archive/2024"})"),
            R"({"path":")" + d + R"(/Archive/2024/sub","relinked":2})");
  EXPECT_EQ(s.undo.back().label, "Move Folder “sub”");
  EXPECT_TRUE(fs::exists(x.t / "Archive" / "2024" / "sub" / "b.jpg"));
  EXPECT_EQ(path_of(s, 3), d + "/Archive/2024/sub/b.jpg");
  EXPECT_EQ(s.browse->path, d + "/Archive/2024/sub");
  // Trip lies above the moved folder, not at or below it, so this path stays.
  EXPECT_EQ(s.library_folder, d + "/Trip");
  // Also puts Trip/sub back in place for the last check.
  ASSERT_TRUE(s.execute("edit.undo", j("{}")));
  EXPECT_TRUE(fs::exists(x.t / "Trip" / "sub" / "b.jpg"));
  EXPECT_EQ(path_of(s, 3), d + "/Trip/sub/b.jpg");

  // The library's own folders stay where they are.
  s.library = std::make_unique<library::MemoryLibrary>(x.t / "Trip" / "sub" / "Library");
  // The library lies two levels below Trip, so the refusal has to cover folders above the library
  // and not just the library's own folder.
  EXPECT_EQ(run(s, "folder.move", R"({"path":")" + d + R"(/Trip","into":")" + d + R"(/Other"})"),
            e + "the library's own folders can't be moved here");
}

TEST(FolderCreate, CreateTwiceAndUndo) {
  Tree x;
  auto& s = x.s;
  const std::string& d = x.d;
  const std::string e = "error: invalid parameters for `folder.create`: ";
  struct Case {
    std::string params, answer;
  };
  // A parent of slashes only counts as missing. A parent that does not exist is refused and not
  // created, unlike the target of folder.move.
  const Case cases[] = {
      {R"({"parent":"//","name":"x"})", e + "missing parent"},
      {R"({"parent":")" + d + R"(","name":"a/b"})", e + "give a folder name (no slashes)"},
      {R"({"parent":")" + d + R"(/None/","name":"x"})", e + d + "/None is not a folder (offline, moved or deleted?)"},
      {R"({"parent":")" + d + R"(","name":"Trip"})", e + d + "/Trip already exists: choose another name"},
  };
  for (const auto& k : cases) EXPECT_EQ(run(s, "folder.create", k.params), k.answer) << k.params;
  EXPECT_EQ(run(s, "folder.create", R"({"parent":")" + d + R"(/","name":" New "})"), R"({"path":")" + d + R"(/New"})");
  EXPECT_EQ(s.undo.back().label, "Create Folder “New”");
  EXPECT_TRUE(fs::is_directory(x.t / "New"));
  // The step has a folder on one side only: undo removes the empty folder, redo creates it again.
  ASSERT_TRUE(s.execute("edit.undo", j("{}")));
  EXPECT_FALSE(fs::exists(x.t / "New"));
  ASSERT_TRUE(s.execute("edit.redo", j("{}")));
  EXPECT_TRUE(fs::is_directory(x.t / "New"));
  // A folder that is no longer empty stays.
  base::testing::write_file(x.t / "New" / "note.txt", "x");
  // The file written above belongs to no photo; any content at all is enough to keep the folder,
  // so undo cannot delete something the program does not know.
  auto r = s.execute("edit.undo", j("{}"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "can't move the folder back: " + d + "/New is not empty");
  EXPECT_TRUE(fs::exists(x.t / "New" / "note.txt"));
}

TEST(MoveToFolder, OneFilePerMasterAndCollisionsRefuseEverything) {
  Tree x;
  auto& s = x.s;
  const std::string& d = x.d;
  // The sidecar shares the photo's name up to the extension and has no record of its own; it has
  // to travel with a.jpg.
  base::testing::write_file(x.t / "Trip" / "a.xmp", "sidecar");
  base::testing::write_file(x.t / "Other" / "e.jpg", "e");
  // D.jpg differs only in case from d.jpg, which photo 5 has in Other and photo 11 has in Trip.
  catalog::testing::must(s.catalog, ops::AddPhoto{catalog::testing::photo(6, d + "/Trip/sub/D.jpg")});
  base::testing::write_file(x.t / "Trip" / "sub" / "D.jpg", "D");
  catalog::testing::must(s.catalog, ops::AddPhoto{catalog::testing::photo(7, d + "/Other/e.jpg")});
  // A record without a file on disk, for the answer about missing photos.
  catalog::testing::must(s.catalog, ops::AddPhoto{catalog::testing::photo(8, d + "/Trip/gone.jpg")});
  catalog::testing::must(s.catalog, ops::AddPhoto{catalog::testing::photo(10, d + "/Trip/e.jpg")});
  base::testing::write_file(x.t / "Trip" / "e.jpg", "e2");
  catalog::testing::must(s.catalog, ops::AddPhoto{catalog::testing::photo(11, d + "/Trip/d.jpg")});
  base::testing::write_file(x.t / "Trip" / "d.jpg", "d2");
  // A demo photo has no path at all, which gets another answer than a path whose file is gone.
  auto demo = catalog::model::Photo::create(P(9), catalog::model::DemoSource{1}, "demo.jpg", "JPEG", 10, 10, "2024-01-01");
  catalog::testing::must(s.catalog, ops::AddPhoto{demo});
  fs::create_directories(x.t / "Dest");
  // Selected so that the case with an empty `ids` proves something: an explicit empty list means
  // no photos and does not fall back to the selection.
  s.selection = engine::view::Selection::single(P(1));
  const std::string e = "error: invalid parameters for `photo.moveToFolder`: ";
  struct Case {
    std::string params, answer;
  };
  // In the case with ids 3 and 10 the name b.jpg is free in Other, yet it stays too, because e.jpg
  // is taken. With 10, 6 and 11 the names come in the order of the ids, and D.jpg is not among
  // them. Photo 7 already lies in Other: that is a success with nothing moved.
  const Case cases[] = {
      {R"({"folder":"//"})", e + "missing folder"},
      {R"({"folder":")" + d + R"(/None"})", e + d + "/None is not a folder (create it first with folder.create)"},
      {R"({"folder":")" + d + R"(/Dest","ids":[]})", e + "no photos to move: select some or give ids"},
      {R"({"folder":")" + d + R"(/Dest","ids":[1,99]})", e + "no photo 99"},
      {R"({"folder":")" + d + R"(/Dest","ids":[1,4]})", e + "c.jpg is not in the library (Local): add it first"},
      {R"({"folder":")" + d + R"(/Dest","ids":[9]})", e + "demo.jpg has no file on disk"},
      {R"({"folder":")" + d + R"(/Dest","ids":[8]})", e + d + "/Trip/gone.jpg is missing or offline: find it first (Find Missing Photos)"},
      // Names taken on disk, or twice in the batch in any case: nothing moves.
      {R"({"folder":")" + d + R"(/Other","ids":[3,10]})",
       e + "e.jpg already in " + d + "/Other: nothing was moved. Rename the photo first or choose another folder"},
      {R"({"folder":")" + d + R"(/Other/","ids":[10,6,11]})",
       e + "e.jpg, d.jpg already in " + d + "/Other: nothing was moved. Rename the photos first or choose another folder"},
      {R"({"folder":")" + d + R"(/Other","ids":[7]})", R"({"folder":")" + d + R"(/Other","moved":0})"},
  };
  for (const auto& k : cases) EXPECT_EQ(run(s, "photo.moveToFolder", k.params), k.answer) << k.params;
  // Holds for the refusals and for the successful case that moved nothing.
  EXPECT_TRUE(s.undo.empty());

  // A master and its copy move one file; both records follow.
  EXPECT_EQ(run(s, "photo.moveToFolder", R"({"folder":")" + d + R"(/Dest/","ids":[2,1,3]})"),
            R"({"folder":")" + d + R"(/Dest","moved":2})");
  // The label counts records (2, 1 and 3), while `moved` in the answer counts files, of which the
  // master and its copy share one.
  EXPECT_EQ(s.undo.back().label, "Move 3 Photos to “Dest”");
  EXPECT_EQ(path_of(s, 1), d + "/Dest/a.jpg");
  EXPECT_EQ(path_of(s, 2), d + "/Dest/a.jpg");
  EXPECT_EQ(base::testing::read_file(x.t / "Dest" / "a.xmp"), "sidecar");
  EXPECT_FALSE(fs::exists(x.t / "Trip" / "a.jpg"));
  // One undo brings back the photo, its sidecar and the path of the copy, since all belong to the
  // same step.
  ASSERT_TRUE(s.execute("edit.undo", j("{}")));
  EXPECT_TRUE(fs::exists(x.t / "Trip" / "a.jpg"));
  EXPECT_TRUE(fs::exists(x.t / "Trip" / "a.xmp"));
  EXPECT_EQ(path_of(s, 2), d + "/Trip/a.jpg");
}

TEST(ForgetLocal, DryRunsInUsePhotosAndDays) {
  // Local photos 1..5 in /old (browsed 40 days ago) and 6 in /fresh (never
  // stamped): 2 is selected, 3 named by an undo step, 4 changed since it
  // was browsed.
  auto make = [] {
    Session s;
    // The session's time is 2026-09-30T12:00:00, as the stamp checked below shows: 10 days left in
    // August and 30 in September make 40, beyond the limit of 30.
    catalog::testing::must(s.catalog, ops::SetBrowsed{"/old", "2026-08-21T12:00:00"});
    for (std::uint64_t i = 1; i <= 6; ++i) {
      auto p = catalog::testing::photo(i, (i == 6 ? "/fresh/IMG_" : "/old/IMG_") + std::to_string(i) + ".JPG");
      p.local = true;
      // Records the state that later counts as unchanged, so it has to run before the rating
      // below; that rating is what makes photo 4 differ.
      catalog::local::set_local_baseline(p);
      catalog::testing::must(s.catalog, ops::AddPhoto{p});
    }
    catalog::testing::must(s.catalog, ops::SetRating{P(4), 3});
    s.selection = view::Selection::single(P(2));
    // Photos in the view count as in use. This source shows none of the six, so only the selection
    // and the undo step protect photos here.
    s.source = view::LibrarySource::of(view::LibrarySource::Kind::RecentlyDeleted);
    // The step is only put on the list, never applied: naming photo 3 is enough to keep it, and
    // its record stays unchanged.
    s.undo.push_back(UndoEntry{"Set Flag", catalog::Op(ops::SetFlag{P(3), catalog::model::Flag::Pick}), {}, {}, {}, {}});
    return s;
  };
  // The six add up: 1 and 5 forgotten, 2 and 3 in use, 6 recent, 4 touched. The stamped folder is
  // /fresh, which had no stamp to count days from.
  const std::string counts = R"("foldersStamped":1,"forgotten":2,"keptInUse":2,"keptRecent":1,"keptTouched":1,"local":6})";
  auto s = make();
  // A dry run reports the same counts as the real run below, but removes no photo and leaves
  // /fresh without a stamp.
  EXPECT_EQ(run(s, "library.forgetLocal", R"({"dryRun":true})"), R"({"days":30,"dryRun":true,)" + counts);
  EXPECT_EQ(s.catalog.photos().size(), 6u);
  EXPECT_EQ(catalog::local::last_browsed(s.catalog, "/fresh"), std::nullopt);
  // A flag of the wrong type is refused and not read as false, which would have forgotten photos
  // for real.
  EXPECT_EQ(run(s, "library.forgetLocal", R"({"dryRun":"yes"})"),
            "error: invalid parameters for `library.forgetLocal`: `dryRun` must be true or false");
  EXPECT_EQ(s.catalog.photos().size(), 6u);
  // A null counts like a missing value, so the 30 days of the preference apply.
  EXPECT_EQ(run(s, "library.forgetLocal", R"({"days":null})"), R"({"days":30,"dryRun":false,)" + counts);
  EXPECT_EQ(s.catalog.photo(P(1)), nullptr);
  EXPECT_EQ(s.catalog.photo(P(5)), nullptr);
  EXPECT_NE(s.catalog.photo(P(3)), nullptr);
  // The wait of a folder without a stamp starts with this run, so its photos are not forgotten at
  // the first chance.
  EXPECT_EQ(catalog::local::last_browsed(s.catalog, "/fresh"), "2026-09-30T12:00:00");
  EXPECT_EQ(s.undo.size(), 1u);  // not an undo step

  const std::string e = "error: invalid parameters for `library.forgetLocal`: days must be a whole number (0 = never)";
  struct Case {
    std::string params, answer;
  };
  // 0 switches forgetting off, and all six count as recent. 99999999999 does not fit 32 bits and
  // is cut to 4294967295. 5.0 is refused although its value is whole: the number has to be written
  // as an integer.
  const Case cases[] = {
      {R"({"days":0})", R"({"days":0,"dryRun":false,"foldersStamped":1,"forgotten":0,"keptInUse":0,"keptRecent":6,)"
                        R"("keptTouched":0,"local":6})"},
      {R"({"days":99999999999,"dryRun":true})", R"({"days":4294967295,"dryRun":true,"foldersStamped":1,"forgotten":0,)"
                                                R"("keptInUse":0,"keptRecent":6,"keptTouched":0,"local":6})"},
      {R"({"days":2.5})", e}, {R"({"days":5.0})", e}, {R"({"days":-1})", e}, {R"({"days":"3"})", e}, {R"({"days":true})", e},
  };
  for (const auto& k : cases) {
    // A session of its own for each case, because a run without `dryRun` leaves a stamp on /fresh
    // that would change the next counts.
    auto fresh = make();
    EXPECT_EQ(run(fresh, "library.forgetLocal", k.params), k.answer) << k.params;
    EXPECT_EQ(fresh.catalog.photos().size(), 6u) << k.params;
  }
}

TEST(ForgetLocal, KeepsPhotosWithASmartPreviewInTheLibrarysOwnFolder) {
  // The smart previews live in the library's own folder (no folder chosen
  // in the preferences): a Local photo with one is kept, one without goes.
  base::testing::TempDir t("ov-forget-smart");
  Session s;
  s.media.set_smart_dir(t.path() / "Smart Previews");
  catalog::testing::must(s.catalog, ops::SetBrowsed{"/old", "2026-08-21T12:00:00"});
  for (std::uint64_t i = 1; i <= 2; ++i) {
    auto p = catalog::testing::photo(i, "/old/IMG_" + std::to_string(i) + ".JPG");
    p.local = true;
    catalog::local::set_local_baseline(p);
    catalog::testing::must(s.catalog, ops::AddPhoto{p});
  }
  // The file has to lie exactly where the program looks for this photo's preview, so the path
  // comes from the same function; the text written there is no real preview, its existence is
  // enough.
  const auto preview = smart::sharded_file_path(*s.media.smart_dir(), *s.catalog.photo(P(1)));
  fs::create_directories(preview.parent_path());
  base::testing::write_file(preview, "smart preview");
  (void)run(s, "library.forgetLocal", "{}");
  // Both photos are unchanged and lie in the same folder with the same old stamp; only the preview
  // file tells them apart.
  EXPECT_NE(s.catalog.photo(P(1)), nullptr);
  EXPECT_EQ(s.catalog.photo(P(2)), nullptr);
}

}  // namespace browse_test
}  // namespace engine
