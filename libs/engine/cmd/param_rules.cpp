/*
 * Turns the parameter help text of the commands into checks that are run on a call's parameters. A
 * small scanner cuts the help's braces into fields, a reader maps each field's type to kind bits,
 * and fixed tables then correct or extend what the help can't tell. The per-command results are
 * built once, on first use, in function-local statics that callers only read. check_params_of ties
 * it together: object shape, NUL characters, key names and nulls, kinds and written paths, then
 * text lengths, and the first refusal ends the check. A type the reader can't make out gives no
 * kind rule, so doubt lets a value through to the command.
 */
#include "engine/cmd/param_rules.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <utility>

#include "catalog/json_forms.hpp"
#include "catalog/limits.hpp"
#include "engine/cmd/command.hpp"
#include "engine/cmd/masks/masks.hpp"
#include "engine/exporting/exports.hpp"

namespace engine::cmd {
// The file's helpers read the accepts bits unqualified: they live in a
// namespace of their own, so that the directive reaches no other source of
// the library's batch (unity build).
namespace param_rules_file {
namespace {

using namespace accepts;

// The result is a view into `s`, so the text behind it must outlive it; text of blanks alone gives
// an empty view.
std::string_view trim(std::string_view s) {
  // A carriage return is not in the set and stays at the ends.
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Plain ASCII ranges keep the answer independent of the locale, and the bytes of a multi-byte
// UTF-8 character never count as part of a word.
bool word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Keys must start with a letter, which is why this is separate from word_char: `2up` is a word but
// not a key.
bool letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Scanner: walks help text keeping track of the brackets, braces and
// parentheses it is inside; quoted and back-quoted spans are opaque.
struct Scanner {
  // One counter serves all three bracket kinds, so a `(` closed by a `]` still counts as closed.
  int depth = 0;
  // The character that opened the current quoted span, 0 outside one. Only the same character ends
  // it, so a `"` between back quotes is plain text.
  char quote = 0;
  // step: the depth after `c` (quotes and closers included in their span).
  void step(char c) {
    if (quote) {
      if (c == quote) quote = 0;
      return;
    }
    // A closer with nothing open is ignored. Without the `depth > 0` test a stray `)` would take
    // the depth to -1 and the next opener would look like top level.
    if (c == '"' || c == '`') quote = c;
    else if (c == '{' || c == '[' || c == '(') ++depth;
    else if ((c == '}' || c == ']' || c == ')') && depth > 0) --depth;
  }
  // Asked before step(c) it tells whether `c` itself stands at top level; asked after, whether `c`
  // has just closed the outermost span. The callers rely on both uses.
  bool top() const { return depth == 0 && !quote; }
};

// first_braces: the inside of the help's first top-level `{…}`.
std::optional<std::string_view> first_braces(std::string_view help) {
  // The search for the opening brace is a plain one, and the scanner starts at that brace, so the
  // depth counts from there whatever text comes before.
  const auto open = help.find('{');
  if (open == std::string_view::npos) return std::nullopt;
  Scanner sc;
  for (std::size_t i = open; i < help.size(); ++i) {
    sc.step(help[i]);
    // The first step takes the depth to 1, so top() first holds at the matching closer. For `{a,
    // b: [1]} x` that is index 10, and the result is the 9 characters `a, b: [1]`. The view points
    // into `help`, which parse_help_keys needs for finding what follows.
    if (sc.top()) return help.substr(open + 1, i - open - 1);
  }
  // A brace that is never closed counts as no braces at all, and the callers then report no
  // fields.
  return std::nullopt;
}

// split_top: the parts of `s` between top-level `sep` characters.
std::vector<std::string_view> split_top(std::string_view s, char sep) {
  // There is one part more than there are separators, so an empty `s` gives one empty part, not
  // none. Parts are untrimmed views into `s`.
  std::vector<std::string_view> out;
  Scanner sc;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The test comes before the step, so a separator inside brackets or quotes is passed over: `a:
    // [x, y], b` split at `,` gives `a: [x, y]` and ` b`.
    if (sc.top() && s[i] == sep) {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
      continue;
    }
    sc.step(s[i]);
  }
  out.push_back(s.substr(start));
  return out;
}

// without_remarks: `s` without its top-level parenthesised remarks.
std::string without_remarks(std::string_view s) {
  std::string out;
  Scanner sc;
  bool remark = false;
  for (char c : s) {
    // This has to be worked out before the step: once `(` is stepped over the depth is 1 and it no
    // longer looks like top level. A parenthesis inside brackets or quotes is therefore kept.
    const bool opens = !remark && sc.top() && c == '(';
    sc.step(c);
    // Both ends of a remark are dropped with it, as the closing character ends the remark in a
    // branch that copies nothing. `u64 (the album) | null` becomes `u64  | null`, and the spare
    // blanks are trimmed later by `alternative`.
    if (opens) remark = true;
    else if (remark) remark = !sc.top();
    else out.push_back(c);
  }
  return out;
}

// Tests whether a word looks like a number or a range of numbers; it doesn't parse one. `-45..45`
// loses its sign and the rest is digits and dots, so it passes, as do `0.5` and `1e3`.
bool numeric(std::string_view t) {
  if (!t.empty() && (t.front() == '-' || t.front() == '+')) t.remove_prefix(1);
  // The plus-minus sign takes two bytes in UTF-8, hence a prefix of 2.
  if (t.starts_with("\u00b1")) t.remove_prefix(2);
  if (t.empty() || !(t.front() >= '0' && t.front() <= '9')) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    return (c >= '0' && c <= '9') || c == '.' || c == '^' || c == '-' || c == '+' || c == 'e';
  });
}

// The test for empty text has to stay first, as front() on an empty view is undefined.
bool identifier(std::string_view t) { return !t.empty() && letter(t.front()) && std::all_of(t.begin(), t.end(), word_char); }

// alternative: the kinds one alternative of a type names; none when the
// reader does not know it, 0 for an alternative to ignore (an ellipsis).
std::optional<std::uint8_t> alternative(std::string_view t, bool among_several) {
  t = trim(t);
  if (t.empty()) return std::nullopt;
  // 0 adds no bits but is not a failure, so the list `"a" | "b" | ...` still yields text.
  if (t == "\u2026" || t == "...") return std::uint8_t{0};
  // For these forms the first character settles the kind, whatever stands inside the brackets or
  // quotes. The check for empty text above makes front() valid.
  switch (t.front()) {
    case '[': return list;
    case '{': return object;
    case '"': return text;
    case '.': return text;  // a file extension: `.lrcat`
    default: break;
  }
  // With no space in `t`, find gives npos and substr takes the whole text, so `first == t` means a
  // single word.
  const std::string_view first = t.substr(0, t.find(' '));
  if (first != t) {
    // A word and a remark: "number 0..5", "degrees -45..45", "absolute folder".
    if (first == "number" || first == "degrees" || first == "seconds") return number;
    if (first == "absolute") return text;
    // Several words with an unknown start are taken for prose. Giving no answer drops the rule,
    // where a guess could refuse values the command takes.
    return std::nullopt;
  }
  if (t == "null") return null;
  // `true` and `false` must be tested before the enumeration case at the end, which would
  // otherwise read `true | false` as two words of text.
  if (t == "bool" || t == "true" || t == "false") return boolean;
  if (numeric(t) || t == "n" || t == "\u00b1n" || t == "number" || t == "degrees") return number;
  // These name ids and positions, so they get `whole` and not `number`: negative and fractional
  // values are then refused.
  static constexpr std::array<std::string_view, 6> ids = {"u64", "index", "albumId", "folderId", "photoId", "photo"};
  if (std::find(ids.begin(), ids.end(), t) != ids.end()) return whole;
  static constexpr std::array<std::string_view, 7> texts = {"path", "name", "text", "string", "folder", "file",
                                                            "keyword"};
  if (std::find(texts.begin(), texts.end(), t) != texts.end()) return text;
  // A bare word counts as an enumeration value only beside others: `asc | desc` gives text, while
  // a lone `asc` stays unknown because it may be a description.
  if (among_several && identifier(t)) return text;  // one word of an enumeration
  return std::nullopt;
}

// type_kinds: the kinds a type text names, none when any part is unknown.
std::optional<std::uint8_t> type_kinds(std::string_view type) {
  // Remarks have to go before the parts are read: `u64 (photo)` would otherwise be two words and
  // unknown, while `u64` alone is a whole number.
  const std::string plain = without_remarks(type);
  const auto parts = split_top(plain, '|');
  std::uint8_t kinds = 0;
  for (auto part : parts) {
    auto k = alternative(part, parts.size() > 1);
    // One unknown part discards the whole type, since a rule made from the known parts would
    // refuse the kind that wasn't understood. `u64 | null` gives whole and null; `u64 | some
    // words` gives nothing.
    if (!k) return std::nullopt;
    kinds |= *k;
  }
  // Reached with 0 when the type is only an ellipsis. A rule with no bits would refuse every value
  // but null, so it counts as unknown.
  if (kinds == 0) return std::nullopt;
  return kinds;
}

// by_name: the kinds of a field the help names without a type, by the
// names every command uses alike.
std::optional<std::uint8_t> by_name(std::string_view key) {
  // A name belongs here only if it has the same kind in every command whose help gives it without
  // a type, because the command isn't known at this point.
  static const std::map<std::string_view, std::uint8_t> names = {
      {"ids", list},      {"name", text},     {"path", text},   {"title", text},  {"caption", text},
      {"folder", text},   {"dir", text},      {"template", text}, {"keyword", text}, {"index", whole},
      {"x", number},      {"y", number},      {"delta", number}, {"limit", whole}, {"offset", whole},
  };
  if (auto it = names.find(key); it != names.end()) return it->second;
  return std::nullopt;
}

// The fields that name a file or folder the command writes.
constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kWritten = {{
    {"export.contactSheet", "path"},
    {"export.checkTarget", "path"},
    {"keyword.export", "path"},
    {"preset.export", "path"},
    {"curve.exportPresets", "path"},
    {"merge.hdr", "previewPath"},
    {"merge.panorama", "previewPath"},
    {"merge.hdrPanorama", "previewPath"},
    {"folder.create", "parent"},
    {"folder.move", "into"},
    {"photo.moveToFolder", "folder"},
}};

// The fields whose kind the help leaves to its prose: photo and album ids
// named plain `id`, and names that null clears.
struct Override {
  // The command and key are matched exactly, letter case included; a misspelt one would make a
  // rule that no call looks up.
  std::string_view command;
  std::string_view key;
  // Replaces the bits read from the help, it doesn't add to them, so each kind the field takes has
  // to be listed.
  std::uint8_t accepts;
};
// The array size goes up with every row added. Too small a size doesn't compile, while too large a
// one leaves blank rows that field_rules would file under an empty command name.
constexpr std::array<Override, 25> kOverrides = {{
    {"photo.removeRegion", "id", whole},
    {"photo.setRegion", "id", whole},
    {"album.setRules", "id", whole},
    {"album.rename", "id", whole},
    {"album.delete", "id", whole},
    {"album.move", "id", whole},
    {"album.reorder", "id", whole},
    {"stack.setTop", "id", whole},
    {"stack.moveUp", "id", whole},
    {"stack.moveDown", "id", whole},
    {"stack.split", "id", whole},
    {"photo.smartPreview", "id", whole},
    {"library.findSimilar", "id", whole},
    {"photo.allMetadata", "id", whole},
    {"photo.inspect", "id", whole},
    {"develop.get", "id", whole},
    {"history.list", "id", whole},
    {"photo.relink", "id", whole},
    {"faces.setName", "id", whole},
    {"faces.setName", "name", text | null},
    {"faces.nameFaces", "name", text | null},
    {"photo.autoTagTracklog", "offset", text | number},
    {"denoise.status", "id", whole},
    // Only the value true accepts a model's licence; any other value is
    // answered with the licence's own refusal, not a type error.
    {"faces.models.install", "acknowledged", null | boolean | number | text | list | object},
    {"faces.models.download", "acknowledged", null | boolean | number | text | list | object},
}};

// The fields whose commands refuse some wrong kinds themselves, with texts
// of their own ("missing number `rating`"): the kinds (bits as above, a
// number standing for one the field does not take) the dispatcher leaves
// to the command. The table test keeps every row true.
struct SelfChecked {
  // A pair that has no rule yet gets one from its row here, with text as the accepted kind, so
  // check the field's help or kOverrides when adding a row.
  std::string_view command;
  std::string_view key;
  // Kinds let through although the field doesn't take them. Null needs no bit: `wrong` settles it
  // before it looks at these.
  std::uint8_t kinds;
};
// For example `photo.rate` with a text for `rating` passes this check and gets the command's own
// message. `album.rename` takes a whole `id` and lists `number` here, so an `id` of -1 reaches the
// command too, while `photo.removeRegion`, with no row for its `id`, has -1 refused by the
// dispatcher.
constexpr std::array<SelfChecked, 122> kSelfChecked = {{
    {"faces.setName", "index", boolean | number | text | list | object},
    {"library.removeFolder", "path", boolean | number | list | object},
    {"folder.label", "path", boolean | number | list | object},
    {"folder.label", "label", boolean | number | list | object},
    {"library.sort", "key", object},
    {"library.sort", "seed", boolean | number | text | list | object},
    {"library.shuffle", "seed", boolean | text | list | object},
    {"library.select", "ids", boolean | number | text | object},
    {"library.selectBy", "flag", boolean | number | list | object},
    {"library.selectBy", "rating", boolean | text | list | object},
    {"library.selectBy", "label", boolean | number | list | object},
    {"photo.rate", "rating", boolean | text | list | object},
    {"photo.rate", "ids", boolean | number | text | object},
    {"photo.decreaseRating", "ids", boolean | number | text | object},
    {"photo.decreaseRating", "advance", number | text | list | object},
    {"photo.increaseRating", "ids", boolean | number | text | object},
    {"photo.increaseRating", "advance", number | text | list | object},
    {"photo.flag", "flag", boolean | number | list | object},
    {"photo.pick", "ids", boolean | number | text | object},
    {"photo.reject", "ids", boolean | number | text | object},
    {"photo.unflag", "ids", boolean | number | text | object},
    {"photo.label", "label", boolean | number | list | object},
    {"photo.label", "ids", boolean | number | text | object},
    {"photo.removeRegion", "index", boolean | number | text | list | object},
    {"photo.setRegion", "index", boolean | number | text | list | object},
    {"photo.setMeta", "ids", boolean | number | text | object},
    {"photo.setMeta", "title", boolean | number | list | object},
    {"photo.setMeta", "caption", boolean | number | list | object},
    {"photo.setMeta", "copyrightStatus", boolean | number | list | object},
    {"photo.setMeta", "gps", boolean | number | object},
    {"photo.setMeta", "keywords", boolean | number | text | object},
    {"photo.setMeta", "addKeywords", boolean | number | text | object},
    {"photo.setMeta", "removeKeywords", boolean | number | text | object},
    {"album.setRules", "id", boolean | number | text | list | object},
    {"album.rename", "id", boolean | number | text | list | object},
    {"album.delete", "id", boolean | number | text | list | object},
    {"album.move", "id", boolean | number | text | list | object},
    {"album.reorder", "id", boolean | number | text | list | object},
    {"album.sort", "parent", boolean | number | text | list | object},
    {"album.addPhotos", "id", boolean | number | text | list | object},
    {"album.removePhotos", "id", boolean | number | text | list | object},
    {"album.setCover", "id", boolean | number | text | list | object},
    {"library.importPreview", "paths", boolean | number | text | object},
    {"library.import", "paths", boolean | number | text | object},
    {"develop.set", "value", boolean | text | list | object},
    {"develop.set", "values", boolean | number | text | list},
    {"develop.set", "ids", boolean | number | text | object},
    {"develop.updateProcess", "ids", boolean | number | text | object},
    {"develop.sectionEnabled", "section", boolean | number | list | object},
    {"develop.wbPick", "x", boolean | text | list | object},
    {"profile.favorite", "favorite", number | text | list | object},
    {"develop.curve", "points", boolean | number | text | object},
    {"crop.drag", "handle", boolean | list | object},
    {"crop.straighten", "angle", boolean | text | list | object},
    {"crop.aspect", "aspect", boolean | number | object},
    {"develop.hdr", "maxEv", boolean | text | list | object},
    {"develop.copy", "groups", boolean | number | text | object},
    {"preset.create", "name", boolean | number | list | object},
    {"preset.favorite", "favorite", number | text | list | object},
    {"preset.rename", "name", boolean | number | list | object},
    {"preset.update", "groups", boolean | number | text | object},
    {"version.restore", "index", boolean | text | list | object},
    {"version.delete", "index", boolean | text | list | object},
    {"version.rename", "index", boolean | text | list | object},
    {"version.update", "index", boolean | text | list | object},
    {"history.restore", "index", boolean | text | list | object},
    {"pointColor.pick", "x", boolean | text | list | object},
    {"develop.targeted", "x", boolean | text | list | object},
    {"pointColor.delete", "index", boolean | text | list | object},
    {"curve.applyPreset", "name", boolean | number | list | object},
    {"curve.savePreset", "name", boolean | number | list | object},
    {"curve.deletePreset", "name", boolean | number | list | object},
    {"curve.exportPresets", "path", boolean | number | list | object},
    {"keyword.saveSet", "name", boolean | number | list | object},
    {"keyword.deleteSet", "name", boolean | number | list | object},
    {"keyword.toggleFromSet", "index", boolean | text | list | object},
    {"keyword.info", "keyword", boolean | number | list | object},
    {"keyword.create", "name", boolean | number | list | object},
    {"keyword.edit", "keyword", boolean | number | list | object},
    {"keyword.move", "keyword", boolean | number | list | object},
    {"export.addToPhotos", "paths", boolean | number | text | object},
    {"export.addToPhotos", "album", boolean | number | list | object},
    {"keyword.setDefaultParent", "keyword", boolean | number | list | object},
    {"keyword.delete", "keyword", boolean | number | list | object},
    {"keyword.merge", "into", boolean | number | list | object},
    {"photo.autoTagTracklog", "path", boolean | number | list | object},
    {"label.setNames", "names", boolean | number | text | list},
    {"label.applySet", "name", boolean | number | list | object},
    {"label.saveSet", "name", boolean | number | list | object},
    {"label.deleteSet", "name", boolean | number | list | object},
    {"profile.import", "paths", boolean | number | text | object},
    {"photo.saveMetadataToFile", "ids", boolean | number | text | object},
    {"photo.readMetadataFromFile", "ids", boolean | number | text | object},
    {"library.xmpPreferences", "autoWrite", number | text | list | object},
    {"library.xmpPreferences", "naming", boolean | number | list | object},
    {"preset.import", "paths", boolean | number | text | object},
    {"preset.export", "path", boolean | number | list | object},
    {"library.preferences", "import", boolean | number | text | list},
    {"library.preferences", "camera", boolean | number | text | list},
    {"library.preferences", "cacheMb", boolean | text | list | object},
    {"library.preferences", "forgetLocalDays", boolean | text | list | object},
    {"export.contactSheet", "path", boolean | number | list | object},
    {"export.savePreset", "name", boolean | number | list | object},
    {"export.deletePreset", "name", boolean | number | list | object},
    {"export.checkTarget", "path", boolean | number | list | object},
    {"beforeAfter.setBefore", "source", boolean | number | list | object},
    {"folder.rename", "path", boolean | number | list | object},
    {"folder.move", "path", boolean | number | list | object},
    {"folder.create", "parent", boolean | number | list | object},
    {"photo.moveToFolder", "folder", boolean | number | list | object},
    {"library.browse", "path", boolean | number | list | object},
    {"library.forgetLocal", "days", boolean | text | list | object},
    {"photo.relink", "path", boolean | number | list | object},
    {"library.findMissing", "folder", boolean | number | list | object},
    {"folder.scanChanges", "path", boolean | number | list | object},
    {"folder.synchronize", "path", boolean | number | list | object},
    {"metadata.savePreset", "name", boolean | number | list | object},
    {"metadata.deletePreset", "name", boolean | number | list | object},
    {"metadata.applyPreset", "name", boolean | number | list | object},
    {"filter.savePreset", "name", boolean | number | list | object},
    {"filter.applyPreset", "name", boolean | number | list | object},
    {"filter.deletePreset", "name", boolean | number | list | object},
}};

// The commands that name a NUL in their texts their own way.
constexpr std::array<std::string_view, 1> kOwnNulCheck = {"export.addToPhotos"};

// The commands where a null field would be read as not given and change
// nothing: null is refused unless the field's type names it.
constexpr std::array<std::string_view, 1> kNullRefused = {"photo.setMeta"};

// kind_bit: the bit of a value's kind (any number: `number`).
std::uint8_t kind_bit(const json::Value& v) {
  // `whole` is never returned: whether a number is a whole one depends on its JSON kind, which
  // `accepted` looks at itself.
  switch (v.kind()) {
    case json::Kind::null: return null;
    case json::Kind::boolean: return boolean;
    case json::Kind::unsigned_integer:
    case json::Kind::signed_integer:
    case json::Kind::floating: return number;
    case json::Kind::string: return text;
    case json::Kind::array: return list;
    case json::Kind::object: return object;
  }
  return 0;
}

// An unsigned integer satisfies either numeric bit. A signed or floating value matches only
// `number`, so a field of `whole` refuses a floating value even when it has no fraction.
bool accepted(std::uint8_t kinds, const json::Value& v) {
  if (v.kind() == json::Kind::unsigned_integer) return kinds & (number | whole);
  return kinds & kind_bit(v);
}

// wrong: the value is refused here: of a kind the field does not take and
// neither a null read as "not given" nor a kind its command refuses itself.
bool wrong(const FieldRule& rule, const json::Value& v) {
  // The order matters. A null that the type names is accepted here before null_refused is looked
  // at, so a field that null clears still works in a command that refuses null elsewhere.
  if (accepted(rule.accepts, v)) return false;
  // By default null reads as "not given" and passes. check_keys_of has by then refused it for the
  // keys that need a value.
  if (v.is_null()) return rule.null_refused;
  return !(rule.own & kind_bit(v));
}

// Searches at any depth, and the keys of inner objects as well as their values. A NUL inside a
// text matters because C interfaces, file paths among them, take it for the end.
bool holds_nul(const json::Value& v) {
  if (const std::string* s = v.if_string()) return s->find('\0') != std::string::npos;
  if (const json::Array* a = v.if_array()) return std::any_of(a->begin(), a->end(), holds_nul);
  if (const json::Object* o = v.if_object()) {
    for (const auto& [k, e] : *o) {
      if (k.find('\0') != std::string::npos || holds_nul(e)) return true;
    }
  }
  return false;
}

}  // namespace
}  // namespace param_rules_file

