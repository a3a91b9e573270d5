// The nine catalogs against every text the window can show.
//
// The texts are found in the interface's sources at test time (see
// text_scan.hpp) and in the tables of other libraries whose English labels
// the interface translates (develop controls, presets, profiles, rule
// fields, export presets, commands). A catalog must hold each of them, with
// the English text's placeholders ("{}", "{0}", "{date}" …) in its
// translation; a text that a language writes the same ("JPEG") is an entry
// equal to its key. Texts without a letter (stars, arrows) and the
// languages' own names ("Deutsch") need no entry.
//
// With OMBREVALIS_I18N_MISSING set to a folder, the test also writes there,
// per language, the keys its catalog lacks or whose placeholders differ:
// "<tag>.txt", one JSON string per line, in byte order.
//
// A counted text (looked up with tr_count) needs, besides its English
// plural as the key, one entry per plural category of the language's whole
// numbers ("plural one|{} photos"; "plural few|…" and "plural many|…" in
// Russian and Ukrainian).
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "base/testing.hpp"
#include "catalog/dates.hpp"
#include "catalog/labels.hpp"
#include "catalog/rule_fields.hpp"
#include "develop/controls.hpp"
#include "develop/groups.hpp"
#include "engine/exporting/exports.hpp"
#include "engine/presets/presets.hpp"
#include "engine/presets/profiles.hpp"
#include "json/json.hpp"
#include "ui/app/app.hpp"
#include "ui/dialogs/bodies.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/i18n/text_scan.hpp"
#include "ui/menus/menubar.hpp"
#include "ui/menus/menus.hpp"
#include "ui/menus/shortcuts.hpp"
#include "ui/panels/right/right.hpp"

