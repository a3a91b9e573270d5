// Finding the texts that the user interface translates, in its sources.
//
// The completeness check of the catalogs reads the interface's own sources
// and collects every English text that reaches the translation lookup, so a
// text added without its translations is noticed where it was written. It
// knows C++ only as far as this code base writes it; a text reaches the
// lookup when it is
//   - a literal argument of `tr`, `tr_ctx_in`, `tr_ctx` or `tr_count` (every literal of the
//     argument, a choice `a ? "x" : "y"` too; a piece joined with `+` is not
//     a text of its own);
//   - a literal at the place of a parameter that a function hands on to the
//     lookup, found by following calls (`text_button(ui, id, "Cancel", …)`
//     translates its third argument because its body does);
//   - an entry of a table indexed or walked where the indexed value is
//     translated (`tr(kNames[i])`, `for (auto n : kNames) tr(n)`), or the
//     translated member of a table's rows (`tr(kRows[i].label)`, `tr(row.label)`
//     with a table of that row type beside it);
//   - a literal returned by a function whose result is translated
//     (`tr(zoom_label(z))`);
//   - a job's label handed to the activity list, which shows it translated
//     (`session.activity.start("export", "Exporting", cancel)`), and so a
//     label handed on to it (`spawn_job(app, "Converting to DNG", …)`).
// Literals compared with `==`, identifiers of widgets and the like never
// pass through the lookup and are not collected.
//
//   SourceFiles files = read_sources(libs_folder, "ui");
//   for (const auto& [text, places] : scan_texts(files)) ...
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

// read_sources: the .cpp and .hpp files below `libs/folder`, tests left out
// (files ending in "_test.cpp"), in path order.
SourceFiles read_sources(const std::filesystem::path& libs, const std::string& folder);

// SourceTexts: each English text found, with where it is translated
// ("ui/panels/topbar.cpp:tr", "ui/dialogs/export.cpp:choices<-kRows.label");
// a place of a counted text (one looked up with `tr_count`) ends in kCounted.
using SourceTexts = std::map<std::string, std::set<std::string>>;
inline constexpr std::string_view kCounted = "(counted)";

// scan_texts: the texts the files pass to the translation lookup.
SourceTexts scan_texts(const SourceFiles& files);

// literals: every string literal of the files, decoded (adjacent literals
// joined).
std::set<std::string> literals(const SourceFiles& files);

}  // namespace ui::i18n
