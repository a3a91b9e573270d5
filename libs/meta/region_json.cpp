/*
 * Describes regions to the JSON layer through tables that are built once, on the first call, and
 * returned by reference; the strings in them are the stored format.
 */
#include "meta/region_json.hpp"

namespace meta {

const json::Record<Region>& json_describe(json::tag<Region>) {
  static const auto r = json::Record<Region>("Region")
                            .field("rect", &Region::rect)
                            .field("kind", &Region::kind)
                            .field("name", &Region::name)
                            .field("description", &Region::description);
  return r;
}

namespace region {

const json::External<RegionKind>& json_describe(json::tag<RegionKind>) {
  static const auto e = json::External<RegionKind>("RegionKind")
                            .unit<Face>("Face")
                            .unit<Pet>("Pet")
                            .unit<Focus>("Focus")
                            .unit<BarCode>("BarCode")
                            .value<Other>("Other");
  return e;
}

// Other is read and written as a bare text, so {"Other":"Animal"} gives the text "Animal" with no
// object inside.
json::Status json_read(json::Reader& in, Other& other) { return json::read(in, other.text); }
void json_write(json::Writer& out, const Other& other) { json::write(out, other.text); }

}  // namespace region

}  // namespace meta
