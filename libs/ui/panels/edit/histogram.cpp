// The develop histogram at the top of the panel: luma area, colour curves,
// clipping indicators, the HDR halves and the capture line.
#include <algorithm>
#include <cmath>
#include <memory>

#include "catalog/photo.hpp"
#include "gui/containers.hpp"
#include "gui/mesh.hpp"
#include "gui/shape.hpp"
#include "ui/app/app.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/panels/edit/edit.hpp"
#include "ui/panels/edit/plot_ink.hpp"
#include "ui/widgets/labels.hpp"

namespace ui::panels::edit {
namespace {

using gui::Color32;
using gui::Pos2;
using gui::Rect;
using raster::histogram::Histogram;

// area_mesh: the columns from `base` up to each height, one colour.
std::shared_ptr<gui::Mesh> area_mesh(const std::vector<Pos2>& tops, float base, Color32 fill) {
  // Each column adds two vertices, its foot on the base and then its top, so from the second
  // column on the indices at - 2 and at - 1 are the previous foot and top. Two triangles fill the
  // strip between neighbours: for the second column 0, 1, 2 and 1, 2, 3. A single column gives no
  // triangle, and an empty list gives an empty mesh.
  auto mesh = std::make_shared<gui::Mesh>();
  for (std::size_t i = 0; i < tops.size(); ++i) {
    const std::uint32_t at = mesh->next_index();
    mesh->vertices.push_back({gui::pos2(tops[i].x, base), gui::pos2(0, 0), fill});
    mesh->vertices.push_back({tops[i], gui::pos2(0, 0), fill});
    if (i > 0) {
      mesh->add_triangle(at - 2, at - 1, at);
      mesh->add_triangle(at - 1, at, at + 1);
    }
  }
  return mesh;
}

}  // namespace

// A running mean over five bins, cut short at both ends and divided by the number of bins really
// summed, so the edges do not sink. Bin 0 averages bins 0 to 2 and divides by 3, bin 2 averages
// bins 0 to 4 and divides by 5.
std::array<double, 256> smoothed(const raster::histogram::Bins& bins) {
  std::array<double, 256> out{};
  for (int j = 0; j < 256; ++j) {
    const int lo = std::max(j - 2, 0), hi = std::min(j + 2, 255);
    double sum = 0;
    for (int k = lo; k <= hi; ++k) sum += bins[static_cast<std::size_t>(k)];
    out[static_cast<std::size_t>(j)] = sum / (hi - lo + 1);
  }
  return out;
}

// The height that counts as full for the plot, taken from the smoothed colour bins. The outermost
// two bins on each side are passed over, so a pile of clipped pixels flattens the rest less: 1000
// pixels in bin 0 alone smooth to 333 there but count as 200, at bin 2. Starting from 1 keeps the
// callers' division valid for an empty histogram.
double plot_scale(const Histogram& h) {
  double m = 1;
  for (const auto* bins : {&h.r, &h.g, &h.b}) {
    const auto s = smoothed(*bins);
    for (std::size_t j = 2; j <= 253; ++j) m = std::max(m, s[j]);
  }
  return m;
}

bool colourless(const Histogram& h) {
  const auto r = smoothed(h.r), g = smoothed(h.g), b = smoothed(h.b);
  double d = 0, sum_g = 0;
  for (std::size_t j = 0; j < 256; ++j) {
    d += std::abs(r[j] - g[j]) + std::abs(g[j] - b[j]);
    sum_g += g[j];
  }
  return d / std::max(sum_g, 1.0) < 0.02;
}

// Values that are absent or not finite are left out before joining, so no stray separator appears.
// ISO 400, a focal length of 35.4 and no aperture begin the line as "ISO 400 · 35mm"; with no
// values at all the result is empty and histogram() draws nothing.
std::string capture_line(const catalog::model::Meta& meta) {
  std::vector<std::string> parts;
  if (meta.iso) parts.push_back("ISO " + std::to_string(*meta.iso));
  if (meta.focal_mm && std::isfinite(*meta.focal_mm))
    parts.push_back(std::to_string(static_cast<long>(std::round(*meta.focal_mm))) + "mm");
  if (meta.aperture && std::isfinite(*meta.aperture)) {
    char text[32];
    std::snprintf(text, sizeof text, "f/%.1f", static_cast<double>(*meta.aperture));
    parts.push_back(i18n::local_number(text));
  }
  if (!meta.shutter.empty()) parts.push_back(i18n::exposure_time(meta.shutter));
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? " · " : "") + parts[i];
  return out;
}

