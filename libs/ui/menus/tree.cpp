// The one menu tree: the six top menus cut from the menu entries by a
// fixed layout, with live labels, check marks and the dynamic submenus.
#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <unordered_map>

#include "catalog/catalog.hpp"
#include "catalog/text.hpp"
#include "engine/cmd/organize/labels.hpp"
#include "engine/files/devices.hpp"
#include "engine/session/album_order.hpp"
#include "json/json.hpp"
#include "ui/dialogs/subject.hpp"
#include "ui/app/app.hpp"
#include "ui/panels/compare/compare.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/menus/menubar.hpp"
#include "ui/menus/menus.hpp"
#include "ui/menus/platform_words.hpp"
#include "ui/widgets/labels.hpp"

namespace ui::menubar {
namespace {

using L = i18n::Locale;
using state::ViewMode;

// Layout token for a separator line. Builder::title compares tokens with it before it looks for
// "@" names and command ids.
constexpr std::string_view SEP = "---";

// Copies the translation into an owned string, so labels can be joined with + and moved into a
// node.
std::string tr(std::string_view s) { return std::string(i18n::tr(s)); }

// whole: a label from a translated template and the translated piece; when
// either has no translation the whole label is English, never half of each.
std::string whole(std::string_view tmpl, std::string_view piece) {
  // Both lookups must succeed before either result is used. With "Build 1:1 Previews ({})" and
  // "Visible", a missing translation of "Visible" alone gives "Build 1:1 Previews (Visible)" in
  // every part, even though the template has one.
  auto done = i18n::lookup(piece);
  auto shown = i18n::lookup(tmpl);
  if (done && shown) return menus::fill(*shown, {*done});
  return menus::fill(tmpl, {piece});
}

// ---- facts read while building

struct Facts {
  // Null when there is no active photo or the catalog does not hold its id. It points to the
  // catalog's own record, so Facts is meant to be read while the menu is being built and not kept
  // across a catalog change.
  const catalog::model::Photo* active = nullptr;
  std::size_t selected = 0;
  // A selection or an active photo is enough here. Rating, flag and label items ask for the active
  // photo itself instead, because their check marks are read from it.
  bool has_targets() const { return selected > 0 || active; }
};

// Takes a fresh reading of the session each time; expanded calls it separately for each submenu
// that needs it, so no facts are carried over from one submenu to the next.
Facts facts_of(const OmbrevalisApp& app) {
  Facts f;
  if (auto a = app.session.active()) f.active = app.session.catalog.photo(*a);
  f.selected = app.session.selection.ids.size();
  return f;
}

// Builds an argument object with one member: args1("rating", 3) gives {"rating": 3}. Callers that
// need a second argument add it to the result.
json::Value args1(std::string_view key, json::Value v) {
  json::Value out = json::Value::object();
  out[key] = std::move(v);
  return out;
}

// ---- dynamic submenus

std::vector<MenuNode> sort_menu(const OmbrevalisApp& app) {
  using catalog::query::SortKey;
  // The active sort key's numeric value is compared with the row index below, so the rows of keys
  // must stay in the order of the SortKey enumerators. Inserting or moving a row without the enum
  // puts the check mark on the wrong item.
  const auto& sort = app.session.sort;
  const bool random = sort.key == SortKey::Random;
  std::vector<MenuNode> out;
  const std::pair<std::string_view, std::string_view> keys[] = {
      {"Capture Date", "captureDate"}, {"Import Date", "importDate"}, {"Modified Date", "editDate"},
      {"File Name", "fileName"},       {"Rating", "rating"},         {"File Size", "fileSize"},
      {"Random", "random"}};
  // A plain album sorted by capture date shows its own order: Capture Date
  // then asks for the dates' order.
  const bool own_order = engine::album_order_in_force(app.session);
  // Exactly one key row is checked, except while the album's own order is in force with Capture
  // Date as the key. Then that row stays unchecked and carries albumOrder false, so choosing it is
  // a real change and not a repeat of the current state.
  for (std::size_t i = 0; i < std::size(keys); ++i) {
    json::Value args = args1("key", keys[i].second);
    const bool by_date = keys[i].second == std::string_view("captureDate");
    if (by_date && own_order) args["albumOrder"] = json::Value(false);
    out.push_back(item("library.sort", std::move(args), std::string(keys[i].first), std::nullopt, true,
                       static_cast<std::size_t>(sort.key) == i && !(by_date && own_order)));
  }
  // Reshuffle is enabled for a random order alone, where the two direction items further down are
  // disabled.
  out.push_back(item("library.shuffle", json::Value::object(), "Reshuffle", std::nullopt, random));
  out.push_back(MenuNode::separator());
  // A random order has no direction, so both direction items then get nullopt, which means no
  // check mark at all, rather than false, which means an unchecked one. Otherwise exactly one of
  // the two is checked.
  out.push_back(item("library.sort", args1("ascending", true), "Ascending", std::nullopt, !random,
                     random ? std::nullopt : std::optional<bool>(sort.ascending)));
  out.push_back(item("library.sort", args1("ascending", false), "Descending", std::nullopt, !random,
                     random ? std::nullopt : std::optional<bool>(!sort.ascending)));
  out.push_back(MenuNode::separator());
  using catalog::dates::GroupBy;
  // Each row holds the enum value itself, so unlike the sort keys above these rows can be
  // reordered without moving the check mark.
  const std::tuple<std::string_view, std::string_view, GroupBy> groups[] = {
      {"Group by Date: Automatic", "auto", GroupBy::Auto}, {"Group by Day", "day", GroupBy::Day},
      {"Group by Month", "month", GroupBy::Month},         {"Group by Year", "year", GroupBy::Year},
      {"No Date Groups", "none", GroupBy::None}};
  for (const auto& [label, g, value] : groups)
    out.push_back(item("library.sort", args1("group", g), std::string(label), std::nullopt, true, sort.group == value));
  return out;
}

// The build items and the stop item are enabled in opposition: while a build runs only stopping it
// is offered, and once its finished flag is set the build items come back.
std::vector<MenuNode> previews_menu(const OmbrevalisApp& app, const Facts& f) {
  // The wording changes at two photos: with 0 or 1 selected the labels say "Visible", with 2 or
  // more they say "Selected". The scope is not put into the arguments, so this affects the label
  // alone.
  const std::string_view scope = f.selected < 2 ? "Visible" : "Selected";
  const bool building = app.session.preview_build && !app.session.preview_build->finished.load();
  // The smart preview items need a library that has a folder; without one they stay visible but
  // disabled.
  const bool on_disk = app.session.library_folder.has_value();
  // A preview limit of 0 counts as not set and gives an edge of 2560; other values are passed on
  // unchanged, so a limit of 2048 builds with edge 2048.
  const std::uint32_t edge = app.state.settings.previewLimit ? app.state.settings.previewLimit : 2560;
  std::vector<MenuNode> out;
  json::Value standard = json::Value::object();
  standard["size"] = "standard";
  standard["edge"] = edge;
  out.push_back(item("library.buildPreviews", standard,
                     whole("Build Standard-Sized Previews ({})", scope),
                     std::nullopt, !building));
  out.push_back(item("library.buildPreviews", args1("size", "full"),
                     whole("Build 1:1 Previews ({})", scope),
                     std::nullopt, !building));
  out.push_back(item("library.cancelPreviews", json::Value(), "Stop Building Previews", std::nullopt, building));
  out.push_back(MenuNode::separator());
  out.push_back(item("library.smartPreviews", args1("background", true),
                     whole("Build Smart Previews ({})", scope),
                     std::nullopt, !building && on_disk));
  // Discarding uses the same command as building smart previews; the extra discard member is what
  // tells the two items apart.
  json::Value discard = args1("background", true);
  discard["discard"] = true;
  out.push_back(item("library.smartPreviews", discard,
                     whole("Discard Smart Previews ({})", scope),
                     std::nullopt, !building && on_disk));
  out.push_back(MenuNode::separator());
  out.push_back(item("library.clearPreviews", json::Value(), "Discard Preview Cache", std::nullopt, true));
  return out;
}

// The three flags exclude each other, so an active photo has one checked row. Enabling and
// checking both follow the active photo, not the selection: with no active photo the whole submenu
// is disabled and unchecked.
std::vector<MenuNode> flag_menu(const Facts& f) {
  using catalog::model::Flag;
  const std::tuple<std::string_view, std::string_view, std::string_view, Flag> flags[] = {
      {"Pick", "P", "pick", Flag::Pick}, {"Reject", "X", "reject", Flag::Reject}, {"Unflagged", "U", "none", Flag::None}};
  std::vector<MenuNode> out;
  for (const auto& [label, key, name, value] : flags)
    out.push_back(item("photo.flag", args1("flag", name), std::string(label), std::string(key), f.active != nullptr,
                       f.active && f.active->flag == value));
  return out;
}

// Builds six rows from 0 to 5, where the rating is also the shortcut text. Row 3 reads "★★★",
// shows "3" and passes {"rating": 3}; row 0 would have an empty label, so it is called "None".
std::vector<MenuNode> rating_menu(const Facts& f) {
  std::vector<MenuNode> out;
  for (int r = 0; r <= 5; ++r) {
    std::string label = r == 0 ? std::string("None") : std::string();
    for (int i = 0; i < r; ++i) label += "★";
    out.push_back(item("photo.rate", args1("rating", r), std::move(label), std::to_string(r), f.active != nullptr,
                       f.active && f.active->rating == r));
  }
  return out;
}

// The order must match catalog::model::kColorLabels, since label_menu uses one index for both. The
// names also serve as command arguments after lower-casing, so renaming one changes what is sent
// as well as what is shown.
constexpr std::array<std::string_view, 5> COLOUR_NAMES{"Red", "Yellow", "Green", "Blue", "Purple"};

// Three groups: the five colours, "None", and the label sets with the naming dialog. The first two
// depend on an active photo, while sets and names belong to the library and stay enabled without
// one.
std::vector<MenuNode> label_menu(const OmbrevalisApp& app, const Facts& f) {
  std::vector<MenuNode> out;
  // Parallel to COLOUR_NAMES: Red is 6, Yellow 7, Green 8, Blue 9. Purple has no digit key, so its
  // item shows no shortcut.
  constexpr std::array<std::optional<std::string_view>, 5> keys{"6", "7", "8", "9", std::nullopt};
  for (std::size_t i = 0; i < 5; ++i) {
    // The catalog's own label value is used for the custom name and the check mark, whereas the
    // argument stays the plain colour word. A red label renamed "Print" is shown as "Print (Red)"
    // but still passes {"label": "red"}.
    const auto label = catalog::model::kColorLabels[i];
    std::string text(COLOUR_NAMES[i]);
    if (auto custom = app.session.catalog.custom_label_name(label))
      text = i18n::label_set_text(*custom) + " (" + tr(COLOUR_NAMES[i]) + ")";  // a built-in set's names translated
    out.push_back(item("photo.label", args1("label", catalog::text::ascii_lower(COLOUR_NAMES[i])), std::move(text),
                       keys[i] ? std::optional<std::string>(std::string(*keys[i])) : std::nullopt, f.active != nullptr,
                       f.active && f.active->label == label));
  }
  out.push_back(MenuNode::separator());
  out.push_back(item("photo.label", args1("label", "none"), "None", std::nullopt, f.active != nullptr,
                     f.active && !f.active->label));
  out.push_back(MenuNode::separator());
  // The sets arrive as JSON, so each member is checked for presence and type before use. An entry
  // without a text name is skipped, and a missing or non-text "current" leaves all sets unchecked.
  json::Value sets = engine::cmd::manage::label_sets_json(app.session);
  const json::Value* current = sets.find("current");
  if (const json::Value* list = sets.find("sets"); list && list->is_array())
    for (const auto& s : list->as_array()) {
      const json::Value* name = s.find("name");
      if (!name || !name->is_string()) continue;
      out.push_back(item("label.applySet", args1("name", name->as_string()),
                         tr("Label Set") + ": " + i18n::label_set_text(name->as_string()), std::nullopt, true,
                         current && current->is_string() && current->as_string() == name->as_string()));
    }
  out.push_back(item("dialog.labelNames", json::Value(), "Edit Label Names…", std::nullopt, true));
  return out;
}

// Applying a preset works on a selection or an active photo, but saving one needs the active
// photo. The separator is added only when presets precede it.
std::vector<MenuNode> metadata_menu(const OmbrevalisApp& app, const Facts& f) {
  std::vector<MenuNode> out;
  for (const auto& p : app.session.metadata_presets)
    out.push_back(item("metadata.applyPreset", args1("name", p.name), p.name, std::nullopt, f.has_targets()));
  if (!app.session.metadata_presets.empty()) out.push_back(MenuNode::separator());
  out.push_back(item("dialog.saveMetadataPreset", json::Value(), "Save Metadata Preset…", std::nullopt, f.active != nullptr));
  return out;
}

// The second text of each row is both the argument and the value compared with the stored setting,
// so it must be spelled as the setting is stored or the row is never checked.
std::vector<MenuNode> grid_info_menu(const OmbrevalisApp& app) {
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"File Name", "filename"}, {"Exposure (shutter · aperture · ISO)", "exposure"}, {"Capture Date", "date"}};
  std::vector<MenuNode> out;
  for (const auto& [label, v] : rows)
    out.push_back(item("view.gridInfo", args1("info", v), std::string(label), std::nullopt, true, app.state.gridInfo == v));
  return out;
}

