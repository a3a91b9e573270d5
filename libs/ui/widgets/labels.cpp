/*
 * Turns stored data such as dates, shutter texts, filters, rule sets and history steps into text
 * in the user's language. Most functions get an English text or template, look it up with tr, and
 * set the values in with fill, dated or put; in English, times and filters go straight to the
 * catalog's own formatters. No state is kept here: the language is read on each call unless a
 * Locale is passed in, so a label must be built again after the language changes.
 */
#include "ui/widgets/labels.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <vector>

#include "catalog/catalog.hpp"
#include "catalog/dates.hpp"
#include "catalog/filter.hpp"
#include "catalog/folders.hpp"
#include "catalog/rule_check.hpp"
#include "catalog/rule_eval.hpp"
#include "catalog/rule_fields.hpp"
#include "catalog/rules.hpp"
#include "develop/presets.hpp"
#include "engine/cmd/organize/labels.hpp"
#include "engine/session/chips.hpp"
#include "engine/presets/profiles.hpp"
#include "engine/session/session.hpp"
#include "engine/session/steps.hpp"
#include "engine/session/view.hpp"
#include "json/record.hpp"
#include "ui/panels/chips.hpp"

namespace ui::i18n {
namespace {

// DateParts: what a date group's pattern is filled with.
struct DateParts {
  std::string year;
  unsigned month = 0, day = 0;
  std::string weekday, month_name;  // translated
};

// dated: a date written by a pattern of the catalogs, as the language writes
// a date group: a run of "y" is the year; "M" the month's number, "MM" the
// same in two digits, "MMMM" its name; "d" and "dd" the day; "EEEE" the
// weekday's name. Every other character stands as it is.
std::string dated(std::string_view pattern, const DateParts& p) {
  // Pads to the length of the letter run and never cuts: month 5 gives "5" for "M" and "05" for
  // "MM", while 12 gives "12" for both.
  const auto number = [](unsigned n, std::size_t width) {
    std::string s = std::to_string(n);
    return s.size() < width ? std::string(width - s.size(), '0') + s : s;
  };
  std::string out;
  // Reads run by run, so "MM" is one field and not two. There is no quoting, so a pattern can't
  // hold y, M, d or E as plain text; the bytes of signs such as "年" never equal them.
  for (std::size_t i = 0; i < pattern.size();) {
    const char c = pattern[i];
    std::size_t run = 1;
    while (i + run < pattern.size() && pattern[i + run] == c) ++run;
    switch (c) {
      case 'y': out += p.year; break;
      case 'M': out += run >= 3 ? p.month_name : number(p.month, run); break;
      case 'd': out += number(p.day, run); break;
      case 'E': out += p.weekday; break;
      default: out.append(pattern.substr(i, run)); break;
    }
    i += run;
  }
  return out;
}

constexpr std::array<std::string_view, 12> kMonthNames = {"January", "February", "March",     "April",
                                                          "May",     "June",     "July",      "August",
                                                          "September", "October", "November", "December"};

// Indexed by the numeric value of ProblemKind, so the order must follow that enum; a shifted entry
// would show another problem's text without any error. Each text is also the key its translation
// is found by.
constexpr std::array<std::string_view, 22> kProblemTexts = {
    "isn't a field rules know",
    "can't be tested that way",
    "is yes or no",
    "needs a number",
    "needs a time like 1/250 or 2",
    "needs a date like 2026, 2026-08 or 2026-08-14",
    "has the first date after the second",
    "needs two values",
    "needs a number more than 0",
    "needs hours, days, weeks, months or years",
    "isn't one of the choices",
    "needs something to look for (or use “is empty”)",
    "needs something to look for (or use “isn't empty”)",
    "needs something to look for (or use “are empty”)",
    "needs something to look for (or use “aren't empty”)",
    "needs text",
    "can't match any rating from 0 to 5",
    "needs an album",
    "names an album that no longer exists",
    "would make this album include itself through other smart albums",
    "can't test a folder; choose an album in it",
    "This group is empty: add a rule or remove it.",
};

// Reads the whole text as a number or gives nothing. from_chars stops at the first foreign
// character, so the end pointer is checked too: "20x4" would otherwise read as 20. A number too
// large for unsigned is refused through ec.
std::optional<unsigned> read_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string translated(std::string_view english) { return std::string(tr(english)); }

// describe needs this because a rule without a value ends in a space.
std::string trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (b < e && ws(s[b])) ++b;
  while (e > b && ws(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

std::string value_text(const json::Value& v) { return json::to_text(v); }

}  // namespace

// Goes over the template once and never reads an inserted value again, so braces inside a name or
// an error text aren't taken for placeholders. When the values run out, a further "{}" or "{:02}"
// is left out.
std::string fill(std::string_view templ, std::initializer_list<std::string_view> values) {
  std::string out;
  auto it = values.begin();
  for (std::size_t i = 0; i < templ.size();) {
    if (templ.compare(i, 2, "{}") == 0) {
      if (it != values.end()) out += *it++;
      i += 2;
    } else if (i + 2 < templ.size() && templ[i] == '{' && templ[i + 1] >= '0' && templ[i + 1] <= '9' &&
               templ[i + 2] == '}' && static_cast<std::size_t>(templ[i + 1] - '0') < values.size()) {
      // A numbered slot doesn't move the iterator, so one value can serve twice: "{0}: {0}" with
      // "a" gives "a: a".
      out += values.begin()[templ[i + 1] - '0'];
      i += 3;
    } else if (templ.compare(i, 5, "{:02}") == 0) {
      if (it != values.end()) {
        if (it->size() < 2) out.append(2 - it->size(), '0');
        out += *it++;
      }
      i += 5;
    } else {
      // Anything else is copied byte by byte, including a number without a value: "{2}" stays as
      // written when there are two values.
      out += templ[i++];
    }
  }
  return out;
}

// The key's length picks the form: 4 for a year, 7 for a month, 10 for a day. English cuts the
// catalog's label; other languages read the numbers from the key and fill their own pattern. A
// part that can't be read ends in the translated English label.
std::string date_group_label(std::string_view key, bool compact) {
  std::string english = catalog::dates::group_label(key);
  Locale l = language();
  if (l == Locale::En) {
    if (!compact) return english;
    if (key.size() == 7) {
      auto sp = english.find(' ');
      return sp == std::string::npos ? english : english.substr(0, sp);
    }
    if (key.size() == 10) {
      // The year follows the last space here, as earlier ones belong to the date: "Sunday, 12 May
      // 2024" becomes "Sunday, 12 May". A month label has its year after the first.
      auto sp = english.rfind(' ');
      return sp == std::string::npos ? english : english.substr(0, sp);
    }
    return english;
  }
  if (key.size() < 4) return translated(english);
  auto year = read_number(key.substr(0, 4));
  if (!year) return translated(english);
  DateParts parts;
  parts.year = std::to_string(*year);
  if (key.size() == 4) return dated(tr(l, "y"), parts);
  if (key.size() < 7) return translated(english);
  auto month = read_number(key.substr(5, 2));
  // This range check must come before kMonthNames is indexed with the month less one; 0 or 13
  // would read outside the array.
  if (!month || *month < 1 || *month > 12) return translated(english);
  parts.month = *month;
  parts.month_name = std::string(tr(l, kMonthNames[*month - 1]));
  if (key.size() == 7) return dated(tr(l, compact ? "MMMM" : "MMMM y"), parts);
  if (key.size() != 10) return translated(english);
  auto wd = catalog::dates::weekday(key);
  auto day = read_number(key.substr(8, 2));
  if (!wd || !day) return translated(english);
  parts.day = *day;
  parts.weekday = translated(*wd);
  return dated(tr(l, compact ? "EEEE, d MMMM" : "EEEE, d MMMM y"), parts);
}

std::string display_time(std::string_view text) {
  if (language() == Locale::En) return catalog::dates::display_time(text);
  // normalize_iso serves as a test; the label is still cut from the text as stored.
  if (!catalog::dates::normalize_iso(text)) return catalog::dates::display_time(text);
  if (text.size() <= 10) return date_group_label(text, false);
  std::string label = date_group_label(text.substr(0, 10), false);
  // Index 10 holds the mark between date and time, so "2024-05-12T14:30:00" adds "14:30:00".
  if (text.size() > 11) return label + " " + std::string(text.substr(11));
  return label;
}

std::string filter_label(const catalog::query::Filter& filter, const catalog::Catalog& catalog) {
  if (language() == Locale::En) return filter.describe_with(&catalog);
  std::string out;
  for (const auto& chip : engine::view::filter_chips(filter, catalog)) {
    if (!out.empty()) out += " · ";
    out += ui::panels::chips::display_label(chip, filter, catalog);
  }
  return out;
}

// Takes blanks and at most one unit off, then checks the characters that are left, not their
// value. A text that fails is returned whole, with its own blanks and unit.
std::string exposure_time(std::string_view shutter) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  std::string_view t = shutter;
  while (!t.empty() && blank(t.front())) t.remove_prefix(1);
  while (!t.empty() && blank(t.back())) t.remove_suffix(1);
  // A unit that is the whole text isn't removed, so "s" alone fails the number test below. Setting
  // bit 0x20 makes ASCII capitals small and leaves the double quote unchanged, so "S" counts too.
  const auto drop_unit = [&t](std::string_view unit) {
    if (t.size() <= unit.size()) return false;
    const std::string_view end = t.substr(t.size() - unit.size());
    for (std::size_t i = 0; i < unit.size(); ++i)
      if ((end[i] | 0x20) != unit[i]) return false;
    t.remove_suffix(unit.size());
    return true;
  };
  (void)(drop_unit("\"") || drop_unit("sec") || drop_unit("s"));
  while (!t.empty() && blank(t.back())) t.remove_suffix(1);
  bool digit = false, number = !t.empty();
  for (char c : t) {
    digit = digit || (c >= '0' && c <= '9');
    number = number && ((c >= '0' && c <= '9') || c == '.' || c == ',' || c == '/' || blank(c));
  }
  if (!number || !digit) return std::string(shutter);
  return local_number(t) + " s";
}

namespace rules_label {

// Writes each rule as field, operator and value, then joins them. A group calls this again one
// level deeper, and the depth limit ends that recursion, so an outside caller starts at 0.
std::string describe(const catalog::rules::RuleSet& rules, const catalog::Catalog* catalog, std::size_t depth) {
  using namespace catalog::rules;
  if (depth >= 16) return translated("Nested group");
  Locale l = language();
  std::vector<std::string> parts;
  for (const Rule& rule : rules.rules) {
    if (const auto* g = std::get_if<GroupRule>(&rule.v)) {
      parts.push_back("(" + describe(g->group, catalog, depth + 1) + ")");
      continue;
    }
    const auto& f = std::get<FieldRule>(rule.v);
    const FieldDef* def = find_field(f.field);
    if (def == nullptr) {
      // Without a definition there is no kind to read the value by, so the stored field name
      // stands alone.
      parts.push_back(f.field);
      continue;
    }
    const OpDef* op = find_op(def->kind, f.op);
    std::string op_text = op ? std::string(tr(op->label)) : std::string(tr(f.op));
    std::string value;
    switch (def->kind) {
      case Kind::Album: value = album_name(f.value, catalog); break;
      case Kind::Choice:
        value = f.value.is_string() ? std::string(choice_text(f.field, f.value.as_string())) : value_text(f.value);
        break;
      case Kind::Bool: {
        auto b = bool_value(f.value);
        value = b ? std::string(tr_ctx_in(l, *b ? "Yes" : "No")) : value_text(f.value);
        break;
      }
      default:
        if (f.op == "inLast" || f.op == "notInLast") {
          // The value is an object with "n" and "unit"; a missing unit reads as days, a missing
          // number as "null".
          const json::Value* n = f.value.find("n");
          const json::Value* unit = f.value.find("unit");
          std::string n_text = n ? value_text(*n) : "null";
          std::string unit_text =
              unit && unit->is_string() ? std::string(tr(unit->as_string())) : std::string(tr("days"));
          value = n_text + " " + unit_text;
        } else if (f.value.is_string()) {
          value = f.value.as_string();
        } else if (!f.value.is_null()) {
          value = value_text(f.value);
        }
    }
    parts.push_back(trim(std::string(tr(def->label)) + " " + op_text + " " + value));
  }
  // Match::None takes "or" as well, because it denies the whole list: "none of (a or b)".
  std::string word = translated(rules.match == Match::All ? "and" : "or");
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) joined += " " + word + " ";
    joined += parts[i];
  }
  if (rules.match == Match::None) return translated("none of") + " (" + joined + ")";
  return joined;
}

}  // namespace rules_label

