/*
 * Checks the filter bar at three depths: the pure functions that turn a click or a filter into
 * arguments and texts, single pickers drawn in a harness, and the whole bar over a demo session.
 * The drawn tests find widgets by name in a registry taken after the last frame, so a test that
 * changes the session directly has to run the harness again before it clicks. Clicks are judged by
 * the last journal entry or by the state they leave. The language is a setting shared between
 * tests, so a test that changes it sets one again at its end.
 */
#include "ui/panels/filterbar/filterbar.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/testing.hpp"
#include "gui/containers.hpp"
#include "gui/harness.hpp"
#include "json/json.hpp"
#include "ui/app/app.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/dialogs/host.hpp"
#include "ui/panels/filterbar/picker.hpp"
#include "ui/widgets/widgets.hpp"
#include "ui/menus/shortcuts.hpp"

namespace ui::panels::filterbar {
namespace {

using catalog::model::ColorLabel;
using catalog::model::Flag;
using catalog::query::Filter;

// Comparing the serialized text makes a missing key, an explicit null and the order of the keys
// all count.
std::string text(const json::Value& v) { return json::to_text(v); }

gui::testing::HarnessOptions options(gui::Vec2 size) {
  gui::testing::HarnessOptions o;
  o.size = size;
  return o;
}

TEST(FilterBarPure, StarsFlagsAndLabels) {
  // The first argument is the clicked star, the second the rating in force: star 3 at rating 3
  // sends 0, which takes the rating filter off, while star 5 at rating 3 sends 5.
  EXPECT_EQ(text(star_args(3, 3)), R"({"rating":0})");
  EXPECT_EQ(text(star_args(5, 3)), R"({"rating":5})");
  EXPECT_EQ(text(star_args(1, 0)), R"({"rating":1})");
  // nullopt means that no flag filter is set, which differs from a filter on Flag::None. The same
  // click therefore sends "none" from the first state and null from the second.
  EXPECT_EQ(text(flag_args(Flag::None, std::nullopt)), R"({"flag":"none"})");
  EXPECT_EQ(text(flag_args(Flag::None, Flag::None)), R"({"flag":null})");
  EXPECT_EQ(text(flag_args(Flag::Pick, Flag::Reject)), R"({"flag":"pick"})");
  // A filter can hold one label in `label` and more in `labels`. A click folds both into the list
  // and sends `label` as null, so that the single one is not kept beside its copy in the list.
  struct Case {
    std::optional<ColorLabel> label;
    std::vector<ColorLabel> labels;
    ColorLabel click;
    std::string_view sent;
  };
  // A click adds a label that is absent and takes off one that is present. Purple and red plus
  // yellow come out as red, yellow, purple, so the order sent is a fixed one and not that of the
  // clicks; red stored twice goes away with one click.
  for (const Case& c : {
           Case{ColorLabel::Green,
                {ColorLabel::Red},
                ColorLabel::Blue,
                R"({"label":null,"labels":["red","green","blue"]})"},
           Case{ColorLabel::Green, {ColorLabel::Red}, ColorLabel::Green, R"({"label":null,"labels":["red"]})"},
           Case{std::nullopt,
                {ColorLabel::Purple, ColorLabel::Red},
                ColorLabel::Yellow,
                R"({"label":null,"labels":["red","yellow","purple"]})"},
           Case{std::nullopt, {ColorLabel::Red, ColorLabel::Red}, ColorLabel::Red, R"({"label":null,"labels":[]})"},
       }) {
    Filter f;
    f.label = c.label;
    f.labels = c.labels;
    EXPECT_EQ(text(label_args(f, c.click)), c.sent);
  }
  Filter f;
  f.label = ColorLabel::Green;
  f.labels = {ColorLabel::Red};
  // The same merge without a click: green from `label` and red from `labels` give red, green.
  EXPECT_EQ(label_set(f), (std::vector<ColorLabel>{ColorLabel::Red, ColorLabel::Green}));
  // The name is put into the sentence as it was passed in: the Russian text still says "Red", and
  // the Japanese one carries the name its caller supplied.
  EXPECT_EQ(label_tooltip(i18n::Locale::En, "Red"), "Red label (click more labels to show any of them)");
  EXPECT_EQ(label_tooltip(i18n::Locale::Ru, "Red"),
            "Метка «Red» (щёлкните другие метки, чтобы показать фото с любой из них)");
  EXPECT_EQ(label_tooltip(i18n::Locale::Ja, "赤"),
            "赤ラベル（ほかのラベルもクリックすると、いずれかに一致する写真を表示）");
}

// selected: the texts of the options drawn as the current choice.
std::vector<std::string> selected(const std::vector<PickerOption>& options) {
  std::vector<std::string> out;
  for (const auto& o : options)
    if (o.selected) out.push_back(o.text);
  return out;
}

TEST(FilterBarPure, KindAndMergedPairs) {
  Filter f;
  EXPECT_EQ(kind_text(f), "All types");
  const auto all = kind_options(f);
  // Has to stop the test on failure, because the loop below indexes `all` by the length of `sent`.
  ASSERT_EQ(all.size(), 7u);
  // Each row sends both keys, so choosing a kind drops a merged filter and the other way round.
  // Without the explicit null, going from HDR to Raw would leave both in force.
  const std::vector<std::pair<std::string_view, std::string_view>> sent = {
      {"All types", R"({"kind":null,"merged":null})"},
      {"Photos", R"({"kind":"image","merged":null})"},
      {"Raw", R"({"kind":"raw","merged":null})"},
      {"Videos", R"({"kind":"video","merged":null})"},
      {"HDR", R"({"kind":null,"merged":"hdr"})"},
      {"Panoramas", R"({"kind":null,"merged":"panorama"})"},
      {"HDR Panoramas", R"({"kind":null,"merged":"hdrPanorama"})"}};
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(all[i].text, sent[i].first);
    EXPECT_EQ(text(all[i].args), sent[i].second);
  }
  EXPECT_EQ(selected(all), std::vector<std::string>{"All types"});
  // "any" has a caption of its own but no row in the list, so the picker reads "Merged" with
  // nothing marked as chosen.
  f.merged = "any";
  EXPECT_EQ(kind_text(f), "Merged");
  EXPECT_TRUE(selected(kind_options(f)).empty());
  // With both set, `merged` wins in the caption and in the list; the kind shows again once
  // `merged` is reset.
  f.kind = catalog::model::MediaKind::Raw;
  f.merged = "hdr";
  EXPECT_EQ(kind_text(f), "HDR");
  EXPECT_EQ(selected(kind_options(f)), std::vector<std::string>{"HDR"});
  f.merged.reset();
  EXPECT_EQ(kind_text(f), "Raw");
  EXPECT_EQ(selected(kind_options(f)), std::vector<std::string>{"Raw"});
  EXPECT_EQ(edited_text(std::nullopt), "Edited or not");
  EXPECT_EQ(selected(edited_options(false)), std::vector<std::string>{"Unedited"});
  // Row 1 is the "edited" choice whatever the present state is, since the argument only decides
  // which row is marked.
  EXPECT_EQ(text(edited_options(true)[1].args), R"({"edited":true})");
  EXPECT_EQ(rating_op_text(catalog::query::RatingOp::AtMost), "\u2264");
  EXPECT_EQ(selected(rating_op_options(catalog::query::RatingOp::Exactly)), std::vector<std::string>{"=  exactly"});
}

TEST(FilterBarPure, EveryChoiceOfThePickersIsInTheLanguage) {
  // Every picker of the bar, each of its states, as its open list shows
  // it in every language: a row the catalog lacks stays English.
  const auto choices = [] {
    // The picker's id travels with each option because option_text needs it to decide whether the
    // text is translated.
    std::vector<std::pair<std::string, PickerOption>> out;
    const auto add = [&](std::string_view id, const std::vector<PickerOption>& options) {
      for (const PickerOption& o : options) out.emplace_back(std::string(id), o);
    };
    for (auto op : {catalog::query::RatingOp::AtLeast, catalog::query::RatingOp::Exactly,
                    catalog::query::RatingOp::AtMost})
      add("ratingOp", rating_op_options(op));
    Filter f;
    add("kind", kind_options(f));
    f.merged = "hdr";
    add("kind", kind_options(f));
    for (std::optional<bool> edited : {std::optional<bool>{}, std::optional<bool>{true}, std::optional<bool>{false}})
      add("edited", edited_options(edited));
    // No values are passed, so the library pickers contribute just their first row, the one that
    // is made in the language.
    for (const char* key : {"camera", "lens", "keyword"}) add(key, value_options(key, {}, std::nullopt));
    return out;
  };
  const i18n::Locale was = i18n::language();
  i18n::set_language(i18n::Locale::En);
  std::vector<std::string> english;
  for (const auto& [id, o] : choices()) english.push_back(option_text(id, o));
  // Guards against a nearly empty list, with which the comparisons below would pass without having
  // looked at much.
  ASSERT_GE(english.size(), 12u);
  // The locales are reached by number, 1 to 9, so one added after these is not checked until the
  // bound is raised, here and in the value picker test below.
  for (std::size_t l = 1; l < 10; ++l) {
    const auto locale = static_cast<i18n::Locale>(l);
    i18n::set_language(locale);
    // Built again after each change of language: the first rows of the value pickers get their
    // wording when the list is made, not when it is shown.
    const auto list = choices();
    ASSERT_EQ(list.size(), english.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
      const std::string shown = option_text(list[i].first, list[i].second);
      // A text that reads the same in the language ("HDR") is the
      // catalog's word for it.
      const auto it = i18n::catalog(locale).find(english[i]);
      EXPECT_TRUE(shown != english[i] || (it != i18n::catalog(locale).end() && it->second == english[i]))
          << i18n::tag(locale) << ": " << english[i];
    }
  }
  i18n::set_language(was);
}

TEST(FilterBarPure, ValuePickersTextsAndOptions) {
  const std::string c23 = "ABCDEFGHIJKLMNOPQRSTUVW";  // 23 characters
  // The limit is 22 characters with the ellipsis counted in: 23 letters become the first 21 and
  // "…", while 22 letters stay whole.
  EXPECT_EQ(value_text(c23), "ABCDEFGHIJKLMNOPQRSTU\u2026");
  EXPECT_EQ(value_text(c23.substr(0, 22)), c23.substr(0, 22));
  // Each of these letters takes two bytes in UTF-8, so a limit counted in bytes would cut the text
  // at about half this length.
  EXPECT_EQ(value_text("ÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄ"), "ÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄ\u2026");  // counted by characters
  // Two values make three rows, since row 0 is the one that clears the filter. The value in force,
  // "Gone", gets no row of its own, and row 0 is not marked either because a filter is still set.
  const auto opts = value_options("camera", {"Alpha", c23}, std::optional<std::string>("Gone"));
  ASSERT_EQ(opts.size(), 3u);
  EXPECT_EQ(opts[0].text, "Any camera");
  EXPECT_EQ(text(opts[0].args), R"({"camera":null})");
  EXPECT_EQ(opts[2].text, c23);         // the list shows whole names
  EXPECT_TRUE(selected(opts).empty());  // a value no longer in the library
  EXPECT_EQ(selected(value_options("lens", {"A"}, std::nullopt)), std::vector<std::string>{"Any lens"});
  // The first row in the language, the library's values as they are.
  const i18n::Locale was = i18n::language();
  for (const auto& [locale, camera, keyword] :
       {std::tuple{i18n::Locale::De, "Beliebige Kamera", "Beliebiges Stichwort"},
        std::tuple{i18n::Locale::Ja, "すべてのカメラ", "すべてのキーワード"}}) {
    i18n::set_language(locale);
    const auto in_language = value_options("camera", {"Alpha"}, std::nullopt);
    EXPECT_EQ(in_language[0].text, camera);
    EXPECT_EQ(in_language[1].text, "Alpha");
    EXPECT_EQ(value_options("keyword", {}, std::nullopt)[0].text, keyword);
  }
  for (std::size_t l = 1; l < 10; ++l) {
    i18n::set_language(static_cast<i18n::Locale>(l));
    for (const auto& [key, english] : {std::pair{"camera", "Any camera"}, {"lens", "Any lens"}, {"keyword", "Any keyword"}})
      EXPECT_NE(value_options(key, {}, std::nullopt)[0].text, english) << i18n::tag(static_cast<i18n::Locale>(l));
  }
  i18n::set_language(was);
  // The limit between one row and two lies at a width of 1240; OneRowFromTheFullWidth draws the
  // bar at these same two widths.
  EXPECT_EQ(bar_height(1240), 40);
  EXPECT_EQ(bar_height(1239), 72);
}

TEST(FilterPicker, ShownTextAndOutline) {
  // The alpha 179 is 255 × 0.7 = 178.5 rounded up, and the colour channels carry the same factor
  // because the colour is premultiplied.
  EXPECT_EQ(outline_colour(theme::Tokens::for_kind(theme::ThemeKind::Charcoal)),
            gui::Color32::from_rgba_premultiplied(1, 71, 155, 179));
  i18n::set_language(i18n::Locale::De);
  // "Raw" is also a word the catalog can translate, as the "kind" picker shows below, so it is the
  // id together with `active` that keeps a camera's name untouched.
  EXPECT_EQ(shown_text("camera", "Raw", true), "Raw");  // a library value, never translated
  EXPECT_EQ(shown_text("camera", "Camera", false), i18n::tr("Camera"));
  EXPECT_EQ(shown_text("kind", "Raw", true), i18n::tr("Raw"));
  // Without this the comparison with tr("Camera") would also pass if the German catalog had no
  // entry and handed the English back.
  EXPECT_NE(shown_text("camera", "Camera", false), "Camera");
  i18n::set_language(i18n::Locale::En);
}

// Bar: the filter bar of a demo library drawn alone, its widgets and the
// commands its clicks ran (the session's journal).
struct Bar {
  OmbrevalisApp app;
  widgets::Registry registry;
  // Declared last because its callback uses `app` and `registry`: members are built in this order
  // and destroyed in reverse, so both outlive the harness. The callback also holds `this`, so a
  // Bar has to stay where it was made.
  gui::testing::Harness h;

