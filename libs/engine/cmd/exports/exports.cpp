// The export commands: the preset list, saving and deleting the user's
// presets, checking an output path, contact sheets and the hand-off to
// Apple Photos.
#include <algorithm>

#include "engine/cmd/handlers.hpp"
#include "engine/exporting/contact_sheet.hpp"
#include "engine/exporting/run.hpp"
#include "engine/exporting/write.hpp"
#include "engine/exporting/exports.hpp"
#include "engine/session/session.hpp"

namespace engine::cmd::internal {
namespace {

using R = std::expected<json::Value, EngineError>;

// Uses the same trimming as trimmed(), so a name that passes this test is never empty once
// trimmed.
bool blank(const std::string& s) { return engine::exports::trim_space(s).empty(); }
std::string trimmed(const std::string& s) { return std::string(engine::exports::trim_space(s)); }

// The reply shared by listing, saving and deleting, so a caller has the new list without asking
// again. Built-in presets come first, and the user's own follow in their stored order.
json::Value listing(const Session& s) {
  json::Value out = json::Value::array();
  for (const auto& [preset, builtin] : s.all_export_presets()) {
    json::Object o;
    o.insert_or_assign("name", preset.name);
    o.insert_or_assign("builtin", builtin);
    o.insert_or_assign("params", preset.params);
    out.push_back(std::move(o));
  }
  return out;
}

R presets(Session& s, const json::Value&) { return listing(s); }

// Picks the parameters, strips and validates them, then changes the list in memory and saves it.
// Nothing in the session is touched until every refusal is past, so only a failed save has to be
// undone.
R save_export_preset(Session& s, const json::Value& params) {
  constexpr std::string_view id = "export.savePreset";
  const json::Value* name_v = params.find("name");
  if (!name_v || !name_v->is_string() || blank(name_v->as_string())) return std::unexpected(bad(id, "missing `name`"));
  const std::string name = trimmed(name_v->as_string());
  // export_params() searches the built-in presets first, so a user preset of the same name could
  // never be reached.
  for (const auto& b : engine::exports::builtin_presets()) {
    if (engine::exports::same_preset_name(b.name, name))
      return std::unexpected(bad(id, "`" + name + "` is a built-in preset; choose another name"));
  }
  json::Value chosen;
  // A `params` that is present but null counts as given and is refused; only a missing key falls
  // back on the last export.
  if (const json::Value* p = params.find("params")) {
    if (!p->is_object()) return std::unexpected(bad(id, "`params` must be an object of app.export params"));
    chosen = *p;
  } else if (s.last_export) {
    // A copy, because keys are erased from it below and the session's record of the last export
    // has to stay whole.
    chosen = *s.last_export;
  } else {
    return std::unexpected(bad(id, "no `params` and no previous export to save"));
  }
  if (json::Object* o = chosen.if_object()) {
    // These keys belong to one particular export, not to a reusable preset:
    // `{"quality":80,"path":"/x/a.jpg","ids":[1]}` is stored as `{"quality":80}`.
    for (auto k : {"preset", "path", "ids", "dir"}) o->erase(k);
  }
  // Runs after the stripping, so only what will be stored is judged. `id` is passed along so that
  // the error can name this command.
  if (auto v = engine::exports::ExportOptions::validate(id, chosen); !v) return std::unexpected(v.error());
  // The whole list is kept, so one assignment undoes either a replacement or an addition.
  const auto before = s.export_presets;
  auto it = std::find_if(s.export_presets.begin(), s.export_presets.end(),
                         [&](const engine::exports::ExportPreset& p) { return engine::exports::same_preset_name(p.name, name); });
  if (it != s.export_presets.end()) {
    // The preset keeps its place in the list but takes the new spelling: saving `MINE` over `Mine`
    // leaves a single entry, `MINE`.
    it->name = name;
    it->params = std::move(chosen);
  } else {
    s.export_presets.push_back({name, std::move(chosen)});
  }
  if (auto saved = s.save_prefs(); !saved) {
    // The list on disk did not change: neither does the one in memory.
    s.export_presets = before;
    // Passed on as it is, not wrapped by bad(): a failed save is no fault of the parameters.
    return std::unexpected(saved.error());
  }
  return listing(s);
}

// Removes every user preset whose name matches, not just the first, and puts the old list back if
// it cannot be saved.
R delete_export_preset(Session& s, const json::Value& params) {
  constexpr std::string_view id = "export.deletePreset";
  const json::Value* name_v = params.find("name");
  if (!name_v || !name_v->is_string()) return std::unexpected(bad(id, "missing `name`"));
  const std::string& name = name_v->as_string();
  const auto before = s.export_presets;
  std::erase_if(s.export_presets, [&](const engine::exports::ExportPreset& p) { return engine::exports::same_preset_name(p.name, name); });
  // An unchanged size means that nothing matched. Built-in presets are not in this list, so asking
  // to delete `DNG` ends here too, before anything is saved.
  if (s.export_presets.size() == before.size()) return std::unexpected(bad(id, "no user export preset `" + name + "`"));
  if (auto saved = s.save_prefs(); !saved) {
    s.export_presets = before;
    return std::unexpected(saved.error());
  }
  return listing(s);
}

// Only asks and writes nothing. The path merely has to be text, an empty one included, and comes
// back unchanged when there is no objection.
R check_target(Session& s, const json::Value& params) {
  constexpr std::string_view id = "export.checkTarget";
  const json::Value* p = params.find("path");
  if (!p || !p->is_string()) return std::unexpected(bad(id, "missing `path`"));
  if (auto refusal = s.check_write_target(p->as_string())) return std::unexpected(bad(id, *refusal));
  json::Object o;
  o.insert_or_assign("path", p->as_string());
  return o;
}

// Checks the path, prepares and renders the sheet, checks the path again and only then writes.
// Errors up to prepare() are reported as invalid parameters, those of the render and the write as
// plain messages.
R contact_sheet(Session& s, const json::Value& params) {
  constexpr std::string_view id = "export.contactSheet";
  const json::Value* p = params.find("path");
  if (!p || !p->is_string() || blank(p->as_string())) return std::unexpected(bad(id, "missing path"));
  const std::string& path = p->as_string();
  const auto guard = engine::exports::target_guard(s);
  // Returns the reason against the path, or nothing if it may be written. The session's own check
  // goes first, so its wording wins when both object.
  auto refusal = [&]() -> std::optional<std::string> {
    if (auto r = s.check_write_target(path)) return r;
    return guard->check(path);
  };
  // Asked before prepare(), so a refused path costs no render.
  if (auto r = refusal()) return std::unexpected(bad(id, *r));
  auto sheet = contact_sheet::prepare(s, params);
  if (!sheet) return std::unexpected(bad(id, sheet.error()));
  // The sheet's render and its file's write fail on the photos or the
  // disk, not on the parameters.
  auto done = std::move(*sheet).run([](std::size_t, const std::string&) { return true; });
  if (!done) return std::unexpected(EngineError::message_text(std::move(done.error())));
  // Asked again because a whole render lies in between, and the answer may have changed by the
  // time the file is written.
  if (auto r = refusal()) return std::unexpected(bad(id, *r));
  auto written = engine::exports::write_with(path, done->pdf, false);
  if (!written) return std::unexpected(EngineError::message_text(std::move(written.error())));
  json::Object o;
  // The path that write_with reports, not the text of the request.
  o.insert_or_assign("path", *written);
  o.insert_or_assign("pages", done->pages);
  o.insert_or_assign("photos", done->photos);
  o.insert_or_assign("bytes", static_cast<std::uint64_t>(done->pdf.size()));
  return o;
}

// Without `job`, or with a null one, lists the imports the session knows; with a number, gives the
// state of that one.
R photos_imports(Session& s, const json::Value& params) {
  constexpr std::string_view id = "export.photosImports";
  const json::Value* job = params.find("job");
  if (!job || job->is_null()) {
    json::Value list = json::Value::array();
    for (const auto& j : s.photos_imports->all()) list.push_back(j->json());
    json::Object o;
    o.insert_or_assign("imports", std::move(list));
    return o;
  }
  // Negative numbers, fractions and numbers sent as text all end here: -1, 2.5 and "1" are refused
  // alike.
  const auto* n = job->if_u64();
  if (!n) return std::unexpected(bad(id, "`job` must be an import number"));
  auto found = s.photos_imports->get(*n);
  if (!found) return std::unexpected(bad(id, "no import " + std::to_string(*n) + " (see export.photosImports)"));
  return found->json();
}

R add_to_photos(Session& s, const json::Value& params) {
  constexpr std::string_view id = "export.addToPhotos";
  if (!s.photo_library_runner)
    return std::unexpected(
        bad(id, "Apple Photos isn't connected in this session (it is in the desktop app on macOS)"));
  if (const json::Object* o = params.if_object()) {
    for (const auto& [k, v] : *o) {
      // Refused by name, since a misspelt `album` would otherwise go unnoticed and the files would
      // be added without one.
      if (k != "paths" && k != "album" && k != "wait")
        return std::unexpected(bad(id, "unknown parameter `" + k + "` (one of paths, album, wait)"));
    }
  }
  const json::Value* paths_v = params.find("paths");
  if (!paths_v || !paths_v->is_array())
    return std::unexpected(bad(id, "missing `paths` (an array of absolute file paths)"));
  std::vector<std::string> paths;
  for (const auto& p : paths_v->as_array()) {
    if (!p.is_string()) return std::unexpected(bad(id, "`paths` must be an array of file paths"));
    paths.push_back(p.as_string());
  }
  // A missing or null `album` leaves this empty, which stands for no album.
  std::string album;
  if (const json::Value* a = params.find("album"); a && !a->is_null()) {
    if (!a->is_string()) return std::unexpected(bad(id, "`album` must be a string"));
    album = a->as_string();
  }
  // Outside the desktop app the command waits unless told not to. In the app it runs in the
  // background, and `wait: true` is an error, not a request quietly dropped.
  bool wait = !s.in_desktop_app;
  if (const json::Value* w = params.find("wait"); w && !w->is_null()) {
    if (!w->is_bool()) return std::unexpected(bad(id, "`wait` must be true or false"));
    if (w->as_bool() && s.in_desktop_app)
      return std::unexpected(bad(id,
                                 "`wait: true` isn't available in the desktop app: the import runs in the background; "
                                 "its outcome comes from export.photosImports {job}"));
    wait = w->as_bool();
  }
  // Paths and an album that cannot be handed over are the parameters'
  // fault; another hand-off still running, or Photos failing to add the
  // files, is not.
  if (auto checked = apple_photos::check(paths, album); !checked) return std::unexpected(bad(id, checked.error()));
  // The flag after the album asks for a background run, hence `!wait`. In a waiting call the job
  // has its outcome by the time this returns.
  auto job = apple_photos::import_job(s.photo_library_runner, *s.photos_imports, paths, album, !wait, &s.activity);
  if (!job) return std::unexpected(EngineError::message_text(std::move(job.error())));
  // A job still running in the background has no outcome yet, so its current state is the reply. A
  // failure already known becomes the command's error. `f` points into `out`, so its message has
  // to be taken inside this block.
  if (auto out = (*job)->outcome()) {
    if (const auto* f = std::get_if<apple_photos::Failed>(&*out)) return std::unexpected(EngineError::message_text(f->message));
  }
  return (*job)->json();
}

}  // namespace

// The names have to agree with the `id` constants in the handlers, which the error messages quote.
void add_export_handlers(HandlerMap& map) {
  map.emplace("export.presets", presets);
  map.emplace("export.savePreset", save_export_preset);
  map.emplace("export.deletePreset", delete_export_preset);
  map.emplace("export.checkTarget", check_target);
  map.emplace("export.contactSheet", contact_sheet);
  map.emplace("export.photosImports", photos_imports);
  map.emplace("export.addToPhotos", add_to_photos);
}

}  // namespace engine::cmd::internal

