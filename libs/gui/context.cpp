#include "gui/context.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <unordered_map>

#include "gui/input_state.hpp"
#include "gui/internal/popups.hpp"

namespace gui {

namespace {

struct WidgetRect {
  Id id;
  LayerId layer;
  Rect rect;
  Rect interact;
  Sense sense;
  bool enabled = true;
};

struct Hits {
  Id click;
  Id drag;
};

struct Anim {
  float from = 0, to = 0;
  double start = 0;
  float duration = 0;
};

// IdIndex: where each id of last pass lies in its widget list; rebuilt
// every pass without allocating (open addressing over the ids' own hashes;
// a later entry of the same id wins). A slot counts only when it was
// written in the current pass (its stamp), so a rebuild writes the ids'
// slots and nothing else: the table is not cleared each pass.
class IdIndex {
 public:
  void rebuild(const std::vector<WidgetRect>& widgets) {
    std::size_t cap = 16;
    while (cap < widgets.size() * 2) cap *= 2;
    // The table grows as needed and shrinks only when far too big.
    if (cap > slots_.size() || 16 * cap < slots_.size() || ++stamp_ == 0) {
      slots_.assign(cap, Slot{});
      stamp_ = 1;
    }
    const std::size_t mask = slots_.size() - 1;
    null_ = kNone;
    for (std::size_t i = 0; i < widgets.size(); ++i) {
      const std::uint64_t v = widgets[i].id.value();
      if (v == 0) {
        null_ = static_cast<std::uint32_t>(i);
        continue;
      }
      std::size_t at = static_cast<std::size_t>(v) & mask;
      while (slots_[at].stamp == stamp_ && slots_[at].key != v) at = (at + 1) & mask;
      slots_[at] = Slot{v, static_cast<std::uint32_t>(i), stamp_};
    }
  }
  // find: the widget's place, or nullptr.
  const std::uint32_t* find(Id id) const {
    const std::uint64_t v = id.value();
    if (v == 0) return null_ == kNone ? nullptr : &null_;
    if (slots_.empty()) return nullptr;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = static_cast<std::size_t>(v) & mask;; at = (at + 1) & mask) {
      const Slot& s = slots_[at];
      if (s.stamp != stamp_) return nullptr;
      if (s.key == v) return &s.index;
    }
  }
  bool contains(Id id) const { return find(id) != nullptr; }

 private:
  static constexpr std::uint32_t kNone = static_cast<std::uint32_t>(-1);
  struct Slot {
    std::uint64_t key = 0;
    std::uint32_t index = 0;
    std::uint32_t stamp = 0;  // the rebuild that wrote it
  };
  std::vector<Slot> slots_;
  std::uint32_t stamp_ = 0;
  std::uint32_t null_ = kNone;
};

constexpr double kNoRepaint = std::numeric_limits<double>::infinity();

// layer_order_into: every known layer, back to front, into `out`.
void layer_order_into(const AreasState& areas, std::vector<LayerId>& out) {
  out.clear();
  for (std::size_t o = 0; o < ORDER_COUNT; ++o) {
    for (const auto& l : areas.order) {
      if (static_cast<std::size_t>(l.order) == o) out.push_back(l);
    }
  }
}

// LayerRects: a rectangle per layer for this frame, side by side (a frame
// has a few layers): emptied each frame without giving its room back.
class LayerRects {
 public:
  Rect* find(const LayerId& layer) {
    for (auto& [l, r] : items_)
      if (l == layer) return &r;
    return nullptr;
  }
  const Rect* find(const LayerId& layer) const { return const_cast<LayerRects*>(this)->find(layer); }
  // at: the layer's rectangle, or a new one set to `init`.
  Rect& at(const LayerId& layer, const Rect& init, bool* fresh = nullptr) {
    if (Rect* r = find(layer)) {
      if (fresh) *fresh = false;
      return *r;
    }
    if (fresh) *fresh = true;
    return items_.emplace_back(layer, init).second;
  }
  void clear() { items_.clear(); }

 private:
  std::vector<std::pair<LayerId, Rect>> items_;
};

// PointStore: the points of the paths a frame adds through add_path, in
// blocks that never move while the paths point into them; emptied without
// giving its blocks back.
class PointStore {
 public:
  // take: room for `n` points, valid until the store is cleared.
  std::span<Pos2> take(std::size_t n) {
    while (block_ < blocks_.size() && used_ + n > blocks_[block_].size) {
      ++block_;
      used_ = 0;
    }
    if (block_ == blocks_.size()) {
      const std::size_t size = std::max(n, kBlock);
      blocks_.push_back({std::make_unique_for_overwrite<Pos2[]>(size), size});
      used_ = 0;
    }
    Pos2* at = blocks_[block_].points.get() + used_;
    used_ += n;
    return {at, n};
  }
  // give_back: the last `n` points taken, unused.
  void give_back(std::size_t n) { used_ -= n; }
  void clear() {
    block_ = 0;
    used_ = 0;
  }

 private:
  static constexpr std::size_t kBlock = 4096;
  struct Block {
    std::unique_ptr<Pos2[]> points;
    std::size_t size = 0;
  };
  std::vector<Block> blocks_;
  std::size_t block_ = 0, used_ = 0;  // the block in use, points used in it
};

}  // namespace

class ContextImpl {
 public:
  // self: a handle that does not own this context, for responses to point
  // at: it lives exactly as long as the context.
  std::unique_ptr<Context> self;
  std::mutex repaint_mutex;
  double repaint_delay = kNoRepaint;  // requested for the next frame
  std::function<void(RepaintInfo)> repaint_callback;

