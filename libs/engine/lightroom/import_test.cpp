// library.importLightroom over catalogs in Lightroom Classic's own table
// shape, made by Python's sqlite3: photos in place with their ratings,
// picks, labels, capture times, keywords and develop settings, a virtual
// copy, collections as albums, one undo step, the index and archive in the
// library's Interop folder, and a second import updating in place.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "base/testing.hpp"
#include "catalog/op.hpp"
#include "catalog/path_text.hpp"
#include "engine/importing/testing.hpp"
#include "engine/lightroom/apply.hpp"
#include "engine/lightroom/archive.hpp"
#include "engine/lightroom/job.hpp"
#include "engine/lightroom/testing.hpp"
#include "engine/session/testing.hpp"
#include "json/json.hpp"

namespace lightroom_import_test {
namespace {

namespace fs = std::filesystem;
using catalog::model::Flag;
using engine::testing::j;

// The maker: argv catalog, photo folder. Its head, Lightroom's tables,
// then the rest.
constexpr std::string_view kMake = R"PY(
import sqlite3, sys
cat, photos = sys.argv[1], sys.argv[2]
con = sqlite3.connect(cat, isolation_level=None)
x = con.execute
)PY";
constexpr std::string_view kMakeRest = R"PY(
x("CREATE TABLE Adobe_imageDevelopSettings (id_local INTEGER PRIMARY KEY, image INTEGER, text)")
x("CREATE TABLE Adobe_AdditionalMetadata (id_local INTEGER PRIMARY KEY, id_global UNIQUE NOT NULL, image INTEGER NOT NULL DEFAULT 0, xmp NOT NULL DEFAULT '')")
x("CREATE TABLE AgLibraryKeyword (id_local INTEGER PRIMARY KEY, id_global UNIQUE NOT NULL, name, parent INTEGER)")
x("CREATE TABLE AgLibraryKeywordImage (id_local INTEGER PRIMARY KEY, image INTEGER NOT NULL DEFAULT 0, tag INTEGER NOT NULL DEFAULT 0)")
x("CREATE TABLE AgLibraryCollection (id_local INTEGER PRIMARY KEY, creationId NOT NULL DEFAULT '', name NOT NULL DEFAULT '', parent INTEGER, systemOnly NOT NULL DEFAULT '')")
x("CREATE TABLE AgLibraryCollectionImage (id_local INTEGER PRIMARY KEY, collection INTEGER NOT NULL DEFAULT 0, image INTEGER NOT NULL DEFAULT 0, positionInCollection)")
x("INSERT INTO AgLibraryRootFolder VALUES (1, 'R1', ?, 'Pictures', NULL)", (photos,))
x("INSERT INTO AgLibraryFolder VALUES (2, 'F2', '2024/', 1, NULL)")
for i, name in enumerate(["a.jpg", "b.jpg", "gone.nef"]):
  x("INSERT INTO AgLibraryFile VALUES (?, ?, ?, ?, 2, ?, ?)", (10 + i, "FI%d" % i, name[:-4], name[-3:], name, name))
# id, uuid, captureTime, label, copyName, format, height, width, master, pick, rating, file
rows = [(19, "UUID-COPY", "", "Green", "Copy 1", "JPG", None, None, 20, 0, 1, 10),
        (20, "UUID-A", "2024-05-31T10:00:00.12", "Red", None, "JPG", 30, 40, None, 1, 3.9, 10),
        (21, "UUID-B", None, "", None, "JPG", 30, 40, None, -1, None, 11),
        (22, "UUID-GONE", "2023-01-01T00:00:00", "Blue", None, "nef", 4000, 6000, None, 0.5, 7, 12)]
for r in rows:
  x("INSERT INTO Adobe_images VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 'AB', ?, ?, ?)", r)
x("INSERT INTO Adobe_imageDevelopSettings VALUES (1, 20, 's = { Exposure2012 = 0.5 }')")
x("INSERT INTO Adobe_imageDevelopSettings VALUES (2, 19, 's = { Exposure2012 = -1 }')")
x("INSERT INTO Adobe_imageDevelopSettings VALUES (3, 22, 's = { Exposure2012 = 0.25, Contrast2012 = 10 }')")
x("INSERT INTO AgLibraryKeyword VALUES (1, 'K1', NULL, NULL)")
x("INSERT INTO AgLibraryKeyword VALUES (2, 'K2', 'a', 1)")
x("INSERT INTO AgLibraryKeyword VALUES (3, 'K3', 'b', 2)")
x("INSERT INTO AgLibraryKeywordImage VALUES (1, 20, 3)")
x("INSERT INTO AgLibraryCollection VALUES (1, 'com.adobe.ag.library.collection', 'Trip', NULL, 0.0)")
x("INSERT INTO AgLibraryCollection VALUES (2, 'com.adobe.ag.library.smart_collection', 'Best', NULL, '')")
x("INSERT INTO AgLibraryCollection VALUES (3, 'com.adobe.ag.library.collection', 'quick', NULL, 1.0)")
x("INSERT INTO AgLibraryCollection VALUES (4, 'com.adobe.ag.library.collection', 'Inside', 5, 0)")
x("INSERT INTO AgLibraryCollection VALUES (5, 'com.adobe.ag.library.group', 'Sets', NULL, 0)")
x("INSERT INTO AgLibraryCollectionImage VALUES (1, 1, 20, 'b')")
x("INSERT INTO AgLibraryCollectionImage VALUES (2, 1, 21, 'a')")
x("INSERT INTO AgLibraryCollectionImage VALUES (3, 1, 99, 'c')")
x("INSERT INTO AgLibraryCollectionImage VALUES (4, 4, 22, NULL)")
x("INSERT INTO AgLibraryCollectionImage VALUES (5, 5, 20, NULL)")
if len(sys.argv) > 3:
  x("INSERT INTO AgLibraryCollectionImage VALUES (6, 4, 21, 'z')")
con.close()
)PY";

struct Fixture {
  base::testing::TempDir dir{"ov-lr-import"};
  fs::path cat = dir / "Lightroom Catalog.lrcat";
  engine::Session s;
  Fixture() {
    fs::create_directories(dir / "photos/2024");
    base::testing::write_file(dir / "photos/2024/a.jpg", engine::testing::photo_text("2024-05-31T10:00:00", "a"));
    base::testing::write_file(dir / "photos/2024/b.jpg", engine::testing::photo_text("2024-05-31T11:00:00", "b"));
    base::testing::write_file(dir / "make.py", std::string(kMake) +
                                                    std::string(engine::lightroom_catalog::testing::kLightroomTables) +
                                                    std::string(kMakeRest));
    make("");
    s.prober = engine::testing::FakeProber().hook();
  }
  void make(const std::string& extra) {
    fs::remove(cat);
    base::testing::run("python3 '" + (dir / "make.py").string() + "' '" + cat.string() + "' '" + (dir / "photos").string() +
                       "/' " + extra);
  }
  engine::Result import(const std::string& more = "") {
    return s.execute("library.importLightroom", j(R"({"path":")" + cat.string() + "\"" + more + "}"));
  }
  const catalog::model::Photo* at(const std::string& name) const {
    const catalog::model::Photo* found = nullptr;
    for (const auto& [id, p] : s.catalog.photos()) {
      if (p->file_name == name && !p->copy_of) found = p.get();
    }
    return found;
  }
  const catalog::model::Album* album(const std::string& name) const {
    for (const auto& [id, a] : s.catalog.albums()) {
      if (a.name == name) return &a;
    }
    return nullptr;
  }
};

