/*
 * Picks the interface language for the calling thread and turns English source texts, counts and
 * numbers into that language. The English text is itself the catalog key, so a missing entry or an
 * unreadable catalog leaves the English showing. Catalogs, plural rules, number symbols and
 * templates are each built once per process on first use and then only read, while the current
 * language and the sorted look-up indexes belong to each thread. Finished messages with values
 * already in them take a longer path, which matches them against catalog keys with placeholders
 * and translates the parts recursively.
 */
#include "ui/i18n/i18n.hpp"

#include <unicode/dcfmtsym.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>
#include <unicode/plurrule.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/log.hpp"
#include "json/read.hpp"
#include "ui/internal/embedded.hpp"

namespace ui::i18n {
namespace {

constexpr std::string_view kTarget = "ombrevalis_ui::i18n";

struct LocaleRow {
  std::string_view tag, script, name;
};
// Indexed by the numeric value of Locale, like kIcuLocales and every ten-element array below, so a
// new language needs its row at the same position in both tables. The tags are lower case with
// hyphens because parse_tag brings its input to that form before comparing.
constexpr std::array<LocaleRow, 10> kRows = {{
    {"en", "Latn", "English"},
    {"zh-hans", "Hans", "简体中文"},
    {"zh-hant", "Hant", "繁體中文（台灣）"},
    {"ja", "Jpan", "日本語"},
    {"pt-br", "Latn", "Português (Brasil)"},
    {"es", "Latn", "Español"},
    {"de", "Latn", "Deutsch"},
    {"ru", "Cyrl", "Русский"},
    {"fr", "Latn", "Français"},
    {"uk", "Cyrl", "Українська"},
}};

const LocaleRow& row(Locale l) { return kRows[static_cast<std::size_t>(l)]; }

// The ICU locale of each language, for its plural rules.
constexpr std::array<const char*, 10> kIcuLocales = {"en", "zh_Hans", "zh_Hant", "ja", "pt_BR",
                                                     "es", "de",      "ru",      "fr", "uk"};
// The categories a plural rule can name, in ICU's spelling.
constexpr std::array<std::string_view, 6> kCategories = {"zero", "one", "two", "few", "many", "other"};

// One rule set per language, made once (selecting is safe from any thread).
using PluralTables = std::array<std::unique_ptr<icu::PluralRules>, 10>;

const PluralTables& plural_rules() {
  static const PluralTables all = [] {
    PluralTables out;
    for (std::size_t i = 0; i < kIcuLocales.size(); ++i) {
      UErrorCode status = U_ZERO_ERROR;
      out[i].reset(icu::PluralRules::forLocale(icu::Locale(kIcuLocales[i]), status));
      // A language whose rules fail to load keeps a null pointer, which category_of answers with
      // the plain one/other split.
      if (U_FAILURE(status)) out[i].reset();
    }
    return out;
  }();
  return all;
}

std::string_view category_of(std::size_t language, std::uint64_t n) {
  const auto& rules = plural_rules()[language];
  if (!rules) return n == 1 ? "one" : "other";
  std::string name;
  rules->select(static_cast<double>(n)).toUTF8String(name);
  // The result must be a view into kCategories, because name is a local string that dies on
  // return. A category outside the six counts as "other".
  for (std::string_view c : kCategories)
    if (c == name) return c;
  return "other";
}

// The process-wide catalogs, built once on the first look-up.
const std::array<Catalog, 10>& catalogs() {
  // catalog_from_text runs while this static is still being initialised, so it must not call
  // catalog() or tr(), which would re-enter the initialisation.
  static const std::array<Catalog, 10> all = [] {
    std::array<Catalog, 10> out;
    for (Locale l : ALL_LOCALES) {
      // English has no catalog to load: its slot stays empty, and tr() hands the text back when it
      // finds an empty catalog.
      if (l == Locale::En) continue;
      out[static_cast<std::size_t>(l)] = catalog_from_text(l, internal::catalog_source(l));
    }
    return out;
  }();
  return all;
}

// A new thread starts in English until it calls set_language itself; the choice made on one thread
// is not seen by another.
thread_local Locale t_locale = Locale::En;

// The calling thread's indexes, one per language, built on first use.
struct ThreadIndexes {
  std::array<std::optional<Index>, 10> by_locale;
};
// Filled by tr() one language at a time. The catalogs do not change once built, so an index never
// has to be refreshed.
thread_local ThreadIndexes t_indexes;

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // The cast matters where char is signed: without it the bytes of a UTF-8 sequence would be
        // negative, fall below 0x20 and be escaped instead of copied.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          static const char* hex = "0123456789abcdef";
          out += "\\u{";
          if (static_cast<unsigned char>(c) >= 16) out += hex[static_cast<unsigned char>(c) >> 4];
          out += hex[static_cast<unsigned char>(c) & 15];
          out += "}";
        } else {
          out += c;
        }
    }
  }
  out += "\"";
  return out;
}

