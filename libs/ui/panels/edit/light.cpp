// The Light section: exposure and tone, the HDR block with its SDR
// rendition, and the tone-curve editor (parametric preview or one of the
// four point curves, edited on the canvas).
#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "color/spline.hpp"
#include "gui/containers.hpp"
#include "gui/mesh.hpp"
#include "gui/shape.hpp"
#include "gui/widgets.hpp"
#include "ui/app/app.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/panels/edit/edit.hpp"
#include "ui/widgets/labels.hpp"
#include "ui/panels/edit/plot_ink.hpp"

namespace ui::panels::edit {
namespace {

using develop::settings::Point;
using develop::settings::ToneCurve;
using gui::Color32;
using gui::Pos2;
using gui::Rect;

// The order here is the order of the rows on screen; light() walks the lists as they stand.
constexpr std::array<std::string_view, 6> kLightRows = {"light.exposure", "light.contrast", "light.highlights",
                                                        "light.shadows",  "light.whites",   "light.blacks"};
constexpr std::array<std::string_view, 6> kSdrRows = {"hdr.sdrBrightness", "hdr.sdrContrast", "hdr.sdrHighlights",
                                                      "hdr.sdrShadows",    "hdr.sdrWhites",   "hdr.sdrClarity"};

// The id is compared as text throughout this section, names the widget and goes out in the curve
// commands, so it must stay in step with channel_points() and curve_histogram(). The name is only
// for people and is translated where the tip is built.
struct Channel {
  std::string_view id;
  std::string_view name;
};
const std::array<Channel, 5>& channels() {
  static const std::array<Channel, 5> list = {
      Channel{"parametric", "Parametric curve"}, Channel{"master", "Point curve"}, Channel{"red", "Red channel"},
      Channel{"green", "Green channel"},         Channel{"blue", "Blue channel"},
  };
  return list;
}

// The name is translated on its own before it is put into the sentence, so both texts need an
// entry of their own.
std::string channel_tip(std::string_view name) {
  return i18n::fill(i18n::tr("{} — double-click to reset it"), {i18n::tr(name)});
}

// Each point becomes a two-element array, so the plain diagonal is [[0, 0], [1, 1]].
json::Value points_json(const CurvePoints& points) {
  json::Array list;
  for (const auto& [x, y] : points) list.push_back(json::Array{json::Value(x), json::Value(y)});
  return json::Value(std::move(list));
}

// The command carries the whole list of points, not just the changed one, so callers must pass the
// complete edited curve.
void send_curve(OmbrevalisApp& app, std::string_view channel, const CurvePoints& points) {
  send(app, "develop.curve", json::Object{{"channel", std::string(channel)}, {"points", points_json(points)}});
}

void channel_row(OmbrevalisApp& app, gui::Ui& ui, const theme::Tokens& t) {
  // A reference into the app state, not a copy: a click handled in the loop below already changes
  // what the later buttons of the same frame compare with.
  const std::string& shown = app.state.curveChannel;
  const PlotInk ink = plot_ink(t.surface);
  ui.horizontal([&](gui::Ui& row) {
    for (const Channel& c : channels()) {
      auto [rect, r] = row.allocate_exact_size(gui::vec2(24, 24), gui::Sense::click());
      widgets::register_widget(row.ctx(), "curveChannel:" + std::string(c.id), rect);
      const bool on = shown == c.id;
      r.widget_info(gui::Role::Button, std::string(c.name), std::nullopt, on);
      if (row.is_visible()) {
        gui::Painter p = row.painter();
        if (c.id == "parametric") {
          icons::paint_with(p, rect.shrink(4), icons::Icon::Curve, on ? t.text_strong : t.icon);
        } else {
          const Color32 colour = channel_ink(ink, c.id);
          p.circle_stroke(rect.center(), 7, gui::Stroke{2, colour});
          if (on) p.circle_filled(rect.center(), 3.5f, colour);
        }
        if (on)
          p.line_segment(gui::pos2(rect.min.x + 4, rect.max.y + 1), gui::pos2(rect.max.x - 4, rect.max.y + 1),
                         gui::Stroke{2, t.text_strong});
      }
      gui::on_hover_text(r, channel_tip(c.name));
      // A double click counts only on the button its first click hit.
      const gui::Id last_click = gui::Id("curve-channel-click");
      // Read before the click below overwrites it. In the other order the stored id would match on
      // any double click, even one whose first click hit a neighbouring button.
      const bool again = row.ctx().data().get<std::string>(last_click) == std::string(c.id);
      if (r.is_clicked()) row.ctx().data().insert(last_click, std::string(c.id));
      // Tested before the plain click so that the double click resets the channel as well as
      // selecting it.
      if (r.is_double_clicked() && again) {
        app.state.curveChannel = std::string(c.id);
        send(app, "curve.reset", json::Object{{"channel", std::string(c.id)}});
      } else if (r.is_clicked()) {
        app.state.curveChannel = std::string(c.id);
      }
    }
    row.with_layout(gui::Layout::right_to_left(), [&](gui::Ui& right) {
      tat_button(app, right, "tat:curve", "Targeted adjustment: drag up/down on the photo to adjust the curve there");
    });
  });
}

// Curve values run from 0 to 1 with y upwards, the screen's y runs downwards, hence the
// subtraction from the lower edge. On a canvas of 200 points at the origin, (0.25, 0.75) lands at
// (50, 50).
Pos2 screen_of(Rect canvas, double x, double y) {
  return gui::pos2(canvas.min.x + static_cast<float>(x) * canvas.width(),
                   canvas.max.y - static_cast<float>(y) * canvas.height());
}

// The inverse of screen_of(). Clamping lets a drag leave the canvas while the point stays on its
// edge; the canvas must have a size, which curve_editor() ensures with its minimum side.
std::pair<double, double> canvas_of(Rect canvas, Pos2 p) {
  const float x = std::clamp((p.x - canvas.min.x) / canvas.width(), 0.0f, 1.0f);
  const float y = std::clamp((canvas.max.y - p.y) / canvas.height(), 0.0f, 1.0f);
  return {static_cast<double>(x), static_cast<double>(y)};
}

void polyline(gui::Painter& p, std::vector<Pos2> points, Color32 colour) {
  p.add(gui::Shape::line(std::move(points), gui::Stroke{2, colour}));
}

// The point-curve canvas: drawing and the edits of one frame.
void point_canvas(OmbrevalisApp& app, gui::Ui& ui, const Frame& frame, Rect canvas, const gui::Response& r,
                  std::string_view channel) {
  gui::Context& ctx = ui.ctx();
  const theme::Tokens& t = frame.tokens;
  // The points are read afresh from the settings each frame. An edit changes this local copy and
  // is sent as a command too, so the drawing below shows it at once. Only the index of the dragged
  // point lives on between frames, stored per channel.
  CurvePoints points = clean_points(channel_points(frame.settings->curve, channel));
  const gui::Id memory = gui::Id("curve-drag").with(channel);
  // Two layers of optional are folded into one: nothing stored yet and a stored "no drag" both
  // come out as no drag.
  std::optional<std::size_t> dragged = ctx.data().get<std::optional<std::size_t>>(memory).value_or(std::nullopt);
  const auto& in = ctx.input();
  const std::optional<Pos2> pointer = in.pointer.latest_pos;

  bool removed = false;
  if (r.is_double_clicked() && pointer) {
    // The first and last points cannot be removed, so the curve keeps at least two. Of three
    // points only the middle one, index 1, can go.
    if (auto hit = hit_point(points, canvas, *pointer); hit && *hit != 0 && *hit + 1 != points.size()) {
      points.erase(points.begin() + static_cast<std::ptrdiff_t>(*hit));
      send_curve(app, channel, points);
      removed = true;
    }
  }
  // Skipped after a removal: the same double click may also count as a click, and with the point
  // gone it would hit empty canvas and insert a new one there.
  if (!removed) {
    if (r.drag_started) {
      send(app, "develop.beginInteraction", json::Object{{"label", "Tone Curve"}});
      // The place of the press is preferred, since the pointer may have moved on by the time the
      // drag starts and would miss the point it was aimed at.
      std::optional<Pos2> at = in.pointer.press_origin ? in.pointer.press_origin : pointer;
      if (at) {
        if (auto hit = hit_point(points, canvas, *at)) {
          dragged = *hit;
        } else {
          auto [x, y] = canvas_of(canvas, *at);
          // A drag begun on empty canvas creates a point and holds it straight away, which is why
          // insert_point() also returns the index.
          auto [list, index] = insert_point(points, x, y);
          points = std::move(list);
          send_curve(app, channel, points);
          dragged = index;
        }
      }
    } else if (r.dragged && dragged) {
      // The index comes from an earlier frame while the list is rebuilt from the settings, so it
      // may have become too large, for instance after the curve was reset.
      if (*dragged < points.size()) {
        double x, y;
        // With Alt the point moves by a tenth of the pointer's step from where it is: 20 points on
        // a canvas 200 wide change x by 0.01. Without it the point goes to the pointer itself.
        if (in.modifiers.alt) {
          x = std::clamp(points[*dragged].first + 0.1 * static_cast<double>(in.pointer.delta.x / canvas.width()), 0.0,
                         1.0);
          y = std::clamp(points[*dragged].second - 0.1 * static_cast<double>(in.pointer.delta.y / canvas.height()),
                         0.0, 1.0);
        } else if (pointer) {
          std::tie(x, y) = canvas_of(canvas, *pointer);
        } else {
          x = points[*dragged].first;
          y = points[*dragged].second;
        }
        // limit_x() keeps the point between its neighbours, so the list stays sorted and the
        // stored index goes on naming the same point.
        points[*dragged] = {limit_x(points, *dragged, x), y};
        send_curve(app, channel, points);
      }
    } else if (r.is_clicked() && pointer && !hit_point(points, canvas, *pointer)) {
      auto [x, y] = canvas_of(canvas, *pointer);
      points = insert_point(points, x, y).first;
      send_curve(app, channel, points);
    }
  }
  // Stands outside the removal test so that each drag that stops ends the interaction begun at its
  // start.
  if (r.drag_stopped) {
    dragged.reset();
    send(app, "develop.endInteraction", json::Value::object());
  }
  // Written in every frame, also when empty, so that a finished drag is not picked up again in the
  // next one.
  ctx.data().insert(memory, dragged);

  // The curve, its points and the readout.
  const Color32 colour = channel_ink(plot_ink(t.surface_sunken), channel);
  gui::Painter p = ui.painter();
  if (ui.is_visible()) {
    std::vector<color::spline::MonotoneCurve::Point> knots(points.begin(), points.end());
    // Relies on clean_points() having sorted the knots and left at least two. The curve is then
    // sampled at 97 places and clamped, so the line stays inside the canvas.
    const auto curve = color::spline::MonotoneCurve::make(std::span<const color::spline::MonotoneCurve::Point>(knots));
    std::vector<Pos2> line;
    for (int i = 0; i <= 96; ++i) {
      const double x = i / 96.0;
      line.push_back(screen_of(canvas, x, std::clamp(curve.eval(x), 0.0, 1.0)));
    }
    polyline(p, std::move(line), colour);
  }
  std::optional<std::size_t> lit = dragged;
  if (!lit && r.hovered && pointer) lit = hit_point(points, canvas, *pointer);
  if (r.hovered && pointer && hit_point(points, canvas, *pointer)) ctx.set_cursor_icon(gui::CursorIcon::Grab);
  // Set after the open hand, because a dragged point usually lies under the pointer too and the
  // closed hand should win.
  if (dragged) ctx.set_cursor_icon(gui::CursorIcon::Grabbing);
  if (ui.is_visible()) {
    for (std::size_t i = 0; i < points.size(); ++i) {
      const Pos2 at = screen_of(canvas, points[i].first, points[i].second);
      if (lit == i) {
        p.circle_filled(at, 5.5f, colour);
        p.circle_stroke(at, 5.5f, gui::Stroke{1, t.surface_sunken});
      } else {
        p.circle_filled(at, 4, colour);
      }
    }
    if (dragged && *dragged < points.size())
      p.text(canvas.min + gui::vec2(6, 4), gui::Align2::left_top(), readout(points[*dragged]),
             gui::FontId::proportional(11), t.text_muted);
  }
}

}  // namespace

// Column heights from 0 to 1 for the backdrop of the curve. Channels other than the three colours,
// the parametric curve included, use luma.
std::array<float, 256> curve_histogram(const raster::histogram::Histogram& h, std::string_view channel) {
  const auto& bins = channel == "red" ? h.r : channel == "green" ? h.g : channel == "blue" ? h.b : h.luma;
  // With an HDR part only the bins below its start are used and stretched over the full width, as
  // the curve covers the SDR range. The lower bound of 2 keeps the mapping from collapsing to a
  // single bin.
  const int n = h.hdr ? static_cast<int>(std::clamp<std::uint64_t>(h.hdr->from, 2, 256)) : 256;
  std::array<double, 256> value{};
  double m = 1;
  for (int i = 0; i < 256; ++i) {
    // Maps the column to a bin and averages up to two bins on either side without crossing into
    // the HDR bins. With n = 128, column 100 falls on bin 49 and averages bins 47 to 51; column
    // 255 falls on bin 127 and averages only 125 to 127.
    const int c = (n - 1) * i / 255;
    const int lo = std::max(c - 2, 0), hi = std::min(c + 3, n);
    double sum = 0;
    for (int k = lo; k < hi; ++k) sum += k < 256 ? bins[static_cast<std::size_t>(k)] : 0;
    value[static_cast<std::size_t>(i)] = sum / (hi - lo);
    m = std::max(m, value[static_cast<std::size_t>(i)]);
  }
  std::array<float, 256> out{};
  for (std::size_t i = 0; i < 256; ++i) out[i] = static_cast<float>(std::sqrt(value[i] / m));
  return out;
}

// Adds four smooth bumps, one per region between the splits, to the diagonal. With splits at 25,
// 50 and 75 and only lights at 100, x = 0.625 is the middle of its region: the weight is 1, the
// sum 0.22, and y = 0.625 + 0.9375 * 0.22, about 0.83.
double parametric_y(const ToneCurve& c, double x) {
  const double s = c.split_shadows / 100.0, m = c.split_mid / 100.0, h = c.split_highlights / 100.0;
  const std::array<std::array<double, 3>, 4> regions = {{{0.0, s, c.shadows}, {s, m, c.darks}, {m, h, c.lights},
                                                          {h, 1.0, c.highlights}}};
  double sum = 0;
  for (const auto& [lo, hi, a] : regions) {
    // A bump reaches 0.75 of the region's width plus 0.05 to each side, so neighbouring regions
    // overlap without a kink. The 0.05 also keeps the divisor above zero when two splits coincide.
    // Beyond that reach t is clamped and the weight is 0.
    const double t = std::clamp((x - (lo + hi) / 2) / (0.75 * (hi - lo) + 0.05), -1.0, 1.0);
    const double weight = 0.5 + 0.5 * std::cos(std::numbers::pi * t);
    sum += 0.22 * (a / 100) * weight;
  }
  // The factor 4x(1 - x) is 1 in the middle and 0 at both ends, so black and white stay where they
  // are whatever the amounts.
  return std::clamp(x + 4 * x * (1 - x) * sum, 0.0, 1.0);
}

// Gives the other helpers a list they can rely on: finite, sorted by x and at least two long.
// Values that are not finite go first, as a NaN would break the ordering the sort needs. Points
// with equal x keep their stored order, and fewer than two points become the diagonal.
CurvePoints clean_points(const std::vector<Point>& stored) {
  CurvePoints out;
  for (const Point& p : stored)
    if (std::isfinite(p.x) && std::isfinite(p.y)) out.emplace_back(p.x, p.y);
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  if (out.size() < 2) out = {{0.0, 0.0}, {1.0, 1.0}};
  return out;
}

// Returns a reference into the curve passed in, so it must not outlive those settings. An id that
// is not a colour gives the master curve.
const std::vector<Point>& channel_points(const ToneCurve& curve, std::string_view channel) {
  if (channel == "red") return curve.red;
  if (channel == "green") return curve.green;
  if (channel == "blue") return curve.blue;
  return curve.master;
}

// Finds the nearest point and accepts it within 10 screen points. Measuring on screen rather than
// in curve values keeps the catch area round and equally large at each canvas size. Of two equally
// near points the lower index wins.
std::optional<std::size_t> hit_point(const CurvePoints& points, Rect canvas, Pos2 pos) {
  std::optional<std::size_t> best;
  float best_d = 0;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const float d = (screen_of(canvas, points[i].first, points[i].second) - pos).length();
    if (!best || d < best_d) {
      best = i;
      best_d = d;
    }
  }
  if (best && best_d < 10) return best;
  return std::nullopt;
}

