// Folder scans for changes and folder synchronisation, through the
// session's commands and through the two halves of a synchronisation.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <variant>
#include <vector>

#include "engine/importing/testing.hpp"
#include "engine/store/library.hpp"
#include "engine/files/sync.hpp"
#include "engine/session/testing.hpp"
#include "json/json.hpp"

namespace sync_test {
namespace {

namespace fs = std::filesystem;
using base::testing::TempDir;
using base::testing::write_file;
using engine::Session;
using engine::testing::FakeProber;
using engine::testing::j;
using engine::testing::P;
using engine::testing::photo_text;

// Puts small text files in a temporary folder, records some of them in a session's library, and
// compares what scans and synchronisations report with what was set up. A file put but not adopted
// is new to the library; an adopted one that is later renamed or removed turns up as moved or
// missing. Tests of messages and of the kept scan go through run with JSON parameters. Those that
// look at single steps call scan_folder, SyncJob::start, run, apply and finish in that order, each
// needing the result of the one before.
std::string text(const engine::Result& r) { return engine::testing::result_text(r); }

// Member order matters: root is built from t, and since members are destroyed in reverse order,
// the session goes away before the prober it is hooked to and the folder its photos lie in.
struct Folder {
  TempDir t;
  FakeProber prober;
  Session s;
  std::string root;
  Folder() : root((t / "Photos").string()) {
    // With the fake prober, a file holding a single letter counts as a photo, so no test needs
    // real image data.
    s.prober = prober.hook();
    s.clock = [] { return std::string("2025-03-04T05:06:07"); };
    // Photos is one level below the temporary folder, so a test can rename the whole root away and
    // still have a place to put it.
    fs::create_directories(t / "Photos");
  }
  // The name is relative to the temporary folder, not to root: "Photos/a.jpg" lands in the scanned
  // folder. Parent folders are made as needed, and the returned path is the one adopt takes.
  std::string put(const std::string& name, const std::string& bytes) {
    fs::create_directories((t / name).parent_path());
    write_file(t / name, bytes);
    return (t / name).string();
  }
  // adopt: a library photo for the file, with its probed content.
  engine::PhotoId adopt(const std::string& path) {
    // The file has to exist and be readable by the prober at this point, as value() throws
    // otherwise. Renames and removals therefore come after adopt.
    auto probe = (*prober.hook())(path).value();
    const auto id = s.catalog.alloc_photo_id();
    auto p = catalog::model::Photo::create(id, catalog::model::FileSource{path}, fs::path(path).filename().string(),
                                           probe.format, probe.width, probe.height, "2025-01-01T00:00:00");
    // Size and hash are what lets a scan recognise the file under another name; without the hash
    // it has only weaker signs to go by.
    p.file_size = probe.file_size;
    p.content_hash = probe.content_hash;
    // The record is added to the catalog directly rather than through a session commit, so it
    // leaves no undo step and the undo counts below start from zero.
    catalog::testing::must(s.catalog, catalog::ops::AddPhoto{p});
    return id;
  }
  engine::Result run(std::string_view id, const std::string& params) { return s.execute(id, j(params)); }
  // The extra text goes in just before the closing brace, so it must begin with a comma:
  // `,"scanned":true` gives {"path":"...","scanned":true}.
  std::string folder_params(const std::string& extra = "") const {
    return R"({"path":")" + root + R"(")" + extra + "}";
  }
};

TEST(FolderScan, Refusals) {
  Folder f;
  struct Case {
    std::string params;
    std::string error;
  };
  // The folder exists but no photo has been adopted yet, which is what the third case needs; the
  // adopt below must stay after the loop.
  const std::string tmp = f.root;
  for (const Case& c : std::vector<Case>{
           {R"({"path":"/"})", "choose a folder, not the whole startup disk"},
           {R"({"path":"/","disk":true})", "choose a folder, not the whole startup disk"},
           {R"({"path":")" + tmp + R"("})", tmp + ": no photo in the library was imported from it"},
       }) {
    EXPECT_EQ(text(f.run("folder.scanChanges", c.params)),
              "error: invalid parameters for `folder.scanChanges`: " + c.error)
        << c.params;
  }
  // An unmounted folder is refused by the command, reported offline by the scan.
  f.adopt(f.put("Photos/a.jpg", "a"));
  fs::rename(f.t / "Photos", f.t / "Away");
  EXPECT_EQ(text(f.run("folder.scanChanges", f.folder_params())),
            "error: invalid parameters for `folder.scanChanges`: " + f.root +
                " is not there (moved, renamed, or on a disk that isn't connected)");
  // The spaces around the path check that create trims it. It also succeeds with the folder away,
  // leaving it to the scan to report that.
  auto in = engine::sync::SyncInput::create(f.s, "  " + f.root + " ", false).value();
  EXPECT_EQ(in.path, f.root);
  engine::sync::SyncProgress progress;
  auto offline = engine::sync::scan_with(std::move(in), progress);
  EXPECT_TRUE(offline.offline);
  // The record comes from the library, not from the disk, so it is there even when the folder is
  // not.
  EXPECT_EQ(offline.photos.size(), 1u);
}

TEST(FolderScan, NewMissingMovedAndMetadata) {
  Folder f;
  const auto kept = f.put("Photos/kept.jpg", "kept");
  const auto renamed = f.put("Photos/old.jpg", photo_text("2024-01-01T00:00:00", "moved"));
  const auto gone = f.put("Photos/gone.jpg", "gone");
  const auto sidecar_photo = f.put("Photos/s.jpg", "with sidecar");
  f.adopt(kept);
  const auto moved_id = f.adopt(renamed);
  const auto gone_id = f.adopt(gone);
  const auto s_id = f.adopt(sidecar_photo);
  auto copy = *f.s.catalog.photo(moved_id);  // a virtual copy moves with its master
  copy.id = f.s.catalog.alloc_photo_id();
  // The copy keeps the master's source path, so one renamed file yields two moved entries.
  copy.copy_of = moved_id;
  catalog::testing::must(f.s.catalog, catalog::ops::AddPhoto{copy});
  fs::create_directories(f.t / "Photos/sub");
  // The new place is still below the scanned folder, and the unchanged bytes give the same hash,
  // so this counts as moved and not as missing plus new.
  fs::rename(renamed, f.t / "Photos/sub/new.jpg");
  fs::remove(gone);
  f.put("Photos/fresh.jpg", "fresh");
  // These are the bytes of kept.jpg, so the file adds to duplicates and not to the new files.
  f.put("Photos/dup.jpg", "kept");
  // The fake prober rejects this content, which puts the file among the unreadable ones.
  f.put("Photos/broken.jpg", "BAD");
  // The sidecar belongs to s.jpg through the shared stem, and its rating of 4 differs from the 0
  // of a freshly adopted record.
  f.put("Photos/s.xmp",
        R"(<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#"><rdf:Description xmlns:xmp="http://ns.adobe.com/xap/1.0/" xmp:Rating="4"/></rdf:RDF></x:xmpmeta>)");
  auto r = f.run("folder.scanChanges", f.folder_params());
  ASSERT_TRUE(r) << r.error().message();
  const auto& v = *r;
  EXPECT_EQ(json::to_text(*v.find("missing")),
            R"([{"id":)" + std::to_string(gone_id.value) + R"(,"path":")" + gone + R"("}])");
  // Master and copy are both listed; their texts go into a set so that the test does not depend on
  // their order.
  ASSERT_EQ(v.find("moved")->as_array().size(), 2u);
  std::set<std::string> moved;
  for (const auto& m : v.find("moved")->as_array()) moved.insert(json::to_text(m));
  for (auto id : {moved_id, copy.id}) {  // both with the same from and to
    EXPECT_TRUE(moved.contains(R"({"from":")" + renamed + R"(","id":)" + std::to_string(id.value) + R"(,"to":")" +
                               (f.t / "Photos/sub/new.jpg").string() + R"("})"));
  }
  ASSERT_EQ(v.find("new")->as_array().size(), 1u);
  EXPECT_EQ(v.find("new")->as_array()[0].find("name")->as_string(), "fresh.jpg");
  EXPECT_EQ(v.find("duplicates")->unsigned_integer().value(), 1u);
  EXPECT_EQ(v.find("unreadable")->as_array().size(), 1u);
  EXPECT_EQ(json::to_text(*v.find("metadata")),
            R"([{"id":)" + std::to_string(s_id.value) + R"(,"path":")" + sidecar_photo + R"("}])");
  EXPECT_FALSE(v.find("offline")->as_bool());

