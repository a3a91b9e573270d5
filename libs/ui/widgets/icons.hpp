// Vector icons: 78 icons drawn at run time from a few primitives on a
// 20 × 20 grid, scaled to the caller's square, in one colour.
//
//   ui::icons::paint_with(painter, rect, ui::icons::Icon::Gear, tokens.icon);
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "gui/context.hpp"

namespace ui::icons {

// Icon: the numbers are the contract between the painter and every caller.
enum class Icon : std::uint8_t {
  Sidebar, Back, Forward, Search, Filter, Bell, Share, Help, Cloud, Sliders, Crop, Eraser, Grain, Eye, EyeOff,
  Presets, Versions, Activity, More, Keywords, Info, TilesJustified, TilesGrid, TileSingle, TilesPair, SquaresGrid,
  Sort, Star, StarFilled, Ring, Flag, FlagReject, Gear, Filmstrip, BeforeAfter, ChevronDown, ChevronRight,
  ChevronLeft, TriangleLeft, Plus, Minus, Album, SmartAlbum, Stack, Folder, Pencil, Photo, Clock, Calendar, Trash,
  Curve, Browse, Close, Check, Brush, LinearGradient, RadialGradient, Sky, Subject, Eyedropper, Reset, Rotate, Flip,
  HalfDisc, Ellipsis, Video, Heart, Blocked, PointColor, Comment, FaceBoxes, Channels, Dot, HalfDiscSmall, Sun,
  Monitor, SunSmall, Moon,
};
inline constexpr std::size_t ICON_COUNT = 78;

// Pen: one paint_with call's drawing state; coordinates in grid units.
class Pen {
 public:
  Pen(const gui::Painter& painter, gui::Rect rect, gui::Color32 colour, std::optional<std::pair<float, float>> rotation);

  // to_screen: a grid point on the screen (rotated about (10, 10) first).
  gui::Pos2 to_screen(float x, float y) const;
  float scale() const { return scale_; }
  float stroke_width() const { return stroke_width_; }
  gui::Color32 colour() const { return colour_; }

  void line(std::initializer_list<gui::Pos2> points) const;
  void line(std::span<const gui::Pos2> points) const;
  void closed(std::initializer_list<gui::Pos2> points) const;
  void closed(std::span<const gui::Pos2> points) const;
  void fill(std::initializer_list<gui::Pos2> points, gui::Color32 colour) const;
  void fill(std::span<const gui::Pos2> points, gui::Color32 colour) const;
  void arc(float cx, float cy, float r, float start_deg, float end_deg) const;
  void circle(float cx, float cy, float r) const;
  void circle_with(float cx, float cy, float r, gui::Stroke stroke) const;
  void dot(float cx, float cy, float r) const;
  void rect(float x0, float y0, float x1, float y1, float radius) const;
  void rect_fill(float x0, float y0, float x1, float y1, float radius) const;

 private:
  bool outline_visible() const { return stroke_width_ > 0 && colour_.a != 0; }
  gui::Stroke stroke() const { return {stroke_width_, colour_}; }
  gui::CornerRadius radius_of(float r) const;
  const gui::Painter& painter_;
  gui::Rect square_;
  float scale_ = 1, stroke_width_ = 1;
  gui::Color32 colour_;
  std::optional<std::pair<float, float>> rotation_;
};

// paint_with: draws `icon` into the centred square of `rect`, optionally
// rotated by the angle whose cosine and sine are given.
void paint_with(const gui::Painter& painter, gui::Rect rect, Icon icon, gui::Color32 colour,
                std::optional<std::pair<float, float>> rotation = std::nullopt);

// star_pts: the ten points of the star of Star and StarFilled.
std::array<gui::Pos2, 10> star_pts();

}  // namespace ui::icons
