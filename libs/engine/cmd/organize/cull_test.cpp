// Assisted culling and the similar-photo search on scenes the test paints
// and writes as PNG files: a sharp and a soft ramp (the same composition),
// a blank white frame and a ramp the other way round.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/testing.hpp"
#include "codecs/encode.hpp"
#include "engine/session/testing.hpp"
#include "json/json.hpp"

namespace engine {
namespace cull_test {

using engine::testing::j;
using engine::testing::P;
namespace ops = catalog::ops;
namespace fs = std::filesystem;

// Turned runs its ramp from top to bottom, the others from left to right. White overrides the ramp
// altogether.
enum class Scene { Sharp, Soft, White, Turned };

// Writes a 96 by 64 grey picture, with the same value in the three channels.
void paint(const fs::path& path, Scene scene) {
  constexpr std::uint32_t w = 96, h = 64;
  std::vector<std::uint8_t> px(w * h * 3);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      // The ramp climbs from 40 to 208 (170 * 95 / 96 is 168 in whole numbers). With the 30 added
      // or taken away below, values stay within 10 to 238, so the cast to a byte never wraps and
      // the sharp scene has no pure black or white. Turned scales y by w / h to cover nearly the
      // same range.
      int v = 40 + static_cast<int>(170 * (scene == Scene::Turned ? y * w / h : x) / w);
      if (scene == Scene::Sharp) v += ((x + y) % 2 == 0) ? 30 : -30;  // fine detail, same cell means
      if (scene == Scene::White) v = 255;
      for (int c = 0; c < 3; ++c) px[(y * w + x) * 3 + c] = static_cast<std::uint8_t>(v);
    }
  }
  codecs::encode::EncodeImage image{std::span<const std::uint8_t>(px), w, h, 3};
  const auto png = codecs::encode::encode_png(image, {});
  // The temporary stream closes at the end of this statement, so the file is complete when shots
  // asks for its size.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
}

// One catalog entry to build. Without captured the photo is undated; with on_disk false the entry
// exists but its file does not.
struct Shot {
  Scene scene;
  std::optional<std::string> captured;
  bool on_disk = true;
};

// Builds a session in which the n-th shot of the list is photo n, stored as shot<n>.png, so the
// tests can name photos by their place in the list.
Session shots(const fs::path& dir, const std::vector<Shot>& list) {
  Session s;
  s.with_fs();
  for (std::size_t i = 0; i < list.size(); ++i) {
    const fs::path file = dir / ("shot" + std::to_string(i + 1) + ".png");
    if (list[i].on_disk) paint(file, list[i].scene);
    auto photo = catalog::testing::photo(i + 1, file.string());
    photo.format = "PNG";
    photo.captured = list[i].captured;
    // The size is asked only for a painted file, because fs::file_size throws when the file does
    // not exist.
    photo.file_size = list[i].on_disk ? fs::file_size(file) : 0;
    catalog::testing::must(s.catalog, ops::AddPhoto{photo});
  }
  return s;
}

// Puts the answer in one line, in answer order: the id, then g and the burst number if there is
// one, then a star for the best. "1g1* 2g1 3 " is a burst of 1 and 2 led by 1, followed by a
// single photo.
std::string brief(const json::Value& r) {
  std::string out;
  for (const auto& p : r.find("photos")->as_array()) {
    out += std::to_string(*p.find("id")->unsigned_integer());
    if (const auto* g = p.find("group"); !g->is_null()) out += "g" + std::to_string(*g->unsigned_integer());
    if (p.find("best")->as_bool()) out += "*";
    out += " ";
  }
  return out;
}

