/*
 * Turns a scene-linear source picture and its develop settings into a finished picture. plan
 * settles what to render (settings, frame, output size, region, cache keys), and render_impl then
 * carries the pixels through sampling, the scene-linear steps, the planes, the finish and the
 * overlays. The public render calls are thin entries to render_impl and differ in whether they
 * bring a cache or let the source's pixels be taken. The three cache keys are chained, sample_key
 * into lin_key into nr_key, so a change early in the sequence also invalidates what comes after
 * it. The size and memory estimates repeat plan's geometry without touching pixels, and the colour
 * sample and the small HDR histogram reuse the same steps.
 */
#include "pipeline/render.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "pipeline/airlight.hpp"
#include "pipeline/finish.hpp"
#include "pipeline/internal/hash.hpp"
#include "pipeline/internal/text.hpp"
#include "pipeline/local.hpp"
#include "pipeline/local_tone.hpp"
#include "pipeline/masks.hpp"
#include "pipeline/optics.hpp"
#include "pipeline/profiles.hpp"
#include "pipeline/spots.hpp"
#include "pipeline/timing.hpp"
#include "pipeline/upright.hpp"
#include "pipeline/wb.hpp"
#include "raster/blur.hpp"

namespace pipeline {

namespace {

using develop::settings::DevelopSettings;
using develop::settings::SettingsView;
using raster::Image;
using raster::Rgb;
using raster::Rgba8;
using SharedImage = std::shared_ptr<const Image<Rgb>>;

// The test is written as !(r >= 1.0) so that NaN also ends as 1, like zero and negative sizes. The
// upper limit lies just below 2^64 (about 1.845e19), which keeps the cast in range. For example
// 0.4 gives 1 and 2.5 gives 3.
std::uint64_t round_size(double v) {
  const double r = std::round(v);
  if (!(r >= 1.0)) return 1;
  if (r >= 1.8e19) return UINT64_MAX;
  return static_cast<std::uint64_t>(r);
}

// The text is hashed into lin_key, so a spot field that changes the pixels must appear here;
// otherwise the cache would hand back an image made with the old value.
std::string spots_text(const std::vector<develop::settings::Spot>& spots) {
  using internal::num;
  std::string s = "[";
  for (const auto& sp : spots) {
    s += "Spot { mode: " + develop::settings::to_string(sp.mode) + ", points: [";
    for (const auto& p : sp.points) s += "(" + num(p.x) + ", " + num(p.y) + ")";
    s += "], size: " + num(sp.size) + ", feather: " + num(sp.feather) + ", opacity: " + num(sp.opacity) +
         ", source_offset: ";
    s += sp.source_offset ? "Some((" + num(sp.source_offset->x) + ", " + num(sp.source_offset->y) + "))" : "None";
    s += " }, ";
  }
  return s + "]";
}

// NaN counts as nonzero, and -0.0 counts as zero.
bool nonzero(double v) { return !(v == 0.0); }

// Switching the effects section off also rules out the masks' dehaze. Masks count here even when
// hidden, which at worst makes plan work out an airlight value that goes unused.
bool uses_dehaze(const DevelopSettings& s) {
  if (!s.section_enabled("effects")) return false;
  if (nonzero(s.effects.dehaze)) return true;
  return std::any_of(s.masks.begin(), s.masks.end(), [](const auto& m) { return nonzero(m.adjust.dehaze); });
}

// The scene-linear steps between sampling and the planes; noise reduction
// only with `output_long` (the whole output frame's long side).
void lin_steps(Image<Rgb>& img, const SourceInfo& info, const Plan& p, std::optional<double> output_long) {
  // render_impl reuses the result of these steps on lin_key and nr_key alone, so a new input read
  // here needs a place in one of those hashes.
  const DevelopSettings& s = *p.settings;
  local_tone::apply(img, info, s, p.frame);
  local::wb_gain(img, local::wb_matrix_for(info, s), 1.0f);
  optics::defringe(img, s, p.scale / 4000.0);
  spots::apply(img, s.spots, p.frame, p.scale);
  if (!p.eyes.empty()) redeye::apply(img, p.eyes);
  if (output_long) local::denoise(img, s, static_cast<double>(p.source_long), *output_long);
}

// The sampled image of a plan (never fails: an image the geometry refuses
// to make becomes a blank image of the output size).
Image<Rgb> sample_of(const Image<Rgb>& source, const Plan& p) {
  auto sampled = timed("geometry", [&] { return p.frame.sample(source, p.out_w, p.out_h); });
  if (sampled) return std::move(*sampled);
  return Image<Rgb>::filled(p.out_w, p.out_h, geometry::BLANK);
}

// sample_taking: the same, taking the source's pixels where the frame
// leaves them unchanged.
Image<Rgb> sample_taking(Image<Rgb>&& source, const Plan& p) {
  auto sampled = timed("geometry", [&] { return p.frame.sample_from(std::move(source), p.out_w, p.out_h); });
  if (sampled) return std::move(*sampled);
  return Image<Rgb>::filled(p.out_w, p.out_h, geometry::BLANK);
}

// same_planes: both hold the very same planes under the same keys.
bool same_planes(const local::Planes& a, const local::Planes& b) {
  // The planes are compared by pointer, not by pixels. That keeps the test cheap, and a plane that
  // was recomputed counts as different even if its values came out equal.
  return a.nr_key == b.nr_key && a.lin_key == b.lin_key && a.log_l == b.log_l && a.base.plane == b.base.plane &&
         a.base.key == b.base.key && a.clar.plane == b.clar.plane && a.clar.key == b.clar.key &&
         a.tex.plane == b.tex.plane && a.tex.key == b.tex.key && a.dark.plane == b.dark.plane &&
         a.dark.key == b.dark.key && a.chroma.plane == b.chroma.plane && a.chroma.key == b.chroma.key;
}

// render_impl calls this only for a nonzero output, so the default covers float export and any
// unlisted number.
finish::DeepFormat deep_format(std::uint8_t output) {
  switch (output) {
    case 1:
      return finish::DeepFormat::U16;
    case 3:
      return finish::DeepFormat::F32Hdr;
    default:
      return finish::DeepFormat::F32;
  }
}

// render_impl: `consumable` (when given, the same image as `source`) may
// give its pixels to the render; it is not read afterwards.
Rendered render_impl(const Image<Rgb>& source, const SharedImage* shared, const SourceInfo& info,
                     const DevelopSettings& settings_in, const RenderRequest& request, StageCache* cache,
                     Image<Rgb>* consumable = nullptr) {
  // 1. Effective settings; the SDR rendition unless HDR output.
  const SettingsView effective = settings_in.effective();
  // For HDR this only views the data of `effective`, and the plan below may in turn borrow from
  // `rendered`. Both have to stay alive until the render returns.
  const SettingsView rendered = request.output == 3 ? SettingsView(*effective) : effective->sdr_rendition();
  StageClock clock;
  const Plan p = plan(source, info, *rendered, request);
  const DevelopSettings& s = *p.settings;

  // Cache lookup.
  const bool use_cache = shared != nullptr && cache != nullptr;
  std::optional<CacheEntry> hit;
  // sample_key describes geometry and size but not which photo was sampled, so the source's
  // address goes into the lookup beside it.
  if (use_cache) hit = cache->find(p.sample_key, shared->get());

  // "sample" (kept apart from the scene-linear image only for the cache)
  SharedImage sampled;
  std::optional<Image<Rgb>> own_sample;
  if (hit) {
    sampled = hit->sampled;
  } else if (use_cache) {
    // The cache keeps this sample for later renders, so it is const and the scene-linear steps
    // work on a copy of it.
    sampled = std::make_shared<const Image<Rgb>>(sample_of(source, p));
  } else if (consumable && request.overlay.index() == 0) {
    own_sample = sample_taking(std::move(*consumable), p);
  } else {
    own_sample = sample_of(source, p);
  }
  clock.stage("sample");

  // "wb/spots/nr"
  const double output_long = static_cast<double>(p.frame.output_long(p.out_w, p.out_h));
  SharedImage lin;
  bool lin_made = false;
  // A hit only promises the same sample. The scene-linear image must also match on nr_key, which
  // covers white balance, spots, eyes, optics and noise reduction.
  if (hit && hit->lin && hit->lin_key == p.nr_key) {
    lin = hit->lin;
  } else {
    // An own sample is moved and changed in place; a sample shared with the cache is copied first,
    // so the cached pixels stay as sampled.
    Image<Rgb> img = own_sample ? std::move(*own_sample) : *sampled;
    own_sample.reset();
    lin_steps(img, info, p, output_long);
    lin = std::make_shared<const Image<Rgb>>(std::move(img));
    lin_made = true;
  }
  clock.stage("wb/spots/nr");

  // Planes.
  local::Planes planes;
  // With an equal nr_key all cached planes still apply. If only noise reduction changed, lin_key
  // still matches, and a draft render carries over what for_other_nr keeps instead of starting
  // again; a full-quality render starts with empty planes. In each case `planes` ends up labelled
  // with the current nr_key, under which it is stored below.
  if (hit && hit->planes.nr_key == p.nr_key) {
    planes = hit->planes;
  } else if (hit && !request.full_quality && hit->planes.lin_key == p.lin_key) {
    planes = hit->planes.for_other_nr();
    planes.nr_key = p.nr_key;
  } else {
    planes.nr_key = p.nr_key;
    planes.lin_key = p.lin_key;
  }
  // "prepare": a render that keeps nothing for later ones and shows no
  // mask makes only the planes its finish reads.
  bool reads_planes = true;
  if (!use_cache && request.overlay.index() == 0) {
    std::vector<finish::Terms> terms;
    for (const auto& m : s.masks) {
      if (m.visible && !m.components.empty()) terms.push_back(finish::mask_terms(m.adjust));
    }
    // The masks' terms count too: a mask can need a plane that the global settings leave alone. A
    // proof asks for the planes in any case.
    reads_planes = finish::FinishParams::make(s, p.frame, info.scene_referred, info.camera_tone, p.out_w, p.out_h,
                                              p.scale, 1.0f, request.space)
                       .reads_planes_with(terms) ||
                   request.proof.has_value();
  }
  Prepared prepared =
      local::prepare(lin, s, p.frame, request.full_quality, planes, p.scale, p.mattes.get(), reads_planes);
  // A region holds only part of the picture, so its airlight comes from the whole frame as worked
  // out in plan. Without this, neighbouring regions could be dehazed by different amounts.
  if (p.airlight) prepared.airlight = *p.airlight;
  clock.stage("prepare");

  // Cache store: on a miss, and after a hit whose scene-linear image or
  // planes were recomputed.
  if (use_cache) {
    if (!hit || lin_made || !same_planes(hit->planes, planes)) {
      cache->store(CacheEntry{planes, *shared, sampled, p.sample_key, p.nr_key, lin});
    }
  }

  // Deep output.
  if (request.output != 0) {
    output::DeepImage deep =
        finish::finish_deep(prepared, s, p.frame, info, request.space, deep_format(request.output), request.proof);
    // The histogram is counted on the 8-bit twin, which is returned beside the deep picture.
    Image<Rgba8> image = deep.to_rgba8();
    raster::histogram::Histogram hist = raster::histogram::Histogram::of_srgb8(image);
    clock.stage("finish (deep)");
    return Rendered{std::move(hist), std::move(deep), std::move(image)};
  }

  // "finish", handed on in strips
  if (request.rows && !p.window && request.overlay.index() == 0 && !request.display && !request.proof) {
    finish::finish_into(prepared, s, p.frame, info, request.space, *request.rows);
    clock.stage("finish (strips)");
    return Rendered{raster::histogram::Histogram{}, std::nullopt, Image<Rgba8>{}};
  }

  // "finish"
  Image<Rgba8> image = finish::finish(prepared, s, p.frame, info, request.space, request.display, request.proof);
  clock.stage("finish");

  // "histogram"
  raster::histogram::Histogram hist =
      p.window ? raster::histogram::Histogram::of_srgb8(image.crop(p.window->x, p.window->y, p.window->w, p.window->h))
               : raster::histogram::Histogram::of_srgb8(image);
  clock.stage("histogram");

  // Overlays.
  const visualize::Overlay& ov = request.overlay;
  std::vector<const develop::settings::Mask*> shown;
  if (const auto* m = visualize::mask_of(ov, s)) shown.push_back(m);
  if (std::holds_alternative<visualize::AllMasksOverlay>(ov)) {
    for (const auto& m : s.masks) {
      if (m.visible && !m.components.empty()) shown.push_back(&m);
    }
  }
  std::vector<std::shared_ptr<const Plane>> alphas;
  for (const auto* m : shown) {
    std::shared_ptr<const Plane> alpha;
    // Masks the finish already evaluated are reused by id; the others are evaluated now at the
    // same output size. A mask that yields no alpha is left out, so `alphas` can be shorter than
    // `shown`.
    for (const auto& e : prepared.masks) {
      if (e.id == m->id) {
        alpha = e.alpha;
        break;
      }
    }
    if (!alpha) {
      const masks::Inputs in{&p.frame,         p.out_w, p.out_h, prepared.img.get(),
                             static_cast<float>(s.light.exposure), prepared.log_l.get(), p.mattes.get()};
      alpha = masks::evaluate_one(*m, in).alpha;
    }
    if (alpha) alphas.push_back(alpha);
  }
  visualize::apply(image, ov, s, p.scale, alphas);
  // The crop follows the overlays because the alphas cover the enlarged area, not just the region.
  if (p.window) image = image.crop(p.window->x, p.window->y, p.window->w, p.window->h);

  // "visualize hdr"
  if (std::holds_alternative<visualize::HdrOverlay>(ov) && effective->hdr.enabled) {
    // The overlay needs values above display white, which the 8-bit picture has lost, so the same
    // request is rendered again as HDR floats. The nested call returns at the deep output and so
    // can't recurse further.
    RenderRequest hdr = request;
    hdr.overlay = visualize::Overlay{};
    hdr.proof.reset();
    hdr.output = 3;
    const Rendered r = render_impl(source, nullptr, info, *effective, hdr, nullptr);
    // By now the picture is cropped to the region, and a deep render of a region covers exactly
    // that region, so the sizes agree; if they don't, nothing is drawn.
    if (r.deep && r.deep->width == image.width && r.deep->height == image.height) {
      if (const auto* f = std::get_if<std::vector<float>>(&r.deep->pixels)) {
        visualize::draw_hdr_range(image, *f, output::luma(request.space));
      }
    }
    clock.stage("visualize hdr");
  }
  return Rendered{std::move(hist), std::nullopt, std::move(image)};
}

}  // namespace

std::uint64_t StageCache::bytes() const {
  std::lock_guard lock(entries_mutex_);
  // Entries can share images and planes, so each buffer is counted once by address. A 1000 × 1000
  // scene-linear image held by two entries adds 12,000,000 bytes, not 24,000,000. The 12 and 4 are
  // three floats and one float per pixel.
  std::unordered_set<const void*> seen;
  std::uint64_t total = 0;
  const auto add = [&](const auto& img, std::uint64_t per_pixel) {
    if (img && seen.insert(img.get()).second) total += img->pixels.size() * per_pixel;
  };
  for (const CacheEntry& e : entries_) {
    add(e.sampled, 12);
    add(e.lin, 12);
    add(e.planes.log_l, 4);
    add(e.planes.base.plane, 4);
    add(e.planes.clar.plane, 4);
    add(e.planes.tex.plane, 4);
    add(e.planes.dark.plane, 4);
    add(e.planes.chroma.plane, 12);
  }
  return total;
}

// The result may borrow from `settings`, which must then outlive it. When the SDR rendition
// changed nothing, a plain view of the caller's settings is returned.
SettingsView settings_for(const DevelopSettings& settings, const RenderRequest& request) {
  if (request.output == 3) return SettingsView(settings);
  SettingsView v = settings.sdr_rendition();
  if (!v.is_copy()) return SettingsView(settings);
  return v;
}

std::pair<double, double> native_output_size(std::uint64_t src_w, std::uint64_t src_h,
                                             const DevelopSettings& settings) {
  // The crop rectangle is in fractions of the oriented frame, so 0.25 to 0.75 of a frame 6000 wide
  // gives 3000. The result is not rounded.
  const geometry::Frame f = geometry::Frame::with_lens(src_w, src_h, settings, true, std::nullopt);
  return {(f.crop.rect.x1 - f.crop.rect.x0) * f.ow, (f.crop.rect.y1 - f.crop.rect.y0) * f.oh};
}

std::pair<std::uint64_t, std::uint64_t> fit_output(double cw, double ch, std::uint64_t w, std::uint64_t h) {
  w = std::max<std::uint64_t>(w, 1);
  h = std::max<std::uint64_t>(h, 1);
  // For a 6000 × 4000 crop the aspect is 1.5. A 1500 × 1000 box is kept as it is, a 2000 × 1000
  // box is too wide and becomes 1500 × 1000, and a 1000 × 1000 box is too tall and becomes 1000 ×
  // 667. Crop sides below one pixel count as 1, which avoids a division by zero.
  const double I = std::max(cw, 1.0) / std::max(ch, 1.0);
  const double W = static_cast<double>(w), H = static_cast<double>(h);
  if ((W - 0.5) / I <= H + 0.5 && (W + 0.5) / I >= H - 0.5) return {w, h};
  if (W / H > I) return {round_size(I * H), h};
  return {w, round_size(W / I)};
}

std::uint64_t render_bytes(const DevelopSettings& settings_in, const RenderRequest& request, std::uint64_t src_w,
                           std::uint64_t src_h, bool taking) {
  // Products and sums made through these two helpers stop at UINT64_MAX, so a huge size reads as
  // too much memory instead of wrapping round to a small number.
  auto mul = [](std::uint64_t a, std::uint64_t b) {
    std::uint64_t n = 0;
    return __builtin_mul_overflow(a, b, &n) ? UINT64_MAX : n;
  };
  auto add = [](std::uint64_t a, std::uint64_t b) {
    std::uint64_t n = 0;
    return __builtin_add_overflow(a, b, &n) ? UINT64_MAX : n;
  };
  const SettingsView view = settings_for(settings_in, request);
  const DevelopSettings& s = *view;
  src_w = std::max<std::uint64_t>(src_w, 1);
  src_h = std::max<std::uint64_t>(src_h, 1);
  const geometry::Frame f = geometry::Frame::with_lens(src_w, src_h, s, request.crop, std::nullopt);
  const double cw = f.ow * (f.crop.rect.x1 - f.crop.rect.x0), ch = f.oh * (f.crop.rect.y1 - f.crop.rect.y0);
  auto [w, h] = fit_output(cw, ch, request.width, request.height);
  const double scale = static_cast<double>(w) * std::max(f.ow, f.oh) / std::max(cw, 1e-9);
  if (request.region) {
    const PixelWindow r = request.region->clamped(w, h);
    // A region reads around itself (spots, blurs): held as the whole
    // window's twice over at most.
    w = std::min<std::uint64_t>(w, 2 * r.width + 64);
    h = std::min<std::uint64_t>(h, 2 * r.height + 64);
  }
  const std::uint64_t px = mul(w, h);
  // Per output pixel, in bytes: the steps one after another hold the most
  // of these at once.
  std::uint64_t per = 0;
  // A taking render saves the working image only if the frame has no warp, rotation or crop and
  // the output has the source's own size.
  const bool same_frame = !f.warp && f.crop.angle == 0.0 && f.crop.rect == geom::Rect{0.0, 0.0, 1.0, 1.0} &&
                          w == src_w && h == src_h && !request.region;
  if (!(taking && same_frame)) per += 12;  // the working image
  // The scene-linear steps, their largest one.
  std::uint64_t lin = 0;
  const local::NrParams nr = local::nr_params(s, static_cast<double>(std::max(src_w, src_h)),
                                              static_cast<double>(std::max(w, h)));
  if (nr.luminance) lin = std::max<std::uint64_t>(lin, 28);  // its plane, the guided filter's
  if (s.section_enabled("optics") && (s.optics.defringe_purple_amount > 0.0 || s.optics.defringe_green_amount > 0.0))
    lin = std::max<std::uint64_t>(lin, 28);  // Lab picture, lightness and its two filters
  std::uint64_t fixed = 0;
  // This blur works in strips, so its memory is added as a fixed amount and not per pixel.
  if (nr.colour) fixed = raster::blur::strip_bytes(w, h, nr.sigma, sizeof(Rgb));
  // The planes the finish reads, made side by side.
  const local::PlaneSigmas sig = local::plane_sigmas(s, scale, request.full_quality);
  std::uint64_t planes = 4;  // log lightness
  // True from 8,388,608 pixels, where a plane of floats reaches 32 MiB. Beyond that the blurs are
  // counted with far less working memory per pixel: 4000 × 3000 is big, 1920 × 1080 is not.
  const bool big = px * 4 >= (std::uint64_t{32} << 20);
  if (sig.base) planes += 4 + (sig.base_median ? 16 : 8);
  if (sig.clar) planes += 4 + 8;
  if (sig.tex) planes += 4 + (big ? 1 : 8);
  if (sig.dark) planes += 4 + 4 + (big ? 1 : 8);
  if (sig.chroma) planes += 12 + 12 + (big ? 1 : 24);
  std::uint64_t masks = 0;
  for (const auto& m : s.masks)
    if (m.visible && !m.components.empty()) masks += 8;
  // The larger of the two strip blurs counts, not their sum, since the noise reduction is over
  // before the planes are made.
  if (sig.tex && big) fixed = std::max(fixed, raster::blur::strip_bytes(w, h, *sig.tex, 4));
  // The output.
  std::uint64_t out = 0;
  // Three 16-bit channels or three floats, each with the RGBA8 twin. Rows handed on in strips
  // leave no picture to count.
  if (request.output == 1) out = 6 + 4;
  else if (request.output != 0) out = 12 + 4;
  else if (!request.rows || request.region || request.display || request.proof) out = 4;
  // The scene-linear steps' buffers and the planes are not held together, so only the larger group
  // counts. A small display render with just a non-median base plane has 4 + 12 for planes and 4
  // for output, 20 bytes beside the 12 of the working image; 2,000,000 pixels then give 64,000,000
  // bytes plus the fixed 24 MiB.
  per += std::max(lin, planes + masks + out);
  // The planes live on while the output is made; the steps' own rows,
  // tables and the libraries' state besides.
  return add(add(mul(px, per), fixed), std::uint64_t{24} << 20);
}

// The returned plan may borrow from `settings`, so the caller keeps them alive as long as the plan
// is used. The steps depend on their order: the region narrows the frame in place, and what
// follows is computed from the narrowed frame.
Plan plan(const Image<Rgb>& source, const SourceInfo& info, const DevelopSettings& settings,
          const RenderRequest& request) {
  // 1. Settings.
  std::optional<DevelopSettings> owned;
  const SettingsView v1 = profiles::effective(settings);
  {
    const SettingsView v2 = upright::resolve(source, info, *v1);
    // v1 and v2 end inside this function, so a changed result is copied into `owned`; unchanged
    // settings are not copied at all.
    if (v1.is_copy() || v2.is_copy()) owned = *v2;
  }
  if (std::holds_alternative<visualize::PointColorOverlay>(request.overlay)) {
    DevelopSettings copy = owned ? *owned : settings;
    if (visualize::adjust_settings(request.overlay, copy)) owned = std::move(copy);
  }
  // 2. Automatic spot sources of region renders.
  if (request.region) {
    const DevelopSettings& cur = owned ? *owned : settings;
    const bool any_auto = std::any_of(cur.spots.begin(), cur.spots.end(),
                                      [](const auto& sp) { return !sp.source_offset.has_value(); });
    if (any_auto) {
      DevelopSettings copy = cur;
      for (auto& sp : copy.spots) {
        // Each source is picked against `cur`, the settings before this loop, so a pick doesn't
        // depend on those made for earlier spots. The picked offsets reach lin_key through
        // spots_text.
        if (!sp.source_offset) sp.source_offset = spots::pick_source(source, info, cur, sp, std::nullopt);
      }
      owned = std::move(copy);
    }
  }
  Plan p{.frame = {},
         .window = std::nullopt,
         .settings = owned ? SettingsView(std::move(*owned)) : SettingsView(settings),
         .eyes = {},
         .airlight = std::nullopt,
         .out_w = 1,
         .out_h = 1,
         .scale = 1.0,
         .source_long = std::max<std::uint64_t>(std::max(source.width, source.height), 1),
         .sample_key = 0,
         .nr_key = 0,
         .lin_key = 0,
         .mattes = info.mattes};
  const DevelopSettings& s = *p.settings;

  // 3, 4. Frame with the automatic lateral CA.
  p.frame = frame_for(source, info, s, request.crop);
  geometry::Frame& f = p.frame;

  // 5, 6. Output size and scale.
  const double cw = f.ow * (f.crop.rect.x1 - f.crop.rect.x0);
  const double ch = f.oh * (f.crop.rect.y1 - f.crop.rect.y0);
  const auto [w, h] = fit_output(cw, ch, request.width, request.height);
  // The length in output pixels that the long side of the uncropped frame would have. With a 6000
  // × 4000 frame, a crop 3000 wide and an output 1500 wide it is 1500 × 6000 / 3000 = 3000, so
  // sizes tied to it don't change with the crop alone.
  p.scale = static_cast<double>(w) * std::max(f.ow, f.oh) / std::max(cw, 1e-9);
  p.out_w = w;
  p.out_h = h;

  // 7. Region renders.
  if (request.region) {
    const PixelWindow region = request.region->clamped(w, h);
    if (uses_dehaze(s)) {
      // This has to run while `f` still covers the whole output, before the crop is narrowed
      // below. A copy of at most 384 pixels on the long side is enough: 6000 × 4000 gives z =
      // 0.064 and 384 × 256.
      const double z = std::min(1.0, 384.0 / static_cast<double>(std::max(w, h)));
      p.airlight = local::frame_airlight(source, info, s, f, round_size(static_cast<double>(w) * z),
                                         round_size(static_cast<double>(h) * z));
    }
    PixelWindow area = region;
    if (request.output == 0) {
      // Spots can read pixels outside the region, so a display render may cover a larger area and
      // crop at the end. If the region starts at 100 and the area at 80, the window's x is 20.
      if (auto grown = spots::window_for_reads_checked(s, f, w, h, region, p.scale)) area = *grown;
    }
    if (!(area == region)) {
      p.window = PlanWindow{region.left - area.left, region.top - area.top, region.width, region.height};
    }
    const double W = static_cast<double>(w), H = static_cast<double>(h);
    double sx = static_cast<double>(area.left) / W, ex = static_cast<double>(area.left + area.width) / W;
    double sy = static_cast<double>(area.top) / H, ey = static_cast<double>(area.top + area.height) / H;
    // The area is measured in the flipped output while the crop rectangle is not flipped, so the
    // span is mirrored and its ends swapped: 0.1 to 0.3 becomes 0.7 to 0.9.
    if (f.flip_h) std::tie(sx, ex) = std::pair{1.0 - ex, 1.0 - sx};
    if (f.flip_v) std::tie(sy, ey) = std::pair{1.0 - ey, 1.0 - sy};
    geom::Rect& rc = f.crop.rect;
    const double ox = rc.x0, oy = rc.y0, exw = rc.x1 - rc.x0, exh = rc.y1 - rc.y0;
    // Maps the area's fractions into the existing crop. With a crop from 0.2 to 0.7, the span 0.7
    // to 0.9 becomes 0.55 to 0.65. `rc` refers to the frame's own rectangle, hence the copies of
    // its old values above.
    rc = geom::Rect{sx * exw + ox, sy * exh + oy, ex * exw + ox, ey * exh + oy};
    // The frame now describes only the area, so its place in the full W × H output is kept here.
    f.view = geometry::ViewWindow{static_cast<double>(area.left), static_cast<double>(area.top), W, H};
    p.out_w = area.width;
    p.out_h = area.height;
  }

  // 8. Sample key.
  p.sample_key = internal::Hasher().text(geometry::to_string(f)).u64(p.out_w).u64(p.out_h).value();

  // 9, 10. White balance and red eye.
  const auto [temp, tint] = local::effective_wb(info, s);
  if (!s.red_eye.empty()) {
    // The eyes are placed in the pixels of the final output, so this needs the narrowed frame and
    // the area's size.
    p.eyes = redeye::resolve(s.red_eye, source, s.orientation, f,
                             f.norm_to_out(static_cast<double>(p.out_w), static_cast<double>(p.out_h)), p.scale);
  }

  // 11, 12. Scene-linear keys.
  const bool local_tone = info.raw && s.profile.camera_local_tone && info.local_tone != nullptr;
  // Noise reduction is left out here and added in nr_key, which lets render_impl see that only the
  // noise settings changed. Exposure is in neither key, so moving it reuses the scene-linear
  // image.
  p.lin_key = internal::Hasher()
                  .u64(p.sample_key)
                  .f64(temp)
                  .f64(tint)
                  .f64(info.as_shot_temp)
                  .f64(info.as_shot_tint)
                  .text(spots_text(s.spots))
                  .text(redeye::to_string(p.eyes))
                  .text(develop::settings::to_string(s.optics))
                  .flag(s.section_enabled("optics"))
                  .flag(local_tone)
                  .u64(p.source_long)
                  .value();
  const auto& d = s.detail;
  p.nr_key = internal::Hasher()
                 .u64(p.lin_key)
                 .f64(d.nr_luminance)
                 .f64(d.nr_detail)
                 .f64(d.nr_color)
                 .f64(d.nr_color_detail)
                 .f64(d.nr_color_smoothness)
                 .value();
  return p;
}

Rendered render(const Image<Rgb>& source, const SourceInfo& info, const DevelopSettings& settings,
                const RenderRequest& request) {
  return render_impl(source, nullptr, info, settings, request, nullptr);
}

Rendered render_taking(Image<Rgb>&& source, const SourceInfo& info, const DevelopSettings& settings,
                       const RenderRequest& request) {
  // The source goes in twice, as the image to read and as the one whose pixels may be taken. That
  // works because plan has finished reading it before the sample step empties it.
  return render_impl(source, nullptr, info, settings, request, nullptr, &source);
}

Rendered render_cached(const SharedImage& source, const SourceInfo& info, const DevelopSettings& settings,
                       const RenderRequest& request, StageCache& cache) {
  return render_impl(*source, &source, info, settings, request, &cache);
}

std::optional<raster::histogram::Histogram> hdr_histogram(const Image<Rgb>& source, const SourceInfo& info,
                                                          const DevelopSettings& settings,
                                                          const RenderRequest& request) {
  if (!settings.hdr.enabled || request.output != 0 || request.region || request.proof || !request.full_quality) {
    return std::nullopt;
  }
  // Shrinks the box to at most 384 on its long side and never enlarges it: 3000 × 2000 becomes 384
  // × 256.
  const double s = std::min(
      1.0, 384.0 / static_cast<double>(std::max<std::uint64_t>(std::max(request.width, request.height), 1)));
  // Built afresh, not copied, so the request's overlay, display space and row sink don't reach
  // this render.
  RenderRequest r;
  r.width = round_size(static_cast<double>(request.width) * s);
  r.height = round_size(static_cast<double>(request.height) * s);
  r.full_quality = true;
  r.crop = request.crop;
  r.space = request.space;
  r.output = 3;
  const Rendered out = render(source, info, settings, r);
  if (!out.deep) return std::nullopt;
  const auto* f = std::get_if<std::vector<float>>(&out.deep->pixels);
  if (!f) return std::nullopt;
  // Reads the flat float buffer as pixels, which relies on Rgb being exactly three packed floats.
  const std::span<const Rgb> px(reinterpret_cast<const Rgb*>(f->data()), f->size() / 3);
  return raster::histogram::Histogram::of_hdr(px, 5.0f);
}

bool lin_needs_cpu(const DevelopSettings& s, const SourceInfo& info) {
  if (s.section_enabled("optics") && (s.optics.defringe_purple_amount > 0.0 || s.optics.defringe_green_amount > 0.0)) {
    return true;
  }
  // One spot is enough, whatever its size or opacity.
  if (!s.spots.empty()) return true;
  return s.profile.camera_local_tone && info.local_tone_usable && info.local_tone != nullptr;
}

void lin_cpu(Image<Rgb>& image, const SourceInfo& info, const Plan& p) { lin_steps(image, info, p, std::nullopt); }

std::optional<std::array<double, 3>> color_range_sample(const Image<Rgb>& source, const SourceInfo& info,
                                                        const DevelopSettings& settings,
                                                        const RenderRequest& request, double x, double y) {
  const Plan p = plan(source, info, settings, request);
  Image<Rgb> img = sample_of(source, p);
  lin_steps(img, info, p, std::nullopt);
  const geom::Point q =
      p.frame.norm_to_out(static_cast<double>(p.out_w), static_cast<double>(p.out_h)).apply(x, y);
  const double fx = std::floor(q.x), fy = std::floor(q.y);
  // Written as a negation so that a NaN coordinate also counts as outside. The check comes before
  // the casts, which are undefined for values out of range.
  if (!(fx >= 0.0 && fy >= 0.0 && fx < static_cast<double>(img.width) && fy < static_cast<double>(img.height))) {
    return std::nullopt;
  }
  const auto cx = static_cast<std::int64_t>(fx), cy = static_cast<std::int64_t>(fy);
  const float gain = static_cast<float>(std::exp2(p.settings->light.exposure));
  std::array<double, 3> sum{0, 0, 0};
  int n = 0;
  // Neighbours beyond the edge are skipped, so a corner pixel averages 4 values and an inner one
  // 9. The centre is known to be inside, so n is at least 1 at the division.
  for (std::int64_t yy = cy - 1; yy <= cy + 1; ++yy) {
    for (std::int64_t xx = cx - 1; xx <= cx + 1; ++xx) {
      if (xx < 0 || yy < 0 || xx >= static_cast<std::int64_t>(img.width) ||
          yy >= static_cast<std::int64_t>(img.height)) {
        continue;
      }
      Rgb c = img.pixels[static_cast<std::size_t>(yy) * img.width + static_cast<std::size_t>(xx)];
      for (float& v : c) {
        // Exposure is in stops, so +1 doubles the value. The curve v / (v + 1) then brings bright
        // scene values below 1 before the OkLab conversion: 0.5 at +1 stop becomes 1.0 and then
        // 0.5.
        v *= gain;
        v = v / (v + 1.0f);
      }
      const Rgb lab = colorops::to_oklab(c);
      for (int k = 0; k < 3; ++k) sum[k] += lab[k];
      ++n;
    }
  }
  for (double& v : sum) v /= n;
  return sum;
}

}  // namespace pipeline
