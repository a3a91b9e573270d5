// The remove page: the retouch modes, dust finding, the selected spot's
// sliders and actions, the visualize switch with its threshold, and
// deleting every spot.
#include <cmath>

#include "develop/controls.hpp"
#include "gui/containers.hpp"
#include "gui/widgets.hpp"
#include "json/json.hpp"
#include "ui/app/app.hpp"
#include "ui/panels/edit/edit.hpp"
#include "ui/panels/right/right.hpp"
#include "ui/widgets/widgets.hpp"
#include "ui/panels/right/text.hpp"

namespace ui::panels::right {

// Gives the English text, which doubles as the translation key; the caller passes it through
// `i18n::tr`.
std::string_view spot_mode_label(develop::settings::SpotMode mode) {
  using develop::settings::SpotMode;
  switch (mode) {
    case SpotMode::Heal: return "Heal";
    case SpotMode::Clone: return "Clone";
    case SpotMode::Fill: return "Content-Aware";
    // Leaves the switch for the return below, which also answers for a value outside the listed
    // modes.
    case SpotMode::Remove: break;
  }
  return "Remove";
}

// The placeholders are numbered so that a translation can reorder them; Japanese puts the count
// before the spot's number. `label` is expected translated and `n` counts from 1.
std::string remove_subtitle(std::string_view label, std::size_t n, std::size_t count, i18n::Locale locale) {
  return fmt(i18n::tr(locale, "{0} spot {1} of {2}"), label, n, count);
}

// `n` is used twice: once to pick the plural form for the language, once to fill the placeholder.
std::string spots_line(std::size_t n, i18n::Locale locale) {
  return fmt(i18n::tr_count(locale, n, "{} spot on this photo", "{} spots on this photo"), n);
}

// Zero gets a sentence of its own, since the counted templates would report a healing that did not
// happen.
std::string dust_message(std::uint64_t n, i18n::Locale locale) {
  if (n == 0) return std::string(i18n::tr(locale, "No dust spots found"));
  return fmt(i18n::tr_count(locale, n, "Healed {} dust spot", "Healed {} dust spots"), n);
}

// Going downwards matters because deleting an item shifts those after it: for a count of 3 the
// indices sent are 2, 1, 0, and each still names an existing item. The loop tests `i` before
// decrementing it, so the unsigned index never wraps inside the body and a count of 0 sends
// nothing. Items deleted before a failure stay deleted.
void delete_all(OmbrevalisApp& app, gui::Context* ctx, std::string_view command, std::size_t count) {
  for (std::size_t i = count; i-- > 0;) {
    auto r = app.run_typed(command, json::Object{{"index", static_cast<std::int64_t>(i)}});
    if (!r) {
      app.toast_error(ctx, r.error().message);
      return;
    }
  }
}

namespace {

using develop::controls::ControlSpec;
using develop::controls::Section;

// One brush slider: `key` is the field name sent in "spot.update", and `scale` is how many slider
// units make one stored unit. With 1000, a stored size of 0.05 stands at 50 on the slider.
struct Brush {
  ControlSpec spec;
  std::string_view key;
  double scale;
};
// The order is fixed: `remove` pairs these entries by index with its `shown` values and with the
// state field each one writes. Reordering one without the others would make a slider drive the
// wrong value.
const std::array<Brush, 3> kBrush{{
    {ControlSpec{"ui.removeSize", "Size", Section::Detail, 1, 250, 20, 1, 0, {}}, "size", 1000},
    {ControlSpec{"ui.removeFeather", "Feather", Section::Detail, 0, 100, 50, 1, 0, {}}, "feather", 1},
    {ControlSpec{"ui.removeOpacity", "Opacity", Section::Detail, 0, 100, 100, 1, 0, {}}, "opacity", 1},
}};
const ControlSpec kThreshold{"ui.spotsThreshold", "Threshold", Section::Detail, 0, 100, 50, 1, 0, {}};


void mode_block(OmbrevalisApp& app, gui::Ui& ui, const DevelopSettings& s) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> modes{{
      {"Remove", "remove"}, {"Content-Aware", "fill"}, {"Heal", "heal"}, {"Clone", "clone"}}};
  ui.horizontal_wrapped([&](gui::Ui& row) {
    // The key, not the label, is stored as the tool and compared with it, so the labels can change
    // without touching the state.
    for (const auto& [label, key] : modes)
      if (widgets::text_button(row, "removeMode-" + std::string(key), label, app.state.tool == key).is_clicked())
        app.state.tool = std::string(key);
  });
  ui.add_space(8);
  gui::widgets::label(ui, spots_line(s.spots.size(), i18n::language()));
  ui.add_space(4);
  gui::Response dust = widgets::text_button(ui, "findDust", "Find Dust Spots", false);
  gui::on_hover_text(dust, std::string(i18n::tr("Heal the small, soft dark spots sensor dust leaves on smooth areas")));
  if (dust.is_clicked()) {
    auto r = app.run_typed("spot.findDust", json::Value::object());
    std::string text;
    if (!r) {
      text = r.error().message;
    } else {
      // The reply's count is taken only when it is a positive whole number. A missing, fractional
      // or negative "added" leaves 0, which reads as "No dust spots found".
      std::uint64_t added = 0;
      if (const json::Value* a = r->find("added"))
        if (const std::optional<double> d = a->number(); d && *d > 0 && *d == std::floor(*d))
          added = static_cast<std::uint64_t>(*d);
      text = dust_message(added, i18n::language());
    }
    app.toast_for(&ui.ctx(), std::move(text), 1.4);
  }
  ui.add_space(4);
  gui::widgets::LabelOptions o;
  o.color = theme::Tokens::get_or_charcoal(ui.ctx()).text_muted;
  gui::widgets::label(ui, std::string(i18n::tr("Paint over a distraction on the photo to remove it.")), o);
}

}  // namespace