TEST(Culling, BurstsBestShotsRejectsAndPicks) {
  base::testing::TempDir dir;
  auto s = shots(dir.path(), {
                                 {Scene::Sharp, "2024-04-30T10:00:00"},
                                 {Scene::Soft, "2024-04-30T10:00:05"},   // burst with 1
                                 {Scene::White, "2024-04-30T10:00:08"},  // looks like nothing else
                                 {Scene::Sharp, "2024-04-30T10:01:00"},
                                 {Scene::Soft, "2024-04-30T23:59:59"},   // 1 s before the next month
                                 {Scene::Soft, "2024-05-01T00:00:00"},
                                 {Scene::Soft, std::nullopt},            // undated: last, never grouped
                                 {Scene::Sharp, "2024-04-30T10:00:01", false},
                             });
  // Photo 7 is soft as well, so it would count as rejected if its flag were not set beforehand.
  catalog::testing::must(s.catalog, ops::SetFlag{P(7), catalog::model::Flag::Reject});
  // The ids are given out of order to show that the answer follows capture time and not the
  // request.
  auto r = s.execute("photo.analyze", j(R"({"ids":[7,6,5,4,3,2,1,8],"rejectBelow":50,"pickBest":true})"));
  ASSERT_TRUE(r) << r.error().message();
  // 1 and 2 are 5 seconds apart and alike. 3 comes 3 seconds after 2 but looks different, and 4
  // comes 52 seconds after 3. 5 and 6 are one second apart across the month's end and are the same
  // picture, so the tie for best goes to the earlier one.
  EXPECT_EQ(brief(*r), "1g1* 2g1 3 4 5g2* 6g2 7 ") << json::to_text(*r);
  EXPECT_EQ(r->find("groups")->unsigned_integer(), 2u);
  EXPECT_EQ(r->find("picked")->unsigned_integer(), 1u);    // 1; 5 is best but below the threshold
  EXPECT_EQ(r->find("rejected")->unsigned_integer(), 4u);  // 2, 3 (blank), 5, 6; 7 was rejected already
  // Photo 8 has no file: it is listed as failed and does not appear among the photos.
  const auto& failed = r->find("failed")->as_array();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(*failed[0].as_array()[0].unsigned_integer(), 8u);
  const auto& first = r->find("photos")->as_array()[0];
  EXPECT_GT(*first.find("sharpness")->number(), 50.0);
  // Index 2 is the white frame, whose pixels are all at 255, so its clipped share is the full 1.0.
  EXPECT_EQ(*r->find("photos")->as_array()[2].find("clipped")->number(), 1.0);
  EXPECT_EQ(s.catalog.photo(P(1))->flag, catalog::model::Flag::Pick);
  EXPECT_EQ(s.catalog.photo(P(2))->flag, catalog::model::Flag::Reject);
  EXPECT_TRUE(s.catalog.photo(P(5))->analysis->best);
  // The analyses and the flags form a single undo step. The flag set on photo 7 went straight to
  // the catalog and left no step of its own.
  ASSERT_EQ(s.undo.size(), 1u);
  EXPECT_EQ(s.undo.back().label, "Assisted Culling");
  ASSERT_TRUE(s.execute("edit.undo", j("{}")));
  EXPECT_EQ(s.catalog.photo(P(1))->flag, catalog::model::Flag::None);
  // Undo takes away the stored analysis too, not just the flag.
  EXPECT_FALSE(s.catalog.photo(P(1))->analysis);

  // Nothing to analyse: nothing committed.
  Session empty;
  empty.with_fs();
  EXPECT_EQ(json::to_text(*empty.execute("photo.analyze", j("{}"))),
            R"({"failed":[],"groups":0,"photos":[],"picked":0,"rejected":0})");
  EXPECT_TRUE(empty.undo.empty());
  // Without ids and with one photo selected, the whole view is analysed;
  // pickBest as text is refused.
  s.selection.ids = {P(3)};
  EXPECT_EQ(s.execute("photo.analyze", j(R"({"pickBest":"true"})")).error().message(),
            "invalid parameters for `photo.analyze`: `pickBest` must be true or false");
  auto view = s.execute("photo.analyze", j(R"({"pickBest":false})"));
  ASSERT_TRUE(view);
  // Seven of the eight photos, since photo 8 still has no file to read.
  EXPECT_EQ(view->find("photos")->as_array().size(), 7u);
  EXPECT_EQ(view->find("picked")->unsigned_integer(), 0u);
}

TEST(Culling, SimilarPhotos) {
  base::testing::TempDir dir;
  auto s = shots(dir.path(), {{Scene::Sharp, "2024-01-01T10:00:00"},
                              {Scene::Soft, "2024-01-01T10:00:00"},
                              {Scene::White, "2024-01-01T10:00:00"},
                              {Scene::Turned, "2024-01-01T10:00:00"},
                              {Scene::Sharp, "2024-01-01T10:00:00"}});
  // Photo 5 is the same picture as photo 1, so its absence from the result can only come from its
  // being deleted.
  catalog::testing::must(s.catalog, ops::SetDeleted{P(5), true});
  // Neither an id nor an active photo is there to serve as reference.
  EXPECT_EQ(s.execute("library.findSimilar", j("{}")).error().message(), "invalid parameters for `library.findSimilar`: no photo");
  // An unknown id gives the same message as an unreadable file.
  EXPECT_EQ(s.execute("library.findSimilar", j(R"({"id":9})")).error().message(),
            "invalid parameters for `library.findSimilar`: can't read the photo");
  auto r = s.execute("library.findSimilar", j(R"({"id":1})"));
  ASSERT_TRUE(r) << r.error().message();
  const auto& photos = r->find("photos")->as_array();
  ASSERT_EQ(photos.size(), 2u);  // itself and the soft ramp; not the deleted copy
  EXPECT_EQ(json::to_text(photos[0]), R"({"id":1,"similarity":1.0})");
  EXPECT_EQ(*photos[1].find("id")->unsigned_integer(), 2u);
  // The view lists the matches in order of likeness, the reference first.
  EXPECT_EQ(s.filter.only, (std::vector<PhotoId>{P(1), P(2)}));
  // A second search decodes nothing: the files can be gone.
  for (int i = 1; i <= 4; ++i) fs::remove(dir.path() / ("shot" + std::to_string(i) + ".png"));
  // Emptied here so that the last check shows the second search left the view alone.
  s.filter.only.clear();
  // A threshold of -1 lets the white and the turned frame through as well. Their signatures were
  // cached by the first search although they did not match then, so the four photos are found
  // without their files.
  auto again = s.execute("library.findSimilar", j(R"({"id":1,"filter":false,"similarity":-1})"));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->find("photos")->as_array().size(), 4u);
  EXPECT_TRUE(s.filter.only.empty());
}

}  // namespace cull_test
}  // namespace engine
