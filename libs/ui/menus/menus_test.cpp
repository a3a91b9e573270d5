/*
 * Checks the command table, the merged menu entries, the enabled rules, menu node JSON and
 * shortcut parsing against fixed expectations. The tests build an app in memory, either bare or
 * with the demo catalog and a chosen number of selected photos, then change its settings, session
 * or services and ask the menu functions again. Several expectations depend on table order and row
 * counts, so adding or moving a command row means updating the golden file and often the indices
 * here.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/testing.hpp"
#include "json/json.hpp"
#include "ui/app/app.hpp"
#include "ui/menus/menubar.hpp"
#include "ui/menus/menus.hpp"
#include "ui/menus/shortcuts.hpp"

namespace ui::menus_test {
namespace {

// The text must be valid JSON, since the parse result is unwrapped without a check.
json::Value j(std::string_view text) { return json::parse(text).value(); }

// The baseline without demo photos, an active photo or host callbacks, against which the rules are
// expected to say no.
OmbrevalisApp bare_app() { return OmbrevalisApp{}; }

// Selects the first photos in the catalog's own iteration order, as many as asked for. If the demo
// had fewer, it would select those it has without complaint.
OmbrevalisApp demo_app(std::size_t selected) {
  OmbrevalisApp app;
  app.session = engine::Session::with_demo();
  json::Value ids = json::Value::array();
  for (const auto& [id, photo] : app.session.catalog.photos()) {
    // Tested before the push, so 0 gives an empty list and 2 stops on reaching the third photo.
    if (ids.as_array().size() == selected) break;
    ids.push_back(json::Value(id.value));
  }
  json::Value args = json::Value::object();
  args["ids"] = ids;
  // Selecting through the engine command, rather than writing the selection's fields, lets the
  // session settle its own state, such as the active photo the rules ask for.
  EXPECT_TRUE(app.session.execute("library.select", args));
  return app;
}

// Compares the whole table as one text, so a changed label, a moved row or a missing final newline
// in the golden file each fail. A row without a shortcut is written with "-", and one without a
// menu ends in a tab.
TEST(UiCommands, TableMatchesGolden) {
  std::ifstream in(base::testing::source_dir().string() + "/libs/ui/testdata/ui_commands.tsv");
  // Stops here if the file cannot be opened; going on would compare the table with empty text and
  // bury the real cause.
  ASSERT_TRUE(in);
  std::ostringstream actual;
  for (const auto& row : menus::UI_COMMANDS)
    actual << row.id << '\t' << row.label << '\t' << (row.shortcut ? *row.shortcut : "-") << '\t' << row.menu << '\n';
  std::stringstream expected;
  expected << in.rdbuf();
  EXPECT_EQ(actual.str(), expected.str());
  // Every default shortcut is one the shortcut reader accepts.
  for (const auto& row : menus::UI_COMMANDS)
    if (row.shortcut) {
      EXPECT_TRUE(shortcuts::parse(*row.shortcut)) << row.id;
    }
  EXPECT_EQ(menus::find_command("view.back")->shortcut, std::optional<std::string_view>("Escape"));
  EXPECT_EQ(menus::find_command("merge.hdrLast")->shortcut, std::nullopt) << "would collide with the histogram";
}

// The three key map entries cover the three outcomes for a row: cleared, unreadable and replaced.
TEST(UiCommands, MenuEntriesOrderJsonAndKeymap) {
  OmbrevalisApp app = bare_app();
  app.state.settings.keymap["view.detail"] = "";
  app.state.settings.keymap["view.survey"] = "Cmd+Shift";  // no key: the default stays
  app.state.settings.keymap["view.compare"] = "Alt+K";
  auto entries = menus::menu_entries(app);
  // Guards the fixed indices below: entries[133] exists only if there are at least 134 entries.
  ASSERT_GT(entries.size(), 133u);
  for (std::size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(entries[i].id, menus::UI_COMMANDS[i].id);
    EXPECT_EQ(entries[i].menu, (std::vector<std::string>{"Edit", "Language"}));
  }
  // Entry 10 is table row 47: after the ten language rows come 37 rows with an empty menu, which
  // get no entry.
  EXPECT_EQ(entries[10].id, "ui.dock.reset") << "rows outside the menus are skipped";
  // The table has 170 rows and 37 have no menu, which leaves 133 interface entries at indices 0 to
  // 132. Index 133 is thus the first engine entry.
  EXPECT_EQ(entries[132].id, "app.shortcuts");
  EXPECT_NE(entries[133].id.find('.'), std::string::npos);
  EXPECT_FALSE(menus::find_command(entries[133].id)) << "engine entries follow: " << entries[133].id;
  // Returns a copy. An unknown id records a failure and yields a blank entry, so the remaining
  // checks still run.
  auto find = [&](std::string_view id) {
    for (const auto& e : entries)
      if (e.id == id) return e;
    ADD_FAILURE() << id;
    return menus::MenuEntry{};
  };
  EXPECT_EQ(find("view.detail").shortcut, std::nullopt);
  EXPECT_EQ(find("view.survey").shortcut, std::optional<std::string>("N"));
  EXPECT_EQ(find("view.compare").shortcut, std::optional<std::string>("Alt+K"));
  EXPECT_EQ(find("section.color").menu, (std::vector<std::string>{"Window", "Edit Sections"}));
  // The null comes from the empty key map entry set above; the row's default is "D".
  EXPECT_EQ(json::to_text(find("view.detail").to_json()),
            R"({"enabled":true,"id":"view.detail","label":"Detail","menu":["View"],"shortcut":null})");
  EXPECT_EQ(json::to_text(find("app.help").to_json()),
            R"({"enabled":true,"id":"app.help","label":"Kessimbra Veloro Help","menu":["Help"],"shortcut":"F1"})");
}

// Each rule is asked in three situations, then the states and callbacks that kept some of them
// false are supplied one by one.
TEST(UiCommands, EnabledRules) {
  OmbrevalisApp none = bare_app();
  OmbrevalisApp one = demo_app(1);
  OmbrevalisApp two = demo_app(2);
  struct Case {
    std::string_view id;
    bool without_photo, with_one, with_two;
  };
  // The three flags are the expected answers for no photo, one selected and two selected. The
  // view.compare row is true with one selected because its rule counts catalog photos, whereas the
  // merge rows need two targets.
  const Case cases[] = {
      {"library.selectOnlyActive", false, true, true},
      {"panel.close", true, true, true},
      {"panel.edit", false, true, true},
      {"tool.none", false, true, true},
      {"section.light", false, true, true},
      {"dialog.export", false, true, true},
      {"dialog.contactSheet", false, true, true},
      {"dialog.pasteSettings", false, false, false},
      {"app.exportPrevious", false, false, false},
      {"photo.editInExternal", false, false, false},  // no host service
      {"app.showInFinder", false, false, false},
      {"merge.hdrLast", false, false, true},
      {"dialog.mergeHdr", false, false, true},
      {"dialog.mergeHdrPanorama", false, false, true},
      {"view.compare", false, true, true},
      {"compare.swap", false, false, false},
      {"view.fullScreenPreview", false, true, true},
      {"file.exportPresets", false, false, false},
      {"file.exportCurvePresets", false, false, false},
      {"app.clearRecentLibraries", false, false, false},
      {"file.backupLibrary", false, false, false},
      {"library.select", true, true, true},
      {"view.detail", true, true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(menus::ui_enabled(none, c.id), c.without_photo) << c.id;
    EXPECT_EQ(menus::ui_enabled(one, c.id), c.with_one) << c.id;
    EXPECT_EQ(menus::ui_enabled(two, c.id), c.with_two) << c.id;
  }

  // The states and services the rules read.
  none.state.fullscreen = true;
  EXPECT_TRUE(menus::ui_enabled(none, "view.fullScreenPreview"));
  // An empty object is enough, as the rule asks only whether something was copied.
  one.session.clipboard = j("{}");
  EXPECT_TRUE(menus::ui_enabled(one, "dialog.pasteSettings"));
  one.session.last_export = j("{}");
  EXPECT_TRUE(menus::ui_enabled(one, "app.exportPrevious"));
  // The callback does nothing and is not called here; being set is what the rule looks at.
  one.services.open_with = [](const std::string&, const std::string&) -> Outcome { return {}; };
  EXPECT_TRUE(menus::ui_enabled(one, "photo.editInExternal"));
  EXPECT_FALSE(menus::ui_enabled(one, "photo.openOriginalInExternal")) << "a demo photo has no file";
  one.state.view = state::ViewMode::compare;
  EXPECT_TRUE(menus::ui_enabled(one, "compare.swap"));
  one.state.settings.recentLibraries = {"/lib"};
  EXPECT_TRUE(menus::ui_enabled(one, "app.clearRecentLibraries"));
  // A default-made preset is not marked as built in, so it counts as one the user can export.
  one.session.presets.push_back(develop::presets::Preset{});
  EXPECT_TRUE(menus::ui_enabled(one, "file.exportPresets"));
  one.services.backup_library = [](engine::Session&) -> Outcome { return {}; };
  EXPECT_TRUE(menus::ui_enabled(one, "file.backupLibrary"));
}

TEST(MenuNodes, JsonKeysAndHostSupport) {
  using menubar::item;
  // With null params, no shortcut and no check state, those three keys are absent altogether
  // rather than null.
  EXPECT_EQ(json::to_text(item("dialog.export", json::Value(), "Export…", std::nullopt, true).to_json()),
            R"({"enabled":true,"id":"dialog.export","kind":"item","label":"Export…"})");
  // Check state and availability are independent: a disabled item still reports that it is
  // checked.
  EXPECT_EQ(json::to_text(item("view.histogram", json::Value(), "Histogram", "Cmd+Shift+H", false, true).to_json()),
            R"({"checked":true,"enabled":false,"id":"view.histogram","kind":"item","label":"Histogram","shortcut":"Cmd+Shift+H"})");
  EXPECT_EQ(json::to_text(menubar::MenuNode::submenu(
                              "Sort", {item("library.sort", j(R"({"key":"rating"})"), "Rating", std::nullopt, true),
                                       menubar::MenuNode::separator()})
                              .to_json()),
            R"({"children":[{"enabled":true,"id":"library.sort","kind":"item","label":"Rating","params":{"key":"rating"}},)"
            R"({"kind":"separator"}],"kind":"submenu","label":"Sort"})");
  // The arguments are part of the key, so two items sharing the id library.sort but sorting by
  // different keys stay distinct.
  EXPECT_EQ(menubar::MenuNode::key("library.sort", j(R"({"key":"rating"})")), R"(library.sort|{"key":"rating"})");
  EXPECT_EQ(menubar::MenuNode::key("view.histogram", json::Value()), "view.histogram");

  OmbrevalisApp app = demo_app(2);
  // The first round, before anything is deleted: delete is offered and restore is not, and
  // restoring a library is withheld because the app has no host callback for it.
  EXPECT_TRUE(menubar::host_supports(app, "photo.delete"));
  EXPECT_FALSE(menubar::host_supports(app, "photo.restore"));
  EXPECT_FALSE(menubar::host_supports(app, "library.emptyRecentlyDeleted"));
  EXPECT_FALSE(menubar::host_supports(app, "file.restoreLibrary"));
  EXPECT_TRUE(menubar::host_supports(app, "view.detail"));
  // Called without ids, so it acts on the two photos demo_app selected.
  ASSERT_TRUE(app.session.execute("photo.delete", json::Value::object()));
  ASSERT_TRUE(app.session.execute("library.select", j(R"({"ids":[)" + std::to_string(app.session.catalog.photos().begin()->first.value) + "]}")));
  app.session.selection.ids.push_back(app.session.catalog.photos().begin()->first);
  // With Recently Deleted as the source, the answers swap: restore is now offered and delete is
  // not.
  app.session.source = engine::view::LibrarySource::of(engine::view::LibrarySource::Kind::RecentlyDeleted);
  EXPECT_TRUE(menubar::host_supports(app, "library.emptyRecentlyDeleted"));
  EXPECT_FALSE(menubar::host_supports(app, "photo.delete"));
  EXPECT_TRUE(menubar::host_supports(app, "photo.restore"));
}

// A case without a canonical text must be rejected by the reader; the others must come back in
// that spelling. "Shift+D+Cmd" becomes "Cmd+Shift+D", so modifier order in the input does not
// matter, and "A+B" becomes "B", so the last key wins. Names are case-sensitive: "cmd+D" is
// refused.
TEST(Shortcuts, ParseAndBinding) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> canonical;
  };
  const Case cases[] = {
      {"Cmd+Shift+D", "Cmd+Shift+D"}, {"Shift+D+Cmd", "Cmd+Shift+D"}, {"cmd+D", std::nullopt},
      {"Cmd + D", std::nullopt},      {"Cmd++D", std::nullopt},       {"Cmd+Shift", std::nullopt},
      {"A+B", "B"},                   {"Backspace", "Delete"},        {"Comma", ","},
      {"F35", "F35"},                 {"F36", std::nullopt},          {"", std::nullopt},
      {"Alt+Shift+Y", "Alt+Shift+Y"}, {"\\", "\\"},                   {"KeyQ", "Q"},
  };
  for (const Case& c : cases) {
    auto s = shortcuts::parse(c.text);
    EXPECT_EQ(s.has_value(), c.canonical.has_value()) << c.text;
    // Both are tested before use, so a mismatch is reported by the check above instead of reading
    // an empty optional.
    if (s && c.canonical) {
      EXPECT_EQ(shortcuts::format(*s), *c.canonical) << c.text;
    }
  }
  // An unreadable binding falls back to the default "D", and an empty one clears the shortcut. A
  // readable binding for an id that no command has still gives none.
  shortcuts::KeyMap map{{"view.detail", "Nonsense"}, {"no.such", "X"}, {"view.survey", ""}};
  EXPECT_EQ(shortcuts::shortcut_of(map, "view.detail"), std::optional<std::string>("D"));
  EXPECT_EQ(shortcuts::shortcut_of(map, "no.such"), std::nullopt);
  EXPECT_EQ(shortcuts::shortcut_of(map, "view.survey"), std::nullopt);
}

}  // namespace
}  // namespace ui::menus_test