// Fields whose kind can't be told are left out, so a missing rule means "unchecked", not "unknown
// key"; parse_help_keys is the one that gathers the keys. For `{id: u64, name?: text}` the result
// is `id` as whole and `name` as text.
std::vector<FieldRule> parse_field_rules(std::string_view help) {
  using namespace param_rules_file;
  std::vector<FieldRule> out;
  auto inside = first_braces(help);
  if (!inside) return out;
  for (auto entry : split_top(*inside, ',')) {
    entry = trim(entry);
    // `n` ends up as the length of the leading word, which is the key when it starts with a
    // letter. Entries such as an ellipsis or a quoted text give no key and are skipped.
    std::size_t n = 0;
    while (n < entry.size() && word_char(entry[n])) ++n;
    if (n == 0 || !letter(entry.front())) continue;
    const std::string_view key = entry.substr(0, n);
    std::string_view rest = entry.substr(n);
    // The optional mark is dropped because it says nothing about the kind; parse_help_keys records
    // it.
    if (rest.starts_with("?")) rest.remove_prefix(1);
    rest = trim(rest);
    std::optional<std::uint8_t> kinds;
    // A default is read like a type: `limit = 50` gives a number and `wait = true` a boolean.
    if (rest.starts_with(":") || rest.starts_with("=")) {
      kinds = type_kinds(rest.substr(1));
      // A remark for a type ("ids?: photo ids (default selection)") still
      // leaves the names whose kind never varies.
      if (!kinds && (key == "ids" || key == "path" || key == "name" || key == "dir")) kinds = by_name(key);
    } else if (rest.empty() || rest.starts_with("(")) {
      // A bare name has only the shared names to go by: in `{ids, gap}` the first becomes a list
      // and the second gets no rule.
      kinds = by_name(key);
    } else {
      continue;  // not one field: `path | paths: [file]`
    }
    if (!kinds) continue;
    // The first mention of a key wins, so each key has one rule and a lookup by key is
    // unambiguous.
    if (std::any_of(out.begin(), out.end(), [&](const FieldRule& r) { return r.key == key; })) continue;
    // Only the key and the accepted kinds come from the help. The other members keep their
    // defaults until field_rules applies the tables.
    out.push_back(FieldRule{std::string(key), *kinds});
  }
  return out;
}

