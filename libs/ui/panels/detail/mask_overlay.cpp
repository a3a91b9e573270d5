/*
 * Draws the editing marks of masks over the canvas and turns pointer input into mask commands. One
 * call to mask_overlay paints the shapes and gathers their grab points, then hands the pointer to
 * the current tool: brush strokes, object clicks, colour picking or, for other tools, handle
 * dragging. Shapes are stored in normalised image coordinates and projected through CanvasMap for
 * drawing, while hit tests on handles work in screen space. A stroke or drag lives across calls in
 * app.loupe.gesture, which holds one kind of gesture at a time. Shape edits leave as named
 * commands with JSON arguments, so the masks passed in are never written here.
 */
#include "ui/panels/detail/mask_overlay.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "develop/settings_json.hpp"
#include "ui/app/app.hpp"
#include "ui/widgets/widgets.hpp"

namespace ui::panels::detail {
namespace {

namespace shape = develop::settings::shape;
using develop::settings::MaskShape;
const gui::Color32 kMaskWhite = gui::Color32::from_rgb(255, 255, 255);
// Shape angles are kept in degrees; this factor converts them for the trigonometric calls.
constexpr double kRad = std::numbers::pi / 180;

// Maps a radial shape's own axes to the screen. Radii are fractions of the canvas's long edge, and
// gx and gy rescale them per axis so that equal radii look round. On a 3000 by 2000 canvas gx is 1
// and gy is 1.5: a radius of 0.2 spans 0.2 of the width or 0.3 of the height, 600 either way.
struct Frame {
  const CanvasMap& map;
  double gx = 1, gy = 1;
  // at: the screen point of local (u, v) of a radial shape.
  gui::Pos2 at(const shape::Radial& r, double u, double v) const {
    // Rotation comes before the gx and gy scaling, while both axes still share one unit; the other
    // order would skew a turned ellipse on a canvas that is not square. dragged_shape and the
    // inside test in mask_overlay undo these steps in reverse.
    const double a = r.angle * kRad;
    const double ur = u * std::cos(a) - v * std::sin(a), vr = u * std::sin(a) + v * std::cos(a);
    return map.to_screen({r.center.x + gx * ur, r.center.y + gy * vr});
  }
};

void ring(const gui::Painter& p, gui::Pos2 c, float r) { p.circle_stroke(c, r, gui::Stroke{1.5f, kMaskWhite}); }

// True for any click: no modifier is tested here, and brush() reads Alt itself when it commits the
// stroke.
bool command_or_alt_click(const gui::Response& r) { return r.is_clicked(); }

// Collects a stroke over several frames, previews it live and sends it as one command on release.
// A click passes through all three stages in a single call and gives a one-point or very short
// stroke.
void brush(OmbrevalisApp& app, gui::Ui& ui, const gui::Response& loupe, const CanvasMap& map, const gui::Painter& p,
           float long_edge) {
  gui::Context& ctx = ui.ctx();
  const state::UiState& st = app.state;
  // The brush size is a fraction of the long edge, so 0.05 on a 1200-wide canvas gives a radius of
  // 60.
  const float R = st.brushSize * long_edge;
  if (loupe.hovered) {
    if (auto at = ctx.input().pointer.hover_pos()) {
      ctx.set_cursor_icon(gui::CursorIcon::None);
      p.circle_stroke(*at, R, gui::Stroke{1, kMaskWhite});
      // The inner ring marks where feathering begins. The 0.05 floor keeps it visible at full
      // feather, where the radius would otherwise be zero.
      p.circle_stroke(*at, std::max(1 - st.brushFeather / 100, 0.05f) * R,
                      gui::Stroke{1, gui::Color32::from_white_alpha(120)});
    }
  }
  auto& gesture = app.loupe.gesture;
  const bool click = command_or_alt_click(loupe);
  if (loupe.interact_pointer_pos && (loupe.drag_started || loupe.dragged || click)) {
    const geom::Point n = map.to_norm(*loupe.interact_pointer_pos);
    auto* s = std::get_if<MaskStroke>(&gesture);
    if (!s) {
      // A drag is known only once the pointer has moved some way from the
      // press (and a busy frame may see it later still): the stroke starts
      // where the button went down.
      const auto origin = ctx.input().pointer.press_origin;
      const bool dragging = loupe.drag_started || loupe.dragged;
      gesture = MaskStroke{{dragging && origin ? map.to_norm(*origin) : n}};
      s = &std::get<MaskStroke>(gesture);
    }
    // A pointer held still adds no points. On the first frame of a drag this appends the current
    // position after the press origin, so the stretch covered before the drag was recognised is
    // part of the stroke.
    if (!(s->points.back().x == n.x && s->points.back().y == n.y)) s->points.push_back(n);
  }
  if (const auto* s = std::get_if<MaskStroke>(&gesture)) {
    std::vector<gui::Pos2> pts;
    // Points are stored normalised and projected again on each call, so the preview stays on the
    // image if the map changes during a stroke.
    for (const auto& q : s->points) pts.push_back(map.to_screen(q));
    // The preview takes the outer radius and the unfeathered one: with R at 60 and feather at 30
    // the latter is 42. Percentages become fractions clamped to 0..1.
    const brush_live::Brush b{ctx.pixels_per_point(),
                              R,
                              (1 - std::clamp(st.brushFeather / 100, 0.0f, 1.0f)) * R,
                              std::clamp(st.brushFlow / 100, 0.0f, 1.0f),
                              1.0f,
                              brush_alpha(st.maskOverlay, st.maskOverlayOpacity),
                              st.maskOverlayColor};
    brush_live::paint(app.loupe.live_stroke, ctx, p, p.clip_rect(), b, pts);
  } else {
    app.loupe.live_stroke.reset();
  }
  if (loupe.drag_stopped || click) {
    // Taking the gesture out empties the shared slot before the command runs, so the same stroke
    // cannot be sent twice.
    const Gesture taken = std::exchange(gesture, std::monostate{});
    if (const auto* s = std::get_if<MaskStroke>(&taken)) {
      app.loupe.live_stroke.reset();
      json::Value points = json::Value::array();
      for (const auto& q : s->points) {
        json::Value v = json::Value::array();
        v.push_back(json::Value(q.x));
        v.push_back(json::Value(q.y));
        points.push_back(std::move(v));
      }
      json::Value args = json::Value::object();
      args["points"] = std::move(points);
      args["size"] = json::Value(static_cast<double>(st.brushSize));
      args["feather"] = json::Value(static_cast<double>(st.brushFeather));
      args["flow"] = json::Value(static_cast<double>(st.brushFlow));
      // Alt inverts the brush's erase setting, and its state is read at release, not at the press.
      args["erase"] = json::Value(st.brushErase != ctx.input().modifiers.alt);
      args["autoMask"] = json::Value(st.brushAutoMask);
      (void)app.run_typed("mask.brushStroke", std::move(args));
    }
  }
}

}  // namespace

// Strength of the live brush preview. A shown overlay with opacity 50 gives 0.5; a hidden overlay
// or an opacity of zero falls back to 110/255, about 0.43, so a stroke in progress can still be
// seen.
float brush_alpha(bool overlay, float opacity) {
  const float a = overlay && opacity > 0 ? opacity / 100 : 110.0f / 255.0f;
  return std::clamp(a, 0.0f, 1.0f);
}

// Picks the handle under p within 10 units, or nothing. Handles of the selected mask beat those of
// other masks even when farther away: one of its handles at distance 8 wins over a foreign one at
// 2. Within the same group the nearest wins, and a tie keeps the one listed first.
std::optional<MaskHandle> mask_hit(const std::vector<MaskHandle>& handles, gui::Pos2 p,
                                   std::optional<std::uint32_t> selected) {
  std::optional<MaskHandle> best;
  for (const MaskHandle& h : handles) {
    const float d = h.at.distance(p);
    // Written as a negated comparison so that a NaN distance is rejected too.
    if (!(d < 10)) continue;
    if (!best) {
      best = h;
      continue;
    }
    const bool mine = selected && h.mask == *selected, best_mine = selected && best->mask == *selected;
    if (selected && mine != best_mine) {
      if (mine) best = h;
    } else if (d < best->at.distance(p)) {
      best = h;
    }
  }
  return best;
}

// Computes the shape for the current pointer from the shape at the start of the drag, never from
// the last result, so repeated calls do not accumulate error. Handle 0 moves the whole shape; the
// meaning of other numbers depends on the shape type, and types not handled here come back
// unchanged.
MaskShape dragged_shape(const MaskShape& start, std::uint8_t handle, geom::Point origin, geom::Point cur, double gx,
                        double gy, bool keep) {
  const double dx = cur.x - origin.x, dy = cur.y - origin.y;
  MaskShape out = start;
  if (auto* b = out.get_if<shape::Brush>()) {
    for (auto& s : b->strokes)
      for (auto& q : s.points) q = {q.x + dx, q.y + dy};
  } else if (auto* l = out.get_if<shape::Linear>()) {
    if (handle == 1) {
      l->start = cur;
    } else if (handle == 2) {
      l->end = cur;
    } else {
      l->start = {l->start.x + dx, l->start.y + dy};
      l->end = {l->end.x + dx, l->end.y + dy};
    }
  } else if (auto* r = out.get_if<shape::Radial>()) {
    // Inverse of Frame::at: the pointer's offset from the centre goes back to long-edge units,
    // then turns by minus the angle, so lx and ly lie along the ellipse's own axes.
    const double ux = (cur.x - r->center.x) / gx, uy = (cur.y - r->center.y) / gy;
    const double a = r->angle * kRad;
    const double lx = std::cos(a) * ux + std::sin(a) * uy, ly = std::cos(a) * uy - std::sin(a) * ux;
    const double rx = r->rx, ry = r->ry;
    // Makes the ellipse a circle when its radii differ by less than 5 percent, with the radius
    // being dragged as the master. Dragging rx to 0.205 while ry is 0.2 differs by about 2.4
    // percent, so ry becomes 0.205.
    const auto snap = [](double& x, double& y, bool x_moved) {
      if (std::abs(x - y) / std::max(x, y) < 0.05) (x_moved ? y : x) = x_moved ? x : y;
    };
    if (handle == 1 || handle == 3) {
      // The absolute value lets opposite handles share this code and keeps the radius positive
      // when the pointer crosses the centre; the floor stops the ellipse collapsing.
      r->rx = std::max(std::abs(lx), 0.01);
      // With keep set the other radius scales in proportion: rx 0.2 and ry 0.1, dragged to rx 0.3,
      // gives ry 0.15.
      r->ry = keep ? ry * r->rx / std::max(rx, 0.01) : ry;
      snap(r->rx, r->ry, true);
    } else if (handle == 2 || handle == 4) {
      r->ry = std::max(std::abs(ly), 0.01);
      r->rx = keep ? rx * r->ry / std::max(ry, 0.01) : rx;
      snap(r->rx, r->ry, false);
    } else if (handle == 5) {
      // Uses the offset before un-rotation, since the new angle is absolute; the factor turns
      // radians into degrees.
      r->angle = std::atan2(uy, ux) * 57.29577951308232;
    } else {
      r->center = {r->center.x + dx, r->center.y + dy};
    }
  }
  return out;
}

// Sends the clicked point as a colour sample, with Shift asking to add. A failed command is
// reported as a toast.
void color_range_pick(OmbrevalisApp& app, gui::Ui& ui, const gui::Response& loupe, const CanvasMap& map) {
  if (!loupe.is_clicked() || !loupe.interact_pointer_pos) return;
  const geom::Point n = map.to_norm(*loupe.interact_pointer_pos);
  json::Value args = json::Value::object();
  args["x"] = json::Value(n.x);
  args["y"] = json::Value(n.y);
  args["add"] = json::Value(ui.ctx().input().modifiers.shift);
  if (auto r = app.run("mask.sampleColor", std::move(args)); !r) app.toast_now(r.error());
}

void mask_overlay(OmbrevalisApp& app, gui::Ui& ui, const gui::Response& loupe, const CanvasMap& map,
                  const std::vector<develop::settings::Mask>& masks) {
  gui::Context& ctx = ui.ctx();
  const gui::Painter p = ui.painter().with_clip_rect(app.canvas_rect.value_or(map.rect));
  float long_edge = std::max(map.rect.width(), map.rect.height());
  if (std::isnan(map.rect.height())) long_edge = map.rect.width();
  const gui::Pos2 o = map.to_screen({0, 0});
  // The canvas axes are measured by projecting unit steps, and the small floor below avoids
  // dividing by zero when one has no length.
  const double wx = (map.to_screen({1, 0}) - o).length(), wy = (map.to_screen({0, 1}) - o).length();
  const double L = std::max(wx, wy);
  const Frame f{map, L / std::max(wx, 1e-9), L / std::max(wy, 1e-9)};
  // A copy taken once: a mask.select sent further down does not alter the selection used in the
  // rest of this call.
  const auto selected = app.session.selected_mask;
  std::vector<MaskHandle> handles;
  const auto reg = [&](std::string id, gui::Pos2 at) {
    widgets::register_widget(ctx, std::move(id), gui::Rect::from_center_size(at, gui::vec2(14, 14)));
  };
  for (const auto& m : masks) {
    const bool sel = selected && *selected == m.id;
    for (std::uint64_t c = 0; c < m.components.size(); ++c) {
      const MaskShape& s = m.components[c].shape;
      const std::string base = std::to_string(m.id) + ":" + std::to_string(c);
      std::optional<gui::Pos2> pin;
      if (const auto* l = s.get_if<shape::Linear>()) {
        const gui::Pos2 a = map.to_screen(l->start), e = map.to_screen(l->end);
        if (sel) {
          gui::Vec2 d = e - a;
          if (d.length() > 0) d = d / d.length();
          // A right-angle turn of the unit direction, long enough to cross the view; the painter's
          // clip cuts off the excess. If start and end coincide, d stays zero and the lines have
          // no length.
          const gui::Vec2 perp(-3000 * d.y, 3000 * d.x);
          p.line_segment(a - perp, a + perp, gui::Stroke{1, gui::Color32::from_white_alpha(230)});
          p.line_segment(e - perp, e + perp, gui::Stroke{1, gui::Color32::from_white_alpha(110)});
          ring(p, a, 5);
          ring(p, e, 5);
          reg("maskHandle:" + base + ":0", a);
          reg("maskHandle:" + base + ":1", e);
          // Linear handles are numbered 1 and 2 because 0 is the pin, although their registered
          // widget names end in 0 and 1.
          handles.push_back({c, m.id, 1, a});
          handles.push_back({c, m.id, 2, e});
        }
        pin = map.to_screen({(l->start.x + l->end.x) / 2, (l->start.y + l->end.y) / 2});
      } else if (const auto* r = s.get_if<shape::Radial>()) {
        if (sel) {
          std::vector<gui::Pos2> outline;
          for (int i = 0; i < 64; ++i) {
            const double t = i / 64.0 * 2 * std::numbers::pi;
            outline.push_back(f.at(*r, r->rx * std::cos(t), r->ry * std::sin(t)));
          }
          outline.push_back(outline.front());
          p.add(gui::Shape::line(std::move(outline), gui::Stroke{1.5f, gui::Color32::from_white_alpha(230)}));
          for (std::uint8_t k = 1; k <= 4; ++k) {
            // Handles 1 to 4 sit at quarter turns: 1 and 3 on the rx axis, 2 and 4 on the ry axis,
            // the pairing dragged_shape relies on.
            const double th = (k - 1) * std::numbers::pi / 2;
            const gui::Pos2 h = f.at(*r, r->rx * std::cos(th), r->ry * std::sin(th));
            ring(p, h, 5);
            reg("maskHandle:" + base + ":" + std::to_string(k), h);
            handles.push_back({c, m.id, k, h});
          }
          // The rotation handle stands 0.08 of the long edge beyond handle 1, so its direction
          // from the centre is the shape's angle.
          const gui::Pos2 rot = f.at(*r, r->rx + 0.08, 0);
          p.line_segment(f.at(*r, r->rx, 0), rot, gui::Stroke{1, gui::Color32::from_white_alpha(200)});
          ring(p, rot, 4);
          reg("maskHandle:" + base + ":5", rot);
          handles.push_back({c, m.id, 5, rot});
        }
        pin = map.to_screen(r->center);
      } else if (const auto* b = s.get_if<shape::Brush>()) {
        // The pin goes to the start of the first stroke that paints; erasing strokes are passed
        // over, and without a painting stroke there is no pin.
        for (const auto& stroke : b->strokes) {
          if (stroke.erase) continue;
          if (!stroke.points.empty()) pin = map.to_screen(stroke.points.front());
          break;
        }
      }
      // Pins are added to the handles only while shown, so hiding them also removes them as grab
      // targets.
      if (pin && app.state.maskPins) {
        p.circle_filled(*pin, 6, sel ? gui::Color32::from_rgb(1, 101, 221) : gui::Color32::from_rgb(200, 200, 200));
        ring(p, *pin, 6);
        reg("maskPin:" + base, *pin);
        handles.push_back({c, m.id, 0, *pin});
      }
    }
  }
  const develop::settings::Mask* chosen = nullptr;
  for (const auto& m : masks)
    if (selected && m.id == *selected) chosen = &m;
  if (chosen) {
    // Clicks sent to the AI-mask service but not segmented yet are shown in
    // place of the component's stored ones, so a click shows at once.
    const auto& pending = app.session.segmenter.pending_clicks;
    for (std::uint64_t c = 0; c < chosen->components.size(); ++c) {
      const auto* obj = chosen->components[c].shape.get_if<shape::Object>();
      if (!obj) continue;
      const bool queued = pending && pending->mask == static_cast<std::int64_t>(chosen->id) && pending->component == c;
      const std::vector<geom::Point>& include = queued ? pending->points : obj->hint;
      const std::vector<geom::Point>& exclude = queued ? pending->exclude : obj->exclude;
      for (const auto* list : {&include, &exclude}) {
        const gui::Color32 fill =
            list == &include ? gui::Color32::from_rgb(40, 200, 90) : gui::Color32::from_rgb(230, 60, 60);
        for (const auto& q : *list) {
          p.circle_filled(map.to_screen(q), 5, fill);
          ring(p, map.to_screen(q), 5);
        }
      }
    }
  }

  const std::string& tool = app.state.tool;
  if (tool == "brush") return brush(app, ui, loupe, map, p, long_edge);
  if (tool == "object") {
    if (loupe.hovered) ctx.set_cursor_icon(gui::CursorIcon::Crosshair);
    if (loupe.is_clicked() && loupe.interact_pointer_pos) {
      const geom::Point n = map.to_norm(*loupe.interact_pointer_pos);
      json::Value args = json::Value::object();
      args["x"] = json::Value(n.x);
      args["y"] = json::Value(n.y);
      args["exclude"] = json::Value(ctx.input().modifiers.alt);
      auto r = app.run_typed("mask.objectPoint", std::move(args));
      if (r) {
        // Refinement is set for one second after this click, and a later click replaces the entry,
        // pushing the time back.
        if (selected) app.state.scheduledRefine = state::ScheduledRefine{ctx.input().time + 1.0, *selected};
      } else if (r.error().kind == 1) {
        app.offer_sam_download(std::pair<std::string, std::string>{"object", "new"});
      } else {
        app.toast_error(&ctx, r.error().message);
      }
    }
    return;
  }
  if (tool == "colorRange") {
    if (loupe.hovered) ctx.set_cursor_icon(gui::CursorIcon::Crosshair);
    return color_range_pick(app, ui, loupe, map);
  }
  // Handle mode.
  auto& gesture = app.loupe.gesture;
  if (loupe.is_clicked() && loupe.interact_pointer_pos) {
    // Only a handle of a mask that is not already selected triggers the command.
    if (auto h = mask_hit(handles, *loupe.interact_pointer_pos, selected); h && (!selected || *selected != h->mask)) {
      json::Value args = json::Value::object();
      args["id"] = json::Value(static_cast<std::uint64_t>(h->mask));
      (void)app.run_typed("mask.select", std::move(args));
    }
  }
  if (loupe.drag_started) {
    // The hit test uses the press position, because by the time a drag is recognised the pointer
    // may have left the handle.
    const auto start = ctx.input().pointer.press_origin ? ctx.input().pointer.press_origin : loupe.interact_pointer_pos;
    if (start) {
      std::optional<MaskHandle> target = mask_hit(handles, *start, selected);
      // With no handle hit, the selected mask can still be moved by its body: first a radial
      // component containing the point, else a linear first component from anywhere.
      if (!target && chosen) {
        const geom::Point n = map.to_norm(*start);
        for (std::uint64_t c = 0; c < chosen->components.size() && !target; ++c) {
          const auto* r = chosen->components[c].shape.get_if<shape::Radial>();
          // Both radii must be finite and positive, since the ellipse test below divides by them.
          if (!r || !(std::isfinite(r->rx) && r->rx > 0 && std::isfinite(r->ry) && r->ry > 0)) continue;
          const double x = (n.x - r->center.x) / f.gx, y = (n.y - r->center.y) / f.gy, a = r->angle * kRad;
          const double xr = std::cos(a) * x + std::sin(a) * y, yr = std::cos(a) * y - std::sin(a) * x;
          // Standard ellipse test in the shape's own axes: with radii 0.2 and 0.1, the local point
          // (0.1, 0.05) gives 0.25 + 0.25 = 0.5, which is inside.
          if ((xr / r->rx) * (xr / r->rx) + (yr / r->ry) * (yr / r->ry) <= 1) target = MaskHandle{c, chosen->id, 0, *start};
        }
        if (!target && !chosen->components.empty() && chosen->components[0].shape.get_if<shape::Linear>())
          target = MaskHandle{0, chosen->id, 0, *start};
      }
      const develop::settings::Mask* tm = nullptr;
      if (target)
        for (const auto& m : masks)
          if (m.id == target->mask) tm = &m;
      if (tm && target->component < tm->components.size()) {
        if (!selected || *selected != tm->id) {
          json::Value args = json::Value::object();
          args["id"] = json::Value(static_cast<std::uint64_t>(tm->id));
          (void)app.run_typed("mask.select", std::move(args));
        }
        // The interaction is opened before the gesture is stored, so the mask.update commands of
        // the drag follow it.
        json::Value args = json::Value::object();
        args["label"] = json::Value("Edit Mask");
        (void)app.run_typed("develop.beginInteraction", std::move(args));
        gesture = MaskDrag{tm->components[target->component].shape, target->component, tm->id, target->handle};
      }
    }
  }
  if (const auto* d = std::get_if<MaskDrag>(&gesture); d && loupe.dragged && loupe.interact_pointer_pos) {
    const geom::Point cur = map.to_norm(*loupe.interact_pointer_pos);
    // Both points go through the current map, so the displacement is measured in image coordinates
    // whatever the zoom.
    const geom::Point origin = map.to_norm(ctx.input().pointer.press_origin.value_or(*loupe.interact_pointer_pos));
    json::Value args = json::Value::object();
    args["id"] = json::Value(static_cast<std::uint64_t>(d->mask));
    args["component"] = json::Value(d->component);
    args["shape"] = json::to_value(dragged_shape(d->shape, d->handle, origin, cur, f.gx, f.gy, ctx.input().modifiers.alt));
    (void)app.run_typed("mask.update", std::move(args));
  }
  // Comes after the update step, so a last movement reported together with the release is sent
  // before the interaction ends.
  if (loupe.drag_stopped && std::holds_alternative<MaskDrag>(gesture)) {
    gesture = std::monostate{};
    (void)app.run_typed("develop.endInteraction", json::Value::object());
  }
}

}  // namespace ui::panels::detail
