// Geometry and colour types of the GUI toolkit.
//
// Everything is in points (logical pixels); the painter multiplies by the
// pixels per point only when it tessellates. Colours are sRGB-encoded bytes
// with premultiplied alpha throughout.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace gui {

struct Vec2 {
  float x = 0, y = 0;
  constexpr Vec2() = default;
  constexpr Vec2(float x_, float y_) : x(x_), y(y_) {}
  static constexpr Vec2 splat(float v) { return {v, v}; }
  constexpr Vec2 operator+(Vec2 o) const { return {x + o.x, y + o.y}; }
  constexpr Vec2 operator-(Vec2 o) const { return {x - o.x, y - o.y}; }
  constexpr Vec2 operator-() const { return {-x, -y}; }
  constexpr Vec2 operator*(float s) const { return {x * s, y * s}; }
  constexpr Vec2 operator/(float s) const { return {x / s, y / s}; }
  constexpr Vec2 operator*(Vec2 o) const { return {x * o.x, y * o.y}; }
  Vec2& operator+=(Vec2 o) { x += o.x; y += o.y; return *this; }
  Vec2& operator-=(Vec2 o) { x -= o.x; y -= o.y; return *this; }
  Vec2& operator*=(float s) { x *= s; y *= s; return *this; }
  constexpr bool operator==(const Vec2&) const = default;
  float length() const { return std::sqrt(x * x + y * y); }
  float length_sq() const { return x * x + y * y; }
  Vec2 normalized() const { float l = length(); return l > 0 ? Vec2{x / l, y / l} : Vec2{}; }
  Vec2 rot90() const { return {y, -x}; }
  float min_elem() const { return std::min(x, y); }
  float max_elem() const { return std::max(x, y); }
  Vec2 max(Vec2 o) const { return {std::max(x, o.x), std::max(y, o.y)}; }
  Vec2 min(Vec2 o) const { return {std::min(x, o.x), std::min(y, o.y)}; }
  bool is_finite() const { return std::isfinite(x) && std::isfinite(y); }
  constexpr float operator[](int i) const { return i == 0 ? x : y; }
};
inline constexpr Vec2 vec2(float x, float y) { return {x, y}; }
inline float dot(Vec2 a, Vec2 b) { return a.x * b.x + a.y * b.y; }

struct Pos2 {
  float x = 0, y = 0;
  constexpr Pos2() = default;
  constexpr Pos2(float x_, float y_) : x(x_), y(y_) {}
  constexpr Pos2 operator+(Vec2 v) const { return {x + v.x, y + v.y}; }
  constexpr Pos2 operator-(Vec2 v) const { return {x - v.x, y - v.y}; }
  constexpr Vec2 operator-(Pos2 o) const { return {x - o.x, y - o.y}; }
  Pos2& operator+=(Vec2 v) { x += v.x; y += v.y; return *this; }
  constexpr bool operator==(const Pos2&) const = default;
  constexpr Vec2 to_vec2() const { return {x, y}; }
  float distance(Pos2 o) const { return (*this - o).length(); }
  Pos2 min(Pos2 o) const { return {std::min(x, o.x), std::min(y, o.y)}; }
  Pos2 max(Pos2 o) const { return {std::max(x, o.x), std::max(y, o.y)}; }
  bool is_finite() const { return std::isfinite(x) && std::isfinite(y); }
  constexpr float operator[](int i) const { return i == 0 ? x : y; }
};
inline constexpr Pos2 pos2(float x, float y) { return {x, y}; }
inline Pos2 lerp(Pos2 a, Pos2 b, float t) { return {a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t}; }