std::vector<MenuNode> select_by_menu() {
  std::vector<MenuNode> out;
  const std::pair<std::string_view, std::string_view> flags[] = {{"Picks", "pick"}, {"Rejects", "reject"}, {"Unflagged", "none"}};
  for (const auto& [label, flag] : flags)
    out.push_back(item("library.selectBy", args1("flag", flag), std::string(label), std::nullopt, true));
  out.push_back(MenuNode::separator());
  // The template is translated once, outside the loop, and filled with stars, which need no
  // translation: row 2 becomes "★★ and higher" in English.
  const std::string_view higher = i18n::tr("{} and higher");
  for (int r = 1; r <= 5; ++r) {
    std::string stars;
    for (int i = 0; i < r; ++i) stars += "★";
    out.push_back(item("library.selectBy", args1("rating", r), menus::fill(higher, {stars}), std::nullopt, true));
  }
  // The star rows send a bare rating and are labelled "and higher". Unrated has to ask for
  // equality, because every rating is at least 0 and "0 and higher" would not single out unrated
  // photos.
  json::Value unrated = args1("rating", 0);
  unrated["ratingOp"] = "eq";
  out.push_back(item("library.selectBy", unrated, "Unrated", std::nullopt, true));
  out.push_back(MenuNode::separator());
  for (std::string_view name : COLOUR_NAMES)
    out.push_back(item("library.selectBy", args1("label", catalog::text::ascii_lower(name)), whole("{} Label", name), std::nullopt, true));
  return out;
}