  std::uint64_t frame_nr = 0;
  bool in_frame = false;
  bool discard = false;
  InputState input;
  Memory memory;
  std::shared_ptr<const Style> style = std::make_shared<const Style>();
  std::optional<FontDefinitions> pending_fonts;
  std::unique_ptr<Fonts> fonts;
  std::shared_ptr<TextureManager> tex = std::make_shared<TextureManager>();
  // Shape lists by layer, kept from frame to frame so that their storage
  // is reused; a layer's list is empty until the layer paints this frame.
  std::map<LayerId, std::vector<ClippedShape>> graphics;
  // The list painted last: most shapes go to the layer before them.
  LayerId last_layer;
  std::vector<ClippedShape>* last_list = nullptr;
  std::vector<ClippedShape>& graphics_of(LayerId layer) {
    if (last_list == nullptr || !(last_layer == layer)) {
      last_list = &graphics[layer];
      last_layer = layer;
    }
    return *last_list;
  }
  // The list handed over as last frame's output takes room of that size
  // again when its layer first paints (by then last frame's output is
  // mostly freed, and its memory comes back still in cache).
  std::vector<ClippedShape>* handed = nullptr;
  std::size_t handed_room = 0;
  void first_of_frame(LayerId layer, std::vector<ClippedShape>& v) {
    saw(layer);
    if (&v == handed) {
      v.reserve(handed_room);
      handed = nullptr;
    }
  }
  void add_shape(LayerId layer, Rect clip, Shape&& shape) {
    auto& v = graphics_of(layer);
    if (v.empty()) first_of_frame(layer, v);
    // A shape wholly outside its clip would be dropped by the tessellator
    // (the same test): it is not kept at all.
    if (!clip.is_positive() || (memory.options.tessellation.coarse_culling && !clip.intersects(shape.visual_bounds())))
      return;
    if (std::holds_alternative<std::monostate>(shape.v)) ++placeholders;  // nothing to paint: left out
    if (texts_wanted)
      if (const auto* t = std::get_if<TextShape>(&shape.v); t && t->galley) note_text(clip, *t);
    v.emplace_back(clip, std::move(shape));
  }
  // add_kind: the same for a shape of a known kind (rectangles, images,
  // texts: most of a frame), built in its place in the layer's list.
  template <class T>
  void add_kind(LayerId layer, const Rect& clip, T&& shape) {
    auto& v = graphics_of(layer);
    if (v.empty()) first_of_frame(layer, v);
    if (!clip.is_positive() || (memory.options.tessellation.coarse_culling && !clip.intersects(bounds_of(shape)))) return;
    if constexpr (std::is_same_v<std::decay_t<T>, TextShape>) {
      if (texts_wanted && shape.galley) note_text(clip, shape);
    }
    // Built from its parts in its place: neither zeroed first (a string
    // store of the whole entry) nor reset from an empty shape.
    v.emplace_back(clip, std::forward<T>(shape));
  }
  // The shape's visual_bounds, for the kinds add_kind takes.
  static Rect bounds_of(const RectShape& s) { return s.rect.expand(s.stroke.width + s.blur_width + 1); }
  static Rect bounds_of(const TextShape& s) {
    if (!s.galley) return Rect::nothing();
    return s.galley->rect.translate(s.pos.to_vec2()).expand(s.galley->rows.empty() ? 0 : 4);
  }
  static Rect bounds_of(const CircleShape& s) {
    return Rect::from_center_size(s.center, Vec2::splat(2 * s.radius + s.stroke.width + 2));
  }
  static Rect bounds_of(const LineSegmentShape& s) { return Rect::from_two_pos(s.a, s.b).expand(s.stroke.width + 1); }
  static Rect bounds_of(const PathShape& s) {
    Rect r = Rect::nothing();
    for (Pos2 p : s.points) r.extend_with(p);
    return r.expand(s.stroke.width * 2 + 1);
  }
  // Two point stores take turns frame by frame, so that the paths of a
  // frame's output stay valid until the next frame ends.
  PointStore point_stores[2];
  std::size_t point_turn = 0;
  // add_path: a path whose points (moved by `offset`, when given) are
  // copied into this frame's point store.
  template <bool kOffset>
  void add_path(LayerId layer, const Rect& clip, std::span<const Pos2> points, Vec2 offset, bool closed, Color32 fill,
                Stroke stroke) {
    auto& v = graphics_of(layer);
    if (v.empty()) first_of_frame(layer, v);
    if (!clip.is_positive()) return;
    PointStore& store = point_stores[point_turn];
    const std::span<Pos2> room = store.take(points.size());
    Rect r = Rect::nothing();
    for (std::size_t i = 0; i < points.size(); ++i) {
      const Pos2 q = kOffset ? pos2(offset.x + points[i].x, offset.y + points[i].y) : points[i];
      room[i] = q;
      r.extend_with(q);
    }
    if (memory.options.tessellation.coarse_culling && !clip.intersects(r.expand(stroke.width * 2 + 1))) {
      store.give_back(points.size());
      return;
    }
    v.emplace_back(clip, PathShape{PathPoints::borrowed(room), closed, fill, stroke});
  }
  // Placeholders not set by the end of the frame (nothing to paint) are
  // left out of the output.
  std::size_t placeholders = 0;
  // clear_graphics: `handed_over` painted, and its list went out whole.
  void clear_graphics(const std::vector<ClippedShape>* handed_over = nullptr) {
    last_list = nullptr;
    for (auto it = graphics.begin(); it != graphics.end();) {
      // A layer that painted nothing last frame gives its storage back.
      if (it->second.empty() && &it->second != handed_over) {
        it = graphics.erase(it);
      } else {
        it->second.clear();
        ++it;
      }
    }
  }
  PlatformOutput out;
  std::vector<ViewportCommand> commands;
  std::vector<WidgetRect> widgets_prev, widgets_this;
  IdIndex prev_index;
  LayerRects layer_rects_this;
  std::vector<LayerId> layers_seen;  // this frame, in order of first use
  // saw: called for every widget and the first shape of each list, so the
  // common case (the layer seen last) is inlined and the search is not.
  [[gnu::always_inline]] void saw(LayerId layer) {
    // Widgets mostly follow one of their own layer: the last one seen first.
    if (!layers_seen.empty() && layers_seen.back() == layer) return;
    saw_other(layer);
  }
  [[gnu::noinline]] void saw_other(LayerId layer) {
    if (std::find(layers_seen.begin(), layers_seen.end(), layer) == layers_seen.end()) layers_seen.push_back(layer);
  }
  LayerRects layer_union_this;
  // The union of the layer that took the last widget (most widgets follow
  // one of their own layer); valid until the next layer's union is added.
  Rect* union_last = nullptr;
  LayerId union_last_layer;
  // The layer order of the frame's end, its room kept.
  std::vector<LayerId> order_scratch;
  std::unordered_map<Id, Anim> anims;
  Hits hits_now;
  float native_ppp = 1;
  std::optional<Context::ScrollTarget> scroll_target;
  // Extra windows: their contexts by id, and whether drawn this pass.
  std::function<bool(ImmediateViewport&)> viewport_renderer;
  struct Child {
    Context ctx;
    bool used = false;
  };
  std::map<Id, Child> viewports;
  // shares_textures: a window's context whose textures belong to the main
  // context (it hands over updates, never frees).
  bool shares_textures = false;
  bool access_wanted = false;
  int unseen_depth = 0;  // areas being laid out unseen, one inside another
  // The texts painted this frame and in the last whole one, while wanted.
  bool texts_wanted = false;
  std::vector<Context::DrawnText> texts, last_texts;
  void note_text(const Rect& clip, const TextShape& s) {
    const Galley& g = *s.galley;
    texts.push_back({g.job.text, g.rect.translate(s.pos.to_vec2()), clip, g.job.wrap.max_width, g.rows.size(),
                     g.elided, g.split_rows, {}});
    for (const Row& r : g.rows) {
      if (r.hyphen) texts.back().hyphens.emplace_back(r.byte_begin, r.byte_end);
    }
  }

