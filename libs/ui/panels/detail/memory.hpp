// What the loupe keeps between frames on the application object: the
// render plan it holds while the view moves, the region renders it asked
// for and shows, what it drew last, and the one on-image drag in progress.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "catalog/ids.hpp"
#include "develop/settings.hpp"
#include "geom/geom.hpp"
#include "gui/types.hpp"
#include "ui/app/brush_live.hpp"
#include "ui/app/region.hpp"

namespace ui::panels::detail {

using catalog::model::PhotoId;

// PlanHold: the plan kept for a photo until `until` (seconds of UI time).
struct PlanHold {
  PhotoId photo;
  std::optional<region::RenderPlan> plan;
  double until = -std::numeric_limits<double>::infinity();
};

// RegionRefused: the photo, settings and full size no region job could be
// built for; region plans of exactly that combination become whole plans.
struct RegionRefused {
  PhotoId photo;
  std::uint64_t settings = 0;
  std::uint64_t full = 0;
};

// RegionView: one region render: the window of the virtual full-size image
// it shows and what it must still match to be drawn.
struct RegionView {
  PhotoId photo;
  std::uint64_t key = 0;
  std::uint64_t full_w = 0, full_h = 0;
  std::uint64_t x = 0, y = 0, w = 0, h = 0;
  std::uint64_t settings_key = 0;
  bool before = false;
  bool operator==(const RegionView&) const = default;
};

// LoupeSource: the photo the loupe drew last and which picture it showed.
struct LoupeSource {
  PhotoId photo;
  std::string source;
};

// HoverPreview: settings a hovered entry of another panel previews on
// the loupe, with the label drawn over it.
struct HoverPreview {
  develop::settings::DevelopSettings settings;
  std::string label;
};

// The on-image drags of the tools.
// CropDrag: a crop handle (0 … 3 corners from the top-left, 4 … 7 edges
// from the top, 8 move) dragged from the crop and angle at its start.
struct CropDrag {
  geom::Rect rect;
  double angle = 0;
  std::uint8_t handle = 0;
};
// CropRotate: the angle at the start and the pointer's start direction.
struct CropRotate {
  double start_angle = 0;
  float theta0 = 0;
};
// StraightenLine: the line's start point on screen.
struct StraightenLine {
  gui::Pos2 start;
};
// UprightGuideLine: a new Upright guide's start, normalised in the
// transformed image.
struct UprightGuideLine {
  geom::Point start;
};
// TargetedAdjustment: the point it adjusts and the steps not yet sent.
struct TargetedAdjustment {
  geom::Point start;
  float acc = 0;
};
// SpotMove: a retouch spot's pin (the whole spot) or its source dragged.
struct SpotMove {
  std::uint32_t index = 0;
  bool source = false;
};
// SpotStroke: the normalised points of a remove-brush stroke.
struct SpotStroke {
  std::vector<geom::Point> points;
};
// RedEyeDrag: the normalised start corner of a red-eye ellipse.
struct RedEyeDrag {
  geom::Point start;
};
// MaskDrag: a mask handle dragged from the component's shape at the start.
struct MaskDrag {
  develop::settings::MaskShape shape;
  std::uint64_t component = 0;
  std::uint32_t mask = 0;
  std::uint8_t handle = 0;
};
// MaskStroke: the normalised points of a brush stroke so far.
struct MaskStroke {
  std::vector<geom::Point> points;
};
using Gesture = std::variant<std::monostate, CropDrag, CropRotate, StraightenLine, UprightGuideLine, TargetedAdjustment,
                             SpotMove, SpotStroke, RedEyeDrag, MaskDrag, MaskStroke>;

// TileRegion: the region window of one of the two compare tiles.
struct TileRegion {
  RegionView view;
  bool active = false;
};

struct LoupeMemory {
  std::optional<PlanHold> plan_hold;
  std::optional<RegionRefused> region_refused;
  std::map<std::pair<bool, std::uint64_t>, RegionView> region_views;
  std::optional<RegionView> after_region, before_region;
  std::optional<LoupeSource> loupe_source;
  Gesture gesture;
  // live_stroke: the brush stroke in progress as painted on screen.
  std::optional<brush_live::LiveStroke> live_stroke;
  // The culling tiles: their region windows, and the time until which a
  // zoom or pan on a tile holds new windows back.
  std::array<std::optional<TileRegion>, 2> tile_region;
  std::map<std::pair<std::uint8_t, std::uint64_t>, RegionView> compare_regions;
  double gesture_until = -std::numeric_limits<double>::infinity();
};

}  // namespace ui::panels::detail
