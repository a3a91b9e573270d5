/*
 * Checks the dock JSON from both ends: values written and read back must be equal, and fixed texts
 * must give fixed results. Gen builds random layouts that obey the limits of validate, and
 * round_trips sends each value, along with the location of each of its panels, through text and
 * through a parsed value. The remaining tests pin down the written form, the looser forms that
 * reading accepts, the wording of errors and the refusal of very deep input.
 */
#include "quolm_ui/docking/json.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace quolm_ui::docking::model {
namespace {

using P = std::string;
using L = Layout<P>;
using N = Node<P>;
using A = Action<P>;

// error_of: the error of reading `text` through a parsed value, the way
// ui.json and command arguments are read.
template <class T>
std::string error_of(std::string_view text) {
  // The two marker texts in parentheses match none of the expected errors, so a case with broken
  // JSON, or one that reads without an error, fails the comparison and shows which of the two
  // happened.
  auto v = json::parse(text);
  if (!v) return "(no JSON)";
  auto r = json::from_value<T>(*v);
  return r ? std::string("(read)") : r.error().message();
}

// Random layouts with awkward floats, every panel once.
struct Gen {
  std::mt19937 rng;
  // Counts up over the whole life of the generator, so panel names never repeat and layouts pass
  // the duplicate check.
  int next = 0;
  explicit Gen(unsigned seed) : rng(seed) {}
  float any_float(float hi) { return std::uniform_real_distribution<float>(0, hi)(rng); }
  P panel() { return "p" + std::to_string(next++); }
  SplitSize size() {
    // The ranges stay inside what valid_size accepts: up to 1 for a ratio and far below 1,000,000
    // for fixed sizes.
    switch (rng() % 3) {
      case 0: return SplitSize::ratio(any_float(1));
      case 1: return SplitSize::fixed_first(any_float(5000));
      default: return SplitSize::fixed_second(any_float(5000));
    }
  }
  N node(int depth) {
    // Below depth 4 only 1 and 2 can come up, tabs or stack, which ends the recursion: splits
    // occur at depths 0 to 4 and the deepest groups sit at depth 5, well under the 64 levels
    // allowed.
    unsigned kind = depth > 4 ? 1 + rng() % 2 : rng() % 3;
    if (kind == 0) {
      // C++ does not fix the order in which these arguments are evaluated, so one seed can give
      // different trees with different compilers. The tests hold for any tree and must not depend
      // on a particular one.
      return N::split(rng() % 2 ? SplitAxis::Horizontal : SplitAxis::Vertical, size(), node(depth + 1),
                      node(depth + 1));
    }
    std::size_t n = rng() % 4;
    if (kind == 1) {
      std::vector<P> p;
      for (std::size_t i = 0; i < n; ++i) p.push_back(panel());
      // An empty group needs active 0, and the test on n also avoids a remainder by zero.
      return N::tabs(p, n ? rng() % n : 0);
    }
    std::vector<StackEntry<P>> e;
    for (std::size_t i = 0; i < n; ++i)
      e.push_back({panel(), rng() % 2 == 0, rng() % 2 ? std::optional<float>(any_float(900)) : std::nullopt});
    return N::stack(e);
  }
  L layout() {
    L l;
    if (rng() % 4) l.root = node(0);
    // Makes no, one or two windows of two panels each. The width starts at 1 and the height is
    // 0.1, so valid_rect accepts them, and 0.1f has no exact binary form, which tests the printing
    // of floats.
    for (unsigned w = rng() % 3; w > 0; --w)
      l.floating.push_back({{panel(), panel()}, rng() % 2, {-any_float(100), any_float(700), 1 + any_float(400), 0.1f}});
    return l;
  }
  Placement<P> placement() {
    switch (rng() % 3) {
      case 0: return Placement<P>::tab();
      case 1: return Placement<P>::tab(panel());
      default: return Placement<P>::split(static_cast<Zone>(rng() % 5));
    }
  }
};

// A failed ASSERT leaves only this helper, so the calling test goes on with its next value. Floats
// are compared with ==, with no tolerance: the digits written must lead back to the same float.
template <class T>
void round_trips(const T& value) {
  auto text = json::from_text<T>(json::to_pretty(value));
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, value) << json::to_pretty(value);
  auto tree = json::from_value<T>(json::to_value(value));
  ASSERT_TRUE(tree) << tree.error().message();
  EXPECT_EQ(*tree, value);
}

TEST(DockJson, GeneratedValuesRoundTripExactly) {
  Gen g(7);
  for (int i = 0; i < 40; ++i) {
    L l = g.layout();
    // location validates the layout first, so an invalid one from the generator would otherwise
    // show up below as a confusing failure.
    ASSERT_TRUE(l.validate());
    round_trips(l);
    for (const P* p : l.panels()) {
      auto loc = l.location(*p);
      ASSERT_TRUE(loc);
      round_trips(*loc);
    }
  }
  // At least one of each action. The floats include 0.1f, 1e-3f and 123.456f, and the optional
  // fields of Open and ResizeStack appear both set and absent.
  std::vector<A> actions = {
      A::Move{"a", "b", g.placement()},
      A::Float{"a", {0.1f, -2.5f, 300, 1e-3f}},
      A::Close{"a"},
      A::Activate{"a"},
      A::Open{"a", std::nullopt},
      A::Open{"a", "b"},
      A::OpenAt{"a", "b", Placement<P>::split(Zone::Bottom)},
      A::MoveFloating{"a", {1, 2, 3, 4}},
      A::ResizeSplit{{false, true, true}, SplitSize::fixed_second(0.3f)},
      A::SetStackOpen{"a", false},
      A::ResizeStack{"a", std::nullopt},
      A::ResizeStack{"a", 123.456f},
  };
  for (const A& a : actions) round_trips(a);
}

