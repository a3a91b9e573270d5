// library.import and library.importPreview through Session::execute: the
// parameter refusals in order, undo labels, the album step, the selection,
// and the preview that adds nothing.

#include <gtest/gtest.h>

#include "engine/import_testing.hpp"
#include "engine/testing.hpp"
#include "json/json.hpp"

namespace import_cmd_test {
namespace {

namespace fs = std::filesystem;
using base::testing::TempDir;
using base::testing::write_file;
using engine::Session;
using engine::testing::FakeProber;
using engine::testing::j;
using engine::testing::P;
using engine::testing::photo_text;

// Turns success and failure alike into one text, so a single EXPECT_EQ can check either and prints
// the whole reply when it differs.
std::string text(const engine::Result& r) { return r ? json::to_text(*r) : "error: " + r.error().message(); }

// The session is declared last and so destroyed first, while the prober whose hook it was given
// and the temporary folder still exist.
struct Fixture {
  TempDir t;
  FakeProber prober;
  Session s;
  Fixture() {
    s.prober = prober.hook();
    // A fixed time keeps the results independent of the day the test runs.
    s.clock = [] { return std::string("2025-03-04T05:06:07"); };
  }
  // Creates the parent folders as needed, so a name such as "in/a.jpg" works, and returns the full
  // path for use in the parameters.
  std::string put(const std::string& name, const std::string& bytes) {
    fs::create_directories((t / name).parent_path());
    write_file(t / name, bytes);
    return (t / name).string();
  }
};

// Some rows hold more than one mistake and expect only the one that is checked first. The first
// row has no paths, a bad mode and a bad onDeleted, and the mode is reported. A path or mode that
// is not text counts as absent, so the row with 3 and 4 ends in "no paths".
TEST(ImportCommand, RefusalsInTableOrder) {
  Fixture f;
  catalog::testing::must(f.s.catalog, catalog::ops::AddAlbum{catalog::testing::album(1, "Folder")});
  // Album 2 exists but is smart, and 99 does not exist at all: both must give the same refusal.
  auto smart = catalog::testing::smart_album(2, "Smart", catalog::query::Filter{});
  catalog::testing::must(f.s.catalog, catalog::ops::AddAlbum{smart});
  struct Case {
    const char* params;
    const char* error;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"paths":[],"mode":"dng","onDeleted":"never"})", "unknown mode `dng` (add|copy|move)"},
           {R"({"paths":["/x"],"preset":"nope"})", "unknown preset `nope`"},
           {R"({"paths":["/x"],"album":2})", "album must be a regular album"},
           {R"({"paths":["/x"],"album":99})", "album must be a regular album"},
           {R"({"paths":["/x"],"organize":"Date"})",
            "unknown organize `Date` (date|month|flat, or a folder template like {date:%Y}/{date:%Y%m%d})"},
           {R"({"paths":["/x"],"organize":"/abs/{date}"})",
            "the folder template must be relative to the destination (no leading /, \\, ~ or drive)"},
           {R"({"paths":["/x"],"metadataPreset":"  Nope "})", "unknown metadata preset `Nope`"},
           {R"({"paths":["/x"],"onDeleted":"never"})", "unknown onDeleted `never` (restore|skip|fresh)"},
           {R"({"paths":[3],"mode":4})", "no paths"},
           {R"({})", "no paths"},
       }) {
    EXPECT_EQ(text(f.s.execute("library.import", j(c.params))),
              std::string("error: invalid parameters for `library.import`: ") + c.error)
        << c.params;
  }
  // A single text in place of a list is not taken as one path.
  EXPECT_EQ(text(f.s.execute("library.importPreview", j(R"({"paths":"x"})"))),
            "error: invalid parameters for `library.importPreview`: no paths");
}

TEST(ImportCommand, ImportsWithLabelsAlbumsAndSelection) {
  Fixture f;
  const auto a = f.put("in/a.jpg", photo_text("2024-05-31T10:00:00", "a"));
  const auto b = f.put("in/b.jpg", photo_text("2024-05-31T10:00:00", "b"));
  auto preview = f.s.execute("library.importPreview", j(R"({"paths":[")" + (f.t / "in").string() + R"("]})"));
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->find("scanned")->unsigned_integer(), 2u);
  EXPECT_TRUE(f.s.catalog.photos().empty());  // nothing added

  // The negative start number and the keyword that is not text must not make the import fail.
  auto r = f.s.execute("library.import",
                       j(R"({"paths":[")" + a + R"("],"albumName":" Trip ","renameStart":-5,"keywords":["x",3]})"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->find("album"));
  EXPECT_EQ(f.s.undo.size(), 1u);  // the import and the album step in one
  EXPECT_EQ(f.s.undo.back().label, "Add 1 Photo");
  // The import leaves its new photo as the active one.
  EXPECT_EQ(f.s.selection.active, P(1));

  // Everything a duplicate: "Add 0 Photos" is not committed; no album made.
  const auto albums = f.s.catalog.albums().size();
  // The file a is already in the library, so nothing is added and the named album must not appear
  // either.
  auto again = f.s.execute("library.import", j(R"({"paths":[")" + a + R"("],"albumName":"Again"})"));
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->find("album"));
  EXPECT_EQ(f.s.catalog.albums().size(), albums);

  // Restoring three from Recently Deleted.
  ASSERT_TRUE(f.s.execute("library.import", j(R"({"paths":[")" + b + R"("]})")));
  const auto c = f.put("in/c.jpg", photo_text("2024-05-31T10:00:00", "c"));
  ASSERT_TRUE(f.s.execute("library.import", j(R"({"paths":[")" + c + R"("]})")));
  // The three files were imported one at a time, so their ids are 1, 2 and 3 in that order.
  // Marking them deleted leaves the files on disk, where the next import finds them.
  for (std::uint64_t id : {1, 2, 3}) {
    ASSERT_TRUE(f.s.commit("Delete", catalog::ops::SetDeleted{P(id), true}));
  }
  // No onDeleted is given, so this also shows that restoring is the default.
  auto restored = f.s.execute("library.import", j(R"({"paths":[")" + (f.t / "in").string() + R"("]})"));
  ASSERT_TRUE(restored);
  EXPECT_EQ(json::to_text(*restored->find("restored")), "[1,2,3]");
  EXPECT_EQ(f.s.undo.back().label, "Restore 3 Photos");
}

}  // namespace
}  // namespace import_cmd_test
