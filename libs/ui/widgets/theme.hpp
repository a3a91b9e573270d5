// The four themes (two dark, two light) as design tokens, their
// application to the toolkit's style, and the user interface's font set.
//
// Widgets read the tokens stored by the last apply_kind at the start of
// drawing (Tokens::get, charcoal when none is stored) instead of fixed
// colours.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "gui/context.hpp"
#include "gui/fonts.hpp"

namespace engine::fonts {
struct QuolmFont;
}

namespace ui::theme {

enum class ThemeKind : std::uint8_t { Charcoal, Midnight, Silver, Paper };

// id: "charcoal" …; name: "Charcoal" …; is_dark: charcoal and midnight.
std::string_view id(ThemeKind kind);
std::string_view name(ThemeKind kind);
bool is_dark(ThemeKind kind);

struct Tokens {
  gui::Color32 surface;
  gui::Color32 surface_sunken;
  gui::Color32 backdrop;
  gui::Color32 cell;
  gui::Color32 cell_raised;
  gui::Color32 divider;
  gui::Color32 raised;
  gui::Color32 field;
  gui::Color32 chip;
  gui::Color32 control;
  gui::Color32 border_strong;
  gui::Color32 control_hover;
  gui::Color32 control_active;
  gui::Color32 control_on;
  gui::Color32 text_strong;
  gui::Color32 text;
  gui::Color32 text_muted;
  gui::Color32 text_disabled;
  gui::Color32 icon;
  gui::Color32 track;
  gui::Color32 knob;
  gui::Color32 knob_active;
  gui::Color32 accent;
  gui::Color32 icon_strong;
  gui::Color32 foreground_max;
  gui::Color32 danger;
  gui::Color32 warning;
  gui::Color32 danger_tint;
  float top_bar_height = 42;
  float bottom_bar_height = 48;
  float panel_width = 270;
  float strip_width = 48;
  float row_height = 45;
  float header_height = 57;
  float filmstrip_height = 142;
  bool operator==(const Tokens&) const = default;

  // for_kind: the tokens of a theme.
  static Tokens for_kind(ThemeKind kind);
  // get: the tokens stored by the last apply_kind, or none.
  static std::optional<Tokens> get(gui::Context& ctx);
  // get_or_charcoal: what a widget draws with.
  static Tokens get_or_charcoal(gui::Context& ctx);
  // in_force: get_or_charcoal without the copy, for a widget that reads the
  // tokens while it draws; the reference holds until the next apply_kind.
  static const Tokens& in_force(gui::Context& ctx);
  // colors: the 27 colour tokens in their order (danger_tint not included).
  std::array<gui::Color32, 27> colors() const;
  // color_at: colors()[i], read in place (i < 27).
  gui::Color32 color_at(std::size_t i) const;
  // semibold: the font of a size in the "semibold" family.
  static gui::FontId semibold(float size);
};

// apply_kind: input options, the tokens and the kind stored in the context,
// and the toolkit's style rebuilt from the theme.
void apply_kind(gui::Context& ctx, ThemeKind kind);
// current: the kind stored by the last apply_kind, or none.
std::optional<ThemeKind> current(gui::Context& ctx);

// font_definitions_with_chinese: Inter first, then the fallback faces for
// the current language's script, and the language whose words are
// hyphenated; `extra` is a shared CJK face that the caller may supply
// ("web Noto Sans CJK SC").
gui::FontDefinitions font_definitions_with_chinese(std::span<const engine::fonts::QuolmFont> fonts,
                                                   const std::optional<gui::FontData>& extra);
// font_credits: "Inter / BIZ UDPMincho / …", each family once.
std::string font_credits(std::span<const engine::fonts::QuolmFont> fonts, bool with_chinese);

// WeightAxis: a variable font's weight axis.
struct WeightAxis {
  float min = 0, def = 0, max = 0;
};
// weight_axis: the "wght" axis of a face, or none (a static face, or data
// that does not parse).
std::optional<WeightAxis> weight_axis(const gui::FontData& data);

}  // namespace ui::theme