// The reference is to a static and stays valid while the program runs. An id outside the map gives
// an empty list, so callers can loop without a test.
const std::vector<FieldRule>& field_rules(std::string_view id) {
  using namespace param_rules_file;
  static const std::map<std::string, std::vector<FieldRule>, std::less<>> all = [] {
    std::map<std::string, std::vector<FieldRule>, std::less<>> m;
    // emplace keeps the first row if an id appears twice.
    for (const auto& row : command_specs()) m.emplace(std::string(row.id), parse_field_rules(row.params));
    // Finds the rule of a field or appends one. The reference holds only until the next append to
    // the same command's list, so each use below writes through it at once.
    const auto rule = [&](std::string_view cmd, std::string_view key) -> FieldRule& {
      auto& rules = m[std::string(cmd)];
      auto it = std::find_if(rules.begin(), rules.end(), [&](const FieldRule& r) { return r.key == key; });
      // Text is the starting kind of an appended rule. It fits the written paths, and an override
      // replaces it straight away.
      if (it == rules.end()) it = rules.insert(rules.end(), FieldRule{std::string(key), text});
      return *it;
    };
    // The first three tables set different members and so don't depend on each other's order.
    for (const auto& o : kOverrides) rule(o.command, o.key).accepts = o.accepts;
    for (const auto& [cmd, key] : kWritten) rule(cmd, key).written = true;
    for (const auto& c : kSelfChecked) rule(c.command, c.key).own = c.kinds;
    // This has to come last: it marks every rule the command has by now, including those the
    // tables above appended.
    for (auto cmd : kNullRefused) {
      for (auto& r : m[std::string(cmd)]) r.null_refused = true;
    }
    return m;
  }();
  static const std::vector<FieldRule> none;
  // std::less<> lets the string_view be looked up without building a std::string for each call.
  auto it = all.find(id);
  return it == all.end() ? none : it->second;
}

