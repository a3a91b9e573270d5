#include "startup.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "icon.hpp"
#include "json/json.hpp"

namespace {

TEST(Startup, LanguageFromTheSettingsElseTheEnvironment) {
  using ui::i18n::Locale;
  struct Case {
    const char* settings;  // ui.json, or nullptr for none
    const char* env;       // OMBREVALIS_LANGUAGE, or nullptr for unset
    Locale want;
  };
  const Case cases[] = {
      {nullptr, nullptr, Locale::En},
      {nullptr, "fr_FR.UTF-8", Locale::Fr},
      {R"({})", "ja", Locale::Ja},
      {R"({"language":"de"})", "fr", Locale::De},
      {R"({"language":"zh-hant"})", nullptr, Locale::ZhHant},
      {R"({"language":"pt_BR"})", nullptr, Locale::PtBr},  // a locale name, matched leniently
      {R"({"language":"klingon"})", "uk", Locale::Uk},
      {R"({"language":3})", nullptr, Locale::En},
  };
  for (const auto& c : cases) {
    if (c.env) {
      ::setenv("OMBREVALIS_LANGUAGE", c.env, 1);
    } else {
      ::unsetenv("OMBREVALIS_LANGUAGE");
    }
    std::optional<json::Value> state;
    if (c.settings) state = json::parse(c.settings).value();
    EXPECT_EQ(ombrevalis::ui_language(state), c.want) << (c.settings ? c.settings : "none");
  }
  ::unsetenv("OMBREVALIS_LANGUAGE");
}

TEST(Startup, TheWindowIconDecodes) {
  auto icon = ombrevalis::icon::image();
  ASSERT_EQ(icon.width, 512u);
  ASSERT_EQ(icon.height, 512u);
  EXPECT_EQ(icon.at(0, 0).a, 0);  // rounded corners are clear
  EXPECT_EQ(icon.at(256, 256).a, 255);
}

}  // namespace