// A kind beyond the table falls back to the problem's own message, and a field without a label to
// its stored name.
std::string problem_text_in(Locale locale, const catalog::rules::Problem& problem) {
  std::size_t k = static_cast<std::size_t>(problem.kind);
  std::string message(k < kProblemTexts.size() ? tr(locale, kProblemTexts[k]) : std::string_view(problem.message));
  if (!problem.field) return message;
  std::string label(tr(locale, catalog::rules::field_label(*problem.field).value_or(*problem.field)));
  return label + (uses_full_width_colon(locale) ? "：" : ": ") + message;
}

std::string problem_line(const catalog::rules::Problem& problem) {
  std::string text = problem_text_in(language(), problem);
  if (problem.path.empty()) return text;
  std::string path;
  for (std::size_t i = 0; i < problem.path.size(); ++i) {
    if (i) path += ".";
    // Positions count from 0 in the path and from 1 on screen: {1, 0} gives "#2.1".
    path += std::to_string(static_cast<std::uint64_t>(problem.path[i]) + 1);
  }
  return "#" + path + " " + text;
}

// The fallback is a view of value itself, so the result must not outlive that text.
std::string_view choice_text(std::string_view field, std::string_view value) {
  if (auto label = catalog::rules::choice_label(field, value)) return tr(*label);
  return value;
}

