/*
 * Expansion runs in two stages: expand_tokens scans a template once from left to right and hands
 * the inner text of each braced token to value, and sanitize then turns the result into one path
 * component. expand does this for a whole file name and falls back when nothing is left;
 * expand_folder does it once per folder segment. unknown_tokens and the examples in the help JSON
 * run the same expansion on the sample photo, so they follow a change in value by themselves. The
 * only shared state is constant tables and that one sample photo, built on first use.
 */
#include "engine/files/rename_template.hpp"

#include <array>
#include <charconv>
#include <filesystem>

#include "catalog/text.hpp"

namespace engine::rename {

using catalog::model::Photo;

namespace {

constexpr std::uint32_t kMaxWidth = 9;

// In UTF-8 the second and later bytes of a character have 10 as their top bits (0x80 to 0xBF);
// ASCII and lead bytes never do.
bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// slice: bytes [a, b) of the date text, or "00" when the text is too short
// or a character boundary falls inside.
std::string slice(std::string_view date, std::size_t a, std::size_t b) {
  // This test comes first because it also keeps date[a] in range, as the callers pass a < b. With
  // "2024", bytes 0 to 4 give "2024" but 5 to 7 give "00"; a missing year is two digits as well.
  if (date.size() < b) return "00";
  if (is_continuation(static_cast<unsigned char>(date[a]))) return "00";
  // b may equal the size: the end of the text is a boundary, and date[b] must not be read there.
  if (b < date.size() && is_continuation(static_cast<unsigned char>(date[b]))) return "00";
  return std::string(date.substr(a, b - a));
}

// The fields are cut at the fixed positions of "2026-01-14T05:58:48"; the date is neither parsed
// nor checked to be digits.
std::string format_date(std::string_view date, std::string_view format) {
  std::string out;
  for (std::size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    // A "%" as the last byte is kept as text, which also stops the ++i below from stepping past
    // the end.
    if (c != '%' || i + 1 == format.size()) {
      out.push_back(c);
      continue;
    }
    char d = format[++i];
    switch (d) {
      case '%': out.push_back('%'); break;
      case 'Y': out += slice(date, 0, 4); break;
      case 'y': out += slice(date, 2, 4); break;
      case 'm': out += slice(date, 5, 7); break;
      case 'd': out += slice(date, 8, 10); break;
      case 'H': out += slice(date, 11, 13); break;
      case 'M': out += slice(date, 14, 16); break;
      case 'S': out += slice(date, 17, 19); break;
      // An unknown directive keeps its percent sign, so "%Y-%j" gives "2026-%j".
      default:
        out.push_back('%');
        out.push_back(d);
        break;
    }
  }
  return out;
}

// parse_width: an unsigned decimal number with an optional leading "+".
std::optional<std::uint32_t> parse_width(std::string_view arg) {
  if (!arg.empty() && arg.front() == '+') arg.remove_prefix(1);
  if (arg.empty()) return std::nullopt;
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), v);
  // For an unsigned type from_chars accepts no minus sign and reports overflow, so "-2" and a
  // number above 32 bits give none; the pointer test refuses trailing text such as "3x".
  if (ec != std::errc() || p != arg.data() + arg.size()) return std::nullopt;
  return v;
}

// The width is a minimum, never a cut: 1234 at width 3 stays "1234". It is capped at kMaxWidth, so
// 5 at width 12 gives "000000005", which bounds the length a template can ask for.
std::string padded(std::uint64_t n, std::uint32_t width) {
  std::string digits = std::to_string(n);
  width = std::min(width, kMaxWidth);
  if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
  return digits;
}

// Only the innermost folder counts: "/Card/DCIM/IMG_0042.CR3" gives "DCIM". A photo without a
// path, or a file directly in the root, gives an empty text.
std::string folder_name(const Photo& photo) {
  const std::string* path = catalog::model::file_path(photo.source);
  if (!path) return {};
  return std::filesystem::path(*path).parent_path().filename().string();
}

