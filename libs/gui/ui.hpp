// Ui: a region of the screen where widgets are placed one after another.
//
// A Ui has a maximal rectangle, a cursor where the next widget goes, a clip
// rectangle, an id (salt for its widgets' ids), a layout (direction,
// alignment, wrapping) and an enabled flag. Child regions take the space
// left and report what they used back to their parent.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "gui/context.hpp"

namespace gui {

enum class Direction : std::uint8_t { LeftToRight, RightToLeft, TopDown, BottomUp };

struct Layout {
  Direction main_dir = Direction::TopDown;
  bool main_wrap = false;
  Align cross_align = Align::Min;
  bool cross_justify = false;

  static Layout top_down(Align cross = Align::Min) { return {Direction::TopDown, false, cross, false}; }
  static Layout bottom_up(Align cross = Align::Min) { return {Direction::BottomUp, false, cross, false}; }
  static Layout left_to_right(Align cross = Align::Center) { return {Direction::LeftToRight, false, cross, false}; }
  static Layout right_to_left(Align cross = Align::Center) { return {Direction::RightToLeft, false, cross, false}; }
  Layout with_main_wrap(bool wrap) const { Layout l = *this; l.main_wrap = wrap; return l; }
  Layout with_cross_justify(bool j) const { Layout l = *this; l.cross_justify = j; return l; }
  Layout with_cross_align(Align a) const { Layout l = *this; l.cross_align = a; return l; }
  bool is_horizontal() const { return main_dir == Direction::LeftToRight || main_dir == Direction::RightToLeft; }
  bool is_vertical() const { return !is_horizontal(); }
};

class Ui {
 public:
  Ui(Context ctx, LayerId layer, Id id, Rect max_rect, Rect clip_rect, Layout layout = {});
  // root: a Ui over the whole screen on the background layer.
  static Ui root(Context ctx, Id id = Id("root"));

  Context& ctx() { return ctx_; }
  const Style& style() const { return *style_; }
  // style_mut: this Ui's own copy of the style, for itself and its children.
  Style& style_mut();
  Painter painter() { return Painter(&ctx_, layer_, clip_rect_); }
  const Visuals& visuals() const { return style_->visuals; }
  const Spacing& spacing() const { return style_->spacing; }
  LayerId layer_id() const { return layer_; }

  Id id() const { return id_; }
  Id make_persistent_id(std::string_view salt) const { return id_.with(salt); }
  template <class T>
    requires std::is_integral_v<T>
  Id make_persistent_id(T salt) const { return id_.with(salt); }
  // next_auto_id: the id the next widget without its own id gets.
  Id next_auto_id() const { return id_.with(auto_id_); }
  Id take_auto_id() { return id_.with(auto_id_++); }
  void skip_ahead_auto_ids(std::size_t n) { auto_id_ += n; }

  Rect max_rect() const { return max_rect_; }
  Rect min_rect() const { return min_rect_; }
  Rect clip_rect() const { return clip_rect_; }
  void set_clip_rect(Rect r) { clip_rect_ = r; }
  Layout layout() const { return layout_; }
  Pos2 cursor() const { return cursor_; }
  Vec2 available_size() const;
  Rect available_rect_before_wrap() const;
  float available_width() const { return available_size().x; }
  float available_height() const { return available_size().y; }
  // room_across: the widest a widget placed next may be without running
  // past this Ui: what is left of the row, or of a wrapping row's whole
  // width (a wider widget starts the next row there), and the slack.
  float room_across() const;
  // slack: how far the Ui's content could reach past its right edge
  // because what holds it moves to keep it inside its bounds (an area
  // sized to its content, placed at the pointer, moves left); a child
  // that reaches its parent's right edge keeps the parent's.
  float slack() const { return slack_; }
  void set_slack(float slack) { slack_ = std::max(slack, 0.0f); }

