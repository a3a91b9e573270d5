// Test brackets of known truth: a textured scene of a range fitted to the
// bracket, shot at known exposures, written as 8-bit JPEGs, 16-bit TIFFs
// or raw DNGs with EXIF that tells the truth or lies in a known way, one
// frame optionally black, white or dim, and loaded back as the merge loads
// its photos. Made at run time by the tests that use them.
#pragma once

#include <cmath>
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/panic.hpp"
#include "merge/frame.hpp"
#include "merge/testing.hpp"

namespace merge::testing {

// Depth: how a frame is written.
enum class Depth : std::uint8_t { eight, sixteen, raw };

// Exif: what the frames' EXIF says: nothing, the truth, or one of its lies
// (`liar` names the frame a lie is about).
enum class Exif : std::uint8_t {
  none,
  truth,
  swapped,     // the liar's time and its brighter neighbour's swapped
  stop_long,   // the liar's time a stop long
  halved,      // every step from the middle halved
  iso,         // the liar's ISO twice what it was
  aperture,    // the liar's f-number a stop wider than it was
  one_for_two, // the liar carries its darker neighbour's EXIF
  other_make,  // the liar names another camera (its exposure true)
};

// Bad: what one frame (at `bad_at`) shows instead of its exposure.
enum class Bad : std::uint8_t {
  none,
  black,  // nothing: a lens cap, a flash that did not fire
  white,  // blown out all over
  dim,    // three stops under what its EXIF says
  curve,  // through another camera's tone curve (its EXIF true)
};

struct BracketSpec {
  std::size_t frames = 3;
  double step = 2.0;  // stops between neighbours
  Exif exif = Exif::truth;
  std::size_t liar = 0;
  Bad bad = Bad::none;
  std::size_t bad_at = 0;
  Depth depth = Depth::eight;
  std::uint64_t width = 240, height = 160;
  std::uint64_t seed = 5;
  // snow: most of the scene within a stop or two of its brightest, as a
  // snowfield is (else its brightness spread evenly).
  bool snow = false;
};

// Made: the frames as loaded, the scene (the radiance a merge on the
// reference's scale shows divided by that frame's gain) and each frame's
// gain (its true exposure, linear).
struct Made {
  std::vector<frame::Frame> frames;
  raster::Image<raster::Rgb> scene;
  std::vector<double> gains;
  std::vector<std::string> names;  // "IMG_1.jpg" …
};

// textured_scene: a scene textured all over (two paintings multiplied),
// as foliage is, its brightness spread evenly over `stops` stops (the
// values ranked, the darkest 2^-stops, the brightest 1), so that every
// frame of a bracket shows its share of the scene well exposed; its
// colours the first painting's, mildly.
inline raster::Image<raster::Rgb> textured_scene(std::uint64_t w, std::uint64_t h, std::uint64_t seed, double stops,
                                                 bool snow = false) {
  const auto a = scene(w, h, seed);
  const auto b = scene(w, h, seed + 1);
  const std::size_t n = static_cast<std::size_t>(w * h);
  std::vector<float> t(n);
  for (std::size_t i = 0; i < n; ++i) t[i] = a.pixels[i][1] * b.pixels[i][1];
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) { return t[x] < t[y]; });
  // The stops of each pixel, smoothed so that a neighbour lies a fraction
  // of a stop away whatever the range (as a photo's texture does; steps of
  // many stops between pixels no JPEG or mosaic carries).
  auto level = raster::Image<float>::filled(w, h, 0.0f);
  for (std::size_t r = 0; r < n; ++r) {
    double u = (static_cast<double>(r) + 0.5) / static_cast<double>(n);
    // Snow: four pixels in five in the top fifth of the range.
    if (snow) u = std::pow(u, 0.14);
    level.pixels[order[r]] = static_cast<float>(stops * (u - 1.0));
  }
  level = raster::blur::gaussian(level, static_cast<float>(std::max(1.0, stops / 8.0)));
  float lo = 0.0f, hi = -1e30f;
  for (const float l : level.pixels) {
    lo = std::min(lo, l);
    hi = std::max(hi, l);
  }
  auto out = raster::Image<raster::Rgb>::filled(w, h, raster::Rgb{0, 0, 0});
  for (std::size_t i = 0; i < n; ++i) {
    // Stretched back to the whole range.
    const float l = hi > lo ? (level.pixels[i] - hi) / (hi - lo) * static_cast<float>(stops) : 0.0f;
    const float v = std::exp2(l);
    const raster::Rgb& c = a.pixels[i];
    const float warm = c[1] > 0.0f ? std::clamp(c[0] / c[1], 1.0f, 1.6f) / 1.3f : 1.0f;
    out.pixels[i] = {v * warm, v, v * 0.8f};
  }
  return out;
}

// encoded: a linear image written at `depth` carrying `m`.
inline std::vector<std::uint8_t> encoded(const raster::Image<raster::Rgb>& lit, const meta::Metadata& m, Depth depth) {
  switch (depth) {
    case Depth::eight: return jpeg8(lit, m);
    case Depth::sixteen: return sixteen_bit(lit, m, true);
    case Depth::raw: return mosaic_dng(lit, m);
  }
  return {};
}

// kBracketMiddle: the gain of a bracket's middle frame.
inline constexpr double kBracketMiddle = 0.25;

