// Partial settings and presets: the JSON merge every application of partial
// settings goes through, scaling a patch by an amount, applying it with
// clamping, cutting settings groups out of a record, and presets.
//
// Every application goes: settings written to a JSON value, the patch
// scaled by the amount, merged with deep_merge, read back, then every
// control clamped through develop::controls::set.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "develop/groups.hpp"
#include "develop/settings.hpp"
#include "json/error.hpp"
#include "json/value.hpp"

namespace develop::presets {

// deep_merge merges `patch` into `target`: objects key by key (recursively
// where both sides hold objects), everything else replaced by a copy of the
// patch's value. Nothing is removed.
void deep_merge(json::Value& target, const json::Value& patch);

// scale_patch moves `base` towards `target` by `amount`: numbers (when one
// of them is a float) become base + amount × (target − base), objects take
// the target's keys scaled against the base's values, and everything else
// switches to the target at amount ≥ 0.5.
json::Value scale_patch(const json::Value& base, const json::Value& target, double amount);

// Applied: the outcome of applying partial settings. When the merged JSON
// did not read back as settings, `error` holds why and `settings` are the
// given settings with only the clamping pass applied; callers report it.
struct Applied {
  settings::DevelopSettings settings;
  std::optional<json::Error> error;
};

// apply_partial applies `patch` at `amount` (1 = unchanged, 0.5 half-way)
// and then clamps every control of the main table. A key that the written
// settings leave out (a default HDR group, a legacy white-balance scale) is
// scaled against its default value.
[[nodiscard]] Applied apply_partial(const settings::DevelopSettings& settings, const json::Value& patch, double amount);
// apply_partial_with_tree: apply_partial at amount 1 for settings whose
// JSON tree (settings.to_json()) the caller holds already, as when many
// photos start from equal settings.
[[nodiscard]] Applied apply_partial_with_tree(const settings::DevelopSettings& settings, const json::Value& tree,
                                              const json::Value& patch);

// extract_groups: the partial settings of `groups`, cut from `settings`.
json::Value extract_groups(const settings::DevelopSettings& settings, std::span<const SettingsGroup> groups);

struct Preset {
  std::string id;
  std::string name;
  std::string group;
  // The partial settings the preset applies.
  json::Value settings;
  bool favorite = false;
  bool builtin = false;

  // from_settings: a preset carrying `groups` of `settings`.
  static Preset from_settings(std::string id, std::string name, std::string group,
                              const settings::DevelopSettings& settings, std::span<const SettingsGroup> groups);

  // apply: the preset at `amount`; masks it carries are appended (with new
  // ids and their amount scaled) unless an equal mask is already there.
  [[nodiscard]] Applied apply(const settings::DevelopSettings& settings, double amount) const;

  friend bool operator==(const Preset&, const Preset&) = default;
};

}  // namespace develop::presets
