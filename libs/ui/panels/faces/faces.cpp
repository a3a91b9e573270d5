/*
 * Keeps the face scan going from the window's frames and draws what the user sees of it: the setup
 * banner, the scan's notes and the settings tab. pump calls faces.pump when its time has come,
 * copies the answer into app.faces and books the next frame. models keeps a short-lived copy of
 * the model list, and setup_of turns that list into the one step still to take. The parts share
 * face_list_generation: code that changes what the list would say must raise it, or the old list
 * stays in use for up to 1.5 seconds.
 */
#include "ui/panels/faces/faces.hpp"

#include <algorithm>
#include <cmath>

#include "gui/containers.hpp"
#include "gui/context.hpp"
#include "gui/widgets.hpp"
#include "ui/app/app.hpp"
#include "ui/app/command_error.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/panels/denoise/denoise.hpp"
#include "ui/widgets/labels.hpp"
#include "ui/widgets/theme.hpp"
#include "ui/widgets/widgets.hpp"

namespace ui::panels::faces {
namespace {

// Only a JSON true counts: a missing key, null, the number 1 or the string "true" all read as
// false.
bool is_true(const json::Value* v) { return v && v->if_bool() && *v->if_bool(); }

// Reads a count stored as either integer kind. A missing key, a fraction or a negative number
// gives 0, so -3 never wraps round to a huge count.
std::uint64_t count_of(const json::Value& o, std::string_view key) {
  const json::Value* v = o.is_object() ? o.find(key) : nullptr;
  if (v && v->if_u64()) return *v->if_u64();
  if (v && v->if_i64() && *v->if_i64() > 0) return static_cast<std::uint64_t>(*v->if_i64());
  return 0;
}

// Static, so that a function returning a reference can hand it out without the object dying at the
// end of the call.
const json::Value& empty_object() {
  static const json::Value e = json::Value::object();
  return e;
}

}  // namespace

std::string tr(std::string_view text) { return std::string(i18n::tr(text)); }

// The number goes in twice: as a count, to pick the form of the phrase, and as text, to fill the
// {}.
std::string looking_through(std::uint64_t pending) {
  return i18n::fill(i18n::tr_count(pending, "Looking through your photos… {} left", "Looking through your photos… {} left"),
                    {std::to_string(pending)});
}

// Finds the first thing that stands between the user and recognition, in the order it has to be
// solved: a folder and a runtime, then an installed model, then the switch. For a list with both
// folder and runtime, embedder "a" and a row "a" that is installed, the answer is TurnOn while
// enabled is false and Ready once it is true. A running scan is Ready whatever the list says.
SetupStep setup_of(bool active, const json::Value& list) {
  if (active) return SetupStep::Ready;
  if (!list.is_object()) return SetupStep::Unavailable;
  const json::Value* dir = list.find("dir");
  if (dir == nullptr || dir->is_null()) return SetupStep::Unavailable;
  if (!is_true(list.find("runtime"))) return SetupStep::Unavailable;
  const json::Value* chosen = list.find("embedder");
  const json::Value* rows = list.find("models");
  bool installed = false;
  // Only the row whose id equals the chosen embedder counts. Another installed model does not
  // help, and with no model chosen the step stays SetUp.
  if (chosen && chosen->if_string() && rows && rows->is_array())
    for (const json::Value& m : rows->as_array()) {
      const json::Value* id = m.is_object() ? m.find("id") : nullptr;
      if (id && id->if_string() && *id->if_string() == *chosen->if_string() && is_true(m.find("installed")))
        installed = true;
    }
  if (!installed) return SetupStep::SetUp;
  return is_true(list.find("enabled")) ? SetupStep::Ready : SetupStep::TurnOn;
}

// Works out two separate times from an answer: next is the moment from which the pump may run
// again, and repaint_after is how long to wait before asking for a frame. It touches no state;
// pump applies both.
PumpTiming pump_timing(double now, const json::Value& answer) {
  // A missing, non-numeric or infinite value gives nothing, and a negative one counts as 0, so a
  // time already past asks for a frame almost at once.
  const auto seconds = [&](std::string_view key) -> std::optional<double> {
    const json::Value* v = answer.is_object() ? answer.find(key) : nullptr;
    const std::optional<double> n = v ? v->number() : std::nullopt;
    if (!n || !std::isfinite(*n)) return std::nullopt;
    return std::max(0.0, *n);
  };
  if (!is_true(answer.is_object() ? answer.find("active") : nullptr)) {
    // Backing off: the engine asks for the model again then, so does the
    // window, input or not.
    if (const auto retry = seconds("retryIn")) return {now, *retry + 0.05};
    // Recognition is simply off: no frame is asked for, so an idle window is not woken for it.
    return {now, std::nullopt};
  }
  // Work waiting for a model that cannot be used waits for a second.
  const json::Value* error = answer.is_object() ? answer.find("error") : nullptr;
  // This test must come before the next one: an error with photos still pending would otherwise
  // ask for a frame every 0.05 seconds. With work still in flight it does not apply, and the quick
  // pace goes on.
  if (count_of(answer, "inFlight") == 0 && error && error->if_string()) return {now + 1.0, 1.0};
  if (count_of(answer, "pendingPhotos") > 0 || count_of(answer, "inFlight") > 0) return {now + 0.05, 0.05};
  // What the scan found last is saved once its pause has passed.
  if (const auto save = seconds("saveIn")) return {now + 1.0, std::min(5.0, *save + 0.05)};
  // Nothing left to do: a frame drawn for another reason may pump after one second, but by itself
  // the window wakes only every five. The save above is capped the same way: saveIn 2 gives 2.05,
  // saveIn 10 gives 5.
  return {now + 1.0, 5.0};
}

// Reads the answer leniently: a damaged face is left out and the rest are kept. The total comes
// from the answer and not from the rows, so it can differ from faces.size().
Unnamed read_unnamed(const json::Value& answer) {
  Unnamed out;
  if (!answer.is_object()) return out;
  out.total = count_of(answer, "total");
  out.ordered = is_true(answer.find("ordered"));
  out.ready = is_true(answer.find("ready"));
  const json::Value* list = answer.find("faces");
  if (!list || !list->is_array()) return out;
  // Corners may arrive as floating or integer JSON numbers, so 0 and 0.0 must both be accepted.
  auto number = [](const json::Value& o, std::string_view k) -> std::optional<double> {
    const json::Value* v = o.find(k);
    if (!v) return std::nullopt;
    if (v->if_f64()) return *v->if_f64();
    if (v->if_u64()) return static_cast<double>(*v->if_u64());
    if (v->if_i64()) return static_cast<double>(*v->if_i64());
    return std::nullopt;
  };
  for (const json::Value& f : list->as_array()) {
    if (!f.is_object()) continue;
    const json::Value* photo = f.find("photo");
    const json::Value* index = f.find("index");
    // The index is stored in 32 bits, so a larger one is dropped here; cutting it down would point
    // at a different face.
    if (!photo || !photo->if_u64() || !index || !index->if_u64() || *index->if_u64() > UINT32_MAX) continue;
    UnnamedFace face;
    face.photo = *photo->if_u64();
    face.index = static_cast<std::uint32_t>(*index->if_u64());
    bool boxed = false;
    // "view" is tried first and "rect" only when it gave no box. A box is taken only with all four
    // corners present, so the two are never mixed: a view without y1 falls back to the whole rect.
    for (const char* key : {"view", "rect"}) {
      const json::Value* b = f.find(key);
      if (boxed || !b || !b->is_object()) continue;
      auto x0 = number(*b, "x0"), y0 = number(*b, "y0"), x1 = number(*b, "x1"), y1 = number(*b, "y1");
      if (!x0 || !y0 || !x1 || !y1) continue;
      face.x0 = *x0, face.y0 = *y0, face.x1 = *x1, face.y1 = *y1;
      boxed = true;
    }
    // A face without a complete box is left out, whereas a missing suggestion or score below only
    // leaves that field at its default.
    if (!boxed) continue;
    if (const json::Value* s = f.find("suggestion"); s && s->is_object())
      if (const json::Value* n = s->find("name"); n && n->if_string()) face.suggestion = *n->if_string();
    if (const json::Value* sc = f.find("score"); sc && sc->number()) face.score = static_cast<float>(*sc->number());
    out.faces.push_back(std::move(face));
  }
  return out;
}

void pump(OmbrevalisApp& app, double now) {
  FaceUi& f = app.faces;
  // Stands before the time check so that it also happens on frames in which the pump does not run.
  if (app.tasks.context) watch_step(app, *app.tasks.context);
  if (now < f.pump_next) {
    // A frame before the pump's time: the pump runs in a frame of its own
    // then, whether or not anything else draws one.
    if (app.tasks.context) app.tasks.context->request_repaint_after(f.pump_next - now);
    return;
  }
  const std::string pace(denoise::face_scan_pace(app));
  auto r = app.session.execute("faces.pump", json::Value(json::Object{{"pace", pace}}));
  // A failed command becomes an empty object, which reads as recognition being off: the pending
  // count is cleared, the last error is forgotten and the next try comes a tenth of a second
  // later.
  const json::Value answer = r ? *r : json::Value::object();
  const bool was = f.face_active;
  f.face_active = is_true(answer.find("active"));
  if (f.face_active) {
    f.face_indexed = count_of(answer, "indexedFaces");
    f.face_pending = count_of(answer, "pendingPhotos");
    f.face_peak = count_of(answer, "peak");
    f.face_unreadable = count_of(answer, "unreadablePhotos");
    f.face_again = is_true(answer.find("searchingAgain"));
  } else {
    // Cleared so that no progress or note of a stopped scan remains. The learned count and the
    // peak keep their last values.
    f.face_pending = 0;
    f.face_unreadable = 0;
    f.face_again = false;
  }
  // Starting or stopping makes the cached model list out of date, so models fetches it again on
  // its next call.
  if (was != f.face_active) ++f.face_list_generation;
  // A scan that cannot go on says why, once, in a toast; the model rows
  // say it too.
  const json::Value* error = answer.find("error");
  const std::string why = error && error->if_string() ? *error->if_string() : std::string();
  // Compared with the last reason, so an error repeated by each pump gives one toast. Once an
  // answer comes without it, the same error is announced again if it returns.
  if (why != f.face_error) {
    f.face_error = why;
    ++f.face_list_generation;
    if (!why.empty()) app.toast_for(app.gui, why, 6.0, state::ToastKind::error);
  }
  const PumpTiming t = pump_timing(now, answer);
  // While recognition is off the answer costs almost nothing; still, a
  // tenth of a second between asks is plenty to notice it being switched on.
  f.pump_next = f.face_active ? t.next : now + 0.1;
  // Separate from pump_next: with recognition off and retryIn 3, the window is woken after 3.05
  // seconds, though a frame drawn sooner may pump after 0.1.
  if (t.repaint_after && app.tasks.context) app.tasks.context->request_repaint_after(*t.repaint_after);
}

// The result refers to the cache in app.faces, and a later refresh overwrites it, so copy it to
// keep it across other calls.
const json::Value& models(OmbrevalisApp& app, double now) {
  FaceUi& f = app.faces;
  // Fetched again when there is no list yet, when the generation has moved, after 1.5 seconds, or
  // when the clock has gone backwards, which would otherwise keep an old list for a long time.
  if (!f.list || f.list_generation != f.face_list_generation || now - f.list_time >= 1.5 || now < f.list_time) {
    auto r = app.session.execute("faces.models.list", json::Value::object());
    // A failure is cached too, as an empty object, so a failing command is not repeated on every
    // frame.
    f.list = r ? *r : json::Value::object();
    f.list_time = now;
    f.list_generation = f.face_list_generation;
  }
  return f.list ? *f.list : empty_object();
}

// True when at least one model of this role could still be downloaded: its row names a host and is
// not marked installed. A row without "installed" counts as not installed.
bool offers_download(const json::Value& list, std::string_view role) {
  const json::Value* rows = list.is_object() ? list.find("models") : nullptr;
  if (!rows || !rows->is_array()) return false;
  for (const json::Value& m : rows->as_array()) {
    if (!m.is_object()) continue;
    const json::Value* r = m.find("role");
    const json::Value* host = m.find("downloadHost");
    const json::Value* installed = m.find("installed");
    if (r && r->if_string() && *r->if_string() == role && host && host->if_string() && !host->if_string()->empty() &&
        !(installed && installed->if_bool() && *installed->if_bool()))
      return true;
  }
  return false;
}

// Empty for Ready and Unavailable, since neither leaves the user anything to do. The SetUp text
// promises a download only when the list has an embedder to fetch.
std::string setup_message(SetupStep step, const json::Value& list) {
  if (step == SetupStep::TurnOn)
    return tr("Face recognition is off. Turn it on to get name suggestions and see look-alike faces together.");
  if (step != SetupStep::SetUp) return {};
  return offers_download(list, "embedder")
             ? tr("Face recognition needs a model to suggest names: a one-time download, in Settings.")
             : tr("Face recognition needs a model to suggest names: add a model file in Settings.");
}

// While the scan runs the answer is known at once, so the model list is not fetched for it.
SetupStep setup(OmbrevalisApp& app, gui::Ui& ui) {
  if (app.faces.face_active) return SetupStep::Ready;
  return setup_of(false, models(app, ui.ctx().input().time));
}

// Does what the banner's button promises: turns recognition on, or opens the settings at the faces
// tab. For the other steps it does nothing.
void take_step(OmbrevalisApp& app, gui::Ui& ui, SetupStep step) {
  if (step == SetupStep::TurnOn) {
    auto r = app.run_typed("faces.enable", json::Value(json::Object{{"enabled", true}}));
    if (!r) {
      app.toast_for(&ui.ctx(), r.error().message, 1.4);
      return;
    }
    // Without this the cached list would still say "enabled": false, and the banner could go on
    // offering "Turn on" for up to 1.5 seconds.
    ++app.faces.face_list_generation;
    app.state.message = tr("Face recognition is on");
    app.toast_for(&ui.ctx(), app.state.message, 1.4);
  } else if (step == SetupStep::SetUp) {
    (void)app.run_typed("app.settings", json::Value(json::Object{{"tab", "faces"}}));
  }
}

// The label is first measured without a limit, then cut if it is too wide. A text 60 wide needs 60
// + 18 = 78: in a room of 50 it is laid out again to fit 32. The width never goes below 37.
gui::Response button(gui::Ui& ui, std::string_view id, std::string_view label, bool enabled) {
  const theme::Tokens t = theme::Tokens::get_or_charcoal(ui.ctx());
  auto g = widgets::one_line(ui.ctx(), label, theme::Tokens::semibold(11.5f), t.text_strong, 1e6f);
  // Never wider than the room its place has: a longer label is cut with
  // "…" and shown whole on hover.
  const float room = std::max(ui.room_across(), 37.0f);
  const bool cut = g->size().x + 18 > room + 0.5f;
  if (cut) g = widgets::one_line(ui.ctx(), label, theme::Tokens::semibold(11.5f), t.text_strong, room - 18);
  // A cut label senses clicks even when disabled, so the click has to be taken back at the end.
  auto [rect, r] = ui.allocate_exact_size(gui::vec2(std::max(g->size().x + 18, 37.0f), 24),
                                          enabled || cut ? gui::Sense::click() : gui::Sense::hover());
  r.widget_info(gui::Role::Button, std::string(label), std::nullopt, false);
  if (cut) gui::on_hover_text(r, std::string(label));
  // What shows of it: in a scrolled list, the part above the bottom bar.
  widgets::register_widget(ui.ctx(), std::string(id), rect.intersect(ui.clip_rect()));
  if (ui.is_visible()) {
    const gui::Color32 fill = enabled && r.hovered ? t.control_hover : t.control;
    ui.painter().rect(rect, gui::CornerRadius::same(4), fill, gui::Stroke{1, t.border_strong});
    ui.painter().galley(rect.center() - g->size() * 0.5f, g, enabled ? t.text_strong : t.text_disabled);
  }
  // Callers test only is_clicked(), so a disabled button must never report a click.
  if (!enabled) r.clicked = {};
  return r;
}

// The width holds for the proportional font at this size; text drawn in another font or size may
// not fit.
std::string fit(gui::Context& ctx, std::string_view text, float width, float size) {
  return widgets::elide_end(text, widgets::TextWidths::measure(ctx, text, gui::FontId::proportional(size)), width);
}

// Returns the rectangle the text really fills after cutting, not the room it was offered, so a
// caller can place something next to it.
gui::Rect cut_line(const gui::Painter& p, gui::Pos2 at, gui::Align2 align, std::string_view text,
                   const gui::FontId& font, gui::Color32 colour, float room) {
  const auto g = widgets::one_line(p.ctx(), text, font, colour, room);
  const gui::Rect r = align.anchor_size(at, g->size());
  p.galley(r.min, g, colour);
  return r;
}

// An empty result means the scan has reported no error; callers test for that before showing it.
std::string stopped_note(const FaceUi& f) {
  if (f.face_error.empty()) return {};
  return command_error::sentence(f.face_error);
}

// Notes about a running scan only. The new search is mentioned while photos are still left to
// search, the unreadable photos for as long as there are any.
std::vector<std::string> scan_notes(const FaceUi& f) {
  std::vector<std::string> out;
  if (!f.face_active) return out;
  if (f.face_again && f.face_pending > 0)
    out.push_back(i18n::fill(i18n::tr_count(f.face_pending, "Searching your photos again with the new face detector: {} left",
                                            "Searching your photos again with the new face detector: {} left"),
                             {std::to_string(f.face_pending)}));
  if (f.face_unreadable > 0)
    out.push_back(i18n::fill(i18n::tr_count(f.face_unreadable, "{} photo could not be read to look for faces",
                                            "{} photos could not be read to look for faces"),
                             {std::to_string(f.face_unreadable)}));
  return out;
}

// Shows one of two things: the next setup step with its button or, when there is no step to take,
// the scan's own notes. With neither it draws nothing and takes no space.
void setup_banner(OmbrevalisApp& app, gui::Ui& ui) {
  const SetupStep step = setup(app, ui);
  std::string label;
  if (step == SetupStep::TurnOn) label = tr("Turn on");
  else if (step == SetupStep::SetUp) label = tr("Set up face recognition");
  // Unavailable also ends up here. face_active is false then, so scan_notes adds nothing and only
  // a stopped note can appear.
  if (label.empty()) {
    // Ready: what the scan says of itself, first why it cannot go on.
    std::vector<std::string> notes = scan_notes(app.faces);
    const std::string stopped = stopped_note(app.faces);
    if (!stopped.empty()) notes.insert(notes.begin(), stopped);
    if (notes.empty()) return;
    const theme::Tokens t = theme::Tokens::get_or_charcoal(ui.ctx());
    gui::Frame frame;
    frame.inner_margin = gui::Margin{20, 20, 2, 4};
    frame.show(ui, [&](gui::Ui& in) {
      for (const std::string& note : notes) {
        gui::widgets::LabelOptions o;
        // The stopped note is recognised by its text, as the list holds plain strings; it alone
        // gets the warning colour.
        o.color = note == stopped ? t.warning : t.text_muted;
        o.wrap = true;
        o.font = gui::FontId::proportional(12.5f);
        const gui::Response r = gui::widgets::label(in, note, o);
        widgets::register_widget(in.ctx(), "faces:scanNote", r.rect);
      }
    });
    return;
  }
  const std::string message = setup_message(step, models(app, ui.ctx().input().time));
  const theme::Tokens t = theme::Tokens::get_or_charcoal(ui.ctx());
  bool clicked = false;
  gui::Frame frame;
  frame.inner_margin = gui::Margin{12, 12, 6, 6};
  frame.show(ui, [&](gui::Ui& in) {
    const gui::FontId font = gui::FontId::proportional(12.5f);
    // Shared by both layouts below, so message and button are the same in each. It only records
    // the click, and the step is taken after the frame is closed.
    const auto body = [&](gui::Ui& at) {
      gui::widgets::LabelOptions o;
      o.color = t.text_muted;
      o.wrap = true;
      o.font = font;
      gui::widgets::label(at, message, o);
      clicked = button(at, "faces:setup", label).is_clicked();
    };
    // The message and its button side by side where both fit; otherwise
    // the message wraps whole above the button, as a newcomer must read it.
    const float across = widgets::one_line(in.ctx(), message, font, t.text_muted, 1e6f)->size().x +
                         widgets::one_line(in.ctx(), label, theme::Tokens::semibold(11.5f), t.text_strong, 1e6f)->size().x +
                         18 + 8;
    // The 18 in the sum is the padding button() adds round its label and must follow it. A message
    // of 400 and a label of 80 need 506: side by side in 520, stacked in 500.
    if (across <= in.room_across()) in.horizontal_wrapped(body);
    else body(in);
  });
  if (clicked) take_step(app, ui, step);
}

}  // namespace ui::panels::faces

