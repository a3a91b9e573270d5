// The 24 demo photos: their catalog facts and painting parameters.
//
// Demo photos are never stored as files. Each is a Scene built from one row
// of the constant table SCENE_DEFS: the title, place, keywords, seed, kind
// and orientation come from the row; camera, lens, exposure, capture time
// and pixel size are derived from the row and its position by fixed
// arithmetic, so the list is the same on every call and in every run. The
// seeding of a new library turns each Scene into a catalog photo; the media
// layer looks a demo photo's Scene up by its number and paints it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "raster/image.hpp"

namespace scenes {

// SceneKind is the landscape a scene shows; it only selects the painter.
enum class SceneKind : std::uint8_t {
  AlpineLake = 0,     // mountains and lake at sunrise
  Dunes = 1,          // desert dunes
  SeaSunset = 2,      // open sea at sunset
  Aurora = 3,         // night sky with aurora and stars over a ridge
  FogForest = 4,      // forest in morning fog
  Lavender = 5,       // rows of lavender
  FlowerMacro = 6,    // a flower close up with blurred background
  Canyon = 7,         // canyon walls
  Lagoon = 8,         // tropical lagoon and beach
  BlueHourPeaks = 9,  // mountain peaks at blue hour
};

inline constexpr std::uint8_t kSceneKindCount = 10;

// Def is one row of the constant scene table.
struct Def {
  std::string_view title;
  std::string_view location;
  std::span<const std::string_view> keywords;
  std::uint32_t seed = 0;
  std::uint8_t kind = 0;  // a SceneKind value
  bool portrait = false;  // 4000 x 6000 instead of 6000 x 4000
};

// SCENE_DEFS is the table of the 24 demo scenes, in catalogue order.
extern const std::array<Def, 24> SCENE_DEFS;

// Scene is one demo photo. Texts held as string_view refer to the program's
// constant data.
struct Scene {
  std::string title;
  std::string captured;  // YYYY-MM-DDTHH:MM:SS, no zone
  std::vector<std::string_view> keywords;
  std::string_view camera;  // "Synthetic S1" or "Synthetic X2"
  std::string_view lens;
  std::string_view shutter;  // "1/250", or "8" for eight seconds
  std::string_view location;
  float focal_mm = 0;
  float aperture = 0;
  std::uint32_t iso = 0;
  std::uint32_t number = 0;  // 1-based position in the list
  std::uint32_t seed = 0;
  std::uint32_t width = 0;   // nominal pixel size
  std::uint32_t height = 0;
  std::uint8_t kind = 0;     // a SceneKind value

  bool operator==(const Scene&) const = default;

  // has_keyword compares the scene's keywords exactly (case-sensitive).
  bool has_keyword(std::string_view keyword) const;

  // fit_size is the painted size for a request of `max_side` pixels on the
  // long side: the nominal size scaled down (never up) to that long side,
  // the short side rounded half away from zero, each side at least 1.
  std::pair<std::uint64_t, std::uint64_t> fit_size(std::uint64_t max_side) const;

  // render_fit paints the scene at fit_size(max_side), rows spread over the
  // data-parallel pool in whose context it runs.
  raster::Image<raster::Rgb> render_fit(std::uint64_t max_side) const;

  // render_fit_serial paints the same image with every row on the calling
  // thread.
  raster::Image<raster::Rgb> render_fit_serial(std::uint64_t max_side) const;
};

// make_scene derives the scene at 0-based `index` of the table from `def`.
Scene make_scene(std::size_t index, const Def& def);

// demo_library builds the 24 scenes afresh, in table order.
std::vector<Scene> demo_library();

// demo_scene is the scene whose number is `number` (1 to 24), if any.
std::optional<Scene> demo_scene(std::uint32_t number);

}  // namespace scenes