std::string_view bool_text(bool flag) { return tr_ctx_in(language(), flag ? "Yes" : "No"); }

std::string color_label(const catalog::Catalog& catalog, catalog::model::ColorLabel label) {
  // A custom name goes through label_set_text, so one that equals a built-in name is translated
  // and any other stays.
  if (auto custom = catalog.custom_label_name(label)) return label_set_text(*custom);
  return translated(catalog.label_name(label));
}

std::string copy_name_text(std::string_view name) {
  constexpr std::string_view kCopy = "Copy ";
  // min keeps substr from throwing on a name shorter than the prefix.
  const std::string_view n = name.substr(std::min(name.size(), kCopy.size()));
  // all_of is true for an empty range, so "Copy " needs its own test; "Copy 2b" fails on the
  // letter.
  if (!name.starts_with(kCopy) || n.empty() || !std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::string(name);
  return fill(tr("Copy {}"), {std::string(n)});
}

std::string label_set_text(std::string_view name) {
  // A built-in set's names are stored in English, as the set writes them.
  for (const auto& set : engine::cmd::manage::builtin_label_sets()) {
    if (set.name == name) return translated(name);
    for (const std::string& n : set.names)
      if (!n.empty() && n == name) return translated(name);
  }
  return std::string(name);
}

std::string source_label(const engine::view::LibrarySource& source, const catalog::Catalog& catalog) {
  std::string english = source.label(catalog);
  // When the album's id finds nothing, there is no user's name to keep, and the label is
  // translated like any other.
  if (source.kind == engine::view::LibrarySource::Kind::Album && catalog.album(source.album) != nullptr) return english;
  return translated(english);
}

std::string source_title(const engine::Session& session) {
  if (session.source.kind == engine::view::LibrarySource::Kind::LibraryFolder && session.library_folder)
    return catalog::folders::folder_label(*session.library_folder);
  return source_label(session.source, session.catalog);
}

namespace {

// put: a step's template with its slots ("{}" in order, "{0}", "{1}" by
// number) filled.
std::string put(std::string_view text, const std::vector<std::string>& values) {
  std::string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::size_t close = text[i] == '{' ? text.find('}', i) : std::string_view::npos;
    if (close == std::string_view::npos) {
      out += text[i];
      continue;
    }
    const std::string_view inside = text.substr(i + 1, close - i - 1);
    // next moves on for numbered slots too, so in "{1} {}" the second slot takes value 1.
    // from_chars leaves k alone when it finds no number.
    std::size_t k = next++;
    if (!inside.empty()) std::from_chars(inside.data(), inside.data() + inside.size(), k);
    if (k < values.size()) out += values[k];
    i = close;
  }
  return out;
}

}  // namespace

