// The UI state's small enumerations (view, tool page, zoom, overlays,
// appearance, the external editor's copy) and their JSON names. JSON always
// carries the name: a string, or an object whose one key is the name
// ({"fit": null}; Zoom's {"percent": 100}). step() goes to the next value
// the way the view commands cycle them.
#pragma once

#include <cstdint>
#include <string_view>
#include <variant>

#include "json/json.hpp"

namespace ui::state {

enum class ViewMode : std::uint8_t { photoGrid, squareGrid, detail, compare, survey, reference, people };
enum class RightPanel : std::uint8_t {
  none, edit, crop, remove, masking, redEye, versions, activity, keywords, info, profiles
};
enum class BeforeAfter : std::uint8_t { off, original, sideBySide, split, topBottom, splitTopBottom };
enum class CropOverlay : std::uint8_t { thirds, grid, golden, diagonal, triangle, spiral, none };
enum class InfoOverlay : std::uint8_t { off, basic, exposure };
enum class LightsOut : std::uint8_t { on, dim, off };
enum class KeywordingView : std::uint8_t { keywords, containing, willExport };
enum class StartupView : std::uint8_t { last, grid, detail };
enum class GridBadges : std::uint8_t { automatic, always, never };  // "auto"
enum class AppearanceMode : std::uint8_t { automatic, dark, light };  // "auto"
enum class DarkTheme : std::uint8_t { charcoal, midnight };
enum class LightTheme : std::uint8_t { silver, paper };
enum class EditFormat : std::uint8_t { tiff, psd };
enum class EditSpace : std::uint8_t { adobeRgb, proPhoto, displayP3, srgb };

// Zoom: fit, fill, or a percent of the photo's own pixels.
struct Zoom {
  struct Fit {
    bool operator==(const Fit&) const = default;
  };
  struct Fill {
    bool operator==(const Fill&) const = default;
  };
  struct Percent {
    float value = 100;
    bool operator==(const Percent&) const = default;
  };
  std::variant<Fit, Fill, Percent> v;
  static Zoom fit() { return {Fit{}}; }
  static Zoom fill() { return {Fill{}}; }
  static Zoom percent(float p) { return {Percent{p}}; }
  bool operator==(const Zoom&) const = default;
};

#define OV_STATE_ENUM(E)                                  \
  const json::Enum<E>& json_describe(json::tag<E>);       \
  std::string_view name(E value);                         \
  E step(E value);
OV_STATE_ENUM(ViewMode)
OV_STATE_ENUM(RightPanel)
OV_STATE_ENUM(BeforeAfter)
OV_STATE_ENUM(CropOverlay)
OV_STATE_ENUM(InfoOverlay)
OV_STATE_ENUM(LightsOut)
OV_STATE_ENUM(KeywordingView)
OV_STATE_ENUM(StartupView)
OV_STATE_ENUM(GridBadges)
OV_STATE_ENUM(AppearanceMode)
OV_STATE_ENUM(DarkTheme)
OV_STATE_ENUM(LightTheme)
OV_STATE_ENUM(EditFormat)
OV_STATE_ENUM(EditSpace)
#undef OV_STATE_ENUM

json::Status json_read(json::Reader& in, Zoom::Percent& out);
void json_write(json::Writer& w, const Zoom::Percent& p);
const json::External<Zoom, decltype(Zoom::v)>& json_describe(json::tag<Zoom>);

}  // namespace ui::state
