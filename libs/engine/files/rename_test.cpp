// Rename plans and photo moves with sidecars on the in-memory file system
// (case-insensitive, several devices, failures injected at every changing
// call) and on real folders; pending sidecar moves and their repair.

#include "engine/files/rename.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/testing.hpp"
#include "catalog/testing.hpp"
#include "engine/files/move_fs_testing.hpp"
#include "json/json.hpp"

namespace {

namespace fs = std::filesystem;
using engine::rename::MovePair;
using engine::rename::RenamePlan;
using engine::rename::SidecarMove;
using engine::testing::FakeFs;
using Listing = std::map<std::string, std::string>;
using catalog::model::PhotoId;

// An empty path asks for a photo without a file: it gets a demo source and a name without an
// extension.
std::shared_ptr<const catalog::model::Photo> photo(std::uint64_t id, std::string path) {
  auto p = catalog::testing::photo(id, path);
  if (path.empty()) {
    p.source = catalog::model::DemoSource{static_cast<std::uint32_t>(id)};
    p.file_name = "Scene " + std::to_string(id);
  }
  return std::make_shared<const catalog::model::Photo>(std::move(p));
}

TEST(RenamePlans, CollisionsOwnNamesRespellingsAndDemoPhotos) {
  FakeFs disk;
  // Needed for the respelling case below: "/a/img_1.CR3" has to be found on disk and be the same
  // file as "/a/IMG_1.CR3".
  disk.case_insensitive = true;
  for (auto p : {"/a/IMG_1.CR3", "/a/IMG_2.CR3", "/a/IMG_3.CR3", "/a/Trip.CR3", "/b/X.jpg"}) disk.put(p, p);
  // The planner sees the disk only through these two callbacks, which read the fake file system by
  // reference.
  auto exists = [&](const std::string& p) { return disk.exists(p); };
  auto same = [&](const std::string& a, const std::string& b) { return disk.same_file(a, b); };
  std::vector<engine::rename::PhotoRef> photos{photo(1, "/a/IMG_1.CR3"), photo(2, "/a/IMG_2.CR3"),
                                               photo(3, "/a/IMG_3.CR3")};
  // Trip.CR3 is taken on disk, then by the batch itself.
  auto plans = engine::rename::plan_rename_core(photos, "Trip", 1, exists, same);
  ASSERT_EQ(plans.size(), 3u);
  // All three photos ask for Trip.CR3. The first finds it on disk and takes -1; the second finds
  // -1 taken by the first, although nothing has been moved yet, and goes on to -2.
  EXPECT_EQ(plans[0], (RenamePlan{PhotoId{1}, "IMG_1.CR3", "Trip-1.CR3", "/a/IMG_1.CR3", "/a/Trip-1.CR3"}));
  EXPECT_EQ(plans[1].to, "Trip-2.CR3");
  EXPECT_EQ(plans[2].to, "Trip-3.CR3");
  // A photo keeps its own name, and a change of letter case is no collision.
  plans = engine::rename::plan_rename_core({photos[0], photos[1]}, "{name}", 1, exists, same);
  // The target exists on disk, but it is the photo's own path, so no number is added.
  EXPECT_EQ(plans[0].to, "IMG_1.CR3");
  plans = engine::rename::plan_rename_core({photos[0]}, "img_1", 1, exists, same);
  // With letter case ignored this name exists as well; only same_file tells that it is the photo
  // itself and keeps "-1" away.
  EXPECT_EQ(plans[0].to_path, "/a/img_1.CR3");
  // Sequence numbers count every photo.
  plans = engine::rename::plan_rename_core({photos[2], photo(9, "/b/X.jpg")}, "S{seq:2}", 7, exists, same);
  // The number starts at 7 and grows by one per photo, across folders and extensions.
  EXPECT_EQ(plans[0].to, "S07.CR3");
  EXPECT_EQ(plans[1].to, "S08.jpg");
  // Photos without a file: batch uniqueness only, no paths.
  plans = engine::rename::plan_rename_core({photo(4, ""), photo(5, "")}, "Demo", 1, exists, same);
  // With no folder to look in, only names given earlier in the batch can collide, hence "Demo" and
  // then "Demo-1".
  EXPECT_EQ(plans[0], (RenamePlan{PhotoId{4}, "Scene 4", "Demo", std::nullopt, std::nullopt}));
  EXPECT_EQ(plans[1].to, "Demo-1");
  // The two path keys are left out of the JSON when there is no path; they are not written as
  // null.
  EXPECT_EQ(json::to_text(plans[1].to_json()), R"({"from":"Scene 5","id":5,"to":"Demo-1"})");
}

TEST(RenamePlans, PhotosToRename) {
  catalog::Catalog c;
  catalog::testing::must(c, catalog::ops::AddPhoto{catalog::testing::photo(1)});
  auto copy = catalog::testing::photo(2, "/Photos/2024/IMG_1.JPG");
  copy.copy_of = PhotoId{1};
  catalog::testing::must(c, catalog::ops::AddPhoto{copy});
  auto demo = catalog::testing::photo(3);
  demo.source = catalog::model::DemoSource{1};
  catalog::testing::must(c, catalog::ops::AddPhoto{demo});
  // The order of the ids decides: 2 comes first and stands for the file it shares with 1, so 1 is
  // dropped. 9 is not in the catalog. 3 has no file to share, so it is taken both times it is
  // listed.
  auto picked = engine::rename::rename_photos(c, {PhotoId{2}, PhotoId{1}, PhotoId{9}, PhotoId{3}, PhotoId{3}});
  std::vector<std::uint64_t> ids;
  for (const auto& p : picked) ids.push_back(p->id.value);
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{2, 3, 3}));
}

