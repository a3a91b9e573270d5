/*
 * Parses, compares and picks dates that may be a whole year, a month or a day. A PickedDate stands
 * for the span from first_day to last_day, and both the bounds check and the mark for today work
 * on such spans. DatePicker::show draws a button and a popup whose page and mode live in a View,
 * stored in the context's data under the popup's id. Cells only note the pick; the value is set
 * and the popup closed after its contents have been drawn.
 */
#include "ui/widgets/date_picker.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

#include "catalog/stacks.hpp"
#include "gui/containers.hpp"
#include "gui/widgets.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/widgets/labels.hpp"
#include "ui/widgets/theme.hpp"
#include "ui/widgets/widgets.hpp"

namespace ui::date_picker {
namespace {

bool digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}
// Expects digits only and does not check for overflow; the callers here pass two or four
// characters that digits has accepted.
int num(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

std::string pad(int v, int width) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*d", width, v);
  return buf;
}

// Rounds down to a multiple of 12, for negative years too: 2026 gives 2016, the page 2016 to 2027,
// and −1 gives −12 where plain division would give 0.
std::int32_t page_of(std::int32_t year) {
  std::int32_t q = year / 12;
  if (year % 12 != 0 && year < 0) --q;
  return q * 12;
}

bool in_years(std::int64_t y) { return y >= 0 && y <= 9999; }

// A calendar cell: a small button that may be disabled, selected, or drawn
// strong and underlined (today).
gui::Response cell(gui::Ui& ui, gui::Id id, const std::string& text, bool enabled, bool selected, bool strong) {
  theme::Tokens t = theme::Tokens::get_or_charcoal(ui.ctx());
  gui::FontId font = ui.style().font(gui::TextStyle::Button);
  gui::Color32 colour = !enabled ? t.text_disabled : strong ? t.text_strong : t.text;
  gui::LayoutJob job = gui::LayoutJob::single_line(text, font, colour);
  if (strong) job.sections.back().format.underline = gui::Stroke{1, colour};
  auto g = ui.ctx().layout_job(std::move(job));
  // The text is laid out first because the cell grows with it; the minimum width keeps one-digit
  // and two-digit days alike.
  gui::Vec2 size(std::max(g->size().x + 8, 26.0f), std::max(g->size().y + 4, ui.spacing().interact_size.y));
  gui::Rect rect = ui.allocate_space(size);
  gui::Response r = ui.interact(rect, id, enabled ? gui::Sense::click() : gui::Sense::hover());
  // A disabled cell must not report a click, since the caller takes one as the pick.
  if (!enabled) r.clicked = {};
  r.widget_info(gui::Role::Button, text, std::nullopt, selected);
  if (ui.is_visible()) {
    if (selected)
      ui.painter().rect_filled(rect, gui::CornerRadius::same(4), ui.visuals().selection.bg_fill);
    else if (r.hovered && enabled)
      ui.painter().rect_filled(rect, gui::CornerRadius::same(4), t.control_hover);
    ui.painter().galley(rect.center() - g->size() * 0.5f, g, colour);
  }
  return r;
}

}  // namespace

std::uint8_t month_length(std::int32_t year, std::uint8_t month) {
  static constexpr std::array<std::uint8_t, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2) {
    // 2024 and 2000 are leap years, 1900 is not. For other months the value is clamped below, so 0
    // reads as January and 13 as December.
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return leap ? 29 : 28;
  }
  return kDays[static_cast<std::size_t>(std::clamp<int>(month, 1, 12) - 1)];
}

Precision PickedDate::precision() const {
  // The month is tested first, so a day without a month still counts as a year. text follows the
  // same rule.
  if (!month) return Precision::Year;
  return day ? Precision::Day : Precision::Month;
}

Ymd PickedDate::first_day() const { return Ymd{year, month.value_or(1), day.value_or(1)}; }

