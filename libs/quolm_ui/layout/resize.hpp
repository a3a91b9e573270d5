// A draggable divider handle, operable by pointer, arrow keys and
// accessibility actions. It reports the requested movement; the caller
// turns it into a new size.
#pragma once

#include <optional>
#include <string>

#include "gui/ui.hpp"
#include "quolm_ui/layout/geometry.hpp"

namespace quolm_ui::layout::resize {

struct Range {
  float current = 0, minimum = 0, maximum = 0;
};

struct ResizeHandle {
  std::optional<Range> range;  // minimum > maximum disables the handle
  gui::Id id;
  std::string label;
  gui::Rect rect;  // the visible handle
  gui::Color32 hover_color, drag_color, focus_color;
  float margin = 3;  // extra hit width on each side across the axis
  float step = 8;    // one arrow key or accessibility step
  geometry::SplitAxis axis = geometry::SplitAxis::Horizontal;

  struct Out {
    gui::Response response;
    float delta = 0;  // movement along the axis asked for this frame
  };
  Out show(gui::Ui& ui) const;
};

}  // namespace quolm_ui::layout::resize
