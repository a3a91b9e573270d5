// The mask family's rows, their registration, and the readers and the edit
// step every handler of the family shares.

#include <algorithm>
#include <limits>

#include "catalog/photo.hpp"
#include "develop/settings_json.hpp"
#include "engine/cmd/handlers.hpp"
#include "engine/cmd/masks/masks.hpp"
#include "engine/session/session.hpp"

namespace engine::cmd::masks {

// Holds what the mask, spot and red-eye commands have in common: their names, their registration,
// the parameter readers and the edit step. The readers answer none for a missing value and for one
// of the wrong type alike, leaving the default or the error to the handler. An edit runs from
// `current`, which gives a copy, through a change of that copy to `commit`, so a failure on the
// way leaves the photo's settings alone. At registration each handler is wrapped in `only_active`,
// which runs before it.
const std::vector<std::string_view>& ids() {
  static const std::vector<std::string_view> list = {
      "mask.add",          "mask.addComponent", "mask.brushStroke",     "mask.update",
      "mask.sampleColor",  "mask.objectPoint",  "mask.refineDetail",    "segment.prepare",
      "segment.model.status", "segment.model.download", "segment.model.cancel", "mask.refine",
      "mask.adjust",       "mask.select",       "mask.delete",          "mask.deleteAll",
      "mask.rename",       "mask.invert",       "mask.visible",         "mask.duplicate",
      "mask.component",    "mask.move",         "spot.findDust",        "spot.findBlemishes",
      "spot.add",          "spot.select",       "spot.update",          "spot.refreshSource",
      "spot.delete",       "redeye.add",        "redeye.catchlight",    "redeye.delete"};
  return list;
}

// Rows come in the order of `ids()`. An id without a row in the command table is left out, so the
// result can be shorter than the list.
std::vector<const CommandSpec*> specs() {
  std::vector<const CommandSpec*> out;
  for (auto id : ids())
    if (const auto* row = find_command(id)) out.push_back(row);
  return out;
}

// An `id` in the parameters wins over the selected mask, and an unreadable one such as -1 falls
// back to it. Whether the mask exists is not checked here; `masks_edit` finds that out.
std::expected<std::uint64_t, EngineError> mask_id(const json::Value& params, std::optional<std::uint32_t> active,
                                                  std::string_view id) {
  if (auto i = index_param(params, "id")) return *i;
  if (active) return static_cast<std::uint64_t>(*active);
  return std::unexpected(bad(id, "no mask selected (give `id`)"));
}

// Accepts a whole number held as unsigned, or as signed when it is not negative: a signed 7 gives
// 7, -1 gives none.
std::optional<std::uint64_t> index_param(const json::Value& params, std::string_view key) {
  const json::Value* v = params.find(key);
  if (!v) return std::nullopt;
  if (const auto* u = v->if_u64()) return *u;
  if (const auto* i = v->if_i64(); i && *i >= 0) return static_cast<std::uint64_t>(*i);
  return std::nullopt;
}

// Does no range check, so callers limit the number themselves.
std::optional<double> number_param(const json::Value& params, std::string_view key) {
  const json::Value* v = params.find(key);
  return v ? v->number() : std::nullopt;
}

namespace {
// Elements after the second are ignored, so [0.2, 0.3, 9] reads as (0.2, 0.3); a shorter list or a
// non-number among the first two gives none.
std::optional<::develop::settings::Point> as_pair(const json::Value& v) {
  const auto* a = v.if_array();
  if (!a || a->size() < 2) return std::nullopt;
  auto x = (*a)[0].number(), y = (*a)[1].number();
  if (!x || !y) return std::nullopt;
  return ::develop::settings::Point{*x, *y};
}
}  // namespace

std::optional<::develop::settings::Point> pair_param(const json::Value& params, std::string_view key) {
  const json::Value* v = params.find(key);
  return v ? as_pair(*v) : std::nullopt;
}

// Only a JSON boolean counts: `"add": 0` is no boolean, so it gives the fallback.
bool flag(const json::Value& params, std::string_view key, bool fallback) {
  const json::Value* v = params.find(key);
  if (v) {
    if (const auto* b = v->if_bool()) return *b;
  }
  return fallback;
}

// Malformed entries are skipped, not refused: [[0.1, 0.2], [5], [0.3, 0.4]] gives two points. The
// result can therefore be an empty list, which differs from none, the answer for a missing key or
// a value that is no array.
std::optional<std::vector<::develop::settings::Point>> points_param(const json::Value& params, std::string_view key) {
  const json::Value* v = params.find(key);
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<::develop::settings::Point> out;
  for (const auto& e : v->as_array())
    if (auto p = as_pair(e)) out.push_back(*p);
  return out;
}

// The pointer goes into `settings.masks` and is good only until that list changes or the settings
// are moved away.
Mask* find_mask(DevelopSettings& settings, std::uint64_t id) {
  for (auto& m : settings.masks)
    if (m.id == id) return &m;
  return nullptr;
}

// Returns a copy the caller may change freely; a photo without develop settings starts from the
// defaults.
DevelopSettings current(const Session& s, catalog::model::PhotoId photo) {
  auto d = s.develop_of(photo);
  return d ? *d : DevelopSettings{};
}

std::expected<void, EngineError> commit(Session& s, catalog::model::PhotoId photo, DevelopSettings settings,
                                        std::string_view label) {
  return s.set_develop(photo, catalog::model::make_settings(std::move(settings)), label);
}

json::Value active_json(const Session& s) {
  json::Object o;
  o.insert_or_assign("activeMask", s.selected_mask ? json::Value(static_cast<std::uint64_t>(*s.selected_mask))
                                                   : json::Value());
  return json::Value(std::move(o));
}

// Ids are 32-bit, so a mask already at 4294967295 leaves no higher one, and the request is refused
// before the next id is asked for.
std::expected<std::uint32_t, EngineError> new_mask_id(const DevelopSettings& settings, std::string_view id) {
  for (const auto& m : settings.masks)
    if (m.id == std::numeric_limits<std::uint32_t>::max()) return std::unexpected(bad(id, "too many masks"));
  return settings.next_mask_id();
}

// The shared edit of one mask: copy the settings, let `change` alter the mask in the copy, then
// commit. An error from `change` returns before the commit, and the half-changed copy is dropped.
R masks_edit(Session& s, std::string_view id, std::uint64_t mask, std::string_view label, const MaskChange& change) {
  auto a = s.active();
  if (!a) return std::unexpected(bad(id, "no active photo"));
  DevelopSettings copy = current(s, *a);
  const auto remembered = s.selected_mask;
  Mask* m = find_mask(copy, mask);
  if (!m) return std::unexpected(bad(id, "no mask " + std::to_string(mask)));
  if (auto r = change(*m); !r) return std::unexpected(std::move(r.error()));
  if (auto r = commit(s, *a, std::move(copy), label); !r) return std::unexpected(std::move(r.error()));
  // Put back after the commit, so an edit leaves the same mask selected whatever the commit did to
  // the selection.
  s.selected_mask = remembered;
  return active_json(s);
}

// Success promises that there is an active photo and that the index lies within its spots;
// `update`, `refresh_source` and `remove` rely on both. The selected spot goes through the same
// range check as a given index.
std::expected<std::size_t, EngineError> spot_index(Session& s, const json::Value& params, std::string_view id) {
  std::size_t index = 0;
  if (auto i = index_param(params, "index")) {
    // Where `size_t` has 32 bits, a plain cast would turn 4294967296 into 0 and hit the first
    // spot. Held at the maximum, it fails the range check below.
    index = *i > std::numeric_limits<std::size_t>::max() ? std::numeric_limits<std::size_t>::max()
                                                         : static_cast<std::size_t>(*i);
  } else if (s.selected_spot) {
    index = *s.selected_spot;
  } else {
    return std::unexpected(bad(id, "no spot selected (give `index`)"));
  }
  auto a = s.active();
  if (!a) return std::unexpected(bad(id, "no such spot"));
  auto d = s.develop_of(*a);
  const std::size_t count = d ? d->spots.size() : 0;
  if (index >= count) return std::unexpected(bad(id, "no such spot"));
  return index;
}

namespace {
// only_active: the family acts on the active photo only; an `ids` that
// names anything else is refused rather than ignored.
Handler only_active(std::string_view id, Handler run) {
  // The wrapper keeps `id` as a view, so the text behind it must outlive the handler, as a string
  // literal does. Without `ids` the handler runs directly and checks for an active photo itself.
  return [id, run = std::move(run)](Session& s, const json::Value& params) -> R {
    if (const json::Value* given = params.find("ids")) {
      const auto a = s.active();
      const auto* list = given->if_array();
      // Exactly one number equal to the active photo's is accepted; an empty list or the same id
      // twice is refused. The size test must come before the first element is read.
      bool same = a && list && list->size() == 1 && (*list)[0].if_u64() && *(*list)[0].if_u64() == a->value;
      if (!same) return std::unexpected(bad(id, "mask commands act on the active photo only"));
    }
    return run(s, params);
  };
}
}  // namespace

// Collects the names from the registration functions themselves, once, on the first call. They are
// the same five that `add_mask_handlers` calls, so a new group has to be added in both places.
const std::vector<std::string_view>& family() {
  static const std::vector<std::string_view> ids = [] {
    std::vector<std::pair<std::string_view, Handler>> rows;
    add_create(rows);
    add_list(rows);
    add_ai(rows);
    add_spots(rows);
    add_redeye(rows);
    std::vector<std::string_view> out;
    for (const auto& row : rows) out.push_back(row.first);
    return out;
  }();
  return ids;
}

}  // namespace engine::cmd::masks

namespace engine::cmd::internal {

void add_mask_handlers(HandlerMap& map) {
  std::vector<std::pair<std::string_view, Handler>> rows;
  masks::add_create(rows);
  masks::add_list(rows);
  masks::add_ai(rows);
  masks::add_spots(rows);
  masks::add_redeye(rows);
  // If two rows share a name, the later one replaces the earlier.
  for (auto& [id, run] : rows) map.insert_or_assign(id, masks::only_active(id, std::move(run)));
}

}  // namespace engine::cmd::internal