// Changes only A to Z, whatever the C locale is, and leaves the bytes of other characters alone.
std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

std::string_view tag(Locale locale) { return row(locale).tag; }
std::string_view script(Locale locale) { return row(locale).script; }
std::string_view own_name(Locale locale) { return row(locale).name; }
// Goes by script rather than language, and also decides the list separator and the colon filled_in
// puts before a reason.
bool uses_full_width_colon(Locale locale) {
  std::string_view s = script(locale);
  return s == "Hans" || s == "Hant" || s == "Jpan";
}

std::string_view list_separator(Locale locale) { return uses_full_width_colon(locale) ? "\u3001" : ", "; }

std::string joined(Locale locale, const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? std::string() : std::string(list_separator(locale))) + item;
  return out;
}

// Accepts only the exact tags of the table, case included; parse_tag is the lenient form.
std::optional<Locale> parse(std::string_view text) {
  for (Locale l : ALL_LOCALES)
    if (tag(l) == text) return l;
  return std::nullopt;
}

// Reads tags as systems write them. "zh_TW.UTF-8" is cut to "zh_TW", becomes "zh-tw", has no exact
// row, and then gives language "zh" with implied script Hant, so it finds zh-hant. "pt" alone
// finds pt-br by its language part.
std::optional<Locale> parse_tag(std::string_view text) {
  // Drops an encoding or modifier suffix. With neither present, cut is npos and substr keeps the
  // whole text.
  std::size_t cut = text.find_first_of("@.");
  std::string t = lower_ascii(std::string(text.substr(0, cut)));
  std::replace(t.begin(), t.end(), '_', '-');
  if (auto exact = parse(t)) return exact;
  std::string_view v(t);
  std::size_t dash = v.find('-');
  std::string_view language = v.substr(0, dash);
  std::optional<std::string_view> implied;
  if (dash != std::string_view::npos) {
    std::string_view second = v.substr(dash + 1);
    // Keeps only the second subtag, so "zh-hant-hk" is judged by "hant".
    second = second.substr(0, second.find('-'));
    if (second == "hans" || second == "cn" || second == "sg")
      implied = "Hans";
    else if (second == "hant" || second == "tw" || second == "hk" || second == "mo")
      implied = "Hant";
  }
  // The first locale of the same language wins, so the order of ALL_LOCALES settles a bare
  // language that has several rows.
  for (Locale l : ALL_LOCALES) {
    std::string_view own = tag(l);
    own = own.substr(0, own.find('-'));
    if (own != language) continue;
    if (implied && script(l) != *implied) continue;
    return l;
  }
  return std::nullopt;
}

const Catalog& catalog(Locale locale) { return catalogs()[static_cast<std::size_t>(locale)]; }

Index catalog_verbatim(Locale locale) {
  const Catalog& c = catalog(locale);
  Index out;
  out.reserve(c.size());
  for (const auto& [k, v] : c) out.emplace_back(k, v);
  return out;  // already in byte order: the map's order
}

Catalog catalog_from_text(Locale locale, std::string_view text) {
  auto parsed = json::from_text<std::map<std::string, std::string>>(text);
  // A catalog that does not parse is logged and comes out empty, which leaves that language
  // showing the English texts instead of stopping the program.
  if (!parsed) {
    base::log::error(kTarget, "Invalid message catalog for " + std::string(tag(locale)) + ": " +
                                  parsed.error().message());
    return {};
  }
  Catalog out;
  for (auto& [k, v] : *parsed) out.emplace(k, std::move(v));
  return out;
}

