#include "gui/containers.hpp"

#include <algorithm>
#include <cmath>

#include "gui/internal/popups.hpp"
#include "gui/text_edit.hpp"
#include "gui/widgets.hpp"

namespace gui {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

struct PopupState {
  Id open;
  Pos2 anchor;
  bool just_opened = false;
  std::uint64_t opened_in = 0;    // the pass it was opened in
  std::vector<Rect> also_inside;  // submenus of the open popup, this frame
  // The open popup takes the keys: whether it was shown in this pass and
  // the last, and this pass's keys, held for it (internal::hold_menu_keys).
  // `menu`: it is a right-click menu.
  bool menu = false;
  bool shown = false, shown_before = false;  // in this frame, in the last
  std::vector<Event> held;
  std::vector<LayerId> layers, layers_before;  // the menu's and its submenus'
  Id chosen_by_key;  // the row Enter or Space chose in this frame
  std::vector<PopupOpener> openers;  // noted in this pass
  // The pass in which a menu of the menu bar (which keeps its own state
  // and reads the keys itself) was last open.
  std::uint64_t bar_menu_in = ~std::uint64_t{0};
};

// The submenu open inside a menu area, by the area's id.
struct MenuState {
  Id open_sub;
  Rect sub_rect;
};

const Id kPopupKey("popup-state");

PopupState& popup_state(Context& ctx) { return ctx.memory().data.get_or_default<PopupState>(kPopupKey); }

// A key, typed text or a clipboard event: what an open menu takes.
bool menu_key_event(const Event& e) {
  return e.get<Event::Key>() || e.get<Event::Text>() || e.get<Event::Copy>() || e.get<Event::Cut>() ||
         e.get<Event::Paste>() || e.get<Event::Ime>();
}

// Moves `r` inside `bounds` where it fits.
Rect keep_inside(Rect r, Rect bounds) {
  Vec2 d;
  if (r.max.x > bounds.max.x) d.x = bounds.max.x - r.max.x;
  if (r.min.x + d.x < bounds.min.x) d.x = bounds.min.x - r.min.x;
  if (r.max.y > bounds.max.y) d.y = bounds.max.y - r.max.y;
  if (r.min.y + d.y < bounds.min.y) d.y = bounds.min.y - r.min.y;
  return r.translate(d);
}

// Closing rules after a popup's area was shown this frame.
void close_by_clicks(Context& ctx, Id id, Rect area, std::optional<Rect> anchor, PopupClose close) {
  PopupState& st = popup_state(ctx);
  if (st.open != id) return;
  if (st.just_opened) {
    st.just_opened = false;
    return;
  }
  if (ctx.input().key_pressed(Key::Escape)) {
    st.open = Id();
    return;
  }
  if (close == PopupClose::Never) return;
  for (const auto& ev : ctx.input().pointer.events) {
    bool in_area = area.contains(ev.pos);
    for (const Rect& r : st.also_inside) in_area = in_area || r.contains(ev.pos);
    if (ev.kind == PointerEvent::Kind::Pressed) {
      bool inside = in_area || (anchor && anchor->contains(ev.pos));
      if (!inside) st.open = Id();
    } else if (ev.kind == PointerEvent::Kind::Released && ev.click > 0 && close == PopupClose::OnClick) {
      if (in_area) st.open = Id();
    }
  }
}

Id fit_key(Id area) { return area.with("fit-content"); }

const Id kMenuBodyKey("menu-body");
Id menu_depth_key(Id area) { return area.with("menu-depth"); }
Id is_menu_key(Id area) { return area.with("is-menu"); }

// menu_rows: the rows of a menu of `depth` in the program's body for
// menus (MenuBody), or as they are.
void menu_rows(Ui& area, int depth, std::optional<Rect> from, const std::function<void(Ui&)>& fn) {
  Memory& mem = area.ctx().memory();
  mem.data.insert<int>(menu_depth_key(area.layer_id().id), depth);
  const MenuBody body = mem.data.get<MenuBody>(kMenuBodyKey).value_or(nullptr);
  if (body) body(area, area.layer_id().id, depth, from, fn);
  else fn(area);
}

// popup_at: where the popup `id` is shown, opened from `from`: placed by
// the size it had last (where it has none yet, it is laid out unseen at
// the place it opens from).
Pos2 popup_at(Context& ctx, Id id, Rect bounds, Rect from, bool beside) {
  const auto st = ctx.memory().data.get<AreaState>(id);
  if (!st || !st->sized) return beside ? from.right_top() : pos2(from.min.x, from.max.y);
  return popup_place(bounds, from, st->size, beside);
}

// popup_area: the area of the popup `id` opened from `from`, placed as
// every popup is (popup_place inside popup_bounds).
Area popup_area(Context& ctx, Id id, Rect from, bool beside) {
  const Rect bounds = popup_bounds(ctx);
  return Area(id).order(Order::Foreground).fit_content(true).constrain_to(bounds).fixed_pos(
      popup_at(ctx, id, bounds, from, beside));
}

// give_back_menu_keys: the keys held for the open popup go back into the
// input for its rows (Enter and Space choose the focused
// one, Right and Left open and leave a submenu); Up, Down, Home and End
// move the focus through the rows of the level it is in.
void give_back_menu_keys(Context& ctx, LayerId root) {
  PopupState& st = popup_state(ctx);
  std::vector<Event> held = std::move(st.held);
  st.held.clear();
  const std::vector<LayerId> layers = st.layers_before;
  const auto in_menu_layer = [&](Id widget) {
    const auto at = widget.is_null() ? std::nullopt : ctx.layer_of(widget);
    return at && std::find(layers.begin(), layers.end(), *at) != layers.end();
  };
  st.chosen_by_key = Id();
  // The pointer moving over the menu takes over from the keys.
  if (const auto p = ctx.pointer_hover_pos(); p && ctx.input().pointer.delta != Vec2{}) {
    const auto under = ctx.layer_id_at(*p);
    if (under && std::find(layers.begin(), layers.end(), *under) != layers.end() && in_menu_layer(ctx.memory().focused()))
      ctx.memory().surrender_focus(ctx.memory().focused());
  }
  auto& events = ctx.input_mut().events;
  // A field of the popup typed in takes every key as it comes (the popup
  // moves through its own list, as a picker's search does).
  const Id focused_now = ctx.memory().focused();
  const bool typing = in_menu_layer(focused_now) && TextEditState::load(ctx, focused_now).has_value();
  if (typing) {
    for (Event& e : held) events.push_back(std::move(e));
    return;
  }
  for (Event& e : held) {
    const auto* k = e.get<Event::Key>();
    if (k && k->pressed && !k->repeat && k->modifiers.is_none() && (k->key == Key::Enter || k->key == Key::Space) &&
        in_menu_layer(ctx.memory().focused()))
      popup_state(ctx).chosen_by_key = ctx.memory().focused();
    const bool moves = k && k->pressed && k->modifiers.is_none() &&
                       (k->key == Key::ArrowUp || k->key == Key::ArrowDown || k->key == Key::Home || k->key == Key::End);
    if (!moves) {
      events.push_back(std::move(e));
      continue;
    }
    const Id focused = ctx.memory().focused();
    const LayerId level = in_menu_layer(focused) ? *ctx.layer_of(focused) : root;
    const std::vector<Id> rows = ctx.clickable_in(level);
    if (rows.empty()) continue;
    const auto here = std::find(rows.begin(), rows.end(), focused);
    const std::size_t n = rows.size();
    std::size_t next = 0;
    if (k->key == Key::End || (here == rows.end() && k->key == Key::ArrowUp)) {
      next = n - 1;
    } else if (here != rows.end() && k->key == Key::ArrowDown) {
      next = (static_cast<std::size_t>(here - rows.begin()) + 1) % n;
    } else if (here != rows.end() && k->key == Key::ArrowUp) {
      next = (static_cast<std::size_t>(here - rows.begin()) + n - 1) % n;
    }
    ctx.set_focus(rows[next]);
    if (const auto r = ctx.widget_rect(rows[next])) ctx.scroll_to_rect(*r);
  }
}


// take_popup_keys: the open popup of `layer` is shown in this pass and
// gets the keys held for it back (give_back_menu_keys).
void take_popup_keys(Context& ctx, LayerId layer) {
  PopupState& st = popup_state(ctx);
  st.shown = true;
  if (std::find(st.layers.begin(), st.layers.end(), layer) == st.layers.end()) st.layers.push_back(layer);
  give_back_menu_keys(ctx, layer);
}

// end_popup_keys: after the popup `id` was drawn: a row chosen with the
// keys closes it as a click does (`closes`; a submenu's row opens its
// submenu instead), and what its rows did not take is the popup's all
// the same: nothing drawn after it sees a key.
void end_popup_keys(Context& ctx, Id id, bool closes) {
  if (closes && !popup_state(ctx).chosen_by_key.is_null() && is_popup_open(ctx, id)) close_popup(ctx);
  std::erase_if(ctx.input_mut().events, menu_key_event);
}

// remeasure: a popup opened in this pass is measured afresh (its content
// may be another's than when it was open last).
void remeasure(Context& ctx, Id id) {
  const PopupState& st = popup_state(ctx);
  if (st.open != id || !st.just_opened) return;
  if (AreaState* a = ctx.memory().data.get_ptr<AreaState>(id)) a->sized = false;
}

}  // namespace

