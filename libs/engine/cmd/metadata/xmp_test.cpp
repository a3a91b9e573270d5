// The four XMP commands end to end through Session::execute, with real
// files in a temporary folder.
#include "engine/cmd/metadata/xmp.hpp"

#include <gtest/gtest.h>

#include "engine/sidecars/testing.hpp"
#include "engine/session/testing.hpp"
#include "meta/xmp.hpp"

namespace engine {
namespace {

using catalog::model::MediaKind;
using engine::testing::j;
using engine::testing::P;
using namespace engine::sidecar_testing;
namespace fs = std::filesystem;

// Collects a JSON array of strings in its own order, so a comparison with a std::vector also
// checks the order of the reply.
std::vector<std::string> texts(const json::Value& list) {
  std::vector<std::string> out;
  for (const auto& v : list.as_array()) out.push_back(v.as_string());
  return out;
}

// Four photos, in the catalog and on disk. Photos 1 and 2 share the stem IMG_1, so the tests can
// see that the raw gets IMG_1.xmp and the JPEG has to take IMG_1.JPG.xmp.
class XmpCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    add(s, photo_at(1, dir / "IMG_1.CR3", MediaKind::Raw));
    add(s, photo_at(2, dir / "IMG_1.JPG"));
    add(s, photo_at(3, dir / "IMG_3.JPG"));
    add(s, photo_at(4, dir / "IMG_4.JPG"));
    // A save reports a photo whose file does not exist as failed, so each catalog entry needs a
    // real file behind it.
    for (auto name : {"IMG_1.CR3", "IMG_1.JPG", "IMG_3.JPG", "IMG_4.JPG"}) touch(dir / name);
    // The save and read commands are refused while nothing is selected, even when `ids` names the
    // photos.
    s.selection = view::Selection::single(P(1));
    auto l = std::make_unique<library::MemoryLibrary>(dir.path());
    // The raw pointer is taken before ownership moves to the session; it stays valid as long as
    // `s.library` holds this object.
    disk = l.get();
    s.library = std::move(l);
  }
  std::string path(std::string_view name) const { return (dir / name).string(); }

  // Declared before `s`, so the folder is destroyed after the session that works in it.
  base::testing::TempDir dir;
  Session s;
  library::MemoryLibrary* disk = nullptr;
};

