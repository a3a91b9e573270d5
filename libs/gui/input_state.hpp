// InputState: the input of the current frame, digested: pointer position
// and buttons, clicks with their counts, keys down, scroll and zoom.
#pragma once

#include <array>
#include <optional>
#include <vector>

#include "gui/input.hpp"
#include "gui/memory.hpp"

namespace gui {

// PointerEvent: a pointer move, press or release of this frame, in order.
struct PointerEvent {
  enum class Kind : std::uint8_t { Moved, Pressed, Released } kind = Kind::Moved;
  Pos2 pos;
  PointerButton button = PointerButton::Primary;
  // click: for a release, how many clicks it completes (0: not a click, the
  // pointer moved too far or was held too long; 2: a double click).
  std::uint32_t click = 0;
  Modifiers modifiers;
};

struct PointerState {
  std::optional<Pos2> latest_pos;
  std::optional<Pos2> interact_pos;  // where the last press or move was
  Vec2 delta;
  std::array<bool, POINTER_BUTTON_COUNT> down{};
  std::optional<Pos2> press_origin;
  double press_start_time = 0;
  bool moved_too_much_for_click = false;
  double last_click_time = -1e9;
  double last_last_click_time = -1e9;
  Pos2 last_click_pos;
  std::uint32_t last_click_button = 0;
  double last_move_time = -1e9;  // when the pointer last changed place
  std::vector<PointerEvent> events;  // this frame

  bool any_down() const;
  bool any_pressed() const;
  bool any_released() const;
  bool button_pressed(PointerButton b) const;
  bool button_released(PointerButton b) const;
  bool button_down(PointerButton b) const { return down[static_cast<std::size_t>(b)]; }
  bool primary_down() const { return down[0]; }
  bool primary_pressed() const { return button_pressed(PointerButton::Primary); }
  bool primary_released() const { return button_released(PointerButton::Primary); }
  std::optional<Pos2> hover_pos() const { return latest_pos; }
  bool is_decidedly_dragging() const { return any_down() && moved_too_much_for_click; }
};

class InputState {
 public:
  RawInput raw;  // this frame's raw input (events included)
  PointerState pointer;
  std::array<bool, KEY_COUNT> keys_down{};
  std::vector<Event> events;  // this frame's events, after the toolkit's own use
  Modifiers modifiers;
  Rect screen_rect = Rect(pos2(0, 0), pos2(10000, 10000));
  float pixels_per_point = 1;
  std::size_t max_texture_side = 2048;
  double time = 0;
  float unstable_dt = 1.0f / 60.0f;
  float predicted_dt = 1.0f / 60.0f;
  bool focused = true;
  Vec2 raw_scroll_delta;     // points this frame, all units
  // smooth_scroll_delta: points from devices that scroll smoothly
  // themselves (touchpads), applied at once; wheel_scroll_delta: points
  // from wheel steps (lines, pages), which scroll areas ease in.
  Vec2 smooth_scroll_delta;
  Vec2 wheel_scroll_delta;
  float zoom_factor_delta = 1;  // pinch and Cmd+wheel
  std::vector<DroppedFile> dropped_files;

  // begin_frame: the next frame's state from this one and new input.
  // Positions in `raw` are in points of the native scale; zoom divides.
  InputState begin_frame(RawInput new_raw, float native_ppp, float zoom, const Options& options) const;

  bool key_pressed(Key key) const;
  bool key_released(Key key) const;
  bool key_down(Key key) const { return keys_down[static_cast<std::size_t>(key)]; }
  // consume_key: removes one press of `key` that matches the modifiers
  // logically; true when one was removed.
  bool consume_key(Modifiers mods, Key key);
  std::size_t count_and_consume_key(Modifiers mods, Key key);
  // filtered_events: events a focused widget with this lock filter sees.
  std::vector<const Event*> filtered_events(const EventFilter& filter) const;
  // events_of: events of one kind.
  template <class T>
  std::vector<const T*> events_of() const {
    std::vector<const T*> out;
    for (const auto& e : events) {
      if (auto* p = e.get<T>()) out.push_back(p);
    }
    return out;
  }
};

}  // namespace gui
