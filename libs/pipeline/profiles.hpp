// pipeline::profiles: the built-in creative profiles as recipes applied to a
// copy of a photo's settings before a render. "lut:" profiles are not
// recipes: the finish stage applies their table.
#pragma once

#include <vector>

#include "develop/settings.hpp"

namespace pipeline::profiles {

// effective: the settings themselves when no recipe applies (no copy),
// otherwise a copy with the profile's recipe at its strength.
develop::settings::SettingsView effective(const develop::settings::DevelopSettings& settings);

// fade lifts the black and caps the white of a point curve by strength s.
void fade(std::vector<develop::settings::Point>& points, double black, double white, double s);
// wheel adds a colour (hue in degrees, saturation, luminance) at strength s
// to a grading wheel.
void wheel(develop::settings::Wheel& w, double hue, double sat, double lum, double s);

}  // namespace pipeline::profiles