// The dark and the light theme are separate settings behind one command, so a theme can be checked
// in each of the two theme groups at once, whichever appearance mode is in use.
std::vector<MenuNode> appearance_menu(const OmbrevalisApp& app) {
  using state::AppearanceMode;
  const auto& s = app.state.settings;
  std::vector<MenuNode> out;
  out.push_back(item("view.appearance", args1("mode", "auto"), "Sync with System", std::nullopt, true,
                     s.appearanceMode == AppearanceMode::automatic));
  out.push_back(item("view.appearance", args1("mode", "light"), "Light Mode", std::nullopt, true,
                     s.appearanceMode == AppearanceMode::light));
  out.push_back(item("view.appearance", args1("mode", "dark"), "Dark Mode", std::nullopt, true,
                     s.appearanceMode == AppearanceMode::dark));
  // Uses the same command as the three modes above but without arguments; the missing mode is what
  // makes it a step to the next one.
  out.push_back(item("view.appearance", json::Value(), "Next Appearance Mode", std::nullopt, true));
  out.push_back(MenuNode::separator());
  out.push_back(item("view.theme", args1("theme", "charcoal"), "Charcoal", std::nullopt, true,
                     s.darkTheme == state::DarkTheme::charcoal));
  out.push_back(item("view.theme", args1("theme", "midnight"), "Midnight", std::nullopt, true,
                     s.darkTheme == state::DarkTheme::midnight));
  out.push_back(MenuNode::separator());
  out.push_back(item("view.theme", args1("theme", "silver"), "Silver", std::nullopt, true,
                     s.lightTheme == state::LightTheme::silver));
  out.push_back(item("view.theme", args1("theme", "paper"), "Paper", std::nullopt, true,
                     s.lightTheme == state::LightTheme::paper));
  return out;
}

// Follows the user's own section order, since the rows come from the stored layout. A check mark
// means the section is shown, hence the negated hidden flag.
std::vector<MenuNode> sidebar_menu(const OmbrevalisApp& app) {
  std::vector<MenuNode> out;
  for (const auto& s : app.state.sidebar.sections) {
    // The switch has no default branch, so this initial value keeps the label defined for an
    // enumerator that no case handles. A new section needs its own case, or it appears as a second
    // "Albums".
    std::string_view label = "Albums";
    switch (s.id) {
      case sidebar::SidebarSection::albums: label = "Albums"; break;
      case sidebar::SidebarSection::local: label = "Local"; break;
      case sidebar::SidebarSection::byDate: label = "By Date"; break;
      case sidebar::SidebarSection::folders: label = "Folders"; break;
      case sidebar::SidebarSection::keywords: label = "Keywords"; break;
    }
    out.push_back(item("view.sidebarSection", args1("section", sidebar::section_id(s.id)), std::string(label),
                       std::nullopt, true, !s.hidden));
  }
  out.push_back(MenuNode::separator());
  // Enabled only while the layout differs from the default one, so the item also tells the user
  // whether there is anything to reset.
  out.push_back(item("view.sidebarReset", json::Value(), "Reset Sidebar Sections", std::nullopt,
                     !(app.state.sidebar == sidebar::SidebarLayout::default_layout())));
  return out;
}