// Rect is an axis-aligned rectangle from min (inclusive) to max. An
// "everything" rectangle and a "nothing" rectangle (min > max) exist for
// unions and clipping.
struct Rect {
  Pos2 min, max;
  constexpr Rect() = default;
  constexpr Rect(Pos2 a, Pos2 b) : min(a), max(b) {}
  static constexpr Rect from_min_size(Pos2 p, Vec2 s) { return {p, p + s}; }
  static constexpr Rect from_x_y_ranges(float x0, float x1, float y0, float y1) { return {{x0, y0}, {x1, y1}}; }
  static Rect from_center_size(Pos2 c, Vec2 s) { return {c - s * 0.5f, c + s * 0.5f}; }
  static Rect from_two_pos(Pos2 a, Pos2 b) { return {a.min(b), a.max(b)}; }
  static constexpr Rect everything() {
    constexpr float inf = std::numeric_limits<float>::infinity();
    return {{-inf, -inf}, {inf, inf}};
  }
  static constexpr Rect nothing() {
    constexpr float inf = std::numeric_limits<float>::infinity();
    return {{inf, inf}, {-inf, -inf}};
  }
  constexpr bool operator==(const Rect&) const = default;
  float width() const { return max.x - min.x; }
  float height() const { return max.y - min.y; }
  Vec2 size() const { return max - min; }
  Pos2 center() const { return {(min.x + max.x) * 0.5f, (min.y + max.y) * 0.5f}; }
  Pos2 left_top() const { return min; }
  Pos2 right_top() const { return {max.x, min.y}; }
  Pos2 left_bottom() const { return {min.x, max.y}; }
  Pos2 right_bottom() const { return max; }
  Pos2 left_center() const { return {min.x, center().y}; }
  Pos2 right_center() const { return {max.x, center().y}; }
  Pos2 center_top() const { return {center().x, min.y}; }
  Pos2 center_bottom() const { return {center().x, max.y}; }
  float left() const { return min.x; }
  float right() const { return max.x; }
  float top() const { return min.y; }
  float bottom() const { return max.y; }
  float area() const { return width() * height(); }
  bool is_positive() const { return min.x < max.x && min.y < max.y; }
  bool is_negative() const { return max.x < min.x || max.y < min.y; }
  bool is_finite() const { return min.is_finite() && max.is_finite(); }
  bool contains(Pos2 p) const { return min.x <= p.x && p.x <= max.x && min.y <= p.y && p.y <= max.y; }
  bool contains_rect(Rect o) const { return contains(o.min) && contains(o.max); }
  bool intersects(Rect o) const { return min.x <= o.max.x && o.min.x <= max.x && min.y <= o.max.y && o.min.y <= max.y; }
  Rect intersect(Rect o) const { return {min.max(o.min), max.min(o.max)}; }
  // Inlined: every widget's rectangle joins its layer's and its Ui's.
  [[gnu::always_inline]] Rect union_with(const Rect& o) const { return {min.min(o.min), max.max(o.max)}; }
  Rect expand(float a) const { return {min - Vec2{a, a}, max + Vec2{a, a}}; }
  Rect expand2(Vec2 a) const { return {min - a, max + a}; }
  Rect shrink(float a) const { return expand(-a); }
  Rect shrink2(Vec2 a) const { return expand2(-a); }
  Rect translate(Vec2 v) const { return {min + v, max + v}; }
  Pos2 clamp(Pos2 p) const { return {std::clamp(p.x, min.x, std::max(min.x, max.x)), std::clamp(p.y, min.y, std::max(min.y, max.y))}; }
  void extend_with(Pos2 p) { min = min.min(p); max = max.max(p); }
  float distance_sq_to_pos(Pos2 p) const {
    float dx = p.x < min.x ? min.x - p.x : (p.x > max.x ? p.x - max.x : 0);
    float dy = p.y < min.y ? min.y - p.y : (p.y > max.y ? p.y - max.y : 0);
    return dx * dx + dy * dy;
  }
};

// CornerRadius is one radius per corner, in whole points.
struct CornerRadius {
  std::uint8_t nw = 0, ne = 0, sw = 0, se = 0;
  constexpr CornerRadius() = default;
  constexpr CornerRadius(std::uint8_t nw_, std::uint8_t ne_, std::uint8_t sw_, std::uint8_t se_) : nw(nw_), ne(ne_), sw(sw_), se(se_) {}
  static constexpr CornerRadius same(std::uint8_t r) { return {r, r, r, r}; }
  constexpr bool operator==(const CornerRadius&) const = default;
  bool is_zero() const { return nw == 0 && ne == 0 && sw == 0 && se == 0; }
};

