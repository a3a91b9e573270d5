// The landscape painter of the demo photos.
//
// Every demo pixel is a pure float function of the scene's seed and kind,
// the image's aspect ratio and the pixel's position, so a scene looks the
// same at every size and on every run and any pixel can be painted on its
// own. Sample points use x from 0 (left) to the aspect ratio (right) and y
// from 0 (top) to 1 (bottom). The layers return linear colours with sRGB
// primaries (values above 1 occur); paint_row averages a pixel's samples and
// converts the average to linear Rec. 2020.
//
// Layers: sky (gradient, sun, clouds, stars), terrain (the shading inside a
// mountain range), alpine (the mountain-lake scenes of kinds 0 and 9) and
// aurora (the night scene of kind 3 above its water line). Kinds 1 to 3 are
// composed in paint.cpp, kinds 4 to 8 in landscapes.cpp.
#pragma once

#include <cstdint>
#include <span>

#include "color/matrix.hpp"
#include "raster/image.hpp"

namespace scenes::paint {

// Colour is a linear RGB triple; arithmetic is per component in float.
struct Colour {
  float r = 0;
  float g = 0;
  float b = 0;
  bool operator==(const Colour&) const = default;
};

inline Colour operator+(Colour a, Colour b) { return {a.r + b.r, a.g + b.g, a.b + b.b}; }
inline Colour operator-(Colour a, Colour b) { return {a.r - b.r, a.g - b.g, a.b - b.b}; }
inline Colour operator*(Colour a, Colour b) { return {a.r * b.r, a.g * b.g, a.b * b.b}; }
inline Colour operator*(Colour a, float k) { return {a.r * k, a.g * k, a.b * k}; }
inline Colour operator*(float k, Colour a) { return {k * a.r, k * a.g, k * a.b}; }
inline Colour& operator+=(Colour& a, Colour b) { return a = a + b; }
inline Colour& operator*=(Colour& a, float k) { return a = a * k; }

// SkyParams describes a sky: 19 floats.
struct SkyParams {
  float sun_x = 0;  // the sun's position; it may lie outside the image
  float sun_y = 0;
  Colour zenith;          // colour at the top
  Colour horizon_colour;  // colour at the horizon
  float horizon_y = 0;
  Colour sun_colour;  // colour of the sun's light
  float disk = 0;     // sun disk brightness; 0 draws none
  float glow = 0;     // strength of the glow around the sun
  float clouds = 0;   // cloud amount; 0 draws none
  Colour cloud_colour;
  float stars = 0;  // star brightness; 0 draws none
};

// Range is one mountain range.
struct Range {
  float base = 0;       // lowest ridge height above the horizon
  float amplitude = 0;  // height span of the ridge
  float frequency = 0;  // horizontal frequency of the ridge profile
  Colour colour;        // rock colour
  float haze = 0;       // how far the range is mixed toward the haze colour
  float snow = 0;       // snow amount; 0 for none
  std::uint32_t seed = 0;
  bool ridged = false;  // sharp ridged profile instead of a smooth one
};

// AuroraContext holds what the aurora layer needs: its two ranges (near,
// far), the horizon height for them, the scene seed and the sky.
struct AuroraContext {
  Range near;
  Range far;
  float horizon = 0;
  std::uint32_t seed = 0;
  SkyParams sky;
};

// smoothstep clamps v to [0, 1] and returns v^2 (3 - 2v).
float smoothstep(float v);

// sky is the colour of `params` at (x, y).
Colour sky(std::uint32_t seed, const SkyParams& params, float x, float y);

// ridge_profile is the height profile P of a range at x (about 0 to 1); the
// ridge line lies at horizon - (P amplitude + base).
float ridge_profile(const Range& range, float x);

// ridge_y is the height of the range's ridge line at x for a horizon.
float ridge_y(const Range& range, float horizon, float x);

// terrain shades the point (x, y) inside `range`, whose ridge line lies at
// ridge_y above x, lit by `light` from a sun at sun_x.
Colour terrain(const Range& range, Colour light, Colour haze, float x, float y, float ridge_y, float sun_x);

// alpine is the mountain-lake scene: dawn (kind 0) or blue hour (kind 9).
Colour alpine(std::uint32_t seed, float aspect, bool blue_hour, float x, float y);

// aurora_context is the context of the aurora scene (kind 3) for a seed.
AuroraContext aurora_context(std::uint32_t seed);

// aurora is the aurora scene above its water line: ranges, stars, curtain.
Colour aurora(const AuroraContext& context, float x, float y);

// The landscapes of kinds 1 to 8 (kinds 0 and 9 are alpine).
Colour dunes(std::uint32_t seed, float aspect, float x, float y);
Colour sea_sunset(std::uint32_t seed, float aspect, float x, float y);
Colour aurora_lake(std::uint32_t seed, float x, float y);
Colour fog_forest(std::uint32_t seed, float aspect, float x, float y);
Colour lavender(std::uint32_t seed, float aspect, float x, float y);
Colour flower_macro(std::uint32_t seed, float aspect, float x, float y);
Colour canyon(std::uint32_t seed, float aspect, float x, float y);
Colour lagoon(std::uint32_t seed, float aspect, float x, float y);

// paint_sample is the colour of a scene of `kind` at (x, y), linear with
// sRGB primaries. An unknown kind paints black.
Colour paint_sample(std::uint8_t kind, std::uint32_t seed, float aspect, float x, float y);

// RowContext is what paint_row needs besides the row.
struct RowContext {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  unsigned samples = 1;  // samples per pixel side, 1 or 2
  std::uint8_t kind = 0;
  std::uint32_t seed = 0;
  float aspect = 1;        // width / height
  color::Mat3F to_output;  // linear sRGB to linear Rec. 2020
};

// row_context builds the context of a width x height image.
RowContext row_context(std::uint8_t kind, std::uint32_t seed, std::uint64_t width, std::uint64_t height);

// samples_per_side is 2 for images of at most 300000 pixels (four samples
// per pixel) and 1 for larger ones.
unsigned samples_per_side(std::uint64_t width, std::uint64_t height);

// paint_row writes every pixel of row `row`: the average of its samples,
// converted to linear Rec. 2020, negative components raised to 0.
void paint_row(const RowContext& context, std::uint64_t row, std::span<raster::Rgb> pixels);

// RowOrder is the order in which a parallel painting takes its rows. Rows
// differ in cost (open sky against terrain), so loop index i paints row
// (i * step) mod height, step coprime with the height and near 0.618 of
// it: every run of consecutive indices, and so every piece of the loop,
// spreads over the whole image and the pieces cost about the same.
struct RowOrder {
  std::uint64_t height = 0;
  std::uint64_t step = 1;
  std::uint64_t row(std::uint64_t i) const { return height == 0 ? 0 : (i % height) * step % height; }
};

// row_order is the order of a painting of `height` rows.
RowOrder row_order(std::uint64_t height);

// render_rows paints a width x height image of scene-linear Rec. 2020
// pixels; with `parallel` the rows (in RowOrder) spread over the
// data-parallel pool of the calling thread, otherwise every row is painted
// on the calling thread.
raster::Image<raster::Rgb> render_rows(std::uint8_t kind, std::uint32_t seed, std::uint64_t width,
                                       std::uint64_t height, bool parallel);

}  // namespace scenes::paint