  std::optional<LayerId> layer_id_at(Pos2 pos) const {
    const LayerId top = topmost_layer_at(pos);
    // Beneath a modal window the pointer reaches nothing: it is on the
    // window's layer wherever it is.
    if (beneath_modal(top)) return *memory.top_modal_layer;
    return top;
  }

  LayerId topmost_layer_at(Pos2 pos) const {
    const auto& areas = memory.areas;
    for (int o = static_cast<int>(ORDER_COUNT) - 1; o >= 0; --o) {
      for (auto it = areas.order.rbegin(); it != areas.order.rend(); ++it) {
        if (static_cast<int>(it->order) != o) continue;
        if (!areas.visible.contains(*it)) continue;
        auto r = areas.rects.find(*it);
        if (r != areas.rects.end() && r->second.contains(pos)) return *it;
      }
    }
    return LayerId::background();
  }

  // The last layer asked of beneath_modal and the answer (widgets mostly
  // follow one of their own layer); forgotten when the order or the modal
  // window changes.
  mutable LayerId beneath_asked;
  mutable std::optional<LayerId> beneath_modal_asked;
  mutable std::uint64_t beneath_pass = ~0ull;
  mutable bool beneath_answer = false;

  bool beneath_modal(const LayerId& layer) const {
    const std::optional<LayerId>& modal = memory.top_modal_layer;
    if (!modal || layer == *modal) return false;
    if (layer.order != modal->order) return layer.order < modal->order;
    if (beneath_pass == order_pass && beneath_asked == layer && beneath_modal_asked == modal) return beneath_answer;
    const auto& order = memory.areas.order;
    const auto at = std::find(order.begin(), order.end(), layer);
    const auto top = std::find(order.begin(), order.end(), *modal);
    // A layer met for the first time goes on top of its order; a modal
    // window met for the first time is above every layer known.
    const bool answer = at != order.end() && (top == order.end() || at < top);
    beneath_pass = order_pass;
    beneath_asked = layer;
    beneath_modal_asked = modal;
    beneath_answer = answer;
    return answer;
  }
  // order_pass: counts the changes of the layer order (the memo above
  // holds within one).
  std::uint64_t order_pass = 0;

  Hits hit_test(Pos2 pos) const {
    Hits h;
    auto layer = layer_id_at(pos);
    if (!layer) return h;
    for (auto it = widgets_prev.rbegin(); it != widgets_prev.rend(); ++it) {
      if (!(it->layer == *layer) || !it->enabled || !it->interact.contains(pos)) continue;
      if (it->sense.clicks && h.click.is_null()) h.click = it->id;
      if (it->sense.drags && h.drag.is_null()) h.drag = it->id;
      if (!h.click.is_null() && !h.drag.is_null()) break;
      // The topmost interactive widget takes the pointer from those below
      // it, except that a drag may still reach a draggable background.
      if (it->sense.clicks && !it->sense.drags) {
        // keep looking for a drag target below
      }
    }
    return h;
  }

  bool prev_rect_contains(Id id, Pos2 pos) const {
    const std::uint32_t* at = prev_index.find(id);
    return at && widgets_prev[*at].interact.contains(pos);
  }

  void process_pointer() {
    auto& it = memory.interaction;
    it.clicks.clear();
    it.drag_started_id = Id();
    it.drag_stopped_id = Id();
    const auto& opts = memory.options;
    for (const PointerEvent& ev : input.pointer.events) {
      switch (ev.kind) {
        case PointerEvent::Kind::Pressed: {
          Hits h = hit_test(ev.pos);
          it.potential_click_id = h.click;
          it.potential_drag_id = h.drag;
          it.press_origin = ev.pos;
          it.press_button = static_cast<std::uint8_t>(ev.button);
          auto& f = memory.focus;
          if (!f.focused.is_null() && f.focused != h.click && f.focused != h.drag && !prev_rect_contains(f.focused, ev.pos)) {
            f.lost = f.focused;
            f.focused = Id();
            f.filter = {};
          }
          if (auto layer = layer_id_at(ev.pos); layer && layer->order == Order::Middle) {
            memory.move_to_top(*layer);
            ++order_pass;
          }
          break;
        }
        case PointerEvent::Kind::Moved: {
          if (it.dragged_id.is_null() && !it.potential_drag_id.is_null() && it.press_origin &&
              input.pointer.down[it.press_button] && it.press_origin->distance(ev.pos) > opts.max_click_dist) {
            it.dragged_id = it.potential_drag_id;
            it.drag_started_id = it.dragged_id;
            it.potential_click_id = Id();
          }
          if (it.press_origin && it.press_origin->distance(ev.pos) > opts.max_click_dist) it.potential_click_id = Id();
          break;
        }
        case PointerEvent::Kind::Released: {
          if (ev.click > 0 && !it.potential_click_id.is_null()) {
            Hits h = hit_test(ev.pos);
            if (h.click == it.potential_click_id || prev_rect_contains(it.potential_click_id, ev.pos)) {
              it.clicks.push_back({it.potential_click_id, static_cast<std::uint8_t>(ev.button), ev.click});
            }
          }
          if (!it.dragged_id.is_null()) {
            it.drag_stopped_id = it.dragged_id;
            it.dragged_id = Id();
          }
          it.potential_click_id = Id();
          it.potential_drag_id = Id();
          it.press_origin.reset();
          break;
        }
      }
    }
    // A drag held while the button was released outside any event (window
    // lost focus) ends too.
    if (!it.dragged_id.is_null() && !input.pointer.any_down() && input.pointer.events.empty()) {
      it.drag_stopped_id = it.dragged_id;
      it.dragged_id = Id();
    }
    hits_now = input.pointer.latest_pos ? hit_test(*input.pointer.latest_pos) : Hits{};
  }