// Color32 is sRGB-encoded R, G, B, A with premultiplied alpha.
struct Color32 {
  std::uint8_t r = 0, g = 0, b = 0, a = 0;
  constexpr Color32() = default;
  constexpr Color32(std::uint8_t r_, std::uint8_t g_, std::uint8_t b_, std::uint8_t a_) : r(r_), g(g_), b(b_), a(a_) {}
  static constexpr Color32 from_rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) { return {r, g, b, 255}; }
  static constexpr Color32 from_rgba_premultiplied(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) { return {r, g, b, a}; }
  // from_rgba_unmultiplied premultiplies in the sRGB-encoded domain.
  static Color32 from_rgba_unmultiplied(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a);
  static constexpr Color32 from_gray(std::uint8_t l) { return {l, l, l, 255}; }
  static constexpr Color32 from_white_alpha(std::uint8_t a) { return {a, a, a, a}; }
  static constexpr Color32 from_black_alpha(std::uint8_t a) { return {0, 0, 0, a}; }
  constexpr bool operator==(const Color32&) const = default;
  bool is_transparent() const { return r == 0 && g == 0 && b == 0 && a == 0; }
  bool is_opaque() const { return a == 255; }
  // gamma_multiply scales all four channels (the colour fades, premultiplied).
  Color32 gamma_multiply(float f) const;
  // linear_multiply is gamma_multiply's name in older code; the same.
  Color32 multiply(float f) const { return gamma_multiply(f); }
  // lerp_to_gamma mixes two colours channel by channel.
  Color32 lerp_to_gamma(Color32 o, float t) const;
  // tint multiplies two colours channel by channel (texel × vertex colour).
  Color32 tint(Color32 o) const;
  std::uint32_t packed() const { return std::uint32_t(r) | std::uint32_t(g) << 8 | std::uint32_t(b) << 16 | std::uint32_t(a) << 24; }
};

namespace colors {
inline constexpr Color32 TRANSPARENT{0, 0, 0, 0};
inline constexpr Color32 BLACK{0, 0, 0, 255};
inline constexpr Color32 WHITE{255, 255, 255, 255};
inline constexpr Color32 GRAY{160, 160, 160, 255};
inline constexpr Color32 DARK_GRAY{96, 96, 96, 255};
inline constexpr Color32 LIGHT_GRAY{220, 220, 220, 255};
inline constexpr Color32 RED{255, 0, 0, 255};
inline constexpr Color32 GREEN{0, 255, 0, 255};
inline constexpr Color32 BLUE{0, 0, 255, 255};
inline constexpr Color32 YELLOW{255, 255, 0, 255};
}  // namespace colors

// Stroke is a line width in points and its colour.
struct Stroke {
  float width = 0;
  Color32 color;
  constexpr bool operator==(const Stroke&) const = default;
  bool is_empty() const { return width <= 0 || color.is_transparent(); }
};

// StrokeKind says where a closed shape's outline lies against its edge.
enum class StrokeKind : std::uint8_t { Inside, Middle, Outside };

// Shadow under a rectangle: offset, blur width, spread, colour.
struct Shadow {
  Vec2 offset;
  float blur = 0;
  float spread = 0;
  Color32 color;
  constexpr bool operator==(const Shadow&) const = default;
  bool is_none() const { return color.is_transparent(); }
  // margin is how far the shadow reaches past its rectangle on each side.
  float reach() const { return blur * 0.5f + spread; }
};

enum class Align : std::uint8_t { Min, Center, Max };
struct Align2 {
  Align x = Align::Min, y = Align::Min;
  constexpr bool operator==(const Align2&) const = default;
  static constexpr Align2 left_top() { return {Align::Min, Align::Min}; }
  static constexpr Align2 left_center() { return {Align::Min, Align::Center}; }
  static constexpr Align2 center_center() { return {Align::Center, Align::Center}; }
  static constexpr Align2 right_center() { return {Align::Max, Align::Center}; }
  static constexpr Align2 right_top() { return {Align::Max, Align::Min}; }
  static constexpr Align2 center_top() { return {Align::Center, Align::Min}; }
  // anchor_rect moves a rectangle of `size` so that this alignment of it
  // sits on `pos`.
  Rect anchor_size(Pos2 pos, Vec2 size) const;
  // align_size_within places `size` inside `frame` by this alignment.
  Rect align_size_within(Rect frame, Vec2 size) const;
};

// Margin: space on the four sides of a frame, in points.
struct Margin {
  float left = 0, right = 0, top = 0, bottom = 0;
  static constexpr Margin same(float v) { return {v, v, v, v}; }
  static constexpr Margin symmetric(float x, float y) { return {x, x, y, y}; }
  Vec2 sum() const { return {left + right, top + bottom}; }
  constexpr bool operator==(const Margin&) const = default;
};

inline float remap_clamp(float x, float a0, float a1, float b0, float b1) {
  if (a0 == a1) return b0;
  float t = std::clamp((x - a0) / (a1 - a0), 0.0f, 1.0f);
  return b0 + (b1 - b0) * t;
}

}  // namespace gui
