// The docking workspace joined to the rest of the UI state: the fitted
// default, the panel flags and widths, the workspace command behind
// ui.dock and ui.dock.reset, and the surface that draws the panels each
// frame.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "gui/ui.hpp"
#include "json/value.hpp"
#include "quolm_ui/docking/surface.hpp"
#include "ui/app/app.hpp"
#include "ui/state/docking.hpp"
#include "ui/state/state.hpp"

namespace ui::docking {

// surface_id: the toolkit id of the workspace surface ("ombrevalis-docking").
gui::Id surface_id();

// fitted_default: the default workspace with the library and tools widths
// of the state (clamped; 268 and 270 when not finite).
Workspace fitted_default(const state::UiState& state);
// apply_flags: the library shown by leftPanel, the tools by right != none,
// the presets by presets; stops at the first error.
Status apply_flags(Workspace& ws, const state::UiState& state);
// publish_visibility: what the workspace shows into leftPanel, presets,
// right, leftWidth and rightWidth.
void publish_visibility(state::UiState& state, const Workspace& ws);
// set_widths: clamps the state's widths and writes the ones the request
// names ("leftWidth", "rightWidth") into its workspace; all or nothing.
Status set_widths(state::UiState& state, const json::Value& request);
// cancel_replaced_gesture: cancels the surface's drag when `previous`
// differs from the stored workspace.
void cancel_replaced_gesture(OmbrevalisApp& app, const std::optional<Workspace>& previous);

// keep_closed: the side panels `request` (a ui.set) closes ("leftPanel":
// false, "right": "none", "presets": false) stay closed: one that had given
// way for want of room no longer comes back when room is found.
void keep_closed(state::UiState& state, const json::Value& request);

// command_impl: ui.dock (reset false) and ui.dock.reset (reset true); the
// reply {"docking": workspace} or an error text, the state unchanged then.
std::expected<json::Value, std::string> command_impl(OmbrevalisApp& app, bool reset, const json::Value& args,
                                                     bool from_surface);

// panel_limits: the smallest and largest size of each panel where the side
// panels leave the photo view `room` points (its smallest width narrows
// with a narrow window, down to 160).
quolm_ui::docking::surface::SizeLimits panel_limits(const Panel& panel,
                                                    float room = quolm_ui::docking::surface::UNBOUNDED);
// chrome_has_focus: the keyboard focus is on the workspace's tabs or
// handles.
bool chrome_has_focus(OmbrevalisApp& app, gui::Context& ctx);

// show: draws the workspace in `ui` and applies the user's docking actions.
// In a window too narrow for every docked side panel beside the photo view,
// the panels opened before the last one give way (closed where they were)
// until the window has room for them again.
void show(OmbrevalisApp& app, gui::Ui& ui);

}  // namespace ui::docking