TEST(MoveOne, ACaseOnlyRenameGoesThroughATemporaryName) {
  FakeFs disk;
  disk.case_insensitive = true;
  disk.put("/a/IMG_1.CR3", "raw");
  // move_one returns an expected, so true means success; move_file_with and move_all return an
  // optional error, where false means success.
  ASSERT_TRUE(engine::rename::move_one(disk, "/a/IMG_1.CR3", "/a/img_1.CR3"));
  const std::string temp = "/a/.zv-rename-" + std::to_string(::getpid()) + "-0";
  // The log holds the exact calls: a direct rename would give the same listing, so only the log
  // shows the detour.
  EXPECT_EQ(disk.log, (std::vector<std::string>{"rename /a/IMG_1.CR3 " + temp, "rename " + temp + " /a/img_1.CR3"}));
  EXPECT_EQ(disk.listing(), (Listing{{"/a/img_1.CR3", "raw"}}));

  // The second step fails: the file gets its old name back; if even that
  // fails, the message says where it is.
  FakeFs stuck;
  stuck.case_insensitive = true;
  stuck.put("/a/IMG_1.CR3", "raw");
  stuck.put(temp, "someone else's");  // the first temporary name is taken
  // Calls are counted from 1. The first one brings the file to its temporary name, the second, on
  // to the new name, fails, and the third, back to the old name, is let through.
  stuck.fail_at = {2};
  auto r = engine::rename::move_one(stuck, "/a/IMG_1.CR3", "/a/img_1.CR3");
  EXPECT_EQ(r.error().message(), "injected failure");
  EXPECT_EQ(stuck.content("/a/IMG_1.CR3"), "raw");
  stuck.fail_at = {5, 6};
  // The next call is then number 4, the move to the temporary name. Calls 5 and 6, on to the new
  // name and back to the old one, both fail, so the file stays at the temporary name.
  stuck.calls = 3;
  r = engine::rename::move_one(stuck, "/a/IMG_1.CR3", "/a/img_1.CR3");
  // The number is 1 because the name ending in -0 belongs to a foreign file that must not be
  // replaced.
  const std::string temp1 = "/a/.zv-rename-" + std::to_string(::getpid()) + "-1";
  EXPECT_EQ(r.error().message(),
            "injected failure; it could not be given its old name back either (injected failure): it is now " + temp1);
}

