#include "ui/panels/filterbar/filterbar.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>

#include "gui/containers.hpp"
#include "gui/context.hpp"
#include "gui/widgets.hpp"
#include "ui/app/app.hpp"
#include "ui/dialogs/host.hpp"
#include "ui/menus/shortcuts.hpp"
#include "ui/panels/grid/cell.hpp"
#include "ui/widgets/icons.hpp"
#include "ui/widgets/labels.hpp"
#include "ui/widgets/theme.hpp"
#include "ui/widgets/widgets.hpp"

namespace ui::panels::filterbar {

using catalog::model::ColorLabel;
using catalog::model::Flag;
using catalog::model::MediaKind;
using catalog::query::Filter;
using catalog::query::RatingOp;

namespace {

constexpr float kGap = 14;
constexpr float kItemSpacing = 4;
constexpr float kMenuWidth = 240;

json::Value one(std::string_view key, json::Value value) {
  json::Value v = json::Value::object();
  v[key] = std::move(value);
  return v;
}

json::Value two(std::string_view a, json::Value va, std::string_view b, json::Value vb) {
  json::Value v = one(a, std::move(va));
  v[b] = std::move(vb);
  return v;
}

// A command chosen while drawing, run once the bar is drawn.
struct Send {
  std::string id;
  json::Value args;
};

// toggle_cell: a 26 × 26 cell with the selected or hovered background.
gui::Response toggle_cell(gui::Ui& ui, const theme::Tokens& t, const std::string& name, bool selected) {
  // Allocated first: a row that wraps puts the cell on its next line.
  const gui::Rect at = ui.allocate_space(gui::vec2(26, 26));
  const gui::Response r = ui.interact(at, gui::Id("filter-cell").with(std::string_view(name)), gui::Sense::click());
  widgets::register_shown(ui, name, r.rect);
  if (selected)
    ui.painter().rect(r.rect, gui::CornerRadius::same(5), t.control_on, gui::Stroke{1, t.accent});
  else if (r.hovered)
    ui.painter().rect_filled(r.rect, gui::CornerRadius::same(5), t.control_hover);
  return r;
}

std::size_t scalar_count(std::string_view s) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

void presets_menu(OmbrevalisApp& app, gui::Ui& menu, bool any, const gui::Id& delete_menu, std::optional<Send>& send) {
  const theme::Tokens t = theme::Tokens::get_or_charcoal(menu.ctx());
  const auto& presets = app.session.filter_presets;
  for (std::size_t i = 0; i < presets.size(); ++i) {
    gui::widgets::ButtonOptions o;
    o.frame = false;
    const gui::Response b = gui::widgets::button(menu, presets[i].name, o);
    widgets::register_widget(menu.ctx(), "filterPreset:" + std::to_string(i), b.rect);
    if (b.is_clicked()) send = Send{"filter.applyPreset", one("name", presets[i].name)};
    if (b.secondary_clicked()) {
      // The preset's own menu replaces this one, at the pointer.
      gui::open_popup(menu.ctx(), delete_menu);
      const gui::Pos2 at = menu.ctx().pointer_interact_pos().value_or(b.rect.center());
      menu.ctx().data().insert<std::pair<std::string, gui::Pos2>>(delete_menu, {presets[i].name, at});
    }
  }
  if (presets.empty()) {
    gui::widgets::LabelOptions o;
    o.color = t.text_muted;
    gui::widgets::label(menu, std::string(i18n::tr("No filter presets yet")), o);
  }
  menu.separator();
  menu.add_enabled_ui(any, [&](gui::Ui& row) {
    const gui::Response b = gui::widgets::button(row, std::string(i18n::tr("Save Current Filter as Preset\u2026")));
    widgets::register_widget(row.ctx(), "button:filterSavePreset", b.rect);
    if (b.is_clicked()) {
      dialogs::prompt(app, std::string(i18n::tr("Save Filter Preset")), std::string(i18n::tr("Preset name")), "",
                      "filter.savePreset", json::Value::object(), "name");
      gui::close_popup(menu.ctx());
    }
  });
}

// Bar: what every section of one frame reads, and the command its click
// chose.
struct Bar {
  OmbrevalisApp& app;
  const theme::Tokens& t;
  const Filter& f;
  bool any;  // some criterion is set
  std::optional<Send>& send;
  float room;  // the width of a row: no control is wider
};

// bar_button: a button of the bar, registered as `id`; a text wider than the
// bar's row is cut with "…" and shown whole on hover.
gui::Response bar_button(const Bar& b, gui::Ui& ui, const char* id, std::string_view english) {
  const std::string_view text = i18n::tr(english);
  const gui::FontId font = ui.style().font(gui::TextStyle::Button);
  const float pad = 2 * ui.spacing().button_padding.x;
  const widgets::TextWidths widths = widgets::TextWidths::measure(ui.ctx(), text, font);
  const bool cut = widths.width() + pad > b.room + 0.5f;
  const std::string shown = cut ? widgets::elide_end(text, widths, std::max(b.room - pad, 1.0f)) : std::string(text);
  const gui::Response r = gui::widgets::button(ui, shown);
  widgets::register_shown(ui, id, r.rect);
  if (ui.ctx().accessibility_wanted()) widgets::label_widget(ui.ctx(), id, shown);
  if (cut) gui::on_hover_text(r, std::string(text));
  return r;
}

// rating: the caption, the comparison and five stars.
void rating(Bar& b, gui::Ui& row) {
  caption(row, "Rating");
  const RatingOp op = b.f.rating_op;
  picker(b.app, row, "ratingOp", rating_op_text(op), false, [op] { return rating_op_options(op); }, b.room);
  const gui::Painter painter = row.painter();
  for (std::uint8_t n = 1; n <= 5; ++n) {
    const gui::Rect at = row.allocate_space(gui::vec2(17, 26));
    const gui::Response r =
        row.interact(at, gui::Id("filter-star").with(static_cast<std::uint64_t>(n)), gui::Sense::click());
    widgets::register_shown(row, "filter:star" + std::to_string(n), r.rect);
    const gui::Rect icon = gui::Rect::from_center_size(r.rect.center(), gui::vec2(14, 14));
    if (n <= b.f.rating)
      icons::paint_with(painter, icon, icons::Icon::StarFilled, b.t.icon_strong);
    else
      icons::paint_with(painter, icon, icons::Icon::Star, r.hovered ? b.t.text : b.t.icon);
    if (r.is_clicked()) b.send = Send{"library.filter", star_args(n, b.f.rating)};
  }
}

// flags: picked, rejected, unflagged.
void flags(Bar& b, gui::Ui& row) {
  caption(row, "Flag");
  struct Cell {
    Flag value;
    icons::Icon icon;
    std::string_view tip;
    gui::Color32 lit;
  };
  const gui::Painter painter = row.painter();
  for (const Cell& c : {Cell{Flag::Pick, icons::Icon::Flag, "Picked", b.t.foreground_max},
                        Cell{Flag::Reject, icons::Icon::FlagReject, "Rejected", b.t.danger},
                        Cell{Flag::None, icons::Icon::Ring, "Unflagged", b.t.text_strong}}) {
    const bool selected = b.f.flag == c.value;
    const gui::Response r =
        toggle_cell(row, b.t, "filter:" + std::string(catalog::model::json_name(c.value)), selected);
    icons::paint_with(painter, r.rect.shrink(5), c.icon, selected ? c.lit : r.hovered ? b.t.text : b.t.icon);
    if (r.hovered) gui::on_hover_text(r, std::string(i18n::tr(c.tip)));
    if (r.is_clicked()) b.send = Send{"library.filter", flag_args(c.value, b.f.flag)};
  }
}

// labels: the five colours, any of the chosen ones passing.
void labels(Bar& b, gui::Ui& row) {
  caption(row, "Label");
  const std::vector<ColorLabel> chosen = label_set(b.f);
  const gui::Painter painter = row.painter();
  for (ColorLabel l : catalog::model::kColorLabels) {
    const bool selected = std::find(chosen.begin(), chosen.end(), l) != chosen.end();
    const gui::Response r =
        toggle_cell(row, b.t, "filter:label-" + std::string(catalog::model::json_name(l)), selected);
    painter.circle_filled(r.rect.center(), 5.5f, grid::label_colour(l));
    if (r.hovered) gui::on_hover_text(r, label_tooltip(i18n::language(), i18n::color_label(b.app.session.catalog, l)));
    if (r.is_clicked()) b.send = Send{"library.filter", label_args(b.f, l)};
  }
}

void kind_and_edited(Bar& b, gui::Ui& row) {
  const Filter& f = b.f;
  picker(b.app, row, "kind", kind_text(f), f.kind || f.merged, [&f] { return kind_options(f); }, b.room);
  picker(b.app, row, "edited", edited_text(f.edited), f.edited.has_value(), [&f] { return edited_options(f.edited); },
         b.room);
}

// value_pickers: camera, lens and keyword from the library's own values.
void value_pickers(Bar& b, gui::Ui& row) {
  const auto values = b.app.caches.filter_values(b.app.session.catalog);
  struct Value {
    std::string_view key, caption;
    const std::vector<std::string>& values;
    const std::optional<std::string>& current;
  };
  for (const Value& v :
       {Value{"camera", "Camera", values->cameras, b.f.camera}, Value{"lens", "Lens", values->lenses, b.f.lens},
        Value{"keyword", "Keyword", values->keywords, b.f.keyword}}) {
    picker(b.app, row, v.key, value_text(v.current ? std::string_view(*v.current) : v.caption), v.current.has_value(),
           [&v] { return value_options(v.key, v.values, v.current); }, b.room);
  }
}

// buttons: "Save as Smart Album…", "Clear" and the presets menu.
void buttons(Bar& b, gui::Ui& row) {
  gui::Context& ctx = row.ctx();
  row.add_enabled_ui(b.any, [&](gui::Ui& on) {
    on.style_mut().spacing.item_spacing.y = 4;  // when the two wrap
    const gui::Response save = bar_button(b, on, "button:filterSave", "Save as Smart Album\u2026");
    if (save.is_clicked()) b.send = Send{"dialog.newSmartAlbum", json::Value::object()};
    const gui::Response clear = bar_button(b, on, "button:filterClear", "Clear");
    if (clear.is_clicked()) {
      b.app.state.search.clear();
      b.send = Send{"library.clearFilter", json::Value::object()};
    }
  });
  const gui::Response presets = bar_button(b, row, "button:filterPresets", "Presets \u25BE");
  const gui::Id menu = gui::Id("filter-presets");
  const gui::Id preset_menu = gui::Id("filter-preset-menu");
  gui::toggle_on_click(presets, menu);
  gui::popup_below(row, menu, presets, gui::PopupClose::OnClick, [&](gui::Ui& m) {
    // A fixed width: the separator would otherwise span the window.
    gui::Ui inner =
        m.child_ui(gui::Rect::from_min_size(m.cursor(), gui::vec2(kMenuWidth, INFINITY)), gui::Layout::top_down());
    presets_menu(b.app, inner, b.any, preset_menu, b.send);
    m.advance_cursor_after_rect(inner.min_rect());
  });
  if (!gui::is_popup_open(ctx, preset_menu)) return;
  // A preset's own menu, at the pointer where it was asked for.
  const auto chosen = ctx.data().get<std::pair<std::string, gui::Pos2>>(preset_menu);
  gui::Response anchor = presets;
  const gui::Pos2 at = chosen ? chosen->second : presets.rect.left_bottom();
  anchor.rect = gui::Rect(at, at);
  gui::popup_below(row, preset_menu, anchor, gui::PopupClose::OnClick, [&](gui::Ui& m) {
    const gui::Response d = m.button(std::string(i18n::tr("Delete Preset")));
    widgets::register_widget(ctx, "button:filterDeletePreset", d.rect);
    if (d.is_clicked() && chosen) b.send = Send{"filter.deletePreset", one("name", chosen->first)};
  });
}

}  // namespace

float bar_height(float width) { return width >= kOneRowWidth ? 40 : 72; }

json::Value star_args(std::uint8_t n, std::uint8_t rating) {
  return one("rating", json::Value(static_cast<std::uint64_t>(n == rating ? 0 : n)));
}

json::Value flag_args(Flag value, std::optional<Flag> current) {
  return one("flag", current == value ? json::Value() : json::Value(catalog::model::json_name(value)));
}

std::vector<ColorLabel> label_set(const Filter& filter) {
  std::vector<ColorLabel> s = filter.labels;
  if (filter.label && std::find(s.begin(), s.end(), *filter.label) == s.end()) s.push_back(*filter.label);
  return s;
}

json::Value label_args(const Filter& filter, ColorLabel colour) {
  std::vector<ColorLabel> s = label_set(filter);
  if (std::find(s.begin(), s.end(), colour) != s.end())
    std::erase(s, colour);
  else
    s.push_back(colour);
  std::sort(s.begin(), s.end());
  json::Array names;
  for (ColorLabel l : s) names.push_back(json::Value(catalog::model::json_name(l)));
  return two("label", json::Value(), "labels", json::Value(std::move(names)));
}

std::string label_tooltip(i18n::Locale locale, std::string_view name) {
  return i18n::fill(i18n::tr(locale, "{} label (click more labels to show any of them)"), {name});
}

std::string rating_op_text(RatingOp op) {
  switch (op) {
    case RatingOp::Exactly:
      return "=";
    case RatingOp::AtMost:
      return "\u2264";
    case RatingOp::AtLeast:
      break;
  }
  return "\u2265";
}

std::vector<PickerOption> rating_op_options(RatingOp op) {
  return {{"\u2265  at least", one("ratingOp", "atLeast"), op == RatingOp::AtLeast},
          {"=  exactly", one("ratingOp", "exactly"), op == RatingOp::Exactly},
          {"\u2264  at most", one("ratingOp", "atMost"), op == RatingOp::AtMost}};
}

std::string kind_text(const Filter& f) {
  if (f.merged) {
    if (*f.merged == "hdr") return "HDR";
    if (*f.merged == "panorama") return "Panoramas";
    if (*f.merged == "hdrPanorama") return "HDR Panoramas";
    return "Merged";
  }
  if (!f.kind) return "All types";
  switch (*f.kind) {
    case MediaKind::Image:
      return "Photos";
    case MediaKind::Raw:
      return "Raw";
    case MediaKind::Video:
      return "Videos";
  }
  return "All types";
}

std::vector<PickerOption> kind_options(const Filter& f) {
  std::vector<PickerOption> out;
  out.push_back({"All types", two("kind", json::Value(), "merged", json::Value()), !f.kind && !f.merged});
  for (auto [text, kind] :
       {std::pair{"Photos", MediaKind::Image}, {"Raw", MediaKind::Raw}, {"Videos", MediaKind::Video}})
    out.push_back(
        {text, two("kind", catalog::model::json_name(kind), "merged", json::Value()), f.kind == kind && !f.merged});
  for (auto [text, merged] : {std::pair{"HDR", "hdr"}, {"Panoramas", "panorama"}, {"HDR Panoramas", "hdrPanorama"}})
    out.push_back({text, two("kind", json::Value(), "merged", merged), f.merged == merged});
  return out;
}

std::string edited_text(std::optional<bool> edited) {
  if (!edited) return "Edited or not";
  return *edited ? "Edited" : "Unedited";
}

std::vector<PickerOption> edited_options(std::optional<bool> edited) {
  return {{"Edited or not", one("edited", json::Value()), !edited},
          {"Edited", one("edited", true), edited == true},
          {"Unedited", one("edited", false), edited == false}};
}

std::string value_text(std::string_view text) {
  if (scalar_count(text) <= 22) return std::string(text);
  std::size_t end = 0;
  for (std::size_t seen = 0; end < text.size(); ++end) {
    if ((static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) continue;
    if (seen++ == 21) break;
  }
  return std::string(text.substr(0, end)) + "\u2026";
}

std::vector<PickerOption> value_options(std::string_view key, const std::vector<std::string>& values,
                                        const std::optional<std::string>& current) {
  std::vector<PickerOption> out;
  out.reserve(values.size() + 1);
  // The first row is the window's own words; the others the library's
  // values, shown as they are.
  const std::string any(i18n::tr(key == "camera" ? "Any camera" : key == "lens" ? "Any lens" : "Any keyword"));
  out.push_back({any, one(key, json::Value()), !current});
  for (const std::string& v : values) out.push_back({v, one(key, v), current == v});
  return out;
}

// KeptRows: the bar's groups as wide as they were drawn last, and how many
// rows they took at which width: a group that does not fit beside the one
// before it goes to the next row (a long language on a narrow window), so
// that none lies under the panel beside the grid; a group wider than a
// whole row wraps onto rows of its own.
struct KeptRows {
  float width = 0;
  std::array<float, 6> groups{};
  int rows = 0;
};

namespace {

// The most of the grid's column the bar takes before it scrolls.
constexpr float kMostOfColumn = 0.4f;

// filter_bar_rows: the bar laid out in `ui`, `height` points tall, its rows kept
// under `kept_id` for the column `column` points wide it stands in.
void filter_bar_rows(OmbrevalisApp& app, gui::Ui& ui, gui::Id kept_id, float height, float column);

}  // namespace

void show(OmbrevalisApp& app, gui::Ui& ui) {
  gui::Context& ctx = ui.ctx();
  const float width = ui.available_width();
  const bool one_row = width >= kOneRowWidth;
  const gui::Id kept_id = ui.id().with("filterbar-rows");
  const KeptRows kept = ctx.data().get<KeptRows>(kept_id).value_or(KeptRows{});
  const int guessed = kept.rows > 0 && kept.width == width ? kept.rows : (one_row ? 1 : 2);
  const float height = bar_height(kOneRowWidth) + 32 * static_cast<float>(guessed - 1);
  // A bar of more rows than the grid's column leaves room for (a long
  // language in the narrowest window beside an open panel) scrolls, so
  // that every control of it can be reached and the photos stay in view.
  const float room = std::max(bar_height(kOneRowWidth), std::floor(ui.available_height() * kMostOfColumn));
  if (height <= room) {
    filter_bar_rows(app, ui, kept_id, height, width);
    return;
  }
  gui::ScrollArea::vertical().id_salt("filterbar-scroll").max_height(room).show(ui, [&](gui::Ui& inner) {
    filter_bar_rows(app, inner, kept_id, height, width);
  });
}

namespace {

void filter_bar_rows(OmbrevalisApp& app, gui::Ui& ui, gui::Id kept_id, float height, float column) {
  const theme::Tokens t = theme::Tokens::get_or_charcoal(ui.ctx());
  gui::Context& ctx = ui.ctx();
  const float width = ui.available_width();
  const bool one_row = width >= kOneRowWidth;
  KeptRows kept = ctx.data().get<KeptRows>(kept_id).value_or(KeptRows{});
  const int guessed = static_cast<int>(std::lround((height - bar_height(kOneRowWidth)) / 32)) + 1;
  const auto [rect, _] = ui.allocate_exact_size(gui::vec2(width, height), gui::Sense::hover());
  const gui::Painter painter = ui.painter();
  painter.rect_filled(rect, gui::CornerRadius{}, t.surface);
  painter.line_segment(rect.left_bottom(), rect.right_bottom(), gui::Stroke{1, t.divider});
  widgets::register_shown(ui, "filterbar", rect);

  const Filter f = app.session.filter;
  std::optional<Send> send;
  Bar bar{app, t, f, !(f == Filter{}), send, 1};
  const std::array<std::function<void(gui::Ui&)>, 6> groups = {
      [&](gui::Ui& row) { rating(bar, row); },         [&](gui::Ui& row) { flags(bar, row); },
      [&](gui::Ui& row) { labels(bar, row); },         [&](gui::Ui& row) { kind_and_edited(bar, row); },
      [&](gui::Ui& row) { value_pickers(bar, row); }, [&](gui::Ui& row) { buttons(bar, row); }};
  // Row r: 32 points high, its items centred on the row's middle. Below the
  // one-row width the value pickers and the buttons start a row of their own.
  // A group wider than a row wraps, 32 points a row, and the next group
  // starts below it.
  const float left = rect.min.x + 16, right = rect.max.x - 16;
  bar.room = std::max(right - left, 1.0f);
  float x = left;
  int r = 0, below = 0;  // below: the rows the groups on row r wrapped onto
  for (std::size_t g = 0; g < groups.size(); ++g) {
    if (x > left && ((g == 4 && !one_row) || x + kept.groups[g] > right)) {
      r += 1 + below;
      below = 0;
      x = left;
    }
    const gui::Rect area(gui::pos2(x, rect.min.y + 4 + 32 * static_cast<float>(r)),
                         gui::pos2(std::max(x, right), rect.min.y + 36 + 32 * static_cast<float>(r)));
    gui::Ui holder = ui.child_ui(area, gui::Layout::top_down());
    const float interact = holder.spacing().interact_size.y;
    holder.style_mut().spacing.interact_size.y = area.height();
    holder.style_mut().spacing.item_spacing.y = 0;
    float drawn = 0;
    int wrapped = 0;
    holder.horizontal_wrapped([&](gui::Ui& row) {
      gui::Style& style = row.style_mut();
      style.spacing.interact_size.y = interact;
      style.spacing.item_spacing.x = kItemSpacing;
      style.text_styles[gui::TextStyle::Button] = gui::FontId::proportional(12.5f);
      groups[g](row);
      drawn = row.min_rect().width();
      wrapped = static_cast<int>(std::ceil((row.min_rect().max.y - area.max.y - 0.5f) / 32));
    });
    // A wrapped group takes its rows whole: nothing goes beside it.
    kept.groups[g] = wrapped > 0 ? right - left + 1 : drawn;
    below = std::max(below, wrapped);
    x += wrapped > 0 ? right - left + 1 : drawn + kItemSpacing + kGap;
  }
  r += below;
  if (r + 1 != guessed) ctx.request_repaint();
  kept.rows = r + 1;
  kept.width = column;
  ctx.data().insert<KeptRows>(kept_id, kept);
  // A click that cannot be carried out says why (a dialog that is not
  // drawn yet, a refused filter), instead of doing nothing.
  if (send) {
    if (auto r = app.run_typed(send->id, std::move(send->args)); !r) app.toast_error(&ui.ctx(), r.error().message);
  }
}

}  // namespace

}  // namespace ui::panels::filterbar