// Devices are asked for on each build, so the list follows cards being plugged in and removed.
std::vector<MenuNode> device_menu() {
  std::vector<MenuNode> out;
  for (const auto& d : engine::devices::devices())
    out.push_back(item("file.addFromDevice", args1("path", d.path), d.name + "…", std::nullopt, true));
  // The disabled placeholder keeps the submenu alive: tidy drops a submenu without children, so an
  // empty list would make "Import from Device" vanish from the File menu.
  if (out.empty()) out.push_back(item("file.addFromDevice", json::Value(), "No Camera or Card Found", std::nullopt, false));
  return out;
}

std::vector<MenuNode> export_menu(const OmbrevalisApp& app, const Facts& f) {
  std::vector<MenuNode> out;
  for (const auto& p : app.session.export_presets) {
    // Only the preset's name is passed, and names_data recognises the item by this argument, which
    // keeps the name from being translated.
    json::Value a = args1("preset", p.name);
    a["background"] = true;
    out.push_back(item("app.export", std::move(a), p.name, std::nullopt, f.has_targets()));
  }
  // Added even when there are no presets; tidy then removes it as a leading separator, leaving
  // "Custom…" alone.
  out.push_back(MenuNode::separator());
  out.push_back(item("dialog.export", json::Value(), "Custom…", std::nullopt, f.has_targets()));
  return out;
}

std::vector<MenuNode> album_menu(const OmbrevalisApp& app) {
  // The empty argument object asks the session for the photos a command without explicit targets
  // would act on, so enabling the items agrees with a choice made without arguments.
  const auto targets = app.session.targets(json::Value::object());
  const auto& cat = app.session.catalog;
  // The check for an empty list is needed because all_of is true for no elements. An id the
  // catalog cannot resolve counts as not local. One photo that is not local is enough to leave the
  // album items enabled.
  const bool all_local = !targets.empty() && std::all_of(targets.begin(), targets.end(), [&](auto id) {
    const auto* p = cat.photo(id);
    return p && p->local;
  });
  std::vector<MenuNode> out;
  if (all_local) {
    out.push_back(item("photo.addToLibrary", json::Value(), tr("Add to My Photos First"), std::nullopt, false));
    out.push_back(MenuNode::separator());
  }
  // Folders and smart albums are left out, so the list holds plain albums. The pointers refer to
  // the catalog's entries and are used up before this function returns.
  std::vector<const catalog::model::Album*> albums;
  for (const auto& [id, a] : cat.albums())
    if (!a.folder && !a.is_smart()) albums.push_back(&a);
  // Lower-cased names are computed once per album instead of in each comparison. "Zoo", "beach"
  // and "Apple" come out as Apple, beach, Zoo. The stable sort keeps the catalog's order for names
  // that differ only in ASCII case, so such rows do not swap between builds.
  std::vector<std::pair<std::string, const catalog::model::Album*>> keyed;
  keyed.reserve(albums.size());
  for (const auto* a : albums) keyed.emplace_back(catalog::text::ascii_lower(a->name), a);
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  albums.clear();
  for (const auto& k : keyed) albums.push_back(k.second);
  for (const auto* a : albums)
    out.push_back(item("album.addPhotos", args1("id", a->id.value), a->name, std::nullopt, !targets.empty() && !all_local));
  if (!albums.empty()) out.push_back(MenuNode::separator());
  out.push_back(item("dialog.newAlbum", json::Value(), "New Album…", std::nullopt, !all_local));
  return out;
}

// A recent library's folder check is kept for a second, so that a dead
// network mount cannot stall every frame while the submenu shows.
struct FolderCheck {
  bool exists = false;
  std::chrono::steady_clock::time_point at;
};

// The cache outlives the call and has no lock, so all calls must come from one thread. A change on
// disk can take up to a second to show in the menu.
bool folder_exists_cached(const std::string& path) {
  static std::unordered_map<std::string, FolderCheck> cache;
  const auto now = std::chrono::steady_clock::now();
  auto it = cache.find(path);
  if (it != cache.end() && now - it->second.at < std::chrono::seconds(1)) return it->second.exists;
  // With the error code overload a failed check does not throw: a missing or unreadable path
  // simply gives false, as does a path that names a file.
  std::error_code ec;
  const bool exists = std::filesystem::is_directory(std::filesystem::path(path), ec);
  // Bounds the cache by emptying it rather than evicting single entries; paths still in use are
  // checked again on their next lookup. This invalidates the iterator found above, so it must not
  // be used from here on.
  if (cache.size() > 256) cache.clear();
  cache[path] = FolderCheck{exists, now};
  return exists;
}

std::vector<MenuNode> recent_menu(const OmbrevalisApp& app) {
  std::vector<MenuNode> out;
  const bool can_switch = !menus::can_switch_library(app);
  const auto& list = app.state.settings.recentLibraries;
  for (const auto& path : list) {
    const std::filesystem::path p(path);
    // A path ending in a slash has an empty filename, so the name is then taken from the parent
    // path: "/photos/Trip/" and "/photos/Trip" both give "Trip".
    const std::string name = p.filename().empty() ? p.parent_path().filename().string() : p.filename().string();
    const std::string parent = p.parent_path().string();
    // Compares the normalised spellings without touching the disk, so "/photos/./Trip" matches
    // "/photos/Trip", while a symbolic link to the same folder does not.
    const bool current = app.session.library_folder &&
                         std::filesystem::path(*app.session.library_folder).lexically_normal() == p.lexically_normal();
    out.push_back(item("app.openLibrary", args1("path", path), name + " — " + parent, std::nullopt,
                       can_switch && folder_exists_cached(path), current));
  }
  if (!list.empty()) {
    out.push_back(MenuNode::separator());
    out.push_back(item("app.clearRecentLibraries", json::Value(), "Clear Recent Libraries", std::nullopt, true));
  } else {
    // Same command as the clearing item, but disabled and reworded, so the submenu keeps a child
    // and is not removed by tidy.
    out.push_back(item("app.clearRecentLibraries", json::Value(), "No Recent Libraries", std::nullopt, false));
  }
  return out;
}