bool fits_content(Ui& ui) { return ui.ctx().memory().data.get<bool>(fit_key(ui.layer_id().id)).value_or(false); }

Rect popup_bounds(const Context& ctx) {
  const Rect screen = ctx.screen_rect();
  return Rect(pos2(screen.min.x, screen.min.y + kPopupGap), pos2(screen.max.x, std::max(screen.min.y + kPopupGap, screen.max.y - kPopupGap)));
}

Pos2 popup_place(Rect bounds, Rect from, Vec2 size, bool beside) {
  // One axis: at `start` where the popup fits there, else at `flipped`
  // where it fits there, else as far back inside as it goes.
  const auto axis = [](float start, float flipped, float extent, float lo, float hi) {
    if (start + extent <= hi) return std::max(start, lo);
    if (flipped >= lo) return flipped;
    return std::max(lo, hi - extent);
  };
  const float x = beside ? axis(from.max.x, from.min.x - size.x, size.x, bounds.min.x, bounds.max.x)
                         : axis(from.min.x, from.max.x - size.x, size.x, bounds.min.x, bounds.max.x);
  const float y = beside ? axis(from.min.y, from.max.y - size.y, size.y, bounds.min.y, bounds.max.y)
                         : axis(from.max.y, from.min.y - size.y, size.y, bounds.min.y, bounds.max.y);
  return pos2(x, y);
}

void set_menu_body(Context& ctx, MenuBody body) { ctx.memory().data.insert<MenuBody>(kMenuBodyKey, body); }

namespace internal {

void hold_menu_keys(Context& ctx) {
  PopupState& st = popup_state(ctx);
  st.held.clear();
  st.openers.clear();
  st.shown_before = st.shown;
  st.shown = false;
  st.layers_before = std::move(st.layers);
  st.layers.clear();
  if (st.open.is_null()) return;
  // Its widget was not drawn in the last pass: the popup is gone with it
  // (one opened in that pass after its widget was drawn is shown in this).
  if (!st.shown_before && st.opened_in + 1 < ctx.frame_nr()) {
    st.open = Id();
    st.menu = false;
    return;
  }
  auto& events = ctx.input_mut().events;
  for (Event& e : events)
    if (menu_key_event(e)) st.held.push_back(e);
  std::erase_if(events, menu_key_event);
}

}  // namespace internal

