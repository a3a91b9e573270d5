// The two small pieces the filter bar is built from: a muted section
// caption, and a dropdown whose popup lists choices that each send one
// library.filter.
#pragma once

#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "gui/ui.hpp"
#include "json/value.hpp"
#include "ui/widgets/theme.hpp"

namespace ui {
class OmbrevalisApp;
}

namespace ui::panels::filterbar {

// PickerOption: what the popup lists: the text shown, the complete
// library.filter arguments sent when it is chosen, and whether it is the
// current choice.
struct PickerOption {
  std::string text;
  json::Value args;
  bool selected = false;
};
// Options: builds the list; called only while the popup is open.
using Options = std::function<std::vector<PickerOption>()>;

// value_picker: "camera", "lens" and "keyword" list library data, shown
// untranslated.
bool value_picker(std::string_view id);
// shown_text: what the closed dropdown shows: a value picker's active
// value as it is, anything else translated.
std::string shown_text(std::string_view id, std::string_view current, bool active);
// option_text: what the open picker `id` lists for an option: a value
// picker's rows as they are (their first row is made in the language),
// any other picker's translated.
std::string option_text(std::string_view id, const PickerOption& option);
// outline_colour: the accent at 70 % (each stored channel × 0.7).
gui::Color32 outline_colour(const theme::Tokens& tokens);

// caption: the translated caption, 12 px in the caption colour, cut with
// "…" (whole on hover) where the row is narrower.
void caption(gui::Ui& ui, std::string_view text);
// picker: the dropdown "filter-{id}" and its popup; a chosen option's
// arguments go to library.filter (even when it is the current one). A text
// wider than `max_width` allows is cut with "…" and shown whole on hover.
void picker(OmbrevalisApp& app, gui::Ui& ui, std::string_view id, std::string_view current, bool active,
            const Options& options, float max_width = std::numeric_limits<float>::infinity());

}  // namespace ui::panels::filterbar
