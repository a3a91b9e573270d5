// The session's renames and file moves: plans applied as one undo step,
// the edge cases of paths and demo photos, a failed commit, undo and redo
// moving the files, the catalog following stuck files, and pending
// sidecar moves checked and finished before files move or sidecars are
// written.

#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "catalog/testing.hpp"
#include "engine/files/move_fs_testing.hpp"
#include "engine/files/rename.hpp"
#include "engine/session/session.hpp"
#include "engine/sidecars/sidecar.hpp"
#include "engine/sidecars/write.hpp"

namespace {

namespace fs = std::filesystem;
namespace ops = catalog::ops;
using catalog::model::PhotoId;
using engine::Session;
using engine::rename::RenamePlan;
using engine::rename::SidecarMove;
using engine::testing::FakeFs;
using Listing = std::map<std::string, std::string>;

PhotoId P(std::uint64_t id) { return PhotoId{id}; }

// session_over: a session whose photos 1..n are the given paths.
Session session_over(const std::vector<std::string>& paths) {
  Session s;
  std::uint64_t id = 0;
  for (const auto& p : paths) catalog::testing::must(s.catalog, ops::AddPhoto{catalog::testing::photo(++id, p)});
  return s;
}

std::string path_of(const Session& s, std::uint64_t id) {
  return *catalog::model::file_path(s.catalog.photo(P(id))->source);
}

TEST(ApplyFilePlans, RenamesMoveFilesAndRecordsAsOneUndoStep) {
  base::testing::TempDir t;
  const std::string a = t.path().string();
  for (auto n : {"IMG_1.JPG", "IMG_1.xmp", "IMG_2.JPG", "IMG_3.JPG"}) base::testing::write_file(t / n, n);
  Session s = session_over({a + "/IMG_1.JPG", a + "/IMG_2.JPG", a + "/IMG_3.JPG"});
  engine::rename::RealFs real;

  auto one = s.plan_rename({P(1)}, "Trip", 1);
  ASSERT_EQ(s.apply_rename_with(real, one).value(), 1u);
  EXPECT_EQ(s.undo.back().label, "Rename 1 Photo");
  EXPECT_EQ(s.catalog.photo(P(1))->file_name, "Trip.JPG");
  EXPECT_EQ(path_of(s, 1), a + "/Trip.JPG");
  EXPECT_EQ(base::testing::read_file(t / "Trip.xmp"), "IMG_1.xmp");

  auto three = s.plan_rename({P(1), P(2), P(3)}, "Trip", 1);
  EXPECT_EQ(three[0].to, "Trip.JPG");  // its own name is no collision
  EXPECT_EQ(three[1].to, "Trip-1.JPG");
  ASSERT_EQ(s.apply_rename_with(real, three).value(), 2u);
  EXPECT_EQ(s.undo.back().label, "Rename 2 Photos");
  EXPECT_EQ(s.undo.size(), 2u);

  // Undo and redo carry the files back and forth.
  ASSERT_EQ(s.undo_step().value(), "Rename 2 Photos");
  ASSERT_EQ(s.undo_step().value(), "Rename 1 Photo");
  EXPECT_EQ(path_of(s, 1), a + "/IMG_1.JPG");
  EXPECT_EQ(base::testing::read_file(t / "IMG_1.xmp"), "IMG_1.xmp");
  EXPECT_FALSE(fs::exists(t / "Trip-1.JPG"));
  EXPECT_TRUE(fs::exists(t / "IMG_3.JPG"));
  ASSERT_EQ(s.redo_step().value(), "Rename 1 Photo");
  ASSERT_EQ(s.redo_step().value(), "Rename 2 Photos");
  EXPECT_EQ(base::testing::read_file(t / "Trip-2.JPG"), "IMG_3.JPG");
  EXPECT_EQ(path_of(s, 3), a + "/Trip-2.JPG");
}

TEST(ApplyFilePlans, PathsDemoPhotosAndPlansWithoutPhotos) {
  FakeFs disk;
  for (auto p : {"/a/IMG_1.JPG", "/a/IMG_2.JPG", "/a/IMG_3.JPG", "/a/stray.JPG"}) disk.put(p, p);
  Session s = session_over({"/a/IMG_1.JPG", "/a/IMG_2.JPG", "/a/IMG_3.JPG"});
  auto demo = catalog::testing::photo(4);
  demo.source = catalog::model::DemoSource{2};
  demo.file_name = "Valley";
  catalog::testing::must(s.catalog, ops::AddPhoto{demo});

  EXPECT_EQ(s.apply_rename_with(disk, {}).value(), 0u);  // nothing: no undo step
  EXPECT_TRUE(s.undo.empty());

  std::vector<RenamePlan> plans{
      // the same file name at a path written differently: no change
      {P(1), "IMG_1.JPG", "IMG_1.JPG", "/a/IMG_1.JPG", "/a//IMG_1.JPG"},
      // a trailing separator keeps the photo's path text; only the name changes
      {P(2), "IMG_2.JPG", "Two.JPG", "/a/IMG_2.JPG", "/a/IMG_2.JPG/"},
      // no new path: only the name
      {P(3), "IMG_3.JPG", "Three.JPG", "/a/IMG_3.JPG", std::nullopt},
      // a demo photo gains a file
      {P(4), "Valley", "Valley.JPG", std::nullopt, "/a/Valley.JPG"},
      // a file no photo has moves, and counts for nothing
      {P(9), "stray.JPG", "moved.JPG", "/a/stray.JPG", "/a/moved.JPG"},
  };
  ASSERT_EQ(s.apply_file_plans(disk, plans, [](std::size_t n) { return "Move " + std::to_string(n); }).value(), 3u);
  EXPECT_EQ(s.undo.back().label, "Move 3");
  EXPECT_EQ(s.catalog.photo(P(1))->file_name, "IMG_1.JPG");
  EXPECT_EQ(path_of(s, 2), "/a/IMG_2.JPG");
  EXPECT_EQ(s.catalog.photo(P(2))->file_name, "Two.JPG");
  EXPECT_EQ(path_of(s, 3), "/a/IMG_3.JPG");
  EXPECT_EQ(s.catalog.photo(P(3))->file_name, "Three.JPG");
  EXPECT_EQ(path_of(s, 4), "/a/Valley.JPG");
  EXPECT_EQ(disk.log, (std::vector<std::string>{"rename /a/stray.JPG /a/moved.JPG"}));
}

TEST(ApplyFilePlans, AFailedCommitMovesTheFilesBack) {
  FakeFs disk;
  disk.put("/a/IMG_1.JPG", "1");
  disk.put("/a/IMG_1.xmp", "x");
  Session s = session_over({"/a/IMG_1.JPG"});
  std::vector<RenamePlan> plans{{P(1), "IMG_1.JPG", " ", "/a/IMG_1.JPG", "/b/new.JPG"}};
  auto r = s.apply_rename_with(disk, plans);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid: empty file name");
  EXPECT_EQ(disk.listing(), (Listing{{"/a/IMG_1.JPG", "1"}, {"/a/IMG_1.xmp", "x"}}));
  EXPECT_TRUE(s.undo.empty());

  disk.fail_at = {disk.calls + 3};  // moving the photo back
  r = s.apply_rename_with(disk, plans);
  EXPECT_EQ(r.error().message(),
            "invalid: empty file name; the renamed files could not all be moved back: rename /b/new.JPG: injected "
            "failure");
}

TEST(FollowStuck, TheCatalogFollowsFilesThatCouldNotGoBack) {
  struct Case {
    std::set<std::size_t> fail_at;  // changing calls: 1 IMG_1, 2 IMG_2, then the way back of 2, then of 1
    std::string message;
    std::optional<std::string> label;
    std::vector<std::string> paths;
  };
  const std::string refused = "/b/3.JPG already exists";
  for (const auto& c : std::vector<Case>{
           {{}, refused, std::nullopt, {"/a/IMG_1.JPG", "/a/IMG_2.JPG", "/a/IMG_3.JPG"}},
           {{4},
            refused + "; /b/1.JPG could not be moved back to /a/IMG_1.JPG: rename /b/1.JPG: injected failure. 1 file "
                      "could not be moved back and kept the new name; the library now points there: /a/IMG_1.JPG → "
                      "/b/1.JPG",
            "Rename 1 Photo (partly)",
            {"/b/1.JPG", "/a/IMG_2.JPG", "/a/IMG_3.JPG"}},
           {{3, 4},
            refused + "; /b/2.JPG could not be moved back to /a/IMG_2.JPG: rename /b/2.JPG: injected failure; /b/1.JPG "
                      "could not be moved back to /a/IMG_1.JPG: rename /b/1.JPG: injected failure. 2 files could not "
                      "be moved back and kept the new name; the library now points there: /a/IMG_2.JPG → /b/2.JPG, "
                      "/a/IMG_1.JPG → /b/1.JPG",
            "Rename 2 Photos (partly)",
            {"/b/1.JPG", "/b/2.JPG", "/a/IMG_3.JPG"}},
       }) {
    FakeFs disk;
    for (auto p : {"/a/IMG_1.JPG", "/a/IMG_2.JPG", "/a/IMG_3.JPG"}) disk.put(p, p);
    disk.put("/b/3.JPG", "taken");
    disk.fail_at = c.fail_at;
    Session s = session_over({"/a/IMG_1.JPG", "/a/IMG_2.JPG", "/a/IMG_3.JPG"});
    auto r = s.apply_rename_with(disk, {{P(1), "IMG_1.JPG", "1.JPG", "/a/IMG_1.JPG", "/b/1.JPG"},
                                        {P(2), "IMG_2.JPG", "2.JPG", "/a/IMG_2.JPG", "/b/2.JPG"},
                                        {P(3), "IMG_3.JPG", "3.JPG", "/a/IMG_3.JPG", "/b/3.JPG"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    if (c.label) {
      ASSERT_EQ(s.undo.size(), 1u);
      EXPECT_EQ(s.undo.back().label, *c.label);
    } else {
      EXPECT_TRUE(s.undo.empty());
    }
    EXPECT_EQ((std::vector<std::string>{path_of(s, 1), path_of(s, 2), path_of(s, 3)}), c.paths);
    for (const auto& p : c.paths) EXPECT_TRUE(disk.exists(p)) << p;
  }
}

TEST(FollowStuck, PendingSidecarsWithoutStuckFilesMakeARepairStep) {
  Session s = session_over({"/a/IMG_1.JPG"});
  const catalog::Op none(ops::Batch{});
  engine::rename::BatchMoveError e{"it failed", {}, {SidecarMove{"/b/N.xmp", "/a/IMG_1.xmp", {}, false}}};
  EXPECT_EQ(s.follow_stuck(none, e, true).first, "it failed");
  ASSERT_EQ(s.undo.size(), 1u);
  EXPECT_EQ(s.undo.back().label, "Repair Rename Sidecars");
  EXPECT_EQ(s.undo.back().sidecar_moves.size(), 1u);
  e.sidecars.clear();
  EXPECT_EQ(s.follow_stuck(none, e, true).first, "it failed");
  EXPECT_EQ(s.undo.size(), 1u);
}

TEST(UndoWithFiles, AFailedUndoKeepsItsStepAndTheCatalogFollowsTheFiles) {
  auto disk = std::make_shared<FakeFs>();
  for (auto p : {"/a/IMG_1.JPG", "/a/IMG_2.JPG"}) disk->put(p, p);
  Session s = session_over({"/a/IMG_1.JPG", "/a/IMG_2.JPG"});
  s.move_fs = disk;
  ASSERT_TRUE(s.apply_rename_with(*disk, {{P(1), "IMG_1.JPG", "A.JPG", "/a/IMG_1.JPG", "/a/A.JPG"},
                                          {P(2), "IMG_2.JPG", "B.JPG", "/a/IMG_2.JPG", "/a/B.JPG"}}));
  // Undo moves the second photo back first, then the first, whose way back
  // is blocked; the second then cannot return to its new name either.
  disk->put("/a/IMG_1.JPG", "someone else's");
  disk->fail_at = {disk->calls + 2};
  auto r = s.undo_step();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "can't move the files back: /a/IMG_1.JPG already exists; /a/IMG_2.JPG could not be moved back to "
            "/a/B.JPG: rename /a/IMG_2.JPG: injected failure. 1 file could not be moved back and kept the new name; "
            "the library now points there: /a/B.JPG → /a/IMG_2.JPG");
  ASSERT_EQ(s.undo.size(), 1u);  // kept, to retry
  EXPECT_EQ(path_of(s, 1), "/a/A.JPG");
  EXPECT_EQ(path_of(s, 2), "/a/IMG_2.JPG");

  // Once the way is clear the retried undo finishes the step, and redo
  // moves both files again.
  ASSERT_TRUE(disk->remove_file("/a/IMG_1.JPG"));
  ASSERT_EQ(s.undo_step().value(), "Rename 2 Photos");
  EXPECT_EQ(path_of(s, 1), "/a/IMG_1.JPG");
  EXPECT_EQ(disk->listing(), (Listing{{"/a/IMG_1.JPG", "/a/IMG_1.JPG"}, {"/a/IMG_2.JPG", "/a/IMG_2.JPG"}}));
  ASSERT_EQ(s.redo_step().value(), "Rename 2 Photos");
  EXPECT_EQ(disk->listing(), (Listing{{"/a/A.JPG", "/a/IMG_1.JPG"}, {"/a/B.JPG", "/a/IMG_2.JPG"}}));
  EXPECT_EQ(path_of(s, 1), "/a/A.JPG");
  EXPECT_EQ(path_of(s, 2), "/a/B.JPG");
}

TEST(SidecarRepair, AllValidationComesBeforeAnyRepair) {
  FakeFs disk;
  disk.put("/a/one.xmp", "1");
  disk.put("/a/two.xmp", "2");
  disk.put("/b/two.xmp", "in the way");
  Session s;
  s.sidecar_repairs.push_back(SidecarMove{"/a/one.xmp", "/b/one.xmp", {}, false});
  catalog::testing::must(s.catalog, ops::AddPhoto{catalog::testing::photo(1)});
  ASSERT_TRUE(s.commit("Rate", ops::SetRating{P(1), 2}));
  s.undo.back().sidecar_moves.push_back(SidecarMove{"/a/two.xmp", "/b/two.xmp", {}, false});
  auto r = s.repair_sidecars_with(disk);
  EXPECT_EQ(r.error().message(), "/b/two.xmp already exists while repairing /a/two.xmp → /b/two.xmp");
  EXPECT_TRUE(disk.log.empty());
  // A plan application stops there too, before any file moves.
  EXPECT_EQ(s.apply_rename_with(disk, {}).error().message(), r.error().message());
  ASSERT_TRUE(disk.remove_file("/b/two.xmp"));
  ASSERT_TRUE(s.repair_sidecars_with(disk));
  EXPECT_TRUE(s.sidecar_repairs.empty());
  EXPECT_TRUE(s.undo.back().sidecar_moves.empty());
  EXPECT_EQ(disk.listing(), (Listing{{"/b/one.xmp", "1"}, {"/b/two.xmp", "2"}}));
}

TEST(SidecarRepair, RetainedPacketsAndTheSidecarWriter) {
  base::testing::TempDir t;
  const std::string a = t.path().string();
  base::testing::write_file(t / "IMG_1.JPG", "jpeg");
  base::testing::write_file(t / "IMG_1.xmp", "old packet");
  Session s = session_over({a + "/IMG_1.JPG"});
  const engine::rename::PacketVersion v{preview::hash::hash_bytes("old packet"), 10};
  // A move of this sidecar to a new name stopped half-way.
  s.sidecar_repairs.push_back(SidecarMove{t / "IMG_1.xmp", t / "Later.xmp", {{t / "IMG_1.xmp", v}}, false});
  EXPECT_TRUE(s.validate_sidecar_packets_for_paths({}));

  // Rewritten by the session itself (named through another path to the
  // same file): still the packet the move knows.
  fs::create_directory_symlink(t.path(), t / "alias");
  base::testing::write_file(t / "IMG_1.xmp", "session's packet");
  s.note_sidecar_write(t / "alias/IMG_1.xmp", "session's packet");
  EXPECT_TRUE(s.validate_sidecar_packets_for_paths({t / "IMG_1.xmp"}));

  // Rewritten by another program: blocked with its exact text.
  base::testing::write_file(t / "IMG_1.xmp", "another program's packet");
  const std::string changed = "retained XMP " + a +
                              "/IMG_1.xmp changed since the partial move; packet ownership must be resolved before "
                              "retrying";
  EXPECT_EQ(s.validate_sidecar_packets_for_paths({t / "IMG_1.xmp"}).error().message(), changed);
  auto written = s.save_sidecar_with(P(1), engine::sidecar::StemOwners::among(s.catalog, {P(1)}));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), a + "/IMG_1.xmp: unfinished XMP repair: " + changed);
  EXPECT_EQ(base::testing::read_file(t / "IMG_1.xmp"), "another program's packet");

  // Back as the move knew it: the writer finishes the pending move first
  // (a copy, since IMG_1.JPG still owns the stem), then writes.
  base::testing::write_file(t / "IMG_1.xmp", "session's packet");
  written = s.save_sidecar_with(P(1), engine::sidecar::StemOwners::among(s.catalog, {P(1)}));
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_TRUE(s.sidecar_repairs.empty());
  EXPECT_EQ(base::testing::read_file(t / "Later.xmp"), "session's packet");
}

}  // namespace
