// Face recognition in the user interface: the faces pump, the cached model
// list, the set-up prompts and the shared pieces of the People view (the
// unnamed faces, the person cards and a person's page).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gui/ui.hpp"
#include "json/value.hpp"

namespace ui {
class OmbrevalisApp;
}

namespace ui::panels::faces {

// SetupStep: the one next step face recognition needs (in this order).
enum class SetupStep : std::uint8_t { Ready, TurnOn, SetUp, Unavailable };

// setup_of: the step for the pump's "active" and a faces.models.list answer.
SetupStep setup_of(bool active, const json::Value& list);

// PumpTiming: when the faces pump next runs and the repaint it asks for.
struct PumpTiming {
  double next = 0;                     // GUI seconds
  std::optional<double> repaint_after;  // seconds
};
// pump_timing: after an answer at `now`: every frame while inactive; soon
// (+0.05 s) while there is work; else in a second with a 5 s repaint.
PumpTiming pump_timing(double now, const json::Value& answer);

// The unnamed faces (ui::panels::unnamed).
struct UnnamedFace {
  std::uint64_t photo = 0;
  std::uint32_t index = 0;
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  std::optional<std::string> suggestion;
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

// FaceUi: what the face panels keep in the application object.
struct FaceUi {
  // The faces pump: its next run and the counters of its last answer.
  double pump_next = 0;
  bool face_active = false;
  std::uint64_t face_indexed = 0, face_pending = 0, face_peak = 0;
  // The model list and the generation that invalidates it.
  std::uint64_t face_list_generation = 0;
  std::optional<json::Value> list;
  double list_time = 0;
  std::uint64_t list_generation = 0;
  // The unnamed faces: catalog generation, indexed count and time of the
  // fetch, and the list.
  std::uint64_t unnamed_generation = 0, unnamed_indexed = 0;
  double unnamed_time = 0;
  std::shared_ptr<const Unnamed> unnamed;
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
};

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

// mb: a model size ("232 KB", "1.2 MB", "11 MB").
std::string mb(std::uint64_t bytes);
// button: a text button registered for automation under `id`.
gui::Response button(gui::Ui& ui, std::string_view id, std::string_view label, bool enabled = true);
// fit: the text whole when it fits `width` at `size` points, else its
// longest prefix that fits with "…" appended.
std::string fit(gui::Context& ctx, std::string_view text, float width, float size);

}  // namespace ui::panels::faces
