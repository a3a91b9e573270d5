// The masking page of the right dock: create masks, pick the one to work
// on, build it from components and set its local adjustments, the brush
// and how masks are shown over the photo.
//
// The page never edits settings itself: every change is a command sent
// through the application's command road (mask.*, tool.brush, develop
// interactions), and the next frame shows the catalog's values again.
// Slider drags open one develop interaction, so a drag is one undo step.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "catalog/ids.hpp"
#include "develop/masks.hpp"
#include "gui/ui.hpp"
#include "ui/app/command_error.hpp"
#include "ui/i18n/i18n.hpp"
#include "json/value.hpp"

namespace ui {
class OmbrevalisApp;
}

namespace ui::panels::masking {

// show: the whole page for `photo`, once per frame.
void show(OmbrevalisApp& app, gui::Ui& ui, catalog::model::PhotoId photo);

// send: one command of the page through the command road; its error
// (send_typed: with the error's kind).
std::optional<std::string> send(OmbrevalisApp& app, std::string_view id, json::Value params);
std::optional<command_error::CommandError> send_typed(OmbrevalisApp& app, std::string_view id, json::Value params);
// observe_commands: `fn` sees every command the page sends from now on
// (none: no observer); for tests of the command sequences.
void observe_commands(std::function<void(std::string_view, const json::Value&)> fn);

// TileLayout: the Create New Mask grid for a panel width.
struct TileLayout {
  std::size_t columns = 2;
  float width = 24;
  float text_size = 9.5f;
  bool operator==(const TileLayout&) const = default;
};
// tile_layout: 4, 3, 2 or 1 columns, the first whose cells hold the widest
// label (`widest` measures the labels at a text size).
TileLayout tile_layout(float width, const std::function<float(float)>& widest);

// local_get: one local adjustment by its key, 0 for an unknown key.
double local_get(const develop::settings::LocalAdjustments& adjust, std::string_view key);

// ---- the pieces of the page
void mask_list(OmbrevalisApp& app, gui::Ui& ui, const develop::settings::DevelopSettings& settings);
void overlay_options(OmbrevalisApp& app, gui::Ui& ui);
// all_overlays_tip: the tooltip of the Show all overlays switch, with the
// shortcut of `view.maskOverlayAll` when the key map binds one.
std::string all_overlays_tip(const std::map<std::string, std::string>& keymap);
void components(OmbrevalisApp& app, gui::Ui& ui, const develop::settings::Mask& mask);
void component_menu(OmbrevalisApp& app, gui::Ui& ui, std::string_view operation);
// component_row_menu: the menu of one component row: invert, duplicate,
// its mode (not for the first), the intersect and subtract submenus,
// rename and delete.
// duplicate_label / delete_label: the row menu's entries for a component
// of that name, in a language (`last`: the mask goes with it).
std::string duplicate_label(std::string_view name, i18n::Locale locale);
std::string delete_label(std::string_view name, bool last, i18n::Locale locale);
void component_row_menu(OmbrevalisApp& app, gui::Ui& ui, std::uint32_t mask, std::size_t index,
                        const std::string& name, std::size_t count);
void brush_block(OmbrevalisApp& app, gui::Ui& ui);
// range_controls: the controls under a colour-range, luminance-range or AI
// component (nothing for other kinds).
void range_controls(OmbrevalisApp& app, gui::Ui& ui, std::size_t index, const develop::settings::MaskComponent& c);
// nearer_bound: the luminance bounds after a pick at t: the nearer bound
// moves (the lower one on a tie), the two stay 0.01 apart.
std::pair<double, double> nearer_bound(double lo, double hi, double t);
// sample_count_text: "3 samples" in the interface language.
std::string sample_count_text(std::size_t count);
// start_object / start_describe: the AI kinds for a new mask ("new") or a
// component ("add", "subtract", "intersect"). Without the SAM 3 model
// (a model folder set that does not hold it, and no model server) they
// open the model dialog with what was asked for, as an answer of the
// model-missing kind does; any other failure is a toast.
void start_object(OmbrevalisApp& app, gui::Context& ctx, std::string_view operation);
void start_describe(OmbrevalisApp& app, gui::Context& ctx, std::string_view operation);
// begin_ai: what start_object or start_describe was asked for, once the
// model dialog is confirmed with the model there: the Object tool armed
// (the command's refusal returned as it is, with no toast and no second
// offer), or the Describe field opened.
std::expected<json::Value, std::string> begin_ai(OmbrevalisApp& app, gui::Context& ctx, std::string_view kind,
                                                std::string_view operation);
// take_key: the frame's presses of `key` taken out of the input, so that
// the shortcuts handled after the page (Enter is Done, which leaves the
// page) do not act on a key a text field of the page used.
void take_key(gui::Context& ctx, gui::Key key);
// inline_name_field: a row's inline name editor under the widget name
// `widget`, focused while open. Escape cancels; leaving the field (Enter
// or a click elsewhere) commits `text`; either key is taken.
enum class NameField : std::uint8_t { Editing, Cancelled, Committed };
NameField inline_name_field(gui::Ui& ui, const std::string& widget, std::string& text);
// DescribePrompt: the open Describe field: where its mask goes ("new" or
// a component operation) and the text typed so far.
struct DescribePrompt {
  std::string operation;
  std::string text;
};
std::optional<DescribePrompt> describe_prompt(gui::Context& ctx);
// describe_field: the Describe field, drawn in the place it belongs to
// (the Create New Mask area, or under the selected mask's row); Enter or
// Select sends a text that is not blank, Escape closes it.
void describe_field(OmbrevalisApp& app, gui::Ui& ui, bool for_new_mask);

}  // namespace ui::panels::masking
