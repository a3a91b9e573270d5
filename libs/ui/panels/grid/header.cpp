/*
 * Draws two kinds of header for the photo grid and builds the translated texts that count photos.
 * Both headers run anew for each frame: they lay out and paint, register the places they drew with
 * the widgets module, and turn a click into a named command with JSON arguments passed to the app.
 * The band above a run takes its texts from a small per-thread cache, and a click on it selects
 * the run's slice of the visible list. The folder header splits the browsed path into crumbs, fits
 * the last few of them beside the count, and adds a second row with a checkbox and, when there are
 * local photos, a button.
 */
#include "ui/panels/grid/header.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "gui/context.hpp"
#include "ui/app/app.hpp"
#include "ui/panels/grid/cell.hpp"
#include "ui/menus/menus.hpp"
#include "gui/containers.hpp"
#include "gui/shape.hpp"
#include "ui/widgets/labels.hpp"
#include "ui/widgets/theme.hpp"
#include "ui/widgets/widgets.hpp"

namespace ui::panels::grid {
namespace {

// HeaderTexts: what a group's header writes, made once for its run and
// language (a frame shows a few headers, the same ones frame after frame).
struct HeaderTexts {
  // key, count and language together identify an entry; the three strings at the end are derived
  // from them.
  std::string key;
  std::uint64_t count = 0;
  i18n::Locale language{};
  // False until the slot is first filled, so a blank slot can't match a run whose key is empty and
  // whose count is 0.
  bool made = false;
  std::string label, count_text, name;
};

// Looks through the four slots and, on a miss, overwrites them in turn. The reference points into
// the cache, so it holds only until later misses on the same thread come round to that slot: use
// it within the frame and don't store it.
const HeaderTexts& header_texts(const catalog::dates::DateRun& run) {
  static thread_local std::array<HeaderTexts, 4> kept;
  static thread_local std::size_t next = 0;
  // The language is part of the match, so switching it makes new texts instead of showing the old
  // ones.
  const i18n::Locale language = i18n::language();
  for (const HeaderTexts& h : kept)
    if (h.made && h.count == run.count && h.language == language && h.key == run.key) return h;
  HeaderTexts& h = kept[next++ % kept.size()];
  h.key = run.key;
  h.count = run.count;
  h.language = language;
  h.made = true;
  h.label = i18n::date_group_label(run.key, false);
  h.count_text = group_count_text(language, run.count);
  // The widget name is built from the key and not from the translated label, so it stays the same
  // in every language.
  h.name = "group:" + (run.key.empty() ? std::string("unknown") : run.key);
  return h;
}

}  // namespace

// The count is used twice: as a number to pick the plural form, then as text to fill the braces.
std::string group_count_text(i18n::Locale locale, std::uint64_t count) {
  return i18n::fill(i18n::tr_count(locale, count, "· {} photo", "· {} photos"), {std::to_string(count)});
}

std::string hidden_hint_text(i18n::Locale locale, std::uint64_t total, std::string_view source) {
  // Each language places the count and the source as its grammar needs.
  return menus::fill(i18n::tr_count(locale, total, "{count} photo in {source} is hidden by the filters above",
                                    "{count} photos in {source} are hidden by the filters above"),
                     {}, {{"count", std::to_string(total)}, {"source", source}});
}

std::string drag_label_text(i18n::Locale locale, std::size_t count) {
  return i18n::fill(i18n::tr_count(locale, count, "{} photo", "{} photos"), {std::to_string(count)});
}

// The plural form follows `selected`; `count` is finished text and goes into the second place
// unchanged.
std::string selected_count_text(i18n::Locale locale, std::size_t selected, const std::string& count) {
  return i18n::fill(i18n::tr_count(locale, selected, "{} selected · {}", "{} selected · {}"),
                    {std::to_string(selected), count});
}

void group_header(OmbrevalisApp& app, gui::Ui& ui, const catalog::dates::DateRun& run,
                  const std::vector<catalog::model::PhotoId>& visible, gui::Rect rect, bool pinned) {
  gui::Context& ctx = ui.ctx();
  // The pinned flag is part of the id, so a run's pinned band and its band in the rows can exist
  // in the same frame without sharing an id.
  const gui::Id id = gui::Id("group-header").with(run.start).with(pinned ? 1 : 0);
  const gui::Response r = ui.interact(rect, id, gui::Sense::click());
  const theme::Tokens t = theme::Tokens::get_or_charcoal(ctx);
  const gui::Painter p = ui.painter();
  const HeaderTexts& texts = header_texts(run);
  if (pinned) {
    p.rect_filled(rect, gui::CornerRadius{}, t.surface_sunken);
    // Half a pixel up centres the one pixel line within the last pixel row of the band.
    p.hline(rect.min.x, rect.max.x, rect.max.y - 0.5f, gui::Stroke{1, t.divider});
    // Drawn over the rows scrolling under it; pushed up by the next header,
    // it slides out under the grid's title, which hides the part above.
    widgets::register_widget(ctx, "pinned:" + texts.name, rect.intersect(ui.clip_rect()));
  } else {
    // As much of it as shows: a header scrolled part way under the grid's
    // title is hidden there.
    if (const gui::Rect shown = rect.intersect(ui.clip_rect()); shown.width() > 0 && shown.height() > 0)
      widgets::register_widget(ctx, texts.name, shown);
  }
  // The date, then its count; in a narrow grid the date is cut first (with
  // "…", whole on hover), keeping room for the count, but never to less
  // than half the header: the count is cut then too.
  const gui::FontId count_font = gui::FontId::proportional(12.5f);
  const gui::FontId label_font = theme::Tokens::semibold(15);
  // The huge wrap width keeps each text on one line, so this is its full natural width.
  const float count_width = ctx.layout(texts.count_text, count_font, {}, 1e9f)->size().x;
  const float label_width = ctx.layout(texts.label, label_font, {}, 1e9f)->size().x;
  // 16 is the 8 pixel margin at both sides, 10 the gap between date and count.
  const float room = rect.width() - 16 - 10;
  // With a header 126 wide, room is 100. A count of 70 and a date of 90 give max(30, 50, 24) = 50,
  // so the date is cut to 50 and the count gets the other 50. A date of only 40 takes 40 and
  // leaves 60.
  const float label_room =
      std::max({room - count_width, std::min(label_width, room * 0.5f), 24.0f});
  const gui::Rect label_area = gui::Rect::from_x_y_ranges(
      rect.min.x + 8, std::min(rect.min.x + 8 + label_room, rect.max.x - 8), rect.min.y, rect.max.y);
  // Either part cut, the header's hover shows both whole, once.
  gui::Response quiet = r;
  // The copy with hover cleared goes to both fitted texts, while `r` keeps the real state for the
  // colour, the shared hover text and the click.
  quiet.hovered = false;
  const widgets::FittedText label = widgets::fitted_text(ui, quiet, label_area, gui::Align2::left_center(), texts.label,
                                                         label_font, r.hovered ? t.text_strong : t.text);
  // Starts from where the date was really drawn, not from the end of its area, so the count
  // follows a short date closely. In a very narrow header this width can be zero or less; the
  // count is then not drawn and the hover text carries it.
  const gui::Rect count_area = gui::Rect::from_x_y_ranges(label.rect.max.x + 10, rect.max.x - 8, rect.min.y, rect.max.y);
  bool count_cut = false;
  if (count_area.width() > 0)
    count_cut = widgets::fitted_text(ui, quiet, count_area, gui::Align2::left_center(), texts.count_text, count_font,
                                     t.text_muted)
                    .cut;
  if (label.cut || count_cut || count_area.width() <= 0) gui::on_hover_text(r, texts.label + " " + texts.count_text);
  if (!r.is_clicked()) return;
  // Clamped so that the loop stays inside `visible`: a run starting at 10 with 5 photos in a list
  // of 12 yields the photos at 10 and 11.
  const std::size_t end = std::min<std::size_t>(visible.size(), run.start + run.count);
  json::Array ids;
  for (std::size_t i = run.start; i < end; ++i) ids.push_back(json::Value(visible[i].value));
  const gui::Modifiers m = ctx.input().modifiers;
  json::Value args = json::Value::object();
  args["ids"] = json::Value(std::move(ids));
  // Shift or the command key adds the run to the selection; a plain click replaces it.
  args["mode"] = json::Value(m.shift || command_held(m) ? "add" : "replace");
  (void)app.run_typed("library.select", std::move(args));
}

// Each crumb's path is a prefix of the original text, so a leading separator and the original
// slashes survive: "/home/a" gives "home" with path "/home", then "a" with path "/home/a".
std::vector<Crumb> breadcrumb(std::string_view path) {
  std::vector<Crumb> out;
  std::size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/' || path[i] == '\\') {
      ++i;
      continue;
    }
    std::size_t end = path.find_first_of("/\\", i);
    if (end == std::string_view::npos) end = path.size();
    Crumb c{std::string(path.substr(i, end - i)), std::string(path.substr(0, end))};
    // On Windows a bare "C:" means the current folder of that drive, not its root, so the first
    // crumb's path becomes "C:\" if the path has a backslash anywhere, otherwise "C:/". The shown
    // name stays "C:".
    if (out.empty() && c.name.ends_with(':')) c.path += path.find('\\') != std::string_view::npos ? "\\" : "/";
    out.push_back(std::move(c));
    i = end;
  }
  return out;
}

