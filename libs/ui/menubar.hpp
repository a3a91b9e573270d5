// Menu nodes (items, separators, submenus), the one menu tree every menu
// bar and the control channel show, and the texts menus share.
//
//   auto node = ui::menubar::item("view.histogram", json::Value(), "Histogram", "Cmd+Shift+H", true, true);
//   node.to_json();   // {"checked": true, "enabled": true, "id": …, "kind": "item", …}
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/value.hpp"

namespace ui {
class OmbrevalisApp;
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

// shortcut_text: a shortcut in the program's notation ("Cmd+Shift+D") as
// menus show it: "Cmd" becomes "Ctrl", or with mac_symbols the modifier
// symbols followed by the key ("⌘⇧D"; Left, Right, Delete and Escape as
// arrows and symbols).
std::string shortcut_text(std::string_view shortcut, bool mac_symbols);

}  // namespace ui::menubar