  void process_focus() {
    auto& f = memory.focus;
    f.id_previous_frame = f.focused;
    // Accessibility focus actions.
    for (const auto& e : input.events) {
      if (auto* a = e.get<Event::Access>()) {
        if (a->action == AccessAction::Focus) f.requested = a->target;
        if (a->action == AccessAction::Blur && f.focused == a->target) f.surrendered = true;
      }
    }
    // The focused widget vanished.
    if (!f.focused.is_null() && !prev_index.contains(f.focused) && frame_nr > 0) {
      f.lost = f.focused;
      f.focused = Id();
      f.filter = {};
    }
    if (f.surrendered) {
      f.surrendered = false;
    }
    if (f.requested) {
      if (f.focused != *f.requested) {
        if (!f.focused.is_null()) f.lost = f.focused;
        f.focused = *f.requested;
        f.gained = f.focused;
        f.filter = {};
      }
      f.requested.reset();
    }
    // Tab and Shift+Tab move the focus unless the focused widget keeps Tab;
    // Escape drops it unless kept.
    for (auto e = input.events.begin(); e != input.events.end();) {
      auto* k = e->get<Event::Key>();
      if (k && k->pressed && k->key == Key::Tab && !f.filter.tab && !k->modifiers.command && !k->modifiers.alt) {
        const auto& order = f.order_previous;
        if (!order.empty()) {
          auto cur = std::find(order.begin(), order.end(), f.focused);
          std::size_t idx;
          if (cur == order.end()) {
            idx = k->modifiers.shift ? order.size() - 1 : 0;
          } else {
            auto pos = static_cast<std::size_t>(cur - order.begin());
            idx = k->modifiers.shift ? (pos + order.size() - 1) % order.size() : (pos + 1) % order.size();
          }
          if (!f.focused.is_null()) f.lost = f.focused;
          f.focused = order[idx];
          f.gained = f.focused;
          f.filter = {};
        }
        e = input.events.erase(e);
        continue;
      }
      if (k && k->pressed && !f.focused.is_null() && k->modifiers.is_none()) {
        bool horizontal = k->key == Key::ArrowLeft || k->key == Key::ArrowRight;
        bool vertical = k->key == Key::ArrowUp || k->key == Key::ArrowDown;
        if ((horizontal && !f.filter.horizontal_arrows) || (vertical && !f.filter.vertical_arrows)) {
          Vec2 dir = k->key == Key::ArrowLeft ? vec2(-1, 0) : k->key == Key::ArrowRight ? vec2(1, 0)
                   : k->key == Key::ArrowUp ? vec2(0, -1) : vec2(0, 1);
          Id next = focus_in_direction(f.focused, dir);
          if (!next.is_null()) {
            f.lost = f.focused;
            f.focused = next;
            f.gained = next;
            f.filter = {};
            e = input.events.erase(e);
            continue;
          }
        }
      }
      if (k && k->pressed && k->key == Key::Escape && !f.focused.is_null() && !f.filter.escape) {
        f.lost = f.focused;
        f.focused = Id();
        f.filter = {};
        // Escape stays in the events: others (dialogs) may close on it.
      }
      ++e;
    }
    f.order.clear();
  }

  // focus_in_direction: the focusable widget of last pass nearest to the
  // focused one in a direction (arrow keys), favouring those in line.
  Id focus_in_direction(Id from, Vec2 dir) const {
    const std::uint32_t* cur = prev_index.find(from);
    if (!cur) return Id();
    Pos2 c = widgets_prev[*cur].rect.center();
    Id best;
    float best_score = std::numeric_limits<float>::infinity();
    for (Id id : memory.focus.order_previous) {
      if (id == from) continue;
      const std::uint32_t* at = prev_index.find(id);
      if (!at) continue;
      Vec2 d = widgets_prev[*at].rect.center() - c;
      float along = d.x * dir.x + d.y * dir.y;
      float across = std::fabs(d.x * dir.y - d.y * dir.x);
      if (along < 1) continue;
      float score = along + 2 * across;
      if (score < best_score) {
        best_score = score;
        best = id;
      }
    }
    return best;
  }

  void request_repaint_after(double secs) {
    if (!(secs >= 0)) secs = 0;
    std::function<void(RepaintInfo)> cb;
    {
      std::lock_guard lock(repaint_mutex);
      repaint_delay = std::min(repaint_delay, secs);
      cb = repaint_callback;
    }
    if (cb) cb(RepaintInfo{secs, frame_nr});
  }
};

// ---------------------------------------------------------------------------
// Memory

void Memory::move_to_top(LayerId layer) {
  auto& order = areas.order;
  std::erase(order, layer);
  order.push_back(layer);
}

std::vector<LayerId> Memory::layer_order() const {
  std::vector<LayerId> out;
  layer_order_into(areas, out);
  return out;
}

// ---------------------------------------------------------------------------
// Response

Vec2 Response::drag_delta() const {
  if (!dragged || ctx == nullptr) return {};
  const auto& origin = ctx->memory().interaction.press_origin;
  auto pos = ctx->input().pointer.latest_pos;
  // The pass that starts a drag carries the whole way from the press.
  if (drag_started && origin && pos) return *pos - *origin;
  return ctx->input().pointer.delta;
}

Response Response::union_with(const Response& o) const {
  Response r = *this;
  r.rect = rect.union_with(o.rect);
  r.interact_rect = interact_rect.union_with(o.interact_rect);
  r.contains_pointer |= o.contains_pointer;
  r.hovered |= o.hovered;
  r.highlighted |= o.highlighted;
  for (std::size_t i = 0; i < POINTER_BUTTON_COUNT; ++i) {
    r.clicked[i] |= o.clicked[i];
    r.double_clicked[i] |= o.double_clicked[i];
    r.triple_clicked[i] |= o.triple_clicked[i];
  }
  r.drag_started |= o.drag_started;
  r.dragged |= o.dragged;
  r.drag_stopped |= o.drag_stopped;
  r.is_pointer_button_down_on |= o.is_pointer_button_down_on;
  if (!r.interact_pointer_pos) r.interact_pointer_pos = o.interact_pointer_pos;
  r.has_focus |= o.has_focus;
  r.gained_focus |= o.gained_focus;
  r.lost_focus |= o.lost_focus;
  r.changed |= o.changed;
  return r;
}

void Response::widget_info(Role role, std::string_view label, std::optional<std::string> value,
                           std::optional<bool> selected) const {
  if (ctx == nullptr || !ctx->accessibility_wanted()) return;
  AccessNode n;
  n.id = id;
  n.role = role;
  n.label = std::string(label);
  n.value = std::move(value);
  n.selected = selected;
  n.enabled = enabled;
  n.focused = has_focus;
  n.rect = rect;
  ctx->push_access_node(std::move(n));
}

void Response::numeric_info(Role role, std::string_view label, double value, double min, double max, double step) const {
  if (ctx == nullptr || !ctx->accessibility_wanted()) return;
  AccessNode n;
  n.id = id;
  n.role = role;
  n.label = std::string(label);
  n.numeric_value = value;
  n.min = min;
  n.max = max;
  n.step = step;
  n.enabled = enabled;
  n.focused = has_focus;
  n.rect = rect;
  ctx->push_access_node(std::move(n));
}

const Response& Response::on_hover_cursor(CursorIcon icon) const {
  if (hovered && ctx != nullptr) ctx->set_cursor_icon(icon);
  return *this;
}

// ---------------------------------------------------------------------------
// Painter

