/*
 * Works out how large to render an image and which part of it is needed for the visible area. plan
 * turns the fitted and wanted sides into a preview side and, where regions are allowed, a full
 * side and whether to use a region. window_for turns a visible rectangle into a pixel window,
 * running axis once for each direction. Nothing is kept between calls.
 */
#include "ui/app/region.hpp"

#include <algorithm>
#include <cmath>

#include "ui/state/state.hpp"

namespace ui::region {
namespace {

std::uint64_t round_up(std::uint64_t v, std::uint64_t step) { return (v + step - 1) / step * step; }

// trunc: a float side as an integer (negative and NaN become 0).
std::uint64_t trunc_side(double v) {
  if (!(v > 0)) return 0;
  // Half the range leaves room for the margin and rounding added later without wrapping round.
  if (v >= 1.8e19) return UINT64_MAX / 2;
  return static_cast<std::uint64_t>(v);
}

struct Axis {
  std::uint64_t start = 0, end = 0;
};

// Clips the range to the image, adds the margin and widens to multiples of 256. With size 6000,
// range 1000 to 2000 and margin 256 it gives 512 to 2304. If max_side is 1024, it is centred again
// on 1500 and gives 768 to 1792, which no longer covers the whole range.
std::optional<Axis> axis(double lo, double hi, std::uint64_t size, std::uint64_t margin, std::uint64_t max_side) {
  const double a = std::max(lo, 0.0);
  const double b = std::min(hi, static_cast<double>(size));
  if (!(b > a)) return std::nullopt;
  const std::uint64_t ta = trunc_side(a);
  std::uint64_t left = ta > margin ? (ta - margin) / 256 * 256 : 0;
  std::uint64_t right = std::min(size, round_up(trunc_side(std::ceil(b)) + margin, 256));
  if (right - left > max_side) {
    const std::uint64_t c = trunc_side((a + b) / 2);
    const std::uint64_t half = max_side / 2;
    left = c > half ? (c - half) / 256 * 256 : 0;
    right = std::min(size, left + max_side);
  }
  return Axis{left, right};
}

}  // namespace

RenderPlan plan(const state::UiState& state, const PlanInput& in) {
  const float fit = std::isfinite(in.fit) ? std::max(in.fit, 8.0f) : 8.0f;
  const float wanted = std::isfinite(in.wanted) ? std::max(in.wanted, 8.0f) : fit;
  const float z = std::isfinite(in.interaction_scale) ? std::clamp(in.interaction_scale, 0.1f, 1.0f) : 1.0f;
  const std::uint64_t p = state.settings.previewLimit;
  const std::uint64_t limit = p == 0 ? 8192 : std::clamp<std::uint64_t>(p, 512, 8192);
  const std::uint64_t cap = std::min(limit, std::max<std::uint64_t>(in.max_texture, 512));
  const std::uint64_t native = std::max<std::uint64_t>(in.native, 8);
  // The limits apply after rounding, so the result need not be a multiple of 64: 1000 becomes
  // 1024, or 1010 if native is 1010.
  auto rounded = [&](double side) { return std::min({round_up(trunc_side(side), 64), native, cap}); };
  auto capped = [&](double side) { return std::min(std::max(side, 8.0), static_cast<double>(cap)); };

  RenderPlan out;
  if (!in.allow_region) {
    const float base = z < 1.0f ? std::min(wanted, fit) : wanted;
    out.preview_side = rounded(capped(static_cast<double>(z) * base));
    return out;
  }
  const std::uint64_t u = p == 0 ? 2560 : p;
  const double near = std::min(wanted, fit);
  out.preview_side = std::min(rounded(capped(static_cast<double>(z) * near)), u);
  out.full_side = std::min({trunc_side(std::min(static_cast<double>(wanted), 65536.0)), native, std::uint64_t{65536}});
  // Leaves out the interaction scale, so the region choice does not flip while the preview is
  // reduced.
  const std::uint64_t k = std::min(rounded(capped(near)), u);
  out.region = static_cast<double>(out.full_side) > 1.25 * static_cast<double>(k) &&
               (static_cast<double>(wanted) > 1.05 * static_cast<double>(fit) || p == 0);
  return out;
}

std::optional<pipeline::PixelWindow> window_for(std::uint64_t width, std::uint64_t height, double x0, double y0,
                                                double x1, double y1, std::uint64_t max_side) {
  if (width == 0 || height == 0) return std::nullopt;
  for (double v : {x0, y0, x1, y1})
    if (!std::isfinite(v)) return std::nullopt;
  const double longest = static_cast<double>(std::max(width, height));
  const std::uint64_t m = trunc_side(std::min(longest * 0.045, 3072.0));
  // The lower bound matters for tiny images, whose 4.5 % truncates to 0; a longest side of 6000
  // gives 270, rounded up to 512.
  const std::uint64_t margin = std::max<std::uint64_t>(round_up(m, 256), 256);
  auto h = axis(x0, x1, width, margin, max_side);
  if (!h) return std::nullopt;
  auto v = axis(y0, y1, height, margin, max_side);
  if (!v) return std::nullopt;
  return pipeline::PixelWindow{h->start, v->start, h->end - h->start, v->end - v->start};
}

}  // namespace ui::region
