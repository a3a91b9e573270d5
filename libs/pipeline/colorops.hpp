// pipeline::colorops: the photo-wide colour adjustments of the develop
// settings in a form applied one pixel at a time, in OkLab and its polar
// form OkLCh (lightness L, chroma C, hue h in radians): vibrance and
// saturation, the eight-band mixer, point colours, the black-and-white grey
// mix and the colour-grading wheels; and the camera calibration, which acts
// on scene-linear colour before the tone map.
//
// Bands are always in the order red, orange, yellow, green, aqua, blue,
// purple, magenta. A ColorOps record is built once per render and read by
// every row worker.
#pragma once

#include <array>
#include <optional>
#include <vector>

#include "color/matrix.hpp"
#include "develop/settings.hpp"

namespace pipeline::colorops {

using Rgb = std::array<float, 3>;

// PointK: one point-colour sample prepared for the pixels.
struct PointK {
  float lum = 0.0f;
  float chroma = 0.0f;
  float hue = 0.0f;
  float hue_shift = 0.0f;
  float sat_shift = 0.0f;
  float lum_shift = 0.0f;
  float variance = 0.0f;
  float hue_width = 0.0f;
  float chroma_width = 0.0f;
  float lum_width = 0.0f;

  static PointK make(const develop::settings::PointColor& p);
  // weight: how much the sample selects a colour (L, C, h), 0 … 1.
  float weight(float L, float C, float h) const;
  // apply moves (L, C, h) by the sample's shifts and variance.
  void apply(float& L, float& C, float& h) const;
};

// WheelK: one grading wheel's offsets in OkLab.
struct WheelK {
  float a = 0.0f;
  float b = 0.0f;
  float L = 0.0f;
};

struct Grading {
  std::array<WheelK, 4> wheels{};  // shadows, midtones, highlights, global
  float blending = 0.0f;
  float balance = 0.0f;
};

struct ColorOps {
  std::vector<PointK> points;
  std::array<float, 8> mix_hue{};
  std::array<float, 8> mix_sat{};
  std::array<float, 8> mix_lum{};
  bool mixer = false;
  std::optional<std::array<float, 8>> bw_mix;
  std::optional<Grading> grading;
  float vibrance = 0.0f;
  float saturation = 0.0f;
  float skin_hue = 0.0f;

  static ColorOps make(const develop::settings::DevelopSettings& settings);
  // identity: nothing to do for a pixel without local colour terms.
  bool identity() const;
  // apply: the colour operations on a display-linear Rec.2020 pixel with the
  // pixel's local saturation (an extra chroma gain) and local hue (radians).
  Rgb apply(const Rgb& rgb, float local_sat, float local_hue) const;
  // grade applies the wheels to an OkLab colour and returns linear Rec.2020.
  Rgb grade(float L, float a, float b) const;
};

// bw_mode: the treatment is black and white, or the profile is "zv.mono" or
// one of "zv.bw.*".
bool bw_mode(const develop::settings::DevelopSettings& settings);

// band_hues: the OkLCh hues of the eight band centres (built once).
const std::array<float, 8>& band_hues();
// band_weights: the raised-cosine split of a hue between the two
// neighbouring bands (eight zeros for NaN).
std::array<float, 8> band_weights(float h);
// oklch_hue_of_srgb_hue: the OkLCh hue (radians) of the fully saturated sRGB
// colour of an HSV hue in degrees.
float oklch_hue_of_srgb_hue(double degrees);

// calibration_matrix: the scene-linear matrix of the calibration primaries
// (white stays white), none when all six values are 0 or it is singular.
std::optional<color::Mat3F> calibration_matrix(const develop::settings::Calibration& c);
// calibrate: the matrix (clamped at 0) and the shadows tint on a
// scene-linear colour.
Rgb calibrate(const std::optional<color::Mat3F>& m, float shadow_tint, const Rgb& c);

// OkLab of linear Rec.2020 and back, with the shared matrices.
Rgb to_oklab(const Rgb& rgb);
Rgb from_oklab(float L, float a, float b);

// wrap brings an angle into [−π, π).
float wrap(float x);

}  // namespace pipeline::colorops
