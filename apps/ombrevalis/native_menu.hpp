// The operating system's menu bar as a mirror of the user interface's
// menus: built from the menu model, kept current every frame (labels,
// enabled and checked states, accelerators that step aside for text
// fields), rebuilt when the model's structure changes, and turning a chosen
// entry back into its command.
//
// Linux desktops have no application menu bar, so this build draws the
// in-window menu bar instead: NativeMenu runs only against a Backend, and
// the Linux backend says plainly that it is not available.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/value.hpp"

namespace ombrevalis::native_menu {

// ---- the menu model
struct Item {
  std::string id;
  std::string label;
  std::optional<std::string> shortcut;
  json::Value args;
  bool enabled = true;
  std::optional<bool> checked;  // present: a check item
};
struct Separator {};
struct Submenu;
using Node = std::variant<Separator, Item, Submenu>;
struct Submenu {
  std::string label;
  std::vector<Node> children;
};
struct Menu {
  std::string title;
  std::vector<Node> nodes;
};

struct Accelerator {
  bool cmd = false, ctrl = false, alt = false, shift = false;
  std::string key;  // "E", "7", "[", "F5", "Enter", "Delete"
  bool operator==(const Accelerator&) const = default;
};

// accelerator: "Cmd+Shift+E" → command, shift and E; none for shortcuts the
// menu cannot show ("Space", ";", "Enter" without a modifier, no key).
std::optional<Accelerator> accelerator(std::string_view text);
// menu_delivers: the menu answers the shortcut itself (it has Cmd or Ctrl,
// or is a function key).
bool menu_delivers(std::string_view shortcut);
// yields_to_text: a focused text field takes this shortcut instead.
bool yields_to_text(std::string_view shortcut);
// item_key: the command id, or the id, "|" and the arguments as compact JSON.
std::string item_key(const Item& item);
// structure_of: the signature that changes exactly when the menus need
// building again.
std::string structure_of(std::string_view language, const std::vector<Menu>& menus);

// ---- the native menu library
enum class SystemEntry { services, hide, hide_others, show_all, minimize, zoom, close_window, bring_all_to_front };

class Backend {
 public:
  virtual ~Backend() = default;
  // available: false where the system has no application menu bar.
  virtual bool available() const = 0;
  // new_bar replaces the menu bar by an empty one; submenu handles count
  // from 0 within a bar, -1 is the bar itself.
  virtual void new_bar() = 0;
  virtual int add_submenu(int parent, const std::string& label) = 0;
  virtual void add_item(int submenu, const std::string& id, const std::string& label, bool enabled,
                        std::optional<bool> checked, const std::optional<Accelerator>& accelerator) = 0;
  virtual void add_separator(int submenu) = 0;
  virtual void add_system(int submenu, SystemEntry entry) = 0;
  virtual void set_windows_menu(int submenu) = 0;
  virtual void set_help_menu(int submenu) = 0;
  virtual void install_bar() = 0;
  virtual void set_label(const std::string& id, const std::string& label) = 0;
  virtual void set_enabled(const std::string& id, bool enabled) = 0;
  virtual bool is_checked(const std::string& id) const = 0;
  virtual void set_checked(const std::string& id, bool checked) = 0;
  virtual void set_accelerator(const std::string& id, const std::optional<Accelerator>& accelerator) = 0;
};

// LinuxBackend: no application menu bar on this system.
class LinuxBackend : public Backend {
 public:
  bool available() const override { return false; }
  void new_bar() override {}
  int add_submenu(int, const std::string&) override { return -1; }
  void add_item(int, const std::string&, const std::string&, bool, std::optional<bool>,
                const std::optional<Accelerator>&) override {}
  void add_separator(int) override {}
  void add_system(int, SystemEntry) override {}
  void set_windows_menu(int) override {}
  void set_help_menu(int) override {}
  void install_bar() override {}
  void set_label(const std::string&, const std::string&) override {}
  void set_enabled(const std::string&, bool) override {}
  bool is_checked(const std::string&) const override { return false; }
  void set_checked(const std::string&, bool) override {}
  void set_accelerator(const std::string&, const std::optional<Accelerator>&) override {}
};

// ---- the application's side
class Host {
 public:
  virtual ~Host() = default;
  virtual std::vector<Menu> menus() = 0;
  virtual std::string language() const = 0;
  virtual std::string translate(const std::string& text) const = 0;
  // display_label: the label an item shows (with its state words).
  virtual std::string display_label(const Item& item) const = 0;
  // run_app runs app.about / app.settings; run_item a model item's command.
  virtual void run_app(const std::string& id) = 0;
  virtual void run_item(const std::string& id, const json::Value& args) = 0;
  virtual bool text_focus() const = 0;
  virtual bool capturing_shortcut() const = 0;
  virtual void publish_shortcuts(std::set<std::string> shortcuts) = 0;
  virtual void request_repaint() = 0;
};

class NativeMenu {
 public:
  // install builds the menus; none when the backend is not available.
  static std::unique_ptr<NativeMenu> install(Backend& backend, Host& host);

  // choose: the native library's event handler (any thread).
  void choose(const std::string& id);
  // update: once per frame; true when Quit was chosen.
  bool update();

 private:
  struct Entry {
    Item item;
    std::optional<Accelerator> accelerator;
  };
  NativeMenu(Backend& backend, Host& host) : backend_(backend), host_(host) {}
  void rebuild();
  void append_nodes(int submenu, const std::vector<Node>& nodes);
  void walk(const std::vector<Node>& nodes, std::set<std::string>& seen);
  void publish();

  Backend& backend_;
  Host& host_;
  std::mutex chosen_mutex_;
  std::vector<std::string> chosen_;
  std::string structure_;
  std::map<std::string, Entry> items_;
  bool text_focus_ = false;
  bool capture_ = false;
};

}  // namespace ombrevalis::native_menu