TEST(DockJson, WrittenForm) {
  L empty;
  EXPECT_EQ(json::to_text(empty), R"({"root":null,"floating":[]})");
  L l;
  l.root = N::split(SplitAxis::Horizontal, SplitSize::ratio(0.5f), N::tabs({"a"}),
                    N::stack({{"b", true, std::nullopt}}));
  EXPECT_EQ(json::to_text(l),
            R"({"root":{"Split":{"axis":"Horizontal","size":{"Ratio":0.5},"first":{"Tabs":{"panels":["a"],"active":0}},)"
            R"("second":{"Stack":{"entries":[{"panel":"b","open":true,"height":null}]}}}},"floating":[]})");
  // "b" is alone in its stack, so its location is told by the split above: it is the second child
  // of a horizontal split, hence Right of "a", with the split's size and the panels of the other
  // side.
  auto loc = l.location("b");
  ASSERT_TRUE(loc);
  EXPECT_EQ(json::to_text(*loc),
            R"({"floating":null,"anchor":"a","placement":{"Split":"Right"},"size":{"Ratio":0.5},)"
            R"("stack":[true,null],"sibling":["a"]})");
  EXPECT_EQ(json::to_text(A(A::Open{"x", std::nullopt})), R"({"Open":{"panel":"x","anchor":null}})");
  EXPECT_EQ(json::to_text(Placement<P>::tab()), R"({"Tab":{"before":null}})");
}

TEST(DockJson, ReadingForms) {
  auto layout = json::from_text<L>(R"({"floating":[], "extra": 1})");
  ASSERT_TRUE(layout);
  EXPECT_FALSE(layout->root) << "a missing root is no docked tree";
  auto loc = json::from_text<Location<P>>(R"({"placement":{"Tab":{}}})");
  ASSERT_TRUE(loc);
  // Everything left out equals a default-made Location, whose placement joins at the end.
  EXPECT_EQ(*loc, Location<P>{});
  auto open = json::from_text<A>(R"({"Open":{"panel":"x","junk":[1]}})");
  ASSERT_TRUE(open);
  EXPECT_EQ(*open, A(A::Open{"x", std::nullopt}));
  // The same record given as an array, its values matched to fields by position.
  auto fl = json::from_text<Floating<P>>(R"([["a"], 0, [1, 2, 3, 4]])");
  ASSERT_TRUE(fl);
  EXPECT_EQ(*fl, (Floating<P>{{"a"}, 0, {1, 2, 3, 4}}));
  auto tabs = json::from_text<N>(R"({"Tabs":{"panels":["a"],"active":0,"what":"ever"}})");
  ASSERT_TRUE(tabs);
  auto as_array = json::from_text<L>(R"([null, []])");
  ASSERT_TRUE(as_array);
}

TEST(DockJson, ReaderTexts) {
  struct Case {
    std::string got;
    const char* want;
  };
  const Case cases[] = {
      {error_of<L>(R"({"root":null})"), "missing field `floating`"},
      {error_of<A>(R"({"Move":{"panel":"a","placement":{"Tab":{}}}})"), "missing field `anchor`"},
      {error_of<Location<P>>(R"({"anchor":"a"})"), "missing field `placement`"},
      {error_of<N>(R"({"Split":{"axis":"Horizontal"}})"), "missing field `size`"},
      {error_of<N>(R"("Tabs")"), "invalid type: unit variant, expected struct variant"},
      {error_of<N>(R"({"Grid":{}})"), "unknown variant `Grid`, expected one of `Split`, `Tabs`, `Stack`"},
      {error_of<Placement<P>>(R"({"Split":3})"), "invalid type: integer `3`, expected string or map"},
      {error_of<L>(R"({"root":{"Split":{"axis":1}},"floating":[]})"), "invalid type: integer `1`, expected string or map"},
      {error_of<Floating<P>>(R"([["a"], 0])"), "invalid length 2, expected struct Floating with 3 elements"},
      {error_of<L>(R"([null])"), "invalid length 1, expected struct Layout with 2 elements"},
      {error_of<Floating<P>>(R"({"panels":["a"],"active":0,"rect":[1,2,3]})"),
       "invalid length 3, expected an array of length 4"},
      {error_of<N>(R"({"Tabs":{"panels":[],"active":-1}})"), "invalid value: integer `-1`, expected u64"},
      {error_of<N>(R"({"Tabs":{"panels":[],"active":1.5}})"), "invalid type: floating point `1.5`, expected u64"},
      {error_of<N>(R"({"Tabs":{"panels":[],"active":0},"Stack":{"entries":[]}})"),
       "invalid value: map, expected map with a single key"},
  };
  // Cuts off the position that the reader adds. When a message has none, find gives npos and
  // substr keeps the whole text.
  for (const Case& c : cases) EXPECT_EQ(c.got.substr(0, c.got.find(" at line")), c.want);
}

TEST(DockJson, DeepNestingIsRefusedNotOverflowed) {
  std::string text;
  const int depth = 100000;
  // The 100,000 objects are never closed, so the text is also incomplete. Checking the message
  // below makes sure that the depth, and not the missing end, is what stopped the reader.
  for (int i = 0; i < depth; ++i) text += R"({"Split":{"axis":"Horizontal","size":{"Ratio":0.5},"first":)";
  text += R"({"Tabs":{"panels":[],"active":0}})";
  auto r = json::from_text<L>(R"({"floating":[],"root":)" + text + "}");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("recursion limit exceeded"), std::string::npos) << r.error().message();
}

}  // namespace
}  // namespace quolm_ui::docking::model
