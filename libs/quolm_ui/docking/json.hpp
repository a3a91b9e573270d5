// The JSON form of the dock layout, locations and actions: records with
// every field in declaration order (null for an absent value), variants
// externally tagged ({"Split": {...}}, "Center", {"Ratio": 0.5}). Reading
// takes records as objects or arrays, ignores unknown keys and stops at the
// first problem with the JSON reader's own texts. Nothing is validated
// here: a layout read goes through validate before use.
//
//   auto layout = json::from_value<Layout<std::string>>(value);
//   std::string text = json::to_pretty(layout.value());
#pragma once

#include "json/json.hpp"
#include "quolm_ui/docking/model.hpp"

namespace quolm_ui::layout::geometry {

// Declared in the namespace of SplitAxis so that argument-dependent lookup through
// json::tag<SplitAxis> can find it. The same holds for the other json_describe, json_read and
// json_write functions here: moving one away from its type's namespace hides it from such a
// lookup.
const json::Enum<SplitAxis>& json_describe(json::tag<SplitAxis>);

// SplitSizeCodec: {"Ratio": 0.5}, {"FixedFirst": 240.0}, {"FixedSecond": 30.0}.
struct SplitSizeCodec {
  static json::Status read(json::Reader& in, SplitSize& out);
  static void write(json::Writer& w, const SplitSize& size);
};
// Free functions that forward to the codec, so a SplitSize field inside a record such as Split or
// Location is read by an ordinary call and needs no special case there.
inline json::Status json_read(json::Reader& in, SplitSize& out) { return SplitSizeCodec::read(in, out); }
inline void json_write(json::Writer& w, const SplitSize& size) { SplitSizeCodec::write(w, size); }

}  // namespace quolm_ui::layout::geometry

