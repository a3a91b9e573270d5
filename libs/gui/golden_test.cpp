// Pixel goldens: scenes painted by the software painter, compared byte for
// byte with testdata/golden/*.png (OMBREVALIS_UPDATE_GOLDEN=1 rewrites).
#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "gui/harness.hpp"
#include "gui/test_fonts.hpp"
#include "gui/test_scenes.hpp"
#include "gui/widgets.hpp"

namespace gui {
namespace {

std::filesystem::path golden_dir() { return base::testing::source_dir() / "libs/gui/testdata/golden"; }

TEST(Golden, Shapes) {
  for (float ppp : {1.0f, 2.0f}) {
    testing::HarnessOptions o;
    o.size = vec2(300, 300);
    o.pixels_per_point = ppp;
    o.golden_dir = golden_dir();
    test::ShapesScene scene;
    testing::Harness h(o, [&](Ui& ui) { scene(ui); });
    h.run();
    h.step();
    auto err = h.check_golden("shapes@" + std::to_string(static_cast<int>(ppp)) + "x");
    EXPECT_FALSE(err) << *err;
  }
}

TEST(Golden, LanguageNamesAndWidgets) {
  if (!test::have_script_fonts()) GTEST_SKIP() << "Noto fonts missing";
  for (float ppp : {1.0f, 2.0f}) {
    testing::HarnessOptions o;
    o.size = vec2(320, 420);
    o.pixels_per_point = ppp;
    o.fonts = test::all_script_fonts();
    o.golden_dir = golden_dir();
    test::LanguagesScene scene;
    testing::Harness h(o, [&](Ui& ui) { scene(ui); });
    h.run();
    h.step();
    auto err = h.check_golden("languages@" + std::to_string(static_cast<int>(ppp)) + "x");
    EXPECT_FALSE(err) << *err;
  }
}

}  // namespace
}  // namespace gui
