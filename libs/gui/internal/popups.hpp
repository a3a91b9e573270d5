// What the context does for the popups at the start of a frame.
#pragma once

#include "gui/id.hpp"

namespace gui {
class Context;
class Ui;
}

namespace gui::internal {

// hold_menu_keys: while a popup is open (a right-click menu, a menu
// button's menu, a combo box or any popup shown below its widget), this
// frame's key presses, typed text and clipboard events are taken out of
// the input and kept for it: nothing drawn before or after it, the
// window's shortcuts among them, sees them. The popup puts them back for
// its own rows and fields while it draws them. A popup no longer drawn is
// closed.
void hold_menu_keys(Context& ctx);
// note_current_row: the row `row` drawn in `ui` is its open popup's present
// choice (a selected value): the first Up or Down moves on from it.
void note_current_row(Ui& ui, Id row);

}  // namespace gui::internal
