/*
 * Turns the profile named in a photo's settings into ordinary slider, curve and grading changes.
 * effective looks the id up in a fixed table and runs the matching recipe on a copy, so the
 * caller's settings are never changed. The recipes build on three helpers that add to what the
 * user has already set: add for sliders, fade for point curves and wheel for grading wheels. One
 * strength s between 0 and 2 reaches all of them.
 */
#include "pipeline/profiles.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <string_view>

namespace pipeline::profiles {

namespace {

using develop::settings::DevelopSettings;

constexpr double kPi = 3.14159265358979323846;

// add clamps control + k × s into −100 … 100.
void add(double& control, double k, double s) { control = std::clamp(control + k * s, -100.0, 100.0); }

using Recipe = std::function<void(DevelopSettings&, double)>;

// The table is built once, on the first call, and then shared. Its recipes capture nothing and
// work only on the settings passed to them. Names must be unique, because the search in effective
// stops at the first match.
const std::vector<std::pair<std::string_view, Recipe>>& recipes() {
  using develop::settings::Treatment;
  static const std::vector<std::pair<std::string_view, Recipe>> table = {
      {"zv.vivid",
       [](DevelopSettings& d, double s) {
         // Each number is the change at amount 100; at amount 200 s is 2, so this adds 32 to the
         // contrast.
         add(d.light.contrast, 16, s);
         add(d.color.saturation, 14, s);
         add(d.light.blacks, -6, s);
         add(d.color.vibrance, 14, s);
       }},
      {"zv.mono",
       [](DevelopSettings& d, double s) {
         // The treatment is a switch and does not scale with s, so even amount 1 makes the picture
         // black and white while the contrast moves by only 0.08.
         d.treatment = Treatment::Bw;
         add(d.light.contrast, 8, s);
       }},
      {"zv.neutral",
       [](DevelopSettings& d, double s) {
         add(d.light.contrast, -18, s);
         add(d.light.highlights, -10, s);
         add(d.light.shadows, 8, s);
         add(d.color.saturation, -10, s);
       }},
      {"zv.portrait",
       [](DevelopSettings& d, double s) {
         add(d.light.contrast, -6, s);
         add(d.mixer.orange.sat, -8, s);
         add(d.mixer.orange.lum, 6, s);
         add(d.mixer.red.sat, -5, s);
         add(d.effects.texture, -6, s);
       }},
      {"zv.landscape",
       [](DevelopSettings& d, double s) {
         add(d.light.contrast, 10, s);
         add(d.color.vibrance, 10, s);
         add(d.mixer.green.sat, 14, s);
         add(d.mixer.blue.sat, 14, s);
         add(d.mixer.blue.lum, -6, s);
         add(d.mixer.aqua.sat, 10, s);
         add(d.effects.clarity, 6, s);
       }},
      {"zv.bw.soft",
       [](DevelopSettings& d, double s) {
         d.treatment = Treatment::Bw;
         add(d.light.contrast, -14, s);
         add(d.bw_mix.orange, 12, s);
         // At s = 1 an empty master curve becomes the two points (0, 0.06) and (1, 0.97).
         fade(d.curve.master, 0.06, 0.97, s);
       }},
      {"zv.bw.sepia",
       [](DevelopSettings& d, double s) {
         d.treatment = Treatment::Bw;
         add(d.light.contrast, 6, s);
         fade(d.curve.master, 0.04, 0.98, s);
         // Only saturation and luminance scale with s; the hue is the direction of the tint and
         // stays at 28 degrees at any strength.
         wheel(d.grading.shadows, 28, 18, 0, s);
         wheel(d.grading.highlights, 45, 14, 0, s);
       }},
      {"zv.bw.mono-rich",
       [](DevelopSettings& d, double s) {
         d.treatment = Treatment::Bw;
         add(d.light.contrast, 18, s);
         add(d.curve.lights, 6, s);
         add(d.curve.darks, -8, s);
         add(d.bw_mix.red, 8, s);
         add(d.bw_mix.orange, 10, s);
         add(d.bw_mix.blue, -12, s);
       }},
      {"zv.bw.red-filter",
       [](DevelopSettings& d, double s) {
         d.treatment = Treatment::Bw;
         add(d.light.contrast, 12, s);
         add(d.bw_mix.red, 40, s);
         add(d.bw_mix.orange, 30, s);
         add(d.bw_mix.yellow, 10, s);
         add(d.bw_mix.green, -20, s);
         add(d.bw_mix.aqua, -30, s);
         // At s = 2 this adds -90, so a slider the user has already set to -30 stops at -100
         // instead of -120.
         add(d.bw_mix.blue, -45, s);
       }},
      {"zv.film.cool-fade",
       [](DevelopSettings& d, double s) {
         add(d.light.contrast, -8, s);
         add(d.color.saturation, -10, s);
         fade(d.curve.master, 0.07, 0.95, s);
         wheel(d.grading.shadows, 210, 16, 0, s);
         wheel(d.grading.highlights, 190, 6, 0, s);
       }},
      {"zv.film.warm-print",
       [](DevelopSettings& d, double s) {
         add(d.light.contrast, 6, s);
         add(d.color.saturation, -4, s);
         add(d.mixer.orange.lum, 4, s);
         fade(d.curve.master, 0.04, 0.97, s);
         wheel(d.grading.highlights, 40, 18, 0, s);
         wheel(d.grading.shadows, 25, 8, 0, s);
       }},
      {"zv.film.golden-hour",
       [](DevelopSettings& d, double s) {
         add(d.curve.highlights, -8, s);
         add(d.color.vibrance, 10, s);
         add(d.mixer.yellow.hue, -6, s);
         add(d.mixer.orange.sat, 8, s);
         wheel(d.grading.global, 45, 10, 0, s);
         wheel(d.grading.highlights, 35, 20, 0, s);
       }},
      {"zv.film.faded-slide",
       [](DevelopSettings& d, double s) {
         add(d.light.contrast, 14, s);
         add(d.color.vibrance, 8, s);
         add(d.color.saturation, 6, s);
         add(d.curve.shadows, 10, s);
         // Fading single channels tints the ends of the range: blue keeps a floor of 0.06 in the
         // blacks and red tops out at 0.97 in the whites. The master curve is left alone.
         fade(d.curve.blue, 0.06, 1.0, s);
         fade(d.curve.red, 0.0, 0.97, s);
       }},
      {"zv.cine.teal-amber",
       [](DevelopSettings& d, double s) {
         add(d.light.contrast, 10, s);
         add(d.mixer.orange.sat, 6, s);
         add(d.mixer.green.hue, 20, s);
         add(d.mixer.green.sat, -20, s);
         add(d.mixer.blue.hue, -8, s);
         wheel(d.grading.shadows, 195, 30, 0, s);
         wheel(d.grading.highlights, 38, 24, 0, s);
       }},
      {"zv.cine.night-blue",
       [](DevelopSettings& d, double s) {
         add(d.light.contrast, 12, s);
         add(d.color.saturation, -12, s);
         add(d.curve.darks, -8, s);
         // This is the one wheel call in the table with a luminance change; it lowers the shadows
         // by 4 at s = 1.
         wheel(d.grading.shadows, 220, 28, -4, s);
         wheel(d.grading.midtones, 215, 10, 0, s);
       }},
      {"zv.cine.neon-dusk",
       [](DevelopSettings& d, double s) {
         add(d.color.vibrance, 18, s);
         add(d.light.contrast, 10, s);
         add(d.mixer.purple.sat, 12, s);
         add(d.mixer.magenta.sat, 12, s);
         wheel(d.grading.shadows, 265, 22, 0, s);
         wheel(d.grading.highlights, 330, 14, 0, s);
       }},
      {"zv.cine.desert-heat",
       [](DevelopSettings& d, double s) {
         add(d.curve.lights, 6, s);
         add(d.light.contrast, 8, s);
         add(d.mixer.aqua.sat, -20, s);
         add(d.mixer.blue.sat, -25, s);
         wheel(d.grading.global, 32, 16, 0, s);
         wheel(d.grading.highlights, 48, 12, 0, s);
       }},
      {"zv.muted.bleached",
       [](DevelopSettings& d, double s) {
         add(d.color.saturation, -38, s);
         add(d.light.contrast, 22, s);
         add(d.effects.clarity, 8, s);
         add(d.curve.lights, 6, s);
       }},
      {"zv.muted.matte-soft",
       [](DevelopSettings& d, double s) {
         add(d.light.contrast, -12, s);
         add(d.color.saturation, -14, s);
         add(d.curve.highlights, -6, s);
         fade(d.curve.master, 0.08, 0.96, s);
       }},
      {"zv.muted.pastel-haze",
       [](DevelopSettings& d, double s) {
         add(d.light.contrast, -18, s);
         add(d.color.vibrance, 12, s);
         add(d.color.saturation, -20, s);
         fade(d.curve.master, 0.1, 1.0, s);
         wheel(d.grading.highlights, 330, 6, 0, s);
         wheel(d.grading.shadows, 200, 6, 0, s);
       }},
      {"zv.muted.quiet-green",
       [](DevelopSettings& d, double s) {
         add(d.mixer.green.hue, -10, s);
         add(d.mixer.green.sat, -30, s);
         add(d.color.saturation, -8, s);
         add(d.light.contrast, -4, s);
         add(d.mixer.aqua.sat, -15, s);
         add(d.mixer.yellow.sat, -18, s);
         fade(d.curve.master, 0.04, 1.0, s);
       }},
  };
  return table;
}

}  // namespace

// Squeezes the curve's outputs into the range lo to hi and leaves the x positions alone. Both ends
// move away from 0 and 1 in proportion to s.
void fade(std::vector<develop::settings::Point>& points, double black, double white, double s) {
  // A curve with fewer than two points is replaced by the straight line first, so a single point
  // set earlier is lost.
  if (points.size() < 2) points = {{0.0, 0.0}, {1.0, 1.0}};
  // The limits 0.45 and 0.55 keep lo below hi, so a strong fade cannot flatten or invert the
  // curve. Black 0.4 at s = 2 would give 0.8 and is held at 0.45.
  const double lo = std::min(std::max(black * s, 0.0), 0.45);
  const double hi = std::min(std::max(1.0 - (1.0 - white) * s, 0.55), 1.0);
  // Outputs are clamped before scaling so that none can leave the range lo to hi. With lo 0.07 and
  // hi 0.95, y = 0.5 becomes 0.5 * 0.88 + 0.07 = 0.51.
  for (auto& p : points) p.y = std::clamp(p.y, 0.0, 1.0) * (hi - lo) + lo;
}

// Treats both colours as vectors with hue as angle and saturation as length, and adds them.
// Similar hues reinforce each other, and opposite hues of equal saturation cancel.
void wheel(develop::settings::Wheel& w, double hue, double sat, double lum, double s) {
  const double h0 = w.hue * kPi / 180.0, h1 = hue * kPi / 180.0;
  const double x = w.sat * std::cos(h0) + sat * s * std::cos(h1);
  const double y = w.sat * std::sin(h0) + sat * s * std::sin(h1);
  const double m = std::hypot(x, y);
  // Near zero length the angle is only rounding noise. A wheel that had a colour then keeps its
  // old hue, and one without saturation takes the new hue.
  if (m > 1e-9) {
    double a = std::atan2(y, x) * 180.0 / kPi;
    // atan2 gives -180 to 180 degrees, while hues here run from 0 to 360: hue 210 comes back as
    // -150 and is shifted.
    if (a < 0.0) a += 360.0;
    w.hue = a;
  } else if (w.sat == 0.0) {
    w.hue = hue;
  }
  // The hue is already taken from the full vector, so capping the length does not turn it: 90 plus
  // 40 at the same hue gives 100.
  w.sat = std::min(m, 100.0);
  w.lum = std::clamp(w.lum + lum * s, -100.0, 100.0);
}

develop::settings::SettingsView effective(const DevelopSettings& settings) {
  // Amount 100 is strength 1, and anything above 200 acts like 200.
  const double s = std::clamp(settings.profile.amount / 100.0, 0.0, 2.0);
  const std::string& id = settings.profile.id;
  // The view returned here refers to settings itself, so settings must outlive it. The negated
  // comparison also catches a NaN strength.
  if (id.empty() || !(s > 0.0) || id == "zv.color") return develop::settings::SettingsView(settings);
  for (const auto& [name, recipe] : recipes()) {
    if (name == id) {
      // The copy is made only after a name has matched, and is then moved into the view.
      DevelopSettings copy = settings;
      recipe(copy, s);
      return develop::settings::SettingsView(std::move(copy));
    }
  }
  // Ids without a recipe, such as those starting with "lut:", end up here and leave the settings
  // as they are. The match is exact, including case and spaces.
  return develop::settings::SettingsView(settings);
}

}  // namespace pipeline::profiles
