// The develop panel: the "edit" page of the right dock. It draws the active
// photo's develop controls section by section (Light with the tone curve,
// Color, Effects, Detail, Optics, Calibration) under the title and the
// header rows. It never changes settings itself: every change is a command
// run through the application's command road, and the next frame shows it.
//
// Every control of one frame reads the same settings snapshot, taken when
// the frame starts; sliders turn the slider widget's report into the
// interaction commands, so one drag is one undo step.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <array>

#include "catalog/ids.hpp"
#include "catalog/meta.hpp"
#include "develop/settings.hpp"
#include "engine/session/services.hpp"
#include "gui/ui.hpp"
#include "json/json.hpp"
#include "raster/histogram.hpp"
#include "ui/widgets/theme.hpp"
#include "ui/widgets/widgets.hpp"

namespace develop::controls {
struct ControlSpec;
}
namespace ui {
class OmbrevalisApp;
}

namespace ui::panels::edit {

using catalog::model::PhotoId;
using develop::settings::DevelopSettings;

// ---- the frame (edit.cpp)

// show: the whole panel for `photo`, once per frame.
void show(OmbrevalisApp& app, gui::Ui& ui, PhotoId photo);

// Frame: what every section of one frame reads.
struct Frame {
  PhotoId photo;
  // settings: the snapshot with the white balance replaced for display.
  const DevelopSettings* settings = nullptr;
  theme::Tokens tokens;
  // absolute_wb: a raw with absolute white balance, shown from its file.
  bool absolute_wb = false;
  bool embedded_lens = false;
  bool local_tone = false;
  std::optional<std::string> preview_only;
  // reset: the header asked for develop.reset at the end of the frame.
  bool reset = false;
};

// display_wb: the white balance shown for a photo: 6500 / 0 for a relative
// white balance in as-shot mode, the render's effective white for a raw
// with absolute white balance (`effective`), else the stored values.
std::pair<double, double> display_wb(const DevelopSettings& settings, bool relative_wb, bool absolute_wb,
                                     std::pair<double, double> effective);

// send: one command of the panel through the command road (result dropped).
void send(OmbrevalisApp& app, std::string_view id, json::Value params);
// observe_commands: `fn` sees every command the panel sends from now on
// (none: no observer); for tests of the command sequences.
void observe_commands(std::function<void(std::string_view, const json::Value&)> fn);

// control: the slider row of a control path (an indexed path such as
// "redEye.0.darken" is sent as it is); a path the control table does not
// know draws nothing.
void control(OmbrevalisApp& app, gui::Ui& ui, const DevelopSettings& settings, std::string_view path, bool enabled);
// apply_slider_out: the interaction commands of one slider's report, with
// `command` giving the command of a new value.
void apply_slider_out(OmbrevalisApp& app, const develop::controls::ControlSpec& spec, const widgets::SliderOut& out,
                      const std::function<std::pair<std::string, json::Value>(double)>& command);
// flyout: a fold-out row (icon by its number) toggling `id` in openFlyouts.
void flyout(OmbrevalisApp& app, gui::Ui& ui, std::string_view id, std::string_view title, int icon);
// sub_title: a 30-point sub-heading row inside a section, its English text
// translated; sub_title_shown: the same of a text already in the language
// ("Rote Augen 2 von 3").
void sub_title(gui::Ui& ui, std::string_view text);
void sub_title_shown(gui::Ui& ui, const std::string& shown);
// tat_button: the targeted-adjustment toggle for `key` ("tat:curve").
void tat_button(OmbrevalisApp& app, gui::Ui& ui, std::string_view key, std::string_view tooltip);
// set_tat: switches the targeted adjustment `key` off (when it was active)
// or on, with its toast.
void set_tat(OmbrevalisApp& app, gui::Context& ctx, std::string_view key, bool was_active);
// row_frame: `fn` inside a frame without fill with these inner margins; in
// a panel narrower than widgets::kNarrowPanel the side margins shrink to 6
// points (side_margin), so that the rows keep room for their texts.
float side_margin(const gui::Ui& ui, float wide);
void row_frame(gui::Ui& ui, gui::Margin margin, const std::function<void(gui::Ui&)>& fn);
// is_bw: a black-and-white edit (treatment, "zv.mono" or "zv.bw.…").
bool is_bw(const DevelopSettings& settings);

// ---- the header rows (header.cpp)

void header_row(OmbrevalisApp& app, gui::Ui& ui, Frame& frame);
// auto_sync_text: the auto-sync notice for `count` photos in the UI language.
std::string auto_sync_text(std::size_t count);
void auto_sync_notice(OmbrevalisApp& app, gui::Ui& ui, std::size_t count);
void profile_row(OmbrevalisApp& app, gui::Ui& ui, const Frame& frame);
void local_tone_row(OmbrevalisApp& app, gui::Ui& ui, const Frame& frame);

// ---- the histogram (histogram.cpp)

// preview_histogram: the histogram of the photo's main render, else of its
// thumbnail; none before either arrived.
std::optional<raster::histogram::Histogram> preview_histogram(OmbrevalisApp& app, PhotoId photo);
// chosen_histogram: the one the block shows (the small HDR render during an
// interaction on an HDR edit, the last HDR one kept steady for HDR edits).
std::optional<raster::histogram::Histogram> chosen_histogram(OmbrevalisApp& app, gui::Context& ctx, PhotoId photo);
void histogram(OmbrevalisApp& app, gui::Ui& ui, PhotoId photo, const theme::Tokens& tokens);
// smoothed: the five-bin mean of each bin.
std::array<double, 256> smoothed(const raster::histogram::Bins& bins);
// plot_scale: the largest smoothed colour value over bins 2 … 253, at least 1.
double plot_scale(const raster::histogram::Histogram& h);
// colourless: the colour curves differ by under 2 % of the green total.
bool colourless(const raster::histogram::Histogram& h);
// capture_line: "ISO 100 · 35mm · f/2.8 · 1/250" of what is known.
std::string capture_line(const catalog::model::Meta& meta);

// ---- quick develop (quick_develop.cpp) and soft proofing (soft_proof.cpp)

void quick_develop(OmbrevalisApp& app, gui::Ui& ui, std::size_t count, const theme::Tokens& tokens);
// signed_step: "+5", "−20", "+0.3333333333333333" (shortest decimals).
std::string signed_step(double step);
std::string quick_tooltip(std::string_view label, double step);
void soft_proof(OmbrevalisApp& app, gui::Ui& ui, PhotoId photo, const theme::Tokens& tokens);
// proof_copy_name: "Proof Copy (Display P3)" in the UI language.
std::string proof_copy_name(std::string_view target);

// ---- the profile menu (profile_menu.cpp)

void profile_menu(OmbrevalisApp& app, gui::Ui& ui, const DevelopSettings& settings);
// profile_display_name: a built-in profile's translated name, an imported
// one's own name; the id itself for an unknown profile.
std::string profile_display_name(const OmbrevalisApp& app, std::string_view id);
// favorite_text: "Add “{}” to Favorites" or "Remove “{}” from Favorites".
std::string favorite_text(std::string_view name, bool remove);
// profile_hover_label: "Profile: {}" in the UI language.
std::string profile_hover_label(std::string_view name);
// lut_groups: the imported profiles' groups, by their bytes, once each.
std::vector<std::string> lut_groups(const std::vector<engine::cmd::lut_profiles::LutProfile>& luts);

// ---- Light and the tone curve (light.cpp)

void light(OmbrevalisApp& app, gui::Ui& ui, const Frame& frame);
void hdr_row(OmbrevalisApp& app, gui::Ui& ui);
void curve_editor(OmbrevalisApp& app, gui::Ui& ui, const Frame& frame);

// curve_histogram: the 256 column heights (0 … 1) behind the curve of a
// channel: the SDR bins of the channel (luma for master and parametric)
// stretched over the canvas, a six-bin mean, square-root scale.
std::array<float, 256> curve_histogram(const raster::histogram::Histogram& h, std::string_view channel);
using CurvePoints = std::vector<std::pair<double, double>>;
// parametric_y: the parametric curve's preview value at x.
double parametric_y(const develop::settings::ToneCurve& curve, double x);
// clean_points: the channel's points as drawn and edited: non-finite ones
// dropped, sorted by x (stable), fewer than two → the identity.
CurvePoints clean_points(const std::vector<develop::settings::Point>& points);
// channel_points: the stored list of a channel id (any other id: master).
const std::vector<develop::settings::Point>& channel_points(const develop::settings::ToneCurve& curve,
                                                            std::string_view channel);
// hit_point: the nearest point within 10 points of `pos` on the canvas.
std::optional<std::size_t> hit_point(const CurvePoints& points, gui::Rect canvas, gui::Pos2 pos);
// insert_point: the list with (x, y) put before the first point of larger x.
std::pair<CurvePoints, std::size_t> insert_point(CurvePoints points, double x, double y);
// limit_x: the x a dragged point may take between its neighbours.
double limit_x(const CurvePoints& points, std::size_t index, double x);
// readout: "128 / 64" for a point.
std::string readout(std::pair<double, double> point);

// ---- curve presets (curve_presets.cpp)

void curve_footer(OmbrevalisApp& app, gui::Ui& ui, const DevelopSettings& settings);
// save_curve_prompt: the prompt saving the active photo's point curves as
// a preset (that photo's, whichever is active when it is confirmed).
void save_curve_prompt(OmbrevalisApp& app);
void curve_reset_menu(OmbrevalisApp& app, gui::Ui& menu, std::string_view channel);
// reset_channel_text: "Reset Green Channel", "Reset Parametric Curve" ….
std::string reset_channel_text(std::string_view channel);

// ---- Color (color.cpp)

void color(OmbrevalisApp& app, gui::Ui& ui, const Frame& frame);
void mixer(OmbrevalisApp& app, gui::Ui& ui, const Frame& frame);
// temp_to_rel / rel_to_temp: the relative temperature slider's mapping.
double temp_to_rel(double kelvin);
double rel_to_temp(double value);

// ---- point colour (point_color.cpp)

void point_color(OmbrevalisApp& app, gui::Ui& ui, const Frame& frame);
// swatch_colour: the sRGB swatch of an OkLCh sample (hue in degrees).
gui::Color32 swatch_colour(double lum, double chroma, double hue);

// ---- colour grading (grading.cpp)

struct WheelMods {
  bool keep_hue = false;  // Shift
  bool keep_sat = false;  // Cmd/Ctrl without Shift
  bool fine = false;      // Alt/Option
  bool operator==(const WheelMods&) const = default;
};
// WheelGrab: the drag in progress on one wheel.
struct WheelGrab {
  float hue = 0;  // degrees at the start
  float sat = 0;  // 0 … 100 at the start
  gui::Vec2 offset;  // pointer at the start minus the centre
  WheelMods mods;
};
void grading(OmbrevalisApp& app, gui::Ui& ui, const Frame& frame);
void grading_wheel(OmbrevalisApp& app, gui::Ui& ui, const DevelopSettings& settings, PhotoId photo,
                   std::size_t index, bool compact, float cx, float cy, float r);
// grading_label: the undo label of a wheel drag ("Shadows Grading").
std::string grading_label(std::string_view wheel);
// wheel_rim_colour: the colour of rim vertex k (0 … 48) of the disc.
gui::Color32 wheel_rim_colour(int k);
WheelMods wheel_mods(const gui::Modifiers& modifiers);
// start_grab: a new grab from the wheel's values and the pointer offset.
WheelGrab start_grab(double hue, double sat, gui::Vec2 offset, WheelMods mods);
// wheel_values: the rounded (hue, saturation) of a pointer offset `d`.
std::pair<double, double> wheel_values(gui::Vec2 d, const WheelGrab& grab, float radius);

// ---- Effects, Detail, Optics, Calibration (sections.cpp)

void effects(OmbrevalisApp& app, gui::Ui& ui, const Frame& frame);
void detail(OmbrevalisApp& app, gui::Ui& ui, const Frame& frame);
void optics(OmbrevalisApp& app, gui::Ui& ui, const Frame& frame);
void calibration(OmbrevalisApp& app, gui::Ui& ui, const Frame& frame);

}  // namespace ui::panels::edit
