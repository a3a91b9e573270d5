// The red-eye commands: adding an eye, the catchlight of a pet eye, and
// deleting an eye.

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/cmd/masks/masks.hpp"
#include "engine/session/session.hpp"

namespace engine::cmd::masks {
namespace redeye_impl {

using ::develop::settings::Point;
using ::develop::settings::RedEye;

// A non-finite v becomes lo, because std::clamp would hand a NaN straight back. Infinity therefore
// also lands on the low end: with bounds 0 and 100, +inf gives 0 while 250 gives 100.
double within(double v, double lo, double hi) { return std::isfinite(v) ? std::clamp(v, lo, hi) : lo; }

// eye_index: `index` as an entry of the list; a negative or non-finite
// index names no eye, a fraction is cut toward zero.
std::expected<std::size_t, EngineError> eye_index(const json::Value& p, std::size_t count, std::string_view id) {
  auto n = f64_req(p, "index", id);
  if (!n) return std::unexpected(std::move(n.error()));
  // These tests come before the cast, since converting a NaN, a negative or an oversized double to
  // size_t is undefined. With three eyes 2.7 selects entry 2 and 3.0 is refused; -0.5 is refused
  // although it would truncate to 0, and an empty list refuses every index.
  if (!std::isfinite(*n) || *n < 0 || std::trunc(*n) >= static_cast<double>(count))
    return std::unexpected(bad(id, "no such eye"));
  return static_cast<std::size_t>(std::trunc(*n));
}

R add(Session& s, const json::Value& p) {
  constexpr std::string_view kId = "redeye.add";
  auto center = pair_param(p, "center");
  if (!center) return std::unexpected(bad(kId, "missing center"));
  RedEye eye;
  eye.center = *center;
  // The default fills in first and the clamp follows, so a missing rx gives 0.02 while an explicit
  // 0 is raised to 0.0001. Neither radius can reach zero.
  eye.rx = within(number_param(p, "rx").value_or(0.02), 0.0001, 0.5);
  eye.ry = within(number_param(p, "ry").value_or(0.015), 0.0001, 0.5);
  eye.pupil_size = within(number_param(p, "pupilSize").value_or(50), 0, 100);
  eye.darken = within(number_param(p, "darken").value_or(50), 0, 100);
  eye.pet = flag(p, "pet", false);
  auto a = s.active();
  if (!a) return std::unexpected(bad(kId, "no active photo"));
  DevelopSettings copy = current(s, *a);
  const bool pet = eye.pet;
  copy.red_eye.push_back(eye);
  // Taken before copy is moved into commit, after which its list can no longer be relied on. The
  // new eye is last, so adding to a list of two returns 2.
  const std::size_t index = copy.red_eye.size() - 1;
  if (auto r = commit(s, *a, std::move(copy), pet ? "Pet Eye" : "Red Eye"); !r)
    return std::unexpected(std::move(r.error()));
  return json::Value(json::Object{{"index", static_cast<std::uint64_t>(index)}});
}

R catchlight(Session& s, const json::Value& p) {
  constexpr std::string_view kId = "redeye.catchlight";
  // Only checks that an index was given, so that error is reported ahead of a missing photo.
  // eye_index reads the value again once the list size is known.
  if (auto n = f64_req(p, "index", kId); !n) return std::unexpected(std::move(n.error()));
  auto a = s.active();
  if (!a) return std::unexpected(bad(kId, "no active photo"));
  DevelopSettings copy = current(s, *a);
  auto index = eye_index(p, copy.red_eye.size(), kId);
  if (!index) return std::unexpected(std::move(index.error()));
  RedEye& eye = copy.red_eye[*index];
  if (!eye.pet) return std::unexpected(bad(kId, "catchlights are for pet eyes"));
  // A given offset wins, then the catchlight already stored, then (-0.35, -0.35). Repeating the
  // command without an offset thus keeps the current position.
  const Point offset = pair_param(p, "offset").value_or(eye.catchlight.value_or(Point{-0.35, -0.35}));
  // Switching off discards the stored position, so switching on again without an offset starts
  // from the default.
  if (!flag(p, "on", true)) eye.catchlight.reset();
  else eye.catchlight = Point{within(offset.x, -1, 1), within(offset.y, -1, 1)};
  if (auto r = commit(s, *a, std::move(copy), "Catchlight"); !r) return std::unexpected(std::move(r.error()));
  return json::Value();
}

R remove(Session& s, const json::Value& p) {
  constexpr std::string_view kId = "redeye.delete";
  if (auto n = f64_req(p, "index", kId); !n) return std::unexpected(std::move(n.error()));
  auto a = s.active();
  if (!a) return std::unexpected(bad(kId, "no active photo"));
  DevelopSettings copy = current(s, *a);
  auto index = eye_index(p, copy.red_eye.size(), kId);
  if (!index) return std::unexpected(std::move(index.error()));
  // Later eyes move down one place, so indexes a caller kept from redeye.add go stale: after
  // deleting entry 1, the former entry 2 is entry 1.
  copy.red_eye.erase(copy.red_eye.begin() + static_cast<std::ptrdiff_t>(*index));
  if (auto r = commit(s, *a, std::move(copy), "Delete Red Eye"); !r) return std::unexpected(std::move(r.error()));
  return json::Value();
}

}  // namespace redeye_impl

void add_redeye(std::vector<std::pair<std::string_view, Handler>>& out) {
  out.emplace_back("redeye.add", &redeye_impl::add);
  out.emplace_back("redeye.catchlight", &redeye_impl::catchlight);
  out.emplace_back("redeye.delete", &redeye_impl::remove);
}

}  // namespace engine::cmd::masks
