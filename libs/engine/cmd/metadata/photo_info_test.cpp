// The metadata clipboard and the face-region commands through
// Session::execute; region edits never rewrite the sidecar.
#include <gtest/gtest.h>

#include "engine/sidecars/testing.hpp"
#include "engine/session/testing.hpp"
#include "json/json.hpp"

namespace engine {
namespace photo_info_test {

using engine::testing::j;
using engine::testing::P;
using namespace engine::sidecar_testing;
namespace fs = std::filesystem;
namespace ops = catalog::ops;

// Turns success and failure alike into text, so one string comparison covers both the answer and
// the exact error message.
std::string run(Session& s, std::string_view id, std::string_view params) {
  auto r = s.execute(id, j(params));
  return engine::testing::result_text(r);
}

// Each box is 0.2 wide and high, so a start of 0.4 spans 0.4 to 0.6. `kind` keeps its default.
meta::Region region(std::optional<std::string> name, double x0) {
  meta::Region r;
  r.rect = geom::Rect{x0, 0.1, x0 + 0.2, 0.3};
  r.name = std::move(name);
  return r;
}

// Photo 2 is the source, photo 3 takes a partial paste and photo 1 a whole one, so a value landing
// on the wrong photo shows up.
TEST(MetadataClipboard, CopyAndPaste) {
  auto s = engine::testing::session_with(3);
  s.selection = view::Selection::single(P(1));
  EXPECT_EQ(run(s, "photo.pasteMetadata", "{}"),
            "error: invalid parameters for `photo.pasteMetadata`: nothing copied (photo.copyMetadata)");
  // An untouched photo still copies every field, with empty values. The expected keys are in
  // alphabetical order, not the order copy_metadata inserts them.
  EXPECT_EQ(run(s, "photo.copyMetadata", "{}"),
            R"({"altText":"","caption":"","city":"","copyright":"","copyrightStatus":"unknown","copyrightUrl":"",)"
            R"("country":"","creator":"","extendedDescription":"","keywords":[],"location":"","state":"","title":"",)"
            R"("usageTerms":""})");
  ASSERT_EQ(run(s, "photo.setMeta", R"({"ids":[2],"title":"T","city":"Oslo","keywords":["k"]})"), R"({"changed":1})");
  s.selection = view::Selection::single(P(2));
  ASSERT_TRUE(s.execute("photo.copyMetadata", j("{}")));
  s.selection = view::Selection::single(P(3));
  // Only `city` counts: `nope` matches no copied key and 7 is not a string. The paste goes to the
  // selected photo 3, although `id` says 1.
  EXPECT_EQ(run(s, "photo.pasteMetadata", R"({"fields":["city","nope",7],"id":1})"), R"({"changed":1})");
  EXPECT_EQ(s.catalog.photo(P(3))->meta.city, "Oslo");
  EXPECT_EQ(s.catalog.photo(P(3))->meta.title, "");
  EXPECT_EQ(s.catalog.photo(P(1))->meta.city, "");  // `id` is not passed on
  const auto steps = s.undo.size();
  // Pasting none of the fields changes nothing, and says so.
  EXPECT_EQ(run(s, "photo.pasteMetadata", R"({"fields":[]})"),
            "error: invalid parameters for `photo.pasteMetadata`: nothing to paste: none of the `fields` asked for was "
            "copied");
  EXPECT_EQ(s.undo.size(), steps);
  // `ids` does redirect the paste: photo 1 gets it while photo 3 is still selected, and with no
  // `fields` the title and keywords come along.
  EXPECT_EQ(run(s, "photo.pasteMetadata", R"({"ids":[1]})"), R"({"changed":1})");
  EXPECT_EQ(s.catalog.photo(P(1))->meta.title, "T");
  EXPECT_EQ(s.catalog.photo(P(1))->meta.keywords, (std::vector<std::string>{"k"}));
}

// One photo with three regions, the middle one unnamed, so that both removal answers and the
// shifting of indices can be tested.
class Regions : public ::testing::Test {
 protected:
  void SetUp() override {
    add(s, photo_at(1, dir / "IMG_1.JPG"));
    touch(dir / "IMG_1.JPG");
    auto m = s.catalog.photo(P(1))->meta;
    m.regions = {region("Ann", 0.1), region(std::nullopt, 0.4), region("Bo", 0.6)};
    // The regions go straight into the catalog instead of through a command under test.
    catalog::testing::must(s.catalog, ops::SetMeta{P(1), m});
    s.selection = view::Selection::single(P(1));
  }
  // The names in list order show which region went and whether the others kept their places.
  std::vector<std::optional<std::string>> names() const {
    std::vector<std::optional<std::string>> out;
    for (const auto& r : s.catalog.photo(P(1))->meta.regions) out.push_back(r.name);
    return out;
  }
  base::testing::TempDir dir;
  Session s;
};

TEST_F(Regions, TheOrderOfChecksAndTheBoundary) {
  const std::string e = "error: invalid parameters for `photo.setRegion`: ";
  Session empty;
  // `rect` is missing here too, yet the answer is about the photo: choosing the photo comes before
  // reading the other parameters.
  EXPECT_EQ(run(empty, "photo.setRegion", R"({"index":0})"), e + "no photo");
  // Each row fails one check later or at a boundary. The rows with id 9, a photo that does not
  // exist, show that the box is judged before the photo is looked up. The last two rows succeed
  // and change regions 1 and 0.
  for (const auto& [params, answer] : std::vector<std::pair<std::string, std::string>>{
           {R"({"index":1.0})", e + "missing or invalid `index`"},
           {R"({"index":-1,"rect":{}})", e + "missing or invalid `index`"},
           {R"({"id":9,"index":0})", e + "missing `rect`"},
           {R"({"id":9,"index":0,"rect":3})", e + "`rect` must be an object"},
           {R"({"id":9,"index":0,"rect":{}})", e + "`rect.x0` must be a finite number"},
           {R"({"id":9,"index":0,"rect":{"x0":0,"y0":0,"x1":1}})", e + "`rect.y1` must be a finite number"},
           {R"({"id":9,"index":0,"rect":{"x0":1.2,"y0":0,"x1":1.5,"y1":1}})", e + "the box would be too small"},
           {R"({"id":9,"index":0,"rect":{"x0":0,"y0":0,"x1":0.0049,"y1":1}})", e + "the box would be too small"},
           {R"({"id":9,"index":0,"rect":{"x0":0,"y0":0,"x1":1,"y1":1}})", e + "no such photo"},
           {R"({"id":"1","index":3,"rect":{"x0":0,"y0":0,"x1":1,"y1":1}})", e + "`id` must be a whole number \u2265 0"},
           {R"({"id":1,"index":3,"rect":{"x0":0,"y0":0,"x1":1,"y1":1}})", e + "no such region"},
           {R"({"index":1,"rect":{"x0":0.8,"y0":0.5,"x1":0.2,"y1":-0.1}})",
            R"({"rect":{"x0":0.2,"x1":0.8,"y0":0.0,"y1":0.5}})"},
           {R"({"index":0,"rect":{"x0":0,"y0":0,"x1":0.005,"y1":1}})", R"({"rect":{"x0":0.0,"x1":0.005,"y0":0.0,"y1":1.0}})"},
       }) {
    EXPECT_EQ(run(s, "photo.setRegion", params), answer) << params;
  }
  EXPECT_EQ(s.undo.back().label, "Resize Face Box");
  EXPECT_EQ(s.catalog.photo(P(1))->meta.regions[1].name, std::nullopt);  // the box changed, nothing else

  // Three regions make 2 the last valid index, so 3 tests the bound itself.
  EXPECT_EQ(run(s, "photo.removeRegion", R"({"index":3})"),
            "error: invalid parameters for `photo.removeRegion`: no such region");
  EXPECT_EQ(run(s, "photo.removeRegion", R"({"index":0})"), R"({"removed":"Ann"})");
  EXPECT_EQ(names(), (std::vector<std::optional<std::string>>{std::nullopt, "Bo"}));
  // The same index now means the unnamed region, since removing Ann moved it to the front.
  EXPECT_EQ(run(s, "photo.removeRegion", R"({"index":0})"), R"({"removed":null})");
  // Each removal is an undo step of its own, so two steps bring both regions back in their old
  // order.
  ASSERT_TRUE(s.undo_step());
  ASSERT_TRUE(s.undo_step());
  EXPECT_EQ(names(), (std::vector<std::optional<std::string>>{"Ann", std::nullopt, "Bo"}));
}

TEST_F(Regions, RegionEditsNeverRewriteTheSidecar) {
  s.library = std::make_unique<library::MemoryLibrary>(dir.path());
  s.auto_write_xmp = true;
  // First proves that an ordinary edit does write the sidecar in this setup; otherwise the
  // unchanged file below would prove nothing.
  ASSERT_EQ(run(s, "photo.setMeta", R"({"title":"first"})"), R"({"changed":1})");
  const auto written = base::testing::read_file(dir / "IMG_1.xmp");
  ASSERT_NE(written.find("first"), std::string::npos);
  ASSERT_EQ(run(s, "photo.removeRegion", R"({"index":0})"), R"({"removed":"Ann"})");
  // After the removal, index 0 is the region that was second. Both region commands have run before
  // the file is compared.
  ASSERT_TRUE(s.execute("photo.setRegion", j(R"({"index":0,"rect":{"x0":0,"y0":0,"x1":0.5,"y1":0.5}})")));
  EXPECT_EQ(base::testing::read_file(dir / "IMG_1.xmp"), written);
  // The skip must not outlast the region edits: the next ordinary edit writes the sidecar again.
  ASSERT_EQ(run(s, "photo.setMeta", R"({"title":"second"})"), R"({"changed":1})");
  EXPECT_NE(base::testing::read_file(dir / "IMG_1.xmp").find("second"), std::string::npos);
}

}  // namespace
}  // namespace engine