namespace ui::panels::faces {
namespace {

// A size of 0 keeps the default font, but only without semibold, which uses the size as given and
// so needs a real one.
void text(gui::Ui& ui, std::string s, gui::Color32 colour, float size = 0, bool semibold = false) {
  gui::widgets::LabelOptions o;
  o.color = colour;
  o.wrap = true;
  if (semibold) o.font = theme::Tokens::semibold(size);
  else if (size > 0) o.font = gui::FontId::proportional(size);
  gui::widgets::label(ui, std::move(s), o);
}

std::string str(const json::Value& o, std::string_view key) {
  const json::Value* v = o.is_object() ? o.find(key) : nullptr;
  return v && v->if_string() ? *v->if_string() : std::string();
}

}  // namespace

// mb: the denoise panel's sizes, in the window's language (Ko/Mo in French),
// except that a size under 1 KB is given in bytes and kilobytes are whole
// ones not exceeded (YuNet's 232,589 bytes are 232 KB, as its error says).
std::string mb(std::uint64_t bytes) {
  if (bytes < 1000) return i18n::fill(i18n::tr_count(bytes, "{} byte", "{} bytes"), {std::to_string(bytes)});
  // Cut down to whole thousands before formatting: 999,999 goes on as 999,000, so it cannot be
  // rounded up to a megabyte.
  if (bytes < 1'000'000) return denoise::mb(bytes / 1000 * 1000);
  return denoise::mb(bytes);
}

// Picks the sentence by the detector's state: not installed, installed with a problem, or working,
// tested in that order. Only an explicit false counts as not installed; a missing key falls
// through to the later tests.
std::string detector_note(const json::Value& detector) {
  // The built-in models' names are translated ("YuNet (face detector)").
  const json::Value* n = detector.is_object() ? detector.find("name") : nullptr;
  const std::string* named = n ? n->if_string() : nullptr;
  // A draft's name is filled in ("{} (your model)").
  const std::string name = named && !named->empty() ? i18n::tr_filled(*named) : tr("the detector");
  const json::Value* b = detector.is_object() ? detector.find("sizeBytes") : nullptr;
  const std::string size = mb(b && b->if_u64() ? std::optional(*b->if_u64()) : std::nullopt);
  const json::Value* installed = detector.is_object() ? detector.find("installed") : nullptr;
  // Before a detector is installed nothing finds faces: the note says
  // which one to install. Without a known size the brackets are left out.
  if (installed && installed->is_bool() && !installed->as_bool()) {
    if (size.empty()) return i18n::fill(i18n::tr("Nothing finds faces yet: install {} above."), {name});
    return i18n::fill(i18n::tr("Nothing finds faces yet: install {} ({}) above."), {name, size});
  }
  // Installed, but its file cannot be used (its row says why): nothing
  // finds faces until it is installed again.
  if (const json::Value* p = detector.is_object() ? detector.find("problem") : nullptr; p && p->if_string())
    return i18n::fill(i18n::tr("Nothing finds faces now: install {} again above."), {name});
  if (size.empty()) return i18n::fill(i18n::tr("Faces are found by {}."), {name});
  return i18n::fill(i18n::tr("Faces are found by {} ({}, not included)."), {name, size});
}

// Draws the tab from one copy of the model list: the switch, the state of the scan, the rows by
// role, the add button and the notes. Without a models folder it ends after the explanation.
void settings_tab(OmbrevalisApp& app, gui::Ui& ui) {
  const theme::Tokens t = theme::Tokens::get_or_charcoal(ui.ctx());
  // A copy, not the reference: the loops below keep pointers into it, and a refresh through models
  // would replace the list under them.
  const json::Value list = models(app, ui.ctx().input().time);
  const bool runtime = is_true(list.is_object() ? list.find("runtime") : nullptr);
  bool enabled = is_true(list.is_object() ? list.find("enabled") : nullptr);
  // Passes false so that the step comes from the list alone, even while a scan is running. Usable
  // then means the chosen model is installed and can run, switched on or not.
  const SetupStep step = setup_of(false, list);
  const bool usable = step == SetupStep::Ready || step == SetupStep::TurnOn;
  text(ui, tr("Face recognition"), t.text, 13, true);
  if (!list.is_object() || !list.find("dir") || list.find("dir")->is_null()) {
    text(ui,
         tr("This build has nowhere to keep face models, so the model list is not available. (The desktop app has.)"),
         t.text_muted);
    return;
  }
  const bool was = enabled;
  // The switch stays live while recognition is on, even if its model has become unusable;
  // otherwise it could not be turned off.
  ui.add_enabled_ui(enabled || usable, [&](gui::Ui& row) {
    gui::Response r = row.checkbox(enabled, tr("Recognise faces (experimental)"));
    widgets::register_widget(row.ctx(), "check:settings.facesEnabled", r.rect);
    if (!(enabled || usable)) gui::on_hover_text(r, tr("Choose a model below (Use) to start."));
  });
  // The checkbox changed only the local value. If the command fails, the next frame reads the list
  // again and shows the old setting.
  if (enabled != was) {
    auto r = app.run_typed("faces.enable", json::Value(json::Object{{"enabled", enabled}}));
    if (r) ++app.faces.face_list_generation;
    else app.toast_for(&ui.ctx(), r.error().message, 1.4);
  }
  text(ui, tr("Suggests who is in a photo from the faces you have named. Everything stays on your computer."),
       t.text_muted);
  const FaceUi& f = app.faces;
  if (!usable) {
    text(ui,
         tr(runtime ? "Choose a model below (Use) to start."
                    : "This build cannot run recognition models: they can be added and chosen, not used."),
         t.text_muted);
  } else if (enabled && !f.face_error.empty()) {
    // The scan cannot go on: why (the model's row says it too).
    text(ui, stopped_note(f), t.warning);
  } else if (enabled && f.face_active) {
    if (f.face_pending == 0) {
      text(ui,
           i18n::fill(i18n::tr_count(f.face_indexed, "{} face learned.", "{} faces learned."),
                      {std::to_string(f.face_indexed)}),
           t.text_muted);
    } else {
      // With 25 photos pending and a peak of 100 the bar stands at 0.75. A peak of 0 counts as 1
      // to avoid dividing by zero, and the clamp below keeps 5 pending against a peak of 1 from
      // giving -4.
      const double fraction =
          1.0 - static_cast<double>(f.face_pending) / static_cast<double>(std::max<std::uint64_t>(f.face_peak, 1));
      gui::widgets::ProgressOptions o;
      o.desired_width = 380;
      // Two counts: the photos left pick the form, the faces so far are
      // their own counted phrase.
      const std::string so_far = i18n::fill(
          i18n::tr_count(f.face_indexed, "{} face so far", "{} faces so far"), {std::to_string(f.face_indexed)});
      o.text = i18n::fill(i18n::tr_count(f.face_pending, "Scanning photos for faces: {} left · {}",
                                         "Scanning photos for faces: {} left · {}"),
                          {std::to_string(f.face_pending), so_far});
      const gui::Response r = gui::widgets::progress_bar(ui, static_cast<float>(std::clamp(fraction, 0.0, 1.0)), o);
      widgets::register_widget(ui.ctx(), "faces:scanProgress", r.rect);
    }
  }
  const json::Value* rows = list.find("models");
  // Stands in for a missing array so that the loops need no null checks. It must outlive the two
  // references that may be bound to it.
  const json::Array none;
  const json::Array& all = rows && rows->is_array() ? rows->as_array() : none;
  // Asked each time the tab is drawn, not cached like the model list. The entries point into this
  // result, so it has to live until the rows are drawn.
  auto downloads = app.session.execute("faces.models.downloads", json::Value::object());
  const json::Value* d = downloads ? downloads->find("downloads") : nullptr;
  const json::Array& entries = d && d->is_array() ? d->as_array() : none;
  const auto download_of = [&](const json::Value& m) -> const json::Value* {
    const json::Value* id = m.find("id");
    const json::Value null_id;
    for (const json::Value& e : entries) {
      const json::Value* other = e.find("id");
      // A missing id is compared as null, so a row without an id matches a download without one.
      if ((other ? *other : null_id) == (id ? *id : null_id)) return &e;
    }
    return nullptr;
  };
  bool detector_installed = false;
  const json::Value* first_detector = nullptr;
  // The outer loop fixes the order, detectors before embedders, whatever the order in the list. A
  // row with any other role is not drawn.
  for (const std::string_view role : {"detector", "embedder"}) {
    text(ui, tr(role == "detector" ? "Face detector" : "Recognition models"), t.text, 13, true);
    for (const json::Value& m : all) {
      if (str(m, "role") != role) continue;
      if (role == "detector") {
        detector_installed = detector_installed || is_true(m.find("installed"));
        // The note names the detector in use, else the first one.
        if (!first_detector || (is_true(m.find("selected")) && !is_true(first_detector->find("selected"))))
          first_detector = &m;
      }
      model_row(app, ui, t, m, download_of(m), runtime);
    }
    // Shown only when none of the detector rows is installed; a download is promised only if the
    // runtime is there and a row offers one.
    if (role == "detector" && !detector_installed)
      text(ui,
           tr(runtime && offers_download(list, "detector")
                  ? "Detect Faces (Photo menu) needs it: a small one-time download."
                  : "Detect Faces (Photo menu) needs it: add a detector file below."),
           t.text_muted);
  }
  ui.add_space(6);
  bool add = false;
  ui.horizontal_wrapped([&](gui::Ui& row) {
    add = button(row, "faces:addModel", tr("Add a model file…"), static_cast<bool>(app.services.pick)).is_clicked();
    text(row, tr("or drop a .onnx file on the window"), t.text_muted, 12);
  });
  // The dialog is opened after the row is finished, from the flag raised inside it.
  if (add) {
    if (auto r = app.run_typed("dialog.faceModel", json::Value::object()); !r)
      app.toast_for(&ui.ctx(), r.error().message, 1.4);
  }
  if (const json::Value* c = list.find("catalog"); c && c->is_object())
    if (const json::Value* errors = c->find("errors"); errors && errors->is_array()) {
      int shown = 0;
      for (const json::Value& e : errors->as_array()) {
        // At most three messages are shown, so a badly damaged catalog cannot fill the tab.
        // Entries that are not strings are skipped without counting towards the three.
        if (!e.if_string() || shown == 3) continue;
        text(ui, "catalog.json: " + *e.if_string(), t.warning, 11.5f);
        ++shown;
      }
    }
  // With no detector in the list there is nothing to name, and the note is left out.
  if (first_detector) {
    ui.add_space(4);
    text(ui, detector_note(*first_detector), t.text_muted);
  }
}

}  // namespace ui::panels::faces
