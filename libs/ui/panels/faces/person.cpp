// One person's page: the faces carrying the name, then the faces that look
// like the person, to open, confirm or leave.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "gui/containers.hpp"
#include "gui/context.hpp"
#include "gui/widgets.hpp"
#include "ui/app/app.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/panels/bars.hpp"
#include "ui/panels/faces/people.hpp"
#include "ui/widgets/labels.hpp"
#include "ui/widgets/theme.hpp"
#include "ui/widgets/widgets.hpp"

namespace ui::panels::person {
namespace {

// Builds and draws one person's page. page_of keeps the last faces.person answer in app.faces, and
// show reads that answer into face lists once, then lays out the header and two grids, the
// confirmed faces above and the look-alikes below. tile draws one face and only reports which
// click it got. show remembers that click and runs the matching command after the scroll area has
// closed. The kept answer and its parsed lists belong together: whoever replaces the answer must
// reset the lists.
struct Face {
  std::uint64_t photo = 0;
  std::uint32_t index = 0;
  geom::Rect rect;
  float score = 0;
};

// Wraps the array under the key "faces", the shape read_unnamed expects, and copies each result
// into a Face with its corners as a rectangle. A page that is no object, a missing key or a value
// that is no array gives an empty list.
std::vector<Face> faces_of(const json::Value& page, std::string_view key) {
  std::vector<Face> out;
  const json::Value* list = page.is_object() ? page.find(key) : nullptr;
  if (!list || !list->is_array()) return out;
  // The same reading as the unnamed faces' list.
  json::Object wrapped{{"faces", *list}};
  for (const auto& f : faces::read_unnamed(json::Value(std::move(wrapped))).faces)
    out.push_back({f.photo, f.index, geom::Rect{f.x0, f.y0, f.x1, f.y1}, f.score});
  return out;
}

// What a click on a tile asks for. Confirmed faces give open or nothing; look-alikes give confirm,
// hide or nothing.
enum class Tile : std::uint8_t { nothing, open, confirm, hide };

// tile: one face of the page; a look-alike has a hide control.
Tile tile(OmbrevalisApp& app, gui::Ui& ui, gui::Rect q, const Face& f, bool alike, const std::string& name,
          float scale) {
  const theme::Tokens t = theme::Tokens::get_or_charcoal(ui.ctx());
  const std::string prefix = alike ? "more-face" : "person-face";
  // The prefix is part of the id, so a confirmed tile and a look-alike tile of the same photo and
  // index would still be told apart.
  gui::Response r = ui.interact(q, gui::Id(prefix).with(f.photo).with(f.index), gui::Sense::click());
  widgets::register_widget(ui.ctx(), prefix + ":" + std::to_string(f.photo) + ":" + std::to_string(f.index), q);
  // A square of 20 points, 4 in from the top right corner: on a tile spanning x 100 to 180 it
  // covers 156 to 176.
  const gui::Rect x_rect(gui::pos2(q.max.x - 24, q.min.y + 4), gui::pos2(q.max.x - 4, q.min.y + 24));
  gui::Response x;
  if (alike) x = ui.interact(x_rect, gui::Id("more-face-x").with(f.photo).with(f.index), gui::Sense::click());
  // Either response counts, so the frame and the marks stay while the pointer is on the hide
  // control.
  const bool hovered = r.hovered || (alike && x.hovered);
  const gui::Painter p = ui.painter();
  p.rect_filled(q, gui::CornerRadius::same(3), t.cell_raised);
  // The picture is asked for in device pixels, rounded up: 90 points at a scale of 1.5 make 135.
  // Without a texture the tile shows only the fill drawn above.
  if (const render::Tex* tex =
          faces::face_picture(app, f.photo, f.rect, static_cast<std::uint64_t>(std::ceil(scale * q.width()))))
    p.image(tex->handle.id(), q, gui::Rect(gui::pos2(0, 0), gui::pos2(1, 1)), gui::Color32::from_rgb(255, 255, 255));
  const gui::Color32 white = gui::Color32::from_rgb(255, 255, 255);
  if (hovered) {
    p.rect_stroke(q, gui::CornerRadius::same(3), gui::Stroke{1.5f, white});
    if (alike) {
      // The tick at the bottom right is only a mark, as a click anywhere on the tile outside the
      // cross confirms. The cross is drawn at the centre of the hide control's own click area.
      const gui::Color32 disc = gui::Color32::from_rgba_premultiplied(26, 26, 26, 220);
      const gui::Pos2 c(q.max.x - 16, q.max.y - 16);
      p.circle_filled(c, 12, disc);
      p.line_segment(gui::pos2(c.x - 5, c.y), gui::pos2(c.x - 1.5f, c.y + 4), gui::Stroke{2, white});
      p.line_segment(gui::pos2(c.x - 1.5f, c.y + 4), gui::pos2(c.x + 5.5f, c.y - 4), gui::Stroke{2, white});
      const gui::Pos2 h = x_rect.center();
      p.circle_filled(h, 10, disc);
      p.line_segment(gui::pos2(h.x - 3.5f, h.y - 3.5f), gui::pos2(h.x + 3.5f, h.y + 3.5f), gui::Stroke{1.6f, white});
      p.line_segment(gui::pos2(h.x - 3.5f, h.y + 3.5f), gui::pos2(h.x + 3.5f, h.y - 3.5f), gui::Stroke{1.6f, white});
    }
  }
  if (alike) {
    char score[32];
    std::snprintf(score, sizeof score, "%.2f", static_cast<double>(f.score));
    gui::on_hover_text(r, i18n::fill(i18n::tr("Looks like {} (similarity {}). Click to confirm."), {name, i18n::local_number(score)}));
    // Hide is tested before confirm because its square lies on the tile: if both responses report
    // the click, the face is hidden and not named.
    if (x.is_clicked()) return Tile::hide;
    if (r.is_clicked()) return Tile::confirm;
    return Tile::nothing;
  }
  gui::on_hover_text(r, i18n::fill(i18n::tr("{} — click to open this photo"), {name}));
  return r.is_clicked() ? Tile::open : Tile::nothing;
}

// Returns the kept answer and runs faces.person again when there is none, when the name or the
// catalogue's revision differs, or when face_indexed has moved and the answer is at least a second
// old. With a scan moving the counter every frame, an answer read at 10.0 stays until 11.0. The
// reference points into app.faces and holds only until the next replacement.
const json::Value& page_of(OmbrevalisApp& app, const std::string& name, double now) {
  faces::FaceUi& f = app.faces;
  const std::uint64_t generation = app.session.catalog.revision();
  if (!f.person_page || f.person_name != name || f.person_generation != generation ||
      (f.person_indexed != f.face_indexed && now - f.person_time >= 1.0)) {
    auto r = app.session.execute("faces.person", json::Value(json::Object{{"name", name}}));
    // A failed command is kept as an empty object, so it is not run again every frame but only
    // when one of the conditions above holds.
    f.person_page = r ? *r : json::Value::object();
    // show rebuilds the lists only when this pointer is null; without the reset it would go on
    // drawing the faces of the previous answer.
    f.person_parsed.reset();
    f.person_name = name;
    f.person_generation = generation;
    f.person_indexed = f.face_indexed;
    f.person_time = now;
  }
  return *f.person_page;
}

}  // namespace

// A click on back or Show photos, or a total of zero, returns before the grids are laid out.
// Otherwise the order is header, grids, set-up button, then the one remembered tile action.
void show(OmbrevalisApp& app, gui::Ui& ui, const std::string& name) {
  const theme::Tokens t = theme::Tokens::get_or_charcoal(ui.ctx());
  const double now = ui.ctx().input().time;
  const float scale = ui.ctx().pixels_per_point();
  const json::Value& page = page_of(app, name, now);
  // The answer's own spelling of the name is preferred when it is a string that isn't empty.
  // Labels and commands below use shown, while the kept page is matched against name.
  std::string shown = name;
  if (const json::Value* n = page.is_object() ? page.find("name") : nullptr; n && n->if_string() && !n->if_string()->empty())
    shown = *n->if_string();
  // The faces are read once per answer: a page may hold thousands.
  struct Parsed {
    std::vector<Face> confirmed, more;
  };
  if (!app.faces.person_parsed)
    app.faces.person_parsed = std::make_shared<const Parsed>(Parsed{faces_of(page, "confirmed"), faces_of(page, "more")});
  // Parsed is local to this function, so the cast restores exactly the type stored above. The
  // copied pointer also keeps both lists alive until the end of show, even if a command below
  // leads to a reset.
  const auto parsed = std::static_pointer_cast<const Parsed>(app.faces.person_parsed);
  const std::vector<Face>& confirmed = parsed->confirmed;
  const std::vector<Face>& more = parsed->more;
  // The length of the list is only the fallback: a "total" in the answer wins, and may differ from
  // the number of faces listed.
  std::uint64_t total = confirmed.size();
  if (const json::Value* v = page.is_object() ? page.find("total") : nullptr; v && v->if_u64()) total = *v->if_u64();

  bool back = false, photos = false;
  ui.add_space(8);
  // The way back, the name and the count, and Show photos at the right; in
  // a view too narrow for them on one row, the count and Show photos go on
  // a row of their own. The name is cut with "…" to the room left.
  const std::string count = i18n::fill(i18n::tr_count(total, "{} face", "{} faces"), {std::to_string(total)});
  const gui::FontId name_font = theme::Tokens::semibold(15), count_font = gui::FontId::proportional(13);
  // Measures the text uncut, with a limit far wider than a view; pad is what a button adds around
  // its label.
  const auto width_of = [&](std::string_view text, const gui::FontId& font, float pad) {
    return widgets::one_line(ui.ctx(), text, font, t.text, 1e6f)->size().x + pad;
  };
  const float gap = ui.style().spacing.item_spacing.x;
  const float back_w = width_of(faces::tr("‹ People"), theme::Tokens::semibold(11.5f), 18);
  const float photos_w = width_of(faces::tr("Show photos"), theme::Tokens::semibold(11.5f), 18);
  const float count_w = width_of(count, count_font, 0);
  // Leaves 16 points free at each side.
  const float across = ui.available_width() - 32;
  // Four items and three gaps must fit. With widths of 70, 120, 60 and 90 and a gap of 8 they need
  // 364, so a view of 400, which leaves 368, takes them on one row.
  const bool one_row = back_w + width_of(shown, name_font, 0) + count_w + photos_w + 3 * gap <= across;
  // The room can come out zero or negative in a very narrow view, hence the floor of 1. The row
  // gives up only the size of the cut line.
  const auto text_in = [&](gui::Ui& row, std::string_view text, const gui::FontId& font, gui::Color32 colour, float room) {
    const auto g = widgets::one_line(row.ctx(), text, font, colour, std::max(room, 1.0f));
    auto [rect, _] = row.allocate_exact_size(g->size(), gui::Sense::hover());
    row.painter().galley(rect.min, g, colour);
  };
  const auto photos_here = [&](gui::Ui& row) {
    gui::Response r = faces::button(row, "person:photos", faces::tr("Show photos"));
    gui::on_hover_text(r, faces::tr("Their photos in the grid"));
    photos = r.is_clicked();
  };
  const auto photos_button = [&](gui::Ui& row) {
    // Laid out from the right, so the space added first becomes the right margin.
    row.with_layout(gui::Layout::right_to_left(), [&](gui::Ui& end) {
      end.add_space(16);
      photos_here(end);
    });
  };
  ui.horizontal([&](gui::Ui& row) {
    row.add_space(16);
    back = faces::button(row, "person:back", faces::tr("‹ People")).is_clicked();
    // In the example above the name gets 368 - 70 - 8 - (60 + 90 + 16) = 124 points, enough for
    // its 120. On a row without the count and the button it would get 290.
    const float room = across - back_w - gap - (one_row ? count_w + photos_w + 2 * gap : 0.0f);
    text_in(row, shown, name_font, t.text, room);
    if (!one_row) return;
    text_in(row, count, count_font, t.text_muted, count_w);
    photos_button(row);
  });
  if (!one_row) {
    // The count and Show photos side by side where they fit, else one
    // above the other.
    const bool beside = count_w + gap + photos_w <= across;
    ui.add_space(4);
    ui.horizontal([&](gui::Ui& row) {
      row.add_space(16);
      text_in(row, count, count_font, t.text_muted, across);
      if (beside) photos_button(row);
    });
    if (!beside) {
      ui.add_space(4);
      ui.horizontal([&](gui::Ui& row) {
        row.add_space(16);
        photos_here(row);
      });
    }
  }
  ui.add_space(6);
  if (back) {
    (void)app.run_typed("view.people", json::Value::object());
    return;
  }
  if (photos) {
    // The view changes only if the filter was accepted; the toast shows whichever of the two
    // commands failed.
    auto r = app.run_typed("library.filter", json::Value(json::Object{{"person", shown}}));
    if (r) r = app.run_typed("view.photoGrid", json::Value::object());
    if (!r) app.toast_now(r.error().message);
    return;
  }
  // A failed faces.person ends here too, as its empty object has neither lists nor a total.
  if (total == 0) {
    empty_message(ui, ui.available_rect_before_wrap(), "No faces by that name",
                  "They may have been renamed or removed. Go back to People");
    return;
  }
  // Filtered on every call rather than in the parsed lists, so a face hidden in one frame is gone
  // in the next without a new answer.
  std::vector<Face> alike;
  for (const Face& f : more)
    if (!app.faces.hidden.contains({f.photo, f.index})) alike.push_back(f);
  const bool ready = app.faces.face_active ||
                     (page.is_object() && page.find("ready") && page.find("ready")->if_bool() && *page.find("ready")->if_bool());
  std::uint64_t pending = 0;
  if (const json::Value* v = page.is_object() ? page.find("pendingPhotos") : nullptr; v && v->if_u64()) pending = *v->if_u64();
  // setup is asked only when recognition is not ready. Both the wording of the hint and what the
  // button does follow from step.
  const faces::SetupStep step = ready ? faces::SetupStep::Ready : faces::setup(app, ui);
  // This text stands when there is at least one look-alike left. A missing set-up takes precedence
  // over it, then photos still pending, then an empty list.
  std::string hint = i18n::fill(i18n::tr("Faces that look like {}. Click one to confirm it, or × to hide it."), {shown});
  if (!ready)
    hint = i18n::fill(i18n::tr(step == faces::SetupStep::TurnOn
                                   ? "Face recognition is off. Turn it on to find more photos of {}."
                                   : "Face recognition needs a model, in Settings, to find more photos of {}."),
                      {shown});
  else if (alike.empty() && pending > 0)
    hint = faces::looking_through(pending);
  else if (alike.empty())
    hint = i18n::fill(i18n::tr("No other faces look like {} yet. Faces appear here as your photos are scanned."),
                      {shown});
  const float side = people::layout(app.state.thumbSize).face;
  enum class Did : std::uint8_t { open, confirm, hide };
  // Holds a copy of the clicked face, so that the command runs after drawing and not in the middle
  // of the grids.
  std::optional<std::pair<Did, Face>> action;
  bool setup_clicked = false;
  std::size_t drawn = 0;
  gui::ScrollArea::vertical().id_salt("person-grid").show(ui, [&](gui::Ui& grid) {
    const float a = grid.available_width();
    const std::size_t k = people::columns(a, side);
    // Division rounded up: 11 faces in 4 columns give (11 + 3) / 4 = 3 rows, and no faces give 0.
    // k must be at least 1.
    const std::size_t rc = (confirmed.size() + k - 1) / k, rm = (alike.size() + k - 1) / k;
    const float pitch = side + 14;
    // The set-up button beside the heading where there is room, else on a
    // row of its own under the hint.
    const bool button_below = !ready && a < 350 + 120 + 20;
    // h is where the heading block begins and m0 where the first look-alike row does, both from
    // the top of the area. With a pitch of 100 and 3 confirmed rows, h is 332 and m0 is 388, or
    // 418 with the button below the hint.
    const float h = static_cast<float>(rc) * pitch + 32, m0 = h + 56 + (button_below ? 30.0f : 0.0f);
    // The full height is reserved although only the rows in view are drawn; the scroll range
    // depends on it.
    auto [area, _] = grid.allocate_exact_size(gui::vec2(a, m0 + static_cast<float>(rm) * pitch + 20),
                                              gui::Sense::hover());
    const gui::Painter p = grid.painter();
    const gui::Rect view = grid.clip_rect();
    const float left = area.min.x, top = area.min.y;
    // Row and column to a rectangle on screen; first is the offset of the grid's top row, 20 for
    // the confirmed faces and m0 for the others. It must match the value given to visible_rows, or
    // the wrong rows are left out.
    const auto place = [&](std::size_t r, std::size_t c, float first) {
      return gui::Rect::from_min_size(gui::pos2(left + 20 + static_cast<float>(c) * pitch,
                                                top + first + static_cast<float>(r) * pitch),
                                      gui::vec2(side, side));
    };
    const people::Rows crow = people::visible_rows(view.min.y - top, view.max.y - top, 20, pitch, rc);
    // Only rows that meet the view make tiles, and so ask for pictures. The inner test ends a last
    // row that is not full.
    for (std::size_t r = crow.from; r < crow.to; ++r)
      for (std::size_t c = 0; c < k && r * k + c < confirmed.size(); ++c) {
        const Face& f = confirmed[r * k + c];
        if (tile(app, grid, place(r, c, 20), f, false, shown, scale) == Tile::open) action = {Did::open, f};
        ++drawn;
      }
    // The heading and the hint, cut with "…" to the view.
    const float room = a - 40;
    // With the button beside it the heading gets 318 points from left + 20, which ends it 12 short
    // of the button at left + 350.
    faces::cut_line(p, gui::pos2(left + 20, top + h + 14), gui::Align2::left_center(), faces::tr("More"),
                    theme::Tokens::semibold(15), t.text, button_below || ready ? room : 330 - 12);
    faces::cut_line(p, gui::pos2(left + 20, top + h + 36), gui::Align2::left_center(), hint,
                    gui::FontId::proportional(12), t.text_muted, room);
    if (!ready) {
      const gui::Pos2 at = button_below ? gui::pos2(left + 20, top + h + 52) : gui::pos2(left + 350, top + h + 8);
      gui::Ui slot = grid.child_ui(gui::Rect::from_min_size(at, gui::vec2(std::min(120.0f, std::max(room, 1.0f)), 24)),
                                   gui::Layout::left_to_right());
      setup_clicked =
          faces::button(slot, "faces:setup", faces::tr(step == faces::SetupStep::TurnOn ? "Turn on" : "Open Settings")).is_clicked();
    }
    const people::Rows mrow = people::visible_rows(view.min.y - top, view.max.y - top, m0, pitch, rm);
    for (std::size_t r = mrow.from; r < mrow.to; ++r)
      for (std::size_t c = 0; c < k && r * k + c < alike.size(); ++c) {
        const Face& f = alike[r * k + c];
        const Tile did = tile(app, grid, place(r, c, m0), f, true, shown, scale);
        if (did == Tile::confirm) action = {Did::confirm, f};
        if (did == Tile::hide) action = {Did::hide, f};
        ++drawn;
      }
  });
  // Only ever raises the demand, so a larger one already set stays.
  app.renderer.variant_demand = std::max<std::uint64_t>(app.renderer.variant_demand, drawn);
  if (setup_clicked) {
    if (step == faces::SetupStep::TurnOn) faces::take_step(app, ui, faces::SetupStep::TurnOn);
    else (void)app.run_typed("app.settings", json::Value(json::Object{{"tab", "faces"}}));
  }
  // From here on exactly one click is carried out.
  if (!action) return;
  const Face& f = action->second;
  if (action->first == Did::open) {
    // The photo becomes the selected and active one first, and the detail view opens only if that
    // was accepted.
    auto r = app.run_typed("library.select", json::Value(json::Object{{"ids", json::Value(json::Array{json::Value(f.photo)})},
                                                                      {"active", f.photo}}));
    if (r) r = app.run_typed("view.detail", json::Value::object());
    if (!r) app.toast_for(&ui.ctx(), r.error().message, 1.4);
    app.state.personReturn = std::pair{shown, f.photo};
    app.state.personOpen = shown;
    app.state.personShown.reset();
  } else if (action->first == Did::confirm) {
    // The lists are not edited here; the page changes once page_of reads a new answer.
    auto r = app.run_typed("faces.setName", json::Value(json::Object{{"id", f.photo},
                                                                     {"index", static_cast<std::uint64_t>(f.index)},
                                                                     {"name", shown}}));
    if (!r) app.toast_for(&ui.ctx(), r.error().message, 1.4);
  } else {
    // Hiding runs no command: the face is only noted in app.faces.hidden, which the filter above
    // consults.
    app.faces.hidden.insert({f.photo, f.index});
  }
}

}  // namespace ui::panels::person