void Painter::add(Shape shape) const { ctx_->impl().add_shape(layer_, clip_, std::move(shape)); }
void Painter::add(RectShape shape) const { ctx_->impl().add_kind(layer_, clip_, std::move(shape)); }
void Painter::add(CircleShape shape) const { ctx_->impl().add_kind(layer_, clip_, std::move(shape)); }
void Painter::add(PathShape shape) const { ctx_->impl().add_kind(layer_, clip_, std::move(shape)); }
void Painter::add(LineSegmentShape shape) const { ctx_->impl().add_kind(layer_, clip_, std::move(shape)); }
void Painter::add(TextShape shape) const { ctx_->impl().add_kind(layer_, clip_, std::move(shape)); }
void Painter::add_path(std::span<const Pos2> points, bool closed, Color32 fill, Stroke stroke) const {
  ctx_->impl().add_path<false>(layer_, clip_, points, Vec2(), closed, fill, stroke);
}
void Painter::add_path(std::span<const Pos2> points, Vec2 offset, bool closed, Color32 fill, Stroke stroke) const {
  ctx_->impl().add_path<true>(layer_, clip_, points, offset, closed, fill, stroke);
}
std::size_t Painter::add_placeholder() const { return ctx_->add_placeholder(layer_); }
void Painter::set(std::size_t index, Shape shape) const { ctx_->set_shape(layer_, index, clip_, std::move(shape)); }

void Painter::rect_filled(Rect r, CornerRadius radius, Color32 fill) const {
  RectShape s;
  s.rect = r;
  s.radius = radius;
  s.fill = fill;
  ctx_->impl().add_kind(layer_, clip_, std::move(s));
}
void Painter::rect_stroke(Rect r, CornerRadius radius, Stroke stroke, StrokeKind kind) const {
  RectShape s;
  s.rect = r;
  s.radius = radius;
  s.stroke = stroke;
  s.stroke_kind = kind;
  ctx_->impl().add_kind(layer_, clip_, std::move(s));
}
void Painter::rect(Rect r, CornerRadius radius, Color32 fill, Stroke stroke, StrokeKind kind) const {
  RectShape s;
  s.rect = r;
  s.radius = radius;
  s.fill = fill;
  s.stroke = stroke;
  s.stroke_kind = kind;
  ctx_->impl().add_kind(layer_, clip_, std::move(s));
}
void Painter::circle_filled(Pos2 c, float radius, Color32 fill) const { add(CircleShape{c, radius, fill, {}}); }
void Painter::circle_stroke(Pos2 c, float radius, Stroke stroke) const { add(CircleShape{c, radius, {}, stroke}); }
void Painter::line_segment(Pos2 a, Pos2 b, Stroke stroke) const { add(LineSegmentShape{a, b, stroke}); }
void Painter::hline(float x0, float x1, float y, Stroke stroke) const { line_segment(pos2(x0, y), pos2(x1, y), stroke); }
void Painter::vline(float x, float y0, float y1, Stroke stroke) const { line_segment(pos2(x, y0), pos2(x, y1), stroke); }
void Painter::galley(Pos2 pos, std::shared_ptr<const Galley> g, Color32 fallback) const {
  TextShape t;
  t.pos = pos;
  t.galley = std::move(g);
  t.override_color = fallback;
  ctx_->impl().add_kind(layer_, clip_, std::move(t));
}
Rect Painter::text(Pos2 pos, Align2 align, std::string s, const FontId& font, Color32 color) const {
  auto g = ctx_->layout(std::move(s), font, color, std::numeric_limits<float>::infinity());
  Rect r = align.anchor_size(pos, g->size());
  galley(r.min, g);
  return r;
}
void Painter::image(TextureId texture, Rect r, Rect uv, Color32 tint) const {
  RectShape s;
  s.rect = r;
  s.fill = tint;
  s.texture = texture;
  s.uv = uv;
  ctx_->impl().add_kind(layer_, clip_, std::move(s));
}

// ---------------------------------------------------------------------------
// Context

Context::Context() : impl_(std::make_shared<ContextImpl>()) {
  impl_->self = std::make_unique<Context>(std::shared_ptr<ContextImpl>(std::shared_ptr<ContextImpl>(), impl_.get()));
}

FullOutput Context::run(RawInput raw, const std::function<void(Context&)>& fn) {
  begin_frame(std::move(raw));
  fn(*this);
  return end_frame();
}

void Context::begin_frame(RawInput raw) {
  auto& d = *impl_;
  {
    std::lock_guard lock(d.repaint_mutex);
    d.repaint_delay = kNoRepaint;
  }
  d.in_frame = true;
  d.discard = false;
  if (raw.viewport.native_pixels_per_point && *raw.viewport.native_pixels_per_point > 0 &&
      std::isfinite(*raw.viewport.native_pixels_per_point)) {
    d.native_ppp = *raw.viewport.native_pixels_per_point;
  }
  float& zoom = d.memory.options.zoom_factor;
  // The zoom stays within 0.5…3 whoever set it (options written directly,
  // a copied memory).
  zoom = !(zoom > 0) || !std::isfinite(zoom) ? 1.0f : std::clamp(zoom, 0.5f, 3.0f);
  d.input = d.input.begin_frame(std::move(raw), d.native_ppp, zoom, d.memory.options);
  if (d.memory.options.zoom_with_keyboard) {
    float z = zoom;
    if (d.input.consume_key(Modifiers::COMMAND(), Key::Plus) || d.input.consume_key(Modifiers::COMMAND(), Key::Equals)) {
      z = z * 1.1f;
    }
    if (d.input.consume_key(Modifiers::COMMAND(), Key::Minus)) z = z / 1.1f;
    if (d.input.consume_key(Modifiers::COMMAND(), Key::Num0)) z = 1;
    z = std::clamp(z, 0.5f, 3.0f);
    if (z != zoom) {
      zoom = z;
      d.request_repaint_after(0);
    }
  }
  if (d.pending_fonts || !d.fonts) {
    d.fonts = std::make_unique<Fonts>(d.pending_fonts ? std::move(*d.pending_fonts) : FontDefinitions::default_fonts(),
                                      d.input.pixels_per_point, d.input.max_texture_side);
    d.pending_fonts.reset();
  }
  d.fonts->begin_frame(d.input.pixels_per_point, d.input.max_texture_side);
  // Words broken before the hyphenation dictionary was in are laid out
  // again once it is: the window looks again now and then until then.
  if (d.fonts->awaiting_hyphenation()) d.request_repaint_after(0.1);
  // This frame's focus changes: a press elsewhere (process_pointer) counts
  // as much as Tab, Escape or a request (process_focus).
  d.memory.focus.gained = Id();
  d.memory.focus.lost = Id();
  d.process_pointer();
  // An open popup takes the keys before anything else sees them.
  internal::hold_menu_keys(*d.self);
  d.process_focus();
  for (auto& [layer, list] : d.graphics) list.clear();
  d.point_turn ^= 1;
  d.point_stores[d.point_turn].clear();
  d.placeholders = 0;
  d.out = PlatformOutput{};
  d.commands.clear();
  d.widgets_this.clear();
  d.layer_rects_this.clear();
  d.layer_union_this.clear();
  d.union_last = nullptr;
  d.layers_seen.clear();
  d.scroll_target.reset();
}

