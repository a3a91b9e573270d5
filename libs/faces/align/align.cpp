#include "faces/align/align.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace faces::align {

std::optional<Similarity> fit_similarity(std::span<const Point> src, std::span<const Point> dst) {
  if (src.size() != dst.size() || src.size() < 2) return std::nullopt;
  const auto n = static_cast<float>(src.size());
  float mx = 0, my = 0, ux = 0, uy = 0;
  for (std::size_t i = 0; i < src.size(); ++i) {
    mx += src[i].x;
    my += src[i].y;
    ux += dst[i].x;
    uy += dst[i].y;
  }
  mx /= n;
  my /= n;
  ux /= n;
  uy /= n;
  float A = 0, B = 0, S = 0;
  for (std::size_t i = 0; i < src.size(); ++i) {
    const float px = src[i].x - mx, py = src[i].y - my;
    const float qx = dst[i].x - ux, qy = dst[i].y - uy;
    A += px * qx + py * qy;
    B += px * qy - py * qx;
    S += px * px + py * py;
  }
  if (!std::isfinite(S) || !(S > 1e-9f)) return std::nullopt;
  Similarity t;
  t.a = A / S;
  t.b = B / S;
  t.tx = ux - (t.a * mx - t.b * my);
  t.ty = uy - (t.b * mx + t.a * my);
  if (!std::isfinite(t.a) || !std::isfinite(t.b) || !std::isfinite(t.tx) || !std::isfinite(t.ty)) return std::nullopt;
  return t;
}

std::optional<Bytes> align_to_template(const Picture& picture, std::span<const Point> landmarks, std::size_t width,
                                       std::size_t height) {
  std::array<Point, 5> target{};
  const float sx = static_cast<float>(width) / 112.0f, sy = static_cast<float>(height) / 112.0f;
  for (std::size_t i = 0; i < 5; ++i) target[i] = {kTemplate[i].x * sx, kTemplate[i].y * sy};
  const auto t = fit_similarity(landmarks, target);
  if (!t) return std::nullopt;
  const float s = std::sqrt(t->a * t->a + t->b * t->b);
  if (!std::isfinite(s) || s < 0.01f || s > 100.0f) return std::nullopt;
  return warp(picture, *t, width, height);
}

int supersampling(const Similarity& t) {
  const float s = std::sqrt(t.a * t.a + t.b * t.b);
  const float inv = 1.0f / s;
  if (!std::isfinite(inv)) return 1;
  return static_cast<int>(std::clamp(std::ceil(inv), 1.0f, 4.0f));
}

std::optional<Bytes> warp(const Picture& pic, const Similarity& t, std::size_t width, std::size_t height) {
  if (pic.width == 0 || pic.height == 0) return std::nullopt;
  const std::size_t limit = std::numeric_limits<std::size_t>::max();
  if (pic.width > limit / 3 / pic.height || 3 * pic.width * pic.height != pic.pixels.size()) return std::nullopt;
  if (width == 0 || height == 0 || width > 4096 || height > 4096) return std::nullopt;
  if (!std::isfinite(t.a) || !std::isfinite(t.b) || !std::isfinite(t.tx) || !std::isfinite(t.ty)) return std::nullopt;
  const int m = supersampling(t);
  const float d = t.a * t.a + t.b * t.b;
  if (!std::isfinite(d) || !(d > 1e-12f)) return std::nullopt;
  const auto W = static_cast<std::int64_t>(pic.width), H = static_cast<std::int64_t>(pic.height);
  const std::uint8_t* p = pic.pixels.data();
  const auto at = [&](std::int64_t x, std::int64_t y) {
    x = std::clamp<std::int64_t>(x, 0, W - 1);
    y = std::clamp<std::int64_t>(y, 0, H - 1);
    return p + 3 * (static_cast<std::size_t>(y) * pic.width + static_cast<std::size_t>(x));
  };
  // Floors of far-away positions are kept within a range whose clamped
  // neighbours are the same edge pixels.
  const float big = 1e9f;
  const float fm = static_cast<float>(m), count = fm * fm;
  Bytes out(width * height * 3);
  for (std::size_t y = 0; y < height; ++y) {
    for (std::size_t x = 0; x < width; ++x) {
      float sum[3] = {0, 0, 0};
      for (int i = 0; i < m; ++i) {
        for (int j = 0; j < m; ++j) {
          const float X = static_cast<float>(x) + (static_cast<float>(j) + 0.5f) / fm - 0.5f;
          const float Y = static_cast<float>(y) + (static_cast<float>(i) + 0.5f) / fm - 0.5f;
          const float Xp = X - t.tx, Yp = Y - t.ty;
          const float u = std::clamp((t.a * Xp + t.b * Yp) / d, -big, big);
          const float v = std::clamp((t.a * Yp - t.b * Xp) / d, -big, big);
          const float fx0 = std::floor(u), fy0 = std::floor(v);
          const float fx = u - fx0, fy = v - fy0;
          const auto x0 = static_cast<std::int64_t>(fx0), y0 = static_cast<std::int64_t>(fy0);
          const std::uint8_t *p00 = at(x0, y0), *p10 = at(x0 + 1, y0), *p01 = at(x0, y0 + 1), *p11 = at(x0 + 1, y0 + 1);
          for (int c = 0; c < 3; ++c) {
            const float top = (1 - fx) * static_cast<float>(p00[c]) + fx * static_cast<float>(p10[c]);
            const float bottom = (1 - fx) * static_cast<float>(p01[c]) + fx * static_cast<float>(p11[c]);
            sum[c] += top * (1 - fy) + bottom * fy;
          }
        }
      }
      std::uint8_t* o = &out[3 * (y * width + x)];
      for (int c = 0; c < 3; ++c) o[c] = static_cast<std::uint8_t>(std::clamp(std::round(sum[c] / count), 0.0f, 255.0f));
    }
  }
  return out;
}

std::optional<Bytes> crop_box(const Picture& picture, std::size_t width, std::size_t height, float x0, float y0,
                              float x1, float y1, float enlargement) {
  for (const float v : {x0, y0, x1, y1, enlargement})
    if (!std::isfinite(v)) return std::nullopt;
  const float side = enlargement * std::max(std::fabs(x1 - x0), std::fabs(y1 - y0));
  if (!std::isfinite(side) || !(side >= 2.0f)) return std::nullopt;
  const float r = static_cast<float>(std::min(width, height)) / side;
  const Similarity t{r, 0.0f, static_cast<float>(width) / 2 - r * (x0 + x1) / 2,
                     static_cast<float>(height) / 2 - r * (y0 + y1) / 2};
  return warp(picture, t, width, height);
}

}  // namespace faces::align
