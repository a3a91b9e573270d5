// The toast: the application's one passing message, drawn over the main
// photo view, fading out over its last quarter second.
#pragma once

#include <cstdint>
#include <optional>

#include "gui/context.hpp"

namespace ui {
class OmbrevalisApp;
}

namespace ui::panels {

// ToastLook: the box fill and the text colour of a toast, before fading.
struct ToastLook {
  gui::Color32 fill;
  gui::Color32 text;
  gui::Stroke outline;  // width 0: none
};
// toast_look: black at 200/255 with the theme's `text` colour (a light
// text instead when the theme's would not read on the dark box), or for a
// colour label (0 red … 4 purple) white mixed 30 % toward its colour with
// dark text.
ToastLook toast_look(std::optional<std::uint8_t> label, gui::Color32 theme_text);
// error_toast_look: an error in the theme's `danger` colour: its shade
// toward black as the fill, the colour itself as the outline, near-white
// text, in every theme.
ToastLook error_toast_look(gui::Color32 danger);
// toast_fade: how much of the toast shows at `now` (1 until its last
// quarter second, 0 at its end).
float toast_fade(double expires, double now);
// toast_faded: every channel of `c` × f, rounded.
gui::Color32 toast_faded(gui::Color32 c, float f);
// toast_wrap: the text's wrap width in a view `view_width` points wide.
float toast_wrap(float view_width);
// toast_box: the box size around a laid-out text of `text_size`.
gui::Vec2 toast_box(gui::Vec2 text_size);
// toast_place: where a box of `size` stands: centred over the view, 60
// points above its foot, moved sideways as far as it must to stay inside
// the window (8 points from its edges), as it must in a narrow window.
gui::Rect toast_place(gui::Rect view, gui::Rect screen, gui::Vec2 size);
// toast_place_clear: where the box stands while a dialog covers `dialog`:
// where toast_place puts it when that is clear of the dialog, else just
// below the dialog, else just above it, else beside it (right, else left,
// at its own height), else at the window's top (8 points in), drawn over
// the dialog's title rather than its buttons. The
// toast is drawn above every dialog wherever it stands.
gui::Rect toast_place_clear(gui::Rect view, gui::Rect screen, gui::Vec2 size, std::optional<gui::Rect> dialog);

// toast: the frame's toast step; an expired toast is removed, one is only
// kept (not drawn) until a view has recorded its rectangle.
void toast(OmbrevalisApp& app, gui::Context& ctx);

}  // namespace ui::panels