namespace quolm_ui::docking::model {

// Zone: its name ("Center", "Left" …).
json::Status json_read(json::Reader& in, Zone& out);
void json_write(json::Writer& w, Zone zone);

// A box leaves no trace in the JSON: the child is read into the object the box already owns. This
// relies on a default-made Box holding a value; a moved-from one has none to read into.
template <class T>
json::Status json_read(json::Reader& in, Box<T>& b) {
  return json::read(in, *b);
}
template <class T>
void json_write(json::Writer& w, const Box<T>& b) {
  json::write(w, *b);
}

// The order of the field calls is part of the format, because a record may also be read from an
// array by position. Here [panel, open, height] is the array form, so a field moved or put in
// between changes the meaning of stored arrays.
template <class P>
const json::Record<StackEntry<P>>& json_describe(json::tag<StackEntry<P>>) {
  static const auto r = json::Record<StackEntry<P>>("StackEntry")
                            .field("panel", &StackEntry<P>::panel)
                            .field("open", &StackEntry<P>::open)
                            .field("height", &StackEntry<P>::height);
  return r;
}

// The two children close the recursion: a Split reads a Box, the box reads a Node, and the node
// may hold a Split again. The depth of that recursion follows the input, and it is the reader's
// own recursion limit that stops it, before validate could look at the tree.
template <class P>
const json::Record<Split<P>>& json_describe(json::tag<Split<P>>) {
  static const auto r = json::Record<Split<P>>("Split")
                            .field("axis", &Split<P>::axis)
                            .field("size", &Split<P>::size)
                            .field("first", &Split<P>::first)
                            .field("second", &Split<P>::second);
  return r;
}
// active is read as an unsigned integer, so -1 and 1.5 are refused here, while an index past the
// last panel is read and left for validate to find.
template <class P>
const json::Record<Tabs<P>>& json_describe(json::tag<Tabs<P>>) {
  static const auto r =
      json::Record<Tabs<P>>("Tabs").field("panels", &Tabs<P>::panels).field("active", &Tabs<P>::active);
  return r;
}
template <class P>
const json::Record<Stack<P>>& json_describe(json::tag<Stack<P>>) {
  static const auto r = json::Record<Stack<P>>("Stack").field("entries", &Stack<P>::entries);
  return r;
}
// The name given to each alternative is the single key around its record, as in
// {"Tabs":{"panels":["a"],"active":0}}. An unknown name is answered with the list of these names
// in the order written here, which the tests compare word for word.
template <class P>
const json::External<Node<P>, decltype(Node<P>::v)>& json_describe(json::tag<Node<P>>) {
  static const auto r = json::External<Node<P>, decltype(Node<P>::v)>("Node", &Node<P>::v)
                            .template record<Split<P>>("Split")
                            .template record<Tabs<P>>("Tabs")
                            .template record<Stack<P>>("Stack");
  return r;
}

// As an array this is [["a"], 0, [1, 2, 3, 4]]: the panels, the active index and the rectangle.
// The record's name is seen by users, since a wrong length reports "expected struct Floating with
// 3 elements".
template <class P>
const json::Record<Floating<P>>& json_describe(json::tag<Floating<P>>) {
  static const auto r = json::Record<Floating<P>>("Floating")
                            .field("panels", &Floating<P>::panels)
                            .field("active", &Floating<P>::active)
                            .field("rect", &Floating<P>::rect);
  return r;
}

// root is optional, so leaving it out reads as no docked tree, the same as null. floating is a
// plain vector and has to be there: {"root":null} fails with a missing field, and a layout without
// windows is written with an empty list.
template <class P>
const json::Record<Layout<P>>& json_describe(json::tag<Layout<P>>) {
  static const auto r =
      json::Record<Layout<P>>("Layout").field("root", &Layout<P>::root).field("floating", &Layout<P>::floating);
  return r;
}

// The record is called "Tab" although the type is PlacementTab, to match the variant key below.
// Its one field is optional, so {"Tab":{}} means joining at the end of the group.
template <class P>
const json::Record<PlacementTab<P>>& json_describe(json::tag<PlacementTab<P>>) {
  static const auto r = json::Record<PlacementTab<P>>("Tab").field("before", &PlacementTab<P>::before);
  return r;
}

// The two alternatives carry different payloads: Tab holds a record, Split holds a bare zone name.
// A place to the right of the anchor is therefore {"Split":"Right"}, with no inner object.
template <class P>
const json::External<Placement<P>, decltype(Placement<P>::v)>& json_describe(json::tag<Placement<P>>) {
  static const auto r = json::External<Placement<P>, decltype(Placement<P>::v)>("Placement", &Placement<P>::v)
                            .template record<PlacementTab<P>>("Tab")
                            .template value<Zone>("Split");
  return r;
}

// Only placement has to be present. The optional fields read as absent when left out, and sibling,
// a plain vector, needs when_missing to get an empty list instead of a missing-field error. The
// stack pair is written as an array: [true,null] is an open entry without a set height.
template <class P>
const json::Record<Location<P>>& json_describe(json::tag<Location<P>>) {
  static const auto r = json::Record<Location<P>>("Location")
                            .field("floating", &Location<P>::floating)
                            .field("anchor", &Location<P>::anchor)
                            .field("placement", &Location<P>::placement)
                            .field("size", &Location<P>::size)
                            .field("stack", &Location<P>::stack)
                            .field("sibling", &Location<P>::sibling, json::when_missing(std::vector<P>{}));
  return r;
}

// anchor is a plain panel here and must be given, unlike in Open, where leaving it out asks for
// the first group of an empty dock area.
template <class P>
const json::Record<ActionMove<P>>& json_describe(json::tag<ActionMove<P>>) {
  static const auto r = json::Record<ActionMove<P>>("Move")
                            .field("panel", &ActionMove<P>::panel)
                            .field("anchor", &ActionMove<P>::anchor)
                            .field("placement", &ActionMove<P>::placement);
  return r;
}
template <class P>
const json::Record<ActionFloat<P>>& json_describe(json::tag<ActionFloat<P>>) {
  static const auto r =
      json::Record<ActionFloat<P>>("Float").field("panel", &ActionFloat<P>::panel).field("rect", &ActionFloat<P>::rect);
  return r;
}
template <class P>
const json::Record<ActionClose<P>>& json_describe(json::tag<ActionClose<P>>) {
  static const auto r = json::Record<ActionClose<P>>("Close").field("panel", &ActionClose<P>::panel);
  return r;
}
template <class P>
const json::Record<ActionActivate<P>>& json_describe(json::tag<ActionActivate<P>>) {
  static const auto r = json::Record<ActionActivate<P>>("Activate").field("panel", &ActionActivate<P>::panel);
  return r;
}
// {"Open":{"panel":"x"}} and the form with "anchor":null read as the same action.
template <class P>
const json::Record<ActionOpen<P>>& json_describe(json::tag<ActionOpen<P>>) {
  static const auto r =
      json::Record<ActionOpen<P>>("Open").field("panel", &ActionOpen<P>::panel).field("anchor", &ActionOpen<P>::anchor);
  return r;
}
template <class P>
const json::Record<ActionOpenAt<P>>& json_describe(json::tag<ActionOpenAt<P>>) {
  static const auto r = json::Record<ActionOpenAt<P>>("OpenAt")
                            .field("panel", &ActionOpenAt<P>::panel)
                            .field("anchor", &ActionOpenAt<P>::anchor)
                            .field("placement", &ActionOpenAt<P>::placement);
  return r;
}
template <class P>
const json::Record<ActionMoveFloating<P>>& json_describe(json::tag<ActionMoveFloating<P>>) {
  static const auto r = json::Record<ActionMoveFloating<P>>("MoveFloating")
                            .field("panel", &ActionMoveFloating<P>::panel)
                            .field("rect", &ActionMoveFloating<P>::rect);
  return r;
}
// The path is written as an array of booleans, from the root downwards; true steps into a split's
// second child. [false,true] is the second child of the root's first child, and [] is the root
// itself.
template <class P>
const json::Record<ActionResizeSplit<P>>& json_describe(json::tag<ActionResizeSplit<P>>) {
  static const auto r = json::Record<ActionResizeSplit<P>>("ResizeSplit")
                            .field("path", &ActionResizeSplit<P>::path)
                            .field("size", &ActionResizeSplit<P>::size);
  return r;
}
template <class P>
const json::Record<ActionSetStackOpen<P>>& json_describe(json::tag<ActionSetStackOpen<P>>) {
  static const auto r = json::Record<ActionSetStackOpen<P>>("SetStackOpen")
                            .field("panel", &ActionSetStackOpen<P>::panel)
                            .field("open", &ActionSetStackOpen<P>::open);
  return r;
}
// A height left out reads as absent, and carrying the action out then clears the entry's height.
// It does not mean "keep the present one".
template <class P>
const json::Record<ActionResizeStack<P>>& json_describe(json::tag<ActionResizeStack<P>>) {
  static const auto r = json::Record<ActionResizeStack<P>>("ResizeStack")
                            .field("panel", &ActionResizeStack<P>::panel)
                            .field("height", &ActionResizeStack<P>::height);
  return r;
}

// Each key is the name of the alias inside Action, and each record repeats it in its own
// json_describe. A new action needs three things that agree: its alternative in Variant, its
// record description above and its line here.
template <class P>
const json::External<Action<P>, typename Action<P>::Variant>& json_describe(json::tag<Action<P>>) {
  using A = Action<P>;
  static const auto r = json::External<A, typename A::Variant>("Action", &A::v)
                            .template record<typename A::Move>("Move")
                            .template record<typename A::Float>("Float")
                            .template record<typename A::Close>("Close")
                            .template record<typename A::Activate>("Activate")
                            .template record<typename A::Open>("Open")
                            .template record<typename A::OpenAt>("OpenAt")
                            .template record<typename A::MoveFloating>("MoveFloating")
                            .template record<typename A::ResizeSplit>("ResizeSplit")
                            .template record<typename A::SetStackOpen>("SetStackOpen")
                            .template record<typename A::ResizeStack>("ResizeStack");
  return r;
}

}  // namespace quolm_ui::docking::model
