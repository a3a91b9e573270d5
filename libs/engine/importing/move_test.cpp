// Transfers of an import (free names, verified copies, moves with their
// sidecars, finishing and taking back) and the preparation and commit that
// drive them.

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <set>

#include "base/testing_modes.hpp"
#include "catalog/safe_file.hpp"
#include "engine/importing/import.hpp"
#include "engine/importing/move.hpp"
#include "engine/importing/testing.hpp"
#include "engine/store/library.hpp"
#include "engine/store/store.hpp"
#include "engine/session/testing.hpp"

namespace import_move_test {
namespace {

namespace fs = std::filesystem;
namespace mv = engine::import_move;
using base::testing::read_file;
using base::testing::TempDir;
using base::testing::write_file;
using engine::Session;
using engine::import::ImportMode;
using engine::import::ImportOptions;
using engine::import::OnDeleted;
using engine::testing::FakeProber;
using engine::testing::P;
using engine::testing::photo_text;

std::uint64_t inode(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

using Umask = base::testing::ScopedUmask;

mode_t mode_of(const fs::path& p) { return base::testing::mode_bits(p); }

std::optional<preview::hash::Hash128> hash_of(std::string_view bytes) { return preview::hash::hash_bytes(bytes); }

TEST(ImportMove, FreeNamesAndVerifiedCopies) {
  TempDir t;
  write_file(t / "IMG_1.CR3", "raw");
  write_file(t / "noext", "n");
  write_file(t / ".hidden", "h");
  fs::create_directories(t / "d");
  write_file(t / "d/IMG_1.CR3", "x");
  write_file(t / "d/IMG_1-1.CR3", "y");
  write_file(t / "d/noext", "z");
  write_file(t / "d/.hidden", "z");
  struct Case {
    const char* source;
    const char* expect;
  };
  for (const Case& c : std::vector<Case>{{"IMG_1.CR3", "IMG_1-2.CR3"}, {"noext", "noext-1"}, {".hidden", ".hidden-1"}}) {
    auto got = mv::copy_new(t / c.source, t / "d", c.source, hash_of(read_file(t / c.source)));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->filename().string(), c.expect);
    EXPECT_EQ(read_file(*got), read_file(t / c.source));
  }
  // The copy keeps the source's modification time.
  struct stat a{}, b{};
  ::stat((t / "IMG_1.CR3").c_str(), &a);
  ::stat((t / "d/IMG_1-2.CR3").c_str(), &b);
  EXPECT_EQ(a.st_mtim.tv_sec, b.st_mtim.tv_sec);
  EXPECT_EQ(a.st_mtim.tv_nsec, b.st_mtim.tv_nsec);

  // A source that changed after it was probed: refused, nothing left.
  auto changed = mv::copy_new(t / "IMG_1.CR3", t / "e", "IMG_1.CR3", hash_of("what was probed"));
  EXPECT_EQ(changed.error(),
            "copy " + (t / "IMG_1.CR3").string() +
                ": the copy differs from the original as it was read for the import (a bad copy, or the file changed "
                "meanwhile) (nothing was imported from it; the original is untouched)");
  EXPECT_TRUE(fs::is_empty(t / "e"));
  auto gone = mv::copy_new(t / "nothing.jpg", t / "e", "x.jpg", std::nullopt);
  EXPECT_EQ(gone.error(), "copy " + (t / "nothing.jpg").string() +
                              ": No such file or directory (nothing was imported from it; the original is untouched)");
  EXPECT_TRUE(fs::is_empty(t / "e"));
}

// What an import killed half-way leaves: a copy that was finished but
// never recorded is taken as the copy by the next import (a file cut short
// under the name is not), and the hidden temporary files of copies whose
// process is gone are removed by the next copy into the folder.
TEST(ImportMove, WhatAKilledImportLeftIsTakenOrCleared) {
  TempDir t;
  fs::create_directories(t / "card");
  fs::create_directories(t / "d");
  write_file(t / "card/IMG_1.CR3", "raw one");
  write_file(t / "card/IMG_2.CR3", "raw two");
  write_file(t / "card/IMG_3.JPG", "three");
  write_file(t / "d/IMG_1.CR3", "raw one");  // finished, never recorded
  write_file(t / "d/IMG_2.CR3", "raw t");    // cut short (by an older program)
  write_file(t / "d/IMG_3.JPG", "three");    // placed by a move that never finished
  const std::string stale = catalog::safe_file::temp_name(0x3fffffffu, 1, 7);
  const std::string running =
      catalog::safe_file::temp_name(static_cast<std::uint32_t>(::getpid()),
                                    catalog::safe_file::process_start(static_cast<std::uint32_t>(::getpid())).value(), 7);
  write_file(t / "d" / stale, "raw o");
  write_file(t / "d" / running, "in progress");

  struct Case {
    const char* name;
    const char* expect;
    bool adopted;
  };
  for (const Case& c : std::vector<Case>{{"IMG_1.CR3", "IMG_1.CR3", true}, {"IMG_2.CR3", "IMG_2-1.CR3", false}}) {
    bool adopted = !c.adopted;
    auto got = mv::copy_new(t / "card" / c.name, t / "d", c.name, hash_of(read_file(t / "card" / c.name)), &adopted);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->filename().string(), c.expect);
    EXPECT_EQ(adopted, c.adopted) << c.name;
    EXPECT_EQ(read_file(*got), read_file(t / "card" / c.name));
  }
  EXPECT_FALSE(fs::exists(t / "d/IMG_1-1.CR3"));
  EXPECT_EQ(read_file(t / "d/IMG_2.CR3"), "raw t");  // never replaced
  EXPECT_FALSE(fs::exists(t / "d" / stale));
  EXPECT_TRUE(fs::exists(t / "d" / running));

