/*
 * Builds the menu bar from a demo session, changes the application's state and reads back the
 * resulting tree of items, submenus and separators. The bar is a snapshot: after a command, a
 * setting or a language change it has to be built again to show the effect. Labels that depend on
 * state, such as a delete count or the undo step, come out already translated, while fixed texts
 * stay English in the tree and are translated by menubar::display_item_label. The language is
 * global and shared by the tests, so those that switch it put English back at their end.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "base/testing.hpp"
#include "catalog/op.hpp"
#include "json/json.hpp"
#include "ui/app/app.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/dialogs/confirm.hpp"
#include "ui/menus/menubar.hpp"
#include "ui/menus/menus.hpp"

namespace ui::menu_tree_test {
namespace {

using menubar::MenuNode;

// The parse result is unwrapped without being checked first, so text passed here must be valid
// JSON.
json::Value j(std::string_view text) { return json::parse(text).value(); }

// Gives an independent app with the first photos, in catalog order, selected. If the demo catalog
// holds fewer than asked for, they are simply all selected.
OmbrevalisApp fixture(std::size_t selected) {
  OmbrevalisApp app;
  app.session = engine::Session::with_demo();
  json::Value ids = json::Value::array();
  for (const auto& [id, photo] : app.session.catalog.photos()) {
    // Checked before adding, so a request for 2 stops at the third photo and a request for 0 sends
    // an empty id list.
    if (ids.as_array().size() == selected) break;
    ids.push_back(json::Value(id.value));
  }
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and cannot be
  // used in a function that returns an app.
  EXPECT_TRUE(app.session.execute("library.select", j("{\"ids\":" + json::to_text(ids) + "}")));
  return app;
}

// Turns the bar into an array of title and nodes objects in menu order, the form the golden file
// is compared in.
json::Value bar_json(OmbrevalisApp& app) {
  json::Value out = json::Value::array();
  for (const auto& [title, nodes] : menubar::menu_bar(app)) {
    json::Value list = json::Value::array();
    for (const auto& n : nodes) {
      // The removable devices are this machine's, not the fixture's.
      if (const auto* sub = n.if_submenu(); sub && sub->label == "Import from Device") {
        // Keeps the submenu's place and label in the output but drops its children. Just the
        // direct nodes of a menu are checked for it, so moving this submenu deeper would let the
        // devices through.
        list.push_back(MenuNode::submenu(sub->label, {}).to_json());
        continue;
      }
      list.push_back(n.to_json());
    }
    json::Value menu = json::Value::object();
    menu["title"] = title;
    menu["nodes"] = std::move(list);
    out.push_back(std::move(menu));
  }
  return out;
}

// Searches depth first and returns the first match, or null. Several items can share an id and
// differ in their parameters, and then this finds just the first. The pointer leads into the given
// tree, so the bar must be kept in a variable while it is used.
const MenuNode* find_item(const std::vector<MenuNode>& nodes, std::string_view id) {
  for (const auto& n : nodes) {
    if (const auto* i = n.if_item(); i && i->id == id) return &n;
    if (const auto* s = n.if_submenu())
      if (const auto* found = find_item(s->children, id)) return found;
  }
  return nullptr;
}

// Looks at the direct nodes alone, unlike find_item: a submenu nested inside another is not found.
// The result also points into the given tree.
const menubar::Submenu* find_sub(const std::vector<MenuNode>& nodes, std::string_view label) {
  for (const auto& n : nodes)
    if (const auto* s = n.if_submenu(); s && s->label == label) return s;
  return nullptr;
}

TEST(MenuTree, FixtureMatchesGolden) {
  // Set before the bar is built, since the state-dependent labels take the language at that
  // moment.
  i18n::set_language(i18n::Locale::En);
  OmbrevalisApp app = fixture(1);
  const std::string path = base::testing::source_dir().string() + "/libs/ui/testdata/menu_bar.json";
  const std::string text = json::to_pretty(bar_json(app));
  // With the variable set, even to an empty value, the file is rewritten before it is read, so the
  // comparison below then passes. The stream is a temporary that closes at the end of this
  // statement, which gets the text onto disk before the next open. Binary mode keeps line endings
  // as they are, as the comparison is exact.
  if (std::getenv("OMBREVALIS_UPDATE_GOLDEN")) std::ofstream(path, std::ios::binary) << text;
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << path;
  std::stringstream golden;
  golden << in.rdbuf();
  EXPECT_EQ(text, golden.str());
}

// The companion editor's item is there only where the program is installed.
TEST(MenuTree, CompanionEditorOnlyWhereInstalled) {
  // A new app for both answers, so the hand-set path from the first round does not carry over into
  // the second.
  for (const bool installed : {false, true}) {
    OmbrevalisApp app = fixture(1);
    std::vector<std::string> asked;
    // Replaces the service with one that records what it was asked and gives a fixed answer: an
    // empty Outcome is success, an unexpected value means the program is not there.
    app.services.check_editor = [&](const std::string& application) -> Outcome {
      asked.push_back(application);
      if (installed) return {};
      return std::unexpected(std::string("Kessimbra Pictal is not installed"));
    };
    bool found = false;
    for (const auto& [title, nodes] : menubar::menu_bar(app)) found = found || find_item(nodes, "photo.editInFendryLaxe");
    EXPECT_EQ(found, installed);
    // Must hold before asked.back() is read, which is undefined on an empty vector. It also shows
    // that building the bar really consults the service.
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.back(), "Kessimbra Pictal");
    // A location set by hand is the one asked about.
    app.state.settings.fendrylaxePath = "  /opt/pictal/bin/pictal ";
    (void)menubar::menu_bar(app);
    // The spaces around the setting are trimmed before the question is put.
    EXPECT_EQ(asked.back(), "/opt/pictal/bin/pictal");
  }
}

TEST(MenuTree, ShapeAndTidy) {
  OmbrevalisApp app = fixture(1);
  auto bar = menubar::menu_bar(app);
  // An ASSERT, because the loop and the checks after it index the menus by position.
  ASSERT_EQ(bar.size(), 6u);
  const char* titles[] = {"File", "Edit", "View", "Photo", "Window", "Help"};
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(bar[i].first, titles[i]);
    const auto& nodes = bar[i].second;
    // front() and back() below need at least one node.
    ASSERT_FALSE(nodes.empty());
    EXPECT_FALSE(nodes.front().is_separator());
    EXPECT_FALSE(nodes.back().is_separator());
    // Starts at 1 so that nodes[k - 1] exists; two neighbouring separators fail.
    for (std::size_t k = 1; k < nodes.size(); ++k)
      EXPECT_FALSE(nodes[k].is_separator() && nodes[k - 1].is_separator()) << titles[i];
  }
  ASSERT_TRUE(bar[0].second.back().if_item());
  EXPECT_EQ(bar[0].second.back().if_item()->id, "app.quit");
  // The Photo Merge submenu lists the dialogs after a line.
  const auto* merge = find_sub(bar[3].second, "Photo Merge");
  ASSERT_TRUE(merge);
  // Seven nodes with the line at index 3 leave three before it and three after it, the first of
  // which is the HDR dialog.
  ASSERT_EQ(merge->children.size(), 7u);
  EXPECT_TRUE(merge->children[3].is_separator());
  EXPECT_EQ(merge->children[4].if_item()->id, "dialog.mergeHdr");
  // The Edit menu holds the language submenu and the row without a layout place.
  EXPECT_TRUE(find_sub(bar[1].second, "Language"));
  EXPECT_TRUE(find_item(bar[1].second, "library.selectOnlyActive"));
  EXPECT_TRUE(find_item(bar[5].second, "app.help"));
  EXPECT_FALSE(find_item(bar[0].second, "file.backupLibrary")) << "the host offers no back-up";

  // Eight nodes that should shrink to three: a, one separator, b. The outer separators go, the
  // submenu holding nothing but a separator counts as empty and goes, and the three separators
  // around it merge into one.
  std::vector<MenuNode> raw{MenuNode::separator(), menubar::item("a", json::Value(), "A", std::nullopt, true),
                            MenuNode::separator(), MenuNode::separator(),
                            MenuNode::submenu("Empty", {MenuNode::separator()}), MenuNode::separator(),
                            menubar::item("b", json::Value(), "B", std::nullopt, true), MenuNode::separator()};
  auto tidied = menubar::tidy(raw);
  ASSERT_EQ(tidied.size(), 3u);
  EXPECT_TRUE(tidied[1].is_separator());
}

TEST(MenuTree, UndoNamesTheStepAsTheHistoryShowsIt) {
  // Edit ▸ Undo after a preset or a Quick Develop step names them in the
  // user's language (the toast of the Undo key says the same).
  struct Case {
    // A leading "=" means that the rest is not a command but the name to give a merged undo step;
    // params is not used then.
    const char* command;
    const char* params;  // "{preset}" is Golden Hour's id
    i18n::Locale locale;
    const char* label;
  };
  // The step's own name is translated as well as the word for undo, including its number: German
  // has "5 Fotos" but "1 Foto".
  const Case cases[] = {
      {"preset.apply", R"({"amount":100,"id":"{preset}"})", i18n::Locale::En, "Undo Preset: Golden Hour"},
      {"preset.apply", R"({"amount":100,"id":"{preset}"})", i18n::Locale::De, "Rückgängig: Vorgabe: Goldene Stunde"},
      {"preset.apply", R"({"amount":100,"id":"{preset}"})", i18n::Locale::Fr, "Annuler : Préréglage : Heure dorée"},
      {"develop.quickAdjust", R"({"control":"light.exposure","delta":0.33})", i18n::Locale::De,
       "Rückgängig: Schnellentwicklung: Belichtung"},
      {"develop.quickAdjust", R"({"control":"light.exposure","delta":0.33})", i18n::Locale::Ru,
       "Отменить: Быстрая коррекция: Экспозиция"},
      // A built-in label set's name is translated with the step's own words.
      {"label.applySet", R"({"name":"Review"})", i18n::Locale::De, "Rückgängig: Markierungssatz: Prüfung"},
      {"label.applySet", R"({"name":"Review"})", i18n::Locale::Ja, "取り消す：ラベルセット：レビュー"},
      // A step the library names with its count, as its import does.
      {"=Add 5 Photos", "", i18n::Locale::De, "Rückgängig: 5 Fotos hinzufügen"},
      {"=Add 5 Photos", "", i18n::Locale::Ru, "Отменить: Добавить фото: 5"},
      {"=Add 1 Photo", "", i18n::Locale::De, "Rückgängig: 1 Foto hinzufügen"},
      {"=Add 1 Photo", "", i18n::Locale::En, "Undo Add 1 Photo"},
      {"=Restore 21 Photos", "", i18n::Locale::Uk, "Скасувати: Відновити фото: 21"},
      {"=Add 2 Photos, restore 1", "", i18n::Locale::Fr, "Annuler : Ajouter 2 photos, restaurer 1"},
  };
  for (const Case& c : cases) {
    // A new app per case, so the newest undo step is the one this case makes.
    OmbrevalisApp app = fixture(1);
    std::string preset;
    // The preset is looked up by its English name among the built-in ones, as its id is what the
    // command takes.
    for (const auto& p : app.session.presets)
      if (p.name == "Golden Hour" && p.builtin) preset = p.id;
    ASSERT_FALSE(preset.empty());
    std::string params = c.params;
    // 8 is the length of "{preset}".
    if (const auto at = params.find("{preset}"); at != std::string::npos) params.replace(at, 8, preset);
    // The command runs in English and the language changes afterwards, which shows that a recorded
    // step is translated when displayed, not when stored. The reset is needed in each round
    // because the previous one left its own language set.
    i18n::set_language(i18n::Locale::En);
    const std::string_view command = c.command;
    if (command.starts_with("=")) {
      // The step as the library stores it, made of two changes.
      ASSERT_TRUE(app.run_typed("photo.rate", j(R"({"rating":2})")));
      ASSERT_TRUE(app.run_typed("photo.rate", j(R"({"rating":3})")));
      // Both ratings have to be in the history before they can be merged; substr(1) drops the "="
      // marker.
      app.session.merge_undo(2, command.substr(1));
    } else {
      const auto ran = app.run_typed(c.command, j(params));
      ASSERT_TRUE(ran) << c.command << ": " << ran.error().message;
    }
    i18n::set_language(c.locale);
    auto bar = menubar::menu_bar(app);
    EXPECT_EQ(find_item(bar[1].second, "edit.undo")->if_item()->label, c.label);
    // The menu item and this function have to agree, or the menu and the toast would name the same
    // step differently.
    EXPECT_EQ(menus::undo_label(app, true), c.label);
  }
  i18n::set_language(i18n::Locale::En);
}

TEST(MenuTree, ABuiltInLabelSetsNamesAreInTheUsersLanguage) {
  // With the Review set in use, the German colour label menu says the set's
  // names as the Info panel does; the toast of a label says the same.
  OmbrevalisApp app = fixture(1);
  ASSERT_TRUE(app.run_typed("label.applySet", j(R"({"name":"Review"})")));
  // Switched after the set was applied, so its names must be translated at the time of display.
  i18n::set_language(i18n::Locale::De);
  std::vector<std::string> labels;
  for (const auto& [title, nodes] : menubar::menu_bar(app))
    if (const auto* sub = find_sub(nodes, "Set Color Label"))
      for (const auto& n : sub->children)
        if (const auto* item = n.if_item(); item && item->id == "photo.label") labels.push_back(item->label);
  // "None" is a fixed text and so is still English in the tree, while the set's names arrive
  // translated.
  EXPECT_EQ(labels, (std::vector<std::string>{"Ablehnen (Rot)", "Nacharbeiten (Gelb)", "Freigegeben (Grün)", "Retusche (Blau)",
                                              "Druck (Lila)", "None"}));
  ASSERT_TRUE(app.run_typed("photo.label", j(R"({"label":"green"})")));
  ASSERT_TRUE(app.state.toast);
  // Searches for the name alone, which leaves the toast's other wording open.
  EXPECT_NE(app.state.toast->text.find("Freigegeben"), std::string::npos) << app.state.toast->text;
  i18n::set_language(i18n::Locale::En);
}

TEST(MenuTree, UndoingAPhotosArrivalLeavesTheLoupe) {
  // The loupe on a photo whose import is undone goes back to the grid, and
  // a rating key then names no internal id.
  OmbrevalisApp app = fixture(1);
  // Taken from the catalog's own allocator so that it cannot clash with a demo photo.
  const catalog::model::PhotoId id = app.session.catalog.alloc_photo_id();
  auto photo = catalog::model::Photo::create(id, catalog::model::FileSource{"/in/IMG_1.JPG"}, "IMG_1.JPG", "JPEG", 600,
                                             400, "2026-01-20T10:00:00");
  // Committed as an operation with a label, which makes it an undoable step like a real import.
  ASSERT_TRUE(app.session.commit("Add 1 Photo", catalog::Op(catalog::ops::AddPhoto{std::move(photo)})));
  // Selection and view are assigned directly, so the import stays the newest step in the history
  // and is what the undo below takes back.
  app.session.selection = engine::view::Selection::single(id);
  app.state.view = state::ViewMode::detail;
  // Run through the app rather than the session, because the view that has to change is part of
  // the app's state.
  ASSERT_TRUE(app.run_typed("edit.undo", json::Value::object()));
  EXPECT_FALSE(app.session.catalog.photo(id));
  EXPECT_FALSE(app.session.selection.contains(id));
  EXPECT_FALSE(app.session.selection.active);
  EXPECT_EQ(app.state.view, state::ViewMode::photoGrid);
  // The rating may succeed or be refused with nothing active; if refused, its message must not
  // show the internal type name.
  const auto rated = app.run_typed("photo.rate", j(R"({"rating":3})"));
  if (!rated) {
    EXPECT_EQ(rated.error().message.find("PhotoId"), std::string::npos) << rated.error().message;
  }
}

TEST(MenuTree, LiveLabelsInTenLanguages) {
  const std::pair<i18n::Locale, std::string_view> langs[] = {
      {i18n::Locale::En, "Delete 2 Photos"},    {i18n::Locale::ZhHans, "删除 2 张照片"},
      {i18n::Locale::ZhHant, "刪除 2 張照片"},  {i18n::Locale::Ja, "2枚の写真を削除"},
      {i18n::Locale::PtBr, "Excluir 2 fotos"}, {i18n::Locale::Es, "Eliminar 2 fotos"},
      {i18n::Locale::De, "2 Fotos löschen"},   {i18n::Locale::Ru, "Удалить фото: 2"},
      {i18n::Locale::Fr, "Supprimer 2 photos"}, {i18n::Locale::Uk, "Видалити фото: 2"}};
  // Two apps that differ in the number of selected photos: the count appears in the label for two,
  // while one photo gives the fixed text.
  OmbrevalisApp two = fixture(2);
  OmbrevalisApp one = fixture(1);
  for (const auto& [lang, text] : langs) {
    i18n::set_language(lang);
    auto bar = menubar::menu_bar(two);
    const MenuNode* del = find_item(bar[3].second, "photo.delete");
    ASSERT_TRUE(del);
    EXPECT_EQ(del->if_item()->label, text);
    auto single = menubar::menu_bar(one);
    // "Delete Photo" and the bare "Undo" of an empty history are fixed texts, so they read the
    // same in the tree whichever language is set.
    EXPECT_EQ(find_item(single[3].second, "photo.delete")->if_item()->label, "Delete Photo");
    EXPECT_EQ(find_item(single[1].second, "edit.undo")->if_item()->label, "Undo");
  }
  i18n::set_language(i18n::Locale::En);
  ASSERT_TRUE(one.run_typed("photo.rate", j(R"({"rating":3})")));
  auto bar = menubar::menu_bar(one);
  const std::string undo = find_item(bar[1].second, "edit.undo")->if_item()->label;
  // "Undo " is five characters long, so a longer text proves that a step name follows it.
  EXPECT_TRUE(undo.starts_with("Undo ") && undo.size() > 5) << undo;

  // Data is shown as it is; program texts are translated.
  i18n::set_language(i18n::Locale::De);
  // "Edit" is also a menu title with a translation, so an album or library of that name would come
  // out changed if it were mistaken for a program text.
  EXPECT_EQ(menubar::display_item_label("album.addPhotos", j(R"({"id":1})"), "Edit"), "Edit");
  EXPECT_EQ(menubar::display_item_label("app.openLibrary", j(R"({"path":"/x"})"), "Edit"), "Edit");
  EXPECT_EQ(menubar::display_item_label("panel.edit", json::Value(), "Info"), std::string(i18n::tr("Info")));
  i18n::set_language(i18n::Locale::En);
}

// untranslated: the menu texts of `shown` (the bar in some language) that
// its catalog lacks. A label that differs from the English bar's is built
// from the language's own template and is not a catalog text.
void untranslated(const std::vector<MenuNode>& english, const std::vector<MenuNode>& shown, i18n::Locale lang,
                  std::set<std::string>& out) {
  // The trees are walked in step by index and so need the same shape. This ASSERT leaves just the
  // current call; the caller goes on with its next node.
  ASSERT_EQ(english.size(), shown.size());
  // Texts without a letter (the rating stars) read the same everywhere.
  const auto lacks = [&](const std::string& text) {
    // The cast matters because isalpha is undefined for negative char values, which the bytes of
    // UTF-8 symbols can be.
    const bool words = std::any_of(text.begin(), text.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); });
    return words && !i18n::catalog(lang).contains(text);
  };
  for (std::size_t i = 0; i < english.size(); ++i) {
    if (const auto* sub = english[i].if_submenu()) {
      if (lacks(sub->label)) out.insert(sub->label);
      untranslated(sub->children, shown[i].if_submenu()->children, lang, out);
    } else if (const auto* it = english[i].if_item()) {
      const auto* there = shown[i].if_item();
      // Skips names that are data and labels already translated in the tree. "Delete Photo" is
      // equal in both bars and gets looked up, whereas "Delete 2 Photos" would differ and be
      // passed over.
      if (menubar::names_data(it->id, it->params) || there->label != it->label) continue;
      if (lacks(it->label)) out.insert(it->label);
    }
  }
}

TEST(MenuTree, MenuTextsWithoutATranslation) {
  // Every language's catalog holds every menu text; a failure lists, per
  // language, the texts its menus would show in English.
  OmbrevalisApp app = fixture(1);
  i18n::set_language(i18n::Locale::En);
  // The app is not changed after this, so the later bars differ from it in language alone.
  const auto english = menubar::menu_bar(app);
  for (i18n::Locale lang : i18n::ALL_LOCALES) {
    if (lang == i18n::Locale::En) continue;
    i18n::set_language(lang);
    const auto shown = menubar::menu_bar(app);
    // A set, so a text used in several menus is reported once, and in sorted order.
    std::set<std::string> missing;
    for (std::size_t t = 0; t < english.size(); ++t) {
      // Menu titles are looked up here because untranslated sees just the nodes below them.
      if (!i18n::catalog(lang).contains(english[t].first)) missing.insert(english[t].first);
      untranslated(english[t].second, shown[t].second, lang, missing);
    }
    std::string list;
    for (const auto& m : missing) list += "\n  " + m;
    EXPECT_TRUE(missing.empty()) << i18n::tag(lang) << " lacks " << missing.size() << ":" << list;
  }
  i18n::set_language(i18n::Locale::En);
}

TEST(MenuTree, LabelsAreTranslatedWholeOrNotAtAll) {
  OmbrevalisApp app = fixture(1);
  // Puts a named step on the history by hand with its other fields empty; that is enough for the
  // label, and the step is never undone here.
  app.session.undo.push_back(engine::UndoEntry{"Upright", {}, {}, {}, {}, {}});
  struct Case {
    i18n::Locale lang;
    std::string_view id, want;
    // Null accepts any item with the id; otherwise the parameters must match, which picks the red
    // entry out of the items sharing library.selectBy.
    json::Value params;
  };
  const Case cases[] = {
      {i18n::Locale::Uk, "edit.undo", "Скасувати: Вирівнювання", json::Value()},
      {i18n::Locale::De, "library.selectBy", "Farbmarkierung Rot", j(R"({"label":"red"})")},
      {i18n::Locale::Uk, "library.selectBy", "Мітка: Червоний", j(R"({"label":"red"})")},
      {i18n::Locale::Fr, "library.buildPreviews", "Créer les aperçus 1:1 (Visibles)", j(R"({"size":"full"})")},
  };
  for (const Case& c : cases) {
    i18n::set_language(c.lang);
    const auto bar = menubar::menu_bar(app);
    std::optional<std::string> label;
    // A std::function, so that the lambda can call itself by name for the submenus.
    std::function<void(const std::vector<MenuNode>&)> look = [&](const std::vector<MenuNode>& nodes) {
      for (const auto& n : nodes) {
        if (const auto* s = n.if_submenu()) look(s->children);
        // If several items match, the last one in the walk decides the label.
        if (const auto* it = n.if_item(); it && it->id == c.id && (c.params.is_null() || it->params == c.params))
          label = menubar::display_item_label(it->id, it->params, it->label);
      }
    };
    for (const auto& [title, nodes] : bar) look(nodes);
    // Tells an item missing from the bar apart from one with the wrong label.
    ASSERT_TRUE(label) << c.id;
    EXPECT_EQ(*label, c.want) << i18n::tag(c.lang);
  }
  i18n::set_language(i18n::Locale::En);
}

TEST(MenuTree, ChecksAndDynamicSubmenus) {
  OmbrevalisApp app = fixture(1);
  app.state.view = state::ViewMode::photoGrid;
  app.state.lights = state::LightsOut::dim;
  struct Case {
    std::string_view id;
    // nullopt stands for a command that has no check mark at all, false for one that has a mark
    // but is off.
    std::optional<bool> checked;
  };
  const Case cases[] = {{"view.photoGrid", true},    {"view.detail", false},       {"view.lightsOut", true},
                        {"view.histogram", true},    {"app.language.english", true}, {"view.beforeAfterTopBottom", std::nullopt},
                        {"dialog.export", std::nullopt}, {"panel.edit", true}};
  for (const Case& c : cases) EXPECT_EQ(menubar::checked(app, c.id), c.checked) << c.id;

  auto bar = menubar::menu_bar(app);
  // The shortcut depends on the view: absent in the grid, Shift+P once the view is detail and the
  // bar is rebuilt.
  EXPECT_FALSE(find_item(bar[4].second, "panel.presets")->if_item()->shortcut) << "no presets key in the grid";
  app.state.view = state::ViewMode::detail;
  bar = menubar::menu_bar(app);
  EXPECT_EQ(find_item(bar[4].second, "panel.presets")->if_item()->shortcut, std::optional<std::string>("Shift+P"));

  // Rows are addressed by position here, so a row added to the Sort submenu above index 9 shifts
  // these checks.
  auto sort = *menubar::expanded(app, "Sort");
  EXPECT_FALSE(sort[7].if_item()->enabled) << "Reshuffle only for a random order";
  EXPECT_EQ(sort[9].if_item()->checked, std::optional<bool>(false));
  ASSERT_TRUE(app.session.execute("library.sort", j(R"({"key":"random"})")));
  sort = *menubar::expanded(app, "Sort");
  EXPECT_TRUE(sort[7].if_item()->enabled);
  EXPECT_FALSE(sort[9].if_item()->enabled);
  // In random order this row loses its check mark entirely instead of showing it as off.
  EXPECT_EQ(sort[9].if_item()->checked, std::nullopt);

  auto recent = *menubar::expanded(app, "Open Recent Library");
  // An empty history still yields one row, a placeholder.
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent[0].if_item()->label, "No Recent Libraries");
  app.state.settings.recentLibraries = {"/no/such/Library One"};
  recent = *menubar::expanded(app, "Open Recent Library");
  // The label puts the last path component first and its parent folder after the dash.
  EXPECT_EQ(recent[0].if_item()->label, "Library One — /no/such");
  EXPECT_FALSE(recent[0].if_item()->enabled);

  auto sections = *menubar::expanded(app, "Sidebar Sections");
  EXPECT_FALSE(sections.back().if_item()->enabled) << "the layout is the default";
  // A label with no dynamic content gives no result, as distinct from an empty list.
  EXPECT_FALSE(menubar::expanded(app, "Tools"));
  auto ratings = *menubar::expanded(app, "Set Rating");
  // The index equals the number of stars, and the key is that same digit.
  EXPECT_EQ(ratings[3].if_item()->label, "★★★");
  EXPECT_EQ(ratings[3].if_item()->shortcut, std::optional<std::string>("3"));
}

TEST(MenuTree, ShortcutText) {
  struct Case {
    std::string_view shortcut;
    bool mac;
    std::string_view shown;
  };
  // On a Mac the modifiers become symbols joined without plus signs, in the order written.
  // Elsewhere Cmd is shown as Ctrl, so "Cmd+Alt+0" reads "Ctrl+Alt+0".
  const Case cases[] = {{"Alt+Shift+Y", true, "⌥⇧Y"}, {"Escape", true, "⎋"},        {"Cmd+Shift+D", true, "⌘⇧D"},
                        {"Cmd+Alt+0", false, "Ctrl+Alt+0"}, {"Ctrl+H", true, "⌃H"}, {"Delete", true, "⌫"}};
  for (const Case& c : cases) EXPECT_EQ(menubar::shortcut_text(c.shortcut, c.mac), c.shown) << c.shortcut;
  // Keys named in words take the names the language's desktops give them,
  // not the words of the commands ("Entf", not "Löschen").
  const struct {
    i18n::Locale locale;
    std::string_view shortcut, shown;
  } named[] = {{i18n::Locale::De, "Ctrl+Shift+Delete", "Strg+Umschalt+Entf"},
               {i18n::Locale::De, "Alt+Home", "Alt+Pos1"},
               {i18n::Locale::Fr, "Shift+PageUp", "Maj+Page préc."},
               {i18n::Locale::Fr, "Escape", "Échap"},
               {i18n::Locale::Es, "Ctrl+Insert", "Ctrl+Insert"},
               {i18n::Locale::Es, "Shift+End", "Mayús+Fin"},
               {i18n::Locale::Ru, "Ctrl+Left", "Ctrl+Влево"},
               {i18n::Locale::Uk, "Space", "Пробіл"},
               {i18n::Locale::Ja, "Shift+Down", "Shift+↓"},
               {i18n::Locale::ZhHant, "Space", "空白鍵"},
               {i18n::Locale::PtBr, "Ctrl+PageDown", "Ctrl+Page Down"}};
  for (const auto& c : named) {
    // Key names follow the current language, so it is set before each conversion.
    i18n::set_language(c.locale);
    EXPECT_EQ(menubar::shortcut_text(c.shortcut, false), c.shown) << i18n::tag(c.locale) << " " << c.shortcut;
  }
  i18n::set_language(i18n::Locale::En);
}

TEST(MenuTree, RunItemConfirmsDeleteAndAdvances) {
  OmbrevalisApp app = fixture(1);
  // The id is copied, because deleting may change which photo is active.
  const auto first = *app.session.active();
  auto r = menubar::run_item(app, "photo.delete", std::nullopt);
  ASSERT_TRUE(r);
  // A question counts as success with a null result; the open dialog is the sign that nothing has
  // been done yet.
  EXPECT_TRUE(r->is_null());
  ASSERT_TRUE(app.state.dialog);
  EXPECT_EQ(app.state.dialog->get<state::dialogs::DeletePhotos>()->count, 1u);
  EXPECT_FALSE(app.session.catalog.photo(first)->deleted);
  app.state.dialog.reset();
  app.state.settings.askBeforeDelete = false;
  ASSERT_TRUE(menubar::run_item(app, "photo.delete", std::nullopt));
  // Deleting sets a flag and keeps the record in the catalog, which is why the next question still
  // counts one photo.
  EXPECT_TRUE(app.session.catalog.photo(first)->deleted);

  // Empty Recently Deleted asks first (with the question before moving
  // photos to Recently Deleted turned off too), naming how many photos
  // leave the library; the question's answer empties it.
  r = menubar::run_item(app, "library.emptyRecentlyDeleted", std::nullopt);
  ASSERT_TRUE(r && r->is_null());
  ASSERT_TRUE(app.state.dialog);
  const auto* question = app.state.dialog->get<state::dialogs::DeletePhotos>();
  // The same dialog type serves both questions, and this flag tells them apart.
  ASSERT_TRUE(question && question->emptyRecentlyDeleted);
  EXPECT_EQ(question->count, 1u);
  EXPECT_EQ(app.state.dialog->title(), "Empty Recently Deleted");
  ASSERT_TRUE(app.session.catalog.photo(first)) << "nothing left the library yet";
  ASSERT_TRUE(dialogs::run_confirm(app, *app.state.dialog));
  // The record itself is now gone, not merely flagged.
  EXPECT_FALSE(app.session.catalog.photo(first));
  // With nothing in it, there is nothing to ask.
  app.state.dialog.reset();
  // The command still succeeds when there is nothing to remove.
  ASSERT_TRUE(menubar::run_item(app, "library.emptyRecentlyDeleted", std::nullopt));
  EXPECT_FALSE(app.state.dialog);

  OmbrevalisApp cull = fixture(1);
  const auto visible = cull.session.visible_cloned();
  // Auto advance needs a following photo to move to.
  ASSERT_GE(visible.size(), 2u);
  // Selects the first photo in visible order, as the fixture goes by catalog order, which need not
  // be the same.
  ASSERT_TRUE(cull.session.execute("library.select", j("{\"ids\":[" + std::to_string(visible[0].value) + "]}")));
  cull.state.autoAdvance = true;
  const auto before = *cull.session.active();
  ASSERT_TRUE(menubar::run_item(cull, "photo.rate", j(R"({"rating":4})")));
  EXPECT_EQ(cull.session.catalog.photo(before)->rating, 4);
  EXPECT_NE(*cull.session.active(), before) << "auto advance moved on";
  const auto now = *cull.session.active();
  // A rating of 9 is refused, and the advance must depend on success, or the user would be moved
  // past a photo that was never rated.
  EXPECT_FALSE(menubar::run_item(cull, "photo.rate", j(R"({"rating":9})")));
  EXPECT_EQ(*cull.session.active(), now) << "a failed rating stays";
}

}  // namespace
}  // namespace ui::menu_tree_test
