// A camera's white-balance presets by colour temperature. Held by the colour
// data of a raw; filled by the vendor decoders that know them.
#pragma once

namespace raw::kelvin_presets {

struct KelvinPresets {
  bool operator==(const KelvinPresets&) const = default;
};

}  // namespace raw::kelvin_presets
