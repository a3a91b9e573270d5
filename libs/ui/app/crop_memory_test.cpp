/*
 * Checks the remembered crop aspect against a real session filled with demo data. One test writes
 * values straight into the app's state and reads the aspect in force; the other follows the memory
 * through toggling, remembering and beginning a crop. Its steps build on each other, since each
 * leaves state or a changed crop for the next, so their order matters.
 */
#include <gtest/gtest.h>

#include "ui/app/app.hpp"

namespace ui::crop_memory_test {
namespace {

using Aspect = std::optional<std::pair<std::uint32_t, std::uint32_t>>;

json::Value j(std::string_view text) { return json::parse(text).value(); }

// Selects the first demo photo, as the aspect code gives nothing without an active one. The photo
// must stay in the catalog, because meta() dereferences the lookup unchecked.
struct CropApp {
  OmbrevalisApp app;
  engine::PhotoId photo;
  CropApp() {
    app.session = engine::Session::with_demo();
    photo = app.session.catalog.photos().begin()->first;
    json::Value ids = json::Value::object();
    ids["ids"] = json::Value(json::Array{json::Value(photo.value)});
    EXPECT_TRUE(app.session.execute("library.select", ids));
  }
  const catalog::model::Photo& meta() const { return *app.session.catalog.photo(photo); }
};

TEST(CropMemory, AspectInForce) {
  CropApp c;
  struct Case {
    const char* memory;  // nullptr: none
    Aspect want;
  };
  const auto& m = c.meta();
  // Covers both ends of the range: 0 falls below one hundredth, and 50000000 times 100 is
  // 5000000000, above the 32-bit limit of 4294967295. A third list element is ignored, while a
  // short list or a non-number gives no aspect.
  const Case cases[] = {
      {nullptr, std::nullopt},
      {R"("free")", std::nullopt},
      {R"("square")", std::nullopt},
      {R"([1.5, 1])", std::pair{150u, 100u}},
      {R"([3, 2, 7])", std::pair{300u, 200u}},
      {R"([0, 2])", std::nullopt},
      {R"([3])", std::nullopt},
      {R"([3, "2"])", std::nullopt},
      {R"([50000000, 2])", std::nullopt},
      {R"({"w": 3})", std::nullopt},
      {R"("original")", std::pair{m.width * 100, m.height * 100}},
  };
  for (const auto& k : cases) {
    c.app.state.cropDefaultAspect = k.memory ? std::optional(j(k.memory)) : std::nullopt;
    EXPECT_EQ(c.app.crop_tool_aspect(), k.want) << (k.memory ? k.memory : "none");
  }

  // A quarter turn exchanges the sides.
  c.app.state.cropDefaultAspect = j(R"("original")");
  // The crop has to stay untouched through the rotation, or its own aspect would answer instead of
  // the memory.
  ASSERT_TRUE(c.app.session.execute("photo.rotateRight", j("{}")));
  EXPECT_EQ(c.app.crop_tool_aspect(), (Aspect{std::pair{m.height * 100, m.width * 100}}));

  // Without an active photo: free.
  OmbrevalisApp bare;
  bare.state.cropDefaultAspect = j("[3, 2]");
  EXPECT_EQ(bare.crop_tool_aspect(), std::nullopt);
}

TEST(CropMemory, ToggleRememberAndBegin) {
  CropApp c;
  c.app.state.cropDefaultAspect = j("[3, 2]");
  EXPECT_EQ(c.app.rewrite_crop_toggle(j(R"({"aspect": "toggle"})")), j(R"({"aspect": "free"})"));
  EXPECT_EQ(c.app.rewrite_crop_toggle(j(R"({"aspect": "1x1"})")), j(R"({"aspect": "1x1"})"));

  c.app.remember_crop_aspect(j(R"({"aspect": "original"})"));
  EXPECT_EQ(c.app.state.cropDefaultAspect, j(R"("original")"));
  // "free" is stored because the photo's crop has no aspect; the word in the params is not looked
  // at.
  c.app.remember_crop_aspect(j(R"({"aspect": "free"})"));
  EXPECT_EQ(c.app.state.cropDefaultAspect, j(R"("free")"));

  // A photo whose crop has an aspect of its own: that aspect is in force,
  // and it is what the memory takes.
  auto own = std::make_shared<develop::settings::DevelopSettings>(*c.app.session.develop_of(c.photo));
  // Edited on a copy, then handed to the session through set_develop.
  own->crop.aspect = std::pair{150u, 100u};
  ASSERT_TRUE(c.app.session.set_develop(c.photo, own, "Crop"));
  EXPECT_EQ(c.app.crop_tool_aspect(), (Aspect{std::pair{150u, 100u}}));
  EXPECT_EQ(c.app.rewrite_crop_toggle(j(R"({"aspect": "toggle"})")), j(R"({"aspect": "toggle"})"));
  // The params say 3:2 but the crop holds 150:100, so the expected [1.5, 1.0] shows which of them
  // is read.
  c.app.remember_crop_aspect(j(R"({"aspect": [3, 2]})"));
  EXPECT_EQ(c.app.state.cropDefaultAspect, j("[1.5, 1.0]"));
  c.app.begin_crop();  // not untouched: nothing
  EXPECT_EQ(c.app.state.cropDefaultAspect, j("[1.5, 1.0]"));

  // Starting a crop on an untouched photo outside an interaction changes
  // nothing; inside one the remembered value goes to the engine, and a
  // refusal forgets it and keeps the engine's message.
  CropApp d;
  d.app.state.cropDefaultAspect = j("[0, 2]");
  // No interaction is open yet, so this returns before the bad value reaches the engine.
  d.app.begin_crop();
  EXPECT_EQ(d.app.state.cropDefaultAspect, j("[0, 2]"));
  d.app.state.cropDefaultAspect = j(R"("free")");
  ASSERT_TRUE(d.app.session.begin_interaction("Crop"));
  // "free" returns early as well, hence the empty message.
  d.app.begin_crop();
  EXPECT_EQ(d.app.state.cropDefaultAspect, j(R"("free")"));
  EXPECT_TRUE(d.app.state.message.empty());
  d.app.state.cropDefaultAspect = j("[0, 2]");
  // Sends the same params directly to learn the engine's answer; the checks below apply when it
  // refuses.
  auto sent = d.app.session.execute("crop.aspect", j(R"({"aspect": [0, 2]})"));
  d.app.begin_crop();
  if (!sent) {
    EXPECT_FALSE(d.app.state.cropDefaultAspect);
    EXPECT_EQ(d.app.state.message, sent.error().message());
  }

  OmbrevalisApp bare;
  // With no active photo there is no crop to read, so the memory ends up empty.
  bare.remember_crop_aspect(j("{}"));
  EXPECT_FALSE(bare.state.cropDefaultAspect);
}

}  // namespace
}  // namespace ui::crop_memory_test
