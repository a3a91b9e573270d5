/*
 * Draws the people page: cards for the named people, and below a divider the tiles of faces that
 * have no name yet. When a person is open, that person's page is drawn instead. Each frame show()
 * takes the filtered lists, turns the thumbnail size into card and tile sizes, and from columns
 * and row heights finds the rows in view, so only those are drawn. The cards' ids and laid-out
 * texts are kept in the app between frames and must be matched to the current list before they are
 * used. A click on a card goes back to the app as a command.
 */
#include "ui/panels/faces/people.hpp"

#include <algorithm>
#include <cmath>

#include "gui/containers.hpp"
#include "gui/context.hpp"
#include "catalog/text.hpp"
#include "engine/session/chips.hpp"
#include "gui/widgets.hpp"
#include "ui/app/app.hpp"
#include "ui/panels/bars.hpp"
#include "ui/panels/chips.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/panels/views.hpp"
#include "ui/widgets/labels.hpp"
#include "ui/widgets/theme.hpp"
#include "ui/widgets/widgets.hpp"

namespace ui::panels::people {

// Maps a thumbnail size from 90 to 480 onto cards of 84 to 260 and faces of 56 to 180, and clamps
// beyond that. A size of 285 is half way: card 172, face 118.
Layout layout(float t) {
  const float u = std::clamp((t - 90.0f) / 390.0f, 0.0f, 1.0f);
  // The input itself is tested because clamping would turn an infinite size into a plain 0 or 1.
  // The fixed answer equals the result for u = 0.4.
  if (!std::isfinite(t) || !std::isfinite(u)) return {154.4f, 105.6f};
  return {84.0f + 176.0f * u, 56.0f + 124.0f * u};
}

// Margins of 20 on both sides come off the width, and one gap of 14 is added back because the last
// item in a row needs none. For a width of 600 and items of 154 that is 574 / 168, so 3 columns.
// The result is at least 1, which lets callers divide by it.
std::size_t columns(float available, float item) {
  const float n = std::floor((available - 40.0f + 14.0f) / (item + 14.0f));
  return n >= 1.0f ? static_cast<std::size_t>(n) : 1;
}

// Keeps the badge to four characters: 999 is written out, 1000 becomes "999+".
std::string badge(std::uint64_t count) { return count < 1000 ? std::to_string(count) : std::string("999+"); }

std::string fit(gui::Context& ctx, std::string_view text, float width, float size) {
  return faces::fit(ctx, text, width, size);
}

// Gives the half-open range of rows that touch the view. All positions share one origin, first is
// where row 0 starts, and pitch, the distance from one row to the next, must be above zero.
// Rounding down at the top and up at the bottom keeps rows that are only partly in view.
Rows visible_rows(float view_top, float view_bottom, float first, float pitch, std::size_t rows) {
  const double from = std::max(0.0, std::floor(static_cast<double>(view_top - first) / pitch));
  const double to =
      std::min(static_cast<double>(rows), std::max(0.0, std::ceil(static_cast<double>(view_bottom - first) / pitch)));
  // A view past the last row leaves from beyond to, for example 89 against 50. All such cases
  // become {0, 0}, so loops over the range do nothing.
  if (!(from < to)) return {0, 0};
  return {static_cast<std::size_t>(from), static_cast<std::size_t>(to)};
}

// The number is used twice: tr_count picks the plural form of the language by it, then it is
// filled in as text.
std::string photo_line(i18n::Locale l, std::uint64_t n) {
  return i18n::fill(i18n::tr_count(l, n, "{} photo", "{} photos"), {std::to_string(n)});
}

std::string card_hover(i18n::Locale l, const std::string& name) {
  return i18n::fill(i18n::tr(l, "{} — show their photos"), {name});
}

}  // namespace ui::panels::people

