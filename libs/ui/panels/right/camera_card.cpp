// The camera card at the top of the info page, and the copyright-status
// drop-down of its fields.

#include "gui/containers.hpp"
#include "gui/widgets.hpp"
#include "json/json.hpp"
#include "ui/app/app.hpp"
#include "ui/panels/right/right.hpp"
#include "ui/widgets/widgets.hpp"
#include "ui/panels/right/text.hpp"

namespace ui::panels::right {

// Units step by 1024. Bytes and KB are whole numbers, the division dropping the rest, so 2047
// gives "1 KB"; from 1048576 on there is one decimal, so 1572864 gives 1.5 MB. Only that last form
// has a decimal mark to localize.
std::string size_text(std::uint64_t bytes) {
  if (bytes < 1024) return fmt("{} B", bytes);
  if (bytes < 1048576) return fmt("{} KB", bytes / 1024);
  return i18n::local_number(fixed(static_cast<double>(bytes) / 1048576.0, 1) + " MB");
}

std::string pixel_line(std::uint32_t width, std::uint32_t height, std::uint64_t bytes) {
  return fmt("{} × {}  ·  {}", width, height, size_text(bytes));
}

namespace {
// The search goes on after the inserted text, so a `to` that contains `from` is not replaced
// again. `from` must not be empty, since an empty string matches at every position.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}
}  // namespace

std::optional<std::string> focal_text(std::optional<float> mm) {
  if (!mm) return std::nullopt;
  return i18n::local_number(replace_all(fixed(*mm, 1) + " mm", ".0 mm", " mm"));
}

// One decimal is printed, so ".0" can stand only at the end: 8 gives "f / 8", 2.8 keeps its
// decimal. As in focal_text, it is cut before the number is localized.
std::optional<std::string> aperture_text(std::optional<float> f) {
  if (!f) return std::nullopt;
  return i18n::local_number(replace_all("f / " + fixed(*f, 1), ".0", ""));
}

// The shutter speed is already text and is not parsed: "1/250" goes into the translated pattern
// with just its number marks localized.
std::optional<std::string> shutter_text(std::string_view shutter, i18n::Locale locale) {
  if (shutter.empty()) return std::nullopt;
  return fmt(i18n::tr(locale, "{} sec"), i18n::local_number(locale, shutter));
}

void camera_card(const catalog::model::Photo& photo, const theme::Tokens& t, gui::Ui& ui) {
  const catalog::model::Meta& m = photo.meta;
  gui::Frame card;
  card.fill = t.surface_sunken;
  card.radius = gui::CornerRadius::same(6);
  card.inner_margin = gui::Margin{12, 12, 10, 10};
  card.show(ui, [&](gui::Ui& in) {
    // A rectangle of no height reaching to the right edge makes the card span the panel even when
    // its content is short.
    in.expand_to_include_rect(gui::Rect(in.cursor(), gui::pos2(in.max_rect().max.x, in.cursor().y)));
    gui::widgets::LabelOptions o;
    o.color = t.text;
    o.font = gui::FontId::proportional(12);
    // Names read from the file: three rows at most, the whole on hover.
    if (!m.camera.empty()) (void)widgets::fitted_rows(in, "cameraName", m.camera, *o.font, t.text, 3);
    if (!m.lens.empty()) (void)widgets::fitted_rows(in, "lensName", m.lens, *o.font, t.text, 3);
    std::string format = photo.format;
    // Changes ASCII letters alone; other bytes, such as those of UTF-8 sequences, pass unchanged.
    for (char& c : format)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    const gui::FontId small_font = gui::FontId::proportional(10.5f);
    // The size line before the format's badge; in a narrow panel it wraps
    // and the badge goes below it.
    const std::string line = pixel_line(photo.width, photo.height, photo.file_size);
    // The 10 is the badge's left and right margin, 5 each, set in its frame below; the two must
    // change together.
    const float badge = widgets::TextWidths::measure(in.ctx(), format, small_font).width() + 10;
    // Decided by measuring before anything is drawn: the line, the badge and one item gap must fit
    // in the width left.
    const bool beside = widgets::TextWidths::measure(in.ctx(), line, *o.font).width() + badge +
                            in.spacing().item_spacing.x <= in.available_width();
    if (!beside) (void)widgets::fitted_rows(in, "pixelLine", line, *o.font, t.text, 3);
    // Drawn in both cases; when the line has already been placed above, this row holds the badge
    // alone.
    in.horizontal([&](gui::Ui& row) {
      if (beside) gui::widgets::label(row, line, o);
      row.with_layout(gui::Layout::right_to_left(), [&](gui::Ui& right) {
        gui::Frame badge;
        badge.fill = t.surface;
        badge.radius = gui::CornerRadius::same(3);
        badge.inner_margin = gui::Margin{5, 5, 1, 1};
        badge.show(right, [&](gui::Ui& b) {
          gui::widgets::LabelOptions small = o;
          small.font = small_font;
          gui::widgets::label(b, format, small);
        });
      });
    });
    // Same order as the captions below, as the two arrays are matched by index.
    const std::array<std::optional<std::string>, 4> values{
        focal_text(m.focal_mm), shutter_text(m.shutter, i18n::language()), aperture_text(m.aperture),
        m.iso ? std::optional(std::to_string(*m.iso)) : std::nullopt};
    bool any = false;
    // One known value is enough to show the four rows, the missing ones as "—"; with none the card
    // ends here.
    for (const auto& v : values) any = any || v.has_value();
    if (!any) return;
    in.add_space(6);
    static constexpr std::array<std::string_view, 4> captions{"Focal length", "Shutter speed", "Aperture", "ISO"};
    std::array<std::string, 4> names, shown;
    float name_width = 0, value_width = 0;
    // The translated names are measured, so the choice of layout follows the language in use.
    for (std::size_t i = 0; i < 4; ++i) {
      names[i] = std::string(i18n::tr(captions[i]));
      shown[i] = values[i].value_or("—");
      name_width = std::max(name_width, widgets::TextWidths::measure(in.ctx(), names[i], *o.font).width());
      value_width = std::max(value_width, widgets::TextWidths::measure(in.ctx(), shown[i], *o.font).width());
    }
    // The 24 is the grid's column gap. Names 80 wide and values 50 wide need 154, so 160 takes the
    // grid and 150 the stacked form.
    if (name_width + 24 + value_width <= in.available_width()) {
      gui::Grid(gui::Id("camera-card-grid")).spacing(gui::vec2(24, 3)).show(in, [&](gui::Grid::Rows& rows) {
        for (std::size_t i = 0; i < 4; ++i) {
          rows.cell([&](gui::Ui& c) { gui::widgets::label(c, names[i], o); });
          rows.cell([&](gui::Ui& c) { gui::widgets::label(c, shown[i], o); });
          rows.end_row();
        }
      });
      // Leaves the card's closure, so the stacked form below is not drawn as well.
      return;
    }
    // A narrow card: each value below its name, either cut with "…" at the
    // card's edge and whole on hover.
    for (std::size_t i = 0; i < 4; ++i) {
      if (i > 0) in.add_space(3);
      (void)widgets::fitted_label(in, "cameraCaption" + std::to_string(i), names[i], *o.font, t.text_muted);
      (void)widgets::fitted_label(in, "cameraValue" + std::to_string(i), shown[i], *o.font, t.text);
    }
  });
}

namespace {

// choose_narrow: the copyright status as wide as a narrow panel allows, a
// longer choice cut with "…" and shown whole on hover; its list sets
// `chosen`.
void choose_narrow(gui::Ui& ui, const std::vector<std::string>& labels, std::size_t current, std::size_t& chosen) {
  const theme::Tokens t = theme::Tokens::get_or_charcoal(ui.ctx());
  const gui::Response face = widgets::dropdown(ui, "copyrightStatus", labels[current], gui::FontId::proportional(12.5f),
                                               t.text, ui.available_width());
  widgets::register_widget(ui.ctx(), "field:copyrightStatus", face.rect);
  const gui::Id menu("info-copyright-status");
  // The toggle and the popup must share this id, or a click on the face would not open the list.
  gui::toggle_on_click(face, menu);
  gui::popup_below(ui, menu, face, gui::PopupClose::OnClickOutside, [&](gui::Ui& list) {
    for (std::size_t i = 0; i < labels.size(); ++i)
      if (list.selectable_label(i == current, labels[i]).is_clicked()) {
        // `chosen` is written on a click alone, which lets the caller tell a choice from an idle
        // frame. The popup closes itself only on clicks outside, so the list closes it here.
        chosen = i;
        gui::close_popup(list.ctx());
      }
  });
}

}  // namespace

void copyright_status(OmbrevalisApp& app, gui::Ui& ui, catalog::model::CopyrightStatus status) {
  using catalog::model::CopyrightStatus;
  // The first text is shown and translated, the second is the value sent to the command. Row order
  // must match the indices of `current` below.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> rows{{
      {"Unknown", "unknown"}, {"Copyrighted", "copyrighted"}, {"Public Domain", "publicDomain"}}};
  caption(ui, "Copyright Status");
  // A status that is neither of the two named counts as row 0, Unknown.
  const std::size_t current = status == CopyrightStatus::Copyrighted ? 1 : status == CopyrightStatus::PublicDomain ? 2 : 0;
  std::size_t chosen = current;
  std::vector<std::string> labels;
  for (const auto& r : rows) labels.emplace_back(i18n::tr(r.first));
  const gui::FontId font = ui.style().font(gui::TextStyle::Button);
  // The room for the current label with its padding on both sides. A need of 98 is still raised to
  // 120 below, the width the combo box is registered with.
  const float needed = widgets::TextWidths::measure(ui.ctx(), labels[current], font).width() +
                       2 * ui.spacing().button_padding.x + 20;
  if (std::max(120.0f, needed) <= ui.available_width()) {
    // Asked for before the combo box is drawn, as drawing moves the place of the next widget; the
    // bottom edge is read afterwards.
    const gui::Rect before = ui.next_widget_rect(gui::vec2(120, 20));
    (void)gui::combo_box(ui, gui::Id("info-copyright-status"), chosen, labels);
    // Both forms register the same name, so a lookup finds the field whichever one is drawn.
    widgets::register_widget(ui.ctx(), "field:copyrightStatus",
                             gui::Rect(before.min, gui::pos2(before.min.x + 120, ui.min_rect().max.y)));
  } else {
    choose_narrow(ui, labels, current, chosen);
  }
  // `chosen` starts as `current`, so a frame without a new choice runs no command.
  if (chosen != current)
    (void)app.run_typed("photo.setMeta", json::Object{{"copyrightStatus", std::string(rows[chosen].second)}});
  ui.add_space(6);
}

}  // namespace ui::panels::right