Response Area::show(Context& ctx, const std::function<void(Ui&)>& fn) {
  Memory& mem = ctx.memory();
  AreaState st = mem.data.get<AreaState>(id_).value_or(AreaState{default_.value_or(fixed_.value_or(pos2(0, 0))), {}, false});
  if (fixed_) st.pos = *fixed_;
  LayerId layer{order_, id_};
  Rect bounds = constrain_.value_or(ctx.screen_rect());
  bool first = !st.sized;
  // An area placed by its size is laid out unseen each time it appears
  // (its layer was not in the frame before) until its place is final.
  const bool place_first = place_first_ || fit_content_;
  if (first || !mem.areas.visible.contains(layer)) {
    st.placed = false;
    st.unseen_passes = 0;
  }
  const bool unseen = first || (place_first && !st.placed);
  Rect rect = pivot_.anchor_size(st.pos, st.size);
  if (movable_ && !first) {
    Response drag = ctx.interact(bounds, layer, id_.with("move"), rect, Sense::drag(), true);
    if (drag.dragged) {
      Vec2 d = drag.drag_delta();
      st.pos += d;
      rect = rect.translate(d);
    }
    if (drag.drag_started || drag.is_pointer_button_down_on) ctx.move_to_top(layer);
  }
  if (!first) {
    Rect inside = keep_inside(rect, bounds);
    st.pos += inside.min - rect.min;
    rect = inside;
  }
  if (fit_content_) mem.data.insert<bool>(fit_key(id_), true);
  // Content that fits its area is laid out in the width it measured.
  const float right = fit_content_ && !first ? rect.min.x + std::max(st.size.x, 1.0f) : std::max(bounds.max.x, rect.min.x + 1);
  // Content that fits its area may be as tall as its bounds wherever it
  // is now: a popup moved up where it runs past them next.
  const float bottom = fit_content_ ? std::max(bounds.max.y, rect.min.y + bounds.height()) : std::max(bounds.max.y, rect.min.y + 1);
  Ui ui(ctx, layer, id_, Rect(rect.min, pos2(right, bottom)), bounds);
  // Its content may be as wide as its bounds: an area wider than the room
  // right of its place is moved left to keep inside them.
  ui.set_slack(rect.min.x - bounds.min.x - (right - std::max(bounds.max.x, rect.min.x + 1)));
  if (unseen) {
    ui.set_invisible();
    ctx.request_discard();
  }
  {
    const Context::UnseenScope measuring(ctx, unseen);
    fn(ui);
  }
  const Vec2 before = st.size;
  // A size measured again within a float's last bits of the one the area
  // was placed by is kept: the measure is the content's corners less the
  // area's corner, which rounds by where the area is, and an area placed
  // by its size (centred) would take turns between two places a bit apart,
  // a new picture every frame.
  const Vec2 measured = ui.min_rect().size();
  constexpr float kSameSize = 1e-3f;
  if (first || std::abs(measured.x - before.x) > kSameSize || std::abs(measured.y - before.y) > kSameSize) st.size = measured;
  st.sized = true;
  const bool resized = (st.size - before).length_sq() > 0.25f;
  // Unseen, it is placed for good once it measures the size it was placed
  // by (the first pass, laid out where it opens from, places nothing).
  if (unseen && place_first && ((!first && !resized) || ++st.unseen_passes >= kMostUnseenPasses)) st.placed = true;
  // A popup that came out another size than it was placed by (its content
  // grew past what it measured) is placed again by its new size.
  if (fit_content_ && !first && resized) ctx.request_repaint();
  rect = Rect::from_min_size(rect.min, st.size);
  if (interactable_) ctx.set_layer_rect(layer, rect);
  mem.data.insert(id_, st);
  Response r;
  if (interactable_) {
    r = ctx.interact(bounds, layer, id_.with("area"), rect, Sense::hover(), true);
  } else {
    r.ctx = &ctx;
    r.layer = layer;
    r.id = id_;
    r.rect = rect;
  }
  return r;
}

Frame Frame::popup(const Style& style) {
  Frame f;
  f.inner_margin = style.spacing.menu_margin;
  f.fill = style.visuals.window_fill;
  f.stroke = style.visuals.window_stroke;
  f.radius = style.visuals.menu_corner_radius;
  f.shadow = style.visuals.popup_shadow;
  return f;
}

Frame Frame::window(const Style& style) {
  Frame f;
  f.inner_margin = style.spacing.window_margin;
  f.fill = style.visuals.window_fill;
  f.stroke = style.visuals.window_stroke;
  f.radius = style.visuals.window_corner_radius;
  f.shadow = style.visuals.window_shadow;
  return f;
}

Response Frame::show(Ui& ui, const std::function<void(Ui&)>& fn) const {
  Painter p = ui.painter();
  std::size_t shadow_at = p.add_placeholder();
  std::size_t bg_at = p.add_placeholder();
  Rect avail = ui.available_rect_before_wrap();
  Rect inner_max(avail.min + vec2(inner_margin.left, inner_margin.top),
                 pos2(std::max(avail.min.x + inner_margin.left, avail.max.x - inner_margin.right),
                      std::max(avail.min.y + inner_margin.top, avail.max.y - inner_margin.bottom)));
  Ui inner = ui.child_ui(inner_max, ui.layout());
  inner.set_slack(ui.slack());
  fn(inner);
  Rect content = inner.min_rect();
  Rect outer(content.min - vec2(inner_margin.left, inner_margin.top), content.max + vec2(inner_margin.right, inner_margin.bottom));
  if (ui.is_visible()) {
    if (!shadow.is_none()) p.set(shadow_at, Shape::shadow(outer, radius, shadow));
    RectShape bg;
    bg.rect = outer;
    bg.radius = radius;
    bg.fill = fill;
    bg.stroke = stroke;
    p.set(bg_at, bg);
  }
  return ui.allocate_rect(outer, Sense::hover());
}

bool is_popup_open(Context& ctx, Id id) { return popup_state(ctx).open == id && !id.is_null(); }

bool any_popup_open(Context& ctx) {
  const PopupState& st = popup_state(ctx);
  return !st.open.is_null() || st.bar_menu_in == ctx.cumulative_pass_nr();
}

void note_bar_menu_open(Context& ctx) { popup_state(ctx).bar_menu_in = ctx.cumulative_pass_nr(); }

void raise_popup(Context& ctx) {
  const Id open = popup_state(ctx).open;
  if (!open.is_null()) ctx.move_to_top(LayerId{Order::Foreground, open});
}

void open_popup(Context& ctx, Id id) {
  PopupState& st = popup_state(ctx);
  st.open = id;
  st.just_opened = true;
  st.opened_in = ctx.frame_nr();
  st.menu = false;
  if (auto p = ctx.pointer_interact_pos()) st.anchor = *p;
}

void close_popup(Context& ctx) { popup_state(ctx).open = Id(); }

void toggle_popup(Context& ctx, Id id) {
  if (is_popup_open(ctx, id)) close_popup(ctx);
  else open_popup(ctx, id);
}

void note_popup_opener(const Response& at, Id popup, bool secondary) {
  // A widget that takes no click (beneath a modal dialog, or switched
  // off) opens nothing; nor does one no part of which shows in the window
  // (scrolled out of its panel, or past the window's edge).
  if (at.ctx == nullptr || !at.enabled) return;
  if (!at.interact_rect.intersect(at.ctx->screen_rect()).is_positive()) return;
  popup_state(*at.ctx).openers.push_back(PopupOpener{popup, at.rect, secondary, at.layer});
}

std::vector<PopupOpener> popup_openers(Context& ctx) {
  std::vector<PopupOpener> out = popup_state(ctx).openers;
  // A modal window that came up after an opener was drawn holds it too.
  std::erase_if(out, [&](const PopupOpener& o) { return ctx.beneath_modal(o.layer); });
  return out;
}

namespace {

// shut_beneath_modal: the popup `id`, drawn from `from`, opens nothing while
// `from` lies beneath a modal window; one open is closed. True when so.
bool shut_beneath_modal(Context& ctx, LayerId from, Id id) {
  if (!ctx.beneath_modal(from)) return false;
  if (is_popup_open(ctx, id)) close_popup(ctx);
  return true;
}

}  // namespace

bool toggle_on_click(const Response& button, Id id) {
  if (button.ctx == nullptr) return false;
  note_popup_opener(button, id, false);
  if (!button.is_clicked()) return false;
  toggle_popup(*button.ctx, id);
  return true;
}

