// The dock surface: draws a dock layout in one region every frame (splits
// with their resize handles, tab groups with their tabs, overflow lists and
// context menus, stacks of collapsible entries, panel bodies) and returns the
// docking actions the user made. It never changes the layout: the host
// applies the actions after the frame.
//
//   auto out = surface::DockArea<Panel>{{}, gui::Id("docking"), {}}.show_with_limits(
//       ui, layout, style, label_of, permissions_of, limits_of, draw_body);
//   for (auto& a : out.actions) layout.apply_with_permissions(a, permissions_of);
#pragma once

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gui/containers.hpp"
#include "gui/ui.hpp"
#include "gui/widgets.hpp"
#include "quolm_ui/docking/model.hpp"
#include "quolm_ui/docking/targets.hpp"
#include "quolm_ui/layout/geometry.hpp"
#include "quolm_ui/layout/resize.hpp"
#include "quolm_ui/tabs.hpp"

namespace quolm_ui::docking::surface {

using model::Action;
using model::DockError;
using model::Layout;
using model::Node;
using model::Permissions;

// A finite number plays the part of "no limit", so sums and differences of limits stay finite.
// node_limits cuts its sums back to it, and valid_rect refuses a side longer than this.
inline constexpr float UNBOUNDED = 1'000'000.0f;

// A default object limits nothing. node_limits skips a field that is NaN, and where a maximum is
// below the minimum the minimum wins.
struct SizeLimits {
  float min_width = 0, min_height = 0;
  float max_width = UNBOUNDED, max_height = UNBOUNDED;
  bool operator==(const SizeLimits&) const = default;
};

// from_ui fills the separator and the colours and leaves the font, labels and sizes at the
// defaults below. show_with_limits draws nothing and reports InvalidGeometry when valid() fails.
struct DockStyle {
  gui::FontId font = gui::FontId::proportional(12.0f);
  std::string float_label = "Float panel";
  std::string close_label = "Close panel";
  std::string move_label = "Move to group";
  std::string panels_label = "Panels";
  std::string resize_label = "Resize panels";
  std::string window_resize_label = "Resize panel window";
  gui::Stroke separator;
  float tab_height = 26.0f;
  float gap = 4.0f;
  // Floor for the minimum size of a panel, and also the weight of a stack entry whose height is
  // not set.
  float min_panel_size = 40.0f;
  gui::Color32 panel_fill, header_fill, active_fill, text_color, weak_text_color, accent;

  // from_ui: the style derived from the region's toolkit style.
  static DockStyle from_ui(const gui::Ui& ui);
  // valid: sizes finite, 0 … 4096, the tab height and font size above 0.
  bool valid() const;
};

// The result of one frame. When error is set the other fields are empty, because show_with_limits
// then returns a fresh output before drawing.
template <class P>
struct DockOutput {
  // Kept in the order they were made. Some belong together, such as the two ResizeStack actions of
  // one handle, so apply the whole list in order.
  std::vector<Action<P>> actions;
  // A floating window was let go here: a panel of that window and the pointer position. It stays
  // empty when the pointer is over an excluded rectangle.
  std::optional<std::pair<P, gui::Pos2>> released_outside;
  // The panel the user turned to in this frame. Several places write it while drawing, and the
  // last write wins.
  std::optional<P> activated;
  // Set in each frame in which a floating window is held by its grip and the pointer is known and
  // over no excluded rectangle.
  std::optional<P> dragged_outside;
  std::optional<DockError> error;
};

// DockContent: what the host supplies besides the layout.
template <class P>
class DockContent {
 public:
  virtual ~DockContent() = default;
  // Called with a child region clipped to the panel's rectangle. Closed stack entries and inactive
  // tabs get no call.
  virtual void body(gui::Ui& ui, const P& panel) = 0;
  // A tab's text is asked for more than once in a frame, first to measure the strip and then to
  // draw the tab. An override should return the same text each time, or the measured width will
  // not match what is drawn.
  virtual std::string label(gui::Ui&, const P&, std::string default_label, const DockStyle&, gui::Color32) {
    return default_label;
  }
  // Changes the text shown on a menu item. For the float and close items the accessible name stays
  // the text from the style.
  virtual std::string action_label(gui::Ui&, std::string default_text, const DockStyle&, gui::Color32) {
    return default_text;
  }
  // Runs before the built-in items are added, so host items come first in a tab's context menu.
  virtual void panel_menu(gui::Ui&, const P&) {}
  // Width to reserve at the right end of a group's header; the flag tells whether the group
  // floats. A result that is not finite counts as 0, the rest is clamped to the room in the
  // header, and group_header is called only when something above 0 remains.
  virtual float group_header_width(const std::vector<P>&, const P&, bool) { return 0.0f; }
  virtual void group_header(gui::Ui&, const std::vector<P>&, const P&, bool) {}
};

// BodyContent: one body-drawing function as a DockContent.
template <class P>
class BodyContent final : public DockContent<P> {
 public:
  explicit BodyContent(std::function<void(gui::Ui&, const P&)> fn) : fn_(std::move(fn)) {}
  void body(gui::Ui& ui, const P& panel) override {
    // An empty function is allowed and leaves the panel with its background fill.
    if (fn_) fn_(ui, panel);
  }

