#include "ui/internal/slider_typing.hpp"

namespace ui::widgets::internal {

// The toolkit has no text editing yet: the number cannot be typed into.
bool slider_typing(gui::Ui&, const develop::controls::ControlSpec&, bool, gui::Id, gui::Rect, const gui::Response&,
                   double, SliderOut&) {
  return false;
}

}  // namespace ui::widgets::internal