// ---- the layout

constexpr std::array<std::string_view, 12> DROPPED{"photo.rate",  "photo.flag",    "photo.pick",       "photo.label",
                                                   "photo.reject", "photo.unflag", "library.sort",     "album.create",
                                                   "preset.create", "library.import", "library.shuffle", "album.addPhotos"};

// An entry with an empty menu path matches no title and therefore appears in none of the top
// menus.
bool starts_with_title(const menus::MenuEntry& e, std::string_view title) {
  return !e.menu.empty() && e.menu.front() == title;
}

// Cuts the flat entry list into top menus. The order of calls is fixed: fill and filter entries,
// call index once, then call title for each menu. The used marks are shared by all these calls, so
// an entry placed by the layout is not repeated among the leftovers.
struct Builder {
  OmbrevalisApp& app;
  std::vector<menus::MenuEntry> entries;
  // One mark per entry, set as soon as its node is placed. It runs parallel to entries and is
  // sized by index.
  std::vector<bool> used;
  // by_id: the entries of each id, in list order; by_submenu: the entries
  // whose path is exactly (title, name), keyed "title\x1fname".
  std::unordered_map<std::string_view, std::vector<std::size_t>> by_id;
  // The separator character keeps the two parts apart in one key; plain joining could make two
  // different title and name pairs equal.
  std::unordered_map<std::string, std::vector<std::size_t>> by_submenu;

  // Stores positions in entries, and by_id holds views instead of copied ids, so entries must not
  // be erased, reordered or added to afterwards.
  void index() {
    used.assign(entries.size(), false);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const auto& e = entries[i];
      by_id[e.id].push_back(i);
      if (e.menu.size() == 2) by_submenu[e.menu[0] + '\x1f' + e.menu[1]].push_back(i);
    }
  }

  // Dynamic nodes come first, then the unused plain entries of the same path, then those ending in
  // "…" behind a separator. A name that expanded does not know starts out empty and consists of
  // its entries alone; if there are none either, tidy removes the submenu.
  std::vector<MenuNode> submenu(std::string_view title, std::string_view name) {
    std::vector<MenuNode> out = expanded(app, name).value_or(std::vector<MenuNode>{});
    std::vector<MenuNode> held;
    auto list = by_submenu.find(std::string(title) + '\x1f' + std::string(name));
    if (list == by_submenu.end()) return out;
    for (std::size_t i : list->second) {
      const auto& e = entries[i];
      if (used[i]) continue;
      // Marked before the node is built, which also keeps title from collecting this submenu's
      // name again when it scans for leftovers.
      used[i] = true;
      MenuNode n = node(app, e);
      if (e.label.ends_with("…")) held.push_back(std::move(n));
      else out.push_back(std::move(n));
    }
    if (!held.empty()) {
      out.push_back(MenuNode::separator());
      for (auto& n : held) out.push_back(std::move(n));
    }
    return out;
  }

  // Works in two passes: the layout's tokens in their order, then whatever entries of this title
  // the layout did not name. A new command with a menu path therefore shows up at the end of its
  // menu even before it is given a place in MENU_LAYOUT.
  std::vector<MenuNode> title(std::string_view t, std::span<const std::string_view> layout) {
    std::vector<MenuNode> nodes, trailing;
    for (std::string_view token : layout) {
      if (token == SEP) {
        nodes.push_back(MenuNode::separator());
      } else if (token.starts_with('@')) {
        std::string_view name = token.substr(1);
        nodes.push_back(MenuNode::submenu(std::string(name), submenu(t, name)));
      } else {
        auto ids = by_id.find(token);
        // A token whose command is absent, for instance because the host does not support it, is
        // skipped without a gap; tidy later merges the separators around it.
        if (ids == by_id.end()) continue;
        for (std::size_t i : ids->second) {
          // The same id may be listed under several top menus, so the entry must belong to this
          // one. The first match is placed and the search stops there.
          if (!starts_with_title(entries[i], t)) continue;
          used[i] = true;
          (token == "app.quit" ? trailing : nodes).push_back(node(app, entries[i]));
          break;
        }
      }
    }
    // Sets the leftovers apart from the laid-out part. When there are none, tidy removes it as a
    // trailing separator.
    nodes.push_back(MenuNode::separator());
    // Collects each leftover submenu name once, in order of first appearance, so that ten entries
    // of one submenu produce one submenu. Direct entries are placed at once and so come before
    // these submenus.
    std::vector<std::string> names;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const auto& e = entries[i];
      if (used[i] || !starts_with_title(e, t)) continue;
      if (e.menu.size() == 1) {
        used[i] = true;
        nodes.push_back(node(app, e));
      } else if (std::find(names.begin(), names.end(), e.menu[1]) == names.end()) {
        names.push_back(e.menu[1]);
      }
    }
    for (const auto& name : names) nodes.push_back(MenuNode::submenu(name, submenu(t, name)));
    // Quit was held back during the first pass so that it stays last, below any leftovers that
    // were added after the layout.
    if (!trailing.empty()) {
      nodes.push_back(MenuNode::separator());
      for (auto& n : trailing) nodes.push_back(std::move(n));
    }
    return tidy(std::move(nodes));
  }
};

