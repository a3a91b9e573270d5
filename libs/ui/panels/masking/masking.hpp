// The masking page of the right dock: create masks, pick the one to work
// on, build it from components and set its local adjustments, the brush
// and how masks are shown over the photo.
//
// The page never edits settings itself: every change is a command sent
// through the application's command road (mask.*, tool.brush, develop
// interactions), and the next frame shows the catalog's values again.
// Slider drags open one develop interaction, so a drag is one undo step.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "catalog/ids.hpp"
#include "develop/masks.hpp"
#include "gui/ui.hpp"
#include "json/value.hpp"

namespace ui {
class OmbrevalisApp;
}

namespace ui::panels::masking {

// show: the whole page for `photo`, once per frame.
void show(OmbrevalisApp& app, gui::Ui& ui, catalog::model::PhotoId photo);

// send: one command of the page through the command road; its error.
std::optional<std::string> send(OmbrevalisApp& app, std::string_view id, json::Value params);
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
// tile_layout: 4, 3 or 2 columns, the first whose cells hold the widest
// label (`widest` measures the labels at a text size).
TileLayout tile_layout(float width, const std::function<float(float)>& widest);

// local_get: one local adjustment by its key, 0 for an unknown key.
double local_get(const develop::settings::LocalAdjustments& adjust, std::string_view key);

// ---- the pieces of the page
void mask_list(OmbrevalisApp& app, gui::Ui& ui, const develop::settings::DevelopSettings& settings);
void overlay_options(OmbrevalisApp& app, gui::Ui& ui);
void components(OmbrevalisApp& app, gui::Ui& ui, const develop::settings::Mask& mask);
void component_menu(OmbrevalisApp& app, gui::Ui& ui, std::string_view operation);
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
// component ("add", "subtract", "intersect"); their failure is a toast.
void start_object(OmbrevalisApp& app, gui::Context& ctx, std::string_view operation);
void start_describe(OmbrevalisApp& app, gui::Context& ctx, std::string_view operation);

}  // namespace ui::panels::masking
