#include "ui/app.hpp"

namespace ui {

void OmbrevalisApp::toast_for(const gui::Context* ctx, std::string text, double seconds) {
  if (!ctx) ctx = gui;
  double now = ctx ? ctx->input().time : 0.0;
  state.toast = state::Toast{std::move(text), now + seconds, std::nullopt};
}

}  // namespace ui