TEST(ImportLightroom, PhotosCopiesAlbumsAndUndo) {
  if (!base::testing::has_tool("python3")) GTEST_SKIP() << "python3 not installed";
  Fixture f;
  const std::string before = base::testing::read_file(f.cat);
  const std::size_t steps = f.s.undo.size();
  auto r = f.import();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(base::testing::read_file(f.cat), before);
  EXPECT_FALSE(fs::exists(f.cat.string() + "-shm"));
  EXPECT_EQ(json::to_text(*r->find("photos")), "4");
  EXPECT_EQ(json::to_text(*r->find("imported")), "2");
  EXPECT_EQ(json::to_text(*r->find("collections")), "4");
  EXPECT_EQ(json::to_text(*r->find("preservedExistingEdits")), "0");
  EXPECT_EQ(json::to_text(*r->find("missing")), "[\"" + (f.dir / "photos/2024/gone.nef").string() + "\"]");
  // A library held in memory keeps no source archive, so the smart
  // collection's rules are not kept anywhere.
  EXPECT_EQ(json::to_text(*r->find("warnings")),
            R"(["Best: smart rules not kept (no source archive); imported current membership"])");
  EXPECT_EQ(*r->find("archive"), json::Value());
  EXPECT_EQ(*r->find("source"), json::Value(f.cat.string()));

  const auto* a = f.at("a.jpg");
  const auto* b = f.at("b.jpg");
  const auto* gone = f.at("gone.nef");
  ASSERT_TRUE(a && b && gone);
  struct Row {
    const catalog::model::Photo* p;
    int rating;
    Flag flag;
    std::optional<catalog::model::ColorLabel> label;
    std::optional<std::string> captured;
  };
  using catalog::model::ColorLabel;
  for (const Row& row : {Row{a, 3, Flag::Pick, ColorLabel::Red, "2024-05-31T10:00:00.12"},
                         Row{b, 0, Flag::Reject, std::nullopt, "2024-05-31T11:00:00"},
                         Row{gone, 5, Flag::None, ColorLabel::Blue, "2023-01-01T00:00:00"}}) {
    EXPECT_EQ(row.p->rating, row.rating) << row.p->file_name;
    EXPECT_EQ(row.p->flag, row.flag) << row.p->file_name;
    EXPECT_EQ(row.p->label, row.label) << row.p->file_name;
    EXPECT_EQ(row.p->captured, row.captured) << row.p->file_name;
  }
  EXPECT_EQ(a->meta.keywords, std::vector<std::string>{"a|b"});
  EXPECT_DOUBLE_EQ(a->develop->light.exposure, 0.5);
  EXPECT_TRUE(a->edited);
  EXPECT_FALSE(b->edited);
  EXPECT_EQ(gone->kind, catalog::model::MediaKind::Raw);
  EXPECT_EQ(gone->width, 6000u);
  // A photo new to the library (its file is missing) starts from default
  // settings.
  develop::settings::DevelopSettings want;
  want.light.exposure = 0.25;
  want.light.contrast = 10;
  EXPECT_EQ(*gone->develop, want);
  EXPECT_TRUE(gone->edited);
  EXPECT_EQ(*catalog::model::file_path(gone->source), (f.dir / "photos/2024/gone.nef").string());

  // The virtual copy, first in the catalog, follows its master with its own row.
  const catalog::model::Photo* copy = nullptr;
  for (const auto& [id, p] : f.s.catalog.photos()) {
    if (p->copy_of) copy = p.get();
  }
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->copy_of, a->id);
  EXPECT_EQ(copy->copy_name, "Copy 1");
  EXPECT_GT(copy->id.value, a->id.value);
  EXPECT_EQ(copy->rating, 1);
  EXPECT_EQ(copy->label, ColorLabel::Green);
  EXPECT_EQ(copy->meta.keywords, std::vector<std::string>{"a|b"});
  EXPECT_DOUBLE_EQ(copy->develop->light.exposure, -1.0);
  EXPECT_EQ(json::to_text(*r->find("mapping")), R"({"19":)" + std::to_string(copy->id.value) + R"(,"20":)" +
                                                    std::to_string(a->id.value) + R"(,"21":)" + std::to_string(b->id.value) +
                                                    R"(,"22":)" + std::to_string(gone->id.value) + "}");

  // Collections: members by position, unknown images left out; a set is a
  // folder holding its child; a system collection is skipped.
  const auto* trip = f.album("Trip");
  const auto* sets = f.album("Sets");
  const auto* inside = f.album("Inside");
  ASSERT_TRUE(trip && sets && inside && f.album("Best"));
  EXPECT_FALSE(f.album("quick"));
  EXPECT_EQ(trip->photos, (std::vector{b->id, a->id}));
  EXPECT_TRUE(sets->folder);
  EXPECT_TRUE(sets->photos.empty());
  EXPECT_EQ(inside->parent, sets->id);
  EXPECT_EQ(inside->photos, std::vector{gone->id});

  // One undo step takes everything back.
  ASSERT_EQ(f.s.undo.size(), steps + 1);
  EXPECT_EQ(f.s.undo.back().label, "Import Lightroom Catalog");
  auto undone = f.s.execute("edit.undo", j("{}"));
  ASSERT_TRUE(undone) << undone.error().message();
  EXPECT_TRUE(f.s.catalog.photos().empty());
  EXPECT_TRUE(f.s.catalog.albums().empty());
}

// One file named by five rows, each spelling it another way: a root with
// folder "" and the same root with folder "./", a root ending "//", a root
// through a link, a root through "real/../". It is one photo at the first
// plain spelling, every row mapped onto it (the later rows' values win, as
// for any two rows of one photo; each of its collections holds it once),
// the four others named in warnings, and the summary counts two photos
// added. An import of the file under another spelling is a duplicate by
// its path; after a move of the photo nothing is missing.
constexpr std::string_view kSpellings = R"PY(
x("INSERT INTO AgLibraryRootFolder VALUES (1, 'R1', ?, 'Photos', NULL)", (photos + "/",))
x("INSERT INTO AgLibraryRootFolder VALUES (2, 'R2', ?, 'Slashes', NULL)", (photos + "//",))
x("INSERT INTO AgLibraryRootFolder VALUES (3, 'R3', ?, 'Link', NULL)", (photos + "link/",))
x("INSERT INTO AgLibraryRootFolder VALUES (4, 'R4', ?, 'Climb', NULL)", (photos + "/real/../",))
x("INSERT INTO AgLibraryFolder VALUES (1, 'F1', '', 1, NULL)")
x("INSERT INTO AgLibraryFolder VALUES (2, 'F2', './', 1, NULL)")
x("INSERT INTO AgLibraryFolder VALUES (3, 'F3', '', 2, NULL)")
x("INSERT INTO AgLibraryFolder VALUES (4, 'F4', '', 3, NULL)")
x("INSERT INTO AgLibraryFolder VALUES (5, 'F5', '', 4, NULL)")
for f in range(1, 6):
  x("INSERT INTO AgLibraryFile VALUES (?, ?, 'same', 'jpg', ?, 'same.jpg', 'same.jpg')", (10 + f, "FI%d" % f, f))
x("INSERT INTO AgLibraryFile VALUES (16, 'FI6', 'other', 'jpg', 1, 'other.jpg', 'other.jpg')")
for i in range(5):
  x("INSERT INTO Adobe_images VALUES (?, ?, NULL, '', NULL, 'JPG', NULL, NULL, NULL, 'AB', 0, ?, ?)", (20 + i, "U%d" % i, 1 + i, 11 + i))
x("INSERT INTO Adobe_images VALUES (25, 'U5', NULL, '', NULL, 'JPG', NULL, NULL, NULL, 'AB', 0, 0, 16)")
x("CREATE TABLE AgLibraryCollection (id_local INTEGER PRIMARY KEY, creationId NOT NULL DEFAULT '', name NOT NULL DEFAULT '', parent INTEGER, systemOnly NOT NULL DEFAULT '')")
x("CREATE TABLE AgLibraryCollectionImage (id_local INTEGER PRIMARY KEY, collection INTEGER NOT NULL DEFAULT 0, image INTEGER NOT NULL DEFAULT 0, positionInCollection)")
x("INSERT INTO AgLibraryCollection VALUES (1, 'com.adobe.ag.library.collection', 'A', NULL, 0)")
x("INSERT INTO AgLibraryCollection VALUES (2, 'com.adobe.ag.library.collection', 'B', NULL, 0)")
for m, (c, i) in enumerate([(1, 20), (1, 22), (1, 25), (2, 23)]):
  x("INSERT INTO AgLibraryCollectionImage VALUES (?, ?, ?, ?)", (m + 1, c, i, str(m)))
con.close()
)PY";

