/*
 * Mirrors the host's menu model in a native menu bar and carries choices back to the host. install
 * builds the bar, choose queues picked ids under a mutex, and update runs them and then compares
 * the fresh model with the stored structure text. A difference there rebuilds the whole bar;
 * otherwise labels, enabled states and check marks are patched in place against the copies in
 * items_. Changes of text focus or shortcut capture switch accelerators on or off, and publish
 * then tells the host which shortcuts the menu handles.
 */
#include "native_menu.hpp"

#include "json/json.hpp"

namespace ombrevalis::native_menu {
namespace {

// Gives at least one part, empty for empty text; "Cmd++" gives "Cmd" and two empty parts. The
// views point into the caller's text and must not outlive it.
std::vector<std::string_view> parts_of(std::string_view text) {
  std::vector<std::string_view> parts;
  while (true) {
    std::size_t plus = text.find('+');
    parts.push_back(text.substr(0, plus));
    if (plus == std::string_view::npos) break;
    text.remove_prefix(plus + 1);
  }
  return parts;
}

// "Cut & Paste" becomes "Cut && Paste". Callers apply it after translation, so ampersands that a
// translation brings in are doubled too.
std::string doubled_ampersands(const std::string& s) {
  std::string out;
  for (char c : s) {
    out.push_back(c);
    if (c == '&') out.push_back('&');
  }
  return out;
}

}  // namespace

// The last part that is no modifier becomes the key, and modifier names must match in case.
// "Cmd+Shift" has no key and gives none; so does "Cmd++", whose last part is empty.
std::optional<Accelerator> accelerator(std::string_view text) {
  Accelerator a;
  std::optional<std::string_view> key;
  bool modifier = false;
  for (std::string_view p : parts_of(text)) {
    if (p == "Cmd") a.cmd = modifier = true;
    else if (p == "Ctrl") a.ctrl = modifier = true;
    else if (p == "Alt") a.alt = modifier = true;
    else if (p == "Shift") a.shift = modifier = true;
    else key = p;
  }
  if (!key) return std::nullopt;
  std::string_view k = *key;
  if (k.size() == 1) {
    char c = k[0];
    // "Cmd+s" and "Cmd+S" give the same key; a capital does not imply Shift.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || std::string_view("',-/=[\\]").find(c) != std::string_view::npos) {
      a.key = std::string(1, c);
      return a;
    }
    return std::nullopt;
  }
  if (k.size() >= 2 && k.size() <= 3 && k[0] == 'F') {
    int n = 0;
    for (char c : k.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    // Accepts F1 to F12. The test for a leading zero refuses "F05", which would otherwise count as
    // 5.
    if (n >= 1 && n <= 12 && k[1] != '0') {
      a.key = std::string(k);
      return a;
    }
    return std::nullopt;
  }
  // Enter needs a modifier, and Shift alone is enough; a bare "Enter" gives none.
  if (k == "Enter" && modifier) {
    a.key = "Enter";
    return a;
  }
  if (k == "Delete") {
    a.key = "Delete";
    return a;
  }
  return std::nullopt;
}

// True for a shortcut with Cmd, Ctrl or a function key: "Shift+F5" passes, "Alt+A" does not. At
// most three digits are read, so n stays below 1000 and cannot overflow.
bool menu_delivers(std::string_view shortcut) {
  for (std::string_view p : parts_of(shortcut)) {
    if (p == "Cmd" || p == "Ctrl") return true;
    if (p.size() >= 2 && p.size() <= 4 && p[0] == 'F') {
      int n = 0;
      bool digits = true;
      for (char c : p.substr(1)) {
        if (c < '0' || c > '9') digits = false;
        else n = n * 10 + (c - '0');
      }
      if (digits && n <= 255) return true;
    }
  }
  return false;
}

// Tells which shortcuts a focused text field keeps for itself: those without Cmd or Ctrl, and the
// listed editing ones. The list is compared as exact text, so the order of the modifiers matters.
bool yields_to_text(std::string_view s) {
  if (s.find("Cmd") == std::string_view::npos && s.find("Ctrl") == std::string_view::npos) return true;
  for (std::string_view edit : {"Cmd+A", "Cmd+C", "Cmd+V", "Cmd+X", "Cmd+Z", "Cmd+Shift+Z"}) {
    if (s == edit) return true;
  }
  return false;
}

// The arguments are part of the key, so items that share an id but differ in arguments stay
// separate entries. The backend gets this key as the item's id, and update looks choices up by it.
std::string item_key(const Item& item) {
  if (item.args.is_null()) return item.id;
  return item.id + "|" + json::to_text(item.args);
}

namespace {
// Item labels, enabled states and check values are left out on purpose, since walk patches those
// without a rebuild. Whether an item has a check mark at all does count: "a" with a mark and
// "Cmd+B" gives "acCmd+B;", without a mark "aiCmd+B;".
void signature(const std::vector<Node>& nodes, std::string& out) {
  for (const auto& n : nodes) {
    if (std::holds_alternative<Separator>(n)) {
      out += "-";
    } else if (const auto* s = std::get_if<Submenu>(&n)) {
      out += "[" + s->label;
      signature(s->children, out);
      out += "]";
    } else {
      const auto& i = std::get<Item>(n);
      out += item_key(i) + (i.checked ? "c" : "i") + i.shortcut.value_or("");
    }
    out += ";";
  }
}
}  // namespace

std::string structure_of(std::string_view language, const std::vector<Menu>& menus) {
  // The language leads the text, so switching it forces a rebuild and with it new translations.
  std::string out(language);
  out += ";";
  for (const auto& m : menus) {
    out += m.title;
    signature(m.nodes, out);
  }
  return out;
}

std::unique_ptr<NativeMenu> NativeMenu::install(Backend& backend, Host& host) {
  if (!backend.available()) return nullptr;
  std::unique_ptr<NativeMenu> menu(new NativeMenu(backend, host));
  menu->rebuild();
  return menu;
}

void NativeMenu::choose(const std::string& id) {
  {
    std::lock_guard lock(chosen_mutex_);
    chosen_.push_back(id);
  }
  // The lock is released by now, so a host that answers by calling update at once does not
  // deadlock.
  host_.request_repaint();
}

void NativeMenu::rebuild() {
  auto model = host_.menus();
  // Taken from the same model the bar is built from; otherwise the next update would see a
  // difference and rebuild again.
  structure_ = structure_of(host_.language(), model);
  backend_.new_bar();
  // append_nodes skips keys already in items_, so entries left from the old bar would be absent
  // from the new one.
  items_.clear();
  auto tr = [&](const char* s) { return host_.translate(s); };
  int app = backend_.add_submenu(-1, "Kessimbra Veloro");
  backend_.add_item(app, "app.about", tr("About Kessimbra Veloro"), true, std::nullopt, std::nullopt);
  backend_.add_separator(app);
  backend_.add_item(app, "app.settings", tr("Settings…"), true, std::nullopt, accelerator("Cmd+,"));
  backend_.add_separator(app);
  backend_.add_system(app, SystemEntry::services);
  backend_.add_separator(app);
  backend_.add_system(app, SystemEntry::hide);
  backend_.add_system(app, SystemEntry::hide_others);
  backend_.add_system(app, SystemEntry::show_all);
  backend_.add_separator(app);
  backend_.add_item(app, "app.quit", tr("Quit Kessimbra Veloro"), true, std::nullopt, accelerator("Cmd+Q"));
  for (const auto& m : model) {
    int sub = backend_.add_submenu(-1, doubled_ampersands(host_.translate(m.title)));
    if (m.title == "Window") {
      backend_.add_system(sub, SystemEntry::minimize);
      backend_.add_system(sub, SystemEntry::zoom);
      backend_.add_separator(sub);
    }
    // The three application entries already stand in the first menu and are filtered out here.
    // That can leave a separator at the end, so item, separator, Quit shrinks to the item alone.
    std::vector<Node> nodes;
    for (const auto& n : m.nodes) {
      if (const auto* i = std::get_if<Item>(&n); i && (i->id == "app.about" || i->id == "app.settings" || i->id == "app.quit")) {
        continue;
      }
      nodes.push_back(n);
    }
    while (!nodes.empty() && std::holds_alternative<Separator>(nodes.back())) nodes.pop_back();
    append_nodes(sub, nodes);
    if (m.title == "File") {
      backend_.add_separator(sub);
      backend_.add_system(sub, SystemEntry::close_window);
    }
    if (m.title == "Window") {
      backend_.add_separator(sub);
      backend_.add_system(sub, SystemEntry::bring_all_to_front);
      backend_.set_windows_menu(sub);
    }
    if (m.title == "Help") backend_.set_help_menu(sub);
  }
  backend_.install_bar();
  // The new bar carries its accelerators as if nothing had focus. If a text field does, the next
  // update sees the change and withdraws the ones it needs.
  text_focus_ = false;
  capture_ = false;
  publish();
}

void NativeMenu::append_nodes(int submenu, const std::vector<Node>& nodes) {
  for (const auto& n : nodes) {
    if (std::holds_alternative<Separator>(n)) {
      backend_.add_separator(submenu);
    } else if (const auto* s = std::get_if<Submenu>(&n)) {
      int child = backend_.add_submenu(submenu, doubled_ampersands(host_.translate(s->label)));
      append_nodes(child, s->children);
    } else {
      const auto& i = std::get<Item>(n);
      std::string key = item_key(i);
      if (items_.contains(key)) continue;
      std::optional<Accelerator> acc;
      // These two bare keys get no accelerator. The entry stores that too, so update never sets
      // one later and publish leaves them out.
      if (i.shortcut && *i.shortcut != "Delete" && *i.shortcut != "X") acc = accelerator(*i.shortcut);
      backend_.add_item(submenu, key, doubled_ampersands(host_.display_label(i)), i.enabled, i.checked, acc);
      items_.emplace(key, Entry{i, acc});
    }
  }
}

// walk mirrors the first model item of each key, as the build does: a
// repeated entry elsewhere in the menus must not make the native label
// flip every frame.
void NativeMenu::walk(const std::vector<Node>& nodes, std::set<std::string>& seen) {
  for (const auto& n : nodes) {
    if (const auto* s = std::get_if<Submenu>(&n)) {
      walk(s->children, seen);
      continue;
    }
    const auto* i = std::get_if<Item>(&n);
    if (!i) continue;
    std::string key = item_key(*i);
    auto it = items_.find(key);
    if (it == items_.end() || !seen.insert(key).second) continue;
    // From here on seen means the stored item and hides the set, which is why the key is inserted
    // above.
    Item& seen = it->second.item;
    if (i->label != seen.label) {
      backend_.set_label(key, doubled_ampersands(host_.display_label(*i)));
      seen.label = i->label;
    }
    if (i->enabled != seen.enabled) {
      backend_.set_enabled(key, i->enabled);
      seen.enabled = i->enabled;
    }
    if (i->checked && seen.checked) {
      // Asks the backend instead of the stored copy, so a mark changed on the native side is
      // corrected even if the model's value stayed the same.
      if (backend_.is_checked(key) != *i->checked) backend_.set_checked(key, *i->checked);
      seen.checked = i->checked;
    }
  }
}

bool NativeMenu::update() {
  std::vector<std::string> chosen;
  {
    std::lock_guard lock(chosen_mutex_);
    // Swapping empties the queue under a short lock; the host's commands then run without it and
    // may queue further choices.
    chosen.swap(chosen_);
  }
  bool quit = false;
  for (const auto& id : chosen) {
    if (id == "app.quit") {
      quit = true;
    } else if (id == "app.about" || id == "app.settings") {
      host_.run_app(id);
    } else if (auto it = items_.find(id); it != items_.end()) {
      // A key that a rebuild has removed since the choice is not found and is ignored.
      host_.run_item(it->second.item.id, it->second.item.args);
    }
  }
  // Fetched after the choices have run, so the menu shows their effects in this same pass.
  auto model = host_.menus();
  if (structure_of(host_.language(), model) != structure_) {
    rebuild();
    return quit;
  }
  std::set<std::string> seen;
  for (const auto& m : model) walk(m.nodes, seen);
  bool focus = host_.text_focus();
  bool capture = host_.capturing_shortcut();
  if (focus == text_focus_ && capture == capture_) return quit;
  text_focus_ = focus;
  capture_ = capture;
  for (const auto& [key, entry] : items_) {
    if (!entry.item.shortcut || !entry.accelerator) continue;
    // While a shortcut is being recorded all of these are withdrawn. With only text focus "Cmd+C"
    // loses its accelerator and "Cmd+S" keeps it.
    if (capture) backend_.set_accelerator(key, std::nullopt);
    else if (!focus || !yields_to_text(*entry.item.shortcut)) backend_.set_accelerator(key, entry.accelerator);
    else backend_.set_accelerator(key, std::nullopt);
  }
  publish();
  return quit;
}

void NativeMenu::publish() {
  std::set<std::string> set;
  if (!capture_) {
    for (const auto& [key, entry] : items_) {
      if (!entry.item.shortcut || !entry.accelerator) continue;
      const std::string& s = *entry.item.shortcut;
      if (!menu_delivers(s)) continue;
      if (text_focus_ && yields_to_text(s)) continue;
      set.insert(s);
    }
  }
  // The Settings entry is made directly in rebuild and its accelerator is not withdrawn, so its
  // shortcut is published even during capture.
  set.insert("Cmd+,");
  host_.publish_shortcuts(std::move(set));
}

}  // namespace ombrevalis::native_menu
