// The dock layout: a tree of splits, tab groups and stacks that fills the
// dock area, plus floating windows; generic over the application's panel
// type (a small copyable value with ==, std::hash and a JSON form).
//
// A layout changes only through docking actions (apply_with_permissions)
// and restore, each all or nothing: the change is made on a copy, the copy
// is validated, and only then replaces the layout. Every operation first
// validates the layout it is given, so the recursive helpers below only ever
// see trees of at most 64 levels and 8,192 nodes.
//
//   Layout<Panel> l;
//   l.apply_with_permissions(Action<Panel>::open(Panel::Canvas), everything);
//   auto where = l.location(Panel::Tools);   // to put it back later
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "quolm_ui/layout/geometry.hpp"

namespace quolm_ui::docking::model {

using layout::geometry::SplitAxis;
using layout::geometry::SplitSize;

// A new value also needs a case in message, or it is reported with the general text.
enum class DockError : std::uint8_t {
  LimitExceeded,
  DuplicatePanel,
  MissingPanel,
  MissingDestination,
  ActiveOutOfBounds,
  InvalidGeometry,
  UnsupportedPlacement,
  NotPermitted,
};
// message: the error's fixed text.
std::string_view message(DockError e);

using Result = std::expected<void, DockError>;

// The limits apply to separate things: windows in a layout, panels in one group, and panels in the
// whole layout, with tree and windows counted together.
inline constexpr std::size_t MAX_FLOATING = 4096;
inline constexpr std::size_t MAX_GROUP = 4096;
inline constexpr std::size_t MAX_PANELS = 4096;
// The root counts as level 1, so the deepest node allowed is 63 steps below it.
inline constexpr std::size_t MAX_DEPTH = 64;
// A tree of two-way splits with n groups has 2n - 1 nodes. 4,096 groups with one panel each make
// 8,191, so a full set of panels fits.
inline constexpr std::size_t MAX_NODES = 8192;
inline constexpr float MAX_COORD = 1'000'000.0f;

// FloatRect: a floating window's x, y, width and height in logical points.
using FloatRect = std::array<float, 4>;

// valid_rect: finite, |each| ≤ 1,000,000, width and height above 0.
bool valid_rect(const FloatRect& r);
// valid_size: finite, not negative, ≤ 1 for Ratio, ≤ 1,000,000 otherwise.
using layout::geometry::valid_size;
// valid_height: absent, or finite in 0 … 1,000,000.
bool valid_height(std::optional<float> height);

// Box: an owned child that copies deeply.
template <class T>
class Box {
 public:
  // A box owns a value from the start. For Split this ends by itself, because a default Node is an
  // empty tab group and not another split.
  Box() : p_(std::make_unique<T>()) {}
  Box(T value) : p_(std::make_unique<T>(std::move(value))) {}  // NOLINT: implicit on purpose
  Box(const Box& o) : p_(std::make_unique<T>(*o.p_)) {}
  // The copy is made before the old child is released. If copying throws, the box keeps its old
  // value, and the source may even sit inside the child that is being replaced.
  Box& operator=(const Box& o) {
    if (this != &o) p_ = std::make_unique<T>(*o.p_);
    return *this;
  }
  // Moving takes the pointer and leaves the source empty. Such a box may only be destroyed or
  // assigned to; reading, copying or comparing it would go through a null pointer.
  Box(Box&&) noexcept = default;
  Box& operator=(Box&&) noexcept = default;
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  // Compares the children and not their addresses, so == on two layouts compares the whole trees.
  bool operator==(const Box& o) const { return *p_ == *o.p_; }

 private:
  std::unique_ptr<T> p_;
};

// height is absent when none has been set, which is not the same as 0. The entries are built as
// {panel, open, height} in many places, so the order of the fields matters.
template <class P>
struct StackEntry {
  P panel;
  bool open = true;
  std::optional<float> height;
  bool operator==(const StackEntry&) const = default;
};

// Split and Node contain each other. Declaring Node first and holding it through Box keeps the
// size of both finite.
template <class P>
struct Node;

template <class P>
struct Split {
  SplitAxis axis = SplitAxis::Horizontal;
  SplitSize size;
  Box<Node<P>> first;
  Box<Node<P>> second;
  bool operator==(const Split&) const = default;
};

// active must be an index into panels, or 0 when the group is empty. The struct does not enforce
// this; validate does.
template <class P>
struct Tabs {
  std::vector<P> panels;
  std::size_t active = 0;
  bool operator==(const Tabs&) const = default;
};

template <class P>
struct Stack {
  std::vector<StackEntry<P>> entries;
  bool operator==(const Stack&) const = default;
};

template <class P>
struct Node {
  std::variant<Split<P>, Tabs<P>, Stack<P>> v;

  Node() : v(Tabs<P>{}) {}  // an empty tab group
  Node(Split<P> s) : v(std::move(s)) {}  // NOLINT
  Node(Tabs<P> t) : v(std::move(t)) {}   // NOLINT
  Node(Stack<P> s) : v(std::move(s)) {}  // NOLINT
  static Node split(SplitAxis axis, SplitSize size, Node first, Node second) {
    return Split<P>{axis, size, std::move(first), std::move(second)};
  }
  static Node tabs(std::vector<P> panels, std::size_t active = 0) { return Tabs<P>{std::move(panels), active}; }
  static Node stack(std::vector<StackEntry<P>> entries) { return Stack<P>{std::move(entries)}; }