TEST(MoveFile, SidecarsFollowByTheirNaming) {
  FakeFs disk;
  disk.put("/a/IMG_1.CR3", "raw");
  disk.put("/a/IMG_1.XMP", "upper");
  // A full-named sidecar keeps the photo's extension inside its name, so it becomes NEW.CR3.xmp,
  // while the stem-named one becomes NEW.XMP with its upper case kept.
  disk.put("/a/IMG_1.CR3.xmp", "full");
  disk.put("/a/IMG_2.JPG", "jpg");
  // A stem-named sidecar belongs to IMG_2.JPG and to IMG_2.CR3 alike, so moving only the raw file
  // must not take it away from the other.
  disk.put("/a/IMG_2.xmp", "shared");
  disk.put("/a/IMG_2.CR3", "raw2");
  ASSERT_FALSE(engine::rename::move_file_with(disk, "/a/IMG_1.CR3", "/b/NEW.CR3"));
  ASSERT_FALSE(engine::rename::move_file_with(disk, "/a/IMG_2.CR3", "/a/Trip.CR3"));
  EXPECT_EQ(disk.listing(), (Listing{{"/a/IMG_2.JPG", "jpg"},
                                     {"/a/IMG_2.xmp", "shared"},
                                     {"/a/Trip.CR3", "raw2"},
                                     {"/a/Trip.xmp", "shared"},  // copied: IMG_2.JPG keeps its own
                                     {"/b/NEW.CR3", "raw"},
                                     {"/b/NEW.CR3.xmp", "full"},
                                     {"/b/NEW.XMP", "upper"}}));
  // Moving the copy's photo back finds the same bytes at the old name: the
  // duplicate goes instead of blocking the move.
  ASSERT_FALSE(engine::rename::move_file_with(disk, "/a/Trip.CR3", "/a/IMG_2.CR3"));
  EXPECT_EQ(disk.listing().count("/a/Trip.xmp"), 0u);
  EXPECT_EQ(disk.content("/a/IMG_2.xmp"), "shared");
}

TEST(MoveFile, ATakenNameRefusesTheWholeMoveBeforeAnythingMoves) {
  FakeFs disk;
  disk.put("/a/IMG_1.CR3", "raw");
  disk.put("/a/IMG_1.xmp", "mine");
  disk.put("/a/NEW.xmp", "someone else's");
  // A link at the target name counts as taken, just as a file does.
  disk.put_link("/a/LINK.CR3");
  const Listing before = disk.listing();
  auto e = engine::rename::move_file_with(disk, "/a/IMG_1.CR3", "/a/NEW.CR3");
  ASSERT_TRUE(e);
  // The photo's own target is free here; the sidecar's target alone is enough to refuse the move.
  EXPECT_EQ(e->message, "/a/NEW.xmp already exists");
  EXPECT_FALSE(e->moved);
  e = engine::rename::move_file_with(disk, "/a/IMG_1.CR3", "/a/LINK.CR3");
  EXPECT_EQ(e->message, "/a/LINK.CR3 already exists");
  // The listing alone could not tell a refusal from a move that was undone; the empty log shows
  // that no changing call was tried.
  EXPECT_TRUE(disk.log.empty());
  EXPECT_EQ(disk.listing(), before);
  // The doubled slash makes the texts differ, but both name the same path, so this succeeds
  // without touching the disk.
  EXPECT_FALSE(engine::rename::move_file_with(disk, "/a/IMG_1.CR3", "/a//IMG_1.CR3"));  // the same path
  EXPECT_TRUE(disk.log.empty());
}

TEST(MoveFile, ACaseOnlyRenameCarriesItsSidecars) {
  FakeFs disk;
  disk.case_insensitive = true;
  disk.put("/a/IMG_1.CR3", "raw");
  disk.put("/a/IMG_1.xmp", "side");
  // The targets of both the photo and the sidecar already exist when letter case is ignored. They
  // have to be recognised as the files themselves, or the move would be refused.
  ASSERT_FALSE(engine::rename::move_file_with(disk, "/a/IMG_1.CR3", "/a/img_1.CR3"));
  EXPECT_EQ(disk.listing(), (Listing{{"/a/img_1.CR3", "raw"}, {"/a/img_1.xmp", "side"}}));
}

