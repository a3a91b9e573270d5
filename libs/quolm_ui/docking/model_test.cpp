/*
 * Pins down a docking layout model through its public calls: validation, queries, actions and
 * restore. Short builder functions put together trees of tab groups, splits and stacks plus
 * floating windows, and they check nothing, so a test can build a broken layout as easily as a
 * sound one. Most tests are tables whose rows name a layout or an action and the error or result
 * it must give. The rows use values on both sides of a limit and layouts with two faults at once,
 * so they fix the order of the checks as well as the checks. Layouts are compared by value, which
 * lets a refused action or a close followed by a restore be checked against the whole starting
 * state.
 */
#include "quolm_ui/docking/model.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quolm_ui::docking::model {
namespace {

using P = std::string;
using L = Layout<P>;
using N = Node<P>;
using A = Action<P>;
using E = DockError;

// `active` is passed on unchecked; the fault rows rely on this to build groups such as one tab
// with active 5.
N tabs(std::vector<P> p, std::size_t active = 0) { return N::tabs(std::move(p), active); }
N hsplit(N a, N b, float ratio = 0.5f) { return N::split(SplitAxis::Horizontal, SplitSize::ratio(ratio), std::move(a), std::move(b)); }
N vsplit(N a, N b, SplitSize s) { return N::split(SplitAxis::Vertical, s, std::move(a), std::move(b)); }
N stack(std::vector<StackEntry<P>> e) { return N::stack(std::move(e)); }
L with_root(N n) {
  L l;
  l.root = std::move(n);
  return l;
}
// The parameters run panels, rectangle, active, but the aggregate is filled as panels, active,
// rectangle. Keep the swap when changing either list.
Floating<P> window(std::vector<P> p, FloatRect r = {10, 10, 300, 200}, std::size_t active = 0) {
  return {std::move(p), active, r};
}

// balanced: a tree with `leaves` empty tab groups (2 × leaves − 1 nodes).
N balanced(std::size_t leaves) {
  // `leaves` must be at least 1: zero halves to zero and would recurse without end. The halving
  // keeps the tree shallow (4,097 leaves give 14 levels), so a large tree reaches the node limit
  // without also crossing the depth limit.
  if (leaves == 1) return tabs({});
  return hsplit(balanced(leaves / 2), balanced(leaves - leaves / 2));
}
// Grows from the top: each pass makes the tree so far the first child of a new split. `chain(64)`
// adds 63 splits to one group, giving 64 levels but only 127 nodes, so depth is the only limit in
// play.
N chain(std::size_t depth) {
  N n = tabs({});
  for (std::size_t i = 1; i < depth; ++i) n = hsplit(std::move(n), tabs({}));
  return n;
}
// Gives distinct names, p0 up to p(n-1), so large layouts don't trip the duplicate check by
// accident.
std::vector<P> names(std::size_t n, const char* prefix = "p") {
  std::vector<P> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

// Default permissions for any panel, used where a test is about something other than permissions.
Permissions all(const P&) { return {}; }

TEST(Validate, LimitsAtTheirEdges) {
  struct Case {
    // Printed with a failing row, since the loop has no other way to tell which row failed.
    const char* what;
    L layout;
    std::optional<E> want;
  };
  L many_windows;
  // The same window 4,097 times also repeats panel "x", yet the expected error is the limit.
  many_windows.floating.assign(4097, window({"x"}));
  L ok_windows;
  // One distinct panel per window reaches the window limit and the panel limit together, and both
  // must still pass.
  for (const P& p : names(4096)) ok_windows.floating.push_back(window({p}));
  std::vector<P> big = names(4097);
  big[1] = big[0];  // a duplicate that the size check comes before
  std::vector<Case> cases;
  cases.push_back({"empty", L{}, std::nullopt});
  cases.push_back({"depth 64", with_root(chain(64)), std::nullopt});
  cases.push_back({"depth 65", with_root(chain(65)), E::LimitExceeded});
  // A split has exactly two children, so a tree's node count is odd: 2 × 4,096 − 1 = 8,191. A tree
  // of 8,192 can't be built, so the next row steps to 8,193.
  cases.push_back({"8,191 nodes", with_root(balanced(4096)), std::nullopt});
  cases.push_back({"8,193 nodes", with_root(balanced(4097)), E::LimitExceeded});
  cases.push_back({"4,096 panels", with_root(tabs(names(4096))), std::nullopt});
  // Neither group is too large by itself; the limit applies to the sum over the layout.
  cases.push_back({"4,097 panels in two groups", with_root(hsplit(tabs(names(4096)), tabs({"extra"}))), E::LimitExceeded});
  cases.push_back({"a group of 4,097", with_root(tabs(big)), E::LimitExceeded});
  cases.push_back({"4,096 windows", ok_windows, std::nullopt});
  cases.push_back({"4,097 windows", many_windows, E::LimitExceeded});
  for (auto& c : cases) {
    auto r = c.layout.validate();
    if (c.want) {
      // The fatal form ends the test here, so `error()` is never read from a result that holds a
      // success.
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), *c.want) << c.what;
    } else {
      EXPECT_TRUE(r) << c.what;
    }
  }
}

