#include "native_menu.hpp"

#include <gtest/gtest.h>

#include "json/json.hpp"

namespace native_menu_test {

using namespace ombrevalis::native_menu;

// The table pins both ends of the parser: a lone "e" comes back as "E", while a text with
// modifiers but no key, such as "Cmd+Shift" or "Cmd+", gives none. Enter needs a modifier, but
// Delete does not.
TEST(NativeMenu, Accelerators) {
  struct Case {
    const char* text;
    std::optional<Accelerator> want;
  };
  const Case cases[] = {
      {"Cmd+Shift+E", Accelerator{true, false, false, true, "E"}},
      {"Cmd+[", Accelerator{true, false, false, false, "["}},
      {"Ctrl+Alt+7", Accelerator{false, true, true, false, "7"}},
      {"e", Accelerator{false, false, false, false, "E"}},
      {"F12", Accelerator{false, false, false, false, "F12"}},
      {"Cmd+Enter", Accelerator{true, false, false, false, "Enter"}},
      {"Delete", Accelerator{false, false, false, false, "Delete"}},
      {"Enter", std::nullopt},
      {"Cmd+;", std::nullopt},
      {"Space", std::nullopt},
      {"Cmd+Shift", std::nullopt},
      {"F13", std::nullopt},
      {"Cmd+", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(accelerator(c.text), c.want) << c.text;
  EXPECT_TRUE(menu_delivers("Cmd+E"));
  // The range of function keys is wider here than in accelerator: F13 has no accelerator above,
  // yet menu_delivers accepts F200 and stops before F256.
  EXPECT_TRUE(menu_delivers("F200"));
  EXPECT_FALSE(menu_delivers("F256"));
  EXPECT_FALSE(menu_delivers("Space"));
  EXPECT_TRUE(yields_to_text("E"));
  // Cmd alone does not keep a shortcut with the menu: Cmd+C goes to the text field, Cmd+E does
  // not.
  EXPECT_TRUE(yields_to_text("Cmd+C"));
  EXPECT_FALSE(yields_to_text("Cmd+E"));
}

// A native menu library that records every call.
class Recording : public Backend {
 public:
  bool available() const override { return true; }
  // Forgets the previous bar's calls and check states, so the lists compared later describe the
  // current bar only. The label and enabled changes and the accelerator states outlive a rebuild.
  void new_bar() override {
    bars++;
    calls.clear();
    checked.clear();
  }
  int add_submenu(int parent, const std::string& label) override {
    calls.push_back("menu " + std::to_string(parent) + " " + label);
    // Handles follow the order of creation. In the first bar the submenu built before File takes
    // 0, then File is 1, Photo 2 and Rotate 3, which are the numbers in the expected lines.
    return next++;
  }
  void add_item(int submenu, const std::string& id, const std::string& label, bool enabled, std::optional<bool> c,
                const std::optional<Accelerator>& acc) override {
    calls.push_back("item " + std::to_string(submenu) + " " + id + " " + label + (enabled ? "" : " off") +
                    (acc ? " [" + acc->key + "]" : ""));
    // Plain items get no entry here, which is_checked relies on.
    if (c) checked[id] = *c;
    accelerators[id] = acc.has_value();
  }
  void add_separator(int submenu) override { calls.push_back("sep " + std::to_string(submenu)); }
  void add_system(int submenu, SystemEntry) override { calls.push_back("system " + std::to_string(submenu)); }
  void set_windows_menu(int) override {}
  void set_help_menu(int) override {}
  void install_bar() override {}
  void set_label(const std::string& id, const std::string& label) override { changes.push_back("label " + id + " " + label); }
  void set_enabled(const std::string& id, bool on) override { changes.push_back("enabled " + id + (on ? " on" : " off")); }
  // at() throws for an id that was not added as a check item, so asking for the state of a plain
  // item fails the test.
  bool is_checked(const std::string& id) const override { return checked.at(id); }
  // Not written to changes, so the exact comparison of changes below covers labels and enabled
  // states alone.
  void set_checked(const std::string& id, bool c) override { checked[id] = c; }
  void set_accelerator(const std::string& id, const std::optional<Accelerator>& acc) override {
    accelerators[id] = acc.has_value();
  }
  int bars = 0;
  int next = 0;
  std::vector<std::string> calls;
  std::vector<std::string> changes;
  std::map<std::string, bool> checked;
  std::map<std::string, bool> accelerators;
};

// Answers from plain fields that the test sets between updates. Labels and translations pass
// through unchanged, so setting lang alters what language() reports but no text in the menus.
class FakeHost : public ombrevalis::native_menu::Host {
 public:
  std::vector<Menu> model;
  std::string lang = "en";
  bool focus = false;
  bool capture = false;
  std::set<std::string> published;
  std::vector<std::string> ran;
  std::vector<Menu> menus() override { return model; }
  std::string language() const override { return lang; }
  std::string translate(const std::string& t) const override { return t; }
  std::string display_label(const Item& i) const override { return i.label; }
  void run_app(const std::string& id) override { ran.push_back("app " + id); }
  void run_item(const std::string& id, const json::Value& args) override {
    // Null arguments add nothing to the line, which tells "photo.rate {"rating":2}" from a command
    // run without arguments.
    ran.push_back(id + (args.is_null() ? "" : " " + json::to_text(args)));
  }
  bool text_focus() const override { return focus; }
  bool capturing_shortcut() const override { return capture; }
  void publish_shortcuts(std::set<std::string> s) override { published = std::move(s); }
  void request_repaint() override {}
};

Item item(std::string id, std::string label, std::optional<std::string> shortcut = std::nullopt,
          json::Value args = json::Value()) {
  Item i;
  i.id = std::move(id);
  i.label = std::move(label);
  i.shortcut = std::move(shortcut);
  i.args = std::move(args);
  return i;
}

TEST(NativeMenu, MirrorsTheModel) {
  FakeHost host;
  json::Value two = json::Value::object();
  two["rating"] = std::uint64_t{2};
  Item check = item("view.loupe", "Loupe", "E");
  // Having a value at all makes this a check item; false only means that it starts unchecked.
  check.checked = false;
  host.model = {
      Menu{"File", {item("file.import", "Import Photos…", "Cmd+Shift+I"), Separator{}, item("app.quit", "Quit", "Cmd+Q"),
                    Separator{}}},
      Menu{"Photo", {item("photo.rate", "Rate 2", "2", two), item("photo.delete", "Delete", "Delete"),
                     item("photo.pick", "Pick", "X"), Submenu{"Rotate", {item("photo.rotateLeft", "Left", "Cmd+[")}},
                     item("file.import", "Import again"), check, item("edit.copy", "Copy", "Cmd+C")}},
  };
  Recording native;
  LinuxBackend linux_backend;
  // A backend that is not available yields a null pointer, so a caller has to test the result
  // before using it.
  EXPECT_EQ(NativeMenu::install(linux_backend, host), nullptr);
  auto menu = NativeMenu::install(native, host);
  ASSERT_TRUE(menu);
  const std::vector<std::string> file = {"menu -1 File", "item 1 file.import Import Photos… [I]", "sep 1", "system 1"};
  // The twelve calls before this belong to the menu built ahead of the model's own; one more or
  // one fewer there shifts both this range and the one for Photo. The model's Quit item is
  // expected to be missing from File.
  EXPECT_EQ(std::vector<std::string>(native.calls.begin() + 12, native.calls.begin() + 16), file);
  const std::vector<std::string> photo = {
      "menu -1 Photo",
      R"(item 2 photo.rate|{"rating":2} Rate 2 [2])",
      "item 2 photo.delete Delete",
      "item 2 photo.pick Pick",
      "menu 2 Rotate",
      "item 3 photo.rotateLeft Left [[]",
      "item 2 view.loupe Loupe [E]",
      "item 2 edit.copy Copy [C]",
  };
  // Running to the end of the calls also demands that no recorded call follows Photo. The second
  // file.import is gone because its key was already used in File, while photo.rate keeps its
  // arguments in its key. Delete and X show no accelerator.
  EXPECT_EQ(std::vector<std::string>(native.calls.begin() + 16, native.calls.end()), photo);
  // Shortcuts without a modifier, such as 2 and E, are shown in the menu but not published.
  EXPECT_EQ(host.published, (std::set<std::string>{"Cmd+,", "Cmd+Shift+I", "Cmd+[", "Cmd+C"}));

  // Choices run their commands; Quit runs nothing and is reported.
  menu->choose(R"(photo.rate|{"rating":2})");
  menu->choose("app.settings");
  menu->choose("app.quit");
  menu->choose("unknown.id");
  EXPECT_TRUE(menu->update());
  EXPECT_EQ(host.ran, (std::vector<std::string>{R"(photo.rate {"rating":2})", "app app.settings"}));
  // The first update emptied the queue of choices, so Quit is reported once.
  EXPECT_FALSE(menu->update());

  // Labels and states change in place; the checked state follows the model.
  std::get<Item>(host.model[1].nodes[0]).label = "Rate two";
  std::get<Item>(host.model[1].nodes[1]).enabled = false;
  native.checked["view.loupe"] = true;  // clicked in the native menu
  menu->update();
  // A new label or enabled state must not count as a change of structure; otherwise the bar would
  // be built a second time here.
  EXPECT_EQ(native.bars, 1);
  // An exact match over all updates so far, so an update that repeats an unchanged label or state
  // would fail it too.
  EXPECT_EQ(native.changes, (std::vector<std::string>{R"(label photo.rate|{"rating":2} Rate two)", "enabled photo.delete off"}));
  EXPECT_FALSE(native.checked["view.loupe"]);

  // A focused text field takes its editing keys and plain letters.
  host.focus = true;
  menu->update();
  EXPECT_FALSE(native.accelerators["edit.copy"]);
  EXPECT_FALSE(native.accelerators["view.loupe"]);
  // Cmd+[ is no editing key, so it stays with the menu even while a text field has the focus.
  EXPECT_TRUE(native.accelerators["photo.rotateLeft"]);
  EXPECT_EQ(host.published, (std::set<std::string>{"Cmd+,", "Cmd+Shift+I", "Cmd+["}));
  host.capture = true;
  menu->update();
  // While a shortcut is being captured even Cmd+[ steps aside, and only Cmd+, remains published.
  EXPECT_FALSE(native.accelerators["photo.rotateLeft"]);
  EXPECT_EQ(host.published, (std::set<std::string>{"Cmd+,"}));

  // Another language or another shortcut rebuilds everything.
  host.lang = "de";
  menu->update();
  EXPECT_EQ(native.bars, 2);
  // Focus and capture are still on, yet the accelerator is back: the rebuild adds the items afresh
  // with their accelerators.
  EXPECT_TRUE(native.accelerators["photo.rotateLeft"]);
}

}  // namespace native_menu_test
