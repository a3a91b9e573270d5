// The filter bar above the grid: rating with its comparison, pick flag,
// colour labels, media or merge kind, edited state, camera, lens and
// keyword, then "Save as Smart Album…", "Clear" and the filter presets.
//
// It keeps nothing: every frame it draws from the session's current filter
// and turns each click into one command through run_typed; the next frame
// shows the result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/filter.hpp"
#include "gui/ui.hpp"
#include "json/value.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/panels/filterbar/picker.hpp"

namespace gui {
class Context;
}
namespace ui {
class OmbrevalisApp;
}

namespace ui::panels::filterbar {

// One row from this width on; below it the value pickers and the buttons
// take a second row.
inline constexpr float kOneRowWidth = 1240;

// bar_height: 40 for one row, 72 for two.
float bar_height(float width);
// star_args: {"rating": n}, or {"rating": 0} on the current rating's star.
json::Value star_args(std::uint8_t n, std::uint8_t rating);
// flag_args: {"flag": value}, or {"flag": null} on the selected cell.
json::Value flag_args(catalog::model::Flag value, std::optional<catalog::model::Flag> current);
// label_set: the filter's label list plus its single label.
std::vector<catalog::model::ColorLabel> label_set(const catalog::query::Filter& filter);
// label_args: {"label": null, "labels": […]} with `colour` toggled, in
// label order.
json::Value label_args(const catalog::query::Filter& filter, catalog::model::ColorLabel colour);
// label_tooltip: the language's template filled with the label's name.
std::string label_tooltip(i18n::Locale locale, std::string_view name);
// The pickers' texts and options (English keys; the picker translates).
std::string rating_op_text(catalog::query::RatingOp op);
std::vector<PickerOption> rating_op_options(catalog::query::RatingOp op);
std::string kind_text(const catalog::query::Filter& filter);
std::vector<PickerOption> kind_options(const catalog::query::Filter& filter);
std::string edited_text(std::optional<bool> edited);
std::vector<PickerOption> edited_options(std::optional<bool> edited);
// value_text: the value (or the caption) cut to 21 characters and "…"
// when it is longer than 22.
std::string value_text(std::string_view text);
// value_options: "Any camera" ("Any lens", "Any keyword") in the
// interface language → {key: null}, then one per value as the library
// holds it.
std::vector<PickerOption> value_options(std::string_view key, const std::vector<std::string>& values,
                                        const std::optional<std::string>& current);

// show: the bar across the whole available width of `ui`.
void show(OmbrevalisApp& app, gui::Ui& ui);

}  // namespace ui::panels::filterbar
