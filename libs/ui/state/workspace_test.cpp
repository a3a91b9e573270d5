/*
 * Drives the docking workspace on three levels: the command called directly, the bridges that
 * carry flags and widths between UiState and the Workspace, and the surface drawn frame by frame
 * in a headless harness. The command and bridge tests compare the stored workspace, the published
 * flags and the serialized state after a call. The surface tests set flags or send input, run
 * frames, and then read back both the state and the rectangles the widgets registered. What ties
 * the levels together is that app.state holds the panel flags and the docking tree side by side,
 * so many checks look at both. Where a drawing harness is used, app.gui must point at its context,
 * which the frame callback sets before calling show.
 */
#include "ui/state/workspace.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "gui/harness.hpp"
#include "json/json.hpp"
#include "quolm_ui/docking/json.hpp"
#include "ui/app/app.hpp"
#include "ui/control/control.hpp"
#include "ui/widgets/widgets.hpp"

namespace ui::docking {
namespace {

namespace dm = quolm_ui::docking::model;
using Kind = quolm_ui::layout::geometry::SplitSize::Kind;
using state::RightPanel;
using state::ViewMode;

json::Value args_of(std::string_view text) { return json::parse(text).value(); }

// An app whose flags agree with the default workspace.
OmbrevalisApp agreeing_app() {
  // The default workspace is stored first and then published into the flags. In a plain app
  // leftPanel is off, and since the command applies the flags before the operation, it would hide
  // the library before the tested operation ran.
  OmbrevalisApp app;
  app.state.docking = Workspace::default_workspace();
  publish_visibility(app.state, *app.state.docking);
  return app;
}

// Folds the command's result into one string, so a test compares success and refusal alike and a
// mismatch prints the actual error text. Runs with reset false and from_surface false.
std::string dock(OmbrevalisApp& app, std::string_view args) {
  auto r = command_impl(app, false, args_of(args), false);
  return r ? std::string("(ok)") : r.error();
}

// Walks the split tree with an explicit stack until it meets the tab group that lists the panel.
// It looks only at the docked tree, so a floating or hidden panel counts as a failure, and the
// workspace must have a root. The result refers into ws, which has to outlive it.
const Node& group_of(const Workspace& ws, Panel p) {
  std::vector<const Node*> todo{&*ws.layout.root};
  while (!todo.empty()) {
    const Node* n = todo.back();
    todo.pop_back();
    if (const auto* s = n->as_split()) {
      todo.push_back(&*s->first);
      todo.push_back(&*s->second);
    } else if (const auto* t = n->as_tabs(); t && std::find(t->panels.begin(), t->panels.end(), p) != t->panels.end()) {
      return *n;
    }
  }
  // Static so that the reference returned after a failed search stays valid; ADD_FAILURE records
  // the failure without leaving the function.
  static Node none;
  ADD_FAILURE() << "no group";
  return none;
}

// Checks the exact refusal texts and that a refused command changes nothing that is serialized,
// with or without a stored workspace.
TEST(DockCommand, ErrorsLeaveTheStateAlone) {
  const std::string permission = "this panel does not allow the requested docking operation";
  struct Case {
    const char* args;
    std::string error;
  };
  // Several rows also fix which check comes first. "shrink" without a panel reports the panel, and
  // only with a panel does the operation name get refused; target "x" with zone "middle" reports
  // the target. A null "before" still counts as given, so it is refused with zone "left". A width
  // of 2000000 fails the check of the rect values, while a width of 0 passes that one and is
  // refused as docking geometry.
  const Case cases[] = {
      {R"({})", "operation is required"},
      {R"({"operation": 3})", "operation is required"},
      {R"({"operation": "close"})", "panel is required"},
      {R"({"operation": "shrink"})", "panel is required"},
      {R"({"operation": "shrink", "panel": "tools"})",
       "operation must be open, close, activate, float, move, moveFloating, resizeSplit, setStackOpen or resizeStack"},
      {R"({"operation": "close", "panel": "Tools"})", "Unknown panel: Tools"},
      {R"({"operation": "close", "panel": "canvas"})", permission},
      {R"({"operation": "float", "panel": "canvas", "rect": [0, 0, 100, 100]})", permission},
      {R"({"operation": "move", "panel": "presets"})", "target is required"},
      {R"({"operation": "move", "panel": "presets", "target": "x", "zone": "middle"})", "Unknown panel: x"},
      {R"({"operation": "move", "panel": "presets", "target": "tools", "zone": "middle"})",
       "zone must be center, left, right, top or bottom"},
      {R"({"operation": "move", "panel": "presets", "target": "tools", "before": 5})",
       "before must be a panel ID or null"},
      {R"({"operation": "move", "panel": "presets", "target": "tools", "before": "x"})", "Unknown panel: x"},
      {R"({"operation": "move", "panel": "presets", "target": "tools", "zone": "left", "before": null})",
       "before only applies to a center move"},
      {R"({"operation": "move", "panel": "presets", "target": "canvas"})", permission},
      {R"({"operation": "move", "panel": "presets", "target": "canvas", "before": null})", permission},
      {R"({"operation": "float", "panel": "library", "rect": [10, 20, 300]})", "rect must be [x,y,width,height]"},
      {R"({"operation": "moveFloating", "panel": "library"})", "rect must be [x,y,width,height]"},
      {R"({"operation": "float", "panel": "library", "rect": [10, 20, 2000000, 400]})",
       "rect values must be finite and bounded"},
      {R"({"operation": "float", "panel": "library", "rect": [10, "20", 300, 400]})",
       "rect values must be finite and bounded"},
      {R"({"operation": "float", "panel": "library", "rect": [10, 20, 0, 400]})",
       "docking geometry is not finite and bounded"},
      {R"({"operation": "resizeSplit"})", "path is required"},
      {R"({"operation": "resizeSplit", "path": []})", "size is required"},
      {R"({"operation": "resizeSplit", "path": [true, true], "size": {"FixedFirst": 320}})",
       "docking destination is no longer present"},
      {R"({"operation": "resizeStack", "panel": "tools", "height": null})",
       "source panel is not present in the docking layout"},
      {R"({"operation": "resizeStack", "panel": "tools", "height": -1})", "height must be finite and bounded"},
      {R"({"operation": "resizeStack", "panel": "tools"})", "height is required"},
      {R"({"operation": "setStackOpen", "panel": "tools", "open": 1})", "open must be a boolean"},
  };
  // Each row gets a fresh app, so a row that wrongly changed the state could not affect the ones
  // after it.
  for (const auto& c : cases) {
    OmbrevalisApp app = agreeing_app();
    // The whole serialized state is compared as text, so a change to a flag or width is caught as
    // well as one to the docking tree.
    const std::string before = app.state.pretty().value();
    EXPECT_EQ(dock(app, c.args), c.error) << c.args;
    EXPECT_EQ(app.state.pretty().value(), before) << c.args;
  }
  // An action that carries fields must be an object such as {"Activate": {"panel": "tools"}}; the
  // bare name is refused with the parser's own message.
  OmbrevalisApp app = agreeing_app();
  auto bad_action = command_impl(app, false, args_of(R"({"action": "Activate"})"), false);
  ASSERT_FALSE(bad_action);
  EXPECT_EQ(bad_action.error(), "invalid type: unit variant, expected struct variant");
  // No stored workspace: a refusal stores nothing.
  OmbrevalisApp bare;
  // With nothing stored the command works on a fitted default, and a refusal must not leave that
  // temporary workspace behind in the state.
  EXPECT_EQ(dock(bare, R"({"operation": "close", "panel": "canvas"})"), permission);
  EXPECT_FALSE(bare.state.docking);
}

// Follows accepted operations through to what they publish: the reply, the flags and widths, and
// the resulting tree.
TEST(DockCommand, Operations) {
  OmbrevalisApp app = agreeing_app();
  auto reply = command_impl(app, false, args_of(R"({"operation": "close", "panel": "presets"})"), false);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_FALSE(app.state.presets);
  // A hidden panel is serialized as a pair whose first element is the panel ID, hence the index
  // [0][0] below.
  EXPECT_EQ((*reply)["docking"]["hidden"].as_array().size(), 1u);
  EXPECT_EQ((*reply)["docking"]["hidden"][0][0], json::Value("presets"));
  // The reply must describe the workspace that was stored, not the one the command started from.
  EXPECT_EQ((*reply)["docking"], json::to_value(*app.state.docking));
  // Closing keeps the panel's slot, so opening it again has to restore the default workspace
  // exactly and not merely show the panel somewhere.
  ASSERT_EQ(dock(app, R"({"operation": "open", "panel": "presets"})"), "(ok)");
  EXPECT_TRUE(app.state.presets);
  EXPECT_EQ(*app.state.docking, Workspace::default_workspace());

  struct Move {
    const char* args;
    std::vector<Panel> group;
  };
  // Without a zone the move is a center move, which joins the target's tab group. No "before" and
  // a null "before" both append, giving Tools, Presets; "before": "tools" inserts ahead of it,
  // giving Presets, Tools.
  const Move moves[] = {
      {R"({"operation": "move", "panel": "presets", "target": "tools"})", {Panel::Tools, Panel::Presets}},
      {R"({"operation": "move", "panel": "presets", "target": "tools", "before": null})", {Panel::Tools, Panel::Presets}},
      {R"({"operation": "move", "panel": "presets", "target": "tools", "before": "tools"})",
       {Panel::Presets, Panel::Tools}},
  };
  for (const auto& m : moves) {
    // A new app per row keeps the moves from building on each other's tab order.
    OmbrevalisApp a = agreeing_app();
    ASSERT_EQ(dock(a, m.args), "(ok)") << m.args;
    EXPECT_EQ(group_of(*a.state.docking, Panel::Tools).as_tabs()->panels, m.group) << m.args;
  }
  // The photo view refuses a panel as a tab in its group, as the error table shows, but accepts
  // one split off at its side.
  OmbrevalisApp side = agreeing_app();
  EXPECT_EQ(dock(side, R"({"operation": "move", "panel": "presets", "target": "canvas", "zone": "left"})"), "(ok)");

  OmbrevalisApp floats = agreeing_app();
  ASSERT_EQ(dock(floats, R"({"operation": "float", "panel": "library", "rect": [10, 20, 300, 400]})"), "(ok)");
  ASSERT_EQ(floats.state.docking->layout.floating.size(), 1u);
  EXPECT_EQ(floats.state.docking->layout.floating[0].rect, (dm::FloatRect{10, 20, 300, 400}));
  // A floating panel still counts as shown, and its rectangle's width of 300 becomes the published
  // library width.
  EXPECT_TRUE(floats.state.leftPanel);
  EXPECT_EQ(floats.state.leftWidth, 300.0f);

  OmbrevalisApp resized = agreeing_app();
  // An empty path addresses the root split, whose first side is the library. A FixedFirst size of
  // 320 is therefore the library's width and comes back as leftWidth 320.
  ASSERT_EQ(dock(resized, R"({"operation": "resizeSplit", "path": [], "size": {"FixedFirst": 320}})"), "(ok)");
  EXPECT_EQ(resized.state.docking->layout.root->as_split()->size, dm::SplitSize::fixed_first(320));
  EXPECT_EQ(resized.state.leftWidth, 320.0f);

  // The same change is sent once as a raw action and once as a named operation; both forms must
  // end in the same serialized state.
  OmbrevalisApp by_action = agreeing_app();
  OmbrevalisApp by_operation = agreeing_app();
  ASSERT_EQ(dock(by_action, R"({"action": {"Activate": {"panel": "tools"}}})"), "(ok)");
  ASSERT_EQ(dock(by_operation, R"({"operation": "activate", "panel": "tools"})"), "(ok)");
  EXPECT_EQ(by_action.state.pretty().value(), by_operation.state.pretty().value());
}

// When the flags and the stored workspace disagree, the flags are applied to the working copy
// before the operation runs. The second half covers the reset and the start without a stored
// workspace.
TEST(DockCommand, FlagsWinAndReset) {
  // leftPanel on while the stored workspace hides the library: shown first.
  OmbrevalisApp app = agreeing_app();
  ASSERT_TRUE(app.state.docking->set_visible(Panel::Library, false));
  app.state.leftPanel = true;
  // Activating Tools has nothing to do with the library, so its return can only come from the
  // leftPanel flag being applied first.
  ASSERT_EQ(dock(app, R"({"operation": "activate", "panel": "tools"})"), "(ok)");
  EXPECT_TRUE(app.state.docking->layout.contains(Panel::Library));
  // presets off while the workspace shows it: it is already hidden by then.
  OmbrevalisApp off = agreeing_app();
  off.state.presets = false;
  EXPECT_EQ(dock(off, R"({"operation": "close", "panel": "presets"})"),
            "source panel is not present in the docking layout");
  // The flag hid Presets only in the working copy. Since the close then failed, that copy was
  // dropped and the stored workspace still shows the panel.
  EXPECT_TRUE(off.state.docking->layout.contains(Panel::Presets));

  // Tools is floated at 300 points and the page set to masking, so the reset has both an
  // arrangement to discard and a page to keep.
  OmbrevalisApp moved = agreeing_app();
  ASSERT_EQ(dock(moved, R"({"operation": "float", "panel": "tools", "rect": [0, 0, 300, 300]})"), "(ok)");
  moved.state.right = RightPanel::masking;
  auto reset = command_impl(moved, true, json::Value(), false);
  ASSERT_TRUE(reset) << reset.error();
  const Workspace& ws = *moved.state.docking;
  // Library and Presets were open before the reset and are hidden after it, in that order. Each
  // entry pairs the panel with the slot it returns to; for Presets that is a split to the right of
  // Canvas, 300 points wide.
  ASSERT_EQ(ws.hidden.size(), 2u);
  EXPECT_EQ(ws.hidden[0].first, Panel::Library);
  EXPECT_EQ(ws.hidden[0].second.size, dm::SplitSize::fixed_first(268));
  EXPECT_EQ(ws.hidden[1].first, Panel::Presets);
  EXPECT_EQ(ws.hidden[1].second.placement, dm::Placement<Panel>::split(dm::Zone::Right));
  EXPECT_EQ(ws.hidden[1].second.size, dm::SplitSize::fixed_second(300));
  EXPECT_EQ(ws.hidden[1].second.sibling, std::vector<Panel>{Panel::Canvas});
  // With the library hidden its split is gone, so the root is now the one that holds Tools on its
  // second side. The size is 270 again, not the 300 of the floating rectangle.
  EXPECT_EQ(ws.layout.root->as_split()->size, dm::SplitSize::fixed_second(270));
  EXPECT_FALSE(moved.state.leftPanel);
  EXPECT_FALSE(moved.state.presets);
  // The reset keeps the page the Tools panel was on; only the arrangement and the other two
  // panels' visibility go back.
  EXPECT_EQ(moved.state.right, RightPanel::masking);

  // Without a stored workspace the fitted default is the starting point.
  for (bool left : {true, false}) {
    // Activating Canvas changes no panel's place, so what is stored afterwards shows the starting
    // point itself. The width of 300 must survive either way: in the root split while the library
    // is open, in its hidden slot while it is closed.
    OmbrevalisApp fresh;
    fresh.state.leftPanel = left;
    fresh.state.leftWidth = 300;
    ASSERT_EQ(dock(fresh, R"({"operation": "activate", "panel": "canvas"})"), "(ok)");
    const Workspace& w = *fresh.state.docking;
    if (left) {
      EXPECT_EQ(w.layout.root->as_split()->size, dm::SplitSize::fixed_first(300));
    } else {
      ASSERT_FALSE(w.hidden.empty());
      EXPECT_EQ(w.hidden[0].first, Panel::Library);
      EXPECT_EQ(w.hidden[0].second.size, dm::SplitSize::fixed_first(300));
    }
  }
}

// Covers both directions of the bridge: state widths into a new workspace, and a workspace's
// visibility and widths back into the state.
TEST(DockBridges, FittedDefaultAndPublishing) {
  state::UiState s;
  s.leftWidth = 150;
  s.rightWidth = std::numeric_limits<float>::quiet_NaN();
  Workspace fitted = fitted_default(s);
  // The library width of 150 is raised to the minimum of 200, while the width that is not a number
  // falls back to 270. The root split separates the library from the rest, and the split on its
  // second side separates Tools.
  EXPECT_EQ(fitted.layout.root->as_split()->size, dm::SplitSize::fixed_first(200));
  EXPECT_EQ(fitted.layout.root->as_split()->second->as_split()->size, dm::SplitSize::fixed_second(270));

  Workspace hidden_tools = Workspace::default_workspace();
  ASSERT_TRUE(hidden_tools.set_visible(Panel::Tools, false));
  struct Case {
    RightPanel before;
    const Workspace* ws;
    RightPanel after;
  };
  // The state has a page where the workspace only knows shown or hidden. Hiding Tools gives none,
  // showing it without a page picks edit, and showing it with a page already set keeps that page.
  const Workspace def = Workspace::default_workspace();
  for (auto [before, ws, after] : {Case{RightPanel::edit, &hidden_tools, RightPanel::none},
                                   Case{RightPanel::none, &def, RightPanel::edit},
                                   Case{RightPanel::masking, &def, RightPanel::masking}}) {
    state::UiState t;
    t.right = before;
    publish_visibility(t, *ws);
    EXPECT_EQ(t.right, after);
  }
  Workspace floating = Workspace::default_workspace();
  // The floating rectangle may be 600 wide, but the published library width is capped at 480.
  ASSERT_TRUE(floating.apply(Action::Float{Panel::Library, {0, 0, 600, 500}}));
  state::UiState t;
  publish_visibility(t, floating);
  EXPECT_EQ(t.leftWidth, 480.0f);
  Workspace shared = Workspace::default_workspace();
  // As a tab beside Tools the library has no width of its own, so publishing leaves the earlier
  // 333 alone while still reporting the panel as open.
  ASSERT_TRUE(shared.apply(Action::Move{Panel::Library, Panel::Tools, dm::Placement<Panel>::tab()}));
  t.leftWidth = 333;
  publish_visibility(t, shared);
  EXPECT_EQ(t.leftWidth, 333.0f);
  EXPECT_TRUE(t.leftPanel);
}

// The widths come from the state; the request only says which of them are to be written into the
// workspace.
TEST(DockBridges, SetWidths) {
  state::UiState s;
  s.docking = Workspace::default_workspace();
  s.leftWidth = 300;
  // The request's value is null, yet the split becomes 300: the key's presence matters, and the
  // number is taken from state.leftWidth.
  ASSERT_TRUE(set_widths(s, args_of(R"({"leftWidth": null})")));
  EXPECT_EQ(s.docking->layout.root->as_split()->size, dm::SplitSize::fixed_first(300));

  s.rightWidth = 1000;
  ASSERT_TRUE(set_widths(s, args_of(R"({"rightWidth": 1000})")));
  // The width of 1000 is clamped to 520 in the state as well as in the split, so the two stay
  // equal.
  EXPECT_EQ(s.rightWidth, 520.0f);
  EXPECT_EQ(s.docking->layout.root->as_split()->second->as_split()->size, dm::SplitSize::fixed_second(520));

  state::UiState only_clamp;
  only_clamp.docking = Workspace::default_workspace();
  only_clamp.leftWidth = 100;
  only_clamp.rightWidth = std::numeric_limits<float>::infinity();
  // An empty request names no width, so the workspace stays as it was, but both state widths are
  // still cleaned: 100 becomes 200, and infinity becomes the fallback 270 rather than the maximum
  // 520.
  ASSERT_TRUE(set_widths(only_clamp, args_of("{}")));
  EXPECT_EQ(only_clamp.leftWidth, 200.0f);
  EXPECT_EQ(only_clamp.rightWidth, 270.0f);
  EXPECT_EQ(*only_clamp.docking, Workspace::default_workspace());

  // A hidden panel keeps the width for its return.
  state::UiState hid;
  hid.docking = Workspace::default_workspace();
  ASSERT_TRUE(hid.docking->set_visible(Panel::Library, false));
  hid.leftWidth = 410;
  ASSERT_TRUE(set_widths(hid, args_of(R"({"leftWidth": 410})")));
  EXPECT_EQ(hid.docking->hidden[0].second.size, dm::SplitSize::fixed_first(410));

  // All or nothing: a workspace that fails its check changes nothing.
  state::UiState broken;
  broken.docking = Workspace::default_workspace();
  // Canvas may not be hidden, so this entry makes the workspace fail its check.
  broken.docking->hidden.push_back({Panel::Canvas, {}});
  broken.leftWidth = 10;
  EXPECT_EQ(set_widths(broken, args_of(R"({"leftWidth": 1})")).error(),
            "A hidden panel has an invalid or duplicate identity");
  // Still 10 and not the clamped 200: on failure even the clamping of the state's widths is
  // withheld.
  EXPECT_EQ(broken.leftWidth, 10.0f);
}

// A drag refers to the workspace it started in, so it is dropped once that workspace has been
// replaced and kept while nothing has changed.
TEST(DockBridges, CancelReplacedGesture) {
  using Drag = quolm_ui::docking::surface::Drag<Panel>;
  // The drag lives in the context's data under an id derived from the surface's; the test must
  // build the same key to plant one and look for it afterwards.
  const gui::Id key = surface_id().with("drag");
  gui::Context ctx;
  struct Case {
    // The fields say whether a workspace is stored now, whether there was one before, and whether
    // the two are equal. The last only matters when both exist.
    bool stored, previous, same;
    bool cancelled;
  };
  // Two absent workspaces count as equal and keep the drag; one appearing or vanishing cancels it,
  // and so does a differing one.
  for (auto c : {Case{false, false, true, false}, Case{true, false, true, true}, Case{false, true, true, true},
                 Case{true, true, true, false}, Case{true, true, false, true}}) {
    OmbrevalisApp app;
    app.gui = &ctx;
    // The context is shared by all rows, so the drag is planted anew each time; an earlier row may
    // have removed it.
    ctx.data().insert(key, Drag{{}, {}, {}, Panel::Tools});
    if (c.stored) app.state.docking = Workspace::default_workspace();
    std::optional<Workspace> previous;
    if (c.previous) {
      previous = Workspace::default_workspace();
      if (!c.same) {
        ASSERT_TRUE(previous->set_visible(Panel::Tools, false));
      }
    }
    cancel_replaced_gesture(app, previous);
    EXPECT_EQ(!ctx.data().get<Drag>(key), c.cancelled) << c.stored << c.previous << c.same;
  }
  OmbrevalisApp headless;
  cancel_replaced_gesture(headless, Workspace::default_workspace());  // no context: nothing to do
}

gui::testing::HarnessOptions options() {
  gui::testing::HarnessOptions o;
  // At 1400 points the library, Presets and Tools all fit beside the photo view, so tests that use
  // this size unchanged see no panel give way.
  o.size = gui::vec2(1400, 800);
  return o;
}

// The surface drawn in a headless window.
struct Window {
  // Declared before the harness because the frame callback draws from it: members are built in
  // this order and destroyed in reverse, so app outlives h.
  OmbrevalisApp app;
  gui::testing::Harness h;
  // The callback captures this, so a Window has to stay where it was built. Tests set the state
  // after construction and before the first run, which then draws it.
  Window()
      : h(options(), [this](gui::Ui& ui) {
          app.gui = &ui.ctx();
          show(app, ui);
        }) {}
};

// The first frame has to produce a valid stored workspace from whatever the state holds: flags
// with unusable widths, flags that close panels, or a stored workspace that fails its check.
TEST(WorkspaceSurface, FirstFrames) {
  Window w;
  w.app.state.leftPanel = true;
  w.app.state.presets = true;
  w.app.state.leftWidth = 150;
  w.app.state.rightWidth = std::numeric_limits<float>::quiet_NaN();
  w.h.run();
  ASSERT_TRUE(w.app.state.docking);
  // Only the library's split differs from the default, 150 having been raised to 200. The missing
  // Tools width falls back to the default's own 270, so that split is unchanged.
  Workspace want = Workspace::default_workspace();
  want.layout.root->as_split()->size = dm::SplitSize::fixed_first(200);
  EXPECT_EQ(*w.app.state.docking, want);
  EXPECT_EQ(w.app.state.leftWidth, 200.0f);
  EXPECT_EQ(w.app.state.rightWidth, 270.0f);
  // Correcting widths is silent; the toast is for a stored workspace that had to be replaced, as
  // in the last part of this test.
  EXPECT_FALSE(w.app.state.toast);
  for (const char* title : {"Library", "Presets", "Tools"}) EXPECT_TRUE(w.h.node(title)) << title;

  // Nothing is set here, so the plain state's leftPanel, which is off, closes the library that the
  // default workspace would show.
  Window closed;
  closed.h.run();
  EXPECT_FALSE(closed.app.state.leftPanel);
  EXPECT_FALSE(closed.app.state.docking->layout.contains(Panel::Library));
  EXPECT_FALSE(closed.h.node("Library"));

  Window broken;
  broken.app.state.leftPanel = true;
  Workspace bad = Workspace::default_workspace();
  // A hidden Canvas makes the stored workspace invalid, which show must notice and recover from.
  bad.hidden.push_back({Panel::Canvas, {}});
  broken.app.state.docking = bad;
  broken.h.run();
  ASSERT_TRUE(broken.app.state.toast);
  EXPECT_EQ(broken.app.state.toast->text,
            "Panel layout could not be restored: A hidden panel has an invalid or duplicate identity");
  // The replacement is the default with the flags applied: the library stays open because
  // leftPanel is on, and Presets is the one hidden panel because its flag is off.
  EXPECT_TRUE(broken.app.state.docking->validate());
  ASSERT_EQ(broken.app.state.docking->hidden.size(), 1u);
  EXPECT_EQ(broken.app.state.docking->hidden[0].first, Panel::Presets);
}

// Mouse input on the drawn surface must update the tree and the flags together, just as the
// command does.
TEST(WorkspaceSurface, UserActionsGoThroughTheCommand) {
  Window w;
  w.app.state.leftPanel = true;
  w.app.state.presets = true;
  w.h.run();
  auto presets = w.h.node("Presets");
  ASSERT_TRUE(presets);
  // The secondary click opens the tab's menu; the menu entry can only be looked up after another
  // run has drawn it.
  w.h.click_at(presets->rect.center(), gui::PointerButton::Secondary);
  w.h.run();
  auto close = w.h.node("Close panel");
  ASSERT_TRUE(close);
  w.h.click_at(close->rect.center());
  w.h.run();
  EXPECT_FALSE(w.app.state.presets);
  ASSERT_EQ(w.app.state.docking->hidden.size(), 1u);
  EXPECT_EQ(w.app.state.docking->hidden[0].first, Panel::Presets);

  // The divider before the tools panel dragged left: its width follows.
  auto handle = w.h.node("Resize panels");
  ASSERT_TRUE(handle);
  // Both remaining dividers are named "Resize panels", so the position tells them apart. In a
  // 1400-point window the one before Tools lies near 1400 - 270 = 1130, the library's near 268.
  ASSERT_GT(handle->rect.center().x, 1000.0f);
  // Tools is on the right of the divider, so 40 points to the left widen it from 270 to about 310,
  // hence the check for more than 300.
  w.h.drag(handle->rect.center(), handle->rect.center() - gui::vec2(40, 0), 4);
  w.h.run();
  EXPECT_GT(w.app.state.rightWidth, 300.0f);
  EXPECT_EQ(w.app.state.docking->layout.root->as_split()->second->as_split()->size,
            dm::SplitSize::fixed_second(w.app.state.rightWidth));

  // A flag turned off elsewhere closes the panel at the next frame.
  w.app.state.right = RightPanel::none;
  w.h.run();
  EXPECT_FALSE(w.app.state.docking->layout.contains(Panel::Tools));
  EXPECT_FALSE(w.h.node("Tools"));
}

// drawn_once: the widgets the workspace of `app` registers, drawn once in a
// window of `size`.
widgets::Registry drawn_once(OmbrevalisApp& app, gui::Vec2 size) {
  // Overwritten on every frame, so what is returned describes the last one drawn.
  widgets::Registry registry;
  gui::testing::HarnessOptions o = options();
  o.size = size;
  gui::testing::Harness h(o, [&](gui::Ui& ui) {
    app.gui = &ui.ctx();
    // What was registered before show is taken and dropped, so the second take holds only the
    // workspace's own widgets.
    widgets::take_registry(ui.ctx());
    show(app, ui);
    registry = widgets::take_registry(ui.ctx());
  });
  h.run();
  // The context belongs to the harness, which ends with this function while app lives on in the
  // caller, so the pointer must not be kept.
  app.gui = nullptr;
  return registry;
}

// The side panels' widths in windows from the narrowest up: beside one
// side panel the photo view gives way before the panel is squeezed (in a
// 340-point window both shrank alike, leaving the panel 70 to 140 points).
TEST(WorkspaceSurface, NarrowWindowsGiveThePanelsTheirRoomFirst) {
  struct Case {
    float window;
    bool library, tools, presets;
    float least_panel, least_view;  // the narrowest side panel and photo view allowed
  };
  const Case cases[] = {
      {340, false, true, false, 200, 120}, {340, false, false, true, 200, 120},
      {340, true, false, false, 170, 120}, {500, false, true, false, 240, 240},
      {1400, true, true, true, 250, 360},  {700, true, true, false, 200, 160},
      // Where two side panels don't fit beside the view, one gives way
      // instead of both being squeezed into icons.
      {340, true, true, false, 200, 120},  {500, true, true, false, 240, 240},
      {340, true, true, true, 200, 120},
  };
  for (const Case& c : cases) {
    OmbrevalisApp app;
    app.state.leftPanel = c.library;
    app.state.right = c.tools ? RightPanel::edit : RightPanel::none;
    app.state.presets = c.presets;
    const widgets::Registry registry = drawn_once(app, gui::vec2(c.window, 800));
    std::vector<std::pair<std::string, gui::Rect>> panels;
    // Only the library and Tools are collected. In the row with Presets alone the list stays
    // empty, and that row checks just the photo view's width.
    for (const auto& [id, rect] : registry)
      if (id == "panel:left_panel" || id == "panel:right_panel") panels.emplace_back(id, rect);
    const std::string where = std::to_string(int(c.window)) + (c.library ? " library" : "") + (c.tools ? " tools" : "") +
                              (c.presets ? " presets" : "");
    // Below 618 points at most one of the two panels is drawn, otherwise both may be. At 500 with
    // both open that is min(1, 2) = 1; at 700 it is min(2, 2) = 2.
    ASSERT_EQ(panels.size(), std::min<std::size_t>(c.window < 618 ? 1 : 2, std::size_t(c.library) + std::size_t(c.tools)))
        << where;
    for (const auto& [id, rect] : panels) EXPECT_GE(rect.width(), c.least_panel) << where << " " << id;
    ASSERT_TRUE(app.main_view_rect) << where;
    EXPECT_GE(app.main_view_rect->width(), c.least_view) << where;
  }
  // Where the side panels leave it 360 points or more the photo view asks
  // for 360; where they leave it less, for what they leave, down to 160.
  EXPECT_EQ(panel_limits(Panel::Canvas, 1666).min_width, 360.0f);
  // 246 lies between the limits 160 and 360 and is used as it is; the 86 of the next line is below
  // the floor and becomes 160.
  EXPECT_EQ(panel_limits(Panel::Canvas, 246).min_width, 246.0f);
  EXPECT_EQ(panel_limits(Panel::Canvas, 86).min_width, 160.0f);
}

// The People view keeps its narrowest width beside a side panel, which is
// squeezed first (the photo views squeeze both alike): at 340 points, and
// where the tool strip leaves 292 of them.
TEST(WorkspaceSurface, ThePeopleViewKeepsItsWidthBeforeASidePanel) {
  struct Case {
    float window;
    ViewMode view;
    float least_view, least_panel;
  };
  // The two rows at 292 points differ only in the view. Beside People the view must keep 160 and
  // the panel may shrink to 120; in the grid the view may go down to 110 while the panel keeps
  // 170.
  const Case cases[] = {
      {340, ViewMode::people, 160, 120},
      {292, ViewMode::people, 160, 120},
      {292, ViewMode::photoGrid, 110, 170},
      {700, ViewMode::people, 360, 250},
  };
  for (const Case& c : cases) {
    OmbrevalisApp app;
    app.state.view = c.view;
    app.state.leftPanel = false;
    app.state.right = RightPanel::edit;
    const widgets::Registry registry = drawn_once(app, gui::vec2(c.window, 800));
    const std::string where = std::to_string(int(c.window)) + (c.view == ViewMode::people ? " people" : " grid");
    const auto tools =
        std::find_if(registry.begin(), registry.end(), [](const auto& e) { return e.first == "panel:right_panel"; });
    // Stops the test here when the panel was not drawn, since the next line dereferences the
    // iterator.
    ASSERT_NE(tools, registry.end()) << where;
    EXPECT_GE(tools->second.width(), c.least_panel) << where;
    ASSERT_TRUE(app.main_view_rect) << where;
    EXPECT_GE(app.main_view_rect->width(), c.least_view) << where;
  }
}

// Two side panels in a window too narrow for both beside the photo view:
// the one opened last shows and the other gives way, coming back as it was
// left when the last one closes or the window widens; one closed over the
// control channel (ui.set) while it had given way stays closed.
TEST(WorkspaceSurface, ASidePanelWithoutRoomGivesWayToTheLastOpened) {
  // The first four change a flag directly, as a click elsewhere in the UI would; Widen and Narrow
  // resize the window, and Set sends a request over the control channel.
  enum Do { OpenLibrary, OpenInfo, CloseLibrary, CloseTools, Widen, Narrow, Set };
  struct Step {
    Do what;
    bool library;           // the sidebar drawn after it
    RightPanel right;       // the Tools panel's page after it (none: not drawn)
    // The empty default lets the other steps leave the field out; only Set reads it.
    const char* set = "";   // Set: the ui.set request
  };
  struct Case {
    const char* name;
    ViewMode view;
    bool library;
    RightPanel right;  // open at the start
    std::vector<Step> steps;
  };
  // In the first case opening the sidebar at 340 points closes Tools, and closing the sidebar
  // brings Tools back on its info page. It then gives way again, returns at 1400 points beside the
  // sidebar, and is closed once more when the window narrows.
  const Case cases[] = {
      {"the sidebar opened beside the Tools panel",
       ViewMode::detail,
       false,
       RightPanel::info,
       {{OpenLibrary, true, RightPanel::none},
        {CloseLibrary, false, RightPanel::info},
        {OpenLibrary, true, RightPanel::none},
        {Widen, true, RightPanel::info},
        {Narrow, true, RightPanel::none}}},
      {"the Tools panel opened beside the sidebar",
       ViewMode::photoGrid,
       true,
       RightPanel::none,
       {{OpenInfo, false, RightPanel::info},
        {CloseTools, true, RightPanel::none},
        {OpenInfo, false, RightPanel::info},
        {OpenLibrary, true, RightPanel::none},
        {CloseLibrary, false, RightPanel::info}}},
      // Both open in a window that narrows: the one the view works with
      // stays.
      {"both open on a photo", ViewMode::detail, true, RightPanel::masking, {{Narrow, false, RightPanel::masking}}},
      {"both open in the grid", ViewMode::photoGrid, true, RightPanel::masking, {{Narrow, true, RightPanel::none},
                                                                                  {Widen, true, RightPanel::masking}}},
      // Over the channel: the panel shown closed, the one given way comes
      // back, unless the same request closes it too.
      {"the sidebar closed over the channel",
       ViewMode::detail,
       false,
       RightPanel::edit,
       {{OpenLibrary, true, RightPanel::none}, {Set, false, RightPanel::edit, R"({"leftPanel": false})"}}},
      {"both closed over the channel, on a photo",
       ViewMode::detail,
       false,
       RightPanel::edit,
       {{OpenLibrary, true, RightPanel::none},
        {Set, false, RightPanel::none, R"({"leftPanel": false, "right": "none"})"},
        {Widen, false, RightPanel::none},
        {OpenInfo, false, RightPanel::info}}},
      {"both closed over the channel, in the People view",
       ViewMode::people,
       false,
       RightPanel::edit,
       {{OpenLibrary, true, RightPanel::none},
        {Set, false, RightPanel::none, R"({"leftPanel": false, "right": "none"})"}}},
      {"the sidebar given way and closed over the channel",
       ViewMode::photoGrid,
       true,
       RightPanel::none,
       {{OpenInfo, false, RightPanel::info},
        {Set, false, RightPanel::none, R"({"leftPanel": false, "right": "none"})"},
        {Widen, false, RightPanel::none}}},
  };
  for (const Case& c : cases) {
    OmbrevalisApp app;
    widgets::Registry registry;
    gui::testing::HarnessOptions o = options();
    // Cases that begin by narrowing need room for both panels at first, so they start at 1400
    // points; the others start at 340, where only one side panel fits.
    o.size = gui::vec2(c.steps.front().what == Narrow ? 1400 : 340, 720);
    gui::testing::Harness h(o, [&](gui::Ui& ui) {
      app.gui = &ui.ctx();
      widgets::take_registry(ui.ctx());
      show(app, ui);
      registry = widgets::take_registry(ui.ctx());
    });
    // The starting flags are set before the first run, so the first frame already sees them
    // together rather than one opened after the other.
    app.state.view = c.view;
    app.state.leftPanel = c.library;
    app.state.right = c.right;
    h.run();
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      switch (step.what) {
        case OpenLibrary: app.state.leftPanel = true; break;
        case OpenInfo: app.state.right = RightPanel::info; break;
        case CloseLibrary: app.state.leftPanel = false; break;
        case CloseTools: app.state.right = RightPanel::none; break;
        case Widen: h.set_size(gui::vec2(1400, 720)); break;
        case Narrow: h.set_size(gui::vec2(340, 720)); break;
        case Set: {
          // Goes through the real request handler instead of setting the flags, because only a
          // request that names a panel tells one the user closed from one that had merely given
          // way.
          const control::Handled r = control::handle(app, h.ctx(), "ui.set", args_of(step.set));
          ASSERT_TRUE(r.reply()) << step.set;
          EXPECT_EQ(r.reply()->find("error"), nullptr) << json::to_text(*r.reply());
          break;
        }
      }
      // Two frames are run after each step, so the checks read the result after the layout has had
      // a frame to settle.
      h.run();
      h.run();
      const std::string where = std::string(c.name) + ", step " + std::to_string(i + 1);
      // Gives no value when the widget was not registered in the last frame, which here means the
      // panel was not drawn.
      auto drawn = [&](std::string_view id) {
        auto it = std::find_if(registry.begin(), registry.end(), [&](const auto& r) { return r.first == id; });
        return it == registry.end() ? std::optional<gui::Rect>() : it->second;
      };
      const auto library = drawn("panel:left_panel"), tools = drawn("panel:right_panel");
      EXPECT_EQ(library.has_value(), step.library) << where;
      EXPECT_EQ(tools.has_value(), step.right != RightPanel::none) << where;
      // The flag of a panel that gave way is off in the running state too, so flags and drawn
      // panels must agree after each step.
      EXPECT_EQ(app.state.leftPanel, step.library) << where;
      EXPECT_EQ(app.state.right, step.right) << where;
      // Whatever is drawn keeps room for its rows' texts; beside the People
      // view, what the view's 160 points leave of the 340 (its separators
      // taken off).
      for (const auto& rect : {library, tools}) {
        if (rect) {
          EXPECT_GE(rect->width(), c.view == ViewMode::people ? 176.0f : 180.0f) << where;
        }
      }
    }
  }
}

// A side panel closed only for want of room is still the user's choice:
// the layout file keeps it open at its width, so a window that was narrow
// when the program quit starts wide with both panels as the user left them.
TEST(WorkspaceSurface, APanelClosedForRoomIsSavedOpen) {
  struct Case {
    const char* name;
    ViewMode view;
    Panel gives_way;
  };
  // The view decides which of two open panels stays: on a photo it is Tools, in the grid the
  // sidebar.
  const Case cases[] = {
      {"on a photo the sidebar gives way", ViewMode::detail, Panel::Library},
      {"in the grid the Tools panel gives way", ViewMode::photoGrid, Panel::Tools},
  };
  for (const Case& c : cases) {
    OmbrevalisApp app;
    widgets::Registry registry;
    gui::testing::HarnessOptions o = options();
    gui::testing::Harness h(o, [&](gui::Ui& ui) {
      app.gui = &ui.ctx();
      widgets::take_registry(ui.ctx());
      show(app, ui);
      registry = widgets::take_registry(ui.ctx());
    });
    app.state.view = c.view;
    app.state.leftPanel = true;
    app.state.right = RightPanel::masking;
    // Both widths differ from the defaults 268 and 270, so a width that was lost and replaced
    // would show.
    app.state.leftWidth = 310;
    app.state.rightWidth = 330;
    h.run();
    // Naming both keys writes the state's 310 and 330 into the workspace's splits; an empty
    // request would only clamp them in the state.
    ASSERT_TRUE(set_widths(app.state, args_of(R"({"leftWidth": 310, "rightWidth": 330})"))) << c.name;
    h.run();
    h.set_size(gui::vec2(340, 720));
    h.run();
    h.run();
    // Confirms that the panel really is closed in the live state; otherwise the saved text would
    // prove nothing.
    ASSERT_EQ(app.state.docking->layout.contains(c.gives_way), false) << c.name;
    EXPECT_EQ(app.state.leftPanel, c.gives_way != Panel::Library) << c.name;
    EXPECT_EQ(app.state.right == RightPanel::none, c.gives_way == Panel::Tools) << c.name;

    // Saved while narrow, read at the next start in a wide window.
    auto text = app.state.pretty();
    ASSERT_TRUE(text) << c.name;
    auto value = json::parse(*text);
    ASSERT_TRUE(value) << c.name;
    auto read = state::UiState::deserialize(std::move(*value));
    ASSERT_TRUE(read) << c.name << ": " << read.error();
    EXPECT_TRUE(read->leftPanel) << c.name;
    EXPECT_EQ(read->right, RightPanel::masking) << c.name;
    EXPECT_EQ(read->leftWidth, 310.0f) << c.name;
    EXPECT_EQ(read->rightWidth, 330.0f) << c.name;
    // What the window shows now is not changed by saving.
    EXPECT_FALSE(app.state.docking->layout.contains(c.gives_way)) << c.name;

    OmbrevalisApp wide;
    // The second app receives only what was read back from the text, so a panel it shows cannot
    // come from the first app's memory.
    wide.state = std::move(*read).sanitized();
    widgets::Registry shown;
    // o still has the 1400 by 800 size; set_size changed only the first harness.
    gui::testing::Harness again(o, [&](gui::Ui& ui) {
      wide.gui = &ui.ctx();
      widgets::take_registry(ui.ctx());
      show(wide, ui);
      shown = widgets::take_registry(ui.ctx());
    });
    again.run();
    again.run();
    auto drawn = [&](std::string_view id) {
      auto it = std::find_if(shown.begin(), shown.end(), [&](const auto& r) { return r.first == id; });
      return it == shown.end() ? std::optional<gui::Rect>() : it->second;
    };
    const auto library = drawn("panel:left_panel"), tools = drawn("panel:right_panel");
    ASSERT_TRUE(library && tools) << c.name;
    // Drawn widths are allowed to differ by up to 1.5 points; the stored ones are compared
    // exactly.
    EXPECT_NEAR(library->width(), 310.0f, 1.5f) << c.name;
    EXPECT_NEAR(tools->width(), 330.0f, 1.5f) << c.name;
    EXPECT_EQ(wide.state.right, RightPanel::masking) << c.name;

    // In the first run too, the panel comes back when the window widens,
    // at its width.
    h.set_size(gui::vec2(1400, 800));
    h.run();
    h.run();
    EXPECT_TRUE(app.state.leftPanel) << c.name;
    EXPECT_EQ(app.state.right, RightPanel::masking) << c.name;
    // The list of panels waiting for room must be empty once both are back, or a later frame could
    // treat one as still given way.
    EXPECT_TRUE(app.state.roomless.empty()) << c.name;
    EXPECT_EQ(app.state.leftWidth, 310.0f) << c.name;
    EXPECT_EQ(app.state.rightWidth, 330.0f) << c.name;
  }
}

// Without a second argument the room is unbounded, so the photo view asks for its full 360 points.
// The largest widths, 480 for the library and 520 for Presets, match the caps seen when leftWidth
// and rightWidth are clamped.
TEST(WorkspaceSurface, PanelLimits) {
  EXPECT_EQ(panel_limits(Panel::Canvas).min_width, 360.0f);
  EXPECT_EQ(panel_limits(Panel::Canvas).min_height, 160.0f);
  EXPECT_EQ(panel_limits(Panel::Library).max_width, 480.0f);
  EXPECT_EQ(panel_limits(Panel::Tools).min_width, 250.0f);
  EXPECT_EQ(panel_limits(Panel::Presets).max_width, 520.0f);
  EXPECT_EQ(panel_limits(Panel::Presets).max_height, 1000000.0f);
}

}  // namespace
}  // namespace ui::docking