// Counts 80 pixels for each crumb: 250 gives 3, and 79 still gives 1. The clamp comes before the
// cast because converting a float too large for the integer type is undefined.
std::size_t crumbs_shown(float width) {
  const float fit = std::floor(std::max(width, 0.0f) / 80);
  return static_cast<std::size_t>(std::clamp(fit, 1.0f, 4.0f));
}

void folder_header(OmbrevalisApp& app, gui::Ui& ui, const std::string& count, const engine::view::Browse& browse,
                   std::size_t local_count, const std::vector<catalog::model::PhotoId>& visible) {
  gui::Context& ctx = ui.ctx();
  const theme::Tokens t = theme::Tokens::get_or_charcoal(ctx);
  const auto measure = [&](std::string_view text, const gui::FontId& font) {
    return ctx.layout(std::string(text), font, {}, 1e9f)->size().x;
  };
  const gui::FontId crumb_font = gui::FontId::proportional(13);
  // The background must lie behind the content, but its height is known only after layout. This
  // reserves its place in the paint order, and the shape is set at the end.
  const std::size_t background = ui.painter().add_placeholder();
  const gui::Response whole = ui.vertical([&](gui::Ui& col) {
    col.add_space(6);
    col.horizontal([&](gui::Ui& row) {
      row.add_space(16);
      const float room = std::max(0.0f, row.available_width() - 16);
      // The count takes its natural width, rounded up so the clip doesn't shave its edge, but at
      // most 45% of the room. With a room of 400 and a count of 90, the crumbs get 400 - 90 - 8 =
      // 302, enough for three.
      const float count_w = std::min(std::ceil(measure(count, gui::FontId::proportional(12.5f))), std::floor(room * 0.45f));
      const float crumbs_w = std::floor(std::max(0.0f, room - count_w - 8));
      const auto crumbs = breadcrumb(browse.path);
      const std::size_t shown = std::min(crumbs.size(), crumbs_shown(crumbs_w));
      // The leading crumbs are the ones dropped, so the current folder stays in view; an empty
      // path gives no crumbs and skips the loop.
      const std::size_t first = crumbs.size() - shown;
      const gui::Painter p = row.painter();
      const auto [area, _] = row.allocate_exact_size(gui::vec2(crumbs_w, 24), gui::Sense::hover());
      float x = area.min.x;
      const float y = area.center().y;
      if (first > 0) {
        const gui::Rect more = p.text(gui::pos2(x, y), gui::Align2::left_center(), "\u2026  \u203A", crumb_font, t.text_muted);
        gui::on_hover_text(row.interact(more, gui::Id("crumb-more"), gui::Sense::hover()), browse.path);
        x = more.max.x + 4;
      }
      const float sep = measure("\u203A", crumb_font) + 8;
      for (std::size_t i = first; i < crumbs.size(); ++i) {
        const std::size_t left = crumbs.size() - i;
        // Shares what is left equally among the remaining crumbs, after setting aside the
        // separators between them. Working it out again at each step absorbs the rounding: 302
        // wide with a separator of 15 and three crumbs gives widths 90, 91 and 91, which with two
        // separators fill 302 exactly.
        const float w = std::floor(std::max(0.0f, (area.max.x - x - float(left - 1) * sep) / float(left)));
        const gui::Rect box = gui::Rect::from_min_size(gui::pos2(x, area.min.y), gui::vec2(w, 24));
        const bool last = i + 1 == crumbs.size();
        // The last crumb is the folder already open, so it senses hover only and the loop ends
        // before giving it a click or a separator. The id and the widget name use the index in the
        // full path, so they don't start at 0 when leading crumbs are dropped.
        const gui::Response r = row.interact(box, gui::Id("crumb").with(i), last ? gui::Sense::hover() : gui::Sense::click());
        p.with_clip_rect(box).text(gui::pos2(x, y), gui::Align2::left_center(), crumbs[i].name, crumb_font,
                                   last ? t.text_strong : t.text);
        widgets::register_widget(ctx, "crumb:" + std::to_string(i), box);
        gui::on_hover_text(r, browse.path);
        x += w;
        if (last) break;
        r.on_hover_cursor(gui::CursorIcon::PointingHand);
        if (r.is_clicked()) {
          json::Value args = json::Value::object();
          args["path"] = json::Value(crumbs[i].path);
          (void)app.run_typed("library.browse", std::move(args));
        }
        p.text(gui::pos2(x + 4, y), gui::Align2::left_center(), "\u203A", crumb_font, t.text_muted);
        x += sep;
      }
      row.add_space(8);
      const auto [count_rect, count_r] = row.allocate_exact_size(gui::vec2(count_w, 24), gui::Sense::hover());
      p.with_clip_rect(count_rect).text(gui::pos2(count_rect.min.x, count_rect.center().y), gui::Align2::left_center(), count,
                                        gui::FontId::proportional(12.5f), t.text_muted);
      widgets::register_widget(ctx, "grid:count", count_rect);
      gui::on_hover_text(count_r, count);
    });
    col.horizontal([&](gui::Ui& row) {
      row.add_space(16);
      // `browse` is const, so the checkbox flips this local copy and the new value travels in the
      // command.
      bool subfolders = browse.subfolders;
      const gui::Response check = row.checkbox(subfolders, std::string(i18n::tr("Include subfolders")));
      widgets::register_widget(ctx, "check:includeSubfolders", check.rect);
      if (check.changed) {
        json::Value args = json::Value::object();
        args["path"] = json::Value(browse.path);
        args["subfolders"] = json::Value(subfolders);
        (void)app.run_typed("library.browse", std::move(args));
      }
      // Leaves only this row's lambda; the bottom spacing and the background below still run.
      if (local_count == 0) return;
      row.add_space(12);
      const gui::Response add = row.button(i18n::fill(
          i18n::tr_count(local_count, "Add {} to My Photos", "Add {} to My Photos"), {std::to_string(local_count)}));
      widgets::register_widget(ctx, "button:addToLibrary", add.rect);
      if (!add.is_clicked()) return;
      json::Array ids;
      for (const auto id : visible)
        if (const auto* photo = app.session.catalog.photo(id); photo && photo->local) ids.push_back(json::Value(id.value));
      // Taken before the array is moved away. The message counts the ids really sent, while the
      // button shows the `local_count` passed in.
      const std::size_t n = ids.size();
      json::Value args = json::Value::object();
      args["ids"] = json::Value(std::move(ids));
      // Unlike the other commands here, this one's result is kept: the toast shows the number
      // added or the error's message.
      const auto done = app.run_typed("photo.addToLibrary", std::move(args));
      app.toast_now(done ? i18n::fill(i18n::tr_count(n, "Added {} photo to My Photos", "Added {} photos to My Photos"),
                                      {std::to_string(n)})
                         : done.error().message);
    });
    col.add_space(6);
  });
  // Takes its height from the laid out column but its width from the panel, so the band spans the
  // panel even where the rows are shorter.
  const gui::Rect frame(whole.rect.min, gui::pos2(whole.rect.min.x + ui.available_width(), whole.rect.max.y));
  ui.painter().set(background, gui::Shape::rect_filled(frame, gui::CornerRadius{}, t.surface_sunken));
  widgets::register_widget(ctx, "grid:folderHeader", frame);
}

}  // namespace ui::panels::grid
