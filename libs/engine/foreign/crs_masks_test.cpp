// Camera Raw local corrections, mask components and retouch spots as
// develop-settings masks and spots, and the refit of radial shapes.
#include "engine/foreign/crs.hpp"

#include <gtest/gtest.h>

#include "develop/presets.hpp"
#include "json/json.hpp"

namespace engine::crs_masks {
namespace {

using meta::xmp::XmpValue;

// S: a structure of crs: fields with text values.
XmpValue S(std::initializer_list<std::pair<std::string, XmpValue>> fields) {
  // The crs: prefix is added here, so the tables below can use short field names while the code
  // under test sees the full ones.
  XmpValue::Struct s;
  for (const auto& [k, v] : fields) s.emplace("crs:" + k, v);
  return XmpValue::structure(std::move(s));
}
XmpValue T(std::string t) { return XmpValue::text_value(std::move(t)); }
XmpValue A(std::vector<XmpValue> items) { return XmpValue::array(std::move(items)); }

// Folds both outcomes of component() into one string, so a single expected text can stand for
// either a shape or a note.
std::string out(const std::variant<json::Value, std::string>& r) {
  if (const auto* note = std::get_if<std::string>(&r)) return "note: " + *note;
  return json::to_text(std::get<json::Value>(r));
}

// Checks each mask kind through its full JSON text, so an extra, missing or renamed member fails
// the case as well as a wrong number.
TEST(CrsMasks, Components) {
  struct Case {
    XmpValue in;
    double aspect;
    std::string want;
  };
  // The expected texts list members in alphabetical order. Beside the plain kinds, the rows cover
  // a mode with a fraction or a plus sign, a flag in capitals and one that is not accepted, edges
  // that coincide, dabs with stray words, a mask value that is negative, zero or unreadable, and
  // values beyond their limits, such as a radius of 3 that ends at 1.0.
  const std::vector<Case> cases{
      {S({}), 1.5, "note: unknown mask"},
      {S({{"What", T("Mask/Gradient")}, {"MaskBlendMode", T("1.9")}, {"MaskInverted", T("TRUE")}}), 1.5,
       R"({"invert":true,"op":"subtract","shape":{"end":{"x":0.5,"y":1.0},"kind":"linear","start":{"x":0.5,"y":0.0}}})"},
      {S({{"What", T("Mask/Gradient")}, {"MaskBlendMode", T("+2")}, {"MaskInverted", T("yes")}, {"FullY", T("0.2")}}),
       1.5,
       R"({"invert":false,"op":"intersect","shape":{"end":{"x":0.5,"y":1.0},"kind":"linear","start":{"x":0.5,"y":0.2}}})"},
      {S({{"What", T("Mask/CircularGradient")}, {"Left", T("0.4")}, {"Right", T("0.4")}, {"Flipped", T("1")}}), 1.5,
       R"({"invert":false,"op":"add","shape":{"angle":0.0,"center":{"x":0.4,"y":0.5},"feather":50.0,"invert":true,"kind":"radial","rx":0.001,"ry":0.16666666666666666}})"},
      {S({{"What", T("Mask/Paint")}, {"Dabs", A({T("d 0.5 0.3"), T("0.5 0.3 0.2"), T("d 0.1"), T("d 0.7 word 0.8")})},
          {"MaskValue", T("-0.5")}, {"CenterWeight", T("2")}}),
       1.5,
       R"({"invert":false,"op":"add","shape":{"kind":"brush","strokes":[{"density":50.0,"erase":true,"feather":100.0,"flow":100.0,"points":[{"x":0.5,"y":0.3},{"x":0.3,"y":0.2},{"x":0.7,"y":0.8}],"size":0.03}]}})"},
      {S({{"What", T("Mask/Paint")}, {"Dabs", T("d 0.5 0.5")}, {"MaskValue", T("0")}}), 1.5,
       R"({"invert":false,"op":"add","shape":{"kind":"brush","strokes":[{"density":0.0,"erase":true,"feather":50.0,"flow":100.0,"points":[{"x":0.5,"y":0.5}],"size":0.03}]}})"},
      {S({{"What", T("Mask/Paint")}, {"Dabs", T("d 0.5 0.5")}, {"MaskValue", T("x")}, {"Radius", T("3")}}), 1.5,
       R"({"invert":false,"op":"add","shape":{"kind":"brush","strokes":[{"density":100.0,"erase":false,"feather":50.0,"flow":100.0,"points":[{"x":0.5,"y":0.5}],"size":1.0}]}})"},
      {S({{"What", T("Mask/Paint")}, {"Dabs", A({T("d 1")})}}), 1.5, "note: empty brush"},
      {S({{"What", T("Mask/Image")}, {"MaskSubType", T("1")}}), 1.5, R"({"invert":false,"op":"add","shape":{"kind":"subject"}})"},
      {S({{"What", T("Mask/Image")}, {"MaskSubType", T("2")}}), 1.5, R"({"invert":false,"op":"add","shape":{"kind":"sky"}})"},
      {S({{"What", T("Mask/Image")}, {"MaskSubType", T("3")}}), 1.5, "note: AI mask (3)"},
      {S({{"What", T("Mask/Image")}}), 1.5, "note: AI mask (?)"},
      {S({{"What", T("Mask/RangeMask")}, {"CorrectionRangeMask", S({{"Type", T("1")}})}}), 1.5, "note: colour range"},
      {S({{"What", T("Mask/RangeMask")}, {"Type", T("2")}, {"LumRange", T("0 0.5 1")}}), 1.5, "note: luminance range"},
      {S({{"What", T("Mask/RangeMask")}, {"Type", T("3")}, {"DepthRange", T("0.1 0.2 0.6 0.9")}}), 1.5,
       R"({"invert":false,"op":"add","shape":{"feather":0.1,"hi":0.6,"kind":"depthRange","lo":0.2}})"},
      {S({{"What", T("Mask/Mask/Object")}}), 1.5, "note: Object"},
      {S({{"What", T("mask/gradient")}}), 1.5, "note: mask/gradient"},
  };
  for (const auto& c : cases) EXPECT_EQ(out(component(c.in, c.aspect)), c.want) << c.want;

  // The luminance range is checked apart from the table because its results are rounded
  // logarithms, which are compared with a tolerance. It also covers range settings held in a
  // nested structure.
  auto lum = std::get<json::Value>(component(
      S({{"What", T("Mask/RangeMask")}, {"CorrectionRangeMask", S({{"Type", T("2")}, {"LumRange", T("0 0.5 0.5 1")}})}}),
      1.5));
  const auto& shape = *lum.find("shape");
  // Both inner values are 0.5, so lo and hi meet at (-2.2 + 8) / 12 = 0.48333.
  EXPECT_NEAR(*shape.find("lo")->number(), 0.48333, 1e-4);
  EXPECT_NEAR(*shape.find("hi")->number(), 0.48333, 1e-4);
  // The outer low value 0 maps to 0, so the lower feather equals lo. The outer high value 1 maps
  // to 0.66667, and 0.66667 - 0.48333 leaves 0.18333 for the upper one.
  EXPECT_NEAR(*shape.find("lo_feather")->number(), 0.48333, 1e-4);
  EXPECT_NEAR(*shape.find("hi_feather")->number(), 0.18333, 1e-4);
}

TEST(CrsMasks, RadialsAndRefit) {
  // With no edges given, the box runs from 0.25 to 0.75 both ways, so each radius starts at 0.25
  // before the aspect is applied.
  auto radial = [](double aspect) {
    return std::get<json::Value>(component(S({{"What", T("Mask/CircularGradient")}}), aspect));
  };
  auto r = [](const json::Value& c, const char* k) { return *c.find("shape")->find(k)->number(); };
  // At 1.5 the height is the side that shrinks, and 0.25 / 1.5 is 1/6. At 2/3 it is the width, by
  // the same amount, so the two results mirror each other.
  EXPECT_NEAR(r(radial(1.5), "rx"), 0.25, 1e-12);
  EXPECT_NEAR(r(radial(1.5), "ry"), 1.0 / 6, 1e-12);
  EXPECT_NEAR(r(radial(2.0 / 3), "rx"), 1.0 / 6, 1e-12);
  EXPECT_NEAR(r(radial(2.0 / 3), "ry"), 0.25, 1e-12);

  // Refitting a shape made for 1.5 has to match one made for the new aspect from the start. The
  // list holds the same aspect, two below 1 and a larger one, so both factors are seen changing
  // and staying the same.
  for (double to : {1.5, 0.5, 2.0 / 3, 3.0}) {
    json::Value settings = json::Value::object();
    settings["masks"] = json::Value(json::Array{json::Value(json::Object{{"components", json::Value(json::Array{radial(1.5)})}})});
    refit_radials(settings, 1.5, to);
    const json::Value& c = settings["masks"][0]["components"][0];
    EXPECT_NEAR(r(c, "rx"), r(radial(to), "rx"), 1e-12) << to;
    EXPECT_NEAR(r(c, "ry"), r(radial(to), "ry"), 1e-12) << to;
  }
  // Settings without masks have to pass through unchanged, without a "masks" member being created.
  json::Value empty = json::Value::object();
  refit_radials(empty, 1.5, 0.5);
  EXPECT_EQ(json::to_text(empty), "{}");
}

// Puts a list under one key, which is all a test needs when it looks at a single kind of
// structure.
crs::Structures corrections(std::string key, std::vector<XmpValue> list) {
  crs::Structures s;
  s.emplace(std::move(key), A(std::move(list)));
  return s;
}

// No coordinates are given, so the mask takes its default line and always converts. That makes it
// a neutral filler where the test is about the correction around it.
XmpValue gradient() { return S({{"What", T("Mask/Gradient")}}); }
// A single dab is passed as plain text and not as a list, so these brushes also exercise the path
// for a lone value.
XmpValue brush(std::string blend, std::string dab) {
  return S({{"What", T("Mask/Paint")}, {"MaskBlendMode", T(std::move(blend))}, {"Dabs", T(std::move(dab))}});
}

// Covers what happens around the components: which corrections are kept, in which order, how they
// are named and how their adjustments are scaled.
TEST(CrsMasks, Corrections) {
  crs::Structures s;
  // The first correction has both exposure fields and has to use the 2012 one. The second is
  // switched off and must vanish without using up a number. In the third the 2012 field is
  // unreadable, so the older one applies, and several values lie beyond their limits.
  s.emplace("crs:GradientBasedCorrections",
            A({S({{"CorrectionMasks", A({gradient()})}, {"LocalExposure2012", T("0.5")}, {"LocalExposure", T("0.25")}}),
               S({{"CorrectionMasks", A({gradient()})}, {"CorrectionActive", T("False")}}),
               S({{"CorrectionMasks", A({gradient()})}, {"CorrectionActive", T("TRUE")}, {"LocalExposure2012", T("x")},
                  {"LocalExposure", T("0.25")}, {"CorrectionAmount", T("3")}, {"LocalToningHue", T("400")},
                  {"LocalTint", T("-2")}, {"CorrectionName", T("  ")}})}));
  // The correction is given directly instead of in a list. Its first and third brush share a mode
  // and have to join across the subtracting one between them.
  s.emplace("crs:PaintBasedCorrections",
            S({{"CorrectionMasks", A({brush("0", "d 0.1 0.1"), brush("1", "d 0.2 0.2"), brush("0", "d 0.3 0.3")})},
               {"CorrectionName", T("Brushed")}, {"CorrectionAmount", T("-1")}}));
  // None of these gives a mask. The first two fail with the same note, once from a list and once
  // from a lone structure, and the empty list adds no note at all.
  s.emplace("crs:CircularGradientBasedCorrections",
            A({S({{"CorrectionMasks", A({S({{"What", T("Mask/RangeMask")}})})}}),
               S({{"CorrectionMasks", S({{"What", T("Mask/RangeMask")}})}}), S({{"CorrectionMasks", A({})}})}));
  // Added last but expected first, since the result follows the fixed order of the keys and not
  // the order of insertion.
  s.emplace("crs:MaskGroupBasedCorrections", A({S({{"CorrectionMasks", A({gradient()})}, {"CorrectionAmount", T("0.5")}})}));

  auto [masks, notes] = crs_masks::masks(s, 1.5);
  // One mask comes from the mask group, two from the gradients, one from the brushes and none from
  // the circular gradients.
  ASSERT_EQ(masks.size(), 4u);
  // Two components failed with this text, so a single entry shows that repeated notes are merged.
  EXPECT_EQ(notes, std::vector<std::string>{"colour range"});
  auto adjust = [&](std::size_t i) { return json::to_text(*masks[i].find("adjust")); };
  auto name = [&](std::size_t i) { return masks[i].find("name")->as_string(); };
  EXPECT_EQ(name(0), "Mask 1");
  EXPECT_EQ(adjust(0), R"({"amount":50.0})");
  EXPECT_EQ(name(1), "Mask 2");
  // 0.5 times 4 is 2.0. The older field would have given 1.0.
  EXPECT_EQ(adjust(1), R"({"amount":100.0,"exposure":2.0})");
  EXPECT_EQ(name(2), "Mask 3");
  EXPECT_EQ(*masks[2].find("id"), json::Value(3));
  // An amount of 3 stops at 200, a hue of 400 at 360 and a tint of -2 at -100. The exposure is
  // 0.25 times 4, from the older field. The blank name of this correction gave way to "Mask 3"
  // above.
  EXPECT_EQ(adjust(2), R"({"amount":200.0,"color_hue":360.0,"exposure":1.0,"tint":-100.0})");
  EXPECT_EQ(name(3), "Brushed");
  EXPECT_EQ(adjust(3), R"({"amount":0.0})");
  const auto& comps = masks[3].find("components")->as_array();
  ASSERT_EQ(comps.size(), 2u);
  // The second stroke of the first component is the third brush, which shows that its stroke was
  // appended after the one already there.
  EXPECT_EQ(json::to_text(comps[0].find("shape")->find("strokes")->as_array()[1].find("points")->as_array()[0]),
            R"({"x":0.3,"y":0.3})");
  EXPECT_EQ(comps[1].find("op")->as_string(), "subtract");
  EXPECT_EQ(json::to_text(masks[0]).find("refine"), std::string::npos);
  // The result variable above hides the function of the same name, so the call has to be
  // qualified.
  EXPECT_TRUE(crs_masks::masks({}, 1.5).first.empty());
}

// Brushes join only when they combine the same way and cover the same side:
// an inverted brush beside a plain one keeps its own component.
TEST(CrsMasks, BrushesJoinByOpAndInversion) {
  // Same op as brush("0", ...), since a missing blend mode means "add". The two differ only in the
  // inversion.
  auto inverted = [](std::string dab) {
    return S({{"What", T("Mask/Paint")}, {"MaskInverted", T("true")}, {"Dabs", T(std::move(dab))}});
  };
  struct Case {
    std::vector<XmpValue> brushes;
    std::vector<std::string> components;  // "op/invert/strokes"
  };
  // In the second case the two inverted brushes are separated by a plain one. They still join, and
  // the joined component keeps the first position.
  const std::vector<Case> cases{
      {{brush("0", "d 0.1 0.1"), inverted("d 0.2 0.2")}, {"add/false/1", "add/true/1"}},
      {{inverted("d 0.1 0.1"), brush("0", "d 0.2 0.2"), inverted("d 0.3 0.3")}, {"add/true/2", "add/false/1"}},
      {{brush("0", "d 0.1 0.1"), brush("0", "d 0.2 0.2")}, {"add/false/2"}},
  };
  for (const auto& c : cases) {
    crs::Structures s;
    // A fresh structure for each case keeps brushes of one case from joining those of another.
    s.emplace("crs:PaintBasedCorrections", S({{"CorrectionMasks", A(c.brushes)}}));
    auto [masks, notes] = crs_masks::masks(s, 1.5);
    ASSERT_EQ(masks.size(), 1u);
    std::vector<std::string> got;
    for (const auto& m : masks[0].find("components")->as_array()) {
      // One short text per component holds the three things under test, so a mismatch shows the
      // whole grouping at once.
      got.push_back(m.find("op")->as_string() + "/" + (m.find("invert")->as_bool() ? "true" : "false") + "/" +
                    std::to_string(m.find("shape")->find("strokes")->as_array().size()));
    }
    EXPECT_EQ(got, c.components);
  }
}

TEST(CrsMasks, Spots) {
  // Builds a retouch area around one mask, which is always wrapped in a list. Further fields such
  // as the source or the opacity go on the area, not on the mask.
  auto area = [](XmpValue mask, std::initializer_list<std::pair<std::string, XmpValue>> more = {}) {
    XmpValue::Struct s{{"crs:Masks", A({std::move(mask)})}};
    for (const auto& [k, v] : more) s.emplace("crs:" + k, v);
    return XmpValue::structure(std::move(s));
  };
  auto ellipse = [](std::string x, std::string y, std::string w) {
    return S({{"What", T("Mask/Ellipse")}, {"X", T(std::move(x))}, {"Y", T(std::move(y))}, {"SizeX", T(std::move(w))}});
  };
  struct Case {
    XmpValue in;
    double aspect;
    std::string want;
  };
  // The rows cover the defaults, a width scaled by an aspect of 0.5, a source equal to the centre,
  // an automatic source that is ignored, and sizes cut to 0.25 and raised to 0.001. The brushed
  // spot also has an aspect of 0.5 and keeps its radius of 0.05. Long decimals such as
  // 0.09999999999999998 are the exact result of 0.5 - 0.4 in doubles.
  const std::vector<Case> cases{
      {area(ellipse("0.4", "0.3", "0.02")), 1.5,
       R"({"feather":0.0,"mode":"heal","opacity":100.0,"points":[{"x":0.4,"y":0.3}],"size":0.02,"source_offset":null})"},
      {area(ellipse("0.4", "0.3", "0.02"), {{"SpotType", T("clone")}, {"SourceX", T("0.5")}, {"OffsetY", T("0.5")},
                                            {"Feather", T("0.5")}, {"Opacity", T("0.8")}}),
       0.5,
       R"({"feather":50.0,"mode":"clone","opacity":80.0,"points":[{"x":0.4,"y":0.3}],"size":0.01,"source_offset":{"x":0.09999999999999998,"y":0.2}})"},
      {area(ellipse("0.4", "0.3", "0.5"), {{"SourceX", T("0.4")}, {"OffsetY", T("0.3")}}), 1.5,
       R"({"feather":0.0,"mode":"heal","opacity":100.0,"points":[{"x":0.4,"y":0.3}],"size":0.25,"source_offset":null})"},
      {area(ellipse("0.4", "0.3", "0"), {{"SourceState", T("sourceAutoComputed")}, {"SourceX", T("0.5")}, {"OffsetY", T("0.5")}}),
       1.5, R"({"feather":0.0,"mode":"heal","opacity":100.0,"points":[{"x":0.4,"y":0.3}],"size":0.001,"source_offset":null})"},
      {area(S({{"What", T("Mask/CircularGradient")}, {"Left", T("0.2")}, {"Right", T("0.3")}, {"Top", T("0.4")}, {"Bottom", T("0.6")}})),
       1.5, R"({"feather":0.0,"mode":"heal","opacity":100.0,"points":[{"x":0.25,"y":0.5}],"size":0.04999999999999999,"source_offset":null})"},
      {area(S({{"What", T("Mask/Paint")}, {"Dabs", A({T("d 0.1 0.1"), T("d 0.2 0.2"), T("d 0.3 0.3")})}, {"Radius", T("0.05")}})),
       0.5, R"({"feather":0.0,"mode":"heal","opacity":100.0,"points":[{"x":0.1,"y":0.1},{"x":0.2,"y":0.2},{"x":0.3,"y":0.3}],"size":0.05,"source_offset":null})"},
  };
  for (const auto& c : cases) {
    auto [spots_out, notes] = spots(corrections("crs:RetouchAreas", {c.in}), c.aspect);
    // Stops the test before the first spot is read from a list that might be empty.
    ASSERT_EQ(spots_out.size(), 1u) << c.want;
    EXPECT_EQ(json::to_text(spots_out[0]), c.want);
    EXPECT_TRUE(notes.empty());
  }

  // Dropped areas leave notes (once each); the older texts then apply.
  auto s = corrections("crs:RetouchAreas", {area(ellipse("x", "0", "0")), area(ellipse("x", "0", "0")),
                                            area(S({})), XmpValue::structure({}), area(S({{"What", T("Mask/Paint")}})),
                                            area(S({{"What", T("Mask/Mask/Blob")}}))});
  // The second text has no radius, so it is dropped without a note and one spot is left.
  s.emplace("crs:RetouchInfo",
            A({T("centerX = 0.5, centerY = 0.5, radius = 0.05, sourceX = 0.6, sourceY = 0.5, spotType = clone"),
               T("centerX = 0.5, centerY = 0.5, sourceX = 0.6")}));
  // At an aspect of 2 the horizontal factor is 1, so the radius of 0.05 arrives unchanged.
  auto [spots_out, notes] = spots(s, 2);
  // The notes are expected in sorted order, not in the order of the areas, and remain although the
  // older texts supplied a spot.
  EXPECT_EQ(notes, (std::vector<std::string>{"Blob", "ellipse spot", "empty brushed spot", "spot without a mask",
                                             "unknown spot"}));
  ASSERT_EQ(spots_out.size(), 1u);
  EXPECT_EQ(json::to_text(spots_out[0]),
            R"({"feather":0.0,"mode":"clone","opacity":100.0,"points":[{"x":0.5,"y":0.5}],"size":0.05,"source_offset":{"x":0.09999999999999998,"y":0.0}})");
}

// Everything the conversion writes reads back as develop settings.
TEST(CrsMasks, ConvertedSettingsApply) {
  crs::Structures s;
  // Six components of six different shapes. The single brush has no partner to join, so the count
  // must still be six after merging.
  s.emplace("crs:MaskGroupBasedCorrections",
            A({S({{"CorrectionMasks",
                   A({gradient(), S({{"What", T("Mask/CircularGradient")}}), brush("0", "d 0.1 0.1"),
                      S({{"What", T("Mask/Image")}, {"MaskSubType", T("2")}}),
                      S({{"What", T("Mask/RangeMask")}, {"Type", T("2")}}),
                      S({{"What", T("Mask/RangeMask")}, {"Type", T("3")}})})},
                  {"LocalExposure2012", T("0.5")}, {"LocalToningHue", T("40")}, {"LocalTemperature", T("0.2")}})}));
  s.emplace("crs:RetouchAreas", A({S({{"Masks", A({S({{"What", T("Mask/Ellipse")}, {"X", T("0.5")}, {"Y", T("0.5")},
                                                       {"SizeX", T("0.02")}})})},
                                      {"SourceX", T("0.6")}, {"OffsetY", T("0.5")}})}));
  // A broad set of global properties goes through the same conversion, so masks and spots are
  // checked together with the other settings and not alone.
  crs::Props props{{"crs:Exposure2012", {"0.5"}},        {"crs:WhiteBalance", {"Custom"}},
                   {"crs:Temperature", {"5200"}},        {"crs:Tint", {"3"}},
                   {"crs:ConvertToGrayscale", {"True"}}, {"crs:GrayMixerRed", {"10"}},
                   {"crs:HueAdjustmentAqua", {"5"}},     {"crs:ParametricShadows", {"-5"}},
                   {"crs:ToneCurvePV2012", {"0, 0", "128, 140", "255, 255"}},
                   {"crs:ColorGradeMidtoneHue", {"30"}}, {"crs:ColorGradeBlending", {"50"}},
                   {"crs:Sharpness", {"40"}},           {"crs:PostCropVignetteStyle", {"2"}},
                   {"crs:GrainAmount", {"20"}},         {"crs:LensProfileEnable", {"1"}},
                   {"crs:AutoLateralCA", {"1"}},        {"crs:DefringePurpleAmount", {"3"}},
                   {"crs:RedHue", {"4"}},               {"crs:PerspectiveUpright", {"2"}},
                   {"crs:PerspectiveVertical", {"5"}},  {"crs:HasCrop", {"True"}},
                   {"crs:CropLeft", {"0.1"}},           {"crs:CropAngle", {"2"}},
                   {"crs:HDREditMode", {"1"}},          {"crs:Texture", {"5"}}};
  // The same input is converted for each target, and all three have to keep the masks and the
  // spot.
  for (auto target : {crs::Target::preset(), crs::Target::raw(false), crs::Target::rendered()}) {
    auto [partial, report] = crs::to_partial_report(props, &s, target, 1.5);
    // The streamed text is evaluated only when the check fails, which means the report has an
    // entry, so front() is not called on an empty one.
    EXPECT_TRUE(report.empty()) << report.front();
    // Starts from default settings, so whatever is found in the result below came from the
    // converted input.
    auto applied = develop::presets::apply_partial(develop::settings::DevelopSettings{}, partial, 1.0);
    // A failure here prints the message and the converted text, which shows the member that was
    // refused.
    ASSERT_FALSE(applied.error) << applied.error->message() << "\n" << json::to_text(partial);
    ASSERT_EQ(applied.settings.masks.size(), 1u);
    EXPECT_EQ(applied.settings.masks[0].components.size(), 6u);
    EXPECT_EQ(applied.settings.spots.size(), 1u);
    // This is the global exposure from the properties. The local 0.5 is scaled to 2.0 and belongs
    // to the mask, so a mix-up of the two would show here.
    EXPECT_EQ(applied.settings.light.exposure, 0.5);
  }
}

}  // namespace
}  // namespace engine::crs_masks
