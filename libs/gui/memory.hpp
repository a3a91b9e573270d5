// Memory: what the toolkit remembers between frames.
//
// Widgets keep small state keyed by (Id, type) in an IdTypeMap; the context
// keeps focus, the toolkit's drag, layer order and options next to it. A
// Memory is a value: copying it deep-copies everything (a second context
// can take a copy of a live one and carry on from there).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

#include "gui/id.hpp"
#include "gui/tessellator.hpp"
#include "gui/types.hpp"

namespace gui {

enum class Order : std::uint8_t { Background, Middle, Foreground, Tooltip };
inline constexpr std::size_t ORDER_COUNT = 4;

struct LayerId {
  Order order = Order::Background;
  Id id;
  static LayerId background() { return {Order::Background, Id("background")}; }
  static LayerId new_layer(Order order, Id id) { return {order, id}; }
  auto operator<=>(const LayerId&) const = default;
};

// IdTypeMap: values of any copyable type keyed by (Id, type).
//
// An open table probed linearly from the key's hash (a lookup reads one
// slot and the value); each value lives on its own, so a reference to it
// stays valid while other entries come and go.
class IdTypeMap {
 public:
  IdTypeMap() = default;
  IdTypeMap(const IdTypeMap& o) { *this = o; }
  IdTypeMap& operator=(const IdTypeMap& o) {
    if (this == &o) return *this;
    clear();
    for (const auto& s : o.slots_) {
      if (s.value) *place(s.key) = s.value->clone();
    }
    return *this;
  }
  IdTypeMap(IdTypeMap&& o) noexcept : slots_(std::move(o.slots_)), size_(o.size_) { o.size_ = 0; }
  IdTypeMap& operator=(IdTypeMap&& o) noexcept {
    slots_ = std::move(o.slots_);
    size_ = o.size_;
    o.size_ = 0;
    return *this;
  }

  template <class T>
  std::optional<T> get(Id id) const {
    const Slot* s = find({id, key<T>()});
    if (s == nullptr) return std::nullopt;
    return static_cast<const Holder<T>*>(s->value.get())->value;
  }
  template <class T>
  T* get_ptr(Id id) {
    const Slot* s = find({id, key<T>()});
    return s == nullptr ? nullptr : &static_cast<Holder<T>*>(s->value.get())->value;
  }
  template <class T>
  void insert(Id id, T value) {
    *place({id, key<T>()}) = std::make_unique<Holder<T>>(std::move(value));
  }
  template <class T>
  T& get_or_default(Id id) {
    const Key k{id, key<T>()};
    if (const Slot* s = find(k)) return static_cast<Holder<T>*>(s->value.get())->value;
    auto& slot = *place(k);
    slot = std::make_unique<Holder<T>>(T{});
    return static_cast<Holder<T>*>(slot.get())->value;
  }
  template <class T>
  void remove(Id id) {
    erase({id, key<T>()});
  }
  std::size_t size() const { return size_; }
  void clear() {
    slots_.clear();
    size_ = 0;
  }

 private:
  struct Element {
    virtual ~Element() = default;
    virtual std::unique_ptr<Element> clone() const = 0;
  };
  template <class T>
  struct Holder : Element {
    T value;
    explicit Holder(T v) : value(std::move(v)) {}
    std::unique_ptr<Element> clone() const override { return std::make_unique<Holder<T>>(value); }
  };
  template <class T>
  static const void* key() {
    static const char tag = 0;
    return &tag;
  }
  using Key = std::pair<Id, const void*>;
  static std::size_t hash(const Key& k) noexcept {
    // Ids are already well-mixed hashes; the type's tag address only
    // needs spreading.
    const auto tag = reinterpret_cast<std::uintptr_t>(k.second);
    return static_cast<std::size_t>(k.first.value() ^ (tag * 0x9e3779b97f4a7c15ull));
  }
  // A slot is empty while it holds no value.
  struct Slot {
    Key key{};
    std::unique_ptr<Element> value;
  };
  const Slot* find(const Key& k) const {
    if (size_ == 0) return nullptr;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = hash(k) & mask;; at = (at + 1) & mask) {
      const Slot& s = slots_[at];
      if (!s.value) return nullptr;
      if (s.key == k) return &s;
    }
  }
  // place: the value of `k`, made empty when new (the caller fills it).
  std::unique_ptr<Element>* place(const Key& k) {
    if (2 * (size_ + 1) > slots_.size()) grow();
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = hash(k) & mask;; at = (at + 1) & mask) {
      Slot& s = slots_[at];
      if (!s.value) {
        s.key = k;
        ++size_;
        return &s.value;
      }
      if (s.key == k) return &s.value;
    }
  }
  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.clear();
    slots_.resize(old.empty() ? 64 : 2 * old.size());
    const std::size_t mask = slots_.size() - 1;
    for (auto& s : old) {
      if (!s.value) continue;
      std::size_t at = hash(s.key) & mask;
      while (slots_[at].value) at = (at + 1) & mask;
      slots_[at] = std::move(s);
    }
  }
  // erase: removes `k`, moving later entries of its probe run back so that
  // no lookup stops early.
  void erase(const Key& k) {
    if (size_ == 0) return;
    const std::size_t mask = slots_.size() - 1;
    std::size_t at = hash(k) & mask;
    while (true) {
      if (!slots_[at].value) return;
      if (slots_[at].key == k) break;
      at = (at + 1) & mask;
    }
    slots_[at].value.reset();
    --size_;
    std::size_t hole = at;
    for (std::size_t next = (hole + 1) & mask; slots_[next].value; next = (next + 1) & mask) {
      const std::size_t home = hash(slots_[next].key) & mask;
      // The entry may fill the hole when its home is not in (hole, next].
      const bool stays = hole <= next ? (home > hole && home <= next) : (home > hole || home <= next);
      if (stays) continue;
      slots_[hole] = std::move(slots_[next]);
      hole = next;
    }
  }
  std::vector<Slot> slots_;
  std::size_t size_ = 0;
};