TEST(MoveAll, AFailedBatchIsRolledBackLastFirst) {
  FakeFs disk;
  for (auto n : {"1", "2", "3"}) disk.put(std::string("/a/IMG_") + n + ".CR3", n);
  disk.put("/b/C.CR3", "taken");
  auto e = engine::rename::move_all(disk, {{"/a/IMG_1.CR3", "/b/A.CR3"},
                                           {"/a/IMG_2.CR3", "/b/B.CR3"},
                                           {"/a/IMG_3.CR3", "/b/C.CR3"}});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->message, "/b/C.CR3 already exists");
  EXPECT_TRUE(e->stuck.empty());
  // Undoing in reverse matters when a later move takes a name that an earlier one has freed:
  // undone in forward order, the earlier file would find its old place occupied.
  EXPECT_EQ(disk.log, (std::vector<std::string>{"rename /a/IMG_1.CR3 /b/A.CR3", "rename /a/IMG_2.CR3 /b/B.CR3",
                                                "rename /b/B.CR3 /a/IMG_2.CR3", "rename /b/A.CR3 /a/IMG_1.CR3"}));
  EXPECT_EQ(disk.listing(),
            (Listing{{"/a/IMG_1.CR3", "1"}, {"/a/IMG_2.CR3", "2"}, {"/a/IMG_3.CR3", "3"}, {"/b/C.CR3", "taken"}}));
}

// One file of a batch: where it is, where it goes, and its photo's path.
struct BatchFile {
  std::string from;
  std::string to;
  // The stuck list names photos only, so a sidecar is looked up through the path of its photo; for
  // the photo itself this equals `from`.
  std::string photo;
};

// Every file of the batch is at its old or its new place; a file away from
// its old place is a stuck photo, a sidecar of one, or the source of a
// pending sidecar move; nothing else is left in any folder.
void check_outcome(FakeFs& disk, const std::vector<BatchFile>& files, const engine::rename::BatchMoveError& e,
                   const std::string& where) {
  // Built up from where each file is found and compared with the whole listing at the end, which
  // catches leftovers such as temporary names or partial copies.
  Listing want;
  auto stuck = [&](const std::string& photo) {
    return std::any_of(e.stuck.begin(), e.stuck.end(), [&](const MovePair& m) { return m.first == photo; });
  };
  for (const auto& f : files) {
    const auto content = "content of " + f.from;
    const bool at_old = disk.content(f.from) == content;
    const bool at_new = disk.content(f.to) == content;
    // Exactly one place may hold the content: neither would mean the file is lost, both that a
    // copy was left behind. The fatal assertion needs a function returning void, and it ends only
    // this helper.
    ASSERT_NE(at_old, at_new) << f.from << " " << where;
    want[at_old ? f.from : f.to] = content;
    if (at_old) continue;
    const bool pending = std::any_of(e.sidecars.begin(), e.sidecars.end(), [&](const SidecarMove& m) {
      // The direction is the way back: the pending move starts at the new place, where the file is
      // now, and ends at the old one.
      return m.from == fs::path(f.to) && m.to == fs::path(f.from);
    });
    EXPECT_TRUE(stuck(f.photo) || pending) << f.from << " stays at " << f.to << " unannounced; " << where;
    // A photo that stayed away must be named with its present path in the message; for sidecars
    // the pending moves are enough.
    if (f.from == f.photo) {
      EXPECT_NE(e.message.find(f.to), std::string::npos) << e.message;
    }
  }
  for (const auto& m : e.stuck) {
    EXPECT_TRUE(disk.content(m.second).has_value()) << "a stuck photo is at its new place; " << where;
  }
  EXPECT_EQ(disk.listing(), want) << where << "\n" << e.message;
}

