// The commands on existing masks: their own fields, their adjustments, the
// selected mask, the list's order and single components.

#include <algorithm>
#include <cmath>
#include <limits>

#include "develop/presets.hpp"
#include "develop/settings_json.hpp"
#include "engine/cmd/masks/masks.hpp"
#include "engine/session/session.hpp"
#include "json/json.hpp"

namespace engine::cmd::masks {
namespace list_impl {

using ::develop::settings::LocalAdjustments;
using ::develop::settings::MaskOp;

// One field edit of a mask named by the `mask_id` rule.
R field_edit(Session& s, const json::Value& p, std::string_view id, std::string_view label, const MaskChange& change) {
  // The callers pass lambdas that refer to their own local variables, so `change` must not be kept
  // for use after this call returns.
  auto mask = mask_id(p, s.selected_mask, id);
  if (!mask) return std::unexpected(std::move(mask.error()));
  return masks_edit(s, id, *mask, label, change);
}

// The name is stored exactly as given, empty or with outer spaces, whereas renaming a component
// trims it and takes a blank name as none.
R rename(Session& s, const json::Value& p) {
  constexpr std::string_view kId = "mask.rename";
  const json::Value* n = p.find("name");
  if (!n || !n->is_string()) return std::unexpected(bad(kId, "missing name"));
  const std::string name = n->as_string();
  return field_edit(s, p, kId, "Rename Mask", [&](Mask& m) -> std::expected<void, EngineError> {
    m.name = name;
    return {};
  });
}

R invert(Session& s, const json::Value& p) {
  // This is a toggle: sending the same command twice brings the mask back to where it was.
  return field_edit(s, p, "mask.invert", "Invert Mask", [](Mask& m) -> std::expected<void, EngineError> {
    m.invert = !m.invert;
    return {};
  });
}

R visible(Session& s, const json::Value& p) {
  const json::Value* v = p.find("visible");
  // Only a real boolean sets the state. With anything else, or nothing, the mask is toggled: a
  // visible mask stays visible for `visible: true` and is hidden when the key is missing.
  const std::optional<bool> to = v && v->if_bool() ? std::optional(*v->if_bool()) : std::nullopt;
  return field_edit(s, p, "mask.visible", "Toggle Mask", [&](Mask& m) -> std::expected<void, EngineError> {
    m.visible = to.value_or(!m.visible);
    return {};
  });
}

R refine(Session& s, const json::Value& p) {
  double value = number_param(p, "value").value_or(0.0);
  // The finite test has to come first, because std::clamp returns NaN unchanged. 140 becomes 100
  // and -5 becomes 0; infinity becomes 0 as well, not 100.
  value = std::isfinite(value) ? std::clamp(value, 0.0, 100.0) : 0.0;
  return field_edit(s, p, "mask.refine", "Refine Edges", [&](Mask& m) -> std::expected<void, EngineError> {
    m.refine = value;
    return {};
  });
}

// A value that is not finite becomes 0, which lies inside every range used by clamp_all, so the
// result is within bounds for any input.
double clamped(double v, double lo, double hi) { return std::isfinite(v) ? std::clamp(v, lo, hi) : 0.0; }

// Limits the fields in place, those with the common range of -100 to 100 through a list of
// pointers. A field that is not named in this function passes unchecked, so a new adjustment has
// to be added here with its range.
void clamp_all(LocalAdjustments& a) {
  for (double* v : {&a.temp, &a.tint, &a.contrast, &a.highlights, &a.shadows, &a.whites, &a.blacks, &a.texture,
                    &a.clarity, &a.dehaze, &a.hue, &a.saturation, &a.sharpness, &a.noise, &a.moire, &a.defringe})
    *v = clamped(*v, -100.0, 100.0);
  a.exposure = clamped(a.exposure, -4.0, 4.0);
  a.color_hue = clamped(a.color_hue, 0.0, 360.0);
  a.color_sat = clamped(a.color_sat, 0.0, 100.0);
  a.amount = clamped(a.amount, 0.0, 200.0);
}

// Changes only the adjustments that are given. They are merged into the JSON of the present ones,
// and the result is read back and limited: with contrast 10 stored, a call that gives exposure 9
// keeps the contrast and stores exposure 4.
R adjust(Session& s, const json::Value& p) {
  constexpr std::string_view kId = "mask.adjust";
  const json::Value* values = p.find("values");
  if (!values) return std::unexpected(bad(kId, "missing values"));
  return field_edit(s, p, kId, "Mask Adjustment", [&](Mask& m) -> std::expected<void, EngineError> {
    json::Value merged = json::to_value(m.adjust);
    ::develop::presets::deep_merge(merged, *values);
    // Reading back catches values of a wrong type. The error leaves before `m.adjust` is assigned,
    // so one bad value rejects the whole call and not just its own field.
    auto read = json::from_value<LocalAdjustments>(merged);
    if (!read) return std::unexpected(bad(kId, read.error().reason()));
    clamp_all(*read);
    m.adjust = *read;
    return {};
  });
}

// Changes the session only: no settings are committed, and the id is not compared with the photo's
// masks. A missing id clears the selection.
R select(Session& s, const json::Value& p) {
  // An id beyond 32 bits clears the selection too. Without this bound the cast would wrap, and
  // 4294967296 would select mask 0.
  if (auto i = index_param(p, "id"); i && *i <= std::numeric_limits<std::uint32_t>::max())
    s.selected_mask = static_cast<std::uint32_t>(*i);
  else
    s.selected_mask.reset();
  return json::Value();
}

// Expects the settings as they are after a deletion. The empty case is handled apart because
// back() on an empty list is undefined.
void select_last(Session& s, const DevelopSettings& d) {
  if (d.masks.empty()) s.selected_mask.reset();
  else s.selected_mask = d.masks.back().id;
}

// Deletes one mask and then selects the last of those left, even when the deleted mask was not the
// selected one.
R remove(Session& s, const json::Value& p) {
  constexpr std::string_view kId = "mask.delete";
  auto mask = mask_id(p, s.selected_mask, kId);
  if (!mask) return std::unexpected(std::move(mask.error()));
  auto a = s.active();
  if (!a) return std::unexpected(bad(kId, "no active photo"));
  DevelopSettings copy = current(s, *a);
  auto it = std::find_if(copy.masks.begin(), copy.masks.end(), [&](const Mask& m) { return m.id == *mask; });
  if (it == copy.masks.end()) return std::unexpected(bad(kId, "no mask " + std::to_string(*mask)));
  copy.masks.erase(it);
  // The copy is moved into the commit, so the state after the deletion is kept aside for
  // select_last. That runs only on success; a failed commit leaves the selection alone.
  const DevelopSettings kept = copy;
  if (auto r = commit(s, *a, std::move(copy), "Delete Mask"); !r) return std::unexpected(std::move(r.error()));
  select_last(s, kept);
  return active_json(s);
}

// Commits even when the list was already empty, and clears the selection only once the commit has
// succeeded.
R remove_all(Session& s, const json::Value&) {
  constexpr std::string_view kId = "mask.deleteAll";
  auto a = s.active();
  if (!a) return std::unexpected(bad(kId, "no active photo"));
  DevelopSettings copy = current(s, *a);
  copy.masks.clear();
  if (auto r = commit(s, *a, std::move(copy), "Delete All Masks"); !r) return std::unexpected(std::move(r.error()));
  s.selected_mask.reset();
  return active_json(s);
}

R duplicate(Session& s, const json::Value& p) {
  constexpr std::string_view kId = "mask.duplicate";
  auto mask = mask_id(p, s.selected_mask, kId);
  if (!mask) return std::unexpected(std::move(mask.error()));
  const bool flip = flag(p, "invert", false);
  auto a = s.active();
  if (!a) return std::unexpected(bad(kId, "no active photo"));
  DevelopSettings copy = current(s, *a);
  auto fresh = new_mask_id(copy, kId);
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  auto it = std::find_if(copy.masks.begin(), copy.masks.end(), [&](const Mask& m) { return m.id == *mask; });
  if (it == copy.masks.end()) return std::unexpected(bad(kId, "no mask " + std::to_string(*mask)));
  // The twin is a full copy, components included, and is taken before the insert, which may move
  // the elements and make `it` invalid.
  Mask twin = *it;
  twin.id = *fresh;
  twin.name = it->name + " copy";
  if (flip) twin.invert = !twin.invert;
  // The twin goes directly after its original: masks 1, 2 with 1 duplicated under the fresh id 3
  // become 1, 3, 2.
  copy.masks.insert(it + 1, std::move(twin));
  if (auto r = commit(s, *a, std::move(copy), flip ? "Duplicate and Invert Mask" : "Duplicate Mask"); !r)
    return std::unexpected(std::move(r.error()));
  s.selected_mask = *fresh;
  return active_json(s);
}

std::string trimmed(std::string_view t) {
  const auto* ws = " \t\n\r\f\v";
  const auto b = t.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  // The second search cannot fail, since the first one found a character. For two spaces, "ab" and
  // a space the bounds are 2 and 3, which gives a length of 2.
  return std::string(t.substr(b, t.find_last_not_of(ws) - b + 1));
}

// Applies one of five actions to a single component. The action name is checked before the
// settings are copied, and whichever branch runs, the result is stored by one commit under that
// action's label.
R component(Session& s, const json::Value& p) {
  constexpr std::string_view kId = "mask.component";
  auto mask = mask_id(p, s.selected_mask, kId);
  if (!mask) return std::unexpected(std::move(mask.error()));
  auto index = index_param(p, "component");
  if (!index) return std::unexpected(bad(kId, "missing component"));
  const json::Value* action_v = p.find("action");
  if (!action_v || !action_v->is_string()) return std::unexpected(bad(kId, "missing action"));
  const std::string action = action_v->as_string();
  std::optional<MaskOp> op;
  // An `op` that is present is read whatever the action is, so an unreadable one fails even a
  // rename. That it is missing matters only to the "op" action.
  if (const json::Value* o = p.find("op")) {
    auto read = json::from_value<MaskOp>(*o);
    if (!read) return std::unexpected(bad(kId, read.error().reason()));
    op = *read;
  }
  // The table holds both the accepted names and the labels for the commit. A new action needs an
  // entry here and a branch of its own below, because the last else treats whatever is left as
  // "op".
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kActions = {{
      {"invert", "Invert Component"},
      {"duplicate", "Duplicate Component"},
      {"delete", "Delete Component"},
      {"rename", "Rename Component"},
      {"op", "Change Component Mode"},
  }};
  std::string_view label;
  for (const auto& [name, l] : kActions)
    if (name == action) label = l;
  if (label.empty())
    return std::unexpected(
        bad(kId, "unknown action " + json::to_text(json::Value(action)) + " (invert|duplicate|delete|rename|op)"));
  const std::optional<std::string> name = str_param(p, "name");
  auto a = s.active();
  if (!a) return std::unexpected(bad(kId, "no active photo"));
  DevelopSettings copy = current(s, *a);
  Mask* m = find_mask(copy, *mask);
  if (!m) return std::unexpected(bad(kId, "no mask " + std::to_string(*mask)));
  if (*index >= m->components.size()) return std::unexpected(bad(kId, "no such component"));
  auto& c = m->components[*index];
  // `c` and `at` refer into the component list and are valid only until it changes, so no branch
  // uses them after its insert or erase.
  const auto at = m->components.begin() + static_cast<std::ptrdiff_t>(*index);
  if (action == "invert") {
    c.invert = !c.invert;
  } else if (action == "duplicate") {
    auto twin = c;
    // The copy is placed directly after the original, and later components move up by one index.
    m->components.insert(at + 1, std::move(twin));
  } else if (action == "delete") {
    m->components.erase(at);
  } else if (action == "rename") {
    // A missing or blank name removes the component's name; otherwise outer white space is cut
    // off, so " Sky " is stored as "Sky".
    const std::string t = name ? trimmed(*name) : std::string();
    if (t.empty()) c.name.reset();
    else c.name = t;
  } else {
    if (!op) return std::unexpected(bad(kId, "missing op"));
    c.op = *op;
  }
  // A mask that lost its last component goes with it, in the same step.
  const bool emptied = m->components.empty();
  // `m` points into this list and must not be used from here on; the mask is found by its id
  // instead.
  if (emptied) std::erase_if(copy.masks, [&](const Mask& x) { return x.id == *mask; });
  const DevelopSettings kept = emptied ? copy : DevelopSettings{};
  // The selection is put back after the commit, so editing a component does not move it, whatever
  // the commit did. Only a mask that vanished with its last component passes the selection on to
  // the last mask.
  const auto remembered = s.selected_mask;
  if (auto r = commit(s, *a, std::move(copy), label); !r) return std::unexpected(std::move(r.error()));
  s.selected_mask = remembered;
  if (emptied) select_last(s, kept);
  return active_json(s);
}

R move(Session& s, const json::Value& p) {
  constexpr std::string_view kId = "mask.move";
  auto mask = mask_id(p, s.selected_mask, kId);
  if (!mask) return std::unexpected(std::move(mask.error()));
  auto a = s.active();
  // Without an active photo the list is empty and the search below ends in the "no mask" error.
  // Past that check `a` is therefore known to hold a photo.
  std::vector<Mask> list = a ? current(s, *a).masks : std::vector<Mask>{};
  auto it = std::find_if(list.begin(), list.end(), [&](const Mask& m) { return m.id == *mask; });
  if (it == list.end()) return std::unexpected(bad(kId, "no mask " + std::to_string(*mask)));
  const auto from = static_cast<std::int64_t>(it - list.begin());
  // Takes signed and unsigned JSON integers. An unsigned value too large for the signed type is
  // capped at its maximum and not wrapped to a negative one; any other kind of value counts as not
  // given.
  auto integer = [&](std::string_view key) -> std::optional<std::int64_t> {
    const json::Value* v = p.find(key);
    if (!v) return std::nullopt;
    if (const auto* i = v->if_i64()) return *i;
    if (const auto* u = v->if_u64())
      return *u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                 ? std::numeric_limits<std::int64_t>::max()
                 : static_cast<std::int64_t>(*u);
    return std::nullopt;
  };
  std::int64_t target = 0;
  // `to` goes before `delta`. If `to` is present but is no integer, `delta` is tried next.
  if (auto to = integer("to")) {
    target = *to;
  } else if (auto delta = integer("delta")) {
    std::int64_t sum = 0;
    // A huge `delta` would overflow the sum, so it is set to the limit in the direction of the
    // move, and the clamp below turns that into the end of the list.
    if (__builtin_add_overflow(from, *delta, &sum))
      sum = *delta > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    target = sum;
  } else {
    return std::unexpected(bad(kId, "give `to` (index) or `delta`"));
  }
  // The mask was found, so the list has at least one entry and the upper bound is not below 0.
  // With three masks, `to` 9 gives 2, and `delta` -5 from index 1 gives 0.
  target = std::clamp<std::int64_t>(target, 0, static_cast<std::int64_t>(list.size()) - 1);
  // A move to the same place answers without a commit, so it adds no edit.
  if (target == from) return active_json(s);
  DevelopSettings copy = current(s, *a);
  auto at = std::find_if(copy.masks.begin(), copy.masks.end(), [&](const Mask& m) { return m.id == *mask; });
  if (at == copy.masks.end()) return std::unexpected(bad(kId, "no mask " + std::to_string(*mask)));
  Mask moved = std::move(*at);
  copy.masks.erase(at);
  // The target is the index after the move, and the mask is taken out first, so no correction is
  // needed: in A, B, C, D moving A to 2 leaves B, C, D and then gives B, C, A, D. The highest
  // target equals the shortened list's size, which inserts at its end.
  copy.masks.insert(copy.masks.begin() + target, std::move(moved));
  if (auto r = commit(s, *a, std::move(copy), "Reorder Masks"); !r) return std::unexpected(std::move(r.error()));
  return active_json(s);
}

}  // namespace list_impl

// Makes the list commands known by name; the handlers themselves stay within list_impl.
void add_list(std::vector<std::pair<std::string_view, Handler>>& out) {
  out.emplace_back("mask.refine", &list_impl::refine);
  out.emplace_back("mask.adjust", &list_impl::adjust);
  out.emplace_back("mask.select", &list_impl::select);
  out.emplace_back("mask.delete", &list_impl::remove);
  out.emplace_back("mask.deleteAll", &list_impl::remove_all);
  out.emplace_back("mask.rename", &list_impl::rename);
  out.emplace_back("mask.invert", &list_impl::invert);
  out.emplace_back("mask.visible", &list_impl::visible);
  out.emplace_back("mask.duplicate", &list_impl::duplicate);
  out.emplace_back("mask.component", &list_impl::component);
  out.emplace_back("mask.move", &list_impl::move);
}

}  // namespace engine::cmd::masks
