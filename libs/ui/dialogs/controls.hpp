// The shared controls of the dialog bodies: the one-line field that keeps
// the keyboard focus, the labelled row, the row of exclusive choices, and
// the height rule that shrinks a dialog's lists so that it fits the window.
//
//   if (ui::dialogs::dialog_field(ui, "field:albumName", d.name, "Name")) confirm = true;
//   ui::dialogs::field(ui, "Shift", [&](gui::Ui& row) { ... });
//   ui::dialogs::choices(ui, "Sharpen", "exportSharpen", value, {{0, "None"}, {1, "Screen"}});
//   float h = ui::dialogs::list_height(ctx, 460);
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "gui/ui.hpp"
#include "ui/widgets/widgets.hpp"

namespace ui::dialogs {

inline constexpr float kLabelCell = 78.0f;
inline constexpr float kLabelHeight = 24.0f;
inline constexpr float kListFloor = 120.0f;

// dialog_field: a one-line field filling the row, hint translated; asks for
// the focus whenever it lacks it. True in the frame it was submitted with
// Enter.
bool dialog_field(gui::Ui& ui, std::string_view id, std::string& text, std::string_view hint);

// row_label: the translated label in its 78 × 24 point cell (the
// secondary text colour).
void row_label(gui::Ui& ui, std::string_view label);

// field: a labelled row; `content` draws the rest of the row and its
// result is passed through.
template <class F>
auto field(gui::Ui& ui, std::string_view label, F&& content) -> std::invoke_result_t<F, gui::Ui&> {
  using R = std::invoke_result_t<F, gui::Ui&>;
  if constexpr (std::is_void_v<R>) {
    ui.horizontal([&](gui::Ui& row) {
      row_label(row, label);
      content(row);
    });
  } else {
    R out{};
    ui.horizontal([&](gui::Ui& row) {
      row_label(row, label);
      out = content(row);
    });
    return out;
  }
}

// choices: a labelled row of text buttons "{id}-{index}", the one whose
// value equals `current` selected; a click stores its value. Buttons that
// do not fit the dialog's width go on to a further line.
template <class T>
void choices(gui::Ui& ui, std::string_view label, std::string_view id, T& current,
             const std::vector<std::pair<T, std::string>>& options) {
  field(ui, label, [&](gui::Ui& row) {
    row.horizontal_wrapped([&](gui::Ui& buttons) {
      buttons.style_mut().spacing.item_spacing = gui::vec2(4, 4);
      for (std::size_t i = 0; i < options.size(); ++i) {
        const auto& [value, text] = options[i];
        std::string button_id = std::string(id) + "-" + std::to_string(i);
        if (widgets::text_button(buttons, button_id, text, current == value).is_clicked()) current = value;
      }
    });
  });
}

// note: a wrapping label in a colour (the secondary or muted text colour
// of the theme, or any other), text as given.
gui::Response note(gui::Ui& ui, std::string text, gui::Color32 colour);
// check: a checkbox registered for automation as `id`.
gui::Response check(gui::Ui& ui, std::string_view id, bool& value, std::string text);

// Keys of the list-height memory: the shrink the host asks of the lists,
// and what they gave up in this frame.
gui::Id list_shrink_id();
gui::Id list_applied_id();

// list_height: `preferred` less the remembered shrink, never below 120
// points (the preferred height while no shrink is remembered); what was
// given up is added to the frame's applied amount.
float list_height(gui::Context& ctx, float preferred);

}  // namespace ui::dialogs