TEST(ImportLightroom, OneFileUnderSeveralSpellingsIsOnePhoto) {
  if (!base::testing::has_tool("python3")) GTEST_SKIP() << "python3 not installed";
  base::testing::TempDir dir("ov-lr-spellings");
  const fs::path photos = dir / "photos", cat = dir / "Spellings.lrcat";
  fs::create_directories(photos / "real");
  fs::create_directory_symlink(photos, dir / "photoslink");
  base::testing::write_file(photos / "same.jpg", engine::testing::photo_text("2024-05-31T10:00:00", "same"));
  base::testing::write_file(photos / "other.jpg", engine::testing::photo_text("2024-05-31T11:00:00", "other"));
  base::testing::write_file(dir / "make.py", std::string(kMake) +
                                                 std::string(engine::lightroom_catalog::testing::kLightroomTables) +
                                                 std::string(kSpellings));
  base::testing::run("python3 '" + (dir / "make.py").string() + "' '" + cat.string() + "' '" + photos.string() + "'");
  engine::Session s;
  s.prober = engine::testing::FakeProber().hook();
  ASSERT_TRUE(s.open_library((dir / "Lib").string(), false));
  auto r = s.execute("library.importLightroom", j(R"({"path":")" + cat.string() + "\"}"));
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(s.catalog.photos().size(), 2u);
  const catalog::model::Photo* same = nullptr;
  for (const auto& [id, p] : s.catalog.photos()) {
    if (p->file_name == "same.jpg") same = p.get();
  }
  ASSERT_TRUE(same);
  EXPECT_EQ(*catalog::model::file_path(same->source), (photos / "same.jpg").string());
  EXPECT_EQ(same->rating, 5);
  EXPECT_EQ(json::to_text(*r->find("added")), "2");
  EXPECT_EQ(json::to_text(*r->find("imported")), "2");
  EXPECT_EQ(json::to_text(*r->find("missing")), "[]");
  const json::Value* mapping = r->find("mapping");
  for (const char* row : {"20", "21", "22", "23", "24"}) EXPECT_EQ(*mapping->find(row), json::Value(same->id.value)) << row;
  const std::string first = "image 20 (" + (photos / "same.jpg").string() + ")";
  std::vector<std::string> want;
  for (const auto& [row, spelling] : std::vector<std::pair<int, std::string>>{{21, "/./same.jpg"},
                                                                               {22, "//same.jpg"},
                                                                               {23, "link/same.jpg"},
                                                                               {24, "/real/../same.jpg"}}) {
    want.push_back("image " + std::to_string(row) + " (" + photos.string() + spelling + "): the same file as " + first +
                   "; both are mapped onto one photo");
  }
  std::vector<std::string> warnings;
  for (const auto& w : r->find("warnings")->as_array()) warnings.push_back(w.as_string());
  EXPECT_EQ(warnings, want);
  for (const auto& [id, a] : s.catalog.albums()) {
    const std::size_t held = static_cast<std::size_t>(std::count(a.photos.begin(), a.photos.end(), same->id));
    EXPECT_EQ(held, 1u) << a.name;
  }

  // The ordinary import of the file under other spellings finds the photo.
  for (const std::string spelling : {"link/same.jpg", "//same.jpg", "/real/../same.jpg"}) {
    auto again = s.execute("library.import", j(R"({"mode":"add","paths":[")" + photos.string() + spelling + "\"]}"));
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(json::to_text(*again->find("imported")), "[]") << spelling;
    const auto& dups = again->find("duplicates")->as_array();
    ASSERT_EQ(dups.size(), 1u) << spelling;
    EXPECT_EQ(*dups[0].find("existing"), json::Value(same->id.value)) << spelling;
    EXPECT_EQ(*dups[0].find("reason"), json::Value("path")) << spelling;
  }
  EXPECT_EQ(s.catalog.photos().size(), 2u);

  // Moved, the photo is found where it went: nothing is missing.
  fs::create_directories(dir / "moved");
  auto moved = s.execute("photo.moveToFolder",
                         j(R"({"folder":")" + (dir / "moved").string() + R"(","ids":[)" + std::to_string(same->id.value) + "]}"));
  ASSERT_TRUE(moved) << moved.error().message();
  for (const auto& [id, p] : s.catalog.photos()) {
    EXPECT_TRUE(fs::is_regular_file(*catalog::model::file_path(p->source))) << *catalog::model::file_path(p->source);
  }
}

// Rows naming one file as another case spells it, and a name in another
// Unicode form: argv catalog, root, the name each of the first three rows
// gives it (folder and file), the fourth row's file name.
constexpr std::string_view kForms = R"PY(
forms = sys.argv[3:6]
x("INSERT INTO AgLibraryRootFolder VALUES (1, 'R1', ?, 'Volume', NULL)", (photos + "/",))
for k, form in enumerate(forms):
  folder, name = form.split("/")
  x("INSERT INTO AgLibraryFolder VALUES (?, ?, ?, 1, NULL)", (k + 1, "F%d" % k, folder + "/"))
  x("INSERT INTO AgLibraryFile VALUES (?, ?, ?, ?, ?, ?, ?)", (10 + k, "FI%d" % k, name[:-4], name[-3:], k + 1, name, name))
  x("INSERT INTO Adobe_images VALUES (?, ?, NULL, '', NULL, 'JPG', NULL, NULL, NULL, 'AB', 0, ?, ?)", (20 + k, "U%d" % k, k + 1, 10 + k))
if len(sys.argv) > 6:
  name = sys.argv[6]
  x("INSERT INTO AgLibraryFile VALUES (13, 'FI3', ?, 'jpg', 1, ?, ?)", (name[:-4], name, name))
  x("INSERT INTO Adobe_images VALUES (23, 'U3', NULL, '', NULL, 'JPG', NULL, NULL, NULL, 'AB', 0, 4, 13)")
con.close()
)PY";

// forms_catalog: the catalog of kForms at `cat`.
void forms_catalog(const fs::path& dir, const fs::path& cat, const fs::path& root, const std::string& forms) {
  base::testing::write_file(dir / "forms.py", std::string(kMake) +
                                                  std::string(engine::lightroom_catalog::testing::kLightroomTables) +
                                                  std::string(kForms));
  base::testing::run("python3 '" + (dir / "forms.py").string() + "' '" + cat.string() + "' '" + root.string() + "' " + forms);
}

// A catalog from Windows or macOS naming one file as Photos/Same.jpg,
// photos/same.jpg and PHOTOS/SAME.JPG, on a volume that takes every case
// for one name (a FAT card, mounted through FUSE): one photo at the first
// spelling, each further row named in a warning, nothing missing; moved,
// the photo strands nothing.
TEST(ImportLightroom, OneFileInEveryCaseOfAVolumeThatFoldsItIsOnePhoto) {
  if (!base::testing::has_tool("python3")) GTEST_SKIP() << "python3 not installed";
  if (!base::testing::has_tool("fusefat") || !base::testing::has_tool("mkfs.vfat") || !fs::exists("/dev/fuse"))
    GTEST_SKIP() << "no FAT volume to mount (fusefat and dosfstools; bash scripts/peers.sh installs them)";
  base::testing::TempDir dir("ov-lr-case");
  const fs::path image = dir / "card.img", volume = dir / "card";
  fs::create_directories(volume);
  base::testing::run("truncate -s 8M '" + image.string() + "' && mkfs.vfat '" + image.string() + "' >/dev/null");
  base::testing::run("fusefat -o rw+ '" + image.string() + "' '" + volume.string() + "' >/dev/null 2>&1");
  struct Unmount {
    fs::path at;
    ~Unmount() { base::testing::run("fusermount -u '" + at.string() + "' 2>/dev/null || umount '" + at.string() + "'"); }
  } unmount{volume};
  std::error_code ec;
  fs::create_directories(volume / "Photos", ec);
  if (ec || !fs::is_directory(volume / "PHOTOS")) GTEST_SKIP() << "the FAT volume did not mount here";
  base::testing::write_file(volume / "Photos/Same.jpg", engine::testing::photo_text("2024-05-31T10:00:00", "same"));
  const fs::path cat = dir / "Forms.lrcat";
  forms_catalog(dir.path(), cat, volume, "Photos/Same.jpg photos/same.jpg PHOTOS/SAME.JPG");
  engine::Session s;
  s.prober = engine::testing::FakeProber().hook();
  ASSERT_TRUE(s.open_library((dir / "Lib").string(), false));
  auto r = s.execute("library.importLightroom", j(R"({"path":")" + cat.string() + "\"}"));
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(s.catalog.photos().size(), 1u) << json::to_text(*r);
  const catalog::model::Photo& same = *s.catalog.photos().begin()->second;
  EXPECT_EQ(*catalog::model::file_path(same.source), (volume / "Photos/Same.jpg").string());
  EXPECT_EQ(json::to_text(*r->find("missing")), "[]");
  const auto& warnings = r->find("warnings")->as_array();
  ASSERT_EQ(warnings.size(), 2u) << json::to_text(*r);
  for (const auto& [row, spelling] : {std::pair{21, "photos/same.jpg"}, std::pair{22, "PHOTOS/SAME.JPG"}}) {
    EXPECT_EQ(warnings[row - 21].as_string(), "image " + std::to_string(row) + " (" + (volume / spelling).string() +
                                                  "): the same file as image 20 (" + (volume / "Photos/Same.jpg").string() +
                                                  "); both are mapped onto one photo");
  }
  // A file gone from the card, named in two cases: one missing photo at
  // its first spelling, the other row named in a warning (it was two
  // missing photos).
  base::testing::TempDir other("ov-lr-case-gone");
  const fs::path gone = other / "Gone.lrcat";
  forms_catalog(other.path(), gone, volume, "Photos/Gone.jpg photos/GONE.JPG");
  engine::Session t;
  t.prober = engine::testing::FakeProber().hook();
  ASSERT_TRUE(t.open_library((other / "Lib").string(), false));
  auto g = t.execute("library.importLightroom", j(R"({"path":")" + gone.string() + "\"}"));
  ASSERT_TRUE(g) << g.error().message();
  EXPECT_EQ(t.catalog.photos().size(), 1u) << json::to_text(*g);
  EXPECT_EQ(g->find("missing")->as_array().size(), 1u) << json::to_text(*g);
  const auto& told = g->find("warnings")->as_array();
  ASSERT_EQ(told.size(), 1u) << json::to_text(*g);
  EXPECT_EQ(told[0].as_string(), "image 21 (" + (volume / "photos/GONE.JPG").string() + "): the same file as image 20 (" +
                                     (volume / "Photos/Gone.jpg").string() + "); both are mapped onto one photo");
}

