/*
 * Draws the crop tool over the photo and turns pointer drags into typed app commands. crop_overlay
 * runs once per frame: it hands over to the straighten line or the Upright guides when their tool
 * is active, and otherwise paints the frame, picks the cursor and advances the drag. What a drag
 * needs between frames is kept in app.loupe.gesture, a variant that is empty when nothing is in
 * progress. Crop drags and rotations run between develop.beginInteraction and
 * develop.endInteraction, and each step is computed from the values saved at the start of the
 * drag.
 */
#include "ui/panels/detail/crop_overlay/crop_overlay.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "develop/controls.hpp"
#include "ui/app/app.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/panels/detail/crop_overlay/guides.hpp"
#include "ui/widgets/icons.hpp"
#include "ui/widgets/widgets.hpp"

namespace ui::panels::detail {
namespace {

constexpr double kDegree = 0.017453292519943295;
const gui::Color32 kCropWhite = gui::Color32::from_rgb(255, 255, 255);

// The sign tells on which side of a the vector b lies, and zero means that they are parallel or
// that one has no length.
float cross(gui::Vec2 a, gui::Vec2 b) { return a.x * b.y - a.y * b.x; }

// clip: the polygon's part on the kept side of the line a→b (keep_c: the
// side of c, else the other), walking its vertices in order.
std::vector<gui::Pos2> clip(const std::vector<gui::Pos2>& poly, gui::Pos2 a, gui::Pos2 b, gui::Pos2 c, bool keep_c) {
  const gui::Vec2 dir = b - a;
  const float sc = cross(dir, c - a);
  // The sign is chosen so that side() is positive on the side to keep, whichever way round the
  // polygon or the line runs.
  const float sign = (sc > 0 ? 1.0f : -1.0f) * (keep_c ? 1.0f : -1.0f);
  const auto side = [&](gui::Pos2 v) { return cross(dir, v - a) * sign; };
  std::vector<gui::Pos2> out;
  for (std::size_t i = 0; i < poly.size(); ++i) {
    const gui::Pos2 p = poly[i], q = poly[(i + 1) % poly.size()];
    const float sp = side(p), sq = side(q);
    // A vertex exactly on the line counts as kept.
    if (sp >= 0) out.push_back(p);
    // An edge that changes sides adds the point where it meets the line. With sp = 30 and sq =
    // −10, t is 30 / 40 = 0.75 of the way from p to q. The small threshold keeps the division away
    // from a difference near zero.
    if ((sp < 0) != (sq < 0) && std::abs(sp - sq) > 1.0f / 8388608.0f) {
      const float t = sp / (sp - sq);
      out.push_back(p + (q - p) * t);
    }
  }
  return out;
}

// The numbers follow handles_of: 0 to 3 are corners, 4 to 7 edge midpoints, and 8, the value for
// moving the whole crop, falls to the default.
gui::CursorIcon handle_cursor(std::uint8_t h) {
  switch (h) {
    case 0: case 2: return gui::CursorIcon::ResizeNwSe;
    case 1: case 3: return gui::CursorIcon::ResizeNeSw;
    case 4: case 6: return gui::CursorIcon::ResizeVertical;
    case 5: case 7: return gui::CursorIcon::ResizeHorizontal;
    default: return gui::CursorIcon::Move;
  }
}

bool command_held(const gui::Modifiers& m) { return m.command || m.ctrl || m.mac_cmd; }

// straightened: a screen point in the crop's straightened frame.
geom::Point straightened(const CanvasMap& map, const pipeline::geometry::Frame& frame, gui::Pos2 p, double angle) {
  const geom::Point q = map.to_norm(p);
  // The turn is done in source pixels and then scaled back, because rotating normalised
  // coordinates of a photo that is not square would skew it. The minimum of 1 prevents a division
  // by zero for an empty frame.
  const double w = static_cast<double>(std::max<std::uint64_t>(frame.src_w, 1));
  const double h = static_cast<double>(std::max<std::uint64_t>(frame.src_h, 1));
  const geom::Point turned = geom::Affine::rotate_about(angle * kDegree, w / 2, h / 2).apply(q.x * w, q.y * h);
  return {turned.x / w, turned.y / h};
}

json::Value pair(double x, double y) {
  json::Value v = json::Value::array();
  v.push_back(json::Value(x));
  v.push_back(json::Value(y));
  return v;
}

// straighten_line: the line that levels the photo, drawn with the
// standalone straighten tool or with Ctrl held in the crop tool.
void straighten_line(OmbrevalisApp& app, gui::Ui& ui, const gui::Response& loupe, bool from_crop) {
  gui::Context& ctx = ui.ctx();
  ctx.set_cursor_icon(gui::CursorIcon::Crosshair);
  auto& gesture = app.loupe.gesture;
  // Only the standalone tool reacts to a double click. It returns before the drag code, so no line
  // is begun in the same frame.
  if (!from_crop && loupe.is_double_clicked()) {
    (void)app.run_typed("crop.autoStraighten", json::Value::object());
    app.state.tool.clear();
    gesture = std::monostate{};
    return;
  }
  if (loupe.drag_started) {
    // The press origin is preferred because the pointer may already have moved away from it when
    // the drag is reported.
    const auto origin = ctx.input().pointer.press_origin;
    if (origin || loupe.interact_pointer_pos) gesture = StraightenLine{origin ? *origin : *loupe.interact_pointer_pos};
  }
  const auto* line = std::get_if<StraightenLine>(&gesture);
  if (!line) return;
  const auto now = loupe.interact_pointer_pos ? loupe.interact_pointer_pos : ctx.input().pointer.hover_pos();
  if (!now) return;
  const gui::Painter p = ui.painter();
  p.line_segment(line->start, *now, gui::Stroke{3, gui::Color32::from_black_alpha(140)});
  p.line_segment(line->start, *now, gui::Stroke{1.5f, kCropWhite});
  if (loupe.drag_stopped) {
    // The vector has to be taken before the gesture is reset, since line points into that variant.
    const gui::Vec2 v = *now - line->start;
    gesture = std::monostate{};
    // A line too short to give an angle sends no command, but it still ends the gesture and,
    // below, closes the standalone tool.
    if (const auto angle = straighten_angle(v)) {
      json::Value args = json::Value::object();
      args["angle"] = json::Value(*angle);
      (void)app.run_typed("crop.straighten", std::move(args));
    }
    // Inside the crop tool the tool stays open, so further adjustments can follow.
    if (!from_crop) app.state.tool.clear();
  }
}

const gui::Color32 kGuideAmber = gui::Color32::from_rgb(255, 196, 40);

// guide_segment: one Upright guide as it is drawn, shadow first.
void guide_segment(const gui::Painter& p, gui::Pos2 a, gui::Pos2 b) {
  p.line_segment(a, b, gui::Stroke{3, gui::Color32::from_black_alpha(120)});
  p.line_segment(a, b, gui::Stroke{1.5f, kGuideAmber});
  for (const gui::Pos2 end : {a, b}) {
    p.circle_filled(end, 4, kGuideAmber);
    p.circle_stroke(end, 4, gui::Stroke{1, gui::Color32::from_black_alpha(255)});
  }
}

// upright_guides: the guides of the Guided Upright mode over the photo,
// and a new one drawn by dragging across it.
void upright_guides(OmbrevalisApp& app, gui::Ui& ui, const gui::Response& loupe, const CanvasMap& map,
                    const pipeline::geometry::Frame& frame) {
  gui::Context& ctx = ui.ctx();
  // The clip reaches 8 points past the photo so that the end circles of guides touching its edge
  // are not cut off.
  const gui::Painter p = ui.painter().with_clip_rect(map.rect.expand(8));
  if (const auto active = app.session.active()) {
    if (const auto settings = app.session.develop_of(*active)) {
      const auto& guides = settings->geometry.guides;
      for (std::size_t i = 0; i < guides.size(); ++i) {
        // Stored guides are in corrected coordinates, so they pass through the frame's transform
        // before they are mapped to the screen. A newly drawn guide takes the opposite way below.
        const gui::Pos2 a = map.to_screen(frame.corrected_to_transformed(guides[i][0]));
        const gui::Pos2 b = map.to_screen(frame.corrected_to_transformed(guides[i][1]));
        widgets::register_widget(ctx, "uprightGuide:" + std::to_string(i), gui::Rect::from_two_pos(a, b));
        guide_segment(p, a, b);
      }
    }
  }
  ctx.set_cursor_icon(gui::CursorIcon::Crosshair);
  auto& gesture = app.loupe.gesture;
  const auto at = loupe.interact_pointer_pos;
  // The start is kept in normalised photo coordinates, unlike the straighten line's screen point,
  // so it stays on the same photo detail if the photo's rectangle changes during the drag.
  if (loupe.drag_started && at) gesture = UprightGuideLine{map.to_norm(*at)};
  const auto* line = std::get_if<UprightGuideLine>(&gesture);
  if (!line || !at) return;
  guide_segment(p, map.to_screen(line->start), *at);
  if (!loupe.drag_stopped) return;
  // The start is copied out because resetting the gesture destroys the object that line points to.
  const geom::Point start = line->start, end = map.to_norm(*at);
  gesture = std::monostate{};
  // The minimum length is in normalised units, so on a photo shown 1000 × 600 points it means 20
  // points across or 12 down. The negated comparison also rejects NaN.
  if (!(std::hypot(end.x - start.x, end.y - start.y) > 0.02)) return;
  const geom::Point a = frame.transformed_to_corrected(start), b = frame.transformed_to_corrected(end);
  json::Value guide = json::Value::array();
  for (const double v : {a.x, a.y, b.x, b.y}) guide.push_back(json::Value(v));
  json::Value guides = json::Value::array();
  // The list holds just the new guide as four numbers, x and y of each end, and the add flag goes
  // with it.
  guides.push_back(std::move(guide));
  json::Value args = json::Value::object();
  args["guides"] = std::move(guides);
  args["add"] = json::Value(true);
  (void)app.run_typed("geometry.guides", std::move(args));
}

}  // namespace

double round2(double v) { return std::round(v * 100.0) / 100.0; }

std::string crop_angle_label(double degrees) {
  std::string text;
  if (const auto* spec = develop::controls::find("crop.angle")) {
    text = widgets::shown_value(*spec, degrees);
  } else {
    text = i18n::local_number(std::to_string(degrees));
  }
  // A plain zero is given two decimals, in the language's notation, so that the readout keeps its
  // form at zero.
  if (text == "0") text = i18n::local_number("0.00");
  return text + "\u00B0";
}

std::array<gui::Pos2, 8> handles_of(const std::array<gui::Pos2, 4>& c) {
  const auto mid = [](gui::Pos2 a, gui::Pos2 b) { return gui::pos2((a.x + b.x) / 2, (a.y + b.y) / 2); };
  // Each midpoint follows its edge in corner order, so handles 4 and 6 are opposite each other, as
  // are 5 and 7. The corners come first, which lets handle_at prefer them where ranges overlap.
  return {c[0], c[1], c[2], c[3], mid(c[0], c[1]), mid(c[1], c[2]), mid(c[2], c[3]), mid(c[3], c[0])};
}

std::optional<std::uint8_t> handle_at(const std::array<gui::Pos2, 8>& handles, gui::Pos2 p) {
  for (std::uint8_t i = 0; i < 8; ++i)
    if (handles[i].distance(p) <= 12) return i;
  return std::nullopt;
}

double rotate_angle(double start, float theta0, float theta) {
  double d = static_cast<double>(theta) - static_cast<double>(theta0);
  while (d > std::numbers::pi) d -= 2 * std::numbers::pi;
  while (d <= -std::numbers::pi) d += 2 * std::numbers::pi;
  // The turn is converted to degrees and added to the starting angle; the sum is limited to ±45
  // before it is rounded.
  return round2(std::clamp(start + d * 57.29578, -45.0, 45.0));
}

std::optional<double> straighten_angle(gui::Vec2 v) {
  // Written as a negation so that a NaN length is refused as well.
  if (!(v.length() > 8)) return std::nullopt;
  // The direction is reduced to its offset from the nearest horizontal or vertical, so the way the
  // line was drawn does not matter. A line at 10° and the same line reversed at −170° both reduce
  // to 10 and return −10.
  double w = std::atan2(static_cast<double>(v.y), static_cast<double>(v.x)) / kDegree;
  while (w > 45) w -= 90;
  while (w < -45) w += 90;
  return round2(-w);
}

std::vector<std::vector<gui::Pos2>> outside_crop_pieces(gui::Rect image, const std::array<gui::Pos2, 4>& q) {
  std::vector<std::vector<gui::Pos2>> out;
  for (const auto& p : q)
    if (!p.is_finite()) return out;
  if (!image.is_finite()) return out;
  // The mean of the corners serves as the inner reference point that tells clip which side of each
  // edge is the crop's.
  const gui::Pos2 c((q[0].x + q[1].x + q[2].x + q[3].x) / 4, (q[0].y + q[1].y + q[2].y + q[3].y) / 4);
  for (std::size_t i = 0; i < 4; ++i) {
    const gui::Vec2 e = q[(i + 1) % 4] - q[i];
    // The cross product divided by the edge length is the distance of the centre from that edge. A
    // value near zero means a collapsed quad or coinciding corners, where no inner side can be
    // told.
    if (!(std::abs(cross(e, c - q[i])) > 1e-6f * std::max(e.length(), 1.0f))) return {};
  }
  for (std::size_t i = 0; i < 4; ++i) {
    std::vector<gui::Pos2> poly{image.min, gui::pos2(image.max.x, image.min.y), image.max,
                                gui::pos2(image.min.x, image.max.y)};
    // Piece i lies outside edge i but on the inner side of the next edge, so the pieces turn
    // around the crop like a pinwheel. For a crop from (20, 10) to (80, 60) in a 100 × 80 image
    // they cover 800, 1200, 1600 and 1400, which with the crop's 3000 makes 8000. Overlapping
    // pieces would darken their shared area twice, because the fill is translucent.
    poly = clip(poly, q[i], q[(i + 1) % 4], c, false);
    poly = clip(poly, q[(i + 1) % 4], q[(i + 2) % 4], c, true);
    // A crop edge that lies beyond the image leaves no vertices here, and fewer than three cannot
    // form a polygon.
    if (poly.size() >= 3) out.push_back(std::move(poly));
  }
  return out;
}

void crop_overlay(OmbrevalisApp& app, gui::Ui& ui, const gui::Response& loupe, const CanvasMap& map,
                  const pipeline::geometry::Frame& base, gui::Rect area) {
  gui::Context& ctx = ui.ctx();
  state::UiState& st = app.state;
  if (st.tool == "straighten") {
    straighten_line(app, ui, loupe, false);
    return;
  }
  if (st.tool == "guidedUpright") {
    upright_guides(app, ui, loupe, map, base);
    return;
  }
  auto& gesture = app.loupe.gesture;
  const gui::Modifiers mods = ctx.input().modifiers;
  // Ctrl matters only when the drag starts. Afterwards the stored line keeps this branch active,
  // so releasing the key does not turn the drag into a crop change.
  if ((loupe.drag_started && command_held(mods)) || std::holds_alternative<StraightenLine>(gesture)) {
    straighten_line(app, ui, loupe, true);
    return;
  }
  if (loupe.hovered && command_held(mods)) ctx.set_cursor_icon(gui::CursorIcon::Crosshair);

  const auto active = app.session.active();
  if (!active) return;
  const auto settings = app.session.develop_of(*active);
  const develop::settings::DevelopSettings current = settings ? *settings : develop::settings::DevelopSettings{};
  pipeline::geometry::Frame frame = base;
  // The quad is taken from the active photo's current settings rather than from the crop carried
  // by the base frame.
  frame.crop = current.crop.geometry;
  const auto norm = frame.crop_quad_norm();
  std::array<gui::Pos2, 4> corners;
  for (std::size_t i = 0; i < 4; ++i) corners[i] = map.to_screen(norm[i]);
  // Flips change where the crop's corners appear, so the row is picked by flip_v plus twice
  // flip_h; a vertical flip alone gives 3, 2, 1, 0. Only the darkening uses this order. Outline
  // and handles keep the crop order, so a handle number stays tied to its own corner.
  static constexpr std::array<std::array<std::size_t, 4>, 4> kScreenOrder = {
      {{0, 1, 2, 3}, {3, 2, 1, 0}, {1, 0, 3, 2}, {2, 3, 0, 1}}};
  const auto& order = kScreenOrder[(frame.flip_v ? 1 : 0) + (frame.flip_h ? 2 : 0)];
  const std::array<gui::Pos2, 4> screen{corners[order[0]], corners[order[1]], corners[order[2]], corners[order[3]]};

  const gui::Painter p = ui.painter().with_clip_rect(area);
  for (auto& piece : outside_crop_pieces(map.rect, screen))
    p.add(gui::Shape::convex_polygon(std::move(piece), gui::Color32::from_black_alpha(150), gui::Stroke{}));
  std::vector<gui::Pos2> outline(corners.begin(), corners.end());
  outline.push_back(corners[0]);
  p.add(gui::Shape::line(outline, gui::Stroke{1, kCropWhite}));
  // The two edge vectors from corner 0 span the crop, so guide coordinates u and v follow its
  // rotation and flips. For example, 0.5 and 0.5 land in its middle.
  const gui::Vec2 ux = corners[1] - corners[0], uy = corners[3] - corners[0];
  for (const auto& line : crop_overlay::paths(st.cropOverlay, st.cropOverlayOrient, ux.length(), uy.length())) {
    std::vector<gui::Pos2> pts;
    for (const auto& [u, v] : line) pts.push_back(corners[0] + ux * u + uy * v);
    p.add(gui::Shape::line(std::move(pts), gui::Stroke{0.8f, gui::Color32::from_white_alpha(150)}));
  }
  const auto handles = handles_of(corners);
  for (std::uint8_t i = 0; i < 8; ++i) {
    const gui::Pos2 h = handles[i];
    widgets::register_widget(ctx, "cropHandle:" + std::to_string(i), gui::Rect::from_center_size(h, gui::vec2(14, 14)));
    const float arm = i < 4 ? 6.0f : 4.5f;
    p.rect_filled(gui::Rect::from_center_size(h, gui::vec2(2 * arm, 3)), gui::CornerRadius{}, kCropWhite);
    p.rect_filled(gui::Rect::from_center_size(h, gui::vec2(3, 2 * arm)), gui::CornerRadius{}, kCropWhite);
  }

  const auto& pointer = ctx.input().pointer;
  // Drops a drag whose end was not reported, recognised by no button being down. The frame with
  // drag_stopped is left out because the code below still has to end the interaction.
  if (!loupe.drag_stopped && !pointer.any_down() &&
      (std::holds_alternative<CropDrag>(gesture) || std::holds_alternative<CropRotate>(gesture)))
    gesture = std::monostate{};
  const bool rotating = std::holds_alternative<CropRotate>(gesture);
  // A rotation follows the pointer even outside the loupe, while otherwise the pointer counts only
  // when hovering over it.
  std::optional<gui::Pos2> at = rotating ? pointer.hover_pos() : loupe.hovered ? pointer.hover_pos() : std::nullopt;
  const auto inside = [&](gui::Pos2 q) {
    // In the straightened frame the crop is an upright rectangle, so a plain range test works for
    // a rotated crop too.
    const geom::Point s = straightened(map, frame, q, current.crop.geometry.angle);
    const auto& r = current.crop.geometry.rect;
    return r.x0 <= s.x && s.x < r.x1 && r.y0 <= s.y && s.y < r.y1;
  };
  bool rotate_cursor = false;
  // The cursor follows the order used when a drag starts: a handle first, then the inside, then
  // rotation for everything else. A running drag keeps the cursor of its handle wherever the
  // pointer goes.
  if (at && !command_held(mods)) {
    if (const auto* d = std::get_if<CropDrag>(&gesture))
      ctx.set_cursor_icon(handle_cursor(d->handle));
    else if (auto h = rotating ? std::nullopt : handle_at(handles, *at))
      ctx.set_cursor_icon(handle_cursor(*h));
    else if (!rotating && inside(*at))
      ctx.set_cursor_icon(gui::CursorIcon::Move);
    else
      rotate_cursor = true;
  }

  const gui::Pos2 centre = map.to_screen({0.5, 0.5});
  std::optional<double> shown_angle;
  const auto pos = loupe.interact_pointer_pos;
  if (pos) {
    if (loupe.is_double_clicked() && inside(*pos) && !handle_at(handles, *pos)) {
      (void)app.run_typed("tool.done", json::Value::object());
      return;
    }
    if (loupe.drag_started) {
      json::Value args = json::Value::object();
      args["label"] = json::Value("Crop");
      // If the interaction cannot begin, it is cancelled and no gesture is stored, so the branches
      // below have no new drag to apply.
      if (!app.run_typed("develop.beginInteraction", std::move(args))) {
        (void)app.session.cancel_interaction();
      } else {
        app.begin_crop();
        // The settings are read again after begin_crop, so the drag starts from the geometry as it
        // stands then and not from the copy made earlier in the frame.
        const auto now = app.session.develop_of(*active);
        const auto geometry = now ? now->crop.geometry : geom::crop::CropGeometry{};
        // The hit test uses the point where the button went down, so a quick movement off a handle
        // still grabs it.
        const gui::Pos2 start = pointer.press_origin.value_or(*pos);
        if (auto h = handle_at(handles, start))
          gesture = CropDrag{geometry.rect, geometry.angle, *h};
        else if (inside(start))
          gesture = CropDrag{geometry.rect, geometry.angle, 8};
        else
          gesture = CropRotate{geometry.angle, std::atan2(start.y - centre.y, start.x - centre.x)};
      }
    }
    if (loupe.dragged) {
      if (const auto* d = std::get_if<CropDrag>(&gesture)) {
        const gui::Pos2 from_p = pointer.press_origin.value_or(*pos);
        // Every frame sends the press point, the present point and the starting rectangle, so
        // errors do not add up from frame to frame. Both points use the angle saved at the start.
        const geom::Point from = straightened(map, frame, from_p, d->angle);
        const geom::Point to = straightened(map, frame, *pos, d->angle);
        json::Value args = json::Value::object();
        args["handle"] = json::Value(static_cast<std::uint64_t>(d->handle));
        args["from"] = pair(from.x, from.y);
        args["to"] = pair(to.x, to.y);
        json::Value start = json::Value::array();
        for (const double v : {d->rect.x0, d->rect.y0, d->rect.x1, d->rect.y1}) start.push_back(json::Value(v));
        args["start"] = std::move(start);
        args["keepRatio"] = json::Value(mods.shift);
        (void)app.run_typed("crop.drag", std::move(args));
      } else if (const auto* r = std::get_if<CropRotate>(&gesture)) {
        const float theta = std::atan2(pos->y - centre.y, pos->x - centre.x);
        const double angle = rotate_angle(r->start_angle, r->theta0, theta);
        // Kept for the readout, because current was read before this command and still holds the
        // previous angle.
        shown_angle = angle;
        json::Value args = json::Value::object();
        args["angle"] = json::Value(angle);
        (void)app.run_typed("crop.straighten", std::move(args));
      }
    }
  }
  // A drag that never stored a gesture sends no end command. The gesture is cleared first, which
  // also hides the angle readout in this frame.
  if (loupe.drag_stopped && !std::holds_alternative<std::monostate>(gesture)) {
    gesture = std::monostate{};
    (void)app.run_typed("develop.endInteraction", json::Value::object());
  }

  if (rotate_cursor && at) {
    ctx.set_cursor_icon(gui::CursorIcon::None);
    const gui::Painter top = ctx.layer_painter(gui::LayerId{gui::Order::Foreground, gui::Id("crop-rotate-cursor")});
    top.circle_filled(*at, 12, gui::Color32::from_black_alpha(150));
    icons::paint_with(top, gui::Rect::from_center_size(*at, gui::vec2(18, 18)), icons::Icon::Rotate, kCropWhite);
    widgets::register_widget(ctx, "cropRotateCursor", gui::Rect::from_center_size(*at, gui::vec2(22, 22)));
  }
  if (std::holds_alternative<CropRotate>(app.loupe.gesture) && at) {
    const std::string text = crop_angle_label(shown_angle.value_or(current.crop.geometry.angle));
    const gui::FontId font = gui::FontId::proportional(12.5f);
    const gui::Vec2 size = ctx.layout(text, font, {}, 1e9f)->size() + gui::vec2(12, 6);
    const gui::Rect bounds = loupe.rect;
    gui::Pos2 m = *at + gui::vec2(18, 14);
    // A box that would cross the right or bottom edge moves to the other side of the pointer. With
    // the pointer at 780, an edge at 800 and a width of 60, 798 + 60 is too far, so it starts at
    // 702.
    if (m.x + size.x > bounds.max.x) m.x = at->x - 18 - size.x;
    if (m.y + size.y > bounds.max.y) m.y = at->y - 14 - size.y;
    // The inner maximum keeps the upper limit from falling below the lower one when the box is
    // larger than the loupe, which std::clamp does not allow.
    m.x = std::clamp(m.x, bounds.min.x, std::max(bounds.min.x, bounds.max.x - size.x));
    m.y = std::clamp(m.y, bounds.min.y, std::max(bounds.min.y, bounds.max.y - size.y));
    const gui::Rect box = gui::Rect::from_min_size(m, size);
    const gui::Painter top = ctx.layer_painter(gui::LayerId{gui::Order::Foreground, gui::Id("crop-angle-readout")});
    top.rect_filled(box, gui::CornerRadius::same(4), gui::Color32::from_black_alpha(170));
    top.text(box.min + gui::vec2(6, 3), gui::Align2::left_top(), text, font, kCropWhite);
    widgets::register_widget(ctx, "cropAngleReadout", box);
  }
}

}  // namespace ui::panels::detail