TEST(MoveAll, EveryFailurePointLeavesEachFileAtItsOldOrNewPlace) {
  const std::vector<BatchFile> files{
      {"/a/IMG_1.CR3", "/b/T1.CR3", "/a/IMG_1.CR3"},         {"/a/IMG_1.xmp", "/b/T1.xmp", "/a/IMG_1.CR3"},
      {"/a/IMG_1.CR3.xmp", "/b/T1.CR3.xmp", "/a/IMG_1.CR3"}, {"/a/IMG_2.CR3", "/c/T2.CR3", "/a/IMG_2.CR3"},
      {"/a/IMG_2.CR3.xmp", "/c/T2.CR3.xmp", "/a/IMG_2.CR3"}, {"/a/IMG_3.JPG", "/b/T3.JPG", "/a/IMG_3.JPG"},
      {"/a/IMG_3.XMP", "/b/T3.XMP", "/a/IMG_3.JPG"}};
  const std::vector<MovePair> moves{{"/a/IMG_1.CR3", "/b/T1.CR3"},
                                    {"/a/IMG_2.CR3", "/c/T2.CR3"},
                                    {"/a/IMG_3.JPG", "/b/T3.JPG"}};
  auto fresh = [&] {
    FakeFs disk;
    // /c counts as a device of its own, so the second photo and its sidecar cross devices while
    // the others do not.
    disk.devices = {"/c"};
    for (const auto& f : files) disk.put(f.from, "content of " + f.from);
    return disk;
  };
  FakeFs clean = fresh();
  ASSERT_FALSE(engine::rename::move_all(clean, moves));
  // A run without failures tells how many calls there are to break: one for each of the seven
  // files.
  const std::size_t steps = clean.calls;
  ASSERT_EQ(steps, 7u);
  int failures = 0;
  for (std::size_t first = 1; first <= steps; ++first) {
    // The first failure hits the batch itself, the second whatever comes after it, such as a step
    // of the roll-back. When both are equal, or the second number is never reached, only one call
    // fails.
    for (std::size_t second = first; second <= first + 12; ++second) {
      FakeFs disk = fresh();
      disk.fail_at = {first, second};
      auto e = engine::rename::move_all(disk, moves);
      // The first failing number is never above the count of the clean run, so every combination
      // must end in an error.
      ASSERT_TRUE(e);
      check_outcome(disk, files, *e, "failing at calls " + std::to_string(first) + " and " + std::to_string(second));
      ++failures;
    }
  }
  // The loops make 7 × 13 = 91 runs; the bound guards against them silently shrinking to a few.
  EXPECT_GT(failures, 50);
}

TEST(MoveFile, APhotoThatCannotBeMovedBackLeavesPendingSidecarMoves) {
  FakeFs disk;
  disk.put("/a/IMG_1.CR3", "raw");
  disk.put("/a/IMG_1.xmp", "stem");
  disk.put("/a/IMG_1.CR3.xmp", "full");
  disk.fail_at = {2, 3};  // the first sidecar, then the photo's way back
  auto e = engine::rename::move_file_with(disk, "/a/IMG_1.CR3", "/b/N.CR3");
  ASSERT_TRUE(e);
  // The photo moved in call 1 and its way back failed in call 3, so it stays at /b while both
  // sidecars are still at /a.
  EXPECT_TRUE(e->moved);
  EXPECT_EQ(e->message,
            "rename /a/IMG_1.xmp: injected failure; /a/IMG_1.CR3 could not be moved back (injected failure): it is "
            "now /b/N.CR3");
  // The sidecar that failed and the one not yet tried are both pending, in the order of the
  // candidates: stem naming before full naming.
  ASSERT_EQ(e->sidecars.size(), 2u);
  EXPECT_EQ(e->sidecars[0].from, "/a/IMG_1.xmp");
  EXPECT_EQ(e->sidecars[0].to, "/b/N.xmp");
  EXPECT_EQ(e->sidecars[1].to, "/b/N.CR3.xmp");
  // Each pending move lists both packets, not just its own, so a retry can check that neither has
  // changed.
  ASSERT_EQ(e->sidecars[1].companions.size(), 2u);
  EXPECT_EQ(e->sidecars[1].companions[0],
            (engine::rename::RetainedPacket{"/a/IMG_1.xmp",
                                            engine::rename::PacketVersion{preview::hash::hash_bytes("stem"), 4}}));

  // Repair: the packets are unchanged, so the pending moves can finish.
  auto pending = e->sidecars;
  // False means a move rather than a copy. A refusal would be an error value, which does not
  // compare equal to false.
  EXPECT_EQ(engine::rename::validate_repair(pending[0], disk), false);
  ASSERT_EQ(engine::rename::apply_repair(disk, pending, 0), std::nullopt);
  // Index 0 again, because a finished move leaves the list and the next one takes its place. It
  // succeeds only if the first repair also updated the packet list of the second, whose first
  // packet has since gone from /a to /b.
  ASSERT_EQ(engine::rename::apply_repair(disk, pending, 0), std::nullopt);
  EXPECT_TRUE(pending.empty());
  EXPECT_EQ(disk.listing(), (Listing{{"/b/N.CR3", "raw"}, {"/b/N.xmp", "stem"}, {"/b/N.CR3.xmp", "full"}}));
}

