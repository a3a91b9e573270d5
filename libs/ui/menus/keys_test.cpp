#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "engine/cmd/command.hpp"
#include "json/json.hpp"
#include "ui/app/app.hpp"
#include "ui/menus/keys.hpp"
#include "ui/menus/menus.hpp"

namespace ui::menus_keys_test {
namespace {

json::Value j(std::string_view text) { return json::parse(text).value(); }

// Every command the window answers by name declares its keys, and every
// row of the key table is such a command (or hands its parameters to an
// engine command that exists).
TEST(WindowCommandKeys, EveryCommandOfTheWindowHasItsKeys) {
  std::set<std::string_view> commands;
  for (const auto& row : menus::UI_COMMANDS) commands.insert(row.id);
  for (std::string_view id : menus::handled_ids()) commands.insert(id);
  for (std::string_view id : commands) EXPECT_TRUE(menus::command_keys(id)) << id << " declares no keys";
  std::set<std::string_view> rows;
  for (const auto& row : menus::command_key_rows()) {
    EXPECT_TRUE(rows.insert(row.id).second) << row.id << " twice";
    EXPECT_TRUE(commands.contains(row.id)) << row.id << " is no command of the window";
    EXPECT_EQ(engine::cmd::find_command(row.id), nullptr) << row.id << " is the engine's";
    if (row.passes_on) {
      EXPECT_FALSE(row.passes_on().empty()) << row.id;
    }
    if (!row.passes_to.empty()) {
      EXPECT_NE(engine::cmd::find_command(row.passes_to), nullptr) << row.id;
    }
  }
}

// Through the command road (the menus, the shortcuts, the channel), a key
// a command of the window does not read is refused by name before the
// command runs, whatever the command.
TEST(WindowCommandKeys, AnUnknownKeyIsRefusedBeforeAnyCommandRuns) {
  OmbrevalisApp app;
  app.session = engine::Session::with_demo();
  const std::string before = *app.state.pretty();
  const std::size_t albums = app.session.catalog.albums().size();
  for (const auto& row : menus::command_key_rows()) {
    auto r = app.run(row.id, j(R"({"zzNotAKey": 1})"));
    ASSERT_FALSE(r) << row.id << " ran";
    EXPECT_EQ(r.error().substr(0, r.error().find(" (")),
              "invalid parameters for `" + std::string(row.id) + "`: unknown parameter `zzNotAKey`");
  }
  EXPECT_EQ(*app.state.pretty(), before);
  EXPECT_FALSE(app.state.dialog);
  EXPECT_EQ(app.session.catalog.albums().size(), albums);
}

TEST(WindowCommandKeys, RefusalsNameTheKeyAndTheNearestKnownOne) {
  struct Case {
    std::string_view id, params, refusal;  // refusal empty: accepted
  };
  const Case cases[] = {
      {"view.theme", R"({"theme": "paper", "thme": 1})", "unknown parameter `thme` (did you mean `theme`?)"},
      {"app.openLibrary", R"({"pth": "/tmp/none"})", "unknown parameter `pth` (did you mean `path`?)"},
      {"view.sidebarSection", R"({"section": "albums", "hide": true})",
       "unknown parameter `hide` (one of section, show, collapsed)"},
      {"panel.edit", R"({"open": true})", "unknown parameter `open` (it takes none)"},
      {"dialog.newFolder", R"({"name": "F", "includeSelected": true})",
       "unknown parameter `includeSelected` (one of name, parent)"},
      // Keys handed on to an engine command are its own.
      {"app.contactSheet", R"({"path": "/tmp/s.pdf", "colums": 3})",
       "unknown parameter `colums` (did you mean `columns`?)"},
      {"photo.editInExternal", R"({"ap": "Gimp"})", "unknown parameter `ap` (did you mean `app`?)"},
      {"photo.tagFromTracklog", R"({"path": "/tmp/t.gpx", "ofset": "+02:00"})",
       "unknown parameter `ofset` (did you mean `offset`?)"},
      {"modelSetup.cancel", R"({"kind": "denoise", "knd": 1})", "unknown parameter `knd` (did you mean `kind`?)"},
      // The keys a command reads pass.
      {"view.theme", R"({"theme": "silver"})", ""},
      {"view.sidebarSection", R"({"section": "albums", "show": true, "collapsed": false})", ""},
      {"view.softProof", R"({"on": false, "space": "srgb", "intent": "relative"})", ""},
      {"view.maskOverlayColor", R"({"color": "#ff0000", "opacity": 40})", ""},
      {"panel.edit", "{}", ""},
      {"panel.edit", "null", ""},
  };
  for (const auto& c : cases) {
    OmbrevalisApp app;
    app.session = engine::Session::with_demo();
    auto r = app.run(c.id, j(c.params));
    if (c.refusal.empty()) {
      EXPECT_TRUE(r) << c.id << " " << c.params << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.id << " " << c.params;
      EXPECT_EQ(r.error(), "invalid parameters for `" + std::string(c.id) + "`: " + std::string(c.refusal));
    }
  }
}

}  // namespace
}  // namespace ui::menus_keys_test
