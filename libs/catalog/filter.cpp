/*
 * Decides whether a photo passes a filter. Filter::matches turns the library folder into a key and
 * hands it to matches_in, which applies the set conditions one after another and stops at the
 * first that fails. The free search text comes last: it is split at white space, and each piece
 * goes to token_matches, which reads it as "field:value" or searches several texts for it. The
 * helpers for folders, people, keywords and merged file names work on the photo alone; album and
 * rule-set tests also use the catalog. Nothing is modified or cached.
 */
#include "catalog/filter.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "catalog/catalog.hpp"
#include "catalog/keywords.hpp"
#include "catalog/paths.hpp"
#include "catalog/text.hpp"

namespace catalog::query {

namespace {

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// substr clamps to the length of s, so a text shorter than the prefix simply compares unequal.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// lower_contains: the lower-case form of `hay` contains `needle` (already
// lower-case). An ASCII text is searched in place, since its lower-case
// form is its ASCII lower-case form.
bool lower_contains(std::string_view hay, std::string_view needle) {
  // Other texts need full lower-casing first, which can change their length in bytes and rules out
  // a byte-by-byte search in place.
  if (!text::is_ascii(hay)) return contains(text::lower(hay), needle);
  if (needle.size() > hay.size()) return false;
  auto low = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  // An empty needle matches at once, even in an empty text, so a token such as "lens:" accepts
  // every photo.
  for (std::size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    std::size_t k = 0;
    while (k < needle.size() && low(hay[i + k]) == needle[k]) ++k;
    if (k == needle.size()) return true;
  }
  return false;
}

// folder_of_key: the photo's folder as a folder key: the key of its path cut
// at its last "/" ("/" when that is the first byte); nothing without "/".
std::optional<std::string> folder_of_key(std::string_view path) {
  const std::string key = folder_key(path);
  const auto slash = key.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  if (slash == 0) return std::string("/");
  return key.substr(0, slash);
}

// Reads a whole text as a decimal number. The scan checks the form first because from_chars alone
// would also take "inf" and "nan" or stop early at trailing characters. "-2.8", ".5" and "1e3"
// pass; "1e", "." and "2.8mm" give nothing.
std::optional<double> read_number(std::string_view s) {
  std::size_t i = 0, digits = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t e = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++e;
    if (e == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  std::string_view body = s;
  const bool negative = !body.empty() && body.front() == '-';
  // from_chars does not accept a leading "+", so the sign is removed here and a minus is put back
  // on return.
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) body.remove_prefix(1);
  double v = 0.0;
  const auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  // A number too large for a double, such as "1e999", ends here as unreadable.
  if (ec != std::errc() || ptr != body.data() + body.size()) return std::nullopt;
  return negative ? -v : v;
}

// numeric_test: "<n", ">n", "=n" or "n" against x. For a number the photo
// stores as a 32-bit float (aperture, focal length) the typed number is
// rounded to 32 bits first, so "f:2.8" finds a photo at f/2.8.
bool numeric_test(std::string_view value, double x, bool f32 = false) {
  // An empty or unreadable value matches no photo; it does not switch the test off.
  if (value.empty()) return false;
  char op = '=';
  if (value.front() == '<' || value.front() == '=' || value.front() == '>') {
    op = value.front();
    value.remove_prefix(1);
  }
  auto n = read_number(value);
  if (!n) return false;
  // Rounding matters because 2.8 as a float is about 2.79999995, some 5e-8 from the double 2.8 and
  // so outside the 1e-9 tolerance below. A number beyond the float range becomes infinity
  // explicitly, as converting it would be undefined; "<1e39" then still holds for every finite x.
  if (f32 && std::isfinite(*n)) n = std::fabs(*n) > 3.4028234663852886e38 ? std::copysign(HUGE_VAL, *n)
                                                                          : static_cast<double>(static_cast<float>(*n));
  if (op == '<') return x < *n;
  if (op == '>') return x > *n;
  return std::fabs(x - *n) < 1e-9;
}

// Any other word counts as no, so "edited:no" and "edited:x" both select unedited photos.
bool yes(std::string_view v) { return v == "yes" || v == "true"; }

bool any_keyword_under(const model::Photo& photo, std::string_view ancestor) {
  return std::any_of(photo.meta.keywords.begin(), photo.meta.keywords.end(),
                     [&](const std::string& k) { return keywords::is_under(k, ancestor); });
}

}  // namespace

// Compares bytes, with case significant, and takes both "/" and "\" as separators. Trailing
// separators of the folder are dropped first, so "/a" and "/a/" behave alike and "/" becomes
// empty, which every path starting with a separator matches.
bool in_folder(std::string_view path, std::string_view folder, bool subfolders) {
  while (!folder.empty() && (folder.back() == '/' || folder.back() == '\\')) folder.remove_suffix(1);
  if (path.size() <= folder.size() || !starts_with(path, folder)) return false;
  // The prefix must end at a separator: "/photos" holds "/photos/x.jpg" but not "/photos2/x.jpg".
  if (path[folder.size()] != '/' && path[folder.size()] != '\\') return false;
  const std::string_view rest = path.substr(folder.size() + 1);
  if (rest.empty()) return false;
  // A further separator in the rest means the file lies deeper: for "/a", "/a/b/c.jpg" leaves
  // "b/c.jpg" and passes only with subfolders.
  return subfolders || rest.find_first_of("/\\") == std::string_view::npos;
}

// Local photos and photos without a file path are in no root. Root is compared as given, so it has
// to be a folder key already, as Filter::matches provides.
bool photo_in_root(const model::Photo& photo, std::string_view root) {
  const std::string* path = model::file_path(photo.source);
  if (photo.local || path == nullptr) return false;
  const std::string_view p = *path;
  // A path that is absolute and has no backslash, doubled slash or component starting with a dot
  // can be compared directly, which spares building a key for each photo. Everything else takes
  // the slower way through folder_of_key.
  const bool plain_path = !p.empty() && p.front() == '/' && !starts_with(p, "//") && p.back() != '/' &&
                          p.find('\\') == std::string_view::npos && !contains(p, "//") && !contains(p, "/.");
  const bool plain_root = !root.empty() && root.front() == '/' && (root == "/" || !starts_with(root, "//"));
  if (plain_path && plain_root) {
    std::string_view r = root;
    // Root "/" becomes empty here, and the test of p[0] then accepts every plain path.
    if (r.back() == '/') r.remove_suffix(1);
    return p.size() > r.size() && starts_with(p, r) && p[r.size()] == '/';
  }
  const auto key = folder_of_key(p);
  return key && key_within(*key, root);
}

// Whole names are compared without regard to case; a part of a name is not enough. Only the name
// searched for is trimmed.
bool has_person(const model::Photo& photo, std::string_view name) {
  const std::string n = text::lower(text::trim(name));
  for (auto person : photo.people())
    if (text::lower(person) == n) return true;
  return false;
}

// Recognises merged images by the end of the file name, ignoring case, extension and trailing
// numbering. "IMG_1-HDR-2.dng" becomes "img_1-hdr-2", then "img_1-hdr", and gives "hdr".
std::optional<std::string> merged_kind(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  std::string stem(dot == std::string_view::npos ? file_name : file_name.substr(0, dot));
  // A name such as ".hdr" has nothing before its last dot and is no merged image.
  if (stem.empty()) return std::nullopt;
  stem = text::ascii_lower(stem);
  while (!stem.empty() && (stem.back() == ' ' || stem.back() == '-' || (stem.back() >= '0' && stem.back() <= '9')))
    stem.pop_back();
  if (stem.empty()) return std::nullopt;
  auto ends = [&](std::string_view s) { return stem.size() >= s.size() && stem.compare(stem.size() - s.size(), s.size(), s) == 0; };
  // Must come before the "-pano" test, which the same names would also pass.
  if (stem.size() >= 9 && ends("-hdr-pano")) return "hdrPanorama";
  if (stem.size() < 4) return std::nullopt;
  if (ends("-hdr")) return "hdr";
  if (ends("-pano")) return "panorama";
  return std::nullopt;
}

bool token_matches(std::string_view token, const model::Photo& photo) {
  // Lower-casing the whole token makes field names case-insensitive and meets lower_contains's
  // demand for a lower-case needle. The views field and value below point into t, so it has to
  // outlive them.
  const std::string t = text::lower(token);
  const auto colon = t.find(':');
  if (colon == std::string::npos) {
    const auto& m = photo.meta;
    // One hit in any of these texts or in a keyword is enough for a token without a colon.
    for (const std::string* field : {&photo.file_name, &m.title, &m.caption.str(), &m.camera, &m.lens, &m.location, &photo.format})
      if (lower_contains(*field, t)) return true;
    for (const auto& k : m.keywords)
      if (lower_contains(k, t)) return true;
    return false;
  }
  // Only the first colon splits, so "name:a:b" looks for "a:b" in the file name.
  const std::string_view field = std::string_view(t).substr(0, colon);
  const std::string_view value = std::string_view(t).substr(colon + 1);
  // Eight is the length of "aperture", the longest field name known below; a new longer name would
  // need this limit raised. An unknown field matches no photo and is not searched for as plain
  // text.
  if (field.empty() || field.size() > 8) return false;
  const auto& m = photo.meta;
  if (field == "kw" || field == "keyword") return any_keyword_under(photo, value);
  if (field == "who" || field == "person") return has_person(photo, value);
  if (field == "flag") {
    const auto f = model::parse_flag(value);
    return f && *f == photo.flag;
  }
  if (field == "label" || field == "color") return photo.label && text::ascii_iequal(model::display_name(*photo.label), value);
  if (field == "kind" || field == "type") return text::ascii_iequal(model::display_name(photo.kind), value);
  if (field == "name" || field == "file") return lower_contains(photo.file_name, value);
  if (field == "camera") return lower_contains(m.camera, value);
  if (field == "lens") return lower_contains(m.lens, value);
  // A prefix test, so "date:2024-02" finds the whole month.
  if (field == "date") return photo.captured && photo.captured->size() >= value.size() && starts_with(*photo.captured, value);
  if (field == "edited") return yes(value) == photo.is_edited();
  if (field == "copy" || field == "virtual") return yes(value) == photo.copy_of.has_value();
  if (field == "rating" || field == "stars") return numeric_test(value, static_cast<double>(photo.rating));
  // A photo without the value fails whatever the comparison, even "f:<100".
  if (field == "aperture" || field == "f") return m.aperture && numeric_test(value, static_cast<double>(*m.aperture), true);
  if (field == "iso") return m.iso && numeric_test(value, static_cast<double>(*m.iso));
  if (field == "focal") return m.focal_mm && numeric_test(value, static_cast<double>(*m.focal_mm), true);
  return false;
}

bool Filter::matches(const model::Photo& photo, const Catalog& catalog) const {
  std::optional<std::string> root;
  // A blank library folder leaves root unset and so places no limit on the location.
  if (library_folder && !text::trim(*library_folder).empty()) root = folder_key(*library_folder);
  return matches_in(photo, catalog, root);
}

// Takes root ready-made, so code testing many photos can compute the key once. Conditions that are
// unset or empty are skipped, and all others must hold.
bool Filter::matches_in(const model::Photo& photo, const Catalog& catalog, const std::optional<std::string>& root) const {
  // Deleted and other photos never mix in one result: the photo's state must equal the filter's.
  if (photo.deleted != deleted) return false;
  if (folder) {
    const std::string* path = model::file_path(photo.source);
    if (path == nullptr || !in_folder(*path, *folder, subfolders)) return false;
  } else if (photo.local && !photo.deleted) {
    return false;
  }
  // Rating 0 switches this test off, whatever rating_op says.
  if (rating != 0) {
    switch (rating_op) {
      case RatingOp::AtLeast:
        if (photo.rating < rating) return false;
        break;
      case RatingOp::Exactly:
        if (photo.rating != rating) return false;
        break;
      case RatingOp::AtMost:
        if (photo.rating > rating) return false;
        break;
    }
  }
  if (flag && photo.flag != *flag) return false;
  if (label && photo.label != label) return false;
  if (kind && photo.kind != *kind) return false;
  if (edited && photo.is_edited() != *edited) return false;
  if (rule_set && !rule_set->matches(photo, catalog)) return false;
  // A photo without a label fails as soon as the list has an entry.
  if (!labels.empty() && (!photo.label || std::find(labels.begin(), labels.end(), *photo.label) == labels.end()))
    return false;
  if (!only.empty() && std::find(only.begin(), only.end(), photo.id) == only.end()) return false;
  if (merged) {
    const auto k = merged_kind(photo.file_name);
    // "any" accepts every merged kind but still rejects ordinary file names.
    if (!k || (*merged != "any" && *merged != *k)) return false;
  }
  if (album && !catalog.album_contains(*album, photo)) return false;
  // Texts are compared byte by byte, which follows time order for dates written year first with
  // fixed widths. "2024-02-05T10:00" sorts after its own prefix "2024-02-05", so the first day is
  // included.
  if (date_from && (!photo.captured || *photo.captured < *date_from)) return false;
  if (date_to) {
    if (!photo.captured) return false;
    std::string_view c = *photo.captured;
    const std::size_t n = date_to->size();
    // Cuts the capture time to the length of the limit so that the last day counts in full:
    // "2024-02-05T10:00" is cut to "2024-02-05" and equals the limit, where uncut it would be
    // greater. The bit test refuses a cut in the middle of a UTF-8 character; the whole text is
    // compared then.
    if (n < c.size() && (static_cast<unsigned char>(c[n]) & 0xC0) != 0x80) c = c.substr(0, n);
    if (c > std::string_view(*date_to)) return false;
  }
  if (lens && !lower_contains(photo.meta.lens, text::lower(*lens))) return false;
  if (date && (!photo.captured || !starts_with(*photo.captured, *date))) return false;
  if (root && !photo_in_root(photo, *root)) return false;
  if (imported && !starts_with(photo.imported, *imported)) return false;
  if (imported_from && photo.imported < *imported_from) return false;
  if (keyword && !any_keyword_under(photo, *keyword)) return false;
  if (person && !has_person(photo, *person)) return false;
  // Unlike the "camera:" token, which accepts a part of the name, this wants the full name apart
  // from ASCII case.
  if (camera && !text::ascii_iequal(photo.meta.camera, *camera)) return false;
  // Every piece has to match, each possibly in a different field; a text with no pieces excludes
  // nothing.
  for (auto piece : text::split_white(text))
    if (!token_matches(piece, photo)) return false;
  return true;
}

// Collects the filter's own album first and then those its rule set reports. Duplicates are not
// removed, so an album reported by both is listed twice.
std::vector<model::AlbumId> Filter::albums_tested() const {
  std::vector<model::AlbumId> out;
  if (album) out.push_back(*album);
  if (rule_set) {
    auto more = rule_set->albums_tested();
    out.insert(out.end(), more.begin(), more.end());
  }
  return out;
}

}  // namespace catalog::query
