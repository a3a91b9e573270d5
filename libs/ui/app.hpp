// The application object as the user interface sees it: the UI state kept
// for the whole run, the GUI context once the window exists, and the toast.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "engine/session.hpp"
#include "gui/context.hpp"
#include "ui/command_error.hpp"
#include "ui/pick_flow.hpp"
#include "ui/services.hpp"
#include "ui/state.hpp"
#include "ui/tasks.hpp"

namespace ui {

class OmbrevalisApp {
 public:
  // session: the open library and its services.
  engine::Session session;
  state::UiState state = state::UiState::default_state();
  // gui: the window's GUI context; none before the window exists.
  gui::Context* gui = nullptr;
  // services: the shell's platform callbacks.
  Services services;
  tasks::Tasks tasks;
  // pending_picks: the native file dialogs open now.
  std::vector<pick::Pending> pending_picks;

  // render_workers: the render worker count for `cores` available cores
  // (none: unknown): one fewer, 2 … 6; 4 when unknown.
  static std::size_t render_workers(std::optional<std::size_t> cores);

  // toast_for replaces the toast: `text` shown until the frame time (of
  // `ctx`, else of the app's context, else 0) plus `seconds`.
  void toast_for(const gui::Context* ctx, std::string text, double seconds);
  // crop_tool_aspect: the crop aspect in force for the active photo (its
  // own, or the remembered one while its crop is untouched); none: free.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> crop_tool_aspect() const;
  // begin_crop: applies the remembered aspect when a crop starts on an
  // untouched crop inside an open develop interaction.
  void begin_crop();
  // remember_crop_aspect: after crop.aspect or crop.rotateAspect succeeded.
  void remember_crop_aspect(const json::Value& params);
  // rewrite_crop_toggle: a toggle while only the remembered aspect shows
  // becomes {"aspect": "free"}.
  json::Value rewrite_crop_toggle(json::Value params) const;

  // run_typed: the command road: the user interface's own commands, else
  // the engine, then the follow-ups of particular commands.
  std::expected<json::Value, command_error::CommandError> run_typed(std::string_view id, json::Value params);
  // run: run_typed keeping only the error's message.
  std::expected<json::Value, std::string> run(std::string_view id, json::Value params);
  // workspace_follow_up: after a panel, section or tool command, the panel
  // it shows is brought forward in the workspace.
  std::expected<void, command_error::CommandError> workspace_follow_up(std::string_view id);
  void engine_follow_up(std::string_view id, const json::Value& params, const json::Value& result);
  // ui_time: the input clock of the last frame (seconds).
  double ui_time() const;
  // toast_now: a 1.4-second confirmation at the UI time.
  void toast_now(std::string text, std::optional<std::uint8_t> swatch = std::nullopt);

  double last_frame_time = 0;

  // toast_error: the same for 6 seconds.
  void toast_error(const gui::Context* ctx, std::string text) { toast_for(ctx, std::move(text), 6.0); }
};

// detect_summary: the summary of a faces.detect result ("Found 3 faces in
// 2 photos", "No faces found").
std::string detect_summary(const json::Value& result);

}  // namespace ui
