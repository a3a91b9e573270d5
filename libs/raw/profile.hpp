// DNG camera-profile tables held by the colour data of a raw: hue/saturation
// /value maps and look tables, the profile tone curve, and the gain table map.
// The tables' mathematics (lookup, application to a colour, blending of two
// illuminants' maps, the tone curve's interpolation) and the tables chosen
// for one white balance (ProfileTables) are in profile_tables.cpp; the JSON
// form of HsvTable is in raw/profile_json.hpp.
#pragma once

#include <array>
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
  // lookup interpolates (hue shift, saturation scale, value scale) at a hue
  // in degrees, a saturation and a value (trilinear; hue wraps around).
  std::array<float, 3> lookup(float hue, float sat, float val) const;
  // apply bends one colour through the table in HSV; colours whose maximum
  // is not a positive finite number come back unchanged.
  std::array<float, 3> apply(const std::array<float, 3>& rgb) const;
  // blend mixes two tables of equal divisions entry by entry (weight of the
  // first clamped to [0, 1]); none for different divisions.
  static std::optional<HsvTable> blend(const HsvTable& first, const HsvTable& second, double weight);
  bool operator==(const HsvTable&) const = default;
};

// ToneCurve: a DNG profile tone curve of (input, output) points.
struct ToneCurve {
  std::vector<std::pair<float, float>> points;

  // from_tag checks ProfileToneCurve values: an even count of 4 to 131,072
  // values within 0 to 1, inputs strictly increasing.
  static std::optional<ToneCurve> from_tag(std::span<const double> values);
  // eval is the monotone cubic through the points at x (clamped to the
  // curve's range), the result clamped to [0, 1].
  float eval(float x) const;
  bool operator==(const ToneCurve&) const = default;
};

struct ProfileLook {
  std::optional<HsvTable> hue_sat_maps[2];
  std::optional<HsvTable> look_table;
  std::optional<ToneCurve> tone_curve;
  std::optional<gaintable::GainTableMap> gain_table;

  // hue_sat_for is the hue/sat map for an illuminant-1 weight: both maps
  // blended (the first alone when their divisions differ), or the one present.
  std::optional<HsvTable> hue_sat_for(double weight) const;
  bool operator==(const ProfileLook&) const = default;
};

// ProfileTables: the tables for one white balance with the matrices between
// linear Rec.2020 and linear ProPhoto, the space the tables are defined in.
// Per pixel: x to_prophoto, hue_sat_map, the caller's scale factors,
// look_table, x from_prophoto.
struct ProfileTables {
  std::optional<HsvTable> hue_sat_map;
  std::optional<HsvTable> look_table;
  std::array<std::array<float, 3>, 3> to_prophoto{};
  std::array<std::array<float, 3>, 3> from_prophoto{};

  // make builds the tables for an illuminant-1 weight; none without tables.
  static std::optional<ProfileTables> make(const ProfileLook& look, double weight);
};

}  // namespace raw::profile