 private:
  std::function<void(gui::Ui&, const P&)> fn_;
};

template <class P>
using LabelFn = std::function<std::string(const P&)>;
// Called many times per frame for the same panel, so it should be cheap and give one answer
// throughout the frame. Unlike the body function it must not be empty: calling an empty
// std::function throws.
template <class P>
using PermissionsFn = std::function<Permissions(const P&)>;
template <class P>
using LimitsFn = std::function<SizeLimits(const P&)>;

// The ranges of a split side or of two neighbouring stack entries: total
// t, minimums a0 and b0, maximums a_max and b_max of the two parts.
std::pair<float, float> side_range(float t, float a0, float b0, float a_max, float b_max);

// Identifiers: the area's id with a salt and, where there is one, a panel.
template <class P>
gui::Id panel_id(gui::Id area, std::string_view salt, const P& panel) {
  // The hash is all that tells two panels with the same salt apart, so the panels of one layout
  // need distinct std::hash values. chrome_has_focus rebuilds these ids to recognise a control, so
  // a salt changed in the renderer must change there too.
  return area.with(salt).with(static_cast<std::uint64_t>(std::hash<P>{}(panel)));
}
gui::Id path_id(gui::Id area, const std::vector<bool>& path);

// clamp_float: a floating rectangle kept inside `bounds`: shrunk to them
// when larger, pushed inside keeping its size when partly outside; the
// rectangle unchanged when the bounds are unusable.
model::FloatRect clamp_float(const model::FloatRect& rect, gui::Rect bounds);
gui::Rect clamp_float(gui::Rect rect, gui::Rect bounds);

// Drag: a panel drag in progress; GroupDrag: a floating-window drag.
template <class P>
struct Drag {
  // Pointer position when the drag began; a release less than 2 units away from it is dropped as a
  // click.
  gui::Pos2 origin;
  // The tab as drawn at the start. Its size becomes the size of the floating preview.
  gui::Rect tab_rect;
  // Offset of the pointer inside the tab, clamped to the tab, so the preview stays under the
  // pointer at the same spot.
  gui::Vec2 grab;
  P panel;
};
template <class P>
struct GroupDrag {
  // The window's rectangle when the drag began, put back when the drag ends by Escape or by loss
  // of focus.
  model::FloatRect start_rect{};
  P panel;
};

// stop_owned_drag: takes the owned-interaction list out of the memory and
// stops the toolkit's drag when one of those controls holds it.
void stop_owned_drag(gui::Context& ctx, gui::Id area);
// cancel_drag: ends any drag of this dock area.
template <class P>
void cancel_drag(gui::Context& ctx, gui::Id area) {
  // The records go first and the toolkit's own drag is stopped last. With the records gone,
  // finish_drag and finish_group_drag return at once in later frames.
  ctx.data().template remove<Drag<P>>(area.with("drag"));
  ctx.data().template remove<GroupDrag<P>>(area.with("group-drag"));
  stop_owned_drag(ctx, area);
}

// Draws one frame and is then thrown away. node() walks the docked tree down to group() and
// stack(), which call tab() and contents(); floating() does the same for windows through
// window_body(). Drawing fills targets_, owned_ and out_, so the two finish functions must run
// after all of it: finish_drag resolves a drop against the targets gathered so far. What has to
// last between frames lives in the context's data under keys made from id_.
template <class P>
class Renderer {
 public:
  // The layout, style, callbacks and content are held by reference and must outlive the renderer.
  // A lambda passed directly is converted to a temporary std::function that dies at the end of the
  // full expression, so name the callbacks first.
  Renderer(gui::Id id, const Layout<P>& layout, const DockStyle& style, const LabelFn<P>& label,
           const PermissionsFn<P>& permissions, const LimitsFn<P>& limits, DockContent<P>& content,
           std::vector<gui::Rect> excluded = {})
      : id_(id), layout_(layout), style_(style), label_(label), permissions_(permissions), limits_(limits),
        content_(content), excluded_(std::move(excluded)) {}
  const std::vector<targets::DropTarget<P>>& drop_targets() const { return targets_; }
  // finish_group_drag / finish_drag: the ends of the window and panel drags,
  // once per frame after everything is drawn.
  void finish_group_drag(gui::Context& ctx);
  void finish_drag(gui::Context& ctx);

  DockOutput<P>& output() { return out_; }
  const std::vector<gui::Id>& interactions() const { return owned_; }

  SizeLimits node_limits(const Node<P>& node) const;
  void register_interaction(gui::Context& ctx, gui::Id id);
  // floating: every floating window, back to front, as overlay areas.
  void floating(gui::Context& ctx, const std::optional<P>& raise);

  // The path holds the turns taken from the root, false for the first side and true for the
  // second. It is extended for the children and comes back unchanged, since it names the split
  // both in the handle's id and in the resize action.
  void node(gui::Ui& ui, const Node<P>& node, gui::Rect rect, std::vector<bool>& path);
  void group(gui::Ui& ui, const std::vector<P>& panels, std::size_t active, gui::Rect rect, bool floating);
  // float_source is the area whose size a panel takes when it is floated from the menu: the whole
  // group, or the whole stack entry, and not just the tab.
  void tab(gui::Ui& ui, const P& panel, gui::Rect rect, bool active, gui::Rect float_source);
  void contents(gui::Ui& ui, const P& panel, gui::Rect rect);
  gui::Response menu_label(gui::Ui& ui, const P& panel);

 private:
  void stack(gui::Ui& ui, const model::Stack<P>& stack, gui::Rect rect);
  void window_body(gui::Ui& ui, const model::Floating<P>& f, gui::Vec2 size, SizeLimits limits);
  void tab_menu(gui::Ui& ui, const P& panel, gui::Rect float_source);
  gui::Rect screen() const;
  // Excluded rectangles belong to the host: a drop there does nothing to the layout, and a window
  // drag over them is not reported.
  bool excluded(gui::Pos2 p) const {
    return std::any_of(excluded_.begin(), excluded_.end(), [&](gui::Rect r) { return r.contains(p); });
  }

  gui::Id id_;
  const Layout<P>& layout_;
  const DockStyle& style_;
  const LabelFn<P>& label_;
  const PermissionsFn<P>& permissions_;
  const LimitsFn<P>& limits_;
  DockContent<P>& content_;
  std::vector<gui::Rect> excluded_;
  // Filled in drawing order, docked groups and stack entries before floating windows.
  std::vector<targets::DropTarget<P>> targets_;
  // Controls drawn in this frame. show_with_limits stores the list at the end so that a later
  // cancel can tell the surface's own drags from those of other widgets.
  std::vector<gui::Id> owned_;
  DockOutput<P> out_;
};

// The parameters of one call. show_with_limits is meant for a temporary, or a moved object, as its
// trailing && demands; chrome_has_focus can be asked on a kept one.
template <class P>
struct DockArea {
  std::vector<gui::Rect> excluded;
  // Root of all control ids and stored drag state, so two dock areas in one context need different
  // ids.
  gui::Id id = gui::Id("docking");
  // The floating window holding this panel is moved to the top and its tab asks for focus, in
  // every frame in which this is set. A docked panel is not affected, so set it for one frame and
  // clear it.
  std::optional<P> raise;

