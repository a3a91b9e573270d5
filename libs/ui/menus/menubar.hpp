// Menu nodes (items, separators, submenus), the one menu tree every menu
// bar and the control channel show, and the texts menus share.
//
//   auto node = ui::menubar::item("view.histogram", json::Value(), "Histogram", "Cmd+Shift+H", true, true);
//   node.to_json();   // {"checked": true, "enabled": true, "id": …, "kind": "item", …}
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/value.hpp"

namespace ui {
class OmbrevalisApp;
}
namespace ui::menus {
struct MenuEntry;
}

namespace ui::menubar {

struct MenuNode;

struct MenuItem {
  std::string id;
  json::Value params;  // null: no arguments
  std::string label;
  std::optional<std::string> shortcut;
  bool enabled = true;
  std::optional<bool> checked;  // none: not a check item
  bool operator==(const MenuItem&) const = default;
};
struct MenuSeparator {
  bool operator==(const MenuSeparator&) const = default;
};
struct Submenu {
  std::string label;  // English; translated when shown
  std::vector<MenuNode> children;
  bool operator==(const Submenu&) const;
};

struct MenuNode {
  std::variant<MenuItem, MenuSeparator, Submenu> v;

  static MenuNode separator() { return MenuNode{MenuSeparator{}}; }
  static MenuNode submenu(std::string label, std::vector<MenuNode> children) {
    return MenuNode{Submenu{std::move(label), std::move(children)}};
  }
  const MenuItem* if_item() const { return std::get_if<MenuItem>(&v); }
  MenuItem* if_item() { return std::get_if<MenuItem>(&v); }
  const Submenu* if_submenu() const { return std::get_if<Submenu>(&v); }
  Submenu* if_submenu() { return std::get_if<Submenu>(&v); }
  bool is_separator() const { return std::holds_alternative<MenuSeparator>(v); }

  // key: the item's identity: the id alone without arguments, else
  // "{id}|{compact JSON of the arguments}".
  static std::string key(std::string_view id, const json::Value& params);
  // to_json: {"kind": "item"|"separator"|"submenu", …}; `params`,
  // `shortcut` and `checked` only when present.
  json::Value to_json() const;
  bool operator==(const MenuNode&) const = default;
};

// item: a command item of the menu tree.
MenuNode item(std::string_view id, json::Value params, std::string label, std::optional<std::string> shortcut,
              bool enabled, std::optional<bool> checked = std::nullopt);

// host_supports: whether an item is offered at all (Recently Deleted
// decides between delete and restore; back-up and restore need the host's
// services).
bool host_supports(const OmbrevalisApp& app, std::string_view id);

// ---- the menu tree

// MenuLayout: one top menu's tokens: "---" a separator, "@Name" a named
// submenu, anything else a command id.
struct MenuLayout {
  std::string_view title;
  std::vector<std::string_view> tokens;
};
extern const std::array<MenuLayout, 6> MENU_LAYOUT;

// menu_bar: the six menus File … Help, each tidied; built afresh from the
// live state on every call.
std::vector<std::pair<std::string, std::vector<MenuNode>>> menu_bar(OmbrevalisApp& app);
// node: one menu entry as an item, with its live label and check state.
MenuNode node(const OmbrevalisApp& app, const menus::MenuEntry& entry);
// tidy: no empty submenus, no separator first, last or twice in a row.
std::vector<MenuNode> tidy(std::vector<MenuNode> nodes);
// checked: the check state of a check item; none for other commands.
std::optional<bool> checked(const OmbrevalisApp& app, std::string_view id);
// names_data: the item's label is a name from the user's data (an album, a
// preset, a label set, a library) or a language's own name: shown as it is.
bool names_data(std::string_view id, const json::Value& params);
// display_item_label: the label shown: translated, except names that are
// the user's data.
std::string display_item_label(std::string_view id, const json::Value& params, std::string_view label);
// run_item: runs a chosen item (asking before a delete when the user
// wants to be asked); the failure text on failure.
std::expected<json::Value, std::string> run_item(OmbrevalisApp& app, std::string_view id,
                                                 std::optional<json::Value> params);
// expanded: the dynamic part of a named submenu; none for other names.
std::optional<std::vector<MenuNode>> expanded(const OmbrevalisApp& app, std::string_view name);

// shortcut_text: a shortcut in the program's notation ("Cmd+Shift+D") as
// menus show it: "Cmd" becomes "Ctrl", or with mac_symbols the modifier
// symbols followed by the key ("⌘⇧D"; Left, Right, Delete and Escape as
// arrows and symbols).
std::string shortcut_text(std::string_view shortcut, bool mac_symbols);

// drawn: a node as the in-window menu bar draws it: labels in the UI
// language (names of the user's data as they are) and shortcuts in the
// platform's words ("Ctrl+E"; macOS symbols with `mac_symbols`).
MenuNode drawn(const MenuNode& node, bool mac_symbols);

}  // namespace ui::menubar