// A row naming café.jpg with its é decomposed (NFD, as macOS writes it)
// beside the file named with é composed (NFC): the photo is that file,
// with a warning, not a photo missing beside it.
TEST(ImportLightroom, ANameInAnotherUnicodeFormFindsItsFile) {
  if (!base::testing::has_tool("python3")) GTEST_SKIP() << "python3 not installed";
  base::testing::TempDir dir("ov-lr-nfd");
  const fs::path photos = dir / "photos";
  fs::create_directories(photos / "a");
  const std::string composed = "caf\xc3\xa9.jpg", decomposed = "cafe\xcc\x81.jpg";
  base::testing::write_file(photos / "a" / composed, engine::testing::photo_text("2024-05-31T10:00:00", "cafe"));
  for (const std::string name : {"b.jpg", "c.jpg"})
    base::testing::write_file(photos / "a" / name, engine::testing::photo_text("2024-05-31T11:00:00", name));
  const fs::path cat = dir / "Forms.lrcat";
  forms_catalog(dir.path(), cat, photos, "a/" + decomposed + " a/b.jpg a/c.jpg");
  engine::Session s;
  s.prober = engine::testing::FakeProber().hook();
  ASSERT_TRUE(s.open_library((dir / "Lib").string(), false));
  auto r = s.execute("library.importLightroom", j(R"({"path":")" + cat.string() + "\"}"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(json::to_text(*r->find("missing")), "[]");
  EXPECT_EQ(s.catalog.photos().size(), 3u);
  std::set<std::string> files;
  for (const auto& [id, p] : s.catalog.photos()) files.insert(*catalog::model::file_path(p->source));
  EXPECT_TRUE(files.contains((photos / "a" / composed).string())) << json::to_text(*r);
  const auto& warnings = r->find("warnings")->as_array();
  ASSERT_EQ(warnings.size(), 1u) << json::to_text(*r);
  EXPECT_EQ(warnings[0].as_string(), "image 20 (" + (photos / "a" / decomposed).string() + "): its file is named " +
                                         (photos / "a" / composed).string() +
                                         " (the same name in another Unicode form) (U+0065 U+0301 where the other has U+00E9)");
  // Rows naming the file in both forms are one photo; the warning, whose
  // two paths print the same, tells them apart by their code points.
  const fs::path both = dir / "Both.lrcat";
  forms_catalog(dir.path(), both, photos, "a/" + composed + " a/" + decomposed + " a/b.jpg");
  engine::Session t;
  t.prober = engine::testing::FakeProber().hook();
  ASSERT_TRUE(t.open_library((dir / "Lib2").string(), false));
  auto b = t.execute("library.importLightroom", j(R"({"path":")" + both.string() + "\"}"));
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(t.catalog.photos().size(), 2u) << json::to_text(*b);
  const auto& told = b->find("warnings")->as_array();
  ASSERT_EQ(told.size(), 1u) << json::to_text(*b);
  EXPECT_EQ(told[0].as_string(), "image 21 (" + (photos / "a" / decomposed).string() + "): the same file as image 20 (" +
                                     (photos / "a" / composed).string() +
                                     ") (U+0065 U+0301 where the other has U+00E9); both are mapped onto one photo");
}

// A catalog of more images than a batch files: each batch committed as it
// is mapped, the library written after each, the whole import one undo
// step (undone and redone whole), and what the library holds on disk.
// many_images: a catalog of `n` images whose files are missing, at `cat`.
void many_images(const fs::path& dir, const fs::path& cat, int n = 2500) {
  base::testing::write_file(dir / "make.py", std::string(kMake) +
                                                 std::string(engine::lightroom_catalog::testing::kLightroomTables) + R"PY(
x("BEGIN")
x("INSERT INTO AgLibraryRootFolder VALUES (1, 'R1', ?, 'Gone', NULL)", (photos + "/",))
x("INSERT INTO AgLibraryFolder VALUES (1, 'F1', '', 1, NULL)")
for i in range(int(sys.argv[3])):
  x("INSERT INTO AgLibraryFile VALUES (?, ?, 'p', 'jpg', 1, ?, ?)", (i + 1, "FI%d" % i, "p%04d.jpg" % i, "p%04d.jpg" % i))
  x("INSERT INTO Adobe_images VALUES (?, ?, NULL, '', NULL, 'JPG', NULL, NULL, NULL, 'AB', 0, ?, ?)", (i + 1, "U%d" % i, i % 6, i + 1))
x("COMMIT")
con.close()
)PY");
  base::testing::run("python3 '" + (dir / "make.py").string() + "' '" + cat.string() + "' '" + (dir / "gone").string() +
                     "' " + std::to_string(n));
}

TEST(ImportLightroom, ManyImagesFiledInBatchesAsOneUndoStep) {
  if (!base::testing::has_tool("python3")) GTEST_SKIP() << "python3 not installed";
  base::testing::TempDir dir("ov-lr-batches");
  const fs::path cat = dir / "Many.lrcat";
  many_images(dir.path(), cat);
  engine::Session s;
  ASSERT_TRUE(s.open_library((dir / "Lib").string(), false));
  const std::size_t steps = s.undo.size();
  auto r = s.execute("library.importLightroom", j(R"({"path":")" + cat.string() + "\"}"));
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_GT(2500u, engine::lightroom_catalog::kBatchImages * 2);
  EXPECT_EQ(json::to_text(*r->find("added")), "2500");
  EXPECT_EQ(s.catalog.photos().size(), 2500u);
  ASSERT_EQ(s.undo.size(), steps + 1);
  EXPECT_EQ(s.undo.back().label, "Import Lightroom Catalog");
  EXPECT_FALSE(s.write_behind);
  EXPECT_FALSE(s.compaction_held);
  ASSERT_TRUE(s.execute("edit.undo", j("{}")));
  EXPECT_TRUE(s.catalog.photos().empty());
  ASSERT_TRUE(s.execute("edit.redo", j("{}")));
  EXPECT_EQ(s.catalog.photos().size(), 2500u);
  s = engine::Session();
  engine::Session reopened;
  ASSERT_TRUE(reopened.open_library((dir / "Lib").string(), false));
  EXPECT_EQ(reopened.catalog.photos().size(), 2500u);
}

// A library whose disk fills while a Lightroom import files its photos:
// the import stops at the first batch the library could not write, saying
// why and how far it got, instead of filing the rest into memory; and the
// next opening (the disk still full meanwhile) names the import that did
// not finish, with the photos of it the library holds, once.
TEST(ImportLightroom, ADiskThatFillsStopsTheImportAndTheNextOpeningNamesIt) {
  if (!base::testing::has_tool("python3")) GTEST_SKIP() << "python3 not installed";
  base::testing::TempDir dir("ov-lr-full");
  const fs::path cat = dir / "Many.lrcat";
  many_images(dir.path(), cat, 5000);
  {
    engine::Session s;
    ASSERT_TRUE(s.open_library((dir / "Lib").string(), false));
    // The disk fills once the log holds the first batch (until the library
    // is closed).
    engine::lightroom_catalog::testing::DiskFills full;
    auto r = s.execute("library.importLightroom", j(R"({"path":")" + cat.string() + "\"}"));
    ASSERT_FALSE(r);
    const std::string why = r.error().message();
    EXPECT_EQ(why.rfind("the import stopped after 3072 of 5000 photos: the library could not be written (", 0), 0u)
        << why;
    EXPECT_NE(why.find("No space left on device"), std::string::npos) << why;
    // (The second batch's record could not be written: the fourth is not
    // filed.)
    EXPECT_TRUE(fs::exists(dir / "Lib" / engine::lightroom_job::kUnfinishedFile));
  }
  std::size_t held = 0;
  {
    engine::Session reopened;
    ASSERT_TRUE(reopened.open_library((dir / "Lib").string(), false));
    held = reopened.catalog.photos().size();
    EXPECT_GT(held, 0u);
    EXPECT_LT(held, 5000u);
    const auto warnings = reopened.take_library_warnings();
    const std::string named = "The Lightroom import of " + cat.string() + " did not finish: " + std::to_string(held) +
                              " of its 5000 photos are in the library. Import the catalog again to add the rest.";
    EXPECT_EQ(std::ranges::count(warnings, named), 1) << (warnings.empty() ? "" : warnings.front());
    EXPECT_FALSE(fs::exists(dir / "Lib" / engine::lightroom_job::kUnfinishedFile));
  }
  engine::Session again;
  ASSERT_TRUE(again.open_library((dir / "Lib").string(), false));
  EXPECT_TRUE(again.take_library_warnings().empty());
}

