/*
 * Pins down the behaviour of the DevelopSettings record: its defaults, its equality, and the
 * operations that reset it, switch sections off or derive another rendition. The tests build small
 * records by hand, call an operation and compare single fields or whole records, so the reset and
 * for_raw tests lean on the equality rules tested here. effective() and sdr_rendition() return a
 * SettingsView that either refers to the original or holds an altered copy, and the tests check
 * which one came back as well as its values.
 */
#include "develop/settings.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "develop/controls.hpp"

namespace develop::settings {
namespace {

using controls::Section;

// NaN is unequal to everything, itself included, so it shows how equality, default checks and
// clamps treat a value that is not a number.
constexpr double kSettingsNaN = std::numeric_limits<double>::quiet_NaN();

TEST(SettingsRecordTest, Defaults) {
  DevelopSettings s;
  EXPECT_EQ(s.version, 1u);
  EXPECT_EQ(s.process.value, 2u);
  EXPECT_EQ(s.profile.id, "zv.color");
  EXPECT_EQ(s.profile.amount, 100.0);
  EXPECT_FALSE(s.profile.camera_local_tone);
  EXPECT_EQ(s.wb.temp, 6500.0);
  EXPECT_EQ(s.hdr.max_ev, 3.0);
  EXPECT_EQ(s.curve.split_shadows, 25.0);
  EXPECT_EQ(s.curve.split_mid, 50.0);
  EXPECT_EQ(s.curve.split_highlights, 75.0);
  EXPECT_EQ(s.curve.refine_saturation, 100.0);
  EXPECT_EQ(s.grading.blending, 50.0);
  EXPECT_EQ(s.vignette.midpoint, 50.0);
  EXPECT_EQ(s.vignette.feather, 50.0);
  EXPECT_EQ(s.grain.size, 25.0);
  EXPECT_EQ(s.grain.roughness, 50.0);
  EXPECT_EQ(s.detail.sharpen_radius, 1.0);
  EXPECT_EQ(s.detail.sharpen_detail, 25.0);
  EXPECT_EQ(s.detail.nr_detail, 50.0);
  EXPECT_EQ(s.detail.nr_color_detail, 50.0);
  EXPECT_EQ(s.detail.nr_color_smoothness, 50.0);
  EXPECT_EQ(s.optics.profile_distortion, 100.0);
  EXPECT_EQ(s.optics.profile_vignetting, 100.0);
  EXPECT_EQ(s.optics.defringe_purple_hue_lo, 30.0);
  EXPECT_EQ(s.optics.defringe_purple_hue_hi, 70.0);
  EXPECT_EQ(s.optics.defringe_green_hue_lo, 40.0);
  EXPECT_EQ(s.optics.defringe_green_hue_hi, 60.0);
  EXPECT_EQ(s.optics.vignetting_midpoint, 50.0);
  EXPECT_EQ(s.geometry.scale, 100.0);
  // The extra parentheses keep the commas inside the braces from being read as separators between
  // macro arguments.
  EXPECT_EQ(s.crop.geometry.rect, (geom::Rect{0, 0, 1, 1}));
  EXPECT_EQ(s.crop.geometry.angle, 0.0);
  EXPECT_FALSE(s.crop.aspect.has_value());
  EXPECT_FALSE(s.geometry.upright_transform.has_value());
  EXPECT_FALSE(s.enhance.denoise_on.has_value());
  EXPECT_EQ(s.orientation, geom::Orientation::Normal);
  EXPECT_EQ(s.vignette.style, VignetteStyle::HighlightPriority);

  Mask m;
  EXPECT_EQ(m.name, "Mask 1");
  EXPECT_TRUE(m.visible);
  EXPECT_EQ(m.adjust.amount, 100.0);
  EXPECT_EQ(m.adjust.exposure, 0.0);
  EXPECT_TRUE(m.components.empty());
}

TEST(SettingsRecordTest, ForRaw) {
  DevelopSettings raw = DevelopSettings::for_raw(5000, 10);
  // Only four fields are moved off their defaults, so the whole-record comparison also fails if
  // for_raw touches anything else.
  DevelopSettings expected;
  expected.wb.temp = 5000;
  expected.wb.tint = 10;
  expected.detail.sharpen_amount = 40;
  expected.detail.nr_color = 25;
  EXPECT_EQ(raw, expected);
  EXPECT_EQ(raw.wb.mode, WbMode::AsShot);
  EXPECT_EQ(raw.wb.scale, WbScale::Legacy);
}

TEST(SettingsRecordTest, Equality) {
  DevelopSettings a;
  // Fields compare as numbers, so a single NaN makes a record differ even from its own copy.
  a.light.exposure = kSettingsNaN;
  DevelopSettings copy = a;
  EXPECT_NE(a, copy);

  DevelopSettings x, y;
  // Order counts: the same two names listed the other way round make a different record.
  x.disabled_sections = {"light", "color"};
  y.disabled_sections = {"color", "light"};
  EXPECT_NE(x, y);

  // Unset and an explicit false must stay distinct, because denoise_amount() treats unset as on
  // when the amount is above zero.
  DevelopSettings unset, off;
  off.enhance.denoise_on = false;
  EXPECT_NE(unset, off);

  DevelopSettings p1, p2;
  p1.process.value = 1;
  EXPECT_NE(p1, p2);

  // -0.0 equals 0.0 although the bits differ, so a bytewise comparison could not replace this one.
  DevelopSettings z1, z2;
  z2.light.exposure = -0.0;
  EXPECT_EQ(z1, z2);

  DevelopSettings with_mask;
  with_mask.masks.emplace_back();
  // Copies are independent: renaming and appending in the copy must leave the source with its one
  // mask.
  DevelopSettings changed = with_mask;
  changed.masks[0].name = "Sky";
  changed.masks.emplace_back();
  EXPECT_EQ(with_mask.masks.size(), 1u);
  EXPECT_EQ(with_mask.masks[0].name, "Mask 1");
}

TEST(SettingsRecordTest, ShapeAndComponentEquality) {
  MaskShape radial = shape::Radial{};
  MaskShape linear = shape::Linear{};
  EXPECT_NE(radial, linear);
  EXPECT_EQ(radial.kind_name(), "radial");

  shape::Object plain;
  plain.hint = {{0.5, 0.5}};
  shape::Object with_seg = plain;
  with_seg.seg = segmask::SegMask{288, "AwA=", std::nullopt};
  EXPECT_NE(MaskShape(plain), MaskShape(with_seg));

  MaskComponent unnamed, empty_name;
  empty_name.name = "";
  EXPECT_NE(unnamed, empty_name);

  // An unset source offset is a state of its own, not an offset of zero.
  Spot auto_source, zero_offset;
  zero_offset.source_offset = Point{0, 0};
  EXPECT_NE(auto_source, zero_offset);
  EXPECT_EQ(to_string(SpotMode::Fill), "Fill");
}

TEST(SettingsOpsTest, IsUnedited) {
  DevelopSettings s;
  EXPECT_TRUE(s.is_unedited());
  // White balance and the process version do not count as edits, so this record still reads as
  // unedited.
  s.wb = {WbMode::Custom, 5000, 10, WbScale::Kelvin};
  s.process.value = 1;
  EXPECT_TRUE(s.is_unedited());

  // A switched-off section counts as an edit even with its values at their defaults. So do a NaN,
  // which equals no default, and record version 2.
  DevelopSettings effects_off;
  effects_off.disabled_sections = {"effects"};
  EXPECT_FALSE(effects_off.is_unedited());
  DevelopSettings nan_exposure;
  nan_exposure.light.exposure = kSettingsNaN;
  EXPECT_FALSE(nan_exposure.is_unedited());
  DevelopSettings v2;
  v2.version = 2;
  EXPECT_FALSE(v2.is_unedited());
}

TEST(SettingsOpsTest, NextMaskId) {
  DevelopSettings s;
  EXPECT_EQ(s.next_mask_id(), 1u);
  // The result is one above the largest id, whatever the order or count: 3, 7, 2 gives 8, not 3 or
  // 4.
  for (std::uint32_t id : {3u, 7u, 2u}) {
    Mask m;
    m.id = id;
    s.masks.push_back(m);
  }
  EXPECT_EQ(s.next_mask_id(), 8u);
  // The largest 32-bit id has no successor, so the result stays there instead of wrapping to 0.
  s.masks[1].id = 4294967295u;
  EXPECT_EQ(s.next_mask_id(), 4294967295u);
}

TEST(SettingsOpsTest, ResetSection) {
  DevelopSettings s;
  // Resetting Color restores the balance and vibrance but keeps the temperature scale and the
  // treatment.
  s.wb = {WbMode::Custom, 4800, 20, WbScale::Kelvin};
  s.treatment = Treatment::Bw;
  s.color.vibrance = 30;
  s.reset_section(Section::Color);
  EXPECT_EQ(s.wb.temp, 6500.0);
  EXPECT_EQ(s.wb.tint, 0.0);
  EXPECT_EQ(s.wb.mode, WbMode::AsShot);
  EXPECT_EQ(s.wb.scale, WbScale::Kelvin);
  EXPECT_EQ(s.color.vibrance, 0.0);
  EXPECT_EQ(s.treatment, Treatment::Bw);

  DevelopSettings g;
  // Geometry straightens the crop angle and restores the scale, while the crop rectangle and the
  // upright mode survive.
  g.crop.geometry = {{0.1, 0.1, 0.9, 0.8}, 5};
  g.geometry.upright = Upright::Full;
  g.geometry.scale = 120;
  g.reset_section(Section::Geometry);
  EXPECT_EQ(g.crop.geometry.angle, 0.0);
  EXPECT_EQ(g.crop.geometry.rect, (geom::Rect{0.1, 0.1, 0.9, 0.8}));
  EXPECT_EQ(g.geometry.upright, Upright::Full);
  EXPECT_EQ(g.geometry.scale, 100.0);

  DevelopSettings p;
  // Only the amount returns to 100; the chosen profile stays selected.
  p.profile = {"zv.mono", 40, true};
  p.reset_section(Section::Profile);
  EXPECT_EQ(p.profile, (Profile{"zv.mono", 100, true}));

  DevelopSettings r;
  // Red-eye corrections are left as they are: resetting this section changes nothing.
  r.red_eye.emplace_back();
  r.red_eye[0].darken = 90;
  DevelopSettings before = r;
  r.reset_section(Section::RedEye);
  EXPECT_EQ(r, before);

  DevelopSettings c;
  c.curve.master = {{0, 0.1}, {1, 1}};
  c.curve.split_mid = 60;
  c.reset_section(Section::Curve);
  EXPECT_EQ(c.curve, ToneCurve{});

  DevelopSettings d;
  // Detail also clears the denoise amount and returns its switch to unset, but keeps the other two
  // enhance flags.
  d.enhance = {40, true, true, true};
  d.detail.sharpen_amount = 80;
  d.reset_section(Section::Detail);
  EXPECT_EQ(d.enhance, (Enhance{0, std::nullopt, true, true}));
  EXPECT_EQ(d.detail, Detail{});

  DevelopSettings l;
  // HDR stays on after a Light reset, while its headroom and SDR adjustments go back to their
  // defaults.
  l.hdr = {true, 4, 10, 0, 0, 0, 0, 0};
  l.light.exposure = 2;
  l.reset_section(Section::Light);
  EXPECT_TRUE(l.hdr.enabled);
  EXPECT_EQ(l.hdr.max_ev, 3.0);
  EXPECT_EQ(l.hdr.sdr_brightness, 0.0);
  EXPECT_EQ(l.light.exposure, 0.0);
}

TEST(SettingsOpsTest, SectionSwitches) {
  DevelopSettings s;
  EXPECT_TRUE(s.section_enabled("optics"));
  // Disabling twice stores the name once, and enabling removes all duplicates. Names are
  // case-sensitive, so "Optics" is not found in the list and reads as enabled.
  s.set_section_enabled("optics", false);
  s.set_section_enabled("optics", false);
  EXPECT_EQ(s.disabled_sections, (std::vector<std::string>{"optics"}));
  EXPECT_FALSE(s.section_enabled("optics"));
  EXPECT_TRUE(s.section_enabled("Optics"));
  s.disabled_sections = {"optics", "light", "optics"};
  s.set_section_enabled("optics", true);
  EXPECT_EQ(s.disabled_sections, (std::vector<std::string>{"light"}));
}

TEST(SettingsOpsTest, Effective) {
  DevelopSettings s;
  // Switching effects off does not make effective() copy or clear clarity. The view refers to s
  // itself, so s must outlive it.
  s.disabled_sections = {"effects"};
  s.effects.clarity = 40;
  SettingsView same = s.effective();
  EXPECT_FALSE(same.is_copy());
  EXPECT_EQ(&same.get(), &s);

  DevelopSettings c;
  c.disabled_sections = {"color"};
  c.point_colors.resize(2);
  c.wb.temp = 4000;
  c.mixer.red.hue = 20;
  c.light.exposure = 1;
  SettingsView eff = c.effective();
  // ASSERT stops the test here, since the checks below only make sense on a copy.
  ASSERT_TRUE(eff.is_copy());
  EXPECT_TRUE(eff->point_colors.empty());
  EXPECT_EQ(eff->wb.temp, 6500.0);
  EXPECT_EQ(eff->mixer.red.hue, 0.0);
  EXPECT_EQ(eff->light.exposure, 1.0);
  EXPECT_EQ(c.point_colors.size(), 2u);
  EXPECT_EQ(c.wb.temp, 4000.0);

  DevelopSettings l;
  // Switching light off neutralises the tone curve too, and switching detail off also clears the
  // denoise switch.
  l.disabled_sections = {"light", "detail"};
  l.curve.darks = 20;
  l.light.exposure = 1;
  l.detail.sharpen_amount = 40;
  l.enhance.denoise_on = true;
  SettingsView le = l.effective();
  EXPECT_EQ(le->curve.darks, 0.0);
  EXPECT_EQ(le->light.exposure, 0.0);
  EXPECT_EQ(le->detail.sharpen_amount, 0.0);
  EXPECT_FALSE(le->enhance.denoise_on.has_value());
}

TEST(SettingsOpsTest, DenoiseAmount) {
  auto amount = [](double d, std::optional<bool> on, bool detail_off = false) {
    DevelopSettings s;
    s.enhance.denoise = d;
    s.enhance.denoise_on = on;
    if (detail_off) s.disabled_sections = {"detail"};
    return s.denoise_amount();
  };
  // The percentage becomes a fraction limited to 0 to 1: 40 gives 0.4, 250 gives 1, and -5 or NaN
  // gives 0. An explicit false or a disabled detail section forces 0.
  EXPECT_FLOAT_EQ(amount(40, std::nullopt), 0.4f);
  EXPECT_EQ(amount(40, false), 0.0f);
  EXPECT_EQ(amount(0, true), 0.0f);
  EXPECT_EQ(amount(250, true), 1.0f);
  EXPECT_EQ(amount(40, std::nullopt, true), 0.0f);
  EXPECT_EQ(amount(kSettingsNaN, true), 0.0f);
  EXPECT_EQ(amount(-5, true), 0.0f);
}

TEST(SettingsOpsTest, SdrRendition) {
  DevelopSettings plain;
  EXPECT_FALSE(plain.sdr_rendition().is_copy());

  DevelopSettings h;
  // The SDR adjustments are added to the ordinary sliders and then limited: contrast 70 + 50 = 120
  // ends at 100, and exposure stops at 5. Clarity becomes 0 - 30 = -30, and blacks keeps its 12.
  // The copy has HDR off but retains the adjustment fields, and the source record is unchanged.
  h.hdr.enabled = true;
  h.hdr.sdr_brightness = 100;
  h.hdr.sdr_contrast = 50;
  h.hdr.sdr_clarity = -30;
  h.light.exposure = 4.5;
  h.light.contrast = 70;
  h.light.blacks = 12;
  SettingsView sdr = h.sdr_rendition();
  ASSERT_TRUE(sdr.is_copy());
  EXPECT_FALSE(sdr->hdr.enabled);
  EXPECT_EQ(sdr->light.exposure, 5.0);
  EXPECT_EQ(sdr->light.contrast, 100.0);
  EXPECT_EQ(sdr->effects.clarity, -30.0);
  EXPECT_EQ(sdr->light.blacks, 12.0);
  EXPECT_EQ(sdr->hdr.sdr_brightness, 100.0);
  EXPECT_TRUE(h.hdr.enabled);
}

TEST(SettingsOpsTest, GroupPredicates) {
  Hdr hdr;
  EXPECT_TRUE(hdr.is_default());
  EXPECT_EQ(hdr.peak(), 1.0f);
  hdr.sdr_whites = -0.0;
  EXPECT_TRUE(hdr.is_default());
  hdr.sdr_whites = kSettingsNaN;
  EXPECT_FALSE(hdr.is_default());
  hdr = Hdr{};
  // With HDR on, the peak is 2 to the power max_ev, with the exponent held between 0 and 5: 3
  // gives 8, 7 gives 32, -1 gives 1. NaN falls back to the default of 3, hence 8. With HDR off the
  // peak is 1.
  hdr.enabled = true;
  EXPECT_EQ(hdr.peak(), 8.0f);
  hdr.max_ev = 7;
  EXPECT_EQ(hdr.peak(), 32.0f);
  hdr.max_ev = -1;
  EXPECT_EQ(hdr.peak(), 1.0f);
  hdr.max_ev = kSettingsNaN;
  EXPECT_EQ(hdr.peak(), 8.0f);

  ColorGrading g;
  // A hue without saturation has no effect, and neither has balance alone, so grading stays
  // neutral until a saturation is set.
  g.shadows.hue = 200;
  g.balance = 50;
  EXPECT_TRUE(g.is_neutral());
  g.global.sat = 5;
  EXPECT_FALSE(g.is_neutral());

  Mixer m;
  EXPECT_TRUE(m.is_neutral());
  m.magenta.lum = 1;
  EXPECT_FALSE(m.is_neutral());
  // Comparing addresses proves that band() returns the member itself rather than a copy.
  EXPECT_EQ(&m.band(7), &m.magenta);

  // No points at all means identity, as do points on the diagonal. A NaN point does not, even
  // though both its coordinates are NaN.
  EXPECT_TRUE(ToneCurve::point_curve_is_identity({}));
  EXPECT_TRUE(ToneCurve::point_curve_is_identity({{0, 0}, {0.5, 0.5}, {1, 1}}));
  EXPECT_FALSE(ToneCurve::point_curve_is_identity({{0, 0.1}}));
  EXPECT_FALSE(ToneCurve::point_curve_is_identity({{kSettingsNaN, kSettingsNaN}}));

  EmbeddedLens lens;
  // A warp alone is not a stage. One filled entry is enough, even with the entries before it left
  // untouched.
  lens.warp = EmbeddedWarp{};
  EXPECT_FALSE(lens.has_stages());
  lens.stages[2] = EmbeddedWarpStage{};
  EXPECT_TRUE(lens.has_stages());

  EXPECT_EQ(ProcessVersion{1}.process(), Process::Earlier);
  EXPECT_EQ(ProcessVersion{0}.process(), Process::Earlier);
  EXPECT_EQ(ProcessVersion{2}.process(), Process::Current);
}

}  // namespace
}  // namespace develop::settings
