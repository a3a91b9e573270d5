/*
 * Runs the pointer tools on top of the loupe image. On each call tools() looks up the active
 * photo, its settings and the pointer, draws the face boxes if they are on, and then hands over to
 * one tool chosen by the right panel. A drag lasts over many calls, so its state is kept in
 * app.loupe.gesture, or in the context's data for a face box. Edits go out as commands through
 * run_typed, and the targeted and spot drags put theirs between develop.beginInteraction and
 * develop.endInteraction. Handles and strokes are drawn in screen points, while commands carry
 * normalised image coordinates, with CanvasMap converting between the two.
 */
#include "ui/panels/detail/tools.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "ui/app/app.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/panels/faces/faces.hpp"
#include "ui/panels/detail/mask_overlay.hpp"
#include "ui/widgets/widgets.hpp"

namespace ui::panels::detail {
namespace {

const gui::Color32 kToolWhite = gui::Color32::from_rgb(255, 255, 255);

// The array form [x, y], which the spot and red-eye commands take; the two picker commands take
// the object form made by xy().
json::Value point_json(geom::Point p) {
  json::Value v = json::Value::array();
  v.push_back(json::Value(p.x));
  v.push_back(json::Value(p.y));
  return v;
}

json::Value xy(geom::Point p) {
  json::Value v = json::Value::object();
  v["x"] = json::Value(p.x);
  v["y"] = json::Value(p.y);
  return v;
}

// Prefers the hover position and falls back on the one the loupe's own interaction recorded. Both
// can be absent, so the tools test the result before using it.
std::optional<gui::Pos2> pointer_of(gui::Context& ctx, const gui::Response& loupe) {
  if (auto p = ctx.input().pointer.hover_pos()) return p;
  return loupe.interact_pointer_pos;
}

// The two pickers act on a click and then switch themselves off. A targeted adjustment turns
// vertical dragging into whole steps, applied at the point where the drag began.
void develop_tools(OmbrevalisApp& app, gui::Context& ctx, const gui::Response& loupe, const CanvasMap& map,
                   std::optional<gui::Pos2> at) {
  state::UiState& st = app.state;
  // A copy, so that the tests and the target below keep the name this call started with, whatever
  // the commands do to app.state.
  const std::string tool = st.tool;
  if (loupe.hovered || loupe.dragged) {
    if (auto c = tool_cursor(tool)) ctx.set_cursor_icon(*c);
  }
  if (tool == "wbPicker") {
    if (loupe.is_clicked() && at) {
      (void)app.run_typed("develop.wbPick", xy(map.to_norm(*at)));
      // Cleared whether or not the command succeeded: a click ends the picker either way.
      st.tool.clear();
    }
    return;
  }
  if (tool == "pointColor") {
    if (loupe.is_clicked() && at) {
      if (auto r = app.run_typed("pointColor.pick", xy(map.to_norm(*at)))) {
        const json::Value* index = r->find("index");
        const auto* u = index ? index->if_u64() : nullptr;
        // The answer's index becomes the selected point colour, or 0 if it is missing or no
        // unsigned number. A failed command leaves the selection as it was.
        st.pointColor = u ? *u : 0;
      }
      st.tool.clear();
    }
    return;
  }
  if (tool == "colorRange") return;  // sampled by the caller
  if (!tool.starts_with("tat:")) return;
  auto& gesture = app.loupe.gesture;
  if (loupe.drag_started && at) {
    json::Value args = json::Value::object();
    args["label"] = json::Value("Targeted Adjustment");
    (void)app.run_typed("develop.beginInteraction", std::move(args));
    // The start is stored in image coordinates and sent with each step, so the adjustment stays
    // tied to that place while the pointer moves away from it.
    gesture = TargetedAdjustment{map.to_norm(*at), 0};
  }
  if (auto* t = std::get_if<TargetedAdjustment>(&gesture); t && loupe.dragged) {
    // The fraction that makes no whole step yet is kept for the next frame; dropping it would make
    // a slow drag do nothing.
    const auto [n, rest] = tat_steps(t->acc, loupe.drag_delta().y);
    t->acc = rest;
    if (n != 0) {
      // Takes off the four characters of "tat:", so "tat:curve" gives "curve".
      const std::string target = tool.substr(4);
      json::Value args = json::Value::object();
      args["target"] = json::Value(target);
      args["x"] = json::Value(t->start.x);
      args["y"] = json::Value(t->start.y);
      args["delta"] = json::Value(static_cast<double>(n));
      // The channel goes along just for a curve other than the parametric one.
      if (target == "curve" && st.curveChannel != "parametric") args["channel"] = json::Value(st.curveChannel);
      (void)app.run_typed("develop.targeted", std::move(args));
    }
  }
  // The end goes out only if a targeted drag was held, to match the begin sent at its start.
  if (loupe.drag_stopped && std::holds_alternative<TargetedAdjustment>(gesture)) {
    gesture = std::monostate{};
    (void)app.run_typed("develop.endInteraction", json::Value::object());
  }
}

// Draws the spots and collects their handles first, then reads the pointer against those handles.
// The order of the branches sets the precedence: dragging a handle moves a spot or its source,
// clicking one selects it, and anything else paints a new stroke.
void spots(OmbrevalisApp& app, gui::Ui& ui, const gui::Response& loupe, const CanvasMap& map, gui::Rect area,
           std::optional<gui::Pos2> at, const develop::settings::DevelopSettings& s) {
  gui::Context& ctx = ui.ctx();
  const gui::Painter p = ui.painter().with_clip_rect(area);
  // Spot sizes are fractions of the image's longer side on screen: 0.05 on an image of 1200 × 800
  // points is a radius of 60.
  const float side = std::max(map.rect.width(), map.rect.height());
  const auto selected = app.session.selected_spot;
  std::vector<SpotHandle> handles;
  for (std::uint32_t i = 0; i < s.spots.size(); ++i) {
    const auto& spot = s.spots[i];
    // The pin sits on the first point, so a spot without points has nothing to draw or grab.
    // Handles carry the spot's own index, which stays right when a spot is skipped.
    if (spot.points.empty()) continue;
    const bool sel = selected == i;
    const float r = static_cast<float>(spot.size) * side;
    const gui::Stroke ring = sel ? gui::Stroke{1.5f, gui::Color32::from_white_alpha(230)}
                                 : gui::Stroke{1, gui::Color32::from_white_alpha(150)};
    for (const auto& q : spot.points) p.circle_stroke(map.to_screen(q), r, ring);
    const gui::Pos2 pin = map.to_screen(spot.points.front());
    // The source is shown, and can be grabbed, for the selected spot alone.
    if (spot.source_offset && sel) {
      const auto& o = *spot.source_offset;
      for (const auto& q : spot.points)
        p.circle_stroke(map.to_screen({q.x + o.x, q.y + o.y}), r, gui::Stroke{1, gui::Color32::from_white_alpha(170)});
      const gui::Pos2 src = map.to_screen({spot.points.front().x + o.x, spot.points.front().y + o.y});
      const gui::Vec2 d = pin - src;
      const float len = d.length();
      // With the source exactly on the pin the length is 0; the zero vector is then kept instead
      // of dividing by zero.
      const gui::Vec2 u = len > 0 ? d / len : d;
      const gui::Pos2 a = src + u * r;
      // The arrow runs from the edge of the source circle to the edge of the spot's circle. With r
      // = 10 and the centres 50 apart, a is 10 and b 40 from the source. At 15 apart the circles
      // overlap, b comes out 10 from the source as well, and the arrow shrinks to a point.
      const gui::Pos2 b = pin - u * (std::min(len, 2 * r) - r);
      const gui::Stroke arrow{1, gui::Color32::from_white_alpha(200)};
      p.line_segment(a, b, arrow);
      // The arrow head: a quarter of the shaft, laid back from the tip and turned 36 degrees to
      // either side, c and sn being that angle's cosine and sine.
      const gui::Vec2 back = (a - b) * 0.25f;
      const float c = 0.809017f, sn = 0.58778524f;
      p.line_segment(b, b + gui::vec2(back.x * c - back.y * sn, back.x * sn + back.y * c), arrow);
      p.line_segment(b, b + gui::vec2(back.x * c + back.y * sn, -back.x * sn + back.y * c), arrow);
      widgets::register_widget(ctx, "spotSource:" + std::to_string(i), gui::Rect::from_center_size(src, gui::vec2(14, 14)));
      handles.push_back({i, src, true, r});
    }
    p.circle_filled(pin, 6, sel ? gui::Color32::from_rgb(1, 101, 221) : gui::Color32::from_rgb(200, 200, 200));
    p.circle_stroke(pin, 6, gui::Stroke{1.5f, kToolWhite});
    widgets::register_widget(ctx, "spotPin:" + std::to_string(i), gui::Rect::from_center_size(pin, gui::vec2(14, 14)));
    handles.push_back({i, pin, false, r});
  }
  // The brush radius uses the same scale as the stored spots, so the ring shows the size the new
  // spot will have.
  const float R = app.state.removeSize * side;
  const auto hover_handle = at ? spot_hit(handles, *at, selected) : std::nullopt;
  if (loupe.hovered && at) {
    if (hover_handle) {
      ctx.set_cursor_icon(gui::CursorIcon::Grab);
    } else {
      // The brush ring takes the place of the system cursor.
      ctx.set_cursor_icon(gui::CursorIcon::None);
      p.circle_stroke(*at, R, gui::Stroke{1, kToolWhite});
      // The inner ring shows the feather: 40 puts it at 0.6 of the radius, and 100 is held at 0.05
      // so that the ring does not vanish.
      p.circle_stroke(*at, std::max(0.05f, 1 - app.state.removeFeather / 100) * R,
                      gui::Stroke{1, gui::Color32::from_white_alpha(110)});
    }
  }
  auto& gesture = app.loupe.gesture;
  if (loupe.drag_started && at) {
    // The pointer may have moved by the time the drag is reported, so the handle is looked up
    // where the button went down.
    const gui::Pos2 start = ctx.input().pointer.press_origin.value_or(*at);
    if (auto h = spot_hit(handles, start, selected)) {
      // Selecting comes before the interaction begins, which keeps it out of the "Edit Spot" step.
      if (selected != h->index) {
        json::Value args = json::Value::object();
        args["index"] = json::Value(static_cast<std::uint64_t>(h->index));
        (void)app.run_typed("spot.select", std::move(args));
      }
      json::Value args = json::Value::object();
      args["label"] = json::Value("Edit Spot");
      (void)app.run_typed("develop.beginInteraction", std::move(args));
      gesture = SpotMove{h->index, h->source};
    }
  }
  // A held handle takes the whole call: the return below keeps the drag from also selecting or
  // painting.
  if (const auto* m = std::get_if<SpotMove>(&gesture)) {
    if (loupe.dragged && at) {
      // The movement is the difference of two mapped points, so it comes out in image units
      // whatever the zoom. The command gets this frame's movement, not the total since the start.
      const geom::Point now = map.to_norm(*at), before = map.to_norm(*at - loupe.drag_delta());
      const double dx = now.x - before.x, dy = now.y - before.y;
      // A pointer held still sends no command.
      if (dx != 0 || dy != 0) {
        json::Value args = json::Value::object();
        args["index"] = json::Value(static_cast<std::uint64_t>(m->index));
        args[m->source ? "moveSource" : "move"] = point_json({dx, dy});
        (void)app.run_typed("spot.update", std::move(args));
      }
    }
    if (loupe.drag_stopped) {
      gesture = std::monostate{};
      (void)app.run_typed("develop.endInteraction", json::Value::object());
    }
    return;
  }
  if (loupe.is_clicked() && hover_handle) {
    json::Value args = json::Value::object();
    args["index"] = json::Value(static_cast<std::uint64_t>(hover_handle->index));
    (void)app.run_typed("spot.select", std::move(args));
    return;
  }
  // A click adds one point and a drag adds one per frame, so a single spot and a brushed stroke
  // take the same path.
  if (at && (loupe.drag_started || loupe.dragged || loupe.is_clicked())) {
    if (!std::holds_alternative<SpotStroke>(gesture)) gesture = SpotStroke{};
    std::get<SpotStroke>(gesture).points.push_back(map.to_norm(*at));
  }
  if (const auto* stroke = std::get_if<SpotStroke>(&gesture))
    for (const auto& q : stroke->points) p.circle_filled(map.to_screen(q), R, gui::Color32::from_white_alpha(60));
  if ((loupe.drag_stopped || loupe.is_clicked()) && std::holds_alternative<SpotStroke>(gesture)) {
    // Copied out before the gesture is reset, since the reset destroys the stroke held in it.
    const SpotStroke stroke = std::get<SpotStroke>(gesture);
    gesture = std::monostate{};
    const std::string& tool = app.state.tool;
    json::Value points = json::Value::array();
    for (const auto& q : stroke.points) points.push_back(point_json(q));
    json::Value args = json::Value::object();
    // Clone, heal and fill pass on as they are; with another tool name, or none, the mode is
    // "remove".
    args["mode"] = json::Value(tool == "clone" || tool == "heal" || tool == "fill" ? tool : std::string("remove"));
    args["points"] = std::move(points);
    args["size"] = json::Value(static_cast<double>(app.state.removeSize));
    args["feather"] = json::Value(static_cast<double>(app.state.removeFeather));
    args["opacity"] = json::Value(static_cast<double>(app.state.removeOpacity));
    (void)app.run_typed("spot.add", std::move(args));
  }
}

// Draws the corrected eyes, lets a drag span the ellipse of a new one and lets a click select an
// existing one.
void red_eye(OmbrevalisApp& app, gui::Ui& ui, const gui::Response& loupe, const CanvasMap& map, gui::Rect area,
             std::optional<gui::Pos2> at, const develop::settings::DevelopSettings& s) {
  gui::Context& ctx = ui.ctx();
  const gui::Painter p = ui.painter().with_clip_rect(area);
  const gui::Pos2 o = map.to_screen({0, 0});
  // The screen length of one normalised unit along the longer image side. Both radii are scaled by
  // it, so equal radii give a circle on screen even if the image is not square: with k = 1200, a
  // radius of 0.01 is 12 points.
  const float k = std::max((map.to_screen({1, 0}) - o).length(), (map.to_screen({0, 1}) - o).length());
  const auto ellipse = [&](gui::Pos2 c, float rx, float ry, gui::Stroke stroke) {
    std::vector<gui::Pos2> pts;
    // Goes up to and including 48, so the last point falls on the first and closes the outline.
    for (int j = 0; j <= 48; ++j) {
      const float a = static_cast<float>(j) * 6.2831853f / 48;
      pts.push_back(c + gui::vec2(rx * std::cos(a), ry * std::sin(a)));
    }
    p.add(gui::Shape::line(std::move(pts), stroke));
  };
  for (std::size_t i = 0; i < s.red_eye.size(); ++i) {
    const auto& e = s.red_eye[i];
    const bool sel = app.state.eye == i;
    const gui::Pos2 c = map.to_screen(e.center);
    ellipse(c, static_cast<float>(e.rx) * k, static_cast<float>(e.ry) * k,
            sel ? gui::Stroke{1.5f, kToolWhite} : gui::Stroke{1, gui::Color32::from_white_alpha(150)});
    const gui::Stroke cross{1, sel ? kToolWhite : gui::Color32::from_white_alpha(150)};
    p.hline(c.x - 4, c.x + 4, c.y, cross);
    p.vline(c.x, c.y - 4, c.y + 4, cross);
  }
  if (loupe.hovered) ctx.set_cursor_icon(gui::CursorIcon::Crosshair);
  auto& gesture = app.loupe.gesture;
  if (loupe.drag_started) {
    const auto start = ctx.input().pointer.press_origin ? ctx.input().pointer.press_origin : at;
    // The corner is kept in image coordinates and mapped back on each frame, so it stays on the
    // same spot of the image if the view changes.
    if (start) gesture = RedEyeDrag{map.to_norm(*start)};
  }
  if (const auto* d = std::get_if<RedEyeDrag>(&gesture); d && at) {
    const gui::Pos2 a = map.to_screen(d->start);
    const gui::Vec2 half = (*at - a) * 0.5f;
    // The preview ellipse fills the box between the start and the pointer, the same centre and
    // radii the command gets on release.
    ellipse(a + half, std::abs(half.x), std::abs(half.y), gui::Stroke{1, kToolWhite});
  }
  if (loupe.drag_stopped) {
    // Taken out and cleared in one step, so the gesture ends even when the drag is too small to
    // make an eye.
    const Gesture taken = std::exchange(gesture, std::monostate{});
    if (const auto* d = std::get_if<RedEyeDrag>(&taken); d && at) {
      const gui::Pos2 a = map.to_screen(d->start);
      if (const auto radii = red_eye_radii(*at - a, k)) {
        const gui::Pos2 mid = a + (*at - a) * 0.5f;
        json::Value args = json::Value::object();
        args["center"] = point_json(map.to_norm(mid));
        args["rx"] = json::Value(radii->first);
        args["ry"] = json::Value(radii->second);
        args["pet"] = json::Value(app.state.eyePet);
        if (auto r = app.run_typed("redeye.add", std::move(args))) {
          const json::Value* index = r->find("index");
          const auto* u = index ? index->if_u64() : nullptr;
          // Selects the new eye by the index the command returns, or 0 if there is none.
          app.state.eye = u ? *u : 0;
        }
      }
    }
    return;
  }
  if (loupe.is_clicked() && at) {
    for (std::size_t i = 0; i < s.red_eye.size(); ++i) {
      const auto& e = s.red_eye[i];
      const gui::Pos2 c = map.to_screen(e.center);
      // At least 4 points each way, so that a tiny eye can still be hit when zoomed out.
      const float rx = std::max(static_cast<float>(e.rx) * k, 4.0f), ry = std::max(static_cast<float>(e.ry) * k, 4.0f);
      const float u = (at->x - c.x) / rx, v = (at->y - c.y) / ry;
      // Inside the ellipse when the scaled distances satisfy u² + v² ≤ 1. Where eyes overlap the
      // first in the list wins, and a click beside them all keeps the selection.
      if (u * u + v * v <= 1) {
        app.state.eye = i;
        break;
      }
    }
  }
}

// The box fractions of the eight face-box handles, clockwise from the top
// left, and their cursors.
constexpr std::array<std::pair<float, float>, 8> kFaceHandles{
    {{0, 0}, {0.5f, 0}, {1, 0}, {1, 0.5f}, {1, 1}, {0.5f, 1}, {0, 1}, {0, 0.5f}}};
// In the order of kFaceHandles, as one handle number indexes both arrays.
constexpr std::array<gui::CursorIcon, 8> kFaceHandleCursors{
    gui::CursorIcon::ResizeNwSe, gui::CursorIcon::ResizeVertical, gui::CursorIcon::ResizeNeSw,
    gui::CursorIcon::ResizeHorizontal, gui::CursorIcon::ResizeNwSe, gui::CursorIcon::ResizeVertical,
    gui::CursorIcon::ResizeNeSw, gui::CursorIcon::ResizeHorizontal};

// A face box being resized, kept in the context's data from frame to frame. Its rect is in the
// stored orientation, the same as region.rect, so it can stand in for it and be sent unchanged.
struct RegionDrag {
  std::uint32_t index = 0;
  geom::Rect rect;
};

// The one command a frame of face boxes sends, the last one asked for.
struct FaceCommand {
  std::string name;
  json::Value args;
};

json::Value rect_json(const geom::Rect& r) {
  return json::Value(json::Object{{"x0", r.x0}, {"y0", r.y0}, {"x1", r.x1}, {"y1", r.y1}});
}

// face_label: the region's name pill above its box (below it when there is
// no room), with its pointer towards the box; returns the pill.
gui::Rect face_label(gui::Ui& ui, const gui::Painter& p, gui::Rect area, gui::Rect box, const std::string& text,
                     gui::Color32 colour, std::uint8_t fill_alpha) {
  const gui::FontId font = gui::FontId::proportional(13);
  // The padding of 28 × 14 is twice the text's offset of 14 and 7 further down, which centres the
  // text. The huge wrap width keeps the name on one line.
  const gui::Vec2 size = ui.ctx().layout(text, font, {}, 1e9f)->size() + gui::vec2(28, 14);
  float top = box.min.y - 5 - size.y;
  const bool above = top >= area.min.y;
  if (!above) top = box.max.y + 5;
  // The upper bound is never allowed below the lower one, since std::clamp is undefined for
  // crossed bounds. A pill of 140 points in an area of 100 starts at the area's left edge.
  const float left = std::clamp(box.center().x - size.x / 2, area.min.x, std::max(area.max.x - size.x, area.min.x));
  const gui::Rect pill = gui::Rect::from_min_size(gui::pos2(left, top), size);
  const gui::Color32 fill = gui::Color32::from_rgba_unmultiplied(56, 56, 56, fill_alpha);
  p.rect(pill, gui::CornerRadius::same(3), fill, gui::Stroke{1, gui::Color32::from_black_alpha(160)});
  // The pointer follows the box's centre but stays 9 points away from the pill's ends, so its base
  // of 10 points lies within the pill.
  const float cx = std::clamp(box.center().x, pill.min.x + 9, std::max(pill.max.x - 9, pill.min.x + 9));
  const float base = above ? pill.max.y - 1 : pill.min.y + 1;
  const float tip = above ? box.min.y : box.max.y;
  p.add(gui::Shape::convex_polygon({gui::pos2(cx - 5, base), gui::pos2(cx + 5, base), gui::pos2(cx, tip)}, fill, gui::Stroke{}));
  p.text(pill.min + gui::vec2(14, 7), gui::Align2::left_top(), text, font, colour);
  return pill;
}

// face_boxes: the photo's face regions: their boxes, handles to resize them
// and a button to remove them while the pointer is near, and their names
// (or the name recognition suggests, followed by "?"); a click on the label
// of a face nobody is named on opens the name editor below its box.
void face_boxes(OmbrevalisApp& app, gui::Ui& ui, const CanvasMap& map, gui::Rect area,
                const catalog::model::Photo& photo, const develop::settings::DevelopSettings& s) {
  gui::Context& ctx = ui.ctx();
  auto& edit = app.state.faceLabelEdit;
  // An editor left open for another photo is dropped, because its face index means nothing here.
  if (edit && edit->photo != photo.id) edit.reset();
  const auto hints = faces::hints_for(app, photo.id.value);
  const gui::Painter p = ui.painter().with_clip_rect(area);
  const gui::Id drag_id = gui::Id("region-drag");
  // Read once before the loop, so a drag that moves during this call shows in the next one.
  const std::optional<RegionDrag> dragging = ctx.data().get<RegionDrag>(drag_id);
  const std::optional<gui::Pos2> pointer = ctx.input().pointer.hover_pos();
  // Leads from the shown orientation back to the stored one, for the rects that are sent.
  const geom::Orientation back = stored_orientation_of(s.orientation);
  // Sent after the loop, so that no command runs while the photo's regions are being walked.
  std::optional<FaceCommand> command;
  std::optional<gui::Pos2> editor_at;
  std::vector<faces::Scored> candidates;
  for (std::size_t i = 0; i < photo.meta.regions.size(); ++i) {
    const auto& region = photo.meta.regions[i];
    const auto index = static_cast<std::uint32_t>(i);
    const bool this_dragged = dragging && dragging->index == index;
    // The dragged box is drawn from the drag's rect, as the region itself does not change until
    // the drag ends.
    const geom::Rect stored = this_dragged ? dragging->rect : region.rect;
    const geom::Rect r = geom::map_norm_rect(s.orientation, stored);
    // Built from two arbitrary corners, so the box is well formed whichever way round they are
    // mapped.
    const gui::Rect box = gui::Rect::from_two_pos(map.to_screen({r.x0, r.y0}), map.to_screen({r.x1, r.y1}));
    p.rect_stroke(box.expand(1), gui::CornerRadius{}, gui::Stroke{1, gui::Color32::from_black_alpha(190)});
    p.rect_stroke(box, gui::CornerRadius{}, gui::Stroke{1, kToolWhite});
    const auto near = [&](float grow) { return pointer && box.expand(grow).contains(*pointer); };

    // A dragged box keeps its handles even if the pointer runs off it, and meanwhile the other
    // boxes show none.
    if (this_dragged || (!dragging && near(8))) {
      for (int h = 0; h < 8; ++h) {
        const gui::Pos2 at(box.min.x + kFaceHandles[h].first * box.width(), box.min.y + kFaceHandles[h].second * box.height());
        const gui::Response handle = ui.interact(gui::Rect::from_center_size(at, gui::vec2(14, 14)),
                                                 gui::Id("region-handle").with(index).with(h), gui::Sense::drag());
        const bool active = handle.hovered || handle.dragged;
        if (active) ctx.set_cursor_icon(kFaceHandleCursors[h]);
        if (handle.dragged && handle.interact_pointer_pos) {
          const gui::Rect moved = face_handle_drag(box, h, *handle.interact_pointer_pos);
          const geom::Point a = map.to_norm(moved.min), b = map.to_norm(moved.max);
          // The corners are put in order again after mapping, and the box is cut to the image, 0
          // to 1 on both axes.
          const geom::Rect shown{std::clamp(std::min(a.x, b.x), 0.0, 1.0), std::clamp(std::min(a.y, b.y), 0.0, 1.0),
                                 std::clamp(std::max(a.x, b.x), 0.0, 1.0), std::clamp(std::max(a.y, b.y), 0.0, 1.0)};
          ctx.data().insert(drag_id, RegionDrag{index, geom::map_norm_rect(back, shown)});
          // The new rect was stored after dragging was read, so another frame is needed to show
          // it.
          ctx.request_repaint();
        }
        if (handle.drag_stopped) {
          // A press without movement stored no rect and sends nothing; otherwise one command
          // covers the whole drag.
          if (auto done = ctx.data().get<RegionDrag>(drag_id)) {
            command = FaceCommand{"photo.setRegion", json::Value(json::Object{{"id", photo.id.value},
                                                                              {"index", std::uint64_t{done->index}},
                                                                              {"rect", rect_json(done->rect)}})};
            ctx.data().remove<RegionDrag>(drag_id);
          }
        }
        p.rect(gui::Rect::from_center_size(at, gui::vec2(7, 7)), gui::CornerRadius{},
               active ? gui::Color32::from_rgb(120, 190, 255) : kToolWhite,
               gui::Stroke{1, gui::Color32::from_black_alpha(220)});
      }
    }

    if (!dragging && near(3)) {
      // With the centre 13 points in from the corner, the 16-point button lies 5 points inside the
      // box's top and right edges.
      const gui::Pos2 c(box.max.x - 13, box.min.y + 13);
      const gui::Rect square = gui::Rect::from_center_size(c, gui::vec2(16, 16));
      const gui::Response x = ui.interact(square, gui::Id("region-x").with(index), gui::Sense::click());
      widgets::register_widget(ctx, "regionRemove:" + std::to_string(index), square);
      p.rect(square, gui::CornerRadius::same(2), gui::Color32::from_black_alpha(x.hovered ? 235 : 190),
             gui::Stroke{1, gui::Color32::from_white_alpha(120)});
      const gui::Stroke cross{1.4f, x.hovered ? kToolWhite : gui::Color32::from_rgb(210, 210, 210)};
      p.line_segment(c + gui::vec2(-3.5f, -3.5f), c + gui::vec2(3.5f, 3.5f), cross);
      p.line_segment(c + gui::vec2(-3.5f, 3.5f), c + gui::vec2(3.5f, -3.5f), cross);
      gui::on_hover_text(x, std::string(i18n::tr("Remove this face box (undo with Edit \u25b8 Undo)")));
      if (x.is_clicked())
        command = FaceCommand{"photo.removeRegion",
                              json::Value(json::Object{{"id", photo.id.value}, {"index", std::uint64_t{index}}})};
    }

    const faces::Hint* hint = nullptr;
    if (hints)
      if (auto h = hints->find(index); h != hints->end()) hint = &h->second;
    // A named face has its person; the others can be named from here.
    const bool named = region.name && !region.name->empty();
    const bool editing = edit && edit->face == index;
    std::string label;
    gui::Color32 colour = gui::Color32::from_rgb(225, 225, 225);
    std::uint8_t alpha = 235;
    // A known name comes first, then the suggestion with a question mark, then the invitation to
    // add one. During a drag the invitation is left out, and the empty label skips the rest of the
    // loop for that face.
    if (named) {
      label = *region.name;
    } else if (hint && hint->suggestion) {
      label = hint->suggestion->name + "?";
      colour = gui::Color32::from_rgb(185, 185, 185);
      alpha = 200;
    } else if (!dragging) {
      label = i18n::tr("Add name");
      colour = gui::Color32::from_rgb(150, 150, 150);
      alpha = 190;
    }
    if (label.empty()) continue;
    if (!named && !(hint && hint->suggestion)) {
      // "Add name" shows only near the box, over its own place, or while
      // this face's editor is open.
      const gui::Id where = gui::Id("region-label-rect").with(photo.id.value).with(index);
      // The place the label had in the last frame. The pill stands 5 points off the box, beyond
      // the 3-point margin, so without this it would vanish as the pointer moved over to click it.
      const auto last = ctx.data().get<gui::Rect>(where);
      const bool over = pointer && last && last->contains(*pointer);
      if (!near(3) && !editing && !over) {
        // Forgotten once hidden, so that passing over the old place does not bring the label back.
        ctx.data().remove<gui::Rect>(where);
        continue;
      }
    }
    const gui::Rect pill = face_label(ui, p, area, box, label, colour, alpha);
    if (!named && !(hint && hint->suggestion))
      ctx.data().insert(gui::Id("region-label-rect").with(photo.id.value).with(index), pill);
    if (!named && !dragging) {
      const gui::Response click = ui.interact(pill, gui::Id("region-label").with(index), gui::Sense::click());
      widgets::register_widget(ctx, "regionLabel:" + std::to_string(index), pill);
      gui::on_hover_text(click, std::string(i18n::tr("Click to name this face")));
      if (click.is_clicked()) {
        // A suggested name is filled in, so accepting it takes no typing.
        std::string text = hint && hint->suggestion ? hint->suggestion->name : std::string();
        edit = state::FaceLabelEdit{std::move(text), photo.id, index, true};
      }
    }
    // Comparing the face is enough, since an editor of another photo was dropped above. An editor
    // opened by this frame's click is placed at once.
    if (edit && edit->face == index) {
      editor_at = gui::pos2(pill.min.x, box.max.y + 8);
      if (hint) candidates = hint->candidates;
    }
  }
  // Without a drawn label for its face the editor has no place and is not shown in this frame.
  if (edit && editor_at) {
    const auto names = app.caches.person_names(app.session.catalog);
    const faces::SetupStep step = faces::setup(app, ui);
    const faces::NameEdit out = faces::name_editor(ctx, *edit, candidates, *names, editor_at->x, editor_at->y, step);
    // Copied because the reset below destroys the edit, while the command still needs its photo
    // and face.
    const state::FaceLabelEdit was = *edit;
    switch (out.kind) {
      case faces::NameEditKind::Pending: break;
      case faces::NameEditKind::Cancel: edit.reset(); break;
      case faces::NameEditKind::SetUp:
        edit.reset();
        faces::take_step(app, ui, step);
        break;
      case faces::NameEditKind::Confirm:
        edit.reset();
        command = FaceCommand{"faces.setName", json::Value(json::Object{{"id", was.photo.value},
                                                                        {"index", std::uint64_t{was.face}},
                                                                        {"name", out.name}})};
        break;
    }
  }
  // A refusal (a removed box the disk would not take) is told.
  if (command)
    if (auto r = app.run_typed(command->name, std::move(command->args)); !r)
      app.toast_for(&ctx, r.error().message, 6.0, state::ToastKind::error);
}

}  // namespace

// Half a step per point, with upward movement counting as positive because screen y grows
// downwards. From 0.25, moving up 3 points gives 1.75: one step and 0.75 left over. Rounding
// towards zero treats both directions alike: down 3 points from 0 gives -1.5, so -1 and -0.5 left.
std::pair<int, float> tat_steps(float acc, float dy) {
  acc -= 0.5f * dy;
  const int n = static_cast<int>(std::trunc(acc));
  return {n, acc - static_cast<float>(n)};
}

// Picks the handle under the point. Handles of the selected spot beat the others even when farther
// away: with the selected one at distance 9 and another at 2, both within reach, the selected one
// is returned. Among equals the nearest wins, and the first in the list on a tie.
std::optional<SpotHandle> spot_hit(const std::vector<SpotHandle>& handles, gui::Pos2 p,
                                   std::optional<std::uint32_t> selected) {
  std::optional<SpotHandle> best;
  float best_d = 0;
  for (const SpotHandle& h : handles) {
    const float d = h.centre.distance(p);
    // Small spots can be grabbed within 8 points of their centre, larger ones anywhere inside
    // their circle.
    if (!(d < std::max(h.radius, 8.0f))) continue;
    const bool mine = selected == h.index;
    if (!best) {
      best = h;
      best_d = d;
      continue;
    }
    const bool best_mine = selected == best->index;
    if (mine != best_mine) {
      if (mine) {
        best = h;
        best_d = d;
      }
      continue;
    }
    if (d < best_d) {
      best = h;
      best_d = d;
    }
  }
  return best;
}

// The drag spans the full width and height, so half of it is the radius: 100 × 60 points at k =
// 1000 give 0.05 and 0.03. Both must exceed 0.002, here a drag of more than 4 points each way, so
// a slip of the pointer or a thin line makes no eye.
std::optional<std::pair<double, double>> red_eye_radii(gui::Vec2 drag, float k) {
  const double rx = std::abs(drag.x) / 2 / k, ry = std::abs(drag.y) / 2 / k;
  if (rx > 0.002 && ry > 0.002) return std::pair{rx, ry};
  return std::nullopt;
}

// A fraction of 0 or 1 moves the edge on that side and 0.5 leaves the axis alone, so corner
// handles move two edges and the others one. The moved edge stops 12 points short of the opposite
// one: with x from 100 to 200, pulling the left edge to 195 leaves it at 188.
gui::Rect face_handle_drag(gui::Rect box, int handle, gui::Pos2 to) {
  const auto [fx, fy] = kFaceHandles[static_cast<std::size_t>(handle) % 8];
  if (fx == 0) box.min.x = std::min(to.x, box.max.x - 12);
  if (fx == 1) box.max.x = std::max(to.x, box.min.x + 12);
  if (fy == 0) box.min.y = std::min(to.y, box.max.y - 12);
  if (fy == 1) box.max.y = std::max(to.y, box.min.y + 12);
  return box;
}

// The inverse orientation. The two quarter turns undo each other and are swapped; a half turn or a
// mirroring undoes itself and is returned as it is.
geom::Orientation stored_orientation_of(geom::Orientation o) {
  if (o == geom::Orientation::Rotate90) return geom::Orientation::Rotate270;
  if (o == geom::Orientation::Rotate270) return geom::Orientation::Rotate90;
  return o;
}

// None for a tool without a cursor of its own, in which case the caller leaves the cursor alone.
std::optional<gui::CursorIcon> tool_cursor(std::string_view tool) {
  if (tool == "colorRange" || tool == "pointColor" || tool == "wbPicker") return gui::CursorIcon::Crosshair;
  if (tool.starts_with("tat:")) return gui::CursorIcon::ResizeVertical;
  return std::nullopt;
}

void tools(OmbrevalisApp& app, gui::Ui& ui, const gui::Response& loupe, const CanvasMap& map, gui::Rect area,
           gui::Rect) {
  gui::Context& ctx = ui.ctx();
  const auto active = app.session.active();
  if (!active) return;
  const catalog::model::Photo* photo = app.session.catalog.photo(*active);
  if (!photo) return;
  const auto settings = app.session.develop_of(*active);
  // A copy, so the tool below works with one state of the settings even if a face box command
  // changes them during this call. Without settings from the session, the photo's own are used.
  const develop::settings::DevelopSettings s = settings ? *settings : *photo->develop;
  const auto at = pointer_of(ctx, loupe);
  // Full screen counts as having no panel open, which leads to the default branch: the pickers and
  // targeted adjustment go on working, while spots and red eye do not.
  const state::RightPanel right = app.state.fullscreen ? state::RightPanel::none : app.state.right;
  if (app.state.faceBoxes) face_boxes(app, ui, map, area, *photo, s);
  switch (right) {
    case state::RightPanel::remove: spots(app, ui, loupe, map, area, at, s); break;
    case state::RightPanel::redEye: red_eye(app, ui, loupe, map, area, at, s); break;
    case state::RightPanel::crop:
    // Nothing is drawn or handled here for these two panels.
    case state::RightPanel::masking: break;
    default:
      develop_tools(app, ctx, loupe, map, at);
      // The name is read again from the state, after develop_tools, which returns early for this
      // tool and leaves the sampling to this call.
      if (app.state.tool == "colorRange") color_range_pick(app, ui, loupe, map);
      break;
  }
}

}  // namespace ui::panels::detail
