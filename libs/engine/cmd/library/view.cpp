// The library family's view, selection and marks commands: the source,
// filter, sort, shuffle and date groups of the view; selecting photos and
// stepping through them; ratings, flags, colour labels, rotation and
// mirroring.

#include <array>
#include <cmath>
#include <functional>
#include <unordered_set>
#include <limits>

#include "catalog/folders.hpp"
#include "catalog/json_forms.hpp"
#include "catalog/text.hpp"
#include "catalog/labels.hpp"
#include "catalog/paths.hpp"
#include "catalog/rule_check.hpp"
#include "develop/presets.hpp"
#include "engine/cmd/handlers.hpp"
#include "engine/cmd/library/library.hpp"
#include "engine/session/session.hpp"

namespace engine::cmd::library {

// Writes the base as JSON, lays the patch over it and reads the result back, so keys missing from
// the patch keep the base's value and the base itself is not changed. A patch such as
// {"rating":"x"} fails in the read, and the reader's message is returned under the command's id.
std::expected<catalog::query::Filter, EngineError> merge_filter(const catalog::query::Filter& base,
                                                                const json::Value& patch, std::string_view id) {
  json::Value merged = json::to_value(base);
  ::develop::presets::deep_merge(merged, patch);
  auto read = json::from_value<catalog::query::Filter>(merged);
  if (!read) return std::unexpected(bad(id, read.error().message()));
  if (read->rule_set) read->rule_set->upgrade();
  return std::move(*read);
}

namespace {
// Puts "; " between problems and none at the ends: two problems a and b give "a; b", and an empty
// list gives an empty text.
std::string joined(const std::vector<catalog::rules::Problem>& problems) {
  std::string text;
  for (std::size_t i = 0; i < problems.size(); ++i) {
    if (i) text += "; ";
    text += problems[i].display();
  }
  return text;
}

// An absent key and an explicit null count alike as not given.
bool given(const json::Value& params, std::string_view key) {
  const auto* v = params.find(key);
  return v != nullptr && !v->is_null();
}
}  // namespace

// Adds checks against the catalog to merge_filter, but only for the parts the patch names. Rules
// or an album already in the base do not block a patch that changes something else. Problems from
// both checks are collected first, so one refusal lists them together.
std::expected<catalog::query::Filter, EngineError> merge_rules(const catalog::query::Filter& base,
                                                               const json::Value& patch, std::string_view id,
                                                               const catalog::Catalog& catalog,
                                                               std::optional<catalog::model::AlbumId> album) {
  auto merged = merge_filter(base, patch, id);
  if (!merged) return merged;
  std::vector<catalog::rules::Problem> problems;
  // The patch decides whether to check, but the merged value is what gets checked, because that is
  // what the caller will use.
  if (given(patch, "ruleSet") && merged->rule_set) problems = merged->rule_set->check_for(catalog, album);
  if (given(patch, "album")) {
    if (auto p = catalog.album_filter_problem(*merged, album)) problems.push_back(std::move(*p));
  }
  if (!problems.empty()) return std::unexpected(bad(id, joined(problems)));
  return merged;
}

// Builds the filter that the current source and the user's filter give together. A smart album
// starts from its own rules with the user's filter laid on top; the other sources go through
// to_filter. The session is only read.
catalog::query::Filter view_rules(const Session& s) {
  using Kind = view::LibrarySource::Kind;
  if (s.source.kind == Kind::Album) {
    const auto* album = s.catalog.album(s.source.album);
    if (album && album->smart) {
      // Only fields that differ from a default filter go into the patch. Patching with the whole
      // user filter would overwrite the album's rules with defaults; this way a filter that sets
      // nothing gives an empty patch and the album's rules stand.
      const json::Value user = json::to_value(s.filter);
      const json::Value defaults = json::to_value(catalog::query::Filter{});
      json::Object patch;
      for (const auto& m : user.as_object()) {
        const auto* d = defaults.find(m.key);
        // A key that the default filter does not write at all also counts as set by the user.
        if (d == nullptr || !(*d == m.value)) patch.insert_or_assign(m.key, m.value);
      }
      auto merged = merge_filter(*album->smart, json::Value(std::move(patch)), "");
      // This function cannot return an error, so if the merge cannot be read the album's own rules
      // are used alone. The message is dropped, which is why the id passed above is empty.
      return merged ? std::move(*merged) : *album->smart;
    }
  }
  auto f = s.source.to_filter(s.filter, s.catalog);
  // Set after to_filter, so it replaces whatever value came from there.
  f.deleted = false;
  // The folder being shown is kept in the session, not in the source. The source command clears
  // the filter's own folder and the filter command refuses a new one while this source is shown,
  // so the two do not compete.
  if (s.source.kind == Kind::LibraryFolder) f.library_folder = s.library_folder;
  return f;
}

// Moves the active photo n places through the visible list and stops at the ends instead of
// wrapping. With 10 photos, the active one at position 7 and n = 5, 12 is clamped to 9. An empty
// list returns null and leaves the selection and any interaction alone.
std::expected<json::Value, EngineError> step(Session& s, std::int64_t n) {
  // Held by value, so the position found below still fits this list after end_interaction has run.
  auto list = s.visible_cloned();
  if (list.empty()) return json::Value();
  // Without an active photo, or with one that is no longer visible, the step goes to the first
  // photo whatever n is.
  std::size_t target = 0;
  if (s.selection.active) {
    auto it = std::find(list.begin(), list.end(), *s.selection.active);
    if (it != list.end()) {
      // Signed arithmetic, because n may be negative: position 0 with n = -1 must give -1 and
      // clamp to 0, where an unsigned value would wrap to a huge one.
      auto i = static_cast<std::int64_t>(it - list.begin());
      auto last = static_cast<std::int64_t>(list.size()) - 1;
      target = static_cast<std::size_t>(std::clamp(i + n, std::int64_t{0}, last));
    }
  }
  // Comes before the selection changes, so a failure here leaves the selection as it was.
  if (auto r = s.end_interaction(); !r) return std::unexpected(std::move(r.error()));
  // A selection of several photos shrinks to the one stepped to, and the chosen mask and spot are
  // dropped with it.
  s.selection = view::Selection::single(list[target]);
  s.selected_mask.reset();
  s.selected_spot.reset();
  json::Object o;
  o.insert_or_assign("active", list[target].value);
  return json::Value(std::move(o));
}

// Tells whether the folder lies above a disk that holds one of these photos. For a photo on
// /Volumes/A, the folder /Volumes/A/2024 is within that disk and passes, while /Volumes is not and
// gives true. Photos that are not found, have no volume or are on "/" are skipped.
bool covers_other_disks(const Session& s, std::string_view folder, const std::vector<catalog::model::PhotoId>& ids) {
  for (auto id : ids) {
    const auto* photo = s.catalog.photo(id);
    if (photo == nullptr) continue;
    auto volume = catalog::folders::volume_of(*photo);
    if (!volume || *volume == "/") continue;
    if (!catalog::query::folder_within(folder, *volume)) return true;
  }
  return false;
}

}  // namespace engine::cmd::library