std::string_view tr(Locale locale, std::string_view text) {
  const Catalog& c = catalog(locale);
  if (c.empty()) return text;
  auto& slot = t_indexes.by_locale[static_cast<std::size_t>(locale)];
  if (!slot) slot = catalog_verbatim(locale);
  const Index& index = *slot;
  // The binary search relies on the index being in the byte order that catalog_verbatim takes over
  // from the map.
  auto it = std::lower_bound(index.begin(), index.end(), text,
                             [](const auto& entry, std::string_view key) { return entry.first < key; });
  if (it != index.end() && it->first == text) return it->second;
  return text;
}

std::string_view tr(std::string_view text) { return tr(t_locale, text); }

// Unlike tr(), tells a missing translation apart by returning nothing. In English every text
// counts as found.
std::optional<std::string_view> lookup(std::string_view text) {
  if (t_locale == Locale::En) return text;
  const Catalog& c = catalog(t_locale);
  if (auto it = c.find(text); it != c.end()) return std::string_view(it->second);
  return std::nullopt;
}

namespace {
// Looks for "context|text" first, so that one English word can have different translations by
// context, and falls back to the entry without context.
std::string_view catalog_in_context(Locale locale, std::string_view context, std::string_view text) {
  std::string key(context);
  key += '|';
  key += text;
  const Catalog& c = catalog(locale);
  if (auto it = c.find(key); it != c.end()) return it->second;
  return tr(locale, text);
}
}  // namespace

std::string_view tr_ctx_in(Locale locale, std::string_view text) { return catalog_in_context(locale, "smart album value", text); }

std::string_view tr_ctx(std::string_view context, std::string_view text) { return catalog_in_context(t_locale, context, text); }

std::string_view plural_category(Locale locale, std::uint64_t n) {
  return category_of(static_cast<std::size_t>(locale), n);
}

std::span<const std::string_view> count_categories(Locale locale) {
  static const std::array<std::vector<std::string_view>, 10> used = [] {
    std::array<std::vector<std::string_view>, 10> out;
    for (std::size_t l = 0; l < out.size(); ++l) {
      // Every category shows among the first thousand whole numbers.
      for (std::uint64_t n = 0; n <= 1000; ++n) {
        const std::string_view c = category_of(l, n);
        // "other" is left out, since tr_count never looks for a "plural other" key and uses the
        // plain plural text instead.
        if (c != "other" && std::find(out[l].begin(), out[l].end(), c) == out[l].end()) out[l].push_back(c);
      }
      // Categories were collected in the order the numbers met them; this puts them in the order
      // of kCategories.
      std::sort(out[l].begin(), out[l].end(), [](std::string_view a, std::string_view b) {
        return std::find(kCategories.begin(), kCategories.end(), a) < std::find(kCategories.begin(), kCategories.end(), b);
      });
    }
    return out;
  }();
  return used[static_cast<std::size_t>(locale)];
}

namespace {

// symbols: ICU's `symbol` of each language, `fallback` where it has none.
std::array<std::string, 10> symbols(icu::DecimalFormatSymbols::ENumberFormatSymbol symbol, std::string_view fallback) {
  std::array<std::string, 10> out;
  for (std::size_t i = 0; i < kIcuLocales.size(); ++i) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Locale where(kIcuLocales[i]);
    const icu::DecimalFormatSymbols found(where, status);
    if (U_SUCCESS(status)) found.getSymbol(symbol).toUTF8String(out[i]);
    if (out[i].empty()) out[i] = fallback;
  }
  return out;
}

}  // namespace

std::string_view decimal_mark(Locale locale) {
  static const std::array<std::string, 10> marks = symbols(icu::DecimalFormatSymbols::kDecimalSeparatorSymbol, ".");
  return marks[static_cast<std::size_t>(locale)];
}

std::string_view grouping_separator(Locale locale) {
  static const std::array<std::string, 10> marks = symbols(icu::DecimalFormatSymbols::kGroupingSeparatorSymbol, ",");
  return marks[static_cast<std::size_t>(locale)];
}