TEST(Validate, FaultsAndTheirOrder) {
  struct Case {
    const char* what;
    L layout;
    std::optional<E> want;
  };
  // A layout with no tree and one window, so the window is the only possible source of a fault.
  auto win = [](FloatRect r, std::vector<P> p = {"w"}) {
    L l;
    l.floating.push_back(window(std::move(p), r));
    return l;
  };
  // NaN compares false with everything, so a range check written as "reject if greater" would let
  // it through. Its row guards against that.
  const float inf = std::numeric_limits<float>::infinity(), nan = std::nanf("");
  std::vector<Case> cases;
  cases.push_back({"same panel in two groups", with_root(hsplit(tabs({"a"}), tabs({"a"}))), E::DuplicatePanel});
  cases.push_back({"twice in one group", with_root(tabs({"a", "a"})), E::DuplicatePanel});
  // Zero is accepted although there is no tab 0. A non-empty group needs active below its size, so
  // three tabs allow 0 to 2.
  cases.push_back({"empty group, active 0", with_root(tabs({}, 0)), std::nullopt});
  cases.push_back({"empty group, active 1", with_root(tabs({}, 1)), E::ActiveOutOfBounds});
  cases.push_back({"three tabs, active 3", with_root(tabs({"a", "b", "c"}, 3)), E::ActiveOutOfBounds});
  cases.push_back({"window width 0", win({0, 0, 0, 10}), E::InvalidGeometry});
  cases.push_back({"window at 1,000,001", win({1'000'001, 0, 10, 10}), E::InvalidGeometry});
  cases.push_back({"window infinite", win({0, 0, inf, 10}), E::InvalidGeometry});
  cases.push_back({"window NaN", win({nan, 0, 10, 10}), E::InvalidGeometry});
  // A docked group may be empty, but a window may not, and the error is the geometry one.
  cases.push_back({"window without panels", win({0, 0, 10, 10}, {}), E::InvalidGeometry});
  cases.push_back({"window at negative coordinates", win({-500, -20, 10, 10}), std::nullopt});
  // Both ends of the ratio range, 0 and 1, are allowed.
  cases.push_back({"ratio 1", with_root(hsplit(tabs({"a"}), tabs({"b"}), 1.0f)), std::nullopt});
  cases.push_back({"ratio 0", with_root(hsplit(tabs({"a"}), tabs({"b"}), 0.0f)), std::nullopt});
  cases.push_back({"ratio 1.5", with_root(hsplit(tabs({"a"}), tabs({"b"}), 1.5f)), E::InvalidGeometry});
  cases.push_back({"ratio -0.1", with_root(hsplit(tabs({"a"}), tabs({"b"}), -0.1f)), E::InvalidGeometry});
  // The range 0 to 1 binds ratios only; a fixed size of 800 is valid.
  cases.push_back({"fixed first 800", with_root(vsplit(tabs({"a"}), tabs({"b"}), SplitSize::fixed_first(800))), std::nullopt});
  cases.push_back({"stack height absent", with_root(stack({{"a", true, std::nullopt}})), std::nullopt});
  cases.push_back({"stack height -1", with_root(stack({{"a", true, -1.0f}})), E::InvalidGeometry});
  // Several faults: the first in walking order wins.
  L tree_and_window = with_root(tabs({"a"}, 5));
  tree_and_window.floating.push_back(window({"b"}, {0, 0, 0, 0}));
  cases.push_back({"tree before windows", tree_and_window, E::ActiveOutOfBounds});
  // The left group's bad index is met before the ratio 2.0 of the split on the right.
  cases.push_back({"first before second", with_root(hsplit(tabs({"a"}, 9), hsplit(tabs({}), tabs({}), 2.0f))),
                   E::ActiveOutOfBounds});
  L count_first = with_root(tabs({"a", "a"}));
  count_first.floating.assign(4097, window({"x"}));
  cases.push_back({"window count before anything", count_first, E::LimitExceeded});
  for (auto& c : cases) {
    auto r = c.layout.validate();
    if (c.want) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), *c.want) << c.what;
    } else {
      EXPECT_TRUE(r) << c.what;
    }
  }
  // Fixes the exact wording, so changing the text means changing this line.
  EXPECT_EQ(message(E::NotPermitted), "this panel does not allow the requested docking operation");
}

