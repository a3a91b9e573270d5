// One person's page: the faces carrying the name, then the faces that look
// like the person, to open, confirm or leave.
#include <algorithm>
#include <cmath>

#include "gui/containers.hpp"
#include "gui/context.hpp"
#include "gui/widgets.hpp"
#include "ui/app/app.hpp"
#include "ui/panels/faces/people.hpp"
#include "ui/widgets/theme.hpp"
#include "ui/widgets/widgets.hpp"

namespace ui::panels::person {
namespace {

struct Face {
  std::uint64_t photo = 0;
  std::uint32_t index = 0;
  geom::Rect rect;
};

std::vector<Face> faces_of(const json::Value& page, std::string_view key) {
  std::vector<Face> out;
  const json::Value* list = page.is_object() ? page.find(key) : nullptr;
  if (!list || !list->is_array()) return out;
  // The same reading as the unnamed faces' list.
  json::Object wrapped{{"faces", *list}};
  for (const auto& f : faces::read_unnamed(json::Value(std::move(wrapped))).faces)
    out.push_back({f.photo, f.index, geom::Rect{f.x0, f.y0, f.x1, f.y1}});
  return out;
}

const json::Value& page_of(OmbrevalisApp& app, const std::string& name, double now) {
  faces::FaceUi& f = app.faces;
  const std::uint64_t generation = app.session.catalog.revision();
  if (!f.person_page || f.person_name != name || f.person_generation != generation ||
      (f.person_indexed != f.face_indexed && now - f.person_time >= 1.0)) {
    auto r = app.session.execute("faces.person", json::Value(json::Object{{"name", name}}));
    f.person_page = r ? *r : json::Value::object();
    f.person_name = name;
    f.person_generation = generation;
    f.person_indexed = f.face_indexed;
    f.person_time = now;
  }
  return *f.person_page;
}

}  // namespace

void show(OmbrevalisApp& app, gui::Ui& ui, const std::string& name) {
  const theme::Tokens t = theme::Tokens::get_or_charcoal(ui.ctx());
  const double now = ui.ctx().input().time;
  const float scale = ui.ctx().pixels_per_point();
  const json::Value page = page_of(app, name, now);
  std::string shown = name;
  if (const json::Value* n = page.is_object() ? page.find("name") : nullptr; n && n->if_string() && !n->if_string()->empty())
    shown = *n->if_string();
  const std::vector<Face> confirmed = faces_of(page, "confirmed"), more = faces_of(page, "more");
  std::uint64_t total = confirmed.size();
  if (const json::Value* v = page.is_object() ? page.find("total") : nullptr; v && v->if_u64()) total = *v->if_u64();

  bool back = false, photos = false;
  ui.add_space(8);
  ui.horizontal([&](gui::Ui& row) {
    row.add_space(16);
    back = faces::button(row, "person:back", "‹ People").is_clicked();
    gui::widgets::LabelOptions o;
    o.color = t.text;
    o.font = theme::Tokens::semibold(15);
    gui::widgets::label(row, shown, o);
    gui::widgets::LabelOptions m;
    m.color = t.text_muted;
    gui::widgets::label(row, total == 1 ? std::string("1 face") : std::to_string(total) + " faces", m);
    row.with_layout(gui::Layout::right_to_left(), [&](gui::Ui& end) {
      end.add_space(16);
      gui::Response r = faces::button(end, "person:photos", "Show photos");
      gui::on_hover_text(r, "Their photos in the grid");
      photos = r.is_clicked();
    });
  });
  ui.add_space(6);
  if (back) {
    (void)app.run_typed("view.people", json::Value::object());
    return;
  }
  if (photos) {
    auto r = app.run_typed("library.filter", json::Value(json::Object{{"person", shown}}));
    if (r) r = app.run_typed("view.photoGrid", json::Value::object());
    if (!r) app.toast_now(r.error().message);
    return;
  }
  if (total == 0) {
    ui.add_space(30);
    gui::widgets::LabelOptions o;
    o.color = t.text_muted;
    gui::widgets::label(ui, "No faces by that name. They may have been renamed or removed. Go back to People", o);
    return;
  }
  const bool ready = app.faces.face_active ||
                     (page.is_object() && page.find("ready") && page.find("ready")->if_bool() && *page.find("ready")->if_bool());
  const float side = people::layout(app.state.thumbSize).face;
  std::optional<Face> open, confirm;
  std::size_t drawn = 0;
  gui::ScrollArea::vertical().id_salt("person-grid").show(ui, [&](gui::Ui& grid) {
    const float a = grid.available_width();
    const std::size_t k = people::columns(a, side);
    const std::size_t rc = (confirmed.size() + k - 1) / k, rm = (more.size() + k - 1) / k;
    const float h = static_cast<float>(rc) * (side + 14) + 32, m0 = h + 56;
    auto [area, _] = grid.allocate_exact_size(gui::vec2(a, m0 + static_cast<float>(rm) * (side + 14) + 20),
                                              gui::Sense::hover());
    const gui::Painter p = grid.painter();
    const gui::Rect view = grid.clip_rect();
    auto tile = [&](const Face& f, gui::Rect q, bool alike) {
      if (q.max.y < view.min.y || q.min.y > view.max.y) return;
      const std::string prefix = alike ? "more-face" : "person-face";
      gui::Response r = grid.interact(q, gui::Id(prefix).with(f.photo).with(f.index), gui::Sense::click());
      widgets::register_widget(grid.ctx(), prefix + ":" + std::to_string(f.photo) + ":" + std::to_string(f.index), q);
      p.rect_filled(q, gui::CornerRadius::same(3), t.cell_raised);
      if (auto job = app.session.face_job(catalog::model::PhotoId{f.photo}, f.rect,
                                          static_cast<std::uint64_t>(std::ceil(scale * q.width()))))
        if (const render::Tex* tex = app.renderer.variant(std::move(*job)))
          p.image(tex->handle.id(), q, gui::Rect(gui::pos2(0, 0), gui::pos2(1, 1)), gui::Color32::from_rgb(255, 255, 255));
      if (r.hovered) p.rect_stroke(q, gui::CornerRadius::same(3), gui::Stroke{1, gui::Color32::from_rgb(255, 255, 255)});
      ++drawn;
      if (r.is_clicked()) (alike ? confirm : open) = f;
    };
    for (std::size_t i = 0; i < confirmed.size(); ++i)
      tile(confirmed[i],
           gui::Rect::from_min_size(gui::pos2(area.min.x + 20 + static_cast<float>(i % k) * (side + 14),
                                              area.min.y + 20 + static_cast<float>(i / k) * (side + 14)),
                                    gui::vec2(side, side)),
           false);
    p.text(gui::pos2(area.min.x + 20, area.min.y + h + 14), gui::Align2::left_center(), "More",
           theme::Tokens::semibold(15), t.text);
    std::string hint = "Faces that look like " + shown + ". Click one to confirm it.";
    if (!ready) hint = "Face recognition needs a model, in Settings, to find more photos of " + shown + ".";
    else if (more.empty()) hint = "No other faces look like " + shown + " yet. Faces appear here as your photos are scanned.";
    p.text(gui::pos2(area.min.x + 20, area.min.y + h + 36), gui::Align2::left_center(), hint,
           gui::FontId::proportional(12), t.text_muted);
    for (std::size_t i = 0; i < more.size(); ++i)
      tile(more[i],
           gui::Rect::from_min_size(gui::pos2(area.min.x + 20 + static_cast<float>(i % k) * (side + 14),
                                              area.min.y + m0 + static_cast<float>(i / k) * (side + 14)),
                                    gui::vec2(side, side)),
           true);
  });
  app.renderer.variant_demand = std::max<std::uint64_t>(app.renderer.variant_demand, drawn);
  if (open) {
    auto r = app.run_typed("library.select", json::Value(json::Object{{"ids", json::Value(json::Array{json::Value(open->photo)})},
                                                                      {"active", open->photo}}));
    if (r) r = app.run_typed("view.detail", json::Value::object());
    if (!r) app.toast_now(r.error().message);
  } else if (confirm) {
    auto r = app.run_typed("faces.setName", json::Value(json::Object{{"id", confirm->photo},
                                                                     {"index", static_cast<std::uint64_t>(confirm->index)},
                                                                     {"name", shown}}));
    if (!r) app.toast_now(r.error().message);
  }
}

}  // namespace ui::panels::person
