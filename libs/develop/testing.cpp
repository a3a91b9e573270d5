/*
 * Builds one large, repeatable DevelopSettings record from fixed values plus an offset taken from
 * the seed. Plain groups are filled first, then two small segmentation masks, which feed the list
 * of shapes; a loop wraps each shape in a mask of its own, and the retouching lists and remaining
 * groups follow. Nothing here limits the offset, so large seeds push values beyond the range
 * sliders or coordinates normally have.
 */
#include "develop/testing.hpp"

#include <vector>

namespace develop::testing {

using namespace settings;

DevelopSettings rich_settings(int seed) {
  // Quarter steps are exact in binary, so neighbouring seeds give distinct offsets: seed 1 turns
  // an exposure of 0.35 into about 0.6.
  const double k = seed * 0.25;
  DevelopSettings s;
  s.version = 3;
  s.process.value = 7;
  // The quotes and the tab must be escaped when the id is written as JSON.
  s.profile = {"zv.mono \"quoted\"\t", 80.5 + k, true};
  s.treatment = Treatment::Bw;
  s.wb = {WbMode::Custom, 5150 + k, -12.5, WbScale::Kelvin};
  s.light = {0.35 + k, 10, -20, 30, -40, 50};
  s.hdr = {true, 3.5, 10, -10, 20, -20, 30, -30};
  s.curve.highlights = 1 + k;
  s.curve.split_mid = 45;
  s.curve.master = {{0, 0.05}, {0.5, 0.55}, {1, 1}};
  s.curve.red = {{0.25, 0.2}};
  s.curve.blue = {{0.1, 0.1 + k}, {0.9, 0.95}};
  s.curve.refine_saturation = 80;
  s.color = {12, -8};
  s.mixer.orange = {10, 20, -30};
  // A tiny value that is still not zero; rounding to a few decimals would lose it.
  s.mixer.magenta.lum = 1e-6;
  s.point_colors = {PointColor{0.6, 0.12, 210 + k, 5, -5, 2, 1, 40, 30, 20, 10}, PointColor{}};
  s.bw_mix.aqua = 33;
  s.grading.shadows = {200, 15, -5};
  s.grading.global = {30, 5, 2 + k};
  s.grading.blending = 60;
  s.grading.balance = -10;
  s.effects = {5, 6, 7 + k};
  s.vignette = {-20, 40, 10, 60, 5, VignetteStyle::PaintOverlay};
  // Counts down from the largest 32-bit value, beyond the signed range. The cast makes a negative
  // seed wrap: -1 gives 0.
  s.grain = {15, 30, 60, 4294967295u - static_cast<std::uint32_t>(seed)};
  s.detail.sharpen_amount = 40 + k;
  s.detail.nr_color = 25;
  s.optics.remove_ca = true;
  s.optics.lens_profile = true;
  s.optics.defringe_purple_amount = 3;
  s.optics.ca_blue = -1.5;
  s.geometry.upright = Upright::Guided;
  s.geometry.guides = {{Point{0.1, 0.2}, Point{0.3, 0.4}}, {Point{0.5, 0.5}, Point{0.5, 0.9}}};
  s.geometry.upright_transform = geom::homography::Homography{{1.01, 0.02, -0.003, 0.0, 0.99, 0.01, 1e-4, 0.0, 1.0}};
  s.geometry.rotate = 1.5 + k;
  s.geometry.offset_x = -0.3;
  s.geometry.constrain_crop = true;
  s.crop.geometry = {{0.05, 0.1, 0.95, 0.9}, -2.25};
  s.crop.aspect = std::pair<std::uint32_t, std::uint32_t>{3, 2};
  s.crop.flip_h = true;
  s.orientation = geom::Orientation::Rotate270;

  std::vector<float> logits(16);
  // At seed 0 the values run from -7.5 to 7.5 in steps of 1, half of them negative and half
  // positive.
  for (std::size_t i = 0; i < logits.size(); ++i) logits[i] = static_cast<float>(i) - 7.5f + static_cast<float>(k);
  segmask::SegMask seg = segmask::SegMask::from_logits_in(4, logits, {0.1, 0.2, 0.6, 0.7});
  // The same logits in a different rectangle, so the two masks can be told apart.
  segmask::SegMask detail = segmask::SegMask::from_logits_in(4, logits, {0.2, 0.2, 0.4, 0.4});

  std::vector<MaskShape> shapes = {
      shape::Brush{{BrushStroke{{{0.1, 0.1}, {0.2, 0.15 + k}}, 0.05, 40, 90, 80, false, true},
                    BrushStroke{{{0.3, 0.3}}, 0.02, 50, 100, 100, true, false}}},
      shape::Linear{{0.5, 0}, {0.5, 0.4 + k}},
      shape::Radial{{0.4, 0.6}, 0.2, 0.1, 30 + k, 50, true},
      shape::ColorRange{{{0.7, 0.05, -0.02}, {0.5, -0.1, 0.1}}, 35},
      shape::LuminanceRange{0.2, 0.8, 0.05, 0.1 + k},
      shape::DepthRange{0.1, 0.5, 0.2},
      shape::Subject{},
      shape::Sky{},
      shape::Background{},
      shape::Object{{{0.5, 0.5}}, {{0.6, 0.6}}, seg, {detail, detail}, -25 + k},
      shape::Prompt{"the red car", seg, {detail}, 12.5},
      shape::People{2, {"skin", "hair"}},
      shape::Landscape{"mountains"},
  };
  std::uint32_t id = 1;
  for (const MaskShape& sh : shapes) {
    Mask m;
    // The id advances here, so the lines below see the next one. The first mask has id 1 but is
    // computed with 2: inverted, visible, refine 22. The second, with 3, is neither inverted nor
    // visible.
    m.id = id++;
    m.name = std::string("Mask ") + std::string(sh.kind_name());
    m.invert = id % 2 == 0;
    m.visible = id % 3 != 0;
    m.components.push_back(MaskComponent{std::string("part"), MaskOp::Add, false, sh});
    m.components.push_back(MaskComponent{std::string(""), MaskOp::Subtract, true, shape::Sky{}});
    m.adjust.temp = 10 + k;
    m.adjust.exposure = -0.5;
    m.adjust.color_hue = 120;
    m.adjust.amount = 90;
    m.refine = 20 + id;
    s.masks.push_back(std::move(m));
  }
  // The second spot sets an offset of zero, which must not turn into an unset one.
  s.spots = {Spot{SpotMode::Heal, {{0.2, 0.3}}, 0.03, 40, 90, Point{0.05, -0.02}},
             Spot{SpotMode::Fill, {{0.7, 0.7}, {0.72, 0.71}}, 0.02, 50, 100, Point{0, 0}}};
  s.red_eye = {RedEye{{0.4, 0.4}, 0.02, 0.015, 60, 70, false, Point{-0.35, -0.35}},
               RedEye{{0.6, 0.4}, 0.02, 0.02, 50, 50, true, Point{0.1, 0.2}}};
  s.lens_blur = {true, 40 + k, 0.3, 0.2};
  // An amount with the switch explicitly off: 55 is stored, yet denoise_amount() gives 0.
  s.enhance = {55, false, true, true};
  s.calibration = {1, 2, 3, 4, 5, 6, 7 + k};
  // The order of these names matters to equality, so it must survive a round trip.
  s.disabled_sections = {"optics", "effects"};
  return s;
}

}  // namespace develop::testing
