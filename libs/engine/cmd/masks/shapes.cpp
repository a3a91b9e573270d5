// Mask shapes from loose command parameters: a kind name and its parameters
// in the command's own object, every missing or unusable value replaced by
// the kind's default, nothing clamped.

#include <string>

#include "develop/settings_json.hpp"
#include "engine/cmd/masks/masks.hpp"
#include "json/json.hpp"

namespace engine::cmd::masks {
namespace shapes_impl {

namespace sh = ::develop::settings::shape;
using ::develop::settings::Point;

double num(const json::Value& p, std::string_view key, double fallback) {
  return number_param(p, key).value_or(fallback);
}
Point point(const json::Value& p, std::string_view key, Point fallback) {
  return pair_param(p, key).value_or(fallback);
}
// A list that can't be read becomes an empty one, so callers can't tell a missing list from an
// empty one.
std::vector<Point> points(const json::Value& p, std::string_view key) {
  return points_param(p, key).value_or(std::vector<Point>{});
}
// Entries that don't fit are dropped one by one instead of failing the whole list, so the result
// can be shorter than the input and positions may shift. Given entries of 3, 2 and 4 numbers, it
// returns two colours, the last cut to its first three numbers.
std::vector<std::array<double, 3>> colours(const json::Value& p, std::string_view key) {
  std::vector<std::array<double, 3>> out;
  const json::Value* v = p.find(key);
  if (!v || !v->is_array()) return out;
  for (const auto& e : v->as_array()) {
    const auto* a = e.if_array();
    if (!a || a->size() < 3) continue;
    auto x = (*a)[0].number(), y = (*a)[1].number(), z = (*a)[2].number();
    // Tests that each component is present, not that it is non-zero, so black (0, 0, 0) is kept.
    if (x && y && z) out.push_back({*x, *y, *z});
  }
  return out;
}
// Strips whitespace from both ends only; inner spaces stay. The result owns its text and doesn't
// depend on t.
std::string trimmed(std::string_view t) {
  const auto* ws = " \t\n\r\f\v";
  const auto b = t.find_first_not_of(ws);
  // Text that is empty or all whitespace must leave here, because substr would throw with npos as
  // its start.
  if (b == std::string_view::npos) return {};
  const auto e = t.find_last_not_of(ws);
  // e is the position of the last kept character, hence the + 1: for "  sky " b is 2 and e is 4,
  // giving length 3.
  return std::string(t.substr(b, e - b + 1));
}

}  // namespace shapes_impl

// An absent "seg" and one that fails to decode both give nullopt, so a malformed value never fails
// the command.
std::optional<::develop::segmask::SegMask> seg_param(const json::Value& params) {
  const json::Value* v = params.find("seg");
  if (!v) return std::nullopt;
  auto seg = json::from_value<::develop::segmask::SegMask>(*v);
  if (!seg) return std::nullopt;
  return std::move(*seg);
}

// Kinds are matched exactly, including case. An unknown kind is the only error returned, and id is
// used only to report it.
std::expected<MaskShape, EngineError> shape_from(std::string_view kind, const json::Value& p, std::string_view id) {
  using namespace shapes_impl;
  if (kind == "brush") return MaskShape(sh::Brush{});
  if (kind == "linear") return MaskShape(sh::Linear{point(p, "start", {0.5, 0.25}), point(p, "end", {0.5, 0.6})});
  if (kind == "radial") {
    sh::Radial r;
    r.center = point(p, "center", {0.5, 0.5});
    r.rx = num(p, "rx", 0.22);
    r.ry = num(p, "ry", 0.16);
    r.angle = num(p, "angle", 0.0);
    r.feather = num(p, "feather", 50.0);
    r.invert = flag(p, "invert", false);
    return MaskShape(r);
  }
  if (kind == "sky") return MaskShape(sh::Sky{});
  if (kind == "subject") return MaskShape(sh::Subject{});
  if (kind == "background") return MaskShape(sh::Background{});
  if (kind == "luminanceRange")
    return MaskShape(sh::LuminanceRange{num(p, "lo", 0.6), num(p, "hi", 1.0), num(p, "loFeather", 0.1),
                                        num(p, "hiFeather", 0.1)});
  if (kind == "colorRange") return MaskShape(sh::ColorRange{colours(p, "samples"), num(p, "refine", 50.0)});
  if (kind == "object") {
    sh::Object o;
    // The hint is read from the key "points", which differs from the field name.
    o.hint = points(p, "points");
    o.exclude = points(p, "exclude");
    o.seg = seg_param(p);
    return MaskShape(std::move(o));
  }
  if (kind == "prompt") {
    sh::Prompt o;
    const json::Value* t = p.find("text");
    // Missing, non-string and blank text all end up as an empty string, not an error. The type
    // check has to come before as_string.
    o.text = t && t->is_string() ? trimmed(t->as_string()) : std::string();
    o.seg = seg_param(p);
    return MaskShape(std::move(o));
  }
  // The list of kinds in this message is written by hand, so a new branch above needs its name
  // added here too.
  return std::unexpected(bad(id, "unknown mask kind `" + std::string(kind) +
                                     "` (brush|linear|radial|sky|subject|background|luminanceRange|colorRange|object|"
                                     "prompt)"));
}

}  // namespace engine::cmd::masks
