/*
 * Evaluates transfer curves and builds the matrices that take decoded samples to a target space.
 * Trc::to_linear handles the sign and leaves the curve itself to positive_value, which picks the
 * formula by the variant held; the lookup tables and approx_eq are built on to_linear. SourceSpace
 * joins such curves with a D50 matrix made from a named space's record. When the name is present,
 * to_space works from the record and not from the stored matrix.
 */
#include "codecs/space.hpp"

#include <cmath>

namespace codecs::space {
namespace {

float positive_value(const Trc& trc, float x) {
  return std::visit(
      [x](const auto& c) -> float {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, Trc::Linear>) {
          return x;
        } else if constexpr (std::is_same_v<T, Trc::Srgb>) {
          // The join belongs to the straight part here, while Rec709 below gives its join, 0.081,
          // to the power part. The two pieces do not meet exactly, so swapping < and <= changes
          // the result at that point.
          return x <= 0.04045f ? x / 12.92f : std::pow((x + 0.055f) / 1.055f, 2.4f);
        } else if constexpr (std::is_same_v<T, Trc::Gamma>) {
          return std::pow(x, c.exponent);
        } else if constexpr (std::is_same_v<T, Trc::Rec709>) {
          return x < 0.081f ? x / 4.5f : std::pow((x + 0.099f) / 1.099f, 2.2222223f);
        } else if constexpr (std::is_same_v<T, Trc::Parametric>) {
          return eval_parametric(c.params, x);
        } else {
          const auto& t = c.samples;
          const std::size_t n = t.size();
          if (n == 0) return x;
          // A single sample is an exponent in 1/256 steps and not a curve point: 512 means 2.0,
          // and 256 means 1.0.
          if (n == 1) return std::pow(x, static_cast<float>(t[0]) / 256.0f);
          const float e = static_cast<float>(n - 1) * x;
          const float fl = std::floor(e);
          std::size_t i = 0;
          // Stopping at segment n - 2 keeps t[i + 1] in range. At x = 1 with three samples, e is
          // 2, i is 1 and tt is 1, which gives the last sample. Above 1 the last segment is
          // extended in a straight line. Comparing as floats first also keeps huge values away
          // from the integer cast.
          if (fl >= static_cast<float>(n - 2)) {
            i = n - 2;
          } else if (fl > 0.0f) {
            i = static_cast<std::size_t>(fl);
          }
          const float tt = e - static_cast<float>(i);
          const float a = static_cast<float>(t[i]) / 65535.0f;
          const float b = static_cast<float>(t[i + 1]) / 65535.0f;
          return a + (b - a) * tt;
        }
      },
      trc.curve);
}

}  // namespace

float Trc::to_linear(float x) const {
  if (std::holds_alternative<Linear>(curve)) return x;
  // Mirroring the input means positive_value is not given a negative number, for which pow with a
  // fractional exponent would give NaN. Gamma 2 at -0.5 becomes -(0.5 squared) = -0.25.
  if (x < 0.0f) return -positive_value(*this, -x);
  return positive_value(*this, x);
}

bool Trc::is_identity() const {
  if (std::holds_alternative<Linear>(curve)) return true;
  if (const auto* g = std::get_if<Gamma>(&curve)) return std::fabs(g->exponent - 1.0f) < 1e-4f;
  if (const auto* p = std::get_if<Parametric>(&curve))
    return p->params.size() == 1 && std::fabs(p->params[0] - 1.0f) < 1e-4f;
  if (const auto* t = std::get_if<Table>(&curve)) return t->samples.empty();
  return false;
}

std::vector<float> Trc::lut8() const {
  std::vector<float> out(256);
  for (int i = 0; i < 256; ++i) out[i] = to_linear(static_cast<float>(i) / 255.0f);
  return out;
}

std::vector<float> Trc::lut16() const {
  std::vector<float> out(65536);
  const bool identity = is_identity();
  for (int i = 0; i < 65536; ++i) {
    const float x = static_cast<float>(i) / 65535.0f;
    // Curves that count as identity skip evaluation, so gamma 1.00005 gives exactly i / 65535 and
    // not a nearby pow result.
    out[i] = identity ? x : to_linear(x);
  }
  return out;
}

bool Trc::approx_eq(const Trc& other, float tolerance) const {
  for (int k = 0; k <= 32; ++k) {
    const float x = k == 32 ? 1.0f : static_cast<float>(k) / 32.0f;
    const float d = std::fabs(to_linear(x) - other.to_linear(x));
    // Written as a negated <= so that a NaN difference counts as unequal; d > tolerance would let
    // it through.
    if (!(d <= tolerance)) return false;
  }
  return true;
}

