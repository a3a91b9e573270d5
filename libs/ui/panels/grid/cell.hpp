// One thumbnail of the grid: its frame, picture or placeholder, selection
// outline, caption band, badges, and what a click, a double-click, a drag
// or the keyword painter does to it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/labels.hpp"
#include "catalog/photo.hpp"
#include "engine/session/view.hpp"
#include "gui/ui.hpp"
#include "json/value.hpp"
#include "ui/state/enums.hpp"

namespace ui {
class OmbrevalisApp;
}
namespace ui::theme {
struct Tokens;
}

namespace ui::panels::grid {

// The five colour-label colours, in label order (not themed).
inline constexpr std::array<gui::Color32, 5> kLabelColours = {
    gui::Color32::from_rgb(0xDE, 0x48, 0x48), gui::Color32::from_rgb(0xE8, 0xC4, 0x3A),
    gui::Color32::from_rgb(0x58, 0xB0, 0x5C), gui::Color32::from_rgb(0x48, 0x82, 0xDE),
    gui::Color32::from_rgb(0x9E, 0x64, 0xD2)};
gui::Color32 label_colour(catalog::model::ColorLabel label);

// The badge strip's marks: drawn on a dark veil in light colours, so that
// they read over any thumbnail, bright or dark, in every theme.
inline constexpr gui::Color32 kBadgeVeil = gui::Color32::from_rgba_premultiplied(0, 0, 0, 170);
struct BadgeMarks {
  gui::Color32 star, pick, reject, edited;
};
inline constexpr BadgeMarks kBadgeMarks{gui::Color32::from_rgb(255, 255, 255), gui::Color32::from_rgb(255, 255, 255),
                                        gui::Color32::from_rgb(255, 138, 138), gui::Color32::from_rgb(255, 200, 97)};

// OutlineInk: the frames of the active and of the other selected photos,
// at 3:1 or more against the grid, its cells and the filmstrip in each
// theme: white and light grey on the dark themes, near black and dark grey
// on the light ones.
struct OutlineInk {
  gui::Color32 active, selected;
};
OutlineInk outline_ink(const theme::Tokens& tokens);

// command_held: the platform's command key (Cmd on macOS, else Ctrl).
bool command_held(const gui::Modifiers& modifiers);
// click_mode: "range" with Shift, else "toggle" with the command key, else
// "replace".
std::string_view click_mode(const gui::Modifiers& modifiers);
// blend: channel-wise from `a` towards `b` by `t`, rounded.
gui::Color32 blend(gui::Color32 a, gui::Color32 b, float t);
// label_tint: the justified grid's badge strip for a labelled photo.
gui::Color32 label_tint(gui::Color32 cell, gui::Color32 label, bool selected);
// SelectedLookup: whether a photo is selected, asked by every cell every
// frame. A small selection is walked; a large one (all of a big library)
// is looked up in a sorted copy, made again when a new pass or a new size
// shows the selection may have changed and its ids did change.
class SelectedLookup {
 public:
  static constexpr std::size_t kWalked = 64;
  bool contains(const engine::view::Selection& selection, catalog::model::PhotoId id, std::uint64_t pass);

 private:
  std::uint64_t pass_ = ~std::uint64_t{0};
  std::vector<catalog::model::PhotoId> order_, sorted_;
};
// badges_shown: whether the badge strip is drawn under `mode`.
bool badges_shown(state::GridBadges mode, bool selected, bool hovered, const catalog::model::Photo& photo);
// caption: the square grid's caption for `grid_info` ("filename",
// "exposure", "date").
std::string caption(const catalog::model::Photo& photo, std::string_view grid_info);
std::string exposure_caption(const catalog::model::Meta& meta);
// format_badge: where the square grid's file-format badge sits in `cell`
// for a text of `text` size: at the caption band's right end.
gui::Rect format_badge(gui::Rect cell, gui::Vec2 text);
// keyword_paint: the photo.setMeta arguments of a click while `keyword`
// is painted (removed when held, ignoring ASCII case, else added).
json::Value keyword_paint(const catalog::model::Photo& photo, const std::string& keyword);
// accessible_label: the file name with its rating, flag and label.
std::string accessible_label(const catalog::model::Photo& photo, std::string_view label_name);

// stack_badge_text: "4" for a collapsed stack of 4, else "{position+1}/4".
std::string stack_badge_text(std::size_t position, std::size_t count, bool collapsed);
// stack_badge: the badge of `stack` over the cell at `rect`; a click opens
// or closes the stack.
void stack_badge(OmbrevalisApp& app, gui::Ui& ui, catalog::model::PhotoId id, gui::Rect rect, bool square,
                 catalog::model::StackId stack, std::size_t position);

// cell: draws photo `id` in `rect` (screen space) and handles its input.
void cell(OmbrevalisApp& app, gui::Ui& ui, catalog::model::PhotoId id, gui::Rect rect, bool square, bool on_screen,
          float pixels_per_point);
// The same with the photo's record already looked up (none: not held).
void cell(OmbrevalisApp& app, gui::Ui& ui, catalog::model::PhotoId id,
          const std::shared_ptr<const catalog::model::Photo>& record, gui::Rect rect, bool square, bool on_screen,
          float pixels_per_point);

}  // namespace ui::panels::grid
