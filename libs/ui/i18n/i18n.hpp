// Translation of the user interface's texts.
//
// Every visible text is an English literal passed through tr() when it is
// drawn; the English text is the key of nine built-in catalogs (one per
// language other than English). A text a catalog lacks shows in English.
// The current language is held per thread and starts as English.
//
//   ui::i18n::set_language(ui::i18n::Locale::De);
//   painter.text(..., std::string(ui::i18n::tr("Preview only")), ...);
//
// Texts that need grammar beyond one look-up are built by the label
// builders of ui/widgets/labels.hpp on top of this.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/record.hpp"

namespace ui::i18n {

// Locale: the ten user-interface languages, in their fixed order (also the
// order of every per-language table).
enum class Locale : std::uint8_t { En, ZhHans, ZhHant, Ja, PtBr, Es, De, Ru, Fr, Uk };

inline constexpr std::array<Locale, 10> ALL_LOCALES = {Locale::En, Locale::ZhHans, Locale::ZhHant, Locale::Ja,
                                                       Locale::PtBr, Locale::Es, Locale::De, Locale::Ru,
                                                       Locale::Fr, Locale::Uk};

// tag: the language's identifier ("en", "zh-hans" …), also its JSON form.
std::string_view tag(Locale locale);
// script: the four-letter script code ("Latn", "Hans", "Hant", "Jpan", "Cyrl").
std::string_view script(Locale locale);
// own_name: the language's name in itself ("Deutsch").
std::string_view own_name(Locale locale);
// uses_full_width_colon: texts in Hans, Hant and Jpan join with "：".
bool uses_full_width_colon(Locale locale);
// list_separator: what sets the items of a list apart in a sentence: "、"
// in Chinese and Japanese, ", " in the other languages.
std::string_view list_separator(Locale locale);
// joined: the items with the language's separator between them.
std::string joined(Locale locale, const std::vector<std::string>& items);

// parse: one of the ten tags, exactly (case-sensitive).
std::optional<Locale> parse(std::string_view text);
// parse_tag: the lenient matcher for language tags and system locale
// names ("de_DE.UTF-8", "zh-Hant", "pt").
std::optional<Locale> parse_tag(std::string_view text);

// tr: the text in the calling thread's language; a view of the stored
// translation (valid for the process's life) or of `text` itself.
std::string_view tr(std::string_view text);
// tr (locale, text): the same for a given language.
std::string_view tr(Locale locale, std::string_view text);
// lookup: the text's translation in the calling thread's language, or
// none when its catalog lacks it (in English, the text itself).
std::optional<std::string_view> lookup(std::string_view text);
// tr_filled: a text the code filled in from a template of the catalogs
// ("Couldn't open the editor: {}" with "gimp was not found"), in a
// language: the catalog's entry for the text itself, else the translation
// of the template it fills (the one saying the most, when several do),
// filled with the same parts, each translated where the catalog knows it;
// else the text unchanged. A refusal or a notice is built in English where
// it happens (the control channel and the log read it so) and shown
// through this.
std::string tr_filled(Locale locale, std::string_view text);
std::string tr_filled(std::string_view text);
// template_holds: the catalogs' entry for the text, else the template it
// fills (the one tr_filled would translate it by), holds `words` in its
// own English ("; " of two sentences joined in one template): a text to
// translate whole, never cut there into parts.
bool template_holds(std::string_view text, std::string_view words);
// capitalised: the text with its first letter in capitals (the root
// locale's case mapping); a text that does not begin with a lower-case
// letter unchanged.
std::string capitalised(std::string_view text);
// tr_ctx_in: the text under the context "smart album value" (the words Yes
// and No of smart-album values), else its plain translation.
std::string_view tr_ctx_in(Locale locale, std::string_view text);
// tr_ctx: the text under a context of its own where the catalog has an
// entry for it ("import badge|Duplicate": the badge, not the command), else
// its plain translation, in the calling thread's language.
std::string_view tr_ctx(std::string_view context, std::string_view text);

// Counted texts: a text with a count takes the form of the count's plural
// category in the language, by ICU's plural rules ("one", "few", "many",
// "other"). A catalog holds a counted text under its English plural form
// ("{} photos"), translated as the form for "other", and under the keys
// "plural one|{} photos", "plural few|{} photos" … for the other categories
// its language gives whole numbers.
//
//   fill(tr_count(n, "{} photo", "{} photos"), {std::to_string(n)})
//
// plural_category: the category of a whole number in a language.
std::string_view plural_category(Locale locale, std::uint64_t n);
// count_categories: the categories besides "other" that the language's
// whole numbers take: "one" in German, "one", "few" and "many" in
// Russian, none in Japanese.
std::span<const std::string_view> count_categories(Locale locale);
// plural_key: the catalog key of a counted text's form ("plural one|{} photos").
std::string plural_key(std::string_view category, std::string_view plural);
// tr_count: the form for `n`: in English `one` for 1 and `plural` for any
// other count; in another language the catalog's form for the count's
// category, else the translation of `plural`.
std::string_view tr_count(Locale locale, std::uint64_t n, std::string_view one, std::string_view plural);
std::string_view tr_count(std::uint64_t n, std::string_view one, std::string_view plural);
// PluralForms: a counted template held in code, one form per plural
// category; a form left empty falls back to `other`.
struct PluralForms {
  std::string_view one, few, many, other;
};
// plural_form: the form of `forms` for `n` in a language.
std::string_view plural_form(Locale locale, std::uint64_t n, const PluralForms& forms);

// Numbers: a number is written by the code with a full stop for the point
// ("+1.25", "f/5.6", "0.5"), and shown in the language's decimal mark
// ("+1,25" in German, "+1.25" in Japanese). Digits are not grouped.
//
// decimal_mark: the language's decimal mark, by ICU's number symbols.
std::string_view decimal_mark(Locale locale);
// local_number: the text with every full stop that comes before a digit
// written as the language's decimal mark; every other character unchanged.
std::string local_number(Locale locale, std::string_view text);
std::string local_number(std::string_view text);
// Grouped whole numbers: the program's English texts group the digits of
// large counts by threes with commas ("232,589"); a text filled into a
// template shows them in the language's grouping ("232.589" in German,
// "232 589" with narrow spaces in French), by ICU's number symbols.
//
// grouping_separator: the language's grouping separator.
std::string_view grouping_separator(Locale locale);
// local_grouping: a whole number grouped the English way, grouped the
// language's way; any other text unchanged.
std::string local_grouping(Locale locale, std::string_view text);

// set_language / language: the calling thread's current language.
void set_language(Locale locale);
Locale language();
// default_language: OMBREVALIS_LANGUAGE matched with parse_tag, else English.
Locale default_language();

// Catalog: English text → translation, compared byte by byte.
using Catalog = std::map<std::string, std::string, std::less<>>;
// catalog: the built-in catalog of a language (empty for English).
const Catalog& catalog(Locale locale);
// Index: the sorted (English, translation) views of one catalog.
using Index = std::vector<std::pair<std::string_view, std::string_view>>;
// catalog_verbatim: the index of one language's catalog; every value is a
// view of the stored translation, unchanged.
Index catalog_verbatim(Locale locale);

// catalog_from_text: a catalog from its JSON text; a text that is not an
// object of strings is logged ("Invalid message catalog for {tag}: {why}")
// and gives an empty catalog, so the language shows its English texts.
Catalog catalog_from_text(Locale locale, std::string_view text);

// JSON form: the tag. Reading takes a string, tried with parse and then
// parse_tag; anything else fails ("unknown language \"xx\"").
json::Status json_read(json::Reader& in, Locale& out);
void json_write(json::Writer& out, Locale locale);

}  // namespace ui::i18n
