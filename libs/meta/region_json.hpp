// JSON form of regions, as the catalog's records and command replies carry
// them: {"rect": {"x0", "y0", "x1", "y1"}, "kind", "name", "description"},
// the kind as "Face", "Pet", "Focus", "BarCode" or {"Other": text}, absent
// texts as null. Include this header where a region is read or written as
// JSON; region.hpp itself stays free of the JSON layer.
#pragma once

#include "geom/json.hpp"
#include "json/record.hpp"
#include "meta/region.hpp"

namespace meta {

const json::Record<Region>& json_describe(json::tag<Region>);

namespace region {
const json::External<RegionKind>& json_describe(json::tag<RegionKind>);
// Other's own JSON form is its text.
[[nodiscard]] json::Status json_read(json::Reader& in, Other& other);
void json_write(json::Writer& out, const Other& other);
}  // namespace region

}  // namespace meta
