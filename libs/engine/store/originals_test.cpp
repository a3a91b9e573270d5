/*
 * Checks the guard against real files, links and folders in a scratch directory, since its answers
 * depend on file identity and not on path text alone. The first test goes through a Session, so it
 * also covers building the guard from the catalog; the second fills a guard by hand to control the
 * order of adds and checks. Expected refusals name the photo whose entry must have matched.
 */
#include "engine/store/originals.hpp"

#include <gtest/gtest.h>

#include "catalog/testing.hpp"
#include "engine/session/session.hpp"
#include "preview/testing.hpp"

namespace engine::originals {
namespace {

namespace fs = std::filesystem;
using preview::testing::ScratchDir;
using preview::testing::write_file;

// Expected texts are built by the same function the guard uses, so the cases check which entry
// matched; the full wording is pinned once, as a literal, at the end of the first test.
std::string refused(std::string_view what) { return refusal(what); }

TEST(OriginalGuard, RefusesOriginalsAndSidecarsUnderEveryName) {
  ScratchDir dir;
  fs::create_directories(dir / "lib");
  fs::create_directories(dir / "out");
  const fs::path original = dir / "lib" / "IMG_1.CR3";
  write_file(original, "raw");
  write_file(dir / "lib" / "IMG_1.xmp", "x");
  write_file(dir / "lib" / "IMG_1.CR3.xmp", "x");
  write_file(dir / "lib" / "IMG_1.jpg", "j");
  // Shares the original's key but not its identity, so a guard that compared names alone would
  // wrongly refuse it.
  write_file(dir / "out" / "IMG_1.CR3", "another file");
  fs::create_directories(dir / "hard");
  fs::create_hard_link(original, dir / "hard" / "IMG_1.CR3");
  // The link's own name is not in the index; the match has to come from its resolved path.
  fs::create_symlink(original, dir / "out" / "link.CR3");

  // Canon.jpg has no sidecar yet, and Gone.NEF is missing.
  write_file(dir / "lib" / "Canon.jpg", "j");
  // A second name for lib: the folder comparison must see linked/Canon.xmp as lib/Canon.xmp.
  fs::create_directory_symlink(dir / "lib", dir / "linked");

  Session s;
  catalog::testing::must(s.catalog, catalog::ops::AddPhoto{catalog::testing::photo(1, original.string())});
  catalog::testing::must(s.catalog, catalog::ops::AddPhoto{catalog::testing::photo(2, (dir / "lib" / "Canon.jpg").string())});
  // Gone.NEF is catalogued but never written, so its case must be refused by name and folder, with
  // no file to compare.
  catalog::testing::must(s.catalog, catalog::ops::AddPhoto{catalog::testing::photo(3, (dir / "lib" / "Gone.NEF").string())});
  const std::string label = s.catalog.photo(catalog::model::PhotoId{1})->file_name;
  ASSERT_EQ(label, "IMG_1.CR3");

  struct Case {
    fs::path target;
    std::optional<std::string> answer;
  };
  for (const Case& c : {
           Case{dir / "out" / "new.jpg", std::nullopt},  // nothing there: allowed
           Case{original, refused("the original of IMG_1.CR3")},
           Case{dir / "lib" / "IMG_1.xmp", refused("the XMP sidecar of IMG_1.CR3")},
           Case{dir / "lib" / "IMG_1.CR3.xmp", refused("the XMP sidecar of IMG_1.CR3")},
           Case{dir / "lib" / "IMG_1.jpg", std::nullopt},
           Case{dir / "out" / "IMG_1.CR3", std::nullopt},  // same name, another file
           Case{dir / "hard" / "IMG_1.CR3", refused("the original of IMG_1.CR3")},
           Case{dir / "out" / "link.CR3", refused("the original of IMG_1.CR3")},
           // Names a protected file takes once it is written.
           Case{dir / "lib" / "Canon.xmp", refused("the XMP sidecar of Canon.jpg")},
           Case{dir / "lib" / "Canon.XMP", refused("the XMP sidecar of Canon.jpg")},
           // In any letter case: on a volume that ignores case it is the same
           // file, and the sidecar readers look for both extensions.
           Case{dir / "lib" / "canon.xmp", refused("the XMP sidecar of Canon.jpg")},
           Case{dir / "lib" / "CANON.Xmp", refused("the XMP sidecar of Canon.jpg")},
           Case{dir / "lib" / "canon.JPG.XMP", refused("the XMP sidecar of Canon.jpg")},
           Case{dir / "lib" / "Canon.jpg.xmp", refused("the XMP sidecar of Canon.jpg")},
           Case{dir / "linked" / "Canon.xmp", refused("the XMP sidecar of Canon.jpg")},
           Case{dir / "lib" / "Gone.NEF", refused("the original of Gone.NEF")},
           Case{dir / "out" / "Canon.xmp", std::nullopt},
           Case{dir / "lib" / "Canon-2.xmp", std::nullopt},
           Case{dir / "missing" / "Canon.xmp", std::nullopt},
       }) {
    // Each call builds a fresh guard, so no case can depend on what an earlier one cached.
    EXPECT_EQ(s.check_write_target(c.target), c.answer) << c.target;
  }
  EXPECT_EQ(refused("the original of IMG_1.CR3"),
            "the original of IMG_1.CR3 in the library: Kessimbra Veloro never writes over an original (choose "
            "another folder or file name)");
}

TEST(OriginalGuard, AnOriginalImportedThroughALinkProtectsTheFileBehindIt) {
  ScratchDir dir;
  fs::create_directories(dir / "real");
  const fs::path file = dir / "real" / "DSC_7.NEF";
  write_file(file, "raw");
  fs::create_symlink(file, dir / "imported.NEF");
  OriginalGuard guard;
  guard.add(dir / "imported.NEF", "imported.NEF");
  // The keys dsc_7.nef and imported.nef differ, so only the pass over linked entries can find this
  // match. It also fills that cache before the adds below.
  EXPECT_EQ(guard.check(file), refused("the original of imported.NEF"));
  // Two photos of one name in two folders are both protected.
  fs::create_directories(dir / "other");
  write_file(dir / "other" / "DSC_7.NEF", "raw 2");
  guard.add(file, "DSC_7.NEF");
  guard.add(dir / "other" / "DSC_7.NEF", "DSC_7.NEF");
  // Both files sit under the key dsc_7.nef. The first entry, in real, is a different file, so the
  // search has to go on to the second.
  EXPECT_EQ(guard.check(dir / "other" / "DSC_7.NEF"), refused("the original of DSC_7.NEF"));
  // Where letter case matters this target doesn't exist, and a missing original is matched by its
  // exact name, unlike a sidecar.
  EXPECT_EQ(guard.check(dir / "other" / "dsc_7.nef"), std::nullopt);  // no such file here
}

}  // namespace
}  // namespace engine::originals
