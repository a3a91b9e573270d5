// The views and panels not built yet: they draw nothing.
#include "ui/panels/views.hpp"

namespace ui::panels {
namespace people {
void show(OmbrevalisApp&, gui::Ui&) {}
}
}  // namespace ui::panels
