// A catalog image's Lua develop settings onto its photo: the conversion,
// sentinels, unreadable texts, and the crop carried through Lightroom's
// eight orientations and its crop angle.
#include "engine/lightroom/develop.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "json/json.hpp"

namespace engine::lightroom_catalog {
namespace {

json::Value J(std::string_view text) { return *json::parse(text); }

double at(const json::Value& v, std::string_view key) { return *v.find("crop")->find("geometry")->find("rect")->find(key)->number(); }

TEST(LightroomDevelop, Orientations) {
  const std::vector<std::pair<std::string, LrOrientation>> cases{
      {R"({"orientation":"AB"})", LrOrientation::Normal},   {R"({"orientation":"BA"})", LrOrientation::FlipH},
      {R"({"orientation":"CD"})", LrOrientation::Rotate180}, {R"({"orientation":"DC"})", LrOrientation::FlipV},
      {R"({"orientation":"AD"})", LrOrientation::Transpose}, {R"({"orientation":"BC"})", LrOrientation::Rotate90},
      {R"({"orientation":"CB"})", LrOrientation::Transverse}, {R"({"orientation":"DA"})", LrOrientation::Rotate270},
      {R"({"orientation":"bc"})", LrOrientation::Normal},   {R"({"orientation":"BCX"})", LrOrientation::Normal},
      {R"({"orientation":"XY"})", LrOrientation::Normal},   {R"({"orientation":3})", LrOrientation::Normal},
      {R"({})", LrOrientation::Normal},
  };
  for (const auto& [row, want] : cases) EXPECT_EQ(orientation_of(J(row)), want) << row;
}

TEST(LightroomDevelop, CropCarriedIntoTheOrientedFrame) {
  const std::string crop = R"({"crop":{"geometry":{"angle":0.0,"rect":{"x0":0.1,"x1":0.9,"y0":0.2,"y1":0.8}}}})";
  // The eight orientations with angle 0, aspect 1.5: the rect as it lands.
  struct Case {
    LrOrientation o;
    double x0, y0, x1, y1;
  };
  const std::vector<Case> cases{
      {LrOrientation::Normal, 0.1, 0.2, 0.9, 0.8},    {LrOrientation::FlipH, 0.1, 0.2, 0.9, 0.8},
      {LrOrientation::Rotate180, 0.1, 0.2, 0.9, 0.8}, {LrOrientation::FlipV, 0.1, 0.2, 0.9, 0.8},
      {LrOrientation::Transpose, 0.2, 0.1, 0.8, 0.9}, {LrOrientation::Rotate90, 0.2, 0.1, 0.8, 0.9},
      {LrOrientation::Transverse, 0.2, 0.1, 0.8, 0.9}, {LrOrientation::Rotate270, 0.2, 0.1, 0.8, 0.9},
  };
  for (const auto& c : cases) {
    json::Value v = J(crop);
    correct_crop(v, c.o, 1.5);
    EXPECT_NEAR(at(v, "x0"), c.x0, 1e-12) << static_cast<int>(c.o);
    EXPECT_NEAR(at(v, "y0"), c.y0, 1e-12);
    EXPECT_NEAR(at(v, "x1"), c.x1, 1e-12);
    EXPECT_NEAR(at(v, "y1"), c.y1, 1e-12);
  }
  // Rotate90: the angle written is -0.
  json::Value bc = J(crop);
  correct_crop(bc, LrOrientation::Rotate90, 1.5);
  const double angle = *bc.find("crop")->find("geometry")->find("angle")->number();
  EXPECT_TRUE(angle == 0 && std::signbit(angle));
  // Normal with an angle of 10: the corners turned by -10 degrees about the
  // centre, their bounding box.
  json::Value turned = J(R"({"crop":{"geometry":{"angle":10.0,"rect":{"x0":0.1,"x1":0.9,"y0":0.1,"y1":0.9}}}})");
  correct_crop(turned, LrOrientation::Normal, 1.5);
  const double t = -10 * 0.017453292519943295;
  auto rx = [&](double x, double y) { return 0.75 + (x - 0.75) * std::cos(t) - (y - 0.5) * std::sin(t); };
  auto ry = [&](double x, double y) { return 0.5 + (x - 0.75) * std::sin(t) + (y - 0.5) * std::cos(t); };
  EXPECT_NEAR(at(turned, "x0"), std::min(rx(0.15, 0.1), rx(1.35, 0.9)) / 1.5, 1e-12);
  EXPECT_NEAR(at(turned, "y1"), std::max(ry(0.15, 0.1), ry(1.35, 0.9)), 1e-12);
  EXPECT_EQ(*turned.find("crop")->find("geometry")->find("angle")->number(), -10);
  // Nothing to correct: unchanged; no crop: none made.
  for (std::string text : {crop, std::string(R"({"light":{"exposure":1.0}})"),
                           std::string(R"({"crop":{"geometry":{"rect":{"x0":"a"}}}})")}) {
    json::Value v = J(text);
    correct_crop(v, text == crop ? LrOrientation::Normal : LrOrientation::Rotate90, 1.5);
    EXPECT_EQ(json::to_text(v), json::to_text(J(text)));
  }
}

TEST(LightroomDevelop, SettingsOntoThePhoto) {
  auto photo = catalog::model::Photo::create(catalog::model::PhotoId{1}, catalog::model::FileSource{"/p/a.jpg"}, "a.jpg",
                                             "JPEG", 3000, 2000, "2025-01-01T00:00:00");
  std::vector<std::string> warnings;
  std::map<std::int64_t, std::vector<std::string>> unmapped;
  CatalogPhoto image;
  image.source_id = 20;
  image.image = J(R"({"orientation":"AB","fileWidth":3000,"fileHeight":2000})");
  image.settings = "s = { Exposure2012 = 0.5, Contrast2012 = -999999, CropAngle = 0, CropLeft = 0.1, CropRight = 0.9, "
                   "CropTop = 0, CropBottom = 1, Foo = 3 }";
  develop_image(photo, image, "2025-03-04T05:06:07", warnings, unmapped);
  EXPECT_TRUE(warnings.empty());
  EXPECT_EQ(photo.develop->light.exposure, 0.5);
  EXPECT_NEAR(photo.develop->crop.geometry.rect.x0, 0.1, 1e-12);
  EXPECT_EQ(photo.edited, "2025-03-04T05:06:07");
  EXPECT_EQ(unmapped[20], (std::vector<std::string>{"Foo", "Deferred Lightroom adjustments (-999999)"}));

  image.source_id = 21;
  image.settings = "s = {";
  auto before = *photo.develop;
  develop_image(photo, image, "2026-01-01T00:00:00", warnings, unmapped);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("image 21 settings: ")) << warnings[0];
  EXPECT_EQ(*photo.develop, before);
  EXPECT_EQ(photo.edited, "2025-03-04T05:06:07");
}

// Through a memo, an image gets the very record an earlier image made when
// every input is the same (text, frame, photo kind and shape, start), and
// otherwise what it would get alone.
TEST(LightroomDevelop, MemoSharesRecordsOfTheSameInputsOnly) {
  using catalog::model::Photo;
  const std::string text = "s = { Exposure2012 = 0.5, CropAngle = 5, CropLeft = 0.1, CropRight = 0.8, CropTop = 0.2, "
                           "CropBottom = 0.9, Foo = 3 }";
  auto photo_of = [](std::uint32_t w, std::uint32_t h, bool raw) {
    Photo p = Photo::create(catalog::model::PhotoId{1}, catalog::model::FileSource{"/p/a.cr2"}, "a.cr2", raw ? "CR2" : "JPEG",
                            w, h, "2025-01-01T00:00:00");
    if (raw) p.kind = catalog::model::MediaKind::Raw;
    return p;
  };
  auto image_of = [](std::int64_t id, std::string settings, std::string_view orientation, int w, int h) {
    CatalogPhoto image;
    image.source_id = id;
    image.settings = std::move(settings);
    image.image = J("{\"orientation\":\"" + std::string(orientation) + "\",\"fileWidth\":" + std::to_string(w) +
                    ",\"fileHeight\":" + std::to_string(h) + "}");
    return image;
  };
  const catalog::model::Settings shared = catalog::model::make_settings({});
  const catalog::model::Settings equal = catalog::model::make_settings({});
  const json::Value shared_tree = shared->to_json();
  struct Case {
    const char* what;
    std::string settings;
    std::string_view orientation;
    int w, h;                      // Lightroom's frame
    std::uint32_t photo_w, photo_h;  // the photo's
    bool raw;
    const catalog::model::Settings* start;  // none: fresh default settings
    bool same;
  };
  const std::vector<Case> cases{
      {"the same inputs", text, "AB", 3000, 2000, 3000, 2000, false, nullptr, true},
      {"another text", text + " ", "AB", 3000, 2000, 3000, 2000, false, nullptr, false},
      {"another orientation", text, "BC", 3000, 2000, 3000, 2000, false, nullptr, false},
      {"another frame", text, "AB", 3000, 1500, 3000, 2000, false, nullptr, false},
      {"another photo shape", text, "AB", 3000, 2000, 2000, 3000, false, nullptr, false},
      {"a raw photo", text, "AB", 3000, 2000, 3000, 2000, true, nullptr, false},
      {"a shared start", text, "AB", 3000, 2000, 3000, 2000, false, &shared, false},
      {"the same shared start", text, "AB", 3000, 2000, 3000, 2000, false, &shared, true},
      {"an equal record elsewhere", text, "AB", 3000, 2000, 3000, 2000, false, &equal, false},
  };
  DevelopMemo memo;
  std::vector<std::string> warnings;
  std::map<std::int64_t, std::vector<std::string>> unmapped, alone_unmapped;
  Photo first = photo_of(3000, 2000, false);
  const CatalogPhoto first_image = image_of(1, text, "AB", 3000, 2000);
  develop_image(first, first_image, "2025-03-04T05:06:07", warnings, unmapped, &default_tree(), &memo);
  std::vector<CatalogPhoto> images;  // the memo keeps their texts
  images.reserve(cases.size());
  catalog::model::Settings shared_made;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    images.push_back(image_of(static_cast<std::int64_t>(10 + i), c.settings, c.orientation, c.w, c.h));
    const CatalogPhoto& image = images.back();
    Photo through = photo_of(c.photo_w, c.photo_h, c.raw), alone = through;
    const json::Value* tree = &default_tree();
    catalog::model::Settings start;
    if (c.start) {
      through.develop = alone.develop = start = *c.start;
      tree = &shared_tree;
    }
    develop_image(through, image, "2025-03-04T05:06:07", warnings, unmapped, tree, &memo, start);
    develop_image(alone, image, "2025-03-04T05:06:07", warnings, alone_unmapped, tree);
    EXPECT_EQ(*through.develop, *alone.develop) << c.what;
    EXPECT_EQ(through.edited, alone.edited) << c.what;
    EXPECT_EQ(unmapped[image.source_id], alone_unmapped[image.source_id]) << c.what;
    EXPECT_EQ(unmapped[image.source_id], std::vector<std::string>{"Foo"}) << c.what;
    const catalog::model::Settings& earlier = c.start == &shared && shared_made ? shared_made : first.develop;
    EXPECT_EQ(through.develop == earlier, c.same) << c.what;
    if (c.start == &shared && !shared_made) shared_made = through.develop;
  }
  EXPECT_TRUE(warnings.empty());
}

}  // namespace
}  // namespace engine::lightroom_catalog