TEST(Queries, PanelsLocationsAndGroups) {
  L empty;
  EXPECT_TRUE(empty.panels().empty());
  EXPECT_EQ(empty.location("a").error(), E::MissingPanel);

  // "solo" is the first child, hence `Left`. The anchor is the first panel of the other side, and
  // `sibling` lists that whole side, so a restore can split the subtree and not just the anchor's
  // group.
  L l = with_root(hsplit(tabs({"solo"}), tabs({"x", "y"})));
  l.floating.push_back(window({"f1", "f2"}));
  auto loc = l.location("solo");
  ASSERT_TRUE(loc);
  EXPECT_EQ(loc->anchor, "x");
  EXPECT_EQ(loc->placement, Placement<P>::split(Zone::Left));
  EXPECT_EQ(loc->size, SplitSize::ratio(0.5f));
  EXPECT_EQ(loc->sibling, (std::vector<P>{"x", "y"}));

  L three = with_root(tabs({"a", "b", "c"}));
  struct Case {
    P panel;
    P anchor;
    std::optional<P> before;
  };
  // The anchor is the first other tab in the group, and `before` is the tab that followed the
  // panel. For "a" both are "b"; "c" had nothing after it, so `before` is empty.
  for (Case c : {Case{"b", "a", "c"}, Case{"a", "b", "b"}, Case{"c", "a", std::nullopt}}) {
    auto got = three.location(c.panel);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->anchor, c.anchor) << c.panel;
    EXPECT_EQ(got->placement, Placement<P>::tab(c.before)) << c.panel;
    EXPECT_TRUE(got->sibling.empty());
  }
  auto fl = l.location("f2");
  ASSERT_TRUE(fl);
  EXPECT_EQ(fl->floating, (FloatRect{10, 10, 300, 200})) << "a floating panel is reported from its window";
  EXPECT_EQ(fl->anchor, "f1");
  // With no other panel to refer to, the location has no anchor and a plain tab placement.
  L alone = with_root(tabs({"only"}));
  auto al = alone.location("only");
  ASSERT_TRUE(al);
  EXPECT_FALSE(al->anchor);
  EXPECT_EQ(al->placement, Placement<P>::tab());
  // "zzz" is missing as well, but the layout's own fault is reported first.
  L bad = with_root(tabs({"a"}, 3));
  EXPECT_EQ(bad.location("zzz").error(), E::ActiveOutOfBounds) << "an invalid layout reports its fault";

  EXPECT_TRUE(l.same_group("x", "y"));
  EXPECT_TRUE(l.same_group("f1", "f2"));
  EXPECT_FALSE(l.same_group("solo", "x"));
  EXPECT_TRUE(l.same_group("solo", "solo"));

  L huge;
  // Three windows of 2,000 make 6,000 panels, over the limit. The cap falls in the third window:
  // 4,096 − 4,000 = 96 panels, the last being "w2" followed by 95.
  for (std::size_t i = 0; i < 3; ++i) huge.floating.push_back(window(names(2000, ("w" + std::to_string(i)).c_str())));
  EXPECT_EQ(huge.panels().size(), 4096u) << "panels is capped without failing";
  EXPECT_EQ(*huge.panels().back(), "w295");
}