  // is_enabled: the Ui takes input: it was not switched off, and its layer
  // does not lie beneath a modal window (Context::beneath_modal).
  bool is_enabled() const;
  // rect_contains_pointer: the pointer is over `rect` in this Ui's clip,
  // and on its layer (Context::pointer_over).
  bool rect_contains_pointer(const Rect& rect) const;
  void disable() { enabled_ = false; }
  void set_enabled(bool e) { enabled_ = enabled_ && e; }
  bool is_visible() const { return visible_; }
  // is_rect_visible: whether anything painted within `margin` points of
  // `rect` could show (the Ui is visible and its clip reaches there).
  bool is_rect_visible(Rect rect, float margin = 16) const {
    return visible_ && clip_rect_.intersects(rect.expand(margin));
  }
  void set_invisible() { visible_ = false; }

  // Space.
  void add_space(float amount);
  // next_widget_rect: where a widget of this size would go.
  Rect next_widget_rect(Vec2 size) const { return place(size).widget; }
  // allocate_space: the next rectangle of `size` in the layout, no input.
  Rect allocate_space(Vec2 size);
  std::pair<Rect, Response> allocate_exact_size(Vec2 size, Sense sense);
  Response allocate_response(Vec2 size, Sense sense);
  // allocate_rect: claims a rectangle anywhere, moving the cursor past it.
  Response allocate_rect(Rect rect, Sense sense);
  void advance_cursor_after_rect(Rect rect);
  void expand_to_include_rect(Rect rect);
  Response interact(const Rect& rect, Id id, Sense sense);

  // Children.
  Ui child_ui(Rect max_rect, Layout layout);
  Response scope(const std::function<void(Ui&)>& fn);
  Response horizontal(const std::function<void(Ui&)>& fn);
  Response horizontal_wrapped(const std::function<void(Ui&)>& fn);
  Response vertical(const std::function<void(Ui&)>& fn);
  Response with_layout(Layout layout, const std::function<void(Ui&)>& fn);
  Response push_id(std::string_view salt, const std::function<void(Ui&)>& fn);
  Response push_id(std::uint64_t salt, const std::function<void(Ui&)>& fn);
  Response add_enabled_ui(bool enabled, const std::function<void(Ui&)>& fn);
  Response indent(std::string_view salt, const std::function<void(Ui&)>& fn);
  // allocate_ui_at_rect: a child over an exact rectangle; with a salt, its
  // id is the salt's, whatever children came before it (what it keeps by
  // id, a scroll offset say, stays its own when they come and go).
  Response allocate_ui_at_rect(Rect rect, const std::function<void(Ui&)>& fn);
  Response allocate_ui_at_rect(Rect rect, std::string_view salt, const std::function<void(Ui&)>& fn);

  // Shortcuts to the widgets (see widgets.hpp).
  // The texts are read during the call only (views of them are enough).
  Response label(std::string_view text);
  Response heading(std::string_view text);
  Response button(std::string_view text);
  Response small_button(std::string_view text);
  Response checkbox(bool& checked, std::string text);
  Response radio(bool selected, std::string text);
  template <class T>
  Response radio_value(T& current, T value, std::string text) {
    Response r = radio(current == value, std::move(text));
    if (r.is_clicked() && !(current == value)) {
      current = value;
      r.mark_changed();
    }
    return r;
  }
  Response selectable_label(bool selected, std::string text);
  Response separator();
  Response spinner();
  Response link(std::string text);
  Response hyperlink_to(std::string text, std::string url);

 private:
  struct Place {
    Rect widget;
    Pos2 row;  // the row's start after wrapping
    bool new_row = false;
  };
  Place place(Vec2 size) const;
  void advance_place(const Place& p);
  void advance(const Rect& widget);
  Response child_with(Layout layout, Rect max_rect, float min_row_height, const std::function<void(Ui&)>& fn, Id id);

  Context ctx_;
  std::shared_ptr<const Style> style_;
  LayerId layer_;
  Id id_;
  std::uint64_t auto_id_ = 0;
  std::uint64_t child_count_ = 0;
  Rect max_rect_;
  Rect min_rect_;
  Rect clip_rect_;
  Layout layout_;
  Pos2 cursor_;
  float row_bottom_ = 0;
  float row_min_height_ = 0;
  bool enabled_ = true;
  bool visible_ = true;
  float slack_ = 0;
};

}  // namespace gui
