/*
 * Turns menu trees into the forms their users need: a lookup key per command, JSON, and a copy
 * with labels and shortcuts in the UI language. Nodes hold the program's own notation, and drawn
 * walks a copy of the tree, passing each item's shortcut to shortcut_text, so ids and params stay
 * as they were. Separately, host_supports answers from the app's selection, library source and
 * services whether a command applies at present. Nothing here changes the app's state.
 */
#include "ui/menus/menubar.hpp"

#include "ui/i18n/i18n.hpp"

#include <array>
#include <vector>

#include "catalog/catalog.hpp"
#include "json/json.hpp"
#include "ui/app/app.hpp"
#include "ui/menus/platform_words.hpp"

namespace ui::menubar {

bool Submenu::operator==(const Submenu& o) const { return label == o.label && children == o.children; }

// Two entries that run the same command with different params get different keys, as the params'
// JSON text follows a "|". Null params give the bare id.
std::string MenuNode::key(std::string_view id, const json::Value& params) {
  if (params.is_null()) return std::string(id);
  return std::string(id) + "|" + json::to_text(params);
}

// Params, shortcut and checked are left out when unset, so a reader can tell an item without a
// check mark from an unchecked one. Labels and shortcuts are written as the node holds them:
// translated only if the node came from drawn.
json::Value MenuNode::to_json() const {
  json::Value out = json::Value::object();
  if (const MenuItem* i = if_item()) {
    out["kind"] = "item";
    out["id"] = i->id;
    if (!i->params.is_null()) out["params"] = i->params;
    out["label"] = i->label;
    if (i->shortcut) out["shortcut"] = *i->shortcut;
    out["enabled"] = i->enabled;
    if (i->checked) out["checked"] = *i->checked;
  } else if (const Submenu* s = if_submenu()) {
    out["kind"] = "submenu";
    out["label"] = s->label;
    json::Array children;
    children.reserve(s->children.size());
    for (const MenuNode& c : s->children) children.push_back(c.to_json());
    out["children"] = json::Value(std::move(children));
  } else {
    out["kind"] = "separator";
  }
  return out;
}

// The result is for display only: its shortcut may read "Strg+Entf", which is no longer the
// notation. Pass an untranslated tree, since a second pass would look up labels that are already
// translated.
MenuNode drawn(const MenuNode& node, bool mac_symbols) {
  MenuNode out = node;
  if (MenuItem* i = out.if_item()) {
    i->label = display_item_label(i->id, i->params, i->label);
    if (i->shortcut) i->shortcut = shortcut_text(*i->shortcut, mac_symbols);
  } else if (Submenu* s = out.if_submenu()) {
    s->label = std::string(i18n::tr(s->label));
    for (MenuNode& c : s->children) c = drawn(c, mac_symbols);
  }
  return out;
}

MenuNode item(std::string_view id, json::Value params, std::string label, std::optional<std::string> shortcut,
              bool enabled, std::optional<bool> checked) {
  return MenuNode{MenuItem{std::string(id), std::move(params), std::move(label), std::move(shortcut), enabled, checked}};
}

namespace {

// any_deleted: some photo of the selection, or the active photo, is in
// Recently Deleted (ids the catalog lacks are skipped).
bool any_deleted(const OmbrevalisApp& app) {
  const auto& cat = app.session.catalog;
  auto deleted = [&](catalog::model::PhotoId id) {
    const catalog::model::Photo* p = cat.photo(id);
    return p && p->deleted;
  };
  for (auto id : app.session.selection.ids)
    if (deleted(id)) return true;
  // The active photo is checked by itself, so it counts even when the selection's ids don't
  // include it.
  return app.session.selection.active && deleted(*app.session.selection.active);
}

}  // namespace

bool host_supports(const OmbrevalisApp& app, std::string_view id) {
  // Delete is the exact opposite of the next two: one deleted photo in a mixed selection withdraws
  // it and offers restore instead. With nothing selected or active, delete stays supported.
  if (id == "photo.delete") return !any_deleted(app);
  if (id == "photo.restore" || id == "photo.deletePermanently") return any_deleted(app);
  if (id == "library.emptyRecentlyDeleted")
    return app.session.source.kind == engine::view::LibrarySource::Kind::RecentlyDeleted;
  if (id == "file.backupLibrary") return static_cast<bool>(app.services.backup_library);
  if (id == "file.restoreLibrary") return static_cast<bool>(app.services.restore_library);
  if (id == "photo.editInFendryLaxe") return menus::companion_installed(app);
  // Commands not named above count as supported, so one that depends on the app's state needs its
  // own line here.
  return true;
}

namespace {

// The keys the notation names in words; each is shown in the UI language
// by the catalogs' "key name" entries, with the name Linux desktops give
// the key there ("Strg", "Entf" in German).
constexpr std::array<std::string_view, 17> kKeyNames = {"Ctrl", "Shift", "Alt",  "Delete", "Enter",  "Escape",
                                                        "Left", "Right", "Up",   "Down",   "Space",  "Tab",
                                                        "Home", "End",   "PageUp", "PageDown", "Insert"};

// key_word: one key or modifier of the program's notation in the UI
// language ("Ctrl" is "Strg" in German).
std::string_view key_word(std::string_view part) {
  // Replaced before the lookups, so that "Cmd" also gets the translated word for Ctrl.
  if (part == "Cmd") part = "Ctrl";
  // Signs the notation names are shown as the sign.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kSigns{{
      {"Period", "."}, {"Plus", "+"}, {"Semicolon", ";"}, {"Colon", ":"}, {"Backtick", "`"},
      {"Questionmark", "?"}, {"Pipe", "|"}, {"OpenCurlyBracket", "{"}, {"CloseCurlyBracket", "}"},
      {"Exclamationmark", "!"}}};
  for (const auto& [name, sign] : kSigns)
    if (part == name) return sign;
  for (std::size_t i = 0; i < kKeyNames.size(); ++i)
    if (kKeyNames[i] == part) return i18n::tr_ctx("key name", kKeyNames[i]);
  // Letters, digits, function keys and signs such as "/" are shown as written.
  return part;
}

}  // namespace