// Unlike parse_field_rules this keeps a key whose type can't be read, since its name must be known
// even when its kind isn't checked.
std::vector<HelpKey> parse_help_keys(std::string_view help) {
  using namespace param_rules_file;
  std::vector<HelpKey> out;
  auto inside = first_braces(help);
  if (!inside) return out;
  // `{id} | {all: true}`: the keys of either form, each then optional.
  std::vector<std::string_view> forms{*inside};
  // Continues just behind the closing brace. In `{id} | {all: true}` the inside ends at offset 3,
  // the brace itself, so 1 more gives ` | {all: true}`. The subtraction is valid only because
  // `inside` is a view into `help`.
  for (std::string_view rest = help.substr(static_cast<std::size_t>(inside->data() + inside->size() - help.data()) + 1);;) {
    rest = trim(rest);
    if (!rest.starts_with("|")) break;
    rest = trim(rest.substr(1));
    // A bar followed by anything but a brace ends the forms; what comes after is prose.
    if (!rest.starts_with("{")) break;
    auto next = first_braces(rest);
    if (!next) break;
    forms.push_back(*next);
    // The same step as above, now counted from `rest`, because `next` is a view into it. `rest`
    // gets shorter each round, so the loop ends.
    rest = rest.substr(static_cast<std::size_t>(next->data() + next->size() - rest.data()) + 1);
  }
  const auto add = [&](std::string_view key, bool optional, std::string_view type) {
    // The first mention decides: an optional mark or a null in a later form doesn't change a key
    // already listed.
    if (std::any_of(out.begin(), out.end(), [&](const HelpKey& k) { return k.key == key; })) return;
    // Any `null` in the text after the key counts, in a remark as well. That errs towards letting
    // null through, since a nullable key is skipped by the null check.
    const bool nullable = type.find("null") != std::string_view::npos;
    out.push_back(HelpKey{std::string(key), optional, nullable});
  };
  // word_at: the identifier at `at`, and where it ends.
  const auto word_at = [](std::string_view s, std::size_t at) {
    // Returns `at` itself when no word starts there, so a result of 0 for `at` = 0 means "no
    // word".
    std::size_t n = at;
    while (n < s.size() && word_char(s[n])) ++n;
    return n;
  };
  // With several forms no key is needed in every call, so all of them are marked optional.
  const bool alternatives = forms.size() > 1;
  for (auto form : forms)
  for (auto entry : split_top(form, ',')) {
    entry = trim(entry);
    const std::size_t n = word_at(entry, 0);
    if (n == 0 || !letter(entry.front())) continue;
    std::string_view rest = entry.substr(n);
    const bool question = rest.starts_with("?");
    if (question) rest.remove_prefix(1);
    const bool marked = alternatives || question;
    const std::string_view after = trim(rest);
    // A key with a default can be left out, so it counts as optional without a `?`.
    const bool defaulted = after.starts_with("=");
    // `path | paths: [file]`: either key.
    if (after.starts_with("|")) {
      // For `path | paths: [file]` the first word ends at 4, `second` is `paths: [file]` and its
      // word ends at 5. Both keys become optional, and only the second has a type text to search
      // for null.
      const std::string_view second = trim(after.substr(1));
      const std::size_t m = word_at(second, 0);
      if (m > 0 && letter(second.front())) {
        add(entry.substr(0, n), true, {});
        add(second.substr(0, m), true, second.substr(m));
      }
      continue;
    }
    add(entry.substr(0, n), marked || defaulted, after);
    // `path?: GPX file | gpx?: GPX text`: a second key after a bar.
    Scanner sc;
    // The scan starts behind the key with a fresh scanner, so bars inside brackets, quotes or
    // remarks don't count.
    for (std::size_t i = n; i < entry.size(); ++i) {
      // The bar is noted before the step, as elsewhere, so that it is judged by the depth it
      // stands at.
      const bool bar = sc.top() && entry[i] == '|';
      sc.step(entry[i]);
      if (!bar) continue;
      const std::string_view next = trim(entry.substr(i + 1));
      const std::size_t m = word_at(next, 0);
      if (m == 0 || !letter(next.front())) continue;
      const std::string_view tail = next.substr(m);
      // The colon tells a second key from a second type. In `path?: GPX file | gpx?: GPX text` the
      // tail after `gpx` starts with `?:`, so it is a key; in `order: asc | desc` the tail after
      // `desc` is empty and nothing is added.
      if (tail.starts_with("?:") || tail.starts_with(":")) add(next.substr(0, m), true, tail);
    }
  }
  return out;
}

