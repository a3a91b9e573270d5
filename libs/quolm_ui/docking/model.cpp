/*
 * Gives the dock errors their texts and checks the window rectangles and stack heights that
 * validate and the actions accept.
 */
#include "quolm_ui/docking/model.hpp"

#include <cmath>

namespace quolm_ui::docking::model {

std::string_view message(DockError e) {
  switch (e) {
    case DockError::LimitExceeded: return "docking layout exceeds its size or depth limit";
    case DockError::DuplicatePanel: return "panel occurs in more than one docking location";
    case DockError::MissingPanel: return "source panel is not present in the docking layout";
    case DockError::MissingDestination: return "docking destination is no longer present";
    case DockError::ActiveOutOfBounds: return "active docking tab is out of bounds";
    case DockError::InvalidGeometry: return "docking geometry is not finite and bounded";
    case DockError::UnsupportedPlacement: return "docking destination does not support this placement";
    case DockError::NotPermitted: return "this panel does not allow the requested docking operation";
  }
  // Reached only by a value outside the enumerators; a new error needs its own case above.
  return "docking error";
}

bool valid_rect(const FloatRect& r) {
  // The finite test is needed for NaN, which compares false with any bound and would pass the
  // second test.
  for (float v : r)
    if (!std::isfinite(v) || std::abs(v) > MAX_COORD) return false;
  return r[2] > 0 && r[3] > 0;
}

bool valid_height(std::optional<float> height) {
  // Zero is a valid height, unlike a window's width or height.
  return !height || (std::isfinite(*height) && *height >= 0 && *height <= MAX_COORD);
}

}  // namespace quolm_ui::docking::model