std::optional<Response> popup_below(Ui& ui, Id id, const Response& anchor, PopupClose close,
                                    const std::function<void(Ui&)>& fn) {
  Context& ctx = ui.ctx();
  if (!is_popup_open(ctx, id) || shut_beneath_modal(ctx, ui.layer_id(), id)) return std::nullopt;
  const LayerId layer{Order::Foreground, id};
  take_popup_keys(ctx, layer);
  Frame frame = Frame::popup(ui.style());
  remeasure(ctx, id);
  Response r = popup_area(ctx, id, anchor.rect, false).show(ctx, [&](Ui& area) {
    area.style_mut().wrap = false;
    frame.show(area, fn);
  });
  close_by_clicks(ctx, id, r.rect, anchor.rect, close);
  end_popup_keys(ctx, id, close != PopupClose::Never);
  return r;
}

void as_wide_as_anchor(Ui& popup, const Response& anchor) {
  const float width = anchor.rect.width() - popup.style().spacing.menu_margin.sum().x;
  if (width > 0) popup.expand_to_include_rect(Rect::from_min_size(popup.max_rect().min, vec2(width, 0)));
}

void popup_rows(Ui& popup, const std::function<void(Ui&)>& fn) {
  const bool measuring = !popup.is_visible() && fits_content(popup);
  popup.with_layout(Layout::top_down().with_cross_justify(!measuring), fn);
}

std::optional<Response> context_menu(const Response& target, const std::function<void(Ui&)>& fn) {
  if (target.ctx == nullptr) return std::nullopt;
  Context& ctx = *target.ctx;
  Id id = target.id.with("context menu");
  note_popup_opener(target, id, true);
  // Most widgets with a menu are drawn while no popup is open: nothing to
  // set up for them.
  if (!target.secondary_clicked() && popup_state(ctx).open.is_null()) return std::nullopt;
  if (shut_beneath_modal(ctx, target.layer, id)) return std::nullopt;
  if (target.secondary_clicked()) open_popup(ctx, id);
  if (!is_popup_open(ctx, id)) return std::nullopt;
  popup_state(ctx).menu = true;
  popup_state(ctx).also_inside.clear();
  Frame frame = Frame::popup(ctx.style());
  remeasure(ctx, id);
  const Pos2 pointer = popup_state(ctx).anchor;
  Area area_of_menu = popup_area(ctx, id, Rect(pointer, pointer), false);
  take_popup_keys(ctx, LayerId{Order::Foreground, id});
  Response r = area_of_menu.show(ctx, [&](Ui& area) {
    area.style_mut().wrap = false;
    // Menu buttons inside open as submenus.
    ctx.memory().data.insert<bool>(is_menu_key(area.layer_id().id), true);
    frame.show(area, [&](Ui& inner) { menu_rows(inner, 1, std::nullopt, fn); });
  });
  close_by_clicks(ctx, id, r.rect, std::nullopt, PopupClose::OnClick);
  end_popup_keys(ctx, id, true);
  return r;
}

void popups_as_last_drawn(Context& ctx) {
  PopupState& st = popup_state(ctx);
  if (st.open.is_null() || st.shown) return;
  st.shown = st.shown_before;
  st.layers = st.layers_before;
}

void show_tooltip(Context& ctx, Id id, const std::function<void(Ui&)>& fn) {
  auto pos = ctx.pointer_hover_pos();
  if (!pos) return;
  Frame frame = Frame::popup(ctx.style());
  Area(id.with("tooltip"))
      .order(Order::Tooltip)
      .fixed_pos(*pos + vec2(16, 16))
      .interactable(false)
      .show(ctx, [&](Ui& area) {
        // A text wraps only where it is wider than the window.
        area.style_mut().wrap = true;
        frame.show(area, fn);
      });
}

namespace {

// TooltipShown: the widget whose tooltip was shown last, in which pass and
// at what time.
struct TooltipShown {
  Id id;
  std::uint64_t pass = 0;
  double time = -1e9;
};

// A tooltip that was up a moment ago makes the next one show at once, so
// the pointer can run along a row of buttons reading them.
constexpr double kTooltipGrace = 0.3;

// tooltip_due: whether the hovered widget's tooltip shows in this pass.
// It shows once the pointer has rested over the widget for the style's
// tooltip delay, and stays while the widget is hovered.
bool tooltip_due(const Response& r) {
  Context& ctx = *r.ctx;
  const InputState& in = ctx.input();
  const Interaction& ia = ctx.style().interaction;
  Id key("tooltip-shown");
  auto last = ctx.memory().data.get<TooltipShown>(key);
  std::uint64_t pass = ctx.frame_nr();
  bool due = false;
  if (last && last->pass == pass && last->id == r.id) {
    due = true;
  } else if (last && ((last->id == r.id && last->pass + 1 == pass) || in.time - last->time <= kTooltipGrace)) {
    due = true;
  } else {
    double since = ia.show_tooltips_only_when_still ? in.time - in.pointer.last_move_time : ia.tooltip_delay;
    due = since >= ia.tooltip_delay;
    if (!due) ctx.request_repaint_after(ia.tooltip_delay - since);
  }
  if (due) ctx.memory().data.insert(key, TooltipShown{r.id, pass, in.time});
  return due;
}

}  // namespace

// ShownTooltip: the text on_hover_text showed last, and in which frame.
struct ShownTooltip {
  std::uint64_t frame = 0;
  std::string text;
};
const Id kShownTooltip("tooltip-text");

void on_hover_text(const Response& r, const std::string& text) {
  if (!r.hovered || r.ctx == nullptr || r.ctx->dragged_id() != Id()) return;
  // Beneath a modal window (a dialog) a widget shows no tooltip beside it.
  if (r.ctx->beneath_modal(r.layer)) return;
  if (!tooltip_due(r)) return;
  r.ctx->memory().data.insert(kShownTooltip, ShownTooltip{r.ctx->frame_nr(), text});
  show_tooltip(*r.ctx, r.id, [&](Ui& ui) { ui.label(text); });
}

std::optional<std::string> shown_tooltip(Context& ctx) {
  const auto* shown = ctx.memory().data.get_ptr<ShownTooltip>(kShownTooltip);
  if (!shown || shown->frame != ctx.frame_nr()) return std::nullopt;
  return shown->text;
}

