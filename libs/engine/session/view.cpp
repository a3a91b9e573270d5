/*
 * Describes what the user is looking at: which part of the library is shown, which folder is
 * browsed and which photos are selected. A LibrarySource turns into a label or into a catalog
 * filter, while Selection keeps an ordered list of ids plus one active photo that its methods
 * update together. The rest moves these types to and from JSON. LibrarySource has a hand-written
 * reader, because whether its id is required depends on its kind; Browse and Selection only
 * describe their fields.
 */
#include "engine/session/view.hpp"

#include <algorithm>
#include <array>

#include "catalog/json_forms.hpp"
#include "catalog/stacks.hpp"

namespace engine::view {
namespace {

// An entry's position is the numeric value of its Kind: json_kind and debug_text index these two
// lists by it, and parse_kind casts a position back. Both must keep the order of the enum, and a
// new Kind needs an entry in each, or the index runs past the end.
constexpr std::array<std::string_view, 8> kJsonKinds = {"all",   "recentlyAdded", "album",   "recentlyDeleted",
                                                         "picks", "folder",        "missing", "libraryFolder"};
constexpr std::array<std::string_view, 8> kDebugKinds = {"All",   "RecentlyAdded", "Album",   "RecentlyDeleted",
                                                         "Picks", "Folder",        "Missing", "LibraryFolder"};

const json::NameTable& kind_names() {
  static const json::NameTable names = [] {
    json::NameTable t;
    for (auto k : kJsonKinds) t.add(std::string(k));
    return t;
  }();
  return names;
}

// is_char_start: byte i of `s` begins a UTF-8 character (or is the end).
bool is_char_start(std::string_view s, std::size_t i) {
  // Continuation bytes have the form 10xxxxxx, so masking with 0xC0 leaves 0x80. In the two bytes
  // C3 A9, C3 gives 0xC0 and starts a character, while A9 gives 0x80 and doesn't. The size test
  // comes first so that s[i] is never read past the end.
  return i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
}

}  // namespace

std::string_view LibrarySource::json_kind(Kind kind) { return kJsonKinds[static_cast<std::size_t>(kind)]; }

std::optional<LibrarySource::Kind> LibrarySource::parse_kind(std::string_view text) {
  for (std::size_t i = 0; i < kJsonKinds.size(); ++i) {
    if (kJsonKinds[i] == text) return static_cast<Kind>(i);
  }
  return std::nullopt;
}

std::string LibrarySource::debug_text() const {
  std::string s(kDebugKinds[static_cast<std::size_t>(kind)]);
  if (kind == Kind::Album) s += "(" + std::to_string(album.value) + ")";
  return s;
}

std::string LibrarySource::label(const catalog::Catalog& catalog) const {
  switch (kind) {
    case Kind::All: return "All Photos";
    case Kind::RecentlyAdded: return "Recently Added";
    case Kind::Album: {
      const auto* a = catalog.album(album);
      // The source holds only an id, so the album may be absent from this catalog; a general word
      // then stands in for its name.
      return a ? a->name : "Album";
    }
    case Kind::RecentlyDeleted: return "Recently Deleted";
    case Kind::Picks: return "Picks";
    case Kind::Folder: return "Folder";
    case Kind::Missing: return "Missing Photos";
    case Kind::LibraryFolder: return "Folder";
  }
  return "All Photos";
}

// The window is measured back from the newest import, not from today, so it doesn't run empty when
// nothing has been imported for a long while. 2,592,000 seconds are 30 days of 86,400: a newest
// import on 31 March gives a start on 1 March.
std::string recently_added_from(const catalog::Catalog& catalog) {
  const std::optional<std::string> latest = catalog.newest_import();
  if (!latest) return {};
  if (auto secs = catalog::stacks::iso_seconds(*latest)) return catalog::dates::civil(*secs - 2'592'000);
  // A time that iso_seconds can't read falls back to its first ten bytes, the length of a date
  // like 2024-03-31, with no 30 days taken off. The cut is made only where a character starts, so
  // the result never ends in half of one.
  if (latest->size() >= 10 && is_char_start(*latest, 10)) return latest->substr(0, 10);
  return {};
}

// base comes in by value and at most one field is overwritten, so the caller's other conditions
// survive. All, Folder, Missing and LibraryFolder add nothing: the filter alone doesn't tell them
// apart.
catalog::query::Filter LibrarySource::to_filter(catalog::query::Filter base, const catalog::Catalog& catalog) const {
  switch (kind) {
    case Kind::Album: base.album = album; break;
    case Kind::RecentlyDeleted: base.deleted = true; break;
    case Kind::Picks: base.flag = catalog::model::Flag::Pick; break;
    case Kind::RecentlyAdded: base.imported_from = recently_added_from(catalog); break;
    case Kind::All:
    case Kind::Folder:
    case Kind::Missing:
    case Kind::LibraryFolder: break;
  }
  return base;
}

std::string Browse::debug_text() const {
  // Writing the path as JSON text quotes and escapes it, so a quote inside a path can't be taken
  // for its end.
  return std::string("Browse { path: ") + json::to_text(path) + ", subfolders: " + (subfolders ? "true" : "false") +
         " }";
}

// ---- Selection

void Selection::toggle(PhotoId id) {
  auto it = std::find(ids.begin(), ids.end(), id);
  if (it != ids.end()) {
    ids.erase(it);
    // Taking out the active photo hands the role to the last id left: {1, 2, 3} with 2 active
    // becomes {1, 3} with 3 active. Taking out another photo leaves active as it is.
    if (active == id) active = ids.empty() ? std::nullopt : std::optional(ids.back());
    return;
  }
  ids.push_back(id);
  active = id;
}

bool Selection::contains(PhotoId id) const { return std::find(ids.begin(), ids.end(), id) != ids.end(); }

SelectionState Selection::state_of(PhotoId id) const {
  // Tested before contains, since the active photo is normally in ids as well and would otherwise
  // be reported as merely Selected.
  if (active == id) return SelectionState::Active;
  if (contains(id)) return SelectionState::Selected;
  return SelectionState::NotSelected;
}

// Adds the run between the active photo and id, both ends included, and keeps what was selected
// before. With 1 to 5 visible, ids {4} and 4 active, extending to 2 gives ids {4, 2, 3} and makes
// 2 active, so the next extension starts there. Without an active photo the run is id alone.
void Selection::extend_to(PhotoId id, const std::vector<PhotoId>& visible) {
  PhotoId anchor = active.value_or(id);
  auto a = std::find(visible.begin(), visible.end(), anchor);
  auto b = std::find(visible.begin(), visible.end(), id);
  // A run needs both ends in the visible list. When either is hidden, the selection shrinks to id,
  // even if id is the hidden one.
  if (a == visible.end() || b == visible.end()) {
    *this = single(id);
    return;
  }
  // The loop only walks forward, so an id before the anchor needs the ends swapped. b was found in
  // the list, so the inclusive bound stays within it.
  if (b < a) std::swap(a, b);
  for (auto it = a; it <= b; ++it) {
    if (!contains(*it)) ids.push_back(*it);
  }
  active = id;
}

// ---- JSON

namespace {

// Runs once the kind is known. An album must have an id; another kind accepts a missing or null
// one and refuses any other value. out is assigned only after these checks pass.
json::Status check_id(json::Reader& in, LibrarySource::Kind kind, const std::optional<json::Value>& id,
                      LibrarySource& out) {
  if (kind == LibrarySource::Kind::Album) {
    if (!id) return std::unexpected(in.locate(json::missing_field("id")));
    auto v = json::from_value<std::uint64_t>(*id);
    if (!v) return std::unexpected(in.locate(v.error()));
    out = LibrarySource::album_of(AlbumId{*v});
    return {};
  }
  if (id && !id->is_null()) {
    return std::unexpected(in.locate(json::invalid_type(json::found_text(*id), "null")));
  }
  out = LibrarySource::of(kind);
  return {};
}

json::Status read_kind(json::Reader& in, std::optional<LibrarySource::Kind>& kind) {
  std::string_view text;
  if (auto st = in.read_string(text, "a string"); !st) return st;
  auto k = LibrarySource::parse_kind(text);
  if (!k) return std::unexpected(in.locate(json::unknown_variant(text, kind_names())));
  kind = *k;
  return {};
}

}  // namespace

// Accepts an object such as {"kind":"album","id":7} or the same values by position, ["album",7].
// Each body is a lambda so that its early error returns still pass through end_array or
// end_object.
json::Status json_read(json::Reader& in, LibrarySource& out) {
  auto form = in.begin("struct LibrarySource", true, true);
  if (!form) return std::unexpected(form.error());
  std::optional<LibrarySource::Kind> kind;
  std::optional<json::Value> id;
  if (*form == json::Form::array) {
    auto body = [&]() -> json::Status {
      auto more = in.next_element();
      if (!more) return std::unexpected(more.error());
      if (!*more) return std::unexpected(in.locate(json::invalid_length(0, "struct LibrarySource with 2 elements")));
      if (auto st = read_kind(in, kind); !st) return st;
      more = in.next_element();
      if (!more) return std::unexpected(more.error());
      // The second element may be left out: ["all"] is complete, while ["album"] gets as far as
      // check_id and fails there for want of an id.
      if (*more) {
        json::Value v;
        if (auto st = in.read_value(v); !st) return st;
        id = std::move(v);
      }
      return check_id(in, *kind, id, out);
    }();
    return in.end_array(std::move(body));
  }
  auto body = [&]() -> json::Status {
    bool seen_kind = false;
    bool seen_id = false;
    for (;;) {
      std::string_view key;
      auto more = in.next_key(key);
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      if (key == "kind") {
        if (seen_kind) return std::unexpected(in.locate(json::duplicate_field("kind")));
        seen_kind = true;
        if (auto st = in.enter_value(); !st) return st;
        if (auto st = read_kind(in, kind); !st) return st;
      } else if (key == "id") {
        if (seen_id) return std::unexpected(in.locate(json::duplicate_field("id")));
        seen_id = true;
        if (auto st = in.enter_value(); !st) return st;
        json::Value v;
        if (auto st = in.read_value(v); !st) return st;
        // Kept as a raw value because id may come before kind in the object, and only the kind
        // decides whether it is allowed.
        id = std::move(v);
      } else {
        // The value of an unknown key still has to be consumed, or the reader wouldn't stand at
        // the next key.
        if (auto st = in.enter_value(); !st) return st;
        if (auto st = in.skip(); !st) return st;
      }
    }
    if (!kind) return std::unexpected(in.locate(json::missing_field("kind")));
    return check_id(in, *kind, id, out);
  }();
  return in.end_object(std::move(body));
}

void json_write(json::Writer& out, const LibrarySource& source) {
  out.begin_object();
  out.key("kind");
  out.string(LibrarySource::json_kind(source.kind));
  // Other kinds write no id, which fits the reader: it would refuse a number there.
  if (source.kind == LibrarySource::Kind::Album) {
    out.key("id");
    out.u64(source.album.value);
  }
  out.end_object();
}

const json::Record<Browse>& json_describe(json::tag<Browse>) {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const auto r = json::Record<Browse>("Browse").defaults().field("path", &Browse::path).field(
      "subfolders", &Browse::subfolders);
  return r;
}

const json::Record<Selection>& json_describe(json::tag<Selection>) {
  static const auto r = json::Record<Selection>("Selection")
                            .field("ids", &Selection::ids, json::required)
                            .field("active", &Selection::active);
  return r;
}

}  // namespace engine::view