// Missing parts take their latest value: 2024 ends on 12-31, and 2024-02 on 02-29. The month has
// to be settled first, as the length depends on it.
Ymd PickedDate::last_day() const {
  std::uint8_t m = month.value_or(12);
  return Ymd{year, m, day.value_or(month_length(year, m))};
}

std::string PickedDate::text() const {
  std::string out = pad(year, 4);
  if (month) out += "-" + pad(*month, 2);
  if (month && day) out += "-" + pad(*day, 2);
  return out;
}

// Accepts a year, a month or a day, the last with an optional time, and returns nothing for other
// text. The length decides how far to read, and each stage checks it before indexing: "2024-5" has
// six characters and is refused.
std::optional<PickedDate> PickedDate::parse(std::string_view text) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && ws(text.front())) text.remove_prefix(1);
  while (!text.empty() && ws(text.back())) text.remove_suffix(1);
  std::size_t n = text.size();
  if (n < 4 || !digits(text.substr(0, 4))) return std::nullopt;
  int y = num(text.substr(0, 4));
  if (n == 4) return of_year(y);
  if (n < 7 || text[4] != '-' || !digits(text.substr(5, 2))) return std::nullopt;
  int m = num(text.substr(5, 2));
  if (m < 1 || m > 12) return std::nullopt;
  if (n == 7) return of_month(y, static_cast<std::uint8_t>(m));
  if (n < 10 || text[7] != '-' || !digits(text.substr(8, 2))) return std::nullopt;
  int d = num(text.substr(8, 2));
  if (d < 1 || d > month_length(y, static_cast<std::uint8_t>(m))) return std::nullopt;
  PickedDate day = of_day(y, static_cast<std::uint8_t>(m), static_cast<std::uint8_t>(d));
  if (n == 10) return day;
  // These are the lengths with hours, with minutes and with seconds. The time is checked for its
  // digits and colons and then dropped, so "2024-05-03 10:30" gives the day alone.
  if (n != 13 && n != 16 && n != 19) return std::nullopt;
  if (text[10] != 'T' && text[10] != ' ') return std::nullopt;
  for (std::size_t i = 11; i < n; ++i) {
    bool colon = i == 13 || i == 16;
    if (colon ? text[i] != ':' : (text[i] < '0' || text[i] > '9')) return std::nullopt;
  }
  return day;
}

// A date passes if its span overlaps the range. With a minimum of 2024-03-15, March 2024 is
// allowed because it ends on the 31st, while 2024-03-14 is not.
bool in_bounds(const PickedDate& c, const std::optional<PickedDate>& min, const std::optional<PickedDate>& max) {
  if (min && c.last_day() < min->first_day()) return false;
  if (max && c.first_day() > max->last_day()) return false;
  return true;
}

std::vector<std::optional<std::uint8_t>> month_grid(std::int32_t year, std::uint8_t month) {
  std::string first = pad(year, 4) + "-" + pad(month, 2) + "-01";
  int lead = 0;
  if (auto secs = catalog::stacks::iso_seconds(first)) {
    std::int64_t days = *secs / 86400;
    // Division rounds toward zero, so a negative remainder needs one day less to stay on the right
    // date before 1970.
    if (*secs % 86400 != 0 && *secs < 0) --days;
    // Day 0, 1970-01-01, was a Thursday, which is index 3 in a week starting on Monday. 2024-02-01
    // is day 19754, and 19757 % 7 gives 3 blanks. Adding 7 and taking the remainder again keeps
    // earlier dates from going negative.
    lead = static_cast<int>(((days + 3) % 7 + 7) % 7);
  }
  std::vector<std::optional<std::uint8_t>> out(static_cast<std::size_t>(lead));
  for (int d = 1; d <= month_length(year, month); ++d) out.emplace_back(static_cast<std::uint8_t>(d));
  while (out.size() % 7 != 0) out.emplace_back();
  return out;
}