namespace {

bool in_menu(Ui& ui) { return ui.ctx().memory().data.get<bool>(is_menu_key(ui.layer_id().id)).value_or(false); }

int menu_depth(Ui& ui) { return ui.ctx().memory().data.get<int>(menu_depth_key(ui.layer_id().id)).value_or(1); }

void show_menu_body(Ui& area, int depth, std::optional<Rect> from, const std::function<void(Ui&)>& fn) {
  area.ctx().memory().data.insert<bool>(is_menu_key(area.layer_id().id), true);
  area.style_mut().wrap = false;
  // Items fill the menu's width, which is learnt from the first pass (laid
  // out unseen) and kept.
  Id width_key = area.layer_id().id.with("menu-width");
  auto width = area.ctx().memory().data.get<float>(width_key);
  Frame::popup(area.style()).show(area, [&](Ui& inner) {
    inner.style_mut().spacing.button_padding = vec2(8, 3);
    Layout layout = Layout::top_down(Align::Min).with_cross_justify(width.has_value());
    Rect max = inner.available_rect_before_wrap();
    if (width) max.max.x = max.min.x + *width;
    Ui items = inner.child_ui(max, layout);
    menu_rows(items, depth, from, fn);
    inner.advance_cursor_after_rect(items.min_rect());
    if (!width) area.ctx().memory().data.insert<float>(width_key, items.min_rect().width());
  });
}

}  // namespace

Response menu_button(Ui& ui, const std::string& title, const std::function<void(Ui&)>& fn) {
  Context& ctx = ui.ctx();
  if (!in_menu(ui)) {
    Id id = ui.make_persistent_id(title).with("menu");
    widgets::ButtonOptions o;
    o.frame = false;
    o.selected = is_popup_open(ctx, id);
    Response b = widgets::button(ui, title, o);
    (void)toggle_on_click(b, id);
    // Moving over another menu of the bar while one is open switches to it.
    if (b.hovered && !is_popup_open(ctx, id) && !popup_state(ctx).open.is_null() &&
        ctx.memory().data.get<bool>(popup_state(ctx).open.with("bar-menu")).value_or(false)) {
      open_popup(ctx, id);
      popup_state(ctx).just_opened = false;
    }
    ctx.memory().data.insert<bool>(id.with("bar-menu"), true);
    if (is_popup_open(ctx, id) && !shut_beneath_modal(ctx, ui.layer_id(), id)) {
      popup_state(ctx).also_inside.clear();
      take_popup_keys(ctx, LayerId{Order::Foreground, id});
      Response r = popup_area(ctx, id, b.rect, false).show(ctx, [&](Ui& area) { show_menu_body(area, 1, std::nullopt, fn); });
      close_by_clicks(ctx, id, r.rect, b.rect, PopupClose::OnClick);
      end_popup_keys(ctx, id, true);
    }
    return b;
  }
  // A submenu inside a menu.
  Id parent = ui.layer_id().id;
  Id id = parent.with(title).with("submenu");
  MenuState& ms = ctx.memory().data.get_or_default<MenuState>(parent);
  widgets::ButtonOptions o;
  o.frame = false;
  o.selected = ms.open_sub == id;
  o.arrow = widgets::ButtonOptions::Arrow::right;
  Response b = widgets::button(ui, title, o);
  auto pointer = ctx.pointer_hover_pos();
  // Right, Enter or Space on the row opens the submenu and goes into it.
  const InputState& keys = ctx.input();
  const bool keyed = b.has_focus && (keys.key_pressed(Key::ArrowRight) || keys.key_pressed(Key::Enter) ||
                                     keys.key_pressed(Key::Space));
  // The keys on another row of its menu: a pointer resting on the row
  // does not hold it open (one that moves onto it does).
  const Id focused = ctx.memory().focused();
  const bool keys_elsewhere = !focused.is_null() && focused != b.id && ctx.layer_of(focused) == ui.layer_id();
  const bool moved = keys.pointer.delta != Vec2{};
  if ((b.hovered && (moved || !keys_elsewhere)) || b.is_clicked() || keyed) {
    if (ms.open_sub != id) ms.sub_rect = Rect::nothing();
    ms.open_sub = id;
  } else if (ms.open_sub == id && keys_elsewhere) {
    ms.open_sub = Id();
  } else if (ms.open_sub == id && pointer) {
    // Keep it open while the pointer is in it, or heads for it across the
    // parent menu.
    bool in_sub = ms.sub_rect.contains(*pointer);
    bool heading = ctx.input().pointer.delta.x > 0 && pointer->x <= ms.sub_rect.min.x;
    bool in_parent = ctx.layer_id_at(*pointer) == ui.layer_id();
    if (!in_sub && !heading && in_parent && ctx.input().pointer.delta.length_sq() > 0) ms.open_sub = Id();
  }
  if (ms.open_sub == id) {
    // Beside its row, past the side of the menu it opens from.
    Rect from = b.rect;
    if (const auto menu = ctx.memory().data.get<AreaState>(parent); menu && menu->sized)
      from = Rect(pos2(menu->pos.x, b.rect.min.y), pos2(menu->pos.x + menu->size.x, b.rect.max.y));
    const int depth = menu_depth(ui) + 1;
    const bool left_here = [&] {
      const Id focused = ctx.memory().focused();
      const auto at = focused.is_null() ? std::nullopt : ctx.layer_of(focused);
      return at && *at == LayerId{Order::Foreground, id} && ctx.input().key_pressed(Key::ArrowLeft);
    }();
    Response r = popup_area(ctx, id, from, true).show(ctx, [&](Ui& area) { show_menu_body(area, depth, b.rect, fn); });
    ctx.move_to_top(r.layer);
    MenuState& after = ctx.memory().data.get_or_default<MenuState>(parent);
    after.sub_rect = r.rect;
    PopupState& st = popup_state(ctx);
    st.also_inside.push_back(r.rect);
    st.layers.push_back(r.layer);
    if (keyed) {
      st.chosen_by_key = Id();
      const std::vector<Id> rows = ctx.clickable_in(r.layer, true);
      if (!rows.empty()) ctx.set_focus(rows.front());
    } else if (left_here) {
      // Left in the submenu goes back to its row.
      after.open_sub = Id();
      ctx.set_focus(b.id);
    }
  }
  return b;
}

Response menu_bar(Ui& ui, const std::function<void(Ui&)>& fn) {
  return ui.horizontal([&](Ui& row) {
    row.style_mut().spacing.button_padding = vec2(7, 2);
    row.style_mut().spacing.item_spacing.x = 0;
    fn(row);
  });
}

bool combo_box(Ui& ui, Id id, std::size_t& selected, const std::vector<std::string>& choices, float width) {
  widgets::ButtonOptions o;
  o.min_size = vec2(width, 0);
  o.arrow = widgets::ButtonOptions::Arrow::down;
  std::string shown = selected < choices.size() ? choices[selected] : std::string();
  Response b = widgets::button(ui, shown, o);
  (void)toggle_on_click(b, id);
  bool changed = false;
  popup_below(ui, id, b, PopupClose::OnClick, [&](Ui& p) {
    as_wide_as_anchor(p, b);
    popup_rows(p, [&](Ui& list) {
      for (std::size_t i = 0; i < choices.size(); ++i) {
        if (list.selectable_label(i == selected, choices[i]).is_clicked() && i != selected) {
          selected = i;
          changed = true;
        }
      }
    });
  });
  b.widget_info(Role::ComboBox, shown);
  return changed;
}