// count_label: a command's label naming the selection's size where it
// acts on two photos or more.
std::string count_label(std::string_view label, std::size_t selected, std::string_view one, std::string_view plural) {
  // Below two the given label is kept, still untranslated. From two on the result is already in
  // the interface language: 3 selected photos give "Delete 3 Photos" in English, with tr_count
  // choosing between the two forms.
  if (selected >= 2) return menus::fill(i18n::tr_count(selected, one, plural), {std::to_string(selected)});
  return std::string(label);
}

}  // namespace

// Each token is a command id, SEP, or "@" with a submenu name. The name after "@" must equal the
// one tested in expanded or the second part of the entries' menu path, otherwise the submenu stays
// empty and is dropped.
const std::array<MenuLayout, 6> MENU_LAYOUT{{
    {"File",
     {"file.addPhotos", "file.addFolder", "@Import from Device", SEP, "app.newLibrary", "app.openLibrary",
      "@Open Recent Library", "file.backupLibrary", "file.restoreLibrary", SEP, "dialog.newAlbum", "dialog.newFolder",
      "dialog.smartAlbum", "dialog.newSmartAlbum", SEP, "file.importPresets", "file.exportPresets",
      "file.importKeywords", "file.exportKeywords", SEP, "dialog.export", "app.exportPrevious", "@Export with Preset",
      SEP, "library.toggleAutoWriteXmp", "@Previews", SEP, "app.quit"}},
    {"Edit",
     {"edit.undo", "edit.redo", SEP, "develop.copy", "dialog.copySettings", "develop.paste", "dialog.pasteSettings",
      "develop.sync", "develop.autoSync", SEP, "library.selectAll", "library.selectNone", "@Select by", SEP,
      "view.focusSearch", SEP, "app.settings"}},
    {"View",
     {"view.photoGrid", "view.squareGrid", "@Grid Info", "view.detail", "view.compare", "view.survey", "view.people",
      SEP, "view.leftPanel", "@Sidebar Sections", "view.photoCounts", "view.faceBoxes", "view.filmstrip",
      "view.histogram", "view.navigator", "view.infoOverlay", "@Appearance", SEP, "view.fullScreenPreview",
      "view.lightsOut", "view.enterFullScreen", SEP, "view.showOriginal", "view.beforeAfter", "view.beforeAfterSplit",
      "@Before/After Settings", SEP, "view.zoomIn", "view.zoomOut", "view.zoomToggle", "view.zoomFit", "view.zoom100",
      SEP, "view.clipping", "view.visualizeHdr", "view.softProof", "view.maskOverlay", "view.maskOverlayAll",
      "view.maskOverlayMode", "view.maskOverlayColor", "view.maskPins", "view.cropOverlay", SEP, "@Sort", "@Stacks",
      "view.filterBar", "library.clearFilter", SEP, "compare.swap", "compare.makeSelect"}},
    {"Photo",
     {"@Add to Album", SEP, "@Set Rating", "@Set Flag", "@Set Color Label", "@Metadata Preset", "view.autoAdvance", SEP,
      "photo.rotateLeft", "photo.rotateRight", "photo.flipHorizontal", "photo.flipVertical", SEP, "version.create",
      "photo.virtualCopy", "@Stack", "@Photo Merge", SEP, "develop.auto", "develop.treatment", "develop.reset",
      "develop.updateProcess", "dialog.createPreset", SEP, "photo.saveMetadataToFile", "photo.readMetadataFromFile",
      "photo.reload", "app.showInFinder", "dialog.rename", "dialog.captureTime", "photo.tagFromTracklog", SEP,
      "photo.delete", "photo.restore", "photo.deletePermanently"}},
    {"Window",
     {"panel.edit", "panel.crop", "panel.remove", "panel.masking", "panel.redeye", SEP, "panel.presets",
      "panel.versions", "panel.activity", "panel.info", "panel.keywords", SEP, "@Edit Sections", "@Tools"}},
    {"Help",
     {"app.discord", "app.feedback", SEP, "app.website", "app.github", "app.kessimbra", SEP, "app.whatsNew",
      "app.shortcuts", "app.systemInfo", "app.openLogFolder", SEP, "app.about"}},
}};

// Returns nullopt for a name without dynamic content, which differs from a list that happens to be
// empty. Names are compared in English, before any translation.
std::optional<std::vector<MenuNode>> expanded(const OmbrevalisApp& app, std::string_view name) {
  if (name == "Sort") return sort_menu(app);
  if (name == "Previews") return previews_menu(app, facts_of(app));
  if (name == "Set Flag") return flag_menu(facts_of(app));
  if (name == "Grid Info") return grid_info_menu(app);
  if (name == "Select by") return select_by_menu();
  if (name == "Set Rating") return rating_menu(facts_of(app));
  if (name == "Appearance") return appearance_menu(app);
  if (name == "Add to Album") return album_menu(app);
  if (name == "Set Color Label") return label_menu(app, facts_of(app));
  if (name == "Metadata Preset") return metadata_menu(app, facts_of(app));
  if (name == "Sidebar Sections") return sidebar_menu(app);
  if (name == "Import from Device") return device_menu();
  if (name == "Export with Preset") return export_menu(app, facts_of(app));
  if (name == "Open Recent Library") return recent_menu(app);
  return std::nullopt;
}

// Leaves no leading, trailing or doubled separator and no empty submenu. Separator, A, separator,
// empty submenu, separator, B, separator becomes A, separator, B. Builders can therefore add
// separators freely.
std::vector<MenuNode> tidy(std::vector<MenuNode> nodes) {
  std::vector<MenuNode> out;
  out.reserve(nodes.size());
  for (auto& n : nodes) {
    if (Submenu* s = n.if_submenu()) {
      // Children are tidied before the emptiness test, so a submenu that held nothing but
      // separators or empty submenus disappears too.
      s->children = tidy(std::move(s->children));
      if (!s->children.empty()) out.push_back(std::move(n));
    } else if (n.is_separator()) {
      if (!out.empty() && !out.back().is_separator()) out.push_back(std::move(n));
    } else {
      out.push_back(std::move(n));
    }
  }
  while (!out.empty() && out.back().is_separator()) out.pop_back();
  return out;
}

