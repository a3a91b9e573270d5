// Point colours and the targeted adjustment: pointColor.pick,
// pointColor.delete and develop.targeted read the colour under a point
// from a small render of the active photo.

#include "engine/cmd/develop/color.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include "color/perceptual.hpp"
#include "color/space.hpp"
#include "color/spline.hpp"
#include "develop/controls.hpp"
#include "engine/cmd/develop/develop.hpp"
#include "engine/cmd/handlers.hpp"
#include "engine/media/render_job.hpp"
#include "engine/session/session.hpp"
#include "pipeline/colorops.hpp"
#include "pipeline/render.hpp"

namespace engine::cmd::color {

namespace {

using Mat3F = std::array<std::array<float, 3>, 3>;

// Multiplies a matrix by a column vector, with `m` indexed by row first. In a chain the innermost
// call is therefore the first conversion applied.
std::array<float, 3> mul(const Mat3F& m, const std::array<float, 3>& c) {
  std::array<float, 3> out{};
  for (std::size_t r = 0; r < 3; ++r) out[r] = m[r][0] * c[0] + m[r][1] * c[1] + m[r][2] * c[2];
  return out;
}

// The sRGB decoding curve from an encoded value to linear light: a straight line near black and a
// power curve above it. An encoded 0.5 gives about 0.214.
float decode(float c) { return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f); }

}  // namespace

// Converts encoded sRGB, 0 to 1 per channel, to lightness, chroma and hue. The values are made
// linear first, as the matrices hold only for linear light, then go through Rec. 2020 to cone
// responses, a cube root and the Lab axes. Hue is in radians from -π to π; pick turns it into
// degrees, while targeted_handler passes it on as it is.
std::array<float, 3> encoded_to_oklch(const std::array<float, 3>& rgb) {
  static const Mat3F to_2020 = ::color::RgbSpace::SRGB.to_space(::color::RgbSpace::REC2020).to_f32();
  const auto& ok = ::color::perceptual::mats();
  std::array<float, 3> lin{decode(rgb[0]), decode(rgb[1]), decode(rgb[2])};
  auto lms = mul(ok.to_lms, mul(to_2020, lin));
  // std::cbrt accepts negative input, where std::pow with a fraction would give NaN.
  for (auto& v : lms) v = std::cbrt(v);
  const auto lab = mul(ok.to_lab, lms);
  return {lab[0], std::hypot(lab[1], lab[2]), std::atan2(lab[2], lab[1])};
}

// Reads the colour the photo shows at a point, with `x` and `y` as fractions of the photo that are
// clamped to 0..1. It renders a small image from a neutralized copy of the settings, so the stored
// settings are untouched, and returns encoded values from 0 to 1. `neutral` says which adjustments
// must not influence the reading.
std::expected<std::array<float, 3>, EngineError> sample(Session& s, std::string_view id, double x, double y,
                                                        Neutral neutral) {
  auto a = s.active();
  if (!a) return std::unexpected(bad(id, "no active photo"));
  // The render is at most 384 pixels wide: the thumbnail level (512) is enough.
  auto image = s.source_now(*a, media::SourceLevel::Thumb);
  if (!image) return std::unexpected(EngineError::message_text(std::move(image.error())));
  const auto facts = media::pipeline_info(s.source_info(*a));
  auto current = s.develop_of(*a);
  ::develop::settings::DevelopSettings copy = current ? *current : ::develop::settings::DevelopSettings{};
  neutralize(copy, neutral);

  pipeline::RenderRequest request;
  request.width = 384;
  request.height = 384;
  // The plan supplies the geometry that maps the point into the output, so it must be made from
  // the same facts, settings and request as the render; otherwise the point would fall on other
  // pixels.
  const auto plan = pipeline::plan(**image, facts, copy, request);
  const auto rendered = pipeline::render(**image, facts, copy, request);
  const auto& img = rendered.image;
  if (img.width == 0 || img.height == 0) return std::unexpected(bad(id, "the photo rendered no pixels"));
  const auto to_out = plan.frame.norm_to_out(static_cast<double>(img.width), static_cast<double>(img.height));
  const auto p = to_out.apply(std::clamp(x, 0.0, 1.0), std::clamp(y, 0.0, 1.0));
  const auto col = static_cast<std::int64_t>(std::floor(p.x)), row = static_cast<std::int64_t>(std::floor(p.y));
  std::array<float, 3> sum{};
  // Averages a 3 × 3 block so that one noisy pixel does not decide the colour. The block can reach
  // past the image border, hence the clamped read, and the divisor stays 9 there as well.
  for (std::int64_t dy = -1; dy <= 1; ++dy) {
    for (std::int64_t dx = -1; dx <= 1; ++dx) {
      const auto& px = img.get_clamped(col + dx, row + dy);
      for (std::size_t c = 0; c < 3; ++c) sum[c] += static_cast<float>(px[c]) / 255.0f;
    }
  }
  for (auto& v : sum) v /= 9.0f;
  return sum;
}

