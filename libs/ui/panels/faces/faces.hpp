// Face recognition in the user interface: the faces pump, the cached model
// list, the set-up prompts and the shared pieces of the People view (the
// unnamed faces, the person cards and a person's page).
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gui/ui.hpp"
#include "json/value.hpp"
#include "ui/widgets/theme.hpp"

namespace geom {
struct Rect;
}
namespace ui::render {
struct Tex;
}
namespace ui {
class OmbrevalisApp;
namespace state {
struct FaceLabelEdit;
}
}

namespace ui::panels::faces {

// tr: the text in the window's language, as a string of its own.
std::string tr(std::string_view text);
// looking_through: the note of a scan under way, with the photos left.
std::string looking_through(std::uint64_t pending);

// SetupStep: the one next step face recognition needs (in this order).
enum class SetupStep : std::uint8_t { Ready, TurnOn, SetUp, Unavailable };

// setup_of: the step for the pump's "active" and a faces.models.list answer.
SetupStep setup_of(bool active, const json::Value& list);

// offers_download: whether a faces.models.list answer has a model of that
// role ("detector" or "embedder") that is not installed and can be
// downloaded (it names a download host).
bool offers_download(const json::Value& list, std::string_view role);
// setup_message: the People view's prompt for a step: a download is promised
// only while one can be had.
std::string setup_message(SetupStep step, const json::Value& list);
// detector_note: the Faces tab's last line on the detector row `detector`:
// its name and, when known, its size.
std::string detector_note(const json::Value& detector);

// PumpTiming: when the faces pump next runs and the repaint it asks for.
struct PumpTiming {
  double next = 0;                     // GUI seconds
  std::optional<double> repaint_after;  // seconds
};
// pump_timing: after an answer at `now`: every frame while inactive (with
// a repaint when the engine said when it asks for the model again); soon
// (+0.05 s) while there is work; else in a second with a repaint in 5 s,
// or when what waits to be saved is due.
PumpTiming pump_timing(double now, const json::Value& answer);

// The unnamed faces (ui::panels::unnamed).
struct UnnamedFace {
  std::uint64_t photo = 0;
  std::uint32_t index = 0;
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  std::optional<std::string> suggestion;
  float score = 0;  // the similarity, for a look-alike
};
struct Unnamed {
  std::vector<UnnamedFace> faces;
  std::uint64_t total = 0;
  bool ordered = false;
  bool ready = false;
};
// read_unnamed: a faces.unnamed answer; elements that do not read are
// skipped, anything else missing reads as empty.
Unnamed read_unnamed(const json::Value& answer);

using FaceKey = std::pair<std::uint64_t, std::uint32_t>;

struct Hint;
struct JobMemo;
struct CardTexts;

// FaceUi: what the face panels keep in the application object.
struct FaceUi {
  // The faces pump: its next run and the counters of its last answer.
  double pump_next = 0;
  bool face_active = false;
  std::uint64_t face_indexed = 0, face_pending = 0, face_peak = 0;
  // The photos given up on because their picture could not be made, and
  // whether the scan searches the photos again for a new detector.
  std::uint64_t face_unreadable = 0;
  bool face_again = false;
  // Why the scan cannot go on (a model file changed since it was
  // installed), as the pump said last; empty when nothing stops it.
  std::string face_error;
  // The model list and the generation that invalidates it.
  std::uint64_t face_list_generation = 0;
  std::optional<json::Value> list;
  double list_time = 0;
  std::uint64_t list_generation = 0;
  // The unnamed faces: catalog generation, indexed count and time of the
  // reading the list was arranged from, the list, and whether a new one is
  // being arranged (off the frame).
  std::uint64_t unnamed_generation = 0, unnamed_indexed = 0;
  double unnamed_time = 0;
  std::shared_ptr<const Unnamed> unnamed;
  bool unnamed_updating = false;
  // The selection of unnamed faces, the Shift-click anchor (the face last
  // clicked), the typed name and the focus request for its field.
  std::set<FaceKey> selection;
  std::optional<FaceKey> anchor;
  std::string name;
  bool focus_name = false;
  // The person page last asked for: name, catalog generation, indexed
  // count, time, and the faces.person answer.
  std::string person_name;
  std::uint64_t person_generation = 0, person_indexed = 0;
  double person_time = 0;
  std::optional<json::Value> person_page;
  std::shared_ptr<const void> person_parsed;  // its faces, read once
  // The look-alikes hidden on person pages, until the program ends.
  std::set<FaceKey> hidden;
  // The face tiles' render jobs, kept while the catalog is unchanged.
  std::shared_ptr<JobMemo> jobs;
  // The People cards' ids and laid-out texts, kept for one list of people.
  std::shared_ptr<CardTexts> cards;
  // Model downloads the pump follows to announce their install.
  std::vector<std::string> face_watch;
  // The name hints of the photo last asked for: photo, catalog generation,
  // indexed count and the hints.
  std::uint64_t hints_photo = 0, hints_generation = 0, hints_indexed = 0;
  std::shared_ptr<const std::map<std::uint32_t, Hint>> hints;
};

// scan_notes: what the People view says of the scan: a search again for
// a new detector, and the photos whose picture could not be made.
// stopped_note: why the scan cannot go on, in the window's language; empty
// when nothing stops it.
std::string stopped_note(const FaceUi& f);
std::vector<std::string> scan_notes(const FaceUi& f);
// pump: the frame's faces step (sends faces.pump at its pace).
void pump(OmbrevalisApp& app, double now);
// models: the faces.models.list answer, at most 1.5 s old.
const json::Value& models(OmbrevalisApp& app, double now);
SetupStep setup(OmbrevalisApp& app, gui::Ui& ui);
void take_step(OmbrevalisApp& app, gui::Ui& ui, SetupStep step);
// setup_banner: the People view's prompt for the next step.
void setup_banner(OmbrevalisApp& app, gui::Ui& ui);
// settings_tab: the Faces tab of the Settings window.
void settings_tab(OmbrevalisApp& app, gui::Ui& ui);

// mb: a model size ("232 KB", "1.2 MB", "11 MB"); no size, no text.
std::string mb(std::uint64_t bytes);
std::string mb(std::optional<std::uint64_t> bytes);

// face_picture: the texture of a face tile of `size` pixels once it is
// rendered (asked every frame); its render job is made once per catalog
// revision.
const render::Tex* face_picture(OmbrevalisApp& app, std::uint64_t photo, const geom::Rect& rect, std::uint64_t size);

// ---- Model files and their licences.
// licence_line: "{licence} · {commercial use}" of a model description.
std::string licence_line(const json::Value& model);
// sentence: trimmed, its first letter in capitals, a full stop at the end.
std::string sentence(std::string_view text);
// model_dialog: the body of the face-model dialog over its inspection;
// the tick box changes `accepted`.
void model_dialog(OmbrevalisApp& app, gui::Ui& ui, const theme::Tokens& tokens, const json::Value& inspection,
                  bool& accepted);
// download_inspection: the inspection of a downloadable model row.
json::Value download_inspection(const json::Value& row);
// open_download_dialog: the face-model dialog for a downloadable row.
void open_download_dialog(OmbrevalisApp& app, const json::Value& row);
// model_texts: what the engine and the face-model library say of a model
// file (why it is refused, what a draft assumes), as they word it: the
// catalogs' keys of the window's words for them.
std::span<const std::string_view> model_texts();
// open_dialog: inspects a model file on a job's thread and opens its dialog
// once it is inspected, or toasts the inspection's refusal (without the
// command's name), which is also the job's answer; the job's start
// ({"background": true, …}), or why it could not start.
std::expected<json::Value, std::string> open_dialog(OmbrevalisApp& app, const std::string& path);
// installed_text: what a finished install of this answer says.
std::string installed_text(const json::Value& answer);
// install: the dialog's confirm: downloads, or installs on a job's thread,
// with the licence acknowledged, and shows the Faces tab (the dialog again
// with the reason when the install is refused); the refusal otherwise.
std::expected<json::Value, std::string> install(OmbrevalisApp& app, const std::string& path,
                                                const json::Value& inspection, bool accepted);
// progress_text: "{} of {} from {}", or "Checking…" once all has arrived.
std::string progress_text(std::uint64_t bytes, std::uint64_t total, std::string_view host);
// model_row: one model of the Faces tab with its download and actions.
void model_row(OmbrevalisApp& app, gui::Ui& ui, const theme::Tokens& tokens, const json::Value& model,
               const json::Value* download, bool runtime);
// offer_detector: the download dialog of the first detector not installed.
void offer_detector(OmbrevalisApp& app);
// watch_step: announces the followed downloads that have been installed.
void watch_step(OmbrevalisApp& app, gui::Context& ctx);

// ---- Name suggestions and the name editor of a face box.
struct Scored {
  std::string name;
  float score = 0;
  bool operator==(const Scored&) const = default;
};
struct Hint {
  std::optional<Scored> suggestion;
  std::vector<Scored> candidates;
  bool operator==(const Hint&) const = default;
};
using Hints = std::map<std::uint32_t, Hint>;
// read_hints: the faces.suggest answer of one photo, element by element.
Hints read_hints(const json::Value& answer);
// hints_for: the photo's hints, asked once per photo, catalog and index
// change; none while recognition is not active or when refused.
std::shared_ptr<const Hints> hints_for(OmbrevalisApp& app, std::uint64_t photo);
// Offer: one name the editor offers (with a score for a candidate).
struct Offer {
  std::string name;
  std::optional<float> score;
  bool operator==(const Offer&) const = default;
};
// offers: the first three candidates, then the person names beginning with
// the typed text, no name twice (ASCII case ignored), seven at most.
std::vector<Offer> offers(const std::vector<Scored>& candidates, const std::vector<std::string>& names,
                          std::string_view typed);
// percent: a score as a whole percentage ("88%"), never below 0.
std::string percent(float score);
// offer_label: the button text of an offer.
std::string offer_label(const Offer& offer);
enum class NameEditKind : std::uint8_t { Pending, Confirm, Cancel, SetUp };
struct NameEdit {
  NameEditKind kind = NameEditKind::Pending;
  std::string name;
};
// name_editor: the pop-up naming one face box, drawn at (x, y); it edits
// the open editor's text and clears its focus request.
NameEdit name_editor(gui::Context& ctx, state::FaceLabelEdit& editor, const std::vector<Scored>& candidates,
                     const std::vector<std::string>& names, float x, float y, SetupStep step);
// button: a text button registered for automation under `id`.
gui::Response button(gui::Ui& ui, std::string_view id, std::string_view label, bool enabled = true);
// fit: the text whole when it fits `width` at `size` points, else its
// longest prefix that fits with "…" appended.
std::string fit(gui::Context& ctx, std::string_view text, float width, float size);
// cut_line: one line of text painted at `at`, anchored by `align`, cut
// with "…" to `room` points when it is longer (and then known as cut);
// the rectangle it takes.
gui::Rect cut_line(const gui::Painter& p, gui::Pos2 at, gui::Align2 align, std::string_view text,
                   const gui::FontId& font, gui::Color32 colour, float room);

}  // namespace ui::panels::faces
