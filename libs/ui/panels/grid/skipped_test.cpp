#include "ui/panels/grid/skipped.hpp"

#include <gtest/gtest.h>

#include "json/json.hpp"
#include "ui/app/app.hpp"
#include "ui/i18n/i18n.hpp"

namespace ui::panels::grid {
namespace {

TEST(ToastSkipped, OnlyAPositiveWholeCountShows) {
  struct Case {
    std::string_view result;
    std::optional<std::string> toast;
  };
  const std::vector<Case> cases = {
      {R"({"skipped":1})", "1 Local photo skipped: albums hold library photos (Add to My Photos first)"},
      {R"({"skipped":3.0})", "3 Local photos skipped: albums hold library photos (Add to My Photos first)"},
      {R"({"skipped":0})", std::nullopt},   {R"({"skipped":-2})", std::nullopt},
      {R"({"skipped":1.5})", std::nullopt}, {R"({"skipped":"3"})", std::nullopt},
      {R"({"added":2})", std::nullopt},     {R"([1])", std::nullopt},
  };
  for (const Case& c : cases) {
    OmbrevalisApp app;
    toast_skipped(app, json::parse(c.result).value());
    EXPECT_EQ(app.state.toast ? std::optional(app.state.toast->text) : std::nullopt, c.toast) << c.result;
  }
  i18n::set_language(i18n::Locale::De);
  EXPECT_EQ(skipped_message(2),
            "Lokale Fotos übersprungen: 2 — Alben enthalten Fotos der Bibliothek (zuerst zu „Meine Fotos“ hinzufügen)");
  i18n::set_language(i18n::Locale::En);
}

}  // namespace
}  // namespace ui::panels::grid