  // The default width is above 1240, so the bar is on one row unless a test asks for less.
  explicit Bar(float width = 1400)
      : h(gui::testing::HarnessOptions{{width, 300},
                                       1,
                                       std::nullopt,
                                       true,
                                       gui::Color32::from_rgb(12, 12, 12),
                                       base::testing::source_dir().string() + "/libs/ui/testdata"},
          [this](gui::Ui& root) {
            // The first take drops what the context has gathered so far; the one after show() then
            // holds the widgets of this frame alone.
            widgets::take_registry(root.ctx());
            show(app, root);
            registry = widgets::take_registry(root.ctx());
          }) {
    app.session = engine::Session::with_demo();
    h.run();
  }
  // Gives nullopt for a widget that the last frame did not draw, which lets tests check that
  // something is absent.
  std::optional<gui::Rect> rect(std::string_view name) const {
    for (const auto& [id, r] : registry)
      if (id == name) return r;
    return std::nullopt;
  }
  // Aims at the rectangle from the last frame, then draws another so that the registry shows what
  // the click changed. A failed ASSERT in a helper leaves only the helper: the test is marked as
  // failed but carries on.
  void click(std::string_view name, gui::PointerButton button = gui::PointerButton::Primary) {
    auto r = rect(name);
    ASSERT_TRUE(r) << name;
    h.click_at(r->center(), button);
    h.run();
  }
  // sent: the last command run, as "id {args}".
  std::string sent() const {
    // Before the first command there is no last entry, and the empty text lets a test state that
    // nothing was sent.
    if (app.session.journal.empty()) return "";
    const auto& e = app.session.journal.back();
    return e.id + " " + json::to_text(e.params);
  }
  void filter(std::string_view args) { ASSERT_TRUE(app.session.execute("library.filter", json::parse(args).value())); }
};

TEST(FilterBarFrame, ClicksSendTheirFilters) {
  Bar b;
  b.click("filter:star3");
  EXPECT_EQ(b.sent(), R"(library.filter {"rating":3})");
  EXPECT_EQ(b.app.session.filter.rating, 3);
  b.click("filter:star3");
  EXPECT_EQ(b.sent(), R"(library.filter {"rating":0})");
  b.click("filter:none");
  EXPECT_EQ(b.sent(), R"(library.filter {"flag":"none"})");
  b.click("filter:none");
  EXPECT_EQ(b.sent(), R"(library.filter {"flag":null})");
  EXPECT_FALSE(b.app.session.filter.flag);
  b.filter(R"({"label":"green","labels":["red"]})");
  b.h.run();
  b.click("filter:label-blue");
  EXPECT_EQ(b.sent(), R"(library.filter {"label":null,"labels":["red","green","blue"]})");
  // Pickers: the option list of an open popup.
  b.click("dropdown:filter-kind");
  // The number is the row's index in the option list: 4 is HDR, after All types, Photos, Raw and
  // Videos.
  b.click("filterOption:kind:4");
  EXPECT_EQ(b.sent(), R"(library.filter {"kind":null,"merged":"hdr"})");
  EXPECT_EQ(b.app.session.filter.merged, "hdr");
  b.filter(R"({"camera":"Somebody's camera"})");
  b.h.run();
  b.click("dropdown:filter-camera");
  b.click("filterOption:camera:0");
  EXPECT_EQ(b.sent(), R"(library.filter {"camera":null})");
  // The chosen option again still sends its filter.
  b.click("dropdown:filter-ratingOp");
  // Read after the popup has opened, so that the difference counts the option's click and nothing
  // before it.
  const std::size_t before = b.app.session.journal.size();
  b.click("filterOption:ratingOp:0");
  EXPECT_EQ(b.app.session.journal.size(), before + 1);
  EXPECT_EQ(b.sent(), R"(library.filter {"ratingOp":"atLeast"})");
}

TEST(FilterBarFrame, SavingTheFilterOpensCreateSmartAlbum) {
  Bar b;
  b.filter(R"({"rating":3})");
  b.h.run();
  b.click("button:filterSave");
  ASSERT_TRUE(b.app.state.dialog);
  // Tells which dialog has opened, as the check before it only shows that there is one.
  EXPECT_TRUE(b.app.state.dialog->get<ui::state::dialogs::CreateSmartAlbum>());
}

TEST(FilterBarFrame, OneRowFromTheFullWidth) {
  // The last width with one row and the first with two, one point apart.
  for (const float w : {1240.0f, 1239.0f}) {
    Bar b(w);
    const auto bar = b.rect("filterbar");
    ASSERT_TRUE(bar);
    EXPECT_EQ(bar->height(), w >= 1240 ? 40 : 72) << w;
    const auto star = b.rect("filter:star1"), camera = b.rect("dropdown:filter-camera"),
               clear = b.rect("button:filterClear");
    ASSERT_TRUE(star && camera && clear);
    // A centre more than 36 points below the bar's top lies in the second row. The camera picker
    // and the clear button move there below 1240, while the stars stay in the first row at both
    // widths.
    EXPECT_EQ(camera->center().y > bar->min.y + 36, w < 1240) << w;
    EXPECT_EQ(clear->center().y > bar->min.y + 36, w < 1240) << w;
    EXPECT_LT(star->center().y, bar->min.y + 36);
  }
}

TEST(FilterBarFrame, ClearEmptiesTheSearchFirstAndNeedsAFilter) {
  Bar b;
  // Text in the search box alone is not yet a filter: the session's own filter is still empty
  // here.
  b.app.state.search = "beach";
  b.click("button:filterClear");  // nothing to clear: the button is off
  EXPECT_EQ(b.app.state.search, "beach");
  EXPECT_EQ(b.sent(), "");
  b.filter(R"({"text":"beach"})");
  b.h.run();
  b.click("button:filterClear");
  EXPECT_EQ(b.app.state.search, "");
  EXPECT_EQ(b.sent(), "library.clearFilter {}");
  EXPECT_TRUE(b.app.session.filter == Filter{});
}

TEST(FilterBarFrame, PresetsMenu) {
  Bar b;
  b.click("button:filterPresets");
  EXPECT_TRUE(b.rect("button:filterSavePreset"));
  EXPECT_FALSE(b.rect("filterPreset:0"));
  b.click("button:filterSavePreset");  // disabled without a filter: no toast
  EXPECT_FALSE(b.app.state.toast);
  // Closes the menu, so that the next click on its button starts from a closed one.
  b.h.key(gui::Key::Escape);
  b.h.run();
  b.filter(R"({"rating":4})");
  b.h.run();
  // Saving asks for the preset's name in the prompt, which then saves it.
  b.click("button:filterPresets");
  b.click("button:filterSavePreset");
  ASSERT_TRUE(b.app.state.dialog);
  const auto* asked = b.app.state.dialog->get<state::dialogs::Prompt>();
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->title, "Save Filter Preset");
  EXPECT_EQ(asked->command, "filter.savePreset");
  // A copy, because `asked` points into the dialog held by the app state; the typed name goes into
  // the copy, which is then confirmed as a dialog of its own.
  auto typed = *asked;
  // The spaces are there on purpose: the commands below name the preset "Fours", so confirming
  // trims the text.
  typed.text = "  Fours ";
  ASSERT_TRUE(dialogs::confirm_dialog(b.app, state::Dialog{typed}));
  ASSERT_EQ(b.app.session.filter_presets.size(), 1u);
  // The harness draws the bar without a dialog host and confirm_dialog was called directly, so the
  // test takes the dialog away itself.
  b.app.state.dialog.reset();
  // Moves the rating away from 4, so that finding 4 again below can only come from the preset.
  b.filter(R"({"rating":0})");
  b.h.run();
  b.click("button:filterPresets");
  b.click("filterPreset:0");
  EXPECT_EQ(b.sent(), R"(filter.applyPreset {"name":"Fours"})");
  EXPECT_EQ(b.app.session.filter.rating, 4);
  b.click("button:filterPresets");
  // The secondary button opens the preset's own menu, which holds the delete button, instead of
  // applying the preset.
  b.click("filterPreset:0", gui::PointerButton::Secondary);
  b.click("button:filterDeletePreset");
  EXPECT_EQ(b.sent(), R"(filter.deletePreset {"name":"Fours"})");
  EXPECT_TRUE(b.app.session.filter_presets.empty());
}

TEST(FilterPicker, OptionsAreBuiltOnlyWhileOpen) {
  OmbrevalisApp app;
  std::size_t built = 0;
  widgets::Registry registry;
  gui::testing::Harness h(options({600, 500}), [&](gui::Ui& root) {
    widgets::take_registry(root.ctx());
    picker(app, root, "lens", "Lens", false, [&] {
      ++built;
      std::vector<PickerOption> out;
      for (int i = 0; i < 100; ++i) out.push_back({"Lens " + std::to_string(i), json::Value::object(), false});
      return out;
    });
    registry = widgets::take_registry(root.ctx());
  });
  h.run();
  EXPECT_EQ(built, 0u);
  ASSERT_FALSE(registry.empty());
  EXPECT_EQ(registry.front().first, "dropdown:filter-lens");
  h.click_at(registry.front().second.center());
  h.run();
  // Not an exact count, because the list is built again for each frame drawn with the popup open.
  EXPECT_GT(built, 0u);
  // A long list scrolls inside at most 320 points.
  float top = 1e9f, bottom = -1e9f;
  std::size_t rows = 0;
  for (const auto& [id, r] : registry)
    if (id.starts_with("filterOption:lens:")) {
      ++rows;
      top = std::min(top, r.min.y);
      bottom = std::max(bottom, r.max.y);
    }
  // Rows out of the scrolled view are not drawn and so not registered: some of the 100 have to be
  // there, but not all.
  EXPECT_GT(rows, 3u);
  EXPECT_LT(rows, 100u);
  // The extra 30 points leave room for rows at the edges, which are registered with their whole
  // rectangle even where the view cuts them.
  EXPECT_LE(bottom - top, 320 + 30);
}

TEST(FilterPicker, TheFirstDownChoosesTheNextValue) {
  // The open picker's present choice is its highlighted row: Down, Return
  // chooses the value after it, each time it opens.
  OmbrevalisApp app;
  widgets::Registry registry;
  gui::testing::Harness h(options({600, 500}), [&](gui::Ui& root) {
    widgets::take_registry(root.ctx());
    // The filter of the session feeds both the caption and the marked row, so each choice moves
    // the starting point of the next opening.
    picker(app, root, "lens", app.session.filter.lens.value_or("Lens"), app.session.filter.lens.has_value(),
           [&] { return value_options("lens", {"A", "B", "C"}, app.session.filter.lens); });
    registry = widgets::take_registry(root.ctx());
  });
  h.run();
  // With no lens set, row 0 "Any lens" is the present choice and Down reaches "A"; then "A" is the
  // present choice and Down reaches "B", and so on to "C".
  for (const char* next : {"A", "B", "C"}) {
    ASSERT_FALSE(registry.empty());
    ASSERT_EQ(registry.front().first, "dropdown:filter-lens");
    h.click_at(registry.front().second.center());
    h.run();
    ASSERT_TRUE(gui::any_popup_open(h.ctx()));
    h.key(gui::Key::ArrowDown);
    h.run();
    h.key(gui::Key::Enter);
    h.run();
    EXPECT_EQ(app.session.filter.lens, std::optional<std::string>(next));
    EXPECT_FALSE(gui::any_popup_open(h.ctx()));
  }
}

TEST(FilterBarShortcut, ShiftFTogglesTheBar) {
  OmbrevalisApp app;
  // Nothing but the shortcut handler runs in the frame, so the flag in the state is checked and
  // not a drawn bar.
  gui::testing::Harness h(options({400, 300}), [&](gui::Ui& root) { shortcuts::handle(app, root.ctx()); });
  h.run();
  h.key(gui::Key::F, gui::Modifiers::SHIFT());
  h.run();
  EXPECT_TRUE(app.state.filterBar);
  h.key(gui::Key::F);  // F alone is not the binding
  h.run();
  EXPECT_TRUE(app.state.filterBar);
  h.key(gui::Key::F, gui::Modifiers::SHIFT());
  h.run();
  EXPECT_FALSE(app.state.filterBar);
}

}  // namespace
}  // namespace ui::panels::filterbar
