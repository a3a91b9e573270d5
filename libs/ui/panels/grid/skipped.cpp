#include "ui/panels/grid/skipped.hpp"

#include <array>
#include <cmath>
#include <string_view>

#include "ui/app/app.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/widgets/labels.hpp"

namespace ui::panels::grid {

std::string skipped_text(i18n::Locale locale, std::uint64_t skipped) {
  return i18n::fill(i18n::tr_count(locale, skipped,
                                    "{} Local photo skipped: albums hold library photos (Add to My Photos first)",
                                    "{} Local photos skipped: albums hold library photos (Add to My Photos first)"),
                    {std::to_string(skipped)});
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