namespace {

// The keys a command reads that its help leaves to its prose.
struct ExtraKey {
  // The table made of this also serves kNullClears, where the pair means something else: a key
  // that may be null, not an extra one.
  std::string_view command;
  std::string_view key;
};
// A row only makes the key known. It adds no kind rule, so a wrong kind passes through to the
// command unless another table covers the field.
constexpr ExtraKey kExtraKeys[] = {
    {"album.create", "ids"},
    // The window runs the Lightroom commands in the background: how they
    // are getting on, a cancel and a wait.
    {"library.importLightroom", "status"},
    {"library.importLightroom", "cancel"},
    {"library.importLightroom", "wait"},
    {"library.inspectLightroom", "status"},
    {"library.inspectLightroom", "cancel"},
    {"library.inspectLightroom", "wait"},
    {"library.findMissing", "found"},
    {"library.findMissing", "missing"},
    {"library.findMissing", "ambiguous"},
    {"library.buildPreviews", "edge"},
    {"metadata.downloadPlaceNames", "base"},
};

// The shape keys of the mask kinds, which mask.add and mask.addComponent
// take beside their own ("...shape params").
constexpr std::string_view kShapeKeys[] = {"start", "end",  "center",    "rx",        "ry",      "angle",
                                           "feather", "invert", "lo",     "hi",        "loFeather", "hiFeather",
                                           "samples", "refine", "points", "exclude",   "text",    "seg"};
// Either command accepts every shape key for any mask kind; whether a key fits the kind asked for
// isn't decided here.
constexpr std::string_view kShapeCommands[] = {"mask.add", "mask.addComponent"};

// The commands whose parameters are a partial record: any key the record
// reads.
bool record_key(std::string_view id, std::string_view key) {
  // The record's own JSON description answers, so a field added to the filter is known without a
  // change here. These keys are not in known_keys; check_keys_of asks for them separately.
  if (id == "library.filter") return catalog::query::json_describe(json::tag<catalog::query::Filter>{}).has_key(key);
  return false;
}

// The keys a command needs a value for where null is one: it clears.
constexpr ExtraKey kNullClears[] = {
    {"photo.label", "label"},
};

// help_keys_of: the parsed keys of each command of the table.
const std::map<std::string, std::vector<HelpKey>, std::less<>>& help_keys_of() {
  // known_keys stores views of the key strings in here, so this map must not change once built.
  // Being finished before the other static is, it is also destroyed after it.
  static const std::map<std::string, std::vector<HelpKey>, std::less<>> all = [] {
    std::map<std::string, std::vector<HelpKey>, std::less<>> m;
    for (const auto& row : command_specs()) m.emplace(std::string(row.id), parse_help_keys(row.params));
    return m;
  }();
  return all;
}

}  // namespace