std::string local_grouping(Locale locale, std::string_view text) {
  // One to three digits, then groups of a comma and three digits.
  const std::size_t first = text.find(',');
  // The length test rejects most texts before the digits are read. In "1,234,567" the first comma
  // is at 1 and the remaining 8 characters make two groups of four; in "12,34" the remaining 3 do
  // not, so the text comes back unchanged.
  bool grouped = first != std::string_view::npos && first >= 1 && first <= 3 && (text.size() - first) % 4 == 0;
  for (std::size_t i = 0; grouped && i < text.size(); ++i) {
    const bool comma = i >= first && (i - first) % 4 == 0;
    grouped = comma ? text[i] == ',' : (text[i] >= '0' && text[i] <= '9');
  }
  if (!grouped) return std::string(text);
  const std::string_view mark = grouping_separator(locale);
  std::string out;
  // The mark may be several bytes long in UTF-8, so the text is rebuilt rather than changed in
  // place.
  for (const char c : text) {
    if (c == ',') out += mark;
    else out += c;
  }
  return out;
}

std::string local_number(Locale locale, std::string_view text) {
  const std::string_view mark = decimal_mark(locale);
  std::string out;
  out.reserve(text.size() + 2);
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A point counts as a decimal mark only when a digit follows. In German "3.5" becomes "3,5",
    // while the point in "a.jpg" or at the end of a sentence stays.
    const bool point = text[i] == '.' && i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '9';
    if (point) {
      out += mark;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string local_number(std::string_view text) { return local_number(t_locale, text); }

// Builds the catalog key of a counted text from its English plural: category "few" and "{} photos"
// give "plural few|{} photos".
std::string plural_key(std::string_view category, std::string_view plural) {
  std::string key = "plural ";
  key += category;
  key += '|';
  key += plural;
  return key;
}

// The parameter one serves English only; other languages are keyed by the English plural. Russian
// 3 is "few" and looks for the "plural few|" key, and if that is missing, or the category is
// "other", the translation of the plural itself is used. Placeholders are left for the caller to
// fill.
std::string_view tr_count(Locale locale, std::uint64_t n, std::string_view one, std::string_view plural) {
  const std::string_view category = plural_category(locale, n);
  if (locale == Locale::En) return category == "one" ? one : plural;
  if (category != "other") {
    const Catalog& c = catalog(locale);
    if (auto it = c.find(plural_key(category, plural)); it != c.end()) return it->second;
  }
  return tr(locale, plural);
}

std::string_view tr_count(std::uint64_t n, std::string_view one, std::string_view plural) {
  return tr_count(t_locale, n, one, plural);
}

// "zero" and "two" have no form of their own here and use other, as does any form left empty.
std::string_view plural_form(Locale locale, std::uint64_t n, const PluralForms& forms) {
  const std::string_view category = plural_category(locale, n);
  const std::string_view form = category == "one" ? forms.one : category == "few" ? forms.few
                                : category == "many" ? forms.many : forms.other;
  return form.empty() ? forms.other : form;
}

namespace {

// A catalog key with "{}" placeholders, cut at them, with its translation.
struct FilledTemplate {
  std::vector<std::string_view> pieces;  // one more than the placeholders
  std::string_view translation;
  std::size_t letters = 0;  // letters outside the placeholders
};

// templates_of: the language's keys with "{}" that say something of their
// own (four letters or more outside the placeholders), the longest first;
// no context or plural keys, no two placeholders side by side.
const std::vector<FilledTemplate>& templates_of(Locale locale) {
  static const std::array<std::vector<FilledTemplate>, 10> all = [] {
    std::array<std::vector<FilledTemplate>, 10> out;
    for (Locale l : ALL_LOCALES) {
      for (const auto& [key, value] : catalog(l)) {
        if (key.find("{}") == std::string::npos || key.starts_with("plural ")) continue;
        // Text before a bar made only of lower-case letters and spaces marks a context key. A bar
        // after anything else is part of the message, and the key is kept.
        if (const auto bar = key.find('|'); bar != std::string::npos &&
            std::all_of(key.begin(), key.begin() + static_cast<std::ptrdiff_t>(bar),
                        [](char c) { return (c >= 'a' && c <= 'z') || c == ' '; }))
          continue;
        // The pieces and the translation are views into the process-wide catalog, which stays in
        // place, so the templates may be kept for as long as the program runs.
        FilledTemplate t{{}, value, 0};
        std::string_view rest = key;
        for (std::size_t at = rest.find("{}"); at != std::string_view::npos; at = rest.find("{}")) {
          t.pieces.push_back(rest.substr(0, at));
          rest.remove_prefix(at + 2);
        }
        t.pieces.push_back(rest);
        bool adjacent = false;
        // Only inner pieces are checked: an empty first or last piece just means the key begins or
        // ends with a placeholder. An empty inner piece would give no text to tell where one value
        // stops and the next starts.
        for (std::size_t i = 1; i + 1 < t.pieces.size(); ++i) adjacent = adjacent || t.pieces[i].empty();
        // Bytes above ASCII count one each, so an accented letter counts more than once. "{} of
        // {}" has two letters and is dropped, because it would match far too many texts.
        for (std::string_view piece : t.pieces)
          for (char c : piece) t.letters += (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c & 0x80) ? 1 : 0;
        if (!adjacent && t.letters >= 4) out[static_cast<std::size_t>(l)].push_back(std::move(t));
      }
      // More fixed letters means a more specific template, and filled_in takes the first match.
      // The stable sort keeps ties in key order, so the choice does not vary.
      std::stable_sort(out[static_cast<std::size_t>(l)].begin(), out[static_cast<std::size_t>(l)].end(),
                       [](const FilledTemplate& a, const FilledTemplate& b) { return a.letters > b.letters; });
    }
    return out;
  }();
  return all[static_cast<std::size_t>(locale)];
}

// matched: what each placeholder of `t` holds in `text`, if the text is
// the template filled in (each piece at its first place after the last).
std::optional<std::vector<std::string_view>> matched(const FilledTemplate& t, std::string_view text) {
  // The size test stops the first and last pieces from sharing characters: "ab{}bc" must not match
  // "abc", though it both starts and ends correctly.
  if (!text.starts_with(t.pieces.front()) || !text.ends_with(t.pieces.back()) ||
      text.size() < t.pieces.front().size() + t.pieces.back().size())
    return std::nullopt;
  std::vector<std::string_view> args;
  std::size_t at = t.pieces.front().size();
  const std::size_t end = text.size() - t.pieces.back().size();
  // With pieces "Copied ", " of " and "", the text "Copied 3 of 12" has " of " at 8, which gives
  // "3", and the rest from 12 gives "12". A value may be empty.
  for (std::size_t i = 1; i + 1 < t.pieces.size(); ++i) {
    const std::size_t found = text.find(t.pieces[i], at);
    if (found == std::string_view::npos || found > end) return std::nullopt;
    args.push_back(text.substr(at, found - at));
    at = found + t.pieces[i].size();
  }
  // The last inner piece may have run into the closing piece; without this test end - at would
  // wrap around.
  if (at > end) return std::nullopt;
  args.push_back(text.substr(at, end - at));
  return args;
}

// filled_in: tr_filled, the parts themselves filled in up to `depth` deep.
std::string filled_in(Locale locale, std::string_view text, int depth) {
  const Catalog& c = catalog(locale);
  // The whole text is tried before the depth is checked, so a part at the deepest level is still
  // translated if it is a catalog key.
  if (auto it = c.find(text); it != c.end()) return it->second;
  if (depth == 0) return std::string(text);
  for (const FilledTemplate& t : templates_of(locale)) {
    const auto args = matched(t, text);
    if (!args) continue;
    std::string out;
    std::size_t next = 0;
    std::string_view rest = t.translation;
    for (std::size_t at = rest.find("{}"); at != std::string_view::npos; at = rest.find("{}")) {
      out += rest.substr(0, at);
      // A part that is itself a text of the catalogs is shown translated, a
      // grouped number in the language's grouping.
      if (next < args->size()) {
        const std::string_view arg = (*args)[next++];
        const std::string number = local_grouping(locale, arg);
        // local_grouping returns its input unless the part was a grouped number whose separator
        // differs here, so a change means the part is finished and needs no look-up.
        if (number != arg) {
          out += number;
        } else {
          std::string part = filled_in(locale, arg, depth - 1);
          // German begins what follows a colon in capitals, as its
          // catalog writes its reasons ("unvollständig: Die Datei …"),
          // but a name the part begins with stays as it is ("p.avif: …").
          const std::size_t named = arg.find(": ");
          const bool begins_with_name =
              named != std::string_view::npos && std::string_view(part).starts_with(arg.substr(0, named + 2));
          // Capitals are added only to a part that really was translated; a path or other value
          // that came back unchanged keeps its spelling.
          if (locale == Locale::De && part != arg && out.ends_with(": ") && !begins_with_name) part = capitalised(part);
          out += part;
        }
      }
      rest.remove_prefix(at + 2);
    }
    out += rest;
    return out;
  }
  // "where: why", a file and the system's reason for its failure ("…/a.jpg:
  // No such file or directory"): the reason in the language, after the
  // language's colon. A reason may hold a colon itself ("not a regular file:
  // a named pipe"), so the shortest known reason from the right wins.
  for (std::size_t at = text.rfind(": "); at != std::string_view::npos && at > 0;
       at = text.rfind(": ", at - 1)) {
    const std::string_view reason = text.substr(at + 2);
    std::string why;
    if (auto known = c.find(reason); known != c.end()) why = known->second;
    // A reason filled in from a template ("missing field `photos`").
    else if (depth > 1 && reason.find(": ") == std::string_view::npos) {
      if (std::string filled = filled_in(locale, reason, depth - 1); filled != reason) why = std::move(filled);
    }
    // An unknown reason, or one with an empty translation, moves the cut one colon to the left: "a
    // named pipe" is tried before "not a regular file: a named pipe".
    if (why.empty()) continue;
    const std::string_view colon = uses_full_width_colon(locale) ? "\uFF1A" : locale == Locale::Fr ? " : " : ": ";
    // What stands before the colon is filled in as well, one level down, so a message in front of
    // the reason is translated too.
    return filled_in(locale, text.substr(0, at), depth - 1) + std::string(colon) + why;
  }
  return std::string(text);
}

}  // namespace

std::string capitalised(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  // Tests a whole code point, so letters outside the basic plane work. Empty text and text that
  // does not begin with a lower-case letter come back as given.
  if (u.isEmpty() || !u_islower(u.char32At(0))) return std::string(text);
  const std::int32_t second = u.moveIndex32(0, 1);
  icu::UnicodeString first(u, 0, second);
  // The root locale keeps the result independent of the system's language; Turkish rules would
  // turn "i" into a dotted capital. The capital may be longer than the letter, as "ß" becomes
  // "SS", which is why replace() is used.
  first.toUpper(icu::Locale::getRoot());
  u.replace(0, second, first);
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string tr_filled(Locale locale, std::string_view text) {
  if (locale == Locale::En) return std::string(text);
  // The limit bounds the recursion: each value, reason or leading part is filled in with one level
  // less.
  return filled_in(locale, text, 5);
}

std::string tr_filled(std::string_view text) { return tr_filled(t_locale, text); }

// Tells whether words belong to the fixed wording of a message and not to a value put into it. For
// a key "Could not open {}", the text "Could not open missing.jpg" holds "open" but not "missing".
bool template_holds(std::string_view text, std::string_view words) {
  // Every catalog has the same English keys; German's stands for them.
  if (catalog(Locale::De).contains(text)) return text.find(words) != std::string_view::npos;
  for (const FilledTemplate& t : templates_of(Locale::De)) {
    if (!matched(t, text)) continue;
    // The first matching template decides, the same one filled_in would use for German; later
    // matches are not looked at.
    return std::ranges::any_of(t.pieces, [&](std::string_view piece) { return piece.find(words) != std::string_view::npos; });
  }
  return false;
}

void set_language(Locale locale) { t_locale = locale; }
Locale language() { return t_locale; }

// Only reads the environment; the caller has to pass the result to set_language. An unset or
// unrecognised value gives English.
Locale default_language() {
  const char* env = std::getenv("OMBREVALIS_LANGUAGE");
  if (env == nullptr) return Locale::En;
  if (auto l = parse_tag(env)) return *l;
  return Locale::En;
}

// Accepts the tags json_write produces as well as looser spellings such as "pt_BR". On failure out
// keeps its old value, and the error carries the reader's position and the quoted text.
json::Status json_read(json::Reader& in, Locale& out) {
  std::string_view s;
  if (auto st = in.read_string(s, "a string"); !st) return st;
  if (auto l = parse(s)) {
    out = *l;
    return {};
  }
  if (auto l = parse_tag(s)) {
    out = *l;
    return {};
  }
  return std::unexpected(in.locate(json::Error("unknown language " + debug_quoted(s))));
}

void json_write(json::Writer& out, Locale locale) { out.string(tag(locale)); }

}  // namespace ui::i18n
