// Finding the texts that the user interface translates, in its sources.
//
// The completeness check of the catalogs reads the interface's own sources
// (and the program's, whose notices and refusals the window shows) and
// collects every English text that reaches the translation lookup, so a
// text added without its translations is noticed where it was written. It
// knows C++ only as far as this code base writes it; a text reaches the
// lookup when it is
//   - a literal argument of `tr`, `tr_ctx_in`, `tr_ctx` or `tr_count` (every literal of the
//     argument, a choice `a ? "x" : "y"` too); a text looked up under a
//     context written in the call (`tr_ctx("key name", "Delete")`) is
//     collected by the catalogs' key for it, "key name|Delete";
//   - a literal at the place of a parameter that a function hands on to the
//     lookup, found by following calls (`text_button(ui, id, "Cancel", …)`
//     translates its third argument because its body does);
//   - an entry of a table indexed or walked where the indexed value is
//     translated (`tr(kNames[i])`, `for (auto n : kNames) tr(n)`, a list
//     walked in place `for (auto [key, text] : {std::pair{"relative",
//     "Relative"}, …})`), or the translated member of a table's rows
//     (`tr(kRows[i].label)`, `tr(row.label)` with a table of that row type
//     beside it);
//   - a literal returned by a function whose result is translated
//     (`tr(zoom_label(z))`);
//   - a text the window translates where it shows it, although the call
//     giving it translates nothing: a job's label handed to the activity
//     list (`session.activity.start("export", "Exporting", cancel)`), a
//     command's refusal (`fail("no photo selected")`, `std::unexpected(…)`,
//     the engine's `refuse(…)`), an error toast, a notice (`app.notify(…)`,
//     `r.notice = …`, `notices.push_back(…)`) and a history step's label
//     (`commit(…, "Add Mask")`); refusals that answer a control-channel
//     client's wrong parameters ("view.theme: unknown theme `{}`") are none;
//   - the template of `fill(template, {…})` wherever the filled text goes.
// Literals compared with `==`, identifiers of widgets and the like never
// pass through the lookup and are not collected. Tables of ten entries in
// the languages' own scripts, and functions that switch on the language,
// hold the languages' own texts and are not followed.
//
// The scan also reports each literal that is shown without the lookup: one
// handed to the kit's labels, buttons, checkboxes, tooltips, combo boxes,
// painted and laid-out texts, text-field hints or info toasts as it is
// (directly or through a function that draws its parameter), and each piece
// of a sentence built with `+` for the lookup or for the window, which no
// catalog entry can match. Each is named by its file and line.
//
//   SourceFiles files = read_sources(libs_folder, "ui");
//   const ScanResult found = scan(files);
//   for (const auto& [text, places] : found.texts) ...
//   for (const auto& [text, places] : found.untranslated) ...
#pragma once

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace ui::i18n {

// SourceFile: one file, named by its path below libs/ ("ui/panels/topbar.cpp").
struct SourceFile {
  std::string path;
  std::string text;
};
using SourceFiles = std::vector<SourceFile>;

// read_sources: the .cpp and .hpp files below `root/folder`, each named by
// its path below `root`, tests left out (files ending in "_test.cpp"), in
// path order; none when the folder does not exist.
SourceFiles read_sources(const std::filesystem::path& root, const std::string& folder);

// SourceTexts: each English text found, with where it is translated
// ("ui/panels/topbar.cpp:tr", "ui/dialogs/export.cpp:choices<-kRows.label");
// a place of a counted text (one looked up with `tr_count`) ends in kCounted.
using SourceTexts = std::map<std::string, std::set<std::string>>;
inline constexpr std::string_view kCounted = "(counted)";

// Untranslated: each literal the files show without the lookup, with
// where: "ui/dialogs/export.cpp:323 (shown as given by ui/dialogs/export.cpp:note)",
// or "… (a piece of a built text, …)" for a piece joined with `+` to what
// the lookup or the window is given, which no catalog entry can match.
using Untranslated = std::map<std::string, std::set<std::string>>;

struct ScanResult {
  SourceTexts texts;
  Untranslated untranslated;
  // written: where each text's literal stands ("ui/menus/files.cpp:425").
  std::map<std::string, std::set<std::string>> written;
  // by_language: where a file chooses a text by the language itself,
  // which no catalog holds: a table of ten texts or rows in the languages'
  // scripts, named by the table ("ui/panels/grid/cell.cpp kPhrases") or by
  // the function a list stands in ("ui/menus/tree.cpp undo_label()"), and
  // a function naming three languages or more beside texts of their own
  // ("ui/menus/run.cpp on_off()").
  std::set<std::string> by_language;
};
// scan: the texts the files pass to the translation lookup, and the
// literals they show untranslated.
ScanResult scan(const SourceFiles& files);
// scan_texts: scan(files).texts.
SourceTexts scan_texts(const SourceFiles& files);

// literals: every string literal of the files, decoded (adjacent literals
// joined).
std::set<std::string> literals(const SourceFiles& files);

}  // namespace ui::i18n
