// Building the finish parameters of one render.
#include <algorithm>
#include <cmath>
#include <mutex>
#include <numbers>

#include "base/panic.hpp"
#include "base/parallel.hpp"
#include "color/spline.hpp"
#include "pipeline/finish.hpp"

namespace pipeline::finish {

namespace {

using develop::settings::DevelopSettings;

// Samples the four-region curve at CURVE_N points: each region adds a raised-cosine bump around
// its centre, and a last sweep makes the table non-decreasing. With zero amounts it is the plain
// ramp i / 1023.
std::vector<float> parametric(const develop::settings::ToneCurve& c) {
  std::vector<float> t(CURVE_N);
  const double s1 = c.split_shadows / 100.0, s2 = c.split_mid / 100.0, s3 = c.split_highlights / 100.0;
  const struct {
    double lo, hi, amount;
  } regions[4] = {{0.0, s1, c.shadows}, {s1, s2, c.darks}, {s2, s3, c.lights}, {s3, 1.0, c.highlights}};
  for (std::size_t i = 0; i < CURVE_N; ++i) {
    const double x = static_cast<double>(i) / 1023.0;
    double e = 0.0;
    for (const auto& r : regions) {
      if (r.amount == 0.0) continue;
      // The half width reaches past the region's borders so that neighbours blend, and the 0.05
      // keeps the divisor above 0 when two splits are equal.
      const double m = std::clamp((x - (r.lo + r.hi) / 2.0) / (0.75 * (r.hi - r.lo) + 0.05), -1.0, 1.0);
      e += r.amount / 100.0 * 0.22 * (0.5 + 0.5 * std::cos(std::numbers::pi * m));
    }
    // The factor 4x(1 − x) pins both ends. With splits 25/50/75 and darks 100 alone, x = 0.375 is
    // the region's centre, so e = 0.22 and the value is 0.375 + 0.206 = 0.581.
    t[i] = static_cast<float>(std::clamp(x + 4.0 * e * x * (1.0 - x), 0.0, 1.0));
  }
  // Strong opposite amounts can make the sum fall; a falling or NaN entry takes the value before
  // it, leaving a flat stretch.
  for (std::size_t i = 1; i < CURVE_N; ++i) {
    if (std::isnan(t[i]) || t[i] < t[i - 1]) t[i] = t[i - 1];
  }
  return t;
}

}  // namespace

std::optional<std::array<std::vector<float>, 3>> curve_luts(const develop::settings::ToneCurve& c) {
  using develop::settings::ToneCurve;
  const bool any_amount = c.highlights != 0.0 || c.lights != 0.0 || c.darks != 0.0 || c.shadows != 0.0;
  const bool master_id = ToneCurve::point_curve_is_identity(c.master);
  const bool red_id = ToneCurve::point_curve_is_identity(c.red);
  const bool green_id = ToneCurve::point_curve_is_identity(c.green);
  const bool blue_id = ToneCurve::point_curve_is_identity(c.blue);
  // No tables at all, rather than identity tables, is what lets reads_planes count the curves as
  // absent.
  if (!any_amount && master_id && red_id && green_id && blue_id) return std::nullopt;
  color::spline::Lut1 base{parametric(c)};
  // The outer curve composes over the inner table, so the master acts on the parametric result.
  // Swapping the order changes the picture.
  if (!master_id) base = color::spline::MonotoneCurve::make(c.master).to_lut(CURVE_N).compose(base);
  std::array<std::vector<float>, 3> out;
  const std::vector<develop::settings::Point>* channel[3] = {&c.red, &c.green, &c.blue};
  const bool identity[3] = {red_id, green_id, blue_id};
  for (std::size_t k = 0; k < 3; ++k) {
    // A channel without its own curve copies the shared base, so it still carries the parametric
    // and master curves.
    out[k] = identity[k] ? base.values
                         : color::spline::MonotoneCurve::make(*channel[k]).to_lut(CURVE_N).compose(base).values;
  }
  return out;
}

// Values of a disabled section stay at the member defaults, which mean no effect. The gain must be
// set before the airlight is scaled at the end.
FinishParams FinishParams::make(const DevelopSettings& s, const geometry::Frame& frame, bool scene_referred,
                                const std::optional<tone::CameraTone>& camera_tone, std::uint64_t out_w,
                                std::uint64_t out_h, double grain_ref, float airlight, output::OutputSpace space) {
  FinishParams p;
  const bool effects = s.section_enabled("effects");
  p.ev = static_cast<float>(s.light.exposure);
  p.gain = static_cast<float>(std::exp2(s.light.exposure));
  if (effects) {
    p.texture = static_cast<float>(s.effects.texture / 100.0);
    p.clarity = static_cast<float>(s.effects.clarity / 100.0);
    p.dehaze = static_cast<float>(s.effects.dehaze / 100.0);
    if (s.grain.amount > 0.0) {
      p.grain = true;
      p.grain_amt = static_cast<float>(s.grain.amount / 100.0 * 0.13);
      // The size follows the photo's long side, so the grain keeps its proportion at other render
      // sizes: size 50 at 6000 pixels gives 0.0018 · 6000 = 10.8, while at 300 pixels 0.54 is
      // raised to 0.6.
      p.grain_sc = static_cast<float>(std::max((s.grain.size / 100.0 * 0.0024 + 0.0006) * grain_ref, 0.6));
      p.grain_rough = static_cast<float>(s.grain.roughness / 100.0);
      p.grain_seed = s.grain.seed;
    }
  }
  if (s.section_enabled("calibration")) {
    if (auto m = colorops::calibration_matrix(s.calibration)) {
      p.calib = true;
      p.calib_m = *m;
    }
    p.shadow_tint = static_cast<float>(s.calibration.shadows_tint / 100.0);
  }
  p.peak = s.hdr.peak();
  // The tone map gets a peak of at least 1: an infinite, NaN or smaller setting falls back to the
  // standard range.
  const double peak = std::isfinite(p.peak) && p.peak > 1.0f ? p.peak : 1.0;
  // The camera curve counts for scene-referred sources alone; a display-referred one takes the
  // last branch even when a curve is given.
  if (scene_referred && camera_tone) {
    p.tone = tone::ToneMap::camera_hdr(*camera_tone, s.light.contrast, s.light.whites, s.light.blacks, peak);
  } else if (scene_referred) {
    p.tone = tone::ToneMap::hdr(s.light.contrast, s.light.whites, s.light.blacks, peak);
  } else {
    p.tone = tone::ToneMap::display_hdr(s.light.contrast, s.light.whites, s.light.blacks, peak);
  }
  // When no table is found for the profile id, the pointer stays empty and the amount 0. An amount
  // of 150 gives 1.5, beyond the table's full effect.
  if (auto lut = lut::get(s.profile.id)) {
    p.creative_lut = std::move(lut);
    p.lut_amount = static_cast<float>(std::clamp(s.profile.amount / 100.0, 0.0, 2.0));
  }
  p.ops = colorops::ColorOps::make(s);
  p.curves = curve_luts(s.curve);
  p.refine_sat = static_cast<float>(std::clamp(s.curve.refine_saturation / 100.0, 0.0, 1.0));
  p.out_m = output::from_rec2020(space).to_f32();
  p.out_y = output::luma(space);
  p.out_trc = output::OutputTrc::of(space);
  // Otherwise the style stays 255, which draws no vignette.
  if (effects && s.vignette.amount != 0.0) {
    const auto& v = s.vignette;
    p.vig_style = static_cast<std::uint8_t>(v.style);
    p.vig_amount = static_cast<float>(v.amount / 100.0);
    // Midpoint 50 gives a start of 0.625, and feather 50 a width of 0.6; feather 0 still leaves a
    // width of 0.05.
    p.vig_start = static_cast<float>(v.midpoint / 100.0 * 0.95 + 0.15);
    p.vig_width = static_cast<float>(v.feather / 100.0 * 1.1 + 0.05);
    p.vig_aspect_mix = static_cast<float>(std::clamp((v.roundness / 100.0 + 1.0) * 0.5, 0.0, 1.0));
    // Roundness −100 gives power 8 with aspect mix 0; from 0 upwards the power stays 2 and only
    // the mix moves, from 0.5 to 1.
    p.vig_power = static_cast<float>(v.roundness >= 0.0 ? 2.0 : 2.0 - 6.0 * v.roundness / 100.0);
    p.vig_hl = static_cast<float>(v.highlights / 100.0);
  }
  // A window carries its offset in the whole frame, so its vignette matches that of the full
  // picture.
  if (frame.view) {
    p.vig_view = {static_cast<float>(frame.view->x), static_cast<float>(frame.view->y),
                  static_cast<float>(frame.view->full_w), static_cast<float>(frame.view->full_h)};
  } else {
    p.vig_view = {0.0f, 0.0f, static_cast<float>(out_w), static_cast<float>(out_h)};
  }
  p.grain_aff = frame.out_to_norm(static_cast<double>(out_w), static_cast<double>(out_h));
  p.grain_norm = {frame.ow, frame.oh};
  p.grain_ref = grain_ref;
  p.highlights = static_cast<float>(s.light.highlights / 100.0);
  p.shadows = static_cast<float>(s.light.shadows / 100.0);
  p.sharpen = static_cast<float>(s.detail.sharpen_amount / 150.0);
  p.sharpen_mask = static_cast<float>(s.detail.sharpen_masking / 100.0);
  // The airlight is kept before and after the exposure gain: 0.4 at one stop up gives air_pre 0.4
  // and air 0.8.
  p.air_pre = airlight;
  p.air = airlight * p.gain;
  return p;
}

// Call after make, whose matrix, weights and curve it overwrites. A proof set earlier is replaced
// or dropped, since it was built for another output.
void FinishParams::for_display(const output::DisplaySpace& display, const std::optional<output::Proof>& proof_request) {
  out_m = display.to_display;
  out_y = display.luma;
  out_trc = output::OutputTrc{};
  if (proof_request) {
    proof = proof_request->params_display(display);
  } else {
    proof.reset();
  }
}

}  // namespace pipeline::finish