TEST(Repair, ChangedPacketsAndTakenTargetsBlockWithTheirTexts) {
  FakeFs disk;
  disk.put("/a/IMG_1.xmp", "stem");
  // A version is the hash of the content and its length in bytes, 4 for "stem".
  const engine::rename::PacketVersion v{preview::hash::hash_bytes("stem"), 4};
  SidecarMove move{"/a/IMG_1.xmp", "/b/N.xmp", {{"/a/IMG_1.xmp", v}}, false};

  struct Case {
    // Receives both the disk and the pending move, so a case can spoil either side.
    std::function<void(FakeFs&, SidecarMove&)> change;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {[](FakeFs& d, SidecarMove&) { d.put("/a/IMG_1.xmp", "rewritten by another program"); },
            "retained XMP /a/IMG_1.xmp changed since the partial move; packet ownership must be resolved before "
            "retrying"},
           {[](FakeFs&, SidecarMove& m) { m.companions[0].version.reset(); },
            "can't verify retained XMP /a/IMG_1.xmp: its content was unreadable when the partial move was recorded"},
           {[](FakeFs&, SidecarMove& m) { m.companions.push_back({"/a/gone.xmp", m.companions[0].version}); },
            "can't verify retained XMP /a/gone.xmp: No such file or directory"},
           {[](FakeFs& d, SidecarMove&) { d.put("/b/N.xmp", "x"); },
            "/b/N.xmp already exists while repairing /a/IMG_1.xmp → /b/N.xmp"},
       }) {
    // Fresh copies for each case, so that one change cannot cause the refusal expected from the
    // next.
    FakeFs d = disk;
    SidecarMove m = move;
    c.change(d, m);
    EXPECT_EQ(engine::rename::validate_repair(m, d).error(), c.want);
    std::vector<SidecarMove> pending{m};
    // Repairing checks for itself and gives the same text, so a caller who skips validate_repair
    // is refused as well; the pending move stays in the list for another try.
    EXPECT_EQ(engine::rename::apply_repair(d, pending, 0), c.want);
    EXPECT_EQ(pending.size(), 1u);
  }
  // Another program's file in the way of a sidecar about to be written.
  FakeFs d = disk;
  d.put("/b/N.xmp", "foreign");
  std::vector<SidecarMove> pending{SidecarMove{"/a/IMG_1.xmp", "/b/M.xmp", {{"/a/IMG_1.xmp", v}}, false}};
  // /b/M.xmp selects the pending move, while /b/N.xmp holds a file that the move does not know.
  // That is enough to refuse, though the move's own target is free.
  EXPECT_EQ(engine::rename::retry_sidecars_for_paths(d, pending, {"/b/M.xmp", "/b/N.xmp"}),
            "/b/N.xmp already exists while repairing /a/IMG_1.xmp → /b/M.xmp");
  // Without the foreign path in the list the same move goes through, which also shows that the
  // refusal above changed nothing.
  EXPECT_EQ(engine::rename::retry_sidecars_for_paths(d, pending, {"/b/M.xmp"}), std::nullopt);
  EXPECT_TRUE(pending.empty());
  EXPECT_EQ(d.content("/b/M.xmp"), "stem");
}

