/*
 * Holds the parts of the dock JSON that do not depend on the panel type: the name tables for split
 * axes and zones, and the codec for split sizes. Each table is a function-local static, built on
 * first use and then shared by reading and writing. Reading a split size turns a variant name into
 * an index and then into a kind, and writing goes the same way back.
 */
#include "quolm_ui/docking/json.hpp"

namespace quolm_ui::layout::geometry {

const json::Enum<SplitAxis>& json_describe(json::tag<SplitAxis>) {
  static const auto e =
      json::Enum<SplitAxis>("SplitAxis").value(SplitAxis::Horizontal, "Horizontal").value(SplitAxis::Vertical, "Vertical");
  return e;
}

namespace {

// The position of a name is the numeric value of its SplitSize::Kind: read casts the index to the
// kind and write looks the name up by it, so the two orders must change together.
const json::NameTable& size_names() {
  static const json::NameTable names = [] {
    json::NameTable t;
    t.add("Ratio");
    t.add("FixedFirst");
    t.add("FixedSecond");
    return t;
  }();
  return names;
}

}  // namespace

json::Status SplitSizeCodec::read(json::Reader& in, SplitSize& out) {
  std::size_t index = 0;
  auto payload = in.begin_enum(size_names(), index);
  if (!payload) return std::unexpected(std::move(payload.error()));
  json::Status body;
  float value = 0;
  // A bare string such as "Ratio" names a kind but carries no number. The error is kept in body
  // instead of returned, so end_enum still runs for a variant that was begun.
  if (!*payload) {
    body = std::unexpected(in.locate(json::invalid_type("unit variant", "newtype variant")));
  } else {
    body = json::read(in, value);
  }
  // Assigned before end_enum has its say, so callers must go by the returned status, not by out.
  if (body) out = SplitSize{static_cast<SplitSize::Kind>(index), value};
  return in.end_enum(std::move(body), *payload);
}

void SplitSizeCodec::write(json::Writer& w, const SplitSize& size) {
  w.begin_object();
  w.key(size_names().name(static_cast<std::size_t>(size.kind)));
  w.f32(size.value);
  w.end_object();
}

}  // namespace quolm_ui::layout::geometry

namespace quolm_ui::docking::model {

namespace {

const json::Enum<Zone>& zone_names() {
  static const auto e = json::Enum<Zone>("Zone")
                            .value(Zone::Center, "Center")
                            .value(Zone::Left, "Left")
                            .value(Zone::Right, "Right")
                            .value(Zone::Top, "Top")
                            .value(Zone::Bottom, "Bottom");
  return e;
}

}  // namespace

json::Status json_read(json::Reader& in, Zone& out) { return zone_names().read(in, out); }
void json_write(json::Writer& w, Zone zone) { zone_names().write(w, zone); }

}  // namespace quolm_ui::docking::model