// bracket_gain: frame k's true gain in a bracket of n frames `step` apart.
inline double bracket_gain(std::size_t k, std::size_t n, double step) {
  return kBracketMiddle * std::exp2(step * (static_cast<double>(k) - static_cast<double>(n / 2)));
}

// exif_of: frame k's EXIF under the spec's truth or lie (exposure times
// at ISO 100 and f/4; a gain of 1 is 1/100 s at f/4... scaled).
inline meta::Metadata exif_of(const BracketSpec& s, std::size_t k) {
  meta::Metadata m;
  if (s.exif == Exif::none) return m;
  auto seconds = [&](std::size_t i) { return bracket_gain(i, s.frames, s.step) / 25.0; };
  m.make = "Test";
  m.model = "Bracket";
  m.iso = 100;
  m.f_number = 4.0;
  m.exposure_time = seconds(k);
  const bool liar = k == s.liar;
  switch (s.exif) {
    case Exif::none:
    case Exif::truth: break;
    case Exif::swapped:
      if (k == s.liar) m.exposure_time = seconds(k + 1 < s.frames ? k + 1 : k - 1);
      if (k == (s.liar + 1 < s.frames ? s.liar + 1 : s.liar - 1)) m.exposure_time = seconds(s.liar);
      break;
    case Exif::stop_long:
      if (liar) m.exposure_time = 2.0 * seconds(k);
      break;
    case Exif::halved:
      m.exposure_time = kBracketMiddle / 25.0 *
                        std::exp2(s.step / 2.0 * (static_cast<double>(k) - static_cast<double>(s.frames / 2)));
      break;
    case Exif::iso:
      if (liar) m.iso = 200;
      break;
    case Exif::aperture:
      if (liar) m.f_number = 4.0 / std::sqrt(2.0);
      break;
    case Exif::one_for_two:
      if (liar) m.exposure_time = seconds(k > 0 ? k - 1 : k + 1);
      break;
    case Exif::other_make:
      if (liar) {
        m.make = "Other";
        m.model = "Camera";
      }
      break;
  }
  return m;
}

// make_bracket: the frames of the spec, written and loaded back at most
// `max_side` on their long side (none: whole).
inline Made make_bracket(const BracketSpec& s, std::optional<std::uint64_t> max_side = std::nullopt) {
  const double span = s.step * static_cast<double>(s.frames - 1);
  Made out;
  // Each frame shows about six stops of the scene well; the scene reaches
  // from what the brightest frame shows dark to what the darkest clips.
  const auto lit_scene = textured_scene(s.width, s.height, s.seed, span + 6.0, s.snow);
  // Its brightest lies at the darkest frame's top.
  const double top = 1.0 / bracket_gain(0, s.frames, s.step);
  out.scene = lit_scene.map([top](const raster::Rgb& p) {
    return raster::Rgb{static_cast<float>(p[0] * top), static_cast<float>(p[1] * top), static_cast<float>(p[2] * top)};
  });
  std::uint64_t noise = s.seed * 0x9E3779B97F4A7C15ull + 1;
  auto next = [&noise] {
    noise ^= noise << 13;
    noise ^= noise >> 7;
    noise ^= noise << 17;
    return static_cast<float>(noise % 1000) / 1000.0f;
  };
  const char* ext = s.depth == Depth::eight ? ".jpg" : s.depth == Depth::sixteen ? ".tif" : ".dng";
  for (std::size_t k = 0; k < s.frames; ++k) {
    double gain = bracket_gain(k, s.frames, s.step);
    raster::Image<raster::Rgb> lit;
    const bool bad = s.bad != Bad::none && k == s.bad_at;
    if (bad && s.bad == Bad::black) {
      // A lens cap: the sensor's noise a few thousandths of black.
      lit = raster::Image<raster::Rgb>::from_fn(s.width, s.height, [&](std::uint64_t, std::uint64_t) {
        return raster::Rgb{0.0003f * next(), 0.0003f * next(), 0.0003f * next()};
      });
      gain = 0.0;
    } else {
      // Blown out: its darkest pixels four times its clip level.
      if (bad && s.bad == Bad::white) gain = bracket_gain(0, s.frames, s.step) * std::exp2(span + 8.0);
      if (bad && s.bad == Bad::dim) gain /= 8.0;
      lit = scaled(out.scene, static_cast<float>(gain), 1.0f);
      // Another camera's rendering: its mid-tones lifted, as a brighter
      // tone curve does (black and white stay).
      if (bad && s.bad == Bad::curve) {
        lit = lit.map([](const raster::Rgb& p) {
          raster::Rgb q;
          for (std::size_t c = 0; c < 3; ++c) q[c] = std::pow(std::clamp(p[c], 0.0f, 1.0f), 0.8f);
          return q;
        });
      }
    }
    out.gains.push_back(gain);
    const auto bytes = encoded(lit, exif_of(s, k), s.depth);
    auto f = frame::load_frame_with(bytes, max_side, false, {});
    if (!f) base::panic("make_bracket: a frame does not load: " + f.error().message());
    out.frames.push_back(std::move(*f));
    out.names.push_back("IMG_" + std::to_string(k + 1) + ext);
  }
  return out;
}

}  // namespace merge::testing
