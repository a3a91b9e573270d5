// The nine catalogs against every text the window can show.
//
// The texts are found in the interface's and the program's sources at test
// time (see text_scan.hpp), among the engine's refusals, job labels and
// history labels, and in the tables of other libraries whose English labels
// the interface translates (develop controls, presets, profiles, rule
// fields, export presets, commands). A literal the window shows without the
// lookup fails with its file and line. A catalog must hold each text, with
// the English text's placeholders ("{}", "{0}", "{date}" …) in its
// translation; a text that a language writes the same ("JPEG") is an entry
// equal to its key. Texts without a letter (stars, arrows) and the
// languages' own names ("Deutsch") need no entry.
//
// With OMBREVALIS_I18N_MISSING set to a folder, the test also writes there,
// per language, the keys its catalog lacks or whose placeholders differ:
// "<tag>.txt", one JSON string per line, in byte order; "places.txt", each
// of those keys with where its literal stands; and "untranslated.txt", the
// literals shown without the lookup, by file and line.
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
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <system_error>

#include "base/testing.hpp"
#include "catalog/dates.hpp"
#include "catalog/labels.hpp"
#include "catalog/rule_fields.hpp"
#include "develop/controls.hpp"
#include "develop/groups.hpp"
#include "engine/cmd/command.hpp"
#include "engine/cmd/organize/labels.hpp"
#include "engine/exporting/exports.hpp"
#include "engine/presets/presets.hpp"
#include "engine/presets/profiles.hpp"
#include "engine/session/session.hpp"
#include "engine/session/steps.hpp"
#include "faces/known.hpp"
#include "gpu/vulkan.hpp"
#include "json/json.hpp"
#include "meta/tags.hpp"
#include "ui/app/app.hpp"
#include "ui/app/command_error.hpp"
#include "ui/dialogs/bodies.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/i18n/text_scan.hpp"
#include "ui/menus/menubar.hpp"
#include "ui/menus/menus.hpp"
#include "ui/menus/shortcuts.hpp"
#include "ui/panels/faces/faces.hpp"
#include "ui/panels/notices.hpp"
#include "ui/panels/right/right.hpp"
#include "ui/panels/settings/settings.hpp"
#include "ui/widgets/credits.hpp"
#include "ui/dialogs/merge/texts.hpp"
#include "ui/panels/detail/crop_overlay/crop_overlay.hpp"
#include "ui/widgets/labels.hpp"

namespace ui::i18n {
namespace {

// Shown: each text with where it is shown.
using Shown = std::map<std::string, std::set<std::string>>;

// numbers_as_places: a text with each number ("16.7", "3") as "{}".
std::string numbers_as_places(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) {
      out += text[i++];
      continue;
    }
    while (i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) ||
                               (text[i] == '.' && i + 1 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1])))))
      ++i;
    out += "{}";
  }
  return out;
}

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
  for (std::string_view label : panels::notices::button_labels()) add(label, "notice button");
  // Photo ▸ All Metadata's field names: every tag the listing names.
  for (std::string_view group : {"TIFF", "EXIF", "Interop", "GPS"})
    for (std::uint32_t tag = 0; tag <= 0xFFFF; ++tag)
      if (std::string name = meta::tags::name(group, static_cast<std::uint16_t>(tag)); !name.starts_with("Tag 0x"))
        add(name, "metadata tag");
  // The engine's and its libraries' texts the window shows in its words.
  for (std::string_view text : command_error::known_texts()) add(text, "engine text");
  for (const auto& w : command_error::window_words()) add(w.window, "the window's words for an engine text");
  // What's New translates each line of the change notes.
  for (const auto& line : dialogs::release_note_lines()) add(line.text, "change notes");
  // System Info's row names, as the command lists them, and the words of
  // its values, numbers left as places ("{} ms (logic {} ms; slowest {} ms)");
  // the version, the system, the adapter and the library folder are names.
  OmbrevalisApp app;
  if (auto info = app.run_typed("app.systemInfo", json::Object{{"open", false}}); info && info->is_array())
    for (const json::Value& row : info->as_array()) {
      const json::Value* label = row.find("label");
      const json::Value* value = row.find("value");
      if (!label || !label->is_string()) continue;
      add(label->as_string(), "system info");
      static const std::set<std::string> kNames = {"Version", "System", "GPU", "Library", "Last GPU fallback"};
      if (value && value->is_string() && (!kNames.contains(label->as_string()) || value->as_string() == "none (CPU rendering)"))
        add(numbers_as_places(value->as_string()), "system info value");
    }
  // The texts of the libraries the scan does not read that the window
  // shows: why the GPU is not used, the face models' names and licences,
  // the built-in label sets, a virtual copy's name, the system's reasons.
  add(gpu::vk::kNoCardText, "GPU status");
  for (const auto& m : faces::known::all()) {
    add(m.name, "face model");
    add(m.licence.name, "face model licence");
    add(m.licence.notice, "face model licence notice");
    add(m.provenance, "face model provenance");
  }
  for (std::string_view text : panels::faces::model_texts()) add(text, "face model text");
  for (const auto& set : engine::cmd::manage::builtin_label_sets()) {
    add(set.name, "label set");
    for (const std::string& name : set.names) add(name, "label set name");
  }
  {
    engine::Session s = engine::Session::with_demo();
    const auto first = s.catalog.photos().begin()->first;
    if (auto copied = s.execute("photo.virtualCopy", json::Object{{"ids", json::Array{json::Value(first.value)}}}))
      for (const auto& [id, photo] : s.catalog.photos())
        if (photo->copy_name) add(numbers_as_places(*photo->copy_name), "virtual copy");
  }
  // The system's reasons a file operation gives ("…/a.jpg: No such file or
  // directory"), shown after the file in the language (tr_filled).
  for (int error : {ENOENT, EACCES, EPERM, ENOSPC, EROFS, EEXIST, ENOTDIR, EISDIR, ENOTEMPTY, EXDEV, EIO, ENOMEM,
                    ENAMETOOLONG, ELOOP, EDQUOT, EBUSY, ETXTBSY, EFBIG, EMFILE, ENFILE, ESTALE, EINVAL, ENODEV, ENOTCONN,
                    ETIMEDOUT})
    add(std::generic_category().message(error), "system error");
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