Response modal(Context& ctx, Id id, const std::function<void(Ui&)>& fn) {
  // The backdrop dims the screen; the window, up as the modal one, holds
  // the input from every layer beneath it (Context::beneath_modal).
  LayerId backdrop{Order::Foreground, id.with("backdrop")};
  Rect screen = ctx.screen_rect();
  ctx.layer_painter(backdrop).rect_filled(screen, {}, Color32::from_black_alpha(120));
  ctx.memory().top_modal_layer = LayerId{Order::Foreground, id};
  AreaState st = ctx.memory().data.get<AreaState>(id).value_or(AreaState{});
  Pos2 at = screen.center() - st.size * 0.5f;
  Frame frame = Frame::window(ctx.style());
  Response r = Area(id).order(Order::Foreground).fixed_pos(at).show(ctx, [&](Ui& ui) { frame.show(ui, fn); });
  ctx.move_to_top(r.layer);
  return r;
}

Response collapsing_header(Ui& ui, const std::string& title, bool default_open, const std::function<void(Ui&)>& body) {
  Context& ctx = ui.ctx();
  Id id = ui.make_persistent_id(title).with("collapsing");
  bool open = ctx.memory().data.get<bool>(id).value_or(default_open);
  widgets::ButtonOptions o;
  o.frame = false;
  Response header = widgets::button(ui, std::string(open ? "▾ " : "▸ ") + title, o);
  if (header.is_clicked()) {
    open = !open;
    ctx.memory().data.insert<bool>(id, open);
  }
  if (open) ui.indent(title, body);
  return header;
}

namespace {

// What the panels of this frame have left of the screen.
struct PanelSpace {
  std::uint64_t frame = ~0ull;
  Rect left;
};

Rect& panel_space(Context& ctx) {
  PanelSpace& p = ctx.memory().data.get_or_default<PanelSpace>(Id("panel-space"));
  if (p.frame != ctx.frame_nr()) {
    p.frame = ctx.frame_nr();
    p.left = ctx.screen_rect();
  }
  return p.left;
}

Response panel_in(Context& ctx, Id id, Rect rect, const std::function<void(Ui&)>& fn, std::optional<Color32> fill,
                  Margin margin) {
  LayerId layer = LayerId::background();
  Painter(&ctx, layer, rect).rect_filled(rect, {}, fill.value_or(ctx.style().visuals.panel_fill));
  Rect inner(rect.min + vec2(margin.left, margin.top), rect.max - vec2(margin.right, margin.bottom));
  Ui ui(ctx, layer, id, inner, rect);
  fn(ui);
  return ctx.interact(rect, layer, id.with("panel"), rect, Sense::hover(), true);
}

}  // namespace

Response top_panel(Context& ctx, Id id, float height, const std::function<void(Ui&)>& fn, std::optional<Color32> fill) {
  Rect& space = panel_space(ctx);
  Rect r(space.min, pos2(space.max.x, std::min(space.max.y, space.min.y + height)));
  space.min.y = r.max.y;
  return panel_in(ctx, id, r, fn, fill, Margin::same(0));
}

Response bottom_panel(Context& ctx, Id id, float height, const std::function<void(Ui&)>& fn, std::optional<Color32> fill) {
  Rect& space = panel_space(ctx);
  Rect r(pos2(space.min.x, std::max(space.min.y, space.max.y - height)), space.max);
  space.max.y = r.min.y;
  return panel_in(ctx, id, r, fn, fill, Margin::same(0));
}

Response side_panel(Context& ctx, Id id, bool left, float width, const std::function<void(Ui&)>& fn,
                    std::optional<Color32> fill) {
  Rect& space = panel_space(ctx);
  Rect r = left ? Rect(space.min, pos2(std::min(space.max.x, space.min.x + width), space.max.y))
                : Rect(pos2(std::max(space.min.x, space.max.x - width), space.min.y), space.max);
  if (left) space.min.x = r.max.x;
  else space.max.x = r.min.x;
  return panel_in(ctx, id, r, fn, fill, Margin::same(0));
}

Response central_panel(Context& ctx, const std::function<void(Ui&)>& fn, std::optional<Color32> fill, Margin margin) {
  Rect r = panel_space(ctx);
  panel_space(ctx) = Rect(r.max, r.max);
  return panel_in(ctx, Id("central-panel"), r, fn, fill, margin);
}

std::optional<Response> window(Context& ctx, const std::string& title, bool* open, const std::function<void(Ui&)>& fn,
                               Pos2 default_pos) {
  if (open != nullptr && !*open) return std::nullopt;
  Id id("window");
  id = id.with(title);
  Frame frame = Frame::window(ctx.style());
  return Area(id).order(Order::Middle).movable(true).default_pos(default_pos).show(ctx, [&](Ui& area) {
    frame.show(area, [&](Ui& ui) {
      ui.horizontal([&](Ui& bar) {
        widgets::LabelOptions lo;
        lo.text_style = TextStyle::Heading;
        lo.wrap = false;
        widgets::label(bar, title, lo);
        if (open != nullptr) {
          widgets::ButtonOptions o;
          o.frame = false;
          o.small = true;
          if (widgets::button(bar, "×", o).is_clicked()) *open = false;
        }
      });
      // The rule under the title spans what the window holds (a separator
      // would stretch the window to the screen's edge).
      std::size_t rule = ui.painter().add_placeholder();
      float y = ui.cursor().y + 2;
      ui.add_space(5);
      fn(ui);
      if (ui.is_visible()) {
        ui.painter().set(rule, Shape::line_segment(pos2(ui.min_rect().min.x, y + 0.5f), pos2(ui.min_rect().max.x, y + 0.5f),
                                                   ui.visuals().widgets.noninteractive.bg_stroke));
      }
    });
  });
}