// An action table: each row starts from the same layout and says what the
// action gives; a refusal leaves the layout exactly as it was.
TEST(Actions, EdgeCases) {
  // Root: [a b c] | stack(s1 (closed, 120), s2); window [f1 f2].
  auto start = [] {
    L l = with_root(hsplit(tabs({"a", "b", "c"}, 1), stack({{"s1", false, 120.0f}, {"s2", true, std::nullopt}})));
    l.floating.push_back(window({"f1", "f2"}, {10, 10, 300, 200}, 1));
    return l;
  };
  // `want` holds either the expected error or a function that checks the resulting layout.
  struct Case {
    const char* what;
    A action;
    std::variant<E, std::function<void(const L&)>> want;
  };
  // Copies out the left group. Use it only where the root is still a split with a tab group first,
  // as the pointers aren't checked.
  auto root_tabs = [](const L& l) { return *l.root->as_split()->first->as_tabs(); };
  // A panel that moves becomes active: "a" sent to the end gives index 2. Closing active "b" keeps
  // index 1, now "c"; closing "a" shifts "b" from 1 to 0, so the same tab stays active.
  const std::vector<Case> cases = {
      {"own group, Tab at the end", A::Move{"a", "b", Placement<P>::tab()},
       [&](const L& l) { EXPECT_EQ(root_tabs(l), (Tabs<P>{{"b", "c", "a"}, 2})); }},
      {"own group, Split(Left)", A::Move{"a", "b", Placement<P>::split(Zone::Left)},
       [](const L& l) {
         // "a" leaves its group first, which moves active "b" from index 1 to 0, and then the
         // remaining group is split.
         auto* s = l.root->as_split()->first->as_split();
         ASSERT_TRUE(s);
         EXPECT_EQ(s->size, SplitSize::ratio(0.5f));
         EXPECT_EQ(*s->first, tabs({"a"}));
         EXPECT_EQ(*s->second, tabs({"b", "c"}, 0));
       }},
      {"Tab before itself", A::Move{"a", "b", Placement<P>::tab("a")}, [&](const L& l) { EXPECT_EQ(l, start()); }},
      {"anchor is the panel", A::Move{"a", "a", Placement<P>::tab()}, E::UnsupportedPlacement},
      {"anchor gone", A::Move{"a", "zz", Placement<P>::tab()}, E::MissingDestination},
      {"before left the group", A::Move{"a", "b", Placement<P>::tab("s1")}, E::MissingDestination},
      {"last of a stack's group moves, split collapses", A::Move{"s1", "a", Placement<P>::tab()},
       [](const L& l) {
         // s2 stays in its stack; moving it too collapses the root split.
         L m = l;
         // This empties the stack. The split then has one side left, which takes its place as the
         // root; index 4 is "s2", the panel just moved.
         ASSERT_TRUE(m.apply_with_permissions(A::Move{"s2", "a", Placement<P>::tab()}, all));
         EXPECT_EQ(*m.root, tabs({"a", "b", "c", "s1", "s2"}, 4));
       }},
      {"close active second of three", A::Close{"b"},
       [&](const L& l) { EXPECT_EQ(root_tabs(l), (Tabs<P>{{"a", "c"}, 1})); }},
      {"close a non-active tab", A::Close{"a"}, [&](const L& l) { EXPECT_EQ(root_tabs(l), (Tabs<P>{{"b", "c"}, 0})); }},
      {"close the last of a window", A::Close{"f1"},
       [](const L& l) {
         // The row's own action leaves "f2" in the window. Only this second close empties it, and
         // the window goes with its last panel.
         L m = l;
         ASSERT_TRUE(m.apply_with_permissions(A::Close{"f2"}, all));
         EXPECT_TRUE(m.floating.empty());
       }},
      {"activate in a stack", A::Activate{"s1"},
       [](const L& l) {
         // Activating a closed entry opens it and keeps its height of 120.
         EXPECT_EQ(l.root->as_split()->second->as_stack()->entries[0], (StackEntry<P>{"s1", true, 120.0f}));
       }},
      {"activate in a window", A::Activate{"f1"}, [](const L& l) { EXPECT_EQ(l.floating[0].active, 0u); }},
      {"activate a missing panel", A::Activate{"zz"}, E::MissingPanel},
      {"open present is activate", A::Open{"a", std::nullopt},
       [&](const L& l) { EXPECT_EQ(root_tabs(l).active, 0u); }},
      {"open without anchor on a tree", A::Open{"new", std::nullopt}, E::MissingDestination},
      {"open into a window", A::Open{"new", "f1"},
       [](const L& l) { EXPECT_EQ(l.floating[0], window({"f1", "f2", "new"}, {10, 10, 300, 200}, 2)); }},
      {"open at a gone anchor", A::OpenAt{"new", "zz", Placement<P>::tab()}, E::MissingDestination},
      {"open at, before elsewhere", A::OpenAt{"new", "a", Placement<P>::tab("f1")}, E::MissingDestination},
      {"open at, present, anchor itself", A::OpenAt{"a", "a", Placement<P>::tab()}, E::UnsupportedPlacement},
      {"move into a stack keeps a stack entry", A::Move{"a", "s2", Placement<P>::tab("s2")},
       [](const L& l) {
         // "a" lands between "s1" and "s2" as an open entry with no height of its own.
         EXPECT_EQ(l.root->as_split()->second->as_stack()->entries[1], (StackEntry<P>{"a", true, std::nullopt}));
       }},
      {"side zone always makes a tab group", A::Move{"s1", "a", Placement<P>::split(Zone::Bottom)},
       [](const L& l) {
         // `Bottom` means a vertical split with the new group second. The closed state and height
         // "s1" had in the stack aren't carried over.
         auto* s = l.root->as_split()->first->as_split();
         ASSERT_TRUE(s);
         EXPECT_EQ(s->axis, SplitAxis::Vertical);
         EXPECT_EQ(*s->second, tabs({"s1"}));
       }},
      {"side split in a window", A::Move{"a", "f1", Placement<P>::split(Zone::Right)}, E::UnsupportedPlacement},
      {"center split in a window", A::Move{"a", "f1", Placement<P>::split(Zone::Center)},
       [](const L& l) { EXPECT_EQ(l.floating[0].panels, (std::vector<P>{"f1", "a", "f2"})); }},
      {"float the only panel of a window", A::Float{"a", {1, 2, 3, 4}},
       [](const L& l) {
         // The row's action only has to succeed; the real check runs on a copy with two
         // single-panel windows. Floating "solo" removes its old window and appends the new one,
         // so "other" moves to index 0.
         L m = l;
         m.floating.clear();
         m.floating.push_back(window({"solo"}));
         m.floating.push_back(window({"other"}));
         ASSERT_TRUE(m.apply_with_permissions(A::Float{"solo", {5, 5, 50, 50}}, all));
         ASSERT_EQ(m.floating.size(), 2u);
         EXPECT_EQ(m.floating[0].panels, std::vector<P>{"other"});
         EXPECT_EQ(m.floating[1], window({"solo"}, {5, 5, 50, 50}));
       }},
      {"move floating a docked panel", A::MoveFloating{"a", {0, 0, 10, 10}}, E::MissingPanel},
      {"move floating to height 0", A::MoveFloating{"f1", {0, 0, 10, 0}}, E::InvalidGeometry},
      {"resize the root split", A::ResizeSplit{{}, SplitSize::fixed_second(30)},
       [](const L& l) { EXPECT_EQ(l.root->as_split()->size, SplitSize::fixed_second(30)); }},
      {"resize below a group", A::ResizeSplit{{false}, SplitSize::ratio(0.3f)}, E::MissingDestination},
      {"path of 64", A::ResizeSplit{std::vector<bool>(64, false), SplitSize::ratio(0.3f)}, E::LimitExceeded},
      {"ratio 1.2", A::ResizeSplit{{}, SplitSize::ratio(1.2f)}, E::InvalidGeometry},
      {"stack open on a tab", A::SetStackOpen{"a", false}, E::MissingPanel},
      {"stack height on a tab", A::ResizeStack{"a", 50.0f}, E::MissingPanel},
      {"stack height", A::ResizeStack{"s2", 50.0f},
       [](const L& l) { EXPECT_EQ(l.root->as_split()->second->as_stack()->entries[1].height, 50.0f); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh layout for each row, so no row depends on the one before.
    L l = start();
    auto r = l.apply_with_permissions(c.action, all);
    if (auto* want = std::get_if<E>(&c.want)) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *want);
      EXPECT_EQ(l, start()) << "a refusal changes nothing";
    } else {
      ASSERT_TRUE(r) << message(r.error());
      // Index 1 is the check function; the error alternative was handled above.
      std::get<1>(c.want)(l);
    }
  }
}

