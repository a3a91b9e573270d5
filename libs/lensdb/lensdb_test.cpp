/*
 * Checks parsing on small XML texts and loading on temporary folders, then on the real public
 * database where the corpus is present. The parsing tests mix usable entries with ones that must
 * be dropped or given defaults, and compare exactly what remains. The folder tests fix the order
 * of entries and failures, the size limit and the file count limit.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/testing.hpp"
#include "lensdb/lensdb.hpp"

namespace {

using lensdb::LensDb;

std::string db(const std::string& body) { return "<lensdatabase version=\"1\">" + body + "</lensdatabase>"; }

// Each case passes through the whole parser. An expected 1 marks a value that was refused and
// replaced by the default, while 0.05 and 20 show that both bounds are accepted.
TEST(LensDb, CameraEntries) {
  const struct {
    const char* crop;
    double want;
  } cases[] = {{"0.04", 1}, {"25", 1}, {"abc", 1}, {"inf", 1}, {"20", 20}, {"0.05", 0.05}, {" 1.5 ", 1.5}, {"+2", 2}};
  for (const auto& c : cases) {
    // The padded maker must come out trimmed, and the second maker must not replace the first.
    const auto parsed = LensDb::parse(db(std::string("<camera><maker> Nikon </maker><maker lang=\"ru\">N</maker>"
                                                     "<model>D850</model><mount>Nikon F</mount><cropfactor>") +
                                         c.crop + "</cropfactor></camera>"));
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->cameras.size(), 1u);
    EXPECT_EQ(parsed->cameras[0].crop_factor, c.want) << c.crop;
    EXPECT_EQ(parsed->cameras[0].maker, "Nikon");
    EXPECT_EQ(parsed->cameras[0].mount, "Nikon F");
  }
  // Respectively without a model, without a maker, and with a blank model; none of them may become
  // a camera, and the file itself still parses.
  const auto missing = LensDb::parse(db("<camera><maker>X</maker></camera><camera><model>Y</model></camera>"
                                        "<camera><maker>X</maker><model> </model></camera>"));
  EXPECT_TRUE(missing->cameras.empty());
}

// One document covers the rules of lens(): blank names, unsorted focal lengths, unknown models,
// unusable numbers and calibrations with nothing usable.
TEST(LensDb, LensEntriesAndCalibrations) {
  const auto parsed = LensDb::parse(db(R"(
    <lens>
      <maker>Canon</maker><model>Canon EF 24-70mm f/2.8L</model><model lang="en"> </model><model>EF24-70</model>
      <mount>Canon EF</mount><mount></mount><cropfactor>1</cropfactor><aspect-ratio>3:2</aspect-ratio>
      <calibration>
        <distortion model="poly3" focal="50" k1="0.01"/>
        <distortion model="poly3" focal="24" k1="-0.02"/>
        <distortion model="Poly3" focal="30" k1="1"/>
        <distortion model="ptlens" focal="35" a="0.1" b="x" c="inf"/>
        <distortion model="poly5" focal="0" k1="1"/>
        <tca model="poly3" focal="24" cr="0.001"/>
        <tca model="linear" focal="50"/>
        <vignetting model="pa" focal="24" aperture="0" k1="-0.3"/>
        <vignetting model="pa" focal="24" aperture="2.8" distance="0" k1="-0.3"/>
        <vignetting model="pa" focal="24" aperture="4" k1="-0.2" k2="0.1"/>
        <other focal="24" model="poly3"/>
      </calibration>
      <calibration cropfactor="1.6" aspect-ratio="4:3"><tca model="linear" focal="35" kr="1.001"/></calibration>
      <calibration><distortion model="unknown" focal="20"/></calibration>
    </lens>
    <lens><maker>Fish</maker><model>Fisheye 8mm</model><type>fisheye</type>
      <calibration><distortion model="poly3" focal="8" k1="0.1"/></calibration></lens>
    <lens><maker>NoModel</maker><calibration><distortion model="poly3" focal="8"/></calibration></lens>)"));
  ASSERT_TRUE(parsed) << parsed.error().message();
  // The first lens gives two profiles, since its third calibration has only an unknown model. The
  // fisheye gives one, and the lens without a model none.
  ASSERT_EQ(parsed->profiles.size(), 3u);
  const auto& p = parsed->profiles[0];
  EXPECT_EQ(p.models, (std::vector<std::string>{"Canon EF 24-70mm f/2.8L", "EF24-70"}));
  EXPECT_EQ(p.mounts, (std::vector<std::string>{"Canon EF"}));
  EXPECT_EQ(p.aspect_ratio, 1.5);
  EXPECT_TRUE(p.rectilinear);
  // Of five distortion entries, "Poly3" fails on its case and focal="0" on its range. The others
  // stand in the document as 50, 24, 35 and must come out sorted.
  ASSERT_EQ(p.distortion.size(), 3u);
  EXPECT_EQ(p.distortion[0].first, 24);
  EXPECT_EQ(p.distortion[1].first, 35);
  EXPECT_EQ(p.distortion[2].first, 50);
  // b="x" and c="inf" both fall back to 0 without losing the entry.
  EXPECT_EQ(p.distortion[1].second, (lensdb::model::Distortion{lensdb::model::PtLens{0.1, 0, 0}}));
  ASSERT_EQ(p.tca.size(), 2u);
  EXPECT_EQ(p.tca[0].second, (lensdb::model::Tca{lensdb::model::TcaPoly3{1, 1, 0.001, 0, 0, 0}}));
  EXPECT_EQ(p.tca[1].second, (lensdb::model::Tca{lensdb::model::TcaLinear{1, 1}}));
  // The point with aperture 0 is dropped; the one with distance 0 stays and gets the default of
  // 1000, checked next.
  ASSERT_EQ(p.vignetting.size(), 2u);
  EXPECT_EQ(p.vignetting[0].distance, 1000);
  EXPECT_EQ(p.vignetting[1].k2, 0.1);
  const auto& second = parsed->profiles[1];
  // This calibration's own attributes win over the lens's crop factor of 1 and ratio of 3:2, while
  // the model names are still shared.
  EXPECT_EQ(second.crop_factor, 1.6);
  EXPECT_NEAR(second.aspect_ratio, 4.0 / 3.0, 1e-15);
  EXPECT_EQ(second.models, p.models);
  EXPECT_FALSE(parsed->profiles[2].rectilinear);
}

TEST(LensDb, AspectRatios) {
  EXPECT_EQ(lensdb::aspect_of("3:2"), 1.5);
  EXPECT_EQ(lensdb::aspect_of(" 2 : 3 "), 1.5);
  EXPECT_EQ(lensdb::aspect_of("1.5"), 1.5);
  EXPECT_NEAR(*lensdb::aspect_of("4:3"), 4.0 / 3.0, 1e-15);
  // 12 lies above the upper limit of 10.
  EXPECT_FALSE(lensdb::aspect_of("12:1"));
  // 0/0 is nan, which must be refused and not passed on as a ratio.
  EXPECT_FALSE(lensdb::aspect_of("0:0"));
  EXPECT_FALSE(lensdb::aspect_of("a:2"));
  EXPECT_FALSE(lensdb::aspect_of(std::nullopt));
}

// Text that parses to a tree without a top-level lensdatabase is an error, unlike a database
// element with no entries.
TEST(LensDb, FilesWithoutADatabase) {
  for (const char* text : {"", "<other/>", "<x><lensdatabase/></x>"}) {
    const auto r = LensDb::parse(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message(), "lens database: invalid XML: no <lensdatabase> element");
  }
}

// The file names are chosen so that the sorted order, and with it the order of makers and
// failures, is known in advance.
TEST(LensDb, LoadingAFolder) {
  base::testing::TempDir dir("ov-lensdb");
  const std::string cam = db("<camera><maker>A</maker><model>One</model></camera>");
  // The upper-case extension must be accepted, while c.txt is ignored although its content is
  // valid.
  base::testing::write_file(dir / "b.XML", db("<camera><maker>B</maker><model>Two</model></camera>"));
  base::testing::write_file(dir / "a.xml", cam);
  base::testing::write_file(dir / "c.txt", cam);
  // Unclosed elements are tolerated: this file gives neither a failure nor a camera, as the camera
  // has no maker.
  base::testing::write_file(dir / "d.xml", "<lensdatabase><camera>");
  // Two invalid bytes become two U+FFFD characters in the maker, and the entry is kept.
  base::testing::write_file(dir / "e.xml", "<lensdatabase><camera><maker>\xff\xfe</maker><model>M</model></camera>");
  base::testing::write_file(dir / "f.xml", "</x>");
  // The directory passes the extension filter, so it is refused only when it is opened for
  // reading, as "not a regular file".
  std::filesystem::create_directory(dir / "g.xml");
  // Exactly 16 MiB is read; one byte more is refused unread.
  std::string big = db("<camera><maker>Big</maker><model>X</model></camera>");
  // Trailing spaces bring the file to the exact limit without changing its entries.
  big.resize(lensdb::MAX_FILE_BYTES, ' ');
  base::testing::write_file(dir / "h.xml", big);
  big.push_back(' ');
  base::testing::write_file(dir / "i.xml", big);

  const auto loaded = LensDb::load_dir(dir.path());
  ASSERT_TRUE(loaded);
  const auto& [d, failures] = *loaded;
  std::vector<std::string> makers;
  for (const auto& c : d.cameras) makers.push_back(c.maker);
  EXPECT_EQ(makers, (std::vector<std::string>{"A", "B", "\xEF\xBF\xBD\xEF\xBF\xBD", "Big"}));
  // The failures are f.xml, g.xml and i.xml, in path order.
  ASSERT_EQ(failures.size(), 3u);
  EXPECT_EQ(failures[0].first, (dir / "f.xml").string());
  EXPECT_EQ(failures[0].second.kind(), lensdb::Error::Kind::InvalidXml);
  EXPECT_EQ(failures[1].second.message(), "lens database: not a regular file");
  EXPECT_EQ(failures[2].first, (dir / "i.xml").string());
  EXPECT_EQ(failures[2].second, lensdb::Error::too_large());

  // A folder that cannot be opened fails the whole call instead of appearing in the list of
  // failures.
  const auto missing = LensDb::load_dir(dir / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "lens database: " + (dir / "none").string() + ": No such file or directory");
}

TEST(LensDb, AtMostTwoThousandFiles) {
  base::testing::TempDir dir("ov-lensdb");
  for (int i = 0; i < 2001; ++i) {
    char name[16];
    // Zero padding makes the order of paths equal to numeric order, so 2000.xml is the file cut
    // off and 1999 the last one loaded.
    std::snprintf(name, sizeof name, "%04d.xml", i);
    base::testing::write_file(dir / name, db("<camera><maker>M</maker><model>" + std::to_string(i) + "</model></camera>"));
  }
  const auto loaded = LensDb::load_dir(dir.path());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->first.cameras.size(), 2000u);
  EXPECT_EQ(loaded->first.cameras.back().model, "1999");
}

// Runs on real data, so it notices a parser change that silently drops entries the small texts do
// not contain.
TEST(LensDb, TheWholePublicDatabaseLoads) {
  const auto folder = base::testing::corpus_dir() / "lensfun" / "version_1";
  if (!std::filesystem::is_directory(folder)) {
    // In CI a missing corpus is a failure, so the test cannot quietly stop running there;
    // elsewhere it is skipped.
    if (std::getenv("CI")) FAIL() << "corpus missing: " << folder;
    GTEST_SKIP() << "no corpus at " << folder;
  }
  const auto loaded = LensDb::load_dir(folder);
  ASSERT_TRUE(loaded);
  // ADD_FAILURE does not end the test, so every file that failed is listed in one run.
  for (const auto& f : loaded->second) ADD_FAILURE() << f.first << ": " << f.second.message();
  EXPECT_EQ(loaded->first.cameras.size(), 883u);  // every camera element of this release
  EXPECT_GT(loaded->first.profiles.size(), 1100u);
  for (const auto& p : loaded->first.profiles) {
    // These are the guarantees of lens(), checked on every profile: at least one model name and at
    // least one kind of correction data.
    EXPECT_FALSE(p.models.empty());
    EXPECT_FALSE(p.distortion.empty() && p.tca.empty() && p.vignetting.empty());
  }
}

}  // namespace
