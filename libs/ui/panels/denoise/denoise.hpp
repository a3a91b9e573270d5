// AI Denoise in the user interface: the frame's denoise step (and the pace
// rule both AI steps share), the Detail panel's switch and status line, the
// model licence dialog and its install, the model rows, the work settings
// and the Settings window's AI Denoise tab, with the small formatters they
// share (sizes, licence lines, sentences, counts).
//
//   ui::panels::denoise::pump(app, ctx);                 // every frame
//   ui::panels::denoise::settings_tab(app, ui, tokens);  // the tab "denoise"
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalog/ids.hpp"
#include "gui/context.hpp"
#include "gui/ui.hpp"
#include "json/value.hpp"
#include "ui/app/channel.hpp"
#include "ui/app/services.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/widgets/theme.hpp"

namespace ui {
class OmbrevalisApp;
}

namespace ui::panels::denoise {

using PhotoId = catalog::model::PhotoId;

// Ui: what the denoise panels keep in the application object.
struct Ui {
  // Downloads and installs the pump follows until they end.
  std::vector<std::string> denoise_watch;
  // Raised by every action that changes the model list.
  std::uint64_t denoise_list_generation = 0;
  // The pump: its next run and what its last answer said.
  double denoise_next_pump = 0;
  std::uint64_t denoise_seen_generation = 0;
  bool denoise_active = false;
  std::uint64_t denoise_queued = 0;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> denoise_progress;  // done, total
  // The tab's model list: the generation and time it was fetched at.
  struct ListCache {
    std::uint64_t generation = 0;
    double time = 0;
    json::Value list;
  };
  std::optional<ListCache> denoise_list_cache;
  // The last failed inspection of a chosen model file.
  std::optional<std::string> denoise_install_error;
  // The model file dialog while it is open.
  std::optional<Receiver<Paths>> denoise_pick;
  // The work section's denoise.status answer, when it was asked, and
  // whether an action of its own made it stale.
  std::optional<json::Value> status;
  double status_time = 0;
  bool status_stale = true;
  // The user's activity, shared by both AI steps (UI seconds).
  double last_input_time = -1e9;
  double last_activity_time = -1e9;
};

// ---- the pace rule and the pump
struct PaceInput {
  bool minimised = false;
  bool focused = true;
  double now = 0;
  double last_input = -1e9;
  double last_activity = -1e9;
  bool full = false;  // the caller's full-pace condition
};
// scan_pace: "light" minimised, "normal" unfocused, "pause" within 0.4 s of
// input, "light" within 3 s of activity, "full" when the caller's condition
// holds, else "normal".
std::string_view scan_pace(const PaceInput& in);
// note_activity: the frame's input moves the two activity times.
void note_activity(Ui& d, const gui::Context& ctx);
// pace_of: scan_pace for this frame's window and the kept activity times.
std::string_view pace_of(const Ui& d, const gui::Context& ctx, bool full);
// face_scan_pace: the faces step's pace: full while the Settings window
// shows Faces or the People view is shown.
std::string_view face_scan_pace(const OmbrevalisApp& app);

// PumpNext: when the denoise pump next runs and the repaint it asks for.
struct PumpNext {
  double next = 0;
  std::optional<double> repaint_after;  // seconds
};
// pump_next: after a denoise.pump answer at `now`.
PumpNext pump_next(double now, const json::Value& answer);
// store_answer: keeps the answer's counters; true when "generation" changed.
bool store_answer(Ui& d, const json::Value& answer);
// follow_downloads: the watch list against a downloads answer: the ids that
// stay watched replace the list; the ids that finished are returned.
std::vector<std::string> follow_downloads(std::vector<std::string>& watch, const json::Value& downloads);
// installed_text: the announcement of a finished install.
std::string installed_text();
// pump: the frame's AI Denoise step.
void pump(OmbrevalisApp& app, gui::Context& ctx);

// ---- formatters
// mb: "1 KB" … "1000 KB", "1.0 MB" … "10.0 MB", "11 MB", written as every
// size is (i18n::size_text: "2,0 Mo" in French); empty without a size.
std::string mb(std::optional<std::uint64_t> bytes, i18n::Locale locale);
std::string mb(std::optional<std::uint64_t> bytes);
// size_of: a JSON non-negative integer, else none.
std::optional<std::uint64_t> size_of(const json::Value* v);
// licence_line: "{name} · {commercial use}" of a model description.
std::string licence_line(const json::Value& model);
// sentence: trimmed, first letter in upper case, a full stop unless it
// ends in ".", "!" or "?".
std::string sentence(std::string_view text);
// remote_note: the AI Denoise tab's warning while a denoise server is named:
// the server, and that tiles and token reach it unencrypted.
std::string remote_note(std::string_view server);
// count: a counted template filled with its number, in the form of the
// number's plural category ("{} photos waiting": "3 photos waiting",
// "3 фото очікують" in Ukrainian).
std::string count(std::uint64_t n, std::string_view one, std::string_view other, i18n::Locale locale);
// queued_text / making_text: the Detail panel's status while a photo waits
// ("In line for AI Denoise (3 ahead)…") and while it is made ("… 63%").
std::string queued_text(std::uint64_t ahead, i18n::Locale locale);
std::string making_text(std::uint64_t percent, i18n::Locale locale);
// percent_of: the bar's fraction (at most 1) and its whole percent.
std::pair<float, std::uint64_t> percent_of(std::uint64_t done, std::uint64_t total);

// ---- the Detail panel
void detail_toggle(OmbrevalisApp& app, gui::Ui& ui, PhotoId photo, bool on, bool applicable);
void detail_status(OmbrevalisApp& app, gui::Ui& ui, PhotoId photo, double amount);

// ---- the licence dialog and installing
void model_dialog(OmbrevalisApp& app, gui::Ui& ui, const theme::Tokens& tokens, const json::Value& inspection,
                  bool& accepted);
// download_inspection: the inspection a downloadable row opens the dialog with.
json::Value download_inspection(const json::Value& row);
void open_download_dialog(OmbrevalisApp& app, const json::Value& row);
// install: the dialog's confirm: download or install from the file.
std::expected<json::Value, std::string> install(OmbrevalisApp& app, const json::Value& inspection, bool accepted);

// ---- the Settings window's tab
void model_row(OmbrevalisApp& app, gui::Ui& ui, const theme::Tokens& tokens, const json::Value& model,
               const json::Value* download, bool runtime);
void work_section(OmbrevalisApp& app, gui::Ui& ui, const theme::Tokens& tokens, const json::Value& settings);
void settings_tab(OmbrevalisApp& app, gui::Ui& ui, const theme::Tokens& tokens);
// model_list: the tab's cached denoise.models.list (at most 1.5 s old).
json::Value model_list(OmbrevalisApp& app, double now);
// poll_pick: takes in the model file dialog's answer.
void poll_pick(OmbrevalisApp& app, gui::Context& ctx);
// choose_file: the inspection of a chosen file opens the dialog, or its
// refusal becomes the tab's install error.
void choose_file(OmbrevalisApp& app, const std::string& path);

}  // namespace ui::panels::denoise
