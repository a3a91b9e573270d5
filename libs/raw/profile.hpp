// DNG camera-profile tables held by the colour data of a raw: hue/saturation
// /value maps and look tables, the profile tone curve, and the gain table map.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "raw/gaintable.hpp"

namespace raw::profile {

// HsvTable: a DNG hue/saturation/value table; three floats per entry (hue
// shift, saturation scale, value scale) in DNG table order.
struct HsvTable {
  std::uint32_t hue_divisions = 0;
  std::uint32_t sat_divisions = 0;
  std::uint32_t val_divisions = 0;
  std::vector<float> data;
  bool srgb_value = false;

  // from_tags checks the dimensions and data of a map or look table.
  static std::optional<HsvTable> from_tags(std::span<const std::uint64_t> dims, std::span<const double> data,
                                           std::uint64_t encoding);
  bool operator==(const HsvTable&) const = default;
};

// ToneCurve: a DNG profile tone curve of (input, output) points.
struct ToneCurve {
  std::vector<std::pair<float, float>> points;

  // from_tag checks ProfileToneCurve values: an even count of 4 to 131,072
  // values within 0 to 1, inputs strictly increasing.
  static std::optional<ToneCurve> from_tag(std::span<const double> values);
  bool operator==(const ToneCurve&) const = default;
};

struct ProfileLook {
  std::optional<HsvTable> hue_sat_maps[2];
  std::optional<HsvTable> look_table;
  std::optional<ToneCurve> tone_curve;
  std::optional<gaintable::GainTableMap> gain_table;
  bool operator==(const ProfileLook&) const = default;
};

}  // namespace raw::profile
