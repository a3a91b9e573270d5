// The JSON form of raw::profile::HsvTable in camera colour profiles: an
// object {"hue_divisions", "sat_divisions", "val_divisions", "data" (array of
// [hue shift, saturation scale, value scale]), "srgb_value"} or an array of
// the five values in that order. A table read from JSON passes the same
// checks as one read from DNG tags (HsvTable::from_tags) before it is used.
#pragma once

#include "json/json.hpp"
#include "raw/profile.hpp"

namespace raw::profile {

[[nodiscard]] json::Status json_read(json::Reader& in, HsvTable& table);
void json_write(json::Writer& out, const HsvTable& table);

}  // namespace raw::profile
