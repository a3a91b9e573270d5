/*
 * Does the rounding arithmetic for premultiplied byte colours, and places a box of a given size
 * against a point or inside a frame.
 */
#include "gui/types.hpp"

namespace gui {
namespace {

std::uint8_t to_byte(float v) {
  // Clamping comes before the cast, because converting an out-of-range float to a byte is
  // undefined.
  v = std::clamp(v, 0.0f, 255.0f);
  return static_cast<std::uint8_t>(v + 0.5f);
}

float align_offset(Align a, float space) {
  switch (a) {
    case Align::Min: return 0;
    case Align::Center: return space * 0.5f;
    case Align::Max: return space;
  }
  return 0;
}

}  // namespace

Color32 Color32::from_rgba_unmultiplied(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
  if (a == 255) return {r, g, b, 255};
  if (a == 0) return {};
  float f = a / 255.0f;
  return {to_byte(r * f), to_byte(g * f), to_byte(b * f), a};
}

Color32 Color32::gamma_multiply(float f) const {
  // The negated test sends NaN to 0 along with the negatives.
  if (!(f >= 0)) f = 0;
  if (f >= 1) return *this;
  return {to_byte(r * f), to_byte(g * f), to_byte(b * f), to_byte(a * f)};
}

Color32 Color32::lerp_to_gamma(Color32 o, float t) const {
  auto l = [t](std::uint8_t x, std::uint8_t y) { return to_byte(x + (float(y) - float(x)) * t); };
  return {l(r, o.r), l(g, o.g), l(b, o.b), l(a, o.a)};
}

Color32 Color32::tint(Color32 o) const {
  // Adding 127 rounds to nearest: 200 × 200 gives 40127 / 255 = 157, where plain division would
  // give 156.
  auto m = [](std::uint8_t x, std::uint8_t y) { return static_cast<std::uint8_t>((unsigned(x) * y + 127) / 255); };
  return {m(r, o.r), m(g, o.g), m(b, o.b), m(a, o.a)};
}

Rect Align2::anchor_size(Pos2 pos, Vec2 size) const {
  Pos2 min{pos.x - align_offset(x, size.x), pos.y - align_offset(y, size.y)};
  return Rect::from_min_size(min, size);
}

Rect Align2::align_size_within(Rect frame, Vec2 size) const {
  // A box larger than the frame makes the space negative: centring 140 in 100 gives an offset of
  // -20, so it overhangs both sides equally.
  Pos2 min{frame.min.x + align_offset(x, frame.width() - size.x), frame.min.y + align_offset(y, frame.height() - size.y)};
  return Rect::from_min_size(min, size);
}

}  // namespace gui
