#include "meta/region_json.hpp"

namespace meta {

namespace {

const json::Record<geom::Rect>& rect_record() {
  static const auto r = json::Record<geom::Rect>("Rect")
                            .field("x0", &geom::Rect::x0)
                            .field("y0", &geom::Rect::y0)
                            .field("x1", &geom::Rect::x1)
                            .field("y1", &geom::Rect::y1);
  return r;
}

}  // namespace

json::Status RectCodec::read(json::Reader& in, geom::Rect& rect) { return rect_record().read(in, rect); }
void RectCodec::write(json::Writer& out, const geom::Rect& rect) { rect_record().write(out, rect); }

const json::Record<Region>& json_describe(json::tag<Region>) {
  static const auto r = json::Record<Region>("Region")
                            .field<RectCodec>("rect", &Region::rect)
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

json::Status json_read(json::Reader& in, Other& other) { return json::read(in, other.text); }
void json_write(json::Writer& out, const Other& other) { json::write(out, other.text); }

}  // namespace region

}  // namespace meta
