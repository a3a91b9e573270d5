// A camera's white-balance presets by colour temperature: five multiplier
// triples for rising temperatures. They turn the camera's as-shot
// multipliers into a temperature and tint, and so into an absolute white
// point, for raws without usable colour matrices. Filled by the vendor
// decoders that know them (Sony).
#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "color/matrix.hpp"

namespace raw {
struct ColorData;
}  // namespace raw

namespace raw::kelvin_presets {

// Preset: a temperature and its multipliers divided by green.
struct Preset {
  float kelvin = 0.0f;
  std::array<float, 3> multipliers{};
  bool operator==(const Preset&) const = default;
};

struct KelvinPresets {
  std::array<Preset, 5> presets{};

  // create accepts five (kelvin, multipliers) pairs whose twenty numbers are
  // finite and above 0, whose temperatures rise strictly, whose
  // ln(red / green) rises and ln(blue / green) falls strictly; none otherwise.
  static std::optional<KelvinPresets> create(const std::array<std::pair<float, std::array<float, 3>>, 5>& pairs);

  // temp_tint projects camera multipliers onto the preset line: (kelvin,
  // tint), the temperature within 2000..50000 K and the tint within
  // -150..150; none when a multiplier is not a finite number above 0.
  std::optional<std::pair<double, double>> temp_tint(const std::array<float, 3>& multipliers) const;

  bool operator==(const KelvinPresets&) const = default;
};

// as_shot_white: the white of the camera's as-shot multipliers through the
// colour data's presets; none without presets, multipliers or a result.
std::optional<::color::Xy> as_shot_white(const ColorData& color,
                                         const std::optional<std::array<float, 3>>& multipliers);

// covers tells whether the presets of a camera are trusted.
bool covers(std::optional<std::string_view> make, std::string_view model);
// covers_camera takes make and model in one text.
bool covers_camera(std::string_view camera);

}  // namespace raw::kelvin_presets