namespace engine {
catalog::query::Filter Session::view_rules() const { return cmd::library::view_rules(*this); }
}  // namespace engine

namespace engine::cmd::internal {
namespace {

using R = std::expected<json::Value, EngineError>;
using catalog::Op;
namespace ops = catalog::ops;

json::Value view_object1(std::string_view key, json::Value value) {
  json::Object o;
  o.insert_or_assign(std::string(key), std::move(value));
  return json::Value(std::move(o));
}

// Reads the visible list at the moment of the call, so the new filter or source must already be
// stored in the session.
json::Value count(Session& s) { return view_object1("count", static_cast<std::uint64_t>(s.visible().size())); }

// The range from \t to \r takes in tab, newline, vertical tab, form feed and carriage return.
// Empty text counts as blank too.
bool is_blank(std::string_view t) {
  return std::all_of(t.begin(), t.end(), [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

// ---- filter

R filter(Session& s, const json::Value& params) {
  // The parameters are a patch on the current filter. The work is done on a merged copy that is
  // stored only at the end, so a refusal on the way leaves the session's filter untouched.
  constexpr std::string_view id = "library.filter";
  if (auto ok = check_params(params, id); !ok) return std::unexpected(std::move(ok.error()));
  json::Value merged = json::to_value(s.filter);
  ::develop::presets::deep_merge(merged, params);
  auto read = json::from_value<catalog::query::Filter>(merged);
  if (!read) return std::unexpected(bad(id, read.error().message()));
  auto f = std::move(*read);
  if (f.library_folder) {
    // A blank folder is taken as a request to remove the folder from the filter, and so is
    // accepted whatever the source is.
    if (is_blank(*f.library_folder)) {
      // While a folder is the source, view_rules replaces the filter's folder with the source's,
      // so a second one could have no effect and is refused.
      f.library_folder.reset();
    } else if (s.source.kind == view::LibrarySource::Kind::LibraryFolder) {
      return std::unexpected(bad(id, "a folder is already shown (library.source): show another source first"));
    }
  }
  if (f.rule_set) {
    // A filter becomes a smart album's rules as it stands: it must fit in
    // what the catalog stores.
    if (f.rule_set->group_depth() > catalog::rules::kMaxStoredGroups)
      return std::unexpected(bad(id, catalog::rules::too_deep_text()));
    f.rule_set->upgrade();
    // The rules are checked against the catalog only when this call brings them. Changing another
    // field does not fail because of rules that were already in the filter.
    const auto* given = params.find("ruleSet");
    if (given && !given->is_null()) {
      auto problems = f.rule_set->check(s.catalog);
      if (!problems.empty()) {
        std::string text;
        for (std::size_t i = 0; i < problems.size(); ++i) {
          if (i) text += "; ";
          text += problems[i].display();
        }
        return std::unexpected(bad(id, text));
      }
    }
  }
  s.filter = std::move(f);
  return count(s);
}

// ---- source, order and date groups

// keep_or_first: after the source changed, the selection stays when the
// active photo is still visible; otherwise the first visible photo alone.
void keep_or_first(Session& s) {
  // The source must be set before this runs, as the list is the new view. When the active photo is
  // found, the whole selection stays, including photos the new view does not show. An empty view
  // leaves an empty selection.
  const auto& list = s.visible();
  if (s.selection.active && std::find(list.begin(), list.end(), *s.selection.active) != list.end()) return;
  s.selection = list.empty() ? view::Selection{} : view::Selection::single(list.front());
}

// Each branch makes its checks before its first assignment, so a refused source leaves the view
// and the selection alone.
R source(Session& s, const json::Value& params) {
  constexpr std::string_view id = "library.source";
  using Kind = view::LibrarySource::Kind;
  const std::string kind_text = str_param(params, "kind").value_or("all");
  auto kind = view::LibrarySource::parse_kind(kind_text);
  // The folder kind can be parsed, but this command does not offer it, so it gets the same refusal
  // as an unknown word.
  if (!kind || *kind == Kind::Folder) return std::unexpected(bad(id, "unknown source `" + kind_text + "`"));
  if (*kind == Kind::Album) {
    const auto* v = params.find("id");
    if (v == nullptr || !v->if_u64()) return std::unexpected(bad(id, "missing album `id`"));
    const auto* album = s.catalog.album(catalog::model::AlbumId{*v->if_u64()});
    if (album == nullptr || album->folder) return std::unexpected(bad(id, "no such album"));
    // dates_in_album remembers the one album shown by date instead of in its own order. Opening
    // another album forgets it; opening the same one again keeps it.
    if (s.dates_in_album != album->id) s.dates_in_album.reset();
    s.source = view::LibrarySource::album_of(album->id);
  } else if (*kind == Kind::LibraryFolder) {
    auto path = str_param(params, "path");
    // A path can have characters in it and still give an empty folder key, so both tests are
    // needed.
    if (!path || is_blank(*path) || catalog::query::folder_key(*path).empty()) {
      return std::unexpected(bad(id, "libraryFolder needs the `path` of a folder from library.folders"));
    }
    if (catalog::folders::is_startup_disk(*path)) {
      return std::unexpected(bad(id, "the startup disk's path covers every disk: choose a folder in it"));
    }
    // The query holds nothing but the folder, so the user's current filter has no say in whether
    // the folder is accepted.
    catalog::query::Filter only;
    only.library_folder = *path;
    const auto ids = s.catalog.query(only, catalog::query::Sort{});
    if (ids.empty()) return std::unexpected(bad(id, *path + ": no photo in the library was imported from it"));
    if (library::covers_other_disks(s, *path, ids)) {
      return std::unexpected(bad(id, *path + " holds other disks as well: choose a disk or a folder on one"));
    }
    s.library_folder = *path;
    // With the folder as the source, the filter must not keep one of its own; the filter command
    // holds to the same rule from its side.
    s.filter.library_folder.reset();
    s.source = view::LibrarySource::of(Kind::LibraryFolder);
  } else {
    s.source = view::LibrarySource::of(*kind);
  }
  keep_or_first(s);
  return count(s);
}

// Up to this value every integer is exact in a double, so a seed keeps its value through JSON
// readers that hold numbers as doubles.
constexpr std::uint64_t kMaxSeed = (std::uint64_t{1} << 53) - 1;

// The multiplications wrap around, which is well defined for unsigned values. Every step can be
// undone, so two different inputs give two different outputs before the caller cuts off any bits.
std::uint64_t splitmix(std::uint64_t z) {
  z ^= z >> 30;
  z *= 0xBF58476D1CE4E5B9ull;
  z ^= z >> 27;
  z *= 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// new_seed: a seed mixed from the clock's time text and the old seed, so
// two draws within one second still differ.
std::uint64_t new_seed(const Session& s, std::uint64_t old) {
  // Each byte is mixed into the result of those before it, so the order of the characters counts
  // as well. Reading them as unsigned char keeps bytes above 127 from turning negative.
  std::uint64_t h = 0;
  for (unsigned char b : s.now()) h = splitmix((h ^ b) + 0x9E3779B97F4A7C15ull);
  // The mask keeps the drawn seed within the range that seed_param accepts, so it can be given
  // back later to repeat the order.
  return (splitmix(old + 0x9E3779B97F4A7C15ull + 1) ^ h) & kMaxSeed;
}

// seed_param: none when absent or null; the refusal for anything but an
// integer from 0 to 2^53 - 1.
std::expected<std::optional<std::uint64_t>, EngineError> seed_param(const json::Value& params, std::string_view id) {
  const auto* v = params.find("seed");
  if (v == nullptr || v->is_null()) return std::nullopt;
  // Negative numbers and fractions such as -1 and 1.5 are not u64 values and fall through to the
  // refusal.
  if (v->if_u64() && *v->if_u64() <= kMaxSeed) return std::optional(*v->if_u64());
  return std::unexpected(bad(id, "seed must be an integer from 0 to 2^53 - 1"));
}

// Changes a copy of the sort and stores it at the end. The refusals all come before dates_in_album
// is touched, so a bad key, group or seed changes nothing.
R sort(Session& s, const json::Value& params) {
  constexpr std::string_view id = "library.sort";
  auto next = s.sort;
  if (const auto* v = params.find("key")) {
    auto key = json::from_value<catalog::query::SortKey>(*v);
    if (!key) return std::unexpected(bad(id, key.error().message()));
    next.key = *key;
  }
  if (auto g = str_param(params, "group")) {
    auto group = catalog::dates::parse_group_by(*g);
    if (!group) return std::unexpected(bad(id, "group must be auto|none|day|month|year"));
    next.group = *group;
  }
  auto seed = seed_param(params, id);
  if (!seed) return std::unexpected(std::move(seed.error()));
  // A given seed wins. Without one, a new seed is drawn only on the change to random order; when
  // the order is random already the old seed stays, so changing the group or direction does not
  // reshuffle the photos.
  if (*seed) {
    next.seed = **seed;
  } else if (next.key == catalog::query::SortKey::Random && s.sort.key != catalog::query::SortKey::Random) {
    next.seed = new_seed(s, s.sort.seed);
  }
  if (const auto* a = params.find("ascending"); a && a->if_bool()) next.ascending = *a->if_bool();
  // A plain album sorted by capture date shows its own order, unless the
  // user asks for the dates themselves.
  if (const auto* own = params.find("albumOrder"); own && own->if_bool()) {
    // True returns to the album's own order. False asks for dates and is remembered for the album
    // now shown; with another kind of source it does nothing.
    if (*own->if_bool()) s.dates_in_album.reset();
    else if (s.source.kind == view::LibrarySource::Kind::Album) s.dates_in_album = s.source.album;
  }
  s.sort = next;
  return json::Value();
}

// Unlike the sort command, this draws a new seed on each call that gives none, even when the order
// is random already. The group and direction are kept.
R shuffle(Session& s, const json::Value& params) {
  auto seed = seed_param(params, "library.shuffle");
  if (!seed) return std::unexpected(std::move(seed.error()));
  s.sort.seed = *seed ? **seed : new_seed(s, s.sort.seed);
  s.sort.key = catalog::query::SortKey::Random;
  return json::Value();
}

R groups(Session& s, const json::Value& params) {
  // The parameter replaces the session's grouping for this answer only; nothing is stored.
  auto by = s.sort.group;
  if (auto t = str_param(params, "by")) {
    auto parsed = catalog::dates::parse_group_by(*t);
    if (!parsed) return std::unexpected(bad("library.groups", "by must be auto|none|day|month|year"));
    by = *parsed;
  }
  json::Array out;
  for (const auto& run : s.catalog.date_runs(s.visible_cloned(), s.sort.key, by)) {
    json::Object o;
    o.insert_or_assign("key", run.key);
    o.insert_or_assign("label", run.label);
    o.insert_or_assign("start", run.start);
    o.insert_or_assign("count", run.count);
    out.emplace_back(std::move(o));
  }
  return json::Value(std::move(out));
}

// Only the filter goes back to its defaults; the source, the sort and the selection stay.
R clear_filter(Session& s, const json::Value& params) {
  if (auto ok = check_params(params, "library.clearFilter"); !ok) return std::unexpected(std::move(ok.error()));
  s.filter = catalog::query::Filter{};
  return count(s);
}

// ---- selection and navigation

R select(Session& s, const json::Value& params) {
  // Everything that can be refused is read and checked before end_interaction, so a bad call
  // neither ends a running interaction nor changes the selection.
  constexpr std::string_view id = "library.select";
  if (auto ok = check_targets(s, params, id); !ok) return std::unexpected(std::move(ok.error()));
  const json::Value* given = params.find("ids");
  if (!given || !given->is_array()) return std::unexpected(bad(id, "missing `ids`"));
  std::vector<PhotoId> ids;
  // The value is dereferenced without a test, so check_targets has to stay ahead of this loop.
  for (const auto& e : given->as_array()) ids.push_back(PhotoId{*e.if_u64()});
  auto active_given = u64_opt(params, "active", id);
  if (!active_given) return std::unexpected(std::move(active_given.error()));
  std::optional<PhotoId> active;
  if (*active_given) active = PhotoId{**active_given};
  auto mode_given = text_opt(params, "mode", id);
  if (!mode_given) return std::unexpected(std::move(mode_given.error()));
  std::string mode = mode_given->value_or("replace");
  if (mode != "replace" && mode != "add" && mode != "toggle" && mode != "range")
    return std::unexpected(bad(id, "unknown mode `" + mode + "`"));
  // One missing photo refuses the whole call: with ids 1 and 99 and no photo 99, photo 1 is not
  // selected either.
  for (auto p : ids) {
    if (!s.catalog.photo(p)) return std::unexpected(bad(id, "no such photo " + std::to_string(p.value)));
  }
  if (active && !s.catalog.photo(*active)) {
    return std::unexpected(bad(id, "no such photo " + std::to_string(active->value)));
  }
  if (auto r = s.end_interaction(); !r) return std::unexpected(std::move(r.error()));
  if (mode == "replace") {
    s.selection.ids = ids;
    // A given active photo is used even if it is not among the ids; otherwise the first id becomes
    // active. Empty ids with no active photo clear both. The other modes do not use the active
    // parameter.
    s.selection.active = active ? active : ids.empty() ? std::nullopt : std::optional(ids.front());
  } else if (mode == "add") {
    // The last id given ends up active, even if it was selected before. Adding 3 and 1 to a
    // selection of 1 and 2 gives 1, 2, 3 with 1 active.
    for (auto p : ids) {
      if (!s.selection.contains(p)) s.selection.ids.push_back(p);
      s.selection.active = p;
    }
  } else if (mode == "toggle") {
    for (auto p : ids) s.selection.toggle(p);
  } else if (mode == "range") {
    // A range needs one end point only, so ids after the first are not used; the photos between
    // are taken in the order of the view.
    if (!ids.empty()) s.selection.extend_to(ids.front(), s.visible_cloned());
  } else {
    return std::unexpected(bad(id, "unknown mode `" + mode + "`"));
  }
  s.selected_mask.reset();
  s.selected_spot.reset();
  return view_object1("selected", static_cast<std::uint64_t>(s.selection.ids.size()));
}

R select_all(Session& s, const json::Value& params) {
  if (auto ok = check_params(params, "library.selectAll"); !ok) return std::unexpected(std::move(ok.error()));
  const auto& list = s.visible();
  s.selection.ids = list;
  // The active photo stays if the view shows it; otherwise the first visible one takes over, or
  // none when the view is empty.
  bool keep = s.selection.active && std::find(list.begin(), list.end(), *s.selection.active) != list.end();
  if (!keep) s.selection.active = list.empty() ? std::nullopt : std::optional(list.front());
  return view_object1("selected", static_cast<std::uint64_t>(s.selection.ids.size()));
}

R select_none(Session& s, const json::Value& params) {
  if (auto ok = check_params(params, "library.selectNone"); !ok) return std::unexpected(std::move(ok.error()));
  s.selection.ids.clear();
  // The active photo stays selected, so the selection becomes empty only when there is no active
  // photo.
  if (s.selection.active) s.selection.ids.push_back(*s.selection.active);
  return json::Value();
}

R next(Session& s, const json::Value& params) {
  if (auto ok = check_params(params, "library.next"); !ok) return std::unexpected(std::move(ok.error()));
  return library::step(s, 1);
}
R previous(Session& s, const json::Value& params) {
  if (auto ok = check_params(params, "library.previous"); !ok) return std::unexpected(std::move(ok.error()));
  return library::step(s, -1);
}

// rows: the places `library.down` and `library.up` move (0 and anything
// but a non-negative integer count as 1, at most 1,048,576).
std::int64_t rows(const json::Value& params) {
  const auto* v = params.find("rows");
  const auto* u = v ? v->if_u64() : nullptr;
  if (u == nullptr || *u == 0) return 1;
  // The cap keeps the cast, the negation in `up` and the sum in step far from overflow.
  return static_cast<std::int64_t>(std::min<std::uint64_t>(*u, 1u << 20));
}
R down(Session& s, const json::Value& params) { return library::step(s, rows(params)); }
R up(Session& s, const json::Value& params) { return library::step(s, -rows(params)); }

// Selects the visible photos that meet all the given criteria at once. With `add` they join the
// current selection; otherwise they replace it.
R select_by(Session& s, const json::Value& params) {
  constexpr std::string_view id = "library.selectBy";
  using catalog::model::ColorLabel;
  using catalog::model::Flag;
  std::optional<Flag> flag;
  if (const auto* v = params.find("flag")) {
    // A flag that is present must be one of the three words: null or a number is refused, not read
    // as a missing flag.
    const auto* t = v->if_string();
    if (t && *t == "pick") {
      flag = Flag::Pick;
    } else if (t && *t == "reject") {
      flag = Flag::Reject;
    } else if (t && *t == "none") {
      flag = Flag::None;
    } else {
      return std::unexpected(bad(id, "flag is pick, reject or none"));
    }
  }
  std::optional<std::uint8_t> rating;
  if (const auto* v = params.find("rating"); v && v->if_u64()) {
    // Clamped before it is narrowed, since 256 would become 0 in eight bits. A rating of 9 counts
    // as 5.
    rating = static_cast<std::uint8_t>(std::min<std::uint64_t>(*v->if_u64(), 5));
  }
  const std::string op = str_param(params, "ratingOp").value_or("gte");
  if (op != "gte" && op != "eq" && op != "lte") return std::unexpected(bad(id, "ratingOp must be gte|eq|lte"));
  bool by_label = false;  // with label_value none: photos without a label
  std::optional<ColorLabel> label_value;
  if (auto t = str_param(params, "label")) {
    by_label = true;
    if (*t != "none") {
      label_value = catalog::model::parse_label(*t);
      if (!label_value) return std::unexpected(bad(id, "unknown label `" + *t + "`"));
    }
  }
  // Without this test a call with no criteria would select every visible photo.
  if (!flag && !rating && !by_label) return std::unexpected(bad(id, "give flag, rating and/or label"));
  const auto* add_value = params.find("add");
  const bool add = add_value && add_value->if_bool() && *add_value->if_bool();
  std::vector<PhotoId> list = add ? s.selection.ids : std::vector<PhotoId>{};
  // Holds the same ids as the list, so that photos already selected are not added twice and each
  // lookup avoids a search through the list.
  std::unordered_set<std::uint64_t> in(list.size() * 2);
  for (auto p : list) in.insert(p.value);
  for (auto p : s.visible_cloned()) {
    if (in.contains(p.value)) continue;
    const auto* photo = s.catalog.photo(p);
    if (photo == nullptr) continue;
    if (flag && photo->flag != *flag) continue;
    if (rating) {
      // With a rating of 3, gte takes 3 to 5, eq takes 3 alone, and lte takes 0 to 3, photos
      // without stars included.
      const bool ok = op == "eq" ? photo->rating == *rating : op == "lte" ? photo->rating <= *rating : photo->rating >= *rating;
      if (!ok) continue;
    }
    // Both sides are optional, so an empty label_value matches just the photos that have no label.
    if (by_label && photo->label != label_value) continue;
    list.push_back(p);
    in.insert(p.value);
  }
  // The active photo is settled before the list is moved into the selection, because list.front()
  // is still needed here.
  const bool keep = s.selection.active && in.contains(s.selection.active->value);
  if (!keep) s.selection.active = list.empty() ? std::nullopt : std::optional(list.front());
  s.selection.ids = std::move(list);
  return view_object1("selected", static_cast<std::uint64_t>(s.selection.ids.size()));
}

// ---- marks

void advance(Session& s, bool on) {
  // The result is dropped because the marks are committed by now: failing to move on must not make
  // the command look refused.
  if (on) (void)library::step(s, 1);
}

// Commits the changes as one batch, so one undo step takes them all back. An empty list commits
// nothing and adds no undo step, and the answer is then 0 changed.
R commit_marks(Session& s, std::string_view label, std::vector<Op> list) {
  // Counted first, because the list is moved into the batch below.
  auto n = static_cast<std::uint64_t>(list.size());
  if (!list.empty()) {
    ops::Batch batch;
    batch.ops = std::move(list);
    if (auto r = s.commit(label, Op(std::move(batch))); !r) return std::unexpected(std::move(r.error()));
  }
  return view_object1("changed", n);
}

R rate(Session& s, const json::Value& params) {
  constexpr std::string_view id = "photo.rate";
  if (auto ok = check_targets(s, params, id); !ok) return std::unexpected(std::move(ok.error()));
  auto value = f64_req(params, "rating", id);
  if (!value) return std::unexpected(std::move(value.error()));
  // A number of stars: 4.99 is no rating of 4 (nor -0.5 one of 0).
  const double whole = std::trunc(*value);
  // Written as a negated range so that NaN, which fails every comparison, is refused too. -0.5
  // truncates to zero and passes here; the next line refuses it.
  if (!(whole >= 0.0 && whole <= 5.0)) return std::unexpected(bad(id, "rating must be 0..5"));
  if (whole != *value) return std::unexpected(bad(id, "rating must be a whole number 0..5"));
  auto go = bool_opt(params, "advance", id);
  if (!go) return std::unexpected(std::move(go.error()));
  auto rating = static_cast<std::uint8_t>(whole);
  std::vector<Op> list;
  // Photos that already have this rating get an operation as well, so the count returned is the
  // number of targets.
  for (auto p : s.targets(params)) list.emplace_back(ops::SetRating{p, rating});
  auto r = commit_marks(s, "Set Rating", std::move(list));
  // Moves on only after a successful commit. The step replaces the selection, so the targets have
  // to be collected before it.
  if (r) advance(s, go->value_or(false));
  return r;
}

// Shared by the four flag commands: the label names the undo step and the id names the command in
// refusals.
R set_flag_to(Session& s, const json::Value& params, catalog::model::Flag flag, std::string_view label,
              std::string_view id) {
  if (auto ok = check_targets(s, params, id); !ok) return std::unexpected(std::move(ok.error()));
  std::vector<Op> list;
  for (auto p : s.targets(params)) list.emplace_back(ops::SetFlag{p, flag});
  return commit_marks(s, label, std::move(list));
}

R flag(Session& s, const json::Value& params) {
  constexpr std::string_view id = "photo.flag";
  // The flag words as written, in lower case: a word in another case or
  // of another type is no request.
  auto text = str_param(params, "flag");
  std::optional<catalog::model::Flag> f;
  if (text && *text == catalog::text::ascii_lower(*text)) f = catalog::model::parse_flag(*text);
  if (!f) return std::unexpected(bad(id, "flag must be pick|reject|none"));
  // Read before the flag is set, so a mistyped `advance` is refused while nothing has changed yet.
  auto go = bool_opt(params, "advance", id);
  if (!go) return std::unexpected(std::move(go.error()));
  auto r = set_flag_to(s, params, *f, "Set Flag", id);
  if (r) advance(s, go->value_or(false));
  return r;
}

// Pick, reject and unflag do not read `advance`; only photo.flag moves on to the next photo.
R pick(Session& s, const json::Value& p) {
  return set_flag_to(s, p, catalog::model::Flag::Pick, "Flag as Pick", "photo.pick");
}
R reject(Session& s, const json::Value& p) {
  return set_flag_to(s, p, catalog::model::Flag::Reject, "Flag as Reject", "photo.reject");
}
R unflag(Session& s, const json::Value& p) { return set_flag_to(s, p, catalog::model::Flag::None, "Unflag", "photo.unflag"); }

R label(Session& s, const json::Value& params) {
  constexpr std::string_view id = "photo.label";
  if (auto ok = check_targets(s, params, id); !ok) return std::unexpected(std::move(ok.error()));
  // A label name as written, "none" or null: a missing or mistyped label is
  // no request to remove the labels of the whole selection.
  const auto* given = params.find("label");
  if (given == nullptr || !(given->is_null() || given->is_string())) {
    return std::unexpected(bad(id, "missing `label` (red|yellow|green|blue|purple|none)"));
  }
  // Stays empty for null and for "none", and an empty value removes the label.
  std::optional<catalog::model::ColorLabel> value;
  if (given->is_string() && given->as_string() != "none") {
    const auto& text = given->as_string();
    value = catalog::model::parse_label(text);
    // Turning the parsed label back into its name and comparing the two accepts only the exact
    // spelling, whatever else parse_label may allow.
    if (!value || catalog::model::json_name(*value) != text) return std::unexpected(bad(id, "unknown label"));
  }
  std::vector<Op> list;
  for (auto p : s.targets(params)) list.emplace_back(ops::SetLabel{p, value});
  return commit_marks(s, "Set Color Label", std::move(list));
}

// Moves each target by delta within 0 to 5 and records only real changes. With +1, ratings 0, 4
// and 5 become 1, 5 and 5, and the answer is 2 changed. If no rating changes there is no undo
// step, but `advance` still moves on.
R change_rating(Session& s, const json::Value& params, int delta, std::string_view label, std::string_view id) {
  if (auto ok = check_targets(s, params, id); !ok) return std::unexpected(std::move(ok.error()));
  auto go = bool_opt(params, "advance", id);
  if (!go) return std::unexpected(std::move(go.error()));
  std::vector<Op> list;
  for (auto p : s.targets(params)) {
    const auto* photo = s.catalog.photo(p);
    // Returns before anything is committed, so a missing photo leaves the ratings of the others
    // alone.
    if (photo == nullptr) return std::unexpected(EngineError(catalog::CatalogError::no_such_photo(p)));
    // Worked out in int, so 0 - 1 is -1 and clamps to 0 instead of wrapping to 255.
    const int now = std::clamp(static_cast<int>(photo->rating) + delta, 0, 5);
    if (now != photo->rating) list.emplace_back(ops::SetRating{p, static_cast<std::uint8_t>(now)});
  }
  auto r = commit_marks(s, label, std::move(list));
  if (r) advance(s, go->value_or(false));
  return r;
}
R decrease_rating(Session& s, const json::Value& p) { return change_rating(s, p, -1, "Decrease Rating", "photo.decreaseRating"); }
R increase_rating(Session& s, const json::Value& p) { return change_rating(s, p, 1, "Increase Rating", "photo.increaseRating"); }

// turned: the orientation a quarter turn right (or left) of `o`, within
// its cycle of four (unmirrored or mirrored).
geom::Orientation turned(geom::Orientation o, bool right) {
  using O = geom::Orientation;
  // The order matters: each entry is a quarter turn right of the one before it, and the last leads
  // back to the first.
  static constexpr std::array<O, 4> plain{O::Normal, O::Rotate90, O::Rotate180, O::Rotate270};
  static constexpr std::array<O, 4> mirrored{O::FlipH, O::Transverse, O::FlipV, O::Transpose};
  for (const auto* cycle : {&plain, &mirrored}) {
    for (std::size_t i = 0; i < 4; ++i) {
      // Adding 3 modulo 4 is one place back without a negative index: Normal at 0 turned left
      // gives place 3, Rotate270.
      if ((*cycle)[i] == o) return (*cycle)[(i + (right ? 1 : 3)) % 4];
    }
  }
  return o;
}

// edit_each: one develop change per photo found, committed as one step
// (also when none was found).
R edit_each(Session& s, const json::Value& params, std::string_view history, std::string_view undo,
            const std::function<void(::develop::settings::DevelopSettings&)>& change) {
  std::vector<Op> list;
  std::uint64_t changed = 0;
  for (auto p : s.targets(params)) {
    const auto* photo = s.catalog.photo(p);
    if (photo == nullptr) continue;
    // A copy, so the settings held by the catalog stay as they are until the commit.
    auto copy = *photo->develop;
    change(copy);
    // There may be no operation for a photo, but the photo is still counted as changed below.
    if (auto op = s.develop_op(p, catalog::model::make_settings(std::move(copy)), history)) list.push_back(std::move(*op));
    ++changed;
  }
  ops::Batch batch;
  batch.ops = std::move(list);
  if (auto r = s.commit(undo, Op(std::move(batch))); !r) return std::unexpected(std::move(r.error()));
  return view_object1("changed", changed);
}
// Both rotations share the history text "Rotate"; only the undo label tells the direction.
R rotate_left(Session& s, const json::Value& p) {
  return edit_each(s, p, "Rotate", "Rotate Left", [](auto& d) { d.orientation = turned(d.orientation, false); });
}
R rotate_right(Session& s, const json::Value& p) {
  return edit_each(s, p, "Rotate", "Rotate Right", [](auto& d) { d.orientation = turned(d.orientation, true); });
}
// Flips switch a crop flag and leave the orientation alone, so the same flip done twice restores
// the photo.
R flip_horizontal(Session& s, const json::Value& p) {
  return edit_each(s, p, "Flip", "Flip", [](auto& d) { d.crop.flip_h = !d.crop.flip_h; });
}
R flip_vertical(Session& s, const json::Value& p) {
  return edit_each(s, p, "Flip", "Flip", [](auto& d) { d.crop.flip_v = !d.crop.flip_v; });
}

}  // namespace

// The names here and the ids that the handlers put in their refusals are separate strings, so
// renaming a command means changing both.
void add_view_handlers(HandlerMap& map) {
  map.emplace("library.source", source);
  map.emplace("library.sort", sort);
  map.emplace("library.shuffle", shuffle);
  map.emplace("library.groups", groups);
  map.emplace("library.filter", filter);
  map.emplace("library.clearFilter", clear_filter);
  map.emplace("library.select", select);
  map.emplace("library.selectAll", select_all);
  map.emplace("library.selectNone", select_none);
  map.emplace("library.next", next);
  map.emplace("library.previous", previous);
  map.emplace("library.down", down);
  map.emplace("library.up", up);
  map.emplace("library.selectBy", select_by);
}

void add_mark_handlers(HandlerMap& map) {
  map.emplace("photo.rate", rate);
  map.emplace("photo.flag", flag);
  map.emplace("photo.pick", pick);
  map.emplace("photo.reject", reject);
  map.emplace("photo.unflag", unflag);
  map.emplace("photo.label", label);
  map.emplace("photo.decreaseRating", decrease_rating);
  map.emplace("photo.increaseRating", increase_rating);
  map.emplace("photo.rotateLeft", rotate_left);
  map.emplace("photo.rotateRight", rotate_right);
  map.emplace("photo.flipHorizontal", flip_horizontal);
  map.emplace("photo.flipVertical", flip_vertical);
}

}  // namespace engine::cmd::internal