TEST(Repair, Touches) {
  base::testing::TempDir t;
  fs::create_directories(t / "real");
  fs::create_directory_symlink(t / "real", t / "alias");
  engine::rename::RealFs real;
  // Neither path exists, so comparing files cannot help; the match comes from the equal name and
  // from both folders being the same one, reached through the link.
  EXPECT_TRUE(engine::rename::touches(t / "real/N.xmp", t / "alias/N.xmp", real));  // not there yet
  EXPECT_TRUE(engine::rename::touches(t / "real/N.xmp", t / "real//N.xmp", real));
  EXPECT_FALSE(engine::rename::touches(t / "real/N.xmp", t / "real/M.xmp", real));
  // The names are equal but the folders are not: "other" was never created, so it cannot be the
  // same folder as "real".
  EXPECT_FALSE(engine::rename::touches(t / "real/N.xmp", t / "other/N.xmp", real));
}

TEST(MoveFile, OnRealFoldersWithSharedAndUpperCaseSidecars) {
  base::testing::TempDir t;
  // Each file contains its own original name, so the reads below show which file arrived where.
  for (auto n : {"IMG_1.CR3", "IMG_1.JPG", "IMG_1.xmp", "IMG_2.NEF", "IMG_2.XMP"}) base::testing::write_file(t / n, n);
  fs::create_directories(t / "to");
  engine::rename::RealFs real;
  ASSERT_FALSE(engine::rename::move_all(real, {{(t / "IMG_1.CR3").string(), (t / "to/A.CR3").string()},
                                               {(t / "IMG_2.NEF").string(), (t / "to/B.NEF").string()}}));
  EXPECT_EQ(base::testing::read_file(t / "to/A.xmp"), "IMG_1.xmp");
  // IMG_1.JPG still needs this sidecar, so it was copied; IMG_2.XMP has no second photo and was
  // moved, as the check that it is gone shows.
  EXPECT_EQ(base::testing::read_file(t / "IMG_1.xmp"), "IMG_1.xmp");
  EXPECT_EQ(base::testing::read_file(t / "to/B.XMP"), "IMG_2.XMP");
  EXPECT_FALSE(fs::exists(t / "IMG_2.XMP"));
  // And back: the shared copy is the same as the sidecar left behind.
  ASSERT_FALSE(engine::rename::move_all(real, {{(t / "to/B.NEF").string(), (t / "IMG_2.NEF").string()},
                                               {(t / "to/A.CR3").string(), (t / "IMG_1.CR3").string()}}));
  // An empty folder shows that the copied A.xmp was removed on the way back and did not block the
  // move on meeting the original.
  EXPECT_TRUE(fs::is_empty(t / "to"));
  EXPECT_EQ(base::testing::read_file(t / "IMG_2.XMP"), "IMG_2.XMP");
}

TEST(SetFileOps, LastChangePerPhotoToTheTargets) {
  namespace ops = catalog::ops;
  auto set = [](std::uint64_t id, const char* path) {
    return catalog::Op(ops::SetFile{PhotoId{id}, "x", catalog::model::FileSource{path}});
  };
  // Photo 1 is set twice, first to /a and then to /c inside the nested batch; the rating change in
  // between sets no file.
  catalog::Op op(ops::Batch{{set(1, "/a"), catalog::Op(ops::Batch{{set(2, "/b"), set(1, "/c")}}),
                             ops::SetRating{PhotoId{3}, 2}, set(4, "/d")}});
  std::vector<catalog::Op> out;
  engine::rename::set_file_ops_to(op, {"/c", "/d", "/a"}, out);
  // For photo 1 only the last change counts, so /a gives nothing although it is a target. Photo 2
  // goes to /b, which is not one. The result follows the order in which the photos were first met.
  EXPECT_EQ(out, (std::vector<catalog::Op>{set(1, "/c"), set(4, "/d")}));
  // set_file_ops_to appends, so the earlier result has to go before the empty case is checked.
  out.clear();
  engine::rename::set_file_ops_to(op, {}, out);
  EXPECT_TRUE(out.empty());
}

}  // namespace