std::string shortcut_text(std::string_view shortcut, bool mac_symbols) {
  if (!mac_symbols) {
    // Modifiers and key joined by "+", the key itself possibly "+" ("Ctrl++").
    std::string out;
    std::size_t start = 0;
    while (start < shortcut.size()) {
      // Searching from start + 1 lets a "+" at the start of a part be the key. "Ctrl++" splits at
      // 4, then start is 5 and the rest, "+", is the key.
      std::size_t plus = shortcut.find('+', start + 1);
      if (plus == std::string_view::npos || plus + 1 >= shortcut.size()) {
        out += key_word(shortcut.substr(start));
        break;
      }
      out += key_word(shortcut.substr(start, plus - start));
      out += '+';
      start = plus + 1;
    }
    return out;
  }
  // Symbols are joined without "+", modifiers in the order written: "Cmd+Shift+Left" gives "⌘⇧←".
  std::string mods;
  std::string_view key;
  for (std::size_t start = 0;;) {
    std::size_t plus = shortcut.find('+', start);
    std::string_view part = shortcut.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
    if (part == "Alt") mods += "⌥";
    else if (part == "Cmd") mods += "⌘";
    else if (part == "Ctrl") mods += "⌃";
    else if (part == "Shift") mods += "⇧";
    else key = part;
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  if (key == "Left") return mods + "←";
  if (key == "Right") return mods + "→";
  // key_of names both Backspace and Delete "Delete", so one symbol stands for both.
  if (key == "Delete") return mods + "⌫";
  if (key == "Escape") return mods + "⎋";
  return mods + std::string(key);
}

}  // namespace ui::menubar