TEST(Actions, PermissionsComeFirst) {
  L l = with_root(tabs({"a", "b"}));
  // Each panel lacks one permission: "b" refuses tabs beside it and "a" can't be moved.
  auto no_tabs = [](const P& p) {
    Permissions x;
    if (p == "b") x.accepts_tabs = false;
    if (p == "a") x.movable = false;
    return x;
  };
  EXPECT_EQ(l.apply_with_permissions(A::Open{"a", "b"}, no_tabs).error(), E::NotPermitted)
      << "even though it would only activate";
  EXPECT_EQ(l.apply_with_permissions(A::Float{"a", {0, 0, 10, 10}}, no_tabs).error(), E::NotPermitted);
  // Neither flag governs closing, so "a" may be closed although it can't be moved.
  EXPECT_TRUE(l.apply_with_permissions(A::Close{"a"}, no_tabs));
  // An action on an invalid layout reports the layout's fault, even though "a" exists.
  L bad = with_root(tabs({"a"}, 4));
  EXPECT_EQ(bad.apply_with_permissions(A::Activate{"a"}, all).error(), E::ActiveOutOfBounds);
  L empty;
  // Without an anchor, an open works only because there is no tree yet: it creates the root group.
  // The table above shows the refusal once a tree exists.
  ASSERT_TRUE(empty.apply_with_permissions(A::Open{"x", std::nullopt}, all));
  EXPECT_EQ(*empty.root, tabs({"x"}));
  ASSERT_TRUE(empty.apply_with_permissions(A::Close{"x"}, all));
  EXPECT_FALSE(empty.root) << "closing the only docked panel leaves no root";
}