Vec2 resize_grips(Ui& ui, Id id, Rect rect, bool centred) {
  Context& ctx = ui.ctx();
  const float side = ui.style().interaction.resize_grab_radius_side;
  const float corner = ui.style().interaction.resize_grab_radius_corner;
  // Which edges a grip moves (-1 the left or top one, 1 the right or
  // bottom one) and its cursor; the sides first, so that the corners,
  // registered last, win where they overlap them.
  struct Grip {
    int x, y;
    CursorIcon icon;
  };
  static constexpr Grip kGrips[] = {
      {-1, 0, CursorIcon::ResizeWest},       {1, 0, CursorIcon::ResizeEast},
      {0, -1, CursorIcon::ResizeNorth},      {0, 1, CursorIcon::ResizeSouth},
      {-1, -1, CursorIcon::ResizeNorthWest}, {1, -1, CursorIcon::ResizeNorthEast},
      {-1, 1, CursorIcon::ResizeSouthWest},  {1, 1, CursorIcon::ResizeSouthEast},
  };
  const auto span = [](int edge, float lo, float hi, float reach, float inset) {
    if (edge < 0) return std::pair{lo - reach, lo + reach};
    if (edge > 0) return std::pair{hi - reach, hi + reach};
    return std::pair{lo + inset, hi - inset};
  };
  Vec2 change;
  for (std::size_t i = 0; i < std::size(kGrips); ++i) {
    const Grip& g = kGrips[i];
    const bool at_corner = g.x != 0 && g.y != 0;
    const float reach = at_corner ? corner : side;
    const auto [x0, x1] = span(g.x, rect.min.x, rect.max.x, reach, corner);
    const auto [y0, y1] = span(g.y, rect.min.y, rect.max.y, reach, corner);
    if (!(x1 > x0) || !(y1 > y0)) continue;
    const Response r = ui.interact(Rect(pos2(x0, y0), pos2(x1, y1)), id.with("resize").with(i), Sense::drag());
    if (r.hovered || r.dragged) ctx.set_cursor_icon(g.icon);
    if (!r.dragged) continue;
    const Vec2 d = r.drag_delta();
    const float k = centred ? 2.0f : 1.0f;
    change.x += k * static_cast<float>(g.x) * d.x;
    change.y += k * static_cast<float>(g.y) * d.y;
  }
  return change;
}

void Grid::Rows::cell(const std::function<void(Ui&)>& fn) {
  Ui& ui = *ui_;
  if (col_ == 0 && striped_ && row_ % 2 == 1) stripe_at_ = ui.painter().add_placeholder();
  float w = col_ < prev_widths_.size() ? prev_widths_[col_] : 0;
  Rect max(pos2(x_, y_), pos2(std::max(x_ + std::max(w, 1.0f), ui.max_rect().max.x), ui.max_rect().max.y));
  Ui cell = ui.child_ui(max, Layout::left_to_right(Align::Center));
  fn(cell);
  Rect used = cell.min_rect();
  float cw = std::max(used.width(), w);
  if (widths_.size() <= col_) widths_.resize(col_ + 1, 0);
  widths_[col_] = std::max(widths_[col_], used.width());
  row_h_ = std::max(row_h_, used.height());
  x_ += cw + spacing_.x;
  right_ = std::max(right_, x_ - spacing_.x);
  ++col_;
}

void Grid::Rows::end_row() {
  Ui& ui = *ui_;
  float h = std::max(row_h_, ui.spacing().interact_size.y);
  if (striped_ && row_ % 2 == 1 && ui.is_visible()) {
    Rect stripe(pos2(left_, y_ - spacing_.y * 0.5f), pos2(std::max(right_, left_), y_ + h + spacing_.y * 0.5f));
    ui.painter().set(stripe_at_, Shape::rect_filled(stripe, {}, ui.visuals().faint_bg_color));
  }
  ui.expand_to_include_rect(Rect(pos2(left_, y_), pos2(right_, y_ + h)));
  y_ += h + spacing_.y;
  x_ = left_;
  col_ = 0;
  row_h_ = 0;
  ++row_;
}

Response Grid::show(Ui& ui, const std::function<void(Rows&)>& fn) {
  Context& ctx = ui.ctx();
  Rows rows;
  Ui inner = ui.child_ui(ui.available_rect_before_wrap(), Layout::top_down());
  rows.ui_ = &inner;
  rows.prev_widths_ = ctx.memory().data.get<std::vector<float>>(id_).value_or(std::vector<float>{});
  rows.spacing_ = spacing_.value_or(ui.spacing().item_spacing);
  rows.striped_ = striped_;
  rows.left_ = rows.x_ = rows.right_ = inner.max_rect().min.x;
  rows.y_ = inner.max_rect().min.y;
  fn(rows);
  if (rows.col_ > 0) rows.end_row();
  if (rows.widths_ != rows.prev_widths_) {
    ctx.memory().data.insert(id_, rows.widths_);
    ctx.request_repaint();
  }
  return ui.allocate_rect(inner.min_rect(), Sense::hover());
}

std::optional<ScrollState> ScrollArea::state(Context& ctx, Id id) { return ctx.memory().data.get<ScrollState>(id); }

void ScrollArea::set_offset(Context& ctx, Id id, Vec2 offset) {
  auto& st = ctx.memory().data.get_or_default<ScrollState>(id);
  st.offset = offset;
  st.wheel_target.reset();
}