namespace engine {

// Returns copies, each with a flag that is true for a built-in preset. The order is a rule for
// callers: export_params() takes the first match, so built-in presets win.
std::vector<std::pair<exports::ExportPreset, bool>> Session::all_export_presets() const {
  std::vector<std::pair<exports::ExportPreset, bool>> out;
  for (auto& p : exports::builtin_presets()) out.emplace_back(std::move(p), true);
  for (const auto& p : export_presets) out.emplace_back(p, false);
  return out;
}

// Lays the request over the named preset: a preset of quality 90 and longEdge 2048, asked for with
// quality 70, gives quality 70 and longEdge 2048.
std::expected<json::Value, std::string> Session::export_params(const json::Value& params) const {
  const json::Value* preset = params.find("preset");
  // A `preset` that is not text is not judged here: the parameters go back unchanged, that key
  // included.
  if (!params.is_object() || !preset || !preset->is_string()) return params;
  const std::string& requested = preset->as_string();
  for (const auto& [p, builtin] : all_export_presets()) {
    if (!exports::same_preset_name(p.name, requested)) continue;
    // Filters the stored preset only. Keys of the request are laid over it unfiltered, so an
    // unknown one is still there for later checks.
    json::Value out = exports::ExportOptions::known_keys_only(p.params);
    if (json::Object* o = out.if_object()) {
      for (const auto& [k, v] : params.as_object()) {
        if (k != "preset") o->insert_or_assign(k, v);
      }
    }
    return out;
  }
  // Quotes the name as it was sent, spaces included.
  return std::unexpected("unknown export preset `" + requested + "` (see export.presets)");
}

}  // namespace engine
