// How large the loupe renders its photo, whether the visible part also needs
// a full-resolution region render, and which pixel window that covers.
#pragma once

#include <cstdint>
#include <optional>

#include "pipeline/window.hpp"

namespace ui::state {
struct UiState;
}

namespace ui::region {

struct PlanInput {
  std::uint64_t native = 1;       // the photo's long side in pixels
  std::uint64_t max_texture = 0;  // the largest texture side the renderer takes
  float wanted = 0;               // the image's long side on screen, in pixels
  float fit = 0;                  // the view's long side, in pixels
  float interaction_scale = 1;    // below 1 while an edit is under way
  bool allow_region = false;
};

struct RenderPlan {
  bool region = false;
  std::uint64_t full_side = 0;     // with allow_region only
  std::uint64_t preview_side = 0;
  bool operator==(const RenderPlan&) const = default;
};

// plan: the sides to render at, bounded by the settings' preview limit.
RenderPlan plan(const state::UiState& state, const PlanInput& in);

// window_for: the region render's window around the visible rectangle
// (full-resolution pixels), widened by a margin and aligned to 256 pixels
// so that small pans keep it; none for an empty or unusable rectangle.
std::optional<pipeline::PixelWindow> window_for(std::uint64_t width, std::uint64_t height, double x0, double y0,
                                                double x1, double y1, std::uint64_t max_side);

}  // namespace ui::region
