#include "ui/panels/chips.hpp"

#include <array>

#include "catalog/catalog.hpp"
#include "catalog/filter.hpp"
#include "engine/session/chips.hpp"
#include "ui/widgets/labels.hpp"

namespace ui::panels::chips {
namespace {

using i18n::fill;
using i18n::tr;

struct CountTemplates {
  std::string_view plain, of;
  bool total_first;
};
constexpr std::array<CountTemplates, 10> kCounts = {{
    {"{} photos", "{} of {} photos", false},
    {"{} 张照片", "{} 张照片中的 {} 张", true},
    {"{} 張照片", "{}／{} 張照片", false},
    {"{}枚", "{}枚中{}枚", true},
    {"{} fotos", "{} de {} fotos", false},
    {"{} fotos", "{} de {} fotos", false},
    {"Fotos: {}", "Fotos: {} von {}", false},
    {"Фото: {}", "Фото: {} из {}", false},
    {"{} photos", "{} sur {} photos", false},
    {"Фото: {}", "Фото: {} із {}", false},
}};

bool has(const json::Value& remove, std::string_view key) { return remove.find(key) != nullptr; }

}  // namespace

std::string count_text(std::uint64_t shown, std::optional<std::uint64_t> total, bool chips_active) {
  const CountTemplates& t = kCounts[static_cast<std::size_t>(i18n::language())];
  std::string s = std::to_string(shown);
  if (chips_active && total && *total != shown) {
    std::string all = std::to_string(*total);
    return t.total_first ? fill(t.of, {all, s}) : fill(t.of, {s, all});
  }
  return fill(t.plain, {s});
}

std::string display_label(const engine::view::FilterChip& chip, const catalog::query::Filter& filter,
                          const catalog::Catalog& catalog) {
  const std::string& label = chip.label;
  if (i18n::language() == i18n::Locale::En) return label;
  const json::Value& remove = chip.patch;
  if (has(remove, "ruleSet") && filter.rule_set)
    return fill("{}: {}", {tr("Rules"), i18n::rules_label::describe(*filter.rule_set, &catalog, 0)});
  if (has(remove, "label")) {
    std::vector<catalog::model::ColorLabel> labels = filter.labels;
    if (filter.label && std::find(labels.begin(), labels.end(), *filter.label) == labels.end())
      labels.push_back(*filter.label);
    std::string sep = fill(" {} ", {tr("or")});
    std::string list;
    for (std::size_t i = 0; i < labels.size(); ++i) {
      if (i) list += sep;
      list += i18n::color_label(catalog, labels[i]);
    }
    return fill("{}: {}", {tr("Label"), list});
  }
  if (has(remove, "dateFrom") || has(remove, "dateTo")) {
    const auto& f = filter.date_from;
    const auto& t = filter.date_to;
    if (!f && !t) return label;
    if (!f) return fill("{} {}", {tr("Captured until"), i18n::date_group_label(*t, false)});
    if (t)
      return fill("{} {} – {}",
                  {tr("Captured"), i18n::date_group_label(*f, false), i18n::date_group_label(*t, false)});
    return fill("{} {}", {tr("Captured from"), i18n::date_group_label(*f, false)});
  }
  if (has(remove, "only")) return fill("{} {}", {tr("Only"), count_text(filter.only.size(), std::nullopt, false)});
  if (auto colon = label.find(": "); colon != std::string::npos) {
    std::string_view name = std::string_view(label).substr(0, colon);
    std::string value = label.substr(colon + 2);
    if (name == "Flag" || name == "Type") {
      value = std::string(tr(value));
    } else if (name == "Date" && filter.date) {
      value = i18n::date_group_label(*filter.date, false);
    } else if (name == "Imported" && filter.imported) {
      value = i18n::date_group_label(*filter.imported, false);
    }
    return fill("{}: {}", {tr(name), value});
  }
  if (label.size() >= 7 && label.starts_with("Rating ")) return fill("{} {}", {tr("Rating"), label.substr(7)});
  return std::string(tr(label));
}

}  // namespace ui::panels::chips
