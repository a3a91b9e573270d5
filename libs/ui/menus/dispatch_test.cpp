#include <gtest/gtest.h>

#include <filesystem>

#include "base/testing.hpp"

#include "gui/harness.hpp"
#include "json/json.hpp"
#include "ui/app/app.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/widgets/labels.hpp"
#include "ui/menus/menubar.hpp"
#include "ui/menus/shortcuts.hpp"

namespace ui::shortcuts {
namespace {

using gui::Key;
using gui::Modifiers;

gui::Event press(Key key, Modifiers m = {}, std::optional<Key> physical = std::nullopt) {
  return gui::Event::Key{key, physical, true, false, m};
}
gui::Event release(Key key, Modifiers m = {}) { return gui::Event::Key{key, std::nullopt, false, false, m}; }

Modifiers shift() { return Modifiers::SHIFT(); }
Modifiers control() { return Modifiers::COMMAND(); }  // Control on Linux: ctrl and command

std::string joined(const Pressed& p) {
  std::string out;
  for (const auto& a : p.actions) out += a + ";";
  for (const auto& [id, args] : p.commands) out += id + json::to_text(args) + ";";
  return out;
}

TEST(ShortcutMatching, KeysModifiersAndPhysicalDigits) {
  struct Case {
    const char* text;
    gui::Event event;
    bool fires;
  };
  const Case cases[] = {
      {"Delete", press(Key::Backspace), true},
      {"Delete", press(Key::Delete), true},
      {"Cmd+Z", press(Key::Z, control()), true},
      {"Cmd+Z", press(Key::Z), false},
      {"Z", press(Key::Z, control()), false},
      {"Ctrl+Z", press(Key::Z, control()), true},
      {"Cmd+Z", press(Key::Z, Modifiers::CTRL()), false},  // Control without the command modifier
      {"Shift+6", press(Key::Minus, shift(), Key::Num6), true},  // a French layout's keycode
      {"6", press(Key::Num6, shift()), false},
      {"Shift+6", press(Key::Num6), false},
      {"D", release(Key::D), false},
      {"Cmd+C", gui::Event::Copy{}, true},
      {"C", gui::Event::Copy{}, false},
      {"[", press(Key::OpenBracket), true},
      // Braces are the bracket keys with Shift: the window reports the
      // bracket key, or on another layout the bracket's place.
      {"Shift+{", press(Key::OpenBracket, shift()), true},
      {"Shift+}", press(Key::CloseBracket, shift()), true},
      {"Shift+{", press(Key::Num5, shift(), Key::OpenBracket), true},
      {"Shift+{", press(Key::OpenBracket), false},
      {"Shift+}", press(Key::OpenBracket, shift()), false},
      {"[", press(Key::OpenBracket, shift()), false},
  };
  for (const Case& c : cases) {
    const auto s = parse(c.text);
    ASSERT_TRUE(s) << c.text;
    std::vector<gui::Event> events{c.event};
    EXPECT_EQ(matches(events, {}, *s), c.fires) << c.text;
  }
  // Linux Control+D is written Cmd+D and reads back to the same value.
  const auto d = captured(Key::D, control());
  ASSERT_TRUE(d);
  EXPECT_EQ(format(*d), "Cmd+D");
  EXPECT_EQ(format(*parse(format(*d))), "Cmd+D");
  EXPECT_FALSE(d->mac_command);
}

TEST(ShortcutMatching, BindableListAndConflicts) {
  for (const char* id : {"develop.wbPick", "stack.toggle", "library.import"}) {
    const Bindable* b = find_bindable(id);
    ASSERT_TRUE(b) << id;
    EXPECT_FALSE(b->default_shortcut) << id;  // the interface's command has the key
  }
  KeyMap map;
  EXPECT_EQ(conflicts(map, "photo.reject", *parse("X")), std::vector<std::string>{});
  EXPECT_EQ(conflicts(map, "library.selectAll", *parse("Cmd+Alt+Shift+F12")), std::vector<std::string>{});
  EXPECT_EQ(conflicts(map, "view.detail", *parse("G")), std::vector<std::string>{"view.gridToggle"});
}

TEST(ShortcutMatching, CollectReportsCommandsExtrasAndDigits) {
  struct Case {
    const char* name;
    std::vector<gui::Event> events;
    KeyMap keymap;
    bool grid;
    bool escape_blocked;
    const char* expected;
  };
  const Case cases[] = {
      {"no key", {}, {}, false, false, ""},
      {"digit rates", {press(Key::Num5)}, {}, false, false, "rate:5:0;"},
      {"shift digit rates and advances", {press(Key::Num3, shift())}, {}, false, false, "rate:3:1;"},
      {"plain 6 labels", {press(Key::Num6)}, {}, false, false, "label:red;"},
      {"shift 6 is the extra binding",
       {press(Key::Num6, shift())},
       {},
       false,
       false,
       R"(photo.label{"advance":true,"label":"red"};)"},
      {"a custom 3 takes the plain digit", {press(Key::Num3)}, {{"view.detail", "3"}}, false, false, "view.detail;"},
      {"a custom 3 leaves Shift+3",
       {press(Key::Num3, shift())},
       {{"view.detail", "3"}},
       false,
       false,
       "rate:3:1;"},
      {"a custom Space takes the zoom toggle", {press(Key::Space)}, {{"view.detail", "Space"}}, false, false,
       "view.detail;"},
      {"space toggles the zoom", {press(Key::Space)}, {}, false, false, "view.zoomToggle{};"},
      {"X fires both", {press(Key::X)}, {}, false, false, "photo.reject;crop.rotateAspect;"},
      {"] in the grid rates", {press(Key::CloseBracket)}, {}, true, false, "photo.increaseRating;"},
      {"[ in the grid rates", {press(Key::OpenBracket)}, {}, true, false, "photo.decreaseRating;"},
      {"] outside the grid sizes the brush", {press(Key::CloseBracket)}, {}, false, false, "brush.larger;"},
      {"Escape runs view.back", {press(Key::Escape)}, {}, false, false, "view.back;"},
      {"Escape blocked", {press(Key::Escape)}, {}, false, true, ""},
      {"Cmd+E exports again", {press(Key::E, control())}, {}, false, false, "app.exportPrevious{};"},
      {"Alt+4 keyword", {press(Key::Num4, Modifiers::ALT())}, {}, false, false, R"(keyword.toggleFromSet{"index":4};)"},
      // Shift+[ is the feather's shortcut and Shift+{ at once: one step.
      {"Shift+[ feathers once", {press(Key::OpenBracket, shift())}, {}, false, false, "brush.featherLess;"},
      {"Shift+] feathers once", {press(Key::CloseBracket, shift())}, {}, false, false, "brush.featherMore;"},
      {"Shift+{ feathers when the shortcut moved",
       {press(Key::OpenBracket, shift())},
       {{"brush.featherLess", "Shift+F"}},
       false,
       false,
       "brush.featherLess{};"},
  };
  for (const Case& c : cases) {
    CollectOptions o;
    o.grid = c.grid;
    o.escape_blocked = c.escape_blocked;
    EXPECT_EQ(joined(collect(c.events, {}, c.keymap, o)), c.expected) << c.name;
  }
  // The extra bindings' argument texts are kept as written.
  EXPECT_EQ(EXTRA_BINDINGS[7].args, R"({"flag": "reject", "advance": true})");
  EXPECT_EQ(EXTRA_BINDINGS[24].shortcut, "Alt+9");
  // A native menu's shortcut is its own.
  std::set<std::string> native{"5", "Cmd+E"};
  CollectOptions o;
  o.native = &native;
  const std::vector<gui::Event> keys{press(Key::Num5), press(Key::E, control())};
  EXPECT_EQ(joined(collect(keys, {}, {}, o)), "");
}

// A press as a keyboard layout types it: its key as the window reports
// it, its place on a US layout, what it types, without Shift and alone.
gui::Event typed(Key key, std::optional<Key> place, char32_t typed, char32_t unshifted, char32_t alone,
                 Modifiers m = {}) {
  gui::Event::Key k{key, place, true, false, m};
  k.typed = typed;
  k.unshifted = unshifted;
  k.alone = alone;
  return k;
}

TEST(ShortcutMatching, KeyboardLayoutsTypeTheShortcutsCharacters) {
  const Modifiers control_shift = control() | shift();
  struct Case {
    const char* name;
    gui::Event event;
    const char* expected;
  };
  const Case cases[] = {
      // German: "/" is Shift+7, "\\" AltGr+ß, "-" where a US layout has "/".
      {"de Shift+7 is /", typed(Key::Slash, Key::Num7, U'/', U'7', U'7', shift()), "view.filmstrip;"},
      {"de Ctrl+Shift+7 is Ctrl+/", typed(Key::Slash, Key::Num7, U'/', U'7', U'7', control_shift), "app.shortcuts;"},
      {"de 7 labels", typed(Key::Num7, Key::Num7, U'7', U'7', U'7'), "label:yellow;"},
      {"de Shift+6 (&) labels and moves on", typed(Key::Num6, Key::Num6, U'&', U'6', U'6', shift()),
       R"(photo.label{"advance":true,"label":"red"};)"},
      {"de AltGr+ß is \\", typed(Key::Backslash, Key::Minus, U'\\', U'\\', U'\u00df'), "view.showOriginal;"},
      // French: the digit row types & é " ' ( - è _ ç à, digits with Shift.
      {"fr & rates 1", typed(Key::Num1, Key::Num1, U'&', U'&', U'&'), "rate:1:0;"},
      {"fr Shift+& (1) rates 1 and moves on", typed(Key::Num1, Key::Num1, U'1', U'&', U'&', shift()), "rate:1:1;"},
      {"fr the - key labels red", typed(Key::Minus, Key::Num6, U'-', U'-', U'-'), "label:red;"},
      {"fr Ctrl and the - key zoom out (no Cmd+6)", typed(Key::Minus, Key::Num6, U'-', U'-', U'-', control()),
       "view.zoomOut;"},
      {"fr Ctrl and the & key is Cmd+1", typed(Key::Num1, Key::Num1, U'&', U'&', U'&', control()), "section.light;"},
      {"fr Shift+: is /", typed(Key::Slash, Key::Period, U'/', U':', U':', shift()), "view.filmstrip;"},
      {"fr AltGr+_ is \\", typed(Key::Backslash, Key::Num8, U'\\', U'\\', U'_'), "view.showOriginal;"},
      {"fr Ctrl+Shift+: is Ctrl+/", typed(Key::Slash, Key::Period, U'/', U':', U':', control_shift),
       "app.shortcuts;"},
      // US: Shift+[ types "{", Shift+/ types "?".
      {"us Shift+[ feathers", typed(Key::OpenBracket, Key::OpenBracket, U'{', U'[', U'[', shift()), "brush.featherLess;"},
      {"us Shift+/ is not /", typed(Key::Questionmark, Key::Slash, U'?', U'/', U'/', shift()), ""},
      {"us Shift+7 labels and moves on", typed(Key::Num7, Key::Num7, U'&', U'7', U'7', shift()),
       R"(photo.label{"advance":true,"label":"yellow"};)"},
      // Zoom In is Ctrl+=, and Ctrl with "+" on every layout: a key of its
      // own on a German one, Shift with "=" on a US one.
      {"de Ctrl and the + key zoom in", typed(Key::Plus, Key::CloseBracket, U'+', U'+', U'+', control()),
       "view.zoomIn;"},
      {"us Ctrl+Shift+= is Ctrl++", typed(Key::Plus, Key::Equals, U'+', U'=', U'=', control_shift), "view.zoomIn;"},
      {"us Ctrl+= zooms in", typed(Key::Equals, Key::Equals, U'=', U'=', U'=', control()), "view.zoomIn;"},
      {"de + alone is no zoom", typed(Key::Plus, Key::CloseBracket, U'+', U'+', U'+'), ""},
      // The keypad's "+" and "-" with Ctrl on every layout: as the window
      // system reads them (the sign typed), or as a key alone.
      {"keypad Ctrl++ zooms in", typed(Key::Plus, std::nullopt, U'+', U'+', U'+', control()), "view.zoomIn;"},
      {"keypad Ctrl+- zooms out", typed(Key::Minus, std::nullopt, U'-', U'-', U'-', control()), "view.zoomOut;"},
      {"keypad Ctrl++ typing nothing zooms in", typed(Key::Plus, std::nullopt, 0, 0, 0, control()), "view.zoomIn;"},
      {"keypad Ctrl+- typing nothing zooms out", typed(Key::Minus, std::nullopt, 0, 0, 0, control()), "view.zoomOut;"},
      {"de Ctrl and the + key typing nothing zooms in", typed(Key::Plus, Key::CloseBracket, 0, 0, 0, control()),
       "view.zoomIn;"},
      {"keypad + alone is no zoom", typed(Key::Plus, std::nullopt, 0, 0, 0), ""},
  };
  for (const Case& c : cases) {
    CollectOptions o;
    const std::vector<gui::Event> events{c.event};
    EXPECT_EQ(joined(collect(events, {}, {}, o)), c.expected) << c.name;
  }
  // The key map editor takes the character the layout reached with Shift.
  const auto slash = captured(*typed(Key::Slash, Key::Num7, U'/', U'7', U'7', shift()).get<gui::Event::Key>());
  ASSERT_TRUE(slash);
  EXPECT_EQ(format(*slash), "/");
  // It records the sign the keys type, with the modifiers the sign did not
  // need, and the sign's shortcut matches those keys again (and the key
  // alone no longer).
  struct Recorded {
    const char* name;
    gui::Event event;
    const char* text;
    const char* shown;
  };
  const Recorded recorded[] = {
      {"de AltGr+Q is @", typed(Key::Q, Key::Q, U'@', U'@', U'q'), "@", "@"},
      {"de Shift+8 is (", typed(Key::Num8, Key::Num8, U'(', U'8', U'8', shift()), "(", "("},
      {"de Ctrl+Shift+8 is Ctrl+(", typed(Key::Num8, Key::Num8, U'(', U'8', U'8', control_shift), "Cmd+(", "Ctrl+("},
      {"de AltGr+E is €", typed(Key::E, Key::E, U'\u20ac', U'\u20ac', U'e'), "\u20ac", "\u20ac"},
      {"us Shift+[ is {", typed(Key::OpenBracket, Key::OpenBracket, U'{', U'[', U'[', shift()), "OpenCurlyBracket", "{"},
      {"us Shift+1 is !", typed(Key::Num1, Key::Num1, U'!', U'1', U'1', shift()), "Exclamationmark", "!"},
      {"Shift+A stays Shift+A", typed(Key::A, Key::A, U'A', U'a', U'a', shift()), "Shift+A", "Shift+A"},
      {"fr & is the digit 1", typed(Key::Num1, Key::Num1, U'&', U'&', U'&'), "1", "1"},
  };
  for (const Recorded& r : recorded) {
    const auto got = captured(*r.event.get<gui::Event::Key>());
    ASSERT_TRUE(got) << r.name;
    const std::string text = format(*got);
    EXPECT_EQ(text, r.text) << r.name;
    ASSERT_TRUE(parse(text)) << r.name;
    EXPECT_EQ(format(*parse(text)), text) << r.name << ": the text reads back";
    EXPECT_EQ(menubar::shortcut_text(text, false), r.shown) << r.name;
    const std::vector<gui::Event> again{r.event};
    // (first; a default with the same keys fires beside it)
    EXPECT_TRUE(joined(collect(again, {}, {{"view.detail", text}}, CollectOptions{})).starts_with("view.detail;"))
        << r.name;
  }
  const KeyMap at{{"view.detail", "@"}};
  const std::vector<gui::Event> q{typed(Key::Q, Key::Q, U'q', U'q', U'q')};
  EXPECT_EQ(joined(collect(q, {}, at, CollectOptions{})).find("view.detail"), std::string::npos);
  // Shift+8 bound as "(" leaves the green label to Shift+8 no more.
  const std::vector<gui::Event> paren{typed(Key::Num8, Key::Num8, U'(', U'8', U'8', shift())};
  EXPECT_EQ(joined(collect(paren, {}, {{"view.detail", "("}}, CollectOptions{})), "view.detail;");
}

TEST(ShortcutMatching, GridBracketsGiveWayToACustomBinding) {
  KeyMap map{{"view.detail", "]"}};
  EXPECT_EQ(grid_bracket_command(map, true, "brush.larger", *parse("]")), std::nullopt);
  EXPECT_EQ(grid_bracket_command({}, true, "brush.larger", *parse("Cmd+]")), "brush.larger");
  EXPECT_EQ(grid_bracket_command({}, false, "brush.larger", *parse("]")), "brush.larger");
}

// A demo library with its first photo selected, and a headless context
// running only the shortcut handler each pass.
struct Keys {
  OmbrevalisApp app;
  gui::testing::Harness h;
  catalog::model::PhotoId first;
  Keys()
      : h(gui::testing::HarnessOptions{}, [this](gui::Ui& ui) { handle(app, ui.ctx()); }) {
    app.session = engine::Session::with_demo();
    first = app.session.visible_shared().second->front();
    json::Value args = json::Value::object();
    json::Value ids = json::Value::array();
    ids.push_back(json::Value(first.value));
    args["ids"] = std::move(ids);
    EXPECT_TRUE(app.session.execute("library.select", args));
    app.state.view = state::ViewMode::detail;
    h.step();
  }
  void key(Key k, Modifiers m = {}) {
    h.key(k, m);
    h.step();
    h.step();
  }
  const catalog::model::Photo& photo() { return *app.session.catalog.photo(first); }
  std::string toast() const { return app.state.toast ? app.state.toast->text : ""; }
};

TEST(ShortcutDispatch, DigitsRateWithToastsAndAdvance) {
  i18n::set_language(i18n::Locale::En);
  Keys k;
  k.key(Key::Num5);
  EXPECT_EQ(k.photo().rating, 5);
  EXPECT_EQ(k.toast(), "Rated \u2605\u2605\u2605\u2605\u2605");
  EXPECT_EQ(k.app.session.selection.active, k.first);  // no advance without autoAdvance
  k.key(Key::Num0);
  EXPECT_EQ(k.photo().rating, 0);
  EXPECT_EQ(k.toast(), "Rating cleared");
  k.key(Key::Num3, shift());
  EXPECT_EQ(k.photo().rating, 3);
  EXPECT_NE(k.app.session.selection.active, k.first);  // Shift advances

  Keys yellow;
  yellow.key(Key::Num7);
  EXPECT_EQ(yellow.photo().label, catalog::model::ColorLabel::Yellow);
  EXPECT_EQ(yellow.app.session.selection.active, yellow.first);
  yellow.app.state.autoAdvance = true;
  yellow.key(Key::Num8);
  EXPECT_NE(yellow.app.session.selection.active, yellow.first);
}

TEST(ShortcutDispatch, NothingFiresUnderADialogAndTheEditorKeepsItsCapture) {
  Keys k;
  const auto before = k.photo().rating;
  k.app.state.dialog = state::Dialog{state::dialogs::About{}};
  k.app.shortcut_capture = "view.detail";
  k.key(Key::Num4);
  EXPECT_EQ(k.photo().rating, before);
  EXPECT_FALSE(k.app.shortcut_capture);
  k.app.state.dialog = state::Dialog{state::dialogs::KeyboardShortcuts{}};
  k.app.shortcut_capture = "view.detail";
  k.key(Key::Num4);
  EXPECT_EQ(k.photo().rating, before);
  EXPECT_EQ(k.app.shortcut_capture, "view.detail");
}

TEST(ShortcutDispatch, BackslashInTheLoupeIsHeldNotLatched) {
  // The loupe shows Before while the key is down: its press switches
  // nothing on, so the release always comes back to the after image.
  Keys loupe;
  loupe.app.state.view = state::ViewMode::detail;
  loupe.key(Key::Backslash);
  EXPECT_EQ(loupe.app.state.beforeAfter, state::BeforeAfter::off);
  loupe.app.state.beforeAfter = state::BeforeAfter::split;
  loupe.key(Key::Backslash);
  EXPECT_EQ(loupe.app.state.beforeAfter, state::BeforeAfter::split);
  // Show Original switched on is switched off by the key.
  loupe.app.state.beforeAfter = state::BeforeAfter::original;
  loupe.key(Key::Backslash);
  EXPECT_EQ(loupe.app.state.beforeAfter, state::BeforeAfter::off);
  // Outside the loupe the key is Show Original's.
  Keys grid;
  grid.app.state.view = state::ViewMode::photoGrid;
  grid.key(Key::Backslash);
  EXPECT_EQ(grid.app.state.beforeAfter, state::BeforeAfter::original);
}

TEST(ShortcutDispatch, CustomKeysContextsAndErrors) {
  Keys k;
  k.app.state.settings.keymap["view.survey"] = "6";
  k.key(Key::Num6);
  EXPECT_FALSE(k.photo().label);  // the custom 6 took the red label's key
  EXPECT_EQ(k.app.state.view, state::ViewMode::survey);

  Keys grid;
  grid.app.state.view = state::ViewMode::photoGrid;
  grid.key(Key::CloseBracket);
  EXPECT_EQ(grid.photo().rating, 1);

  Keys flags;
  flags.app.state.right = state::RightPanel::edit;
  flags.key(Key::P);
  EXPECT_EQ(flags.photo().flag, catalog::model::Flag::Pick);
  EXPECT_EQ(flags.toast(), "Flagged as Pick");

  // Nothing exported yet: the error is the toast. Cmd+D deselects quietly.
  Keys again;
  again.key(Key::E, control());
  ASSERT_TRUE(again.app.state.toast);
  EXPECT_EQ(again.app.state.toast->kind, state::ToastKind::error);
  Keys none;
  ASSERT_TRUE(none.app.session.execute("library.selectAll", json::Value::object()));
  none.key(Key::D, control());
  EXPECT_EQ(none.app.session.selection.ids.size(), 1u);  // the active photo stays
  EXPECT_FALSE(none.app.state.toast);
}

// Ctrl+Z on a moving import whose files could not all go back (the card
// is not connected): the toast says how many stayed and in which folder of
// the library, in the user's language, instead of naming the undo.
TEST(ShortcutDispatch, AnUndoneImportSaysWhereTheFilesThatStayedAre) {
  const struct {
    i18n::Locale language;
    std::string_view text;
  } cases[] = {{i18n::Locale::En, "2 files could not be moved back where they came from: they are in "},
               {i18n::Locale::De, "2 Dateien konnten nicht dorthin zurückgelegt werden, woher sie kamen: sie liegen in "}};
  for (const auto& c : cases) {
    i18n::set_language(c.language);
    base::testing::TempDir t{"ov-undo-import"};
    const std::filesystem::path day = t / "Lib/Originals/2024/2024-05-31";
    std::filesystem::create_directories(day);
    base::testing::write_file(day / "IMG_1.JPG", "one");
    base::testing::write_file(day / "IMG_2.JPG", "two");
    Keys k;
    engine::ImportedFiles files;
    for (const char* name : {"IMG_1.JPG", "IMG_2.JPG"})
      files.files.emplace_back((t / "card" / name).string(), (day / name).string());
    k.app.session.undo.push_back(
        engine::UndoEntry{"Add 2 Photos", catalog::Op(catalog::ops::SetRating{k.first, 2}), {}, {}, {}, files});
    k.key(Key::Z, control());
    ASSERT_TRUE(k.app.state.toast);
    EXPECT_EQ(k.toast(), std::string(c.text) + day.string());
    EXPECT_EQ(k.app.state.toast->kind, state::ToastKind::warning);
    EXPECT_TRUE(std::filesystem::exists(day / "IMG_1.JPG"));
    EXPECT_FALSE(std::filesystem::exists(t / "card"));
  }
  i18n::set_language(i18n::Locale::En);
}

TEST(ShortcutDispatch, RatingToastsInEveryLanguage) {
  i18n::set_language(i18n::Locale::De);
  EXPECT_EQ(rating_toast(2), "Bewertet mit \u2605\u2605");
  i18n::set_language(i18n::Locale::ZhHans);
  EXPECT_EQ(rating_toast(1), "已评级 \u2605");
  i18n::set_language(i18n::Locale::En);
  EXPECT_EQ(rating_toast(0), "Rating cleared");
  // With several photos, one text whose words agree with the count.
  const struct {
    i18n::Locale language;
    unsigned stars;
    std::size_t photos;
    const char* toast;
  } counted[] = {
      {i18n::Locale::En, 3, 12, "Rated \u2605\u2605\u2605 · 12 photos"},
      {i18n::Locale::Fr, 3, 1, "Notée \u2605\u2605\u2605"},
      {i18n::Locale::Fr, 3, 22, "Notées \u2605\u2605\u2605 · 22 photos"},
      {i18n::Locale::De, 0, 2, "Bewertung entfernt · 2 Fotos"},
      {i18n::Locale::Ru, 2, 21, "Оценка: \u2605\u2605 · 21 фотография"},
      {i18n::Locale::Ru, 2, 22, "Оценка: \u2605\u2605 · 22 фотографии"},
  };
  for (const auto& c : counted) {
    i18n::set_language(c.language);
    EXPECT_EQ(rating_toast(c.stars, c.photos), c.toast) << i18n::tag(c.language) << " " << c.photos;
  }
  // The flags, on every photo of the grid.
  const struct {
    i18n::Locale language;
    Key key;
    const char* toast;  // "{}": the photos' number
  } flags[] = {
      {i18n::Locale::Fr, Key::P, "Marquées comme retenues · {} photos"},
      {i18n::Locale::Fr, Key::X, "Marquées comme rejetées · {} photos"},
      {i18n::Locale::Es, Key::P, "Marcadas como seleccionadas · {} fotos"},
      {i18n::Locale::En, Key::U, "Unflagged · {} photos"},
  };
  for (const auto& c : flags) {
    i18n::set_language(c.language);
    Keys all;
    all.app.state.view = state::ViewMode::photoGrid;
    ASSERT_TRUE(all.app.session.execute("library.selectAll", json::Value::object()));
    const std::size_t n = all.app.session.selection.ids.size();
    ASSERT_GE(n, 2u);
    all.key(c.key);
    EXPECT_EQ(all.toast(), i18n::fill(c.toast, {std::to_string(n)})) << i18n::tag(c.language);
  }
  i18n::set_language(i18n::Locale::En);
}

}  // namespace
}  // namespace ui::shortcuts