// nullopt means the command has no on/off state and gets no check mark; false means it has one and
// is off. The groups are tried in turn and the first one that knows the id decides.
std::optional<bool> checked(const OmbrevalisApp& app, std::string_view id) {
  const auto& s = app.state;
  if (auto lang = menus::language_from_command(id)) return *lang == s.language;
  static const std::pair<std::string_view, ViewMode> views[] = {
      {"view.photoGrid", ViewMode::photoGrid}, {"view.squareGrid", ViewMode::squareGrid}, {"view.detail", ViewMode::detail},
      {"view.compare", ViewMode::compare},     {"view.survey", ViewMode::survey},         {"view.reference", ViewMode::reference},
      {"view.people", ViewMode::people}};
  for (const auto& [k, v] : views)
    if (id == k) return s.view == v;
  using state::RightPanel;
  static const std::pair<std::string_view, RightPanel> panels[] = {
      {"panel.edit", RightPanel::edit},         {"panel.crop", RightPanel::crop},
      {"panel.remove", RightPanel::remove},     {"panel.masking", RightPanel::masking},
      {"panel.redeye", RightPanel::redEye},     {"panel.versions", RightPanel::versions},
      {"panel.activity", RightPanel::activity}, {"panel.keywords", RightPanel::keywords},
      {"panel.info", RightPanel::info},         {"panel.profiles", RightPanel::profiles}};
  for (const auto& [k, v] : panels)
    if (id == k) return s.right == v;
  // Not static, unlike the two tables above: those hold constants, while this one copies the
  // current state. Making it static would freeze every check mark at its value from the first
  // call.
  const std::pair<std::string_view, bool> flags[] = {
      {"panel.presets", s.presets},          {"view.leftPanel", s.leftPanel},       {"view.filmstrip", s.filmstrip},
      {"view.clipping", s.showClipping},     {"view.histogram", s.histogram},       {"view.softProof", s.softProof},
      {"view.maskOverlay", s.maskOverlay},   {"view.maskPins", s.maskPins},         {"view.maskOverlayAll", s.maskOverlayAll},
      {"view.photoCounts", s.showCounts},    {"view.faceBoxes", s.faceBoxes},       {"view.visualizeHdr", s.hdrVisualize},
      {"view.filterBar", s.filterBar},       {"view.autoAdvance", s.autoAdvance},   {"view.fullScreenPreview", s.fullscreen},
      {"view.secondWindow", s.secondWindow}, {"view.navigator", s.navigator},
      {"view.lightsOut", s.lights != state::LightsOut::on},
      {"view.showOriginal", s.beforeAfter == state::BeforeAfter::original},
      {"view.beforeAfter", s.beforeAfter == state::BeforeAfter::sideBySide},
      {"view.beforeAfterSplit", s.beforeAfter == state::BeforeAfter::split},
      {"view.enterFullScreen", app.window_fullscreen},
      {"develop.autoSync", app.session.auto_sync},
      {"library.toggleAutoWriteXmp", app.session.auto_write_xmp}};
  for (const auto& [k, v] : flags)
    if (id == k) return v;
  return std::nullopt;
}

// Turns a plain entry into a node with its live label, shortcut and check mark. The arguments are
// null, which run_item later turns into an empty object.
MenuNode node(const OmbrevalisApp& app, const menus::MenuEntry& e) {
  std::string label = e.label;
  std::optional<std::string> shortcut = e.shortcut;
  const std::size_t selected = app.session.selection.ids.size();
  // In the two photo grids the item stays available but is shown without its shortcut; the entry
  // itself is left unchanged.
  if (e.id == "panel.presets" && (app.state.view == ViewMode::photoGrid || app.state.view == ViewMode::squareGrid)) {
    shortcut.reset();
  } else if (e.id == "edit.undo" || e.id == "edit.redo") {
    label = menus::undo_label(app, e.id == "edit.undo");
  } else if (e.id == "photo.delete") {
    label = count_label(label, selected, "Delete {} Photo", "Delete {} Photos");
  } else if (e.id == "dialog.rename") {
    label = count_label(label, selected, "Rename {} Photo…", "Rename {} Photos…");
  } else if (e.id == "photo.virtualCopy") {
    label = count_label(label, selected, "Create {} Virtual Copy", "Create {} Virtual Copies");
  } else if (e.id == "app.showInFinder") {
    label = tr(menus::reveal_text());
  }
  return item(e.id, json::Value(), std::move(label), std::move(shortcut), e.enabled, checked(app, e.id));
}

// Builds the whole bar anew from the current state, so labels, check marks and enabling are as
// fresh as the last call. Entries whose first path part is none of the six titles do not appear.
std::vector<std::pair<std::string, std::vector<MenuNode>>> menu_bar(OmbrevalisApp& app) {
  Builder b{app, menus::menu_entries(app), {}, {}, {}};
  // Filtering must come before index, because erasing shifts the positions that index records.
  std::erase_if(b.entries, [&](const menus::MenuEntry& e) {
    return std::find(DROPPED.begin(), DROPPED.end(), e.id) != DROPPED.end() || !host_supports(app, e.id);
  });
  b.index();
  std::vector<std::pair<std::string, std::vector<MenuNode>>> out;
  out.reserve(MENU_LAYOUT.size());
  for (const MenuLayout& layout : MENU_LAYOUT)
    out.emplace_back(std::string(layout.title), b.title(layout.title, layout.tokens));
  return out;
}

// True where the label is a name from the user's data or a language's own name. An album called
// "Blue" must stay "Blue" and not turn into the translated colour. For export and opening a
// library it depends on the argument, since the same commands also have ordinary labels.
bool names_data(std::string_view id, const json::Value& params) {
  if (id == "label.applySet" || id == "album.addPhotos" || id == "metadata.applyPreset") return true;
  if (id == "app.export" && params.find("preset")) return true;
  if (id == "app.openLibrary" && params.find("path")) return true;
  return menus::language_from_command(id).has_value();
}

