// The view and panel functions the workspace surface calls (workspace.cpp).
// Each draws its view or panel into the region it is given; each is
// defined beside its panel (grid/panel.cpp, detail/loupe.cpp,
// compare/views.cpp, faces/people.cpp, left/left.cpp, right/right.cpp,
// presets/presets.cpp).
#pragma once

#include "gui/ui.hpp"

namespace ui {
class OmbrevalisApp;
}

namespace ui::panels {
namespace grid {
void show(OmbrevalisApp& app, gui::Ui& ui);
}
namespace detail {
void show(OmbrevalisApp& app, gui::Ui& ui);
}
namespace compare {
void show_compare(OmbrevalisApp& app, gui::Ui& ui);
void show_survey(OmbrevalisApp& app, gui::Ui& ui);
void show_reference(OmbrevalisApp& app, gui::Ui& ui);
// prepare: readies the renderer for the current view before the canvas.
void prepare(OmbrevalisApp& app);
}  // namespace compare
namespace people {
void show(OmbrevalisApp& app, gui::Ui& ui);
}
namespace left {
void show(OmbrevalisApp& app, gui::Ui& ui);
}
namespace right {
void show(OmbrevalisApp& app, gui::Ui& ui);
}
namespace presets {
void show(OmbrevalisApp& app, gui::Ui& ui);
}
}  // namespace ui::panels