namespace ui::panels::faces {

// CardTexts: for one list of people, card width, language and theme, each
// card's interaction id and its badge, name and photo line laid out, made
// when the card is first drawn. The fonts' probe layout changes when the
// fonts do, which starts the texts again.
struct CardTexts {
  // The id and the texts are made at different moments, so each has its own mark: made for the id,
  // a set badge for the texts.
  struct Entry {
    bool made = false;
    gui::Id id;
    std::shared_ptr<const gui::Galley> badge, name, line;
  };
  // Owning the list is what makes comparing pointers sound: while it is held here, a new list
  // cannot appear at the same address and pass for the old one.
  std::shared_ptr<const std::vector<catalog::query::Person>> people;
  float card = 0;
  i18n::Locale language = i18n::Locale::En;
  gui::Color32 text, muted;
  std::shared_ptr<const gui::Galley> probe;
  // Mutable because entry() is const yet fills in a card's texts on first use.
  mutable std::vector<Entry> entries;

  const Entry& entry(gui::Context& ctx, std::size_t at) const {
    Entry& e = entries[at];
    // The badge marks the entry as done, so the three texts have to be made together. The
    // reference stays good until the entries are assigned anew.
    if (e.badge) return e;
    const catalog::query::Person& who = (*people)[at];
    const gui::Color32 white = gui::Color32::from_rgb(255, 255, 255);
    // The huge width means the badge is never cut. Only the name and the photo line are limited to
    // the card.
    e.badge = widgets::one_line(ctx, people::badge(who.count), gui::FontId::proportional(11.5f), white, 1e6f);
    // The name and the count, drawn 2 points in, cut with "…" to the card
    // in the fonts they are drawn in.
    e.name = widgets::one_line(ctx, who.name, theme::Tokens::semibold(13), text, card - 2);
    e.line = widgets::one_line(ctx, people::photo_line(language, who.count), gui::FontId::proportional(12), muted,
                               card - 2);
    return e;
  }
  // Built from the name and not from the position, so a card keeps its identity when a changed
  // filter moves it to another place.
  gui::Id id(std::size_t at) {
    Entry& e = entries[at];
    if (!e.made) {
      e.made = true;
      e.id = gui::Id("person-card").with(std::string_view((*people)[at].name));
    }
    return e.id;
  }
};

}  // namespace ui::panels::faces

