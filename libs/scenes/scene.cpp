/*
 * Turns a fixed table of scene definitions into demo photo records with made-up camera data, and
 * paints them on request. make_scene derives a record from a table entry and its index alone, so
 * the same number gives the same record on every call; demo_library and demo_scene both go through
 * it. A record holds no pixels: the render methods first pick a size with fit_size, then pass it
 * with the record's kind and seed to the row painter.
 */
#include "scenes/scene.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "scenes/paint.hpp"

namespace scenes {

namespace {

using K = std::string_view;
// Several entries may share one of these lists, as two do with kw_ocean_sunset, so an edit here
// changes each of them.
constexpr K kw_lake_sunrise[] = {"mountains", "lake", "sunrise"};
constexpr K kw_dunes[] = {"desert", "dunes"};
constexpr K kw_ocean_sunset[] = {"ocean", "sunset"};
constexpr K kw_aurora_stars[] = {"night", "aurora", "stars"};
constexpr K kw_forest_fog[] = {"forest", "fog"};
constexpr K kw_lavender[] = {"fields", "lavender", "summer"};
constexpr K kw_flower_bokeh[] = {"flower", "macro", "bokeh"};
constexpr K kw_canyon_rock[] = {"canyon", "rock"};
constexpr K kw_beach_tropical[] = {"beach", "tropical"};
constexpr K kw_blue_hour[] = {"mountains", "blue hour"};
constexpr K kw_mountains_lake[] = {"mountains", "lake"};
constexpr K kw_desert[] = {"desert"};
constexpr K kw_night_aurora[] = {"night", "aurora"};
constexpr K kw_flower_macro[] = {"flower", "macro"};
constexpr K kw_canyon[] = {"canyon"};
constexpr K kw_beach[] = {"beach"};
constexpr K kw_fields[] = {"fields"};
constexpr K kw_mountains_snow[] = {"mountains", "snow"};
constexpr K kw_mountains[] = {"mountains"};
constexpr K kw_ocean[] = {"ocean"};
constexpr K kw_flower[] = {"flower"};

struct Body {
  std::string_view camera;
  std::string_view lens;
  float focal_mm;
};

// Picked by index modulo 3, so the length must match that divisor in make_scene.
constexpr Body kBodies[3] = {
    {"Synthetic S1", "24-70mm f/2.8", 35.0f},
    {"Synthetic S1", "70-200mm f/4", 135.0f},
    {"Synthetic X2", "16-35mm f/4", 18.0f},
};
constexpr Body kMacroBody = {"Synthetic X2", "90mm f/2.8 Macro", 90.0f};
// These three arrays are read with the same index modulo 4, so equal positions form one exposure:
// position 1 is f/8, 1/500, ISO 200.
constexpr float kApertures[4] = {2.8f, 8.0f, 11.0f, 4.0f};
constexpr std::string_view kShutters[4] = {"1/250", "1/500", "1/125", "1/1000"};
constexpr std::uint32_t kIsos[4] = {100, 200, 64, 100};

// round_side rounds a side length half away from zero and saturates it into
// 1 .. 2^64 - 1 (NaN and negative results count as 0 before the raise).
std::uint64_t round_side(float v) {
  const float r = std::round(v);
  std::uint64_t n = 0;
  // The negated test also catches NaN, for which every ordered comparison is false.
  if (!(r > 0.0f)) {
    n = 0;
  } else if (r >= 18446744073709551616.0f) {
    // Converting a float of 2^64 or more to a 64-bit integer is undefined, hence the saturation
    // before the cast.
    n = std::numeric_limits<std::uint64_t>::max();
  } else {
    n = static_cast<std::uint64_t>(r);
  }
  return std::max<std::uint64_t>(n, 1);
}

}  // namespace

// Order matters: the position sets a scene's number, camera, exposure and capture time. The first
// ten entries must stay kinds 0 to 9 in order, because the painter tests index the table by kind.
const std::array<Def, 24> SCENE_DEFS = {{
    {"Lake at first light", "Dolomites", kw_lake_sunrise, 11, 0, false},
    {"Dune ridges", "Namib", kw_dunes, 7, 1, false},
    {"Last light over the sea", "Big Sur", kw_ocean_sunset, 3, 2, false},
    {"Aurora over the ridge", "Lofoten", kw_aurora_stars, 21, 3, false},
    {"Morning fog", "Black Forest", kw_forest_fog, 5, 4, false},
    {"Lavender rows", "Valensole", kw_lavender, 9, 5, false},
    {"Cosmos bloom", "Home garden", kw_flower_bokeh, 13, 6, true},
    {"Canyon walls", "Utah", kw_canyon_rock, 17, 7, false},
    {"Lagoon", "Maldives", kw_beach_tropical, 19, 8, false},
    {"Blue hour peaks", "Patagonia", kw_blue_hour, 23, 9, false},
    {"Still water", "Banff", kw_mountains_lake, 41, 0, false},
    {"Golden horizon", "Algarve", kw_ocean_sunset, 44, 2, false},
    {"Afternoon sand", "Sahara", kw_desert, 57, 1, true},
    {"Green curtains", "Yukon", kw_night_aurora, 60, 3, false},
    {"Pink petals", "Home garden", kw_flower_macro, 71, 6, false},
    {"Valley haze", "Oregon", kw_forest_fog, 73, 4, false},
    {"Red layers", "Arizona", kw_canyon, 79, 7, true},
    {"Turquoise shallows", "Bahamas", kw_beach, 83, 8, false},
    {"Evening fields", "Provence", kw_fields, 89, 5, false},
    {"Cold summit", "Alps", kw_mountains_snow, 97, 9, false},
    {"Alpenglow", "Zermatt", kw_mountains, 101, 0, true},
    {"Calm sea", "Crete", kw_ocean, 107, 2, false},
    {"Violet bloom", "Kew", kw_flower, 113, 6, false},
    {"Wind lines", "Death Valley", kw_desert, 127, 1, false},
}};

Scene make_scene(std::size_t index, const Def& def) {
  const std::size_t i = index;
  Scene s;
  s.title = std::string(def.title);
  s.location = def.location;
  s.keywords.assign(def.keywords.begin(), def.keywords.end());
  s.seed = def.seed;
  s.kind = def.kind;
  s.width = def.portrait ? 4000 : 6000;
  s.height = def.portrait ? 6000 : 4000;
  s.number = static_cast<std::uint32_t>(i + 1);

  // A macro scene overrides the cycle without shifting it: index 6 gets kMacroBody and index 7
  // still gets kBodies[1].
  const Body& body = def.kind == static_cast<std::uint8_t>(SceneKind::FlowerMacro) ? kMacroBody : kBodies[i % 3];
  s.camera = body.camera;
  s.lens = body.lens;
  s.focal_mm = body.focal_mm;
  s.aperture = kApertures[i % 4];

  // Dark and foggy kinds replace the cycled shutter, and the first two also the ISO; the aperture
  // set above stays.
  switch (static_cast<SceneKind>(def.kind)) {
    case SceneKind::Aurora:
      s.shutter = "8";
      s.iso = 3200;
      break;
    case SceneKind::BlueHourPeaks:
      s.shutter = "1/4";
      s.iso = 400;
      break;
    case SceneKind::FogForest:
      s.shutter = "1/60";
      s.iso = kIsos[i % 4];
      break;
    default:
      s.shutter = kShutters[i % 4];
      s.iso = kIsos[i % 4];
      break;
  }

  // The moduli keep every field valid: months 3 to 9, days 1 to 27, hours 5 to 19. Index 7 gives
  // month 3, day 9, 11:59.
  char buf[32];
  std::snprintf(buf, sizeof buf, "2026-%02u-%02uT%02u:%02u:00", static_cast<unsigned>(i % 7 + 3),
                static_cast<unsigned>((5 * i) % 27 + 1), static_cast<unsigned>((3 * i) % 15 + 5),
                static_cast<unsigned>((17 * i) % 60));
  s.captured = buf;
  return s;
}

std::vector<Scene> demo_library() {
  std::vector<Scene> out;
  out.reserve(SCENE_DEFS.size());
  for (std::size_t i = 0; i < SCENE_DEFS.size(); ++i) out.push_back(make_scene(i, SCENE_DEFS[i]));
  return out;
}

std::optional<Scene> demo_scene(std::uint32_t number) {
  // Numbers start at 1; without the zero test, number - 1 would wrap around.
  if (number == 0 || number > SCENE_DEFS.size()) return std::nullopt;
  return make_scene(number - 1, SCENE_DEFS[number - 1]);
}

// Compares whole keywords, case included: "blue" does not find "blue hour".
bool Scene::has_keyword(std::string_view keyword) const {
  return std::find(keywords.begin(), keywords.end(), keyword) != keywords.end();
}

// Never enlarges, and neither side drops below 1, even for max_side 0. A 6000 x 4000 scene with
// max_side 32 gives 32 / 1.5 = 21.33, so 32 x 21.
std::pair<std::uint64_t, std::uint64_t> Scene::fit_size(std::uint64_t max_side) const {
  const float aspect = static_cast<float>(width) / static_cast<float>(height);
  std::uint64_t long_side = std::max<std::uint64_t>(std::max(width, height), 1);
  long_side = std::min(long_side, max_side);
  const float l = static_cast<float>(long_side);
  // Only the short side goes through float; the long side is returned as the exact integer.
  if (aspect >= 1.0f) return {std::max<std::uint64_t>(long_side, 1), round_side(l / aspect)};
  return {round_side(aspect * l), std::max<std::uint64_t>(long_side, 1)};
}

raster::Image<raster::Rgb> Scene::render_fit(std::uint64_t max_side) const {
  const auto [w, h] = fit_size(max_side);
  return paint::render_rows(kind, seed, w, h, true);
}

// Same size and arguments as render_fit, but painted on the calling thread alone; the tests expect
// equal images from both.
raster::Image<raster::Rgb> Scene::render_fit_serial(std::uint64_t max_side) const {
  const auto [w, h] = fit_size(max_side);
  return paint::render_rows(kind, seed, w, h, false);
}

}  // namespace scenes