// EventFilter: which navigation keys a focused widget keeps for itself.
struct EventFilter {
  bool tab = false;
  bool horizontal_arrows = false;
  bool vertical_arrows = false;
  bool escape = false;
  bool operator==(const EventFilter&) const = default;
  static EventFilter all() { return {true, true, true, true}; }
};

struct Options {
  float zoom_factor = 1.0f;
  // zoom_with_keyboard: Cmd+=, Cmd+- and Cmd+0 change the zoom factor.
  bool zoom_with_keyboard = true;
  TessellationOptions tessellation;
  // line_scroll_speed: points scrolled by one wheel line.
  float line_scroll_speed = 40.0f;
  // wheel_smoothing: the time constant (seconds) with which scroll areas
  // ease in wheel steps; 0 jumps at once.
  float wheel_smoothing = 0.03f;
  // scroll_zoom_speed: zoom change per point of Cmd+wheel.
  float scroll_zoom_speed = 1.0f / 200.0f;
  float max_click_dist = 6.0f;
  double max_click_duration = 0.8;
  double max_double_click_delay = 0.3;
  bool operator==(const Options&) const = default;
};

struct FocusState {
  Id focused;
  EventFilter filter;
  Id id_previous_frame;
  std::optional<Id> requested;   // focus asked for this frame
  bool surrendered = false;
  Id gained;  // the widget that got the focus at the start of this frame
  Id lost;    // the widget that lost it
  std::vector<Id> order_previous;  // focusable widgets in Tab order, last frame
  std::vector<Id> order;           // this frame's, being built
  int move = 0;  // +1 Tab, -1 Shift+Tab, pending from this frame's input
};

struct InteractionState {
  Id potential_click_id;
  Id potential_drag_id;
  Id dragged_id;
  Id drag_started_id;   // this frame
  Id drag_stopped_id;   // this frame
  struct Click {
    Id id;
    std::uint8_t button = 0;
    std::uint32_t count = 1;
  };
  std::vector<Click> clicks;  // this frame
  std::optional<Pos2> press_origin;
  std::uint8_t press_button = 0;
};

struct AreasState {
  std::vector<LayerId> order;  // back to front within each Order
  std::map<LayerId, Rect> rects;  // hit rectangles of last frame
  std::set<LayerId> visible;      // drawn last frame
  std::optional<LayerId> to_top;
};

class Memory {
 public:
  Options options;
  IdTypeMap data;
  FocusState focus;
  InteractionState interaction;
  AreasState areas;

  // Focus.
  bool has_focus(Id id) const { return focus.focused == id && !id.is_null(); }
  Id focused() const { return focus.focused; }
  void request_focus(Id id) { focus.requested = id; }
  void surrender_focus(Id id) {
    if (focus.focused == id) {
      focus.lost = id;
      focus.focused = Id();
      focus.filter = {};
    }
  }
  void set_focus_lock_filter(Id id, EventFilter filter) {
    if (focus.focused == id) focus.filter = filter;
  }
  EventFilter focus_lock_filter() const { return focus.filter; }

  // Layers.
  void move_to_top(LayerId layer);
  // layer_order: every known layer, back to front.
  std::vector<LayerId> layer_order() const;
  std::optional<LayerId> top_modal_layer;
};

}  // namespace gui
