// The application object as the user interface sees it: the UI state kept
// for the whole run, the GUI context once the window exists, and the toast.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "engine/session.hpp"
#include "gui/context.hpp"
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

  // toast_error: the same for 6 seconds.
  void toast_error(const gui::Context* ctx, std::string text) { toast_for(ctx, std::move(text), 6.0); }
};

}  // namespace ui
