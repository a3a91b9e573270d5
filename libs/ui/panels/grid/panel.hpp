// The grid panel: the title header with the photo count, the chips row,
// and the scrolling grid of date bands and cells (or the empty state);
// the feedback while photos are dragged; and the arrow keys' rows.
#pragma once

#include "gui/ui.hpp"

namespace gui {
class Context;
}
namespace ui {
class OmbrevalisApp;
}

namespace ui::panels::grid {

// drag_feedback: once per frame after every panel: the count of dragged
// photos near the pointer, and the list cleared once no button is down.
void drag_feedback(OmbrevalisApp& app, gui::Context& ctx);

}  // namespace ui::panels::grid