TEST(ImportLightroom, SecondImportUpdatesInPlaceWithIndexAndArchive) {
  if (!base::testing::has_tool("python3")) GTEST_SKIP() << "python3 not installed";
  Fixture f;
  ASSERT_TRUE(f.s.open_library((f.dir / "Lib").string(), false));
  auto first = f.import();
  ASSERT_TRUE(first) << first.error().message();
  const fs::path interop = f.dir / "Lib/Interop";
  const fs::path archive = interop / "lightroom-import-0.zva";
  EXPECT_EQ(json::to_text(*first->find("archive")), json::to_text(json::Value(archive.string())));
  EXPECT_EQ(json::to_text(*first->find("warnings")), R"(["Best: smart rules preserved in archive; imported current membership"])");
  ASSERT_TRUE(fs::exists(interop / "lightroom-index.json"));
  EXPECT_EQ(base::testing::read_file(archive).substr(0, 12), engine::lightroom_archive::kHeader);
  const std::string index = base::testing::read_file(interop / "lightroom-index.json");
  EXPECT_NE(index.find("\"UUID-A\""), std::string::npos) << index;

  // The user's own edit since then is kept; the library fields follow the catalog.
  const auto id = f.at("a.jpg")->id;
  ASSERT_TRUE(f.s.commit("Rate", catalog::Op(catalog::ops::SetRating{id, 5})));
  ASSERT_TRUE(f.s.commit("Edit", catalog::Op(catalog::ops::SetDevelop{id, engine::testing::with_exposure(f.s, id.value, 1.5),
                                                                      "Edit", "2026-01-01T00:00:00"})));
  const std::size_t photos = f.s.catalog.photos().size();
  const std::size_t albums = f.s.catalog.albums().size();
  f.make("more");
  auto second = f.import();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(f.s.catalog.photos().size(), photos);
  EXPECT_EQ(f.s.catalog.albums().size(), albums);
  EXPECT_EQ(json::to_text(*second->find("imported")), "0");
  // a.jpg, its virtual copy and gone.nef, each edited by the first import.
  EXPECT_EQ(json::to_text(*second->find("preservedExistingEdits")), "3");
  EXPECT_EQ(f.at("a.jpg")->rating, 3);
  EXPECT_DOUBLE_EQ(f.at("a.jpg")->develop->light.exposure, 1.5);
  EXPECT_EQ(f.album("Inside")->photos, (std::vector{f.at("gone.nef")->id, f.at("b.jpg")->id}));
  EXPECT_EQ(*second->find("archive"), json::Value((interop / "lightroom-import-1.zva").string()));

  // The same catalog again reuses its archive; updateExisting takes Lightroom's settings.
  auto third = f.import(R"(,"updateExisting":true)");
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_EQ(*third->find("archive"), json::Value((interop / "lightroom-import-1.zva").string()));
  EXPECT_FALSE(fs::exists(interop / "lightroom-import-2.zva"));
  EXPECT_EQ(json::to_text(*third->find("preservedExistingEdits")), "0");
  EXPECT_DOUBLE_EQ(f.at("a.jpg")->develop->light.exposure, 0.5);

  // The library on disk holds the import.
  engine::Session reopened;
  f.s = engine::Session();
  auto open = reopened.open_library((f.dir / "Lib").string(), false);
  ASSERT_TRUE(open) << open.error().message();
  EXPECT_EQ(reopened.catalog.photos().size(), photos);
  EXPECT_EQ(reopened.catalog.albums().size(), albums);
}

TEST(ImportLightroom, JobCancelAnotherLibraryAndProgress) {
  if (!base::testing::has_tool("python3")) GTEST_SKIP() << "python3 not installed";
  namespace job = engine::lightroom_job;
  Fixture f;
  const std::string cancelled = "Lightroom import cancelled";
  auto j1 = job::LightroomJob::create(f.s, f.cat, false);
  ASSERT_TRUE(j1);
  std::atomic<bool> cancel{true};
  EXPECT_EQ(j1->prepare(cancel).error().message(), cancelled);

  // Prepared for one library, refused by another: nothing changes there.
  auto j2 = job::LightroomJob::create(f.s, f.cat, false);
  ASSERT_TRUE(j2);
  cancel = false;
  auto prepared = j2->prepare(cancel);
  ASSERT_TRUE(prepared) << prepared.error().message();
  EXPECT_EQ(prepared->missing, std::set<std::string>{(f.dir / "photos/2024/gone.nef").string()});
  EXPECT_EQ(j2->progress().fraction(), 1.0f);
  engine::Session other;
  EXPECT_EQ(job::commit_prepared(other, std::move(*prepared)).error().message(),
            "Lightroom import belongs to a different open library");
  EXPECT_TRUE(other.catalog.photos().empty());

  // A prepared import that was cancelled is not committed.
  auto j3 = job::LightroomJob::create(f.s, f.cat, false);
  auto again = j3->prepare(cancel);
  ASSERT_TRUE(again);
  again->cancelled = true;
  EXPECT_EQ(job::commit_prepared(f.s, std::move(*again)).error().message(), cancelled);
  EXPECT_TRUE(f.s.catalog.photos().empty());

  // Progress by stage: the catalog, reading photo files, adding them.
  job::LightroomProgress p;
  EXPECT_EQ(p.step(), std::tuple(job::Stage::Catalog, 0u, 0u));
  EXPECT_EQ(p.fraction(), 0.0f);
  *p.catalog_total = 14;
  *p.catalog_done = 7;
  EXPECT_EQ(p.fraction(), 0.025f);
  *p.importing = true;
  EXPECT_EQ(p.step(), std::tuple(job::Stage::ReadPhotos, 0u, 0u));
  EXPECT_EQ(p.fraction(), 0.05f);
  p.files->to_probe = 2;
  p.files->probed = 2;
  *p.add_total = 4;
  EXPECT_EQ(p.step(), std::tuple(job::Stage::AddPhotos, 0u, 4u));
  EXPECT_EQ(p.fraction(), 0.90000004f);
  p.files->done = 9;
  EXPECT_EQ(p.fraction(), 1.0f);
}

TEST(ImportLightroom, Refusals) {
  if (!base::testing::has_tool("python3")) GTEST_SKIP() << "python3 not installed";
  Fixture f;
  auto err = [&](const std::string& params) {
    auto r = f.s.execute("library.importLightroom", j(params));
    return r ? std::string("(succeeded)") : r.error().message();
  };
  // A parameter missing is the command's; a catalog refused is said for
  // what it is.
  EXPECT_EQ(err("{}"), "invalid parameters for `library.importLightroom`: missing path");
  base::testing::write_file(f.dir / "not.lrcat", std::string(4096, 'x'));
  EXPECT_EQ(err(R"({"path":")" + (f.dir / "not.lrcat").string() + R"("})"),
            "invalid SQLite catalog: invalid SQLite header signature");
  EXPECT_TRUE(f.s.catalog.photos().empty());
}

