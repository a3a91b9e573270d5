/*
 * Keeps at most one held request in app.model_setup_request and carries it from a toggle that
 * finds no model to the moment AI Denoise can be turned on. intercept sees a command before it
 * runs: it either answers it, and so replaces it, or returns none and lets it go on, sometimes
 * after dropping the request. toggle fills the slot; pump, called once a frame, empties it by
 * finishing, cancelling or finding the photo changed. The code reaches the session through Engine,
 * so the same steps work with any set of functions given in its place.
 */
#include "ui/model_setup.hpp"

#include <algorithm>

#include "engine/denoise/service.hpp"
#include "gui/widgets.hpp"
#include "ui/app/app.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/widgets/theme.hpp"
#include "ui/widgets/widgets.hpp"

namespace ui::model_setup {
namespace {

constexpr std::string_view kInstallFirst = "Install a denoise model to enable AI Denoise on this photo";
constexpr std::string_view kCancelled = "Pending photo action cancelled";
constexpr std::string_view kChanged = "Pending photo action cancelled because its library or photo changed";
constexpr std::string_view kEnabled = "AI Denoise is enabled on the requesting photo";

Outcome failure(std::string_view text) { return std::unexpected(std::string(text)); }

void set_status(OmbrevalisApp& app, std::string_view english) { app.state.message = std::string(i18n::tr(english)); }

json::Value toggle_params(PhotoId photo, bool enabled) {
  return json::Value(json::Object{{"id", json::Value(photo.value)}, {"enabled", json::Value(enabled)}});
}

bool same_source(const catalog::model::Source& a, const catalog::model::Source& b) { return a == b; }

// An empty slot or another photo gives false before the engine is asked anything. The source is
// compared with the copy made in capture, so a photo that kept its id but has a different source
// no longer matches.
bool matches(const std::optional<Request>& held, const Engine& engine, PhotoId photo) {
  if (!held || held->photo != photo) return false;
  if (held->library_generation != engine.library_generation()) return false;
  const catalog::model::Photo* p = engine.photo(photo);
  return p && !p->deleted && same_source(p->source, held->source);
}

// None means the command should run as usual; an Outcome, success or error, is the whole answer.
// Bad parameters are refused before the held request is touched.
std::optional<Outcome> toggle(OmbrevalisApp& app, const Engine& engine, const json::Value& params) {
  PhotoId photo;
  if (const json::Value* id = params.find("id")) {
    // An id that is present but not an unsigned number is an error; it does not fall back to the
    // active photo.
    if (!id->if_u64()) return failure("denoise.toggle: id must be a photo id");
    photo = PhotoId{*id->if_u64()};
  } else if (auto active = engine.active()) {
    photo = *active;
  } else {
    return failure("select a raw photo");
  }
  const std::optional<bool> on = engine.denoise_on(photo);
  bool turn_off = false;
  if (const json::Value* enabled = params.find("enabled")) {
    if (!enabled->if_bool()) return failure("denoise.toggle: enabled must be true or false");
    turn_off = !*enabled->if_bool();
  } else {
    // Without "enabled" the command flips. A held request counts as on although the photo's
    // settings still say off, so a second press withdraws the request instead of making it again.
    turn_off = (on && *on) || matches(app.model_setup_request, engine, photo);
  }
  if (turn_off) {
    app.model_setup_request.reset();
    // Run directly and not through run_typed, which would bring the command back to intercept.
    return engine.execute("denoise.toggle", toggle_params(photo, false));
  }
  // Check: only a photo that waits for a model, in a session with a
  // model folder, is held.
  (void)engine.execute("denoise.status", json::Value(json::Object{{"id", json::Value(photo.value)}}));
  if (engine.state(photo) != "noModel") return std::nullopt;
  auto list = engine.execute("denoise.models.list", json::Value::object());
  // When the folder cannot be learned, nothing is held and the ordinary command gives its own
  // answer.
  if (!list) return std::nullopt;
  const json::Value* dir = list->is_object() ? list->find("dir") : nullptr;
  if (!dir || dir->is_null()) return std::nullopt;
  auto request = Request::capture(engine, photo);
  if (!request) return failure(request.error());
  app.model_setup_request = std::move(*request);
  // Zero lets the next pump check at once instead of waiting out an interval left by an earlier
  // request.
  app.model_setup_next_check = 0;
  // The open Settings window also protects the new request: pump does not take the lack of a
  // download for abandonment while that window is shown.
  app.state.dialog = state::Dialog{state::dialogs::Settings{"denoise"}};
  set_status(app, kInstallFirst);
  return json::Value(json::Object{{"photo", json::Value(photo.value)}, {"setupRequired", json::Value(true)}});
}

}  // namespace

Engine Engine::of(OmbrevalisApp& app) {
  // The functions hold references to the app and its session, so the Engine must not outlive them.
  // It is cheap enough to build for one call and is not stored here.
  Engine e;
  engine::Session& s = app.session;
  e.execute = [&s](std::string_view id, const json::Value& params) -> Outcome {
    auto r = s.execute(id, params);
    if (!r) return std::unexpected(r.error().message());
    return std::move(*r);
  };
  e.run_typed = [&app](std::string_view id, json::Value params) { return app.run(id, std::move(params)); };
  e.state = [&s](PhotoId photo) {
    const json::Value st = engine::denoise::photo_state(s, photo);
    const json::Value* name = st.find("state");
    return name && name->if_string() ? *name->if_string() : std::string();
  };
  e.photo = [&s](PhotoId photo) { return s.catalog.photo(photo); };
  e.denoise_on = [&s](PhotoId photo) -> std::optional<bool> {
    const catalog::model::Photo* p = s.catalog.photo(photo);
    if (!p || !p->develop) return std::nullopt;
    const auto& enhance = p->develop->enhance;
    // An explicit flag wins over the amount. With no flag an amount of 30 counts as on; with the
    // flag false the same 30 counts as off.
    return enhance.denoise_on ? *enhance.denoise_on : enhance.denoise > 0;
  };
  e.active = [&s] { return s.active(); };
  e.library_generation = [&s] { return s.library_gen; };
  e.interacting = [&s] { return s.interaction.has_value(); };
  return e;
}

std::expected<Request, std::string> Request::capture(const Engine& engine, PhotoId photo) {
  const catalog::model::Photo* p = engine.photo(photo);
  if (!p || p->deleted) return std::unexpected(std::string("the requested photo is no longer available"));
  // The source is copied, so the request stays valid when the catalog's photo changes or goes
  // away.
  return Request{p->source, engine.library_generation(), photo};
}

std::expected<Request, std::string> Request::capture(OmbrevalisApp& app, PhotoId photo) {
  return capture(Engine::of(app), photo);
}

std::optional<Outcome> intercept(OmbrevalisApp& app, const Engine& engine, std::string_view id,
                                 const json::Value& params) {
  if (id == "denoise.toggle") return toggle(app, engine, params);
  if (id == "modelSetup.cancel") {
    const json::Value* kind = params.find("kind");
    if (!kind || !kind->if_string() || *kind->if_string() != "denoise") return failure("modelSetup.cancel: use kind denoise");
    app.model_setup_request.reset();
    set_status(app, kCancelled);
    return json::Value(json::Object{{"cancelled", json::Value(true)}});
  }
  // The request belongs to the library that is open now, so it is dropped before the command runs,
  // and stays dropped if that command fails. Returning none below lets the command go on.
  if (id == "app.openLibrary" || id == "file.restoreLibrary") {
    app.model_setup_request.reset();
    app.model_setup_next_check = 0;
  } else if (id == "denoise.models.downloadCancel") {
    app.model_setup_request.reset();
  }
  return std::nullopt;
}

// Filters by id first, so that other commands do not pay for building an Engine. An id newly
// handled in the overload above must be added to this list too, or it never gets there.
std::optional<Outcome> intercept(OmbrevalisApp& app, std::string_view id, const json::Value& params) {
  // Only these commands concern the flow; the others pass untouched.
  if (id != "denoise.toggle" && id != "modelSetup.cancel" && id != "app.openLibrary" && id != "file.restoreLibrary" &&
      id != "denoise.models.downloadCancel")
    return std::nullopt;
  return intercept(app, Engine::of(app), id, params);
}

bool denoise_requested(const OmbrevalisApp& app, const Engine& engine, PhotoId photo) {
  return matches(app.model_setup_request, engine, photo);
}

bool denoise_requested(OmbrevalisApp& app, PhotoId photo) {
  if (!app.model_setup_request) return false;
  return denoise_requested(app, Engine::of(app), photo);
}

// An answer of the wrong shape or an empty list counts as abandoned, and entries without a text
// state are passed over. One "running" entry among others is enough for false. "done" and
// "installed" count as well, since pump asks while the photo still reports "noModel".
bool abandoned(const json::Value& downloads) {
  const json::Value* list = downloads.is_object() ? downloads.find("downloads") : nullptr;
  if (!list || !list->is_array()) return true;
  for (const json::Value& d : list->as_array()) {
    const json::Value* st = d.is_object() ? d.find("state") : nullptr;
    const std::string* s = st ? st->if_string() : nullptr;
    if (s && (*s == "done" || *s == "running" || *s == "installing" || *s == "installed")) return false;
  }
  return true;
}

void notice(OmbrevalisApp& app, gui::Ui& ui, std::string_view kind) {
  if (kind != "denoise" || !app.model_setup_request) return;
  // The request can be out of date between two checks of pump; the line is then left out.
  if (!denoise_requested(app, app.model_setup_request->photo)) return;
  const theme::Tokens t = theme::Tokens::get_or_charcoal(ui.ctx());
  gui::widgets::LabelOptions o;
  o.wrap = true;
  o.color = t.text;
  gui::widgets::label(ui, std::string(i18n::tr("After installation, AI Denoise will turn on for the requesting photo.")), o);
  gui::widgets::ButtonOptions b;
  b.small = true;
  const gui::Response r = gui::widgets::button(ui, std::string(i18n::tr("Cancel pending action")), b);
  widgets::register_widget(ui.ctx(), "modelSetup:cancel:denoise", r.rect);
  // The click goes through run_typed to intercept, which empties the slot, so nothing after this
  // may read the request.
  if (r.is_clicked()) (void)app.run_typed("modelSetup.cancel", json::Value(json::Object{{"kind", "denoise"}}));
  ui.add_space(6);
}

// The order matters: abandonment is looked at on each call, then an open interaction defers the
// rest, and the quarter-second limit applies to the remaining checks.
void pump(OmbrevalisApp& app, const Engine& engine, double now, gui::Context* ctx) {
  if (!app.model_setup_request) return;
  const PhotoId photo = app.model_setup_request->photo;
  const bool model_window = app.state.dialog && (app.state.dialog->get<state::dialogs::DenoiseModel>() ||
                                                 app.state.dialog->get<state::dialogs::Settings>());
  if (!model_window && engine.state(photo) == "noModel") {
    // A failed downloads command is no proof of abandonment, so the request is kept.
    if (auto downloads = engine.execute("denoise.models.downloads", json::Value::object());
        downloads && abandoned(*downloads)) {
      app.model_setup_request.reset();
      set_status(app, kCancelled);
      return;
    }
  }
  if (engine.interacting()) {
    // Asks for another frame, because without input there might be none to resume the wait.
    if (ctx) ctx->request_repaint_after(0.25);
    return;
  }
  if (now < app.model_setup_next_check) return;
  app.model_setup_next_check = now + 0.25;
  // The slot is emptied before the toggle runs, so a failure is reported once and not tried again
  // each frame. The reset is needed because a moved-from optional still holds a value.
  std::optional<Request> held = std::move(app.model_setup_request);
  app.model_setup_request.reset();
  if (!matches(held, engine, photo)) {
    set_status(app, kChanged);
    return;
  }
  const std::string st = engine.state(photo);
  if (st == "notApplicable" || st == "noModel") {
    // Still waiting: the same request goes back, with its first source and generation, so later
    // checks compare against the moment of asking.
    app.model_setup_request = std::move(held);
    if (ctx) ctx->request_repaint_after(0.25);
    return;
  }
  // "enabled" is given outright, so the command cannot be read as a flip that turns AI Denoise
  // off.
  auto done = engine.run_typed("denoise.toggle", toggle_params(photo, true));
  if (done) set_status(app, kEnabled);
  else app.state.message = done.error();
}

void pump(OmbrevalisApp& app, gui::Context& ctx) {
  if (!app.model_setup_request) return;
  pump(app, Engine::of(app), ctx.input().time, &ctx);
}

}  // namespace ui::model_setup