  auto placed = mv::place(t / "card/IMG_3.JPG", t / "d", "IMG_3.JPG");
  ASSERT_TRUE(placed) << placed.error();
  EXPECT_EQ(placed->to, t / "d/IMG_3.JPG");
  EXPECT_TRUE(placed->adopted);
  mv::rollback(*placed);
  EXPECT_EQ(read_file(t / "d/IMG_3.JPG"), "three");  // not this move's to take back
  EXPECT_TRUE(fs::exists(t / "card/IMG_3.JPG"));
}

TEST(ImportMove, PlaceFinishAndRollback) {
  TempDir t;
  const fs::path src = t / "card";
  fs::create_directories(src);
  write_file(src / "IMG_1.CR3", "raw bytes");
  write_file(src / "IMG_1.xmp", "stem sidecar");
  write_file(src / "IMG_1.CR3.xmp", "full sidecar");
  write_file(src / "IMG_1.JPG", "the jpeg of the shot");

  // An identical sidecar at the destination is reused, not written.
  fs::create_directories(t / "dest");
  write_file(t / "dest/IMG_1.xmp", "stem sidecar");
  auto placed = mv::place(src / "IMG_1.CR3", t / "dest", "IMG_1.CR3");
  ASSERT_TRUE(placed) << placed.error();
  EXPECT_EQ(inode(placed->to), inode(src / "IMG_1.CR3"));  // a hard link on one volume
  ASSERT_EQ(placed->sidecars.size(), 2u);
  EXPECT_EQ(placed->sidecars[0].to, t / "dest/IMG_1.CR3.xmp");
  EXPECT_TRUE(placed->sidecars[0].created);
  EXPECT_EQ(placed->sidecars[1].to, t / "dest/IMG_1.xmp");
  EXPECT_FALSE(placed->sidecars[1].created);

  // Finishing keeps the stem sidecar the JPEG still shares.
  auto notes = mv::finish(*placed);
  ASSERT_TRUE(notes) << notes.error();
  EXPECT_FALSE(fs::exists(src / "IMG_1.CR3"));
  EXPECT_FALSE(fs::exists(src / "IMG_1.CR3.xmp"));
  ASSERT_EQ(notes->size(), 1u);
  EXPECT_EQ((*notes)[0], mv::Note((src / "IMG_1.xmp").string(), "also the sidecar of IMG_1.JPG: kept beside it"));

  // A different sidecar at the destination aborts the move; what was placed goes.
  write_file(src / "IMG_2.NEF", "nef");
  write_file(src / "IMG_2.xmp", "mine");
  write_file(t / "dest/IMG_2.xmp", "someone else's");
  auto refused = mv::place(src / "IMG_2.NEF", t / "dest", "IMG_2.NEF");
  EXPECT_EQ(refused.error(), "a different sidecar is already at " + (t / "dest/IMG_2.xmp").string() +
                                 " (the original is kept)");
  EXPECT_FALSE(fs::exists(t / "dest/IMG_2.NEF"));
  EXPECT_EQ(read_file(t / "dest/IMG_2.xmp"), "someone else's");

  // A placed copy changed before finishing keeps the original.
  write_file(src / "IMG_3.JPG", "three");
  auto third = mv::place(src / "IMG_3.JPG", t / "dest", "IMG_3.JPG").value();
  fs::remove(third.to);
  write_file(third.to, "other");
  EXPECT_EQ(mv::finish(third).error(), third.to.string() + " is missing or changed: the original is kept");
  EXPECT_EQ(read_file(src / "IMG_3.JPG"), "three");
  mv::rollback(third);
  EXPECT_FALSE(fs::exists(third.to));
  EXPECT_TRUE(fs::exists(src / "IMG_3.JPG"));
}

TEST(ImportMove, AcrossVolumesACheckedCopyStandsInForTheLink) {
  // /dev/shm is a memory file system on Linux: a move between it and the
  // disk cannot be a hard link.
  struct stat shm{}, disk{};
  TempDir t;
  if (::stat("/dev/shm", &shm) != 0 || ::stat(t.path().c_str(), &disk) != 0 || shm.st_dev == disk.st_dev) {
    GTEST_SKIP() << "no second volume at /dev/shm";
  }
  const fs::path memory = fs::path("/dev/shm") / ("ov-import-move-" + std::to_string(::getpid()));
  fs::create_directories(memory);
  struct Case {
    const char* name;
    fs::path from, to;
  };
  for (const Case& c : {Case{"memory to disk", memory / "card", t / "dest"}, Case{"disk to memory", t / "card", memory / "dest"}}) {
    fs::create_directories(c.from);
    write_file(c.from / "IMG_1.CR3", std::string(100'000, 'r'));
    write_file(c.from / "IMG_1.xmp", "sidecar");
    // The copy is no more readable than the original.
    ASSERT_EQ(::chmod((c.from / "IMG_1.CR3").c_str(), 0600), 0);
    ASSERT_EQ(::chmod(c.from.c_str(), 0700), 0);
    auto placed = mv::place(c.from / "IMG_1.CR3", c.to, "IMG_1.CR3");
    ASSERT_TRUE(placed) << c.name << ": " << placed.error();
    EXPECT_NE(inode(placed->to), 0u) << c.name;
    EXPECT_EQ(read_file(placed->to), std::string(100'000, 'r')) << c.name;
    EXPECT_EQ(read_file(c.to / "IMG_1.xmp"), "sidecar") << c.name;
    EXPECT_TRUE(fs::exists(c.from / "IMG_1.CR3")) << c.name;  // until the library is saved
    struct stat a{}, b{};
    ::stat((c.from / "IMG_1.CR3").c_str(), &a);
    ::stat(placed->to.c_str(), &b);
    EXPECT_NE(a.st_dev, b.st_dev) << c.name;
    EXPECT_EQ(a.st_mtim.tv_sec, b.st_mtim.tv_sec) << c.name;
    EXPECT_EQ(b.st_mode & 0777, 0600u) << c.name;
    EXPECT_EQ(mode_of(c.to), 0700u) << c.name;
    auto notes = mv::finish(*placed);
    ASSERT_TRUE(notes) << c.name << ": " << notes.error();
    EXPECT_FALSE(fs::exists(c.from / "IMG_1.CR3")) << c.name;
    EXPECT_FALSE(fs::exists(c.from / "IMG_1.xmp")) << c.name;
    EXPECT_TRUE(fs::exists(placed->to)) << c.name;
  }
  fs::remove_all(memory);
}

TEST(ImportMove, ClashKeysAndInside) {
  struct Case {
    const char* name;
    const char* key;
  };
  for (const Case& c : std::vector<Case>{{"IMG_1.CR2", "img_1"},
                                         {"IMG_1.JPG", "img_1"},
                                         {"IMG_1-3.JPG", "img_1"},
                                         {"IMG-0001-2.JPG", "img"},
                                         {"-12.jpg", "-12"},
                                         {".hidden-1", ".hidden"},
                                         {"A-B.jpg", "a-b"}}) {
    EXPECT_EQ(engine::import::clash_stem_key(c.name), c.key) << c.name;
  }
  TempDir t;
  fs::create_directories(t / "lib/Originals");
  fs::create_symlink(t / "lib", t / "alias");
  EXPECT_TRUE(mv::inside("/a/b/c.jpg", "/a/b"));
  EXPECT_FALSE(mv::inside("/a/bc/c.jpg", "/a/b"));
  EXPECT_TRUE(mv::inside(t / "alias/Originals/x.jpg", t / "lib"));
}

// ---- preparation and commit

struct Fixture {
  TempDir t;
  FakeProber prober;
  Session s;
  Fixture() {
    s.prober = prober.hook();
    s.clock = [] { return std::string("2025-03-04T05:06:07"); };
  }
  std::string put(const std::string& name, const std::string& bytes) {
    fs::create_directories((t / name).parent_path());
    write_file(t / name, bytes);
    return (t / name).string();
  }
  std::string dest() const { return (t / "dest").string(); }
};

ImportOptions copy_to(const std::string& dest, ImportMode mode = ImportMode::Copy) {
  ImportOptions o;
  o.mode = mode;
  o.destination = dest;
  return o;
}

TEST(ImportPrepare, CopiesByDayWithDuplicatesAndClashes) {
  Fixture f;
  f.put("card/IMG_1.CR2", photo_text("2024-05-31T10:00:00", "raw"));
  f.put("card/IMG_1.JPG", photo_text("2024-05-31T10:00:00", "jpeg"));
  f.put("card/IMG_2.JPG", photo_text("2024-05-31T10:00:00", "raw"));  // same bytes as IMG_1.CR2
  f.put("card/IMG_3.JPG", "no date");
  f.put("card/bad.jpg", "BAD");
  auto report = engine::import::import_with(f.s, {(f.t / "card").string()}, copy_to(f.dest())).value();
  EXPECT_EQ(report.imported.size(), 3u);
  EXPECT_EQ(report.scanned, 5u);
  ASSERT_EQ(report.duplicates.size(), 1u);
  EXPECT_EQ(report.duplicates[0].reason, "content");
  EXPECT_EQ(report.duplicates[0].existing, report.imported[0]);  // found by the commit
  ASSERT_EQ(report.failed.size(), 1u);
  EXPECT_EQ(report.failed[0].second, "not a photo");
  EXPECT_TRUE(fs::exists(f.t / "dest/2024/2024-05-31/IMG_1.CR2"));
  EXPECT_TRUE(fs::exists(f.t / "dest/2024/2024-05-31/IMG_1.JPG"));
  EXPECT_FALSE(fs::exists(f.t / "dest/2024/2024-05-31/IMG_2.JPG"));  // never copied
  EXPECT_TRUE(fs::exists(f.t / "dest/2025/2025-03-04/IMG_3.JPG"));   // dated by the import time
  EXPECT_TRUE(fs::exists(f.t / "card/IMG_1.CR2"));                   // copies leave the sources
  EXPECT_EQ(f.s.undo.back().label, "Add 3 Photos");
  const auto* raw = f.s.catalog.photo(report.imported[0]);
  EXPECT_EQ(*catalog::model::file_path(raw->source), (f.t / "dest/2024/2024-05-31/IMG_1.CR2").string());
  EXPECT_EQ(raw->kind, catalog::model::MediaKind::Raw);
  EXPECT_EQ(raw->imported, "2025-03-04T05:06:07");

  // Importing the same card again: everything is a duplicate by content.
  auto again = engine::import::import_with(f.s, {(f.t / "card").string()}, copy_to(f.dest())).value();
  EXPECT_TRUE(again.imported.empty());
  EXPECT_EQ(again.duplicates.size(), 4u);
}

// A copying import never makes a photo more readable than its original: a
// copy has the original's permission bits (masked by the umask), a folder
// made for it those of the original's folder (and its owner's own); a link
// in the folder that leads out of it is skipped, named in the report,
// unless the link itself is what the import was given.
TEST(ImportPrepare, CopiesAreNoMoreReadableThanTheirOriginals) {
  Umask mask(022);
  Fixture f;
  const fs::path card = f.t / "card";
  const auto secret = f.put("secretdir/secret.jpg", photo_text("2024-05-31T09:00:00", "secret"));
  struct Case {
    const char* name;
    mode_t mode, copied;
  };
  const Case cases[] = {{"own.jpg", 0600, 0600}, {"group.jpg", 0640, 0640}, {"shared.jpg", 0666, 0644},
                        {"readonly.jpg", 0400, 0400}};
  int minute = 0;
  for (const Case& c : cases) {
    const auto path = f.put(std::string("card/") + c.name, photo_text("2024-05-31T10:0" + std::to_string(minute++) + ":00", c.name));
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
  }
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  ASSERT_EQ(::chmod((f.t / "secretdir").c_str(), 0700), 0);
  ASSERT_EQ(::chmod(card.c_str(), 0750), 0);
  fs::create_symlink(secret, card / "link.jpg");
  auto report = engine::import::import_with(f.s, {card.string()}, copy_to(f.dest())).value();
  EXPECT_EQ(report.imported.size(), std::size(cases));
  ASSERT_EQ(report.failed.size(), 1u);
  EXPECT_EQ(report.failed[0], std::pair((card / "link.jpg").string(), "not read: a link to a file outside the folder being read (" +
                                                                          fs::canonical(secret).string() + ")"));
  const fs::path day = f.t / "dest/2024/2024-05-31";
  for (const Case& c : cases) EXPECT_EQ(mode_of(day / c.name), c.copied) << c.name;
  EXPECT_FALSE(fs::exists(day / "link.jpg"));
  EXPECT_FALSE(fs::exists(day / "secret.jpg"));
  for (const fs::path& made : {f.t / "dest", f.t / "dest/2024", day}) EXPECT_EQ(mode_of(made), 0750u) << made;

  // Given itself, the link is imported, as private as the file it leads to.
  auto named = engine::import::import_with(f.s, {(card / "link.jpg").string()}, copy_to((f.t / "named").string())).value();
  ASSERT_EQ(named.imported.size(), 1u);
  EXPECT_EQ(mode_of(f.t / "named/2024/2024-05-31/link.jpg"), 0600u);
  EXPECT_EQ(mode_of(f.t / "named/2024/2024-05-31"), 0750u);
}

TEST(ImportPrepare, MovesWithSidecarsLinksAndNotes) {
  Fixture f;
  ASSERT_TRUE(f.s.open_library((f.t / "Lib").string(), false));
  const auto raw = f.put("card/IMG_1.CR3", photo_text("2024-05-31T10:00:00", "r1"));
  f.put("card/IMG_1.xmp", "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>");
  const auto target = f.put("elsewhere/IMG_9.JPG", photo_text("2024-05-31T10:00:00", "t9"));
  fs::create_symlink(target, f.t / "card/IMG_9.JPG");
  const auto inside = f.put("Lib/Originals/old.jpg", photo_text("2024-01-01T00:00:00", "old"));
  // (A link that leads out of the card is moved only when given itself.)
  auto report = engine::import::import_with(f.s, {(f.t / "card").string(), (f.t / "card/IMG_9.JPG").string(), inside},
                                            copy_to(f.dest(), ImportMode::Move));
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->imported.size(), 3u);
  ASSERT_EQ(report->moved.size(), 1u);
  EXPECT_EQ(report->moved[0].from, raw);
  EXPECT_EQ(report->moved[0].sidecars, std::vector<std::string>{(f.t / "dest/2024/2024-05-31/IMG_1.xmp").string()});
  EXPECT_FALSE(fs::exists(raw));  // the library was saved, so the original went
  EXPECT_FALSE(fs::exists(f.t / "card/IMG_1.xmp"));
  std::vector<std::string> reasons;
  for (const auto& k : report->kept) reasons.push_back(k.reason);
  EXPECT_EQ(reasons, (std::vector<std::string>{
                         "a symbolic link: the file it points to was copied, the link and its target stay",
                         "already inside the destination or the library: added where it is"}));
  EXPECT_TRUE(fs::is_symlink(f.t / "card/IMG_9.JPG"));
  EXPECT_TRUE(fs::exists(f.t / "dest/2024/2024-05-31/IMG_9.JPG"));
  ASSERT_TRUE(f.s.close_library());
}

// A copying import copies each photo's sidecars beside its copy, as a move
// carries them: the raw the stem-named one, the JPEG of the same shot only
// its own (IMG_1.JPG.xmp), so what another program keeps in them stays once
// the card is wiped. A different file under a sidecar's name fails that
// photo, and leaves neither its copy nor its sidecars behind.
TEST(ImportPrepare, CopiesCarryTheirOwnSidecars) {
  Fixture f;
  f.put("card/IMG_1.CR2", photo_text("2024-05-31T10:00:00", "raw"));
  f.put("card/IMG_1.JPG", photo_text("2024-06-01T10:00:00", "jpeg"));  // a folder of its own
  f.put("card/IMG_1.xmp", "<x:xmpmeta xmlns:x='adobe:ns:meta/'><!-- the raw's --></x:xmpmeta>");
  f.put("card/IMG_1.JPG.xmp", "<x:xmpmeta xmlns:x='adobe:ns:meta/'><!-- the JPEG's --></x:xmpmeta>");
  f.put("card/IMG_2.JPG", photo_text("2024-05-31T11:00:00", "two"));
  f.put("card/IMG_2.xmp", "<x:xmpmeta xmlns:x='adobe:ns:meta/'><!-- two --></x:xmpmeta>");
  f.put("dest/2024/2024-05-31/IMG_2.xmp", "another file");
  auto report = engine::import::import_with(f.s, {(f.t / "card").string()}, copy_to(f.dest())).value();
  EXPECT_EQ(report.imported.size(), 2u);
  ASSERT_EQ(report.failed.size(), 1u);
  EXPECT_EQ(report.failed[0].second, "a different sidecar is already at " + (f.t / "dest/2024/2024-05-31/IMG_2.xmp").string() +
                                         " (nothing was imported from " + (f.t / "card/IMG_2.JPG").string() + ")");
  const fs::path day = f.t / "dest/2024/2024-05-31";
  EXPECT_EQ(read_file(day / "IMG_1.xmp"), read_file(f.t / "card/IMG_1.xmp"));
  const fs::path other_day = f.t / "dest/2024/2024-06-01";
  EXPECT_EQ(read_file(other_day / "IMG_1.JPG.xmp"), read_file(f.t / "card/IMG_1.JPG.xmp"));
  EXPECT_FALSE(fs::exists(other_day / "IMG_1.xmp"));  // the raw's
  EXPECT_FALSE(fs::exists(day / "IMG_2.JPG"));
  EXPECT_EQ(read_file(day / "IMG_2.xmp"), "another file");
  std::set<std::string> there;
  for (const auto& e : fs::directory_iterator(day)) there.insert(e.path().filename().string());
  EXPECT_EQ(there, (std::set<std::string>{"IMG_1.CR2", "IMG_1.xmp", "IMG_2.xmp"}));
}

// The import window's batches: a JPEG in one batch and its raw in the
// next (IMG_1.JPG sorts before IMG_1.NEF) each read their own sidecar, as
// the stem owners among all the import's files say, not the JPEG the raw's;
// without its own, the JPEG reads the raw's metadata but not its
// development.
TEST(ImportPrepare, APairSplitAcrossBatchesReadsItsOwnSidecars) {
  const auto packet = [](const char* title, double exposure) {
    return std::string("<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
                       "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description "
                       "xmlns:dc='http://purl.org/dc/elements/1.1/' xmlns:crs='http://ns.adobe.com/camera-raw-settings/1.0/' "
                       "crs:Exposure2012='") +
           std::to_string(exposure) + "'><dc:title><rdf:Alt><rdf:li xml:lang='x-default'>" + title +
           "</rdf:li></rdf:Alt></dc:title></rdf:Description></rdf:RDF></x:xmpmeta>";
  };
  for (const bool own : {true, false}) {
    SCOPED_TRACE(own ? "the JPEG has a sidecar of its own" : "only the raw's");
    Fixture f;
    f.put("card/IMG_1.JPG", photo_text("2024-05-31T10:00:00", "jpeg"));
    f.put("card/IMG_1.NEF", photo_text("2024-05-31T10:00:00", "raw"));
    f.put("card/IMG_1.xmp", packet("The raw", 1.0));
    if (own) f.put("card/IMG_1.JPG.xmp", packet("The JPEG", -1.0));
    auto job = engine::import::ImportJob::create(f.s, ImportOptions{}).value();
    const auto found = job.expand({(f.t / "card").string()});
    ASSERT_EQ(found.files.size(), 2u);
    ASSERT_TRUE(found.files[0].ends_with("IMG_1.JPG"));
    std::map<std::string, std::shared_ptr<engine::import::ReadyFile>> ready;
    for (const auto& file : found.files) {
      const std::atomic<bool> cancel{false};
      auto prepared = job.prepare_files({file}, cancel);
      for (auto& item : prepared.items) {
        if (auto* r = std::get_if<engine::import::PreparedItem::Ready>(&item.v))
          ready[fs::path(r->file->path).filename().string()] = r->file;
      }
    }
    ASSERT_EQ(ready.size(), 2u);
    ASSERT_TRUE(ready["IMG_1.NEF"]->sidecar && ready["IMG_1.JPG"]->sidecar);
    EXPECT_EQ(ready["IMG_1.NEF"]->sidecar->title, "The raw");
    EXPECT_TRUE(std::holds_alternative<json::Value>(ready["IMG_1.NEF"]->sidecar->develop));
    EXPECT_EQ(ready["IMG_1.JPG"]->sidecar->title, own ? "The JPEG" : "The raw");
    EXPECT_EQ(std::holds_alternative<json::Value>(ready["IMG_1.JPG"]->sidecar->develop), own);
  }
}

// A move's record as a run killed after the save leaves it (the originals
// back on the card as the files that were moved, the record naming them)
// is finished at the next opening only when it is whole, names this
// library and its originals are the files it recorded: a damaged record
// (garbage, 0 bytes), one without the library's id, and a hand-made entry
// naming another file with a photo's bytes leave every file where it is,
// and the session says why. Finishing such a move by comparing bytes then
// removes the originals whose bytes are the copies', and nothing else.
TEST(ImportRecordedMoves, OnlyTheLibrarysOwnRecordOfTheFilesItMovedRemovesThem) {
  enum class Record { whole, garbage, empty, unnamed, other_file };
  const struct {
    Record record;
    std::optional<std::string_view> why;
  } cases[] = {{Record::whole, std::nullopt},
               {Record::garbage, engine::import::kMovesDamaged},
               {Record::empty, engine::import::kMovesDamaged},
               {Record::unnamed, engine::import::kMovesForeign},
               {Record::other_file, engine::import::kMovesOtherFile}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.record));
    Fixture f;
    const fs::path lib = f.t / "Lib";
    const fs::path moves = lib / std::string(engine::import::kMovesFile);
    std::vector<std::string> card;
    for (int i = 1; i <= 2; ++i)
      card.push_back(f.put("card/IMG_" + std::to_string(i) + ".JPG", photo_text("2024-05-31T10:00:00", std::to_string(i))));
    std::string library_id;
    std::vector<std::string> copies;
    {
      Session s;
      s.prober = f.prober.hook();
      ASSERT_TRUE(s.open_library(lib.string(), false));
      auto report = engine::import::import_with(s, {(f.t / "card").string()}, copy_to(f.dest(), ImportMode::Move));
      ASSERT_TRUE(report) << report.error().message();
      ASSERT_EQ(report->moved.size(), 2u);
      for (const auto& m : report->moved) copies.push_back(m.to);
      library_id = engine::library::folder_library(s)->journal.library();
      ASSERT_FALSE(library_id.empty());
      ASSERT_TRUE(s.close_library());
    }
    ASSERT_FALSE(fs::exists(moves));
    // The originals back as the files that were moved (the copies are links
    // of them), and another file with the first photo's bytes.
    for (std::size_t i = 0; i < card.size(); ++i) fs::create_hard_link(copies[i], card[i]);
    const std::string other = f.put("elsewhere/IMG_1.JPG", read_file(copies[0]));
    auto entry = [](const std::string& from, const std::string& to, const fs::path& identity) {
      const auto id = mv::written_of(identity).value();
      return R"({"from":")" + from + R"(","to":")" + to + R"(","source":{"device":)" + std::to_string(id.device) +
             R"(,"inode":)" + std::to_string(id.inode) + R"(,"size":)" + std::to_string(id.size) +
             R"(},"sidecars":[]})";
    };
    std::string text;
    switch (c.record) {
      case Record::whole:
        text = R"({"library":")" + library_id + R"(","moves":[)" + entry(card[0], copies[0], card[0]) + "," +
               entry(card[1], copies[1], card[1]) + "]}";
        break;
      case Record::garbage: text = "{\"moves\":[{\"from\""; break;
      case Record::empty: break;
      case Record::unnamed:
        text = R"({"moves":[)" + entry(card[0], copies[0], card[0]) + "," + entry(card[1], copies[1], card[1]) + "]}";
        break;
      case Record::other_file:
        // Made by hand: the other file's name with the original's identity.
        text = R"({"library":")" + library_id + R"(","moves":[)" + entry(other, copies[0], card[0]) + "]}";
        break;
    }
    write_file(moves, text);
    Session s;
    s.prober = f.prober.hook();
    ASSERT_TRUE(s.open_library(lib.string(), false));
    EXPECT_EQ(s.moves_unfinished_why, c.why ? std::optional<std::string>(*c.why) : std::nullopt);
    const bool whole = c.record == Record::whole;
    for (const auto& original : card) EXPECT_EQ(fs::exists(original), !whole) << original;
    EXPECT_TRUE(fs::exists(other));
    for (const auto& copy : copies) EXPECT_TRUE(fs::exists(copy)) << copy;
    EXPECT_EQ(s.moves_finished, whole ? card : std::vector<std::string>{});
    if (whole) {
      EXPECT_FALSE(fs::exists(moves));
      continue;
    }
    EXPECT_TRUE(fs::exists(moves)) << "a record that could not be finished stays";
    if (c.record == Record::other_file) {
      EXPECT_EQ(s.moves_unfinished, (std::vector<std::pair<std::string, std::string>>{{other, copies[0]}}));
    }
    // The user finishes it by comparing bytes: an original with other
    // bytes, and a photo's own file, stay.
    fs::remove(card[1]);  // a link of the copy: another file in its place
    write_file(card[1], "changed since");
    s.moves_finished.clear();
    const auto kept = engine::import::finish_moves_by_bytes(
        s, {{card[0], copies[0]}, {card[1], copies[1]}, {copies[1], copies[0]}, {copies[0], copies[0]}});
    EXPECT_EQ(kept, (std::vector<std::string>{card[1], copies[1], copies[0]}));
    EXPECT_FALSE(fs::exists(card[0]));
    EXPECT_TRUE(fs::exists(card[1]));
    for (const auto& copy : copies) EXPECT_TRUE(fs::exists(copy)) << copy;
    EXPECT_EQ(s.moves_finished, std::vector<std::string>{card[0]});
    EXPECT_FALSE(s.moves_unfinished_why);
    EXPECT_FALSE(fs::exists(moves));
  }
}

// FailingDisk: a library on disk whose saves fail.
class FailingDisk final : public engine::library::Library {
 public:
  explicit FailingDisk(fs::path folder) : folder_(std::move(folder)) {}
  const fs::path& folder() const override { return folder_; }
  std::expected<void, engine::EngineError> persist(Session&) override {
    return std::unexpected(engine::EngineError::not_saved("the disk is full"));
  }
  std::expected<void, engine::EngineError> save_prefs(const Session&) override { return {}; }
  void set_cache_mb(std::uint32_t) override {}

 private:
  fs::path folder_;
};

TEST(ImportCommit, FailuresKeepDiskAndCatalogConsistent) {
  // A save that fails after moves: both files stay, the photo uses the copy.
  {
    Fixture f;
    f.s.library = std::make_unique<FailingDisk>(f.t / "Lib");
    const auto a = f.put("card/a.jpg", photo_text("2024-05-31T10:00:00", "a"));
    auto r = engine::import::import_with(f.s, {a}, copy_to(f.dest(), ImportMode::Move)).value();
    ASSERT_EQ(r.kept.size(), 1u);
    const auto placed = (f.t / "dest/2024/2024-05-31/a.jpg").string();
    EXPECT_EQ(r.kept[0].reason, "the library could not be saved (" +
                                    engine::EngineError::not_saved("the disk is full").message() +
                                    "): the original stays; the photo uses the copy at " + placed);
    EXPECT_TRUE(fs::exists(a));
    EXPECT_TRUE(fs::exists(placed));
    EXPECT_TRUE(r.moved.empty());
    EXPECT_EQ(*catalog::model::file_path(f.s.catalog.photo(r.imported[0])->source), placed);
  }
  // A commit that fails: moves and copies are taken back, the catalog is unchanged.
  for (auto mode : {ImportMode::Move, ImportMode::Copy}) {
    Fixture f;
    f.s.library = std::make_unique<FailingDisk>(f.t / "Lib");
    const auto a = f.put("card/a.jpg", photo_text("2024-05-31T10:00:00", "a"));
    // The next id the catalog hands out is already taken: adding fails.
    catalog::CatalogData d;
    d.photos[P(1)] = std::make_shared<catalog::model::Photo>(catalog::testing::photo(1, "/x/1.jpg"));
    d.next_photo = 1;
    f.s.catalog = catalog::Catalog(std::move(d));
    const auto before = f.s.catalog.photos().size();
    auto r = engine::import::import_with(f.s, {a}, copy_to(f.dest(), mode));
    ASSERT_FALSE(r);
    EXPECT_EQ(f.s.catalog.photos().size(), before);
    EXPECT_TRUE(fs::exists(a));
    EXPECT_FALSE(fs::exists(f.t / "dest/2024/2024-05-31/a.jpg"));
    EXPECT_TRUE(f.s.undo.empty());
  }
}

// Undo of an import made with Move puts its files (and their sidecars)
// back where they came from and takes the photos out; Redo moves them into
// the library again. A file that cannot go back (its card is not there,
// another file took its name) stays in the library and the undo's answer
// says where it is and why; Redo then finds it where the library wants it.
TEST(ImportCommit, UndoOfAMovingImportPutsTheFilesBackAndRedoMovesThemIn) {
  using engine::testing::j;
  enum class Card { there, gone, name_taken };
  for (const Card c : {Card::there, Card::gone, Card::name_taken}) {
    SCOPED_TRACE(static_cast<int>(c));
    Fixture f;
    ASSERT_TRUE(f.s.open_library((f.t / "Lib").string(), false));
    const std::string one = photo_text("2024-05-31T10:00:00", "one"), two = photo_text("2024-05-31T11:00:00", "two");
    const std::string xmp = "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>";
    const fs::path card = f.t / "card";
    f.put("card/IMG_1.JPG", one);
    f.put("card/IMG_1.xmp", xmp);
    f.put("card/IMG_2.JPG", two);
    ImportOptions o;
    o.mode = ImportMode::Move;
    auto report = engine::import::import_with(f.s, {card.string()}, o);
    ASSERT_TRUE(report) << report.error().message();
    ASSERT_EQ(report->moved.size(), 2u);
    const fs::path day = f.t / "Lib/Originals/2024/2024-05-31";
    ASSERT_TRUE(fs::exists(day / "IMG_1.JPG") && fs::exists(day / "IMG_1.xmp") && fs::exists(day / "IMG_2.JPG"));
    ASSERT_FALSE(fs::exists(card / "IMG_1.JPG"));
    if (c == Card::gone) fs::rename(card, f.t / "card-ejected");
    if (c == Card::name_taken) f.put("card/IMG_2.JPG", "another picture");

    auto undone = f.s.execute("edit.undo", j("{}"));
    ASSERT_TRUE(undone) << undone.error().message();
    EXPECT_EQ(undone->find("undone")->as_string(), "Add 2 Photos");
    EXPECT_TRUE(f.s.catalog.photos().empty());
    const json::Value* kept = undone->find("kept");
    std::string stayed;
    if (kept)
      for (const auto& k : kept->as_array()) stayed += k.find("path")->as_string() + ": " + k.find("reason")->as_string() + "\n";
    switch (c) {
      case Card::there:
        EXPECT_EQ(stayed, "");
        EXPECT_EQ(read_file(card / "IMG_1.JPG"), one);
        EXPECT_EQ(read_file(card / "IMG_1.xmp"), xmp);
        EXPECT_EQ(read_file(card / "IMG_2.JPG"), two);
        EXPECT_FALSE(fs::exists(day / "IMG_1.JPG") || fs::exists(day / "IMG_1.xmp") || fs::exists(day / "IMG_2.JPG"));
        break;
      case Card::gone:
        EXPECT_EQ(stayed, (day / "IMG_1.JPG").string() + ": the folder " + card.string() +
                              " is not there (a card or disk not connected?)\n" + (day / "IMG_2.JPG").string() +
                              ": the folder " + card.string() + " is not there (a card or disk not connected?)\n");
        EXPECT_FALSE(fs::exists(card)) << "no folder stands in for the card";
        EXPECT_TRUE(fs::exists(day / "IMG_1.JPG") && fs::exists(day / "IMG_2.JPG"));
        break;
      case Card::name_taken:
        EXPECT_EQ(stayed, (day / "IMG_2.JPG").string() + ": another file is already at " + (card / "IMG_2.JPG").string() + "\n");
        EXPECT_EQ(read_file(card / "IMG_1.JPG"), one);
        EXPECT_EQ(read_file(card / "IMG_2.JPG"), "another picture");
        EXPECT_EQ(read_file(day / "IMG_2.JPG"), two);
        EXPECT_FALSE(fs::exists(day / "IMG_1.JPG"));
        break;
    }

    // Redo: the photos come back with their files in the library.
    auto redone = f.s.execute("edit.redo", j("{}"));
    ASSERT_TRUE(redone) << redone.error().message();
    ASSERT_EQ(f.s.catalog.photos().size(), 2u);
    for (const auto& [id, photo] : f.s.catalog.photos()) {
      const std::string* path = catalog::model::file_path(photo->source);
      ASSERT_TRUE(path);
      EXPECT_EQ(fs::path(*path).parent_path(), day);
      EXPECT_TRUE(fs::exists(*path)) << *path;
    }
    EXPECT_EQ(read_file(day / "IMG_1.JPG"), one);
    EXPECT_EQ(read_file(day / "IMG_1.xmp"), xmp);
    EXPECT_FALSE(fs::exists(card / "IMG_1.JPG"));
    if (c == Card::name_taken) {
      EXPECT_EQ(read_file(card / "IMG_2.JPG"), "another picture");
    }
    // And undone again, once more back on the card.
    if (c == Card::there) {
      ASSERT_TRUE(f.s.execute("edit.undo", j("{}")));
      EXPECT_EQ(read_file(card / "IMG_1.JPG"), one);
      EXPECT_EQ(read_file(card / "IMG_2.JPG"), two);
      EXPECT_FALSE(fs::exists(day / "IMG_1.JPG"));
    }
    ASSERT_TRUE(f.s.close_library());
  }
}

TEST(ImportCommit, RecentlyDeletedChoicesAndLabels) {
  struct Case {
    OnDeleted choice;
    std::string label;
    std::size_t imported, restored, duplicates, photos;
  };
  for (const Case& c : std::vector<Case>{{OnDeleted::Restore, "Restore 1 Photo", 0, 1, 0, 2},
                                         {OnDeleted::Skip, "", 0, 0, 1, 2},
                                         {OnDeleted::Fresh, "Add 1 Photo", 1, 0, 0, 2}}) {
    Fixture f;
    const auto file = f.put("in/a.jpg", photo_text("2024-05-31T10:00:00", "a"));
    auto other = catalog::testing::photo(1, "/x/other.jpg");
    auto trashed = catalog::testing::photo(2, (f.t / "gone/a.jpg").string());  // its file is gone
    trashed.content_hash = preview::hash::hash_bytes(base::testing::read_file(file)).to_string();
    trashed.file_size = fs::file_size(file);
    trashed.deleted = true;
    catalog::testing::must(f.s.catalog, catalog::ops::AddPhoto{other});
    catalog::testing::must(f.s.catalog, catalog::ops::AddPhoto{trashed});
    ImportOptions o;
    o.on_deleted = c.choice;
    auto r = engine::import::import_with(f.s, {file}, o).value();
    EXPECT_EQ(r.imported.size(), c.imported);
    EXPECT_EQ(r.restored.size(), c.restored);
    EXPECT_EQ(r.duplicates.size(), c.duplicates);
    EXPECT_EQ(f.s.catalog.photos().size(), c.photos);
    EXPECT_EQ(f.s.undo.empty() ? "" : f.s.undo.back().label, c.label);
    if (c.choice == OnDeleted::Restore) {  // relinked to the file just found
      EXPECT_EQ(*catalog::model::file_path(f.s.catalog.photo(P(2))->source), file);
      EXPECT_FALSE(f.s.catalog.photo(P(2))->deleted);
    }
    if (c.choice == OnDeleted::Skip) {
      EXPECT_TRUE(r.duplicates[0].existing_deleted);
    }
    if (c.choice == OnDeleted::Fresh) {
      EXPECT_EQ(f.s.catalog.photo(P(2)), nullptr);
    }
  }
}

TEST(ImportCommit, DefaultsKeywordsPresetsAndAdoption) {
  using engine::import::ImportDefaults;
  ImportDefaults d;
  d.raw_preset = "raw";
  d.other_preset = "other";
  d.per_camera = true;
  d.cameras = {{"Canon EOS R5", std::nullopt}, {"Nikon Z 8", "nikon"}};
  struct Case {
    bool raw;
    const char* camera;
    std::optional<std::string> preset;
  };
  for (const Case& c : std::vector<Case>{{false, "Canon EOS R5", "other"},
                                         {true, "canon eos r5", std::nullopt},
                                         {true, "Nikon Z 8", "nikon"},
                                         {true, "Sony A1", "raw"},
                                         {true, "", "raw"}}) {
    EXPECT_EQ(engine::import::preset_for(d, c.raw, c.camera), c.preset) << c.camera;
  }

  Fixture f;
  f.s.import_defaults.copyright = "  © Ann  ";
  f.s.import_defaults.creator = "   ";
  f.s.import_defaults.other_preset = "user.warm";
  develop::presets::Preset warm;
  warm.id = "user.warm";
  warm.name = "Warm";
  warm.settings = engine::testing::j(R"({"light":{"exposure":0.5}})");
  f.s.presets.push_back(warm);
  const auto a = f.put("in/a.jpg", photo_text("2024-05-31T10:00:00", "a"));
  const auto local = f.put("in/b.jpg", photo_text("2024-05-31T10:00:00", "b"));
  auto browsed = catalog::testing::photo(1, local);
  browsed.local = true;
  catalog::testing::must(f.s.catalog, catalog::ops::AddPhoto{browsed});
  ImportOptions o;
  o.keywords = {"Travel", "travel", " ", "Dogs|Pugs"};
  auto r = engine::import::import_with(f.s, {a, local}, o).value();
  ASSERT_EQ(r.imported.size(), 2u);
  EXPECT_EQ(r.imported[0], P(1));  // the Local photo taken over
  EXPECT_FALSE(f.s.catalog.photo(P(1))->local);
  const auto* p = f.s.catalog.photo(r.imported[1]);
  EXPECT_EQ(p->meta.copyright, "© Ann");
  EXPECT_EQ(p->meta.creator, "");
  EXPECT_EQ(p->meta.keywords, (std::vector<std::string>{"Travel", "Dogs|Pugs"}));
  EXPECT_DOUBLE_EQ(p->develop->light.exposure, 0.5);
  ASSERT_TRUE(p->import_look);
  EXPECT_EQ(f.s.undo.back().label, "Add 2 Photos");
}

TEST(ImportTransfers, WorkerNamesAndAFailingDngWriter) {
  Fixture f;
  std::vector<std::string> files;
  for (int i = 0; i < 6; ++i) {
    files.push_back(f.put("card/IMG_" + std::to_string(i) + ".CR2", photo_text("2024-05-31T10:00:00", std::to_string(i))));
  }
  auto o = copy_to(f.dest());
  o.dng = true;
  auto job = engine::import::ImportJob::create(f.s, o).value();
  auto names = std::make_shared<std::set<std::string>>();
  auto m = std::make_shared<std::mutex>();
  job.dng_writer = [names, m](const std::string&, const engine::import::MayAdopt&) -> std::expected<std::string, std::string> {
    char name[32] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    std::lock_guard lock(*m);
    names->insert(name);
    return std::unexpected(std::string("no converter"));
  };
  std::atomic<bool> cancel{false};
  auto prepared = job.prepare_files(files, cancel);
  ASSERT_EQ(prepared.items.size(), 6u);
  for (const auto& item : prepared.items) {
    const auto* ready = std::get_if<engine::import::PreparedItem::Ready>(&item.v);
    ASSERT_TRUE(ready);
    EXPECT_EQ(fs::path(ready->file->path).extension(), ".CR2");  // the raw copy is kept
    EXPECT_EQ(ready->file->probe.format, "CR2");
    EXPECT_EQ(ready->file->dng_refused, "no converter");  // for the import's result to tell
  }
  if (std::thread::hardware_concurrency() > 1) {
    EXPECT_EQ(*names, std::set<std::string>{"zv-import-copy-"});
  }
  // Taking the plan back removes the copies it made.
  prepared.rollback();
  EXPECT_TRUE(fs::is_empty(f.t / "dest/2024/2024-05-31"));
  EXPECT_EQ(job.progress->done.load(), 6u);
}

}  // namespace
}  // namespace import_move_test
