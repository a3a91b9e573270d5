// Translated labels: texts built from data rather than written as one
// literal (date headings, capture times, filter and rule descriptions, rule
// problems, source titles, colour labels, history entries, profile names,
// yes and no, the start-up failure message), in the current language.
//
// English comes from the catalog's and engine's English formatters; other
// languages translate those pieces or fill per-language templates held here.
// None of the builders fails: text that cannot be read as expected falls
// back to the translated English label, or to the text unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "catalog/labels.hpp"
#include "ui/i18n/i18n.hpp"

namespace catalog {
class Catalog;
namespace query {
struct Filter;
}
namespace rules {
struct RuleSet;
struct Problem;
}  // namespace rules
}  // namespace catalog
namespace develop::presets {
struct Preset;
}
namespace engine {
class Session;
namespace view {
struct LibrarySource;
}
}  // namespace engine

namespace ui::i18n {

// date_group_label: the heading of a date group key (YYYY, YYYY-MM or
// YYYY-MM-DD); compact leaves the year out.
std::string date_group_label(std::string_view key, bool compact);
// display_time: a stored capture or import time for display.
std::string display_time(std::string_view text);
// exposure_time: a stored shutter text as an exposure time, in the
// language's decimal mark: "1/250" and "1/250s" give "1/250 s", "8" and
// 8 followed by a double quote give "8 s", "0.5" gives "0,5 s" in German.
// A text that is no number or fraction is shown as stored.
std::string exposure_time(std::string_view shutter);
// filter_label: the active library filter in words.
std::string filter_label(const catalog::query::Filter& filter, const catalog::Catalog& catalog);

namespace rules_label {
// describe: a smart album's rule set in one line; "Nested group" from
// depth 16 on.
std::string describe(const catalog::rules::RuleSet& rules, const catalog::Catalog* catalog, std::size_t depth);
}  // namespace rules_label

// problem_text_in: one rule problem's text in a language, with its field's
// label in front ("Rating: needs a number"; "：" in Chinese and Japanese).
std::string problem_text_in(Locale locale, const catalog::rules::Problem& problem);
// problem_line: "#2.1 {text}" with the rule's number, or the text alone.
std::string problem_line(const catalog::rules::Problem& problem);
// choice_text: the translated label of a choice value, or the value itself.
std::string_view choice_text(std::string_view field, std::string_view value);
// bool_text: "Yes" or "No" as smart-album values.
std::string_view bool_text(bool flag);
// color_label: the library's own name of a colour label, else the
// translated standard name.
std::string color_label(const catalog::Catalog& catalog, catalog::model::ColorLabel label);
// label_set_text: the name of a built-in label set, or one of its label
// names ("Review", "Needs Work"), translated; any other name unchanged.
std::string label_set_text(std::string_view name);
// copy_name_text: a virtual copy's name as the library gives it ("Copy 2")
// in the UI language; a name the user gave unchanged.
std::string copy_name_text(std::string_view name);
// source_label / source_title: a library source's label (an album's own
// name unchanged), and the title of the session's current source.
std::string source_label(const engine::view::LibrarySource& source, const catalog::Catalog& catalog);
std::string source_title(const engine::Session& session);
// history_label: a develop-history entry for display; a preset's name is
// translated only when a built-in preset, and no user preset, bears it.
std::string history_label(std::string_view label, std::span<const develop::presets::Preset> presets);
// profile_label: a built-in creative profile's name translated; an
// imported profile's name unchanged.
std::string_view profile_label(std::string_view id, std::string_view name);

// Sizes: a size in decimal units with its number written by the code, a
// full stop for the point ("12.5"), shown with the language's decimal mark
// and unit ("12,5 Mo" in French, "12,5 МБ" in Russian, "12.5 MB" in
// Japanese). The model and download sizes, the activity list's, System
// Info's and the AI Denoise cache limit are written by this.
enum class SizeUnit : std::uint8_t { kilobytes, megabytes, gigabytes };
std::string size_text(Locale locale, std::string_view number, SizeUnit unit);

// StartupMessage: what the message box shows when the window cannot open.
struct StartupMessage {
  std::string title;
  std::string body;
};
StartupMessage startup_failed_message(std::string_view error, std::optional<std::string_view> log_path);

// fill: "{}" placeholders replaced in order; "{:02}" pads a number to two
// digits; "{0}" … "{9}" take the value at that position, so that a
// translation may put them in its own order ("{1}の仮想コピー「{0}」").
std::string fill(std::string_view templ, std::initializer_list<std::string_view> values);

}  // namespace ui::i18n
