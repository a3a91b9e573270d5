// pipeline::finish: the finish stage's per-pixel kernel and its output end.
//
// One kernel (finish_with) runs over the output image row by row and turns
// each prepared scene-linear pixel into a finished output pixel: local
// adjustments, dehaze, local tone, calibration, the tone map, the colour
// operations, the local colour tint, the post-crop vignette, the output
// conversion with soft proof and gamut warnings, the sRGB-curve encoding,
// the curves, film grain and the creative LUT, then one of four writers:
// RGBA8 for the screen, three 16-bit values, three floats, or three HDR
// floats. Everything the kernel reads is built once per pass and read-only
// while the rows run.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "color/matrix.hpp"
#include "develop/masks.hpp"
#include "geom/geom.hpp"
#include "pipeline/colorops.hpp"
#include "pipeline/geometry.hpp"
#include "pipeline/lut.hpp"
#include "pipeline/output.hpp"
#include "pipeline/prepared.hpp"
#include "pipeline/tone.hpp"
#include "raster/image.hpp"

namespace pipeline {
struct SourceInfo;
}

namespace pipeline::finish {

inline constexpr std::size_t SRGB_N = 4096;
inline constexpr std::size_t CURVE_N = 1024;
inline constexpr std::size_t MASK_TERMS = 21;
inline constexpr std::size_t MASK_SUMS = 17;
inline constexpr float SHADOW_TINT_K = 0.3f;
inline constexpr std::uint32_t GRAIN_H0 = 0x8da6b343u;
inline constexpr std::uint32_t GRAIN_H1 = 0xd8163841u;
inline constexpr std::uint32_t GRAIN_H2 = 0xcb1ab31fu;
inline constexpr std::uint32_t GRAIN_H3 = 0x5bd1e995u;

using Terms = std::array<float, MASK_TERMS>;
using Rgb = std::array<float, 3>;

// Warning colours, on the sRGB curve.
inline constexpr Rgb DEST_WARNING{1.0f, 0.0f, 0.0f};
inline constexpr Rgb DISPLAY_WARNING{0.0f, 0.25f, 1.0f};

struct FinishParams {
  float gain = 1.0f;
  float ev = 0.0f;
  float dehaze = 0.0f;
  float air = 1.0f;
  float air_pre = 1.0f;
  float highlights = 0.0f;
  float shadows = 0.0f;
  float clarity = 0.0f;
  float texture = 0.0f;
  float sharpen = 0.0f;
  float sharpen_mask = 0.0f;
  bool calib = false;
  color::Mat3F calib_m{};
  float shadow_tint = 0.0f;
  tone::ToneMap tone;
  float peak = 1.0f;
  colorops::ColorOps ops;
  // Post-crop vignette; style 255 draws none.
  float vig_amount = 0.0f;
  float vig_start = 0.0f;
  float vig_width = 0.0f;
  float vig_aspect_mix = 0.0f;
  float vig_power = 2.0f;
  float vig_hl = 0.0f;
  std::uint8_t vig_style = 255;
  // x, y of the rendered window in the whole output frame, and its size.
  std::array<float, 4> vig_view{0.0f, 0.0f, 1.0f, 1.0f};
  color::Mat3F out_m{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
  std::array<float, 3> out_y{0.2126f, 0.7152f, 0.0722f};
  output::OutputTrc out_trc;
  std::optional<output::ProofParams> proof;
  // Red, green and blue tables over encoded values, CURVE_N entries each.
  std::optional<std::array<std::vector<float>, 3>> curves;
  float refine_sat = 1.0f;
  bool grain = false;
  float grain_amt = 0.0f;
  float grain_sc = 0.6f;
  float grain_rough = 0.0f;
  std::uint32_t grain_seed = 0;
  geom::Affine grain_aff;
  std::array<double, 2> grain_norm{1.0, 1.0};
  double grain_ref = 1.0;
  std::shared_ptr<const lut::Lut3d> creative_lut;
  float lut_amount = 0.0f;

  // make builds the parameters of one render from the settings, the frame,
  // the source facts (scene-referred, camera tone curve), the output size,
  // the grain reference length (the oriented photo's long side in output
  // pixels), the airlight of the planes and the output space. No proof.
  static FinishParams make(const develop::settings::DevelopSettings& settings, const geometry::Frame& frame,
                           bool scene_referred, const std::optional<tone::CameraTone>& camera_tone,
                           std::uint64_t out_w, std::uint64_t out_h, double grain_ref, float airlight,
                           output::OutputSpace space);
  // for_display turns parameters built for sRGB into parameters for the
  // monitor: its matrix and weights, the sRGB curve, the proof for it.
  void for_display(const output::DisplaySpace& display, const std::optional<output::Proof>& proof);
  // reads_planes: the kernel reads the log luminance and tone base planes
  // (false when it only tone-maps, converts and encodes the image: no local
  // tone, detail, dehaze, calibration, colour operations, vignette, proof,
  // curves, grain or look table, and no masks).
  bool reads_planes(std::size_t masks) const;
  // reads_planes_with: the same for masks of these terms, which the kernel
  // reads no planes for when they change only the exposure.
  bool reads_planes_with(std::span<const Terms> terms) const;
};

// curve_luts: the red, green and blue tables of the tone curve group (the
// parametric curve made non-decreasing, then the master and channel point
// curves); none when everything is neutral.
std::optional<std::array<std::vector<float>, 3>> curve_luts(const develop::settings::ToneCurve& curve);

// mask_terms: the 21 per-pixel terms of one mask's adjustments.
Terms mask_terms(const develop::settings::LocalAdjustments& a);

// srgb_lut: entry k is the sRGB encoding of k / 4096 (built once).
const std::array<float, SRGB_N + 1>& srgb_lut();
float srgb_encode(float v);
float srgb_decode(float v);
// encode_srgb: the table (exact false) or the formula (exact true); with
// hdr, values above 1 by the formula without limit.
float encode_srgb(float v, bool exact, bool hdr);

// gamut_map_to keeps a colour within 0 … peak by reducing its saturation
// towards its luminance (limited to 0 … peak); the fourth value is the
// factor used (1 when unchanged). A negative or NaN peak is a panic.
std::array<float, 4> gamut_map_to(const Rgb& rgb, const std::array<float, 3>& luma, float peak);
// gamut_warning: the test for marking a colour v that mapping changed by t.
bool gamut_warning(const Rgb& v, float t);

enum class Warning : std::uint8_t { None, Dest, Display };
// convert_output: a display-linear Rec.2020 colour into the output space
// (through the soft proof when set), within 0 … peak, and its warning.
std::pair<Rgb, Warning> convert_output(const Rgb& d, const FinishParams& p);

// refine_saturation: holds the saturation of the curved colour towards that
// of the input (refine 1: unchanged).
Rgb refine_saturation(const Rgb& before, const Rgb& after, float refine);
// ghash: the grain lattice hash in [−1, 1); grain_noise: value noise on it.
float ghash(std::int32_t i, std::int32_t j, std::uint32_t seed);
float grain_noise(float x, float y, std::uint32_t seed);

// The writers, from an encoded colour.
raster::Rgba8 pixel_rgba8(const Rgb& e, const output::OutputTrc& trc);
std::array<std::uint16_t, 3> pixel_u16(const Rgb& e, const output::OutputTrc& trc);
Rgb pixel_f32(const Rgb& e);
Rgb pixel_f32_hdr(const Rgb& e, float peak);

// DeepFormat: 1 three 16-bit values, 2 floats 0 … 1, 3 floats 0 … peak.
enum class DeepFormat : std::uint8_t { U16 = 1, F32 = 2, F32Hdr = 3 };

// finish_rgba8 / finish_deep_pixels run the kernel over the prepared image
// (the display instance, and the three export instances); terms holds one
// record per mask. Planes or masks of another size than the image are a
// panic.
raster::Image<raster::Rgba8> finish_rgba8(const Prepared& prepared, const FinishParams& params,
                                          const std::vector<Terms>& terms);
output::DeepImage finish_deep_pixels(const Prepared& prepared, const FinishParams& params,
                                     const std::vector<Terms>& terms, DeepFormat format, output::OutputSpace space);
// finish_rgba8_rows: the rows of finish_rgba8 from `first_row` on, as many
// whole rows as `out` holds, written into `out` (the same pixels).
void finish_rgba8_rows(const Prepared& prepared, const FinishParams& params, const std::vector<Terms>& terms,
                       std::uint64_t first_row, std::span<raster::Rgba8> out);

// RowSink takes a finished 8-bit picture a strip of rows at a time, top
// first, so that the whole picture is never held (an export encoding as
// the rows come).
class RowSink {
 public:
  virtual ~RowSink() = default;
  // start: the picture's size; the answer is the rows of every strip but
  // the last (at least 1).
  virtual std::uint64_t start(std::uint64_t width, std::uint64_t height) = 0;
  // take: the next strip of whole rows.
  virtual void take(std::span<const raster::Rgba8> rows) = 0;
  // any_order: whether the sink takes its strips through take_at instead,
  // in any order and from several threads at once (each strip once).
  virtual bool any_order() const { return false; }
  // take_at: the strip whose first row is `first_row` (a multiple of the
  // strip rows start gave).
  virtual void take_at(std::uint64_t first_row, std::span<const raster::Rgba8> rows);
};

// finish: the display finish of a render (RGBA8, in the monitor's space
// when a display space is given, soft-proofed when asked).
raster::Image<raster::Rgba8> finish(const Prepared& prepared, const develop::settings::DevelopSettings& settings,
                                    const geometry::Frame& frame, const SourceInfo& info, output::OutputSpace space,
                                    const std::optional<output::DisplaySpace>& display,
                                    const std::optional<output::Proof>& proof);
// finish_into: finish without a display space or proof, handed to `sink`
// in strips (finished on the pool, each strip handed over where it was
// finished, for a sink that takes any order).
void finish_into(const Prepared& prepared, const develop::settings::DevelopSettings& settings,
                 const geometry::Frame& frame, const SourceInfo& info, output::OutputSpace space, RowSink& sink);
// finish_deep: the export finish into 16-bit or float pixels.
output::DeepImage finish_deep(const Prepared& prepared, const develop::settings::DevelopSettings& settings,
                              const geometry::Frame& frame, const SourceInfo& info, output::OutputSpace space,
                              DeepFormat format, const std::optional<output::Proof>& proof);

}  // namespace pipeline::finish