  // These six return null when the node is of another kind. The pointer leads into the variant, so
  // it is dead as soon as the node is assigned a new value, as insert_node and restore_stack_kind
  // do.
  Split<P>* as_split() { return std::get_if<Split<P>>(&v); }
  const Split<P>* as_split() const { return std::get_if<Split<P>>(&v); }
  Tabs<P>* as_tabs() { return std::get_if<Tabs<P>>(&v); }
  const Tabs<P>* as_tabs() const { return std::get_if<Tabs<P>>(&v); }
  Stack<P>* as_stack() { return std::get_if<Stack<P>>(&v); }
  const Stack<P>* as_stack() const { return std::get_if<Stack<P>>(&v); }
  bool operator==(const Node&) const = default;
};

// Unlike a tab group in the tree, a window must hold at least one panel. A default-made one is not
// valid yet: it has neither panels nor a width and height.
template <class P>
struct Floating {
  std::vector<P> panels;
  std::size_t active = 0;
  FloatRect rect{};
  bool operator==(const Floating&) const = default;
};

enum class Zone : std::uint8_t { Center, Left, Right, Top, Bottom };

// Placement: join the anchor's group (Tab: before a panel, or at the end)
// or go beside it (Split with a zone; Split(Center) joins right after it).
template <class P>
struct PlacementTab {
  std::optional<P> before;
  bool operator==(const PlacementTab&) const = default;
};

template <class P>
struct Placement {
  using Tab = PlacementTab<P>;
  // The default is to join at the end of the anchor's group.
  std::variant<Tab, Zone> v = Tab{};

  static Placement tab(std::optional<P> before = std::nullopt) { return {Tab{std::move(before)}}; }
  static Placement split(Zone z) { return {z}; }
  const Tab* as_tab() const { return std::get_if<Tab>(&v); }
  // Empty for a Tab placement. The helpers below test side() before they dereference the result.
  std::optional<Zone> zone() const {
    if (auto* z = std::get_if<Zone>(&v)) return *z;
    return std::nullopt;
  }
  // side: a split beside the anchor (any zone but Center).
  bool side() const { return zone() && *zone() != Zone::Center; }
  bool operator==(const Placement&) const = default;
};

// Location: where a panel sits, in the form restore puts it back from.
template <class P>
struct Location {
  // Set when the panel sat in a floating window; restore uses it to choose between window and
  // tree.
  std::optional<FloatRect> floating;
  // Absent when the panel shared its window, or the whole docked tree, with no other panel.
  std::optional<P> anchor;
  Placement<P> placement;
  // The size of the split beside which the panel sat; node_location fills it in only together with
  // sibling.
  std::optional<SplitSize> size;
  // The open flag and height of a stack entry; absent for panels from tab groups and windows.
  std::optional<std::pair<bool, std::optional<float>>> stack;
  // All panels on the other side of that split. They let restore find the whole subtree again,
  // where the anchor alone would lead only to one group in it.
  std::vector<P> sibling;
  bool operator==(const Location&) const = default;
};


// The docking actions, one record each.
template <class P>
struct ActionMove {
  P panel;
  P anchor;
  Placement<P> placement;
  bool operator==(const ActionMove&) const = default;
};
template <class P>
struct ActionFloat {
  P panel;
  FloatRect rect{};
  bool operator==(const ActionFloat&) const = default;
};
template <class P>
struct ActionClose {
  P panel;
  bool operator==(const ActionClose&) const = default;
};
template <class P>
struct ActionActivate {
  P panel;
  bool operator==(const ActionActivate&) const = default;
};
template <class P>
struct ActionOpen {
  P panel;
  std::optional<P> anchor;
  bool operator==(const ActionOpen&) const = default;
};
template <class P>
struct ActionOpenAt {
  P panel;
  P anchor;
  Placement<P> placement;
  bool operator==(const ActionOpenAt&) const = default;
};
template <class P>
struct ActionMoveFloating {
  P panel;
  FloatRect rect{};
  bool operator==(const ActionMoveFloating&) const = default;
};
template <class P>
struct ActionResizeSplit {
  // Steps from the root: false goes to the first child, true to the second, and an empty path
  // means the root split. It names a position and not a panel, so it fits only the tree it was
  // made for.
  std::vector<bool> path;
  SplitSize size;
  bool operator==(const ActionResizeSplit&) const = default;
};
template <class P>
struct ActionSetStackOpen {
  P panel;
  bool open = true;
  bool operator==(const ActionSetStackOpen&) const = default;
};
template <class P>
struct ActionResizeStack {
  P panel;
  std::optional<float> height;
  bool operator==(const ActionResizeStack&) const = default;
};

template <class P>
struct Action {
  using Move = ActionMove<P>;
  using Float = ActionFloat<P>;
  using Close = ActionClose<P>;
  using Activate = ActionActivate<P>;
  using Open = ActionOpen<P>;
  using OpenAt = ActionOpenAt<P>;
  using MoveFloating = ActionMoveFloating<P>;
  using ResizeSplit = ActionResizeSplit<P>;
  using SetStackOpen = ActionSetStackOpen<P>;
  using ResizeStack = ActionResizeStack<P>;
  using Variant = std::variant<Move, Float, Close, Activate, Open, OpenAt, MoveFloating, ResizeSplit, SetStackOpen,
                               ResizeStack>;
  Variant v;

