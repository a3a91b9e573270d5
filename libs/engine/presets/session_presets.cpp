// The session's develop presets and creative profiles: presets joining the
// list from outside, and the profile browser's menu with favourites and the
// recently used profiles.

#include <map>
#include <set>

#include "engine/presets/presets.hpp"
#include "engine/session/session.hpp"

namespace engine {

namespace {

// True for an empty text as well. The range from '\t' to '\r' covers tab, line feed, vertical tab,
// form feed and carriage return, whatever the locale.
bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

json::Value entry(std::string_view id, std::string_view name, std::string_view group, bool favorite) {
  json::Object o;
  o.insert_or_assign("id", std::string(id));
  o.insert_or_assign("name", std::string(name));
  o.insert_or_assign("group", std::string(group));
  o.insert_or_assign("favorite", favorite);
  return json::Value(std::move(o));
}

}  // namespace

// Adds presets that are not in the list yet and returns the ids they ended up with, in order. One
// with the same name, group and settings as a listed preset is skipped and leaves no id, so the
// result can be shorter than the input.
std::vector<std::string> Session::add_presets(std::vector<develop::presets::Preset> incoming) {
  std::set<std::string, std::less<>> ids;
  // Several presets may share name and group with different settings, so each key keeps a list. It
  // holds indices, which stay valid when `presets` grows and moves its elements.
  std::map<std::pair<std::string, std::string>, std::vector<std::size_t>> by_name;
  for (std::size_t i = 0; i < presets.size(); ++i) {
    ids.insert(presets[i].id);
    by_name[{presets[i].name, presets[i].group}].push_back(i);
  }
  std::vector<std::string> added;
  for (auto& p : incoming) {
    const auto key = std::make_pair(p.name, p.group);
    if (auto it = by_name.find(key); it != by_name.end()) {
      const bool duplicate = std::any_of(it->second.begin(), it->second.end(),
                                         [&](std::size_t i) { return presets[i].settings == p.settings; });
      if (duplicate) continue;
    }
    // Ids starting with "zv." are not accepted from outside, and a taken id would make two presets
    // indistinguishable. Such a preset gets a new id from group and name, with a counter from 2:
    // if "user.x" and "user.x-2" are taken, it becomes "user.x-3".
    if (blank(p.id) || p.id.starts_with("zv.") || ids.contains(p.id)) {
      const std::string base = "user." + presets::slug(p.group + "-" + p.name);
      std::string id = base;
      for (std::uint64_t n = 2; ids.contains(id); ++n) id = base + "-" + std::to_string(n);
      p.id = std::move(id);
    }
    p.builtin = false;
    ids.insert(p.id);
    // The size before the push is the index the preset is about to get. Entering it here lets
    // later items of the same batch be recognised as duplicates of it.
    by_name[key].push_back(presets.size());
    // Each added preset draws a new number from the shared counter; a call that adds nothing
    // leaves the generation as it was.
    preset_generation = presets::PRESET_GENERATION.fetch_add(1);
    added.push_back(p.id);
    presets.push_back(std::move(p));
  }
  return added;
}

// Profiles from the built-in table win over imported ones with the same id. For an imported
// profile the views point into `lut_profiles`, so they must not outlive a change to that list.
std::optional<std::pair<std::string_view, std::string_view>> Session::profile_info(std::string_view id) const {
  if (const auto row = presets::profile(id)) return std::make_pair(row->name, row->group);
  for (const auto& lut : lut_profiles) {
    if (lut.id == id) return std::make_pair(std::string_view(lut.name), std::string_view(lut.group));
  }
  return std::nullopt;
}

json::Value Session::profile_menu() const {
  auto favorite = [&](std::string_view id) {
    return std::find(profile_favorites.begin(), profile_favorites.end(), id) != profile_favorites.end();
  };
  // Gives none for an id that no profile has any more, and `list` below then leaves it out of the
  // menu without touching the stored favourites or recents.
  auto entry_of = [&](std::string_view id) -> std::optional<json::Value> {
    if (const auto row = presets::profile(id)) return entry(row->id, row->name, row->group, favorite(row->id));
    for (const auto& lut : lut_profiles) {
      if (lut.id != id) continue;
      auto e = entry(lut.id, lut.name, lut.group, favorite(lut.id));
      e["imported"] = true;
      return e;
    }
    return std::nullopt;
  };
  json::Array groups;
  for (auto group : presets::profile_groups()) {
    json::Array rows;
    for (const auto& row : presets::profiles()) {
      if (row.group == group) rows.push_back(entry(row.id, row.name, row.group, favorite(row.id)));
    }
    json::Object g;
    g.insert_or_assign("name", std::string(group));
    g.insert_or_assign("profiles", json::Value(std::move(rows)));
    groups.emplace_back(std::move(g));
  }
  // The set removes duplicates and sorts the imported groups by name. They follow the built-in
  // groups, and one that shares a built-in group's name remains a separate group marked
  // "imported".
  std::set<std::string> lut_groups;
  for (const auto& lut : lut_profiles) lut_groups.insert(lut.group);
  for (const auto& group : lut_groups) {
    json::Array rows;
    for (const auto& lut : lut_profiles) {
      if (lut.group != group) continue;
      auto e = entry(lut.id, lut.name, lut.group, favorite(lut.id));
      e["imported"] = true;
      rows.push_back(std::move(e));
    }
    json::Object g;
    g.insert_or_assign("name", group);
    g.insert_or_assign("profiles", json::Value(std::move(rows)));
    g.insert_or_assign("imported", true);
    groups.emplace_back(std::move(g));
  }
  auto list = [&](const std::vector<std::string>& ids) {
    json::Array out;
    for (const auto& id : ids) {
      if (auto e = entry_of(id)) out.push_back(std::move(*e));
    }
    return json::Value(std::move(out));
  };
  json::Object menu;
  menu.insert_or_assign("favorites", list(profile_favorites));
  menu.insert_or_assign("recent", list(profile_recent));
  menu.insert_or_assign("groups", json::Value(std::move(groups)));
  return json::Value(std::move(menu));
}

// Removing the id first keeps it unique, so using c in a, b, c gives c, a, b. A sixth profile
// pushes out the one used longest ago.
void Session::note_profile_used(std::string_view id) {
  std::erase(profile_recent, id);
  profile_recent.insert(profile_recent.begin(), std::string(id));
  if (profile_recent.size() > 5) profile_recent.resize(5);
}

}  // namespace engine
