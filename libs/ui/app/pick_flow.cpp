/*
 * Gets a path from the user for a command that lacks one, then runs the command again with it.
 * spec_for describes the dialog, and ask tries to open it in the background, leaving an entry in
 * app.pending_picks, or else runs the synchronous fallback and returns its paths directly. poll
 * later collects the background answers, writes them into the arguments through with_answer and
 * hands the command to run_typed. Each entry remembers the library generation and, for commands on
 * photos, the photo ids from the time of asking, because both can change before the answer comes.
 */
#include "ui/app/pick_flow.hpp"

#include <chrono>

#include "base/log.hpp"
#include "engine/importing/sources.hpp"
#include "ui/app/app.hpp"
#include "ui/app/shown.hpp"
#include "ui/dialogs/subject.hpp"
#include "ui/i18n/i18n.hpp"

namespace ui::pick {
namespace {

constexpr std::string_view kTarget = "ombrevalis_ui::pick";

std::string tr(std::string_view s) { return std::string(i18n::tr(s)); }

// Takes a pointer to a member of Services rather than a bound picker, so the picker is looked up
// when the fallback runs. An unset one gives no value, which ask reports as unavailable; calling
// an empty std::function would throw.
Fallback listing(std::function<Paths()> Services::*picker) {
  return [picker](const Services& s) -> std::optional<Paths> {
    if (!(s.*picker)) return std::nullopt;
    return (s.*picker)();
  };
}

// A single-path save picker: a cancel is an empty answer.
Fallback saving(std::function<std::optional<std::string>(const std::string&)> Services::*picker,
                std::string suggested) {
  // Both values are captured by copy because the returned function outlives this call.
  return [picker, suggested](const Services& s) -> std::optional<Paths> {
    if (!(s.*picker)) return std::nullopt;
    auto chosen = (s.*picker)(suggested);
    return chosen ? Paths{*chosen} : Paths{};
  };
}

// A single-path folder or catalog picker: a cancel counts as no dialog.
Fallback choosing(std::function<std::optional<std::string>()> Services::*picker) {
  return [picker](const Services& s) -> std::optional<Paths> {
    if (!(s.*picker)) return std::nullopt;
    auto chosen = (s.*picker)();
    // ask turns this into AskedUnavailable, so its caller can't tell a cancelled folder dialog
    // from a missing one; with saving above it can.
    if (!chosen) return std::nullopt;
    return Paths{*chosen};
  };
}

}  // namespace

// Built on the first call and kept for the life of the program, so the reference stays valid.
const std::vector<std::string>& photo_extensions() {
  static const std::vector<std::string> list(engine::import::kSupportedExtensions.begin(),
                                              engine::import::kSupportedExtensions.end());
  return list;
}

// Matches the exact command name. `suggested` matters to two commands only: it is the dialog title
// for file.findMissing and the file name for file.exportPresets.
std::optional<DialogSpec> spec_for(std::string_view command, std::string suggested) {
  const std::string none_error = "no file dialog on this platform";
  if (command == "photo.locate")
    return DialogSpec{PickRequest::file(tr("Locate Missing File…"), tr("Photos"), photo_extensions()), "path",
                      listing(&Services::pick_photos), std::nullopt};
  if (command == "file.addPhotos")
    return DialogSpec{PickRequest::files(std::nullopt, tr("Photos"), photo_extensions()), "paths",
                      listing(&Services::pick_photos), std::nullopt};
  if (command == "file.addFolder")
    return DialogSpec{PickRequest::folder(tr("Import from Folder…")), "path",
                      choosing(&Services::pick_library_folder), std::nullopt};
  if (command == "file.findMissing")
    return DialogSpec{PickRequest::folder(tr(suggested.empty() ? "Find Missing Photos…" : suggested)), "folder",
                      choosing(&Services::pick_library_folder), std::nullopt};
  if (command == "file.importLightroom")
    return DialogSpec{PickRequest::file(tr("Import Lightroom Catalog"), tr("Lightroom Classic Catalog"), {"lrcat"}),
                      "path", choosing(&Services::pick_lightroom_catalog), std::nullopt};
  if (command == "photo.tagFromTracklog")
    return DialogSpec{PickRequest::file(tr("Auto-Tag from Tracklog"), tr("GPS Track Log"), {"gpx"}), "path",
                      listing(&Services::pick_tracklog), std::nullopt};
  if (command == "file.importKeywords")
    return DialogSpec{PickRequest::file(tr("Import Keywords"), tr("Keyword Lists"), {"txt", "utf8"}), "path",
                      listing(&Services::pick_keyword_list), none_error};
  if (command == "file.exportKeywords")
    return DialogSpec{PickRequest::save(tr("Export Keywords"), tr("Keyword Lists"), {"txt"}, "Keywords.txt"), "path",
                      saving(&Services::save_keyword_list, "Keywords.txt"), none_error};
  if (command == "file.importPresets")
    return DialogSpec{PickRequest::files(tr("Import Presets"), tr("Presets & Profiles"),
                                         {"zvpreset", "xmp", "lrtemplate", "zip", "dng", "lmp", "mplumpack", "cube"}),
                      "paths", listing(&Services::pick_presets), none_error};
  if (command == "file.exportPresets")
    return DialogSpec{
        // The same name goes to the background dialog and to the fallback, so both propose it.
        PickRequest::save(tr("Export Presets"), tr("Kessimbra Veloro Preset"), {"zvpreset"}, suggested), "path",
        saving(&Services::save_presets, suggested), none_error};
  if (command == "file.importCurvePresets")
    return DialogSpec{
        PickRequest::files(tr("Import Point Curve Presets"), tr("Point Curve Presets"), {"zvcurve", "json"}), "paths",
        listing(&Services::pick_curve_presets), none_error};
  if (command == "file.exportCurvePresets")
    return DialogSpec{PickRequest::save(tr("Export Point Curve Presets"), tr("Point Curve Presets"), {"zvcurve"},
                                        "Point Curves.zvcurve"),
                      "path", saving(&Services::save_curve_presets, "Point Curves.zvcurve"), none_error};
  // A null fallback means there is no synchronous picker: if the background dialog can't start,
  // ask answers AskedUnavailable.
  if (command == "dialog.faceModel")
    return DialogSpec{PickRequest::file("Add Face Model", "Face models (ONNX)", {"onnx"}), "path", nullptr, std::nullopt};
  if (command == "app.contactSheet")
    return DialogSpec{PickRequest::save("Contact Sheet PDF", "PDF", {"pdf"}, "Contact Sheet.pdf"), "path", nullptr,
                      "no save dialog on this platform; supply path"};
  return std::nullopt;
}

Asked ask(OmbrevalisApp& app, std::string command, json::Value args, std::string key, PickRequest request,
          const Fallback& fallback) {
  // Only the command name is compared. A second request with other arguments is dropped while the
  // first dialog is open, and the first one's arguments are used.
  for (const auto& p : app.pending_picks)
    if (p.command == command) return AskedPending{};
  // With no dialog service at all the command fails at once instead of
  // waiting for a dialog that never comes.
  if (app.services.no_file_dialog) {
    if (auto why = app.services.no_file_dialog()) return AskedUnavailable{std::move(*why)};
  }
  if (app.services.pick) {
    const PickKind kind = request.kind;
    auto started = app.services.pick(request);
    if (started) {
      // A command on photos acts on those it was asked for, whatever is
      // selected when the answer comes (an import landing meanwhile).
      std::optional<std::vector<catalog::model::PhotoId>> photos;
      // Arguments with "ids" or "id" already name their photos, so `photos` stays empty and poll
      // leaves them as they are.
      const bool named = args.is_object() && (args.find("ids") || args.find("id"));
      if (!named && dialogs::takes_photo_ids(command))
        photos = ControlRoad::active() ? app.session.targets() : shown_targets(app);
      app.pending_picks.push_back(Pending{std::move(*started), std::move(command), std::move(args), std::move(key), kind,
                                          app.session.library_gen, std::move(photos)});
      return AskedPending{};
    }
    base::log::write(base::log::Level::warn, kTarget,
                     command + ": no background file dialog (" + started.error() + "); asking on the UI thread");
  }
  // Reached when there is no background service or it failed to start. An empty std::function must
  // be caught here, before the call below.
  if (!fallback) return AskedUnavailable{};
  auto answered = fallback(app.services);
  if (!answered) return AskedUnavailable{};
  return std::move(*answered);
}

// Other members of `args` are kept and an old value under `key` is replaced. A single answer with
// no paths becomes an empty string, not a missing key.
json::Value with_answer(const json::Value& args, std::string_view key, bool single, const Paths& paths) {
  json::Value out = args.is_object() ? args : json::Value::object();
  if (single) {
    out[key] = paths.empty() ? std::string() : paths.front();
  } else {
    json::Array list;
    for (const auto& p : paths) list.emplace_back(p);
    out[key] = json::Value(std::move(list));
  }
  return out;
}

void poll(OmbrevalisApp& app, gui::Context& ctx) {
  if (app.pending_picks.empty()) return;
  // The list is moved out so that entries can be sorted into answered and kept; clear then puts
  // the moved-from vector into a known state.
  std::vector<Pending> open = std::move(app.pending_picks);
  app.pending_picks.clear();
  std::vector<std::pair<Pending, Paths>> answered;
  std::vector<Pending> kept;
  for (auto& p : open) {
    Paths paths;
    // A wait of zero only looks for an answer, so the UI thread is not held up by an open dialog.
    switch (p.answer.recv_for(std::chrono::milliseconds(0), paths)) {
      case Recv::value:
        // An empty list means the user cancelled: the entry is dropped and the command does not
        // run.
        if (!paths.empty()) answered.emplace_back(std::move(p), std::move(paths));
        break;
      case Recv::timeout: kept.push_back(std::move(p)); break;
      case Recv::closed:
        base::log::write(base::log::Level::warn, kTarget, p.command + ": the file dialog ended without an answer");
        break;
    }
  }
  if (!kept.empty()) ctx.request_repaint_after(0.25);
  // Must come before the commands run. One that calls ask again adds to this list, and assigning
  // afterwards would lose its new entry.
  app.pending_picks = std::move(kept);
  for (auto& [p, paths] : answered) {
    // Every kind but Files stores one string, the first path.
    json::Value args = with_answer(p.args, p.key, p.kind != PickKind::Files, paths);
    if (p.photos) {
      // Those still in the library it was asked in; none left, it says so.
      dialogs::Held held;
      held.named = p.photos->size();
      held.other_library = p.library != app.session.library_gen;
      json::Array ids;
      for (const auto id : *p.photos) {
        // After a change of library the ids are not looked up at all, since the same number could
        // belong to a different photo there.
        const catalog::model::Photo* photo = held.other_library ? nullptr : app.session.catalog.photo(id);
        if (photo && !photo->deleted) {
          held.photos.push_back(id);
          ids.emplace_back(id.value);
        }
      }
      if (held.other_library || held.photos.empty()) {
        app.toast_for(&ctx, dialogs::held_message(held), 6.0, state::ToastKind::warning);
        continue;
      }
      // With three photos asked for and one deleted since, the command gets the two that remain.
      args["ids"] = json::Value(std::move(ids));
    }
    auto done = app.run_typed(p.command, std::move(args));
    // A failure is shown and the loop goes on, so one command's error does not stop the other
    // answers.
    if (!done) app.toast_error(&ctx, done.error().message);
  }
}

}  // namespace ui::pick