FullOutput Context::end_frame() {
  auto& d = *impl_;
  FullOutput out;
  // Layers: hit rectangles and order for the next frame.
  // The visible set and the hit rectangles are brought up to date in place
  // (the same layers from frame to frame keep their nodes).
  auto& areas = d.memory.areas;
  const auto seen = [&](const LayerId& l) {
    return std::find(d.layers_seen.begin(), d.layers_seen.end(), l) != d.layers_seen.end();
  };
  const auto rect_of = [&](const LayerId& l) -> const Rect* {
    if (const Rect* r = d.layer_rects_this.find(l)) return r;
    return d.layer_union_this.find(l);
  };
  std::erase_if(areas.visible, [&](const LayerId& l) { return !seen(l); });
  std::erase_if(areas.rects, [&](const auto& kv) { return !seen(kv.first) || rect_of(kv.first) == nullptr; });
  for (const auto& layer : d.layers_seen) {
    if (std::find(areas.order.begin(), areas.order.end(), layer) == areas.order.end()) areas.order.push_back(layer);
    areas.visible.insert(layer);
    if (const Rect* r = rect_of(layer)) areas.rects[layer] = *r;
  }
  if (areas.to_top) {
    d.memory.move_to_top(*areas.to_top);
    areas.to_top.reset();
  }
  ++d.order_pass;
  // A modal window is up while it is drawn: one left out of this pass
  // holds nothing beneath it any longer.
  if (d.memory.top_modal_layer && !seen(*d.memory.top_modal_layer)) d.memory.top_modal_layer.reset();
  // Shapes, back to front.
  std::size_t total = 0, painting = 0;
  std::vector<ClippedShape>* only = nullptr;
  for (auto& [layer, list] : d.graphics) {
    total += list.size();
    if (!list.empty()) {
      ++painting;
      only = &list;
    }
  }
  if (painting == 1 && d.placeholders == 0) {
    // One layer painted (a plain frame): its list is the output as it is,
    // and the layer takes fresh room of the same size for the next frame.
    out.shapes.swap(*only);
  } else {
    // The back layer that painted (most often the background, with most of
    // the frame's shapes) is handed over as it is and the others' shapes
    // are moved in after it, in the order they are painted.
    only = nullptr;
    layer_order_into(d.memory.areas, d.order_scratch);
    for (const auto& layer : d.order_scratch) {
      auto it = d.graphics.find(layer);
      if (it == d.graphics.end() || it->second.empty()) continue;
      auto& list = it->second;
      if (only == nullptr) {
        only = &list;
        out.shapes.swap(list);
        if (d.placeholders > 0)
          std::erase_if(out.shapes, [](const ClippedShape& s) { return std::holds_alternative<std::monostate>(s.shape.v); });
        out.shapes.reserve(total);
        continue;
      }
      for (auto& s : list) {
        if (!std::holds_alternative<std::monostate>(s.shape.v)) out.shapes.push_back(std::move(s));
      }
    }
  }
  d.placeholders = 0;
  d.clear_graphics(only);
  d.handed = only;
  d.handed_room = only ? out.shapes.size() : 0;
  // Widgets and focus order for the next frame.
  d.widgets_prev.swap(d.widgets_this);
  d.widgets_this.clear();
  d.prev_index.rebuild(d.widgets_prev);
  // Swapped, so that both lists keep their room from frame to frame.
  std::swap(d.memory.focus.order_previous, d.memory.focus.order);
  d.memory.focus.order.clear();
  // Textures: the atlas first, then the user's textures.
  out.textures_delta = d.fonts->take_texture_delta();
  out.textures_delta.append(d.shares_textures ? d.tex->take_sets() : d.tex->take_delta());
  // Extra windows not shown this pass are gone.
  for (auto it = d.viewports.begin(); it != d.viewports.end();) {
    if (!it->second.used) {
      // Its glyph atlas went to the shared renderer: free it there.
      if (const auto& f = it->second.ctx.impl_->fonts) out.textures_delta.free.push_back(f->texture_id());
      it = d.viewports.erase(it);
    } else {
      it->second.used = false;
      ++it;
    }
  }
  d.fonts->end_frame();
  out.platform_output = std::move(d.out);
  d.out = PlatformOutput{};
  out.viewport_commands = std::move(d.commands);
  d.commands.clear();
  out.pixels_per_point = d.input.pixels_per_point;
  if (d.discard) d.request_repaint_after(0);
  {
    std::lock_guard lock(d.repaint_mutex);
    out.repaint_delay = d.repaint_delay;
    d.repaint_delay = kNoRepaint;
  }
  if (d.texts_wanted) {
    std::swap(d.texts, d.last_texts);
    d.texts.clear();
  }
  // Dropping the previous frame's stale animations.
  ++d.frame_nr;
  d.in_frame = false;
  return out;
}

std::vector<ClippedPrimitive> Context::tessellate(const std::vector<ClippedShape>& shapes, float ppp) {
  auto& d = *impl_;
  if (!d.fonts) d.fonts = std::make_unique<Fonts>(FontDefinitions::default_fonts(), ppp, d.input.max_texture_side);
  Tessellator t(ppp, d.memory.options.tessellation, d.fonts->texture_id(), d.fonts->atlas().size());
  return t.tessellate(shapes);
}

std::uint64_t Context::frame_nr() const { return impl_->frame_nr; }

void Context::request_repaint() { impl_->request_repaint_after(0); }
void Context::request_repaint_after(double seconds) { impl_->request_repaint_after(seconds); }
void Context::set_request_repaint_callback(std::function<void(RepaintInfo)> callback) {
  std::lock_guard lock(impl_->repaint_mutex);
  impl_->repaint_callback = std::move(callback);
}
void Context::request_discard() { impl_->discard = true; }
bool Context::will_discard() const { return impl_->discard; }

Memory& Context::memory() { return impl_->memory; }
const Memory& Context::memory() const { return impl_->memory; }
void Context::set_memory(const Memory& m) { impl_->memory = m; }

const Style& Context::style() const { return *impl_->style; }
std::shared_ptr<const Style> Context::style_ptr() const { return impl_->style; }
void Context::set_style(Style style) { impl_->style = std::make_shared<const Style>(std::move(style)); }
void Context::set_visuals(Visuals v) {
  Style s = *impl_->style;
  s.visuals = std::move(v);
  set_style(std::move(s));
}

void Context::set_fonts(FontDefinitions definitions) { impl_->pending_fonts = std::move(definitions); }
Fonts& Context::fonts() {
  auto& d = *impl_;
  if (!d.fonts || d.pending_fonts) {
    d.fonts = std::make_unique<Fonts>(d.pending_fonts ? std::move(*d.pending_fonts) : FontDefinitions::default_fonts(),
                                      d.input.pixels_per_point, d.input.max_texture_side);
    d.pending_fonts.reset();
  }
  return *d.fonts;
}
std::shared_ptr<const Galley> Context::layout(std::string text, const FontId& font, Color32 color, float wrap_width) {
  return fonts().layout(std::move(text), font, color, wrap_width);
}
std::shared_ptr<const Galley> Context::layout_job(LayoutJob job) { return fonts().layout_job(std::move(job)); }

