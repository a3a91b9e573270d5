// pipeline::tone: the tone map from scene-linear luminance to display
// luminance, built once per render as a 4,096-entry table over EV −14 … +10
// around grey 0.18, and the camera's own tone curve.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pipeline::tone {

inline constexpr std::size_t TONE_N = 4096;
inline constexpr float TONE_MIN_EV = -14.0f;
inline constexpr float TONE_MAX_EV = 10.0f;
inline constexpr float GREY = 0.18f;
inline constexpr float TONE_MIN_GAIN = 6.1035156e-5f;  // 2^-14
inline constexpr std::size_t CHROMA_N = 8;

// CameraTone: a camera's tone curve (32 knots, scene-linear x to
// display-linear y) and its chroma scale by output value.
class CameraTone {
 public:
  using Knots = std::array<std::pair<float, float>, 32>;

  // make: none unless every knot is finite, x rises strictly from above 0,
  // y starts at 0 or above, never falls and stays below 1.
  static std::optional<CameraTone> make(const Knots& knots);
  // with_chroma: none unless every factor is finite and within 0 … 4.
  std::optional<CameraTone> with_chroma(const std::array<float, CHROMA_N>& chroma) const;
  // apply maps a scene value to its display value (0 for a value that is
  // not a positive finite number).
  float apply(float x) const;

  const Knots& knots() const { return knots_; }
  const std::array<float, CHROMA_N>& chroma() const { return chroma_; }
  bool operator==(const CameraTone&) const = default;

 private:
  Knots knots_{};
  std::array<float, CHROMA_N> chroma_{1, 1, 1, 1, 1, 1, 1, 1};
};

// to_string: the debug text "CameraTone { knots: [...], chroma: [...] }".
std::string to_string(const CameraTone& t);

struct ToneMap {
  // table[i]: display value for scene luminance 0.18 × 2^(i × 24 / 4095 − 14).
  std::vector<float> table = std::vector<float>(TONE_N, 0.0f);
  std::array<float, CHROMA_N> chroma_curve{1, 1, 1, 1, 1, 1, 1, 1};

  // hdr: the scene-referred base curve (raw and demo sources). Controls in
  // slider units (−100 … 100); a peak that is not above 1 counts as 1.
  static ToneMap hdr(double contrast, double whites, double blacks, double peak);
  static ToneMap make(double contrast, double whites, double blacks) { return hdr(contrast, whites, blacks, 1.0); }
  // display_hdr: for display-referred sources; neutral controls keep tones
  // below a soft shoulder.
  static ToneMap display_hdr(double contrast, double whites, double blacks, double peak);
  // camera_hdr: the camera's tone curve followed by the user's controls.
  static ToneMap camera_hdr(const CameraTone& camera, double contrast, double whites, double blacks, double peak);
  static ToneMap camera(const CameraTone& camera, double contrast, double whites, double blacks) {
    return camera_hdr(camera, contrast, whites, blacks, 1.0);
  }

  // lookup: the display value of a scene luminance (0 for y ≤ 0; linear
  // towards 0 below the table).
  float lookup(float y) const;
  // chroma_scale: the chroma factor at display value o.
  float chroma_scale(float o) const;
};

}  // namespace pipeline::tone
