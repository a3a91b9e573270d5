/*
 * Keeps the arrangement of four panels as a layout tree with floating groups, plus a list of
 * hidden panels and the places they left. Changes go through apply or set_visible, which edit a
 * copy, validate it and only then move it over the workspace, so a failure leaves the old
 * arrangement intact. Hiding a panel stores its location, and showing it again restores from that
 * location or falls back to a place beside the canvas. The canvas stays docked, shown and alone in
 * its tab group throughout.
 */
#include "ui/state/docking.hpp"

#include <algorithm>

#include "quolm_ui/docking/json.hpp"
#include "ui/widgets/labels.hpp"

namespace ui::docking {
namespace {

namespace dm = quolm_ui::docking::model;
using Kind = quolm_ui::layout::geometry::SplitSize::Kind;

// Indexed by the numeric value of Panel, so the order here must follow the enumerators. The JSON
// names in panel_names repeat these strings and have to change with them.
constexpr std::string_view kNames[] = {"canvas", "library", "tools", "presets"};

const json::Enum<Panel>& panel_names() {
  static const auto e = json::Enum<Panel>("Panel")
                            .value(Panel::Canvas, "canvas")
                            .value(Panel::Library, "library")
                            .value(Panel::Tools, "tools")
                            .value(Panel::Presets, "presets");
  return e;
}

std::string text_of(dm::DockError e) { return std::string(dm::message(e)); }

bool listed(const Layout& layout, Panel p) { return layout.contains(p); }

}  // namespace

std::string_view panel_name(Panel p) { return kNames[static_cast<std::size_t>(p)]; }

// The match is exact and case-sensitive: "tools" gives index 2, "Tools" gives the error. The bound
// 4 is the length of kNames.
std::expected<Panel, std::string> parse_panel(std::string_view text) {
  for (std::size_t i = 0; i < 4; ++i)
    if (kNames[i] == text) return static_cast<Panel>(i);
  return std::unexpected(i18n::fill("Unknown panel: {}", {text}));
}

json::Status json_read(json::Reader& in, Panel& out) { return panel_names().read(in, out); }
void json_write(json::Writer& w, Panel p) { panel_names().write(w, p); }

// The canvas is refused all four permissions, the other panels have them all; the layout consults
// this for each action applied.
dm::Permissions permissions(const Panel& panel) {
  if (panel == Panel::Canvas) return {false, false, false, false};
  return {true, true, true, true};
}

Node split(Kind kind, Node first, Node second, float amount) {
  return Node::split(dm::SplitAxis::Horizontal, dm::SplitSize{kind, amount}, std::move(first), std::move(second));
}

Workspace Workspace::default_workspace() {
  Workspace ws;
  // From left to right this gives library, canvas, presets, tools. The outer split fixes the
  // library at 268, the next fixes the tools at 270, the innermost fixes the presets at 300, and
  // the canvas takes what remains.
  ws.layout.root = split(Kind::FixedFirst, Node::tabs({Panel::Library}),
                         split(Kind::FixedSecond,
                               split(Kind::FixedSecond, Node::tabs({Panel::Canvas}), Node::tabs({Panel::Presets}), 300.0f),
                               Node::tabs({Panel::Tools}), 270.0f),
                         268.0f);
  return ws;
}

Status Workspace::validate() const {
  if (auto ok = layout.validate(); !ok) return std::unexpected(text_of(ok.error()));
  if (!listed(layout, Panel::Canvas) || hidden.size() > 4)
    return std::unexpected("The panel layout must contain its document view and bounded hidden panels");
  for (const auto& f : layout.floating)
    if (std::find(f.panels.begin(), f.panels.end(), Panel::Canvas) != f.panels.end())
      return std::unexpected("The document view cannot float");
  if (layout.root) {
    // Walks the tree with an explicit stack; the second child is pushed first so that the first is
    // visited first. The pointers stay good because the layout is not changed meanwhile.
    std::vector<const Node*> todo{&*layout.root};
    while (!todo.empty()) {
      const Node* n = todo.back();
      todo.pop_back();
      if (const auto* s = n->as_split()) {
        todo.push_back(&*s->second);
        todo.push_back(&*s->first);
      } else if (const auto* t = n->as_tabs()) {
        bool canvas = std::find(t->panels.begin(), t->panels.end(), Panel::Canvas) != t->panels.end();
        if (canvas && t->panels.size() > 1) return std::unexpected("The document view cannot share a tab group");
      } else {
        for (const auto& e : n->as_stack()->entries)
          if (e.panel == Panel::Canvas) return std::unexpected("The document view cannot be collapsed");
      }
    }
  }
  std::vector<Panel> seen;
  // A panel is either in the layout or hidden, never both, and is hidden at most once.
  for (const auto& [panel, where] : hidden) {
    if (panel == Panel::Canvas || listed(layout, panel) || std::find(seen.begin(), seen.end(), panel) != seen.end())
      return std::unexpected("A hidden panel has an invalid or duplicate identity");
    seen.push_back(panel);
    // Such a place would put the panel into the canvas's own tab group, which the tree check above
    // rejects.
    if (where.anchor == Panel::Canvas && (where.placement.as_tab() || where.placement.zone() == dm::Zone::Center))
      return std::unexpected("A hidden panel cannot restore over the document view");
    // Each stored place is tried on its own copy of the layout. A missing destination is accepted,
    // since the neighbours it refers to may be hidden too; set_visible has a fallback for that.
    Layout probe = layout;
    if (auto ok = probe.restore(panel, where); !ok && ok.error() != dm::DockError::MissingDestination)
      return std::unexpected(text_of(ok.error()));
  }
  return {};
}

Status Workspace::apply(const Action& action) {
  if (auto ok = validate(); !ok) return ok;
  Workspace copy = *this;
  auto drop_hidden = [&](Panel p) {
    std::erase_if(copy.hidden, [&](const auto& h) { return h.first == p; });
  };
  // An opened panel must leave the hidden list, or the closing validation would find it both shown
  // and hidden.
  if (const auto* o = action.get<Action::Open>()) drop_hidden(o->panel);
  if (const auto* o = action.get<Action::OpenAt>()) drop_hidden(o->panel);
  if (const auto* c = action.get<Action::Close>()) {
    // The location has to be read before the action runs, because a closed panel no longer has
    // one.
    auto where = copy.layout.location(c->panel);
    if (!where) return std::unexpected(text_of(where.error()));
    drop_hidden(c->panel);
    copy.hidden.emplace_back(c->panel, *where);
  }
  if (auto ok = copy.layout.apply_with_permissions(action, permissions); !ok)
    return std::unexpected(text_of(ok.error()));
  if (auto ok = copy.validate(); !ok) return ok;
  *this = std::move(copy);
  return {};
}

Status Workspace::set_visible(Panel panel, bool visible) {
  bool present = listed(layout, panel);
  if (visible == present) return {};
  if (!visible) return apply(Action::Close{panel});
  if (auto ok = validate(); !ok) return ok;
  Workspace copy = *this;
  std::optional<Location> where;
  for (const auto& [p, loc] : copy.hidden) {
    if (p == panel) {
      where = loc;
      break;
    }
  }
  std::erase_if(copy.hidden, [&](const auto& h) { return h.first == panel; });
  // A floating place is tied to another panel of its group. If that anchor has since been docked
  // or hidden, the group can't be found through it, so the tie is cleared.
  if (where && where->floating && where->anchor) {
    bool anchor_floats = std::any_of(copy.layout.floating.begin(), copy.layout.floating.end(), [&](const auto& f) {
      return std::find(f.panels.begin(), f.panels.end(), *where->anchor) != f.panels.end();
    });
    if (!anchor_floats) {
      where->anchor.reset();
      where->placement = dm::Placement<Panel>::tab();
    }
  }
  // Neighbours hidden since then are no longer beside it: the panel goes
  // back beside those still shown.
  if (where) std::erase_if(where->sibling, [&](Panel p) { return !listed(copy.layout, p); });
  bool restored = where && copy.layout.restore(panel, *where).has_value();
  if (!restored) {
    // The canvas is a dependable target here, as validation guarantees it is in the layout.
    dm::Zone zone = panel == Panel::Library ? dm::Zone::Left : dm::Zone::Right;
    auto ok = copy.layout.apply_with_permissions(
        Action::OpenAt{panel, Panel::Canvas, dm::Placement<Panel>::split(zone)}, permissions);
    if (!ok) return std::unexpected(text_of(ok.error()));
    // Beside the canvas on the side it was on, it keeps its stored width.
    const Kind side = zone == dm::Zone::Left ? Kind::FixedFirst : Kind::FixedSecond;
    // The stored amount fits only if it measured the same side. A library hidden at 268 as
    // FixedFirst gets 268 again on the left; a FixedSecond amount would size the canvas instead.
    if (where && where->size && where->size->kind == side && copy.layout.root)
      dm::restore_parent_size(*copy.layout.root, panel, *where->size);
  }
  if (auto ok = copy.validate(); !ok) return ok;
  *this = std::move(copy);
  return {};
}

// The two steps commit separately: if activating fails, the panel remains shown.
Status Workspace::reveal(Panel panel) {
  if (auto ok = set_visible(panel, true); !ok) return ok;
  return apply(Action::Activate{panel});
}

// Stricter than being in the layout: a panel behind another tab or in a closed stack entry is not
// exposed.
bool Workspace::exposed(Panel panel) const {
  for (const auto& f : layout.floating)
    if (f.active < f.panels.size() && f.panels[f.active] == panel) return true;
  if (!layout.root) return false;
  std::vector<const Node*> todo{&*layout.root};
  while (!todo.empty()) {
    const Node* n = todo.back();
    todo.pop_back();
    if (const auto* s = n->as_split()) {
      todo.push_back(&*s->second);
      todo.push_back(&*s->first);
    } else if (const auto* t = n->as_tabs()) {
      if (t->active < t->panels.size() && t->panels[t->active] == panel) return true;
    } else {
      for (const auto& e : n->as_stack()->entries)
        if (e.panel == panel && e.open) return true;
    }
  }
  return false;
}

const json::Record<Workspace>& json_describe(json::tag<Workspace>) {
  static const auto r = json::Record<Workspace>("Workspace")
                            .defaults(Workspace::default_workspace())
                            .field("layout", &Workspace::layout)
                            .field("hidden", &Workspace::hidden);
  return r;
}

}  // namespace ui::docking
