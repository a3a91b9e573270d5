/*
 * Saves chosen groups of settings as partial JSON and applies such patches to other settings at a
 * variable strength. A patch is first blended with the current values when the amount is not 1,
 * then merged, and settle clamps the controls and carries any merge error. Preset::apply uses the
 * same path but handles a non-empty mask list itself, adding masks to those already there.
 */
#include "develop/presets.hpp"

#include <cmath>
#include <expected>

#include "develop/controls.hpp"
#include "develop/internal/control_fields.hpp"
#include "develop/internal/merge.hpp"
#include "develop/settings_json.hpp"

namespace develop::presets {

using settings::DevelopSettings;

// Objects merge key by key; anything else, arrays and null included, replaces the target whole.
// Merging {"a":{"y":3}} into {"a":{"x":1,"y":2}} gives {"a":{"x":1,"y":3}}.
void deep_merge(json::Value& target, const json::Value& patch) {
  json::Object* t = target.if_object();
  const json::Object* p = patch.if_object();
  if (!t || !p) {
    target = patch;
    return;
  }
  for (const json::Member& m : *p) {
    json::Value* existing = t->find(m.key);
    if (existing && existing->is_object() && m.value.is_object())
      deep_merge(*existing, m.value);
    else
      t->insert_or_assign(m.key, m.value);
  }
}

namespace {

bool is_float(const json::Value& v) { return v.if_f64() != nullptr; }

// Integers beyond 2^53 may lose precision here, and a value that is not a number gives 0.
double as_double(const json::Value& v) {
  if (const double* f = v.if_f64()) return *f;
  if (const std::uint64_t* u = v.if_u64()) return static_cast<double>(*u);
  if (const std::int64_t* i = v.if_i64()) return static_cast<double>(*i);
  return 0.0;
}

// Stands in for a key that the base lacks in scale_patch.
const json::Value kNull;

// fill_missing adds, at every object level, the keys of `defaults` that
// `base` lacks (the writer leaves some keys out while they hold defaults).
void fill_missing(json::Value& base, const json::Value& defaults) {
  json::Object* b = base.if_object();
  const json::Object* d = defaults.if_object();
  if (!b || !d) return;
  for (const json::Member& m : *d) {
    json::Value* have = b->find(m.key);
    if (!have)
      b->insert_or_assign(m.key, m.value);
    else
      fill_missing(*have, m.value);
  }
}

// The settings JSON with every key a default record writes or leaves out,
// except "process" (whose absence means 1, not the default 2).
const json::Value& full_defaults() {
  // Built on the first call and shared afterwards, so callers get a reference that stays valid.
  static const json::Value kDefaults = [] {
    DevelopSettings d;
    json::Value v = d.to_json();
    v["hdr"] = settings::hdr_to_value(d.hdr);
    v["wb"]["scale"] = "legacy";
    v["profile"]["camera_local_tone"] = false;
    v.as_object().erase("process");
    return v;
  }();
  return kDefaults;
}

// Covers the fixed rows only; values inside the point colour and red-eye lists are not visited.
void clamp_controls(DevelopSettings& s) {
  for (std::size_t row = 0; row < controls::CONTROLS.size(); ++row) {
    double& field = controls::internal::fixed_field(s, row);
    field = controls::internal::clamp_or_default(controls::CONTROLS[row], field);
  }
}

// settle: the merged settings with their controls clamped, or the old ones and
// the error when the merge failed.
Applied settle(const DevelopSettings& s, std::expected<DevelopSettings, json::Error> merged) {
  // Starting from a copy of s means a failed merge still returns usable settings. They are clamped
  // too, so they can differ from s where it held values out of range.
  Applied out{s, std::nullopt};
  if (merged)
    out.settings = std::move(*merged);
  else
    out.error = std::move(merged.error());
  clamp_controls(out.settings);
  return out;
}

}  // namespace

// The result holds only the keys of target, so scaling never widens a patch. With at least one
// floating-point side, numbers blend linearly: 10.0 towards 30.0 gives 20.0 at 0.5 and 50.0 at 2.
// Two integers do not blend.
json::Value scale_patch(const json::Value& base, const json::Value& target, double amount) {
  if (base.is_number() && target.is_number() && (is_float(base) || is_float(target))) {
    double b = as_double(base);
    double t = as_double(target);
    // A non-finite result becomes null through Value's own rule.
    return json::Value(b + amount * (t - b));
  }
  const json::Object* bo = base.if_object();
  const json::Object* to = target.if_object();
  if (bo && to) {
    json::Object out;
    for (const json::Member& m : *to) {
      const json::Value* bv = bo->find(m.key);
      out.insert_or_assign(m.key, scale_patch(bv ? *bv : kNull, m.value, amount));
    }
    return json::Value(std::move(out));
  }
  // Everything that cannot blend switches at one half. Below that, a key absent from base yields
  // null, and a NaN amount also selects base.
  return amount >= 0.5 ? target : base;
}

// The tree must be the JSON of s itself, since the merge starts from it while s serves only as the
// fallback on failure.
Applied apply_partial_with_tree(const DevelopSettings& s, const json::Value& tree, const json::Value& patch) {
  return settle(s, develop::internal::merged_tree(tree, patch));
}

Applied apply_partial(const DevelopSettings& s, const json::Value& patch, double amount) {
  json::Value scaled;
  const json::Value* to_merge = &patch;
  // An amount within 1e-9 of 1 merges the patch untouched, without rounding from the blend. The
  // negated test sends a NaN amount through scaling instead of treating it as full strength.
  if (!(std::abs(amount - 1.0) < 1e-9)) {
    json::Value base = s.to_json();
    fill_missing(base, full_defaults());
    scaled = scale_patch(base, patch, amount);
    to_merge = &scaled;
  }
  return settle(s, s.merged(*to_merge));
}

// A key that to_json left out is skipped, so the extract may hold fewer keys than the groups name.
json::Value extract_groups(const DevelopSettings& s, std::span<const SettingsGroup> groups) {
  json::Value all = s.to_json();
  json::Object out;
  for (SettingsGroup g : groups)
    for (std::string_view key : group_keys(g))
      if (const json::Value* v = all.find(key)) out.insert_or_assign(std::string(key), *v);
  return json::Value(std::move(out));
}

Preset Preset::from_settings(std::string id, std::string name, std::string group, const DevelopSettings& s,
                             std::span<const SettingsGroup> groups) {
  return Preset{std::move(id), std::move(name), std::move(group), extract_groups(s, groups), false, false};
}

Applied Preset::apply(const DevelopSettings& s, double amount) const {
  const json::Value* masks = settings.find("masks");
  const json::Array* list = masks ? masks->if_array() : nullptr;
  // With no masks to add, the whole patch takes the ordinary path.
  if (!list || list->empty()) return apply_partial(s, settings, amount);

  json::Value patch = settings;
  patch.as_object().erase("masks");
  Applied out = apply_partial(s, patch, amount);
  std::vector<settings::Mask>& have = out.settings.masks;
  // New ids continue from the highest one in use: with 2 and 5 present, the next mask gets 6.
  std::uint32_t next = 0;
  for (const settings::Mask& m : have) next = std::max(next, m.id);
  for (const json::Value& element : *list) {
    auto mask = settings::mask_from_value(element);
    // A mask that cannot be read is skipped without setting an error.
    if (!mask) continue;
    // Name and components decide whether a mask is already there; its adjustments do not count.
    // The list grows during the loop, so repeats within the preset are caught as well.
    bool known = std::any_of(have.begin(), have.end(), [&](const settings::Mask& m) {
      return m.name == mask->name && m.components == mask->components;
    });
    if (known) continue;
    // Ids saturate instead of wrapping to 0.
    if (next < 0xFFFFFFFFu) ++next;
    mask->id = next;
    double scaled = mask->adjust.amount * amount;
    // The strength is kept within 0 to 200: 80 at amount 1.5 gives 120, and 100 at amount 3 gives
    // 200. Positive infinity gives 200, while NaN and negative infinity give 0.
    mask->adjust.amount = std::isfinite(scaled) ? std::min(std::max(scaled, 0.0), 200.0) : (scaled > 0 ? 200.0 : 0.0);
    have.push_back(std::move(*mask));
  }
  return out;
}

}  // namespace develop::presets