std::string history_label(std::string_view label, std::span<const develop::presets::Preset> presets) {
  // Every step is stored in English; one named with what it acted on is
  // shown with its form in the user's language and that name as the form
  // says (a count as written, a user's name as typed, a built-in preset's
  // or label set's name and the program's own words translated).
  using engine::steps::Slot;
  const auto m = engine::steps::match(label);
  if (!m) return translated(label);
  const engine::steps::StepForm& form = *m->form;
  std::string_view text;
  if (form.slot == Slot::count) {
    std::uint64_t n = 0;
    // A count form carries its number as the first value. n picks the wording, while the digits
    // shown come from the stored text.
    std::from_chars(m->values[0].data(), m->values[0].data() + m->values[0].size(), n);
    text = tr_count(n, form.one, form.other);
  } else {
    text = tr(form.other);
  }
  // Gets one entry per value, in the same order, since put finds them by position; a kind that
  // pushed nothing would shift those after it.
  std::vector<std::string> shown;
  for (std::size_t at = 0; at < m->values.size(); ++at) {
    const std::string& value = m->values[at];
    switch (form.kind_of(at)) {
      case Slot::count:
      case Slot::name: shown.push_back(value); break;
      case Slot::labelSet: shown.push_back(label_set_text(value)); break;
      case Slot::word: shown.emplace_back(tr(value)); break;
      case Slot::step: shown.push_back(history_label(value, presets)); break;
      case Slot::channel: {
        // The channel as it is stored ("red"), or by the name the Light
        // panel gives it where the language has its own.
        constexpr std::pair<std::string_view, std::string_view> kChannels[] = {
            {"parametric", "Parametric curve"}, {"master", "Point curve"}, {"point", "Point curve"},
            {"red", "Red channel"},             {"green", "Green channel"}, {"blue", "Blue channel"}};
        std::string name = value;
        // text hides the template of the same name here, which put still uses after the loop. A
        // translation equal to the English leaves the stored id in place.
        for (const auto& [id, text] : kChannels)
          if (id == value && tr(text) != text) name = tr(text);
        shown.push_back(std::move(name));
        break;
      }
      case Slot::preset: {
        bool builtin = false, user = false;
        // The whole list is read, since a user preset may share the name of a built-in one found
        // earlier. A name no preset bears stays as stored.
        for (const auto& p : presets) {
          if (p.name != value) continue;
          (p.builtin ? builtin : user) = true;
        }
        shown.emplace_back(builtin && !user ? std::string(tr(value)) : value);
        break;
      }
    }
  }
  return put(text, shown);
}

