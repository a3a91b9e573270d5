// What the context does for the popups at the start of a frame.
#pragma once

namespace gui {
class Context;
}

namespace gui::internal {

// hold_menu_keys: while a right-click menu is open (it was shown in the
// last frame), this frame's key presses, typed text and clipboard events
// are taken out of the input and kept for it: nothing drawn before or
// after it, the window's shortcuts among them, sees them. The menu puts
// them back for its own rows while it draws them. A menu no longer drawn
// is closed.
void hold_menu_keys(Context& ctx);

}  // namespace gui::internal
