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

// paint_with: draws `icon` into the centred square of `rect`, optionally
// rotated by the angle whose cosine and sine are given. The shapes of an
// icon at one size in one colour are worked out once (per thread) and
// placed again on later calls.
void paint_with(const gui::Painter& painter, gui::Rect rect, Icon icon, gui::Color32 colour,
                std::optional<std::pair<float, float>> rotation = std::nullopt);

// star_pts: the ten points of the star of Star and StarFilled.
std::array<gui::Pos2, 10> star_pts();

}  // namespace ui::icons
