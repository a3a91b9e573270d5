// The slider's typed value: the text field that replaces the slider's
// number while the user types a value.
#pragma once

#include "gui/ui.hpp"
#include "ui/widgets/widgets.hpp"

namespace ui::widgets::internal {

// slider_typing: starts, runs and finishes typing into the number; true
// while a field is open in this frame (the track then ignores input).
bool slider_typing(gui::Ui& ui, const develop::controls::ControlSpec& spec, bool enabled, gui::Id id,
                   gui::Rect number_rect, const gui::Response& number, double value, SliderOut& out);

}  // namespace ui::widgets::internal