float eval_parametric(const std::vector<float>& p, float x) {
  switch (p.size()) {
    case 1:
      return x > 0.0f ? std::pow(x, p[0]) : 0.0f;
    case 3: {
      const float g = p[0], a = p[1], b = p[2];
      // Must come before the division by a below. The four-parameter form returns its offset c in
      // the same case.
      if (a == 0.0f) return 0.0f;
      if (x >= -b / a) {
        const float y = a * x + b;
        // Rounding near the threshold can leave y slightly below zero, where pow would give NaN.
        return y > 0.0f ? std::pow(y, g) : 0.0f;
      }
      return 0.0f;
    }
    case 4: {
      const float g = p[0], a = p[1], b = p[2], c = p[3];
      if (a == 0.0f) return c;
      if (x >= -b / a) {
        const float y = a * x + b;
        // The offset c is added above the threshold and is also the flat value below it.
        return y > 0.0f ? c + std::pow(y, g) : c;
      }
      return c;
    }
    case 5: {
      const float g = p[0], a = p[1], b = p[2], c = p[3], d = p[4];
      if (x >= d) {
        const float y = a * x + b;
        return y > 0.0f ? std::pow(y, g) : 0.0f;
      }
      return c * x;
    }
    case 7: {
      const float g = p[0], a = p[1], b = p[2], c = p[3], d = p[4], e = p[5], f = p[6];
      // With g = 1, a = 1, b = 0, c = 2, d = 0.5, e = 0.1 and f = 0.2, x = 0.25 gives 0.5 + 0.2 =
      // 0.7 and x = 0.75 gives 0.75 + 0.1 = 0.85.
      if (x >= d) {
        const float y = a * x + b;
        return y > 0.0f ? std::pow(y, g) + e : e;
      }
      return c * x + f;
    }
    default:
      return x;
  }
}

const color::RgbSpace& record(NamedSpace space) {
  switch (space) {
    case NamedSpace::Srgb: return color::RgbSpace::SRGB;
    case NamedSpace::DisplayP3: return color::RgbSpace::DISPLAY_P3;
    case NamedSpace::AdobeRgb: return color::RgbSpace::ADOBE_RGB;
    case NamedSpace::ProPhoto: return color::RgbSpace::PROPHOTO;
    case NamedSpace::Rec2020: return color::RgbSpace::REC2020;
  }
  // Reached only by a value outside the enumerators, which is treated as Srgb; curve does the
  // same.
  return color::RgbSpace::SRGB;
}

Trc curve(NamedSpace space) {
  switch (space) {
    case NamedSpace::Srgb:
    case NamedSpace::DisplayP3: return Trc::srgb();
    // This is exactly 563 / 256, so a one-sample table holding 563 describes the same exponent.
    case NamedSpace::AdobeRgb: return Trc::gamma(2.19921875f);
    case NamedSpace::ProPhoto: return Trc::gamma(1.8f);
    case NamedSpace::Rec2020: return Trc::rec709();
  }
  return Trc::srgb();
}

color::Mat3 rgb_to_xyz_d50(const color::RgbSpace& space) {
  // The right-hand matrix acts first: RGB goes to XYZ under the space's own white, then that white
  // is adapted to D50.
  return color::bradford(space.white, D50).mul(space.to_xyz());
}

std::optional<NamedSpace> recognize(const color::Mat3& m) {
  for (NamedSpace s : {NamedSpace::Srgb, NamedSpace::DisplayP3, NamedSpace::AdobeRgb, NamedSpace::ProPhoto,
                       NamedSpace::Rec2020}) {
    const color::Mat3 r = rgb_to_xyz_d50(record(s));
    bool close = true;
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) close = close && std::fabs(r.m[i][j] - m.m[i][j]) < 0.004;
    if (close) return s;
  }
  return std::nullopt;
}

bool equal_records(const color::RgbSpace& a, const color::RgbSpace& b) {
  return a.name == b.name && a.red == b.red && a.green == b.green && a.blue == b.blue && a.white == b.white;
}

SourceSpace SourceSpace::from_named(NamedSpace space, std::uint8_t origin) {
  const Trc c = curve(space);
  return SourceSpace{std::array<Trc, 3>{c, c, c}, rgb_to_xyz_d50(record(space)), space, origin};
}

std::optional<SourceSpace> SourceSpace::from_cicp(std::uint16_t primaries, std::uint16_t transfer) {
  std::optional<NamedSpace> named;
  switch (primaries) {
    case 1: named = NamedSpace::Srgb; break;
    case 9: named = NamedSpace::Rec2020; break;
    case 12: named = NamedSpace::DisplayP3; break;
    default: return std::nullopt;
  }
  Trc trc;
  switch (transfer) {
    case 1: case 6: case 14: case 15: trc = Trc::rec709(); break;
    case 4: trc = Trc::gamma(2.2f); break;
    case 8: trc = Trc::linear(); break;
    case 13: trc = Trc::srgb(); break;
    default: return std::nullopt;
  }
  SourceSpace out = from_named(*named, 1);
  // Replaces the curve that from_named chose. The name then vouches for the primaries only: codes
  // 9 and 8 give Rec2020 with a linear curve.
  out.trc = std::array<Trc, 3>{trc, trc, trc};
  return out;
}

color::Mat3 SourceSpace::to_space(const color::RgbSpace& target) const {
  if (named) {
    const color::RgbSpace& own = record(*named);
    // Returning the constant avoids the rounding of multiplying a matrix by its inverse.
    if (equal_records(own, target)) return color::Mat3::IDENTITY;
    return own.to_space(target);
  }
  // Read from right to left: source RGB to XYZ at D50, then to the target's white, then to the
  // target's RGB.
  return target.from_xyz().mul(color::bradford(D50, target.white)).mul(to_xyz_d50);
}

}  // namespace codecs::space
