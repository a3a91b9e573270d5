// Sidecar naming: the two namings and their upper-case variants, stem keys,
// the owners of shared stems, the order in which existing sidecars are
// found, and the JSON form of the preferences.
#include "engine/sidecars/sidecar.hpp"

#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "engine/session/testing.hpp"
#include "json/read.hpp"

namespace engine {
namespace {

using catalog::model::MediaKind;
using engine::testing::P;
using sidecar::SidecarNaming;
namespace fs = std::filesystem;

// The kind is set by hand because StemOwners judges a raw by its kind and never by the extension
// in the path.
catalog::model::Photo file_photo(std::uint64_t id, const std::string& path, MediaKind kind = MediaKind::Image) {
  auto p = catalog::testing::photo(id, path);
  p.kind = kind;
  return p;
}

void add_to(catalog::Catalog& c, catalog::model::Photo p) { catalog::testing::must(c, catalog::ops::AddPhoto{std::move(p)}); }

TEST(SidecarNaming, PathsOfBothNamingsAndTheirUpperCaseVariants) {
  struct Case {
    const char* photo;
    SidecarNaming naming;
    const char* sidecar;
    const char* upper;
  };
  // Only the last dot of the file name starts an extension: "archive.tar.gz" keeps its ".tar", the
  // leading dot of ".hidden" does not count, and neither does the dot in the folder "ph.otos".
  const Case cases[] = {
      {"/photos/IMG_1.CR3", SidecarNaming::Stem, "/photos/IMG_1.xmp", "/photos/IMG_1.XMP"},
      {"/photos/IMG_1.CR3", SidecarNaming::Full, "/photos/IMG_1.CR3.xmp", "/photos/IMG_1.CR3.XMP"},
      {"/photos/IMG_1", SidecarNaming::Stem, "/photos/IMG_1.xmp", "/photos/IMG_1.XMP"},
      {"/photos/archive.tar.gz", SidecarNaming::Stem, "/photos/archive.tar.xmp", "/photos/archive.tar.XMP"},
      {"/photos/.hidden", SidecarNaming::Stem, "/photos/.hidden.xmp", "/photos/.hidden.XMP"},
      {"/ph.otos/img", SidecarNaming::Stem, "/ph.otos/img.xmp", "/ph.otos/img.XMP"},
  };
  for (const auto& c : cases) {
    auto p = sidecar::sidecar_path(c.photo, c.naming);
    EXPECT_EQ(p, fs::path(c.sidecar)) << c.photo;
    EXPECT_EQ(sidecar::upper_variant(p), fs::path(c.upper)) << c.photo;
  }
  // Lower-casing reaches the folders and the accented letters. The extension is gone from the key,
  // so .JPG and .jpeg meet, while different folders keep equal file names apart.
  EXPECT_EQ(sidecar::stem_key("/Photos/ÉTÉ/IMG_1.CR3"), "/photos/été/img_1.xmp");
  EXPECT_EQ(sidecar::stem_key("/Photos/IMG_1.JPG"), sidecar::stem_key("/photos/img_1.jpeg"));
  EXPECT_NE(sidecar::stem_key("/a/IMG_1.JPG"), sidecar::stem_key("/b/IMG_1.JPG"));
}

// Fills a catalog with groups that share a stem and checks who wins by kind, by path and by id,
// how copies and deleted photos count, and that asking for one photo gives the same answer as
// asking for all.
TEST(SidecarNaming, StemOwnersDecideSharedStems) {
  catalog::Catalog c;
  add_to(c, file_photo(1, "/photos/IMG_1.JPG"));
  add_to(c, file_photo(2, "/photos/IMG_1.CR3", MediaKind::Raw));
  add_to(c, file_photo(3, "/photos/IMG_2.JPG"));
  // The lower-cased paths first differ after "jp", where "e" sorts before "g", so photo 4 wins
  // despite its later id.
  add_to(c, file_photo(4, "/photos/img_2.jpeg"));
  add_to(c, file_photo(5, "/photos/IMG_3.DNG", MediaKind::Raw));
  add_to(c, file_photo(6, "/photos/IMG_3.CR3", MediaKind::Raw));
  add_to(c, file_photo(7, "/photos/Case.jpg"));
  // Both paths lower-case to "/photos/case.jpg" and the kinds are equal, so only the id is left to
  // decide.
  add_to(c, file_photo(8, "/photos/case.JPG"));
  add_to(c, file_photo(9, "/photos/Alone.jpg"));
  auto copy = file_photo(10, "/photos/Alone.jpg");
  // Being a copy makes it ineligible: the stem keeps one counted member and gets no owner.
  copy.copy_of = P(9);
  add_to(c, copy);
  auto copy_of_jpeg = file_photo(11, "/photos/IMG_1.JPG");
  // This copy's stem is shared by photos 1 and 2. Its own id is not the owner's, so it ends up
  // with Full.
  copy_of_jpeg.copy_of = P(1);
  add_to(c, copy_of_jpeg);
  add_to(c, file_photo(12, "/photos/IMG_4.JPG"));
  add_to(c, file_photo(13, "/photos/IMG_4.CR3", MediaKind::Raw));
  // The photo stays in the catalog, and eligible does not look at deletion, so it still counts as
  // a member.
  catalog::testing::must(c, catalog::ops::SetDeleted{P(13), true});

  std::vector<PhotoId> all;
  for (std::uint64_t i = 1; i <= 13; ++i) all.push_back(P(i));
  const auto owners = sidecar::StemOwners::among(c, all);
  struct Case {
    std::uint64_t id;
    SidecarNaming naming;
  };
  const Case cases[] = {
      {1, SidecarNaming::Full},   // the raw of the same shot owns the stem
      {2, SidecarNaming::Stem},   //
      {3, SidecarNaming::Full},   // /photos/img_2.jpeg sorts before /photos/img_2.jpg
      {4, SidecarNaming::Stem},   //
      {5, SidecarNaming::Full},   // two raws: the path that sorts first
      {6, SidecarNaming::Stem},   //
      {7, SidecarNaming::Stem},   // paths equal but for case: the older id
      {8, SidecarNaming::Full},   //
      {9, SidecarNaming::Stem},   // its own virtual copy is not counted
      {10, SidecarNaming::Stem},  // a copy alone in its stem takes the preference
      {11, SidecarNaming::Full},  // a copy never owns a shared stem
      {12, SidecarNaming::Full},  // a raw in Recently Deleted still owns its stem
      {13, SidecarNaming::Stem},
  };
  // Each photo is asked under both preferences, since Full must hold even for the photo that owns
  // its stem.
  for (const auto& k : cases) {
    EXPECT_EQ(owners.naming(*c.photo(P(k.id)), SidecarNaming::Stem), k.naming) << k.id;
    EXPECT_EQ(owners.naming(*c.photo(P(k.id)), SidecarNaming::Full), SidecarNaming::Full) << k.id;
  }
  // Only stems that are both wanted and shared are kept.
  EXPECT_EQ(sidecar::StemOwners::among(c, {P(9)}).size(), 0u);
  // The unknown id is skipped, and the stem of photos 1 and 2 is the one kept; the catalog's other
  // shared stems were not asked for.
  EXPECT_EQ(sidecar::StemOwners::among(c, {P(1), P(999)}).size(), 1u);
  // The unknown id keeps its place in the result and gets the preference.
  EXPECT_EQ(sidecar::namings_in(c, SidecarNaming::Stem, {P(1), P(2), P(999)}),
            (std::vector{SidecarNaming::Full, SidecarNaming::Stem, SidecarNaming::Stem}));
  EXPECT_EQ(sidecar::namings_in(c, SidecarNaming::Full, {P(2), P(999)}),
            (std::vector{SidecarNaming::Full, SidecarNaming::Full}));
  // One photo at a time, as the commands of one photo ask: the same owners
  // (a path without an extension shares the stem of one with it).
  add_to(c, file_photo(14, "/photos/Plain"));
  // "Plain" gets ".xmp" appended and "plain.JPG" has its extension replaced, so both keys are
  // "/photos/plain.xmp". The path without an extension is a prefix of the other, sorts first and
  // owns the stem.
  add_to(c, file_photo(15, "/photos/plain.JPG"));
  // The accented letter makes the key non-ASCII, so a call for this photo alone cannot pass over
  // paths by their beginning and has to make the key of every eligible photo.
  add_to(c, file_photo(16, "/photos/Caf\u00e9.jpg"));
  add_to(c, file_photo(17, "/photos/caf\u00e9.CR3", MediaKind::Raw));
  std::vector<PhotoId> every;
  for (std::uint64_t i = 1; i <= 17; ++i) every.push_back(P(i));
  const auto together = sidecar::StemOwners::among(c, every);
  // A call with one id may pass over paths by their beginning, while the call with all ids has
  // several keys and never does. Equal answers show that no member of a group is lost on the way.
  for (const PhotoId id : every) {
    const auto& photo = *c.photo(id);
    EXPECT_EQ(sidecar::StemOwners::among(c, {id}).naming(photo, SidecarNaming::Stem),
              together.naming(photo, SidecarNaming::Stem))
        << id.value;
  }
  EXPECT_EQ(together.naming(*c.photo(P(15)), SidecarNaming::Stem), SidecarNaming::Full);
  // Photo 17 is the raw of this pair and owns the stem.
  EXPECT_EQ(together.naming(*c.photo(P(16)), SidecarNaming::Stem), SidecarNaming::Full);
}

TEST(SidecarNaming, SessionDecidesWithItsPreference) {
  Session s;
  add_to(s.catalog, file_photo(1, "/photos/IMG_1.JPG"));
  add_to(s.catalog, file_photo(2, "/photos/IMG_1.CR3", MediaKind::Raw));
  auto demo = file_photo(3, "/photos/x.jpg");
  // A demo source has no file path, so naming returns the preference before any owner is looked
  // up.
  demo.source = catalog::model::DemoSource{4};
  add_to(s.catalog, demo);
  EXPECT_EQ(s.sidecar_naming(P(1)), SidecarNaming::Full);
  EXPECT_EQ(s.sidecar_naming(P(2)), SidecarNaming::Stem);
  EXPECT_EQ(s.sidecar_naming(P(3)), SidecarNaming::Stem);   // a demo photo: the preference
  EXPECT_EQ(s.sidecar_naming(P(77)), SidecarNaming::Stem);  // unknown: the preference
  EXPECT_EQ(s.sidecar_namings({P(1), P(2)}), (std::vector{SidecarNaming::Full, SidecarNaming::Stem}));
  // Selects the full naming: photo 2 now gets Full although it still owns its stem.
  s.xmp_naming = 1;
  EXPECT_EQ(s.sidecar_naming(P(2)), SidecarNaming::Full);
  EXPECT_EQ(s.sidecar_naming(P(3)), SidecarNaming::Full);
}

// Files are added from the last candidate towards the first, so each new one must take over from
// the one found before. This needs a file system that tells letter case apart, as IMG_1.xmp is a
// folder here and IMG_1.XMP a file.
TEST(SidecarNaming, FindSidecarTriesBothNamingsInOrder) {
  base::testing::TempDir dir;
  const fs::path photo = dir / "IMG_1.CR3";
  EXPECT_FALSE(sidecar::find_sidecar(photo, SidecarNaming::Stem));
  fs::create_directory(dir / "IMG_1.xmp");  // a folder does not count
  EXPECT_FALSE(sidecar::find_sidecar(photo, SidecarNaming::Stem));
  base::testing::write_file(dir / "IMG_1.CR3.XMP", "x");
  EXPECT_EQ(sidecar::find_sidecar(photo, SidecarNaming::Stem), dir / "IMG_1.CR3.XMP");
  base::testing::write_file(dir / "IMG_1.CR3.xmp", "x");
  EXPECT_EQ(sidecar::find_sidecar(photo, SidecarNaming::Stem), dir / "IMG_1.CR3.xmp");
  base::testing::write_file(dir / "IMG_1.XMP", "x");
  EXPECT_EQ(sidecar::find_sidecar(photo, SidecarNaming::Stem), dir / "IMG_1.XMP");
  // With Full preferred both full names are tried first, so the stem-named file just added does
  // not win.
  EXPECT_EQ(sidecar::find_sidecar(photo, SidecarNaming::Full), dir / "IMG_1.CR3.xmp");
  // The path returned is that of the link, not of its target.
  fs::create_symlink(dir / "IMG_1.CR3.xmp", dir / "IMG_2.xmp");  // links are followed
  EXPECT_EQ(sidecar::find_sidecar(dir / "IMG_2.CR3", SidecarNaming::Stem), dir / "IMG_2.xmp");
  // The candidates are names only: IMG_1.xmp is listed although it is a folder.
  EXPECT_EQ(sidecar::candidates(photo, SidecarNaming::Stem),
            (std::vector<fs::path>{dir / "IMG_1.xmp", dir / "IMG_1.XMP", dir / "IMG_1.CR3.xmp", dir / "IMG_1.CR3.XMP"}));
}

TEST(SidecarNaming, PreferencesJsonForm) {
  using sidecar::XmpPrefs;
  struct Case {
    const char* text;
    bool auto_write;
    SidecarNaming naming;
  };
  // Absent fields keep false and Stem, and an unknown key is ignored. The naming may be a plain
  // string or an object with a null value, and the whole may be an array in field order that stops
  // early.
  const Case good[] = {
      {R"({})", false, SidecarNaming::Stem},
      {R"({"autoWrite":true})", true, SidecarNaming::Stem},
      {R"({"naming":{"full":null}})", false, SidecarNaming::Full},
      {R"({"naming":"full","other":1})", false, SidecarNaming::Full},
      {R"([true])", true, SidecarNaming::Stem},
      {R"([false,"full"])", false, SidecarNaming::Full},
  };
  for (const auto& c : good) {
    auto r = json::from_text<XmpPrefs>(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().message();
    EXPECT_EQ(*r, (XmpPrefs{c.auto_write, c.naming})) << c.text;
  }
  // The names of the naming are matched with their case, a repeated key is an error instead of the
  // last one winning, and a bare number is no form of the preferences.
  EXPECT_FALSE(json::from_text<XmpPrefs>(R"({"naming":"Full"})"));
  EXPECT_FALSE(json::from_text<XmpPrefs>(R"({"autoWrite":true,"autoWrite":false})"));
  auto wrong = json::from_text<XmpPrefs>("5");
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().message().find("struct XmpPrefs"), std::string::npos) << wrong.error().message();
  // Writing uses the object form with the naming as a plain string.
  EXPECT_EQ(json::to_text(XmpPrefs{true, SidecarNaming::Full}), R"({"autoWrite":true,"naming":"full"})");
}

}  // namespace
}  // namespace engine
