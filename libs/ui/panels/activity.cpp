/*
 * Draws the band of background jobs and returns the height it took, 0 when there is nothing to
 * show. show_jobs picks the jobs old enough to list, lays them out as a grid and lets row draw the
 * label, bar and detail line of one job. A row only reports a click on its cross; show_jobs sends
 * the cancel command after all drawing is done. Whether the list is folded lives in
 * app.activity_expanded, while laid-out texts are kept in the context under ids made from the list
 * and the job's id.
 */
#include "ui/panels/activity.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>

#include "gui/containers.hpp"
#include "gui/widgets.hpp"
#include "ui/app/app.hpp"
#include "ui/menus/menus.hpp"
#include "ui/panels/denoise/denoise.hpp"
#include "ui/widgets/icons.hpp"
#include "ui/widgets/labels.hpp"
#include "ui/widgets/widgets.hpp"

namespace ui::panels::activity {
namespace {

using engine::activity::Unit;
using i18n::fill;
using i18n::Locale;

constexpr float kWidth = 262;
// Jobs younger than this are left out, so brief ones do not flash up: an age of 499 is skipped,
// 500 is listed.
constexpr std::uint64_t kMinAgeMs = 500;
// link_text's test for 4 listed jobs is this number plus one; change the two together.
constexpr std::size_t kFolded = 3;
const gui::Id kLineProbeSlot("activity-line-probe");  // a detail line's height
const gui::Id kLinkProbeSlot("activity-link-probe");  // the more/less link's width
// The band's margin, the room between rows side by side and between lines.
constexpr float kBandMargin = 8;
constexpr float kRowGap = 24;
constexpr float kLineGap = 8;


}  // namespace

namespace {

// ShownRows: Shown with the rows left in the listing they come from.
struct ShownRows {
  // These point into the listing given to shown_rows and are valid only as long as that vector is
  // alive and unchanged.
  std::vector<const TaskInfo*> rows;
  std::size_t listed = 0, hidden = 0;
};
// listed equals rows plus hidden, and jobs that are too young count in neither. Five jobs with one
// aged 200 ms, folded, give listed 4, three rows and hidden 1; expanded they give four rows and
// hidden 0.
void shown_rows(const std::vector<TaskInfo>& jobs, bool expanded, ShownRows& s) {
  s.rows.clear();
  s.listed = s.hidden = 0;
  for (const TaskInfo& t : jobs) {
    if (t.age_ms < kMinAgeMs) continue;
    ++s.listed;
    if (expanded || s.rows.size() < kFolded)
      s.rows.push_back(&t);
    else
      ++s.hidden;
  }
}

}  // namespace

// Copies the chosen jobs, so the result may outlive the listing, unlike ShownRows.
Shown shown(const std::vector<TaskInfo>& jobs, bool expanded) {
  ShownRows r;
  shown_rows(jobs, expanded, r);
  Shown s;
  s.rows.reserve(r.rows.size());
  for (const TaskInfo* t : r.rows) s.rows.push_back(*t);
  s.listed = r.listed;
  s.hidden = r.hidden;
  return s;
}

// An empty text means no link. "Show less" needs at least four listed jobs, because folding three
// would hide nothing.
std::string link_text(Locale locale, std::size_t hidden, bool expanded, std::size_t listed) {
  if (hidden > 0) return fill(i18n::tr_count(locale, hidden, "+{} more", "+{} more"), {std::to_string(hidden)});
  if (expanded && listed >= 4) return std::string(i18n::tr(locale, "Show less"));
  return {};
}

std::string count_text(Locale locale, const TaskInfo& task) {
  // A total of 0 means the amount is unknown. Leaving here also keeps the percent case from
  // dividing by zero.
  if (task.total == 0) return {};
  switch (task.unit) {
    case Unit::count:
      return menus::fill(i18n::tr_count(locale, task.total, "{done} of {total}", "{done} of {total}"), {},
                         {{"done", std::to_string(task.done)}, {"total", std::to_string(task.total)}});
    case Unit::bytes:
      // The sizes as every size of a download is shown: decimal units, the
      // language's decimal mark.
      return fill(i18n::tr(locale, "{} of {}"), {denoise::mb(task.done, locale), denoise::mb(task.total, locale)});
    case Unit::percent: {
      const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
      // Multiplying first keeps the whole-number division useful: 45 of 60 gives 4500 / 60 = 75,
      // and 2 of 3 gives 66. Above max / 100 the product would wrap round to a small number, so it
      // is held at the maximum.
      const std::uint64_t scaled = task.done > max / 100 ? max : task.done * 100;
      return fill(i18n::tr(locale, "{} %"), {std::to_string(scaled / task.total)});
    }
  }
  return {};
}

// Stopping replaces both count and detail. Otherwise the two are joined when both exist, one
// stands alone, and with neither the result is empty and row draws no line.
std::string detail_line(Locale locale, const TaskInfo& task) {
  if (task.cancelling) return std::string(i18n::tr(locale, "Stopping…"));
  const std::string c = count_text(locale, task);
  // The face scan's detail is why it cannot go on, a merge's the stage it
  // is at, in the engine's words: shown in the language.
  const bool words = task.kind == "faces" || task.kind == "merge";
  const std::string detail = words && !task.detail.empty() ? i18n::tr_filled(locale, task.detail) : task.detail;
  if (!c.empty() && !detail.empty()) return fill(i18n::tr(locale, "{} · {}"), {c, detail});
  return c.empty() ? detail : c;
}

// The left edge of the moving segment, which is 0.3 of the width long. It runs from just outside
// the left end to the right end, so the jump back happens out of sight. With left 0 and width 262
// it starts at -78.6 and nears 262; at t = 1 the fraction is 0.7 and the edge is at about 159.8.
// One pass takes 1 / 0.7, about 1.43 units of t.
float sweep(float left, float width, double t) {
  const double x = 0.7 * t;
  const double frac = x - std::floor(x);
  return static_cast<float>(left - 0.3 * width + 1.3 * width * frac);
}

// The height of 5 is counted in show_jobs' row height, so both must change together. A known total
// draws a filled part; a total of 0 draws the moving segment.
void bar(gui::Ui& ui, const theme::Tokens& tokens, const TaskInfo& task, float width) {
  const gui::Rect r = ui.allocate_space(gui::vec2(width, 5));
  const gui::Painter p = ui.painter();
  p.rect_filled(r, gui::CornerRadius::same(3), tokens.field);
  const gui::Color32 fill_colour = task.cancelling ? tokens.text_muted : tokens.accent;
  if (task.total > 0) {
    // Capped at 1, so a done beyond the total does not paint past the track.
    const double f = std::min(static_cast<double>(task.done) / static_cast<double>(task.total), 1.0);
    const float w = static_cast<float>(width * f);
    if (w > 0) p.rect_filled(gui::Rect(r.min, gui::pos2(r.min.x + w, r.max.y)), gui::CornerRadius::same(3), fill_colour);
    return;
  }
  const float x0 = sweep(r.min.x, width, ui.ctx().input().time);
  // Cut to the track, as the segment starts and ends outside it. At the start of a pass nothing is
  // left, hence the width test below.
  const gui::Rect seg = gui::Rect(gui::pos2(x0, r.min.y), gui::pos2(x0 + 0.3f * width, r.max.y)).intersect(r);
  if (seg.width() > 0) p.rect_filled(seg, gui::CornerRadius::same(3), fill_colour);
}

namespace {

// RowIds: the list's ids under which the rows keep their slots, made once
// for the list they were last made for.
struct RowIds {
  gui::Id list, label, cancel, detail;
  // The slots of the label cut to the row, of the whole label and of the
  // detail line's text, each followed by the job's id.
  gui::Id cut, full, text;
};
// Remembers one list per thread. A call with another list overwrites the ids behind a reference
// returned earlier, so don't keep that reference across such a call.
const RowIds& row_ids(gui::Id list) {
  thread_local RowIds ids{gui::Id::null(), {}, {}, {}, {}, {}, {}};
  if (ids.list != list || ids.list.is_null()) {
    const gui::Id label = list.with("activity-label"), detail = list.with("activity-detail");
    ids = RowIds{list,
                 label,
                 list.with("activity-cancel"),
                 detail,
                 label.with("activity-label-cut"),
                 label.with("activity-label-full"),
                 detail.with("activity-detail-text")};
  }
  return ids;
}

// The values the kept text was made from, and the text. known tells a fresh slot from one whose
// values happen to equal the defaults. A further input of detail_line that can change while a job
// runs must be added here and to the comparison in row.
struct KeptDetail {
  bool known = false;
  Locale locale = Locale::En;
  std::uint64_t done = 0, total = 0;
  Unit unit = Unit::count;
  bool cancelling = false;
  std::string detail;
  std::string text;
};

}  // namespace

// Returns true when the cross was clicked in this frame and leaves the cancelling to the caller.
bool row(gui::Ui& ui, const theme::Tokens& tokens, const TaskInfo& task, float width) {
  gui::Context& ctx = ui.ctx();
  const Locale locale = i18n::language();
  bool clicked = false;
  const gui::Pos2 top = ui.cursor();
  // A job already stopping has no cross, so it cannot be cancelled again from here, and its label
  // gets the full width.
  const bool cross = task.cancellable && !task.cancelling;
  {
    const gui::Rect head = ui.allocate_space(gui::vec2(width, 18));
    const std::string_view label = i18n::tr(task.label);
    // The 22 is the 16 wide cross and a gap of 6. In a row of 262 the label ends at 240 and the
    // cross begins at 246.
    const float label_width = cross ? width - 22 : width;
    const RowIds& ids = row_ids(ui.id());
    const gui::Id slot = ids.label.with(task.id);
    const gui::FontId font = gui::FontId::proportional(12.5f);
    const auto g = widgets::kept_one_line(ctx, ids.cut.with(task.id), label, font, tokens.text_strong, label_width);
    ui.painter().galley(gui::pos2(head.min.x, head.center().y - g->size().y / 2), g, tokens.text_strong);
    const gui::Rect label_rect = gui::Rect::from_min_size(head.min, gui::vec2(label_width, 18));
    const gui::Response lr = ui.interact(label_rect, slot, gui::Sense::hover());
    // The uncut label is measured only under the pointer, and the hover text appears only when the
    // label was really cut.
    if (lr.hovered && widgets::kept_text(ctx, ids.full.with(task.id), label, font, tokens.text_strong)->size().x >
                          label_width)
      gui::on_hover_text(lr, std::string(label));
    if (cross) {
      const gui::Rect x = gui::Rect::from_min_size(gui::pos2(head.max.x - 16, head.center().y - 8), gui::vec2(16, 16));
      const gui::Response xr = ui.interact(x, ids.cancel.with(task.id), gui::Sense::click());
      // Two strokes crossing the middle half of the square.
      const gui::Stroke stroke{1.3f, xr.hovered ? tokens.text_strong : tokens.icon};
      const gui::Rect in = x.shrink(2);
      const gui::Vec2 q = in.size() * 0.25f;
      const gui::Pos2 c = in.center();
      ui.painter().line_segment(c - q, c + q, stroke);
      ui.painter().line_segment(gui::pos2(c.x - q.x, c.y + q.y), gui::pos2(c.x + q.x, c.y - q.y), stroke);
      if (xr.hovered) gui::on_hover_text(xr, std::string(i18n::tr("Cancel")));
      widgets::register_numbered(ctx, "activity:cancel:", task.id, x);
      clicked = xr.is_clicked();
    }
  }
  bar(ui, tokens, task, width);
  // The detail line is written again only when what it shows changed.
  const RowIds& ids = row_ids(ui.id());
  const gui::Id detail_slot = ids.detail.with(task.id);
  KeptDetail& kept = ctx.data().get_or_default<KeptDetail>(ids.text.with(task.id));
  if (!kept.known || kept.locale != locale || kept.done != task.done || kept.total != task.total ||
      kept.unit != task.unit || kept.cancelling != task.cancelling || kept.detail != task.detail) {
    kept = KeptDetail{true, locale, task.done, task.total, task.unit, task.cancelling, task.detail,
                      detail_line(locale, task)};
  }
  // A job without detail takes no room for the line. The grid does not shift, since show_jobs
  // gives each cell a fixed height.
  if (const std::string& d = kept.text; !d.empty()) {
    const auto g = widgets::kept_one_line(ctx, detail_slot, d, gui::FontId::proportional(11), tokens.text_muted, width);
    const gui::Rect line = ui.allocate_space(gui::vec2(width, g->size().y));
    ui.painter().galley(line.min, g, tokens.text_muted);
  }
  // Registered last, because the row's bottom is known from the cursor only after the detail line
  // is placed.
  widgets::register_numbered(ctx, "activity:row:", task.id, gui::Rect(top, gui::pos2(top.x + width, ui.cursor().y)));
  return clicked;
}

float show(OmbrevalisApp& app, gui::Ui& band) { return show_jobs(app, band, app.session.activity.list()); }

float show_jobs(OmbrevalisApp& app, gui::Ui& band, const std::vector<TaskInfo>& jobs) {
  if (jobs.empty()) {
    // Once no jobs are left, the next ones start folded. Jobs that are merely too young do not
    // reset this.
    app.activity_expanded = false;
    return 0;
  }
  gui::Context& ctx = band.ctx();
  // Asked for before the test for empty rows: a job still too young needs a later frame to appear,
  // and the moving bar needs frames without input.
  ctx.request_repaint_after(0.1);
  // The rows' room is kept from frame to frame.
  thread_local ShownRows s;
  shown_rows(jobs, app.activity_expanded, s);
  if (s.rows.empty()) return 0;
  const theme::Tokens t = theme::Tokens::get_or_charcoal(ctx);
  const std::string link = link_text(i18n::language(), s.hidden, app.activity_expanded, s.listed);
  // A row: its header, the bar and a detail line, 3 apart; the rows stand
  // side by side, as many to a line as the window's width takes.
  const float line = widgets::kept_text(ctx, kLineProbeSlot, "0", gui::FontId::proportional(11), t.text_muted)->size().y;
  // Header 18, bar 5 and text line, with the two gaps of 3 that the cells' spacing is set to
  // below.
  const float each = 18 + 3 + 5 + 3 + line;
  const gui::Rect all = band.max_rect();
  // n rows need n widths but n - 1 gaps, so one gap is added before dividing. A width of 1000
  // gives (1000 - 16 + 24) / 286 = 3.5, so 3 rows. At least 1 is kept, as per_line is a divisor
  // below.
  const std::size_t per_line = static_cast<std::size_t>(
      std::max(1.0f, std::floor((all.width() - 2 * kBandMargin + kRowGap) / (kWidth + kRowGap))));
  // Slots count from 0, left to right and then down: with 3 per line, slot 4 is the second place
  // on the second line.
  const auto place = [&](std::size_t i) {
    return gui::pos2(all.min.x + kBandMargin + static_cast<float>(i % per_line) * (kWidth + kRowGap),
                     all.min.y + kBandMargin + static_cast<float>(i / per_line) * (each + kLineGap));
  };
  // The link goes after the last row, on its line when there is room.
  std::size_t slots = s.rows.size();
  if (!link.empty()) {
    const float wide =
        widgets::kept_text(ctx, kLinkProbeSlot, link, gui::FontId::proportional(11), t.accent)->size().x;
    const float x = place(slots).x;
    // If the link does not fit beside the last row, the rest of that line is skipped. With 3 per
    // line and 4 rows, slots goes from 4 to 6, the start of the third line. A multiple of per_line
    // already starts a line.
    if (slots % per_line != 0 && x + wide > all.max.x - kBandMargin) slots += per_line - slots % per_line;
    ++slots;
  }
  // Rounds up: 4 slots at 3 per line make 2 lines. The rows are not empty here, so lines is at
  // least 1 and lines - 1 below cannot wrap.
  const std::size_t lines = (slots + per_line - 1) / per_line;
  const float height = 2 * kBandMargin + static_cast<float>(lines) * each + static_cast<float>(lines - 1) * kLineGap;
  // The band never reaches below the room it was given, so the height returned can be less than
  // the one computed.
  const gui::Rect rect(all.min, gui::pos2(all.max.x, std::min(all.max.y, all.min.y + height)));
  const gui::Painter p = band.painter().with_clip_rect(rect);
  p.rect_filled(rect, gui::CornerRadius{}, t.surface);
  p.hline(rect.min.x, rect.max.x, rect.max.y - 0.5f, gui::Stroke{1.0f, t.divider});
  widgets::register_widget(ctx, "activity:band", rect);

  // The click is remembered as an id and acted on after the loop, when the rows, which point into
  // jobs, are no longer read.
  std::optional<std::uint64_t> cancel;
  for (std::size_t i = 0; i < s.rows.size(); ++i) {
    gui::Ui cell = band.child_ui(gui::Rect::from_min_size(place(i), gui::vec2(kWidth, each + kLineGap)),
                                 gui::Layout::top_down());
    // Must stay equal to the gaps of 3 in each. The style is touched only when it differs.
    if (cell.spacing().item_spacing.y != 3) cell.style_mut().spacing.item_spacing.y = 3;
    if (row(cell, t, *s.rows[i], kWidth)) cancel = s.rows[i]->id;
  }
  if (!link.empty()) {
    // The link took the last slot counted above, so this is its place even after a move to a new
    // line.
    const gui::Pos2 at = place(slots - 1);
    gui::Ui cell = band.child_ui(gui::Rect::from_min_size(gui::pos2(at.x, at.y + 2), gui::vec2(kWidth, each)),
                                 gui::Layout::top_down());
    gui::widgets::LabelOptions o;
    o.color = t.accent;
    o.font = gui::FontId::proportional(11);
    o.sense = gui::Sense::click();
    const gui::Response r = gui::widgets::label(cell, link, o);
    widgets::register_widget(ctx, "activity:more", r.rect);
    // Takes effect in the next frame, since this frame's rows are already chosen and drawn.
    if (r.is_clicked()) app.activity_expanded = !app.activity_expanded;
  }
  if (cancel) (void)app.session.execute("activity.cancel", json::Value(json::Object{{"id", json::Value(*cancel)}}));
  return rect.height();
}

}  // namespace ui::panels::activity
