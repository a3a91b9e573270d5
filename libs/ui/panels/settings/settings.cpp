/*
 * Draws the settings window and supplies the rows, headings, hints, checkboxes and choice buttons
 * that its tabs are built from. On each frame body fixes the width and calls tab_body, which draws
 * the tab bar and then the one tab that the `tab` string names. Most controls take a reference
 * into app.state and write to it at the click, so there is no apply step; opening or creating a
 * library goes through app.run_typed instead. Labels are passed in English and translated where
 * they are drawn, so language_row, which sets the language, comes first in the General tab.
 */
#include "ui/panels/settings/settings.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "gui/containers.hpp"
#include "gui/context.hpp"
#include "gui/widgets.hpp"
#include "ui/app/app.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/panels/faces/faces.hpp"
#include "ui/panels/settings/library.hpp"
#include "ui/widgets/text_field.hpp"
#include "ui/widgets/widgets.hpp"
#include "ui/menus/menus.hpp"
#include "ui/menus/platform_words.hpp"

namespace ui::panels::settings {
namespace {

using gui::pos2;
using gui::vec2;
using state::AppearanceMode;
using state::DarkTheme;
using state::LightTheme;

std::string tr(std::string_view s) { return std::string(i18n::tr(s)); }

// The theme colours by their place in the token list.
gui::Color32 c(const theme::Tokens& t, std::size_t i) { return t.color_at(i); }
// The numbers must follow the order of the token list; moving a token there changes the colours
// here without a compile error.
constexpr std::size_t kPanelFill = 0, kInsetFill = 1, kCellFill = 3, kEdgeLine = 5, kCardFill = 6, kTrack = 7,
                      kBorder = 8, kControlFill = 9, kSeparator = 10, kText = 14, kTextSoft = 15, kTextMuted = 16,
                      kIcon = 18, kAccent = 22, kDotFill = 23;

// Size 0 keeps the label's default font. Semibold text takes its font from `size` directly, so a
// semibold label has to be given one.
void label(gui::Ui& ui, std::string text, gui::Color32 colour, float size = 0, bool semibold = false) {
  gui::widgets::LabelOptions o;
  o.color = colour;
  o.wrap = true;
  if (semibold) o.font = theme::Tokens::semibold(size);
  else if (size > 0) o.font = gui::FontId::proportional(size);
  gui::widgets::label(ui, std::move(text), o);
}

// Each language is named in its own words, so that it can be found whatever language is in use.
// The position here is also the number in the button's widget id, so reordering the list renames
// the ids.
constexpr std::array<std::pair<i18n::Locale, std::string_view>, 10> LANGUAGES{{
    {i18n::Locale::En, "English"},
    {i18n::Locale::ZhHans, "简体中文"},
    {i18n::Locale::ZhHant, "繁體中文（台灣）"},
    {i18n::Locale::Ja, "日本語"},
    {i18n::Locale::PtBr, "Português (Brasil)"},
    {i18n::Locale::Es, "Español"},
    {i18n::Locale::De, "Deutsch"},
    {i18n::Locale::Ru, "Русский"},
    {i18n::Locale::Fr, "Français"},
    {i18n::Locale::Uk, "Українська"},
}};

// Returns a string of its own, unlike IdText, so the id can be kept: "settingsLanguage" and 3 give
// "settingsLanguage-3". The 4 extra characters cover the dash and three digits.
std::string id_of(std::string_view prefix, std::size_t i) {
  std::string out;
  out.reserve(prefix.size() + 4);
  out.append(prefix).append("-").append(std::to_string(i));
  return out;
}

// IdText: widget ids made in one buffer, kept across the calls of a frame.
class IdText {
 public:
  // The view points into text_ and holds until the next call on the same object. Use it at once,
  // or copy it as theme_card does for register_widget.
  std::string_view operator()(std::string_view a, std::string_view b) {
    text_.assign(a).append(b);
    return text_;
  }
  std::string_view operator()(std::string_view prefix, std::size_t i) {
    // A 64-bit number has at most 20 digits, so to_chars cannot run out of room and its error code
    // is not looked at.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, i).ptr;
    text_.assign(prefix).append("-").append(digits, end);
    return text_;
  }