// a_text: a literal that says something in words: not a web address, a
// file name, a template's placeholders or single-letter marks ("N", "H"),
// nor the product's name.
bool a_text(std::string_view text) {
  if (text.find("://") != std::string_view::npos) return false;
  std::string words;
  std::string word;
  int depth = 0;
  const auto end_word = [&] {
    // file names, paths and query parts ("logo.png", "#map=15/") are no words
    const bool named = std::any_of(word.begin(), word.end(), [&](char c) { return c == '.' || c == '/' || c == '=' || c == '#' || c == '?' || c == '&' || c == '_'; }) &&
                       word.find_first_of(".=/#?&_") + 1 < word.size();
    if (!named) words += word + " ";
    word.clear();
  };
  for (char c : text) {
    if (c == '{') ++depth;
    else if (c == '}' && depth > 0) --depth;
    else if (depth > 0) continue;
    else if (c == ' ' || c == '\n') end_word();
    else word += c;
  }
  end_word();
  if (words.find("Kessimbra Veloro") != std::string::npos) words.erase(words.find("Kessimbra Veloro"), 16);
  // Runs of letters; a text of one-letter runs only is a mark.
  std::size_t longest = 0, run = 0;
  std::int32_t i = 0;
  const auto n = static_cast<std::int32_t>(words.size());
  while (i < n) {
    UChar32 c = 0;
    U8_NEXT(words.data(), i, n, c);
    run = c > 0 && u_isalpha(c) ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest > 1;
}

// The window's sources: the interface's and the program's own (whose
// notices and refusals the window shows).
const SourceFiles& window_sources() {
  static const SourceFiles files = [] {
    SourceFiles out = read_sources(base::testing::source_dir() / "libs", "ui");
    SourceFiles app = read_sources(base::testing::source_dir(), "apps/ombrevalis");
    out.insert(out.end(), app.begin(), app.end());
    return out;
  }();
  return files;
}

const ScanResult& window_scan() {
  static const ScanResult found = scan(window_sources());
  return found;
}

const SourceFiles& engine_sources() {
  static const SourceFiles files = read_sources(base::testing::source_dir() / "libs", "engine");
  return files;
}

const ScanResult& engine_scan() {
  static const ScanResult found = scan(engine_sources());
  return found;
}

// The commands the window runs: those its menus and keys list (a menu or
// a shortcut in the engine's table) and those its sources name.
const std::set<std::string>& window_commands() {
  static const std::set<std::string> out = [] {
    std::set<std::string> commands;
    const std::set<std::string> named = literals(window_sources());
    for (const auto& c : engine::cmd::command_specs())
      if (!c.menu.empty() || c.shortcut || named.contains(std::string(c.id))) commands.insert(std::string(c.id));
    return commands;
  }();
  return out;
}

// command_at: the command whose refusal is written at "engine/…/x.cpp:132":
// the first argument of the `bad(…)` (or `invalid_params(…)`) it stands
// in, a literal or a constant of the file or its header; none when the
// source names it otherwise (a function's parameter).
std::optional<std::string> command_at(const std::string& place) {
  const std::size_t colon = place.rfind(':');
  const std::string path = place.substr(0, colon);
  const std::size_t line = std::stoul(place.substr(colon + 1));
  const SourceFiles& files = engine_sources();
  const auto file = [&](const std::string& p) -> const SourceFile* {
    const auto f = std::find_if(files.begin(), files.end(), [&](const SourceFile& x) { return x.path == p; });
    return f == files.end() ? nullptr : &*f;
  };
  const SourceFile* source = file(path);
  if (source == nullptr) return std::nullopt;
  // the text up to the end of the literal's line
  std::size_t end = 0;
  for (std::size_t n = 0; n < line && end != std::string::npos; ++n) end = source->text.find('\n', end + (n > 0));
  const std::string before = source->text.substr(0, end);
  std::size_t call = std::string::npos;
  for (std::string_view name : {"bad(", "invalid_params(", "not_available("})
    if (const std::size_t at = before.rfind(name); at != std::string::npos && (call == std::string::npos || at > call))
      call = at + name.size();
  if (call == std::string::npos) return std::nullopt;
  std::string first = before.substr(call, before.find(',', call) - call);
  for (std::string_view wrap : {"std::string(", "std::string_view("})
    if (first.starts_with(wrap)) first = first.substr(wrap.size(), first.find(')') - wrap.size());
  if (first.size() > 2 && first.front() == '"') return first.substr(1, first.size() - 2);
  for (const std::string& p : {path, path.substr(0, path.rfind('.')) + ".hpp"})
    if (const SourceFile* f = file(p))
      for (std::size_t at = f->text.find(first + " = \""); at != std::string::npos; at = f->text.find(first + " = \"", at + 1))
        if (at > 0 && (f->text[at - 1] == ' '))
          return f->text.substr(at + first.size() + 4, f->text.find('"', at + first.size() + 4) - at - first.size() - 4);
  return std::nullopt;
}

// window_reaches: a refusal written at one of these places is met in the
// window: a refusal of a command the window runs, or of one the source
// does not name.
bool window_reaches(const std::set<std::string>& places) {
  return std::any_of(places.begin(), places.end(), [](const std::string& place) {
    const std::optional<std::string> command = command_at(place);
    return !command || window_commands().contains(*command);
  });
}

// The engine's texts the window shows in its own words: the refusals of
// commands not available now and those of the commands the window runs
// (a parameter the window never gets wrong is the control channel's
// alone), the labels of the jobs it starts, which the activity list shows,
// and the labels of history steps.
Shown engine_texts() {
  Shown out;
  const ScanResult& found = engine_scan();
  for (const auto& [text, where] : found.texts)
    for (const std::string& w : where) {
      if (!a_text(text)) continue;
      for (std::string_view road : {":refuse", ":start", ":commit", ":commit_with_folder", ":merge_undo", ":paste_onto",
                                    ":field_edit"})
        if (w.ends_with(road)) out[text].insert(w);
      for (std::string_view road : {":bad", ":invalid_params", ":not_available"})
        if (w.ends_with(road) && window_reaches(found.written.at(text))) out[text].insert(w);
    }
  // What the window says for those it words itself.
  for (auto it = out.begin(); it != out.end();)
    it = command_error::window_words(it->first) ? out.erase(it) : std::next(it);
  return out;
}

// Every text the window shows through the catalogs: found in the sources,
// in the tables, and any literal of the sources that some catalog knows.
const Shown& shown_texts() {
  static const Shown all = [] {
    const SourceFiles& files = window_sources();
    Shown out = window_scan().texts;
    table_texts(out);
    for (auto& [text, where] : engine_texts()) out[text].insert(where.begin(), where.end());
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

std::string written_at(const std::string& text, const std::set<std::string>& where);

// write_missing: per language, the keys its catalog lacks ("<tag>.txt");
// "places.txt", each of those keys with where its literal stands; and
// "untranslated.txt", each literal shown without the lookup with where it
// stands ("ui/dialogs/export.cpp:338 (…): \"HDR output\"").
void write_missing(const std::string& folder) {
  std::set<std::string> places;
  {
    std::ofstream out(folder + "/untranslated.txt", std::ios::binary);
    std::set<std::string> lines;
    for (const auto& [text, where] : window_scan().untranslated)
      if (a_text(text))
        for (const std::string& w : where) lines.insert(w + ": " + json::to_text(text));
    for (const std::string& line : lines) out << line << "\n";
  }
  for (Locale l : ALL_LOCALES) {
    if (l == Locale::En) continue;
    std::ofstream out(folder + "/" + std::string(tag(l)) + ".txt", std::ios::binary);
    for (const auto& [english, where] : shown_texts())
      for (const Entry& e : entries(l, english, where))
        if (!problem(l, e).empty()) {
          out << json::to_text(e.key) << "\n";
          places.insert(json::to_text(e.key) + "\t" + written_at(english, where));
        }
  }
  std::ofstream out(folder + "/places.txt", std::ios::binary);
  for (const std::string& line : places) out << line << "\n";
}

// written_at: where a text's literal stands, or how it is shown.
std::string written_at(const std::string& text, const std::set<std::string>& where) {
  const auto& written = window_scan().written;
  if (auto it = written.find(text); it != written.end() && !it->second.empty()) return *it->second.begin();
  return *where.begin();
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
        if (++failed <= 40) list += "\n  " + json::to_text(e.key) + " (" + written_at(english, where) + "): " + why;
      }
    EXPECT_EQ(failed, 0u) << tag(l) << ".json: " << failed << " texts lack a proper entry" << list
                          << (failed > 40 ? "\n  …" : "");
  }
}

// wording_templates: the English templates the engine's sources write
// whole as a `Wording{"…" "…", {…}}` (or `Wording w{…}`), a warning or a
// question of the library's that the window shows in its language, each
// with the file it stands in. (Templates joined from pieces at run time
// are walked by the library-problem tests, which call what makes them.)
std::map<std::string, std::string> wording_templates() {
  std::map<std::string, std::string> out;
  for (const SourceFile& f : engine_sources()) {
    const std::string& t = f.text;
    for (std::size_t at = t.find("Wording"); at != std::string::npos; at = t.find("Wording", at + 7)) {
      if (at > 0 && (std::isalnum(static_cast<unsigned char>(t[at - 1])) || t[at - 1] == '_')) continue;
      std::size_t i = at + 7;
      while (i < t.size() && (std::isalnum(static_cast<unsigned char>(t[i])) || t[i] == '_' || t[i] == ' ')) ++i;
      if (i >= t.size() || t[i] != '{') continue;
      ++i;
      std::string text;
      bool literal = false;
      for (;;) {
        while (i < t.size() && std::isspace(static_cast<unsigned char>(t[i]))) ++i;
        if (i >= t.size() || t[i] != '"') break;
        literal = true;
        for (++i; i < t.size() && t[i] != '"'; ++i) {
          if (t[i] == '\\' && i + 1 < t.size()) {
            ++i;
            text += t[i] == 'n' ? '\n' : t[i];
          } else {
            text += t[i];
          }
        }
        ++i;
      }
      if (literal && i < t.size() && t[i] == ',') out.emplace(text, f.path);
    }
  }
  return out;
}

TEST(Catalogs, EveryWordingOfTheEngineIsInEveryCatalog) {
  const auto templates = wording_templates();
  EXPECT_GT(templates.size(), 15u);
  EXPECT_TRUE(templates.contains("{}: the library is no longer there (moved, renamed or on a disconnected drive)"));
  for (Locale l : ALL_LOCALES) {
    if (l == Locale::En) continue;
    for (const auto& [english, where] : templates)
      EXPECT_EQ(problem(l, Entry{english, english}), "") << tag(l) << ": " << where << ": " << english;
  }
}

TEST(Catalogs, EveryUndoStepIsNamedInTheUsersLanguage) {
  // Edit ▸ Undo and the History panel name each step the program makes in
  // the user's language: every step name the sources write as it is, and
  // every step named with what it acted on, in each of its forms. A name
  // a language writes as English does is left as it is.
  OmbrevalisApp app;
  app.session = engine::Session::with_demo();
  ASSERT_FALSE(app.session.catalog.photos().empty());
  json::Object one{{"ids", json::Value(json::Array{json::Value(app.session.catalog.photos().begin()->first.value)})}};
  ASSERT_TRUE(app.session.execute("library.select", json::Value(std::move(one))));
  ASSERT_TRUE(app.run_typed("photo.rate", json::parse(R"({"rating":2})").value()));
  // A step named by the function that makes it for several commands: Flip.
  ASSERT_TRUE(app.run_typed("photo.flipHorizontal", json::Value::object()));
  set_language(Locale::De);
  EXPECT_EQ(menus::undo_label(app, true), "Rückgängig: Spiegeln");
  set_language(Locale::En);
  EXPECT_EQ(menus::undo_label(app, true), "Undo Flip");
  std::string builtin_preset;
  for (const auto& p : app.session.presets)
    if (p.builtin && catalog(Locale::De).contains(p.name)) builtin_preset = p.name;
  ASSERT_FALSE(builtin_preset.empty());

  // Each name, with the English text its translation is looked up by and
  // the name a user gave it, which stays as typed.
  struct Step {
    std::string name, key, kept;
  };
  std::vector<Step> steps;
  std::set<std::string> written;
  for (const ScanResult* found : {&engine_scan(), &window_scan()})
    for (const auto& [text, where] : found->texts)
      for (std::string_view road : {":commit", ":commit_with_folder", ":merge_undo", ":paste_onto", ":field_edit"})
        if (a_text(text) &&
            std::any_of(where.begin(), where.end(), [&](const std::string& w) { return w.ends_with(road); }))
          written.insert(text);
  for (const std::string& text : written)
    if (!engine::steps::match(text)) steps.push_back({text, text, ""});
  using engine::steps::Slot;
  for (const engine::steps::StepForm* form : engine::steps::forms()) {
    const auto add = [&](std::string name, std::string kept) {
      steps.push_back({std::move(name), std::string(form->other), std::move(kept)});
    };
    switch (form->slot) {
      case Slot::count:
        for (std::uint64_t n : {1u, 2u, 5u, 21u}) add(engine::steps::step_name(*form, {n, std::uint64_t{3}}), "");
        break;
      case Slot::name: add(engine::steps::step_name(*form, {std::string_view("Trips 2026")}), "Trips 2026"); break;
      case Slot::labelSet:
        add(engine::steps::step_name(*form, {std::string_view("Review")}), "");
        add(engine::steps::step_name(*form, {std::string_view("My Colours")}), "My Colours");
        break;
      case Slot::preset: add(engine::steps::step_name(*form, {std::string_view(builtin_preset)}), ""); break;
      case Slot::word: add(engine::steps::step_name(*form, {std::string_view("Exposure")}), ""); break;
      case Slot::channel:
        for (std::string_view channel : {"red", "parametric", "master"}) add(engine::steps::step_name(*form, {channel}), "");
        break;
      case Slot::step:
        add(engine::steps::step_name(*form, {std::string_view("Rename Version")}), "");
        add(engine::steps::step_name(
                *form, {engine::steps::step_name(engine::steps::kQuickDevelop, {std::string_view("Exposure")})}),
            "");
        break;
    }
  }
  ASSERT_GT(steps.size(), 80u);
  // A guard on the walk itself: a step of each kind is among them.
  for (std::string_view name : {"Label Set: Review", "Create Virtual Copy", "Add 5 Photos", "Edit Info"})
    EXPECT_TRUE(std::any_of(steps.begin(), steps.end(), [&](const Step& x) { return x.name == name; })) << name;

  for (Locale l : ALL_LOCALES) {
    set_language(l);
    const std::string undo(tr("Undo {}"));
    const std::string before = undo.substr(0, undo.find("{}")), after = undo.substr(undo.find("{}") + 2);
    std::size_t failed = 0;
    for (const Step& s : steps) {
      app.session.undo.back().label = s.name;
      const std::string shown = history_label(s.name, app.session.presets);
      const std::string menu = menus::undo_label(app, true);
      const auto it = catalog(l).find(s.key);
      const bool same = l == Locale::En || (it != catalog(l).end() && it->second == s.key);
      std::string why;
      if (same && l == Locale::En && shown != s.name) why = "changed in English";
      else if (!same && shown == s.name) why = "shown in English";
      else if (!s.kept.empty() && shown.find(s.kept) == std::string::npos) why = "the user's name not as typed";
      else if (menu != before + shown + after) why = "Undo says " + json::to_text(menu);
      if (!why.empty() && ++failed <= 20)
        ADD_FAILURE() << tag(l) << ": " << json::to_text(s.name) << " → " << json::to_text(shown) << ": " << why;
    }
    EXPECT_EQ(failed, 0u) << tag(l);
  }
  set_language(Locale::En);
}

TEST(Catalogs, NoTextIsShownWithoutTheLookup) {
  // A literal handed to a label, a button, a tooltip, a painted text or an
  // info toast as it is, or a piece of a sentence built with `+`, shows in
  // English in every language.
  std::set<std::string> lines;  // by file and line
  for (const auto& [text, where] : window_scan().untranslated) {
    if (!a_text(text) || std::any_of(ALL_LOCALES.begin(), ALL_LOCALES.end(), [&](Locale l) { return own_name(l) == text; }))
      continue;
    for (const std::string& w : where) lines.insert(w + ": " + json::to_text(text));
  }
  const std::size_t failed = lines.size();
  std::string list;
  for (const std::string& line : lines)
    if (list.size() < 12000) list += "\n  " + line;
  EXPECT_EQ(failed, 0u) << failed << " literals are shown in English in every language; pass each through "
                        << "i18n::tr (a sentence with parts: i18n::fill of a translated template) and give it an "
                        << "entry in each catalog:" << list << (list.size() >= 12000 ? "\n  …" : "");
}

TEST(Catalogs, NoTextIsChosenByTheLanguageInTheCode) {
  // A table of the languages' texts in the code, or a function choosing a
  // text by the language, is out of the catalogs' reach: no completeness
  // check sees it and it has no plural forms. The language machinery itself
  // (ui/i18n) names the languages by right.
  std::set<std::string> found;
  for (const ScanResult* scanned : {&window_scan(), &engine_scan()})
    for (const std::string& at : scanned->by_language)
      if (!at.starts_with("ui/i18n/")) found.insert(at);
  std::string list;
  for (const std::string& at : found) list += "\n  " + at;
  EXPECT_TRUE(list.empty()) << "these places choose a text by the language; give each text an entry in every "
                            << "catalog (a counted one with its plural forms) and look it up:" << list;
}

TEST(Catalogs, HintsUseThisPlatformsKeyNames) {
  // Shortcuts inside texts are filled in as this platform writes them
  // ("Ctrl+Shift+I", "Alt+1"): no text, nor any translation of one, names
  // the Mac's keys.
  const auto mac = [](std::string_view s) {
    for (std::string_view word : {"\u2318", "\u2325", "\u21E7", "Cmd+", "Cmd/"})
      if (s.find(word) != std::string_view::npos) return true;
    return false;
  };
  std::string list;
  for (const auto& [english, where] : shown_texts()) {
    if (mac(english)) list += "\n  " + json::to_text(english) + " (" + written_at(english, where) + ")";
    for (Locale l : ALL_LOCALES)
      if (l != Locale::En && mac(tr(l, english)))
        list += "\n  " + std::string(tag(l)) + ": " + json::to_text(std::string(tr(l, english)));
  }
  EXPECT_TRUE(list.empty()) << "Mac key names in texts:" << list;
}

TEST(Catalogs, RefusalsTheWindowShowsNameNoCommandNorParameter) {
  // A reason the engine gives with advice for a control-channel client
  // ("… has no folder: give `dir`", "nothing copied (photo.copyMetadata)")
  // is shown in the window's own words, in every language.
  const auto names_the_channel = [](std::string_view text) {
    if (text.find('`') != std::string_view::npos) return true;
    return std::any_of(engine::cmd::command_specs().begin(), engine::cmd::command_specs().end(),
                       [&](const engine::cmd::CommandSpec& c) { return text.find(c.id) != std::string_view::npos; });
  };
  std::string list;
  const ScanResult& found = engine_scan();
  for (const auto& [text, where] : found.texts) {
    const bool refusal = std::any_of(where.begin(), where.end(), [](const std::string& w) {
      return w.ends_with(":bad") || w.ends_with(":invalid_params") || w.ends_with(":not_available") || w.ends_with(":refuse");
    });
    if (refusal && a_text(text) && names_the_channel(text) && window_reaches(found.written.at(text)) &&
        !command_error::window_words(text))
      list += "\n  " + json::to_text(text) + " (" + *found.written.at(text).begin() + ")";
  }
  for (const auto& w : command_error::window_words()) {
    if (names_the_channel(w.window)) list += "\n  the window's words " + json::to_text(std::string(w.window));
    for (Locale l : ALL_LOCALES)
      if (names_the_channel(tr(l, w.window))) list += "\n  " + std::string(tag(l)) + ": " + json::to_text(std::string(tr(l, w.window)));
  }
  EXPECT_TRUE(list.empty()) << "refusals the window shows that name a command or a parameter (give each its words in "
                            << "command_error::window_words):" << list;
}

// cjk: a character of Chinese or Japanese text (ideographs, kana, their
// punctuation and full-width forms).
bool cjk(UChar32 c) {
  return (c >= 0x3000 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
         (c >= 0xFF00 && c <= 0xFFEF);
}

// latin_space_at: the text has a Latin space between CJK text and the
// placeholder taking bytes [from, to).
bool latin_space_at(std::string_view text, std::size_t from, std::size_t to) {
  const auto n = static_cast<std::int32_t>(text.size());
  if (from >= 2 && text[from - 1] == ' ') {
    std::int32_t i = static_cast<std::int32_t>(from - 1);
    UChar32 c = 0;
    U8_PREV(text.data(), 0, i, c);
    if (cjk(c)) return true;
  }
  if (to + 1 < text.size() && text[to] == ' ') {
    std::int32_t i = static_cast<std::int32_t>(to + 1);
    UChar32 c = 0;
    U8_NEXT(text.data(), i, n, c);
    if (cjk(c)) return true;
  }
  return false;
}

TEST(Catalogs, EachCountedFormIsWholeForEveryNumberItCovers) {
  // Every counted text of every catalog, at counts that reach each plural
  // category: the form of the count's category is there, with the English
  // text's placeholders, and a form that also covers other numbers than 1
  // (Russian and Ukrainian `one` is 1, 21, 31, 101 …) holds no word that
  // speaks of exactly one thing.
  constexpr std::uint64_t kCounts[] = {0, 1, 2, 3, 5, 11, 21, 22, 25, 101, 111};
  const std::map<Locale, std::vector<std::string_view>> kSingularOnly = {
      {Locale::Ru, {"Его ", "Оно ", "это фото", "один ", "одна ", "одно "}},
      {Locale::Uk, {"Його ", "Воно ", "це фото", "один ", "одна ", "одне "}},
  };
  std::string list;
  for (Locale l : ALL_LOCALES) {
    if (l == Locale::En) continue;
    const Catalog& c = catalog(l);
    std::set<std::string> counted_texts;
    for (const auto& [key, value] : c)
      if (key.starts_with("plural ")) counted_texts.insert(key.substr(key.find('|') + 1));
    for (const std::string& english : counted_texts) {
      for (const std::uint64_t n : kCounts) {
        const std::string_view category = plural_category(l, n);
        const std::string key = category == "other" ? english : plural_key(category, english);
        const auto it = c.find(key);
        const std::string at = "\n  " + std::string(tag(l)) + " " + std::to_string(n) + " (" + std::string(category) +
                               ") " + json::to_text(english);
        if (it == c.end() || it->second.empty()) {
          list += at + ": no form";
          continue;
        }
        if (placeholders(it->second) != placeholders(english)) list += at + ": placeholders differ: " + json::to_text(it->second);
        const bool covers_others = std::any_of(std::begin(kCounts), std::end(kCounts), [&](std::uint64_t m) {
          return m != 1 && plural_category(l, m) == category;
        });
        if (const auto words = kSingularOnly.find(l); words != kSingularOnly.end() && covers_others)
          for (std::string_view w : words->second)
            if (it->second.find(w) != std::string::npos) list += at + ": \"" + std::string(w) + "\" in " + json::to_text(it->second);
      }
    }
  }
  EXPECT_TRUE(list.empty()) << "counted forms that are missing or wrong for a number they cover:" << list;
}

TEST(Catalogs, EachLanguageWritesItsPunctuationAlike) {
  std::string list;
  // letters_dropped: what a text is without its letters (its marks, spaces
  // and placeholders).
  const auto letters_dropped = [](std::string_view text) {
    std::string out;
    std::int32_t i = 0;
    const auto n = static_cast<std::int32_t>(text.size());
    while (i < n) {
      const std::int32_t start = i;
      UChar32 c = 0;
      U8_NEXT(text.data(), i, n, c);
      if (c < 0 || !u_isalpha(c)) out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
    return out;
  };
  // A count and then a reason ("…: 1: catalog storage: No space left") are
  // not strung together with colons, as the English never is.
  const std::regex colons("(:|\uFF1A) *\\{[^}]*\\} *(:|\uFF1A) *\\{");
  for (Locale l : ALL_LOCALES) {
    if (l == Locale::En) continue;
    const Catalog& c = catalog(l);
    // Undo and Redo name their step alike ("撤销：{}" beside "重做：{}").
    const auto undo = c.find("Undo {}"), redo = c.find("Redo {}");
    if (undo != c.end() && redo != c.end() && letters_dropped(undo->second) != letters_dropped(redo->second))
      list += "\n  " + std::string(tag(l)) + ": " + json::to_text(undo->second) + " beside " + json::to_text(redo->second);
    for (const auto& [key, text] : c) {
      const std::string english = key.starts_with("plural ") ? key.substr(key.find('|') + 1) : key;
      if (std::regex_search(text, colons) && !std::regex_search(english, colons))
        list += "\n  " + std::string(tag(l)) + ": " + json::to_text(text);
      // Japanese writes a count beside its counter ("2枚"), without the
      // Latin spaces around it.
      if (l == Locale::Ja)
        for (std::string_view counter : {" \u679A", " \u4EF6", " \u500B"})
          if (text.find(std::string("{}") + std::string(counter)) != std::string::npos)
            list += "\n  ja: " + json::to_text(text);
    }
  }
  EXPECT_TRUE(list.empty()) << list;
  // A list of names in a sentence is set apart with the language's mark.
  EXPECT_EQ(joined(Locale::Ja, {"A", "B", "C"}), "A\u3001B\u3001C");
  EXPECT_EQ(joined(Locale::ZhHant, {"A", "B"}), "A\u3001B");
  EXPECT_EQ(joined(Locale::De, {"A", "B"}), "A, B");
}

TEST(Catalogs, ChineseAndJapaneseSetNamesApartWithoutLatinSpaces) {
  // A name someone gave (an album, a person) filled into a Chinese or
  // Japanese text stands in the language's quotation marks (“旅行” in
  // Simplified Chinese, 「旅行」 in Traditional Chinese and Japanese), never
  // between Latin spaces beside the words ("添加到 旅行", "旅行 に似た");
  // counts keep their spaces ("3 张照片").
  const struct {
    std::string_view english, placeholder;
    std::size_t nth;  // which of the placeholders it is
  } names[] = {
      {"Added {count} photos to {album}", "{album}", 0},
      {"Removed {count} photos from {album}", "{album}", 0},
      {"Face recognition is off. Turn it on to find more photos of {}.", "{}", 0},
      {"Face recognition needs a model, in Settings, to find more photos of {}.", "{}", 0},
      {"Faces that look like {}. Click one to confirm it, or \u00D7 to hide it.", "{}", 0},
      {"Looks like {} (similarity {}). Click to confirm.", "{}", 0},
      {"Name this face {}", "{}", 0},
      {"No other faces look like {} yet. Faces appear here as your photos are scanned.", "{}", 0},
  };
  std::string list;
  const struct {
    Locale locale;
    std::string_view open, close;
  } languages[] = {{Locale::ZhHans, "\u201C", "\u201D"},
                   {Locale::ZhHant, "\u300C", "\u300D"},
                   {Locale::Ja, "\u300C", "\u300D"}};
  for (const auto& [l, open, close] : languages) {
    for (const auto& n : names) {
      const std::optional<std::string_view> shown = catalog(l).contains(n.english)
                                                        ? std::optional(std::string_view(catalog(l).at(std::string(n.english))))
                                                        : std::nullopt;
      if (!shown) {
        list += "\n  " + std::string(tag(l)) + ": no entry for " + json::to_text(std::string(n.english));
        continue;
      }
      std::size_t at = shown->find(n.placeholder);
      for (std::size_t k = 0; k < n.nth && at != std::string_view::npos; ++k) at = shown->find(n.placeholder, at + 1);
      const std::size_t end = at == std::string_view::npos ? at : at + n.placeholder.size();
      if (at == std::string_view::npos || latin_space_at(*shown, at, end) || !shown->substr(0, at).ends_with(open) ||
          !shown->substr(end).starts_with(close))
        list += "\n  " + std::string(tag(l)) + ": " + json::to_text(std::string(*shown));
    }
    // Every named placeholder a name fills in, wherever it stands.
    for (const auto& [english, shown] : catalog(l)) {
      for (std::string_view name : {"{album}", "{source}", "{name}", "{person}", "{keyword}", "{preset}"})
        for (std::size_t at = shown.find(name); at != std::string::npos; at = shown.find(name, at + 1))
          if (latin_space_at(shown, at, at + name.size()))
            list += "\n  " + std::string(tag(l)) + ": " + json::to_text(shown);
    }
  }
  EXPECT_TRUE(list.empty()) << "names not in the language's quotation marks, or between Latin spaces beside Chinese or "
                                "Japanese words:"
                             << list;
}

// Planted: code written back the way the window once showed a text in
// English, added to one of the real files; `text` is the literal to report.
struct Planted {
  const char* file;
  const char* code;
  const char* text;
};
constexpr Planted kPlanted[] = {
    // the export dialog's rows and notes, shown as written
    {"ui/dialogs/export.cpp", R"x(void planted(gui::Ui& ui, bool& hdr) { check(ui, "check:exportHdr", hdr, "HDR output"); })x",
     "HDR output"},
    {"ui/dialogs/export.cpp",
     R"x(void planted_dng(gui::Ui& ui, DrawFrame& frame) { note(ui, "Raw photos as DNG, with the edits embedded. Size, color and output options don't apply.", frame.tokens.text_muted); })x",
     "Raw photos as DNG, with the edits embedded. Size, color and output options don't apply."},
    {"ui/dialogs/export.cpp",
     R"x(void planted_original(gui::Ui& ui, gui::Color32 c) { note(ui, "The original files, unchanged, each with an XMP sidecar holding its edits.", c); })x",
     "The original files, unchanged, each with an XMP sidecar holding its edits."},
    {"ui/dialogs/export.cpp", R"x(void planted_tiff(gui::Ui& ui, gui::Color32 c) { note(ui, "HDR TIFF needs 32-bit float.", c); })x",
     "HDR TIFF needs 32-bit float."},
    {"ui/dialogs/export.cpp",
     R"x(void planted_png(gui::Ui& ui, gui::Color32 c) { gui::on_hover_text(note(ui, "Color space: Rec. 2020 PQ, 16-bit (HDR PNG)", c), tip); })x",
     "Color space: Rec. 2020 PQ, 16-bit (HDR PNG)"},
    // the interface's own refusals, a new one without its entries
    {"ui/menus/files.cpp", R"x(Result planted(OmbrevalisApp& app) { return fail("nothing imported yet — use Import…"); })x",
     "nothing imported yet — use Import…"},
    {"ui/menus/files.cpp", R"x(Result planted_scene(OmbrevalisApp& app) { if (!path) return fail("this photo has no sidecar (demo scene)"); return {}; })x",
     "this photo has no sidecar (demo scene)"},
    {"ui/menus/run.cpp", R"x(Result planted_card(OmbrevalisApp& app) { return fail("no card reader found"); })x", "no card reader found"},
    // the contact sheet
    {"ui/dialogs/contact_sheet.cpp",
     R"x(void planted(gui::Ui& ui, std::uint64_t n, std::uint64_t p) { gui::widgets::label(ui, std::to_string(n) + " selected photos · " + std::to_string(p) + " pages"); })x",
     " selected photos · "},
    {"ui/dialogs/contact_sheet.cpp", R"x(void planted_orientation(gui::Ui& ui, bool& on) { gui::widgets::checkbox(ui, on, "Landscape"); })x",
     "Landscape"},
    {"ui/dialogs/contact_sheet.cpp", R"x(void planted_captions(gui::Ui& ui, bool& on) { gui::widgets::checkbox(ui, on, "Filename captions"); })x",
     "Filename captions"},
    {"ui/dialogs/contact_sheet.cpp",
     R"x(void planted_print(gui::Ui& ui, DrawFrame& frame) { note(ui, "150 dpi · sRGB · current edits · fit without cropping", frame.tokens.text); })x",
     "150 dpi · sRGB · current edits · fit without cropping"},
    {"ui/dialogs/contact_sheet.cpp",
     R"x(void planted_pdf(gui::Ui& ui, DrawFrame& frame) { note(ui, "Choose a PDF destination after confirming. Print the PDF from your viewer.", frame.tokens.text); })x",
     "Choose a PDF destination after confirming. Print the PDF from your viewer."},
    {"ui/dialogs/contact_sheet.cpp",
     R"x(void planted_paper(gui::Ui& row, std::size_t& chosen, const std::string& paper) { const std::vector<std::string> entries{paper, "A4", "Letter"}; gui::combo_box(row, gui::Id("contactSheetPaper"), chosen, entries, 140); })x",
     "Letter"},
    // the grid, the loupe, the soft proof and People
    {"ui/panels/grid/cell.cpp",
     R"x(void planted(gui::Response r, bool collapsed) { gui::on_hover_text(r, collapsed ? "Stack — click to expand (S)" : "Stack — click to collapse (S)"); })x",
     "Stack — click to expand (S)"},
    {"ui/panels/grid/header.cpp", R"x(void planted(gui::Ui& row, int n) { row.button("Add " + std::to_string(n) + " to My Photos"); })x",
     " to My Photos"},
    {"ui/panels/edit/soft_proof.cpp",
     R"x(void planted(gui::Ui& ui) { for (const auto& [key, text] : {std::pair{"saturation", "Saturation intent"}, std::pair{"absolute", "Absolute colorimetric"}}) widgets::text_button(ui, key, text, false); })x",
     "Absolute colorimetric"},
    {"ui/panels/detail/loupe.cpp",
     R"x(void planted(gui::Painter& p, gui::Rect a, gui::Rect b) { for (const auto& [label, half] : {std::tuple{"Earlier", a}, {"Later", b}}) p.text(half.min, gui::Align2::left_center(), std::string(i18n::tr(label)), font, colour); })x",
     "Later"},
    {"ui/panels/faces/person.cpp",
     R"x(void planted(gui::Ui& row, std::size_t total) { gui::widgets::label(row, total == 1 ? std::string("1 face") : std::to_string(total) + " faces", m); })x",
     "1 face"},
    {"ui/panels/settings/import_tab.cpp",
     R"x(void planted(OmbrevalisApp& app, gui::Ui& ui, std::string& text) { text_field::TextField f("field:planted", text); f.hint_text = "© 2026 Your Name"; f.show(ui); })x",
     "© 2026 Your Name"},
    // toasts of the frame
    {"ui/app/frame.cpp", R"x(void OmbrevalisApp::planted(gui::Context& ctx) { toast_for(&ctx, "Library saved", 1.4); })x", "Library saved"},
    {"ui/app/frame.cpp",
     R"x(void OmbrevalisApp::planted_reload(gui::Context& ctx) { toast_for(&ctx, "Updated the edits saved in the external editor", 1.4); })x",
     "Updated the edits saved in the external editor"},
    {"ui/app/frame.cpp",
     R"x(void OmbrevalisApp::planted_names(gui::Context& ctx, int n) { toast_for(&ctx, "Skipped files whose names are not valid UTF-8: " + std::to_string(n), 1.4); })x",
     "Skipped files whose names are not valid UTF-8: "},
    // Settings ▸ Performance's adapter line, and a "(s)" plural
    {"ui/panels/settings/performance.cpp",
     R"x(std::string planted_line(const std::string& adapter) { return "GPU: " + adapter; } void planted(gui::Ui& ui) { gui::widgets::label(ui, planted_line(name)); })x",
     "GPU: "},
    {"ui/panels/settings/performance.cpp",
     R"x(void planted_plural(gui::Ui& ui, int n) { gui::widgets::label(ui, std::to_string(n) + " preview(s) built"); })x",
     " preview(s) built"},
    // the program's start-up notices, its notice titles and the
    // library-problem window's reason
    {"apps/ombrevalis/prefs.cpp",
     R"x(void planted(SettingsRead& r, const std::string& shown, int e) { r.notice = "The app settings (" + shown + ") couldn't be read: " + os_text(e); })x",
     "The app settings ("},
    {"apps/ombrevalis/window_gpu.cpp",
     R"x(void planted(Choice& c) { c.notice = "The window could not start with its renderer last time."; })x",
     "The window could not start with its renderer last time."},
    {"apps/ombrevalis/shell_app.cpp",
     R"x(void planted(const StartPlan& plan) { const auto notice = [&](std::string text, std::string_view title) { notices_.push_back(ui::Notice{std::move(text), ui::state::ToastKind::warning, std::string(title)}); }; notice(*plan.window_notice, "Renderer switched"); })x",
     "Renderer switched"},
    {"apps/ombrevalis/shell_app.cpp",
     R"x(void planted_problem() { problem = LibraryProblem::make("", "There is no folder to keep the library in."); })x",
     "There is no folder to keep the library in."},
    // a text built in English from a template and drawn as given (a
    // picker's first row among the library's values)
    {"ui/panels/filterbar/filterbar.cpp",
     R"x(void planted(std::vector<PickerOption>& out, const std::string& lower) { out.push_back({i18n::fill("Any {}", {lower}), json::Value(), false}); })x",
     "Any {}"},
    // a history label handed to the engine
    {"ui/panels/detail/mask_overlay.cpp", R"x(void planted(json::Value& args) { args["label"] = json::Value("Edit Brush Mask"); })x",
     "Edit Brush Mask"},
};

TEST(Catalogs, TheScanFailsOnEachTextWrittenBackAsALiteral) {
  // Each planted text, in the files as they are otherwise, is reported:
  // shown without the lookup, or a text the catalogs lack.
  SourceFiles files = window_sources();
  for (const Planted& p : kPlanted) {
    const auto f = std::find_if(files.begin(), files.end(), [&](const SourceFile& x) { return x.path == p.file; });
    ASSERT_NE(f, files.end()) << p.file;
    f->text += "\n";
    f->text += p.code;
    f->text += "\n";
  }
  const ScanResult found = scan(files);
  for (const Planted& p : kPlanted) {
    const auto shown = found.untranslated.find(p.text);
    const bool untranslated = shown != found.untranslated.end() &&
                              std::any_of(shown->second.begin(), shown->second.end(),
                                          [&](const std::string& w) { return w.starts_with(std::string(p.file) + ":"); });
    const auto text = found.texts.find(p.text);
    const bool lacking = text != found.texts.end() &&
                         std::any_of(ALL_LOCALES.begin(), ALL_LOCALES.end(),
                                     [&](Locale l) { return l != Locale::En && !catalog(l).contains(p.text); });
    EXPECT_TRUE(untranslated || lacking) << p.file << ": " << json::to_text(std::string(p.text)) << " passes the scan";
  }
}

// ---- Fractional numbers the window shows

// A source file with its comments blanked and its string literals' insides
// blanked (same length, so places match), and the literals themselves.
struct Stripped {
  std::string code;
  std::vector<std::pair<std::size_t, std::string>> literals;  // where each starts, its raw inside
};

Stripped stripped(std::string_view text) {
  Stripped out{std::string(text), {}};
  std::string& c = out.code;
  for (std::size_t i = 0; i < text.size();) {
    if (text.compare(i, 2, "//") == 0) {
      while (i < text.size() && text[i] != '\n') c[i++] = ' ';
    } else if (text.compare(i, 2, "/*") == 0) {
      const std::size_t close = text.find("*/", i + 2);
      const std::size_t e = close == std::string_view::npos ? text.size() : close + 2;
      for (; i < e; ++i)
        if (c[i] != '\n') c[i] = ' ';
    } else if (text[i] == 'R' && i + 1 < text.size() && text[i + 1] == '"' &&
               (i == 0 || !(std::isalnum(static_cast<unsigned char>(text[i - 1])) || text[i - 1] == '_'))) {
      const std::size_t open = text.find('(', i + 2);
      if (open == std::string_view::npos) break;
      const std::string close = ")" + std::string(text.substr(i + 2, open - i - 2)) + "\"";
      const std::size_t e = text.find(close, open);
      const std::size_t end = e == std::string_view::npos ? text.size() : e;
      out.literals.emplace_back(i, std::string(text.substr(open + 1, end - open - 1)));
      for (std::size_t k = open + 1; k < end; ++k)
        if (c[k] != '\n') c[k] = ' ';
      i = std::min(text.size(), end + close.size());
    } else if (text[i] == '"' || (text[i] == '\'' && !(i > 0 && std::isxdigit(static_cast<unsigned char>(text[i - 1]))))) {
      // (a quote after a digit separates digits: 1'000'000)
      const char q = text[i];
      std::size_t k = i + 1;
      while (k < text.size() && text[k] != q && text[k] != '\n') k += text[k] == '\\' ? 2 : 1;
      k = std::min(k, text.size());
      if (q == '"') out.literals.emplace_back(i, std::string(text.substr(i + 1, k - i - 1)));
      for (std::size_t m = i + 1; m < k; ++m) c[m] = ' ';
      i = k + 1;
    } else {
      ++i;
    }
  }
  return out;
}

bool word_char(char ch) { return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_'; }

// A function a file defines at its outer level (no namespace is indented
// in this code base): its name and the place of its text, head and body.
struct Definition {
  std::string name;
  std::size_t begin = 0, end = 0;
};

// closing: the place after the bracket matching the one at `open`.
std::size_t closing(std::string_view code, std::size_t open, char o, char c) {
  int depth = 0;
  for (std::size_t i = open; i < code.size(); ++i) {
    if (code[i] == o) ++depth;
    else if (code[i] == c && --depth == 0) return i + 1;
  }
  return code.size();
}

std::vector<Definition> definitions(std::string_view code) {
  std::vector<Definition> out;
  for (std::size_t at = 0; at < code.size();) {
    std::size_t eol = code.find('\n', at);
    if (eol == std::string_view::npos) eol = code.size();
    const std::string_view line = code.substr(at, eol - at);
    const std::size_t paren = line.find('(');
    const bool head = !line.empty() && (std::isalpha(static_cast<unsigned char>(line[0])) || line[0] == '_') &&
                      paren != std::string_view::npos && !line.starts_with("namespace") &&
                      !line.starts_with("using ") && !line.starts_with("static_assert");
    if (head) {
      std::size_t e = paren;
      while (e > 0 && line[e - 1] == ' ') --e;
      std::size_t b = e;
      while (b > 0 && word_char(line[b - 1])) --b;
      const std::size_t after = closing(code, at + paren, '(', ')');
      const std::size_t brace = code.find_first_of("{;=", after);
      if (b < e && brace != std::string_view::npos && code[brace] == '{') {
        const std::size_t end = closing(code, brace, '{', '}');
        out.push_back({std::string(line.substr(b, e - b)), at, end});
        at = end;
        continue;
      }
    }
    at = eol + 1;
  }
  return out;
}

// printf_fraction: a printf conversion with digits after the point in the
// text ("%.1f", "%+.2f", "%.*f", "%g"; not "%.0f", nor "%%").
bool printf_fraction(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 1 < s.size() && s[i + 1] == '%') {
      ++i;
      continue;
    }
    std::size_t k = i + 1;
    while (k < s.size() && std::string_view("-+#0").find(s[k]) != std::string_view::npos) ++k;
    while (k < s.size() && (std::isdigit(static_cast<unsigned char>(s[k])) || s[k] == '*')) ++k;
    std::string precision;
    if (k < s.size() && s[k] == '.') {
      ++k;
      while (k < s.size() && (std::isdigit(static_cast<unsigned char>(s[k])) || s[k] == '*')) precision += s[k++];
    }
    while (k < s.size() && (s[k] == 'l' || s[k] == 'L')) ++k;
    if (k < s.size() && std::string_view("fFeEgGaA").find(s[k]) != std::string_view::npos &&
        (precision.empty() || precision.find_first_not_of('0') != std::string::npos))
      return true;
  }
  return false;
}

// format_fraction: a std::format field of a floating-point kind ("{:.1f}").
bool format_fraction(std::string_view s) {
  for (std::size_t i = s.find('{'); i != std::string_view::npos; i = s.find('{', i + 1)) {
    const std::size_t e = s.find('}', i);
    if (e == std::string_view::npos) return false;
    const std::string_view field = s.substr(i + 1, e - i - 1);
    const std::size_t colon = field.find(':');
    if (colon == std::string_view::npos || field.empty()) continue;
    const char kind = field.back();
    if (std::string_view("fFeEgGaA").find(kind) == std::string_view::npos) continue;
    if (field.find(".0") != std::string_view::npos && field.find_first_of("123456789", field.find(".0")) == std::string_view::npos)
      continue;
    return true;
  }
  return false;
}

std::string trimmed(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// arguments: the arguments of the call whose "(" is at `open`.
std::vector<std::string> arguments(std::string_view code, std::size_t open) {
  std::vector<std::string> out;
  const std::size_t end = closing(code, open, '(', ')');
  int depth = 0;
  std::size_t from = open + 1;
  for (std::size_t i = open + 1; i + 1 < end; ++i) {
    const char ch = code[i];
    if (ch == '(' || ch == '{' || ch == '[' || ch == '<') ++depth;
    else if (ch == ')' || ch == '}' || ch == ']' || ch == '>') --depth;
    else if (ch == ',' && depth == 0) {
      out.push_back(trimmed(code.substr(from, i - from)));
      from = i + 1;
    }
  }
  if (end > from + 1) out.push_back(trimmed(code.substr(from, end - 1 - from)));
  return out;
}

// floating: the expression is a floating-point number, as far as the
// function's own text tells: a cast to double or float, a literal with a
// point, or a name the function declares double or float.
bool floating(std::string_view expr, std::string_view function) {
  if (expr.starts_with("static_cast<") && !expr.starts_with("static_cast<double>") && !expr.starts_with("static_cast<float>"))
    return false;  // a whole number made of a fraction
  if (expr.find("static_cast<double>") != std::string_view::npos || expr.find("static_cast<float>") != std::string_view::npos)
    return true;
  for (std::size_t i = 1; i + 1 < expr.size(); ++i)
    if (expr[i] == '.' && std::isdigit(static_cast<unsigned char>(expr[i - 1])) && std::isdigit(static_cast<unsigned char>(expr[i + 1])))
      return true;
  if (expr.empty() || !std::all_of(expr.begin(), expr.end(), word_char)) return false;
  for (std::size_t at = function.find(expr); at != std::string_view::npos; at = function.find(expr, at + 1)) {
    if ((at > 0 && word_char(function[at - 1])) || (at + expr.size() < function.size() && word_char(function[at + expr.size()])))
      continue;
    std::size_t k = at;
    while (k > 0 && (function[k - 1] == ' ' || function[k - 1] == '&')) --k;
    for (std::string_view type : {"double", "float"})
      if (k >= type.size() && function.substr(k - type.size(), type.size()) == type &&
          (k == type.size() || !word_char(function[k - type.size() - 1])))
        return true;
  }
  return false;
}

// FractionHit: a place that writes a number with digits after the point.
struct FractionHit {
  std::string file, function;
  std::size_t line = 0;
};

// The functions that write a number in the language's decimal mark.
constexpr std::string_view kNumberFormatters[] = {"local_number(", "size_text(", "decimal_mark("};

// Places that write fractional numbers with a full stop by right: no one
// reads them in the window's language.
struct NotShown {
  std::string_view file, function, why;
};
constexpr NotShown kNotShown[] = {
    {"apps/ombrevalis/shell_app.cpp", "one_decimal", "timings written to the log"},
    {"ui/panels/right/info.cpp", "map_url", "a web address"},
    {"ui/panels/right/info.cpp", "gps_text", "the coordinates as typed in their field and read back from it"},
    {"ui/menus/files.cpp", "fixed1",
     "the system information as the control channel reads it; its dialog shows the numbers in the language's mark"},
    {"gui/widgets.cpp", "format_number", "the kit's own number formatter, which writes the mark its caller gives"},
};

class FractionScan {
 public:
  explicit FractionScan(const SourceFiles& files) : files_(files) {
    for (const SourceFile& f : files_) {
      Stripped s = stripped(f.text);
      defs_.push_back(definitions(s.code));
      stripped_.push_back(std::move(s));
    }
  }

  // unlocalised: each place writing a fraction whose text reaches the
  // window without passing the language's number formatting.
  std::vector<FractionHit> unlocalised() {
    std::vector<FractionHit> out;
    for (std::size_t f = 0; f < files_.size(); ++f)
      for (const auto& [at, function] : hits(f))
        if (!accepted(f, function, 0))
          out.push_back({files_[f].path, defs_[f][function].name,
                         static_cast<std::size_t>(std::count(files_[f].text.begin(), files_[f].text.begin() + static_cast<std::ptrdiff_t>(at), '\n')) + 1});
    return out;
  }

  // hits: each place of file `f` that writes a fraction, with the
  // definition it stands in.
  std::vector<std::pair<std::size_t, std::size_t>> hits(std::size_t f) const {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    const std::string& code = stripped_[f].code;
    const auto within = [&](std::size_t at) -> std::optional<std::size_t> {
      for (std::size_t d = 0; d < defs_[f].size(); ++d)
        if (defs_[f][d].begin <= at && at < defs_[f][d].end) return d;
      return std::nullopt;
    };
    const auto add = [&](std::size_t at) {
      if (const auto d = within(at)) out.emplace_back(at, *d);
    };
    for (const auto& [at, text] : stripped_[f].literals)
      if (printf_fraction(text) || format_fraction(text)) add(at);
    for (std::string_view word : {"setprecision", "std::fixed", "std::scientific"})
      for (std::size_t at = code.find(word); at != std::string::npos; at = code.find(word, at + 1)) add(at);
    for (std::string_view call : {"to_chars(", "to_string("})
      for (std::size_t at = code.find(call); at != std::string::npos; at = code.find(call, at + 1)) {
        const auto d = within(at);
        if (!d) continue;
        const std::string_view function = std::string_view(code).substr(defs_[f][*d].begin, defs_[f][*d].end - defs_[f][*d].begin);
        const std::vector<std::string> args = arguments(code, at + call.size() - 1);
        const std::string& value = call == "to_chars(" ? (args.size() >= 3 ? args[2] : std::string()) : (args.empty() ? std::string() : args[0]);
        bool fraction = floating(value, function);
        if (call == "to_chars(" && args.size() >= 4)
          fraction = !(args[3].ends_with("fixed") && args.size() >= 5 && args[4] == "0");
        if (fraction) out.emplace_back(at, *d);
      }
    return out;
  }

 private:
  // accepted: the definition's text reaches the window through the
  // language's number formatting: it calls the formatting itself, it is
  // a place that is never shown, or every call of it stands in a function
  // that is accepted (the calls in its own file, else those anywhere).
  bool accepted(std::size_t f, std::size_t d, int depth) {
    const Definition& def = defs_[f][d];
    const std::string key = files_[f].path + " " + def.name;
    if (const auto it = known_.find(key); it != known_.end()) return it->second;
    if (depth > 8) return false;
    known_[key] = false;  // a call of itself proves nothing
    const std::string_view body = std::string_view(stripped_[f].code).substr(def.begin, def.end - def.begin);
    bool ok = std::any_of(std::begin(kNumberFormatters), std::end(kNumberFormatters),
                          [&](std::string_view w) { return body.find(w) != std::string_view::npos; }) ||
              std::any_of(std::begin(kNotShown), std::end(kNotShown),
                          [&](const NotShown& n) { return n.file == files_[f].path && n.function == def.name; });
    if (!ok) {
      std::vector<std::pair<std::size_t, std::size_t>> callers = calls(def.name, f, true);
      if (callers.empty()) callers = calls(def.name, f, false);
      ok = !callers.empty() &&
           std::all_of(callers.begin(), callers.end(), [&](const auto& c) { return accepted(c.first, c.second, depth + 1); });
    }
    known_[key] = ok;
    return ok;
  }

  // calls: the definitions calling `name` (in file `f` only, or in the
  // other files), besides definitions of that name; a call outside any
  // definition (a table's initialiser) is not followed.
  std::vector<std::pair<std::size_t, std::size_t>> calls(const std::string& name, std::size_t f, bool own_file) const {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    for (std::size_t g = 0; g < files_.size(); ++g) {
      if (own_file != (g == f)) continue;
      const std::string& code = stripped_[g].code;
      for (std::size_t at = code.find(name); at != std::string::npos; at = code.find(name, at + 1)) {
        if ((at > 0 && word_char(code[at - 1])) || at + name.size() >= code.size()) continue;
        std::size_t k = at + name.size();
        while (k < code.size() && code[k] == ' ') ++k;
        if (k >= code.size() || code[k] != '(') continue;
        if (at >= 1 && code[at - 1] == '.') continue;  // a member of something else
        for (std::size_t d = 0; d < defs_[g].size(); ++d)
          if (defs_[g][d].begin <= at && at < defs_[g][d].end && defs_[g][d].name != name) out.emplace_back(g, d);
      }
    }
    return out;
  }

  const SourceFiles& files_;
  std::vector<Stripped> stripped_;
  std::vector<std::vector<Definition>> defs_;
  std::map<std::string, bool> known_;
};

// The window's sources and the kit's.
const SourceFiles& drawn_sources() {
  static const SourceFiles files = [] {
    SourceFiles out = window_sources();
    SourceFiles kit = read_sources(base::testing::source_dir() / "libs", "gui");
    out.insert(out.end(), kit.begin(), kit.end());
    return out;
  }();
  return files;
}

TEST(Catalogs, EveryFractionShownTakesTheLanguagesDecimalMark) {
  // A number with digits after the point ("%.1f", "{:.2f}", to_chars of a
  // double …) written for the window goes through the language's number
  // formatting (i18n::local_number, size_text), in the function writing it
  // or in every function its text is handed to; else French shows "0.9 Mo".
  FractionScan scan(drawn_sources());
  std::string list;
  for (const FractionHit& h : scan.unlocalised()) list += "\n  " + h.file + ":" + std::to_string(h.line) + " (" + h.function + ")";
  EXPECT_TRUE(list.empty()) << "fractions shown with a full stop in every language; pass each through "
                            << "i18n::local_number where it is shown (or, for a text no one reads in the window, "
                            << "name it in kNotShown):" << list;

  // The scan itself, on a small file: the unlocalised helper is found
  // through its caller; a localised caller, a log line named as not shown
  // and whole numbers pass.
  const SourceFiles sample = {{"ui/sample.cpp", R"(namespace ui {
std::string mb(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);  // "%.1f" in a comment: "{:.2f}"
  return buf;
}
std::string shown(double v) { return fill(tr("{} MB"), {mb(v)}); }
std::string size(double v) { return i18n::local_number(mb(v)); }
std::string ratio(float r) { return std::to_string(r) + " : 1"; }
std::string share(double v) { return std::format("{:.2f}%", v); }
std::string whole(double v) { return std::format("{:.0f} s", v) + std::to_string(3) + "%%f"; }
std::string wide(float v) {
  char buf[16];
  auto [p, ec] = std::to_chars(buf, buf + 16, v, std::chars_format::fixed, 0);
  return std::string(buf, p);
}
std::string shortest(float v) {
  char buf[16];
  auto [p, ec] = std::to_chars(buf, buf + 16, v);
  return i18n::local_number(std::string(buf, p));
}
}  // namespace ui
)"}};
  FractionScan sample_scan(sample);
  std::set<std::string> found;
  for (const FractionHit& h : sample_scan.unlocalised()) found.insert(h.function + ":" + std::to_string(h.line));
  EXPECT_EQ(found, (std::set<std::string>{"mb:4", "ratio:9", "share:10"}));
}

TEST(Catalogs, EverySliderAndDragValueShowsTheLanguagesMark) {
  // The kit's sliders and drag values write their value with the mark
  // their options give, a full stop unless told: each one of the window
  // that shows a fraction says the language's ("0,0" for Russian).
  std::string list;
  for (const SourceFile& f : window_sources()) {
    const Stripped s = stripped(f.text);
    for (const Definition& d : definitions(s.code)) {
      const std::string_view body = std::string_view(s.code).substr(d.begin, d.end - d.begin);
      for (std::string_view type : {"SliderOptions ", "DragOptions "}) {
        for (std::size_t at = body.find(type); at != std::string_view::npos; at = body.find(type, at + 1)) {
          std::size_t b = at + type.size(), e = b;
          while (e < body.size() && word_char(body[e])) ++e;
          const std::string name(body.substr(b, e - b));
          if (name.empty()) continue;
          const auto sets = [&](std::string_view member) { return body.find(name + "." + std::string(member)) != std::string_view::npos; };
          const bool whole = body.find(name + ".decimals = 0;") != std::string_view::npos;
          const bool hidden = body.find(name + ".show_value = false;") != std::string_view::npos;
          if (!sets("decimal_mark") && !whole && !hidden)
            list += "\n  " + f.path + " (" + d.name + "): " + std::string(type) + name;
        }
      }
    }
  }
  EXPECT_TRUE(list.empty()) << "sliders and drag values shown with a full stop in every language; give each the "
                            << "language's decimal_mark (i18n::decimal_mark):" << list;
}

TEST(Catalogs, ThePanelTogglesSayShownOrHidden) {
  // The Window menu's toasts: a page is shown or hidden, not switched on
  // or off; Chinese and Japanese set no Latin space beside the page's name.
  EXPECT_EQ(tr(Locale::De, "{} On"), "{} eingeblendet");
  EXPECT_EQ(tr(Locale::De, "{} Off"), "{} ausgeblendet");
  for (Locale l : {Locale::ZhHans, Locale::ZhHant, Locale::Ja})
    for (std::string_view key : {"{} On", "{} Off"}) {
      const std::string shown(tr(l, key));
      const std::size_t at = shown.find("{}");
      ASSERT_NE(at, std::string::npos) << tag(l);
      EXPECT_FALSE(latin_space_at(shown, at, at + 2)) << tag(l) << ": " << shown;
    }
  // Versions' counts in Japanese, both in the full-width brackets.
  EXPECT_EQ(tr(Locale::Ja, "Auto ({})"), "自動（{}）");
  EXPECT_EQ(tr(Locale::Ja, "Named ({})"), "名前付き（{}）");
}

TEST(Catalogs, FractionsShownInTheLanguagesOwnMark) {
  // The texts the window shows with a fraction, in languages of each mark.
  const json::Value hdr = *json::parse(R"({"ev": [-2, 0, 1.5]})");
  const json::Value primaries =
      *json::parse(R"({"primaries": {"red": [0.64, 0.33], "green": [0.3, 0.6], "blue": [0.15, 0.06]}})");
  catalog::model::Analysis focus;
  focus.sharpness = 42.5f;
  focus.clipped = 0.125f;
  const auto smart = [](std::uint64_t n, std::uint64_t bytes) {
    return [=](Locale) { return panels::settings::smart_count_text(n, bytes); };
  };
  const auto percent = [](Locale) { return credits::percent_text(723, 1000, 0); };
  const auto gps = [](Locale) { return panels::right::gps_label({-33.8688, 151.2093}); };
  const auto angle = [](Locale) { return panels::detail::crop_angle_label(-3.5); };
  const auto merged = [&](Locale l) { return dialogs::merge::info_line(l, "merge.hdr", hdr); };
  const auto note = [&](Locale l) { return panels::right::culling_note(focus, l); };
  const auto chromaticities = [&](Locale) { return panels::settings::primaries_line(primaries); };
  const struct {
    Locale locale;
    std::function<std::string(Locale)> text;
    std::string_view shown;
  } cases[] = {
      {Locale::En, smart(2, 943718), "2 smart previews · 0.9 MB"},
      {Locale::Fr, smart(2, 0), "2 aperçus dynamiques · 0,0 Mo"},
      {Locale::De, smart(1, 943718), "Smart-Vorschauen: 1 · 0,9 MB"},
      {Locale::Ru, smart(12, 10905190), "Смарт-просмотров: 12 · 10,4 МБ"},
      {Locale::En, percent, "72.3%"},
      {Locale::Fr, percent, "72,3%"},
      {Locale::Ja, percent, "72.3%"},
      {Locale::En, gps, "33.86880° S, 151.20930° E"},
      {Locale::De, gps, "33,86880° S, 151,20930° E"},
      {Locale::En, angle, "-3.50°"},
      {Locale::Ru, angle, "-3,50°"},
      {Locale::De, merged, "3 Fotos · Belichtungen -2,0 / +0,0 / +1,5 EV"},
      {Locale::Ru, merged, "Фото: 3 · экспозиции -2,0 / +0,0 / +1,5 EV"},
      {Locale::Fr, note, "Mise au point 42,5 · 12,5% écrêté"},
      {Locale::Ru, note, "Резкость 42,5 · обрезано: 12,5%"},
      {Locale::En, chromaticities, "R 0.640, 0.330   G 0.300, 0.600   B 0.150, 0.060"},
      {Locale::Fr, chromaticities, "R 0,640; 0,330   G 0,300; 0,600   B 0,150; 0,060"},
  };
  for (const auto& c : cases) {
    set_language(c.locale);
    EXPECT_EQ(c.text(c.locale), c.shown) << tag(c.locale) << " " << c.shown;
  }
  set_language(Locale::En);
}

}  // namespace
}  // namespace ui::i18n
