/*
 * Lists, saves, applies and deletes the filter presets held in the session. Save, apply and delete
 * find a preset through names_match, so names that differ only in ASCII case mean the same preset.
 * Saving and deleting change the list in memory and then write it with save_prefs, while applying
 * only sets the session's filter and answers with the number of photos it shows. The other three
 * answer with the whole list from presets_json.
 */
#include "engine/cmd/library/filters.hpp"

#include <algorithm>

#include "catalog/json_forms.hpp"
#include "engine/cmd/handlers.hpp"

namespace engine::cmd::filters {

// The record is built on the first call and then shared, so the returned reference stays valid.
const json::Record<FilterPreset>& json_describe(json::tag<FilterPreset>) {
  static const auto r = json::Record<FilterPreset>("FilterPreset")
                            .field("name", &FilterPreset::name, json::required)
                            .field("filter", &FilterPreset::filter, json::required);
  return r;
}

bool names_match(std::string_view a, std::string_view b) {
  // Equal sizes also keep b[i] in range in the loop below.
  if (a.size() != b.size()) return false;
  // Folds A to Z only. Other bytes must match exactly, so in UTF-8 É and é remain different names.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

json::Value presets_json(const Session& session) {
  json::Array out;
  for (const auto& p : session.filter_presets) out.push_back(json::to_value(p));
  return json::Value(std::move(out));
}

namespace {

using R = std::expected<json::Value, EngineError>;

// The range from \t to \r also takes in newline, vertical tab and form feed.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

R list(Session& s, const json::Value& params) {
  if (auto ok = check_params(params, "filter.presets"); !ok) return std::unexpected(std::move(ok.error()));
  return presets_json(s);
}

R save(Session& s, const json::Value& params) {
  constexpr std::string_view id = "filter.savePreset";
  auto raw = str_param(params, "name");
  if (!raw || trim(*raw).empty()) return std::unexpected(bad(id, "missing `name`"));
  std::string name(trim(*raw));
  // A filter equal to a default one holds no conditions, and is refused before the list is
  // touched.
  if (s.filter == catalog::query::Filter{}) return std::unexpected(bad(id, "the filter is empty: set some filters first"));
  FilterPreset preset{name, s.filter};
  auto it = std::find_if(s.filter_presets.begin(), s.filter_presets.end(),
                         [&](const FilterPreset& p) { return names_match(p.name, name); });
  // A match is replaced in place, keeping its position but taking the new spelling: saving "best"
  // over "Best" leaves one preset, named "best".
  if (it != s.filter_presets.end()) {
    *it = std::move(preset);
  } else {
    s.filter_presets.push_back(std::move(preset));
  }
  if (auto r = s.save_prefs(); !r) return std::unexpected(std::move(r.error()));
  return presets_json(s);
}

R apply(Session& s, const json::Value& params) {
  constexpr std::string_view id = "filter.applyPreset";
  auto name = str_param(params, "name");
  if (!name) return std::unexpected(bad(id, "missing `name`"));
  auto it = std::find_if(s.filter_presets.begin(), s.filter_presets.end(),
                         [&](const FilterPreset& p) { return names_match(p.name, *name); });
  if (it == s.filter_presets.end()) return std::unexpected(bad(id, "no filter preset `" + *name + "`"));
  // Replaces the current filter whole rather than merging the two. It must come before visible(),
  // so that the count is that of the new filter.
  s.filter = it->filter;
  json::Object o;
  o.insert_or_assign("photos", static_cast<std::uint64_t>(s.visible().size()));
  return json::Value(std::move(o));
}

R remove(Session& s, const json::Value& params) {
  constexpr std::string_view id = "filter.deletePreset";
  auto name = str_param(params, "name");
  if (!name) return std::unexpected(bad(id, "missing `name`"));
  auto before = s.filter_presets.size();
  std::erase_if(s.filter_presets, [&](const FilterPreset& p) { return names_match(p.name, *name); });
  // An unchanged size means that no name matched, and the error returns before the preferences are
  // written.
  if (s.filter_presets.size() == before) return std::unexpected(bad(id, "no filter preset `" + *name + "`"));
  if (auto r = s.save_prefs(); !r) return std::unexpected(std::move(r.error()));
  return presets_json(s);
}

}  // namespace

}  // namespace engine::cmd::filters

namespace engine::cmd::internal {

void add_filter_handlers(HandlerMap& map) {
  map.emplace("filter.presets", filters::list);
  map.emplace("filter.savePreset", filters::save);
  map.emplace("filter.applyPreset", filters::apply);
  map.emplace("filter.deletePreset", filters::remove);
}

}  // namespace engine::cmd::internal