// Expects a sorted list and keeps it so. The new point goes before the first one with a larger x,
// hence after any with the same x: 0.5 into 0, 0.5, 1 gets index 2. An x beyond the last point is
// appended.
std::pair<CurvePoints, std::size_t> insert_point(CurvePoints points, double x, double y) {
  std::size_t at = points.size();
  for (std::size_t i = 0; i < points.size(); ++i)
    if (points[i].first > x) {
      at = i;
      break;
    }
  points.insert(points.begin() + static_cast<std::ptrdiff_t>(at), {x, y});
  return {std::move(points), at};
}

// Keeps a gap of 0.01 to both neighbours: between 0.2 and 0.6 a wish for 0.7 ends at 0.59. The end
// points are held back only by their one neighbour, so x must already lie within 0 to 1.
double limit_x(const CurvePoints& points, std::size_t i, double x) {
  const bool first = i == 0, last = i + 1 == points.size();
  const double lower = first ? 0.0 : points[i - 1].first + 0.01;
  const double upper = last ? 1.0 : points[i + 1].first - 0.01;
  if (first && last) return x;
  if (first) return std::min(x, upper);
  if (last) return std::max(x, lower);
  // Neighbours less than 0.02 apart leave no valid range, and std::clamp requires its bounds in
  // order. The point then goes halfway: 0.505 between 0.50 and 0.51.
  if (lower <= upper) return std::clamp(x, lower, upper);
  return (points[i - 1].first + points[i + 1].first) / 2;
}