// An empty list means either a command without parameters or an id that isn't in the table.
// check_keys_of tells the two apart by looking the id up in help_keys_of first.
const std::vector<std::string_view>& known_keys(std::string_view id) {
  static const std::map<std::string, std::vector<std::string_view>, std::less<>> all = [] {
    std::map<std::string, std::vector<std::string_view>, std::less<>> m;
    for (const auto& [cmd, keys] : help_keys_of()) {
      // operator[] makes the entry even when the help names no keys, so such a command is present
      // with an empty list.
      auto& list = m[cmd];
      for (const auto& k : keys) list.push_back(k.key);
    }
    // Keeps each list free of duplicates, so the tables may repeat a key the help already names.
    const auto add = [&](std::string_view cmd, std::string_view key) {
      auto& list = m[std::string(cmd)];
      if (std::find(list.begin(), list.end(), key) == list.end()) list.push_back(key);
    };
    // The extra keys go in before the `ids` rule below: `album.create` gets its `ids` here and its
    // `id` from that rule.
    for (const auto& e : kExtraKeys) add(e.command, e.key);
    for (auto cmd : kShapeCommands)
      for (auto key : kShapeKeys) add(cmd, key);
    // `add` appends to the list being looked at. That is sound because the search is over by then,
    // and `cmd` already has an entry, so the map itself doesn't change under the loop.
    for (auto& [cmd, list] : m) {
      // A command acting on `ids` also takes one photo as `id` (the
      // session's targets read either).
      if (std::find(list.begin(), list.end(), "ids") != list.end()) add(cmd, "id");
    }
    // The comma joins both calls under the one `if`. These lines run after the rule above, so a
    // command that gets `ids` from here on gains `id` only where it is added by name.
    for (const auto& row : command_specs())
      if (row.ids_override) add(row.id, "ids"), add(row.id, "id");
    // The mask family takes an `ids` naming the active photo.
    for (auto cmd : masks::family()) add(cmd, "ids");
    return m;
  }();
  static const std::vector<std::string_view> none;
  auto it = all.find(id);
  return it == all.end() ? none : it->second;
}

