// The crop commands: the rectangle, the straighten angle and the aspect
// lock of the active photo's crop.

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/cmd/develop/develop.hpp"
#include "engine/cmd/handlers.hpp"
#include "engine/media/render_job.hpp"
#include "engine/session/session.hpp"
#include "geom/crop_drag.hpp"
#include "pipeline/upright.hpp"

namespace engine::cmd::develop {

// Turns an aspect given as two numbers into the whole-number pair that the crop stores, in
// hundredths, so that two decimals survive: 1.85 by 1 becomes (185, 100) and 16 by 9 becomes
// (1600, 900).
std::expected<std::pair<std::uint32_t, std::uint32_t>, std::string> aspect_tuple(double w, double h) {
  const double ratio = w / h;
  // The tests are written as !(w > 0) so that NaN fails them too. The ratio gets its own
  // finiteness test because two finite numbers can still overflow when divided.
  if (!(w > 0) || !(h > 0) || !std::isfinite(w) || !std::isfinite(h) || !std::isfinite(ratio) || ratio < 0.05 ||
      ratio > 20.0)
    return std::unexpected(std::string("aspect needs two positive numbers with a ratio between 1:20 and 20:1"));
  const double a = std::round(w * 100.0), b = std::round(h * 100.0);
  constexpr double kMax = 4294967295.0;
  // A good ratio doesn't rule out a zero side: 0.001 by 0.001 has ratio 1, yet both sides round to
  // 0 hundredths and are refused here. The upper bound keeps the casts below within 32 bits.
  if (a < 1 || b < 1 || a > kMax || b > kMax) return std::unexpected(std::string("aspect numbers are out of range"));
  return std::pair{static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b)};
}

}  // namespace engine::cmd::develop

