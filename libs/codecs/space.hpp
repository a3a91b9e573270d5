// codecs::space: the colour space in which decoded samples arrive.
//
// Trc is a transfer curve from encoded value to linear light (the same type
// carries curves read from and written to ICC profiles); SourceSpace pairs
// three curves with the primaries as a matrix to XYZ relative to D50 and,
// when the primaries are a well-known set, that set's name. Curve arithmetic
// is 32-bit float, matrices 64-bit (color::Mat3).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "color/matrix.hpp"
#include "color/space.hpp"

namespace codecs::space {

// D50, the white of the profile connection space.
inline constexpr color::Xy D50{0.3457, 0.3585};

// Trc is a transfer curve. Every curve is extended to negative inputs as an
// odd function: value(-x) = -value(x).
struct Trc {
  struct Linear {
    bool operator==(const Linear&) const = default;
  };
  struct Srgb {
    bool operator==(const Srgb&) const = default;
  };
  struct Gamma {
    float exponent = 1.0f;
    bool operator==(const Gamma&) const = default;
  };
  struct Rec709 {
    bool operator==(const Rec709&) const = default;
  };
  // Parametric holds the ICC parameters g, a, b, c, d, e, f (as many as given).
  struct Parametric {
    std::vector<float> params;
    bool operator==(const Parametric&) const = default;
  };
  // Table holds sampled values 0..65535 evenly spread over 0..1.
  struct Table {
    std::vector<std::uint16_t> samples;
    bool operator==(const Table&) const = default;
  };

  std::variant<Linear, Srgb, Gamma, Rec709, Parametric, Table> curve;

  static Trc linear() { return {Linear{}}; }
  static Trc srgb() { return {Srgb{}}; }
  static Trc gamma(float g) { return {Gamma{g}}; }
  static Trc rec709() { return {Rec709{}}; }
  static Trc parametric(std::vector<float> p) { return {Parametric{std::move(p)}}; }
  static Trc table(std::vector<std::uint16_t> t) { return {Table{std::move(t)}}; }

  // operator== holds for the same variant with the same exponent,
  // parameters or samples.
  bool operator==(const Trc&) const = default;

  // to_linear is the curve's value at x.
  float to_linear(float x) const;
  // is_identity: Linear, Gamma within 1e-4 of 1, one parameter within 1e-4
  // of 1, or an empty table.
  bool is_identity() const;
  // lut8: entry i is the value at i / 255.
  std::vector<float> lut8() const;
  // lut16: entry i is the value at i / 65535 (exactly i / 65535 for
  // identity curves).
  std::vector<float> lut16() const;
  // approx_eq: |this(x) - other(x)| <= tolerance at x = k / 32, k = 0..32.
  bool approx_eq(const Trc& other, float tolerance) const;
};

// eval_parametric evaluates an ICC parametric curve chosen by the number of
// parameters (1, 3, 4, 5 or 7); any other count returns x.
float eval_parametric(const std::vector<float>& params, float x);

// NamedSpace: the five well-known RGB spaces.
enum class NamedSpace : std::uint8_t { Srgb, DisplayP3, AdobeRgb, ProPhoto, Rec2020 };

// record is the space's primaries and white; curve its transfer curve.
const color::RgbSpace& record(NamedSpace space);
Trc curve(NamedSpace space);

// rgb_to_xyz_d50 is the Bradford adaptation from the space's white to D50
// times its RGB-to-XYZ matrix.
color::Mat3 rgb_to_xyz_d50(const color::RgbSpace& space);

// recognize returns the first named space (Srgb, DisplayP3, AdobeRgb,
// ProPhoto, Rec2020) whose D50 matrix differs from m by less than 0.004 in
// every element.
std::optional<NamedSpace> recognize(const color::Mat3& m);

// equal_records: same name and the same eight chromaticity numbers.
bool equal_records(const color::RgbSpace& a, const color::RgbSpace& b);

struct SourceSpace {
  // trc: curves for red, green and blue; absent for pixels that a
  // colour-managed conversion already made linear.
  std::optional<std::array<Trc, 3>> trc;
  color::Mat3 to_xyz_d50;
  std::optional<NamedSpace> named;
  // origin records how the space was chosen (codes in codecs/convert.hpp).
  std::uint8_t origin = 0;

  bool operator==(const SourceSpace&) const = default;

  // named builds a named space with its own curve on all three channels.
  static SourceSpace from_named(NamedSpace space, std::uint8_t origin);
  // from_cicp maps ITU-T H.273 primaries (1, 9, 12) and transfer codes (1, 6,
  // 14, 15 Rec709; 4 gamma 2.2; 8 linear; 13 sRGB) to a named space with
  // origin 1; other codes give none.
  static std::optional<SourceSpace> from_cicp(std::uint16_t primaries, std::uint16_t transfer);

  // to_space is the matrix from this space's linear RGB to the target's.
  color::Mat3 to_space(const color::RgbSpace& target) const;
};

}  // namespace codecs::space
