// The crop tool's memory of the last aspect chosen (cropDefaultAspect).
#include <cmath>
#include <limits>

#include "ui/app/app.hpp"

namespace ui {
namespace {

using Aspect = std::optional<std::pair<std::uint32_t, std::uint32_t>>;

// True while the crop still equals its defaults: full frame from 0 to 1, no angle, no flip, no
// aspect. The comparisons are exact, so the smallest nudge counts as touched and shuts the memory
// out.
bool untouched(const develop::settings::Crop& crop) {
  const auto& r = crop.geometry.rect;
  return !crop.flip_h && !crop.flip_v && crop.geometry.angle == 0.0 && r.x0 == 0.0 && r.y0 == 0.0 && r.x1 == 1.0 &&
         r.y1 == 1.0 && !crop.aspect;
}

// Multiplies in 64 bits, then clamps to 32: 6000 gives 600000, and 42949673 saturates. Zero is
// raised to 1 first, so no side of the ratio is ever 0.
std::uint32_t hundredths(std::uint64_t v) {
  const std::uint64_t p = std::max<std::uint64_t>(v, 1) * 100;
  return p > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                        : static_cast<std::uint32_t>(p);
}

}  // namespace

Aspect OmbrevalisApp::crop_tool_aspect() const {
  auto active = session.active();
  if (!active) return std::nullopt;
  auto settings = session.develop_of(*active);
  if (!settings) return std::nullopt;
  // A touched crop answers for itself, even with no aspect; the memory must not override it.
  if (!untouched(settings->crop)) return settings->crop.aspect;
  const auto& memory = state.cropDefaultAspect;
  if (!memory) return std::nullopt;
  if (const auto* text = memory->if_string()) {
    if (*text != "original") return std::nullopt;
    const auto* photo = session.catalog.photo(*active);
    if (!photo) return std::nullopt;
    std::pair<std::uint32_t, std::uint32_t> wh{hundredths(photo->width), hundredths(photo->height)};
    const auto o = static_cast<int>(settings->orientation);
    // Orientations 4 to 7 swap the sides, so a 6000 by 4000 photo gives 400000:600000.
    if (o >= 4 && o <= 7) std::swap(wh.first, wh.second);
    return wh;
  }
  if (const auto* list = memory->if_array(); list && list->size() >= 2) {
    auto w = (*list)[0].number(), h = (*list)[1].number();
    if (!w || !h) return std::nullopt;
    const double pw = *w * 100.0, ph = *h * 100.0;
    constexpr double top = std::numeric_limits<std::uint32_t>::max();
    // Checked before the cast, since converting an out-of-range double to an unsigned integer is
    // undefined. The lower bound also keeps zero and negative sides out.
    auto usable = [&](double v) { return std::isfinite(v) && v >= 1.0 && v <= top; };
    if (!usable(pw) || !usable(ph)) return std::nullopt;
    return std::pair{static_cast<std::uint32_t>(std::round(pw)), static_cast<std::uint32_t>(std::round(ph))};
  }
  return std::nullopt;
}

// "original" is kept as a word, so it is worked out anew from each photo's size. Any other value
// is read back from the active photo's crop, not from params, so call this once the crop holds its
// new aspect.
void OmbrevalisApp::remember_crop_aspect(const json::Value& params) {
  if (const json::Value* a = params.find("aspect"); a && a->if_string() && *a->if_string() == "original") {
    state.cropDefaultAspect = json::Value("original");
    return;
  }
  if (auto active = session.active()) {
    if (auto settings = session.develop_of(*active)) {
      if (const auto& aspect = settings->crop.aspect) {
        // Hundredths back to plain numbers: 150 and 100 are stored as [1.5, 1.0], which
        // crop_tool_aspect scales up again.
        json::Array wh{json::Value(aspect->first / 100.0), json::Value(aspect->second / 100.0)};
        state.cropDefaultAspect = json::Value(std::move(wh));
      } else {
        state.cropDefaultAspect = json::Value("free");
      }
      return;
    }
  }
  state.cropDefaultAspect.reset();
}

// On an untouched crop the aspect in force comes from the memory alone, not from the photo's
// settings. Toggling it off therefore becomes a plain request for "free", in a new object that
// carries no other keys from params.
json::Value OmbrevalisApp::rewrite_crop_toggle(json::Value params) const {
  const json::Value* a = params.find("aspect");
  if (!a || !a->if_string() || *a->if_string() != "toggle" || !crop_tool_aspect()) return params;
  auto active = session.active();
  auto settings = active ? session.develop_of(*active) : nullptr;
  if (!settings || !untouched(settings->crop)) return params;
  json::Value free = json::Value::object();
  free["aspect"] = "free";
  return free;
}

void OmbrevalisApp::begin_crop() {
  if (!session.interaction) return;
  auto active = session.active();
  auto settings = active ? session.develop_of(*active) : nullptr;
  if (!settings || !untouched(settings->crop)) return;
  const auto& memory = state.cropDefaultAspect;
  if (!memory || (memory->if_string() && *memory->if_string() == "free")) return;
  json::Value params = json::Value::object();
  params["aspect"] = *memory;
  // A refused value is forgotten, so the next crop does not send it again.
  if (auto done = session.execute("crop.aspect", params); !done) {
    state.cropDefaultAspect.reset();
    state.message = done.error().message();
  }
}

}  // namespace ui