// Shows curve values on the 0 to 255 scale, rounded: (0.5, 0.25) reads "128 / 64".
std::string readout(std::pair<double, double> p) {
  return std::to_string(static_cast<long>(std::round(p.first * 255))) + " / " +
         std::to_string(static_cast<long>(std::round(p.second * 255)));
}

void hdr_row(OmbrevalisApp& app, gui::Ui& ui) {
  bool on = app.state.hdrVisualize;
  gui::Response r = gui::widgets::checkbox(ui, on, std::string(i18n::tr("Visualize HDR")));
  widgets::register_widget(ui.ctx(), "check:hdrVisualize", r.rect);
  gui::on_hover_text(r, std::string(i18n::tr(
                            "Grey below SDR white; yellow, orange, red, magenta up to 1, 2, 3 and over 3 stops above it")));
  // Goes straight into the app state and not out as a develop command, so it changes the view and
  // not the photo's settings. The histogram reads the same flag to colour its HDR bands.
  if (r.changed) app.state.hdrVisualize = on;
}

void curve_editor(OmbrevalisApp& app, gui::Ui& ui, const Frame& frame) {
  const theme::Tokens& t = frame.tokens;
  row_frame(ui, gui::Margin{24, 22, 6, 4}, [&](gui::Ui& row) { channel_row(app, row, t); });
  // Copied after the channel row has run, so a click there already switches the canvas in this
  // frame.
  const std::string channel = app.state.curveChannel;
  const bool parametric = channel == "parametric";

  // Leaves 24 points on each side, but never goes below 80, so the divisions by the canvas size
  // stay valid in a very narrow panel.
  const float side = std::max(ui.available_width() - 48, 80.0f);
  const Rect area = ui.allocate_space(gui::vec2(ui.available_width(), side + 12));
  const Rect canvas = Rect::from_min_size(area.min + gui::vec2(24, 6), gui::Vec2::splat(side));
  // The channel is part of the id, so each curve has its own interaction state and a drag cannot
  // carry over to another channel.
  gui::Response r = ui.interact(canvas, gui::Id("curve").with(channel), gui::Sense::click_and_drag());
  widgets::register_widget(ui.ctx(), "curve", canvas);
  gui::context_menu(r, [&](gui::Ui& menu) { curve_reset_menu(app, menu, channel); });

  gui::Painter p = ui.painter();
  if (ui.is_visible()) {
    p.rect_filled(canvas, gui::CornerRadius::same(2), t.surface_sunken);
    const PlotInk ink = plot_ink(t.surface_sunken);
    if (auto h = preview_histogram(app, frame.photo)) {
      const auto columns = curve_histogram(*h, channel);
      auto mesh = std::make_shared<gui::Mesh>();
      Color32 fill = Color32::from_rgba_premultiplied(35, 35, 35, 69);
      if (channel == "red" || channel == "green" || channel == "blue") fill = widgets::times(channel_ink(ink, channel), 0.27f);
      for (std::size_t i = 0; i < 256; ++i) {
        const float x = canvas.min.x + static_cast<float>(i) * canvas.width() / 255.0f;
        const std::uint32_t at = mesh->next_index();
        mesh->vertices.push_back({gui::pos2(x, canvas.max.y), gui::pos2(0, 0), fill});
        mesh->vertices.push_back({gui::pos2(x, canvas.max.y - columns[i] * canvas.height()), gui::pos2(0, 0), fill});
        if (i > 0) {
          mesh->add_triangle(at - 2, at - 1, at);
          mesh->add_triangle(at - 1, at, at + 1);
        }
      }
      p.add(gui::MeshShape{std::move(mesh)});
    }
    const gui::Stroke grid{1, ink.grid};
    for (float f : {0.25f, 0.5f, 0.75f}) {
      p.vline(canvas.min.x + f * canvas.width(), canvas.min.y, canvas.max.y, grid);
      p.hline(canvas.min.x, canvas.max.x, canvas.max.y - f * canvas.height(), grid);
    }
    // The diagonal marks the unchanged curve, where output equals input.
    p.line_segment(canvas.left_bottom(), canvas.right_top(), gui::Stroke{1, ink.diagonal});
  }
  // The parametric curve is only drawn on the canvas, from 65 samples, and is edited through its
  // four rows. The footer and rows are laid out even when the canvas is not visible, so the panel
  // keeps its height.
  if (parametric) {
    if (ui.is_visible()) {
      std::vector<Pos2> line;
      for (int i = 0; i <= 64; ++i) {
        const double x = i / 64.0;
        line.push_back(screen_of(canvas, x, parametric_y(frame.settings->curve, x)));
      }
      polyline(p, std::move(line), plot_ink(t.surface_sunken).neutral);
    }
    curve_footer(app, ui, *frame.settings);
    for (std::string_view row : {"curve.highlights", "curve.lights", "curve.darks", "curve.shadows"})
      control(app, ui, *frame.settings, row, true);
  } else {
    point_canvas(app, ui, frame, canvas, r, channel);
    curve_footer(app, ui, *frame.settings);
  }
  control(app, ui, *frame.settings, "curve.refineSaturation", true);
}

void light(OmbrevalisApp& app, gui::Ui& ui, const Frame& frame) {
  const DevelopSettings& s = *frame.settings;
  // The SDR rendition is offered only while HDR is on; the light rows come in both cases and the
  // curve follows either.
  if (s.hdr.enabled) {
    row_frame(ui, gui::Margin{24, 22, 4, 4}, [&](gui::Ui& row) { hdr_row(app, row); });
    control(app, ui, s, "hdr.maxEv", true);
    for (std::string_view row : kLightRows) control(app, ui, s, row, true);
    ui.add_space(6);
    flyout(app, ui, "sdrRendition", "SDR Rendition", 9);
    if (app.state.flyout_open("sdrRendition")) {
      for (std::string_view row : kSdrRows) control(app, ui, s, row, true);
      ui.add_space(6);
    }
  } else {
    for (std::string_view row : kLightRows) control(app, ui, s, row, true);
    ui.add_space(6);
  }
  flyout(app, ui, "curve", "Curve", 50);
  if (app.state.flyout_open("curve")) curve_editor(app, ui, frame);
  ui.add_space(8);
}

}  // namespace ui::panels::edit
