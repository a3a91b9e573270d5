/*
 * Checks the render pipeline from request to picture: window and size arithmetic, the plan a
 * request turns into, then the rendered pixels, histograms and cache contents. Expectations are
 * mostly relative, comparing two plans or two renders of the same small synthetic picture, so a
 * change that shifts both sides alike passes here. The plan tests call plan() directly and look at
 * its keys, frame, window and airlight, while the render tests confirm that shortcuts such as
 * regions, taking the source or caching leave the picture as a plain render makes it. Within the
 * cache test the steps build on each other and must stay in order.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "pipeline/airlight.hpp"
#include "pipeline/local_tone.hpp"
#include "pipeline/render.hpp"
#include "pipeline/spots.hpp"

namespace {

using develop::settings::DevelopSettings;
using develop::settings::Spot;
using develop::settings::SpotMode;
using pipeline::PixelWindow;
using pipeline::RenderRequest;
using pipeline::SourceInfo;
using raster::Image;
using raster::Rgb;
namespace pl = pipeline;

// A small scene-linear picture with structure in every channel.
Image<Rgb> picture(std::uint64_t w, std::uint64_t h) {
  // The gradients give each position its own colour and the ripple adds local detail to red and
  // blue, so a shifted or wrongly scaled render shows up in the pixel comparisons. Coordinates are
  // divided by the full width and height, so u and v start at 0 and stay below 1.
  return Image<Rgb>::from_fn(w, h, [=](std::uint64_t x, std::uint64_t y) {
    const float u = static_cast<float>(x) / static_cast<float>(w), v = static_cast<float>(y) / static_cast<float>(h);
    const float ripple = 0.05f * std::sin(0.7f * static_cast<float>(x)) * std::cos(0.4f * static_cast<float>(y));
    return Rgb{0.05f + 0.5f * u + ripple, 0.1f + 0.3f * v, 0.25f * (1.0f - u) + 0.1f * v + ripple};
  });
}

// Fills in the size and leaves the other fields at their defaults. Tests lean on those defaults: a
// plain request counts as a full-quality display render of the whole frame, which is what the HDR
// histogram test needs.
RenderRequest request(std::uint64_t w, std::uint64_t h) {
  RenderRequest r;
  r.width = w;
  r.height = h;
  return r;
}

TEST(Render, WindowClamp) {
  // The origin is pulled inside first, then the size is cut to what remains, with at least one
  // pixel left. Here x 5000 becomes 99 in a width of 100, and the zero size becomes 1 by 1.
  EXPECT_EQ((PixelWindow{5000, 0, 0, 0}.clamped(100, 50)), (PixelWindow{99, 0, 1, 1}));
  // Starting at 90 of 100 and 40 of 50 leaves 10 pixels each way, so 30 by 30 shrinks to 10 by 10.
  EXPECT_EQ((PixelWindow{90, 40, 30, 30}.clamped(100, 50)), (PixelWindow{90, 40, 10, 10}));
  // Even an empty picture yields a 1 by 1 window, so code working on a clamped window need not
  // handle a zero size.
  EXPECT_EQ((PixelWindow{0, 0, 5, 5}.clamped(0, 0)), (PixelWindow{0, 0, 1, 1}));
}

TEST(Render, SettingsFor) {
  DevelopSettings hdr;
  hdr.hdr.enabled = true;
  hdr.hdr.sdr_brightness = 20;
  RenderRequest r;
  r.output = 3;
  // Comparing addresses proves that the settings are passed through by reference. The result then
  // depends on the caller's object staying alive.
  EXPECT_EQ(&pl::settings_for(hdr, r).get(), &hdr);
  r.output = 0;
  const auto sdr = pl::settings_for(hdr, r);
  // Output 0 cannot keep HDR on, so a changed copy comes back and the caller's settings stay as
  // they were.
  EXPECT_TRUE(sdr.is_copy());
  EXPECT_FALSE(sdr->hdr.enabled);
}

TEST(Render, OutputSize) {
  struct Case {
    double cw, ch;
    std::uint64_t w, h, rw, rh;
  };
  // The crop keeps its shape inside the box, rounded to whole pixels: 1500 by 1000 at width 1000
  // gives 666.67, so 667. With a box height of 666 the width stays 1000 and the height is held to
  // 666, where one uniform scale would give 999 by 666. A zero box still gives 1 by 1, and an
  // empty crop is fitted as a square.
  for (const Case& c : {Case{1500, 1000, 1000, 1000, 1000, 667}, Case{1500, 1000, 1000, 666, 1000, 666},
                        Case{1500, 1000, 1000, 667, 1000, 667}, Case{1500, 1000, 1000, 668, 1000, 667},
                        Case{1500, 1000, 300, 2000, 300, 200}, Case{1000, 1500, 2000, 300, 200, 300},
                        Case{1500, 1000, 0, 0, 1, 1}, Case{0, 0, 10, 20, 10, 10}}) {
    EXPECT_EQ(pl::fit_output(c.cw, c.ch, c.w, c.h), (std::pair<std::uint64_t, std::uint64_t>{c.rw, c.rh}))
        << c.cw << "x" << c.ch << " in " << c.w << "x" << c.h;
  }
  DevelopSettings crop;
  // The quarter turn makes 4000 by 3000 into 3000 by 4000, and the rectangle spans half of each
  // side (0.1 to 0.6 and 0 to 0.5), hence 1500 by 2000.
  crop.crop.geometry.rect = {0.1, 0.0, 0.6, 0.5};
  crop.orientation = geom::Orientation::Rotate90;
  const auto [nw, nh] = pl::native_output_size(4000, 3000, crop);
  EXPECT_DOUBLE_EQ(nw, 1500.0);
  EXPECT_DOUBLE_EQ(nh, 2000.0);
}

TEST(Render, Keys) {
  const Image<Rgb> src = picture(90, 60);
  // The unedited plan is the reference for the table below, so its source, source info and request
  // size must match those used in the loop, or keys would differ for reasons other than the edit.
  const pl::Plan base = pl::plan(src, SourceInfo{}, DevelopSettings{}, request(90, 60));
  EXPECT_EQ(base.out_w, 90u);
  EXPECT_DOUBLE_EQ(base.scale, 90.0);
  // One row per develop control or group: which of the three stage keys the
  // change must move. The settings go through the same effective / SDR
  // steps as a render, so switching a section off counts as the render sees
  // it. A key that fails to move for a control its stage reads would serve a
  // stale image from the stage cache; a key that moves needlessly repeats work.
  enum Moves { None, Nr, Lin, All };
  struct Case {
    const char* what;
    std::function<void(DevelopSettings&)> edit;
    Moves moves;
  };
  using namespace develop::settings;
  const Case cases[] = {
      // Finish-stage controls: no key moves.
      {"exposure", [](DevelopSettings& d) { d.light.exposure = 1; }, None},
      {"light", [](DevelopSettings& d) { d.light = {0, 20, -30, 40, 10, -10}; }, None},
      {"tone curve", [](DevelopSettings& d) { d.curve.master = {{0, 0}, {0.5, 0.6}, {1, 1}}; }, None},
      {"vibrance, saturation", [](DevelopSettings& d) { d.color = {20, -10}; }, None},
      {"colour mixer", [](DevelopSettings& d) { d.mixer.red.hue = 20; }, None},
      {"point colour", [](DevelopSettings& d) { d.point_colors.emplace_back(); }, None},
      {"black and white", [](DevelopSettings& d) {
         d.treatment = Treatment::Bw;
         d.bw_mix.blue = -30;
       },
       None},
      {"colour grading", [](DevelopSettings& d) { d.grading.balance = 30; }, None},
      {"texture, clarity, dehaze", [](DevelopSettings& d) { d.effects = {20, 30, 40}; }, None},
      {"post-crop vignette", [](DevelopSettings& d) { d.vignette.amount = -40; }, None},
      {"grain", [](DevelopSettings& d) { d.grain.amount = 30; }, None},
      {"sharpening", [](DevelopSettings& d) {
         d.detail.sharpen_amount = 60;
         d.detail.sharpen_radius = 2;
       },
       None},
      {"nr contrast", [](DevelopSettings& d) { d.detail.nr_contrast = 30; }, None},
      {"calibration", [](DevelopSettings& d) { d.calibration.red_hue = 15; }, None},
      {"profile amount", [](DevelopSettings& d) { d.profile.amount = 50; }, None},
      {"local tone without a grid", [](DevelopSettings& d) { d.profile.camera_local_tone = true; }, None},
      {"mask", [](DevelopSettings& d) {
         Mask m;
         m.id = 1;
         m.adjust.exposure = 1;
         d.masks.push_back(m);
       },
       None},
      {"lens blur", [](DevelopSettings& d) { d.lens_blur = {true, 50, 0.5, 0.2}; }, None},
      {"hdr (SDR rendition shifts only finish controls)", [](DevelopSettings& d) {
         d.hdr.enabled = true;
         d.hdr.sdr_brightness = 20;
       },
       None},
      {"light section off", [](DevelopSettings& d) {
         d.light.exposure = 1;
         d.set_section_enabled("light", false);
       },
       None},
      // Noise reduction: only the noise-reduction key.
      {"nr luminance", [](DevelopSettings& d) { d.detail.nr_luminance = 30; }, Nr},
      {"nr detail", [](DevelopSettings& d) { d.detail.nr_detail = 20; }, Nr},
      {"nr colour", [](DevelopSettings& d) { d.detail.nr_color = 30; }, Nr},
      {"nr colour detail", [](DevelopSettings& d) { d.detail.nr_color_detail = 20; }, Nr},
      {"nr colour smoothness", [](DevelopSettings& d) { d.detail.nr_color_smoothness = 20; }, Nr},
      {"detail section off with nr", [](DevelopSettings& d) {
         // A strength that would move the noise-reduction key by itself, cancelled by the
         // switched-off section, so the plan must equal the unedited one.
         d.detail.nr_luminance = 30;
         d.set_section_enabled("detail", false);
       },
       None},
      // Scene-linear controls: the scene-linear and noise-reduction keys.
      {"white balance", [](DevelopSettings& d) {
         d.wb.mode = WbMode::Custom;
         d.wb.temp = 4000;
       },
       Lin},
      {"tint", [](DevelopSettings& d) {
         d.wb.mode = WbMode::Custom;
         d.wb.tint = 20;
       },
       Lin},
      {"spot", [](DevelopSettings& d) {
         Spot s;
         s.points = {{0.5, 0.5}};
         d.spots.push_back(s);
       },
       Lin},
      {"red eye", [](DevelopSettings& d) {
         RedEye e;
         e.center = {0.5, 0.5};
         e.rx = e.ry = 0.05;
         d.red_eye.push_back(e);
       },
       Lin},
      {"purple defringe", [](DevelopSettings& d) { d.optics.defringe_purple_amount = 5; }, Lin},
      {"green defringe hue", [](DevelopSettings& d) {
         d.optics.defringe_green_amount = 5;
         d.optics.defringe_green_hue_hi = 70;
       },
       Lin},
      // Geometry: every key.
      {"crop", [](DevelopSettings& d) { d.crop.geometry.rect.x0 = 0.1; }, All},
      {"straighten", [](DevelopSettings& d) { d.crop.geometry.angle = 2; }, All},
      {"flip", [](DevelopSettings& d) { d.crop.flip_h = true; }, All},
      {"orientation", [](DevelopSettings& d) { d.orientation = geom::Orientation::Rotate180; }, All},
      {"perspective", [](DevelopSettings& d) { d.geometry.vertical = 20; }, All},
      {"transform rotate", [](DevelopSettings& d) { d.geometry.rotate = 3; }, All},
      {"transform scale", [](DevelopSettings& d) { d.geometry.scale = 90; }, All},
      {"lens distortion", [](DevelopSettings& d) { d.optics.distortion = 30; }, All},
      {"lens vignetting", [](DevelopSettings& d) { d.optics.vignetting = 40; }, All},
      {"manual CA", [](DevelopSettings& d) { d.optics.ca_red = 30; }, All},
      {"geometry section off", [](DevelopSettings& d) {
         d.geometry.vertical = 20;
         d.set_section_enabled("geometry", false);
       },
       None},
  };
  for (const Case& c : cases) {
    DevelopSettings d;
    c.edit(d);
    const RenderRequest r = request(90, 60);
    // Keep eff in a variable of its own: settings_for may hand back a reference to the very
    // settings it was given, so a temporary would be gone before plan reads it.
    const auto eff = d.effective();
    const auto s = pl::settings_for(*eff, r);
    const pl::Plan p = pl::plan(src, SourceInfo{}, *s, r);
    // Comparing two booleans tests both directions, a key that stays when it should move and one
    // that moves when it should stay. For a Lin row such as tint, the sample key must be equal
    // while the other two must differ.
    EXPECT_EQ(p.sample_key != base.sample_key, c.moves == All) << c.what;
    EXPECT_EQ(p.lin_key != base.lin_key, c.moves >= Lin) << c.what;
    EXPECT_EQ(p.nr_key != base.nr_key, c.moves >= Nr) << c.what;
  }
  // A raw carrying a local-tone grid: the camera local tone and the white
  // balance presets change the scene-linear image.
  SourceInfo raw;
  raw.raw = true;
  raw.as_shot_temp = 5000;
  raw.as_shot_tint = 5;
  // A default-constructed grid is enough, since the plan is only asked for keys and no pixels are
  // rendered from it.
  raw.local_tone = std::make_shared<const pl::local_tone::LocalTone>();
  // A raw source needs its own reference plan; comparing with base would mix the effect of the
  // source info into the result.
  const pl::Plan raw_base = pl::plan(src, raw, DevelopSettings{}, request(90, 60));
  for (const auto& edit : {std::function<void(DevelopSettings&)>{[](DevelopSettings& d) {
                             d.profile.camera_local_tone = true;
                           }},
                           std::function<void(DevelopSettings&)>{[](DevelopSettings& d) { d.wb.mode = WbMode::Tungsten; }}}) {
    DevelopSettings d;
    edit(d);
    const pl::Plan p = pl::plan(src, raw, d, request(90, 60));
    // Both edits act after sampling, so the sampled image stays reusable while the two later
    // stages must be redone.
    EXPECT_EQ(p.sample_key, raw_base.sample_key);
    EXPECT_NE(p.lin_key, raw_base.lin_key);
    EXPECT_NE(p.nr_key, raw_base.nr_key);
  }
  // Switching the optics section off drops what it contributed: the
  // scene-linear key moves away from the defringed or corrected photo's and
  // the sample key returns to the unedited photo's.
  for (const auto& edit : {std::function<void(DevelopSettings&)>{[](DevelopSettings& d) {
                             d.optics.defringe_purple_amount = 5;
                           }},
                           std::function<void(DevelopSettings&)>{[](DevelopSettings& d) { d.optics.distortion = 30; }}}) {
    DevelopSettings d;
    edit(d);
    const pl::Plan on = pl::plan(src, SourceInfo{}, d, request(90, 60));
    // These settings go to plan without effective() in between, so plan itself has to respect the
    // section switch. For the distortion edit, the sample key returning to base shows that it
    // does.
    d.set_section_enabled("optics", false);
    const pl::Plan off = pl::plan(src, SourceInfo{}, d, request(90, 60));
    EXPECT_EQ(off.sample_key, base.sample_key);
    EXPECT_NE(off.lin_key, on.lin_key);
  }
  // The automatic lateral CA finds nothing on a neutral picture: the frame
  // and keys equal those without it.
  DevelopSettings ca;
  ca.optics.remove_ca = true;
  const pl::Plan with_ca = pl::plan(src, SourceInfo{}, ca, request(90, 60));
  // Finding no correction must leave the warp empty rather than store one that does nothing, and
  // frame_for called directly must agree with the plan.
  EXPECT_FALSE(with_ca.frame.warp.has_value());
  EXPECT_EQ(with_ca.sample_key, base.sample_key);
  EXPECT_FALSE(pl::frame_for(src, SourceInfo{}, ca, true).warp.has_value());
}

TEST(Render, RegionPlans) {
  const Image<Rgb> src = picture(200, 100);
  RenderRequest r = request(200, 100);
  // Reaches past the 200 by 100 output on purpose: from 150 and 60 only 50 by 40 pixels remain,
  // which is the planned size.
  r.region = PixelWindow{150, 60, 100, 100};
  const pl::Plan p = pl::plan(src, SourceInfo{}, DevelopSettings{}, r);
  EXPECT_EQ(p.out_w, 50u);
  EXPECT_EQ(p.out_h, 40u);
  // Nothing in the default settings reads beyond the region, so there is no surplus to cut away
  // and no window. Without dehaze there is no airlight to carry either.
  EXPECT_FALSE(p.window.has_value());
  EXPECT_FALSE(p.airlight.has_value());
  ASSERT_TRUE(p.frame.view.has_value());
  EXPECT_DOUBLE_EQ(p.frame.view->x, 150.0);
  // The region becomes part of the frame's crop, 150 / 200 = 0.75, while the long side stays that
  // of the whole output, 200 and not the region's 50.
  EXPECT_DOUBLE_EQ(p.frame.crop.rect.x0, 0.75);
  EXPECT_EQ(p.frame.output_long(p.out_w, p.out_h), 200u);
  // Dehaze: the whole frame's airlight at proxy size.
  DevelopSettings haze;
  haze.effects.dehaze = 40;
  const pl::Plan hz = pl::plan(src, SourceInfo{}, haze, r);
  ASSERT_TRUE(hz.airlight.has_value());
  const auto full_frame = pl::frame_for(src, SourceInfo{}, haze, true);
  // An estimate from the region alone would change with the view, so the plan carries one made
  // from the full frame. A whole-frame request leaves the field empty.
  EXPECT_EQ(*hz.airlight, pipeline::local::frame_airlight(src, SourceInfo{}, haze, full_frame, 200, 100));
  EXPECT_FALSE(pl::plan(src, SourceInfo{}, haze, request(200, 100)).airlight.has_value());
  // A spot reading from outside the region enlarges the rendered area; the
  // window cuts back to the region.
  DevelopSettings sp;
  Spot s;
  s.mode = SpotMode::Clone;
  // On the 200 by 100 output the spot sits at about 160, 75, inside the region, while its source
  // lies 0.3 of the width to the left, at about 100, well before the region's first column at 150.
  s.points = {{0.8, 0.75}};
  s.size = 0.02;
  s.source_offset = geom::Point{-0.3, 0.0};
  sp.spots = {s};
  RenderRequest rr = request(200, 100);
  rr.region = PixelWindow{150, 60, 40, 30};
  const pl::Plan ps = pl::plan(src, SourceInfo{}, sp, rr);
  ASSERT_TRUE(ps.window.has_value());
  EXPECT_EQ(ps.window->w, 40u);
  EXPECT_EQ(ps.window->h, 30u);
  // The planned width is that of the enlarged area, and the window holds the size the caller gets
  // back. Code that reads out_w as the final size would be wrong for such plans.
  EXPECT_GT(ps.out_w, 40u);
  const pl::Rendered out = pl::render(src, SourceInfo{}, sp, rr);
  EXPECT_EQ(out.image.width, 40u);
  EXPECT_EQ(out.image.height, 30u);
  // The region shows the same pixels as the whole render.
  const pl::Rendered whole = pl::render(src, SourceInfo{}, sp, request(200, 100));
  int differ = 0;
  for (std::uint64_t y = 0; y < 30; ++y) {
    for (std::uint64_t x = 0; x < 40; ++x) {
      // Pixel (x, y) of the region is pixel (150 + x, 60 + y) of the whole render, whose rows are
      // 200 long. The three colour channels are compared, and the largest gap may be one 8-bit
      // step.
      const auto a = out.image.pixels[y * 40 + x], b = whole.image.pixels[(60 + y) * 200 + 150 + x];
      for (int k = 0; k < 3; ++k) differ = std::max(differ, std::abs(int(a[k]) - int(b[k])));
    }
  }
  EXPECT_LE(differ, 1);
}

TEST(Render, AutomaticSpotSourceOfRegions) {
  const Image<Rgb> src = picture(256, 128);
  DevelopSettings d;
  Spot s;
  // No source offset is given, so planning has to choose one. It writes the choice into a copy of
  // the settings, and the choice must be the one pick_source makes without knowing the region;
  // otherwise the patch would change as the view moves.
  s.points = {{0.5, 0.5}};
  s.size = 0.02;
  d.spots = {s};
  RenderRequest r = request(256, 128);
  r.region = PixelWindow{100, 40, 50, 50};
  const pl::Plan p = pl::plan(src, SourceInfo{}, d, r);
  ASSERT_TRUE(p.settings.is_copy());
  const auto picked = pl::spots::pick_source(src, SourceInfo{}, d, s, std::nullopt);
  EXPECT_EQ(p.settings->spots[0].source_offset, picked);
}

// A render that may take its source's pixels gives the very same picture
// and histogram as one that copies them, at full size (taken) and not.
TEST(Render, TakingTheSource) {
  DevelopSettings edited;
  edited.effects.clarity = 20;
  edited.detail.nr_luminance = 20;
  edited.light.exposure = 0.3;
  const struct {
    DevelopSettings settings;
    std::uint64_t w, h;
  } cases[] = {{DevelopSettings{}, 120, 80}, {edited, 120, 80}, {DevelopSettings{}, 60, 40}};
  const Image<Rgb> src = picture(120, 80);
  for (const auto& c : cases) {
    const pl::Rendered copied = pl::render(src, SourceInfo{}, c.settings, request(c.w, c.h));
    // A fresh copy for each case, because render_taking may consume the pixels it is given and src
    // is needed again by the next case.
    Image<Rgb> owned = src;
    const pl::Rendered taken = pl::render_taking(std::move(owned), SourceInfo{}, c.settings, request(c.w, c.h));
    EXPECT_EQ(taken.image, copied.image) << c.w;
    EXPECT_EQ(taken.histogram, copied.histogram) << c.w;
  }
}

TEST(Render, StageCache) {
  const auto src = std::make_shared<const Image<Rgb>>(picture(120, 80));
  // Room for two entries, so the eviction at the end needs just a third.
  pl::StageCache cache(2);
  DevelopSettings d;
  d.effects.clarity = 20;
  d.detail.nr_luminance = 20;
  RenderRequest r = request(120, 80);
  // Below full quality the cache may keep the clarity plane across a noise-reduction change, which
  // the steps below depend on.
  r.full_quality = false;
  const pl::Rendered first = pl::render_cached(src, SourceInfo{}, d, r, cache);
  ASSERT_EQ(cache.entries().size(), 1u);
  // Copied by value, since later renders update or drop the entry and the checks need its earlier
  // state.
  const pl::CacheEntry e1 = cache.entries()[0];
  EXPECT_EQ(e1.source, src);
  // Three 4-byte floats make 12 bytes a pixel, so two images of 120 by 80 take 230400 bytes. The
  // total must be larger because the planes are counted too.
  EXPECT_GT(cache.bytes(), 120u * 80 * 12 * 2);
  // The same render again: a hit that changes nothing, the same picture.
  const pl::Rendered again = pl::render_cached(src, SourceInfo{}, d, r, cache);
  EXPECT_EQ(again.image, first.image);
  EXPECT_EQ(again.histogram, first.histogram);
  EXPECT_EQ(cache.entries()[0].lin, e1.lin);
  EXPECT_EQ(first.image, pl::render(*src, SourceInfo{}, d, r).image);
  // Exposure only: everything reused.
  DevelopSettings brighter = d;
  brighter.light.exposure = 0.5;
  const pl::Rendered b = pl::render_cached(src, SourceInfo{}, brighter, r, cache);
  EXPECT_NE(b.image, first.image);
  ASSERT_EQ(cache.entries().size(), 1u);
  EXPECT_EQ(cache.entries()[0].lin, e1.lin);
  EXPECT_EQ(cache.entries()[0].planes.clar.plane, e1.planes.clar.plane);
  // Noise reduction changed (not full quality): a new scene-linear image;
  // clarity kept, log luminance redone; the entry is updated.
  DevelopSettings nr = d;
  nr.detail.nr_luminance = 40;
  pl::render_cached(src, SourceInfo{}, nr, r, cache);
  ASSERT_EQ(cache.entries().size(), 1u);
  const pl::CacheEntry e2 = cache.entries()[0];
  // Noise reduction runs after sampling, so the sampled image is kept. The cached lin image
  // already includes noise reduction and is therefore replaced.
  EXPECT_EQ(e2.sampled, e1.sampled);
  EXPECT_NE(e2.lin, e1.lin);
  EXPECT_EQ(e2.planes.clar.plane, e1.planes.clar.plane);
  EXPECT_NE(e2.planes.log_l, e1.planes.log_l);
  // Full quality recomputes all planes.
  RenderRequest full = r;
  full.full_quality = true;
  DevelopSettings nr2 = d;
  nr2.detail.nr_luminance = 60;
  pl::render_cached(src, SourceInfo{}, nr2, full, cache);
  EXPECT_NE(cache.entries()[0].planes.clar.plane, e2.planes.clar.plane);
  // A different source object with the same pixels misses; a third sample
  // key pushes out the oldest entry.
  const auto copy = std::make_shared<const Image<Rgb>>(*src);
  // Entries are matched by the identity of the source object, not by its pixels, so callers must
  // pass the same shared pointer to get a hit. The new entry goes to the back.
  pl::render_cached(copy, SourceInfo{}, d, r, cache);
  ASSERT_EQ(cache.entries().size(), 2u);
  EXPECT_EQ(cache.entries()[1].source, copy);
  // The smaller size gives another sample key for src. The entry at the front is dropped, which
  // moves the one for copy to index 0.
  pl::render_cached(src, SourceInfo{}, d, request(60, 40), cache);
  ASSERT_EQ(cache.entries().size(), 2u);
  EXPECT_EQ(cache.entries()[0].source, copy);
  cache.clear();
  EXPECT_EQ(cache.entries().size(), 0u);
  EXPECT_EQ(cache.bytes(), 0u);
}

TEST(Render, DeepAndHdr) {
  const Image<Rgb> src = picture(64, 48);
  DevelopSettings d;
  RenderRequest r = request(64, 48);
  r.output = 1;
  // This region covers the whole frame, so it cuts nothing off.
  r.region = PixelWindow{0, 0, 64, 48};
  const pl::Rendered deep = pl::render(src, SourceInfo{}, d, r);
  ASSERT_TRUE(deep.deep.has_value());
  EXPECT_TRUE(std::holds_alternative<std::vector<std::uint16_t>>(deep.deep->pixels));
  // The 8-bit picture has to be derived from the 16-bit one, and the histogram from that 8-bit
  // picture, so the three cannot disagree.
  EXPECT_EQ(deep.image, deep.deep->to_rgba8());
  EXPECT_EQ(deep.histogram, raster::histogram::Histogram::of_srgb8(deep.image));
  // An HDR overlay on settings without HDR draws nothing extra.
  RenderRequest ov = request(64, 48);
  ov.overlay = pl::visualize::HdrOverlay{};
  EXPECT_EQ(pl::render(src, SourceInfo{}, d, ov).image, pl::render(src, SourceInfo{}, d, request(64, 48)).image);
  // The HDR histogram only for full-quality whole-frame display renders of
  // HDR settings without a proof.
  DevelopSettings hdr;
  hdr.hdr.enabled = true;
  EXPECT_TRUE(pl::hdr_histogram(src, SourceInfo{}, hdr, request(64, 48)).has_value());
  EXPECT_FALSE(pl::hdr_histogram(src, SourceInfo{}, d, request(64, 48)).has_value());
  RenderRequest region = request(64, 48);
  region.region = PixelWindow{0, 0, 10, 10};
  RenderRequest proof = request(64, 48);
  proof.proof = pl::output::Proof{};
  RenderRequest deep_kind = request(64, 48);
  deep_kind.output = 2;
  RenderRequest quick = request(64, 48);
  quick.full_quality = false;
  // Every request here breaks exactly one condition, so a failure points to the check that was
  // lost.
  for (const RenderRequest& q : {region, proof, deep_kind, quick}) {
    EXPECT_FALSE(pl::hdr_histogram(src, SourceInfo{}, hdr, q).has_value());
  }
}

TEST(Render, ColourRangeSample) {
  const Image<Rgb> src = Image<Rgb>::filled(40, 30, Rgb{0.2f, 0.3f, 0.4f});
  DevelopSettings d;
  // The crop starts at 0.25 of the width, leaving 30 of 40 columns. Sample positions refer to the
  // uncropped frame, so 0.1 falls left of the crop and gives no value, while 0.999 is still inside
  // it.
  d.crop.geometry.rect = {0.25, 0.0, 1.0, 1.0};
  const RenderRequest r = request(30, 30);
  EXPECT_FALSE(pl::color_range_sample(src, SourceInfo{}, d, r, 0.1, 0.5).has_value());
  const auto corner = pl::color_range_sample(src, SourceInfo{}, d, r, 0.999, 0.999);
  ASSERT_TRUE(corner.has_value());
  // The sample is compressed with x / (1 + x) per channel before the change to Oklab, so 0.2
  // becomes about 0.167. The picture is one flat colour, so the exact position does not affect the
  // value.
  const Rgb lab = pl::colorops::to_oklab({0.2f / 1.2f, 0.3f / 1.3f, 0.4f / 1.4f});
  for (int k = 0; k < 3; ++k) EXPECT_NEAR((*corner)[k], lab[k], 1e-6);
}

TEST(Render, NoTimingLinesWithoutTheVariable) {
  // The presence of the variable decides, whatever its value. Timing lines would then be expected
  // on stderr, so the test steps aside.
  if (std::getenv("OMBREVALIS_PROFILE") != nullptr) GTEST_SKIP() << "timing switched on";
  testing::internal::CaptureStderr();
  pl::render(picture(20, 10), SourceInfo{}, DevelopSettings{}, request(20, 10));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(Render, LinNeedsCpu) {
  DevelopSettings d;
  EXPECT_FALSE(pl::lin_needs_cpu(d, SourceInfo{}));
  d.optics.defringe_green_amount = 3;
  EXPECT_TRUE(pl::lin_needs_cpu(d, SourceInfo{}));
  // The defringe amount is still set, so the answer turns on the section switch. That section
  // stays off below, which leaves the added spot as the sole reason for the last result.
  d.set_section_enabled("optics", false);
  EXPECT_FALSE(pl::lin_needs_cpu(d, SourceInfo{}));
  d.spots.push_back(Spot{});
  EXPECT_TRUE(pl::lin_needs_cpu(d, SourceInfo{}));
}

}  // namespace