  Action() = default;
  // The conversion is implicit so that a bare record can be passed as an action, as apply_inner
  // does when it hands Open on to Activate. The constraint keeps types that the variant cannot
  // hold out of overload resolution.
  template <class T>
    requires std::is_constructible_v<Variant, T>
  Action(T value) : v(std::move(value)) {}  // NOLINT
  template <class T>
  const T* get() const {
    return std::get_if<T>(&v);
  }
  bool operator==(const Action&) const = default;
};

// Permissions: what a panel allows.
struct Permissions {
  // accepts_tabs is asked of the anchor, whose group would get another member; the other three are
  // asked of the panel that is acted on. By default everything is allowed.
  bool movable = true;
  bool floatable = true;
  bool closable = true;
  bool accepts_tabs = true;
  bool operator==(const Permissions&) const = default;
};

// ---- free functions over a docked subtree (valid trees only)

// first_panel: the subtree's first panel (a group's first tab or entry).
template <class P>
std::optional<P> first_panel(const Node<P>& node) {
  if (auto* s = node.as_split()) {
    // Groups may be empty, so a first side without panels does not settle it and the second side
    // is tried. The result is empty only when the subtree holds no panel at all.
    if (auto p = first_panel(*s->first)) return p;
    return first_panel(*s->second);
  }
  if (auto* t = node.as_tabs()) return t->panels.empty() ? std::nullopt : std::optional<P>(t->panels.front());
  const auto& e = node.as_stack()->entries;
  return e.empty() ? std::nullopt : std::optional<P>(e.front().panel);
}

// node_members: every panel of the subtree, in walking order.
template <class P>
void node_members(const Node<P>& node, std::vector<P>& out) {
  if (auto* s = node.as_split()) {
    node_members(*s->first, out);
    node_members(*s->second, out);
  } else if (auto* t = node.as_tabs()) {
    out.insert(out.end(), t->panels.begin(), t->panels.end());
  } else {
    for (const auto& e : node.as_stack()->entries) out.push_back(e.panel);
  }
}

namespace detail {

// A linear search that gives the first match. Callers use the empty result as their test for
// membership.
template <class P>
std::optional<std::size_t> index_of(const std::vector<P>& v, const P& p) {
  auto it = std::find(v.begin(), v.end(), p);
  if (it == v.end()) return std::nullopt;
  return static_cast<std::size_t>(it - v.begin());
}

// Turns a stack into a plain panel list, so that the index and neighbour logic is written once for
// both kinds of group.
template <class P>
std::vector<P> entry_panels(const std::vector<StackEntry<P>>& entries) {
  std::vector<P> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back(e.panel);
  return out;
}

// in_group: the location of a panel in one group's panel list.
template <class P>
Location<P> in_group(const std::vector<P>& panels, std::size_t i) {
  Location<P> loc;
  // The anchor is the first other panel. In [a, b, c], a gets anchor b and "before b", while c
  // gets anchor a and no `before`, meaning the end. A panel alone gets no anchor, which tells
  // node_location to look at the split above.
  for (std::size_t k = 0; k < panels.size(); ++k) {
    if (k != i) {
      loc.anchor = panels[k];
      break;
    }
  }
  loc.placement = Placement<P>::tab(i + 1 < panels.size() ? std::optional<P>(panels[i + 1]) : std::nullopt);
  return loc;
}

// fix_active: the active index after the tab at `removed` left a list of
// `before` tabs.
inline std::size_t fix_active(std::size_t active, std::size_t removed, std::size_t before) {
  // Needs before to be at least 1. With three tabs: active 2 and removed 0 gives 1, the same tab
  // at its new place; active 1 and removed 1 stays 1, the tab that moved up; active 2 and removed
  // 2 gives 1, the new last tab.
  std::size_t left = before - 1;
  if (active < before && active != removed) return active > removed ? active - 1 : active;
  if (left == 0) return 0;
  return std::min(removed, left - 1);
}

// PanelSet: an open-addressing set of panel references (no allocation per
// panel), for the duplicate check of validate.
template <class P>
class PanelSet {
 public:
  std::size_t size() const { return size_; }
  // insert: false when an equal panel is already in the set.
  bool insert(const P* p) {
    // Keeps the table at most half full, so every probe below ends at an empty slot. The table has
    // 16 slots at first and doubles after that; the ninth panel needs 18 and makes it grow to 32.
    // A power of two is what lets the mask replace a remainder.
    if ((size_ + 1) * 2 > slots_.size()) grow();
    std::size_t mask = slots_.size() - 1;
    for (std::size_t i = std::hash<P>{}(*p) & mask;; i = (i + 1) & mask) {
      if (!slots_[i]) {
        // Only the pointer is kept, so the panels must stay where they are for as long as the set
        // is used.
        slots_[i] = p;
        ++size_;
        return true;
      }
      if (*slots_[i] == *p) return false;
    }
  }
  bool contains(const P* p) const {
    // Without slots the mask would wrap round to the largest value and the loop would read outside
    // the table.
    if (slots_.empty()) return false;
    std::size_t mask = slots_.size() - 1;
    for (std::size_t i = std::hash<P>{}(*p) & mask;; i = (i + 1) & mask) {
      if (!slots_[i]) return false;
      if (*slots_[i] == *p) return true;
    }
  }