// The main slot is shared by whichever photo is shown, so its histogram counts only when the
// texture belongs to this photo. The thumbnail slot is keyed by the photo and needs no such check;
// it is the fallback until the main one fits.
std::optional<Histogram> preview_histogram(OmbrevalisApp& app, PhotoId photo) {
  const auto& textures = app.renderer.textures;
  if (auto it = textures.find(render::Slot::main()); it != textures.end() && it->second.photo == photo &&
                                                     it->second.histogram)
    return it->second.histogram;
  if (auto it = textures.find(render::Slot::thumb(photo)); it != textures.end() && it->second.histogram)
    return it->second.histogram;
  return std::nullopt;
}

// Picks the histogram to draw, with two extra sources for HDR: a small render requested while an
// interaction runs, and the last HDR histogram remembered for the photo.
std::optional<Histogram> chosen_histogram(OmbrevalisApp& app, gui::Context& ctx, PhotoId photo) {
  engine::Settings settings = app.session.develop_of(photo);
  const bool hdr = settings && settings->hdr.enabled;
  const bool interacting = app.session.interaction.has_value();
  if (interacting && hdr) {
    const bool crop = app.state.right == state::RightPanel::crop;
    if (auto job = app.session.render_job(photo, 192, 192, false, !crop)) {
      // The full job is built only for its key. Comparing it with the key of the result already
      // held avoids asking again, frame after frame, for a render that is there.
      const engine::media::RenderJob full = app.renderer.job_for(render::Slot::hdr_histogram(), *job);
      const auto& held = app.renderer.hdr_histogram;
      if (!held || held->key != full.job_key) app.renderer.request(render::Slot::hdr_histogram(), *job, 95);
    }
  }
  // The key is not compared here, only the photo: during a drag a result from slightly older
  // settings is still drawn rather than dropping back to the preview.
  std::optional<Histogram> chosen;
  if (interacting && app.renderer.hdr_histogram && app.renderer.hdr_histogram->photo == photo &&
      app.renderer.hdr_histogram->histogram)
    chosen = app.renderer.hdr_histogram->histogram;
  else
    chosen = preview_histogram(app, photo);
  // The last histogram with an HDR part is kept per photo. When HDR is on but the current one
  // lacks that part, the kept one stands in; otherwise histogram() would lose its band row and the
  // panel below would jump by 26 points.
  const gui::Id memory = gui::Id("hdrHistogram").with(photo.value);
  if (chosen && chosen->hdr)
    ctx.data().insert(memory, *chosen);
  else if (hdr)
    if (auto stored = ctx.data().get<Histogram>(memory)) chosen = stored;
  return chosen;
}

