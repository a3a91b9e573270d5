#include "ui/panels/grid/skipped.hpp"

#include <array>
#include <cmath>
#include <string_view>

#include "ui/app/app.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/widgets/labels.hpp"

namespace ui::panels::grid {

// The skipped-photos toast per language; only English adds a plural "s".
constexpr std::array<std::string_view, 10> kSkipped = {
    "{} Local photo{} skipped: albums hold library photos (Add to My Photos first)",
    "\u5DF2\u8DF3\u8FC7 {} \u5F20\u672C\u5730\u7167\u7247\uFF1A\u76F8\u7C3F\u53EA\u5305\u542B\u56FE\u5E93\u4E2D\u7684"
    "\u7167\u7247\uFF08\u8BF7\u5148\u6DFB\u52A0\u5230\u6211\u7684\u7167\u7247\uFF09",
    "\u5DF2\u7565\u904E {} \u5F35\u672C\u6A5F\u7167\u7247\uFF1A\u76F8\u7C3F\u53EA\u5305\u542B\u5716\u5EAB\u4E2D\u7684"
    "\u7167\u7247\uFF08\u8ACB\u5148\u52A0\u5165\u6211\u7684\u7167\u7247\uFF09",
    "\u30ED\u30FC\u30AB\u30EB\u5199\u771F{}\u679A\u3092\u30B9\u30AD\u30C3\u30D7\u3057\u307E\u3057\u305F\uFF1A\u30A2"
    "\u30EB\u30D0\u30E0\u306B\u306F\u30E9\u30A4\u30D6\u30E9\u30EA\u306E\u5199\u771F\u3060\u3051\u304C\u5165\u308A\u307E"
    "\u3059\uFF08\u5148\u306B\u30DE\u30A4\u30D5\u30A9\u30C8\u306B\u8FFD\u52A0\u3057\u3066\u304F\u3060\u3055\u3044\uFF09",
    "Fotos locais ignoradas: {} \u2014 os \u00E1lbuns cont\u00EAm fotos da biblioteca (adicione-as primeiro a "
    "Minhas fotos)",
    "Fotos locales omitidas: {} \u2014 los \u00E1lbumes contienen fotos de la biblioteca (a\u00F1\u00E1delas primero "
    "a Mis fotos)",
    "Lokale Fotos \u00FCbersprungen: {} \u2014 Alben enthalten Fotos der Bibliothek (zuerst zu \u201EMeine "
    "Fotos\u201C hinzuf\u00FCgen)",
    "\u041F\u0440\u043E\u043F\u0443\u0449\u0435\u043D\u043E \u043B\u043E\u043A\u0430\u043B\u044C\u043D\u044B\u0445 "
    "\u0444\u043E\u0442\u043E: {} \u2014 \u0430\u043B\u044C\u0431\u043E\u043C\u044B \u0441\u043E\u0434\u0435\u0440"
    "\u0436\u0430\u0442 \u0444\u043E\u0442\u043E \u0438\u0437 \u0431\u0438\u0431\u043B\u0438\u043E\u0442\u0435\u043A"
    "\u0438 (\u0441\u043D\u0430\u0447\u0430\u043B\u0430 \u0434\u043E\u0431\u0430\u0432\u044C\u0442\u0435 \u0438\u0445 "
    "\u0432 \u00AB\u041C\u043E\u0438 \u0444\u043E\u0442\u043E\u00BB)",
    "Photos locales ignor\u00E9es : {} \u2014 les albums contiennent des photos de la biblioth\u00E8que "
    "(ajoutez-les d\u2019abord \u00E0 Mes photos)",
    "\u041F\u0440\u043E\u043F\u0443\u0449\u0435\u043D\u043E \u043B\u043E\u043A\u0430\u043B\u044C\u043D\u0438\u0445 "
    "\u0444\u043E\u0442\u043E: {} \u2014 \u0430\u043B\u044C\u0431\u043E\u043C\u0438 \u043C\u0456\u0441\u0442\u044F"
    "\u0442\u044C \u0444\u043E\u0442\u043E \u0437 \u0431\u0456\u0431\u043B\u0456\u043E\u0442\u0435\u043A\u0438 "
    "(\u0441\u043F\u0435\u0440\u0448\u0443 \u0434\u043E\u0434\u0430\u0439\u0442\u0435 \u0457\u0445 \u0434\u043E "
    "\u00AB\u041C\u043E\u0457\u0445 \u0444\u043E\u0442\u043E\u00BB)",
};

std::string skipped_text(i18n::Locale locale, std::uint64_t skipped) {
  const std::string count = std::to_string(skipped);
  const std::string_view tmpl = kSkipped[static_cast<std::size_t>(locale)];
  if (locale == i18n::Locale::En) return i18n::fill(tmpl, {count, skipped == 1 ? "" : "s"});
  return i18n::fill(tmpl, {count});
}

std::string skipped_message(std::uint64_t skipped) { return skipped_text(i18n::language(), skipped); }

std::optional<std::string> skipped_toast(i18n::Locale locale, const json::Value& result) {
  const std::uint64_t n = skipped_count(result);
  if (n == 0) return std::nullopt;
  return skipped_text(locale, n);
}

std::uint64_t skipped_count(const json::Value& result) {
  const json::Value* v = result.find("skipped");
  if (!v) return 0;
  if (auto u = v->unsigned_integer()) return *u;
  if (v->kind() == json::Kind::floating) {
    const double d = *v->number();
    if (d > 0 && d == std::floor(d) && d < 1.8e19) return static_cast<std::uint64_t>(d);
  }
  return 0;
}

void toast_skipped(OmbrevalisApp& app, const json::Value& result) {
  if (auto text = skipped_toast(i18n::language(), result)) app.toast_for(app.gui, std::move(*text), 1.4);
}

}  // namespace ui::panels::grid
