/*
 * Ties the UI enumerations to their JSON names and to the order in which commands step through
 * them. The macro gives each type a table that both JSON and name() use, so the two cannot
 * disagree. Stepping does not consult the tables: it works on the numeric value and a count
 * written by hand, except for the appearance, which has its own order. Zoom is a variant and is
 * described separately at the end.
 */
#include "ui/state/enums.hpp"

#include <array>
#include <string>
#include <vector>

namespace ui::state {
namespace {

// Gives the n-th name the value n, so a list must follow the enumerators' declared order without
// gaps. For CropOverlay, "golden" is third and becomes value 2; swapping two names would silently
// change the meaning of saved files.
template <class E>
json::Enum<E> make(std::string_view type, std::initializer_list<std::string_view> names) {
  json::Enum<E> e(type);
  std::size_t i = 0;
  for (std::string_view n : names) e.value(static_cast<E>(i++), n);
  return e;
}

// Steps by one and wraps: CropOverlay::none is 6 of 7, and (6 + 1) % 7 is 0, thirds.
template <class E>
E next_in_table(E v, std::size_t count) {
  return static_cast<E>((static_cast<std::size_t>(v) + 1) % count);
}

}  // namespace

// The table is a function-local static: built on the first call, once even with several threads,
// and the returned reference stays valid afterwards.
#define OV_STATE_ENUM(E, ...)                                                         \
  const json::Enum<E>& json_describe(json::tag<E>) {                                  \
    static const auto e = make<E>(#E, {__VA_ARGS__});                                 \
    return e;                                                                         \
  }                                                                                   \
  std::string_view name(E value) { return json_describe(json::tag<E>{}).name_of(value); }

OV_STATE_ENUM(ViewMode, "photoGrid", "squareGrid", "detail", "compare", "survey", "reference", "people")
OV_STATE_ENUM(RightPanel, "none", "edit", "crop", "remove", "masking", "redEye", "versions", "activity", "keywords",
              "info", "profiles")
OV_STATE_ENUM(BeforeAfter, "off", "original", "sideBySide", "split", "topBottom", "splitTopBottom")
OV_STATE_ENUM(CropOverlay, "thirds", "grid", "golden", "diagonal", "triangle", "spiral", "none")
OV_STATE_ENUM(InfoOverlay, "off", "basic", "exposure")
OV_STATE_ENUM(LightsOut, "on", "dim", "off")
OV_STATE_ENUM(KeywordingView, "keywords", "containing", "willExport")
OV_STATE_ENUM(StartupView, "last", "grid", "detail")
OV_STATE_ENUM(GridBadges, "auto", "always", "never")
OV_STATE_ENUM(AppearanceMode, "auto", "dark", "light")
OV_STATE_ENUM(DarkTheme, "charcoal", "midnight")
OV_STATE_ENUM(LightTheme, "silver", "paper")
OV_STATE_ENUM(EditFormat, "tiff", "psd")
OV_STATE_ENUM(EditSpace, "adobeRgb", "proPhoto", "displayP3", "srgb")
#undef OV_STATE_ENUM

ViewMode step(ViewMode v) { return next_in_table(v, 7); }
// The count must equal the number of enumerators. If it is too small, stepping never reaches the
// last values; if too large, it yields a value with no name.
RightPanel step(RightPanel v) { return next_in_table(v, 11); }
BeforeAfter step(BeforeAfter v) { return next_in_table(v, 6); }
CropOverlay step(CropOverlay v) { return next_in_table(v, 7); }
InfoOverlay step(InfoOverlay v) { return next_in_table(v, 3); }
LightsOut step(LightsOut v) { return next_in_table(v, 3); }
KeywordingView step(KeywordingView v) { return next_in_table(v, 3); }
StartupView step(StartupView v) { return next_in_table(v, 3); }
GridBadges step(GridBadges v) { return next_in_table(v, 3); }
// The appearance cycles auto, light, dark: not the table's order.
AppearanceMode step(AppearanceMode v) {
  switch (v) {
    case AppearanceMode::automatic: return AppearanceMode::light;
    case AppearanceMode::light: return AppearanceMode::dark;
    case AppearanceMode::dark: return AppearanceMode::automatic;
  }
  // Reached only for a value that is none of the enumerators.
  return AppearanceMode::automatic;
}
DarkTheme step(DarkTheme v) { return next_in_table(v, 2); }
LightTheme step(LightTheme v) { return next_in_table(v, 2); }
EditFormat step(EditFormat v) { return next_in_table(v, 2); }
EditSpace step(EditSpace v) { return next_in_table(v, 4); }

// Reads and writes the bare number; the surrounding {"percent": …} comes from the description
// below.
json::Status json_read(json::Reader& in, Zoom::Percent& out) { return json::read(in, out.value); }
void json_write(json::Writer& w, const Zoom::Percent& p) { w.f32(p.value); }

const json::External<Zoom, decltype(Zoom::v)>& json_describe(json::tag<Zoom>) {
  // Fit and Fill carry no data and are written as plain strings, while Percent needs the object
  // form to hold its number.
  static const auto e = json::External<Zoom, decltype(Zoom::v)>("Zoom", &Zoom::v)
                            .unit<Zoom::Fit>("fit")
                            .unit<Zoom::Fill>("fill")
                            .value<Zoom::Percent>("percent");
  return e;
}

}  // namespace ui::state