// value: the expansion of one token's inner text.
std::string value(std::string_view inner, const Photo& photo, std::uint64_t seq, std::uint32_t default_width) {
  std::string_view key = inner;
  std::optional<std::string_view> arg;
  // Only the first colon separates, so "date:%H:%M" has the argument "%H:%M".
  if (auto colon = inner.find(':'); colon != std::string_view::npos) {
    key = inner.substr(0, colon);
    arg = inner.substr(colon + 1);
  }
  const std::string k = catalog::text::ascii_lower(catalog::text::trim(key));
  auto [stem, ext] = split_name(photo.file_name);
  if (k == "name" || k == "filename") return std::string(stem);
  if (k == "num") {
    // Walks back over the trailing ASCII digits and keeps them as text, so leading zeros survive:
    // "IMG_0042" gives "0042". A stem that does not end in a digit gives an empty text.
    std::size_t i = stem.size();
    while (i > 0 && stem[i - 1] >= '0' && stem[i - 1] <= '9') --i;
    return std::string(stem.substr(i));
  }
  if (k == "seq" || k == "n") {
    // An argument that is no number leaves the default in place, so "{seq:abc}" still expands and
    // does not count as an unknown token.
    std::uint32_t width = default_width;
    if (arg) {
      if (auto w = parse_width(*arg)) width = *w;
    }
    return padded(seq, width);
  }
  if (k == "date") {
    const std::string& date = photo.captured ? *photo.captured : photo.imported;
    // An argument that is present but empty is used as the format: "{date:}" gives nothing, while
    // "{date}" gives the default form.
    return format_date(date, arg ? *arg : std::string_view("%Y%m%d"));
  }
  if (k == "folder") return folder_name(photo);
  if (k == "camera") return photo.meta.camera;
  if (k == "lens") return photo.meta.lens;
  if (k == "title") return photo.meta.title;
  if (k == "creator") return photo.meta.creator;
  if (k == "iso") return photo.meta.iso ? std::to_string(*photo.meta.iso) : std::string();
  if (k == "rating") return std::to_string(photo.rating);
  if (k == "ext") return ext ? std::string(*ext) : std::string();
  // The inner text goes back untrimmed and in its own letter case, because unknown_tokens
  // recognises an unknown token by its expansion being equal to it byte for byte.
  return "{" + std::string(inner) + "}";
}

std::string_view trim_dots(std::string_view s) {
  while (!s.empty() && s.front() == '.') s.remove_prefix(1);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

// segments: a folder template cut at "/" and "\", each piece trimmed.
std::vector<std::string_view> segments(std::string_view tmpl) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // i runs one past the last byte so that the final piece is pushed too; an empty template gives
  // one empty piece. The pieces are views into tmpl and must not outlive it.
  for (std::size_t i = 0; i <= tmpl.size(); ++i) {
    if (i == tmpl.size() || tmpl[i] == '/' || tmpl[i] == '\\') {
      out.push_back(catalog::text::trim(tmpl.substr(start, i - start)));
      start = i + 1;
    }
  }
  return out;
}

// TokenHelp holds only a span, so the aliases need arrays with static storage like these.
constexpr std::array<std::string_view, 1> kNameAliases{"{filename}"};
constexpr std::array<std::string_view, 1> kSeqAliases{"{n}"};
constexpr std::array<std::string_view, 1> kSeqWidthAliases{"{n:3}"};

// The tags are more than labels: token_help_json expands each one for its example, so a tag has to
// be a complete token that value understands.
constexpr std::array<TokenHelp, 14> kTokens{{
    {"{name}", kNameAliases, "Original file name without its extension"},
    {"{num}", {}, "The number at the end of the original name (IMG_0042 → 0042)"},
    {"{seq}", kSeqAliases, "Sequence number, counting from the start number"},
    {"{seq:3}", kSeqWidthAliases, "Sequence number zero-padded to N digits (1–9)"},
    {"{date}", {}, "Capture date as YYYYMMDD"},
    {"{date:%Y%m%d_%H%M%S}", {}, "Capture date and time in your own format (directives below)"},
    {"{folder}", {}, "Name of the folder the original is in"},
    {"{camera}", {}, "Camera make and model"},
    {"{lens}", {}, "Lens"},
    {"{iso}", {}, "ISO speed"},
    {"{rating}", {}, "Star rating (0–5)"},
    {"{title}", {}, "Title metadata"},
    {"{creator}", {}, "Creator metadata"},
    {"{ext}", {}, "Original extension without the dot"},
}};