 private:
  void grow() {
    std::vector<const P*> old = std::move(slots_);
    slots_.assign(std::max<std::size_t>(16, old.size() * 2), nullptr);
    // insert counts every panel again, so the count starts from zero. The doubled table has room
    // for all old entries, so these inserts do not cause another growth.
    size_ = 0;
    for (const P* q : old)
      if (q) insert(q);
  }
  std::vector<const P*> slots_;
  std::size_t size_ = 0;
};

}  // namespace detail

// node_location: where the panel sits inside the subtree.
template <class P>
std::optional<Location<P>> node_location(const Node<P>& node, const P& panel) {
  if (auto* t = node.as_tabs()) {
    auto i = detail::index_of(t->panels, panel);
    if (!i) return std::nullopt;
    return detail::in_group(t->panels, *i);
  }
  if (auto* st = node.as_stack()) {
    auto panels = detail::entry_panels(st->entries);
    auto i = detail::index_of(panels, panel);
    if (!i) return std::nullopt;
    Location<P> loc = detail::in_group(panels, *i);
    // in_group knows only the order of the panels, so the entry's own state is added here.
    loc.stack = std::pair{st->entries[*i].open, st->entries[*i].height};
    return loc;
  }
  const Split<P>& s = *node.as_split();
  bool in_first = true;
  auto loc = node_location(*s.first, panel);
  if (!loc) {
    in_first = false;
    loc = node_location(*s.second, panel);
  }
  // Three results pass through unchanged: not found, a place in a group with other panels, and a
  // place already described by a deeper split. Only a panel still without an anchor is described
  // by this split.
  if (!loc || loc->anchor) return loc;
  const Node<P>& other = in_first ? *s.second : *s.first;
  auto anchor = first_panel(other);
  // The other side holds no panels to point to, so the next split above gets its turn. If none can
  // help, the result has no anchor.
  if (!anchor) return loc;
  loc->anchor = anchor;
  loc->sibling.clear();
  node_members(other, loc->sibling);
  loc->size = s.size;
  // For a horizontal split of [a] and [b, c], panel a gets Left, anchor b and siblings b and c. In
  // a vertical split the first child is Top.
  Zone z = s.axis == SplitAxis::Horizontal ? (in_first ? Zone::Left : Zone::Right) : (in_first ? Zone::Top : Zone::Bottom);
  loc->placement = Placement<P>::split(z);
  return loc;
}

// activate: in the first group holding the panel, show it (tab groups) or
// open its entry (stacks).
template <class P>
bool activate(Node<P>& node, const P& panel) {
  // The second side is searched only when the first did not hold the panel.
  if (auto* s = node.as_split()) return activate(*s->first, panel) || activate(*s->second, panel);
  if (auto* t = node.as_tabs()) {
    auto i = detail::index_of(t->panels, panel);
    if (!i) return false;
    t->active = *i;
    return true;
  }
  for (auto& e : node.as_stack()->entries) {
    if (e.panel == panel) {
      e.open = true;
      return true;
    }
  }
  return false;
}

// stack_entry_mut: the panel's entry in the first stack holding it.
template <class P>
StackEntry<P>* stack_entry_mut(Node<P>& node, const P& panel) {
  if (auto* s = node.as_split()) {
    if (auto* e = stack_entry_mut(*s->first, panel)) return e;
    return stack_entry_mut(*s->second, panel);
  }
  if (auto* st = node.as_stack()) {
    // The pointer leads into the entries vector and is good only until that stack or a node above
    // it changes.
    for (auto& e : st->entries)
      if (e.panel == panel) return &e;
  }
  return nullptr;
}

// remove_node: the node rebuilt without the panel (its entry reported in
// `found`); empty groups are dropped and splits with one child collapse.
template <class P>
std::optional<Node<P>> remove_node(Node<P> node, const P& panel, std::optional<StackEntry<P>>& found) {
  // The node is taken by value and rebuilt on the way up, so the caller's tree is used up and must
  // be replaced by the result. panel must not refer into that tree, because it is read again after
  // the erase.
  if (auto* t = node.as_tabs()) {
    if (auto i = detail::index_of(t->panels, panel)) {
      std::size_t before = t->panels.size();
      t->panels.erase(t->panels.begin() + static_cast<std::ptrdiff_t>(*i));
      t->active = detail::fix_active(t->active, *i, before);
      // Tabs have no open flag or height, so the panel leaves as an open entry without a set
      // height.
      found = StackEntry<P>{panel, true, std::nullopt};
    }
    // Also drops groups that were empty before the call, so removing one panel tidies the whole
    // tree.
    if (t->panels.empty()) return std::nullopt;
    return node;
  }
  if (auto* st = node.as_stack()) {
    if (st->entries.empty()) return std::nullopt;
    for (auto it = st->entries.begin(); it != st->entries.end(); ++it) {
      if (it->panel == panel) {
        // Copied before the erase, so that a move to another stack can carry the open flag and
        // height along.
        found = *it;
        st->entries.erase(it);
        break;
      }
    }
    if (st->entries.empty()) return std::nullopt;
    return node;
  }
  Split<P>& s = *node.as_split();
  // Both children have to be moved out and rebuilt, wherever the panel is, because the split is
  // put together again from the results.
  auto first = remove_node(std::move(*s.first), panel, found);
  auto second = remove_node(std::move(*s.second), panel, found);
  if (first && second) return Node<P>::split(s.axis, s.size, std::move(*first), std::move(*second));
  // The remaining child takes the split's place and the split's size is lost: removing a from a
  // split of [a] and [b] leaves just [b]. With both gone, second is empty and the parent collapses
  // in turn.
  if (first) return first;
  return second;
}

// insert_node: puts the entry next to the anchor inside the subtree; false
// when no group of it holds the anchor.
template <class P>
bool insert_node(Node<P>& node, const StackEntry<P>& entry, const P& anchor, const Placement<P>& placement) {
  if (auto* s = node.as_split()) {
    return insert_node(*s->first, entry, anchor, placement) || insert_node(*s->second, entry, anchor, placement);
  }
  // One list serves both kinds of group, and the positions found in it are valid for either.
  std::vector<P> panels = node.as_tabs() ? node.as_tabs()->panels : detail::entry_panels(node.as_stack()->entries);
  auto at = detail::index_of(panels, anchor);
  if (!at) return false;
  if (placement.side()) {
    Zone z = *placement.zone();
    SplitAxis axis = (z == Zone::Left || z == Zone::Right) ? SplitAxis::Horizontal : SplitAxis::Vertical;
    // Going beside the anchor makes a new tab group from the panel alone; the entry's open flag
    // and height are not used on this path.
    Node<P> fresh = Node<P>::tabs({entry.panel}, 0);
    // The old node must be moved out first, since it becomes a child of the value that is then
    // assigned to the same place.
    Node<P> old = std::move(node);
    bool fresh_first = z == Zone::Left || z == Zone::Top;
    node = fresh_first ? Node<P>::split(axis, SplitSize::ratio(0.5f), std::move(fresh), std::move(old))
                       : Node<P>::split(axis, SplitSize::ratio(0.5f), std::move(old), std::move(fresh));
    return true;
  }
  std::size_t pos = panels.size();
  // Side zones have returned above, so a zone here is Center: right after the anchor.
  if (placement.zone()) {
    pos = *at + 1;
  } else if (const auto& before = placement.as_tab()->before) {
    // A `before` that is not in this group counts as the end. For Move and OpenAt, apply_inner has
    // already refused such a placement.
    pos = detail::index_of(panels, *before).value_or(panels.size());
  }
  if (auto* t = node.as_tabs()) {
    t->panels.insert(t->panels.begin() + static_cast<std::ptrdiff_t>(pos), entry.panel);
    // A panel that joins a tab group becomes the visible one. In a stack the entry keeps its own
    // open flag instead.
    t->active = pos;
  } else {
    auto& e = node.as_stack()->entries;
    e.insert(e.begin() + static_cast<std::ptrdiff_t>(pos), entry);
  }
  return true;
}

// restore_around_subtree: the subtree whose panels are exactly `siblings`
// gets the panel beside it in a new split.
template <class P>
bool restore_around_subtree(Node<P>& node, const P& panel, const std::vector<P>& siblings, Zone zone, SplitSize size) {
  std::vector<P> members;
  node_members(node, members);
  // The order does not matter. Equal counts and every member found are enough, because panels are
  // unique in a valid tree and restore has refused repeated siblings.
  bool match = members.size() == siblings.size() &&
               std::all_of(members.begin(), members.end(), [&](const P& m) {
                 return std::find(siblings.begin(), siblings.end(), m) != siblings.end();
               });
  // The search starts at the top, so the outermost subtree with exactly these panels is wrapped.
  // If one of them has moved away or another has joined, nothing matches and the result is false.
  if (match) {
    SplitAxis axis = (zone == Zone::Top || zone == Zone::Bottom) ? SplitAxis::Vertical : SplitAxis::Horizontal;
    Node<P> fresh = Node<P>::tabs({panel}, 0);
    Node<P> old = std::move(node);
    bool fresh_first = zone == Zone::Left || zone == Zone::Top;
    node = fresh_first ? Node<P>::split(axis, size, std::move(fresh), std::move(old))
                       : Node<P>::split(axis, size, std::move(old), std::move(fresh));
    return true;
  }
  if (auto* s = node.as_split()) {
    return restore_around_subtree(*s->first, panel, siblings, zone, size) ||
           restore_around_subtree(*s->second, panel, siblings, zone, size);
  }
  return false;
}

// restore_parent_size: the split right above the panel's own one-panel tab
// group takes `size`.
template <class P>
bool restore_parent_size(Node<P>& node, const P& panel, SplitSize size) {
  auto* s = node.as_split();
  if (!s) return false;
  auto alone = [&](const Node<P>& n) {
    auto* t = n.as_tabs();
    return t && t->panels.size() == 1 && t->panels[0] == panel;
  };
  // Looks at direct children only, since just the split right above the group was made for the
  // panel. If the panel joined a group with others, nothing matches and no size is changed.
  if (alone(*s->first) || alone(*s->second)) {
    s->size = size;
    return true;
  }
  return restore_parent_size(*s->first, panel, size) || restore_parent_size(*s->second, panel, size);
}

// restore_stack_kind: every tab group holding only the panel becomes a
// stack of one open entry.
template <class P>
void restore_stack_kind(Node<P>& node, const P& panel) {
  if (auto* s = node.as_split()) {
    restore_stack_kind(*s->first, panel);
    restore_stack_kind(*s->second, panel);
  } else if (auto* t = node.as_tabs(); t && t->panels.size() == 1 && t->panels[0] == panel) {
    // Assigning the node destroys the group that t points to, so t must not be used after this
    // line. A larger group is left as it is, since its other panels are tabs.
    node = Node<P>::stack({StackEntry<P>{panel, true, std::nullopt}});
  }
}

// ---- the layout

template <class P>
struct Layout {
  // Absent means that nothing is docked. This is not the same as a root that is an empty tab
  // group: Open without an anchor works only in the first case.
  std::optional<Node<P>> root;
  std::vector<Floating<P>> floating;