std::string display_item_label(std::string_view id, const json::Value& params, std::string_view label) {
  if (names_data(id, params)) return std::string(label);
  return tr(label);
}

// Runs a chosen item in this order: confirmation, culling target, command, auto advance. A null
// result without an error can mean that a dialog was opened and the command has not run.
std::expected<json::Value, std::string> run_item(OmbrevalisApp& app, std::string_view id,
                                                 std::optional<json::Value> params) {
  // Missing and null parameters both become an empty object, so the later steps can add members to
  // it.
  json::Value args = params && !params->is_null() ? std::move(*params) : json::Value::object();
  static constexpr std::string_view culling[] = {"photo.rate",  "photo.flag",   "photo.pick",
                                                 "photo.label", "photo.reject", "photo.unflag"};
  const bool cull = std::find(std::begin(culling), std::end(culling), id) != std::end(culling);
  // Each confirm function returns true when it has opened its dialog, and the command must then
  // not run here as well. On false, because nothing is to be asked or there is nothing to ask
  // about, the command goes ahead at once.
  if (id == "photo.delete" && menus::confirm_delete(app)) return json::Value();
  if (id == "library.emptyRecentlyDeleted" && menus::confirm_empty(app)) return json::Value();
  if (id == "photo.deletePermanently" && menus::confirm_permanent(app)) return json::Value();
  // In Compare and Survey culling acts on the active tile only.
  if (cull) panels::compare::target_active(app, args);
  auto r = app.run_typed(id, std::move(args));
  // A failed command returns its message before the advance below, so the view stays on the photo
  // whose culling did not succeed.
  if (!r) return std::unexpected(r.error().message);
  // Culling moves on to the next photo when auto advance is on.
  if (cull && app.state.autoAdvance) panels::compare::advance(app);
  return std::move(*r);
}

}  // namespace ui::menubar

namespace ui::menus {

// Names the newest step, the last one on the undo or redo list. With an empty list the bare word
// is returned in English.
std::string undo_label(const OmbrevalisApp& app, bool undo) {
  const auto& steps = undo ? app.session.undo : app.session.redo;
  if (steps.empty()) return undo ? std::string("Undo") : std::string("Redo");  // translated where drawn
  const std::string_view wrapper = undo ? "Undo {}" : "Redo {}";
  const std::string& step = steps.back().label;
  // The step as the History panel shows it (a preset's or a Quick Develop
  // control's name in the user's language); a step the window has no words
  // for keeps the whole label in English, never half of each.
  const std::string shown = i18n::history_label(step, app.session.presets);
  // An unchanged text alone does not prove a missing translation, since a translation may equal
  // the English word; hence the extra lookup. Only when that finds nothing does the wrapper stay
  // in English.
  if (i18n::language() == i18n::Locale::En || (shown == step && !i18n::lookup(step)))
    return fill(wrapper, {shown});
  return fill(i18n::tr(wrapper), {shown});
}

namespace {

// targets_in_recently_deleted: the targets that are (or are not) in
// Recently Deleted.
std::vector<catalog::model::PhotoId> targets_where(const OmbrevalisApp& app, bool in_recently_deleted) {
  // Keeps the order of the session's targets and skips ids the catalog does not know, so these
  // count on neither side of the question.
  std::vector<catalog::model::PhotoId> out;
  for (const auto id : app.session.targets(json::Value::object())) {
    const catalog::model::Photo* p = app.session.catalog.photo(id);
    if (p && p->deleted == in_recently_deleted) out.push_back(id);
  }
  return out;
}

void ask_delete(OmbrevalisApp& app, std::vector<catalog::model::PhotoId> photos, bool permanently) {
  // The count is read here, before the next statement moves the list away; swapping the two would
  // show a count of a moved-from list.
  state::Dialog d{state::dialogs::DeletePhotos{photos.size(), false, permanently}};
  // The ids are stored along with the library generation they came from, which ties the question
  // to these photos rather than to whatever is selected when it is answered.
  d.subject = state::Subject{app.session.library_gen, std::move(photos)};
  dialogs::open(app, std::move(d));
}

}  // namespace

// Returns true when a dialog now stands in for the command. With two targets in Recently Deleted
// and three outside, the first branch does not apply, and the question covers the three alone.
bool confirm_delete(OmbrevalisApp& app) {
  // Photos in Recently Deleted go from there only out of the library,
  // which is asked whatever the setting, as emptying it is.
  if (auto gone = targets_where(app, true); !gone.empty() && targets_where(app, false).empty()) {
    ask_delete(app, std::move(gone), true);
    return true;
  }
  // With asking turned off the command runs directly, but only after the check above, so permanent
  // removal is still asked about.
  if (!app.state.settings.askBeforeDelete) return false;
  auto photos = targets_where(app, false);
  if (photos.empty()) return false;
  ask_delete(app, std::move(photos), false);
  return true;
}

// Counts only targets that are already in Recently Deleted. With none of them there is no
// question, and the caller lets the command run.
bool confirm_permanent(OmbrevalisApp& app) {
  auto photos = targets_where(app, true);
  if (photos.empty()) return false;
  ask_delete(app, std::move(photos), true);
  return true;
}

bool confirm_empty(OmbrevalisApp& app) {
  // Asked whatever the setting for moving photos to Recently Deleted:
  // this is the step that takes them out of the library.
  std::uint64_t n = 0;
  // Counts over the whole catalog instead of the selection, because emptying affects every photo
  // in Recently Deleted. At 0 no dialog opens.
  for (const auto& [id, photo] : app.session.catalog.photos()) n += photo->deleted ? 1 : 0;
  if (n == 0) return false;
  // No subject is attached, unlike in ask_delete: the second value marks the dialog as the
  // emptying one, which needs a count but no list of photos.
  dialogs::open(app, state::Dialog{state::dialogs::DeletePhotos{n, true}});
  return true;
}

}  // namespace ui::menus