// These rows only describe the directives; format_date has its own switch, so a new directive
// needs a change in both places.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kDirectives{{
    {"%Y", "year, 4 digits"},
    {"%y", "year, 2 digits"},
    {"%m", "month 01–12"},
    {"%d", "day 01–31"},
    {"%H", "hour 00–23"},
    {"%M", "minute"},
    {"%S", "second"},
    {"%%", "a literal %"},
}};

// These sentences describe what value, sanitize and expand do, so a change of behaviour there has
// to be carried over here by hand.
constexpr std::array<std::string_view, 6> kNotes{
    "The original extension is always added; {ext} only puts it inside the name as well.",
    "A blank template keeps the original names.",
    "{date} is the capture time; a photo without one uses the time it was imported.",
    "Missing metadata ({camera}, {title}…) leaves an empty gap; a name that comes out empty keeps the original name.",
    "Unknown tags stay as typed — check the preview for a {typo}.",
    "Characters not allowed in file names (/ \\ : * ? \" < > |) become -; an existing name gets -1, -2….",
};

}  // namespace

std::pair<std::string_view, std::optional<std::string_view>> split_name(std::string_view name) {
  auto dot = name.rfind('.');
  // A name that ends in a full stop gets an empty extension, not a missing one: "a." gives "a" and
  // "", and expand then puts the stop back.
  if (dot == std::string_view::npos || dot == 0) return {name, std::nullopt};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

std::string expand_tokens(std::string_view tmpl, const Photo& photo, std::uint64_t seq,
                          std::uint32_t default_width) {
  std::string out;
  std::size_t i = 0;
  while (i < tmpl.size()) {
    auto open = tmpl.find('{', i);
    if (open == std::string_view::npos) {
      out.append(tmpl.substr(i));
      break;
    }
    out.append(tmpl.substr(i, open - i));
    // The first "}" closes the first "{", without nesting: in "a{b{name}c" the inner text is
    // "b{name", which is unknown and stays as typed.
    auto close = tmpl.find('}', open + 1);
    // Without a closing brace there can be no further token, so the rest is copied as it stands.
    if (close == std::string_view::npos) {
      out.append(tmpl.substr(open));
      break;
    }
    out += value(tmpl.substr(open + 1, close - open - 1), photo, seq, default_width);
    // The scan goes on in the template, not in the inserted value, so a title that itself contains
    // "{name}" is not expanded again.
    i = close + 1;
  }
  return out;
}

std::string sanitize(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\' || c == ':' || c == '*' || c == '?' || c == '"' ||
        c == '<' || c == '>' || c == '|') {
      out.push_back('-');
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // 0xC2 followed by 0x80 to 0x9F is one control character in two bytes. It becomes a single
      // "-", and the second byte is skipped so that no stray continuation byte is left behind.
      out.push_back('-');
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  // The order matters: " . name . " becomes ". name .", then " name ", then "name". Each pass runs
  // once, so ". .name" ends as ".name".
  std::string_view v = catalog::text::trim(out);
  v = trim_dots(v);
  v = catalog::text::trim(v);
  return std::string(v);
}

std::string expand(std::string_view tmpl, const Photo& photo, std::uint64_t seq) {
  auto [stem, ext] = split_name(photo.file_name);
  std::string name = sanitize(expand_tokens(tmpl, photo, seq, 1));
  // The fallbacks go through sanitize as well and apply only to a completely empty result:
  // "{camera}" without camera metadata gives the stem, while "{camera}_x" gives "_x".
  if (name.empty()) name = sanitize(stem);
  if (name.empty()) name = "photo";
  if (ext) {
    name.push_back('.');
    name.append(*ext);
  }
  return name;
}

std::vector<std::string> expand_folder(std::string_view tmpl, const Photo& photo, std::uint64_t seq) {
  std::vector<std::string> out;
  for (auto piece : segments(tmpl)) {
    if (piece.empty() || piece == "." || piece == "..") continue;
    // Expanding after the cut keeps a separator inside a value from adding a level: the camera
    // "A/B" becomes the one folder "A-B".
    std::string name = sanitize(expand_tokens(piece, photo, seq, 1));
    // An empty piece of the template is dropped, but a piece whose expansion is empty still makes
    // a folder, so the depth does not depend on a photo's metadata.
    out.push_back(name.empty() ? std::string("unknown") : std::move(name));
  }
  return out;
}

std::optional<std::string> folder_template_error(std::string_view tmpl) {
  std::string_view t = catalog::text::trim(tmpl);
  if (t.empty()) return "the folder template is empty";
  const char c = t.front();
  // Only a single letter directly before a colon counts as a drive: "C:photos" is refused, "ab:c"
  // is not.
  const bool drive = t.size() >= 2 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) && t[1] == ':';
  if (c == '/' || c == '\\' || c == '~' || drive) {
    return "the folder template must be relative to the destination (no leading /, \\, ~ or drive)";
  }
  for (auto piece : segments(t)) {
    if (piece == "." || piece == "..") return "the folder template may not contain . or .. folders";
  }
  return std::nullopt;
}

