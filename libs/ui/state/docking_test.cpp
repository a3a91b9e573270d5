/*
 * Exercises the docking workspace from the outside: cases start from a fresh default_workspace(),
 * change it through apply and set_visible or by writing its fields directly, then compare the
 * tree, the hidden list and the exact error texts. Direct writes set up states such as a stale
 * anchor or a duplicate entry. Hiding and showing are checked as a pair, because what is
 * remembered on hiding decides where the panel returns. ASSERT lines guard the later dereferences
 * and indexing.
 */
#include "ui/state/docking.hpp"

#include <gtest/gtest.h>

#include "quolm_ui/docking/json.hpp"

namespace ui::docking {
namespace {

namespace dm = quolm_ui::docking::model;
using Kind = quolm_ui::layout::geometry::SplitSize::Kind;

// Compared in full, so a reworded refusal fails TheCanvasStaysPut.
const char* kNotPermitted = "this panel does not allow the requested docking operation";

// Flattens a status to one string, so that success and failure can both be compared with
// EXPECT_EQ; "(ok)" stands for success.
std::string error_of(const Status& s) { return s ? std::string("(ok)") : s.error(); }

TEST(Workspace, DefaultTreeAndJson) {
  Workspace ws = Workspace::default_workspace();
  EXPECT_TRUE(ws.validate());
  std::vector<Panel> order;
  // panels() yields pointers into the layout, so the values are copied out. The expected order is
  // left to right on screen, not the order of the enumerators.
  for (const Panel* p : ws.layout.panels()) order.push_back(*p);
  EXPECT_EQ(order, (std::vector<Panel>{Panel::Library, Panel::Canvas, Panel::Presets, Panel::Tools}));
  for (Panel p : {Panel::Canvas, Panel::Library, Panel::Tools, Panel::Presets}) EXPECT_TRUE(ws.exposed(p));
  std::string text = json::to_text(ws);
  // The prefix {"layout": is ten characters long; the layout must be the first key written.
  EXPECT_EQ(text.substr(0, 10), R"({"layout":)");
  // Empty lists are written out, not left out, and hidden closes the object.
  EXPECT_NE(text.find(R"("floating":[]},"hidden":[]})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"({"Tabs":{"panels":["library"],"active":0}})"), std::string::npos);
  auto back = json::from_text<Workspace>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, ws);
  // An empty object, an empty array and an object with only an unknown key all read as the
  // default.
  EXPECT_EQ(json::from_text<Workspace>("{}").value(), ws);
  EXPECT_EQ(json::from_text<Workspace>("[]").value(), ws);
  EXPECT_EQ(json::from_text<Workspace>(R"({"other": 1})").value(), ws);
  // The array form goes by position and the record has two fields, so the third element is an
  // error, while an unknown key in an object is skipped.
  auto v = json::parse(R"([{"root":null,"floating":[]}, [], 3])");
  ASSERT_TRUE(v);
  auto three = json::from_value<Workspace>(*v);
  ASSERT_FALSE(three);
  EXPECT_EQ(three.error().message(), "invalid length 3, expected fewer elements in array");
  // The panel name comes first in the pair, so the error is about it and lists the names in
  // enumerator order.
  auto bad = json::from_value<Workspace>(json::parse(R"({"hidden":[["sidebar",{"placement":{"Tab":{}}}]]})").value());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unknown variant `sidebar`, expected one of `canvas`, `library`, `tools`, `presets`");
  EXPECT_EQ(parse_panel("tools").value(), Panel::Tools);
  // Names are matched with case, and the error repeats the text as given.
  EXPECT_EQ(parse_panel("Tools").error(), "Unknown panel: Tools");
}

TEST(Workspace, HideAndShowGiveBackTheDefault) {
  Workspace ws = Workspace::default_workspace();
  ASSERT_TRUE(ws.set_visible(Panel::Library, false));
  ASSERT_EQ(ws.hidden.size(), 1u);
  const Location& where = ws.hidden[0].second;
  // The library's neighbour across its split is a whole subtree; the canvas is the panel in it
  // that serves as the anchor.
  EXPECT_EQ(where.anchor, Panel::Canvas);
  EXPECT_EQ(where.placement, dm::Placement<Panel>::split(dm::Zone::Left));
  // The library is the first child of its split, so its width is kept as FixedFirst.
  EXPECT_EQ(where.size, (dm::SplitSize{Kind::FixedFirst, 268.0f}));
  // The panels of the subtree that shared the split with the library, in tree order.
  EXPECT_EQ(where.sibling, (std::vector<Panel>{Panel::Canvas, Panel::Presets, Panel::Tools}));
  EXPECT_FALSE(where.floating);
  EXPECT_FALSE(where.stack);
  // Taking the library out dissolves its split: the second child moves up and becomes the root.
  EXPECT_EQ(*ws.layout.root, *Workspace::default_workspace().layout.root->as_split()->second);
  EXPECT_FALSE(ws.exposed(Panel::Library));
  ASSERT_TRUE(ws.set_visible(Panel::Library, true));
  // Comparing the whole workspace also proves that the hidden entry is dropped once the panel is
  // back.
  EXPECT_EQ(ws, Workspace::default_workspace());
  EXPECT_TRUE(ws.set_visible(Panel::Canvas, true)) << "already so: no change";
  EXPECT_TRUE(ws.set_visible(Panel::Tools, true));
}

TEST(Workspace, ASidePanelComesBackAtItsStoredWidth) {
  // The library's neighbours change while it is hidden; shown again it
  // takes its stored width, not a share of the window.
  const std::vector<Panel> cases[] = {{Panel::Presets}, {Panel::Tools}, {Panel::Presets, Panel::Tools}};
  // In each case the subtree remembered as the library's sibling (canvas, presets, tools) no
  // longer exists as such when the library returns. The left side and the 268 width must survive
  // that.
  for (const auto& hide_after : cases) {
    Workspace ws = Workspace::default_workspace();
    ASSERT_TRUE(ws.set_visible(Panel::Library, false));
    for (Panel p : hide_after) ASSERT_TRUE(ws.set_visible(p, false));
    ASSERT_TRUE(ws.set_visible(Panel::Library, true));
    auto where = ws.layout.location(Panel::Library);
    ASSERT_TRUE(where) << hide_after.size();
    EXPECT_EQ(where->placement, dm::Placement<Panel>::split(dm::Zone::Left)) << hide_after.size();
    EXPECT_EQ(where->size, (dm::SplitSize{Kind::FixedFirst, 268.0f})) << hide_after.size();
  }
  // The anchor it was remembered by has gone: beside the canvas, same width.
  Workspace gone = Workspace::default_workspace();
  ASSERT_TRUE(gone.set_visible(Panel::Presets, false));
  // Redirects the remembered place from its real neighbour to the library, which the next steps
  // remove.
  gone.hidden[0].second.anchor = Panel::Library;
  gone.hidden[0].second.sibling = {Panel::Library, Panel::Tools};
  ASSERT_TRUE(gone.apply(Action::Close{Panel::Library}));
  // Closing the library added its own hidden entry after the one for presets. Erasing it leaves
  // the library neither docked nor remembered, so the anchor of presets is nowhere to be found.
  gone.hidden.erase(gone.hidden.begin() + 1);
  ASSERT_TRUE(gone.set_visible(Panel::Presets, true));
  auto where = gone.layout.location(Panel::Presets);
  ASSERT_TRUE(where);
  // Presets sits on the second side of its split, so the kept width of 300 reads FixedSecond.
  EXPECT_EQ(where->size, (dm::SplitSize{Kind::FixedSecond, 300.0f}));
}

TEST(Workspace, TheCanvasStaysPut) {
  struct Case {
    const char* what;
    Action action;
    bool allowed;
  };
  // The canvas may not be the subject of an action, nor the target of one that would share its
  // group; a split at Center counts as such a join. Splitting off one of its sides is allowed,
  // since the canvas keeps a group of its own.
  const Case cases[] = {
      {"close the canvas", Action::Close{Panel::Canvas}, false},
      {"float the canvas", Action::Float{Panel::Canvas, {0, 0, 100, 100}}, false},
      {"move the canvas", Action::Move{Panel::Canvas, Panel::Tools, dm::Placement<Panel>::tab()}, false},
      {"presets into the canvas's tabs", Action::Move{Panel::Presets, Panel::Canvas, dm::Placement<Panel>::tab()}, false},
      {"presets into the canvas's centre",
       Action::Move{Panel::Presets, Panel::Canvas, dm::Placement<Panel>::split(dm::Zone::Center)}, false},
      {"presets left of the canvas", Action::Move{Panel::Presets, Panel::Canvas, dm::Placement<Panel>::split(dm::Zone::Left)},
       true},
  };
  for (const Case& c : cases) {
    Workspace ws = Workspace::default_workspace();
    Status r = ws.apply(c.action);
    EXPECT_EQ(r.has_value(), c.allowed) << c.what;
    if (!c.allowed) {
      EXPECT_EQ(error_of(r), kNotPermitted) << c.what;
      // A refused action must leave the workspace exactly as it was, hidden list included.
      EXPECT_EQ(ws, Workspace::default_workspace()) << c.what;
    }
  }
  Workspace ws = Workspace::default_workspace();
  // Hiding the canvas is refused with the same text as closing it, although showing it when
  // already shown succeeds.
  EXPECT_EQ(error_of(ws.set_visible(Panel::Canvas, false)), kNotPermitted);
}

TEST(Workspace, ShowingFallsBackBesideTheCanvas) {
  // No hidden entry: tools opens right of the canvas, the library left.
  Workspace ws = Workspace::default_workspace();
  // Replacing the root leaves tools and library neither docked nor hidden, so there is no
  // remembered place to use.
  ws.layout.root = Node::tabs({Panel::Canvas});
  ASSERT_TRUE(ws.set_visible(Panel::Tools, true));
  ASSERT_TRUE(ws.set_visible(Panel::Library, true));
  // (library | canvas) | tools
  const auto* s = ws.layout.root->as_split();
  ASSERT_TRUE(s);
  // Tools splits the canvas first. The library then splits the canvas leaf and not the root, so
  // the split with tools stays outermost.
  EXPECT_EQ(*s->second, Node::tabs({Panel::Tools}));
  ASSERT_TRUE(s->first->as_split());
  EXPECT_EQ(*s->first->as_split()->first, Node::tabs({Panel::Library}));
  // A remembered anchor that left: back beside the canvas, not an error.
  Workspace gone = Workspace::default_workspace();
  ASSERT_TRUE(gone.set_visible(Panel::Presets, false));
  gone.hidden[0].second.anchor = Panel::Library;
  gone.hidden[0].second.sibling = {Panel::Library, Panel::Tools};
  // Library and tools form no subtree of their own here, as the canvas lies between them, yet the
  // entry is valid: a stale place is settled when the panel is shown.
  ASSERT_TRUE(gone.validate());
  ASSERT_TRUE(gone.set_visible(Panel::Presets, true));
  EXPECT_TRUE(gone.exposed(Panel::Presets));
  // From a floating window whose companion was docked: a new window.
  Workspace fl = Workspace::default_workspace();
  ASSERT_TRUE(fl.apply(Action::Float{Panel::Tools, {50, 60, 300, 400}}));
  // Presets joins the window of tools as a tab, so hiding it next records a place in a floating
  // window.
  ASSERT_TRUE(fl.apply(Action::Move{Panel::Presets, Panel::Tools, dm::Placement<Panel>::tab()}));
  ASSERT_TRUE(fl.set_visible(Panel::Presets, false));
  // Docking tools empties that window and removes it; the single window found below is therefore
  // the one made for presets.
  ASSERT_TRUE(fl.apply(Action::Move{Panel::Tools, Panel::Canvas, dm::Placement<Panel>::split(dm::Zone::Right)}));
  ASSERT_TRUE(fl.set_visible(Panel::Presets, true));
  ASSERT_EQ(fl.layout.floating.size(), 1u);
  EXPECT_EQ(fl.layout.floating[0].panels, std::vector<Panel>{Panel::Presets});
  // The new window takes the rectangle of the old one, which by now survives only in the hidden
  // entry.
  EXPECT_EQ(fl.layout.floating[0].rect, (dm::FloatRect{50, 60, 300, 400}));
  EXPECT_TRUE(fl.exposed(Panel::Presets)) << "the active tab of a floating window";
}

TEST(Workspace, ValidateTexts) {
  // Applies one change to a fresh default workspace and returns what validate says, so the cases
  // cannot affect each other.
  auto with = [](auto change) {
    Workspace ws = Workspace::default_workspace();
    change(ws);
    return error_of(ws.validate());
  };
  // A well-formed place to the right of the canvas, so that entries using it fail for the reason
  // under test and not for their location.
  Location beside;
  beside.anchor = Panel::Canvas;
  beside.placement = dm::Placement<Panel>::split(dm::Zone::Right);
  EXPECT_EQ(with([](Workspace& w) { w.layout.root = Node::tabs({Panel::Library}); }),
            "The panel layout must contain its document view and bounded hidden panels");
  // Five entries break the bound before their being duplicates is looked at; the next case shows
  // that four pass it.
  EXPECT_EQ(with([&](Workspace& w) { w.hidden.assign(5, {Panel::Tools, beside}); }),
            "The panel layout must contain its document view and bounded hidden panels");
  // The root is cut down to the canvas so that tools is not docked. The first entry is then fine
  // and the second is the duplicate.
  EXPECT_EQ(with([&](Workspace& w) {
              w.layout.root = Node::tabs({Panel::Canvas});
              w.hidden.assign(4, {Panel::Tools, beside});
            }),
            "A hidden panel has an invalid or duplicate identity");
  // The canvas is present, but in a floating window, so this gets past the check that it exists
  // and fails on where it is.
  EXPECT_EQ(with([](Workspace& w) {
              w.layout.root = Node::tabs({Panel::Library});
              w.layout.floating.push_back({{Panel::Canvas}, 0, {0, 0, 10, 10}});
            }),
            "The document view cannot float");
  EXPECT_EQ(with([](Workspace& w) { w.layout.root = Node::tabs({Panel::Canvas, Panel::Tools}); }),
            "The document view cannot share a tab group");
  // Even an open stack entry is refused for the canvas.
  EXPECT_EQ(with([](Workspace& w) { w.layout.root = Node::stack({{Panel::Canvas, true, std::nullopt}}); }),
            "The document view cannot be collapsed");
  EXPECT_EQ(with([&](Workspace& w) { w.hidden.push_back({Panel::Canvas, beside}); }),
            "A hidden panel has an invalid or duplicate identity");
  EXPECT_EQ(with([&](Workspace& w) { w.hidden.push_back({Panel::Tools, beside}); }),
            "A hidden panel has an invalid or duplicate identity") << "tools is docked";
  // Only the anchor is set; the default placement would put tools onto the canvas itself instead
  // of beside it.
  EXPECT_EQ(with([&](Workspace& w) {
              w.layout.root = Node::tabs({Panel::Canvas});
              Location over;
              over.anchor = Panel::Canvas;
              w.hidden.push_back({Panel::Tools, over});
            }),
            "A hidden panel cannot restore over the document view");
  // The sibling list names tools, which is no longer in the tree. Tools and presets being neither
  // docked nor hidden is accepted too.
  EXPECT_EQ(with([](Workspace& w) {
              w.layout.root = Node::tabs({Panel::Canvas});
              Location old;
              old.anchor = Panel::Canvas;
              old.placement = dm::Placement<Panel>::split(dm::Zone::Left);
              old.sibling = {Panel::Canvas, Panel::Tools};
              w.hidden.push_back({Panel::Library, old});
            }),
            "(ok)") << "a remembered subtree that no longer exists is accepted";
}

}  // namespace
}  // namespace ui::docking
