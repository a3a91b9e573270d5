/*
 * Folds one frame's raw events into a new input state built on the previous one. Held buttons,
 * held keys and click history carry over, while the event lists, pointer delta, scroll and zoom
 * start afresh. Events are applied in order, so a later one sees the modifiers and positions left
 * by those before it. The queries then read the resulting event list, and consuming a key removes
 * its presses from that list for whoever asks later.
 */
#include "gui/input_state.hpp"

#include <algorithm>
#include <cmath>

namespace gui {

bool PointerState::any_down() const { return std::any_of(down.begin(), down.end(), [](bool b) { return b; }); }
// Reads the frame's events, not `down`, so a button pressed and released within one frame still
// counts as pressed.
bool PointerState::any_pressed() const {
  return std::any_of(events.begin(), events.end(), [](const PointerEvent& e) { return e.kind == PointerEvent::Kind::Pressed; });
}
bool PointerState::any_released() const {
  return std::any_of(events.begin(), events.end(), [](const PointerEvent& e) { return e.kind == PointerEvent::Kind::Released; });
}
bool PointerState::button_pressed(PointerButton b) const {
  return std::any_of(events.begin(), events.end(),
                     [b](const PointerEvent& e) { return e.kind == PointerEvent::Kind::Pressed && e.button == b; });
}
bool PointerState::button_released(PointerButton b) const {
  return std::any_of(events.begin(), events.end(),
                     [b](const PointerEvent& e) { return e.kind == PointerEvent::Kind::Released && e.button == b; });
}

namespace {

// A zoom of zero or less leaves the position as it is, avoiding a division by zero.
Pos2 scaled(Pos2 p, float zoom) { return zoom > 0 ? pos2(p.x / zoom, p.y / zoom) : p; }

}  // namespace

InputState InputState::begin_frame(RawInput new_raw, float native_ppp, float zoom, const Options& options) const {
  InputState s;
  s.pointer = pointer;
  s.pointer.events.clear();
  s.pointer.delta = {};
  s.keys_down = keys_down;
  s.modifiers = modifiers;
  // The platform's field counts only when it differs from last frame's; otherwise the modifiers
  // learnt from events stand. Events below can still replace either.
  if (new_raw.modifiers != raw.modifiers) s.modifiers = new_raw.modifiers;
  s.max_texture_side = new_raw.max_texture_side.value_or(max_texture_side);
  s.predicted_dt = new_raw.predicted_dt > 0 ? new_raw.predicted_dt : 1.0f / 60.0f;
  s.time = new_raw.time.value_or(time + s.predicted_dt);
  // A clock that steps back gives 0 and a long pause gives 1, though `time` itself takes the new
  // value unclamped.
  s.unstable_dt = static_cast<float>(std::clamp(s.time - time, 0.0, 1.0));
  s.pixels_per_point = native_ppp * zoom;
  s.focused = new_raw.focused;
  if (new_raw.viewport.focused) s.focused = *new_raw.viewport.focused;
  // The screen rectangle arrives in native points; the zoom divides it.
  if (!new_raw.screen_rect) new_raw.screen_rect = raw.screen_rect;
  // The last rectangle was stored unscaled in `raw`, so a changed zoom applies to it afresh. With
  // none ever given, the fallback is multiplied by zoom so that the division yields 10000 × 10000.
  Rect native = new_raw.screen_rect.value_or(Rect(pos2(0, 0), pos2(10000 * zoom, 10000 * zoom)));
  s.screen_rect = Rect(scaled(native.min, zoom), scaled(native.max, zoom));
  s.dropped_files = new_raw.dropped_files;

  Vec2 scroll, wheel;
  std::vector<Event> events;
  events.reserve(new_raw.events.size());
  for (Event e : new_raw.events) {
    if (auto* k = e.get<Event::Key>()) {
      s.keys_down[static_cast<std::size_t>(k->key)] = k->pressed;
      s.modifiers = k->modifiers;
    } else if (auto* m = e.get<Event::PointerMoved>()) {
      m->pos = scaled(m->pos, zoom);
      if (!s.pointer.latest_pos || *s.pointer.latest_pos != m->pos) s.pointer.last_move_time = s.time;
      // Moves add up over the frame: from 10 to 14 to 20 gives 10. With no earlier position, as
      // after PointerGone, nothing is added, so re-entering the window makes no jump.
      if (s.pointer.latest_pos) s.pointer.delta += m->pos - *s.pointer.latest_pos;
      s.pointer.latest_pos = m->pos;
      s.pointer.interact_pos = m->pos;
      // Once set, the flag stays until the next press, so dragging away and coming back does not
      // make a click.
      if (s.pointer.press_origin && s.pointer.press_origin->distance(m->pos) > options.max_click_dist) {
        s.pointer.moved_too_much_for_click = true;
      }
      s.pointer.events.push_back({PointerEvent::Kind::Moved, m->pos, PointerButton::Primary, 0, s.modifiers});
    } else if (auto* b = e.get<Event::PointerButton>()) {
      b->pos = scaled(b->pos, zoom);
      auto bi = static_cast<std::size_t>(b->button);
      s.modifiers = b->modifiers;
      s.pointer.latest_pos = b->pos;
      s.pointer.interact_pos = b->pos;
      if (b->pressed) {
        s.pointer.down[bi] = true;
        s.pointer.press_origin = b->pos;
        s.pointer.press_start_time = s.time;
        s.pointer.moved_too_much_for_click = false;
        s.pointer.events.push_back({PointerEvent::Kind::Pressed, b->pos, b->button, 0, b->modifiers});
      } else {
        s.pointer.down[bi] = false;
        if (s.pointer.press_origin && s.pointer.press_origin->distance(b->pos) > options.max_click_dist) {
          s.pointer.moved_too_much_for_click = true;
        }
        std::uint32_t click = 0;
        const bool held_briefly = b->click_of > 0 || s.time - s.pointer.press_start_time <= options.max_click_duration;
        if (!s.pointer.moved_too_much_for_click && held_briefly) {
          click = 1;
          // A second click counts toward a double click only near the first.
          bool same = s.pointer.last_click_button == bi &&
                      s.pointer.last_click_pos.distance(b->pos) <= options.max_click_dist;
          // An injected click brings its own count, as its frames may be too slow for the delay
          // test.
          if (same && b->click_of >= 2) {
            click = std::min<std::uint32_t>(b->click_of, 3);
          } else if (same && s.time - s.pointer.last_click_time <= options.max_double_click_delay) {
            // With a delay of 0.3 s, releases at 1.0, 1.2 and 1.4 count 1, 2 and 3: the third is
            // 0.2 after the second and 0.4 after the first, within 2 × 0.3.
            click = 2;
            if (s.time - s.pointer.last_last_click_time <= 2 * options.max_double_click_delay) click = 3;
          }
          // Must run before last_click_time is overwritten, since it saves the previous click's
          // time for the triple-click test.
          s.pointer.last_last_click_time = click >= 2 ? s.pointer.last_click_time : -1e9;
          s.pointer.last_click_time = s.time;
          s.pointer.last_click_pos = b->pos;
          s.pointer.last_click_button = static_cast<std::uint32_t>(bi);
          if (click == 3) {
            // A fourth click starts counting again.
            s.pointer.last_click_time = -1e9;
            s.pointer.last_last_click_time = -1e9;
          }
        }
        s.pointer.events.push_back({PointerEvent::Kind::Released, b->pos, b->button, click, b->modifiers});
      }
    } else if (e.get<Event::PointerGone>()) {
      // Only the hover position goes; interact_pos and held buttons stay, so a drag can outlast
      // the pointer's leaving.
      s.pointer.latest_pos.reset();
    } else if (auto* w = e.get<Event::MouseWheel>()) {
      Vec2 d = w->delta;
      if (w->unit == MouseWheelUnit::Line) d = d * options.line_scroll_speed;
      else if (w->unit == MouseWheelUnit::Page) d = d * s.screen_rect.height();
      if (w->modifiers.command || w->modifiers.ctrl) {
        // The exponential makes steps multiply and opposite ones cancel: deltas of 10 and −10
        // together leave the factor unchanged.
        s.zoom_factor_delta *= std::exp(d.y * options.scroll_zoom_speed);
      } else {
        // Shift turns a purely vertical wheel sideways: (0, 30) becomes (30, 0). A delta that
        // already has a horizontal part is kept.
        if (w->modifiers.shift && d.x == 0) d = vec2(d.y, 0);
        (w->unit == MouseWheelUnit::Point ? scroll : wheel) += d;
      }
    } else if (auto* z = e.get<Event::Zoom>()) {
      // One zero, negative or non-finite factor would spoil the whole frame's product.
      if (std::isfinite(z->factor) && z->factor > 0) s.zoom_factor_delta *= z->factor;
    } else if (auto* mc = e.get<Event::ModifiersChanged>()) {
      s.modifiers = mc->modifiers;
    } else if (auto* f = e.get<Event::WindowFocused>()) {
      s.focused = f->focused;
      // Keys let go while another window has the focus may send no release here, and would
      // otherwise stay down.
      if (!f->focused) s.keys_down.fill(false);
    }
    events.push_back(std::move(e));
  }
  s.raw_scroll_delta = scroll + wheel;
  s.smooth_scroll_delta = scroll;
  s.wheel_scroll_delta = wheel;
  s.events = std::move(events);
  // The events live on in `s.events` with scaled positions. The rest of `raw` is kept because the
  // next frame compares its modifiers and falls back on its screen_rect.
  new_raw.events.clear();
  s.raw = std::move(new_raw);
  return s;
}

// Key repeats count as presses, and a consumed press is no longer found, although key_down still
// reports the key.
bool InputState::key_pressed(Key key) const {
  for (const auto& e : events) {
    if (auto* k = e.get<Event::Key>(); k && k->pressed && k->key == key) return true;
  }
  return false;
}

bool InputState::key_released(Key key) const {
  for (const auto& e : events) {
    if (auto* k = e.get<Event::Key>(); k && !k->pressed && k->key == key) return true;
  }
  return false;
}

bool InputState::consume_key(Modifiers mods, Key key) { return count_and_consume_key(mods, key) > 0; }

// Removes every matching press of the frame, repeats included, judging each by the modifiers it
// was sent with; releases stay. Erasing invalidates pointers got earlier from filtered_events or
// events_of.
std::size_t InputState::count_and_consume_key(Modifiers mods, Key key) {
  std::size_t n = 0;
  std::erase_if(events, [&](const Event& e) {
    auto* k = e.get<Event::Key>();
    if (k && k->pressed && k->key == key && k->modifiers.matches_logically(mods)) {
      ++n;
      return true;
    }
    return false;
  });
  return n;
}

// The filter holds back only key events, presses and releases alike; everything else passes. The
// pointers refer into `events` and last only until that list changes.
std::vector<const Event*> InputState::filtered_events(const EventFilter& filter) const {
  std::vector<const Event*> out;
  for (const auto& e : events) {
    if (auto* k = e.get<Event::Key>()) {
      if (k->key == Key::Tab && !filter.tab) continue;
      if ((k->key == Key::ArrowLeft || k->key == Key::ArrowRight) && !filter.horizontal_arrows) continue;
      if ((k->key == Key::ArrowUp || k->key == Key::ArrowDown) && !filter.vertical_arrows) continue;
      if (k->key == Key::Escape && !filter.escape) continue;
    }
    out.push_back(&e);
  }
  return out;
}

}  // namespace gui