// A capture time that names no date costs the image only that: it keeps
// its file's date (a photo whose file is missing has none), every other
// image and value is imported, and inspection and the summary name the
// image and quote the value. Partial dates are read as what they say.
TEST(ImportLightroom, CaptureTimesThatAreNoDateKeepTheFilesDate) {
  if (!base::testing::has_tool("python3")) GTEST_SKIP() << "python3 not installed";
  struct Case {
    std::string value;
    std::optional<std::string> b, gone;  // the captured times of b.jpg and gone.nef
    std::string kind = "str";            // how the value is stored: text, integer or real
    std::string named = "";              // how a warning quotes it, when not as it stands
  };
  const std::string file_date = "2024-05-31T11:00:00";
  const std::string huge(100000, '9');
  for (const Case& c : std::vector<Case>{
           {"2019-06", "2019-06-01", "2019-06-01"},
           {"2019", "2019-01-01", "2019-01-01"},
           {"2019-06-15", "2019-06-15", "2019-06-15"},
           {"2019-06-15T08:09:10+02:00", "2019-06-15T08:09:10+02:00", "2019-06-15T08:09:10+02:00"},
           {"0000-00-00T00:00:00", file_date, std::nullopt},
           {"2019-13-45T25:61:61", file_date, std::nullopt},
           {"garbage", file_date, std::nullopt},
           {huge, file_date, std::nullopt},
           {"1234567890", file_date, std::nullopt, "int"},
           {"3.5e300", file_date, std::nullopt, "float", "3.5e+300"},
           {"  2019-06-15T08:09:10 ", "2019-06-15T08:09:10", "2019-06-15T08:09:10"},
           {" 2019-06\t", "2019-06-01", "2019-06-01"},
       }) {
    SCOPED_TRACE(c.value.substr(0, 40));
    Fixture f;
    base::testing::write_file(f.dir / "edit.py",
                              "import sqlite3, sys\n"
                              "con = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
                              "value = {'str': str, 'int': int, 'float': float}[sys.argv[3]](sys.argv[2])\n"
                              "con.execute(\"UPDATE Adobe_images SET captureTime = ? WHERE id_local IN (21, 22)\", "
                              "(value,))\n");
    base::testing::run("python3 '" + (f.dir / "edit.py").string() + "' '" + f.cat.string() + "' '" + c.value + "' " + c.kind);
    const bool bad = c.b == file_date;
    auto warned = [&](const json::Value& answer) {
      std::vector<std::string> about;
      for (const auto& w : answer.find("warnings")->as_array()) {
        if (w.as_string().find("capture time") != std::string::npos) about.push_back(w.as_string());
      }
      return about;
    };
    auto inspected = f.s.execute("library.inspectLightroom", j(R"({"path":")" + f.cat.string() + R"("})"));
    ASSERT_TRUE(inspected) << inspected.error().message();
    auto r = f.import();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(warned(*inspected), warned(*r));
    const auto about = warned(*r);
    if (bad) {
      ASSERT_EQ(about.size(), 2u);
      const std::string b = (f.dir / "photos/2024/b.jpg").string();
      EXPECT_EQ(about[0].rfind("image 21 (" + b + "): capture time \"", 0), 0u) << about[0];
      EXPECT_LT(about[0].size(), b.size() + 200);
      if (c.value.size() < 64) {
        EXPECT_EQ(about[0], "image 21 (" + b + "): capture time \"" + (c.named.empty() ? c.value : c.named) +
                                "\" is not a date; the photo keeps its file's date");
      }
    } else {
      EXPECT_TRUE(about.empty()) << about[0];
    }
    EXPECT_EQ(*r->find("photos")->unsigned_integer(), 4u);
    EXPECT_EQ(f.at("b.jpg")->captured, c.b);
    EXPECT_EQ(f.at("gone.nef")->captured, c.gone);
    EXPECT_EQ(f.at("a.jpg")->rating, 3);
    EXPECT_TRUE(f.album("Trip"));
  }
}

// Text that is not UTF-8 costs no more than that value: an image whose
// file name is not UTF-8 is imported from its file, found by its bytes,
// and a keyword whose name is not UTF-8 is kept, read with U+FFFD, as
// every other keyword is; the warning names the image and the values.
TEST(ImportLightroom, TextThatIsNotUtf8IsReadWithReplacements) {
  if (!base::testing::has_tool("python3")) GTEST_SKIP() << "python3 not installed";
  Fixture f;
  const std::string raw_name = "b\xFF.jpg";
  fs::rename(f.dir / "photos/2024/b.jpg", f.dir / "photos/2024" / raw_name);
  base::testing::write_file(f.dir / "edit.py",
                            "import sqlite3, sys\n"
                            "con = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
                            "con.execute(\"UPDATE AgLibraryFile SET idx_filename = CAST(X'62FF2E6A7067' AS TEXT) WHERE id_local = 11\")\n"
                            "con.execute(\"INSERT INTO AgLibraryKeyword VALUES (4, 'K4', CAST(X'537472FF6165' AS TEXT), NULL)\")\n"
                            "con.execute(\"INSERT INTO AgLibraryKeywordImage VALUES (2, 21, 4)\")\n"
                            "con.execute(\"INSERT INTO AgLibraryKeywordImage VALUES (3, 20, 4)\")\n");
  base::testing::run("python3 '" + (f.dir / "edit.py").string() + "' '" + f.cat.string() + "'");
  auto r = f.import();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r->find("photos")->unsigned_integer(), 4u);
  // a.jpg and b's file are taken in by the file import.
  EXPECT_EQ(*r->find("imported")->unsigned_integer(), 2u);
  const std::string shown = (f.dir / "photos/2024").string() + "/b\uFFFD.jpg";
  std::vector<std::string> about;
  for (const auto& w : r->find("warnings")->as_array()) {
    if (w.as_string().find("not UTF-8") != std::string::npos) about.push_back(w.as_string());
  }
  const std::string a = (f.dir / "photos/2024/a.jpg").string();
  EXPECT_EQ(about, (std::vector<std::string>{
                       "image 20 (" + a + "): keyword \"Str\uFFFDae\" is not UTF-8, read with U+FFFD",
                       "image 21 (" + shown + "): file name \"b\uFFFD.jpg\" is not UTF-8, read with U+FFFD",
                       "image 21 (" + shown + "): keyword \"Str\uFFFDae\" is not UTF-8, read with U+FFFD",
                   }));
  // b's photo is its file on disk, not a missing one.
  const catalog::model::Photo* b = f.at(catalog::path_text(raw_name));
  ASSERT_TRUE(b);
  const auto* source = std::get_if<catalog::model::FileSource>(&b->source);
  ASSERT_TRUE(source);
  EXPECT_TRUE(fs::is_regular_file(catalog::native_path(source->path))) << source->path;
  EXPECT_EQ(json::to_text(*r->find("missing")), "[\"" + (f.dir / "photos/2024/gone.nef").string() + "\"]");
  EXPECT_EQ(b->meta.keywords, (std::vector<std::string>{"Str\uFFFDae"}));
  const catalog::model::Photo* photo_a = f.at("a.jpg");
  ASSERT_TRUE(photo_a);
  EXPECT_EQ(photo_a->meta.keywords, (std::vector<std::string>{"a|b", "Str\uFFFDae"}));
}