void histogram(OmbrevalisApp& app, gui::Ui& ui, PhotoId photo, const theme::Tokens& t) {
  gui::Context& ctx = ui.ctx();
  // The histogram must be chosen before the space is allocated, because its HDR part decides the
  // height: 118 points without it, 144 with it.
  const std::optional<Histogram> h = chosen_histogram(app, ctx, photo);
  const bool hdr = h && h->hdr;
  const Rect rect = ui.allocate_space(gui::vec2(ui.available_width(), 118 + (hdr ? 26.0f : 0.0f)));
  gui::Response r = ui.interact(rect, ui.id().with("histogram"), gui::Sense::click());
  widgets::register_widget(ctx, "histogram", rect);
  if (r.is_clicked()) app.state.showClipping = !app.state.showClipping;
  if (!ui.is_visible()) return;
  gui::Painter p = ui.painter();
  p.rect_filled(rect, gui::CornerRadius{}, t.control);
  const float left = rect.min.x, right = rect.max.x, top = rect.min.y + 6;
  // The plot keeps the same height in both forms: 118 - 6 - 26 and 144 - 6 - 52 both leave 86
  // points.
  const float base = rect.max.y - 26 - (hdr ? 26.0f : 0.0f);
  const float plot_h = base - top;
  const Color32 ink = t.text;

  float split = right;
  if (hdr) {
    const auto& bins = *h->hdr;
    split = left + (right - left) * static_cast<float>(bins.from) / 255.0f;
    // At least one band, so the width below never divides by zero; 2.4 stops round to two bands.
    // Bands past the fourth reuse the last colour.
    const int n = std::max(static_cast<int>(std::round(bins.stops)), 1);
    const float w = (right - split) / static_cast<float>(n);
    const Color32 plain = Color32::from_rgb(228, 228, 230);
    static const std::array<Color32, 4> hot = {Color32::from_rgb(255, 214, 92), Color32::from_rgb(255, 150, 40),
                                               Color32::from_rgb(235, 64, 52), Color32::from_rgb(214, 60, 210)};
    p.rect_filled(Rect(gui::pos2(left, base + 2), gui::pos2(split - 1, base + 7)), gui::CornerRadius{}, plain);
    for (int k = 0; k < n; ++k) {
      const Color32 c = app.state.hdrVisualize ? hot[static_cast<std::size_t>(std::min(k, 3))] : plain;
      p.rect_filled(Rect(gui::pos2(split + static_cast<float>(k) * w + 1, base + 2),
                         gui::pos2(split + static_cast<float>(k + 1) * w - 1, base + 7)),
                    gui::CornerRadius{}, c);
    }
    p.text(gui::pos2((left + split) / 2, base + 18), gui::Align2::center_center(), std::string(i18n::tr("SDR")),
           gui::FontId::proportional(12.5f), ink);
    p.text(gui::pos2((split + right) / 2, base + 18), gui::Align2::center_center(), std::string(i18n::tr("HDR")),
           gui::FontId::proportional(12.5f), ink);
    const Rect info = Rect::from_center_size(gui::pos2(right - 16, base + 18), gui::Vec2::splat(14));
    icons::paint_with(p, info, icons::Icon::Info, ink);
    gui::Response tip = ui.interact(info, ui.id().with("hdrHistogramInfo"), gui::Sense::hover());
    gui::on_hover_text(tip, std::string(i18n::tr(
                                "Left: the standard (SDR) range up to SDR white. Right: the HDR range, one band per stop "
                                "above SDR white (the orange line: the HDR headroom). With Visualize HDR range on, the "
                                "bands take its colours.")));
    if (n >= 2)
      for (int k = 1; k < n; ++k) {
        const float x = split + static_cast<float>(k) * w;
        for (float y = top; y < base; y += 9)
          p.line_segment(gui::pos2(x, y), gui::pos2(x, std::min(y + 5, base)),
                         gui::Stroke{1, Color32::from_rgb(150, 150, 150)});
      }
    p.line_segment(gui::pos2(split, top), gui::pos2(split, base), gui::Stroke{1.5f, Color32::from_rgb(160, 160, 160)});
    engine::Settings settings = app.session.develop_of(photo);
    // Everything above the photo's headroom is shaded, but only when the histogram reaches clearly
    // beyond it. With a headroom of 2 and 4 stops in the histogram, the orange line stands halfway
    // across the HDR side. Without settings 3 stops are assumed.
    const double headroom = settings ? settings->hdr.max_ev : 3.0;
    if (std::isfinite(headroom) && headroom < bins.stops - 0.05) {
      const float hx = split + std::clamp(static_cast<float>(headroom) / bins.stops, 0.0f, 1.0f) * (right - split);
      p.rect_filled(Rect(gui::pos2(hx, top), gui::pos2(right, base)), gui::CornerRadius{},
                    Color32::from_rgba_premultiplied(0, 0, 0, 70));
      p.line_segment(gui::pos2(hx, top), gui::pos2(hx, base), gui::Stroke{1, Color32::from_rgb(230, 150, 60)});
    }
  }

  if (h) {
    // One scale serves all four curves so that their heights can be compared. It is taken from the
    // colours only, hence the cap at 1, which luma may need. The square root lifts low counts: a
    // bin at a quarter of the scale is drawn half as high.
    const double m = plot_scale(*h);
    auto tops = [&](const raster::histogram::Bins& bins) {
      const auto s = smoothed(bins);
      std::vector<Pos2> out;
      out.reserve(256);
      for (std::size_t j = 0; j < 256; ++j) {
        const float f = static_cast<float>(std::min(std::sqrt(s[j] / m), 1.0));
        out.push_back(gui::pos2(left + (right - left) * static_cast<float>(j) / 255.0f, base - f * plot_h));
      }
      return out;
    };
    p.add(gui::MeshShape{area_mesh(tops(h->luma), base, Color32::from_rgba_premultiplied(42, 42, 42, 89))});
    // This ink hides the text colour of the same name only inside this block; the capture line
    // further down uses the outer one again.
    const PlotInk ink = plot_ink(t.control);
    // When the three curves nearly coincide, green alone is drawn in a neutral colour instead of
    // three lines on top of each other.
    if (colourless(*h)) {
      p.add(gui::Shape::line(tops(h->g), gui::Stroke{1.5f, ink.neutral}));
    } else {
      p.add(gui::Shape::line(tops(h->r), gui::Stroke{1.5f, ink.red}));
      p.add(gui::Shape::line(tops(h->g), gui::Stroke{1.5f, ink.green}));
      p.add(gui::Shape::line(tops(h->b), gui::Stroke{1.5f, ink.blue}));
    }
    const auto [shadows, highlights] = h->clipping();
    const Color32 box = app.state.showClipping ? t.control_hover : Color32::from_rgb(60, 60, 60);
    // The box colour tells whether the clipping display is on, the icon whether this end clips: it
    // turns white above 0.3 percent of the fraction's whole.
    for (const auto& [x, fraction] : {std::pair{left + 12, shadows}, std::pair{right - 12, highlights}}) {
      const Rect b = Rect::from_center_size(gui::pos2(x, base + 10), gui::vec2(14, 12));
      p.rect_filled(b, gui::CornerRadius::same(2), box);
      icons::paint_with(p, b.shrink(2), static_cast<icons::Icon>(35),
                        fraction > 0.003f ? Color32::from_rgb(255, 255, 255) : Color32::from_rgb(130, 130, 130));
    }
  }
  if (const catalog::model::Photo* record = app.session.catalog.photo(photo)) {
    const std::string line = capture_line(record->meta);
    // Between the clipping boxes (14 points wide, 12 in from each end; on
    // the line of the HDR bands above it when they are shown), cut with
    // "…" in a narrow panel.
    const float inset = h && !hdr ? 12 + 7 + 4 : 6;
    const Rect room(gui::pos2(left + inset, rect.max.y - 22), gui::pos2(right - inset, rect.max.y - 4));
    // Beside the clipping boxes the insets take 46 points together, so a narrower panel has no
    // room and the line is skipped.
    if (!line.empty() && room.width() > 0)
      (void)widgets::fitted_text(ui, "histogramInfo", room, gui::Align2::center_center(), line,
                                 gui::FontId::proportional(12.5f), ink);
  }
}

}  // namespace ui::panels::edit
