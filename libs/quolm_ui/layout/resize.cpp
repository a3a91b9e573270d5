/*
 * Turns pointer drags, arrow keys and accessibility requests on a divider into one signed movement
 * per frame. show first rejects unusable settings, then gathers the three inputs into delta, and
 * lastly reports accessibility data, paints and sets the cursor. The handle stores nothing between
 * frames: the caller must apply the movement and pass the new rectangle and range next time.
 */
#include "quolm_ui/layout/resize.hpp"

#include <cmath>

namespace quolm_ui::layout::resize {
namespace {

bool finite(gui::Pos2 p) { return std::isfinite(p.x) && std::isfinite(p.y); }

// Unlike geometry::valid_rect this accepts zero width or height, because margin can still give a
// thin divider something to grab.
bool usable_rect(gui::Rect r) {
  return finite(r.min) && finite(r.max) && r.max.x >= r.min.x && r.max.y >= r.min.y && std::isfinite(r.width()) &&
         std::isfinite(r.height());
}

}  // namespace

ResizeHandle::Out ResizeHandle::show(gui::Ui& ui) const {
  gui::Context& ctx = ui.ctx();
  const bool horizontal = axis == geometry::SplitAxis::Horizontal;
  gui::Rect hit = horizontal ? rect.expand2(gui::vec2(margin, 0)) : rect.expand2(gui::vec2(0, margin));
  // The later std::clamp relies on maximum >= minimum, whose violation would be undefined
  // behaviour; the comparison is also how a caller turns the handle off.
  bool usable = usable_rect(rect) && usable_rect(hit) && std::isfinite(margin) && margin >= 0 && margin <= 4096 &&
                std::isfinite(step) && step > 0 &&
                (!range || (std::isfinite(range->current) && std::isfinite(range->minimum) &&
                            std::isfinite(range->maximum) && range->maximum >= range->minimum));
  Out out;
  if (!usable) {
    // The id is still registered, with an empty area and hover only, so the caller gets a response
    // but no drag can begin.
    out.response = ui.interact(gui::Rect(gui::pos2(0, 0), gui::pos2(0, 0)), id, gui::Sense::hover());
    out.response.enabled = false;
    gui::AccessNode node;
    node.id = id;
    node.role = gui::Role::Slider;
    node.label = label;
    node.enabled = false;
    ctx.push_access_node(std::move(node));
    return out;
  }
  gui::Response r = ui.interact(hit, id, gui::Sense::drag());
  // Leaving here keeps keys and accessibility events in the queue and the movement at zero.
  if (!r.enabled || !ui.is_enabled()) {
    out.response = r;
    return out;
  }
  // Focus taken at the start of a drag lets the arrow keys continue the adjustment afterwards.
  if (r.drag_started) ctx.memory().request_focus(id);
  float delta = 0;
  if (r.dragged) {
    gui::Vec2 d = ctx.input().pointer.delta;
    delta = horizontal ? d.x : d.y;
  }
  if (r.has_focus) {
    // Only the arrows along the axis are claimed and consumed; the other pair is left alone.
    gui::EventFilter f;
    f.horizontal_arrows = horizontal;
    f.vertical_arrows = !horizontal;
    ctx.memory().set_focus_lock_filter(id, f);
    if (ctx.consume_key({}, horizontal ? gui::Key::ArrowLeft : gui::Key::ArrowUp)) delta -= step;
    if (ctx.consume_key({}, horizontal ? gui::Key::ArrowRight : gui::Key::ArrowDown)) delta += step;
  }
  auto& events = ctx.input_mut().events;
  // Requests for other ids and unknown actions stay queued. A handled one is erased, and erase
  // yields the next iterator, so that path must not advance again.
  for (auto it = events.begin(); it != events.end();) {
    const auto* a = it->get<gui::Event::Access>();
    if (!a || a->target != id) {
      ++it;
      continue;
    }
    if (a->action == gui::AccessAction::Decrement) {
      delta -= step;
    } else if (a->action == gui::AccessAction::Increment) {
      delta += step;
    } else if (a->action == gui::AccessAction::SetValue) {
      // This assigns where the steps add, so it replaces any movement gathered earlier in the
      // frame. Without a range, or with a value that is not finite, the request is consumed
      // without effect.
      if (range && std::isfinite(a->value)) {
        double t = std::clamp(a->value, static_cast<double>(range->minimum), static_cast<double>(range->maximum));
        delta = static_cast<float>(t - range->current);
      }
    } else {
      ++it;
      continue;
    }
    it = events.erase(it);
  }
  if (!std::isfinite(delta)) delta = 0;
  // Marking must precede the copy of r into out, or the caller would not see the change. Drag and
  // key movement is not limited to the range here.
  if (delta != 0) r.mark_changed();
  if (range) {
    r.numeric_info(gui::Role::Slider, label, range->current, range->minimum, range->maximum, step);
  } else {
    r.widget_info(gui::Role::Slider, label);
  }
  if (ui.is_visible()) {
    // Dragging outranks focus and focus outranks hover. The fill covers the visible rectangle, not
    // the wider hit area.
    std::optional<gui::Color32> fill = r.dragged ? std::optional(drag_color)
                                       : r.has_focus ? std::optional(focus_color)
                                       : r.hovered  ? std::optional(hover_color)
                                                    : std::nullopt;
    if (fill) ui.painter().rect_filled(rect, gui::CornerRadius(), *fill);
  }
  if (r.hovered || r.dragged)
    ctx.set_cursor_icon(horizontal ? gui::CursorIcon::ResizeHorizontal : gui::CursorIcon::ResizeVertical);
  out.response = r;
  out.delta = delta;
  return out;
}

}  // namespace quolm_ui::layout::resize