TextureHandle Context::load_texture(std::string name, ColorImage image, TextureOptions options) {
  TextureId id = impl_->tex->alloc(std::move(name), std::make_shared<const ColorImage>(std::move(image)), options);
  return TextureHandle(impl_->tex, id);
}
std::shared_ptr<TextureManager> Context::tex_manager() { return impl_->tex; }

const InputState& Context::input() const { return impl_->input; }
InputState& Context::input_mut() { return impl_->input; }
std::optional<Pos2> Context::pointer_hover_pos() const { return impl_->input.pointer.latest_pos; }
std::optional<Pos2> Context::pointer_interact_pos() const { return impl_->input.pointer.interact_pos; }
bool Context::consume_key(Modifiers modifiers, Key key) { return impl_->input.consume_key(modifiers, key); }

Rect Context::screen_rect() const { return impl_->input.screen_rect; }
float Context::pixels_per_point() const { return impl_->input.pixels_per_point; }
float Context::native_pixels_per_point() const { return impl_->native_ppp; }
float Context::zoom_factor() const { return impl_->memory.options.zoom_factor; }
void Context::set_zoom_factor(float zoom) {
  if (!std::isfinite(zoom) || !(zoom > 0)) return;
  zoom = std::clamp(zoom, 0.5f, 3.0f);
  if (zoom != impl_->memory.options.zoom_factor) {
    impl_->memory.options.zoom_factor = zoom;
    request_repaint();
  }
}

Response Context::interact(const Rect& clip_rect, LayerId layer, Id id, const Rect& rect, Sense sense, bool enabled) {
  auto& d = *impl_;
  // Beneath a modal window nothing takes input, whichever road drew it.
  enabled = enabled && !d.beneath_modal(layer);
  Rect irect = rect.intersect(clip_rect);
  d.saw(layer);
  d.widgets_this.push_back({id, layer, rect, irect, sense, enabled});
  if (irect.is_positive()) {
    if (d.union_last != nullptr && d.union_last_layer == layer) {
      *d.union_last = d.union_last->union_with(irect);
    } else {
      bool fresh = false;
      Rect& u = d.layer_union_this.at(layer, irect, &fresh);
      if (!fresh) u = u.union_with(irect);
      d.union_last = &u;
      d.union_last_layer = layer;
    }
  }
  if (sense.focusable && enabled) d.memory.focus.order.push_back(id);
  Response r;
  r.ctx = d.self.get();
  r.layer = layer;
  r.id = id;
  r.rect = rect;
  r.interact_rect = irect;
  r.sense = sense;
  r.enabled = enabled;
  const auto& ptr = d.input.pointer;
  const auto& it = d.memory.interaction;
  if (auto pos = ptr.latest_pos; pos && irect.contains(*pos) && d.layer_id_at(*pos) == layer) {
    r.contains_pointer = true;
    if (it.dragged_id.is_null() || it.dragged_id == id) {
      if (!sense.interactive() || !enabled) {
        r.hovered = true;
      } else {
        const Hits& h = d.hits_now;
        bool known = d.prev_index.contains(id);
        r.hovered = h.click == id || h.drag == id || (h.click.is_null() && h.drag.is_null()) || !known;
      }
    }
  }
  const auto& f = d.memory.focus;
  r.has_focus = f.focused == id && !id.is_null();
  r.gained_focus = f.gained == id && !id.is_null();
  r.lost_focus = f.lost == id && !id.is_null();
  if (enabled) {
    for (const auto& c : it.clicks) {
      if (c.id != id) continue;
      r.clicked[c.button] = true;
      if (c.count == 2) r.double_clicked[c.button] = true;
      if (c.count == 3) r.triple_clicked[c.button] = true;
    }
    r.drag_started = it.drag_started_id == id;
    r.dragged = it.dragged_id == id;
    r.drag_stopped = it.drag_stopped_id == id;
    r.is_pointer_button_down_on =
        (it.potential_click_id == id || it.potential_drag_id == id || it.dragged_id == id) && ptr.any_down();
    // One pass over the events: a screen reader's click, and Enter or Space
    // on the focused widget.
    const bool keys_click = r.has_focus && sense.clicks && !r.gained_focus;
    for (const auto& e : d.input.events) {
      if (auto* a = e.get<Event::Access>()) {
        if (a->target == id && a->action == AccessAction::Click) r.clicked[0] = true;
      } else if (keys_click) {
        auto* k = e.get<Event::Key>();
        if (k && k->pressed && !k->repeat && (k->key == Key::Enter || k->key == Key::Space) && k->modifiers.is_none()) {
          r.clicked[0] = true;
        }
      }
    }
  }
  if (r.is_pointer_button_down_on || r.dragged || r.drag_stopped || r.clicked[0] || r.clicked[1] || r.clicked[2]) {
    r.interact_pointer_pos = ptr.interact_pos;
  }
  return r;
}

std::optional<Rect> Context::widget_rect(Id id) const {
  const std::uint32_t* at = impl_->prev_index.find(id);
  if (!at) return std::nullopt;
  return impl_->widgets_prev[*at].rect;
}
std::optional<LayerId> Context::layer_id_at(Pos2 pos) const { return impl_->layer_id_at(pos); }
bool Context::beneath_modal(LayerId layer) const { return impl_->beneath_modal(layer); }
bool Context::pointer_over(const Rect& clip, LayerId layer, const Rect& rect) const {
  const auto pos = impl_->input.pointer.latest_pos;
  return pos && rect.intersect(clip).contains(*pos) && impl_->layer_id_at(*pos) == layer;
}
std::optional<LayerId> Context::layer_of(Id widget) const {
  const std::uint32_t* at = impl_->prev_index.find(widget);
  if (!at) return std::nullopt;
  return impl_->widgets_prev[*at].layer;
}
std::vector<Id> Context::clickable_in(LayerId layer, bool this_pass) const {
  const auto& d = *impl_;
  std::vector<Id> out;
  if (this_pass) {
    for (const WidgetRect& w : d.widgets_this)
      if (w.layer == layer && w.sense.focusable && w.sense.clicks && w.enabled) out.push_back(w.id);
    return out;
  }
  for (Id id : d.memory.focus.order_previous) {
    const std::uint32_t* at = d.prev_index.find(id);
    if (at && d.widgets_prev[*at].layer == layer && d.widgets_prev[*at].sense.clicks) out.push_back(id);
  }
  return out;
}
void Context::set_focus(Id id) {
  FocusState& f = impl_->memory.focus;
  if (f.focused == id) return;
  if (!f.focused.is_null()) f.lost = f.focused;
  f.focused = id;
  f.gained = id;
  f.filter = {};
}
bool Context::is_being_dragged(Id id) const { return impl_->memory.interaction.dragged_id == id && !id.is_null(); }
Id Context::dragged_id() const { return impl_->memory.interaction.dragged_id; }
void Context::set_dragged_id(Id id) {
  auto& it = impl_->memory.interaction;
  if (it.dragged_id != id) {
    it.dragged_id = id;
    it.drag_started_id = id;
  }
}
void Context::stop_dragging() {
  auto& it = impl_->memory.interaction;
  it.dragged_id = Id();
  it.potential_drag_id = Id();
  it.potential_click_id = Id();
}
bool Context::dragging_something_else(Id id) const {
  Id d = impl_->memory.interaction.dragged_id;
  return !d.is_null() && d != id;
}
bool Context::is_pointer_over_area() const {
  auto pos = pointer_hover_pos();
  if (!pos) return false;
  auto l = layer_id_at(*pos);
  return l && !(*l == LayerId::background());
}
bool Context::wants_pointer_input() const {
  return !impl_->memory.interaction.dragged_id.is_null() || is_pointer_over_area();
}
bool Context::wants_keyboard_input() const { return !impl_->memory.focus.focused.is_null(); }