  bool operator==(const Layout&) const = default;

  Result validate() const;
  // panels: every panel (tree first, then floating windows), capped at
  // 4,096 panels and 8,192 tree nodes without error.
  std::vector<const P*> panels() const;
  bool contains(const P& panel) const;
  std::expected<Location<P>, DockError> location(const P& panel) const;
  bool same_group(const P& a, const P& b) const;

  // apply_with_permissions: carries one action out, all or nothing.
  template <class F>
  Result apply_with_permissions(const Action<P>& action, F&& permissions);
  // restore: puts a panel that is not in the layout back at a location.
  Result restore(const P& panel, const Location<P>& location);

  // Tree editing, without permission checks or final validation.
  Result apply_inner(const Action<P>& action);
  // Gives the removed panel's entry, or nothing when the panel is not in the layout.
  std::optional<StackEntry<P>> take(const P& panel);
  Result insert(const StackEntry<P>& entry, const P& anchor, const Placement<P>& placement);

 private:
  // Null when no window holds the panel. The pointer is lost when windows are added or removed.
  Floating<P>* floating_with(const P& panel) {
    for (auto& f : floating)
      if (detail::index_of(f.panels, panel)) return &f;
    return nullptr;
  }
  bool tree_same_group(const Node<P>& node, const P& a, const P& b) const;
};

// Walks the tree with its own list instead of recursion, because this check runs before anything
// is known about the depth. The recursive helpers may be used only after it has succeeded.
template <class P>
Result Layout<P>::validate() const {
  using E = DockError;
  if (floating.size() > MAX_FLOATING) return std::unexpected(E::LimitExceeded);
  detail::PanelSet<P> seen;
  auto add = [&](const P& p) -> std::optional<E> {
    // The limit comes before the duplicate test, so with 4,096 panels seen, one more gives
    // LimitExceeded even if it is a repeat.
    if (seen.size() >= MAX_PANELS) return E::LimitExceeded;
    if (!seen.insert(&p)) return E::DuplicatePanel;
    return std::nullopt;
  };
  if (root) {
    std::vector<std::pair<const Node<P>*, std::size_t>> todo{{&*root, 1}};
    // While going down, at most one waiting sibling is left per level. At level 64 that is 63
    // waiting nodes plus two new ones, 65 in all, so this space is enough for any tree that is not
    // refused.
    todo.reserve(MAX_DEPTH + 1);
    std::size_t count = 0;
    while (!todo.empty()) {
      auto [n, level] = todo.back();
      todo.pop_back();
      if (level > MAX_DEPTH) return std::unexpected(E::LimitExceeded);
      if (++count > MAX_NODES) return std::unexpected(E::LimitExceeded);
      if (auto* s = n->as_split()) {
        if (!valid_size(s->size)) return std::unexpected(E::InvalidGeometry);
        // The second child goes in first so that the first child comes out first, the same order
        // as node_members.
        todo.emplace_back(&*s->second, level + 1);
        todo.emplace_back(&*s->first, level + 1);
      } else if (auto* t = n->as_tabs()) {
        if (t->panels.size() > MAX_GROUP) return std::unexpected(E::LimitExceeded);
        // An empty tab group is accepted in the tree, but only with active 0.
        if (t->active >= t->panels.size() && !(t->panels.empty() && t->active == 0))
          return std::unexpected(E::ActiveOutOfBounds);
        for (const P& p : t->panels)
          if (auto e = add(p)) return std::unexpected(*e);
      } else {
        const auto& entries = n->as_stack()->entries;
        if (entries.size() > MAX_GROUP) return std::unexpected(E::LimitExceeded);
        for (const auto& en : entries) {
          if (!valid_height(en.height)) return std::unexpected(E::InvalidGeometry);
          if (auto e = add(en.panel)) return std::unexpected(*e);
        }
      }
    }
  }
  for (const auto& f : floating) {
    // A window without panels is reported as bad geometry and not as a missing panel or index.
    if (!valid_rect(f.rect) || f.panels.empty()) return std::unexpected(E::InvalidGeometry);
    if (f.panels.size() > MAX_GROUP) return std::unexpected(E::LimitExceeded);
    if (f.active >= f.panels.size()) return std::unexpected(E::ActiveOutOfBounds);
    for (const P& p : f.panels)
      if (auto e = add(p)) return std::unexpected(*e);
  }
  return {};
}

// Has its own caps because contains may call it on a layout that was not validated; what lies
// beyond them is left out silently. The pointers lead into the layout and are good only until it
// changes.
template <class P>
std::vector<const P*> Layout<P>::panels() const {
  std::vector<const P*> out;
  auto push = [&](const P& p) {
    if (out.size() >= MAX_PANELS) return false;
    out.push_back(&p);
    return true;
  };
  if (root) {
    std::vector<const Node<P>*> todo{&*root};
    std::size_t count = 0;
    while (!todo.empty() && count < MAX_NODES) {
      const Node<P>* n = todo.back();
      todo.pop_back();
      ++count;
      if (auto* s = n->as_split()) {
        todo.push_back(&*s->second);
        todo.push_back(&*s->first);
      } else if (auto* t = n->as_tabs()) {
        for (const P& p : t->panels)
          if (!push(p)) return out;
      } else {
        for (const auto& e : n->as_stack()->entries)
          if (!push(e.panel)) return out;
      }
    }
  }
  std::size_t windows = 0;
  for (const auto& f : floating) {
    if (++windows > MAX_FLOATING) break;
    for (const P& p : f.panels)
      if (!push(p)) return out;
  }
  return out;
}

template <class P>
bool Layout<P>::contains(const P& panel) const {
  auto all = panels();
  return std::any_of(all.begin(), all.end(), [&](const P* p) { return *p == panel; });
}

template <class P>
std::expected<Location<P>, DockError> Layout<P>::location(const P& panel) const {
  // Bounds the depth before node_location recurses, and makes sure that the panel has one place at
  // most.
  if (auto ok = validate(); !ok) return std::unexpected(ok.error());
  for (const auto& f : floating) {
    if (auto i = detail::index_of(f.panels, panel)) {
      Location<P> loc = detail::in_group(f.panels, *i);
      // Set even when the panel shares the window, so that restore looks for the anchor among the
      // windows.
      loc.floating = f.rect;
      return loc;
    }
  }
  if (root) {
    if (auto loc = node_location(*root, panel)) return *loc;
  }
  return std::unexpected(DockError::MissingPanel);
}

// True only when one tab group or stack holds both. Panels on two sides of a split are not in the
// same group, and a panel counts as being in its own group.
template <class P>
bool Layout<P>::tree_same_group(const Node<P>& node, const P& a, const P& b) const {
  if (auto* s = node.as_split()) return tree_same_group(*s->first, a, b) || tree_same_group(*s->second, a, b);
  std::vector<P> members;
  node_members(node, members);
  return detail::index_of(members, a) && detail::index_of(members, b);
}

template <class P>
bool Layout<P>::same_group(const P& a, const P& b) const {
  if (root && tree_same_group(*root, a, b)) return true;
  return std::any_of(floating.begin(), floating.end(), [&](const Floating<P>& f) {
    return detail::index_of(f.panels, a) && detail::index_of(f.panels, b);
  });
}

// The order is fixed: validate, ask the permissions, change a copy, validate the copy, replace. An
// error at any step leaves the layout as it was. Permissions come before the search for the panel,
// so the callback must have an answer for panels that are not in the layout.
template <class P>
template <class F>
Result Layout<P>::apply_with_permissions(const Action<P>& action, F&& permissions) {
  if (auto ok = validate(); !ok) return ok;
  auto allowed = [&]() -> bool {
    auto perm = [&](const P& p) -> Permissions { return permissions(p); };
    // Going beside the anchor leaves its group alone, so accepts_tabs is asked only when the panel
    // would join, which includes Split(Center).
    if (auto* a = action.template get<typename Action<P>::Move>())
      return perm(a->panel).movable && (a->placement.side() || perm(a->anchor).accepts_tabs);
    if (auto* a = action.template get<typename Action<P>::OpenAt>())
      return perm(a->panel).movable && (a->placement.side() || perm(a->anchor).accepts_tabs);
    if (auto* a = action.template get<typename Action<P>::Float>())
      return perm(a->panel).floatable && perm(a->panel).movable;
    if (auto* a = action.template get<typename Action<P>::MoveFloating>()) return perm(a->panel).movable;
    if (auto* a = action.template get<typename Action<P>::Close>()) return perm(a->panel).closable;
    if (auto* a = action.template get<typename Action<P>::Open>()) return !a->anchor || perm(*a->anchor).accepts_tabs;
    // Activate, ResizeSplit, SetStackOpen and ResizeStack need no permission.
    return true;
  };
  if (!allowed()) return std::unexpected(DockError::NotPermitted);
  Layout copy = *this;
  if (auto ok = copy.apply_inner(action); !ok) return ok;
  // The change may have broken a limit that apply_inner does not check, such as a 65th level after
  // a split or too many panels in one group.
  if (auto ok = copy.validate(); !ok) return ok;
  *this = std::move(copy);
  return {};
}

template <class P>
Result Layout<P>::apply_inner(const Action<P>& action) {
  using E = DockError;
  using A = Action<P>;
  if (auto* a = action.template get<typename A::Move>()) {
    // The panel is taken out before it is inserted, so it cannot serve as its own anchor.
    if (a->panel == a->anchor) return std::unexpected(E::UnsupportedPlacement);
    if (!contains(a->anchor)) return std::unexpected(E::MissingDestination);
    if (auto* tab = a->placement.as_tab(); tab && tab->before) {
      // Moving a panel before itself changes nothing when the anchor is in its group; in another
      // group there is no such place.
      if (*tab->before == a->panel) {
        if (same_group(a->panel, a->anchor)) return {};
        return std::unexpected(E::UnsupportedPlacement);
      }
      if (!same_group(*tab->before, a->anchor)) return std::unexpected(E::MissingDestination);
    }
    // Taking first means that insert works with positions after the removal: moving a before c in
    // [a, b, c] leaves [b, c], finds c at 1 and gives [b, a, c]. If insert then fails, the panel
    // is already gone, which is why callers work on a copy.
    auto entry = take(a->panel);
    if (!entry) return std::unexpected(E::MissingPanel);
    return insert(*entry, a->anchor, a->placement);
  }
  if (auto* a = action.template get<typename A::Float>()) {
    if (!valid_rect(a->rect)) return std::unexpected(E::InvalidGeometry);
    if (!take(a->panel)) return std::unexpected(E::MissingPanel);
    // A panel that was alone in a window gets a new window at the end of the list, since take has
    // dropped the old one. Any stack state is lost.
    floating.push_back(Floating<P>{{a->panel}, 0, a->rect});
    return {};
  }
  if (auto* a = action.template get<typename A::Close>()) {
    if (!take(a->panel)) return std::unexpected(E::MissingPanel);
    return {};
  }
  if (auto* a = action.template get<typename A::Activate>()) {
    if (root && activate(*root, a->panel)) return {};
    if (Floating<P>* f = floating_with(a->panel)) {
      f->active = *detail::index_of(f->panels, a->panel);
      return {};
    }
    return std::unexpected(E::MissingPanel);
  }
  if (auto* a = action.template get<typename A::Open>()) {
    // Opening a panel that is already there only shows it; the anchor is not used and the panel
    // does not move.
    if (contains(a->panel)) return apply_inner(typename A::Activate{a->panel});
    if (!a->anchor) {
      // Without an anchor there is no way to choose a group in an existing tree, so this works
      // only while nothing is docked.
      if (root) return std::unexpected(E::MissingDestination);
      root = Node<P>::tabs({a->panel}, 0);
      return {};
    }
    if (Floating<P>* f = floating_with(*a->anchor)) {
      f->panels.push_back(a->panel);
      f->active = f->panels.size() - 1;
      return {};
    }
    if (!root) return std::unexpected(E::MissingDestination);
    if (!insert_node(*root, StackEntry<P>{a->panel, true, std::nullopt}, *a->anchor, Placement<P>::tab()))
      return std::unexpected(E::MissingDestination);
    return {};
  }
  if (auto* a = action.template get<typename A::OpenAt>()) {
    // For a panel already in the layout this is a move, with all the checks of Move.
    if (contains(a->panel)) return apply_inner(typename A::Move{a->panel, a->anchor, a->placement});
    if (auto* tab = a->placement.as_tab(); tab && tab->before && !same_group(*tab->before, a->anchor))
      return std::unexpected(E::MissingDestination);
    return insert(StackEntry<P>{a->panel, true, std::nullopt}, a->anchor, a->placement);
  }
  if (auto* a = action.template get<typename A::MoveFloating>()) {
    if (!valid_rect(a->rect)) return std::unexpected(E::InvalidGeometry);
    // The rectangle belongs to the window, so all panels in it move along.
    if (Floating<P>* f = floating_with(a->panel)) {
      f->rect = a->rect;
      return {};
    }
    return std::unexpected(E::MissingPanel);
  }
  if (auto* a = action.template get<typename A::ResizeSplit>()) {
    // A path of 64 steps would lead to level 65, which a valid tree does not have.
    if (a->path.size() >= MAX_DEPTH) return std::unexpected(E::LimitExceeded);
    if (!valid_size(a->size)) return std::unexpected(E::InvalidGeometry);
    if (!root) return std::unexpected(E::MissingDestination);
    Node<P>* n = &*root;
    for (bool second : a->path) {
      auto* s = n->as_split();
      if (!s) return std::unexpected(E::MissingDestination);
      n = second ? &*s->second : &*s->first;
    }
    auto* s = n->as_split();
    if (!s) return std::unexpected(E::MissingDestination);
    s->size = a->size;
    return {};
  }
  if (auto* a = action.template get<typename A::SetStackOpen>()) {
    // Stacks exist only in the docked tree, so a panel in a window or tab group gives
    // MissingPanel.
    StackEntry<P>* e = root ? stack_entry_mut(*root, a->panel) : nullptr;
    if (!e) return std::unexpected(E::MissingPanel);
    e->open = a->open;
    return {};
  }
  // Every other alternative has returned above, so this one is present without a test. A new
  // action must be handled before this line, or a null pointer is used here.
  const auto* a = action.template get<typename A::ResizeStack>();
  if (!valid_height(a->height)) return std::unexpected(E::InvalidGeometry);
  StackEntry<P>* e = root ? stack_entry_mut(*root, a->panel) : nullptr;
  if (!e) return std::unexpected(E::MissingPanel);
  e->height = a->height;
  return {};
}

template <class P>
std::optional<StackEntry<P>> Layout<P>::take(const P& panel) {
  if (root) {
    std::vector<P> members;
    node_members(*root, members);
    // Looks before it removes, because remove_node uses up the tree and drops empty groups even
    // when the panel is not there.
    if (detail::index_of(members, panel)) {
      std::optional<StackEntry<P>> found;
      std::optional<Node<P>> rebuilt = remove_node(std::move(*root), panel, found);
      // The old root was moved from, so it is cleared first; it stays absent when the panel was
      // the last one in the tree.
      root.reset();
      if (rebuilt) root.emplace(std::move(*rebuilt));
      return found;
    }
  }
  std::optional<StackEntry<P>> found;
  for (auto& f : floating) {
    if (auto i = detail::index_of(f.panels, panel)) {
      std::size_t before = f.panels.size();
      f.panels.erase(f.panels.begin() + static_cast<std::ptrdiff_t>(*i));
      f.active = detail::fix_active(f.active, *i, before);
      found = StackEntry<P>{panel, true, std::nullopt};
      break;
    }
  }
  // Keeps the rule that a window holds at least one panel. The erase moves later windows up, so
  // earlier pointers into the list are no longer valid.
  std::erase_if(floating, [](const Floating<P>& f) { return f.panels.empty(); });
  return found;
}

template <class P>
Result Layout<P>::insert(const StackEntry<P>& entry, const P& anchor, const Placement<P>& placement) {
  if (Floating<P>* f = floating_with(anchor)) {
    // A window holds one group and no tree, so nothing can go beside its panels.
    if (placement.side()) return std::unexpected(DockError::UnsupportedPlacement);
    std::size_t pos = f->panels.size();
    if (placement.zone()) {
      pos = *detail::index_of(f->panels, anchor) + 1;
    } else if (const auto& before = placement.as_tab()->before) {
      pos = detail::index_of(f->panels, *before).value_or(f->panels.size());
    }
    // Windows keep only the panel; the entry's open flag and height end here.
    f->panels.insert(f->panels.begin() + static_cast<std::ptrdiff_t>(pos), entry.panel);
    f->active = pos;
    return {};
  }
  if (!root) return std::unexpected(DockError::MissingDestination);
  if (!insert_node(*root, entry, anchor, placement)) return std::unexpected(DockError::MissingDestination);
  return {};
}

template <class P>
Result Layout<P>::restore(const P& panel, const Location<P>& loc) {
  using E = DockError;
  if (auto ok = validate(); !ok) return ok;
  // restore never moves a panel: one that is still in the layout has to be closed first.
  if (contains(panel)) return std::unexpected(E::DuplicatePanel);
  if ((loc.size && !valid_size(*loc.size)) || (loc.stack && !valid_height(loc.stack->second)))
    return std::unexpected(E::InvalidGeometry);
  Layout copy = *this;
  if (loc.floating) {
    if (!valid_rect(*loc.floating)) return std::unexpected(E::InvalidGeometry);
    if (!loc.anchor) {
      copy.floating.push_back(Floating<P>{{panel}, 0, *loc.floating});
    } else if (copy.floating_with(*loc.anchor)) {
      if (auto ok = copy.apply_inner(typename Action<P>::OpenAt{panel, *loc.anchor, loc.placement}); !ok) return ok;
    } else {
      return std::unexpected(E::MissingDestination);
    }
  } else if (!loc.anchor) {
    if (copy.root) return std::unexpected(E::MissingDestination);
    copy.root = Node<P>::tabs({panel}, 0);
  } else {
    if (!copy.contains(*loc.anchor)) return std::unexpected(E::MissingDestination);
    // With a split of [a] and [b] at 0.3, closing b leaves [a]. b's location has sibling [a], zone
    // Right and size 0.3, so wrapping the subtree [a] gives the same split again.
    if (loc.placement.side() && !loc.sibling.empty()) {
      if (loc.sibling.size() > MAX_PANELS) return std::unexpected(E::LimitExceeded);
      detail::PanelSet<P> uniq;
      // restore_around_subtree compares counts, which is only right when no sibling is listed
      // twice.
      for (const P& s : loc.sibling)
        if (!uniq.insert(&s)) return std::unexpected(E::UnsupportedPlacement);
      if (!uniq.contains(&*loc.anchor)) return std::unexpected(E::UnsupportedPlacement);
      if (!copy.root) return std::unexpected(E::MissingDestination);
      if (!restore_around_subtree(*copy.root, panel, loc.sibling, *loc.placement.zone(),
                                  loc.size.value_or(SplitSize::ratio(0.5f))))
        return std::unexpected(E::MissingDestination);
    } else {
      if (auto ok = copy.apply_inner(typename Action<P>::OpenAt{panel, *loc.anchor, loc.placement}); !ok) return ok;
      // The panel may have joined a group, and then there is no split of its own to size. That is
      // no error, so the result is not used.
      if (loc.size && copy.root) restore_parent_size(*copy.root, panel, *loc.size);
    }
  }
  if (loc.stack && copy.root) {
    // The steps above put the panel back as a tab or into the anchor's group. A tab group of its
    // own is turned into a stack first, so that the entry found next can take the stored state.
    // Among other tabs no entry is found and that state is dropped.
    restore_stack_kind(*copy.root, panel);
    if (StackEntry<P>* e = stack_entry_mut(*copy.root, panel)) {
      e->open = loc.stack->first;
      e->height = loc.stack->second;
    }
  }
  if (auto ok = copy.validate(); !ok) return ok;
  *this = std::move(copy);
  return {};
}

}  // namespace quolm_ui::docking::model