// Resets the adjustments that would distort a reading. Curve mode clears only grain and the tone
// curve, so the result is the value that enters the curve; the other modes clear the colour work
// and the vignette too.
void neutralize(::develop::settings::DevelopSettings& d, Neutral neutral) {
  const bool curve = neutral == Neutral::Curve;
  if (!curve) {
    d.point_colors.clear();
    d.treatment = ::develop::settings::Treatment::Color;
    d.color = {};
    // For the mixer the hue must be read as it is before mixing. Otherwise a hue shift already
    // made would change which bands the next drag on the same spot picks.
    if (neutral == Neutral::Colour) {
      d.mixer = {};
      d.bw_mix = {};
    }
    for (auto* w : {&d.grading.shadows, &d.grading.midtones, &d.grading.highlights, &d.grading.global}) *w = {};
    d.grading.blending = 50;
    d.grading.balance = 0;
    d.vignette.amount = 0;
  }
  d.grain.amount = 0;
  auto& c = d.curve;
  c.master.clear(), c.red.clear(), c.green.clear(), c.blue.clear();
  c.highlights = c.lights = c.darks = c.shadows = 0;
  c.split_shadows = 25, c.split_mid = 50, c.split_highlights = 75;
  // Curve mode keeps the user's refine_saturation, just as it keeps the other colour settings.
  if (!curve) c.refine_saturation = 100;
}

}  // namespace engine::cmd::color

namespace engine::cmd::color::targeted {

// Adds `amount` to one control and notes the outcome for the reply. The value is read back after
// the set, so the caller learns what the settings really hold and not merely the sum; a control
// that can't be read is reported as null.
void nudge(std::map<std::string, json::Value>& changes, ::develop::settings::DevelopSettings& d, const std::string& control,
           double amount) {
  const double current = ::develop::controls::get(d, control).value_or(0.0);
  ::develop::controls::set(d, control, current + amount);
  auto after = ::develop::controls::get(d, control);
  changes[control] = after ? json::Value(*after) : json::Value();
}

}  // namespace engine::cmd::color::targeted

