// Camera Raw settings to partial develop settings: the value readers, every
// group of the mapping by its cases, the report of what was not taken
// over, and presets made from XMP text.
#include "engine/foreign/crs.hpp"

#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "develop/presets.hpp"
#include "engine/foreign/internal/crs_read.hpp"
#include "engine/presets/read.hpp"
#include "json/json.hpp"

namespace engine::crs {
namespace {

// Wraps attributes and child elements in one rdf:Description that binds the crs prefix. Both
// strings are pasted in unescaped, so callers have to pass quoted attribute values in attrs and
// complete elements in body.
std::string packet(std::string_view attrs, std::string_view body = {}) {
  return std::string(R"(<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">)"
                     R"(<rdf:Description rdf:about="" xmlns:crs="http://ns.adobe.com/camera-raw-settings/1.0/" )") +
         std::string(attrs) + ">" + std::string(body) + "</rdf:Description></rdf:RDF></x:xmpmeta>";
}

// A packet that does not parse fails the test but still yields empty data, so a loop over cases
// goes on to the next one instead of dereferencing an error.
meta::xmp::XmpData parsed(std::string_view attrs, std::string_view body = {}) {
  auto x = meta::xmp::parse_xmp(packet(attrs, body));
  EXPECT_TRUE(x) << (x ? "" : x.error().message());
  return x ? *x : meta::xmp::XmpData{};
}

// Comparing the result as text covers the complete partial: an extra key fails a case just as a
// missing one does. Expected texts need their keys in alphabetical order and whole numbers written
// as "1.0".
std::string converted(std::string_view attrs, Target target = Target::preset(), std::string_view body = {}) {
  return json::to_text(to_partial(parsed(attrs, body).props, target));
}

TEST(CrsReaders, NumbersAndFlags) {
  // A number may be a decimal or a fraction, so " 3 / 2 " gives 1.5 and a zero denominator gives
  // nothing. One plus sign is accepted directly before the number, but not in a denominator. "inf"
  // and "nan" are refused although common number parsers take them, and trailing text as in "1.5x"
  // refuses the whole value.
  const std::vector<std::pair<std::string, std::optional<double>>> numbers{
      {"+1.50", 1.5}, {"  1.5 ", 1.5}, {"3/2", 1.5}, {" 3 / 2 ", 1.5}, {"-2", -2.0}, {"1/0", std::nullopt},
      {"abc", std::nullopt}, {"", std::nullopt}, {"inf", std::nullopt}, {"nan", std::nullopt}, {"1e2", 100.0},
      {"++1", std::nullopt}, {"+ 1", std::nullopt}, {"1/+2", std::nullopt}, {"1.5x", std::nullopt}};
  for (const auto& [text, want] : numbers) {
    Props p{{"crs:X", {text}}};
    EXPECT_EQ(num(p, "crs:X"), want) << text;
  }
  // Flags have three outcomes: "1" and "true" in any of these spellings are true, other text such
  // as "2" or "yes" is false, and an empty string is no value, which keeps "off" apart from "not
  // set".
  const std::vector<std::pair<std::string, std::optional<bool>>> flags{
      {"True", true}, {"TRUE", true}, {"1", true}, {" true ", true}, {"False", false}, {"0", false},
      {"yes", false}, {"2", false}, {"", std::nullopt}};
  for (const auto& [text, want] : flags) {
    Props p{{"crs:X", {text}}};
    EXPECT_EQ(boolean(p, "crs:X"), want) << text;
  }
  // A property that exists but holds no items reads like an absent one.
  EXPECT_EQ(num(Props{{"crs:X", {}}}, "crs:X"), std::nullopt);
  // shortest keeps to plain notation where an exponent would be shorter: 1e21 becomes a 1 with 21
  // zeros.
  EXPECT_EQ(shortest(0.1), "0.1");
  EXPECT_EQ(shortest(1e21), "1000000000000000000000");
  EXPECT_EQ(shortest(-2.5e-7), "-0.00000025");
}

TEST(CrsReaders, PutWalksObjectsOnly) {
  json::Value v = json::Value::object();
  put(v, "a.b", 1.5);
  put(v, "a.c", "x");
  put(v, "n", 2.0);
  put(v, "n.m", 3.0);  // through a number: dropped
  EXPECT_EQ(json::to_text(v), R"({"a":{"b":1.5,"c":"x"},"n":2.0})");
}

// Legacy tone names give way to the mere presence of a 2012 name, whatever its value: with
// ToneCurvePV2012="x" the old Exposure of 1 is dropped although the curve itself is unreadable.
TEST(CrsMap, Groups) {
  struct Case {
    std::string attrs;
    std::string want;
  };
  // Legacy sliders have other neutral points: a Contrast of 25 and a Shadows of 5 both come out as
  // 0, and a Contrast of 150 stops at 100. Enumerations are read as numbers and cut to whole ones,
  // so a vignette style of 2.9 counts as 2, colorPriority, while an upright value of 6 gives
  // "off". LensProfileEnable="0" writes nothing, but AutoLateralCA="0" does write false.
  const std::vector<Case> cases{
      {"", "{}"},
      // tone: current wins, legacy only without any *2012 property
      {R"(crs:Exposure2012="1.0" crs:Exposure="2.0")", R"({"light":{"exposure":1.0}})"},
      {R"(crs:Exposure="1.25")", R"({"light":{"exposure":1.25}})"},
      {R"(crs:Contrast="25" crs:HighlightRecovery="40")", R"({"light":{"contrast":0.0,"highlights":-40.0}})"},
      {R"(crs:Contrast="150" crs:Shadows="30" crs:Brightness="150")",
       R"({"light":{"blacks":-100.0,"contrast":100.0,"whites":60.0}})"},
      {R"(crs:Shadows="5" crs:FillLight="20" crs:Clarity="120")",
       R"({"effects":{"clarity":100.0},"light":{"blacks":0.0,"shadows":20.0}})"},
      {R"(crs:Exposure="1" crs:ToneCurvePV2012="x")", "{}"},
      {R"(crs:HDREditMode="0" crs:Texture="10" crs:Dehaze="5" crs:Vibrance="-3" crs:Saturation="+4")",
       R"({"color":{"saturation":4.0,"vibrance":-3.0},"effects":{"dehaze":5.0,"texture":10.0},"hdr":{"enabled":false}})"},
      // white balance names
      {R"(crs:WhiteBalance="As Shot" crs:Temperature="5000")", R"({"wb":{"mode":"asShot"}})"},
      {R"(crs:WhiteBalance="Day light")", R"({"wb":{"mode":"daylight"}})"},
      {R"(crs:WhiteBalance="DAYLIGHT")", R"({"wb":{"mode":"daylight"}})"},
      {R"(crs:WhiteBalance="Kelvin")", R"({"wb":{"mode":"custom"}})"},
      {R"(crs:WhiteBalance="Custom" crs:Temperature="5000" crs:Tint="10")",
       R"({"wb":{"mode":"custom","scale":"kelvin","temp":5000.0,"tint":10.0}})"},
      {R"(crs:Tint="10")", "{}"},
      // treatment, mixers, grading, calibration
      {R"(crs:ConvertToGrayscale="True" crs:SaturationAdjustmentOrange="-30" crs:GrayMixerMagenta="7")",
       R"({"bw_mix":{"magenta":7.0},"mixer":{"orange":{"sat":-30.0}},"treatment":"bw"})"},
      {R"(crs:ConvertToGrayscale="False")", R"({"treatment":"color"})"},
      {R"(crs:SplitToningShadowHue="30" crs:SplitToningShadowSaturation="20" crs:SplitToningHighlightHue="200" crs:SplitToningHighlightSaturation="10")",
       R"({"grading":{"highlights":{"hue":200.0,"sat":10.0},"shadows":{"hue":30.0,"sat":20.0}}})"},
      {R"(crs:ShadowTint="3" crs:BlueSaturation="-8")", R"({"calibration":{"blue_sat":-8.0,"shadows_tint":3.0}})"},
      // vignette style, upright, lens flags
      {R"(crs:PostCropVignetteStyle="1")", R"({"vignette":{"style":"highlightPriority"}})"},
      {R"(crs:PostCropVignetteStyle="2.9" crs:PostCropVignetteAmount="-20")",
       R"({"vignette":{"amount":-20.0,"style":"colorPriority"}})"},
      {R"(crs:PostCropVignetteStyle="3")", R"({"vignette":{"style":"paintOverlay"}})"},
      {R"(crs:PostCropVignetteStyle="-2")", R"({"vignette":{"style":"highlightPriority"}})"},
      {R"(crs:PerspectiveUpright="6")", R"({"geometry":{"upright":"off"}})"},
      {R"(crs:PerspectiveUpright="3" crs:PerspectiveVertical="12")", R"({"geometry":{"upright":"vertical","vertical":12.0}})"},
      {R"(crs:LensProfileEnable="0" crs:AutoLateralCA="0")", R"({"optics":{"remove_ca":false}})"},
      {R"(crs:LensProfileEnable="1" crs:Sharpness="40" crs:GrainAmount="25")",
       R"({"detail":{"sharpen_amount":40.0},"grain":{"amount":25.0},"optics":{"lens_profile":true}})"},
      // crop
      {R"(crs:HasCrop="True" crs:CropRight="0.8")",
       R"({"crop":{"geometry":{"angle":0.0,"rect":{"x0":0.0,"x1":0.8,"y0":0.0,"y1":1.0}}}})"},
      {R"(crs:HasCrop="True" crs:CropLeft="0.6" crs:CropRight="0.4" crs:CropAngle="3")", "{}"},
      {R"(crs:HasCrop="1" crs:CropLeft="-0.1" crs:CropAngle="50")",
       R"({"crop":{"geometry":{"angle":45.0,"rect":{"x0":0.0,"x1":1.0,"y0":0.0,"y1":1.0}}}})"},
      {R"(crs:HasCrop="False" crs:CropLeft="0.3")",
       R"({"crop":{"geometry":{"angle":0.0,"rect":{"x0":0.0,"x1":1.0,"y0":0.0,"y1":1.0}}}})"},
      {R"(crs:CropLeft="0.3")", "{}"},
  };
  // The crop cases hang on HasCrop. When true, missing edges default to the full frame, -0.1 is
  // raised to 0 and an angle of 50 is limited to 45; a left edge of 0.6 beyond a right edge of 0.4
  // drops the crop together with its angle. When false, a full-frame crop is written; when absent,
  // the edges are ignored.
  for (const auto& c : cases) EXPECT_EQ(converted(c.attrs), c.want) << c.attrs;
}

// A lone absolute temperature is written on the kelvin scale for raw(false), without a scale for
// rendered, and gives way to "asShot" for raw(true).
TEST(CrsMap, WhiteBalanceByTarget) {
  struct Case {
    std::string attrs;
    Target target;
    std::string want;
  };
  // Absolute values beat incremental ones: with a Tint of 4 and an IncrementalTint of 10, the tint
  // is 4. An incremental tint without a temperature starts from 6500 for a preset, yet gives
  // nothing for raw(false).
  const std::vector<Case> cases{
      {R"(crs:Temperature="5000")", Target::raw(false), R"({"wb":{"mode":"custom","scale":"kelvin","temp":5000.0}})"},
      {R"(crs:Temperature="5000" crs:IncrementalTemperature="20")", Target::raw(false),
       R"({"wb":{"mode":"custom","scale":"kelvin","temp":5000.0}})"},
      {R"(crs:IncrementalTint="-10")", Target::preset(), R"({"wb":{"mode":"custom","temp":6500.0,"tint":-10.0}})"},
      {R"(crs:Temperature="5500")", Target::rendered(), R"({"wb":{"mode":"custom","temp":5500.0}})"},
      {R"(crs:Temperature="5500")", Target::raw(true), R"({"wb":{"mode":"asShot"}})"},
      {R"(crs:WhiteBalance="Custom" crs:Temperature="5500")", Target::raw(true), R"({"wb":{"mode":"asShot"}})"},
      {R"(crs:IncrementalTint="3")", Target::raw(false), "{}"},
      // An absolute temperature without crs:Tint takes the incremental tint.
      {R"(crs:Temperature="5500" crs:IncrementalTint="10")", Target::preset(),
       R"({"wb":{"mode":"custom","scale":"kelvin","temp":5500.0,"tint":10.0}})"},
      {R"(crs:Temperature="5500" crs:IncrementalTint="10")", Target::raw(false),
       R"({"wb":{"mode":"custom","scale":"kelvin","temp":5500.0,"tint":10.0}})"},
      {R"(crs:Temperature="5500" crs:Tint="4" crs:IncrementalTint="10")", Target::preset(),
       R"({"wb":{"mode":"custom","scale":"kelvin","temp":5500.0,"tint":4.0}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(converted(c.attrs, c.target), c.want) << c.attrs;

  // Returns the object by value because the partial that holds it is a temporary. The result of
  // find is dereferenced unchecked, so the attributes passed in must yield a "wb" group.
  auto wb = [](std::string_view attrs, Target target) {
    return to_partial(parsed(attrs).props, target).find("wb")->as_object();
  };
  auto inc = wb(R"(crs:IncrementalTemperature="25" crs:IncrementalTint="-10")", Target::rendered());
  // Incremental steps act on the reciprocal scale 1e6 / kelvin, at 0.8 a step, around 6500. Here
  // 25 * 0.8 = 20, and 153.85 - 20 = 133.85 gives about 7471, so a positive step raises the
  // temperature.
  EXPECT_NEAR(*inc.find("temp")->number(), 1e6 / (1e6 / 6500 - 20), 1e-9);
  EXPECT_EQ(*inc.find("tint")->number(), -10);
  auto rel = wb(R"(crs:Temperature="5500" crs:Tint="5" crs:AsShotTemperature="5000" crs:AsShotTint="3")",
                Target::rendered());
  // With an as-shot value the absolute setting becomes a shift from it. 5000 is 200 on the
  // reciprocal scale and 5500 is 181.82, a shift of 18.18; 153.85 less that is 135.66, or about
  // 7371. The tint shifts by plain subtraction, 5 - 3 = 2.
  EXPECT_NEAR(*rel.find("temp")->number(), 1e6 / (1e6 / 6500 - 0.8 * ((200 - 1e6 / 5500) / 0.8)), 1e-6);
  EXPECT_NEAR(*rel.find("temp")->number(), 7371, 1);
  EXPECT_EQ(*rel.find("tint")->number(), 2);
  // The temperature is now relative to 6500, so it must not be marked as a kelvin value.
  EXPECT_FALSE(rel.contains("scale"));
  auto clamped = wb(R"(crs:Temperature="10000" crs:AsShotTemperature="2000")", Target::raw(true));
  // From 2000 to 10000 the reciprocal falls from 500 to 100, which would be 500 steps of 0.8. The
  // expected 80 is 100 steps, the limit; an unlimited shift of 400 would push 153.85 below zero.
  EXPECT_NEAR(*clamped.find("temp")->number(), 1e6 / (1e6 / 6500 - 80), 1e-9);

  auto [partial, report] = to_partial_report(parsed(R"(crs:Temperature="5500")").props, nullptr, Target::raw(true), 1.5);
  EXPECT_EQ(report, std::vector<std::string>{
                        "Temperature, Tint (custom white balance without AsShotTemperature: kept As Shot)"});
}

TEST(CrsMap, Curves) {
  auto seq = [](std::string_view name, std::vector<std::string> items) {
    std::string out = "<crs:" + std::string(name) + "><rdf:Seq>";
    for (const auto& i : items) out += "<rdf:li>" + i + "</rdf:li>";
    return out + "</rdf:Seq></crs:" + std::string(name) + ">";
  };
  struct Case {
    std::string body;
    std::string want;
  };
  const std::string straight = seq("ToneCurvePV2012", {"0, 0", "255, 255"});
  // Coordinates are divided by 255, so "51, 102" becomes 0.2 and 0.4, and "300, -5" is limited to
  // 1.0 and 0.0. The straight curve is recognised by its text: "255, 255" gives an empty list,
  // "255, 255.0" keeps two points. One malformed point, or fewer than two points, drops the curve.
  // Channel curves are taken over together or not at all: with blue missing, master alone is
  // written.
  const std::vector<Case> cases{
      {straight, R"({"curve":{"master":[]}})"},
      {seq("ToneCurvePV2012", {"0, 0", "255, 255.0"}), R"({"curve":{"master":[{"x":0.0,"y":0.0},{"x":1.0,"y":1.0}]}})"},
      {seq("ToneCurvePV2012", {"0, 0", "300, -5", "255, 255"}),
       R"({"curve":{"master":[{"x":0.0,"y":0.0},{"x":1.0,"y":0.0},{"x":1.0,"y":1.0}]}})"},
      {seq("ToneCurvePV2012", {"0, 0", "128", "255, 255"}), "{}"},
      {seq("ToneCurvePV2012", {"0, 0, 1", "255, 255"}), "{}"},
      {seq("ToneCurvePV2012", {"0, 0"}), "{}"},
      {seq("ToneCurve", {"0, 0", "51, 102", "255, 255"}),
       R"({"curve":{"master":[{"x":0.0,"y":0.0},{"x":0.2,"y":0.4},{"x":1.0,"y":1.0}]}})"},
      {seq("ToneCurve", {"0, 0", "51, 102", "255, 255"}) + seq("ToneCurvePV2012", {"bad"}), "{}"},
      {straight + seq("ToneCurvePV2012Red", {"0, 0", "255, 255"}) + seq("ToneCurvePV2012Green", {"0, 0", "255, 255"}),
       R"({"curve":{"master":[]}})"},
      {straight + seq("ToneCurvePV2012Red", {"0, 0", "255, 255"}) + seq("ToneCurvePV2012Green", {"0, 0", "255, 255"}) +
           seq("ToneCurvePV2012Blue", {"0, 0", "255, 255"}),
       R"({"curve":{"blue":[],"green":[],"master":[],"red":[]}})"},
  };
  // ToneCurve steps in when ToneCurvePV2012 is absent, not when it is unusable: beside a newer
  // curve holding "bad", the good older one is still ignored.
  for (const auto& c : cases) EXPECT_EQ(converted("", Target::preset(), c.body), c.want) << c.body;
  EXPECT_EQ(converted(R"(crs:ParametricShadows="-10" crs:ParametricMidtoneSplit="50")"),
            R"({"curve":{"shadows":-10.0,"split_mid":50.0}})");
}

TEST(CrsReport, UnreadNamesAndFrame) {
  struct Case {
    std::string attrs;
    std::vector<std::string> report;
  };
  // Reported names lack the crs prefix and are sorted. Names match by case, so
  // "SaturationAdjustmentorange" is not the orange mixer. PointColors counts as empty while its
  // items are -1 or blank; a 2 gets it named. With an inverted crop the edges were read and
  // rejected, so CropAngle alone is named. An old Exposure beside Exposure2012 is superseded, not
  // lost, and stays out.
  const std::vector<Case> cases{
      {R"(crs:Version="15" crs:Name="x" crs:UUID="u" crs:HasCrop="False")", {}},
      {R"(crs:CameraProfile="Adobe Color" crs:Exposure2012="1" crs:EnableCalibration="True" crs:ToneCurveName2012="Linear" crs:AutoTone="1" crs:AutoGrayscaleMix="1")",
       {"CameraProfile"}},
      {R"(crs:PointColors="-1, -1, ,-1")", {}},
      {R"(crs:PointColors="-1, 2")", {"PointColors"}},
      {R"(crs:Tint="5" crs:SaturationAdjustmentorange="3")", {"SaturationAdjustmentorange", "Tint"}},
      {R"(crs:HasCrop="True" crs:CropLeft="0.6" crs:CropRight="0.4" crs:CropAngle="3")", {"CropAngle"}},
      {R"(crs:HasCrop="False" crs:CropLeft="0.2")", {"CropLeft"}},
      {R"(crs:Exposure2012="1" crs:Exposure="2")", {}},
      {R"(crs:-x="1")", {"-x"}},
  };
  for (const auto& c : cases) {
    auto x = parsed(c.attrs);
    EXPECT_EQ(to_partial_report(x.props, &x.tree, Target::preset(), 1.5).second, c.report) << c.attrs;
  }
  // A local name that begins with "/" is reported under that name. (No XML
  // attribute carries one: "crs:/Shadows" is no XML name and its packet is
  // refused; other readers' properties can.)
  Props slash{{"crs:-x", {"1"}}, {"crs:/Shadows", {"30"}}};
  EXPECT_EQ(to_partial_report(slash, nullptr, Target::preset(), 1.5).second,
            (std::vector<std::string>{"-x", "/Shadows"}));
  // Neighbours that cut to one name are reported once.
  Props p{{"crs:Look/crs:Name", {"a"}}, {"crs:Look/crs:Amount", {"1"}}};
  EXPECT_EQ(to_partial_report(p, nullptr, Target::preset(), 1.5).second, std::vector<std::string>{"Look"});
  // ... also when a name that sorts between them ("Look" then "Look-x",
  // "Look\0" before "Look/...") stands in between.
  Props q{{"crs:Look", {"a"}}, {"crs:Look-x", {"1"}}, {std::string("crs:Look\0", 9), {"1"}}, {"crs:Look/crs:Name", {"b"}}};
  // The explicit lengths 9 and 5 include the zero byte. Without them the strings would end before
  // it and the third key would repeat the first.
  EXPECT_EQ(to_partial_report(q, nullptr, Target::preset(), 1.5).second,
            (std::vector<std::string>{"Look", std::string("Look\0", 5), "Look-x"}));
  // Readers outside a report record nothing, and the report starts afresh.
  (void)num(Props{}, "crs:Tint");
  // Had the num call above left a mark, Tint would count as read and be missing here.
  EXPECT_EQ(to_partial_report(Props{{"crs:Tint", {"1"}}}, nullptr, Target::preset(), 1.5).second,
            std::vector<std::string>{"Tint"});
  EXPECT_TRUE(to_partial_report(Props{}, nullptr, Target::rendered(), 1.5).first.as_object().empty());
}

// Values that are present but cannot be used are named like unread ones;
// the conversion still gives settings that apply.
TEST(CrsReport, UnusableValuesAreNamed) {
  // 1e999 overflows a double, while 1e300 fits but lies far outside the picture. The mask has to
  // survive such values, and the expected report names none of those inside it.
  const std::string mask =
      R"(<crs:CircularGradientBasedCorrections><rdf:Seq><rdf:li rdf:parseType="Resource"><crs:LocalExposure2012>nan</crs:LocalExposure2012>)"
      R"(<crs:CorrectionMasks><rdf:Seq><rdf:li crs:What="Mask/CircularGradient" crs:Left="nan" crs:Right="1e300" crs:Top="-1e300")"
      R"( crs:Bottom="1e999" crs:Feather="-5" crs:Angle="nan"/></rdf:Seq></crs:CorrectionMasks></rdf:li></rdf:Seq></crs:CircularGradientBasedCorrections>)"
      R"(<crs:ToneCurvePV2012><rdf:Seq><rdf:li>0, 0</rdf:li><rdf:li>255, nan</rdf:li></rdf:Seq></crs:ToneCurvePV2012>)";
  auto x = parsed(R"(crs:Exposure2012="nan" crs:Contrast2012="1e999" crs:Highlights2012="++5" crs:Shadows2012="3/0")"
                  R"( crs:Temperature="5000" crs:Tint="abc" crs:Sharpness="12345678901234567890" crs:Whites2012=" ")",
                  mask);
  for (auto target : {Target::preset(), Target::rendered(), Target::raw(false), Target::raw(true)}) {
    auto [partial, report] = to_partial_report(x.props, &x.tree, target, 1.5);
    // Whites2012 is not expected here, so a value of spaces counts as empty rather than unusable.
    // Sharpness is not either, since a huge but finite number can still be used.
    std::vector<std::string> want{"Contrast2012", "Exposure2012", "Highlights2012", "Shadows2012", "Tint", "ToneCurvePV2012"};
    if (target == Target::raw(true)) {
      // The note comes last although it would sort before "Tint": notes follow the property names.
      want.push_back("Temperature, Tint (custom white balance without AsShotTemperature: kept As Shot)");
    }
    EXPECT_EQ(report, want);
    // No light value in the packet is usable, so the group has to be absent, not present and
    // empty.
    EXPECT_EQ(partial.find("light"), nullptr) << json::to_text(partial);
    ASSERT_TRUE(partial.find("masks"));
    auto applied = develop::presets::apply_partial(develop::settings::DevelopSettings{}, partial, 1.0);
    // The message is evaluated only when the expectation fails, so an empty error is not
    // dereferenced.
    EXPECT_FALSE(applied.error) << applied.error->message();
    // The huge sharpening is clamped to the control's range when applied.
    EXPECT_GT(applied.settings.detail.sharpen_amount, 0.0);
    EXPECT_LE(applied.settings.detail.sharpen_amount, 1000.0);
  }
  // A tint that is read and then left out is named; one that is written is not.
  struct Case {
    std::string attrs;
    Target target;
    std::vector<std::string> report;
  };
  // For the rendered target, crs:Tint is left out unless an as-shot temperature allows a relative
  // value. Under a named white balance such as Daylight, neither Temperature nor Tint is named.
  const std::vector<Case> cases{
      {R"(crs:Temperature="5500" crs:Tint="5" crs:IncrementalTint="3")", Target::rendered(), {"Tint"}},
      {R"(crs:Temperature="5500" crs:Tint="5" crs:AsShotTemperature="5000")", Target::rendered(), {}},
      {R"(crs:Temperature="5500" crs:Tint="5")", Target::preset(), {}},
      {R"(crs:WhiteBalance="Daylight" crs:Temperature="5500" crs:Tint="5")", Target::preset(), {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_partial_report(parsed(c.attrs).props, nullptr, c.target, 1.5).second, c.report) << c.attrs;
  }
}

TEST(CrsPreset, FromXmp) {
  struct Case {
    std::string attrs;
    std::optional<std::tuple<std::string, std::string, std::string>> want;  // id, name, group
  };
  // A name and a UUID alone are no settings and make no preset. The id is the UUID, trimmed and in
  // lower case; without one it is built from group and name, so "Film" and "Fallback" give
  // "film-fallback". A blank name is replaced by the caller's fallback, a missing group by
  // "Imported Presets".
  const std::vector<Case> cases{
      {R"(crs:Name="Only" crs:UUID="1234")", std::nullopt},
      {R"(crs:Name="Warm" crs:UUID=" ABCD-12EF " crs:Exposure2012="1")",
       std::tuple{"user.xmp.abcd-12ef", "Warm", "Imported Presets"}},
      {R"(crs:Name="My Look" crs:Exposure2012="1")",
       std::tuple{"user.xmp.imported-presets-my-look", "My Look", "Imported Presets"}},
      {R"(crs:Name="  " crs:Group=" Film " crs:Exposure2012="1")", std::tuple{"user.xmp.film-fallback", "Fallback", "Film"}},
  };
  for (const auto& c : cases) {
    auto p = preset_from_xmp(packet(c.attrs), "Fallback");
    // Has to stop the test on a mismatch, because the lines below dereference both sides.
    ASSERT_EQ(p.has_value(), c.want.has_value()) << c.attrs;
    if (!p) continue;
    EXPECT_EQ(p->id, std::get<0>(*c.want));
    EXPECT_EQ(p->name, std::get<1>(*c.want));
    EXPECT_EQ(p->group, std::get<2>(*c.want));
    EXPECT_EQ(json::to_text(p->settings), R"({"light":{"exposure":1.0}})");
    EXPECT_FALSE(p->favorite || p->builtin);
  }
  EXPECT_FALSE(preset_from_xmp("<x:xmpmeta><broken", "F"));
}

// Sidecars other applications wrote convert into settings that read back,
// for every target; a Lightroom sidecar gives its own values.
TEST(CrsCorpus, RealSidecarsConvert) {
  const auto root = base::testing::corpus_dir() / "xmp";
  // A missing corpus skips the test, unless it is declared required; a skip would then hide that
  // nothing was checked.
  if (!std::filesystem::is_directory(root)) {
    if (base::testing::corpus_required()) FAIL() << "corpus missing: " << root;
    GTEST_SKIP() << "corpus not available";
  }
  // Every packet: the sidecars, and the packets embedded in photos.
  std::size_t converted = 0;
  // Text that does not parse or holds no adjustments returns early and is not counted, so the
  // counter tells how many packets went through the conversion.
  auto check = [&](const std::filesystem::path& path, const std::string& text) {
    auto x = meta::xmp::parse_xmp(text);
    if (!x || !has_adjustments(x->props)) return;
    for (auto target : {Target::preset(), Target::rendered(), Target::raw(false), Target::raw(true)}) {
      auto [partial, report] = to_partial_report(x->props, &x->tree, target, 1.5);
      auto applied = develop::presets::apply_partial(develop::settings::DevelopSettings{}, partial, 1.0);
      EXPECT_FALSE(applied.error) << path << ": " << applied.error->message();
      // What the report names is a property of the packet, or a note.
      for (const auto& entry : report) {
        const bool note = entry.starts_with("Mask: ") || entry.starts_with("Spot: ") || entry.starts_with("Temperature, Tint (");
        const std::string name = "crs:" + entry;
        // A reported name may be cut at a slash, so the name itself or a path under it will do:
        // "Look" is borne out by "crs:Look/crs:Name".
        auto at = x->props.lower_bound(name);
        const bool property = at != x->props.end() && (at->first == name || at->first.starts_with(name + "/"));
        EXPECT_TRUE(note || property) << path << ": " << entry;
      }
    }
    ++converted;
  };
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    const auto ext = e.path().extension();
    if (ext != ".xmp" && ext != ".xml") continue;
    check(e.path(), base::testing::read_file(e.path()));
  }
  // Stands before the walk over the photos, so their embedded packets cannot make up for sidecars
  // that were not converted.
  EXPECT_GE(converted, 2u);
  for (const char* dir : {"jpeg", "tiff", "dng", "xmp"}) {
    const auto photos = base::testing::corpus_dir() / dir;
    if (!std::filesystem::is_directory(photos)) continue;
    for (const auto& e : std::filesystem::recursive_directory_iterator(photos)) {
      // The first walk covered the .xmp and .xml files; the "xmp" directory is visited again for
      // files of other kinds.
      if (!e.is_regular_file() || e.path().extension() == ".xmp" || e.path().extension() == ".xml") continue;
      if (auto packet = preset_import::embedded_xmp(base::testing::read_file(e.path()))) check(e.path(), *packet);
    }
  }

  const auto lr = root / "lightroom6-sidecar/IMG_5910.xmp";
  auto x = meta::xmp::parse_xmp(base::testing::read_file(lr));
  ASSERT_TRUE(x);
  auto [partial, report] = to_partial_report(x->props, &x->tree, Target::rendered(), 1.5);
  // The loops above check general rules; this one known sidecar pins actual values, which would
  // show a mapping that applies cleanly but is wrong.
  EXPECT_EQ(*partial.find("light")->find("exposure"), json::Value(0.12));
  EXPECT_EQ(*partial.find("wb")->find("mode"), json::Value("asShot"));
  EXPECT_EQ(json::to_text(*partial.find("crop")),
            R"({"geometry":{"angle":0.0,"rect":{"x0":0.0,"x1":0.768224,"y0":0.231776,"y1":1.0}}})");
  EXPECT_NE(std::find(report.begin(), report.end(), "CameraProfile"), report.end());
  auto presets = preset_import::read_presets(lr.string(), base::testing::read_file(lr), std::nullopt);
  ASSERT_TRUE(presets) << presets.error();
  EXPECT_EQ(presets->front().preset.name, "IMG_5910");
}

}  // namespace
}  // namespace engine::crs
