/*
 * Derives a bounded worker count and gives each toast an expiry on the input clock.
 */
#include "ui/app.hpp"

#include <algorithm>

namespace ui {

std::size_t OmbrevalisApp::render_workers(std::optional<std::size_t> cores) {
  if (!cores) return 4;
  // Zero is tested first because the unsigned 0 - 1 would wrap and clamp to 6 instead of 2.
  return std::clamp<std::size_t>(*cores > 0 ? *cores - 1 : 0, 2, 6);
}

void OmbrevalisApp::toast_for(const gui::Context* ctx, std::string text, double seconds) {
  if (!ctx) ctx = gui;
  double now = ctx ? ctx->input().time : 0.0;
  state.toast = state::Toast{std::move(text), now + seconds, std::nullopt};
}

}  // namespace ui
