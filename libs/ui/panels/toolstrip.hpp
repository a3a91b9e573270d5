// The tool strip: the narrow column of icon buttons along the window's
// right edge that opens and closes the right-hand panels, the presets
// panel and the About window.
#pragma once

#include <string>

#include "gui/ui.hpp"
#include "ui/widgets/theme.hpp"

namespace ui {
class OmbrevalisApp;
}

namespace ui::panels::strip {

// activity_tooltip: "History & Activity" with the activity panel's
// shortcut when it has one.
std::string activity_tooltip();
// separator: one 1-point line, 16 points narrower than the strip, in the
// separator colour at 70 %.
void separator(gui::Ui& ui, const theme::Tokens& tokens);
// show: draws the strip at the right edge of `ui` and handles its clicks;
// the width it took.
float show(OmbrevalisApp& app, gui::Ui& ui);

}  // namespace ui::panels::strip