 private:
  std::string text_;
};

// Two rows without a label, which puts the buttons under the field of the row above. `key` begins
// the widget ids and so keeps the two editors apart: "fendrylaxeFileFormat-0" and
// "externalFileFormat-0".
void edit_file_rows(gui::Ui& ui, std::string_view key, state::EditFile& file) {
  row(ui, "", [&](gui::Ui& r) {
    r.style_mut().spacing.item_spacing.x = 4;
    const std::string fmt = std::string(key) + "Format";
    if (widgets::text_button(r, id_of(fmt, 0), "PSD", file.format == state::EditFormat::psd).is_clicked())
      file.format = state::EditFormat::psd;
    if (widgets::text_button(r, id_of(fmt, 1), "TIFF", file.format == state::EditFormat::tiff).is_clicked())
      file.format = state::EditFormat::tiff;
    r.separator();
    choices<std::uint8_t>(r, std::string(key) + "Depth", {{16, "16-bit"}, {8, "8-bit"}}, file.bitDepth);
  });
  row(ui, "", [&](gui::Ui& r) {
    choices<state::EditSpace>(r, std::string(key) + "Space",
                              {{state::EditSpace::adobeRgb, "Adobe RGB"},
                               {state::EditSpace::proPhoto, "ProPhoto"},
                               {state::EditSpace::displayP3, "P3"},
                               {state::EditSpace::srgb, "sRGB"}},
                              file.colorSpace);
  });
}

// The field edits `value` in place, so the setting follows the typing. The hint text is translated
// here, while the label is translated in label_cell.
void text_row(gui::Ui& ui, std::string_view label_text, std::string_view id, std::string_view hint_text,
              std::string& value) {
  row(ui, label_text, [&](gui::Ui& r) {
    text_field::TextField f(id, value);
    f.hint_text = tr(hint_text);
    f.width = 220;
    f.show(r);
  });
}

// Pairs a value of the light or dark theme setting with the theme it stands for, so that one card
// template serves both enums.
template <class V>
struct Variant {
  V value;
  theme::ThemeKind kind;
};

// One card with a title, a small preview and a radio button with a star for each variant. `active`
// affects the border and the "In Use" mark alone: a theme can be picked on either card at any
// time. `variants` must not be empty, because its first entry is the fallback for the preview.
template <class V>
void theme_card(OmbrevalisApp& app, gui::Ui& ui, const theme::Tokens& t, std::string_view title, bool active,
                const std::vector<Variant<V>>& variants, float width, V& setting) {
  const float inner = card_body_width(width);
  gui::Frame frame;
  frame.inner_margin = gui::Margin::same(8);
  frame.fill = c(t, kCardFill);
  frame.radius = gui::CornerRadius::same(6);
  frame.stroke = gui::Stroke{1, active ? c(t, kAccent) : c(t, kBorder)};
  frame.show(ui, [&](gui::Ui& outer) {
   outer.vertical([&](gui::Ui& card) {
    // Takes up the full inner width at no height, so the card does not shrink to its words and two
    // cards side by side stay equally wide.
    card.allocate_space(vec2(inner, 0));
    card.horizontal([&](gui::Ui& head) {
      label(head, tr(title), c(t, kText), 12, true);
      if (active) label(head, tr("In Use"), c(t, kAccent), 11);
    });
    // Starts from the first variant and is replaced by the one that matches the setting, so a
    // value outside the list still gets a preview.
    theme::ThemeKind shown = variants.front().kind;
    for (const auto& v : variants)
      if (v.value == setting) shown = v.kind;
    theme_preview(card, shown, inner);
    for (const auto& v : variants) {
      card.horizontal([&](gui::Ui& line) {
        const std::string_view theme_id = theme::id(v.kind);
        const gui::Response r = line.radio(setting == v.value, tr(theme::name(v.kind)));
        IdText name;
        // Copied into a string because the star button below reuses the same buffer for its own
        // id.
        widgets::register_widget(line.ctx(), std::string(name("radio:theme-", theme_id)), r.rect);
        if (r.is_clicked()) setting = v.value;
        auto& favs = app.state.settings.favoriteThemes;
        // Read before the star is drawn, so a click changes the list now and the star's look on
        // the next frame.
        const bool fav = std::find(favs.begin(), favs.end(), theme_id) != favs.end();
        if (widgets::text_button(line, name("themeFavorite-", theme_id), fav ? "\u2605" : "\u2606", fav).is_clicked())
          toggle_favorite(favs, theme_id);
      });
    }
   });
  });
}

}  // namespace

// "/photos/Trip" gives "Trip". "/photos/Trip/" has an empty last part, so the parent path is asked
// and gives "Trip" as well. A bare root has no name at either step and is returned as it came.
std::string library_name(std::string_view path) {
  std::filesystem::path p{std::string(path)};
  std::string name = p.filename().string();
  if (name.empty()) name = p.parent_path().filename().string();
  return name.empty() ? std::string(path) : name;
}

// Leaves 64 points of the screen's width free, within 240 to 560: a screen 500 wide gives 436, one
// of 300 gives 240 and one of 1920 gives 560.
float content_width(float screen) { return std::clamp(screen - 64.0f, 240.0f, 560.0f); }

namespace {

// label_cell: a row's label, 150 points wide.
void label_cell(gui::Ui& r, std::string_view label_text) {
  const theme::Tokens t = theme::Tokens::get_or_charcoal(r.ctx());
  const auto [cell, resp] = r.allocate_exact_size(vec2(150, 24), gui::Sense::hover());
  // The space is already allocated at this point, so skipping the text of a row out of view does
  // not move the rows below it.
  if (!label_text.empty() && r.is_visible()) {
    const std::string_view text = i18n::tr(label_text);
    auto g = widgets::one_line(r.ctx(), text, gui::FontId::proportional(13), c(t, kTextSoft), 150);
    r.painter().galley(pos2(cell.min.x, cell.center().y - g->size().y / 2), g, c(t, kTextSoft));
    if (g->elided) gui::on_hover_text(resp, std::string(text));  // the whole label of a cut one
  }
}

// language_row: the ten language buttons, wrapped in the room beside the
// label, or under it across the whole width when a window this narrow
// leaves too little room beside it.
void language_row(gui::Ui& ui, state::UiState& st) {
  constexpr float kRoomBeside = 180;
  const auto buttons = [&](gui::Ui& area) {
    area.style_mut().spacing.item_spacing.x = 4;
    for (std::size_t i = 0; i < LANGUAGES.size(); ++i)
      if (widgets::text_button(area, id_of("settingsLanguage", i), LANGUAGES[i].second, st.language == LANGUAGES[i].first)
              .is_clicked()) {
        st.language = LANGUAGES[i].first;
        // Marks the language as picked by the user, also when the button clicked is that of the
        // language already in use.
        st.languageChosen = true;
      }
  };
  // Room beside means the 150-point label, one gap and 180 points for the buttons; with a gap of 8
  // that is 338 points or more.
  const bool beside = ui.available_width() - 150 - ui.spacing().item_spacing.x >= kRoomBeside;
  ui.with_layout(gui::Layout::left_to_right(gui::Align::Min), [&](gui::Ui& r) {
    label_cell(r, "Language");
    if (beside) r.horizontal_wrapped(buttons);
  });
  if (!beside) ui.horizontal_wrapped(buttons);
  // Runs on every frame after the buttons, so after a click the text drawn from here on is already
  // in the new language.
  i18n::set_language(st.language);
}

}  // namespace

// row: a labelled row; the controls beside the label, or under it across
// the whole width when the window is too narrow to leave them room beside
// it (a long language's words would run out of the dialog).
void row(gui::Ui& ui, std::string_view label_text, const std::function<void(gui::Ui&)>& controls) {
  constexpr float kRoomBeside = 180;
  if (ui.available_width() - 150 - ui.spacing().item_spacing.x >= kRoomBeside) {
    ui.horizontal([&](gui::Ui& r) {
      label_cell(r, label_text);
      controls(r);
    });
    return;
  }
  // In a narrow window an empty label takes no line of its own, so the controls move up under the
  // row before.
  if (!label_text.empty()) ui.horizontal([&](gui::Ui& r) { label_cell(r, label_text); });
  ui.horizontal_wrapped(controls);
}

// Takes the English text and translates it here, as hint does, so callers must not pass text that
// is already translated.
void heading(gui::Ui& ui, const theme::Tokens& t, std::string_view text) {
  ui.add_space(4);
  label(ui, tr(text), c(t, kText), 12.5f, true);
}

void hint(gui::Ui& ui, const theme::Tokens& t, std::string_view text) { label(ui, tr(text), c(t, kTextMuted), 11); }

// hint_with_key: a hint whose "{}" is a command's key as this platform
// writes it; for an unbound command the key and its separator are left out.
void hint_with_key(gui::Ui& ui, const theme::Tokens& t, std::string_view text, const std::string& key) {
  std::string tmpl(tr(text));
  if (key.empty()) {
    // The forms cover ASCII and full-width punctuation, since a translation may use either. "
    // ({})" is tried before "({})" so that the space in front goes too: "Edit in Other Editor ({})
    // opens" becomes "Edit in Other Editor opens", and "({}, or right-click a photo)" becomes "(or
    // right-click a photo)".
    for (std::string_view gap : {"{}, ", "{}，", "{}、", " ({})", "（{}）", "({})"})
      if (auto at = tmpl.find(gap); at != std::string::npos) tmpl.erase(at, gap.size());
  }
  label(ui, menus::fill(tmpl, {key}), c(t, kTextMuted), 11);
}

// Writes the new state into `value` and returns whether this frame changed it. The box is
// registered as "check:" followed by `id`.
bool check(gui::Ui& ui, std::string_view id, bool& value, std::string_view text) {
  // In a row, in a column of the rest of its width: the text wraps there
  // instead of running past the window.
  if (ui.layout().is_horizontal()) {
    bool changed = false;
    // Calls itself inside a vertical column, where the layout is no longer horizontal, so the
    // second call goes on to draw the box.
    ui.vertical([&](gui::Ui& column) { changed = check(column, id, value, text); });
    return changed;
  }
  const gui::Response r = ui.checkbox(value, tr(text));
  std::string name;
  name.reserve(6 + id.size());
  widgets::register_widget(ui.ctx(), std::move(name.append("check:").append(id)), r.rect);
  return r.changed;
}

// Shows one button per option, with the current value lit; a value that matches no option leaves
// them all unlit. True comes back when `value` really changed, so a click on the lit button does
// not make a caller run its command again. The ids are the prefix and the option's position, such
// as "settingsCache-0".
template <class T>
bool choices(gui::Ui& ui, std::string_view prefix, const std::vector<std::pair<T, std::string_view>>& options,
             T& value) {
  bool changed = false;
  IdText id;
  // The buttons wrap when a language's words make the row too long.
  ui.horizontal_wrapped([&](gui::Ui& row) {
    row.style_mut().spacing.item_spacing.x = 4;
    for (std::size_t i = 0; i < options.size(); ++i) {
      const auto& [v, text] = options[i];
      if (widgets::text_button(row, id(prefix, i), text, value == v).is_clicked() && !(value == v)) {
        value = v;
        changed = true;
      }
    }
  });
  return changed;
}
// The template's body is in this file, so types used from other files need an instantiation here.
// The Performance tab uses std::uint32_t; a new type used elsewhere without its own line would
// fail to link.
template bool choices<std::uint8_t>(gui::Ui&, std::string_view, const std::vector<std::pair<std::uint8_t, std::string_view>>&,
                                    std::uint8_t&);
template bool choices<std::uint32_t>(gui::Ui&, std::string_view,
                                     const std::vector<std::pair<std::uint32_t, std::string_view>>&, std::uint32_t&);

// Gives the picture's height and the x where its right-hand panel begins. The 12 is the strip at
// the right edge and 0.27 the panel's share of the width. A width of 240 gives a height of 130
// (134 before the cap) and a panel from 163; a width of 120 gives 67 and 76.
std::pair<float, float> theme_preview_size(float w) {
  const float h = std::min(std::round(0.56f * w), 130.0f);
  const float p = w - 12 - std::round(0.27f * w);
  return {h, p};
}

// Below 440 points a card takes the whole width, because the cards are then stacked. From there on
// two share it with a 12-point gap: 560 gives 274 each, and 274 + 12 + 274 is 560 again. Rounding
// down keeps the pair from growing wider than the room.
float card_width(float available) {
  return available < 440 ? available : std::floor((available - 12) * 0.5f);
}

// The 18 equals the frame's two 8-point margins and two 1-point strokes in theme_card, so a change
// to the frame belongs here too. A card of 274 has 256 inside and is held to 240.
float card_body_width(float card) { return std::clamp(card - 18, 120.0f, 240.0f); }

// Draws a small model of the main window from plain shapes, in the colours of `kind` and not those
// of the theme in use, so a theme can be judged before it is picked.
void theme_preview(gui::Ui& ui, theme::ThemeKind kind, float w) {
  const auto [h, p] = theme_preview_size(w);
  const auto [rect, resp] = ui.allocate_exact_size(vec2(w, h), gui::Sense::hover());
  (void)resp;
  // Comes after the allocation, so a preview scrolled out of view still keeps its place in the
  // layout.
  if (!ui.is_visible()) return;
  const theme::Tokens t = theme::Tokens::for_kind(kind);
  const gui::Painter paint = ui.painter();
  // Turns coordinates measured from the picture's top left corner into screen coordinates; the
  // lines and circles below add rect.min themselves.
  const auto at = [&](float x0, float y0, float x1, float y1) {
    return gui::Rect(pos2(rect.min.x + x0, rect.min.y + y0), pos2(rect.min.x + x1, rect.min.y + y1));
  };
  using R = gui::CornerRadius;
  paint.rect_filled(at(0, 0, w, h), R::same(3), c(t, kInsetFill));
  paint.rect_filled(at(0, 0, w, 13), R::same(0), c(t, kPanelFill));
  for (float x : {6.0f, 14.0f, 20.0f}) paint.rect_filled(at(x, 4.5f, x + 4, 8.5f), R::same(1), c(t, kIcon));
  paint.rect(at(0.33f * w, 2.5f, 0.67f * w, 10.5f), R::same(2), c(t, kTrack), gui::Stroke{1, c(t, kBorder)});
  paint.rect_filled(at(w / 2 - 9, 5.5f, w / 2 + 9, 7.5f), R::same(1), c(t, kTextMuted));
  for (float dx : {10.0f, 19.0f, 28.0f, 37.0f}) paint.rect_filled(at(w - dx, 4.5f, w - dx + 4, 8.5f), R::same(2), c(t, kIcon));
  paint.rect_filled(at(0, h - 12, w, h), R::same(0), c(t, kPanelFill));
  for (float x : {6.0f, 13.0f, 20.0f}) paint.rect_filled(at(x, h - 8, x + 4, h - 4), R::same(1), c(t, kIcon));
  for (int k = 0; k < 5; ++k)
    paint.circle_filled(pos2(rect.min.x + w / 2 - 30 + 5.0f * k, rect.min.y + h - 6), 1.4f, c(t, kDotFill));
  paint.rect(at(w / 2 - 2, h - 9.5f, w / 2 + 28, h - 2.5f), R::same(3), c(t, kControlFill),
             gui::Stroke{1, c(t, kSeparator)});
  // The narrow strip at the right edge, 12 points wide like the 12 taken off in
  // theme_preview_size; the two have to agree or the panel next to it would overlap it or leave a
  // gap.
  paint.rect_filled(at(w - 12, 13, w, h - 12), R::same(0), c(t, kPanelFill));
  paint.line_segment(pos2(rect.min.x + w - 12, rect.min.y + 13), pos2(rect.min.x + w - 12, rect.min.y + h - 12),
                     gui::Stroke{1, c(t, kEdgeLine)});
  // The right-hand panel, and the photo in the canvas.
  paint.rect_filled(at(p, 13, w - 12, h - 12), R::same(0), c(t, kPanelFill));
  paint.line_segment(pos2(rect.min.x + p, rect.min.y + 13), pos2(rect.min.x + p, rect.min.y + h - 12),
                     gui::Stroke{1, c(t, kEdgeLine)});
  // The height left for the photo: 25 for the bars of 13 above and 12 below, and 20 for the gaps
  // and the row of thumbnails. A picture 130 high leaves 85, so the photo runs from 17 to 102 and
  // the thumbnails start at 111.
  const float ph = h - 25 - 20;
  // In a very small picture the photo is left out, since its rectangle would be tiny or turned
  // inside out.
  if (ph > 8 && p > 24) {
    const gui::Rect photo = at(8, 17, p - 8, 17 + ph);
    paint.rect_filled(photo, R::same(0), gui::Color32::from_rgb(111, 143, 180));
    // The lower 30 percent is painted over in green, which makes the blue rectangle read as a
    // landscape.
    paint.rect_filled(gui::Rect(pos2(photo.min.x, photo.max.y - ph * 0.3f), photo.max), R::same(0),
                      gui::Color32::from_rgb(61, 90, 58));
  }
  // Stops before a thumbnail would reach the panel. With the panel at 76 the fourth ends at 62 and
  // is drawn, while the fifth would end at 76 and is not; with the panel at 163 all five fit.
  for (int i = 0; i < 5 && 8 + 14.0f * i + 12 < p; ++i)
    paint.rect_filled(at(8 + 14.0f * i, h - 12 - 7, 8 + 14.0f * i + 12, h - 13), R::same(1),
                      gui::Color32::from_rgb(static_cast<std::uint8_t>(111 + 8 * i), 128, 143));
  (void)kCellFill;
}

// Removes every copy of `id`, so a list with duplicates is cleared of them by one click. When
// there was none to remove, the id is added at the end, which keeps the others in their order.
void toggle_favorite(std::vector<std::string>& favorites, std::string_view id) {
  const auto n = std::erase(favorites, std::string(id));
  if (n == 0) favorites.emplace_back(id);
}

void appearance(OmbrevalisApp& app, gui::Ui& ui, const theme::Tokens& t) {
  auto& s = app.state.settings;
  // Stays empty when the platform offers no such service, and automatic mode then counts as dark
  // in the test further down.
  std::optional<SystemTheme> system;
  if (app.services.system_theme) system = app.services.system_theme();
  heading(ui, t, "Appearance");
  label(ui, tr("Appearance Mode"), c(t, kTextSoft));
  ui.horizontal_wrapped([&](gui::Ui& r) {  // a narrow window wraps them
    r.style_mut().spacing.item_spacing = vec2(4, 4);
    const std::array<std::pair<AppearanceMode, std::string_view>, 3> modes{
        {{AppearanceMode::automatic, "Sync with System"}, {AppearanceMode::dark, "Dark Mode"},
         {AppearanceMode::light, "Light Mode"}}};
    IdText id;
    for (std::size_t i = 0; i < modes.size(); ++i)
      if (widgets::text_button(r, id("settingsAppearance", i), modes[i].second, s.appearanceMode == modes[i].first)
              .is_clicked())
        s.appearanceMode = modes[i].first;
  });
  ui.add_space(4);
  // Decides which card is marked "In Use". The dark card gets the opposite value, so one of the
  // two is marked in every mode.
  const bool light = s.appearanceMode == AppearanceMode::light ||
                     (s.appearanceMode == AppearanceMode::automatic && system == SystemTheme::light);
  const float avail = ui.available_width();
  const float w = card_width(avail);
  auto cards = [&](gui::Ui& area) {
    area.style_mut().spacing.item_spacing.x = 12;
    theme_card<LightTheme>(app, area, t, "Light Theme", light,
                           {{LightTheme::silver, theme::ThemeKind::Silver}, {LightTheme::paper, theme::ThemeKind::Paper}},
                           w, s.lightTheme);
    theme_card<DarkTheme>(app, area, t, "Dark Theme", !light,
                          {{DarkTheme::charcoal, theme::ThemeKind::Charcoal},
                           {DarkTheme::midnight, theme::ThemeKind::Midnight}},
                          w, s.darkTheme);
  };
  // The same 440 as in card_width: below it the cards are full width and must be stacked, so the
  // two numbers have to change together.
  if (avail < 440) ui.vertical(cards);
  else ui.horizontal(cards);
  ui.add_space(2);
}

// Some switches here live in the UI state itself, such as autoAdvance, and others in its settings,
// so check which struct a control is bound to before moving it.
void general_tab(OmbrevalisApp& app, gui::Ui& ui, const theme::Tokens& t) {
  auto& st = app.state;
  auto& s = st.settings;
  language_row(ui, st);
  heading(ui, t, "Library");
  row(ui, "Location", [&](gui::Ui& r) {
    // Without a folder the session is kept in memory, and the row says so instead of showing an
    // empty path.
    const auto folder = library_folder(app);
    label(r, folder ? *folder : tr("In memory — nothing is saved"), c(t, kText));
  });
  row(ui, "", [&](gui::Ui& r) {
    // Both buttons depend on the folder chooser; without that service they are greyed out and the
    // hint below says why.
    const bool can = static_cast<bool>(app.services.pick_library_folder);
    r.add_enabled_ui(can, [&](gui::Ui& enabled) {
      enabled.horizontal_wrapped([&](gui::Ui& b) {
        const gui::Response open = b.button(tr("Open Library…"));
        widgets::register_widget(b.ctx(), "button:settingsOpenLibrary", open.rect);
        const gui::Response create = b.button(tr("New Library…"));
        widgets::register_widget(b.ctx(), "button:settingsNewLibrary", create.rect);
        // No path is passed along, and the command's answer is not used here.
        if (open.is_clicked()) (void)app.run_typed("app.openLibrary", json::Value::object());
        if (create.is_clicked()) (void)app.run_typed("app.newLibrary", json::Value::object());
      });
    });
    if (!can) hint(r, t, "not available here");
  });
  heading(ui, t, "Startup");
  row(ui, "Open in", [&](gui::Ui& r) {
    choices<state::StartupView>(r, "settingsStartup",
                                {{state::StartupView::last, "Last view"},
                                 {state::StartupView::grid, "Photo Grid"},
                                 {state::StartupView::detail, "Detail"}},
                                s.startupView);
  });
  heading(ui, t, "Culling");
  check(ui, "settings.autoAdvance", st.autoAdvance, "Auto Advance: move to the next photo after rating or flagging");
  check(ui, "settings.confirmDelete", s.askBeforeDelete, "Confirm before moving photos to Recently Deleted");
  heading(ui, t, "External Editing");
  text_row(ui, "Kessimbra Pictal", "field:fendrylaxePath", "Found automatically", s.fendrylaxePath);
  edit_file_rows(ui, "fendrylaxeFile", s.fendrylaxeFile);
  // The shortcut is looked up from the command on each draw and not written into the text, so the
  // hint follows the key in use; hint_with_key removes the gap when there is none.
  hint_with_key(ui, t,
                "Photo ▸ Edit In ▸ Edit in Kessimbra Pictal ({}, or right-click a photo) renders a copy with your "
                "edits, stacks it with the original and opens it in Kessimbra Pictal. Save there and the copy "
                "updates here. As PSD, Kessimbra Pictal saves straight back to it. Leave the location empty unless "
                "you use a portable copy.",
                menus::shown_shortcut(app, "photo.editInFendryLaxe"));
  text_row(ui, "Other editor", "field:externalEditor", "System default", s.externalEditor);
  edit_file_rows(ui, "externalFile", s.externalFile);
  hint_with_key(ui, t,
                "Edit in Other Editor ({}) opens the copy in this application (an app name on macOS, a program path "
                "elsewhere).",
                menus::shown_shortcut(app, "photo.editInExternal"));
  hint(ui, t,
       "To hand this editor the original file itself instead (the raw, without a copy: DxO PhotoLab, for example), "
       "right-click a photo → Edit In → Open Original in Other Editor (RAW, no copy).");
}

// The theme cards come first. The controls after them change values in place, some in the settings
// and some, like the Navigator and the info overlay, in the UI state itself.
void interface_tab(OmbrevalisApp& app, gui::Ui& ui, const theme::Tokens& t) {
  auto& st = app.state;
  auto& s = st.settings;
  appearance(app, ui, t);
  heading(ui, t, "Filmstrip");
  check(ui, "settings.filmNames", s.filmNames, "Show file names");
  check(ui, "settings.filmBadges", s.filmBadges, "Show ratings, flags and edit badges");
  heading(ui, t, "Grid");
  row(ui, "Ratings & flags", [&](gui::Ui& r) {
    choices<state::GridBadges>(r, "settingsGridBadges",
                               {{state::GridBadges::automatic, "When rated or hovered"},
                                {state::GridBadges::always, "Always"},
                                {state::GridBadges::never, "Never"}},
                               s.gridBadges);
  });
  check(ui, "settings.showFilenames", st.showFilenames, "Square Grid: show file names and formats");
  heading(ui, t, "Detail");
  check(ui, "settings.navigator", st.navigator, "Show the Navigator while zoomed in");
  row(ui, "Info overlay", [&](gui::Ui& r) {
    choices<state::InfoOverlay>(r, "settingsInfo",
                                {{state::InfoOverlay::off, "Off"},
                                 {state::InfoOverlay::basic, "File & date"},
                                 {state::InfoOverlay::exposure, "Exposure"}},
                                st.infoOverlay);
  });
}

// Declared ahead because body, which calls it, is defined first.
void tab_body(OmbrevalisApp& app, gui::Ui& ui, std::string& tab, const theme::Tokens& t, float width);

// Makes one line from the three colour points: with a decimal point, red at 0.64 and 0.33 reads "R
// 0.640, 0.330". Coordinates that are missing or not numbers show as 0.000, so the line keeps its
// form when the profile has no primaries.
std::string primaries_line(const json::Value& description) {
  const json::Value* prim = description.find("primaries");
  std::string out;
  // x and y are set apart by a semicolon where the decimal mark is a comma.
  const std::string_view apart = i18n::decimal_mark(i18n::language()) == "," ? "; " : ", ";
  for (const char* c : {"red", "green", "blue"}) {
    double xy[2] = {0, 0};
    if (prim && prim->is_object())
      if (const json::Value* v = prim->find(c); v && v->is_array())
        for (std::size_t i = 0; i < 2 && i < v->as_array().size(); ++i)
          if (auto n = v->as_array()[i].number()) xy[i] = *n;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%c %.3f", static_cast<char>(std::toupper(c[0])), xy[0]);
    if (!out.empty()) out += "   ";
    out += i18n::local_number(buf);
    std::snprintf(buf, sizeof buf, "%.3f", xy[1]);
    out += std::string(apart) + i18n::local_number(buf);
  }
  return out;
}

// Works from two sources: s.displayProfile is the file the user chose, and app.renderer.display is
// the profile in use, which is null when there is none. The buttons change just the setting; the
// rows below describe what the renderer has.
void display_tab(OmbrevalisApp& app, gui::Ui& ui, const theme::Tokens& t) {
  auto& s = app.state.settings;
  const auto& display = app.renderer.display;
  // True when a profile is in use though no file was chosen, which means it came from the screen.
  const bool screen = display && s.displayProfile.empty();
  const json::Value description = display ? display->describe() : json::Value();
  heading(ui, t, "Monitor profile");
  row(ui, "Profile", [&](gui::Ui& r) {
    const json::Value* d = display ? description.find("description") : nullptr;
    label(r, d && d->is_string() ? d->as_string() : tr("None (the display is treated as sRGB)"), c(t, kText));
    if (screen) hint(r, t, "this screen's profile");
  });
  row(ui, "", [&](gui::Ui& r) {
    const bool chooser = static_cast<bool>(app.services.pick_monitor_profile);
    const bool reads_screen = static_cast<bool>(app.services.display_profile);
    // One under the other where the two buttons do not fit side by side.
    const gui::FontId font = r.style().font(gui::TextStyle::Button);
    const float pad = 2 * r.spacing().button_padding.x;
    // Adds up both captions, the padding on both sides of each button and the gap between them.
    // The captions must be the same as those of the buttons below, or the choice between row and
    // column would be made for other words.
    const float both = widgets::TextWidths::measure(r.ctx(), tr("Choose Profile…"), font).width() +
                       widgets::TextWidths::measure(r.ctx(), tr(reads_screen ? "Use Screen Profile" : "Use sRGB"), font)
                           .width() +
                       2 * pad + r.spacing().item_spacing.x;
    const auto buttons = [&](gui::Ui& line) {
      line.add_enabled_ui(chooser, [&](gui::Ui& b) {
        const gui::Response choose = b.button(tr("Choose Profile…"));
        widgets::register_widget(b.ctx(), "button:settingsDisplayProfile", choose.rect);
        if (choose.is_clicked()) {
          const auto paths = app.services.pick_monitor_profile();
          // The chooser gives a list, and the first entry is taken. An empty list, as when nothing
          // is picked, leaves the setting as it was.
          if (!paths.empty()) s.displayProfile = paths.front();
        }
      });
      line.add_enabled_ui(!s.displayProfile.empty(), [&](gui::Ui& b) {
        const gui::Response none = b.button(tr(reads_screen ? "Use Screen Profile" : "Use sRGB"));
        widgets::register_widget(b.ctx(), "button:settingsDisplayProfileNone", none.rect);
        // An empty setting means no file of the user's own; the caption tells whether the screen's
        // profile or sRGB takes over.
        if (none.is_clicked()) s.displayProfile.clear();
      });
      if (!chooser) hint(line, t, "not available here");
    };
    if (both > r.available_width())
      r.vertical(buttons);
    else
      buttons(r);
  });
  // Shown apart from the rows for the profile, since an error can be there while no profile is in
  // use. Index 25 is the colour that the Performance tab calls kDanger.
  if (app.display_profile_error) label(ui, *app.display_profile_error, c(t, 25), 11);
  if (display) {
    if (!screen) {
      row(ui, "File", [&](gui::Ui& r) {
        const json::Value* p = description.find("path");
        // Falls back to the path in the settings when the description has none.
        label(r, p && p->is_string() ? p->as_string() : s.displayProfile, c(t, kTextMuted), 11);
      });
    }
    row(ui, "Type", [&](gui::Ui& r) {
      const json::Value* k = description.find("kind");
      // Any kind other than "lut", a missing one included, is shown as Matrix/TRC.
      label(r, tr(k && k->is_string() && k->as_string() == "lut" ? "LUT-based" : "Matrix/TRC"), c(t, kText));
    });
    row(ui, "Primaries (x, y)", [&](gui::Ui& r) { label(r, primaries_line(description), c(t, kTextMuted), 11); });
  }
  hint(ui, t,
       "Photos are shown through your monitor's ICC profile, so colours are right on wide-gamut and calibrated "
       "displays, and the Detail view uses the display's whole gamut. The histogram, the preview caches and exports "
       "are not affected.");
}

// Keeps the tab last drawn, with a countdown, in the context's data. The stored name starts out
// empty, so the first opening counts as a change of tab as well.
void body(OmbrevalisApp& app, gui::Ui& ui, std::string& tab) {
  // A new tab changes the window's height, and the window is centred on
  // the height it had: a few more frames let it settle where it is clicked.
  const gui::Id shown_id("settings-shown-tab");
  auto& shown = ui.ctx().data().get_or_default<std::pair<std::string, int>>(shown_id);
  // Three frames are asked for after a change, one repaint at a time; the countdown then ends the
  // requests, so an idle window does not go on repainting.
  if (shown.first != tab) shown = {tab, 3};
  if (shown.second > 0) {
    --shown.second;
    ui.ctx().request_repaint();
  }
  const theme::Tokens t = theme::Tokens::get_or_charcoal(ui.ctx());
  const float width = content_width(ui.ctx().screen_rect().width());
  const gui::Rect avail = ui.available_rect_before_wrap();
  // Holds the content to the width from content_width, so long text wraps there instead of
  // widening the window. The bottom is kept at least one point below the top, since the room left
  // may have no height.
  ui.allocate_ui_at_rect(gui::Rect(avail.min, pos2(avail.min.x + width, std::max(avail.max.y, avail.min.y + 1))),
                         [&](gui::Ui& inner) { tab_body(app, inner, tab, t, width); });
}

// The bar writes the clicked name into `tab` before the content is chosen, so the new tab's
// content appears in the same frame as the click.
void tab_body(OmbrevalisApp& app, gui::Ui& ui, std::string& tab, const theme::Tokens& t, float width) {
  // Claims the full width at no height, so the window does not change its width from tab to tab.
  ui.allocate_space(vec2(width, 0));
  ui.horizontal_wrapped([&](gui::Ui& bar) {
    bar.style_mut().spacing.item_spacing.x = 4;
    // The captions go by position with TABS, which the loop counts over. A tab added there needs
    // its caption at the same place here, or captions would shift and the last index would run
    // past the end.
    static constexpr std::array<std::string_view, 7> LABELS{"General", "Import",  "Performance", "Display",
                                                            "Interface", "Faces", "AI Denoise"};
    IdText id;
    for (std::size_t i = 0; i < TABS.size(); ++i)
      if (widgets::text_button(bar, id("settingsTab-", TABS[i]), LABELS[i], tab == TABS[i]).is_clicked())
        tab = std::string(TABS[i]);
  });
  ui.separator();
  ui.add_space(2);
  // A name that matches none of these, such as an empty string, shows the General tab, so the
  // window is not left blank. A new tab needs a branch here as well as its entry in the bar.
  if (tab == "interface") interface_tab(app, ui, t);
  else if (tab == "display") display_tab(app, ui, t);
  else if (tab == "import") import_tab(app, ui, t);
  else if (tab == "performance") performance_tab(app, ui, t);
  else if (tab == "faces") faces::settings_tab(app, ui);
  else if (tab == "denoise") denoise::settings_tab(app, ui, t);
  else general_tab(app, ui, t);
}

}  // namespace ui::panels::settings
