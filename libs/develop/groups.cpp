/*
 * Answers questions about settings groups from constant tables. The enum value of a group is its
 * index both in kGroups and in kSettingsGroupNames, so the enum and the two tables must keep the
 * same order; a new group needs an entry in each and a higher kSettingsGroupCount.
 */
#include "develop/groups.hpp"

namespace develop::presets {

namespace {

// Unused slots of keys stay empty, so readers must stop at key_count.
struct GroupInfo {
  std::string_view label;
  std::array<std::string_view, 3> keys;
  std::size_t key_count;
  bool copied_by_default;
};

constexpr std::array<GroupInfo, kSettingsGroupCount> kGroups = {{
    {"Profile", {"profile"}, 1, true},
    {"Treatment", {"treatment"}, 1, true},
    {"White Balance", {"wb"}, 1, true},
    {"Light", {"light", "hdr"}, 2, true},
    {"Tone Curve", {"curve"}, 1, true},
    {"Color", {"color"}, 1, true},
    {"Color Mixer", {"mixer", "bw_mix", "point_colors"}, 3, true},
    {"Color Grading", {"grading"}, 1, true},
    {"Effects", {"effects"}, 1, true},
    {"Vignette", {"vignette"}, 1, true},
    {"Grain", {"grain"}, 1, true},
    {"Detail", {"detail", "enhance"}, 2, true},
    {"Optics", {"optics"}, 1, true},
    {"Geometry", {"geometry"}, 1, true},
    {"Crop", {"crop", "orientation"}, 2, false},
    {"Masking", {"masks"}, 1, false},
    {"Remove", {"spots"}, 1, false},
    {"Red Eye", {"red_eye"}, 1, false},
    {"Lens Blur", {"lens_blur"}, 1, true},
    {"Calibration", {"calibration"}, 1, true},
}};

}  // namespace

std::string_view group_name(SettingsGroup g) { return kSettingsGroupNames[static_cast<std::size_t>(g)]; }

// A linear search that accepts the JSON name only; a label such as "White Balance" gives nullopt.
std::optional<SettingsGroup> group_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kSettingsGroupNames.size(); ++i)
    if (kSettingsGroupNames[i] == name) return static_cast<SettingsGroup>(i);
  return std::nullopt;
}

std::string_view group_label(SettingsGroup g) { return kGroups[static_cast<std::size_t>(g)].label; }

// The span points into the constant table, so it stays valid for the whole run.
std::span<const std::string_view> group_keys(SettingsGroup g) {
  const GroupInfo& info = kGroups[static_cast<std::size_t>(g)];
  return {info.keys.data(), info.key_count};
}

// Four of the twenty rows are flagged false, which leaves sixteen groups.
std::vector<SettingsGroup> default_copy() {
  std::vector<SettingsGroup> out;
  for (std::size_t i = 0; i < kGroups.size(); ++i)
    if (kGroups[i].copied_by_default) out.push_back(static_cast<SettingsGroup>(i));
  return out;
}

}  // namespace develop::presets