gui::Response DatePicker::show(gui::Ui& ui) {
  gui::Context& ctx = ui.ctx();
  gui::Response button =
      widgets::icon_button(ui, "datePicker-" + id, icons::Icon::Calendar, false, gui::vec2(24, 22), true, "Pick a date");
  widgets::register_widget(ctx, "datePicker:" + id, button.rect);
  gui::Id popup = gui::Id("datePicker").with(id);
  // The page starts from the value, else from today, else from a fixed year. This must be stored
  // before the View is read below, or the popup would first show the old page.
  if (gui::toggle_on_click(button, popup)) {
    PickedDate start = value ? *value : today ? *today : PickedDate::of_year(2026);
    View v;
    v.year = std::clamp(start.year, 0, 9999);
    v.month = start.month ? std::clamp<std::uint8_t>(*start.month, 1, 12) : 1;
    auto has = [&](Precision p) { return std::find(precisions.begin(), precisions.end(), p) != precisions.end(); };
    // Day is the default if it is offered or nothing is listed, otherwise the first listed
    // precision. A value's own precision wins when it is offered, so a picked month opens the
    // month page.
    Precision def = precisions.empty() || has(Precision::Day) ? Precision::Day : precisions.front();
    v.mode = def;
    if (value && !precisions.empty()) v.mode = has(value->precision()) ? value->precision() : def;
    ctx.data().insert(popup, v);
  }
  View view = ctx.data().get<View>(popup).value_or(View{});
  std::optional<PickedDate> picked;
  bool escape = false;
  gui::popup_below(ui, popup, button, gui::PopupClose::OnClickOutside, [&](gui::Ui& p) {
    p.allocate_space(gui::vec2(220, 0));
    if (precisions.size() >= 2) {
      p.horizontal([&](gui::Ui& row) {
        // Both name arrays are indexed by the numeric value of Precision, so they must keep the
        // order of that enum.
        static constexpr std::string_view kNames[] = {"Year", "Month", "Day"};
        for (Precision pr : precisions) {
          std::string label(i18n::tr(kNames[static_cast<std::size_t>(pr)]));
          gui::Response r = row.selectable_label(view.mode == pr, label);
          static constexpr std::string_view kKeys[] = {"year", "month", "day"};
          widgets::register_widget(ctx, "datePickerPrecision:" + std::string(kKeys[static_cast<std::size_t>(pr)]) + ":" + id,
                                   r.rect);
          if (r.is_clicked()) view.mode = pr;
        }
      });
      p.separator();
    }
    p.horizontal([&](gui::Ui& row) {
      gui::Response prev = row.button("‹");
      widgets::register_widget(ctx, "datePickerPrev:" + id, prev.rect);
      std::string title;
      std::int32_t page = page_of(view.year);
      switch (view.mode) {
        case Precision::Year: title = pad(page, 4) + "–" + pad(page + 11, 4); break;
        case Precision::Month: title = pad(view.year, 4); break;
        case Precision::Day: title = i18n::date_group_label(pad(view.year, 4) + "-" + pad(view.month, 2), false); break;
      }
      gui::widgets::LabelOptions o;
      o.color = theme::Tokens::get_or_charcoal(ctx).text_strong;
      o.wrap = false;
      gui::widgets::label(row, title, o);
      gui::Response next = row.button("›");
      widgets::register_widget(ctx, "datePickerNext:" + id, next.rect);
      int dir = next.is_clicked() ? 1 : prev.is_clicked() ? -1 : 0;
      if (dir != 0) {
        switch (view.mode) {
          case Precision::Year:
            // A page is shown while any of its years is in range.
            if (in_years(page + dir * 12) || in_years(page + dir * 12 + 11)) view.year = std::clamp(page + dir * 12, 0, 9999);
            break;
          case Precision::Month:
            if (in_years(view.year + dir)) view.year += dir;
            break;
          case Precision::Day: {
            std::int32_t y = view.year;
            // Year and month are worked out in locals and stored together: December 2024 plus one
            // becomes month 13, then January 2025. Past year 0 or 9999 neither changes.
            int m = view.month + dir;
            if (m == 13) m = 1, ++y;
            if (m == 0) m = 12, --y;
            if (in_years(y)) {
              view.year = y;
              view.month = static_cast<std::uint8_t>(m);
            }
            break;
          }
        }
      }
    });
    auto cell_of = [&](gui::Ui& c, const PickedDate& date, const std::string& label) {
      bool enabled = in_bounds(date, min, max);
      // Equality includes the precision, so a value of 2024-05 does not select the cell for
      // 2024-05-01.
      bool selected = value && *value == date;
      // Marks the cell whose span holds the first day of today, so on the month and year pages the
      // current month or year is marked.
      bool strong = today && date.first_day() <= today->first_day() && today->first_day() <= date.last_day();
      std::string key = date.text();
      gui::Response r = cell(c, gui::Id("datePickerCell").with(id).with(key), label, enabled, selected, strong);
      widgets::register_widget(ctx, "datePickerCell:" + key + ":" + id, r.rect);
      if (r.is_clicked()) picked = date;
    };
    gui::Grid(gui::Id("datePickerGrid").with(id)).spacing(gui::vec2(2, 2)).show(p, [&](gui::Grid::Rows& rows) {
      switch (view.mode) {
        case Precision::Day: {
          static constexpr std::string_view kDays[] = {"Mo", "Tu", "We", "Th", "Fr", "Sa", "Su"};
          for (auto d : kDays)
            rows.cell([&](gui::Ui& c) {
              gui::widgets::LabelOptions o;
              o.color = c.visuals().weak_text_color();
              gui::widgets::label(c, std::string(i18n::tr(d)), o);
            });
          rows.end_row();
          auto cells = month_grid(view.year, view.month);
          for (std::size_t i = 0; i < cells.size(); ++i) {
            rows.cell([&](gui::Ui& c) {
              if (!cells[i])
                c.label("");
              else
                cell_of(c, PickedDate::of_day(view.year, view.month, *cells[i]), std::to_string(*cells[i]));
            });
            // Seven cells make a week; the blanks before the first day are cells too, so the dates
            // stay under their weekday.
            if (i % 7 == 6) rows.end_row();
          }
          break;
        }
        case Precision::Month:
          for (int m = 1; m <= 12; ++m) {
            rows.cell([&](gui::Ui& c) {
              std::string label = i18n::date_group_label(pad(view.year, 4) + "-" + pad(m, 2), true);
              cell_of(c, PickedDate::of_month(view.year, static_cast<std::uint8_t>(m)), label);
            });
            if (m % 4 == 0) rows.end_row();
          }
          break;
        case Precision::Year: {
          std::int32_t page = page_of(view.year);
          for (int r = 0; r < 3; ++r) {
            std::int32_t first = page + r * 4;
            // The last page starts at 9996, so its second and third rows, from 10000 and 10004,
            // are left out.
            if (!in_years(first)) continue;
            for (int k = 0; k < 4; ++k) {
              std::int32_t y = first + k;
              if (!in_years(y)) continue;
              rows.cell([&](gui::Ui& c) { cell_of(c, PickedDate::of_year(y), pad(y, 4)); });
            }
            rows.end_row();
          }
          break;
        }
      }
    });
    if (ctx.input().key_pressed(gui::Key::Escape)) escape = true;
  });
  if (escape) {
    widgets::take_escape(ctx);
    gui::close_popup(ctx);
  }
  // Keeps the page and mode for the next frame; without it the arrows and the precision buttons
  // would have no lasting effect.
  ctx.data().insert(popup, view);
  if (picked) {
    value = picked;
    // The caller gets the button's response, so marking it as changed is how a new value is
    // reported. Picking the same date again marks it too.
    button.mark_changed();
    gui::close_popup(ctx);
  }
  return button;
}

}  // namespace ui::date_picker