std::optional<Event::Access> Context::access_action(Id id) const {
  for (const auto& e : impl_->input.events) {
    if (auto* a = e.get<Event::Access>(); a && a->target == id) return *a;
  }
  return std::nullopt;
}
void Context::push_access_node(AccessNode node) {
  if (impl_->access_wanted && impl_->unseen_depth == 0) impl_->out.access_nodes.push_back(std::move(node));
}
bool Context::drawing_unseen() const { return impl_->unseen_depth > 0; }
Context::UnseenScope::UnseenScope(Context& ctx, bool unseen) : ctx_(unseen ? &ctx : nullptr) {
  if (ctx_) ++ctx_->impl_->unseen_depth;
}
Context::UnseenScope::~UnseenScope() {
  if (ctx_) --ctx_->impl_->unseen_depth;
}
void Context::set_accessibility_wanted(bool on) { impl_->access_wanted = on; }
bool Context::accessibility_wanted() const { return impl_->access_wanted; }
void Context::set_texts_wanted(bool on) {
  impl_->texts_wanted = on;
  if (!on) {
    impl_->texts = {};
    impl_->last_texts = {};
  }
}
bool Context::texts_wanted() const { return impl_->texts_wanted; }
const std::vector<Context::DrawnText>& Context::drawn_texts() const { return impl_->last_texts; }

void Context::show_viewport_immediate(Id id, ViewportBuilder builder,
                                      const std::function<void(Context&, ViewportClass)>& fn) {
  auto& d = *impl_;
  if (!d.viewport_renderer) {
    fn(*this, ViewportClass::Embedded);
    return;
  }
  auto [it, fresh] = d.viewports.try_emplace(id);
  ContextImpl::Child& child = it->second;
  if (fresh) {
    child.ctx.impl_->tex = d.tex;
    child.ctx.impl_->shares_textures = true;
    if (d.fonts) child.ctx.set_fonts(d.fonts->definitions());
  }
  child.ctx.impl_->style = d.style;
  child.ctx.impl_->access_wanted = d.access_wanted;
  child.used = true;
  std::function<void(Context&)> ui = [&fn](Context& c) { fn(c, ViewportClass::Immediate); };
  ImmediateViewport vp{id, std::move(builder), &child.ctx, &ui};
  if (!d.viewport_renderer(vp)) {
    d.viewports.erase(id);  // never painted: nothing to free
    fn(*this, ViewportClass::Embedded);
  }
}

void Context::set_immediate_viewport_renderer(std::function<bool(ImmediateViewport&)> renderer) {
  impl_->viewport_renderer = std::move(renderer);
}

bool Context::close_requested() const { return impl_->input.raw.viewport.close_requested; }

void Context::scroll_to_rect(Rect rect, std::optional<Align> align) { impl_->scroll_target = ScrollTarget{rect, align}; }

std::optional<Context::ScrollTarget> Context::take_scroll_target(Rect content) {
  auto& t = impl_->scroll_target;
  if (!t || !content.intersects(t->rect)) return std::nullopt;
  auto out = t;
  t.reset();
  return out;
}

Painter Context::layer_painter(LayerId layer) { return Painter(this, layer, screen_rect()); }
void Context::move_to_top(LayerId layer) { impl_->memory.areas.to_top = layer; }
void Context::set_layer_rect(LayerId layer, Rect rect) {
  impl_->saw(layer);
  impl_->layer_rects_this.at(layer, rect) = rect;
}
std::vector<LayerId> Context::layer_order() const { return impl_->memory.layer_order(); }

float Context::animate_bool(Id id, bool value, float duration) { return animate_value(id, value ? 1.0f : 0.0f, duration); }

float Context::animate_value(Id id, float target, float duration) {
  auto& d = *impl_;
  if (duration < 0) duration = d.style->animation_time;
  double now = d.input.time;
  auto [it, fresh] = d.anims.try_emplace(id, Anim{target, target, now, duration});
  Anim& a = it->second;
  if (fresh) return target;
  auto value_at = [&](const Anim& an) {
    if (an.duration <= 0) return an.to;
    float t = static_cast<float>(std::clamp((now - an.start) / an.duration, 0.0, 1.0));
    return an.from + (an.to - an.from) * t;
  };
  if (a.to != target) {
    float cur = value_at(a);
    a = Anim{cur, target, now, duration};
  }
  float v = value_at(a);
  if (v != a.to) d.request_repaint_after(0);
  return v;
}

void Context::set_cursor_icon(CursorIcon icon) { impl_->out.cursor_icon = icon; }
void Context::copy_text(std::string text) { impl_->out.copied_text = std::move(text); }
void Context::open_url(std::string url) { impl_->out.open_url = std::move(url); }
void Context::send_viewport_cmd(ViewportCommand cmd) { impl_->commands.push_back(std::move(cmd)); }
PlatformOutput& Context::platform_output() { return impl_->out; }
void Context::set_ime(ImeOutput ime) { impl_->out.ime = ime; }

void Context::add_shape(LayerId layer, Rect clip, Shape shape) { impl_->add_shape(layer, clip, std::move(shape)); }
std::size_t Context::add_placeholder(LayerId layer) {
  ++impl_->placeholders;
  auto& v = impl_->graphics[layer];
  if (v.empty()) {
    impl_->first_of_frame(layer, v);
  } else {
    impl_->saw(layer);
  }
  v.push_back({Rect::everything(), Shape()});
  return v.size() - 1;
}
void Context::set_shape(LayerId layer, std::size_t index, Rect clip, Shape shape) {
  auto& v = impl_->graphics[layer];
  if (index < v.size()) v[index] = {clip, std::move(shape)};
}

}  // namespace gui
