// Settings groups: the units in which a user chooses what to copy, paste,
// sync or save in a preset, and the top-level settings keys each carries.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace develop::presets {

enum class SettingsGroup : std::uint8_t {
  Profile,
  Treatment,
  WhiteBalance,
  Light,
  ToneCurve,
  Color,
  ColorMixer,
  ColorGrading,
  Effects,
  Vignette,
  Grain,
  Detail,
  Optics,
  Geometry,
  Crop,
  Masks,
  Spots,
  RedEye,
  LensBlur,
  Calibration,
};

inline constexpr std::size_t kSettingsGroupCount = 20;

inline constexpr std::array<std::string_view, kSettingsGroupCount> kSettingsGroupNames = {
    "profile", "treatment", "whiteBalance", "light",   "toneCurve", "color",    "colorMixer",
    "colorGrading", "effects", "vignette", "grain",    "detail",    "optics",   "geometry",
    "crop",    "masks",     "spots",        "redEye",  "lensBlur",  "calibration"};

// group_name is the JSON name ("whiteBalance" ...).
std::string_view group_name(SettingsGroup g);
// group_from_name matches a JSON name exactly.
std::optional<SettingsGroup> group_from_name(std::string_view name);
// group_label is the English label shown in lists ("White Balance" ...).
std::string_view group_label(SettingsGroup g);
// group_keys are the top-level settings keys the group carries, in order.
std::span<const std::string_view> group_keys(SettingsGroup g);
// default_copy: all groups except crop, masks, spots and redEye, in order.
std::vector<SettingsGroup> default_copy();

}  // namespace develop::presets