namespace {

using Shape = StoredText::Shape;
// Each row gives the command, the parameter, the limit its text falls under, and how the texts sit
// in the value. The rows of a command are tried in this order, which decides what is reported when
// several texts are too long. The limit's name must be one catalog::limits knows, except for the
// fields shape, where the inner keys name their own limits.
constexpr StoredText kStoredTexts[] = {
    {"photo.setMeta", "title", "title"},
    {"photo.setMeta", "caption", "caption"},
    {"photo.setMeta", "altText", "altText"},
    {"photo.setMeta", "extendedDescription", "extendedDescription"},
    {"photo.setMeta", "copyright", "copyright"},
    {"photo.setMeta", "usageTerms", "usageTerms"},
    {"photo.setMeta", "copyrightUrl", "copyrightUrl"},
    {"photo.setMeta", "creator", "creator"},
    {"photo.setMeta", "location", "location"},
    {"photo.setMeta", "city", "city"},
    {"photo.setMeta", "state", "state"},
    {"photo.setMeta", "country", "country"},
    {"photo.setMeta", "keywords", "keyword", Shape::list},
    {"photo.setMeta", "addKeywords", "keyword", Shape::list},
    {"metadata.savePreset", "name", "name"},
    {"metadata.savePreset", "fields", "", Shape::fields},
    {"library.preferences", "import", "", Shape::fields},
    {"album.create", "name", "name"},
    {"album.createSmart", "name", "name"},
    {"album.rename", "name", "name"},
    {"album.setRules", "name", "name"},
    {"library.autoImport", "album", "name"},
    {"keyword.create", "name", "keyword"},
    {"keyword.create", "synonyms", "synonym", Shape::list},
    {"keyword.edit", "name", "keyword"},
    {"keyword.edit", "synonyms", "synonym", Shape::list},
    {"keyword.rename", "to", "keyword"},
    {"keyword.saveSet", "name", "name"},
    {"keyword.saveSet", "keywords", "keyword", Shape::list},
    {"preset.create", "name", "name"},
    {"preset.create", "group", "group"},
    {"preset.rename", "name", "name"},
    {"preset.move", "group", "group"},
    {"preset.import", "group", "group"},
    {"version.create", "name", "name"},
    {"version.rename", "name", "name"},
    {"photo.virtualCopy", "name", "name"},
    {"curve.savePreset", "name", "name"},
    {"label.setNames", "names", "name", Shape::values},
    {"label.saveSet", "name", "name"},
    {"filter.savePreset", "name", "name"},
    {"export.savePreset", "name", "name"},
    {"mask.add", "name", "name"},
    {"mask.rename", "name", "name"},
    {"mask.component", "name", "name"},
    {"develop.beginInteraction", "label", "label"},
    {"develop.merge", "label", "label"},
    {"library.filter", "text", "text"},
    {"library.filter", "keyword", "keyword"},
    {"library.filter", "camera", "text"},
    {"library.filter", "person", "person"},
    {"album.createSmart", "rules", "text", Shape::anywhere},
    {"album.setRules", "rules", "text", Shape::anywhere},
    {"photo.setMeta", "removeKeywords", "keyword", Shape::list},
    // faces.setName and faces.nameFaces check their names themselves (at
    // most 200 characters, none of them a control character).
};

// TooLong: a refusal's text and the field whose limit the text is past.
struct TooLong {
  // A complete sentence part ready for `bad`, which check_stored_texts puts together with the
  // command's id.
  std::string message;
  // A view that has to outlive this struct, as too_long_field returns it alone. It therefore
  // points at the limit's own key or a literal, never at a parameter's text.
  std::string_view field;
};

// too_long_in: the first text of `v` (of `shape`) beyond the limit of
// `field`.
std::optional<TooLong> too_long_in(std::string_view key, std::string_view field, Shape shape, const json::Value& v) {
  // Used without a null test by every shape but `fields`, so a row with an unknown limit name
  // would dereference null.
  const catalog::limits::Field* f = catalog::limits::field(field);
  // Values that aren't text pass: their kind is not the concern of this check.
  const auto holds = [&](const json::Value& e) -> std::optional<TooLong> {
    const std::string* t = e.if_string();
    if (!t || catalog::limits::fits(*t, f->limit)) return std::nullopt;
    return TooLong{"`" + std::string(key) + "` holds a text longer than " + catalog::limits::limit_text(f->limit),
                   f->key};
  };
  switch (shape) {
    case Shape::text:
      if (const std::string* t = v.if_string()) {
        if (auto why = catalog::limits::too_long(key, *t, f->limit)) return TooLong{std::move(*why), f->key};
      }
      return std::nullopt;
    case Shape::list:
      if (const json::Array* a = v.if_array()) {
        // The number of entries is tested before their texts, and such a refusal is reported under
        // the name `list`, not the limit of the single text.
        if (auto why = catalog::limits::list_too_long(key, a->size())) return TooLong{std::move(*why), "list"};
        for (const auto& e : *a)
          if (auto why = holds(e)) return why;
      }
      return std::nullopt;
    case Shape::anywhere: {
      // Every text inside, at any depth (a smart album's rules).
      std::optional<TooLong> why;
      // The lambda takes itself as `self` because it can't name itself, and the written return
      // type is what allows the recursion. Only the values of objects are measured, not their
      // keys.
      const auto walk = [&](const auto& self, const json::Value& e) -> void {
        // Once a text is found the remaining calls return at once, so the first finding in
        // document order is kept and not overwritten.
        if (why) return;
        if (const json::Array* a = e.if_array()) {
          if (auto n = catalog::limits::list_too_long(key, a->size())) {
            why = TooLong{std::move(*n), "list"};
            return;
          }
          for (const auto& x : *a) self(self, x);
        } else if (const json::Object* o = e.if_object()) {
          for (const auto& [k, x] : *o) self(self, x);
        } else {
          // Numbers, booleans and null come through here too; `holds` answers them with nothing,
          // so the walk goes on.
          why = holds(e);
        }
      };
      walk(walk, v);
      return why;
    }
    case Shape::values:
      // Only the values of the object are measured, one level deep, all against the same limit.
      if (const json::Object* o = v.if_object()) {
        for (const auto& [k, e] : *o)
          if (auto why = holds(e)) return why;
      }
      return std::nullopt;
    case Shape::fields:
      if (const json::Object* o = v.if_object()) {
        // Here the inner key picks the limit. In `metadata.savePreset`, `fields` with a `title` is
        // checked against the title limit and named `fields.title` in the message; `keywords` is
        // checked as a list of keywords. Keys without a limit are passed over.
        for (const auto& [k, e] : *o) {
          // Local to the loop, yet the refusal may leave it: the message has copied the text, and
          // the field name comes from the limit itself.
          const std::string path = std::string(key) + "." + k;
          if (k == "keywords") {
            if (auto why = too_long_in(path, "keyword", Shape::list, e)) return why;
          } else if (catalog::limits::field(k)) {
            if (auto why = too_long_in(path, k, Shape::text, e)) return why;
          }
        }
      }
      return std::nullopt;
  }
  return std::nullopt;
}

// Goes through the table and not through the parameters, so the same call reports the same field
// whatever the order of its keys.
std::optional<TooLong> first_too_long(std::string_view id, const json::Value& params) {
  for (const auto& t : kStoredTexts) {
    if (t.command != id) continue;
    const json::Value* v = params.find(t.key);
    if (!v) continue;
    if (auto why = too_long_in(t.key, t.field, t.shape, *v)) return why;
  }
  return std::nullopt;
}

}  // namespace

// The span covers a table with static storage, so callers may keep it.
std::span<const StoredText> stored_texts() { return kStoredTexts; }

std::expected<void, EngineError> check_stored_texts(std::string_view id, const json::Value& params) {
  if (auto why = first_too_long(id, params)) return std::unexpected(bad(id, why->message));
  return {};
}

