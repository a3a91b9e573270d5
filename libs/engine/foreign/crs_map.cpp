// The groups of the Camera Raw conversion: tone and presence, white
// balance, treatment and mixers, curves, grading, detail and lens,
// calibration, geometry and crop.
#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "base/decimal.hpp"
#include "catalog/text.hpp"
#include "engine/foreign/internal/crs_read.hpp"

namespace engine::crs {

namespace {

using Row = std::pair<std::string_view, std::string_view>;

// Each row pairs a local name without "crs:" with a dotted output path. Rows whose property is
// absent or unreadable write nothing, so the output holds only values that were really given.
template <std::size_t N>
void copy_rows(const Props& props, json::Value& out, const std::array<Row, N>& rows) {
  for (const auto& [local, path] : rows) copy(props, out, local, path);
}

// Follows the same dotted paths as put but creates nothing. It lets the older tone names give way
// to a value already written.
bool has_path(const json::Value& object, std::string_view path) {
  const json::Value* at = &object;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = path.find('.', start);
    at = at->find(path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (!at) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// clamp100: the value within -100 … 100, a negative zero made positive.
double clamp100(double v) { return std::clamp(v, -100.0, 100.0) + 0.0; }

// first_text: the trimmed first text of a property, none when absent or blank.
std::optional<std::string> first_text(const Props& props, std::string_view name) {
  // Looks in the map directly and records nothing, so a caller that wants the name counted as read
  // must call note itself.
  auto it = props.find(name);
  if (it == props.end() || it->second.empty()) return std::nullopt;
  std::string_view t = catalog::text::trim(it->second.front());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

// Writes the newer tone names first, then fills in from the older ones, converted to the newer
// scales, only when the packet has no newer names.
void map_tone(const Props& props, json::Value& out) {
  static constexpr std::array<Row, 6> kTone{{{"Exposure2012", "light.exposure"},
                                             {"Contrast2012", "light.contrast"},
                                             {"Highlights2012", "light.highlights"},
                                             {"Shadows2012", "light.shadows"},
                                             {"Whites2012", "light.whites"},
                                             {"Blacks2012", "light.blacks"}}};
  copy_rows(props, out, kTone);
  if (auto hdr = boolean(props, "crs:HDREditMode")) put(out, "hdr.enabled", *hdr);

  // One name ending in "2012" anywhere in the map, even a nested path or "crs:ToneCurvePV2012",
  // turns off the conversion of all older tone values. This keeps the two generations from being
  // mixed in one result.
  const bool legacy = std::none_of(props.begin(), props.end(), [](const auto& p) { return p.first.ends_with("2012"); });
  struct Legacy {
    std::string_view name;
    std::string_view path;
    double (*value)(double);
  };
  // The older sliders have other neutral points and directions, which the functions shift to zero.
  // Contrast 25 gives 0, HighlightRecovery 40 gives -40, Shadows 5 gives 0 and 10 gives -20,
  // Brightness 50 gives 0 and 100 gives 30.
  static constexpr std::array<Legacy, 6> kLegacy{{
      {"crs:Exposure", "light.exposure", [](double v) { return v; }},
      {"crs:Contrast", "light.contrast", [](double v) { return v - 25; }},
      {"crs:HighlightRecovery", "light.highlights", [](double v) { return -v; }},
      {"crs:FillLight", "light.shadows", [](double v) { return v; }},
      {"crs:Shadows", "light.blacks", [](double v) { return -4 * (v - 5); }},
      {"crs:Brightness", "light.whites", [](double v) { return 0.6 * (v - 50); }},
  }};
  for (const auto& row : kLegacy) {
    // Read even when legacy is false, so that an older value standing beside newer ones counts as
    // read and is not reported as lost.
    auto v = num(props, row.name);
    // Results outside the range are cut: Shadows 40 would give -140 and is written as -100.
    if (legacy && v && !has_path(out, row.path)) put(out, row.path, clamp100(row.value(*v)));
  }
  copy(props, out, "Texture", "effects.texture");
  copy(props, out, "Clarity2012", "effects.clarity");
  // As with the rows above, the older name is looked up before legacy is tested, so it is recorded
  // either way.
  if (auto v = num(props, "crs:Clarity"); legacy && v && !has_path(out, "effects.clarity")) {
    put(out, "effects.clarity", clamp100(*v));
  }
  copy(props, out, "Dehaze", "effects.dehaze");
  copy(props, out, "Vibrance", "color.vibrance");
  copy(props, out, "Saturation", "color.saturation");
}

namespace {

// Temperature shifts are measured in mired, one million divided by kelvin, because equal mired
// steps are closer to equal visible steps than equal kelvin steps. 6500 K is about 153.8 mired.
constexpr double kNeutralMired = 1e6 / 6500.0;

// A temperature always comes with these values, but the tint may be missing, in which case no tint
// is written.
struct WbValues {
  double temp = 0;
  std::optional<double> tint;
};

// Turns a slider shift of -100 to 100 into kelvin around 6500 K, at 0.8 mired a step. Shift 0
// gives 6500, 100 gives about 13542 and -100 about 4276. Callers clamp first: far above 100 the
// divisor would reach zero and then turn negative.
double from_shift(double shift) { return 1e6 / (kNeutralMired - 0.8 * shift); }

}  // namespace

// Gathers the mode name, the absolute values and the incremental ones, lets the target decide
// which numbers apply, and then writes either a named mode or custom numbers. The flags own and
// uses_t follow where the tint came from, so that a dropped crs:Tint can be reported.
void map_white_balance(const Props& props, json::Value& out, Target target) {
  note("crs:WhiteBalance");
  std::optional<std::string> mode;
  if (auto text = first_text(props, "crs:WhiteBalance")) {
    // Case and spaces are ignored, so "As Shot" becomes "asshot" and matches the last row.
    std::string norm;
    for (char c : catalog::text::ascii_lower(*text)) {
      if (c != ' ') norm.push_back(c);
    }
    static constexpr std::array<Row, 8> kModes{{{"auto", "auto"},
                                                {"daylight", "daylight"},
                                                {"tungsten", "tungsten"},
                                                {"cloudy", "cloudy"},
                                                {"shade", "shade"},
                                                {"fluorescent", "fluorescent"},
                                                {"flash", "flash"},
                                                {"asshot", "asShot"}}};
    // Any text that matches no row stays custom, which lets the numbers below take effect.
    mode = "custom";
    for (const auto& [key, name] : kModes) {
      if (norm == key) mode = std::string(name);
    }
  }

  const std::optional<double> T = num(props, "crs:Temperature");
  std::optional<double> t;
  // The tint is looked up only beside a usable temperature. Without one it stays unread, and so a
  // lone crs:Tint appears in the report.
  if (T) t = num(props, "crs:Tint");
  const std::optional<double> IT = num(props, "crs:IncrementalTemperature");
  const std::optional<double> It = num(props, "crs:IncrementalTint");

  std::optional<WbValues> incremental;
  // Either incremental value is enough. A missing temperature counts as shift 0, so a tint alone
  // gives 6500 K with that tint.
  if (IT || It) incremental = WbValues{from_shift(std::clamp(IT.value_or(0.0), -100.0, 100.0)), It};

  // Expresses the change from the as-shot white balance as the same mired distance from 6500 K. As
  // shot 5000 and chosen 6000 are 200 and 166.7 mired; the difference of 33.3 is a shift of 41.7,
  // which gives about 8298 K.
  auto relative = [&]() -> std::optional<WbValues> {
    const auto AS = num(props, "crs:AsShotTemperature");
    // Both temperatures are divided into one million, so zero must be kept out, and a negative
    // temperature has no meaning.
    if (!AS || !T || *AS <= 0 || *T <= 0) return std::nullopt;
    const double shift = std::clamp((1e6 / *AS - 1e6 / *T) / 0.8, -100.0, 100.0);
    WbValues v{from_shift(shift), std::nullopt};
    // The tint is relative as well: 12 chosen against 5 as shot gives 7. Without an as-shot tint
    // the chosen one is kept unchanged.
    if (t) v.tint = *t - num(props, "crs:AsShotTint").value_or(0.0);
    return v;
  };

  std::optional<WbValues> values;
  bool own = false;     // the written values are T and t themselves
  bool uses_t = false;  // the written tint comes from t
  switch (target.kind) {
    case Target::Kind::Preset:
      // A preset prefers the absolute temperature and borrows the incremental tint when crs:Tint
      // is missing. The incremental pair is used only when there is no absolute temperature.
      if (T) {
        values = WbValues{*T, t ? t : It};
        own = true;
      } else {
        values = incremental;
      }
      break;
    case Target::Kind::Rendered:
      // For a rendered file the order is reversed: incremental values come first, then the change
      // from as shot, and the plain temperature only when that change can't be computed.
      if (incremental) {
        values = incremental;
      } else if (T) {
        values = relative();
        if (!values) {
          values = WbValues{*T, t};
        }
        uses_t = true;
      }
      break;
    case Target::Kind::Raw:
      // A raw without relative white balance takes the temperature in kelvin as it stands. One
      // with it needs a shift, either given directly or computed from the as-shot temperature.
      if (!target.relative_wb) {
        if (T) {
          values = WbValues{*T, t ? t : It};
          own = true;
        }
      } else if (incremental) {
        values = incremental;
      } else if (T) {
        // When this yields nothing, values stays empty and the as-shot branch further down takes
        // over, rather than passing off an absolute temperature as a relative one.
        values = relative();
        uses_t = values.has_value();
      }
      break;
  }

  // The tint of crs:Tint is written as it is, or shifted from the as-shot
  // tint; a tint read and then left out is reported.
  bool tint_written = false;
  // Tested before the numbers, so a packet that says "Daylight" and also holds a temperature gets
  // the mode alone.
  if (mode && *mode != "custom") {
    put(out, "wb.mode", *mode);
    tint_written = true;  // a named light source replaces every value
  } else if (values) {
    put(out, "wb.mode", "custom");
    put(out, "wb.temp", values->temp);
    if (values->tint) put(out, "wb.tint", *values->tint);
    // With incremental values chosen, both flags are false, so a crs:Tint that was read is marked
    // unusable at the end.
    tint_written = uses_t || own;
    const bool absolute = target.kind == Target::Kind::Preset || (target.kind == Target::Kind::Raw && !target.relative_wb);
    // The scale is marked as kelvin only when the temperature was taken over unchanged. A preset
    // built from incremental values holds a figure derived from 6500 K and gets no such mark.
    if (absolute && own) put(out, "wb.scale", "kelvin");
  } else if (target.kind == Target::Kind::Raw && target.relative_wb && T) {
    put(out, "wb.mode", "asShot");
    skipped("Temperature, Tint (custom white balance without AsShotTemperature: kept As Shot)");
    tint_written = true;  // the note names the tint
  } else if (mode) {
    // Custom was asked for but no numbers could be used, so only the mode is written.
    put(out, "wb.mode", "custom");
  }
  // Marking it unusable is what brings it into the report; because it was read, it would otherwise
  // count as taken over.
  if (t && !tint_written) unusable("crs:Tint");
}

namespace {

// The first part completes the property name and the second the output path: "HueAdjustment" with
// "Red" goes to "mixer.red.hue".
constexpr std::array<Row, 8> kColours{{{"Red", "red"},
                                       {"Orange", "orange"},
                                       {"Yellow", "yellow"},
                                       {"Green", "green"},
                                       {"Aqua", "aqua"},
                                       {"Blue", "blue"},
                                       {"Purple", "purple"},
                                       {"Magenta", "magenta"}}};

}  // namespace

void map_treatment_mixers(const Props& props, json::Value& out) {
  // False is written as "color" rather than left out, so an explicit choice of colour survives;
  // only an absent property leaves treatment unset.
  if (auto bw = boolean(props, "crs:ConvertToGrayscale")) put(out, "treatment", *bw ? "bw" : "color");
  for (const auto& [cr, name] : kColours) {
    const std::string c(cr), n(name);
    copy(props, out, "HueAdjustment" + c, "mixer." + n + ".hue");
    copy(props, out, "SaturationAdjustment" + c, "mixer." + n + ".sat");
    copy(props, out, "LuminanceAdjustment" + c, "mixer." + n + ".lum");
    copy(props, out, "GrayMixer" + c, "bw_mix." + n);
  }
}

// Has three outcomes that callers must keep apart: none for an absent, malformed or too short
// curve, an empty array for a straight one, and otherwise the points scaled to 0 to 1.
std::optional<json::Value> curve(const Props& props, std::string_view name) {
  note(name);
  auto it = props.find(name);
  if (it == props.end()) return std::nullopt;
  json::Array points;
  for (const auto& text : it->second) {
    const auto comma = text.find(',');
    if (comma == std::string::npos) {
      // One bad point rejects the whole curve, since dropping just that point would give a
      // different shape. The name is marked so that the loss is reported.
      unusable(name);
      return std::nullopt;
    }
    auto x = base::parse_decimal(catalog::text::trim(std::string_view(text).substr(0, comma)));
    auto y = base::parse_decimal(catalog::text::trim(std::string_view(text).substr(comma + 1)));
    if (!x || !y || !std::isfinite(*x) || !std::isfinite(*y)) {
      unusable(name);
      return std::nullopt;
    }
    // Coordinates run from 0 to 255 in the text, so "64, 70" becomes about 0.251 and 0.275. Values
    // beyond either end are clamped to it.
    points.push_back(json::Value(json::Object{{"x", std::clamp(*x / 255, 0.0, 1.0)}, {"y", std::clamp(*y / 255, 0.0, 1.0)}}));
  }
  // Fewer than two points define no curve. This is treated as absent and is not marked unusable.
  if (points.size() < 2) return std::nullopt;
  if (points.size() == 2) {
    // A straight curve written as "a, a" twice, letter for letter.
    auto same_parts = [](std::string_view text) {
      std::optional<std::string_view> first;
      std::size_t start = 0;
      while (true) {
        const auto comma = text.find(',', start);
        const std::string_view part =
            catalog::text::trim(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        // Compares trimmed text, not numbers, so "0, 0" matches and "0, 0.0" does not.
        if (first && *first != part) return false;
        first = part;
        if (comma == std::string_view::npos) return true;
        start = comma + 1;
      }
    };
    // The points "0, 0" and "255, 255" change nothing, so the curve comes back as an empty array.
    if (same_parts(it->second[0]) && same_parts(it->second[1])) return json::Value::array();
  }
  return json::Value(std::move(points));
}

void map_curves(const Props& props, json::Value& out) {
  static constexpr std::array<Row, 8> kParametric{{{"ParametricShadows", "curve.shadows"},
                                                   {"ParametricDarks", "curve.darks"},
                                                   {"ParametricLights", "curve.lights"},
                                                   {"ParametricHighlights", "curve.highlights"},
                                                   {"ParametricShadowSplit", "curve.split_shadows"},
                                                   {"ParametricMidtoneSplit", "curve.split_mid"},
                                                   {"ParametricHighlightSplit", "curve.split_highlights"},
                                                   {"CurveRefineSaturation", "curve.refine_saturation"}}};
  copy_rows(props, out, kParametric);
  // The older curve is parsed before the newer name is checked, so it counts as read even when the
  // newer one replaces it. A straight older curve writes nothing.
  if (auto old = curve(props, "crs:ToneCurve"); old && !old->as_array().empty() && !props.contains("crs:ToneCurvePV2012")) {
    put(out, "curve.master", std::move(*old));
  }
  auto master = curve(props, "crs:ToneCurvePV2012");
  // The channel curves depend on a usable master curve. Without it they are not even looked up, so
  // any that exist are reported as not taken over.
  if (!master) return;
  // A straight master is written as an empty array, unlike the older curve above, so the setting
  // is present and explicitly straight.
  put(out, "curve.master", std::move(*master));
  auto r = curve(props, "crs:ToneCurvePV2012Red");
  auto g = curve(props, "crs:ToneCurvePV2012Green");
  auto b = curve(props, "crs:ToneCurvePV2012Blue");
  // The channels are written all together or not at all, as one or two of them alone would shift
  // the colour balance.
  if (r && g && b) {
    put(out, "curve.red", std::move(*r));
    put(out, "curve.green", std::move(*g));
    put(out, "curve.blue", std::move(*b));
  }
}

void map_grading(const Props& props, json::Value& out) {
  // Hue and saturation of shadows and highlights, and the balance, come under split-toning names;
  // midtones, global, luminance and blending come under colour-grading names. Both sets fill the
  // same grading branch without sharing a path.
  static constexpr std::array<Row, 14> kGrading{{{"SplitToningShadowHue", "grading.shadows.hue"},
                                                 {"SplitToningShadowSaturation", "grading.shadows.sat"},
                                                 {"ColorGradeShadowLum", "grading.shadows.lum"},
                                                 {"SplitToningHighlightHue", "grading.highlights.hue"},
                                                 {"SplitToningHighlightSaturation", "grading.highlights.sat"},
                                                 {"ColorGradeHighlightLum", "grading.highlights.lum"},
                                                 {"ColorGradeMidtoneHue", "grading.midtones.hue"},
                                                 {"ColorGradeMidtoneSat", "grading.midtones.sat"},
                                                 {"ColorGradeMidtoneLum", "grading.midtones.lum"},
                                                 {"ColorGradeGlobalHue", "grading.global.hue"},
                                                 {"ColorGradeGlobalSat", "grading.global.sat"},
                                                 {"ColorGradeGlobalLum", "grading.global.lum"},
                                                 {"ColorGradeBlending", "grading.blending"},
                                                 {"SplitToningBalance", "grading.balance"}}};
  copy_rows(props, out, kGrading);
}

void map_detail_lens(const Props& props, json::Value& out) {
  static constexpr std::array<Row, 10> kDetail{{{"Sharpness", "detail.sharpen_amount"},
                                                {"SharpenRadius", "detail.sharpen_radius"},
                                                {"SharpenDetail", "detail.sharpen_detail"},
                                                {"SharpenEdgeMasking", "detail.sharpen_masking"},
                                                {"LuminanceSmoothing", "detail.nr_luminance"},
                                                {"LuminanceNoiseReductionDetail", "detail.nr_detail"},
                                                {"LuminanceNoiseReductionContrast", "detail.nr_contrast"},
                                                {"ColorNoiseReduction", "detail.nr_color"},
                                                {"ColorNoiseReductionDetail", "detail.nr_color_detail"},
                                                {"ColorNoiseReductionSmoothness", "detail.nr_color_smoothness"}}};
  copy_rows(props, out, kDetail);
  static constexpr std::array<Row, 5> kVignette{{{"PostCropVignetteAmount", "vignette.amount"},
                                                 {"PostCropVignetteMidpoint", "vignette.midpoint"},
                                                 {"PostCropVignetteRoundness", "vignette.roundness"},
                                                 {"PostCropVignetteFeather", "vignette.feather"},
                                                 {"PostCropVignetteHighlightContrast", "vignette.highlights"}}};
  copy_rows(props, out, kVignette);
  if (auto style = num(props, "crs:PostCropVignetteStyle")) {
    // Fractions are cut off, so 2.9 counts as 2. Any number other than 2 or 3 falls back to
    // highlightPriority, while an absent style writes nothing.
    const double s = std::trunc(*style);
    put(out, "vignette.style", s == 2 ? "colorPriority" : s == 3 ? "paintOverlay" : "highlightPriority");
  }
  static constexpr std::array<Row, 3> kGrain{
      {{"GrainAmount", "grain.amount"}, {"GrainSize", "grain.size"}, {"GrainFrequency", "grain.roughness"}}};
  copy_rows(props, out, kGrain);
  // Only true is written here; false leaves the setting absent. The next property differs in that
  // its false is written too.
  if (boolean(props, "crs:LensProfileEnable") == std::optional(true)) put(out, "optics.lens_profile", true);
  if (auto ca = boolean(props, "crs:AutoLateralCA")) put(out, "optics.remove_ca", *ca);
  static constexpr std::array<Row, 9> kLens{{{"LensManualDistortionAmount", "optics.distortion"},
                                             {"VignetteAmount", "optics.vignetting"},
                                             {"VignetteMidpoint", "optics.vignetting_midpoint"},
                                             {"DefringePurpleAmount", "optics.defringe_purple_amount"},
                                             {"DefringePurpleHueLo", "optics.defringe_purple_hue_lo"},
                                             {"DefringePurpleHueHi", "optics.defringe_purple_hue_hi"},
                                             {"DefringeGreenAmount", "optics.defringe_green_amount"},
                                             {"DefringeGreenHueLo", "optics.defringe_green_hue_lo"},
                                             {"DefringeGreenHueHi", "optics.defringe_green_hue_hi"}}};
  copy_rows(props, out, kLens);
}

void map_calibration(const Props& props, json::Value& out) {
  // These names resemble those of the colour mixer but are separate properties: "RedHue" goes to
  // calibration, "HueAdjustmentRed" to the mixer.
  static constexpr std::array<Row, 7> kCalibration{{{"ShadowTint", "calibration.shadows_tint"},
                                                    {"RedHue", "calibration.red_hue"},
                                                    {"RedSaturation", "calibration.red_sat"},
                                                    {"GreenHue", "calibration.green_hue"},
                                                    {"GreenSaturation", "calibration.green_sat"},
                                                    {"BlueHue", "calibration.blue_hue"},
                                                    {"BlueSaturation", "calibration.blue_sat"}}};
  copy_rows(props, out, kCalibration);
}

namespace {

// Edges are fractions of the frame, so 0, 0, 1, 1 is the whole picture. Rectangle and angle form
// one value, so a crop is replaced as a whole.
json::Value crop_geometry(double x0, double y0, double x1, double y1, double angle) {
  return json::Value(json::Object{{"rect", json::Value(json::Object{{"x0", x0}, {"y0", y0}, {"x1", x1}, {"y1", y1}})},
                                  {"angle", angle}});
}

}  // namespace

void map_geometry_crop(const Props& props, json::Value& out) {
  static constexpr std::array<Row, 7> kGeometry{{{"PerspectiveVertical", "geometry.vertical"},
                                                 {"PerspectiveHorizontal", "geometry.horizontal"},
                                                 {"PerspectiveRotate", "geometry.rotate"},
                                                 {"PerspectiveScale", "geometry.scale"},
                                                 {"PerspectiveAspect", "geometry.aspect"},
                                                 {"PerspectiveX", "geometry.offset_x"},
                                                 {"PerspectiveY", "geometry.offset_y"}}};
  copy_rows(props, out, kGeometry);
  if (auto upright = num(props, "crs:PerspectiveUpright")) {
    static constexpr std::array<std::string_view, 6> kModes{"off", "auto", "level", "vertical", "full", "guided"};
    const double u = std::trunc(*upright);
    // The range is tested before the cast, because converting a negative or too large double to an
    // index would be undefined. 3 gives vertical, while 0, 7 and -1 all give off.
    put(out, "geometry.upright", u >= 1 && u <= 5 ? kModes[static_cast<std::size_t>(u)] : kModes[0]);
  }
  const auto has_crop = boolean(props, "crs:HasCrop");
  // Without crs:HasCrop the crop is left unset, even if edges are present.
  if (!has_crop) return;
  if (!*has_crop) {
    // An explicit "no crop" is written as the full frame at angle 0, which tells it apart from a
    // packet that says nothing about cropping.
    put(out, "crop.geometry", crop_geometry(0, 0, 1, 1, 0));
    return;
  }
  // A missing or unreadable edge falls back to the frame's own side, so a packet that gives only
  // CropLeft 0.2 crops from the left alone.
  auto edge = [&](std::string_view name, double fallback) {
    return std::clamp(num(props, name).value_or(fallback), 0.0, 1.0);
  };
  const double l = edge("crs:CropLeft", 0), t = edge("crs:CropTop", 0), r = edge("crs:CropRight", 1),
               b = edge("crs:CropBottom", 1);
  // Checked after clamping, so a left edge of 1.2 becomes 1 and fails against a right edge of 1.
  // An empty or inverted rectangle writes no crop at all.
  if (r <= l || b <= t) return;
  const double angle = std::clamp(num(props, "crs:CropAngle").value_or(0.0), -45.0, 45.0);
  put(out, "crop.geometry", crop_geometry(l, t, r, b, angle));
}

}  // namespace engine::crs