  // Synchronising the kept scan: one undo step; sidecars read on request.
  auto sync = f.run("folder.synchronize", f.folder_params(R"(,"scanned":true,"removeMissing":true,"readMetadata":true)"));
  // Only fresh.jpg is imported, while relinked counts records and not files: the master and its
  // copy make 2. The unreadable file is no failure of the run.
  EXPECT_EQ(text(sync), R"({"failed":[],"imported":1,"read":1,"relinked":2,"removed":1})");
  EXPECT_EQ(f.s.undo.size(), 1u);
  EXPECT_EQ(f.s.undo.back().label, "Synchronize Folder");
  EXPECT_EQ(f.s.catalog.photo(s_id)->rating, 4);
  // Removal marks the record and keeps it in the catalog, so the lookup still finds it and undo
  // can clear the mark.
  EXPECT_TRUE(f.s.catalog.photo(gone_id)->deleted);
  EXPECT_EQ(*catalog::model::file_path(f.s.catalog.photo(moved_id)->source), (f.t / "Photos/sub/new.jpg").string());
  ASSERT_TRUE(f.s.undo_step());
  EXPECT_EQ(*catalog::model::file_path(f.s.catalog.photo(moved_id)->source), renamed);
  EXPECT_FALSE(f.s.catalog.photo(gone_id)->deleted);
}

TEST(FolderSync, ManySidecarsAreReadInStepsOfAFewAndUndoneAsOne) {
  Folder f;
  // This has to stay above batch_size(), or all sidecars would fit one step and the check for
  // several steps would fail.
  constexpr int kPhotos = 40;
  std::vector<engine::PhotoId> ids;
  for (int i = 0; i < kPhotos; ++i) {
    const std::string name = "Photos/s" + std::to_string(i);
    ids.push_back(f.adopt(f.put(name + ".jpg", "sidecar " + std::to_string(i))));
    f.put(name + ".xmp",
          R"(<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#"><rdf:Description xmlns:xmp="http://ns.adobe.com/xap/1.0/" xmp:Rating="2"/></rdf:RDF></x:xmpmeta>)");
  }
  engine::sync::Options read;
  read.read_metadata = true;
  auto changes = engine::sync::scan_folder(f.s, f.root, false).value();
  ASSERT_EQ(changes.metadata.size(), std::size_t{kPhotos});
  auto [work, commit] = engine::sync::SyncJob::start(f.s, std::move(changes), read).value();
  engine::sync::SyncProgress progress;
  std::vector<engine::sync::SyncStep> steps;
  // The callback only collects, and returning true asks for the next step. The library stays as it
  // was until the steps are applied.
  work.run(progress, [&](engine::sync::SyncStep step) {
    steps.push_back(std::move(step));
    return true;
  });
  // Each step is filed within a frame: a few sidecars each.
  ASSERT_GT(steps.size(), 1u);
  for (const auto& step : steps) {
    // No file is new, moved or missing here, so metadata steps are the only kind to expect.
    const auto* md = std::get_if<engine::sync::SyncStep::ReadMetadata>(&step.v);
    ASSERT_TRUE(md);
    EXPECT_LE(md->entries.size(), engine::import::batch_size());
  }
  for (auto& step : steps) commit.apply(f.s, std::move(step));
  // The undo list is looked at only after finish, once the commits of the separate steps count as
  // one.
  const auto report = commit.finish(f.s);
  EXPECT_EQ(report.read, std::uint64_t{kPhotos});
  EXPECT_EQ(f.s.undo.size(), 1u);
  EXPECT_EQ(f.s.undo.back().label, "Synchronize Folder");
  for (auto id : ids) EXPECT_EQ(f.s.catalog.photo(id)->rating, 2);
  ASSERT_TRUE(f.s.undo_step());
  for (auto id : ids) EXPECT_EQ(f.s.catalog.photo(id)->rating, 0);
}

TEST(FolderScan, MatchesWithoutHashesNeedOneCandidateOfTheSameKind) {
  Folder f;
  struct Case {
    const char* name;
    std::vector<std::string> found;  // files after the rename
    bool moved;
  };
  for (const Case& c : std::vector<Case>{{"same size, other extension", {"x.png"}, false},
                                         {"same size and extension", {"x.jpg"}, true},
                                         {"two candidates", {"x.jpg", "y.jpg"}, false}}) {
    Folder g;
    const auto a = g.put("Photos/a.jpg", "12345");
    const auto id = g.adopt(a);
    auto p = *g.s.catalog.photo(id);
    p.content_hash.reset();
    // An empty catalog lets the record be added again under the same id, now without its hash,
    // leaving the scan to match by size and extension.
    g.s.catalog = catalog::Catalog();
    catalog::testing::must(g.s.catalog, catalog::ops::AddPhoto{p});
    fs::remove(a);
    // "x.jpg" gets the bytes "x2345": five, like the original "12345", but different ones. Size
    // and extension agree while the content does not.
    for (const auto& n : c.found) g.put("Photos/" + n, n.substr(0, 1) + "2345");
    auto changes = engine::sync::scan_folder(g.s, g.root, false).value();
    // With x.jpg and y.jpg both fitting, neither is chosen and the photo stays missing.
    EXPECT_EQ(changes.moved.size(), c.moved ? 1u : 0u) << c.name;
    EXPECT_EQ(changes.missing.size(), c.moved ? 0u : 1u) << c.name;
  }
}

TEST(FolderSync, ManyFilesAndRelinksInOneStepAndStaleScans) {
  Folder f;
  const auto a = f.put("Photos/a.jpg", "a");
  const auto b = f.put("Photos/b.jpg", "b");
  const auto a_id = f.adopt(a);
  const auto b_id = f.adopt(b);
  fs::rename(a, f.t / "Photos/a2.jpg");
  fs::rename(b, f.t / "Photos/b2.jpg");
  // Each file has its own content, n0 to n39, so none is dropped as a duplicate.
  for (int i = 0; i < 40; ++i) f.put("Photos/new/" + std::to_string(i) + ".jpg", "n" + std::to_string(i));
  ASSERT_TRUE(f.run("folder.scanChanges", f.folder_params()));
  // A change to the folder's photos since the scan makes it stale.
  ASSERT_TRUE(f.s.commit("Set Rating", catalog::ops::SetRating{a_id, 3}));
  EXPECT_EQ(text(f.run("folder.synchronize", f.folder_params(R"(,"scanned":true)"))),
            "error: invalid parameters for `folder.synchronize`: " + f.root + " changed since it was scanned: scan again");
  // Taken after the rating commit, which has an undo step of its own.
  const auto undo_before = f.s.undo.size();
  auto r = f.run("folder.synchronize", f.folder_params());  // scans again
  EXPECT_EQ(text(r), R"({"failed":[],"imported":40,"read":0,"relinked":2,"removed":0})");
  EXPECT_EQ(f.s.undo.size(), undo_before + 1);
  EXPECT_EQ(f.s.undo.back().label, "Synchronize Folder");
  EXPECT_EQ(*catalog::model::file_path(f.s.catalog.photo(b_id)->source), (f.t / "Photos/b2.jpg").string());
  ASSERT_TRUE(f.s.undo_step());
  // Undo takes back all 40 imports together, leaving the two adopted records.
  EXPECT_EQ(f.s.catalog.photos().size(), 2u);
  // Scanning another folder drops the kept scan.
  ASSERT_TRUE(f.run("folder.scanChanges", f.folder_params()));
  // Even a folder inside the scanned one does not match: nothing is returned, and the kept scan is
  // gone afterwards.
  EXPECT_FALSE(f.s.take_folder_changes(f.root + "/new"));
  EXPECT_FALSE(f.s.folder_changes);
}

TEST(FolderSync, InterleavedEditsAndAnotherLibrary) {
  Folder f;
  const auto a = f.put("Photos/a.jpg", "a");
  const auto a_id = f.adopt(a);
  fs::rename(a, f.t / "Photos/a2.jpg");
  const auto b = f.put("Photos/b.jpg", "b");
  f.adopt(b);
  fs::remove(b);
  for (int i = 0; i < 3; ++i) f.put("Photos/n" + std::to_string(i) + ".jpg", "n" + std::to_string(i));
  engine::sync::Options all;
  all.remove_missing = true;
  {
    auto changes = engine::sync::scan_folder(f.s, f.root, false).value();
    auto [work, commit] = engine::sync::SyncJob::start(f.s, std::move(changes), all).value();
    engine::sync::SyncProgress progress;
    std::vector<engine::sync::SyncStep> steps;
    work.run(progress, [&](engine::sync::SyncStep s) {
      steps.push_back(std::move(s));
      return true;
    });
    // One step each for the three new files, the moved photo and the missing one; reading metadata
    // is off by default and adds none.
    ASSERT_EQ(steps.size(), 3u);
    commit.apply(f.s, std::move(steps[0]));
    // This edit lands between two steps. Folding across it would pull the user's rating into the
    // synchronisation's undo step.
    ASSERT_TRUE(f.s.commit("Set Rating", catalog::ops::SetRating{a_id, 2}));
    commit.apply(f.s, std::move(steps[1]));
    commit.apply(f.s, std::move(steps[2]));
    auto report = commit.finish(f.s);
    EXPECT_EQ(report.imported, 3u);
    // Three commits from the steps plus the rating make four.
    EXPECT_EQ(f.s.undo.size(), 4u);  // kept apart: another edit came between
    EXPECT_EQ(f.s.undo.back().label, "Remove Missing Photos");
  }
  {
    Folder g;
    const auto c = g.put("Photos/c.jpg", "c");
    g.adopt(c);
    fs::remove(c);
    for (int i = 0; i < 3; ++i) g.put("Photos/n" + std::to_string(i) + ".jpg", "n" + std::to_string(i));
    auto changes = engine::sync::scan_folder(g.s, g.root, false).value();
    auto [work, commit] = engine::sync::SyncJob::start(g.s, std::move(changes), all).value();
    engine::sync::SyncProgress progress;
    std::vector<engine::sync::SyncStep> steps;
    work.run(progress, [&](engine::sync::SyncStep s) {
      steps.push_back(std::move(s));
      return true;
    });
    // The commit half was started under the previous token, so from here on it no longer matches
    // the session.
    g.s.library_token = std::make_shared<const engine::library::Token>();  // another library
    const auto before = g.s.catalog.photos().size();
    for (auto& s : steps) commit.apply(g.s, std::move(s));
    auto report = commit.finish(g.s);
    // Three steps are refused but the failure is listed once, with an empty path because it
    // concerns no single file.
    EXPECT_EQ(json::to_text(report.to_json()),
              R"({"failed":[["","another library was opened: the rest of the synchronize was dropped"]],"imported":0,"read":0,"relinked":0,"removed":0})");
    EXPECT_EQ(g.s.catalog.photos().size(), before);
  }
  {
    // All options off: nothing committed, all zeros.
    Folder h;
    h.adopt(h.put("Photos/x.jpg", "x"));
    h.put("Photos/y.jpg", "y");
    // In field order: import_new, relink_moved, remove_missing, read_metadata. The first two are
    // on by default, so y.jpg would otherwise be imported.
    engine::sync::Options none{false, false, false, false};
    auto r = engine::sync::synchronize_now(h.s, engine::sync::scan_folder(h.s, h.root, false).value(), none).value();
    EXPECT_EQ(json::to_text(r.to_json()), R"({"failed":[],"imported":0,"read":0,"relinked":0,"removed":0})");
    EXPECT_TRUE(h.s.undo.empty());
  }
  engine::sync::SyncProgress big;
  // Plain addition of 5 to the largest value would wrap round to 4; counts has to stay at the
  // maximum instead.
  big.found = std::numeric_limits<std::uint64_t>::max();
  big.total = 5;
  EXPECT_EQ(big.counts().second, std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace sync_test