namespace ui::i18n {
namespace {

// Shown: each text with where it is shown.
using Shown = std::map<std::string, std::set<std::string>>;

// The English labels of other libraries' tables that the interface
// translates when it shows them.
void table_texts(Shown& out) {
  const auto add = [&](std::string_view text, std::string_view where) { out[std::string(text)].insert(std::string(where)); };
  for (const auto& c : develop::controls::CONTROLS) add(c.label, "develop control");
  for (const auto& c : develop::controls::INDEXED) add(c.label, "develop control");
  for (std::size_t g = 0; g < develop::presets::kSettingsGroupCount; ++g)
    add(develop::presets::group_label(static_cast<develop::presets::SettingsGroup>(g)), "settings group");
  for (const auto& p : engine::presets::profiles()) {
    add(p.name, "creative profile");
    add(p.group, "creative profile group");
  }
  for (std::string_view g : engine::presets::profile_groups()) add(g, "creative profile group");
  for (const auto& p : engine::presets::builtin()) {
    add(p.name, "built-in preset");
    add(p.group, "built-in preset group");
  }
  for (const auto& p : engine::exports::builtin_presets()) add(p.name, "built-in export preset");
  for (const auto& f : catalog::rules::fields()) {
    add(f.label, "rule field");
    for (const auto& c : f.choices) add(c.label, "rule choice");
    for (const auto& o : catalog::rules::kind_ops(f.kind)) add(o.label, "rule operator");
  }
  for (const auto& g : catalog::rules::groups()) add(g.heading, "rule field group");
  for (catalog::model::ColorLabel l : catalog::model::kColorLabels) add(catalog::model::display_name(l), "colour label");
  for (int day = 6; day <= 12; ++day)  // 6 to 12 May 2024: Monday to Sunday
    add(*catalog::dates::weekday("2024-05-" + std::string(day < 10 ? "0" : "") + std::to_string(day)), "weekday");
  for (int month = 1; month <= 12; ++month) {
    const std::string label = catalog::dates::group_label("2024-" + std::string(month < 10 ? "0" : "") + std::to_string(month));
    add(label.substr(0, label.find(' ')), "month");
  }
  add(catalog::dates::group_label(""), "date group");
  for (const auto& c : menus::UI_COMMANDS) add(c.label, "command");
  for (const auto& m : menubar::MENU_LAYOUT) add(m.title, "menu");
  for (const auto& b : shortcuts::bindables()) add(b.label, "keyboard shortcut");
  for (const auto& f : panels::right::META_FIELDS) add(f.label, "metadata field");
  // What's New translates each line of the change notes.
  for (const auto& line : dialogs::release_note_lines()) add(line.text, "change notes");
  // System Info's row names, as the command lists them.
  OmbrevalisApp app;
  if (auto info = app.run_typed("app.systemInfo", json::Object{{"open", false}}); info && info->is_array())
    for (const json::Value& row : info->as_array())
      if (const json::Value* label = row.find("label"); label && label->is_string()) add(label->as_string(), "system info");
}

// A text with no letter reads the same in every language.
bool has_letter(std::string_view text) {
  std::int32_t i = 0;
  const auto n = static_cast<std::int32_t>(text.size());
  while (i < n) {
    UChar32 c = 0;
    U8_NEXT(text.data(), i, n, c);
    if (c > 0 && u_isalpha(c)) return true;
  }
  return false;
}

// placeholders: every "{}", "{0}", "{:02}", "{date}" or "{seq:3}" of a
// text, sorted (a brace around words, "Shift+{ and Shift+}", is none).
std::multiset<std::string> placeholders(std::string_view text) {
  std::multiset<std::string> out;
  const auto name_char = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  for (std::size_t open = text.find('{'); open != std::string_view::npos; open = text.find('{', open + 1)) {
    std::size_t i = open + 1;
    while (i < text.size() && name_char(text[i])) ++i;
    if (i < text.size() && text[i] == ':')
      while (i < text.size() && text[i] != '}' && text[i] != '{' && text[i] != ' ') ++i;
    if (i < text.size() && text[i] == '}') out.insert(std::string(text.substr(open, i - open + 1)));
  }
  return out;
}

// Every text the window shows through the catalogs: found in the sources,
// in the tables, and any literal of the sources that some catalog knows.
const Shown& shown_texts() {
  static const Shown all = [] {
    const SourceFiles files = read_sources(base::testing::source_dir() / "libs", "ui");
    Shown out = scan_texts(files);
    table_texts(out);
    for (const std::string& literal : literals(files))
      for (Locale l : ALL_LOCALES)
        if (catalog(l).contains(literal)) out[literal].insert("a catalog's text");
    // Texts without a letter, and the languages' own names (the language
    // menu's rows), read the same in every language.
    const auto same_everywhere = [](const std::string& text) {
      return !has_letter(text) || std::any_of(ALL_LOCALES.begin(), ALL_LOCALES.end(),
                                              [&](Locale l) { return own_name(l) == text; });
    };
    for (auto it = out.begin(); it != out.end();) it = same_everywhere(it->first) ? out.erase(it) : std::next(it);
    return out;
  }();
  return all;
}

bool counted(const std::set<std::string>& where) {
  return std::any_of(where.begin(), where.end(), [](const std::string& w) { return w.ends_with(kCounted); });
}

// Entry: one catalog key a shown text needs, with its English model.
struct Entry {
  std::string key, english;
};
// entries: the keys a language needs for a text: the text, and for a
// counted text its forms for the language's plural categories.
std::vector<Entry> entries(Locale l, const std::string& english, const std::set<std::string>& where) {
  std::vector<Entry> out = {{english, english}};
  if (counted(where))
    for (std::string_view category : count_categories(l)) out.push_back({plural_key(category, english), english});
  return out;
}

// problem: why a catalog's entry fails (empty: it does not).
std::string problem(Locale l, const Entry& e) {
  const Catalog& c = catalog(l);
  const auto it = c.find(e.key);
  if (it == c.end()) return "missing";
  if (placeholders(it->second) != placeholders(e.english)) return "placeholders differ: " + json::to_text(it->second);
  return {};
}

void write_missing(const std::string& folder) {
  for (Locale l : ALL_LOCALES) {
    if (l == Locale::En) continue;
    std::ofstream out(folder + "/" + std::string(tag(l)) + ".txt", std::ios::binary);
    for (const auto& [english, where] : shown_texts())
      for (const Entry& e : entries(l, english, where))
        if (!problem(l, e).empty()) out << json::to_text(e.key) << "\n";
  }
}

TEST(Catalogs, ScanFindsTheWindowsTexts) {
  // A guard on the scan itself: texts known to be shown, from the sources
  // and from each kind of table.
  const Shown& texts = shown_texts();
  for (const char* known : {"No imported folders yet", "Search Photos", "Browse Folder…", "Exposure", "Highlights",
                            "Calibration", "All types", "Edited or not", "Export", "Sunday", "February", "Purple"})
    EXPECT_TRUE(texts.contains(known)) << known;
  EXPECT_GT(texts.size(), 1500u);
  // Widget ids and command names are no texts.
  for (const char* id : {"button:quitAnyway", "quitAnyway", "photo.addToLibrary", "field:search"})
    EXPECT_FALSE(texts.contains(id)) << id;
}

TEST(Catalogs, EveryShownTextIsTranslatedWithItsPlaceholders) {
  if (const char* folder = std::getenv("OMBREVALIS_I18N_MISSING"); folder != nullptr && *folder) write_missing(folder);
  for (Locale l : ALL_LOCALES) {
    if (l == Locale::En) continue;
    std::size_t failed = 0;
    std::string list;
    for (const auto& [english, where] : shown_texts())
      for (const Entry& e : entries(l, english, where)) {
        const std::string why = problem(l, e);
        if (why.empty()) continue;
        if (++failed <= 40) list += "\n  " + json::to_text(e.key) + " (" + *where.begin() + "): " + why;
      }
    EXPECT_EQ(failed, 0u) << tag(l) << ".json: " << failed << " texts lack a proper entry" << list
                          << (failed > 40 ? "\n  …" : "");
  }
}

}  // namespace
}  // namespace ui::i18n
