/*
 * Turns a guide kind and a crop size into polylines in unit coordinates. paths() first makes both
 * sides finite and at least 0.001, because the later steps divide by them, and then picks the
 * shape. Thirds, grid and golden go through lines() and ignore the size. The diagonal, triangle
 * and spiral are worked out in the crop's own proportions and divided back by its sides.
 * orient_all() mirrors the finished triangle or spiral, so their geometry is written for one
 * orientation.
 */
#include "ui/panels/detail/crop_overlay/guides.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace ui::panels::crop_overlay {
namespace {

std::vector<Polyline> lines(std::initializer_list<float> fractions) {
  std::vector<Polyline> out;
  for (const float t : fractions) {
    out.push_back({{t, 0.0f}, {t, 1.0f}});
    out.push_back({{0.0f, t}, {1.0f, t}});
  }
  return out;
}

void orient_all(std::vector<Polyline>& all, std::uint8_t orient) {
  for (auto& line : all)
    for (auto& p : line) {
      if (orient & 1) p[0] = 1.0f - p[0];
      if (orient & 2) p[1] = 1.0f - p[1];
    }
}

std::vector<Polyline> spiral(float w, float h) {
  const double L = std::max(w, h), S = std::min(w, h);
  double ox = 0, oy = 0, A = L, B = S;
  const double stop = 0.01 * S;
  std::vector<Polyline> out;
  std::vector<std::array<double, 2>> arc;
  std::vector<std::vector<std::array<double, 2>>> squares;
  for (int k = 0; k < 10; ++k) {
    const double s = std::min(A, B);
    // A square crop has A = 0 after its first square, so the loop ends here with one square and
    // one arc.
    if (s < stop) break;
    double sx = ox, sy = oy, cx = 0, cy = 0, a0 = 0;
    switch (k % 4) {
      case 0: cx = ox + s; cy = oy + s; a0 = 180; ox += s; A -= s; break;
      case 1: cx = sx; cy = oy + s; a0 = 270; oy += s; B -= s; break;
      case 2: sx = ox + A - s; cx = sx; cy = oy; a0 = 0; A -= s; break;
      default: sy = oy + B - s; cx = ox + s; cy = sy; a0 = 90; B -= s; break;
    }
    squares.push_back({{sx, sy}, {sx + s, sy}, {sx + s, sy + s}, {sx, sy + s}, {sx, sy}});
    for (int j = 0; j <= 12; ++j) {
      const double a = (a0 + j * 90.0 / 12) * std::numbers::pi / 180;
      arc.push_back({cx + s * std::cos(a), cy + s * std::sin(a)});
    }
  }
  const bool portrait = h > w;
  const auto unit = [&](const std::array<double, 2>& p) -> std::array<float, 2> {
    // The squares are laid out with the long side along x. A portrait crop swaps the axes here,
    // which puts the first square at the top.
    if (portrait) return {static_cast<float>(p[1] / S), static_cast<float>(p[0] / L)};
    return {static_cast<float>(p[0] / L), static_cast<float>(p[1] / S)};
  };
  for (const auto& sq : squares) {
    Polyline line;
    for (const auto& p : sq) line.push_back(unit(p));
    out.push_back(std::move(line));
  }
  Polyline curve;
  for (const auto& p : arc) curve.push_back(unit(p));
  if (!curve.empty()) out.push_back(std::move(curve));
  return out;
}

}  // namespace

std::vector<Polyline> paths(state::CropOverlay kind, std::uint8_t orient, float w, float h) {
  w = std::isfinite(w) ? std::max(w, 0.001f) : 0.001f;
  h = std::isfinite(h) ? std::max(h, 0.001f) : 0.001f;
  using K = state::CropOverlay;
  switch (kind) {
    case K::thirds: return lines({1.0f / 3.0f, 2.0f / 3.0f});
    case K::grid: return lines({0.125f, 0.25f, 0.375f, 0.5f, 0.625f, 0.75f, 0.875f});
    case K::golden: return lines({0.382f, 0.618f});
    case K::diagonal: {
      const float m = std::min(w, h);
      const float gx = m / w, gy = m / h;
      return {{{0, 0}, {gx, gy}}, {{1, 0}, {1 - gx, gy}}, {{0, 1}, {gx, 1 - gy}}, {{1, 1}, {1 - gx, 1 - gy}}};
    }
    case K::triangle: {
      const float len = std::hypot(w, h);
      const float dx = w / len, dy = h / len;
      // a and b are the distances from (0, 0) along the main diagonal to the feet of the two
      // perpendiculars. For 300 × 200, dx is 0.832 and a is 249.6, so the first foot is at (0.692,
      // 0.692).
      const float a = w * dx, b = h * dy;
      std::vector<Polyline> out{{{0, 0}, {1, 1}},
                                {{1, 0}, {a * dx / w, a * dy / h}},
                                {{0, 1}, {b * dx / w, b * dy / h}}};
      orient_all(out, orient);
      return out;
    }
    case K::spiral: {
      auto out = spiral(w, h);
      orient_all(out, orient);
      return out;
    }
    case K::none: return {};
  }
  return {};
}

}  // namespace ui::panels::crop_overlay
