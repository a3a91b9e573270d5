// The develop-state queries: a photo's develop settings, every slider with
// its range and current value, the presets, the creative profiles, the
// profile menu, and a photo's edit history with its named versions.
#include <algorithm>
#include <cmath>

#include "catalog/catalog.hpp"
#include "develop/controls.hpp"
#include "develop/settings_json.hpp"
#include "engine/cmd/command.hpp"
#include "engine/cmd/handlers.hpp"
#include "engine/cmd/query/query.hpp"
#include "engine/presets/profiles.hpp"
#include "engine/session/session.hpp"
#include "json/json.hpp"

namespace engine::cmd::query {
namespace {

using R = std::expected<json::Value, EngineError>;
namespace controls = ::develop::controls;

// Serializes the photo's develop settings into a fresh JSON value, so the key added below changes
// the answer and not the catalog. An error from photo_arg is passed on unchanged.
R develop_get(Session& s, const json::Value& p) {
  auto id = photo_arg(s, p, "develop.get");
  if (!id) return std::unexpected(std::move(id.error()));
  const auto& settings = *s.catalog.photo(*id)->develop;
  json::Value out = json::to_value(settings);
  // The stored form leaves the first process out; the answer always names it.
  out["process"] = json::Value(static_cast<std::uint64_t>(settings.process.value));
  return out;
}

// section_param: a section's JSON word, or a one-key object naming it.
std::optional<controls::Section> section_param(const json::Value& p) {
  // A missing section gives nullopt, and so does one of another shape, such as a number or an
  // object with two keys. develop_controls reads nullopt as no filter and lists every section.
  const json::Value* v = p.find("section");
  if (v == nullptr) return std::nullopt;
  if (const auto* word = v->if_string()) return controls::section_from_name(*word);
  // The size test comes first, so begin() is valid and the key is unambiguous. The value under the
  // key is ignored.
  if (const auto* o = v->if_object(); o && o->size() == 1) return controls::section_from_name(o->begin()->key);
  return std::nullopt;
}

// The id is a parameter of its own because an indexed instance is described by a spec but read and
// reported under its own id.
json::Value control_row(const controls::ControlSpec& spec, std::string_view id,
                        const ::develop::settings::DevelopSettings& settings) {
  json::Value row = controls::control_to_value(spec);
  // Set after the spec's fields, so this id replaces one that control_to_value may have written.
  row["id"] = json::Value(std::string(id));
  const auto value = controls::get(settings, id);
  // JSON has no NaN or infinity, so a non-finite value becomes null, as does an id for which get
  // finds no value.
  row["value"] = value && std::isfinite(*value) ? json::Value(*value) : json::Value();
  return row;
}

// Reads the session's active photo; the parameters only supply the section filter. With no active
// photo, the rows show default settings.
R develop_controls(Session& s, const json::Value& p) {
  // Declared at function scope because the pointer below may refer to it until the last row is
  // built.
  const ::develop::settings::DevelopSettings defaults;
  const ::develop::settings::DevelopSettings* settings = &defaults;
  if (const auto active = s.active()) settings = s.catalog.photo(*active)->develop.get();
  const auto section = section_param(p);
  json::Array out;
  for (const auto& spec : controls::CONTROLS) {
    if (!section || spec.section == *section) out.push_back(control_row(spec, spec.id, *settings));
  }
  // These rows depend on the settings, so their number can differ between photos. They follow the
  // fixed controls and obey the same filter.
  for (const auto& [id, spec] : controls::indexed_instances(*settings)) {
    if (!section || spec->section == *section) out.push_back(control_row(*spec, id, *settings));
  }
  return json::Value(std::move(out));
}

// Rows keep the order of the session's preset list.
R presets_list(Session& s, const json::Value&) {
  json::Array out;
  for (const auto& preset : s.presets) {
    json::Object o;
    o.insert_or_assign("builtin", preset.builtin);
    o.insert_or_assign("favorite", preset.favorite);
    o.insert_or_assign("group", preset.group);
    o.insert_or_assign("id", preset.id);
    o.insert_or_assign("name", preset.name);
    out.emplace_back(std::move(o));
  }
  return json::Value(std::move(out));
}

// Built-in profiles come first, then the session's LUT profiles. Both are looked up by id in one
// favorites list, so an id found there marks a row of either kind.
R profiles_list(Session& s, const json::Value&) {
  auto favorite = [&](std::string_view id) {
    return std::find(s.profile_favorites.begin(), s.profile_favorites.end(), id) != s.profile_favorites.end();
  };
  json::Array out;
  for (const auto& row : presets::profiles()) {
    json::Object o;
    o.insert_or_assign("favorite", favorite(row.id));
    o.insert_or_assign("group", std::string(row.group));
    o.insert_or_assign("id", std::string(row.id));
    o.insert_or_assign("name", std::string(row.name));
    out.emplace_back(std::move(o));
  }
  for (const auto& lut : s.lut_profiles) {
    json::Object o;
    o.insert_or_assign("favorite", favorite(lut.id));
    o.insert_or_assign("group", lut.group);
    o.insert_or_assign("id", lut.id);
    // Only LUT rows carry this key; a reader must take its absence as not imported.
    o.insert_or_assign("imported", true);
    o.insert_or_assign("name", lut.name);
    out.emplace_back(std::move(o));
  }
  return json::Value(std::move(out));
}

R profiles_menu(Session& s, const json::Value&) { return s.profile_menu(); }

R history_list(Session& s, const json::Value& p) {
  constexpr std::string_view kId = "history.list";
  auto id = photo_arg(s, p, kId);
  if (!id) return std::unexpected(std::move(id.error()));
  const auto* photo = s.catalog.photo(*id);
  if (photo == nullptr) return std::unexpected(bad(kId, "no such photo"));
  json::Array history;
  // Only the labels go out, one per step in stored order, so positions in the array match those in
  // the photo's history.
  for (const auto& step : photo->history) history.emplace_back(step.label);
  json::Array versions;
  for (const auto& v : photo->versions) {
    json::Object o;
    o.insert_or_assign("created", v.created);
    o.insert_or_assign("name", v.name);
    versions.emplace_back(std::move(o));
  }
  const auto cursor = photo->history_index();
  json::Object o;
  // The test is for presence, not for zero: a cursor at the first step is reported as 0, and null
  // means there is no cursor.
  o.insert_or_assign("cursor", cursor ? json::Value(static_cast<std::uint64_t>(*cursor)) : json::Value());
  o.insert_or_assign("history", json::Value(std::move(history)));
  o.insert_or_assign("versions", json::Value(std::move(versions)));
  return json::Value(std::move(o));
}

}  // namespace
}  // namespace engine::cmd::query

namespace engine::cmd::internal {

// The handlers have internal linkage, so this function is how they leave the file. The ids for
// develop.get and history.list are repeated inside their handlers for error messages, so rename
// both places together.
void add_query_develop_handlers(HandlerMap& map) {
  map.emplace("develop.get", query::develop_get);
  map.emplace("develop.controls", query::develop_controls);
  map.emplace("presets.list", query::presets_list);
  map.emplace("profiles.list", query::profiles_list);
  map.emplace("profiles.menu", query::profiles_menu);
  map.emplace("history.list", query::history_list);
}

}  // namespace engine::cmd::internal
