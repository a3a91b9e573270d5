// Luminar looks and packs: the layer walk (opacity, blend modes, masks,
// sublayers, the mapping tables and curves) and the files read as presets.
#include "engine/foreign/luminar.hpp"

#include <gtest/gtest.h>

#include "engine/foreign/internal/text_read.hpp"
#include "engine/presets/read.hpp"
#include "json/json.hpp"

namespace engine::preset_luminar {
namespace {

// A few builders for property-list text.
std::string real(double v) { return "<real>" + crs::shortest(v) + "</real>"; }
// The text goes in as it is, with no escaping, so an ampersand or angle bracket in it would reach
// the parser as markup.
std::string str(std::string_view s) { return "<string>" + std::string(s) + "</string>"; }
// Entries are a vector and not a map, so a case controls their order and can repeat a key, as the
// look with two RGB curves does.
std::string dict(std::vector<std::pair<std::string, std::string>> entries) {
  std::string out = "<dict>";
  for (const auto& [k, v] : entries) out += "<key>" + k + "</key>" + v;
  return out + "</dict>";
}
std::string array(std::vector<std::string> items) {
  std::string out = "<array>";
  for (const auto& i : items) out += i;
  return out + "</array>";
}
// Has the shape the layer walk reads: an identifier beside a dictionary of parameters. Cases that
// need a broken shape, such as no identifier or an array of parameters, build the dictionary by
// hand.
std::string effect(std::string_view id, std::vector<std::pair<std::string, std::string>> params) {
  return dict({{"Identifier", str(id)}, {"Parameters", dict(std::move(params))}});
}
// The extra entries (Amount, Enabled, masks, blend mode, Sublayers) come before Effects. A
// sublayer is the same text nested inside another layer's Sublayers dictionary.
std::string layer(std::vector<std::pair<std::string, std::string>> extra, std::vector<std::string> effects) {
  extra.emplace_back("Effects", array(std::move(effects)));
  return dict(std::move(extra));
}
std::string look(std::vector<std::string> layers, std::vector<std::pair<std::string, std::string>> more = {}) {
  more.emplace_back("AdjustmentLayers", array(std::move(layers)));
  return "<?xml version=\"1.0\"?><plist version=\"1.0\">" + dict(std::move(more)) + "</plist>";
}

// walked: the values (clamped as written), curves and notes of a look.
std::string walked(const std::string& text) {
  // Expects text from look(), which puts in an AdjustmentLayers array even when it has no layers;
  // the lookup below is dereferenced on that ground. A parse error becomes part of the result, so
  // it shows up as a plain mismatch.
  auto root = parse_plist(text);
  if (!root) return "error: " + root.error();
  Acc acc;
  // 1.0 is the opacity the outermost layers start from. Nested amounts multiply: 0.5 inside 0.5
  // leaves 0.25, and 0.25 of an exposure of 2 is the 0.5 one case expects.
  acc.layers(*root->get("AdjustmentLayers")->array(), 1.0);
  std::string out;
  for (const auto& [k, v] : acc.values) {
    // Each entry holds the running sum first, then its low and high limits. The sum itself may
    // leave the range while layers add up; it is clamped just here, so three exposures of 2 reach
    // 6 and print as 5.
    out += k + "=" + crs::shortest(std::clamp(v.first, v.second.first, v.second.second)) + " ";
  }
  for (const auto& [k, pts] : acc.curves) {
    out += k + "=";
    for (const auto& [x, y] : pts) out += "(" + crs::shortest(x) + "," + crs::shortest(y) + ")";
    out += " ";
  }
  for (const auto& n : acc.notes) out += "[" + n + "]";
  return out;
}

// At full opacity this comes out as Exposure2012=2, the unit that the opacity and nesting cases
// scale from.
const std::string exposure50 = effect("MIPLExposureEffect", {{"Exposure", real(50)}});

// Each case is one look and the exact text walked() makes of it: values, then curves, then notes
// in brackets. An empty result means that the walk neither set nor noted anything.
TEST(LuminarLayers, Walk) {
  // One leading number, then x,y pairs: the seven numbers give the points (0,0), (0.5,0.6) and
  // (1,1). At half opacity a point moves halfway from the diagonal, so y becomes 0.5 + 0.5 * 0.1 =
  // 0.55.
  const std::string curve7 = dict({{"OptionalData", array({real(3), real(0), real(0), real(0.5), real(0.6), real(1), real(1)})}});
  struct Case {
    std::string text;
    std::string want;
  };
  // Rules pinned here: an Amount of 2 counts as 1, and just a boolean false disables a layer, not
  // a number 0. A temperature of 6500 is absolute, so it replaces the earlier 5500 whatever the
  // opacity, while 20 is relative and halves to 10. Vignette size is not scaled, its amount is.
  // Blend mode names ignore case but not a trailing space. Structure 10 and Clarity 5 add up to
  // 15. A curve is noted and dropped when a y is 2, an x repeats or a point is text.
  const std::vector<Case> cases{
      {look({layer({}, {exposure50}), layer({}, {exposure50, exposure50})}), "Exposure2012=5 "},
      {look({layer({{"Amount", real(0.5)}}, {exposure50})}), "Exposure2012=1 "},
      {look({layer({{"Amount", real(2)}}, {exposure50})}), "Exposure2012=2 "},
      {look({layer({{"Amount", real(0)}, {"Sublayers", dict({{"AdjustmentLayers", array({layer({}, {exposure50})})}})}}, {})}), ""},
      {look({layer({{"Enabled", "<false/>"}}, {effect("MIPLContrastEffect", {{"Contrast", real(20)}})})}), ""},
      {look({layer({{"Enabled", real(0)}}, {exposure50})}), "Exposure2012=2 "},
      {look({layer({{"Amount", real(0.5)}, {"Sublayers", dict({{"AdjustmentLayers", array({layer({{"Amount", real(0.5)}}, {exposure50})})}})}}, {})}),
       "Exposure2012=0.5 "},
      {look({layer({}, {effect("MIPLWhiteBalanceEffect", {{"Temperature", real(5500)}})}),
             layer({{"Amount", real(0.3)}}, {effect("MIPLWhiteBalanceEffect", {{"Temperature", real(6500)}})})}),
       "Temperature=6500 "},
      {look({layer({{"Amount", real(0.5)}}, {effect("MIPLWhiteBalanceEffect", {{"Temperature", real(20)}, {"Tint", dict({{"Value", real(-4)}})}})})}),
       "IncrementalTemperature=10 IncrementalTint=-2 "},
      {look({layer({}, {effect("MIPLWhiteBalanceEffect", {{"Temperature", real(1000)}})})}), "IncrementalTemperature=100 "},
      {look({layer({{"Amount", real(0.5)}}, {effect("MIPLVignetteEffect", {{"Size", real(30)}, {"Amount", real(-40)}})})}),
       "PostCropVignetteAmount=-20 PostCropVignetteMidpoint=30 "},
      {look({layer({{"BlendModeIdentifier", str("Overlay")}}, {effect("MIPLContrastEffect", {{"Contrast", real(20)}, {"Shadows", real(0)}})})}),
       "[Contrast.Contrast][layer: blend mode Overlay]"},
      {look({layer({{"BlendModeIdentifier", str("Normal ")}, {"Identifier", str("L1")}}, {effect("MIPLContrastEffect", {{"Contrast", real(20)}})})}),
       "[Contrast.Contrast][L1: blend mode Normal ]"},
      {look({layer({{"BlendModeIdentifier", str("NORMAL")}}, {effect("MIPLContrastEffect", {{"Contrast", real(20)}})})}), "Contrast2012=20 "},
      {look({layer({{"Mask Enabled", "<false/>"}, {"mask", "<dict/>"}}, {effect("MIPLContrastEffect", {{"Contrast", real(20)}})})}),
       "Contrast2012=20 "},
      {look({layer({{"Layer Mask", real(1)}}, {effect("MIPLContrastEffect", {{"Contrast", real(20)}})})}),
       "[Contrast.Contrast][layer: mask]"},
      {look({layer({{"Layer Mask", "<true/>"}}, {effect("MIPLCurveEffect", {{"RGB", curve7}})})}), ""},
      {look({layer({}, {effect("MIPLCurveEffect", {{"RGB", curve7}})})}), "ToneCurvePV2012=(0,0)(0.5,0.6)(1,1) "},
      {look({layer({{"Amount", real(0.5)}}, {effect("MIPLCurveEffect", {{"Red", curve7}, {"RGB", curve7}, {"RGB", curve7}})})}),
       "ToneCurvePV2012=(0,0)(0.5,0.55)(1,1) ToneCurvePV2012Red=(0,0)(0.5,0.55)(1,1) [Curve.RGB]"},
      {look({layer({}, {effect("MIPLCurveEffect", {{"RGB", dict({{"OptionalData", array({real(3), real(0), real(0), real(1), real(1)})}})},
                                                   {"Green", dict({{"OptionalData", array({real(3), real(0), real(0), real(0.5), real(2), real(1), real(1)})}})},
                                                   {"Blue", dict({{"OptionalData", array({real(3), real(0.5), real(0), real(0.5), real(0.6), real(1), real(1)})}})},
                                                   {"Sat", dict({{"OptionalData", array({real(3), real(0), real(0), real(1), real(1)})}})},
                                                   {"Red", dict({{"OptionalData", array({real(3), real(0), real(0), str("x"), real(1)})}})},
                                                   {"Luma", real(5)}})})}),
       "ToneCurvePV2012=(0,0)(1,1) [Curve.Green][Curve.Blue][Curve.Sat][Curve.Red]"},
      {look({layer({}, {effect("MIPLHSLEffect", {{"sOrange", real(-30)}, {"hBlue", real(5)}, {"Sorange", real(1)}, {"sorange", real(1)}, {"lPink", real(1)}}),
                        effect("MIPLStructureEffect", {{"Amount", real(10)}}),
                        effect("MIPLDevelopCommonEffectID", {{"Clarity", real(5)}, {"Amount", real(3)}}),
                        dict({{"Parameters", dict({{"Amount", real(3)}})}}),
                        dict({{"Identifier", str("MIPLGrainEffect")}, {"Parameters", array({real(3)})}}),
                        dict({{"Identifier", str("MIPLGrain_v1_Effect")}, {"Parameters", dict({{"Amount", real(3)}})}})})}),
       "Clarity2012=15 HueAdjustmentBlue=5 SaturationAdjustmentOrange=-30 "
       "[HSL.Sorange][HSL.sorange][HSL.lPink][DevelopCommon.Amount][?.Amount][Grain.Amount]"},
      {look({str("not a layer"), "<dict/>", layer({}, {"<dict/>", str("x")})}), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(walked(c.text), c.want) << c.text;
  // The short name is what the notes print before the dot. The prefix goes, and so does the ending
  // in either form, with or without ID.
  EXPECT_EQ(short_name("MIPLExposureEffect"), "Exposure");
  EXPECT_EQ(short_name("MIPLDevelopCommonEffectID"), "DevelopCommon");
  EXPECT_EQ(short_name("MIPL"), "");
  // The question mark stands in for an effect without an identifier and must pass through
  // unchanged, as in the note ?.Amount above.
  EXPECT_EQ(short_name("?"), "?");
}

// Covers what reading a file adds to the walk: the identity and name of the preset, its settings
// as JSON, and the errors for input that gives no preset.
TEST(LuminarFiles, LooksAndPacks) {
  struct Case {
    std::string path;
    std::string bytes;
    std::string want;  // id|name|group|settings|notes or the error
  };
  // The mask keeps the whole layer from being applied, so a look made of this alone has notes but
  // no settings, which is reported as an error that lists them.
  const std::string contrast_masked = layer({{"mask", real(1)}}, {effect("MIPLContrastEffect", {{"Contrast", real(20)}})});
  // The uuid is trimmed and lowercased for the id; a blank one gives way to group and name, hence
  // g-warm. Inside a pack the name comes from the pack's folder, Warm, not from Look.lmp. A curve
  // of just (0,0) and (1,1) changes nothing and is written as an empty master list. An
  // AdjustmentLayers that is a string fails like an empty list, while a missing one means the file
  // is not a look.
  const std::vector<Case> cases{
      {"a/Warm.lmp", look({layer({}, {exposure50})}, {{"Name", str("  Sunny  ")}, {"uuid", str(" AB-CD ")}}),
       R"(user.lmp.ab-cd|Sunny|G|{"light":{"exposure":2.0}}|)"},
      {"x/Warm.LMP/contents/Look.lmp", look({layer({}, {exposure50, effect("MIPLGlowEffect", {{"Amount", real(5)}})})}, {{"uuid", str("  ")}}),
       R"(user.lmp.g-warm|Warm|G|{"light":{"exposure":2.0}}|Glow.Amount)"},
      {"Cool.lmp", look({layer({}, {effect("MIPLCurveEffect", {{"RGB", dict({{"OptionalData", array({real(3), real(0), real(0), real(1), real(1)})}})}})})}),
       R"(user.lmp.g-cool|Cool|G|{"curve":{"master":[]}}|)"},
      {"a/M.lmp", look({contrast_masked}), "none of this look's settings have a counterpart here (Contrast.Contrast, layer: mask)"},
      {"a/E.lmp", look({}), "this look has no adjustments"},
      {"a/S.lmp", "<plist><dict><key>AdjustmentLayers</key><string>x</string></dict></plist>", "this look has no adjustments"},
      {"a/R.lmp", "<plist><array/></plist>", "not a Luminar look (no adjustment layers)"},
      {"a/D.lmp", "<plist><dict/></plist>", "not a Luminar look (no adjustment layers)"},
      {"a/B.lmp", "bplist00...", "binary property lists are not supported"},
  };
  for (const auto& c : cases) {
    auto r = read_lmp(c.path, c.bytes, std::string("G"));
    std::string got;
    if (r) {
      std::string notes;
      // Notes are joined with commas to fit the last field of the expected text, which stays empty
      // when everything was mapped.
      for (const auto& n : r->unmapped) notes += (notes.empty() ? "" : ",") + n;
      got = r->preset.id + "|" + r->preset.name + "|" + r->preset.group + "|" + json::to_text(r->preset.settings) + "|" + notes;
    } else {
      got = r.error();
    }
    EXPECT_EQ(got, c.want) << c.path;
  }
}

}  // namespace
}  // namespace engine::preset_luminar
