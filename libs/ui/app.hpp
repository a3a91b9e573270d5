// The application object as the user interface sees it: the UI state kept
// for the whole run, the GUI context once the window exists, and the toast.
#pragma once

#include <string>

#include "gui/context.hpp"
#include "ui/state.hpp"

namespace ui {

class OmbrevalisApp {
 public:
  state::UiState state = state::UiState::default_state();
  // gui: the window's GUI context; none before the window exists.
  gui::Context* gui = nullptr;

  // toast_for replaces the toast: `text` shown until the frame time (of
  // `ctx`, else of the app's context, else 0) plus `seconds`.
  void toast_for(const gui::Context* ctx, std::string text, double seconds);
};

}  // namespace ui