namespace ui::panels::people {
namespace {

// Hands out the kept texts, first starting them afresh if anything they were laid out with has
// changed. It has to run before ids or entries are used in a frame, since both are looked up by
// position in the list given here.
faces::CardTexts& card_texts(OmbrevalisApp& app, gui::Context& ctx,
                             const std::shared_ptr<const std::vector<catalog::query::Person>>& everyone, float card,
                             const theme::Tokens& t) {
  auto& held = app.faces.cards;
  if (!held) held = std::make_shared<faces::CardTexts>();
  faces::CardTexts& c = *held;
  auto probe = ctx.layout("0", gui::FontId::proportional(12), gui::Color32(), INFINITY);
  const i18n::Locale language = i18n::language();
  // The list and the probe are compared by pointer, which costs the same for any number of people.
  // The colours count as well, because they are part of the laid-out texts.
  if (c.people != everyone || c.card != card || c.language != language || c.text != t.text ||
      c.muted != t.text_muted || c.probe != probe) {
    c.people = everyone;
    c.card = card;
    c.language = language;
    c.text = t.text;
    c.muted = t.text_muted;
    c.probe = std::move(probe);
    // Empties each entry and sets their number to that of the list, so a valid position in the
    // list is also valid here.
    c.entries.assign(everyone->size(), {});
  }
  return c;
}

}  // namespace

void show(OmbrevalisApp& app, gui::Ui& ui) {
  if (app.state.personShown) {
    person::show(app, ui, *app.state.personShown);
    return;
  }
  const theme::Tokens t = theme::Tokens::get_or_charcoal(ui.ctx());
  const double now = ui.ctx().input().time;
  const float scale = ui.ctx().pixels_per_point();
  const Layout wanted = layout(app.state.thumbSize);
  // This shared pointer keeps the list alive to the end of the function. The references and
  // pointers to people taken below depend on it.
  const auto everyone = app.caches.people(app.session.catalog, app.session.filter);
  const auto& people = *everyone;

  auto [strip, _] = ui.allocate_exact_size(gui::vec2(ui.available_width(), 44), gui::Sense::hover());
  const std::string title(i18n::tr("Named People"));
  // The title is cut with "…" where it would run into the count.
  const std::string count = std::to_string(people.size());
  // The count is measured first, uncut, because the title gets what it leaves: a strip of 600 and
  // a count 16 wide give 600 - 40 - 16 - 12 = 532.
  const float count_w = widgets::one_line(ui.ctx(), count, gui::FontId::proportional(13), t.text_muted, 1e6f)->size().x;
  const auto title_g = widgets::one_line(ui.ctx(), title, theme::Tokens::semibold(15), t.text,
                                         std::max(strip.width() - 40 - count_w - 12, 1.0f));
  ui.painter().galley(gui::pos2(strip.min.x + 20, strip.center().y - title_g->size().y / 2), title_g, t.text);
  // The way back to the last opened person is shown only while that person is in the filtered
  // list.
  if (const auto& last = app.state.personOpen;
      last && std::any_of(people.begin(), people.end(), [&](const auto& p) { return p.name == *last; })) {
    const float title_w = widgets::one_line(ui.ctx(), title, theme::Tokens::semibold(15), t.text, 1e6f)->size().x;
    const std::string label = fit(ui.ctx(), *last + " ›", 240, 13);
    const float tw = widgets::one_line(ui.ctx(), label, gui::FontId::proportional(13), t.text, 1e6f)->size().x;
    const gui::Rect r = gui::Rect::from_min_size(gui::pos2(strip.min.x + 20 + title_w + 14, strip.center().y - 12),
                                                 gui::vec2(tw + 24, 24));
    gui::Ui slot = ui.child_ui(r, gui::Layout::left_to_right());
    gui::Response b = faces::button(slot, "people:last", label);
    gui::on_hover_text(b, std::string(i18n::tr("Back to this person")));
    if (b.is_clicked()) (void)app.run_typed("view.person", json::Value(json::Object{{"name", *last}}));
  }
  ui.painter().text(gui::pos2(strip.max.x - 20, strip.center().y), gui::Align2::right_center(), count,
                    gui::FontId::proportional(13), t.text_muted);
  faces::setup_banner(app, ui);
  const auto chips_held = app.caches.filter_chips(app.session.filter, app.session.catalog);
  const auto& chips = *chips_held;
  chips::show(app, ui, chips);
  unnamed::naming_bar(app, ui);
  const auto list = unnamed::faces(app, now);
  // The page counts as empty only if there are neither named people nor unnamed faces. The chips
  // then tell which message fits: without a filter there is nothing yet, with one the filter may
  // be hiding people.
  if (people.empty() && list->faces.empty()) {
    const gui::Rect rest = ui.available_rect_before_wrap();
    if (chips.empty())
      empty_message(ui, rest, "No people yet",
                    "Face names written to XMP by Lightroom and other apps show up here, and faces found in your "
                    "photos can be named.");
    else
      empty_message(ui, rest, "No named people in these photos", "Remove a filter above, or choose Clear all");
    return;
  }
  const std::optional<std::string>& chosen = app.session.filter.person;

  // Counts cards and tiles together, as both show pictures.
  std::size_t drawn = 0;
  gui::ScrollArea::vertical().id_salt("people-grid").show(ui, [&](gui::Ui& grid) {
    const float a = grid.available_width();
    // A view narrower than one card and its margins draws its cards and
    // tiles at the width it has, their names cut to it.
    const Layout size{std::min(wanted.card, std::max(a - 40, 1.0f)), std::min(wanted.face, std::max(a - 40, 1.0f))};
    const std::size_t cols = columns(a, size.card), face_cols = columns(a, size.face);
    // Division rounded up: 7 people in 3 columns need (7 + 2) / 3 = 3 rows, and none need 0.
    const std::size_t rows = (people.size() + cols - 1) / cols;
    const std::size_t face_rows = (list->faces.size() + face_cols - 1) / face_cols;
    // Distance from the top of the area to the divider: 20 above the first row, then 40 for texts
    // and gap under each square, and 6 more. Three rows of cards 160 wide give 3 * 200 + 26 = 626.
    // Without people, 46 leaves room for the one line of advice.
    const float named = people.empty() ? 46.0f : static_cast<float>(rows) * (size.card + 40) + 26;
    const float height = named + 70 + static_cast<float>(face_rows) * (size.face + 14) + 20;
    // The full height is claimed although only the rows in view are drawn, so the scroll range
    // fits the whole list. The 70 under the divider is the header's, and the same offsets must be
    // used where tiles are placed.
    auto [area, _] = grid.allocate_exact_size(gui::vec2(a, height), gui::Sense::hover());
    const float left = area.min.x, top = area.min.y, right = area.max.x;
    const gui::Rect view = grid.clip_rect();
    const gui::Painter p = grid.painter();
    if (people.empty())
      faces::cut_line(p, gui::pos2(left + 20, top + 24), gui::Align2::left_center(),
                      i18n::tr("No named people yet. Name the faces below to start."), gui::FontId::proportional(13),
                      t.text_muted, right - left - 40);
    // The view's edges are made relative to the area's top. The 20 and the pitch must agree with
    // how y0 is worked out below, or rows would vanish while still in view.
    const Rows card_rows = visible_rows(view.min.y - top, view.max.y - top, 20, size.card + 40, rows);
    // Cards are painted in two passes, first every card's square and
    // picture, then every card's badge, outline and texts. Cards do not
    // overlap, so the pixels are those of painting card by card, while the
    // squares (one corner radius) and the badges (another) each come in a
    // run the tessellator builds from one kept pattern.
    struct Card {
      const catalog::query::Person* who;
      std::size_t at;
      float x0, y0;
      gui::Response res;
    };
    faces::CardTexts& ids = card_texts(app, grid.ctx(), everyone, size.card, t);
    // Static so that its memory is reused from frame to frame. It holds pointers into the list of
    // the frame before, hence the clearing before anything is read.
    static thread_local std::vector<Card> shown_cards;
    shown_cards.clear();
    for (std::size_t r = card_rows.from; r < card_rows.to; ++r)
      for (std::size_t c = 0; c < cols && r * cols + c < people.size(); ++c) {
        const std::size_t at = r * cols + c;
        const catalog::query::Person& who = people[at];
        const float x0 = left + 20 + static_cast<float>(c) * (size.card + 14);
        // Rows are card + 40 apart while a card is card + 39 high, which leaves one point between
        // the click areas of two rows.
        const float y0 = top + 20 + static_cast<float>(r) * (size.card + 40);
        // The card holds its picture, its name and its count.
        const gui::Rect card(gui::pos2(x0, y0), gui::pos2(x0 + size.card, y0 + size.card + 39));
        gui::Response res = grid.interact(card, ids.id(at), gui::Sense::click());
        widgets::register_widget(grid.ctx(), "person:" + who.name, card.intersect(grid.clip_rect()));
        const gui::Rect square(card.min, gui::pos2(x0 + size.card, y0 + size.card));
        p.rect_filled(square, gui::CornerRadius::same(3), t.cell_raised);
        // The picture is asked for in real pixels, rounded up: a card of 154.4 at scale 2 asks for
        // 309. While there is none, the raised square stays visible as a placeholder.
        const geom::Rect shown = app.session.face_view(who.cover, who.face);
        if (const render::Tex* tex =
                faces::face_picture(app, who.cover.value, shown, static_cast<std::uint64_t>(std::ceil(scale * size.card))))
          p.image(tex->handle.id(), square, gui::Rect(gui::pos2(0, 0), gui::pos2(1, 1)),
                  gui::Color32::from_rgb(255, 255, 255));
        // The response is moved into the list here and is read from there in the second pass,
        // where hovering and clicks are handled.
        shown_cards.push_back({&who, at, x0, y0, std::move(res)});
      }
    const faces::CardTexts& texts = ids;
    for (const Card& card : shown_cards) {
      const catalog::query::Person& who = *card.who;
      const float x0 = card.x0, y0 = card.y0;
      const gui::Response& res = card.res;
      const gui::Rect square(gui::pos2(x0, y0), gui::pos2(x0 + size.card, y0 + size.card));
      const faces::CardTexts::Entry& kept = texts.entry(grid.ctx(), card.at);
      {
        const gui::Vec2 ts = kept.badge->size();
        // The pill is the text plus 5 on each side and 3 above and below. The offsets of 14 and 11
        // include that padding, so it ends 4 points from the square's right edge and 5 from its
        // bottom.
        const gui::Rect pill = gui::Rect::from_min_size(
            gui::pos2(x0 + size.card - ts.x - 14, y0 + size.card - ts.y - 11), gui::vec2(ts.x + 10, ts.y + 6));
        p.rect_filled(pill, gui::CornerRadius::same(4), gui::Color32::from_rgba_premultiplied(0, 0, 0, 175));
        p.galley(pill.min + gui::vec2(5, 3), kept.badge, gui::Color32::from_rgb(255, 255, 255));
      }
      // The person used as filter keeps the thick white outline even under the pointer, as the
      // hover outline is only tried otherwise. Names match without regard to ASCII case.
      if (chosen && catalog::text::ascii_iequal(*chosen, who.name))
        p.rect_stroke(square, gui::CornerRadius::same(3), gui::Stroke{2, gui::Color32::from_rgb(255, 255, 255)});
      else if (res.hovered)
        p.rect_stroke(square, gui::CornerRadius::same(3), gui::Stroke{1, t.text_muted});
      p.galley(gui::Align2::left_center().anchor_size(gui::pos2(x0 + 2, y0 + size.card + 14), kept.name->size()).min,
               kept.name);
      p.galley(gui::Align2::left_center().anchor_size(gui::pos2(x0 + 2, y0 + size.card + 32), kept.line->size()).min,
               kept.line);
      if (res.hovered) gui::on_hover_text(res, card_hover(i18n::language(), who.name));
      ++drawn;
      // The loop goes on after the command. Should that replace the cached list, who stays valid,
      // because this frame still owns the list it points into.
      if (res.is_clicked()) (void)app.run_typed("view.person", json::Value(json::Object{{"name", who.name}}));
    }
    p.hline(left + 20, right - 20, top + named, gui::Stroke{1, t.divider});
    // The header of the unnamed faces, when in view.
    if (grid.is_rect_visible(gui::Rect(gui::pos2(left, top + named), gui::pos2(right, top + named + 70))))
      unnamed::section_header(app, grid, *list, left + 20, top + named + 14, right - 20);
    // Tiles begin 70 below the divider, under the header, and use their own pitch, as faces are
    // smaller than cards and carry no text lines in it.
    const Rows tile_rows = visible_rows(view.min.y - top, view.max.y - top, named + 70, size.face + 14, face_rows);
    for (std::size_t r = tile_rows.from; r < tile_rows.to; ++r)
      for (std::size_t c = 0; c < face_cols && r * face_cols + c < list->faces.size(); ++c) {
        const std::size_t i = r * face_cols + c;
        const gui::Rect square = gui::Rect::from_min_size(
            gui::pos2(left + 20 + static_cast<float>(c) * (size.face + 14),
                      top + named + 70 + static_cast<float>(r) * (size.face + 14)),
            gui::vec2(size.face, size.face));
        unnamed::tile(app, grid, *list, i, square, list->faces[i], scale);
        ++drawn;
      }
  });
  // The demand is only ever raised here, so a larger one set elsewhere is kept.
  app.renderer.variant_demand = std::max<std::uint64_t>(app.renderer.variant_demand, drawn);
}

}  // namespace ui::panels::people
