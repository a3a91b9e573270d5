/*
 * Fills colour data from a built-in camera entry; the lookup returns null for every camera.
 */
#include "raw/spectral.hpp"

namespace raw::spectral {

bool Camera::fill(ColorData& c) const {
  // Either matrix alone blocks the fill, keeping the one already there.
  if (c.color_matrix1 || c.color_matrix2) return false;
  c.calibration_illuminant1 = 17;
  c.calibration_illuminant2 = 21;
  c.color_matrix1 = color_matrix1;
  c.color_matrix2 = color_matrix2;
  c.forward_matrix1 = forward_matrix1;
  c.forward_matrix2 = forward_matrix2;
  return true;
}

const Camera* find(std::optional<std::string_view>, std::string_view) { return nullptr; }

}  // namespace raw::spectral