// Uses the same search as check_stored_texts, so the field named here is the one that refusal is
// about.
std::optional<std::string_view> too_long_field(std::string_view id, const json::Value& params) {
  if (auto why = first_too_long(id, params)) return why->field;
  return std::nullopt;
}

// Words the kinds for the "must be ..." messages. The order of the parts is fixed by the tests
// below and not by the help text.
std::string kind_text(std::uint8_t kinds) {
  using namespace param_rules_file;
  std::vector<std::string_view> parts;
  if (kinds & text) parts.push_back("text");
  // `number` includes the whole numbers, so naming both would be redundant and the wider one is
  // used.
  if (kinds & number) parts.push_back("a number");
  else if (kinds & whole) parts.push_back("a whole number \u2265 0");
  if (kinds & boolean) parts.push_back("true or false");
  if (kinds & list) parts.push_back("a list");
  if (kinds & object) parts.push_back("an object");
  if (kinds & null) parts.push_back("null");
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // " or " stands before the last part only. With text, number and null, i = 1 gives ", " and i
    // = 2 gives " or ": "text, a number or null". With text and null the only joint is " or ".
    if (i > 0) out += i + 1 == parts.size() ? " or " : ", ";
    out += parts[i];
  }
  return out;
}

// The message names the outer key even when the NUL sits deep inside the value.
std::expected<void, EngineError> check_nul_free(std::string_view id, std::string_view key, const json::Value& value) {
  using namespace param_rules_file;
  if (!holds_nul(value)) return {};
  return std::unexpected(bad(id, "`" + std::string(key) + "` can't contain a NUL character"));
}

namespace {

// check_keys_of: every key is one the command reads, and a key it needs a
// value for is not null. Commands outside the table (the window's own, the
// ui.* methods) read their parameters themselves.
std::expected<void, EngineError> check_keys_of(std::string_view id, const json::Object& fields) {
  // The table of parsed help decides whether the command is checked at all, as known_keys answers
  // an unknown id with the same empty list as a command without keys.
  const auto& help = help_keys_of();
  const auto row = help.find(id);
  if (row == help.end()) return {};
  const auto& known = known_keys(id);
  for (const auto& [key, value] : fields) {
    if (std::find(known.begin(), known.end(), key) != known.end() || record_key(id, key)) continue;
    if (known.empty()) return std::unexpected(bad(id, "unknown parameter `" + key + "` (it takes none)"));
    return std::unexpected(bad(id, engine::exports::unknown_key("parameter", key, known)));
  }
  // Only keys parsed from the help are looked at, so the extra, shape and `id` keys may be null as
  // far as this loop goes.
  for (const auto& k : row->second) {
    if (k.optional || k.nullable) continue;
    if (std::any_of(std::begin(kNullClears), std::end(kNullClears),
                    [&](const ExtraKey& e) { return e.command == id && e.key == k.key; }))
      continue;
    const json::Value* v = fields.find(k.key);
    // Only a null that was given is refused. A needed key that is missing altogether passes, and
    // the command has to answer that itself.
    if (!v || !v->is_null()) continue;
    const auto& rules = field_rules(id);
    const auto rule = std::find_if(rules.begin(), rules.end(), [&](const FieldRule& r) { return r.key == k.key; });
    // The help may not mention null where an override allows it: `faces.setName` takes text or
    // null for `name`, so the rule is asked before refusing.
    if (rule != rules.end() && (rule->accepts & accepts::null)) continue;
    // With a rule the message can say what is wanted; a key without one gets the plain text below.
    if (rule != rules.end()) return std::unexpected(bad(id, "`" + k.key + "` must be " + kind_text(rule->accepts)));
    return std::unexpected(bad(id, "`" + k.key + "` can't be null"));
  }
  return {};
}

}  // namespace

// The order of the steps decides which message a call with several mistakes gets, so moving a step
// changes answers.
std::expected<void, EngineError> check_params_of(std::string_view id, const json::Value& params) {
  using namespace param_rules_file;
  // Null stands for a call without parameters and passes; whatever the command needs is left to
  // it.
  if (params.is_null()) return {};
  const json::Object* fields = params.if_object();
  if (!fields) return std::unexpected(bad(id, "parameters must be an object"));
  // A command listed there skips this step, so a NUL in its texts reaches the later checks and
  // then the command.
  if (std::find(kOwnNulCheck.begin(), kOwnNulCheck.end(), id) == kOwnNulCheck.end()) {
    for (const auto& [key, value] : *fields) {
      if (auto ok = check_nul_free(id, key, value); !ok) return ok;
    }
  }
  // Names come before kinds, so a misspelt key is reported as unknown even when another field has
  // a wrong kind.
  if (auto ok = check_keys_of(id, *fields); !ok) return ok;
  // Fields are taken in the order of the rules, not of the call, so of two wrong kinds the one
  // earlier in the command's rules is reported.
  for (const auto& rule : field_rules(id)) {
    const json::Value* v = params.find(rule.key);
    if (!v) continue;
    if (wrong(rule, *v)) return std::unexpected(bad(id, "`" + rule.key + "` must be " + kind_text(rule.accepts)));
    // The path test follows the kind test, but a wrong kind that the command refuses itself still
    // gets this far; check_written_path lets such a value pass.
    if (rule.written) {
      if (auto ok = check_written_path(id, rule.key, *v); !ok) return ok;
    }
  }
  return check_stored_texts(id, params);
}

std::expected<void, EngineError> check_written_path(std::string_view id, std::string_view key,
                                                    const json::Value& value) {
  using namespace param_rules_file;
  const std::string* path = value.if_string();
  // Values that aren't text and blank paths are not judged here, which leaves their messages to
  // the command.
  if (!path || trim(*path).empty()) return {};
  // check_params_of has usually looked for a NUL already; a direct call depends on this one, since
  // the path is handed to the file system type next.
  if (auto ok = check_nul_free(id, key, value); !ok) return ok;
  // The trimmed text is only tested, not stored, so the command still receives the blanks. What
  // counts as absolute follows the platform: on Windows `/out` has no drive and is refused.
  if (std::filesystem::path(std::string(trim(*path))).is_absolute()) return {};
  return std::unexpected(bad(id, "`" + std::string(key) + "` must be an absolute path"));
}

}  // namespace engine::cmd