// Covers three outcomes in one call: no sidecar yet (1 and 2), a readable one to merge with (3),
// and one that does not parse and is backed up before being replaced (4).
TEST_F(XmpCommands, SaveWritesMergesAndBacksUp) {
  base::testing::write_file(dir / "IMG_3.xmp", packet("", R"(tiff:Make="Canon")"));
  base::testing::write_file(dir / "IMG_4.xmp", std::string_view("\xFF not xmp"));
  auto r = s.execute("photo.saveMetadataToFile", j(R"({"ids":[1,2,3,4]})"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(texts(*r->find("written")),
            (std::vector{path("IMG_1.xmp"), path("IMG_1.JPG.xmp"), path("IMG_3.xmp"), path("IMG_4.xmp")}));
  EXPECT_EQ(texts(*r->find("merged")), (std::vector{path("IMG_3.xmp")}));
  // Object keys are written in alphabetical order, so `backup` precedes `path` although the
  // handler inserts `path` first.
  EXPECT_EQ(json::to_text(*r->find("backups")),
            R"([{"backup":")" + path("IMG_4.xmp.bak-20260930T120000") + R"(","path":")" + path("IMG_4.xmp") + R"("}])");
  EXPECT_TRUE(r->find("failed")->as_array().empty());
  // The file is read back from disk: the Make it held before the save must survive the merge.
  auto kept = meta::xmp::parse_xmp(base::testing::read_file(dir / "IMG_3.xmp"));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->metadata.make, "Canon");
  EXPECT_TRUE(s.undo.empty());  // nothing was committed
}

TEST_F(XmpCommands, SaveGoesOnAfterAFailure) {
  // A directory standing at the sidecar's path makes this one write fail, while photos 2 and 4
  // have nothing in their way.
  fs::create_directory(dir / "IMG_3.xmp");
  auto r = s.execute("photo.saveMetadataToFile", j(R"({"ids":[2,3,4]})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(texts(*r->find("written")), (std::vector{path("IMG_1.JPG.xmp"), path("IMG_4.xmp")}));
  const auto& failed = r->find("failed")->as_array();
  ASSERT_EQ(failed.size(), 1u);
  // The fallback of 0 turns an id that is not a number into a failed comparison instead of an
  // empty dereference.
  EXPECT_EQ(failed[0].find("id")->if_u64() ? *failed[0].find("id")->if_u64() : 0u, 3u);
  EXPECT_EQ(failed[0].find("error")->as_string(), path("IMG_3.xmp") + ": Is a directory");
}

// A photo whose file is gone gets no sidecar of its own beside the missing
// file; the other photos of the call are written.
TEST_F(XmpCommands, SaveRefusesAPhotoWhoseFileIsMissing) {
  // Only the file goes; the catalog still holds photo 3, so the refusal comes from the check on
  // disk.
  fs::remove(dir / "IMG_3.JPG");
  auto r = s.execute("photo.saveMetadataToFile", j(R"({"ids":[2,3,4]})"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(texts(*r->find("written")), (std::vector{path("IMG_1.JPG.xmp"), path("IMG_4.xmp")}));
  EXPECT_EQ(json::to_text(*r->find("failed")),
            R"([{"error":"the photo's file is missing: )" + path("IMG_3.JPG") + R"(","id":3}])");
  // Both possible names are checked, the stem form and the full form, since either would be a
  // stray sidecar.
  EXPECT_FALSE(fs::exists(dir / "IMG_3.xmp"));
  EXPECT_FALSE(fs::exists(dir / "IMG_3.JPG.xmp"));
}

TEST_F(XmpCommands, ReadIsOneUndoStepAndWritesNothing) {
  // Each sidecar gets a different rating, so a value taken from the wrong file would show.
  for (auto [name, rating] : {std::pair{"IMG_1.xmp", "5"}, {"IMG_3.xmp", "4"}, {"IMG_4.xmp", "3"}}) {
    base::testing::write_file(dir / name, packet("", std::string("xmp:Rating=\"") + rating + "\""));
  }
  // The time is set an hour back so that a rewrite during the test could not leave the same
  // timestamp.
  fs::last_write_time(dir / "IMG_3.xmp", fs::file_time_type::clock::now() - std::chrono::hours(1));
  const auto before = fs::last_write_time(dir / "IMG_3.xmp");
  // With automatic writing on, the commit made by the read would be a reason to write sidecars;
  // the read has to suppress that once.
  s.auto_write_xmp = true;
  auto r = s.execute("photo.readMetadataFromFile", j(R"({"ids":[1,3,4]})"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(json::to_text(*r), R"({"failed":[],"read":[{"from":")" + path("IMG_1.xmp") + R"(","id":1},{"from":")" +
                                   path("IMG_3.xmp") + R"(","id":3},{"from":")" + path("IMG_4.xmp") + R"(","id":4}]})");
  EXPECT_EQ(s.catalog.photo(P(3))->rating, 4);
  EXPECT_EQ(fs::last_write_time(dir / "IMG_3.xmp"), before);  // never rewritten, auto-write or not
  // The read sets this flag for its own commit only. It must be down again when the command
  // returns, or it would carry over to a later change.
  EXPECT_FALSE(s.skip_sidecars_once);
  // Three photos were changed, but their operations travel in one batch, so a single undo brings
  // all three ratings back to 0.
  ASSERT_EQ(s.undo.size(), 1u);
  EXPECT_EQ(s.undo.back().label, "Read Metadata from File");
  ASSERT_TRUE(s.execute("edit.undo", j("{}")));
  for (auto id : {1, 3, 4}) EXPECT_EQ(s.catalog.photo(P(id))->rating, 0) << id;
}

TEST_F(XmpCommands, ReadReportsWhatItCouldNotRead) {
  // GrainSeed has no counterpart in the library: the read of photo 4 still succeeds and names the
  // field in a warning.
  base::testing::write_file(dir / "IMG_4.xmp", packet("", R"(crs:GrainSeed="20")"));
  auto r = s.execute("photo.readMetadataFromFile", j(R"({"ids":[3,9,4]})"));
  ASSERT_TRUE(r);
  // Failures follow the order of `ids`, and neither of them keeps photo 4 from being read.
  EXPECT_EQ(json::to_text(*r->find("failed")),
            R"~([{"error":"no XMP sidecar or embedded XMP","id":3},{"error":"no such photo PhotoId(9)","id":9}])~");
  // The warning carries the path of the photo, not that of the sidecar the field was found in.
  EXPECT_EQ(json::to_text(*r->find("warnings")),
            R"([{"code":"unmappedXmp","fields":["GrainSeed"],"path":")" + path("IMG_4.JPG") + R"("}])");
  // Nothing to read: nothing committed, no warnings key.
  auto none = s.execute("photo.readMetadataFromFile", j(R"({"ids":[3]})"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->find("warnings"));
  // A JPEG whose own file holds XMP (another program wrote a title into
  // it) is told so: only a raw's is read back here.
  base::testing::write_file(dir / "IMG_3.JPG", sidecar_testing::jpeg_with_xmp(packet("", R"(xmp:Rating="5")")));
  auto embedded = s.execute("photo.readMetadataFromFile", j(R"({"ids":[3]})"));
  ASSERT_TRUE(embedded);
  EXPECT_EQ(json::to_text(*embedded->find("failed")),
            R"~([{"error":"no XMP sidecar: the XMP inside the file itself is read back only from raw and DNG files","id":3}])~");
  // Still the one step from the first call, which read photo 4; the two calls that read nothing
  // added none.
  EXPECT_EQ(s.undo.size(), 1u);
}

// Availability is judged by the selection before the parameters count, so a valid `ids` does not
// help.
TEST_F(XmpCommands, AvailabilityNeedsASelection) {
  s.selection = {};
  for (auto id : {"photo.saveMetadataToFile", "photo.readMetadataFromFile"}) {
    auto r = s.execute(id, j(R"({"ids":[1]})"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "command `" + std::string(id) + "` is not available right now: no photos selected");
  }
}

// Counts the preference writes along the way: showing or refusing costs none, and each accepted
// change costs one.
TEST_F(XmpCommands, PreferencesAndToggle) {
  auto shown = s.execute("library.xmpPreferences", j("{}"));
  ASSERT_TRUE(shown);
  EXPECT_EQ(json::to_text(*shown), R"({"autoWrite":false,"naming":"stem"})");
  EXPECT_EQ(disk->prefs_writes(), 0u);

  // Naming values are matched by exact case. The valid `autoWrite` beside the bad value must not
  // be applied either.
  auto bad = s.execute("library.xmpPreferences", j(R"({"autoWrite":true,"naming":"Full"})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid parameters for `library.xmpPreferences`: unknown naming `Full` (stem|full)");
  EXPECT_FALSE(s.auto_write_xmp);  // a refused request changes nothing
  EXPECT_EQ(disk->prefs_writes(), 0u);

  // The mirror case: here the first parameter is bad and the second valid, and `naming` must stay
  // as it was.
  auto mistyped = s.execute("library.xmpPreferences", j(R"({"autoWrite":"yes","naming":"full"})"));
  ASSERT_FALSE(mistyped);
  EXPECT_EQ(mistyped.error().message(),
            "invalid parameters for `library.xmpPreferences`: `autoWrite` must be true or false");
  EXPECT_EQ(s.xmp_naming, 0);
  auto both = s.execute("library.xmpPreferences", j(R"({"autoWrite":true,"naming":"full"})"));
  ASSERT_TRUE(both);
  EXPECT_EQ(json::to_text(*both), R"({"autoWrite":true,"naming":"full"})");
  // Two values changed in one request are saved with one write.
  EXPECT_EQ(disk->prefs_writes(), 1u);

  auto off = s.execute("library.toggleAutoWriteXmp", j("{}"));
  ASSERT_TRUE(off);
  EXPECT_EQ(json::to_text(*off), R"({"autoWrite":false,"naming":"full"})");
  auto on = s.execute("library.toggleAutoWriteXmp", j("{}"));
  EXPECT_EQ(json::to_text(*on), R"({"autoWrite":true,"naming":"full"})");
  // One write from the combined change and one from each of the two toggles.
  EXPECT_EQ(disk->prefs_writes(), 3u);

  // The toggle assigns the new value before it saves, so a failing save is reported after the
  // value has already changed.
  disk->fail_prefs = "read-only";
  auto failed = s.execute("library.toggleAutoWriteXmp", j("{}"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "prefs: read-only");
  EXPECT_FALSE(s.auto_write_xmp);  // the change stays in memory
}

}  // namespace
}  // namespace engine