// Every text the import maps, holding a NUL, a "/", "..", "." or bytes that
// are not UTF-8: a text with a NUL is never a path (the photo is missing,
// at a path in its folder, named in a warning) and a NUL elsewhere is
// named and the text read up to it; a file name is one name in its folder
// and a folder one below its root, or the photo is missing; nothing the
// library holds keeps a NUL, no photo's file lies outside its root folder,
// and no file the catalog does not name is taken in or moved.
TEST(ImportLightroom, OddTextsInEveryColumnTheImportMaps) {
  if (!base::testing::has_tool("python3")) GTEST_SKIP() << "python3 not installed";
  struct Case {
    std::string name;
    std::string table, column;
    int row;                    // id_local of the row changed
    std::string value;          // its bytes
    std::string warning;        // the warning, "{d}" the fixture's folder; with "{i}" one for each image
                                // ("{f}" its file's name)
    std::string missing = "";   // the catalog image whose photo is then missing
    std::vector<std::string> files = {};  // files made beside the photos (relative to the fixture's folder)
    std::function<void(Fixture&, const json::Value&)> check = nullptr;
  };
  using namespace std::string_literals;
  const std::string nul = "\0"s;
  // A graduated filter named as given, in a develop table.
  auto gradient = [](const std::string& name) {
    return "s = { Exposure2012 = 0.5, GradientBasedCorrections = { { What = \"Correction\", CorrectionActive = true, "
           "CorrectionAmount = 1, LocalExposure2012 = 0.25, CorrectionName = \"" + name + "\", CorrectionMasks = { { What = "
           "\"Mask/Gradient\", MaskValue = 1, FullX = 0.2, FullY = 0.25, ZeroX = 0.2, ZeroY = 0.75 } } } } }";
  };
  const auto sky = [](Fixture& f, const json::Value&) {
    EXPECT_NE(json::to_text(f.at("a.jpg")->develop->to_json()).find("\"name\":\"Sky\""), std::string::npos);
  };
  auto captured = [](std::string want) {
    return [want](Fixture& f, const json::Value&) { EXPECT_EQ(f.at("b.jpg")->captured, want); };
  };
  const std::vector<Case> cases{
      {"name with NUL", "AgLibraryFile", "idx_filename", 11, "IMG_" + nul + "evil.jpg",
       "image 21 ({d}/photos/2024/IMG_\uFFFDevil.jpg): file name \"IMG_\\0evil.jpg\" holds a NUL character; the photo is missing",
       "21", {"photos/2024/IMG_"}},
      {"name climbing out", "AgLibraryFile", "idx_filename", 11, "../../outside.jpg",
       "image 21 ({d}/photos/2024/..\uFFFD..\uFFFDoutside.jpg): file name \"../../outside.jpg\" is not one name in its folder; "
       "the photo is missing",
       "21", {"outside.jpg"}},
      {"name with a folder", "AgLibraryFile", "idx_filename", 11, "sub/b.jpg",
       "image 21 ({d}/photos/2024/sub\uFFFDb.jpg): file name \"sub/b.jpg\" is not one name in its folder; the photo is missing",
       "21", {"photos/2024/sub/b.jpg"}},
      {"name ..", "AgLibraryFile", "idx_filename", 11, "..",
       "image 21 ({d}/photos/2024/\uFFFD\uFFFD): file name \"..\" is not one name in its folder; the photo is missing", "21",
       {"photos/stray.jpg"}},
      {"name .", "AgLibraryFile", "idx_filename", 11, ".",
       "image 21 ({d}/photos/2024/\uFFFD): file name \".\" is not one name in its folder; the photo is missing", "21",
       {"photos/2024/stray.jpg"}},
      {"name not UTF-8", "AgLibraryFile", "idx_filename", 11, "b\xFF.jpg",
       "image 21 ({d}/photos/2024/b\uFFFD.jpg): file name \"b\uFFFD.jpg\" is not UTF-8, read with U+FFFD", "",
       {"photos/2024/b\xFF.jpg"}},
      {"folder with NUL", "AgLibraryFolder", "pathFromRoot", 2, "2024/" + nul + "x/",
       "image {i} ({d}/photos/2024/\uFFFDx/{f}): folder \"2024/\\0x/\" holds a NUL character; the photo is missing", "20",
       {"photos/2024/a.jpg"}},
      {"folder climbing out", "AgLibraryFolder", "pathFromRoot", 2, "../",
       "image {i} ({d}/photos/\uFFFD\uFFFD/{f}): folder \"../\" leaves its root folder; the photo is missing", "20",
       {"a.jpg", "b.jpg"}},
      {"folder from /", "AgLibraryFolder", "pathFromRoot", 2, "/2024/",
       "image {i} ({d}/photos/\uFFFD/2024/{f}): folder \"/2024/\" leaves its root folder; the photo is missing", "20"},
      {"folder .", "AgLibraryFolder", "pathFromRoot", 2, "./2024/", ""},
      {"folder not UTF-8", "AgLibraryFolder", "pathFromRoot", 2, "20\xFE" "24/",
       "image {i} ({d}/photos/20\uFFFD24/{f}): folder \"20\uFFFD24/\" is not UTF-8, read with U+FFFD", "",
       {"photos/20\xFE" "24/a.jpg", "photos/20\xFE" "24/b.jpg"}},
      {"root with NUL", "AgLibraryRootFolder", "absolutePath", 1, "{d}/photos/" + nul + "/",
       "image {i} ({d}/photos/\uFFFD/2024/{f}): root folder \"{d}/photos/\\0/\" holds a NUL character; the photo is missing",
       "20"},
      {"root through ..", "AgLibraryRootFolder", "absolutePath", 1, "{d}/photos/../photos/", ""},
      {"keyword with NUL", "AgLibraryKeyword", "name", 3, "nul" + nul + "after",
       "image 20 ({d}/photos/2024/a.jpg): keyword \"a|nul\\0after\" holds a NUL character and is read up to it", "", {},
       [](Fixture& f, const json::Value&) { EXPECT_EQ(f.at("a.jpg")->meta.keywords, std::vector<std::string>{"a|nul"}); }},
      {"keyword from NUL", "AgLibraryKeyword", "name", 3, nul + "x",
       "image 20 ({d}/photos/2024/a.jpg): keyword \"a|\\0x\" holds a NUL character and is read up to it", "", {},
       [](Fixture& f, const json::Value&) { EXPECT_EQ(f.at("a.jpg")->meta.keywords, std::vector<std::string>{"a"}); }},
      {"keyword with / and ..", "AgLibraryKeyword", "name", 3, "../x/.", "", "", {},
       [](Fixture& f, const json::Value&) { EXPECT_EQ(f.at("a.jpg")->meta.keywords, std::vector<std::string>{"a|../x/."}); }},
      {"keyword not UTF-8", "AgLibraryKeyword", "name", 3, "b\xFF",
       "image 20 ({d}/photos/2024/a.jpg): keyword \"a|b\uFFFD\" is not UTF-8, read with U+FFFD"},
      {"date with NUL", "Adobe_images", "captureTime", 21, "2019-06-01T10:00:00" + nul + "junk",
       "image 21 ({d}/photos/2024/b.jpg): capture time \"2019-06-01T10:00:00\\0junk\" holds a NUL character and is read up "
       "to it",
       "", {}, captured("2019-06-01T10:00:00")},
      {"date from NUL", "Adobe_images", "captureTime", 21, nul + "2019",
       "image 21 ({d}/photos/2024/b.jpg): capture time \"\\02019\" holds a NUL character and is read up to it", "", {},
       captured("2024-05-31T11:00:00")},
      {"copy name with NUL", "Adobe_images", "copyName", 19, "Copy" + nul + "x",
       "image 19 ({d}/photos/2024/a.jpg): copy name \"Copy\\0x\" holds a NUL character and is read up to it", "", {},
       [](Fixture& f, const json::Value&) {
         for (const auto& [id, p] : f.s.catalog.photos()) {
           if (p->copy_of) {
             EXPECT_EQ(p->copy_name, "Copy");
           }
         }
       }},
      {"label with NUL", "Adobe_images", "colorLabels", 20, "Red" + nul + "Blue",
       "image 20 ({d}/photos/2024/a.jpg): colour label \"Red\\0Blue\" holds a NUL character and is read up to it", "", {},
       [](Fixture& f, const json::Value&) { EXPECT_EQ(f.at("a.jpg")->label, f.s.catalog.label_from_name("Red")); }},
      {"format with NUL", "Adobe_images", "fileFormat", 22, "nef" + nul + "x",
       "image 22 ({d}/photos/2024/gone.nef): file format \"nef\\0x\" holds a NUL character and is read up to it", "", {},
       [](Fixture& f, const json::Value&) { EXPECT_EQ(f.at("gone.nef")->kind, catalog::model::MediaKind::Raw); }},
      {"collection with NUL", "AgLibraryCollection", "name", 1, "Trip" + nul + "x",
       "collection 1: name \"Trip\\0x\" holds a NUL character and is read up to it", "", {},
       [](Fixture& f, const json::Value&) { EXPECT_TRUE(f.album("Trip")); }},
      {"collection with / and ..", "AgLibraryCollection", "name", 1, "../Trip/.", "", "", {},
       [](Fixture& f, const json::Value&) { EXPECT_TRUE(f.album("../Trip/.")); }},
      {"collection not UTF-8", "AgLibraryCollection", "name", 1, "Tr\xFFip",
       "collection 1: name \"Tr\uFFFDip\" is not UTF-8, read with U+FFFD", "", {},
       [](Fixture& f, const json::Value&) { EXPECT_TRUE(f.album("Tr\uFFFDip")); }},
      {"develop string with NUL", "Adobe_imageDevelopSettings", "text", 1, gradient("Sky" + nul + "x"),
       "image 20 ({d}/photos/2024/a.jpg) settings: texts holding a NUL character are read up to it", "", {}, sky},
      {"develop string with \\0", "Adobe_imageDevelopSettings", "text", 1, gradient("Sky\\0x"),
       "image 20 ({d}/photos/2024/a.jpg) settings: texts holding a NUL character are read up to it", "", {}, sky},
      {"XMP with NUL", "Adobe_AdditionalMetadata", "xmp", 1,
       "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
       "<rdf:Description rdf:about='' xmlns:dc='http://purl.org/dc/elements/1.1/'><dc:title><rdf:Alt>"
       "<rdf:li xml:lang='x-default'>Harbour" + nul + "x</rdf:li></rdf:Alt></dc:title></rdf:Description></rdf:RDF></x:xmpmeta>",
       "image 20 ({d}/photos/2024/a.jpg) XMP: texts holding a NUL character are read up to it: title", "", {},
       [](Fixture& f, const json::Value&) { EXPECT_EQ(f.at("a.jpg")->meta.title, "Harbour"); }},
  };
  auto hex = [](std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : bytes) {
      out += kDigits[static_cast<unsigned char>(c) >> 4];
      out += kDigits[static_cast<unsigned char>(c) & 15];
    }
    return out;
  };
  auto filled = [](std::string text, const std::string& dir) {
    for (std::size_t at = text.find("{d}"); at != std::string::npos; at = text.find("{d}")) text.replace(at, 3, dir);
    return text;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const std::string d = f.dir.path().string();
    for (const auto& file : c.files) {
      fs::create_directories((f.dir / file).parent_path());
      if (!fs::exists(f.dir / file)) base::testing::write_file(f.dir / file, engine::testing::photo_text("2020-01-01T00:00:00", file));
    }
    // The Adobe_AdditionalMetadata row is made for the case that needs one.
    const std::string sql = c.table == "Adobe_AdditionalMetadata"
                                ? "INSERT INTO Adobe_AdditionalMetadata VALUES (?, 'M1', 20, CAST(X'" + hex(c.value) + "' AS TEXT))"
                                : "UPDATE " + c.table + " SET " + c.column + " = CAST(X'" + hex(filled(c.value, d)) +
                                      "' AS TEXT) WHERE id_local = ?";
    base::testing::write_file(f.dir / "edit.py", "import sqlite3, sys\n"
                                                 "con = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
                                                 "con.execute(\"" + sql + "\", (" + std::to_string(c.row) + ",))\n");
    base::testing::run("python3 '" + (f.dir / "edit.py").string() + "' '" + f.cat.string() + "'");
    auto inspected = f.s.execute("library.inspectLightroom", j(R"({"path":")" + f.cat.string() + R"("})"));
    ASSERT_TRUE(inspected) << inspected.error().message();
    auto r = f.import();
    ASSERT_TRUE(r) << r.error().message();
    // The warning, the same in the inspection; no other about odd texts.
    std::vector<std::string> odd, odd_inspected;
    for (auto [answer, list] : {std::pair{&*r, &odd}, std::pair{&*inspected, &odd_inspected}}) {
      for (const auto& w : answer->find("warnings")->as_array()) {
        const std::string& t = w.as_string();
        if (t.find("NUL") != std::string::npos || t.find("UTF-8") != std::string::npos || t.find("name in its") != std::string::npos ||
            t.find("leaves its") != std::string::npos)
          list->push_back(t);
      }
    }
    std::vector<std::string> want;
    if (c.warning.find("{i}") == std::string::npos) {
      if (!c.warning.empty()) want.push_back(filled(c.warning, d));
    } else {
      for (const auto& [i, file] : {std::pair{"19", "a.jpg"}, {"20", "a.jpg"}, {"21", "b.jpg"}, {"22", "gone.nef"}}) {
        std::string w = filled(c.warning, d);
        w.replace(w.find("{i}"), 3, i);
        w.replace(w.find("{f}"), 3, file);
        want.push_back(w);
      }
    }
    EXPECT_EQ(odd, want);
    if (c.table != "Adobe_imageDevelopSettings" && c.table != "Adobe_AdditionalMetadata") {
      EXPECT_EQ(odd_inspected, odd);
    }
    // The photo that is missing is listed so, at its path in its folder.
    const json::Value& mapping = *r->find("mapping");
    if (!c.missing.empty()) {
      const auto id = catalog::model::PhotoId{*mapping.find(c.missing)->unsigned_integer()};
      const catalog::model::Photo* p = f.s.catalog.photo(id);
      ASSERT_TRUE(p);
      const std::string path = std::get<catalog::model::FileSource>(p->source).path;
      bool listed = false;
      for (const auto& m : r->find("missing")->as_array()) listed = listed || m.as_string() == path;
      EXPECT_TRUE(listed) << path;
      EXPECT_FALSE(fs::exists(catalog::native_path(path))) << path;
    }
    // Nothing of the library holds a NUL; every photo's file is in its
    // root folder; the files the catalog does not name are none of its.
    const std::string root = d + "/photos/";
    for (const auto& [id, p] : f.s.catalog.photos()) {
      const std::string path = std::get<catalog::model::FileSource>(p->source).path;
      std::vector<std::string> texts{path,
                                     p->file_name,
                                     p->copy_name.value_or(""),
                                     p->captured.value_or(""),
                                     p->meta.title,
                                     json::to_text(p->develop->to_json())};
      texts.insert(texts.end(), p->meta.keywords.begin(), p->meta.keywords.end());
      for (const auto& t : texts) EXPECT_EQ(t.find('\0'), std::string::npos) << id.value << ": " << t;
      EXPECT_TRUE(path.starts_with(root)) << path;
      for (const auto& file : c.files) {
        if (c.missing.empty()) continue;
        EXPECT_NE(catalog::native_path(path), (f.dir / file).string()) << "took in " << file;
      }
    }
    for (const auto& [id, a] : f.s.catalog.albums()) EXPECT_EQ(a.name.find('\0'), std::string::npos) << a.name;
    if (c.check) c.check(f, *r);
    // A later command acts only on files the catalog names: moving the
    // photo that is missing moves nothing.
    if (!c.missing.empty()) {
      const auto id = *mapping.find(c.missing)->unsigned_integer();
      fs::create_directories(f.dir / "elsewhere");
      auto moved = f.s.execute("photo.moveToFolder",
                               j(R"({"folder":")" + (f.dir / "elsewhere").string() + R"(","ids":[)" + std::to_string(id) + "]}"));
      EXPECT_TRUE(!moved || *moved->find("moved") == json::Value(0)) << json::to_text(*moved);
      EXPECT_TRUE(fs::is_empty(f.dir / "elsewhere"));
      for (const auto& file : c.files) EXPECT_TRUE(fs::exists(f.dir / file)) << file;
    }
  }
}