namespace engine::cmd::internal {
namespace {

using namespace engine::cmd::color;
using R = std::expected<json::Value, EngineError>;
using Settings = ::develop::settings::DevelopSettings;

constexpr std::size_t kMaxPointColors = 8;
// The order is part of the logic: position b is matched with weight b from band_weights, and the
// names become part of the control ids.
constexpr std::array<std::string_view, 8> kBands = {"red", "orange", "yellow", "green", "aqua", "blue", "purple", "magenta"};

R pick(Session& s, const json::Value& params) {
  constexpr std::string_view kId = "pointColor.pick";
  auto x = f64_req(params, "x", kId);
  if (!x) return std::unexpected(std::move(x.error()));
  auto y = f64_req(params, "y", kId);
  if (!y) return std::unexpected(std::move(y.error()));
  auto a = s.active();
  if (!a) return std::unexpected(bad(kId, "no active photo"));
  // The limit is tested before sampling, so a full list is refused without the cost of a render.
  if (s.develop_of(*a)->point_colors.size() > kMaxPointColors - 1)
    return std::unexpected(bad(kId, "at most " + std::to_string(kMaxPointColors) + " point colours"));
  auto rgb = sample(s, kId, *x, *y, Neutral::Pick);
  if (!rgb) return std::unexpected(std::move(rgb.error()));
  const auto lch = encoded_to_oklch(*rgb);
  // The hue is converted from radians to degrees and brought into 0 to 360. For -1.2 rad the
  // result is -68.75, and adding 360 gives 291.25.
  double hue = std::fmod(static_cast<double>(lch[2]) * 57.29577951308232, 360.0);
  if (hue < 0) hue += 360.0;
  auto current = s.develop_of(*a);
  Settings copy = current ? *current : Settings{};
  ::develop::settings::PointColor pc;
  pc.lum = lch[0];
  pc.chroma = lch[1];
  pc.hue = hue;
  pc.hue_shift = pc.sat_shift = pc.lum_shift = pc.variance = 0;
  pc.range = pc.hue_range = pc.sat_range = pc.lum_range = 50;
  // The size before the push is the new sample's position, which the caller can hand to
  // pointColor.delete. Positions after a deleted sample move down by one.
  const auto index = copy.point_colors.size();
  copy.point_colors.push_back(pc);
  if (auto r = s.set_develop(*a, catalog::model::make_settings(std::move(copy)), "Point Color"); !r)
    return std::unexpected(std::move(r.error()));
  json::Object o;
  o.insert_or_assign("index", static_cast<std::uint64_t>(index));
  o.insert_or_assign("lum", pc.lum);
  o.insert_or_assign("chroma", pc.chroma);
  o.insert_or_assign("hue", pc.hue);
  return json::Value(std::move(o));
}

R remove(Session& s, const json::Value& params) {
  constexpr std::string_view kId = "pointColor.delete";
  auto index = f64_req(params, "index", kId);
  if (!index) return std::unexpected(std::move(index.error()));
  const double t = std::trunc(*index);
  // The value is bounded before the cast, because converting a double outside the 64-bit range is
  // undefined. Negative values and NaN become 0, 1.7 becomes 1, and huge values become the
  // maximum, which the size test below rejects.
  const std::uint64_t i = !(t > 0) ? 0 : t >= 18446744073709551615.0 ? UINT64_MAX : static_cast<std::uint64_t>(t);
  auto a = s.active();
  if (!a) return std::unexpected(bad(kId, "no active photo"));
  Settings copy = *s.develop_of(*a);
  if (i >= copy.point_colors.size()) return std::unexpected(bad(kId, "no such sample"));
  copy.point_colors.erase(copy.point_colors.begin() + static_cast<std::ptrdiff_t>(i));
  if (auto r = s.set_develop(*a, catalog::model::make_settings(std::move(copy)), "Delete Point Color"); !r)
    return std::unexpected(std::move(r.error()));
  return json::Value();
}

// Drags the tone under a point: the colour there selects the controls and `delta` says how far
// they move. All edits go into `copy` and are stored with one set_develop at the end, so an error
// on the way changes nothing.
R targeted_handler(Session& s, const json::Value& params) {
  constexpr std::string_view kId = "develop.targeted";
  auto x = f64_req(params, "x", kId);
  if (!x) return std::unexpected(std::move(x.error()));
  auto y = f64_req(params, "y", kId);
  if (!y) return std::unexpected(std::move(y.error()));
  auto delta = f64_req(params, "delta", kId);
  if (!delta) return std::unexpected(std::move(delta.error()));
  const std::string target = str_param(params, "target").value_or("curve");
  auto a = s.active();
  if (!a) return std::unexpected(bad(kId, "no active photo"));
  auto current = s.develop_of(*a);
  Settings copy = current ? *current : Settings{};
  std::map<std::string, json::Value> changes;
  std::string label;
  if (target == "hue" || target == "sat" || target == "lum") {
    auto rgb = sample(s, kId, *x, *y, Neutral::Colour);
    if (!rgb) return std::unexpected(std::move(rgb.error()));
    const auto lch = encoded_to_oklch(*rgb);
    const auto w = pipeline::colorops::band_weights(lch[2]);
    // The floor keeps the division below valid when all weights are zero.
    const float m = std::max(*std::max_element(w.begin(), w.end()), 0.000001f);
    // In black and white, whether set by treatment or by profile, hue, sat and lum all drive the
    // band's single B&W control.
    const bool bw = copy.treatment == ::develop::settings::Treatment::Bw || copy.profile.id == "zv.mono";
    for (std::size_t b = 0; b < kBands.size(); ++b) {
      // Bands move in proportion to the strongest one. With weights 0.8, 0.4 and 0.03 the ratios
      // are 1, 0.5 and 0.0375, so a delta of 10 moves the first two by 10 and 5, and the third
      // falls below 0.05 and is left alone.
      const float ratio = w[b] / m;
      if (!(ratio >= 0.05f)) continue;
      const std::string control =
          bw ? "bw." + std::string(kBands[b]) : "mixer." + std::string(kBands[b]) + "." + target;
      targeted::nudge(changes, copy, control, static_cast<double>(ratio) * *delta);
    }
    label = bw ? "B&W Mix" : "Color Mixer";
  } else if (target == "curve") {
    auto rgb = sample(s, kId, *x, *y, Neutral::Curve);
    if (!rgb) return std::unexpected(std::move(rgb.error()));
    const auto [r, g, b] = *rgb;
    const float luma = 0.2126f * r + 0.7152f * g + 0.0722f * b;
    const std::string channel = str_param(params, "channel").value_or("parametric");
    if (channel == "parametric") {
      const double p = static_cast<double>(luma * 100.0f);
      // The regions follow the user's own split points, not the reset ones used for sampling. With
      // splits 25, 50 and 75 a luma of 0.4 gives 40 and selects the darks; a value exactly on a
      // split belongs to the region above.
      const auto& c = copy.curve;
      const char* control = p < c.split_shadows ? "curve.shadows"
                            : p < c.split_mid   ? "curve.darks"
                            : p < c.split_highlights ? "curve.lights"
                                                     : "curve.highlights";
      targeted::nudge(changes, copy, control, *delta);
    } else {
      std::vector<geom::Point>* curve = &copy.curve.master;
      double value = luma;
      if (channel == "red") curve = &copy.curve.red, value = r;
      if (channel == "green") curve = &copy.curve.green, value = g;
      if (channel == "blue") curve = &copy.curve.blue, value = b;
      // An empty curve means no change, so it is written out as the straight line from (0, 0) to
      // (1, 1) to give the spline its end points.
      if (curve->empty()) *curve = {geom::Point{0, 0}, geom::Point{1, 1}};
      // Built before the points change, so that a new point starts on the curve as it was and then
      // moves by `step`.
      const auto spline = ::color::spline::MonotoneCurve::make(*curve);
      const double step = *delta / 255.0;
      // A point within 0.03 of the tone is moved instead of adding another beside it, so repeated
      // drags on one spot do not pile up points. For a tone of 0.40 a point at 0.42 is reused.
      auto near = std::find_if(curve->begin(), curve->end(), [&](const geom::Point& p) { return std::fabs(p.x - value) < 0.03; });
      if (near != curve->end()) {
        near->y = std::clamp(near->y + step, 0.0, 1.0);
      } else {
        // Inserting before the first point with a larger x keeps the list sorted by x; if there is
        // none, the point goes to the end.
        auto at = std::find_if(curve->begin(), curve->end(), [&](const geom::Point& p) { return p.x > value; });
        curve->insert(at, geom::Point{value, std::clamp(spline.eval(value) + step, 0.0, 1.0)});
      }
      json::Array pts;
      for (const auto& p : *curve) pts.push_back(json::Value(json::Array{json::Value(p.x), json::Value(p.y)}));
      changes["curve." + channel] = json::Value(std::move(pts));
    }
    label = "Tone Curve";
  } else {
    return std::unexpected(bad(kId, "target must be curve, hue, sat or lum"));
  }
  if (auto r = s.set_develop(*a, catalog::model::make_settings(std::move(copy)), label); !r)
    return std::unexpected(std::move(r.error()));
  json::Object o;
  for (auto& [k, v] : changes) o.insert_or_assign(k, std::move(v));
  return json::Value(std::move(o));
}

}  // namespace

void add_color_handlers(HandlerMap& map) {
  map.emplace("pointColor.pick", pick);
  map.emplace("pointColor.delete", remove);
  map.emplace("develop.targeted", targeted_handler);
}

}  // namespace engine::cmd::internal
