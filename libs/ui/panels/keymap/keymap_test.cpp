/*
 * Checks the shortcut editor at two levels: the functions that choose and word its contents are
 * called directly, and the editor or a single row is drawn in a test harness, where keys are
 * pressed and the drawn texts read back. Between frames the harness and the test share one app, so
 * a test sets a pending capture on it, steps, and looks at the saved keymap or the toast. The
 * interface language is global, so tests that depend on it set it first, and those that leave
 * English return to it.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "engine/exporting/fonts.hpp"
#include "gui/harness.hpp"
#include "gui/hyphenation.hpp"
#include "json/json.hpp"
#include "ui/app/app.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/menus/menubar.hpp"
#include "ui/panels/keymap/keymap.hpp"
#include "ui/widgets/theme.hpp"
#include "ui/widgets/widgets.hpp"

namespace ui::panels::keymap {
namespace {

std::vector<std::string> ids(const std::vector<const shortcuts::Bindable*>& rows) {
  std::vector<std::string> out;
  for (const auto* b : rows) out.push_back(b->id);
  return out;
}

bool has(const std::vector<std::string>& v, std::string_view id) { return std::find(v.begin(), v.end(), id) != v.end(); }

TEST(KeymapEditor, SearchShowAllAndTheRowBeingCaptured) {
  i18n::set_language(i18n::Locale::En);
  shortcuts::KeyMap map;
  // By shortcut text in any case, by id, by label.
  const auto text = shortcuts::shortcut_of(map, "develop.autoSync");
  // The map is empty, so the text found here is the command's default; the keymap holds only what
  // the user changed.
  ASSERT_TRUE(text);
  // Blanks at both ends and upper case together, so the search has to trim as well as ignore case.
  std::string upper = "  " + *text + " ";
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(has(ids(matching_rows(map, upper, false, std::nullopt)), "develop.autoSync"));
  EXPECT_EQ(ids(matching_rows(map, "view.detail", false, std::nullopt)), std::vector<std::string>{"view.detail"});
  EXPECT_TRUE(has(ids(matching_rows(map, "SURVEY", false, std::nullopt)), "view.survey"));
  // Commands without a shortcut show only with show-all, or while captured.
  EXPECT_FALSE(has(ids(matching_rows(map, "", false, std::nullopt)), "develop.wbPick"));
  EXPECT_TRUE(has(ids(matching_rows(map, "", true, std::nullopt)), "develop.wbPick"));
  // The third argument is still false: being captured is enough to list the row, or it would
  // vanish while it waits for its keys.
  EXPECT_TRUE(has(ids(matching_rows(map, "", false, std::string("develop.wbPick"))), "develop.wbPick"));
  // Show-all adds commands without a shortcut but does not bypass the search text.
  EXPECT_TRUE(matching_rows(map, "no such thing at all", true, std::nullopt).empty());
  // Sorted by label.
  const auto all = matching_rows(map, "", false, std::nullopt);
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end(), [](const auto* a, const auto* b) {
    std::string x = i18n::tr(a->label).data(), y = i18n::tr(b->label).data();
    for (auto& c : x) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (auto& c : y) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return x < y;
  }));
}

TEST(KeymapEditor, FixedKeys) {
  const auto keys = fixed_keys();
  // The indexes below rest on this sum, hence ASSERT. The first 25 are extra bindings, then a
  // plain and a Shift entry for each rating from 0 to 5, so "5" stands at 25 + 2 * 5 = 35, and the
  // last 4 are the labels, ending with "9".
  ASSERT_EQ(keys.size(), 25u + 12u + 4u);
  EXPECT_EQ(keys[0], (std::pair<std::string, std::string>{"Cmd+D", shortcuts::find_bindable("library.selectNone")->label}));
  EXPECT_EQ(keys[25], (std::pair<std::string, std::string>{"0", "Clear rating"}));
  EXPECT_EQ(keys[26], (std::pair<std::string, std::string>{"Shift+0", "Clear rating and advance"}));
  EXPECT_EQ(keys[35], (std::pair<std::string, std::string>{"5", "Rate \u2605\u2605\u2605\u2605\u2605"}));
  EXPECT_EQ(keys.back(), (std::pair<std::string, std::string>{"9", "Blue label"}));
}

// The editor drawn each pass, with a command waiting for its keys.
struct Editor {
  // Declared before the harness, whose callback draws from it: members are built in this order and
  // destroyed in reverse. The callback also holds `this`, so an Editor has to stay where it was
  // built.
  OmbrevalisApp app;
  gui::testing::Harness h;
  Editor() : h(gui::testing::HarnessOptions{}, [this](gui::Ui& ui) {
      body(app, ui, theme::Tokens::get_or_charcoal(ui.ctx()));
    }) {
    app.state.dialog = state::Dialog{state::dialogs::KeyboardShortcuts{}};
    h.step();
  }
  void press(gui::Key k, gui::Modifiers m = {}) {
    h.key(k, m);
    h.step();
    h.step();
  }
  // No toast reads as empty text, so a missing one fails the comparison instead of dereferencing
  // an empty optional.
  std::string toast() const { return app.state.toast ? app.state.toast->text : ""; }
};

TEST(KeymapEditor, CaptureCancelsAssignsAndRefuses) {
  i18n::set_language(i18n::Locale::En);
  Editor e;
  e.app.shortcut_capture = "view.detail";
  e.press(gui::Key::Escape);
  EXPECT_FALSE(e.app.shortcut_capture);
  EXPECT_TRUE(e.app.state.settings.keymap.empty());  // Escape cancels

  e.app.shortcut_capture = "view.detail";
  // Only the bare key cancels; with Shift held, Escape is a shortcut like others and is saved.
  e.press(gui::Key::Escape, gui::Modifiers::SHIFT());
  EXPECT_EQ(e.app.state.settings.keymap.at("view.detail"), "Shift+Escape");

  // A key another command has: taken from it, and said so.
  e.app.shortcut_capture = "view.detail";
  e.press(gui::Key::G);
  EXPECT_EQ(e.app.state.settings.keymap.at("view.detail"), "G");
  EXPECT_EQ(e.toast(), "Removed from " + std::string(i18n::tr(shortcuts::find_bindable("view.gridToggle")->label)));

  // The app menu's keys are refused.
  e.app.shortcut_capture = "view.detail";
  e.press(gui::Key::Q, gui::Modifiers::COMMAND());
  EXPECT_EQ(e.toast(), "Ctrl+Q is reserved for the app menu");
  // A refused key leaves the earlier assignment in place.
  EXPECT_EQ(e.app.state.settings.keymap.at("view.detail"), "G");

  // Reset All through the command the button runs.
  ASSERT_TRUE(e.app.run("app.resetShortcuts", json::Value::object()));
  EXPECT_TRUE(e.app.state.settings.keymap.empty());
}

// The shortcut button says what it shows, so that whoever drives the
// window sees when it waits for keys.
TEST(KeymapEditor, ShortcutButtonIsLabelledWithWhatItShows) {
  i18n::set_language(i18n::Locale::En);
  OmbrevalisApp app;
  const shortcuts::Bindable* detail = shortcuts::find_bindable("view.detail");
  ASSERT_TRUE(detail);
  const auto shortcut = shortcuts::shortcut_of(app.state.settings.keymap, detail->id);
  ASSERT_TRUE(shortcut);
  gui::testing::Harness h(gui::testing::HarnessOptions{}, [&](gui::Ui& ui) {
    gui::Grid(gui::Id("shortcuts")).show(ui, [&](gui::Grid::Rows& rows) {
      row(app, rows, theme::Tokens::get_or_charcoal(ui.ctx()), *detail, shortcut);
    });
  });
  // Labels left from earlier frames are thrown away first, so the text returned belongs to the one
  // frame drawn here. It is empty when the button was not drawn.
  const auto label = [&] {
    (void)widgets::take_labels(h.ctx());
    h.step();
    std::string out;
    for (const auto& [id, text] : widgets::take_labels(h.ctx()))
      if (id == "button:shortcut-view.detail") out = text;
    return out;
  };
  EXPECT_NE(label(), "Press keys\u2026");
  // The check before this one would also pass on an empty label, so the button must be shown to
  // have one.
  EXPECT_FALSE(label().empty());
  app.shortcut_capture = "view.detail";
  EXPECT_EQ(label(), "Press keys\u2026");
  app.shortcut_capture.reset();
  EXPECT_NE(label(), "Press keys\u2026");
}

// In a narrow window, in every language, the editor's key names and
// shortcuts ("Shift+0", "Ctrl+Shift+Z") are never broken with a hyphen
// (the Russian dictionary, given the English "Shift", made it "S-hift"):
// the whole list as it opens, and each fixed key found by its text (the
// list scrolls, and only what it shows is drawn).
TEST(KeymapEditor, KeyNamesAreNeverHyphenated) {
  for (i18n::Locale l : i18n::ALL_LOCALES) {
    const std::string tag(i18n::tag(l));
    i18n::set_language(l);
    // Drawing starts only after this wait, since without the language's hyphenation no key could
    // be broken and the test would prove nothing.
    gui::hyphenation::wait(tag);
    gui::testing::HarnessOptions o;
    o.size = gui::vec2(280, 900);
    o.fonts = theme::font_definitions_with_chinese(engine::fonts::quolm_fonts(), std::nullopt);
    OmbrevalisApp app;
    app.state.language = l;
    gui::testing::Harness h(o, [&](gui::Ui& ui) { body(app, ui, theme::Tokens::get_or_charcoal(ui.ctx())); });
    h.ctx().set_texts_wanted(true);
    // Every key text the editor shows.
    std::vector<std::string> keys;
    // The keys are looked for in the form the editor displays, which can differ from the stored
    // text.
    for (const auto& [key, what] : fixed_keys()) keys.push_back(menubar::shortcut_text(key, false));
    for (const shortcuts::Bindable* b : matching_rows(app.state.settings.keymap, "", true, std::nullopt))
      if (auto sc = shortcuts::shortcut_of(app.state.settings.keymap, b->id)) keys.push_back(menubar::shortcut_text(*sc, false));
    // Counts the key texts found over all checks of this language, so that the test cannot pass by
    // finding none.
    std::size_t seen = 0;
    const auto check = [&](const std::string& where) {
      h.step();
      h.step();
      for (const auto& t : h.ctx().drawn_texts()) {
        for (const std::string& key : keys) {
          // The search resumes one character after each hit, so a key that occurs twice in a text
          // is tested both times.
          for (std::size_t at = t.text.find(key); at != std::string::npos; at = t.text.find(key, at + 1)) {
            ++seen;
            // A hyphen falls after the piece ending at e, and breaks the key only when e lies
            // strictly inside it. With "Shift+0" at 0, e = 1 fails, while e = 7, just after the
            // key, is allowed.
            for (const auto& [b, e] : t.hyphens)
              EXPECT_FALSE(e > at && e < at + key.size())
                  << tag << ", " << where << ": \"" << t.text << "\" broken as \"" << t.text.substr(b, e - b) << "-\"";
            EXPECT_EQ(t.split, 0u) << tag << ", " << where << ": \"" << t.text << "\"";
          }
        }
      }
    };
    check("the list");
    // The editor keeps its search text in the context under this id, so assigning through the
    // reference searches without typing.
    auto& search = h.ctx().data().get_or_default<std::string>(gui::Id("shortcuts-search"));
    for (const auto& [key, what] : fixed_keys()) {
      // Translated first, because the list is searched in the interface language.
      search = std::string(i18n::tr(what));
      check(key);
    }
    EXPECT_GT(seen, fixed_keys().size()) << tag;
  }
  i18n::set_language(i18n::Locale::En);
}

TEST(KeymapEditor, RemovedFromInEveryLanguage) {
  // The label stands inside the sentence here and before the verb in Japanese, so the text has to
  // come from a whole translated pattern, not from a prefix joined to the label.
  i18n::set_language(i18n::Locale::De);
  EXPECT_EQ(removed_toast("Bearbeiten"), "Von „Bearbeiten“ entfernt");
  i18n::set_language(i18n::Locale::Ja);
  EXPECT_EQ(removed_toast("X"), "「X」から削除しました");
  i18n::set_language(i18n::Locale::ZhHans);
  EXPECT_EQ(removed_toast("网格"), "已从“网格”移除");
  i18n::set_language(i18n::Locale::En);
}

}  // namespace
}  // namespace ui::panels::keymap