// The id decides, not the name, so an imported profile that shares a built-in's name keeps it.
// That fallback is a view of name.
std::string_view profile_label(std::string_view id, std::string_view name) {
  if (engine::presets::profile(id)) return tr(name);
  return name;
}

std::string size_text(Locale locale, std::string_view number, SizeUnit unit) {
  std::string_view unit_text = "{} MB";
  switch (unit) {
    case SizeUnit::kilobytes: unit_text = tr(locale, "{} KB"); break;
    case SizeUnit::megabytes: unit_text = tr(locale, "{} MB"); break;
    case SizeUnit::gigabytes: unit_text = tr(locale, "{} GB"); break;
  }
  // The decimal mark is changed before the unit is added: "12.5" becomes "12,5", then "12,5 Mo" in
  // French.
  return fill(unit_text, {local_number(locale, number)});
}

StartupMessage startup_failed_message(std::string_view error, std::optional<std::string_view> log_path) {
  StartupMessage m;
  m.title = translated("Kessimbra Veloro could not start");
  m.body = fill(tr("Kessimbra Veloro could not open its window: {}"), {error});
  // The error and the path go in as given; without a path the body ends after the first paragraph.
  if (log_path) m.body += "\n\n" + fill(tr("The log file has the details: {}"), {*log_path});
  return m;
}

}  // namespace ui::i18n
