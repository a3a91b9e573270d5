// Sensor clip points and the lifting of clipped samples to white.
//
// Decoding calls lift_clipped_samples on every DNG and CFA-TIFF; the
// histogram analysis that finds the clip points comes with raw development.
// Until then no clip point is found and no sample changes.
#include "raw/raw.hpp"

namespace raw {

std::array<std::optional<std::uint16_t>, 3> RawImage::saturation_points() const { return {}; }

std::size_t RawImage::lift_clipped_samples() {
  auto points = saturation_points();
  if (!points[0] && !points[1] && !points[2]) return 0;
  return 0;
}

}  // namespace raw
