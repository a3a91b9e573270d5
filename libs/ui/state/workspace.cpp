/*
 * Draws the dock area of the main window and keeps its layout in step with the simple visibility
 * flags and widths in the UI state. The rule throughout is that the flags win on the way in and
 * the layout wins on the way out: apply_flags() shows or hides panels in a copy, and
 * publish_visibility() writes the result back before the copy is stored in state.docking. Commands
 * and the surface's own gestures both go through command_impl(). Each frame, show() also fits the
 * side panels to the window, draws the panels, draws the photo view last, and then applies the
 * gestures it collected.
 */
#include "ui/state/workspace.hpp"

#include <algorithm>
#include <cmath>

#include "quolm_ui/docking/json.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/panels/bottombar.hpp"
#include "ui/panels/views.hpp"
#include "ui/widgets/labels.hpp"
#include "ui/widgets/theme.hpp"
#include "ui/widgets/widgets.hpp"

namespace ui::docking {
namespace {

namespace dm = quolm_ui::docking::model;
namespace surface = quolm_ui::docking::surface;
using Kind = quolm_ui::layout::geometry::SplitSize::Kind;
using state::UiState;

// The photo view's narrowest width, where side panels take the rest of a
// narrow window.
constexpr float kNarrowCanvas = 160.0f;
// The narrowest a side panel is squeezed to beside the People view.
constexpr float kNarrowSide = 120.0f;

// Gives a width only where the layout holds one as a fixed number of points: the third value of a
// floating rect, or the fixed side of a split when the panel is on that same side. A panel above,
// below or in a tab group gives nothing, so callers keep the width they had.
std::optional<float> width_of(const Workspace& ws, Panel panel) {
  auto where = ws.layout.location(panel);
  if (!where) return std::nullopt;
  if (where->floating) return (*where->floating)[2];
  if (!where->size) return std::nullopt;
  auto zone = where->placement.zone();
  if (!zone) return std::nullopt;
  if ((*zone == dm::Zone::Left && where->size->kind == Kind::FixedFirst) ||
      (*zone == dm::Zone::Right && where->size->kind == Kind::FixedSecond))
    return where->size->value;
  return std::nullopt;
}

// True for a tab group or a stack with the panel directly in it. A split gives false even when the
// panel is deeper inside, which split_beside() relies on to find the nearest split.
bool group_holds(const Node& node, Panel panel) {
  if (const auto* t = node.as_tabs()) return std::find(t->panels.begin(), t->panels.end(), panel) != t->panels.end();
  if (const auto* s = node.as_stack())
    return std::any_of(s->entries.begin(), s->entries.end(), [&](const auto& e) { return e.panel == panel; });
  return false;
}

// split_beside: the path of the horizontal split whose direct child is the
// group holding `panel`, and which side it is on.
bool split_beside(const Node& node, Panel panel, std::vector<bool>& path, Kind& kind) {
  const auto* s = node.as_split();
  if (!s) return false;
  // A vertical split divides heights, so it can't set a panel's width; it is still searched for
  // horizontal splits below.
  if (s->axis == dm::SplitAxis::Horizontal) {
    if (group_holds(*s->first, panel)) {
      kind = Kind::FixedFirst;
      return true;
    }
    if (group_holds(*s->second, panel)) {
      kind = Kind::FixedSecond;
      return true;
    }
  }
  // In a path, false steps into the first child and true into the second. For Library | (Canvas |
  // Tools), Library gives an empty path with FixedFirst, and Tools gives [true] with FixedSecond.
  path.push_back(false);
  if (split_beside(*s->first, panel, path, kind)) return true;
  path.back() = true;
  if (split_beside(*s->second, panel, path, kind)) return true;
  // Takes back this level's step when neither side held the panel, so a failed search leaves the
  // caller's path as it was.
  path.pop_back();
  return false;
}

std::optional<dm::Zone> zone_named(std::string_view z) {
  if (z == "center") return dm::Zone::Center;
  if (z == "left") return dm::Zone::Left;
  if (z == "right") return dm::Zone::Right;
  if (z == "top") return dm::Zone::Top;
  if (z == "bottom") return dm::Zone::Bottom;
  return std::nullopt;
}

// Runs on the double before it is narrowed to float. NaN and infinity fail. Window rects may have
// negative values, so a window can lie left of or above the origin; stack heights may not.
bool bounded(double v, bool allow_negative) {
  return std::isfinite(v) && std::fabs(v) <= 1'000'000.0 && (allow_negative || v >= 0.0);
}

using Reply = std::expected<json::Value, std::string>;

// operate: the ui.dock operation of `args` on `ws`.
Status operate(Workspace& ws, const json::Value& args) {
  // Arguments that aren't an object behave like an empty one: each lookup finds nothing and the
  // answer is "operation is required".
  const json::Value* obj = args.is_object() ? &args : nullptr;
  auto arg = [&](std::string_view key) -> const json::Value* { return obj ? obj->find(key) : nullptr; };

  // A whole action takes precedence over a named operation. This is the form in which show()
  // passes on gestures from the surface.
  if (const json::Value* a = arg("action")) {
    auto action = json::from_value<Action>(*a);
    if (!action) return std::unexpected(action.error().message());
    return ws.apply(*action);
  }
  const json::Value* op_value = arg("operation");
  if (!op_value || !op_value->is_string()) return std::unexpected("operation is required");
  const std::string& op = op_value->as_string();
  // Handled before the panel is looked for, because a split is named by its path and not by a
  // panel. The operations below all need a panel.
  if (op == "resizeSplit") {
    const json::Value* p = arg("path");
    if (!p) return std::unexpected("path is required");
    auto path = json::from_value<std::vector<bool>>(*p);
    if (!path) return std::unexpected(path.error().message());
    const json::Value* sz = arg("size");
    if (!sz) return std::unexpected("size is required");
    auto size = json::from_value<dm::SplitSize>(*sz);
    if (!size) return std::unexpected(size.error().message());
    return ws.apply(Action::ResizeSplit{std::move(*path), *size});
  }
  const json::Value* panel_value = arg("panel");
  if (!panel_value || !panel_value->is_string()) return std::unexpected("panel is required");
  auto panel = parse_panel(panel_value->as_string());
  if (!panel) return std::unexpected(panel.error());

  // Opening goes through reveal(), while the other operations are turned into an action for
  // apply().
  if (op == "open") return ws.reveal(*panel);
  if (op == "close") return ws.apply(Action::Close{*panel});
  if (op == "activate") return ws.apply(Action::Activate{*panel});
  if (op == "float" || op == "moveFloating") {
    const json::Value* r = arg("rect");
    if (!r || !r->is_array() || r->as_array().size() != 4) return std::unexpected("rect must be [x,y,width,height]");
    dm::FloatRect rect{};
    // All four numbers are checked before an action is made, so a bad one leaves the workspace
    // untouched.
    for (std::size_t i = 0; i < 4; ++i) {
      auto n = r->as_array()[i].number();
      if (!n || !bounded(*n, true)) return std::unexpected("rect values must be finite and bounded");
      rect[i] = static_cast<float>(*n);
    }
    if (op == "float") return ws.apply(Action::Float{*panel, rect});
    return ws.apply(Action::MoveFloating{*panel, rect});
  }
  if (op == "move") {
    const json::Value* t = arg("target");
    if (!t || !t->is_string()) return std::unexpected("target is required");
    auto target = parse_panel(t->as_string());
    if (!target) return std::unexpected(target.error());
    // A move that names no zone goes to the center of the target.
    dm::Zone zone = dm::Zone::Center;
    if (const json::Value* z = arg("zone"); z && z->is_string()) {
      auto named = zone_named(z->as_string());
      if (!named) return std::unexpected("zone must be center, left, right, top or bottom");
      zone = *named;
    }
    const json::Value* before = arg("before");
    dm::Placement<Panel> placement = dm::Placement<Panel>::split(zone);
    // For a center move, a missing `before`, a null and a panel name are three different things:
    // split(zone) as set above, tab() and tab(*b). For the other zones the key must be absent;
    // even a null is refused.
    if (zone == dm::Zone::Center) {
      if (before && before->is_null()) {
        placement = dm::Placement<Panel>::tab();
      } else if (before && before->is_string()) {
        auto b = parse_panel(before->as_string());
        if (!b) return std::unexpected(b.error());
        placement = dm::Placement<Panel>::tab(*b);
      } else if (before) {
        return std::unexpected("before must be a panel ID or null");
      }
    } else if (before) {
      return std::unexpected("before only applies to a center move");
    }
    return ws.apply(Action::Move{*panel, *target, placement});
  }
  if (op == "setStackOpen") {
    const json::Value* o = arg("open");
    if (!o || !o->is_bool()) return std::unexpected("open must be a boolean");
    return ws.apply(Action::SetStackOpen{*panel, o->as_bool()});
  }
  if (op == "resizeStack") {
    const json::Value* h = arg("height");
    if (!h) return std::unexpected("height is required");
    // A null height is a valid request and is passed on as no height at all, unlike a missing key,
    // which is an error.
    std::optional<float> height;
    if (!h->is_null()) {
      auto n = h->number();
      if (!n || !bounded(*n, false)) return std::unexpected("height must be finite and bounded");
      height = static_cast<float>(*n);
    }
    return ws.apply(Action::ResizeStack{*panel, height});
  }
  return std::unexpected(
      "operation must be open, close, activate, float, move, moveFloating, resizeSplit, setStackOpen or resizeStack");
}

// Hands out a copy, so callers can change it and drop it on an error without touching the stored
// layout.
Workspace stored_or_fitted(const UiState& state) { return state.docking ? *state.docking : fitted_default(state); }

// A floating panel doesn't count, because it takes no room from the panels docked beside the photo
// view.
bool docked(const Workspace& ws, Panel panel) {
  auto where = ws.layout.location(panel);
  return where && !where->floating;
}

// Side panels that find no room: in a window too narrow for every docked
// side panel at its smallest width beside a photo view of kNarrowCanvas
// points, the panel opened last keeps its room and the ones opened before
// it give way, closed where they were (the Tools panel on its page). They
// come back, last given way first, as soon as the window has room for them
// again: it widens, or a panel beside them is closed, or at the next start
// (the state's `roomless`, which ui.json records as the user left them).
// The order they were opened in is kept for the run in the toolkit's
// memory.
struct SideRoom {
  std::vector<Panel> opened;  // docked side panels, earliest opened first
};

// fit_sides: gives way or brings back side panels in `ws` for a surface
// `width` points wide; `least` is the least width a workspace needs.
// Publishes into the state when it changed the workspace.
template <class Least>
void fit_sides(UiState& state, Workspace& ws, SideRoom& room, float width, const Least& least) {
  // Panels opened together in one frame: the one the view works with is
  // taken as the later (the sidebar in the grid, the Tools panel on a photo).
  const bool on_photo = state.view != state::ViewMode::photoGrid && state.view != state::ViewMode::squareGrid &&
                        state.view != state::ViewMode::people;
  // Panels new in this call are added in this order, and the front of the list gives way first. On
  // a photo that is Presets, then Library, then Tools; in the grid Library is kept longest.
  const Panel order[] = {Panel::Presets, on_photo ? Panel::Library : Panel::Tools,
                         on_photo ? Panel::Tools : Panel::Library};
  // A panel that was closed or floated loses its place, and counts as opened last when it is
  // docked again.
  std::erase_if(room.opened, [&](Panel p) { return !docked(ws, p); });
  auto& given_way = state.roomless;  // latest last
  // A panel that is in the layout again, docked or floating, was reopened in another way and must
  // not be brought back a second time.
  std::erase_if(given_way, [&](const auto& g) { return ws.layout.contains(g.first); });
  for (Panel p : order)
    if (docked(ws, p) && std::find(room.opened.begin(), room.opened.end(), p) == room.opened.end())
      room.opened.push_back(p);
  // Without a usable width nothing is closed or opened, but the two lists above are up to date for
  // the next call.
  if (!std::isfinite(width)) return;
  bool changed = false;
  std::optional<state::RightPanel> page;
  // Stops at one side panel, however narrow the window. Leaving separators aside, Library and
  // Tools beside the photo view need 200 + 250 + 160 = 610 points; at 500 points on a photo
  // Library closes, and the 410 that remain fit.
  while (room.opened.size() >= 2 && least(ws) > width) {
    const Panel p = room.opened.front();
    if (!ws.set_visible(p, false)) break;
    // The page has to be noted now, since publish_visibility() sets it to none once the Tools
    // panel is gone.
    given_way.emplace_back(p, state.right);
    room.opened.erase(room.opened.begin());
    changed = true;
  }
  // Runs only if nothing was closed above, and ends after one panel because `changed` is then set.
  // A window that grows a lot gets its panels back one frame after another, and one call can't
  // both close and reopen.
  while (!changed && !given_way.empty()) {
    // The panel is opened in a copy first, so the workspace stays as it is when the result needs
    // more than the width.
    Workspace trial = ws;
    // Copied out by value, as the entry is removed from the list before the page is used.
    const auto [p, right] = given_way.back();
    // One side panel alone never gives way.
    if (!trial.set_visible(p, true) || (!room.opened.empty() && least(trial) > width)) break;
    ws = std::move(trial);
    given_way.pop_back();
    // Goes to the front as the earliest opened, so it is the first to give way again if the window
    // shrinks.
    room.opened.insert(room.opened.begin(), p);
    if (p == Panel::Tools) page = right;
    changed = true;
  }
  if (!changed) return;
  publish_visibility(state, ws);
  // Comes after publish_visibility(), which gives a Tools panel without a page the edit page; the
  // remembered page then replaces it.
  if (page && *page != state::RightPanel::none) state.right = *page;
}

// Keyed under the dock surface's id, so the order of opening lasts from frame to frame but is not
// part of the UI state.
SideRoom& side_room(gui::Context& ctx) { return ctx.data().get_or_default<SideRoom>(surface_id().with("side-room")); }

}  // namespace

gui::Id surface_id() { return gui::Id("ombrevalis-docking"); }

// Forgets waiting side panels that a request closes. Such a panel is already hidden for want of
// room, so without this it would come back when the window widens, against the request.
void keep_closed(UiState& state, const json::Value& request) {
  if (!request.is_object()) return;
  const auto is_false = [&](std::string_view key) {
    const json::Value* v = request.find(key);
    return v && v->if_bool() && !*v->if_bool();
  };
  const json::Value* right = request.find("right");
  // Indexed by the value of Panel, so the order must stay canvas, library, tools, presets. A key
  // that is missing or of another type closes nothing.
  const bool closed[] = {false, is_false("leftPanel"), right && right->if_string() && *right->if_string() == "none",
                         is_false("presets")};
  std::erase_if(state.roomless, [&](const auto& g) { return closed[static_cast<std::size_t>(g.first)]; });
}

// Builds the default layout with the widths from the state, clamped to each side's limits, for a
// state that has no layout stored or one that can't be used.
Workspace fitted_default(const UiState& state) {
  Workspace ws = Workspace::default_workspace();
  // Relies on the shape of the default layout: the left side is the first child of the root split,
  // and the right side the second child of the split inside it. Changing that shape means changing
  // the sizes set here.
  if (auto* root = ws.layout.root ? ws.layout.root->as_split() : nullptr) {
    root->size = dm::SplitSize::fixed_first(state::PanelWidth::clamp(state::LEFT, state.leftWidth));
    if (auto* right = root->second->as_split())
      right->size = dm::SplitSize::fixed_second(state::PanelWidth::clamp(state::RIGHT, state.rightWidth));
  }
  return ws;
}

// Stops at the first failure, with the earlier flags already applied, so it is meant for a copy
// that can be thrown away. The Tools panel has no flag of its own: it is open whenever a page is
// set.
Status apply_flags(Workspace& ws, const UiState& state) {
  if (auto ok = ws.set_visible(Panel::Library, state.leftPanel); !ok) return ok;
  if (auto ok = ws.set_visible(Panel::Tools, state.right != state::RightPanel::none); !ok) return ok;
  return ws.set_visible(Panel::Presets, state.presets);
}

// The opposite of apply_flags(). A Tools panel that is open without a page gets the edit page, or
// the next apply_flags() would close it again. An existing page is kept.
void publish_visibility(UiState& state, const Workspace& ws) {
  state.leftPanel = ws.layout.contains(Panel::Library);
  state.presets = ws.layout.contains(Panel::Presets);
  if (!ws.layout.contains(Panel::Tools))
    state.right = state::RightPanel::none;
  else if (state.right == state::RightPanel::none)
    state.right = state::RightPanel::edit;
  // Replaced only when the layout has a fixed width for the panel; otherwise the stored width
  // stays, ready for when it is docked at the side again.
  if (auto w = width_of(ws, Panel::Library)) state.leftWidth = state::PanelWidth::clamp(state::LEFT, *w);
  if (auto w = width_of(ws, Panel::Tools)) state.rightWidth = state::PanelWidth::clamp(state::RIGHT, *w);
}

// The request only tells which widths were named; the numbers come from the state, so they must be
// stored there before this is called. An error returns before the state is changed, because the
// work is done on a copy.
Status set_widths(UiState& state, const json::Value& request) {
  const float left = state::PanelWidth::clamp(state::LEFT, state.leftWidth);
  const float right = state::PanelWidth::clamp(state::RIGHT, state.rightWidth);
  std::optional<Workspace> ws = state.docking;
  // Without a stored layout there is nothing to resize: the clamped widths are saved, and
  // fitted_default() uses them later.
  if (ws) {
    if (auto ok = ws->validate(); !ok) return ok;
    const json::Object* req = request.if_object();
    const std::tuple<std::string_view, Panel, float> pairs[] = {{"leftWidth", Panel::Library, left},
                                                                 {"rightWidth", Panel::Tools, right}};
    for (const auto& [key, panel, width] : pairs) {
      // A side the request doesn't name keeps its size in the layout, though its number in the
      // state is still clamped at the end.
      if (!req || !req->contains(key)) continue;
      // A hidden panel is not in the layout, so the width goes into the location remembered for it
      // and applies when it is shown again.
      auto hidden = std::find_if(ws->hidden.begin(), ws->hidden.end(), [&](const auto& h) { return h.first == panel; });
      if (hidden != ws->hidden.end()) {
        Location& where = hidden->second;
        if (where.floating) (*where.floating)[2] = width;
        if (where.placement.zone() == dm::Zone::Right) where.size = dm::SplitSize::fixed_second(width);
        if (where.placement.zone() == dm::Zone::Left) where.size = dm::SplitSize::fixed_first(width);
        continue;
      }
      auto window = std::find_if(ws->layout.floating.begin(), ws->layout.floating.end(), [&](const auto& f) {
        return std::find(f.panels.begin(), f.panels.end(), panel) != f.panels.end();
      });
      // For a panel in a floating window the width changes and the position and height stay. The
      // window is shared, so the other panels in it get the new width too.
      if (window != ws->layout.floating.end()) {
        dm::FloatRect rect = window->rect;
        rect[2] = width;
        if (auto ok = ws->apply(Action::MoveFloating{panel, rect}); !ok) return ok;
        continue;
      }
      std::vector<bool> path;
      Kind kind = Kind::FixedFirst;
      // A panel with no horizontal split directly beside it is left alone without an error; its
      // new width is then kept in the state only.
      if (ws->layout.root && split_beside(*ws->layout.root, panel, path, kind)) {
        if (auto ok = ws->apply(Action::ResizeSplit{path, dm::SplitSize{kind, width}}); !ok) return ok;
      }
    }
  }
  state.leftWidth = left;
  state.rightWidth = right;
  if (ws) state.docking = std::move(ws);
  return {};
}

// A drag in progress refers to the layout it began in, so it ends when another layout takes its
// place. Must be called before state.docking is overwritten, as the stored layout is what it
// compares with.
void cancel_replaced_gesture(OmbrevalisApp& app, const std::optional<Workspace>& previous) {
  const auto& stored = app.state.docking;
  if (stored.has_value() == previous.has_value() && (!stored || *stored == *previous)) return;
  if (app.gui) surface::cancel_drag<Panel>(*app.gui, surface_id());
}

std::expected<json::Value, std::string> command_impl(OmbrevalisApp& app, bool reset, const json::Value& args,
                                                     bool from_surface) {
  UiState& state = app.state;
  // Changes are made on this copy, so an operation that fails leaves the stored layout as it was.
  Workspace copy = stored_or_fitted(state);
  if (reset) {
    copy = Workspace::default_workspace();
    // The layout is the default one now, not the one given way from.
    state.roomless.clear();
    // A reset does not look at the visibility flags: it closes these two itself, and
    // publish_visibility() then sets the flags to match.
    for (Panel p : {Panel::Library, Panel::Presets})
      if (copy.layout.contains(p))
        if (auto ok = copy.apply(Action::Close{p}); !ok) return std::unexpected(ok.error());
  } else {
    // The flags go in first, so that the operation acts on the panels as the state has them open,
    // even when a flag was changed since the layout was stored.
    if (auto ok = apply_flags(copy, state); !ok) return std::unexpected(ok.error());
    if (auto ok = copy.validate(); !ok) return std::unexpected(ok.error());
    if (auto ok = operate(copy, args); !ok) return std::unexpected(ok.error());
  }
  // A gesture reported by the surface is not cancelled by its own result; a command from elsewhere
  // that changes the layout does end a drag.
  if (!from_surface) cancel_replaced_gesture(app, copy);
  publish_visibility(state, copy);
  state.docking = std::move(copy);
  json::Value reply = json::Value::object();
  reply["docking"] = json::to_value(*state.docking);
  return reply;
}

surface::SizeLimits panel_limits(const Panel& panel, float room) {
  switch (panel) {
    case Panel::Canvas: {
      // The photo view asks for 360 points, but where the side panels
      // leave it less it gives way to them down to 160 (where both were
      // squeezed alike, a 340-point window left a panel 70 to 140 points,
      // too few for its pages).
      const float width = std::clamp(room, kNarrowCanvas, 360.0f);
      return {std::isnan(width) ? 360.0f : width, 160, surface::UNBOUNDED, surface::UNBOUNDED};
    }
    case Panel::Library: return {200, 120, 480, surface::UNBOUNDED};
    case Panel::Tools:
    case Panel::Presets: return {250, 120, 520, surface::UNBOUNDED};
  }
  return {};
}

void show(OmbrevalisApp& app, gui::Ui& ui) {
  UiState& state = app.state;
  gui::Context& ctx = ui.ctx();
  const theme::Tokens tokens = theme::Tokens::get_or_charcoal(ctx);

  // The frame works on a copy that becomes the stored layout before anything is drawn.
  Workspace copy = stored_or_fitted(state);
  Status ok = copy.validate();
  if (ok) ok = apply_flags(copy, state);
  // A layout that fails is replaced by the default with the state's widths. As the replacement is
  // stored below, the message isn't raised anew for the same layout in the next frame.
  if (!ok) {
    app.toast_for(&ctx, i18n::fill(i18n::tr("Panel layout could not be restored: {}"), {i18n::tr_filled(ok.error())}), 8.0);
    copy = fitted_default(state);
    (void)apply_flags(copy, state);
  }

  surface::DockStyle style = surface::DockStyle::from_ui(ui);
  style.float_label = std::string(i18n::tr("Float panel"));
  style.close_label = std::string(i18n::tr("Close panel"));
  style.move_label = std::string(i18n::tr("Move to group"));
  style.panels_label = std::string(i18n::tr("Panels"));
  style.resize_label = std::string(i18n::tr("Resize panels"));
  style.window_resize_label = std::string(i18n::tr("Resize panel window"));
  style.font = gui::FontId::proportional(12.0f);
  style.min_panel_size = 96.0f;
  style.separator = gui::Stroke{1.0f, tokens.divider};
  style.panel_fill = tokens.surface;
  style.header_fill = tokens.surface;
  style.active_fill = tokens.surface_sunken;
  style.text_color = tokens.text_strong;
  style.weak_text_color = tokens.text_muted;
  style.accent = tokens.accent;

  // The titles are picked by the value of Panel, so they must keep the order of its members.
  auto label = [](const Panel& p) -> std::string {
    static constexpr std::string_view titles[] = {"Photos", "Library", "Tools", "Presets"};
    return std::string(i18n::tr(titles[static_cast<std::size_t>(p)]));
  };
  // The least width of a workspace's docked panels with the photo view
  // `view` points wide.
  auto least = [&](const Workspace& ws, float view) {
    if (!ws.layout.root) return 0.0f;
    // The renderer is made just to work out limits; it gets an empty body because nothing is drawn
    // with it.
    surface::BodyContent<Panel> none{{}};
    const surface::LimitsFn<Panel> limits = [view](const Panel& p) {
      surface::SizeLimits l = panel_limits(p);
      if (p == Panel::Canvas) l.min_width = view;
      return l;
    };
    return surface::Renderer<Panel>(surface_id(), ws.layout, style, label, permissions, limits, none)
        .node_limits(*ws.layout.root)
        .min_width;
  };
  const float width = ui.available_rect_before_wrap().width();
  // Has to come before the layout is stored and drawn, so that panels without room are already
  // gone in this frame.
  fit_sides(state, copy, side_room(ctx), width,
            [&](const Workspace& ws) { return least(ws, kNarrowCanvas); });
  // Compares with the layout of the last frame, so it must stand before the assignment below.
  cancel_replaced_gesture(app, copy);
  state.docking = copy;

  // The dock area only records where the photo view goes; it is drawn once the side panels are
  // done, over the region saved here.
  std::optional<gui::Ui> canvas;
  auto body = [&](gui::Ui& region, const Panel& p) {
    const gui::Rect rect = region.max_rect();
    switch (p) {
      case Panel::Canvas:
        canvas.emplace(region.ctx(), region.layer_id(), region.id().with("photo-view"), rect, region.clip_rect());
        break;
      case Panel::Library:
        widgets::register_widget(region.ctx(), "panel:left_panel", rect);
        panels::left::show(app, region);
        break;
      case Panel::Tools:
        widgets::register_widget(region.ctx(), "panel:right_panel", rect);
        panels::right::show(app, region);
        break;
      case Panel::Presets: panels::presets::show(app, region); break;
    }
  };
  // The People view keeps its narrowest width before the side panels keep
  // theirs: beside it they are squeezed first (to kNarrowSide at the
  // least), where beside the photos both are squeezed alike.
  std::optional<float> side_least;
  if (state.view == state::ViewMode::people && !app.library_opening) {
    // Leaving separators aside, Library alone in a 300-point window may shrink to 300 - 160 = 140
    // points. At 250 points the sum would be 90, and kNarrowSide holds it at 120.
    float sides = 0;
    int docked_sides = 0;
    for (Panel p : {Panel::Library, Panel::Tools, Panel::Presets})
      if (docked(copy, p)) {
        sides += panel_limits(p).min_width;
        ++docked_sides;
      }
    // What is left of the layout's least width once the photo view and the side panels' own
    // minimums are taken out.
    const float separators = least(copy, kNarrowCanvas) - kNarrowCanvas - sides;
    if (docked_sides > 0)
      side_least = std::max(kNarrowSide, (width - kNarrowCanvas - separators) / static_cast<float>(docked_sides));
  }
  auto output = surface::DockArea<Panel>{{}, surface_id(), std::nullopt}.show_with_limits(
      ui, copy.layout, style, label, permissions,
      // The photo view gives way to the side panels down to its narrowest
      // (the panels that find no room at all have given way above).
      [room = width - least(copy, kNarrowCanvas) + kNarrowCanvas, side_least](const Panel& p) {
        surface::SizeLimits l = panel_limits(p, room);
        // Can lower a side panel's minimum but not raise it: a share of 270 leaves Library at 200.
        if (side_least && p != Panel::Canvas) l.min_width = std::min(l.min_width, *side_least);
        return l;
      },
      body);

  // Empty when the dock area did not draw the canvas panel in this frame.
  if (canvas) {
    panels::bottombar::show(app, *canvas);
    panels::compare::prepare(app);
    // The bottom bar takes the canvas's lowest strip; the view the rest.
    gui::Rect rest = canvas->available_rect_before_wrap();
    // Keeps the rect from turning inside out when the canvas is lower than the bottom bar.
    rest.max.y = std::max(rest.min.y, rest.max.y - tokens.bottom_bar_height);
    app.main_view_rect = rest;
    // A library still opening shows its grid, which says so, in any view.
    const state::ViewMode view = app.library_opening ? state::ViewMode::photoGrid : state.view;
    const bool loupe = view == state::ViewMode::detail || view == state::ViewMode::compare ||
                       view == state::ViewMode::survey || view == state::ViewMode::reference;
    canvas->painter().rect_filled(rest, gui::CornerRadius{}, loupe ? tokens.surface_sunken : tokens.backdrop);
    gui::Ui view_ui = canvas->child_ui(rest, canvas->layout());
    switch (view) {
      case state::ViewMode::photoGrid:
      case state::ViewMode::squareGrid: panels::grid::show(app, view_ui); break;
      case state::ViewMode::detail: panels::detail::show(app, view_ui); break;
      case state::ViewMode::compare: panels::compare::show_compare(app, view_ui); break;
      case state::ViewMode::survey: panels::compare::show_survey(app, view_ui); break;
      case state::ViewMode::reference: panels::compare::show_reference(app, view_ui); break;
      case state::ViewMode::people: panels::people::show(app, view_ui); break;
    }
  }

  // The panels drawn above can change the flags or the layout in the state. Building the workspace
  // again from the state and comparing it with the one drawn shows whether that happened.
  const Workspace snapshot = copy;
  Workspace current = stored_or_fitted(state);
  (void)apply_flags(current, state);
  bool dropped = false;
  if (!(current == snapshot)) {
    surface::cancel_drag<Panel>(ctx, surface_id());
    dropped = true;
  }
  publish_visibility(state, current);
  state.docking = std::move(current);
  // The collected actions were made on the layout that was drawn, and their panels or paths may
  // not fit the new one, so they are dropped with the drag.
  if (dropped) return;
  // Each action starts again from the stored layout, so a later one sees the result of those
  // before it. One that fails shows a message and doesn't stop the rest.
  for (const Action& action : output.actions) {
    json::Value args = json::Value::object();
    args["action"] = json::to_value(action);
    if (auto done = command_impl(app, false, args, true); !done)
      app.toast_for(&ctx, i18n::fill(i18n::tr("Panel move was not applied: {}"), {i18n::tr_filled(done.error())}), 8.0);
  }
}

// Uses the same surface id as show(), and the layout show() stored, since keyboard focus on the
// dock's own controls is looked up by both.
bool chrome_has_focus(OmbrevalisApp& app, gui::Context& ctx) {
  const Workspace ws = stored_or_fitted(app.state);
  return surface::DockArea<Panel>{{}, surface_id(), std::nullopt}.chrome_has_focus(ctx, ws.layout);
}

}  // namespace ui::docking