#include "pipeline/source.hpp"

namespace pipeline::finish {

namespace {

// The order must stay that of pr.masks, because the kernel pairs masks and terms by index.
std::vector<Terms> terms_of(const Prepared& pr) {
  std::vector<Terms> t;
  t.reserve(pr.masks.size());
  for (const auto& m : pr.masks) t.push_back(mask_terms(m.adjust));
  return t;
}

FinishParams base_params(const Prepared& pr, const develop::settings::DevelopSettings& s, const geometry::Frame& frame,
                         const SourceInfo& info, output::OutputSpace space) {
  // A missing image counts as 0 × 0.
  const std::uint64_t w = pr.img ? pr.img->width : 0, h = pr.img ? pr.img->height : 0;
  return FinishParams::make(s, frame, info.scene_referred, info.camera_tone, w, h, pr.grain_ref, pr.airlight, space);
}

}  // namespace

raster::Image<raster::Rgba8> finish(const Prepared& pr, const develop::settings::DevelopSettings& s,
                                    const geometry::Frame& frame, const SourceInfo& info, output::OutputSpace space,
                                    const std::optional<output::DisplaySpace>& display,
                                    const std::optional<output::Proof>& proof) {
  FinishParams p = base_params(pr, s, frame, info, space);
  if (proof) p.proof = proof->params(space);
  // Runs last, so that the monitor's proof replaces the one just built for the output space.
  if (display) p.for_display(*display, proof);
  return finish_rgba8(pr, p, terms_of(pr));
}

// A sink that answers true from any_order has to override this.
void RowSink::take_at(std::uint64_t, std::span<const raster::Rgba8>) {
  base::panic("RowSink: take_at on a sink that takes its strips in order");
}

void finish_into(const Prepared& pr, const develop::settings::DevelopSettings& s, const geometry::Frame& frame,
                 const SourceInfo& info, output::OutputSpace space, RowSink& sink) {
  const FinishParams p = base_params(pr, s, frame, info, space);
  const std::vector<Terms> terms = terms_of(pr);
  const std::uint64_t w = pr.img ? pr.img->width : 0, h = pr.img ? pr.img->height : 0;
  // An answer of 0 becomes one row, and one above the height becomes the whole height; the inner
  // max keeps the clamp's bounds in order for an empty picture.
  const std::uint64_t strip = std::clamp<std::uint64_t>(sink.start(w, h), 1, std::max<std::uint64_t>(h, 1));
  // A picture that fits in one strip goes through take below, even for a sink of any order, so
  // such a sink needs both methods.
  if (sink.any_order() && h > strip) {
    // A strip is finished and handed over by one task: no barrier between
    // the finish and the sink's work, and as many strip buffers as tasks
    // run at once.
    std::mutex lock;
    // Buffers returned by finished tasks. Each has room for a full strip, so any task can reuse
    // any of them.
    std::vector<raster::Pixels<raster::Rgba8>> spare;
    // The count rounds up: 1000 rows in strips of 64 make 16 strips, the last with 40 rows.
    base::parallel_for((h + strip - 1) / strip, 1, [&](std::size_t begin, std::size_t end) {
      raster::Pixels<raster::Rgba8> buffer;
      {
        const std::lock_guard hold(lock);
        if (!spare.empty()) {
          buffer = std::move(spare.back());
          spare.pop_back();
        }
      }
      if (buffer.empty()) buffer = raster::Image<raster::Rgba8>::uninitialized(w, strip).pixels;
      for (std::size_t k = begin; k < end; ++k) {
        const std::uint64_t y = k * strip;
        const std::span<raster::Rgba8> part = std::span(buffer).first(std::min(strip, h - y) * w);
        // In runs short enough to stay on this thread: a loop nested in
        // this one would let the thread take another strip while it waits.
        const std::uint64_t run = std::max<std::uint64_t>(raster::kSerialLength / w, 1);
        for (std::uint64_t r = 0; r * w < part.size(); r += run)
          finish_rgba8_rows(pr, p, terms, y + r, part.subspan(r * w, std::min(run * w, part.size() - r * w)));
        // Called without the lock, so the sink may receive several strips at once. The buffer is
        // reused for the next strip, so the span is valid only during the call.
        sink.take_at(y, part);
      }
      const std::lock_guard hold(lock);
      spare.push_back(std::move(buffer));
    });
    return;
  }
  // One buffer serves the strips in turn, so the sink must use or copy the rows before take
  // returns. With height 0 the sink sees start and no strip.
  auto rows = raster::Image<raster::Rgba8>::uninitialized(w, std::min(strip, h));
  for (std::uint64_t y = 0; y < h; y += strip) {
    const std::span<raster::Rgba8> part = std::span(rows.pixels).first(std::min(strip, h - y) * w);
    finish_rgba8_rows(pr, p, terms, y, part);
    sink.take(part);
  }
}

output::DeepImage finish_deep(const Prepared& pr, const develop::settings::DevelopSettings& s,
                              const geometry::Frame& frame, const SourceInfo& info, output::OutputSpace space,
                              DeepFormat format, const std::optional<output::Proof>& proof) {
  FinishParams p = base_params(pr, s, frame, info, space);
  if (proof) p.proof = proof->params(space);
  return finish_deep_pixels(pr, p, terms_of(pr), format, space);
}

}  // namespace pipeline::finish