// Close then restore gives back an equal layout, wherever the panel was.
TEST(Restore, CloseThenRestoreIsEqual) {
  std::vector<std::pair<const char*, L>> layouts;
  layouts.emplace_back("middle tab", with_root(tabs({"a", "b", "c"}, 1)));
  // The sibling of "p" is itself a split. Restoring must wrap that whole subtree with ratio 0.25
  // and leave the inner 0.3 alone.
  layouts.emplace_back("side split", with_root(hsplit(tabs({"p"}), hsplit(tabs({"x", "y"}), tabs({"z"}), 0.3f), 0.25f)));
  layouts.emplace_back("fixed split", with_root(vsplit(tabs({"x"}), tabs({"p"}), SplitSize::fixed_second(140))));
  layouts.emplace_back("stack", with_root(hsplit(tabs({"x"}), stack({{"p", false, 80.0f}, {"q", true, std::nullopt}}))));
  // Closing "p" removes the stack and collapses the split, so the location must hold enough to
  // rebuild both, including ratio 0.7, the closed state and the height.
  layouts.emplace_back("alone in a stack", with_root(hsplit(tabs({"x"}), stack({{"p", false, 80.0f}}), 0.7f)));
  L fl = with_root(tabs({"x"}));
  // "p" is the active tab, so the restore must bring back index 1 as well as the position.
  fl.floating.push_back(window({"q", "p"}, {1, 2, 30, 40}, 1));
  layouts.emplace_back("floating", fl);
  // The window disappears with "p", so its rectangle can only come from the saved location.
  L fl_alone = with_root(tabs({"x"}));
  fl_alone.floating.push_back(window({"p"}, {1, 2, 30, 40}));
  layouts.emplace_back("floating alone", fl_alone);
  layouts.emplace_back("only panel", with_root(tabs({"p"})));
  for (auto& [what, original] : layouts) {
    SCOPED_TRACE(what);
    // The middle tab row closes "b"; the others close "p". Comparing as strings compares the text
    // and not the pointers.
    P panel = std::string(what) == std::string("middle tab") ? "b" : "p";
    L l = original;
    // Must be taken before the close, as a panel no longer in the layout has no location.
    auto where = l.location(panel);
    ASSERT_TRUE(where);
    ASSERT_TRUE(l.apply_with_permissions(A::Close{panel}, all));
    auto r = l.restore(panel, *where);
    ASSERT_TRUE(r) << message(r.error());
    EXPECT_EQ(l, original);
  }
  L l = with_root(tabs({"a"}));
  // A panel already present is refused even with an empty location.
  EXPECT_EQ(l.restore("a", Location<P>{}).error(), E::DuplicatePanel);
  Location<P> gone;
  gone.anchor = "zz";
  EXPECT_EQ(l.restore("n", gone).error(), E::MissingDestination);
  Location<P> siblings;
  siblings.anchor = "a";
  siblings.placement = Placement<P>::split(Zone::Left);
  // The anchor "a" exists, but no subtree holds exactly "a" and "q".
  siblings.sibling = {"a", "q"};
  EXPECT_EQ(l.restore("n", siblings).error(), E::MissingDestination) << "the siblings no longer form one subtree";
  siblings.sibling = {"q"};
  EXPECT_EQ(l.restore("n", siblings).error(), E::UnsupportedPlacement) << "siblings without the anchor";
  // None of the four refused restores may have changed the layout.
  EXPECT_EQ(l, with_root(tabs({"a"})));
}

}  // namespace
}  // namespace quolm_ui::docking::model
