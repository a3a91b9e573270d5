// Naming faces: the name rule, faces.setName and faces.nameFaces.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/cmd/face_recognize/face_recognize.hpp"
#include "engine/session/testing.hpp"
#include "json/json.hpp"

namespace engine {
namespace naming_test {

using engine::testing::j;
using engine::testing::P;
namespace fr = cmd::face_recognize;

std::string run(Session& s, std::string_view id, const json::Value& params) {
  return engine::testing::result_text(s.execute(id, params));
}

// Repeats a whole unit, which may span several bytes: 200 times "é" is 400 bytes but 200 code
// points, just within the limit.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(FaceNames, NameRule) {
  const std::string refused = "error: invalid parameters for `faces.setName`: a name is at most 200 characters, without control characters";
  struct Case {
    json::Value name;
    std::string result;  // the stored name as JSON, or the error
  };
  // Covers trimming, the three ways to clear, both sides of the length limit and control
  // characters inside the text. The DEL literal is split in two because the "b" would otherwise be
  // read as another hex digit. The last case shows that trimming also removes Unicode spaces, here
  // U+00A0 and U+3000.
  const Case cases[] = {
      {json::Value("  Ann Lee \t"), "\"Ann Lee\""},
      {json::Value("   "), "null"},
      {json::Value(""), "null"},
      {json::Value(), "null"},
      {json::Value(5), "error: invalid parameters for `faces.setName`: `name` must be text or null"},
      {json::Value(repeat("a", 200)), "\"" + repeat("a", 200) + "\""},
      {json::Value(repeat("é", 200)), "\"" + repeat("é", 200) + "\""},
      {json::Value(repeat("a", 201)), refused},
      {json::Value("a\tb"), refused},
      {json::Value("a\nb"), refused},
      {json::Value("a\u0085b"), refused},
      {json::Value("a\x7f" "b"), refused},
      {json::Value("\u00a0Zoë\u3000"), "\"Zoë\""},
  };
  // Each case gets a new session with one unnamed face, so no result depends on a name stored
  // earlier.
  for (const Case& c : cases) {
    Session s = engine::testing::session_with(1);
    auto meta = s.catalog.photo(P(1))->meta;
    meta.regions.push_back({geom::Rect{0.1, 0.1, 0.2, 0.2}, meta::region::Face{}, std::nullopt, std::nullopt});
    ASSERT_TRUE(s.apply_system(catalog::Op(catalog::ops::SetMeta{P(1), meta})));
    json::Object p{{"id", 1}, {"index", 0}};
    // A null name is left out of the parameters, so that case tests a missing key.
    if (!c.name.is_null()) p.insert_or_assign("name", c.name);
    const std::string r = run(s, "faces.setName", json::Value(std::move(p)));
    if (c.result.starts_with("error")) {
      EXPECT_EQ(r, c.result) << json::to_text(c.name);
    } else {
      EXPECT_EQ(r, R"({"id":1,"index":0,"name":)" + c.result + "}") << json::to_text(c.name);
    }
  }
}

TEST(FaceNames, SetNameAndNameFaces) {
  Session s = engine::testing::session_with(3);
  // With automatic writing on, the check for sidecar warnings at the end has something to catch.
  s.auto_write_xmp = true;
  const auto region = [](std::optional<std::string> description, meta::RegionKind kind = meta::region::Face{}) {
    return meta::Region{geom::Rect{0.1, 0.1, 0.2, 0.2}, kind, std::nullopt, std::move(description)};
  };
  for (std::uint64_t id = 1; id <= 2; ++id) {
    auto meta = s.catalog.photo(P(id))->meta;
    // Four regions per photo: a full detector description, the bare prefix, a text one character
    // short of the prefix's final "y", and a pet. Photo 3 gets none of them.
    meta.regions = {region("Detected by YuNet 2023mar"), region("Detected by "), region("Detected b"),
                    region(std::nullopt, meta::region::Pet{})};
    ASSERT_TRUE(s.apply_system(catalog::Op(catalog::ops::SetMeta{P(id), meta})));
  }
  // Reads the catalog anew on each call and returns a copy, so every check sees the state after
  // the latest command.
  const auto regions = [&](std::uint64_t id) { return s.catalog.photo(P(id))->meta.regions; };
  struct Case {
    const char* params;
    const char* result;
  };
  // Index 4 is one past the last of the four regions. Negative and fractional indexes fail as
  // numbers before any region is looked up. The last case succeeds on the pet, since faces.setName
  // takes any kind of region.
  const Case set_cases[] = {
      {R"({"id":1,"index":4,"name":"A"})", "error: invalid parameters for `faces.setName`: no such region"},
      {R"({"id":1,"index":-1,"name":"A"})", "error: invalid parameters for `faces.setName`: missing or invalid `index`"},
      {R"({"id":1,"index":1.5,"name":"A"})", "error: invalid parameters for `faces.setName`: missing or invalid `index`"},
      {R"({"index":0,"name":"A"})", "error: invalid parameters for `faces.setName`: no photo"},
      {R"({"id":9,"index":0,"name":"A"})", "error: invalid parameters for `faces.setName`: no such photo"},
      {R"({"id":1,"index":3,"name":"Rex"})", R"({"id":1,"index":3,"name":"Rex"})"},
  };
  for (const Case& c : set_cases) EXPECT_EQ(run(s, "faces.setName", j(c.params)), c.result) << c.params;
  EXPECT_EQ(s.undo.back().label, "Name Face");
  EXPECT_EQ(run(s, "faces.setName", j(R"({"id":1,"index":0,"name":"Ann"})")), R"({"id":1,"index":0,"name":"Ann"})");
  EXPECT_FALSE(regions(1)[0].description);
  // Without a name key the name is cleared, and the description dropped by the earlier naming
  // stays away.
  EXPECT_EQ(run(s, "faces.setName", j(R"({"id":1,"index":0})")), R"({"id":1,"index":0,"name":null})");
  EXPECT_EQ(s.undo.back().label, "Clear Face Name");
  EXPECT_FALSE(regions(1)[0].description);
  // Two undos take back the clearing and then the naming to "Ann", which restores the description
  // along with the old name. The pet's "Rex" was committed earlier and remains.
  ASSERT_TRUE(s.execute("edit.undo", j("{}")));
  ASSERT_TRUE(s.execute("edit.undo", j("{}")));
  EXPECT_EQ(regions(1)[0].description, "Detected by YuNet 2023mar");
  s.xmp_warnings.clear();  // undo rewrites sidecars; naming must not

  std::string many = R"({"name":"B","faces":[)";
  // All 5001 entries point at the same face, so the limit is shown to count entries, not distinct
  // faces.
  for (int i = 0; i < 5001; ++i) many += std::string(i ? "," : "") + R"({"photo":1,"index":0})";
  many += "]}";
  // The name is checked before the list, so a bad name wins over empty faces. In the last case
  // photo 1 gets indexes 0, 0, 2 and 9, and photo 2 gets 1. Index 9 does not exist and the
  // repeated 0 counts twice, so named is 3 + 1 = 4 over 2 photos.
  const Case name_cases[] = {
      {R"({"name":"B"})", "error: invalid parameters for `faces.nameFaces`: missing `faces`"},
      {R"({"name":"B","faces":[]})", "error: invalid parameters for `faces.nameFaces`: none of those faces exist"},
      {R"({"name":"B","faces":[{"photo":1,"index":3},{"photo":7,"index":0}]})",
       "error: invalid parameters for `faces.nameFaces`: none of those faces exist"},
      {R"({"name":"B","faces":[{"photo":1,"index":0},{"photo":1}]})",
       "error: invalid parameters for `faces.nameFaces`: each face needs a `photo` and an `index`"},
      {R"({"name":7,"faces":[]})", "error: invalid parameters for `faces.nameFaces`: `name` must be text or null"},
      {many.c_str(), "error: invalid parameters for `faces.nameFaces`: at most 5000 faces at a time"},
      {R"({"name":" B ","faces":[{"photo":2,"index":1},{"photo":1,"index":0},{"photo":1,"index":0},{"photo":1,"index":2},{"photo":1,"index":9}]})",
       R"({"name":"B","named":4,"photos":2})"},
  };
  for (const Case& c : name_cases) EXPECT_EQ(run(s, "faces.nameFaces", j(c.params)), c.result) << c.params;
  EXPECT_EQ(s.undo.back().label, "Name Faces");
  EXPECT_FALSE(regions(1)[0].description);
  // This face was named too, but its text lacks the full prefix and is therefore kept.
  EXPECT_EQ(regions(1)[2].description, "Detected b");
  EXPECT_FALSE(regions(2)[1].description);
  EXPECT_EQ(regions(2)[1].name, "B");
  EXPECT_EQ(run(s, "faces.nameFaces", j(R"({"faces":[{"photo":2,"index":1}]})")), R"({"name":null,"named":1,"photos":1})");
  EXPECT_EQ(s.undo.back().label, "Clear Face Names");
  // The sidecars were never written, automatic writing on or not.
  EXPECT_TRUE(s.xmp_warnings.empty());

  // NaN has no JSON number, so it is written as null. The expected text lists the keys in sorted
  // order, not in the order rect_json gives them.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(json::to_text(fr::rect_json(geom::Rect{0.25, nan, 1, 0.1})), R"({"x0":0.25,"x1":1.0,"y0":null,"y1":0.1})");
}

}  // namespace naming_test
}  // namespace engine