namespace engine::cmd::internal {
namespace {

using namespace engine::cmd::develop;
using R = std::expected<json::Value, EngineError>;
using geom::crop::CropGeometry;

// crop_edit: the common start of every crop command: the active photo, its
// frame size and a copy of its settings, changed by `change` and stored.
R crop_edit(Session& s, std::string_view id, std::string_view label,
            const std::function<std::expected<void, EngineError>(Settings&, double, double)>& change) {
  auto a = s.active();
  if (!a) return std::unexpected(bad(id, "no active photo"));
  const auto* photo = s.catalog.photo(*a);
  // The change works on a copy, so the photo's stored settings stay as they are until set_develop
  // takes the new ones.
  Settings copy = *photo->develop;
  // The frame size is measured before `change` runs, so the callbacks get the frame as it stood
  // under the old settings.
  auto [w, h] = frame_size(*photo, copy);
  // An error from the callback returns before set_develop, which lets a command refuse a crop
  // after computing it without storing anything.
  if (auto r = change(copy, w, h); !r) return std::unexpected(std::move(r.error()));
  if (auto r = s.set_develop(*a, catalog::model::make_settings(std::move(copy)), label); !r)
    return std::unexpected(std::move(r.error()));
  return json::Value();
}

// Builds a rectangle from two opposite corners in either order: (0.8, 0.9, 0.2, 0.1) gives x0 0.2,
// y0 0.1, x1 0.8, y1 0.9. Later width and height sums rely on x1 >= x0 and y1 >= y0.
geom::Rect ordered(double a, double b, double c, double d) {
  return geom::Rect{std::min(a, c), std::min(b, d), std::max(a, c), std::max(b, d)};
}

R crop_set(Session& s, const json::Value& params) {
  constexpr std::string_view kId = "crop.set";
  const auto* rect = params.find("rect");
  std::optional<geom::Rect> r;
  if (rect && rect->is_array()) {
    std::vector<double> n;
    for (const auto& v : rect->as_array())
      if (auto d = v.number()) n.push_back(*d);
    // Entries that aren't numbers were dropped in the loop, so the count is of the numbers found
    // and not of the array's length.
    if (n.size() != 4) return std::unexpected(bad(kId, "rect needs 4 numbers"));
    r = ordered(n[0], n[1], n[2], n[3]);
  }
  auto angle = number(params, "angle");
  return crop_edit(s, kId, "Crop", [&](Settings& c, double w, double h) -> std::expected<void, EngineError> {
    auto& g = c.crop.geometry;
    // The new rectangle goes in before the angle is handled, so that the fitting below works on it
    // and not on the stored one.
    if (r) g.rect = *r;
    if (angle) {
      const double a = std::clamp(*angle, -45.0, 45.0);
      // An angle alone takes the same path as crop.straighten, through with_angle. When a
      // rectangle came with it, the angle is set as it is and the pair is then constrained to the
      // frame together.
      if (!rect) {
        g = g.with_angle(a, w, h);
      } else {
        g.angle = a;
        g = g.constrained(w, h);
      }
    } else {
      g = g.constrained(w, h);
    }
    // The rectangle is in fractions of the frame, so it is scaled to pixels first: a width of
    // 0.0001 on a 6000 pixel frame is 0.6 pixels and is refused. The test follows the constraining
    // because that step can change the rectangle.
    if ((g.rect.x1 - g.rect.x0) * w < 1.0 || (g.rect.y1 - g.rect.y0) * h < 1.0)
      return std::unexpected(bad(kId, "the crop is less than one pixel wide or high"));
    return {};
  });
}

// Accepts a handle as an index from 0 to 8 or as a name. The position in kNames is cast straight
// to CropHandle, so the order of the names must stay in step with the enumerators.
std::optional<geom::crop_drag::CropHandle> handle_of(const json::Value* v) {
  static constexpr std::array<std::string_view, 9> kNames = {"topLeft", "topRight", "bottomRight", "bottomLeft", "top",
                                                              "right",   "bottom",   "left",        "move"};
  if (!v) return std::nullopt;
  if (const auto* u = v->if_u64(); u && *u <= 8) return static_cast<geom::crop_drag::CropHandle>(*u);
  if (const auto* t = v->if_string()) {
    for (std::size_t i = 0; i < kNames.size(); ++i)
      if (*t == kNames[i]) return static_cast<geom::crop_drag::CropHandle>(i);
  }
  return std::nullopt;
}

// Stricter than the reading of `rect` in crop_set: one wrong entry, or a length other than n,
// fails the whole list, so callers can index the result up to n - 1 without checking.
std::optional<std::vector<double>> finite_numbers(const json::Value* v, std::size_t n) {
  if (!v || !v->is_array() || v->as_array().size() != n) return std::nullopt;
  std::vector<double> out;
  for (const auto& e : v->as_array()) {
    auto d = e.number();
    if (!d || !std::isfinite(*d)) return std::nullopt;
    out.push_back(*d);
  }
  return out;
}

R crop_drag(Session& s, const json::Value& params) {
  constexpr std::string_view kId = "crop.drag";
  auto handle = handle_of(params.find("handle"));
  if (!handle) return std::unexpected(bad(kId, "unknown handle"));
  auto from = finite_numbers(params.find("from"), 2);
  if (!from) return std::unexpected(bad(kId, "`from` needs [x, y]"));
  auto to = finite_numbers(params.find("to"), 2);
  if (!to) return std::unexpected(bad(kId, "`to` needs [x, y]"));
  std::optional<geom::Rect> start;
  // A null `start` counts as absent, and the drag then begins from the stored rectangle.
  if (const auto* st = params.find("start"); st && !st->is_null()) {
    auto n = finite_numbers(st, 4);
    if (!n) return std::unexpected(bad(kId, "`start` needs 4 numbers"));
    start = ordered((*n)[0], (*n)[1], (*n)[2], (*n)[3]);
  }
  const auto* keep = params.find("keepRatio");
  const bool keep_ratio = keep && keep->if_bool() && *keep->if_bool();
  auto a = s.active();
  if (!a) return std::unexpected(bad(kId, "no active photo"));
  const auto* photo = s.catalog.photo(*a);
  return edit(s, kId, "Crop", [&](Settings& c) -> std::expected<void, EngineError> {
    auto [w, h] = frame_size(*photo, c);
    // `start` replaces just the rectangle; the angle still comes from the stored crop.
    CropGeometry g{start.value_or(c.crop.geometry.rect), c.crop.geometry.angle};
    std::optional<double> ratio;
    if (c.crop.aspect || keep_ratio) {
      // A stored aspect merely switches the lock on. The ratio held during the drag is that of the
      // starting rectangle in pixels: 0.5 by 0.5 of a 6000 by 4000 frame gives 3000 / 2000 = 1.5.
      const double r = (g.rect.x1 - g.rect.x0) * w / ((g.rect.y1 - g.rect.y0) * h);
      // A starting rectangle without height divides by zero, and one without width gives 0; in
      // both cases no ratio is passed on.
      if (std::isfinite(r) && r > 0) ratio = r;
    }
    c.crop.geometry = geom::crop_drag::drag_crop(g, *handle, geom::Point{(*from)[0], (*from)[1]},
                                                 geom::Point{(*to)[0], (*to)[1]}, w, h, ratio);
    return {};
  });
}

R crop_straighten(Session& s, const json::Value& params) {
  constexpr std::string_view kId = "crop.straighten";
  auto angle = f64_req(params, "angle", kId);
  if (!angle) return std::unexpected(std::move(angle.error()));
  // Angles past the limit are pulled in and not refused: 60 becomes 45.
  const double a = std::clamp(*angle, -45.0, 45.0);
  return crop_edit(s, kId, "Straighten", [&](Settings& c, double w, double h) -> std::expected<void, EngineError> {
    c.crop.geometry = c.crop.geometry.with_angle(a, w, h);
    return {};
  });
}

R crop_auto_straighten(Session& s, const json::Value&) {
  constexpr std::string_view kId = "crop.autoStraighten";
  auto a = s.active();
  if (!a) return std::unexpected(bad(kId, "no active photo"));
  auto image = s.source_now(*a, media::SourceLevel::Preview);
  if (!image) return std::unexpected(EngineError::message_text(std::move(image.error())));
  const auto* photo = s.catalog.photo(*a);
  if (!photo) return std::unexpected(bad(kId, "no active photo"));
  auto level = pipeline::upright::level_degrees(**image, source_facts(s, *photo), *photo->develop);
  json::Object out;
  // Finding no lines is a normal result, reported with `changed` false and a reason, and the crop
  // is left alone.
  if (!level) {
    out.insert_or_assign("changed", false);
    out.insert_or_assign("reason", "no dominant horizontal or vertical lines");
    return json::Value(std::move(out));
  }
  const double angle = std::clamp(*level, -45.0, 45.0);
  json::Object p;
  p.insert_or_assign("angle", std::round(angle * 100.0) / 100.0);
  // The angle is rounded to hundredths of a degree (1.23456 becomes 1.23) and applied by running
  // crop.straighten as a command, so the clamping, the fitting and the history label are the ones
  // of crop_straighten. An error from it is handed back unchanged.
  if (auto r = s.execute("crop.straighten", json::Value(std::move(p))); !r) return r;
  out.insert_or_assign("angle", angle);
  out.insert_or_assign("changed", true);
  return json::Value(std::move(out));
}

// refit: the largest centred crop of the pair's ratio, turned to the frame.
void refit(Settings& c, std::pair<std::uint32_t, std::uint32_t> pair, double w, double h) {
  const double aw = pair.first, ah = pair.second;
  // Turns the ratio to the frame's orientation, whichever way round the pair was given. On a 6000
  // by 4000 frame both 3x2 and 2x3 give 1.5; on a 4000 by 6000 frame both give 2/3. A square frame
  // counts as landscape.
  const double ratio = ((h <= w) != (aw < ah)) ? aw / ah : ah / aw;
  c.crop.geometry = geom::crop::crop_fit_angle(w, h, c.crop.geometry.angle, ratio);
}

// The clamp comes before the cast because converting a double outside the range of the integer
// type is undefined.
std::uint32_t clamp_u32(double v) { return static_cast<std::uint32_t>(std::clamp(v, 0.0, 4294967295.0)); }

std::optional<double> plain_decimal(std::string_view t) {
  // strtod would also take leading spaces, hexadecimal, "inf" and "nan"; the character filter
  // keeps those out.
  if (t.empty() || t.find_first_not_of("0123456789.+-eE") != std::string_view::npos) return std::nullopt;
  // strtod needs a terminated string, and the view may end in the middle of a longer one: for
  // "0x9" the view "0" would run on and be read as hexadecimal.
  std::string owned(t);
  char* end = nullptr;
  double v = std::strtod(owned.c_str(), &end);
  // The whole text must be consumed, so "1.5.2" and a lone "+" are refused.
  if (end != owned.c_str() + owned.size()) return std::nullopt;
  return v;
}

R crop_aspect(Session& s, const json::Value& params) {
  constexpr std::string_view kId = "crop.aspect";
  auto a = s.active();
  if (!a) return std::unexpected(bad(kId, "no active photo"));
  // The lock state decides what "toggle" means: unlocked, it acts like "current"; locked, like
  // "free".
  const bool locked = s.develop_of(*a)->crop.aspect.has_value();
  const auto* v = params.find("aspect");
  const auto* text = v ? v->if_string() : nullptr;
  if (text && (*text == "current" || (*text == "toggle" && !locked))) {
    return crop_edit(s, kId, "Lock Crop Aspect", [&](Settings& c, double w, double h) -> std::expected<void, EngineError> {
      const auto& r = c.crop.geometry.rect;
      auto side = [](double v) { return static_cast<std::uint32_t>(std::clamp(std::round(v), 1.0, 4294967295.0)); };
      // Stores the present crop's pixel sides in hundredths, leaving the rectangle alone: 3000 by
      // 2000 pixels becomes (300000, 200000). The lower bound of 1 keeps a side from becoming
      // zero.
      c.crop.aspect = std::pair{side(100.0 * (r.x1 - r.x0) * w), side(100.0 * (r.y1 - r.y0) * h)};
      return {};
    });
  }
  // A "toggle" that gets this far belongs to a locked crop, as the branch above took the unlocked
  // case. Freeing the aspect doesn't touch the rectangle.
  if (text && (*text == "free" || *text == "toggle")) {
    return crop_edit(s, kId, "Crop Aspect", [&](Settings& c, double, double) -> std::expected<void, EngineError> {
      c.crop.aspect.reset();
      return {};
    });
  }
  std::optional<std::pair<std::uint32_t, std::uint32_t>> pair;
  // The original aspect needs the frame size, which is known only inside crop_edit, so a flag
  // carries the choice there. Without the flag, `pair` is set by the time the callback runs.
  bool original = false;
  if (text && *text == "original") {
    original = true;
  } else if (text) {
    // The text splits at the first lower-case x: "16x9" gives "16" and "9".
    auto x = text->find('x');
    if (x == std::string::npos) return std::unexpected(bad(kId, "use WxH"));
    auto w = plain_decimal(std::string_view(*text).substr(0, x));
    auto h = plain_decimal(std::string_view(*text).substr(x + 1));
    if (!w || !h) return std::unexpected(bad(kId, "bad number"));
    auto t = aspect_tuple(*w, *h);
    if (!t) return std::unexpected(bad(kId, t.error()));
    pair = *t;
  } else if (v && v->is_array()) {
    const auto& arr = v->as_array();
    if (arr.size() != 2 || !arr[0].number() || !arr[1].number())
      return std::unexpected(bad(kId, "use [w, h] with two numbers"));
    auto t = aspect_tuple(*arr[0].number(), *arr[1].number());
    if (!t) return std::unexpected(bad(kId, t.error()));
    pair = *t;
  } else {
    return std::unexpected(bad(kId, "missing aspect"));
  }
  return crop_edit(s, kId, "Crop Aspect", [&](Settings& c, double w, double h) -> std::expected<void, EngineError> {
    auto p = original ? std::pair{clamp_u32(std::trunc(w * 100.0)), clamp_u32(std::trunc(h * 100.0))} : *pair;
    // The pair is stored the way round it was given; refit turns just the ratio it uses for the
    // rectangle.
    c.crop.aspect = p;
    refit(c, p, w, h);
    return {};
  });
}

R crop_rotate_aspect(Session& s, const json::Value&) {
  return crop_edit(s, "crop.rotateAspect", "Rotate Crop", [&](Settings& c, double w, double h) -> std::expected<void, EngineError> {
    if (c.crop.aspect) std::swap(c.crop.aspect->first, c.crop.aspect->second);
    const auto& r = c.crop.geometry.rect;
    // Height over width in pixels is the inverse of the present ratio: a 3000 by 2000 crop gives
    // 0.667. refit isn't used here because it would turn the ratio back to the frame's orientation
    // and undo the rotation.
    const double ratio = ((r.y1 - r.y0) * h) / ((r.x1 - r.x0) * w);
    c.crop.geometry = geom::crop::crop_fit_angle(w, h, c.crop.geometry.angle,
                                                 std::isfinite(ratio) && ratio > 0 ? std::optional(ratio) : std::nullopt);
    return {};
  });
}

R crop_reset(Session& s, const json::Value&) {
  return crop_edit(s, "crop.reset", "Reset Crop", [&](Settings& c, double, double) -> std::expected<void, EngineError> {
    // Replacing the whole Crop clears the aspect lock along with the rectangle and the angle.
    c.crop = ::develop::settings::Crop{};
    return {};
  });
}

}  // namespace

// The ids here are also used from inside the engine: crop_auto_straighten runs "crop.straighten"
// by name, so renaming that entry means changing the call as well.
void add_crop_handlers(HandlerMap& map) {
  map.emplace("crop.set", crop_set);
  map.emplace("crop.drag", crop_drag);
  map.emplace("crop.straighten", crop_straighten);
  map.emplace("crop.autoStraighten", crop_auto_straighten);
  map.emplace("crop.aspect", crop_aspect);
  map.emplace("crop.rotateAspect", crop_rotate_aspect);
  map.emplace("crop.reset", crop_reset);
}

}  // namespace engine::cmd::internal
