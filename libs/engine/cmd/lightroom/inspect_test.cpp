// library.inspectLightroom over catalogs in Lightroom Classic's own table
// shape, made by Python's sqlite3: photos, their file paths and keyword
// paths, collections, missing files and warnings; the catalog unchanged.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>

#include "base/testing.hpp"
#include "engine/lightroom/read.hpp"
#include "engine/session/testing.hpp"
#include "json/json.hpp"

namespace lightroom_inspect_test {
namespace {

namespace fs = std::filesystem;
using engine::testing::j;

// The maker: argv catalog, photo folder, variant.
constexpr std::string_view kMake = R"PY(
import sqlite3, sys, os, zlib, struct
cat, photos, variant = sys.argv[1], sys.argv[2], sys.argv[3]
con = sqlite3.connect(cat, isolation_level=None)
x = con.execute
x("PRAGMA page_size=4096")
x("CREATE TABLE AgLibraryRootFolder (id_local INTEGER PRIMARY KEY, id_global UNIQUE NOT NULL, absolutePath UNIQUE NOT NULL DEFAULT '', name NOT NULL DEFAULT '', relativePathFromCatalog)")
x("CREATE TABLE AgLibraryFolder (id_local INTEGER PRIMARY KEY, id_global UNIQUE NOT NULL, pathFromRoot NOT NULL DEFAULT '', rootFolder INTEGER NOT NULL DEFAULT 0, visibility INTEGER)")
x("CREATE TABLE AgLibraryFile (id_local INTEGER PRIMARY KEY, id_global UNIQUE NOT NULL, baseName NOT NULL DEFAULT '', extension NOT NULL DEFAULT '', folder INTEGER NOT NULL DEFAULT 0, idx_filename NOT NULL DEFAULT '', originalFilename NOT NULL DEFAULT '')")
x("CREATE TABLE Adobe_images (id_local INTEGER PRIMARY KEY, id_global UNIQUE NOT NULL, captureTime, colorLabels NOT NULL DEFAULT '', fileFormat NOT NULL DEFAULT 'unset', masterImage INTEGER, orientation, pick NOT NULL DEFAULT 0, rating, rootFile INTEGER NOT NULL DEFAULT 0)")
x("CREATE TABLE Adobe_imageDevelopSettings (id_local INTEGER PRIMARY KEY, image INTEGER, text)")
x("CREATE TABLE Adobe_AdditionalMetadata (id_local INTEGER PRIMARY KEY, id_global UNIQUE NOT NULL, image INTEGER NOT NULL DEFAULT 0, xmp NOT NULL DEFAULT '')")
x("CREATE TABLE AgLibraryKeyword (id_local INTEGER PRIMARY KEY, id_global UNIQUE NOT NULL, name, parent INTEGER)")
x("CREATE TABLE AgLibraryKeywordImage (id_local INTEGER PRIMARY KEY, image INTEGER NOT NULL DEFAULT 0, tag INTEGER NOT NULL DEFAULT 0)")
x("CREATE TABLE Adobe_libraryImageDevelopHistoryStep (id_local INTEGER PRIMARY KEY, id_global UNIQUE NOT NULL, image INTEGER, name, text)")
x("CREATE TABLE Adobe_libraryImageDevelopSnapshot (id_local INTEGER PRIMARY KEY, id_global UNIQUE NOT NULL, image INTEGER, name, text)")
x("CREATE TABLE AgLibraryCollection (id_local INTEGER PRIMARY KEY, creationId NOT NULL DEFAULT '', name NOT NULL DEFAULT '', parent INTEGER, systemOnly NOT NULL DEFAULT '')")
x("CREATE TABLE AgLibraryCollectionImage (id_local INTEGER PRIMARY KEY, collection INTEGER NOT NULL DEFAULT 0, image INTEGER NOT NULL DEFAULT 0, positionInCollection)")
x("CREATE TABLE AgLibraryCollectionContent (id_local INTEGER PRIMARY KEY, collection INTEGER NOT NULL DEFAULT 0, content, owningModule)")
root = photos if variant != "relocated" else "/gone/Pictures/"
x("INSERT INTO AgLibraryRootFolder VALUES (1, 'R1', ?, 'Pictures', 'photos/')", (root,))
x("INSERT INTO AgLibraryFolder VALUES (2, 'F2', '2024/', 1, NULL)")
for i, name in enumerate(["a.jpg", "b.jpg", "gone.jpg"]):
  x("INSERT INTO AgLibraryFile VALUES (?, ?, ?, 'jpg', 2, ?, ?)", (10 + i, "FI%d" % i, name[:-4], name, name))
  x("INSERT INTO Adobe_images VALUES (?, ?, '2024-05-31T10:00:00.12', ?, 'JPG', NULL, 'AB', ?, ?, ?)",
    (20 + i, "UUID-%d" % i, ["Red", "", "Blue"][i], [1, -1, 0][i], [3.9, None, 5][i], 10 + i))
x("INSERT INTO Adobe_imageDevelopSettings VALUES (1, 20, 's = { Exposure2012 = 0.5, Contrast2012 = -999999 }')")
good = b"<x:xmpmeta/>"
x("INSERT INTO Adobe_AdditionalMetadata VALUES (1, 'M1', 20, ?)", (struct.pack(">I", len(good)) + zlib.compress(good),))
x("INSERT INTO Adobe_AdditionalMetadata VALUES (2, 'M2', 21, ?)", (b"\x00\x00\x00\x09junk",))
x("INSERT INTO AgLibraryKeyword VALUES (1, 'K1', NULL, NULL)")
x("INSERT INTO AgLibraryKeyword VALUES (2, 'K2', 'a', 1)")
x("INSERT INTO AgLibraryKeyword VALUES (3, 'K3', 'b', 2)")
if variant == "cycle": x("UPDATE AgLibraryKeyword SET parent = 3 WHERE id_local = 2")
x("INSERT INTO AgLibraryKeywordImage VALUES (1, 20, 3)")
x("INSERT INTO AgLibraryKeywordImage VALUES (2, 20, 99)")
x("INSERT INTO Adobe_libraryImageDevelopHistoryStep VALUES (1, 'H1', 20, 'Import', 's = {}')")
x("INSERT INTO AgLibraryCollection VALUES (1, 'com.adobe.ag.library.collection', 'Trip', NULL, 0.0)")
x("INSERT INTO AgLibraryCollection VALUES (2, 'com.adobe.ag.library.smart_collection', 'Best', NULL, '')")
x("INSERT INTO AgLibraryCollection VALUES (3, 'com.adobe.ag.library.collection', 'quick', NULL, 1.0)")
x("INSERT INTO AgLibraryCollectionImage VALUES (1, 1, 21, 1)")
x("INSERT INTO AgLibraryCollectionImage VALUES (2, 1, 20, 2)")
if variant == "noimages": x("DROP TABLE Adobe_images")
if variant == "collectioncycle":
  x("UPDATE AgLibraryCollection SET parent = 3 WHERE id_local = 1")
  x("UPDATE AgLibraryCollection SET parent = 1 WHERE id_local = 3")
if variant == "selfcopy": x("UPDATE Adobe_images SET masterImage = 21 WHERE id_local = 21")
con.close()
)PY";

// A folder with photos and a catalog made by the script above. The variant picks the one thing
// that differs: a moved root folder, a cycle, a dropped table or a photo that is its own master;
// `plain` has none of these.
struct Catalog {
  base::testing::TempDir dir{"ov-lr-inspect"};
  fs::path cat;
  Catalog(const std::string& variant) {
    fs::create_directories(dir / "photos/2024");
    // The catalog also lists gone.jpg, which is not written here, so it is the one missing file in
    // the answers.
    for (const char* name : {"a.jpg", "b.jpg"}) base::testing::write_file(dir / "photos/2024" / name, "\xFF\xD8\xFF\xD9");
    base::testing::write_file(dir / "make.py", kMake);
    cat = dir / "Lightroom Catalog.lrcat";
    // The photo folder is passed with a slash at its end because the script stores it as a root
    // path, to which `2024/` and the file name are joined. The quotes keep the space in the
    // catalog's name from splitting the argument.
    base::testing::run("python3 '" + (dir / "make.py").string() + "' '" + cat.string() + "' '" +
                       (dir / "photos").string() + "/' " + variant);
  }
};

TEST(InspectLightroom, PhotosCollectionsMissingAndWarnings) {
  if (!base::testing::has_tool("python3")) GTEST_SKIP() << "python3 not installed";
  // In `relocated` the stored root does not exist, so the reader falls back on the path relative
  // to the catalog, `photos/`. Both variants therefore find the same files, and just the warnings
  // differ.
  for (const std::string variant : {"plain", "relocated"}) {
    Catalog c(variant);
    // The catalog is made read-only, so that an inspection that needs to write to it would show up
    // here.
    ASSERT_EQ(::chmod(c.cat.c_str(), 0444), 0);
    const std::string before = base::testing::read_file(c.cat);
    engine::Session s;
    auto r = s.execute("library.inspectLightroom", j(R"({"path":")" + c.cat.string() + R"("})"));
    ASSERT_TRUE(r) << r.error().message();
    const std::string photos = (c.dir / "photos").string();
    // Image 21 has bytes after its length that are not zlib data, which gives a warning and not a
    // refusal. The raw string ends at its first `)"`, so the text built is `image 21 (` followed
    // by the path.
    std::string warnings = R"(["image 21 ()" + photos + R"(/2024/b.jpg): invalid compressed XMP")";
    if (variant == "relocated") {
      // This text has a closing bracket right before a quote, which would end a plain raw string,
      // hence the `~` in the delimiter.
      warnings += R"(,"root folder Pictures: /gone/Pictures/ not found; using )" + photos + R"~( (relative to the catalog)")~";
    }
    // Two of the catalog's three collections count: the ordinary one and the smart one, but not
    // `quick`, which is marked systemOnly. All three photos count, the missing one included.
    EXPECT_EQ(json::to_text(*r), R"({"collections":2,"missing":[")" + photos + R"(/2024/gone.jpg"],"photos":3,"warnings":)" +
                                     warnings + "]}")
        << variant;
    EXPECT_EQ(base::testing::read_file(c.cat), before);
    // SQLite can leave these files beside a database it opens; a read that changes nothing must
    // not leave them behind.
    for (const char* side : {"-shm", "-journal", "-wal"}) EXPECT_FALSE(fs::exists(c.cat.string() + side)) << side;
  }
}

// Calls the reader directly, without the command, to see the values handed on to an import, which
// the command's answer just sums up.
TEST(InspectLightroom, TheImportModel) {
  if (!base::testing::has_tool("python3")) GTEST_SKIP() << "python3 not installed";
  Catalog c("plain");
  std::atomic<bool> cancel{false};
  std::atomic<std::uint64_t> total{0}, done{0};
  auto m = engine::lightroom_catalog::read_with_progress(c.cat.string(), cancel, total, done);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(total.load(), 14u);
  // A finished read stands at 13 of 14 here, so `done` reaching `total` cannot be taken as the
  // sign that reading is over.
  EXPECT_EQ(done.load(), 13u);
  ASSERT_EQ(m->photos.size(), 3u);
  const auto& a = m->photos[0];
  EXPECT_EQ(a.uuid, "UUID-0");
  EXPECT_EQ(a.source_id, 20);
  EXPECT_EQ(a.path, (c.dir / "photos/2024/a.jpg").string());
  // The photo is tagged with keyword 3, `b`, whose parent is `a`, whose parent is a root without a
  // name: the path is `a|b` and the root adds nothing. The second tag points to keyword 99, which
  // does not exist, and is dropped.
  EXPECT_EQ(a.keywords, std::vector<std::string>{"a|b"});
  EXPECT_EQ(a.xmp, "<x:xmpmeta/>");
  // The settings are passed on as the text stored in the catalog; the reader does not interpret
  // them or limit -999999.
  EXPECT_EQ(a.settings, "s = { Exposure2012 = 0.5, Contrast2012 = -999999 }");
  EXPECT_EQ(a.history.size(), 1u);
  // The rating is kept as stored, 3.9, and not rounded at this stage.
  EXPECT_EQ(*a.image.find("rating"), json::Value(3.9));
  // All three collections are in the model, system one included; the inspection's count of 2 is
  // taken from these later.
  EXPECT_EQ(m->collections.size(), 3u);
  EXPECT_EQ(m->members.size(), 2u);
  EXPECT_EQ(m->source, c.cat.string());

  // The flag is set before the call, so the same catalog that was just read must now end in the
  // cancel error and not in a model.
  cancel = true;
  EXPECT_EQ(engine::lightroom_catalog::read_with_progress(c.cat.string(), cancel, total, done).error(),
            "Lightroom import cancelled");
}

TEST(InspectLightroom, Refusals) {
  if (!base::testing::has_tool("python3")) GTEST_SKIP() << "python3 not installed";
  engine::Session s;
  // An unexpected success becomes a text of its own, so the comparison fails with a readable
  // message instead of asking a successful result for its error.
  auto err = [&](const std::string& params) {
    auto r = s.execute("library.inspectLightroom", j(params));
    return r ? std::string("(succeeded)") : r.error().message();
  };
  EXPECT_EQ(err("{}"), "invalid parameters for `library.inspectLightroom`: missing path");
  // What an import refuses, inspection reports: the same reading and the
  // same checks.
  const std::pair<std::string, std::string> refused[] = {
      {"cycle", "cyclic or overly deep keyword hierarchy"},
      {"noimages", "unsupported Lightroom catalog: missing Adobe_images"},
      {"collectioncycle", "cyclic or overly deep collection hierarchy"},
      {"selfcopy", "invalid virtual copy master for 21"},
  };
  // Inspection and import run on the same catalog and must give the same words, so a user who
  // inspects first is not surprised by the import. In `cycle`, keywords 2 and 3 are each other's
  // parent; in `collectioncycle`, collections 1 and 3 are.
  for (const auto& [variant, why] : refused) {
    Catalog c(variant);
    // Said for what the catalog is: no parameter of the command.
    EXPECT_EQ(err(R"({"path":")" + c.cat.string() + R"("})"), why) << variant;
    // The import goes into the session shared by all rows, which works because each one is
    // expected to be refused.
    auto imported = s.execute("library.importLightroom", j(R"({"path":")" + c.cat.string() + R"("})"));
    EXPECT_EQ(imported ? std::string("(succeeded)") : imported.error().message(), why) << variant;
  }
  // Used just for its folder; the catalog inside it is not read here. The file written next to it
  // has 4096 bytes but no SQLite header, so it is refused before any table is looked for.
  Catalog none("noimages");
  base::testing::write_file(none.dir / "not.lrcat", std::string(4096, 'x'));
  EXPECT_EQ(err(R"({"path":")" + (none.dir / "not.lrcat").string() + R"("})"),
            "invalid SQLite catalog: invalid SQLite header signature");
}

}  // namespace
}  // namespace lightroom_inspect_test