std::vector<std::string> unknown_tokens(std::string_view tmpl) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < tmpl.size()) {
    auto open = tmpl.find('{', i);
    if (open == std::string_view::npos) break;
    auto close = tmpl.find('}', open + 1);
    if (close == std::string_view::npos) break;
    std::string token(tmpl.substr(open, close - open + 1));
    // A token is unknown when its expansion is the token itself. This relies on the sample photo
    // having no metadata that looks like a braced token. The scan around it has to cut tokens just
    // as expand_tokens does.
    if (token_example(token) == token && std::find(out.begin(), out.end(), token) == out.end()) {
      out.push_back(std::move(token));
    }
    i = close + 1;
  }
  return out;
}

std::string token_example(std::string_view token) { return expand_tokens(token, sample_photo(), 1, 1); }

// Initialising a function-local static is thread-safe and happens at the first call, so the
// returned reference stays valid and does not depend on the order in which other globals are
// built.
const Photo& sample_photo() {
  static const Photo photo = [] {
    Photo p = Photo::create(catalog::model::PhotoId{0}, catalog::model::FileSource{"/Card/DCIM/IMG_0042.CR3"},
                            "IMG_0042.CR3", "CR3", 6000, 4000, "2026-01-20T10:00:00");
    // Differs from the import time given to create, so an example shows which one was used:
    // "{date}" gives 20260114, not 20260120.
    p.captured = "2026-01-14T05:58:48";
    p.rating = 4;
    p.meta.camera = "Canon EOS R5";
    p.meta.lens = "RF24-70mm F2.8";
    p.meta.iso = 400;
    p.meta.title = "Harbour";
    p.meta.creator = "Ida Vorn";
    return p;
  }();
  return photo;
}

std::span<const TokenHelp> token_table() { return kTokens; }

json::Value token_help_json() {
  json::Array tokens;
  for (const auto& row : kTokens) {
    json::Array aliases;
    for (auto a : row.aliases) aliases.emplace_back(a);
    json::Object o;
    o.insert_or_assign("tag", row.tag);
    o.insert_or_assign("aliases", json::Value(std::move(aliases)));
    o.insert_or_assign("meaning", row.meaning);
    // Computed at each call, not stored, so the example shown is what expansion really gives.
    o.insert_or_assign("example", token_example(row.tag));
    tokens.emplace_back(std::move(o));
  }
  json::Array directives;
  for (const auto& [d, meaning] : kDirectives) {
    json::Object o;
    o.insert_or_assign("directive", d);
    o.insert_or_assign("meaning", meaning);
    directives.emplace_back(std::move(o));
  }
  json::Array notes;
  for (auto n : kNotes) notes.emplace_back(n);
  json::Object help;
  help.insert_or_assign("tokens", json::Value(std::move(tokens)));
  help.insert_or_assign("dateDirectives", json::Value(std::move(directives)));
  help.insert_or_assign("notes", json::Value(std::move(notes)));
  // Written out by hand: it has to be changed together with the name and capture time in
  // sample_photo.
  help.insert_or_assign("sample", "IMG_0042.CR3, captured 2026-01-14 05:58:48");
  return json::Value(std::move(help));
}

}  // namespace engine::rename
