/*
 * Lays widgets out along a cursor that moves through max_rect_ in the layout's main direction.
 * Placing is split in two: place works out a rectangle without changing anything, and
 * advance_place then moves the cursor and grows min_rect_, the space used so far. Nested layouts
 * go through child_with, which runs the caller's function on a child Ui and then advances the
 * parent by what the child used. Hit testing is passed on to the context with this Ui's clip
 * rectangle and layer.
 */
#include "gui/ui.hpp"

#include <algorithm>

#include "gui/widgets.hpp"

namespace gui {

Ui::Ui(Context ctx, LayerId layer, Id id, Rect max_rect, Rect clip_rect, Layout layout)
    : ctx_(std::move(ctx)), style_(ctx_.style_ptr()), layer_(layer), id_(id), max_rect_(max_rect), clip_rect_(clip_rect),
      layout_(layout) {
  switch (layout_.main_dir) {
    case Direction::TopDown:
    case Direction::LeftToRight: cursor_ = max_rect.min; break;
    case Direction::RightToLeft: cursor_ = max_rect.right_top(); break;
    case Direction::BottomUp: cursor_ = max_rect.left_bottom(); break;
  }
  // The used area starts as a zero-size rectangle at the starting corner, so a Ui that adds
  // nothing takes no room, and the used area includes that corner from then on.
  min_rect_ = Rect(cursor_, cursor_);
  row_bottom_ = cursor_.y;
  row_min_height_ = style_->spacing.interact_size.y;
}

Ui Ui::root(Context ctx, Id id) {
  Rect screen = ctx.screen_rect();
  return Ui(ctx, LayerId::background(), id, screen, screen);
}

// Styles are shared between Uis by pointer, so each call makes a private copy first; parents and
// existing children keep the old one. Keep the reference only briefly, since a later call replaces
// the copy it points into.
Style& Ui::style_mut() {
  auto own = std::make_shared<Style>(*style_);
  Style& ref = *own;
  style_ = std::move(own);
  return ref;
}

// Once the cursor has passed the far edge the rectangle is inverted, so negative sizes are raised
// to zero.
Vec2 Ui::available_size() const { return available_rect_before_wrap().size().max(Vec2{}); }

Rect Ui::available_rect_before_wrap() const {
  switch (layout_.main_dir) {
    case Direction::TopDown: return Rect(pos2(max_rect_.min.x, cursor_.y), max_rect_.max);
    case Direction::BottomUp: return Rect(max_rect_.min, pos2(max_rect_.max.x, cursor_.y));
    case Direction::LeftToRight: return Rect(cursor_, max_rect_.max);
    case Direction::RightToLeft: return Rect(pos2(max_rect_.min.x, cursor_.y), pos2(cursor_.x, max_rect_.max.y));
  }
  return max_rect_;
}

float Ui::room_across() const {
  // A wrapping row can move an item to a fresh line, so the whole width counts, not just what is
  // left after the cursor.
  if (layout_.is_horizontal() && layout_.main_wrap) return std::max(max_rect_.width(), 0.0f) + slack_;
  return available_width() + slack_;
}

Ui::Place Ui::place(Vec2 size) const {
  Vec2 s = size.max(Vec2{});
  Place p;
  p.row = cursor_;
  switch (layout_.main_dir) {
    case Direction::TopDown:
    case Direction::BottomUp: {
      float y0 = layout_.main_dir == Direction::TopDown ? cursor_.y : cursor_.y - s.y;
      float x0 = max_rect_.min.x, w = s.x;
      if (layout_.cross_justify) {
        // Justifying only widens: an item wider than the Ui keeps its own width and sticks out.
        w = std::max(s.x, max_rect_.width());
      } else if (layout_.cross_align == Align::Center) {
        x0 = max_rect_.center().x - s.x * 0.5f;
      } else if (layout_.cross_align == Align::Max) {
        x0 = max_rect_.max.x - s.x;
      }
      p.widget = Rect::from_min_size(pos2(x0, y0), vec2(w, s.y));
      return p;
    }
    case Direction::LeftToRight:
    case Direction::RightToLeft: {
      bool ltr = layout_.main_dir == Direction::LeftToRight;
      Pos2 c = cursor_;
      if (layout_.main_wrap) {
        // Half a point of tolerance keeps rounding from wrapping an item that fits. With the right
        // edge at 200 and the cursor at 150, a width of 50.4 stays and 51 wraps.
        bool overflow = ltr ? c.x + s.x > max_rect_.max.x + 0.5f : c.x - s.x < max_rect_.min.x - 0.5f;
        // An item wider than the whole row would overflow on the next row too, so it wraps only if
        // something already stands before it; otherwise an empty row would be left behind.
        bool row_started = ltr ? c.x > max_rect_.min.x + 0.5f : c.x < max_rect_.max.x - 0.5f;
        if (overflow && row_started) {
          c.x = ltr ? max_rect_.min.x : max_rect_.max.x;
          c.y = row_bottom_ + style_->spacing.item_spacing.y;
          p.new_row = true;
        }
      }
      p.row = c;
      // Alignment uses the minimum row height and this item's own height. In a row of at least 20,
      // an item 12 high is centred 4 down; one 30 high starts at the top, and items placed earlier
      // are not moved to match it.
      float row_h = std::max(row_min_height_, s.y);
      float x0 = ltr ? c.x : c.x - s.x;
      float y0 = c.y, h = s.y;
      if (layout_.cross_justify) {
        h = row_h;
      } else if (layout_.cross_align == Align::Center) {
        y0 = c.y + (row_h - s.y) * 0.5f;
      } else if (layout_.cross_align == Align::Max) {
        y0 = c.y + row_h - s.y;
      }
      p.widget = Rect::from_min_size(pos2(x0, y0), vec2(s.x, h));
      return p;
    }
  }
  p.widget = Rect::from_min_size(cursor_, s);
  return p;
}

void Ui::advance_place(const Place& p) {
  if (p.new_row) {
    // For rows, advance changes only the cursor's x, so the new row's y has to be set before it
    // runs; row_bottom_ restarts from the same line.
    cursor_.y = p.row.y;
    row_bottom_ = p.row.y;
  }
  advance(p.widget);
}

// The item spacing goes into the cursor but not into min_rect_, so the gap after the last widget
// does not count as used space.
void Ui::advance(const Rect& w) {
  const Vec2 sp = style_->spacing.item_spacing;
  switch (layout_.main_dir) {
    case Direction::TopDown: cursor_.y = w.max.y + sp.y; break;
    case Direction::BottomUp: cursor_.y = w.min.y - sp.y; break;
    case Direction::LeftToRight:
    case Direction::RightToLeft:
      cursor_.x = layout_.main_dir == Direction::LeftToRight ? w.max.x + sp.x : w.min.x - sp.x;
      row_bottom_ = std::max({row_bottom_, w.max.y, cursor_.y + row_min_height_});
      break;
  }
  min_rect_ = min_rect_.union_with(w);
}

void Ui::add_space(float amount) {
  switch (layout_.main_dir) {
    case Direction::TopDown: cursor_.y += amount; break;
    case Direction::BottomUp: cursor_.y -= amount; break;
    case Direction::LeftToRight: cursor_.x += amount; break;
    case Direction::RightToLeft: cursor_.x -= amount; break;
  }
  // The cursor already includes the spacing after the previous widget, so that gap now counts as
  // used as well. A negative amount moves the cursor back but never shrinks the used area.
  min_rect_.extend_with(cursor_);
}

Rect Ui::allocate_space(Vec2 size) {
  Place p = place(size);
  advance_place(p);
  return p.widget;
}

std::pair<Rect, Response> Ui::allocate_exact_size(Vec2 size, Sense sense) {
  Rect r = allocate_space(size);
  return {r, interact(r, take_auto_id(), sense)};
}

Response Ui::allocate_response(Vec2 size, Sense sense) { return allocate_exact_size(size, sense).second; }

Response Ui::allocate_rect(Rect rect, Sense sense) {
  // The caller's rectangle is taken as it is, without wrapping or alignment, and the cursor
  // continues from its edge even if that lies behind the current position.
  advance_cursor_after_rect(rect);
  return interact(rect, take_auto_id(), sense);
}

void Ui::advance_cursor_after_rect(Rect rect) { advance(rect); }
// The cursor stays put here, so the next widget may overlap the rectangle.
void Ui::expand_to_include_rect(Rect rect) { min_rect_ = min_rect_.union_with(rect); }

bool Ui::is_enabled() const { return enabled_ && !ctx_.beneath_modal(layer_); }

bool Ui::rect_contains_pointer(const Rect& rect) const { return ctx_.pointer_over(clip_rect_, layer_, rect); }

Response Ui::interact(const Rect& rect, Id id, Sense sense) {
  return ctx_.interact(clip_rect_, layer_, id, rect, sense, enabled_);
}

// The parent's cursor does not move, so the caller must account for the space itself. The id comes
// from a running count: creating another child earlier shifts the ids of those after it.
Ui Ui::child_ui(Rect max_rect, Layout layout) {
  Ui child(ctx_, layer_, id_.with("child").with(child_count_++), max_rect, clip_rect_, layout);
  child.style_ = style_;
  child.enabled_ = enabled_;
  child.visible_ = visible_;
  // Slack is passed on only to a child that reaches this Ui's right edge, within half a point.
  if (max_rect.max.x >= max_rect_.max.x - 0.5f) child.slack_ = slack_;
  return child;
}

Response Ui::child_with(Layout layout, Rect max_rect, float min_row_height, const std::function<void(Ui&)>& fn, Id id) {
  Ui child(ctx_, layer_, id, max_rect, clip_rect_, layout);
  child.style_ = style_;
  child.enabled_ = enabled_;
  child.visible_ = visible_;
  if (max_rect.max.x >= max_rect_.max.x - 0.5f) child.slack_ = slack_;
  // A positive height replaces the one the constructor took from the context's style.
  if (min_row_height > 0) child.row_min_height_ = min_row_height;
  fn(child);
  Rect used = child.min_rect_;
  if (layout.is_horizontal()) {
    // A row claims its full minimum height even when its contents are shorter: a 12 high widget
    // centred in a 20 high row starting at 100 covers 104 to 116, but the row uses 100 to 120.
    used.max.y = std::max(used.max.y, used.min.y + child.row_min_height_);
    used.max.y = std::max(used.max.y, child.row_bottom_);
  }
  advance(used);
  return ctx_.interact(clip_rect_, layer_, id, used, Sense::hover(), enabled_);
}

Response Ui::scope(const std::function<void(Ui&)>& fn) {
  return child_with(layout_, available_rect_before_wrap(), 0, fn, id_.with("scope").with(child_count_++));
}

Response Ui::horizontal(const std::function<void(Ui&)>& fn) {
  return child_with(Layout::left_to_right(Align::Center), available_rect_before_wrap(), spacing().interact_size.y, fn,
                    id_.with("h").with(child_count_++));
}

Response Ui::horizontal_wrapped(const std::function<void(Ui&)>& fn) {
  return child_with(Layout::left_to_right(Align::Center).with_main_wrap(true), available_rect_before_wrap(),
                    spacing().interact_size.y, fn, id_.with("hw").with(child_count_++));
}

Response Ui::vertical(const std::function<void(Ui&)>& fn) {
  return child_with(Layout::top_down(Align::Min), available_rect_before_wrap(), 0, fn, id_.with("v").with(child_count_++));
}

Response Ui::with_layout(Layout layout, const std::function<void(Ui&)>& fn) {
  return child_with(layout, available_rect_before_wrap(), layout.is_horizontal() ? spacing().interact_size.y : 0, fn,
                    id_.with("l").with(child_count_++));
}

// The id depends on the salt alone, not on the running count, so it survives reordering; the same
// salt used twice under one parent gives the same id.
Response Ui::push_id(std::string_view salt, const std::function<void(Ui&)>& fn) {
  return child_with(layout_, available_rect_before_wrap(), 0, fn, id_.with(salt));
}

Response Ui::push_id(std::uint64_t salt, const std::function<void(Ui&)>& fn) {
  return child_with(layout_, available_rect_before_wrap(), 0, fn, id_.with(salt));
}

Response Ui::add_enabled_ui(bool enabled, const std::function<void(Ui&)>& fn) {
  return scope([&](Ui& ui) {
    // Set before fn runs, and on the scope's child, so this Ui's own flag is left alone.
    ui.set_enabled(enabled);
    fn(ui);
  });
}

Response Ui::indent(std::string_view salt, const std::function<void(Ui&)>& fn) {
  Rect r = available_rect_before_wrap();
  r.min.x += spacing().indent;
  return child_with(Layout::top_down(), r, 0, fn, id_.with(salt));
}

Response Ui::allocate_ui_at_rect(Rect rect, const std::function<void(Ui&)>& fn) {
  return child_with(layout_, rect, 0, fn, id_.with("at").with(child_count_++));
}

// Unlike the overload without a salt, this leaves child_count_ alone, so the id holds when the
// number of siblings changes.
Response Ui::allocate_ui_at_rect(Rect rect, std::string_view salt, const std::function<void(Ui&)>& fn) {
  return child_with(layout_, rect, 0, fn, id_.with("at").with(salt));
}

Response Ui::label(std::string_view text) { return widgets::label(*this, text); }
Response Ui::heading(std::string_view text) { return widgets::heading(*this, text); }
// The plain buttons' options, made once (not with every button).
Response Ui::button(std::string_view text) {
  static const widgets::ButtonOptions plain;
  return widgets::button(*this, text, plain);
}
Response Ui::small_button(std::string_view text) {
  // The lambda fills in the options so that the shared static can stay const.
  static const widgets::ButtonOptions small = [] {
    widgets::ButtonOptions o;
    o.small = true;
    return o;
  }();
  return widgets::button(*this, text, small);
}
Response Ui::checkbox(bool& checked, std::string text) { return widgets::checkbox(*this, checked, std::move(text)); }
Response Ui::radio(bool selected, std::string text) { return widgets::radio(*this, selected, std::move(text)); }
Response Ui::selectable_label(bool selected, std::string text) {
  return widgets::selectable_label(*this, selected, std::move(text));
}
Response Ui::separator() { return widgets::separator(*this); }
Response Ui::spinner() { return widgets::spinner(*this); }
Response Ui::link(std::string text) { return widgets::link(*this, std::move(text)); }
Response Ui::hyperlink_to(std::string text, std::string url) {
  return widgets::hyperlink(*this, std::move(text), std::move(url));
}

}  // namespace gui
