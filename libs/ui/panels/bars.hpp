// The least of the window's small bars the grid needs: the row of
// active-filter chips and the centred message of an empty view.
#pragma once

#include <string_view>
#include <vector>

#include "engine/session/chips.hpp"
#include "gui/ui.hpp"

namespace ui {
class OmbrevalisApp;
}

namespace ui::panels {
namespace chips {
// show: one button per chip ("{label} ×"); a click clears that part of the
// filter. Nothing for an empty list.
void show(OmbrevalisApp& app, gui::Ui& ui, const std::vector<engine::view::FilterChip>& chips);
}  // namespace chips

// empty_message: the translated title and hint centred in `rect`.
void empty_message(gui::Ui& ui, gui::Rect rect, std::string_view title, std::string_view hint);
}  // namespace ui::panels