void remove(OmbrevalisApp& app, gui::Ui& ui, PhotoId /*photo*/, const DevelopSettings& s) {
  header(ui, "Remove");
  block(ui, [&](gui::Ui& b) { mode_block(app, b, s); });
  const std::optional<std::uint32_t> sel = app.session.selected_spot;
  // The selection is kept apart from the settings and can outlast its spot, so it is checked
  // against the list before being used as an index.
  const bool selected = sel && *sel < s.spots.size();
  if (selected) {
    const auto& spot = s.spots[*sel];
    // A selected spot overwrites the brush values on every frame, before the sliders are drawn, so
    // they show that spot. When the selection goes, the brush keeps the last spot's values.
    app.state.removeSize = static_cast<float>(spot.size);
    app.state.removeFeather = static_cast<float>(spot.feather);
    app.state.removeOpacity = static_cast<float>(spot.opacity);
    widgets::divider(ui);
    edit::sub_title_shown(ui, remove_subtitle(i18n::tr(spot_mode_label(spot.mode)), *sel + 1, s.spots.size(), i18n::language()));
  }
  // Built after the copy above, in the order of `kBrush`; only the size needs converting from its
  // stored fraction to slider units.
  const std::array<double, 3> shown{app.state.removeSize * 1000.0, app.state.removeFeather, app.state.removeOpacity};
  for (std::size_t i = 0; i < kBrush.size(); ++i) {
    const Brush& b = kBrush[i];
    const widgets::SliderOut out = widgets::slider(ui, b.spec, true, std::nullopt, shown[i]);
    if (out.value) {
      // Back to the stored unit: 50 on the size slider becomes 0.05, while feather and opacity
      // divide by 1.
      const double v = *out.value / b.scale;
      if (i == 0) app.state.removeSize = static_cast<float>(v);
      else if (i == 1) app.state.removeFeather = static_cast<float>(v);
      else app.state.removeOpacity = static_cast<float>(v);
    }
    // With a spot selected the same movement is also sent as a command holding just this one
    // field. Without one, only the brush values above change.
    if (selected) {
      const std::string key(b.key);
      edit::apply_slider_out(app, b.spec, out, [&](double v) {
        return std::pair<std::string, json::Value>{"spot.update", json::Object{{key, v / b.scale}}};
      });
    }
  }
  if (selected)
    block(ui, [&](gui::Ui& b) {
      b.horizontal([&](gui::Ui& row) {
        if (widgets::text_button(row, "spotRefresh", "Refresh Source (/)", false).is_clicked()) run(app, "spot.refreshSource");
        if (widgets::text_button(row, "spotDelete", "Delete (⌫)", false).is_clicked()) run(app, "spot.delete");
      });
    });
  block(ui, [&](gui::Ui& b) {
    bool on = app.state.visualizeSpots;
    if (gui::widgets::checkbox(b, on, std::string(i18n::tr("Visualize Spots (A)"))).changed) app.state.visualizeSpots = on;
  });
  // Drawn after the checkbox, so flipping the switch reaches this slider in the same frame.
  const widgets::SliderOut t = widgets::slider(ui, kThreshold, app.state.visualizeSpots, std::nullopt, app.state.spotsThreshold);
  if (t.value) app.state.spotsThreshold = static_cast<float>(*t.value);
  if (!s.spots.empty())
    block(ui, [&](gui::Ui& b) {
      // The count comes from the settings this page was handed, which `page` copies, so it holds
      // still while `delete_all` removes the spots one by one.
      if (widgets::text_button(b, "removeClear", "Delete all spots", false).is_clicked())
        delete_all(app, &b.ctx(), "spot.delete", s.spots.size());
    });
}

}  // namespace ui::panels::right
