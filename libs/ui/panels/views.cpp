// The views and panels not built yet: they draw nothing.
#include "ui/panels/views.hpp"

namespace ui::panels {
namespace detail {
void show(OmbrevalisApp&, gui::Ui&) {}
}
namespace compare {
void show_compare(OmbrevalisApp&, gui::Ui&) {}
void show_survey(OmbrevalisApp&, gui::Ui&) {}
void show_reference(OmbrevalisApp&, gui::Ui&) {}
void prepare(OmbrevalisApp&) {}
}  // namespace compare
namespace people {
void show(OmbrevalisApp&, gui::Ui&) {}
}
namespace bottombar {
void show(OmbrevalisApp&, gui::Ui&) {}
}
}  // namespace ui::panels
