// pipeline::transform: the manual perspective sliders of the geometry group
// (vertical, horizontal, rotate, aspect, scale, offsets) as one projective
// transform in centred coordinates (see pipeline/upright.hpp). The frame
// multiplies it after the upright homography: manual · upright.
#pragma once

#include "develop/settings.hpp"
#include "geom/homography.hpp"

namespace pipeline::transform {

// manual: the transform of the settings' geometry sliders; all sliders at
// their defaults give exactly the identity.
geom::homography::Homography manual(const develop::settings::DevelopSettings& settings);

}  // namespace pipeline::transform