// What an import lets go of is destroyed on the releasing thread, in the
// order handed over, and waiting for the releases sees all of it gone.
TEST(ImportLightroom, ReleasesOnAThreadOfTheirOwnInOrder) {
  struct Log {
    std::mutex mutex;
    std::vector<std::pair<int, std::thread::id>> dropped;
  };
  struct Noted {
    Log* log;
    int n;
    Noted(Log* l, int k) : log(l), n(k) {}
    Noted(Noted&& o) noexcept : log(std::exchange(o.log, nullptr)), n(o.n) {}
    ~Noted() {
      if (!log) return;
      std::lock_guard lock(log->mutex);
      log->dropped.emplace_back(n, std::this_thread::get_id());
    }
  };
  Log log;
  for (int round = 0; round < 2; ++round) {
    engine::lightroom_catalog::release_later(Noted(&log, 1), Noted(&log, 2));
    engine::lightroom_catalog::release_later(Noted(&log, 3));
    engine::lightroom_catalog::wait_for_releases();
  }
  std::lock_guard lock(log.mutex);
  ASSERT_EQ(log.dropped.size(), 6u);
  for (std::size_t k = 0; k < log.dropped.size(); ++k) {
    EXPECT_NE(log.dropped[k].second, std::this_thread::get_id()) << k;
    EXPECT_EQ(log.dropped[k].second, log.dropped[0].second) << k;
  }
  // The values handed over together go together (in whichever order the
  // tuple destroys them), before the next hand-over.
  EXPECT_EQ(log.dropped[0].first + log.dropped[1].first, 3);
  EXPECT_EQ(log.dropped[2].first, 3);
  EXPECT_EQ(log.dropped[5].first, 3);
}

TEST(ImportLightroom, ArchiveRetention) {
  namespace la = engine::lightroom_archive;
  for (const auto& [name, n] : std::vector<std::pair<std::string, std::optional<std::uint64_t>>>{
           {"lightroom-import-0.zva", 0}, {"lightroom-import-12.zva", 12}, {"lightroom-import-.zva", std::nullopt},
           {"lightroom-import-+1.zva", std::nullopt}, {"lightroom-import-99999999999999999999.zva", std::nullopt}}) {
    EXPECT_EQ(la::managed_number(name), n) << name;
  }
  std::vector<la::Managed> nine;
  for (std::uint64_t i = 0; i < 9; ++i) nine.push_back({"a" + std::to_string(i), i, 10});
  auto retire = la::retirement_set_protected(nine, std::nullopt);
  ASSERT_TRUE(retire);
  ASSERT_EQ(retire->size(), 1u);
  EXPECT_EQ(retire->front().number, 0u);
  retire = la::retirement_set_protected(nine, fs::path("a0"));
  ASSERT_TRUE(retire);
  EXPECT_EQ(retire->front().number, 1u);
  std::vector<la::Managed> big{{"x", 1, la::kKeepBytes}, {"y", 2, 1}};
  EXPECT_EQ(la::retirement_set_protected(big, fs::path("y"))->front().number, 1u);
}

}  // namespace
}  // namespace lightroom_import_test