ScrollArea::Output ScrollArea::show_impl(Ui& ui, const std::function<void(Ui&, Rect)>& fn) {
  Context& ctx = ui.ctx();
  Id id = ui.id().with(salt_);
  ScrollState st = ctx.memory().data.get<ScrollState>(id).value_or(ScrollState{});
  Rect avail = ui.available_rect_before_wrap();
  float bar = ui.spacing().scroll_bar_width;
  float h = avail.height();
  if (vertical_) h = std::min(h, max_height_);
  if (!std::isfinite(h)) h = min_height_;
  Rect outer = Rect::from_min_size(avail.min, vec2(avail.width(), std::max(h, 0.0f)));
  // In an area sized to its content the area takes as much width as its
  // content (learnt in the last pass), and more where that grew.
  const bool fitting = vertical_ && !horizontal_ && fits_content(ui);
  if (fitting && st.content_size.x > 0) outer.max.x = std::max(outer.max.x, outer.min.x + st.content_size.x + bar);
  Rect inner = outer;
  if (vertical_) inner.max.x -= bar;
  if (horizontal_) inner.max.y -= bar;
  // The wheel scrolls the area under the pointer.
  Response over = ui.interact(outer, id, Sense::hover());
  // Any offset change other than the wheel's stops its easing.
  auto set_directly = [&] { st.wheel_target.reset(); };
  bool wheel_started = false;
  if (over.hovered) {
    Vec2& d = ctx.input_mut().smooth_scroll_delta;
    Vec2& w = ctx.input_mut().wheel_scroll_delta;
    Vec2 wheel;
    if (vertical_ && d.y != 0) {
      st.offset.y -= d.y;
      d.y = 0;
      set_directly();
    }
    if (horizontal_ && d.x != 0) {
      st.offset.x -= d.x;
      d.x = 0;
      set_directly();
    }
    if (vertical_ && w.y != 0) {
      wheel.y = w.y;
      w.y = 0;
    }
    if (horizontal_ && w.x != 0) {
      wheel.x = w.x;
      w.x = 0;
    }
    if (wheel != Vec2{}) {
      wheel_started = !st.wheel_target;
      st.wheel_target = st.wheel_target.value_or(st.offset) - wheel;
    }
  }
  // Keep the offset valid for the content of last frame before laying out.
  auto clamp = [&](Vec2 v) {
    Vec2 max_off = (st.content_size - inner.size()).max(Vec2{});
    v = v.max(Vec2{}).min(max_off);
    if (!vertical_) v.y = 0;
    if (!horizontal_) v.x = 0;
    return v;
  };
  auto clamp_offset = [&] {
    st.offset = clamp(st.offset);
    if (st.wheel_target) st.wheel_target = clamp(*st.wheel_target);
  };
  clamp_offset();
  // Wheel steps ease in: each pass covers a share of the way that depends
  // on the time passed, the last half point at once.
  if (st.wheel_target) {
    Vec2 left = *st.wheel_target - st.offset;
    float tau = ctx.options().wheel_smoothing;
    // The pass that starts it may come after a long idle time: it takes
    // one frame's share.
    float dt = wheel_started ? ctx.input().predicted_dt : ctx.input().unstable_dt;
    if (std::abs(left.x) < 0.5f && std::abs(left.y) < 0.5f) {
      st.offset = *st.wheel_target;
      st.wheel_target.reset();
    } else {
      float share = tau > 0 && std::isfinite(tau) ? 1.0f - std::exp(-std::max(dt, 0.0f) / tau) : 1.0f;
      st.offset += left * share;
      ctx.request_repaint();
    }
  }
  Rect content_max = Rect::from_min_size(inner.min - st.offset, vec2(horizontal_ ? kInf : inner.width(), kInf));
  Ui content = ui.child_ui(content_max, Layout::top_down());
  content.set_clip_rect(inner.intersect(ui.clip_rect()));
  fn(content, inner);
  st.content_size = (content.min_rect().max - content_max.min).max(Vec2{});
  st.inner_size = inner.size();
  // The measuring pass of such an area: only the content's width.
  if (fitting && !ui.is_visible()) outer.max.x = std::min(outer.max.x, outer.min.x + st.content_size.x + bar);
  // What the content asked to show comes into view from the next pass.
  if (auto target = ctx.take_scroll_target(Rect::from_min_size(content_max.min, st.content_size).expand(1))) {
    auto scroll_axis = [](float& offset, float lo, float hi, float view_lo, float view_hi, std::optional<Align> align) {
      float view = view_hi - view_lo;
      if (align) {
        float at = *align == Align::Min ? lo : *align == Align::Max ? hi - view : (lo + hi - view) * 0.5f;
        offset += at - view_lo;
      } else if (hi - lo > view || lo < view_lo) {
        offset -= view_lo - lo;
      } else if (hi > view_hi) {
        offset += hi - view_hi;
      }
    };
    Vec2 before = st.offset;
    if (vertical_) scroll_axis(st.offset.y, target->rect.min.y, target->rect.max.y, inner.min.y, inner.max.y, target->align);
    if (horizontal_) scroll_axis(st.offset.x, target->rect.min.x, target->rect.max.x, inner.min.x, inner.max.x, target->align);
    if (st.offset != before) {
      set_directly();
      ctx.request_repaint();
    }
  }
  // A shorter content never leaves space below its end.
  clamp_offset();
  // Bars.
  Painter p = ui.painter();
  if (vertical_ && st.content_size.y > inner.height()) {
    Rect track(pos2(inner.max.x, inner.min.y), pos2(outer.max.x, inner.max.y));
    float ratio = inner.height() / st.content_size.y;
    float handle_h = std::max(track.height() * ratio, 12.0f);
    float span = std::max(st.content_size.y - inner.height(), 1.0f);
    float y = track.min.y + (track.height() - handle_h) * (st.offset.y / span);
    Rect handle(pos2(track.min.x + 1, y), pos2(track.max.x - 1, y + handle_h));
    Response r = ui.interact(handle, id.with("vbar"), Sense::drag());
    if (r.dragged) {
      st.offset.y += r.drag_delta().y * span / std::max(track.height() - handle_h, 1.0f);
      set_directly();
      clamp_offset();
    }
    if (ui.is_visible()) {
      const WidgetVisuals& v = ui.style().widget_visuals(true, r.hovered, r.dragged);
      p.rect_filled(track, CornerRadius::same(4), ui.visuals().extreme_bg_color);
      p.rect_filled(handle, CornerRadius::same(3), v.bg_fill);
    }
  }
  if (horizontal_ && st.content_size.x > inner.width()) {
    Rect track(pos2(inner.min.x, inner.max.y), pos2(inner.max.x, outer.max.y));
    float ratio = inner.width() / st.content_size.x;
    float handle_w = std::max(track.width() * ratio, 12.0f);
    float span = std::max(st.content_size.x - inner.width(), 1.0f);
    float x = track.min.x + (track.width() - handle_w) * (st.offset.x / span);
    Rect handle(pos2(x, track.min.y + 1), pos2(x + handle_w, track.max.y - 1));
    Response r = ui.interact(handle, id.with("hbar"), Sense::drag());
    if (r.dragged) {
      st.offset.x += r.drag_delta().x * span / std::max(track.width() - handle_w, 1.0f);
      set_directly();
      clamp_offset();
    }
    if (ui.is_visible()) {
      const WidgetVisuals& v = ui.style().widget_visuals(true, r.hovered, r.dragged);
      p.rect_filled(track, CornerRadius::same(4), ui.visuals().extreme_bg_color);
      p.rect_filled(handle, CornerRadius::same(3), v.bg_fill);
    }
  }
  ctx.memory().data.insert(id, st);
  ui.advance_cursor_after_rect(outer);
  return {id, inner, st.offset, st.content_size};
}

ScrollArea::Output ScrollArea::show(Ui& ui, const std::function<void(Ui&)>& fn) {
  return show_impl(ui, [&](Ui& content, Rect) { fn(content); });
}

ScrollArea::Output ScrollArea::show_viewport(Ui& ui, const std::function<void(Ui&, Rect)>& fn) {
  return show_impl(ui, fn);
}

ScrollArea::Output ScrollArea::show_rows(Ui& ui, float row_height, std::size_t total_rows,
                                         const std::function<void(Ui&, std::size_t, std::size_t)>& fn) {
  return show_impl(ui, [&](Ui& content, Rect viewport) {
    float step = row_height + content.spacing().item_spacing.y;
    float top = content.max_rect().min.y;
    float first_f = std::floor((viewport.min.y - top) / step);
    float end_f = std::ceil((viewport.max.y - top) / step);
    auto clampi = [&](float v) {
      if (!(v > 0)) return std::size_t{0};
      return std::min(total_rows, static_cast<std::size_t>(v));
    };
    std::size_t first = clampi(first_f), end = std::max(first, clampi(end_f));
    content.add_space(static_cast<float>(first) * step);
    fn(content, first, end);
    float total = total_rows == 0 ? 0 : static_cast<float>(total_rows) * step - content.spacing().item_spacing.y;
    content.expand_to_include_rect(Rect(pos2(content.max_rect().min.x, top), pos2(content.max_rect().min.x, top + total)));
  });
}

}  // namespace gui
