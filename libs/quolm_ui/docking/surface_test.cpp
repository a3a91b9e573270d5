/*
 * Drives the docking surface through simulated frames and checks the actions, errors, activations,
 * widgets and layers that come out. Most tests work through Host: they set its layout or style,
 * send pointer or key events, let frames run, then read what its draw callback stored. The actions
 * are not applied to the layout, so it stays as the test set it, and they pile up over frames, so
 * tests clear them between steps. The node limits and the clamping of floating windows are checked
 * by direct calls instead.
 */
#include "quolm_ui/docking/surface.hpp"

#include <gtest/gtest.h>

#include <string>

#include "gui/harness.hpp"

namespace quolm_ui::docking::surface {
namespace {

using P = std::string;
using L = Layout<P>;
using N = Node<P>;
using A = Action<P>;
using gui::pos2;

// A host: draws the surface over the whole window, applies nothing,
// records every frame's output.
struct Host {
  L layout;
  DockStyle style;
  std::map<P, Permissions> perms;
  std::map<P, SizeLimits> limits;
  std::optional<P> raise;
  std::vector<A> actions;
  // Keeps the last activation reported: a later frame without one does not clear it, unlike error,
  // which each frame overwrites.
  std::optional<P> activated;
  std::optional<DockError> error;
  // Starts at -1, which no test expects, so a check for 0 passes only after a frame has set it.
  float used_height = -1;
  // Declared last because members are constructed in this order: all that the callback reads
  // exists before the harness does. The callback holds this, so a Host must stay where it was
  // built.
  gui::testing::Harness h;
  Host()
      : h({}, [this](gui::Ui& ui) {
          DockArea<P> area{{}, gui::Id("dock"), raise};
          // The request is already in area, so clearing it here makes a raise last for one frame
          // only.
          raise.reset();
          float before = ui.cursor().y;
          auto out = std::move(area).show_with_limits(
              ui, layout, style, [](const P& p) { return p; },
              [this](const P& p) { return perms.contains(p) ? perms.at(p) : Permissions{}; },
              [this](const P& p) { return limits.contains(p) ? limits.at(p) : SizeLimits{}; },
              [](gui::Ui& body, const P& p) { body.label("body of " + p); });
          actions.insert(actions.end(), out.actions.begin(), out.actions.end());
          if (out.activated) activated = out.activated;
          error = out.error;
          used_height = ui.min_rect().max.y - before;
        }) {}
  gui::Pos2 at(const std::string& label) {
    auto n = h.node(label);
    // ADD_FAILURE marks the test failed but does not stop it, so the caller goes on with the point
    // (0, 0).
    if (!n) ADD_FAILURE() << "no widget " << label;
    return n ? n->rect.center() : pos2(0, 0);
  }
  void click(const std::string& label, gui::PointerButton b = gui::PointerButton::Primary) {
    h.click_at(at(label), b);
    h.run();
  }
};

L two_groups() {
  L l;
  l.root = N::split(model::SplitAxis::Horizontal, model::SplitSize::ratio(0.5f), N::tabs({"library", "tools"}),
                    N::tabs({"canvas"}));
  return l;
}

TEST(Surface, TabClicksHandlesAndMenus) {
  Host host;
  host.layout = two_groups();
  host.h.run();
  EXPECT_FALSE(host.error);
  ASSERT_TRUE(host.h.node("body of library"));
  // N::tabs gets no active index here, and the first tab, library, is the one drawn.
  EXPECT_FALSE(host.h.node("body of tools")) << "only the active tab's body is drawn";
  host.click("tools");
  ASSERT_EQ(host.actions.size(), 1u);
  EXPECT_EQ(host.actions[0], A(A::Activate{"tools"}));
  EXPECT_EQ(host.activated, "tools");
  // The split handle, by keyboard: Right moves the divider by 8.
  host.actions.clear();
  auto handle = host.h.node("Resize panels");
  ASSERT_TRUE(handle);
  // The drag also leaves the keyboard focus on the handle, which the ArrowRight step below depends
  // on.
  host.h.drag(handle->rect.center(), handle->rect.center() + gui::vec2(30, 0), 3);
  host.h.run();
  ASSERT_FALSE(host.actions.empty());
  // A drag over 3 steps may report several sizes, so the test looks at the first one and not at
  // their number.
  auto* first = host.actions.front().get<A::ResizeSplit>();
  ASSERT_TRUE(first);
  // An empty path names the root, which is the only split in this layout.
  EXPECT_TRUE(first->path.empty());
  EXPECT_GT(first->size.value, 0.5f);
  host.actions.clear();
  host.h.key(gui::Key::ArrowRight);
  host.h.run();
  ASSERT_EQ(host.actions.size(), 1u);
  // A second area with the same id finds the focus state of the one Host draws, without drawing
  // anything itself.
  DockArea<P> probe{{}, gui::Id("dock"), {}};
  EXPECT_TRUE(probe.chrome_has_focus(host.h.ctx(), host.layout)) << "the handle has the focus";
  // The tab's menu: Close.
  host.actions.clear();
  // The menu's entries exist only once this click has opened it, so they are looked up afterwards.
  host.click("canvas", gui::PointerButton::Secondary);
  ASSERT_TRUE(host.h.node("Close panel"));
  EXPECT_TRUE(host.h.node("Float panel"));
  host.click("Close panel");
  ASSERT_EQ(host.actions.size(), 1u);
  EXPECT_EQ(host.actions[0], A(A::Close{"canvas"}));
}

// A tab dragged onto the right quarter of another group splits it there;
// the preview shows while the button is held.
TEST(Surface, DraggingATabOntoAnotherGroup) {
  Host host;
  host.layout = two_groups();
  host.h.run();
  gui::Pos2 from = host.at("tools");
  gui::Pos2 to = pos2(780, 300);
  // Hold the button over the target for a frame to see the preview.
  host.h.push_now(gui::Event::PointerMoved{from});
  // One step per event gives the press, each move and the release a frame of their own, so the
  // drag can be observed halfway.
  host.h.step();
  host.h.push_now(gui::Event::PointerButton{from, gui::PointerButton::Primary, true, {}});
  host.h.step();
  for (int i = 1; i <= 4; ++i) {
    // Moves by quarters of the way; at i = 4 the factor is 1 and the pointer is exactly on the
    // target.
    host.h.push_now(gui::Event::PointerMoved{from + (to - from) * (static_cast<float>(i) / 4)});
    host.h.step();
  }
  auto layers = host.h.ctx().layer_order();
  bool preview = std::any_of(layers.begin(), layers.end(),
                             [](const gui::LayerId& l) { return l.id == gui::Id("dock").with("drop-preview"); });
  EXPECT_TRUE(preview) << "the drop preview is painted";
  EXPECT_TRUE(host.actions.empty()) << "nothing happens before the release";
  host.h.push_now(gui::Event::PointerButton{to, gui::PointerButton::Primary, false, {}});
  host.h.step();
  host.h.run();
  ASSERT_EQ(host.actions.size(), 1u);
  // The dragged panel comes first, then the anchor: canvas, the panel of the group under the
  // pointer.
  EXPECT_EQ(host.actions[0], A(A::Move{"tools", "canvas", model::Placement<P>::split(model::Zone::Right)}));
  EXPECT_EQ(host.activated, "tools");
}

// Escape during a panel drag ends it; a release within 2 points of where
// the drag began is a click, not a drop.
TEST(Surface, DragsThatEndWithoutADrop) {
  Host host;
  host.layout = two_groups();
  host.h.run();
  gui::Pos2 from = host.at("tools");
  // Leaves the button down, so each use must be followed by a release before the next press.
  auto press_and_move = [&](gui::Pos2 to) {
    host.h.push_now(gui::Event::PointerMoved{from});
    host.h.step();
    host.h.push_now(gui::Event::PointerButton{from, gui::PointerButton::Primary, true, {}});
    host.h.step();
    host.h.push_now(gui::Event::PointerMoved{to});
    host.h.step();
  };
  press_and_move(pos2(780, 300));
  host.h.push_now(gui::Event::Key{gui::Key::Escape, std::nullopt, true, false, {}});
  host.h.step();
  // The release still has to be sent after Escape: it shows that the cancelled drag drops nothing,
  // and it frees the button for the second half.
  host.h.push_now(gui::Event::PointerButton{pos2(780, 300), gui::PointerButton::Primary, false, {}});
  host.h.step();
  host.h.run();
  EXPECT_TRUE(host.actions.empty()) << "Escape cancelled the drag";
  // The 20 point jump is what turns the press into a drag. The distance to the release is then
  // counted from this point, not from the press, so 1 point further is within the limit of 2.
  gui::Pos2 near = from + gui::vec2(20, 0);
  press_and_move(near);
  host.h.push_now(gui::Event::PointerMoved{near + gui::vec2(1, 0)});
  host.h.step();
  host.h.push_now(gui::Event::PointerButton{near + gui::vec2(1, 0), gui::PointerButton::Primary, false, {}});
  host.h.step();
  host.h.run();
  EXPECT_TRUE(host.actions.empty()) << "a release 1 point from the drag's start drops nothing";
}

TEST(Surface, RefusedFramesTakeNoSpace) {
  Host host;
  // The group has one panel, so 0 is the only index in range and 4 is refused.
  host.layout.root = N::tabs({"a"}, 4);
  host.h.run();
  EXPECT_EQ(host.error, DockError::ActiveOutOfBounds);
  EXPECT_EQ(host.used_height, 0);
  host.layout = two_groups();
  host.style.tab_height = 0;
  host.h.run();
  EXPECT_EQ(host.error, DockError::InvalidGeometry);
  EXPECT_EQ(model::message(*host.error), "docking geometry is not finite and bounded");
  // The style is reset before each new case, so that a single bad value is behind each error.
  host.style = DockStyle{};
  host.style.gap = -1;
  host.h.run();
  EXPECT_EQ(host.error, DockError::InvalidGeometry);
  host.style = DockStyle{};
  host.style.font.size = 5000;
  host.h.run();
  EXPECT_EQ(host.error, DockError::InvalidGeometry);
  host.style = DockStyle{};
  host.layout = L{};
  host.h.run();
  EXPECT_FALSE(host.error);
  EXPECT_EQ(host.used_height, 0) << "no root: nothing reserved";
  // The list was not cleared in this test, so this covers all the frames above.
  EXPECT_TRUE(host.actions.empty());
}

TEST(Surface, StacksOverflowAndHeadlessGroups) {
  Host host;
  // 34 tabs share half of the window, far more than fit, which forces the overflow list.
  host.layout.root = N::split(model::SplitAxis::Horizontal, model::SplitSize::ratio(0.5f),
                              N::tabs({"t0", "t1", "t2", "t3", "t4", "t5", "t6", "t7", "t8", "t9", "t10", "t11",
                                       "t12", "t13", "t14", "t15", "t16", "t17", "t18", "t19", "t20", "t21", "t22",
                                       "t23", "t24", "t25", "t26", "t27", "t28", "t29", "t30", "t31", "t32", "t33"}),
                              N::stack({{"s1", true, std::nullopt}, {"s2", false, std::nullopt}}));
  host.h.run();
  EXPECT_FALSE(host.h.node("body of s2")) << "a closed entry shows only its header";
  // The toggle of s2 is its check box (the last node labelled s2).
  const auto& nodes = host.h.output().platform_output.access_nodes;
  // The role is compared too, since the label s2 alone does not single out the check box.
  auto it = std::find_if(nodes.begin(), nodes.end(), [](const gui::AccessNode& n) {
    return n.role == gui::Role::CheckBox && n.label == "s2";
  });
  ASSERT_NE(it, nodes.end());
  host.h.click_at(it->rect.center());
  host.h.run();
  ASSERT_FALSE(host.actions.empty());
  EXPECT_EQ(host.actions.back(), A(A::SetStackOpen{"s2", true}));
  // The overflow list shows the hidden tabs; choosing one activates it.
  host.actions.clear();
  host.click("Panels");
  ASSERT_TRUE(host.h.node("t33")) << "listed (further down the scrolling list)";
  // The tab strip is 26 high, so a t8 node starting below that would be a row of the list and not
  // the tab itself.
  EXPECT_FALSE(host.h.node("t8") && host.h.node("t8")->rect.min.y > 26) << "a visible tab is not listed";
  host.click("t10");
  ASSERT_FALSE(host.actions.empty());
  EXPECT_EQ(host.actions.back(), A(A::Activate{"t10"}));

  // One panel without any permission: its body alone, no header.
  Host bare;
  bare.layout.root = N::tabs({"canvas"});
  // All four permissions are off; a panel missing from the map gets the defaults instead and keeps
  // its tab.
  bare.perms["canvas"] = Permissions{false, false, false, false};
  bare.h.run();
  EXPECT_TRUE(bare.h.node("body of canvas"));
  EXPECT_FALSE(bare.h.node("canvas")) << "no tab";
}

TEST(Surface, NodeLimits) {
  DockStyle style;
  LabelFn<P> label = [](const P& p) { return p; };
  PermissionsFn<P> perms = [](const P& p) {
    return p == "bare" ? Permissions{false, false, false, false} : Permissions{};
  };
  // Minimum width and height, then maximum width and height.
  LimitsFn<P> limits = [](const P&) { return SizeLimits{100, 20, 300, UNBOUNDED}; };
  L layout;
  BodyContent<P> content({});
  Renderer<P> r(gui::Id("dock"), layout, style, label, perms, limits, content);
  EXPECT_EQ(r.node_limits(N::tabs({"bare"})), (SizeLimits{100, 40, 300, UNBOUNDED})) << "no header height";
  // With a second panel the header is back: 40 + 26 = 66.
  EXPECT_EQ(r.node_limits(N::tabs({"bare", "x"})), (SizeLimits{100, 66, 300, UNBOUNDED}));
  // Two closed entries count as their headers only: 2 * 26 = 52.
  EXPECT_EQ(r.node_limits(N::stack({{"a", false, std::nullopt}, {"b", false, std::nullopt}})),
            (SizeLimits{100, 52, 300, UNBOUNDED}));
  EXPECT_EQ(r.node_limits(N::tabs({})), (SizeLimits{0, 26, UNBOUNDED, UNBOUNDED}));
  auto split = N::split(model::SplitAxis::Horizontal, model::SplitSize::ratio(0.5f), N::tabs({"a"}), N::tabs({"b"}));
  // Widths add up along the split axis, plus 4 between the sides: 100 + 100 + 4 = 204 and 300 +
  // 300 + 4 = 604. Heights do not add up: both sides need 66, and so does the split.
  EXPECT_EQ(r.node_limits(split), (SizeLimits{204, 66, 604, UNBOUNDED}));
  // Registering an id twice keeps one entry.
  gui::Context ctx;
  r.register_interaction(ctx, gui::Id("x"));
  r.register_interaction(ctx, gui::Id("x"));
  EXPECT_EQ(r.interactions().size(), 1u);
}

TEST(Surface, FloatingWindowsRaiseResizeAndClamp) {
  Host host;
  host.layout = two_groups();
  host.layout.floating.push_back({{"f1"}, 0, {100, 100, 300, 200}});
  // Overlaps f1 and comes later in the list, so raising f1 has to change the order.
  host.layout.floating.push_back({{"f2"}, 0, {150, 150, 300, 200}});
  host.h.run();
  ASSERT_TRUE(host.h.node("body of f1"));
  host.raise = "f1";
  host.h.run();
  EXPECT_EQ(host.activated, "f1");
  auto order = host.h.ctx().layer_order();
  auto pos = [&](const P& p) {
    gui::Id wid = panel_id(gui::Id("dock"), "floating", p);
    // A higher index in the layer order means nearer to the front.
    return std::find_if(order.begin(), order.end(), [&](const gui::LayerId& l) { return l.id == wid; }) - order.begin();
  };
  EXPECT_GT(pos("f1"), pos("f2")) << "raised to the front";
  // The resize grip, by keyboard.
  host.actions.clear();
  // A copy, so the iterator found below stays valid while the drag runs new frames.
  auto grips = host.h.output().platform_output.access_nodes;
  auto grip = std::find_if(grips.begin(), grips.end(), [](const gui::AccessNode& n) {
    return n.label == "Resize panel window";
  });
  ASSERT_NE(grip, grips.end());
  host.h.drag(grip->rect.center(), grip->rect.center() + gui::vec2(20, 10), 2);
  host.h.run();
  ASSERT_FALSE(host.actions.empty());
  auto* moved = host.actions.back().get<A::MoveFloating>();
  ASSERT_TRUE(moved);
  // Index 2 is the width. Both windows start 300 wide, so the check holds whichever grip was found
  // first.
  EXPECT_GT(moved->rect[2], 300);
  // clamp_float.
  gui::Rect screen(pos2(0, 0), pos2(800, 600));
  // 700 + 300 passes the right edge at 800, so x moves back to 800 - 300 = 500 and the size is
  // kept.
  EXPECT_EQ(clamp_float(model::FloatRect{700, 10, 300, 100}, screen), (model::FloatRect{500, 10, 300, 100}));
  // Wider than the screen: the width is cut to 800 first, which leaves 0 as the only x that fits.
  EXPECT_EQ(clamp_float(model::FloatRect{-50, 10, 2000, 100}, screen), (model::FloatRect{0, 10, 800, 100}));
  // A screen of zero width gives nothing to clamp to, so the rectangle comes back unchanged.
  EXPECT_EQ(clamp_float(model::FloatRect{1, 2, 3, 4}, gui::Rect(pos2(0, 0), pos2(0, 5))), (model::FloatRect{1, 2, 3, 4}));
}

}  // namespace
}  // namespace quolm_ui::docking::surface