  DockOutput<P> show_with_limits(gui::Ui& ui, const Layout<P>& layout, const DockStyle& style, const LabelFn<P>& label,
                                 const PermissionsFn<P>& permissions, const LimitsFn<P>& limits,
                                 std::function<void(gui::Ui&, const P&)> body) &&;
  // chrome_has_focus: the keyboard focus is on one of the surface's own
  // controls (tabs, toggles, handles, buttons), not in a panel body.
  bool chrome_has_focus(gui::Context& ctx, const Layout<P>& layout) const;
};

// ---- implementation

namespace detail {

// Negative, zero, infinite and NaN sizes all fail, so later code can divide and clamp without
// checking again.
inline bool valid_rect(gui::Rect r) {
  auto finite = [](gui::Pos2 p) { return std::isfinite(p.x) && std::isfinite(p.y); };
  return finite(r.min) && finite(r.max) && r.width() > 0 && r.height() > 0 && r.width() <= UNBOUNDED &&
         r.height() <= UNBOUNDED;
}
// nan_max / nan_min: a value that is not a number is ignored.
inline float nan_max(float a, float b) { return std::isnan(a) ? b : std::isnan(b) ? a : std::max(a, b); }
inline float nan_min(float a, float b) { return std::isnan(a) ? b : std::isnan(b) ? a : std::min(a, b); }
inline bool primary_activation(const gui::Response& r) { return r.is_clicked(); }
// The infinite wrap width keeps long text from being broken, and the colour plays no part in the
// measured size.
inline float text_width(gui::Context& ctx, const std::string& text, const gui::FontId& font) {
  return ctx.layout(text, font, gui::Color32{}, std::numeric_limits<float>::infinity())->size().x;
}
gui::Id owned_key(gui::Id area);

}  // namespace detail

// The id goes into two lists: this frame's, and the stored one, which still holds the controls of
// the previous frame. A cancel in the middle of a frame therefore finds a dragged control whether
// or not it has been drawn again yet.
template <class P>
void Renderer<P>::register_interaction(gui::Context& ctx, gui::Id id) {
  auto add = [&](std::vector<gui::Id>& list) {
    // Duplicates are skipped, and a list stops growing at 32768 ids.
    if (list.size() > 32767 || std::find(list.begin(), list.end(), id) != list.end()) return;
    list.push_back(id);
  };
  add(owned_);
  add(ctx.data().template get_or_default<std::vector<gui::Id>>(detail::owned_key(id_)));
}

template <class P>
gui::Rect Renderer<P>::screen() const {
  return gui::Rect(gui::pos2(-UNBOUNDED, -UNBOUNDED), gui::pos2(UNBOUNDED, UNBOUNDED));
}

// Works out the limits of a whole subtree from its panels. Tabs share one area, so they take the
// largest minimum and the smallest maximum: widths of 100 to 400 and 150 to 300 give 150 to 300.
// Splits add up along their axis, and stacks add up their heights. node() uses the result to keep
// a divider in range, and floating() to size a window.
template <class P>
SizeLimits Renderer<P>::node_limits(const Node<P>& node) const {
  using detail::nan_max;
  using detail::nan_min;
  const float m = style_.min_panel_size;
  if (const auto* t = node.as_tabs()) {
    // A group without panels still asks for the height of a header.
    if (t->panels.empty()) return {0, style_.tab_height, UNBOUNDED, UNBOUNDED};
    SizeLimits out;
    for (const P& p : t->panels) {
      SizeLimits l = limits_(p);
      out.min_width = nan_max(nan_max(out.min_width, l.min_width), m);
      out.min_height = nan_max(nan_max(out.min_height, l.min_height), m);
      out.max_width = nan_min(out.max_width, l.max_width);
      out.max_height = nan_min(out.max_height, l.max_height);
    }
    // When panels disagree, the minimum wins, so the range returned is never inverted.
    out.max_width = nan_max(out.max_width, out.min_width);
    out.max_height = nan_max(out.max_height, out.min_height);
    // This test must stay the same as the one in group(): a lone panel with no permissions is
    // drawn without a header, so no header height is added for it.
    bool headless = t->panels.size() == 1 && permissions_(t->panels[0]) == Permissions{false, false, false, false};
    if (!headless) {
      out.min_height = std::min(out.min_height + style_.tab_height, UNBOUNDED);
      out.max_height = std::min(out.max_height + style_.tab_height, UNBOUNDED);
    }
    return out;
  }
  if (const auto* st = node.as_stack()) {
    if (st->entries.empty()) return {};
    SizeLimits out;
    out.min_width = 0;
    float min_h = 0, max_w = UNBOUNDED;
    for (const auto& e : st->entries) {
      SizeLimits l = limits_(e.panel);
      out.min_width = nan_max(out.min_width, nan_max(l.min_width, m));
      // Each entry costs a header, and an open one also its body. Three entries with two open,
      // headers of 26 and minimums of 40, need 78 + 80 = 158.
      min_h += style_.tab_height;
      if (e.open) min_h += nan_max(l.min_height, m);
      max_w = nan_min(max_w, l.max_width);
    }
    out.min_width = std::min(out.min_width, UNBOUNDED);
    out.min_height = std::min(min_h, UNBOUNDED);
    out.max_width = nan_max(max_w, out.min_width);
    // The panels' own maximum heights are left out here; stack() applies them between neighbours
    // when a handle is dragged.
    out.max_height = UNBOUNDED;
    return out;
  }
  // Tabs and stacks have returned above, so a split is the remaining kind of node.
  const auto& s = *node.as_split();
  SizeLimits a = node_limits(*s.first), b = node_limits(*s.second), out;
  if (s.axis == model::SplitAxis::Horizontal) {
    // Along the axis both sides and the gap add up: minimums of 100 and 150 with a gap of 4 need
    // 254. Across it the sides share one extent, so the tighter limit counts.
    out.min_width = a.min_width + b.min_width + style_.gap;
    out.max_width = a.max_width + b.max_width + style_.gap;
    out.min_height = nan_max(a.min_height, b.min_height);
    out.max_height = nan_min(a.max_height, b.max_height);
  } else {
    out.min_height = a.min_height + b.min_height + style_.gap;
    out.max_height = a.max_height + b.max_height + style_.gap;
    out.min_width = nan_max(a.min_width, b.min_width);
    out.max_width = nan_min(a.max_width, b.max_width);
  }
  out.max_width = nan_max(out.max_width, out.min_width);
  out.max_height = nan_max(out.max_height, out.min_height);
  // Two unbounded sides add up to more than UNBOUNDED, and an outer split would add to that again,
  // so the sums are cut back at each level.
  out.min_width = std::min(out.min_width, UNBOUNDED);
  out.min_height = std::min(out.min_height, UNBOUNDED);
  out.max_width = std::min(out.max_width, UNBOUNDED);
  out.max_height = std::min(out.max_height, UNBOUNDED);
  return out;
}

template <class P>
void Renderer<P>::node(gui::Ui& ui, const Node<P>& node, gui::Rect rect, std::vector<bool>& path) {
  // A split squeezed to nothing ends here, together with everything below it.
  if (!detail::valid_rect(rect)) return;
  if (const auto* t = node.as_tabs()) {
    group(ui, t->panels, t->active, rect, false);
    return;
  }
  if (const auto* st = node.as_stack()) {
    stack(ui, *st, rect);
    return;
  }
  const auto& s = *node.as_split();
  const bool h = s.axis == model::SplitAxis::Horizontal;
  // The split is computed twice: first with the stored size to learn the available extent and the
  // wanted first side, then with that side forced into the range the limits allow. The layout
  // keeps its stored size, so a side squeezed by a small region gets its share back when the
  // region grows.
  auto first = layout::geometry::split_rect(rect, s.axis, s.size, style_.gap, 0);
  if (!first) return;
  SizeLimits a = node_limits(*s.first), b = node_limits(*s.second);
  float total = first->available;
  auto [lo, hi] = h ? side_range(total, a.min_width, b.min_width, a.max_width, b.max_width)
                    : side_range(total, a.min_height, b.min_height, a.max_height, b.max_height);
  float extent = std::clamp(first->first_size, lo, hi);
  auto split = layout::geometry::split_rect(rect, s.axis, model::SplitSize::fixed_first(extent), style_.gap, 0);
  if (!split) return;
  // One shared path serves the whole walk. The last turn is replaced for the second side and
  // removed before the handle is made, because the handle must carry the path of this split and
  // not of a child.
  path.push_back(false);
  this->node(ui, *s.first, split->first_rect, path);
  path.back() = true;
  this->node(ui, *s.second, split->second_rect, path);
  path.pop_back();
  layout::resize::ResizeHandle handle;
  handle.range = layout::resize::Range{split->first_size, lo, hi};
  // chrome_has_focus follows the same false and true turns to arrive at this id.
  handle.id = path_id(id_, path);
  handle.label = style_.resize_label;
  handle.rect = split->divider;
  handle.hover_color = handle.drag_color = handle.focus_color = style_.accent;
  handle.margin = 3;
  handle.step = 8;
  handle.axis = s.axis;
  auto moved = handle.show(ui);
  register_interaction(ui.ctx(), handle.id);
  if (moved.delta != 0) {
    // The movement is cut so that the first side ends in range: from 200 with a high end of 260, a
    // movement of 90 becomes 60.
    float d = std::clamp(split->first_size + moved.delta, lo, hi) - split->first_size;
    if (auto size = split->resized(s.size, d, 0)) out_.actions.push_back(typename Action<P>::ResizeSplit{path, *size});
  }
}

// Each entry gets a header, and the open ones share what is left in proportion to their weights.
// With a height of 300, three headers of 26 leave 222; open entries of weight 100 and 200 then get
// bodies of 74 and 148. Handles come in a second pass, since each needs the next open entry
// further down.
template <class P>
void Renderer<P>::stack(gui::Ui& ui, const model::Stack<P>& st, gui::Rect rect) {
  const std::size_t n = st.entries.size();
  // In a stack too short for its headers they share the height: three in a height of 60 get 20
  // each and no body has room.
  const float h = std::min(style_.tab_height, rect.height() / static_cast<float>(std::max<std::size_t>(n, 1)));
  const float headers = std::min(static_cast<float>(n) * style_.tab_height, rect.height());
  const float space = std::max(rect.height() - headers, 0.0f);
  // A stored height is a relative weight and not a size on screen. The floor of 1 keeps the total
  // above zero as soon as one entry is open.
  auto weight = [&](const model::StackEntry<P>& e) { return std::max(e.height.value_or(style_.min_panel_size), 1.0f); };
  float total = 0;
  for (const auto& e : st.entries)
    if (e.open) total += weight(e);
  // The draggable edge below an open body, with the body height that was given out in this frame.
  struct Band {
    std::size_t entry;
    gui::Rect rect;
    float body;
  };
  std::vector<Band> bands;
  float y = rect.min.y;
  for (std::size_t i = 0; i < n; ++i) {
    const auto& e = st.entries[i];
    float share = e.open && total > 0 ? weight(e) / total * space : 0.0f;
    // Capped so that rounding in the shares cannot push the last entry past the stack.
    float bottom = std::min(y + h + share, rect.max.y);
    gui::Rect entry(gui::pos2(rect.min.x, y), gui::pos2(rect.max.x, bottom));
    gui::Rect header(entry.min, gui::pos2(rect.max.x, std::min(y + h, bottom)));
    // The tab covers the full header and the toggle lies on its right end, so the toggle is added
    // after it.
    tab(ui, e.panel, header, e.open, entry);
    // The open/closed toggle.
    gui::Rect toggle(gui::pos2(std::max(header.max.x - 18.0f, rect.min.x), header.min.y), header.max);
    gui::Id tid = panel_id(id_, "collapse", e.panel);
    gui::Response tr = ui.interact(toggle, tid, gui::Sense::click());
    register_interaction(ui.ctx(), tid);
    tr.widget_info(gui::Role::CheckBox, label_(e.panel), std::nullopt, e.open);
    if (ui.is_visible())
      ui.painter().text(toggle.center(), gui::Align2::center_center(), e.open ? "−" : "+", style_.font, style_.text_color);
    // The entry is still drawn in its old state here; the change shows once the host has applied
    // the action.
    if (detail::primary_activation(tr)) out_.actions.push_back(typename Action<P>::SetStackOpen{e.panel, !e.open});
    if (e.open) contents(ui, e.panel, gui::Rect(gui::pos2(rect.min.x, header.max.y), entry.max));
    // The whole entry is the drop area and its header the single tab. Stacks are reached only
    // through node(), so the target is marked as docked.
    targets_.push_back({{{e.panel, header}}, entry, header, true, permissions_(e.panel).accepts_tabs, e.panel});
    if (space > 0 && e.open) {
      // The strip reaches 1 unit to each side of the edge but not beyond the stack.
      gui::Rect band(gui::pos2(rect.min.x, std::max(bottom - 1.0f, rect.min.y)),
                     gui::pos2(rect.max.x, std::min(bottom + 1.0f, rect.max.y)));
      bands.push_back({i, band, share});
    }
    y = bottom;
  }
  // With no open entry there is nothing to resize, and unit would be a division by zero.
  if (total <= 0) return;
  const float unit = space / total;
  for (const Band& b : bands) {
    // Closed entries in between are skipped, so the handle trades height between two open bodies.
    // The last open entry finds no partner and gets no handle.
    std::size_t j = b.entry + 1;
    while (j < n && !st.entries[j].open) ++j;
    if (j >= n) continue;
    const auto& ei = st.entries[b.entry];
    const auto& ej = st.entries[j];
    float wi = weight(ei), wj = weight(ej);
    // The height both bodies have together. It stays constant during a resize, so the other
    // entries do not move.
    float t = unit * (wi + wj);
    SizeLimits li = limits_(ei.panel), lj = limits_(ej.panel);
    float mi = detail::nan_max(li.min_height, style_.min_panel_size);
    float mj = detail::nan_max(lj.min_height, style_.min_panel_size);
    // Each maximum is raised to its minimum first.
    auto [lo, hi] = side_range(t, mi, mj, detail::nan_max(li.max_height, mi), detail::nan_max(lj.max_height, mj));
    layout::resize::ResizeHandle handle;
    handle.range = layout::resize::Range{b.body, lo, hi};
    handle.id = panel_id(id_, "stack-resize", ei.panel);
    handle.label = style_.resize_label;
    handle.rect = b.rect;
    handle.hover_color = handle.drag_color = handle.focus_color = style_.accent;
    handle.axis = model::SplitAxis::Vertical;
    auto moved = handle.show(ui);
    register_interaction(ui.ctx(), handle.id);
    if (moved.delta != 0 && unit > 0) {
      float body = std::clamp(b.body + moved.delta, lo, hi);
      // Turns the new height back into a weight. At 0.74 units of height per weight, growing a
      // body from 74 to 111 adds 37 / 0.74 = 50, so weights 100 and 200 become 150 and 150.
      float w = (body - b.body) / unit + wi;
      // Leaves each of the two weights at 1 or more, the same floor that weight() uses when
      // reading them.
      w = std::clamp(w, std::max(wi + wj - UNBOUNDED, 1.0f), std::max(std::min(wi + wj - 1.0f, UNBOUNDED), 1.0f));
      // Both actions are needed: their sum equals the old one, which keeps the stack's total and
      // so the share of every other entry.
      out_.actions.push_back(typename Action<P>::ResizeStack{ei.panel, w});
      out_.actions.push_back(typename Action<P>::ResizeStack{ej.panel, wi + wj - w});
    }
  }
}

// Draws a tab group, docked or floating, from left to right: the grip of a window, the tabs, the
// overflow button and the host's own header content. The active panel's body follows below. The
// drop target is recorded along the way for finish_drag.
template <class P>
void Renderer<P>::group(gui::Ui& ui, const std::vector<P>& panels, std::size_t active, gui::Rect rect, bool floating) {
  // Covers an empty list too, so panels[0] and panels[active] exist from here on.
  if (active >= panels.size()) return;
  gui::Context& ctx = ui.ctx();
  const P& current = panels[active];
  // A lone panel that may do nothing gets no tab and no grip. It still records a target, without
  // tabs or header, for its area.
  if (panels.size() == 1 && permissions_(panels[0]) == Permissions{false, false, false, false}) {
    contents(ui, panels[0], rect);
    targets_.push_back({{}, rect, std::nullopt, !floating, false, panels[0]});
    return;
  }
  gui::Rect header(rect.min, gui::pos2(rect.max.x, rect.min.y + std::min(style_.tab_height, rect.height())));
  if (ui.is_visible()) ui.painter().rect_filled(header, gui::CornerRadius(), style_.header_fill);
  float strip_left = rect.min.x;
  if (floating) {
    gui::Rect grip(header.min, gui::pos2(std::min(header.min.x + 12.0f, rect.max.x), header.max.y));
    gui::Id gid = panel_id(id_, "move-group", panels[0]);
    gui::Response gr = ui.interact(grip, gid, gui::Sense::drag());
    register_interaction(ctx, gid);
    gr.widget_info(gui::Role::Button, style_.move_label);
    if (gr.hovered) ctx.set_cursor_icon(gui::CursorIcon::Grab);
    // One panel that may not move holds the whole window in place.
    bool all_movable = std::all_of(panels.begin(), panels.end(), [&](const P& p) { return permissions_(p).movable; });
    gui::Id gd_key = id_.with("group-drag");
    // Stored before the movement is handled, so the frame that starts the drag can already move
    // the window.
    if (all_movable && gr.drag_started)
      ctx.data().insert(gd_key, GroupDrag<P>{{rect.min.x, rect.min.y, rect.width(), rect.height()}, panels[0]});
    gui::Vec2 d = ctx.input().pointer.delta;
    // The stored record is required besides the toolkit's drag: after Escape the record is gone,
    // and holding the button on must not move the window again. In the frame of the Escape or the
    // focus loss no move is made, because finish_group_drag restores the start rectangle then.
    if (all_movable && gr.dragged && ctx.data().template get_ptr<GroupDrag<P>>(gd_key) &&
        !ctx.input().key_pressed(gui::Key::Escape) && ctx.input().focused && (d.x != 0 || d.y != 0)) {
      // Adds this frame's pointer movement to the drawn rectangle, so the window follows the
      // pointer only if the host applies the action each frame.
      gui::Rect moved = clamp_float(rect.translate(d), ctx.screen_rect());
      out_.actions.push_back(typename Action<P>::MoveFloating{
          panels[0], model::FloatRect{moved.min.x, moved.min.y, moved.width(), moved.height()}});
    }
    if (ui.is_visible())
      ui.painter().vline(grip.center().x, grip.center().y - 5.0f, grip.center().y + 5.0f, style_.separator);
    strip_left = grip.max.x;
  }
  float content_w = content_.group_header_width(panels, current, floating);
  if (!std::isfinite(content_w)) content_w = 0;
  // The host's content can take at most what the grip leaves; the tabs get the rest, possibly
  // nothing.
  content_w = std::clamp(content_w, 0.0f, std::max(header.max.x - strip_left, 0.0f));
  float strip_right = header.max.x - content_w;
  if (content_w > 0) {
    gui::Rect hr(gui::pos2(strip_right, header.min.y), header.max);
    gui::Ui child = ui.child_ui(hr, gui::Layout::left_to_right());
    child.set_clip_rect(hr.intersect(ui.clip_rect()));
    child.push_id(std::to_string(panel_id(id_, "header", current).value()), [&](gui::Ui& c) {
      content_.group_header(c, panels, current, floating);
    });
  }
  // The tab strip.
  std::vector<float> desired;
  desired.reserve(panels.size());
  for (const P& p : panels) {
    std::string text = content_.label(ui, p, label_(p), style_, style_.text_color);
    // The text plus 24 units of padding, 12 on each side of the centred label.
    desired.push_back(detail::text_width(ctx, text, style_.font) + 24.0f);
  }
  // Decides which tabs are shown and how wide, and which panels go to the overflow list. The
  // active index is passed along so that the fit can take it into account.
  tabs::TabFit fit = tabs::fit(desired, active, std::max(strip_right - strip_left, 0.0f), 40.0f, 22.0f);
  float x = strip_left;
  for (auto [i, w] : fit.visible) {
    gui::Rect tr(gui::pos2(x, header.min.y), gui::pos2(x + w, header.max.y));
    // The whole group is handed over as the source for floating, so a panel floated from the menu
    // keeps the group's size.
    tab(ui, panels[i], tr, i == active, rect);
    x += w;
  }
  if (!fit.overflow.empty() && fit.overflow_width > 0) {
    gui::Rect ob(gui::pos2(x, header.min.y), gui::pos2(x + fit.overflow_width, header.max.y));
    // Named after the active panel, so the id changes with the active tab. For this reason
    // chrome_has_focus tries the overflow id of each panel in the group.
    gui::Id oid = panel_id(id_, "overflow", current);
    gui::Response orr = ui.interact(ob, oid, gui::Sense::click());
    register_interaction(ctx, oid);
    orr.widget_info(gui::Role::Button, style_.panels_label);
    if (ui.is_visible())
      ui.painter().text(ob.center(), gui::Align2::center_center(), "…", style_.font, style_.text_color);
    gui::Id popup = oid.with("list");
    if (detail::primary_activation(orr)) gui::toggle_popup(ctx, popup);
    gui::popup_below(ui, popup, orr, gui::PopupClose::OnClickOutside, [&](gui::Ui& p) {
      gui::ScrollArea::vertical().id_salt("overflow").max_height(360).min_scrolled_height(64).show(p, [&](gui::Ui& list) {
        for (std::size_t i : fit.overflow) {
          if (detail::primary_activation(menu_label(list, panels[i]))) {
            out_.actions.push_back(typename Action<P>::Activate{panels[i]});
            out_.activated = panels[i];
            gui::close_popup(ctx);
          }
        }
      });
    });
  }
  // The header of the target starts after the grip, but it includes the host's content at the
  // right end.
  targets::DropTarget<P> target{{}, rect, gui::Rect(gui::pos2(strip_left, header.min.y), header.max), !floating,
                                permissions_(current).accepts_tabs, current};
  std::vector<bool> shown(panels.size(), false);
  float tx = strip_left;
  for (auto [i, w] : fit.visible) {
    target.tabs.emplace_back(panels[i], gui::Rect(gui::pos2(tx, header.min.y), gui::pos2(tx + w, header.max.y)));
    shown[i] = true;
    tx += w;
  }
  // Panels in the overflow list are added with the hidden rectangle, so the target lists the whole
  // group, visible tabs first.
  for (std::size_t i = 0; i < panels.size(); ++i)
    if (!shown[i]) target.tabs.emplace_back(panels[i], targets::hidden_rect());
  targets_.push_back(std::move(target));
  gui::Rect body(gui::pos2(rect.min.x, header.max.y), rect.max);
  contents(ui, current, body);
  // The outline comes last because the fills of the header and the body would cover it.
  if (ui.is_visible()) ui.painter().rect_stroke(rect, gui::CornerRadius(), style_.separator, gui::StrokeKind::Inside);
}

// Draws one tab and turns its input into results: a click activates the panel, the start of a drag
// stores a Drag record for finish_drag, and the context menu offers the other actions. Groups and
// stack headers both use it.
template <class P>
void Renderer<P>::tab(gui::Ui& ui, const P& panel, gui::Rect rect, bool active, gui::Rect float_source) {
  Permissions perm = permissions_(panel);
  gui::Color32 colour = active ? style_.text_color : style_.weak_text_color;
  std::string text = content_.label(ui, panel, label_(panel), style_, colour);
  tabs::Tab t;
  t.id = panel_id(id_, "tab", panel);
  t.label = text;
  t.focus_stroke = gui::Stroke{1.0f, style_.accent};
  t.selected = active;
  // A panel that may not move does not sense drags at all, so no record is made for it.
  t.sense = perm.movable ? gui::Sense::click_and_drag() : gui::Sense::click();
  t.active_fill = style_.active_fill;
  t.header_fill = style_.header_fill;
  gui::Response r = t.show_at(ui, rect, [&](const gui::Painter& p, gui::Rect tr) {
    if (!text.empty()) p.text(tr.center(), gui::Align2::center_center(), text, style_.font, colour);
  });
  register_interaction(ui.ctx(), t.id);
  if (detail::primary_activation(r)) {
    out_.actions.push_back(typename Action<P>::Activate{panel});
    out_.activated = panel;
  }
  // A panel drag starts (the toolkit decided the press is a drag).
  if (r.drag_started && perm.movable && detail::valid_rect(rect)) {
    // Without a usable pointer position there is no grab offset, and the drag is not recorded.
    if (auto pos = ui.ctx().pointer_interact_pos(); pos && std::isfinite(pos->x) && std::isfinite(pos->y)) {
      // Clamped because the pointer can have left the tab before the press counts as a drag. For a
      // tab starting at 100 and a pointer at 130 the offset is 30, and a later pointer at 500 puts
      // the floating rectangle at 470.
      gui::Vec2 grab(std::min(std::max(pos->x - rect.min.x, 0.0f), rect.width()),
                     std::min(std::max(pos->y - rect.min.y, 0.0f), rect.height()));
      ui.ctx().data().insert(id_.with("drag"), Drag<P>{*pos, rect, grab, panel});
    }
  }
  gui::context_menu(r, [&](gui::Ui& m) { tab_menu(m, panel, float_source); });
}

// Fills a tab's context menu with the items the panel's permissions allow. A choice adds an action
// and closes the popup; the layout stays as it is until the host applies it.
template <class P>
void Renderer<P>::tab_menu(gui::Ui& m, const P& panel, gui::Rect float_source) {
  gui::Context& ctx = m.ctx();
  Permissions perm = permissions_(panel);
  content_.panel_menu(m, panel);
  auto item = [&](const std::string& style_text) {
    std::string shown = content_.action_label(m, style_text, style_, style_.text_color);
    gui::widgets::ButtonOptions o;
    o.frame = false;
    gui::Response r = gui::widgets::button(m, shown, o);
    r.widget_info(gui::Role::Button, style_text);
    return r;
  };
  if (perm.movable) {
    // The permission is tested first, so the item is not even drawn for a panel that may not
    // float.
    if (perm.floatable && detail::primary_activation(item(style_.float_label))) {
      // Shifted by 24 units so the new window does not hide exactly the area it came from: a
      // source at 0, 0 of 400 by 300 gives 24, 24 with the same size, then pushed back onto the
      // screen where needed.
      model::FloatRect fr{float_source.min.x + 24.0f, float_source.min.y + 24.0f, float_source.width(),
                          float_source.height()};
      out_.actions.push_back(typename Action<P>::Float{panel, clamp_float(fr, ctx.screen_rect())});
      gui::close_popup(ctx);
    }
    std::string move_text = content_.action_label(m, style_.move_label, style_, style_.text_color);
    gui::menu_button(m, move_text, [&](gui::Ui& sub) {
      gui::ScrollArea::vertical().id_salt("move").max_height(360).min_scrolled_height(64).show(sub, [&](gui::Ui& list) {
        for (const P* other : layout_.panels()) {
          // The panel itself and panels that take no tabs are no destinations.
          if (*other == panel || !permissions_(*other).accepts_tabs) continue;
          if (detail::primary_activation(menu_label(list, *other))) {
            out_.actions.push_back(typename Action<P>::Move{panel, *other, model::Placement<P>::tab()});
            gui::close_popup(ctx);
          }
        }
      });
    });
  }
  if (perm.closable && detail::primary_activation(item(style_.close_label))) {
    out_.actions.push_back(typename Action<P>::Close{panel});
    gui::close_popup(ctx);
  }
}

// Draws a panel's background and body in a region of its own. The clip is cut with the parent's,
// so a body cannot paint outside its rectangle or outside an enclosing clip.
template <class P>
void Renderer<P>::contents(gui::Ui& ui, const P& panel, gui::Rect rect) {
  if (!detail::valid_rect(rect)) return;
  if (ui.is_visible()) ui.painter().rect_filled(rect, gui::CornerRadius(), style_.panel_fill);
  gui::Ui child = ui.child_ui(rect, gui::Layout::top_down());
  child.set_clip_rect(rect.intersect(ui.clip_rect()));
  child.push_id(std::to_string(panel_id(id_, "body", panel).value()), [&](gui::Ui& c) { content_.body(c, panel); });
  gui::Context& ctx = ui.ctx();
  auto pos = ctx.pointer_interact_pos();
  // A press anywhere in the visible part of the body counts, whatever widget the host drew there.
  // Where bodies overlap, the one drawn later overwrites the value, and that is the window further
  // in front.
  if (pos && child.clip_rect().contains(*pos) && ctx.input().pointer.primary_pressed()) out_.activated = panel;
}

template <class P>
gui::Response Renderer<P>::menu_label(gui::Ui& ui, const P& panel) {
  std::string text = content_.label(ui, panel, label_(panel), style_, style_.text_color);
  gui::widgets::ButtonOptions o;
  o.frame = false;
  return gui::widgets::button(ui, text, o);
}

// Windows are sorted by their place in the toolkit's layer order, so later ones lie in front both
// on screen and in targets_.
template <class P>
void Renderer<P>::floating(gui::Context& ctx, const std::optional<P>& raise) {
  gui::Rect screen = ctx.screen_rect();
  if (!detail::valid_rect(screen)) return;
  std::vector<gui::LayerId> order = ctx.layer_order();
  auto key = [&](const model::Floating<P>& f) -> std::size_t {
    // Windows without a layer yet sort to the end and count as frontmost. The stable sort keeps
    // their layout order among themselves.
    if (f.panels.empty()) return std::numeric_limits<std::size_t>::max();
    gui::Id wid = panel_id(id_, "floating", f.panels[0]);
    for (std::size_t i = 0; i < order.size(); ++i)
      if (order[i].id == wid) return i;
    return std::numeric_limits<std::size_t>::max();
  };
  std::vector<const model::Floating<P>*> windows;
  for (const auto& f : layout_.floating) windows.push_back(&f);
  std::stable_sort(windows.begin(), windows.end(),
                   [&](const model::Floating<P>* a, const model::Floating<P>* b) { return key(*a) < key(*b); });
  for (const model::Floating<P>* f : windows) {
    if (f->panels.empty()) continue;
    SizeLimits lim = node_limits(Node<P>::tabs(f->panels, f->active));
    // The stored size is fitted to the limits of the group and then to the screen, so on a screen
    // smaller than the minimum the screen wins. A NaN size falls back to the minimum.
    gui::Vec2 size(detail::nan_min(detail::nan_max(f->rect[2], lim.min_width), lim.max_width),
                   detail::nan_min(detail::nan_max(f->rect[3], lim.min_height), lim.max_height));
    gui::Rect drawn = clamp_float(gui::Rect(gui::pos2(f->rect[0], f->rect[1]),
                                            gui::pos2(f->rect[0] + size.x, f->rect[1] + size.y)),
                                  screen);
    size = drawn.size();
    // A window is known by its first panel; if another panel takes that place, the toolkit sees a
    // new window.
    gui::Id wid = panel_id(id_, "floating", f->panels[0]);
    if (raise && std::find(f->panels.begin(), f->panels.end(), *raise) != f->panels.end()) {
      ctx.move_to_top(gui::LayerId{gui::Order::Middle, wid});
      ctx.memory().request_focus(panel_id(id_, "tab", *raise));
      out_.activated = *raise;
    }
    gui::Area(wid).order(gui::Order::Middle).fixed_pos(drawn.min).constrain_to(screen).show(
        ctx, [&](gui::Ui& ui) { window_body(ui, *f, size, lim); });
  }
}

// Draws a window's tab group and then the resize corner on top of it. The pointer and the arrow
// keys feed one delta, which ends in a single MoveFloating action.
template <class P>
void Renderer<P>::window_body(gui::Ui& ui, const model::Floating<P>& f, gui::Vec2 size, SizeLimits lim) {
  gui::Context& ctx = ui.ctx();
  gui::Rect r = ui.allocate_space(size);
  group(ui, f.panels, f.active, r, true);
  gui::Rect g(gui::pos2(std::max(r.max.x - 12.0f, r.min.x), std::max(r.max.y - 12.0f, r.min.y)), r.max);
  gui::Id gid = panel_id(id_, "floating", f.panels[0]).with("resize");
  gui::Response gr = ui.interact(g, gid, gui::Sense::drag());
  register_interaction(ctx, gid);
  gr.widget_info(gui::Role::Button, style_.window_resize_label);
  if (gr.hovered) ctx.set_cursor_icon(gui::CursorIcon::ResizeNwSe);
  // Taking focus at the start of a drag lets the arrow keys go on with the resize afterwards.
  if (gr.drag_started) ctx.memory().request_focus(gid);
  gui::Vec2 delta = gr.dragged ? ctx.input().pointer.delta : gui::Vec2{};
  if (gr.has_focus) {
    ctx.memory().set_focus_lock_filter(gid, gui::EventFilter{false, true, true, false});
    if (ctx.consume_key({}, gui::Key::ArrowLeft)) delta.x -= 8;
    if (ctx.consume_key({}, gui::Key::ArrowRight)) delta.x += 8;
    if (ctx.consume_key({}, gui::Key::ArrowUp)) delta.y -= 8;
    if (ctx.consume_key({}, gui::Key::ArrowDown)) delta.y += 8;
  }
  if (gr.enabled && (delta.x != 0 || delta.y != 0)) {
    gui::Rect screen = ctx.screen_rect();
    float min_w = detail::nan_max(lim.min_width, 40.0f), min_h = detail::nan_max(lim.min_height, style_.tab_height + 20);
    // The screen is applied last and beats the minimum: a wanted 30 with a minimum of 40 becomes
    // 40, but with only 35 units of screen it becomes 35.
    auto fit = [](float v, float lo, float hi, float room) {
      return detail::nan_min(detail::nan_min(detail::nan_max(v, lo), hi), room);
    };
    float w = fit(size.x + delta.x, min_w, lim.max_width, screen.width());
    float h = fit(size.y + delta.y, min_h, lim.max_height, screen.height());
    // The top left corner stays where the window is drawn, so only the right and bottom edges
    // move.
    out_.actions.push_back(typename Action<P>::MoveFloating{f.panels[0], model::FloatRect{r.min.x, r.min.y, w, h}});
  }
  if ((gr.hovered || gr.dragged || gr.has_focus) && ui.is_visible())
    ui.painter().line_segment(gui::pos2(g.min.x, r.max.y), gui::pos2(r.max.x, g.min.y), gui::Stroke{2.0f, style_.accent});
}

// Ends or continues the drag of a window by its grip. The movement itself was already sent from
// group(), so what remains is to report the pointer to the host, to restore the start rectangle on
// a cancel, and to drop the record.
template <class P>
void Renderer<P>::finish_group_drag(gui::Context& ctx) {
  gui::Id key = id_.with("group-drag");
  auto gd = ctx.data().template get<GroupDrag<P>>(key);
  if (!gd) return;
  const model::Floating<P>* window = nullptr;
  for (const auto& f : layout_.floating) {
    if (std::find(f.panels.begin(), f.panels.end(), gd->panel) == f.panels.end()) continue;
    // The permissions are checked again in each frame; a window that is gone or may no longer move
    // ends the drag and stays where it is.
    if (std::all_of(f.panels.begin(), f.panels.end(), [&](const P& p) { return permissions_(p).movable; })) window = &f;
    break;
  }
  if (!window) {
    ctx.data().template remove<GroupDrag<P>>(key);
    return;
  }
  const auto& in = ctx.input();
  auto pos = ctx.pointer_interact_pos();
  if (in.key_pressed(gui::Key::Escape)) {
    ctx.data().template remove<GroupDrag<P>>(key);
    out_.actions.push_back(typename Action<P>::MoveFloating{gd->panel, gd->start_rect});
    return;
  }
  // While the button is held the record stays in place for the next frame.
  if (in.pointer.primary_down() && in.focused) {
    if (pos && !excluded(*pos)) out_.dragged_outside = gd->panel;
    return;
  }
  // From here on the button is up or the focus is lost, and the drag is over either way.
  ctx.data().template remove<GroupDrag<P>>(key);
  if (!in.focused) {
    out_.actions.push_back(typename Action<P>::MoveFloating{gd->panel, gd->start_rect});
  } else if (in.pointer.primary_released() && pos && std::isfinite(pos->x) && std::isfinite(pos->y) && !excluded(*pos)) {
    out_.released_outside = std::pair{gd->panel, *pos};
  }
}

// Follows a panel drag from its Drag record: a preview while the button is down, one action when
// it is released. It needs the complete target list, so it runs after docked groups and windows
// are drawn.
template <class P>
void Renderer<P>::finish_drag(gui::Context& ctx) {
  auto drag = ctx.data().template get<Drag<P>>(id_.with("drag"));
  if (!drag) return;
  auto pos = ctx.pointer_interact_pos();
  const bool down = ctx.input().pointer.primary_down();
  const bool released = ctx.input().pointer.primary_released();
  const bool focused = ctx.input().focused;
  // Consumed only after a drag was found, so Escape stays available to other code the rest of the
  // time.
  const bool escape = ctx.consume_key({}, gui::Key::Escape);
  // With the button neither down nor just released, the release happened unseen, and the drag is
  // given up instead of dropping at a late position.
  if (escape || !focused || !layout_.contains(drag->panel) || (!down && !released)) {
    cancel_drag<P>(ctx, id_);
    return;
  }
  // Over an excluded area a held drag waits without a preview and can come back; letting go there
  // cancels it.
  if (!pos || !std::isfinite(pos->x) || !std::isfinite(pos->y) || excluded(*pos)) {
    if (released) cancel_drag<P>(ctx, id_);
    return;
  }
  auto choice = targets::resolve_drop(targets_, drag->panel, *pos);
  const bool floatable = permissions_(drag->panel).floatable;
  // Takes the size of the tab, not of the panel. floating() enlarges the window to the panel's
  // minimum when it draws it.
  gui::Rect float_rect = clamp_float(gui::Rect::from_min_size(*pos - drag->grab, drag->tab_rect.size()), ctx.screen_rect());
  if (!released) {
    gui::Painter p = ctx.layer_painter(gui::LayerId{gui::Order::Foreground, id_.with("drop-preview")});
    // The preview matches the result of a release: an area for a zone, a bar for a place between
    // tabs, or an outline where the panel would float.
    if (choice && choice->zone) {
      gui::Color32 a = style_.accent;
      // Scales colour and alpha alike to 15 percent, rounded to the nearest whole number: 200
      // gives 30 and 255 gives 38.
      auto f = [](std::uint8_t c) { return static_cast<std::uint8_t>(std::clamp(c * 0.15f + 0.5f, 0.0f, 255.0f)); };
      p.rect_filled(choice->zone->shrink(1), gui::CornerRadius(), gui::Color32(f(a.r), f(a.g), f(a.b), f(a.a)));
      p.rect_stroke(choice->zone->shrink(1), gui::CornerRadius(), gui::Stroke{2.0f, a}, gui::StrokeKind::Inside);
    } else if (choice && choice->marker) {
      p.rect_filled(*choice->marker, gui::CornerRadius(), style_.accent);
    } else if (!choice && floatable) {
      p.rect_stroke(float_rect, gui::CornerRadius(), gui::Stroke{2.0f, style_.accent}, gui::StrokeKind::Inside);
    }
    return;
  }
  // The button is up, so the drag ends whatever the drop leads to, and the returns below need no
  // cleanup.
  cancel_drag<P>(ctx, id_);
  if (drag->origin.distance(*pos) < 2.0f) return;
  std::optional<Action<P>> action;
  if (choice) {
    action = choice->action;
  } else if (floatable) {
    // A docked tab let go over its own old place stays docked. In a floating window the same
    // release does make the panel a window of its own.
    bool docked = std::none_of(layout_.floating.begin(), layout_.floating.end(), [&](const model::Floating<P>& f) {
      return std::find(f.panels.begin(), f.panels.end(), drag->panel) != f.panels.end();
    });
    if (drag->tab_rect.contains(*pos) && docked) return;
    action = typename Action<P>::Float{drag->panel,
                                       {float_rect.min.x, float_rect.min.y, float_rect.width(), float_rect.height()}};
  }
  if (!action) return;
  // The action is tried on a copy first, and only one that the layout accepts under the current
  // permissions is passed on. The layout given by the host stays untouched.
  Layout<P> copy = layout_;
  if (!copy.apply_with_permissions(*action, permissions_)) return;
  out_.actions.push_back(*action);
  out_.activated = drag->panel;
}

// Runs one frame: check the input, draw the docked tree, draw the windows above it, settle the
// drags, and store the list of controls for the next frame.
template <class P>
DockOutput<P> DockArea<P>::show_with_limits(gui::Ui& ui, const Layout<P>& layout, const DockStyle& style,
                                            const LabelFn<P>& label, const PermissionsFn<P>& permissions,
                                            const LimitsFn<P>& limits,
                                            std::function<void(gui::Ui&, const P&)> body) && {
  gui::Context& ctx = ui.ctx();
  gui::Rect rect = ui.available_rect_before_wrap();
  // An invalid layout is refused before drawing, and a drag in progress is cancelled because its
  // targets would no longer be drawn.
  if (auto ok = layout.validate(); !ok) {
    cancel_drag<P>(ctx, id);
    DockOutput<P> out;
    out.error = ok.error();
    return out;
  }
  if (!style.valid() || !detail::valid_rect(rect)) {
    cancel_drag<P>(ctx, id);
    DockOutput<P> out;
    out.error = DockError::InvalidGeometry;
    return out;
  }
  // Declared before the renderer, which keeps a reference to it.
  BodyContent<P> content(std::move(body));
  Renderer<P> r(id, layout, style, label, permissions, limits, content, excluded);
  if (layout.root) {
    std::vector<bool> path;
    r.node(ui, *layout.root, rect, path);
    // Claims the region in the parent, so what the host adds next does not land on top of the
    // dock. Without a root nothing is claimed.
    ui.allocate_rect(rect, gui::Sense::hover());
  }
  // Windows are drawn even when nothing is docked.
  r.floating(ctx, raise);
  r.finish_group_drag(ctx);
  r.finish_drag(ctx);
  // Must come after the finish functions, since a cancel in finish_drag removes the stored list.
  // Replacing it also forgets controls that were not drawn in this frame.
  ctx.data().insert(detail::owned_key(id), r.interactions());
  return std::move(r.output());
}

// Rebuilds the ids that the renderer gives its controls and compares each with the focused one. A
// control added to the renderer, or a changed salt, has to be repeated here to be recognised.
template <class P>
bool DockArea<P>::chrome_has_focus(gui::Context& ctx, const Layout<P>& layout) const {
  gui::Id focused = ctx.memory().focused();
  // A focused id without a widget rectangle belongs to a control that is not on screen, so it does
  // not count.
  if (focused.is_null() || !layout.validate() || !ctx.widget_rect(focused)) return false;
  for (const auto& f : layout.floating) {
    for (const P& p : f.panels)
      if (focused == panel_id(id, "tab", p) || focused == panel_id(id, "overflow", p)) return true;
    if (!f.panels.empty()) {
      if (focused == panel_id(id, "move-group", f.panels[0])) return true;
      if (focused == panel_id(id, "floating", f.panels[0]).with("resize")) return true;
    }
  }
  if (!layout.root) return false;
  // A work list in place of recursion; each node carries its own path, built with the same turns
  // as in node(), so a split's id comes out equal.
  std::vector<std::pair<const Node<P>*, std::vector<bool>>> todo{{&*layout.root, {}}};
  while (!todo.empty()) {
    auto [n, path] = std::move(todo.back());
    todo.pop_back();
    if (const auto* t = n->as_tabs()) {
      for (const P& p : t->panels)
        if (focused == panel_id(id, "tab", p) || focused == panel_id(id, "overflow", p)) return true;
      if (!t->panels.empty() && focused == panel_id(id, "move-group", t->panels[0])) return true;
    } else if (const auto* st = n->as_stack()) {
      for (const auto& e : st->entries)
        if (focused == panel_id(id, "tab", e.panel) || focused == panel_id(id, "collapse", e.panel) ||
            focused == panel_id(id, "stack-resize", e.panel))
          return true;
    } else {
      const auto& s = *n->as_split();
      if (focused == path_id(id, path)) return true;
      auto second = path;
      second.push_back(true);
      // The second side has its own copy of the path by now, so the original can be extended for
      // the first side and moved on.
      path.push_back(false);
      todo.emplace_back(&*s.second, std::move(second));
      todo.emplace_back(&*s.first, std::move(path));
    }
  }
  return false;
}

}  // namespace quolm_ui::docking::surface
