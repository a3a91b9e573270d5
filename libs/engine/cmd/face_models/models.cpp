/*
 * Keeps a folder of face models, one subfolder per model, and answers the commands that list,
 * choose, switch on, remove and test them. The folder on disk is the state: handlers read
 * settings.json and scan the subfolders again on each call, while the session holds the parsed
 * catalogue and what the face scan needs to know. Choosing and enabling write the settings before
 * they touch the session; removing deletes the subfolder first and then mends a choice that named
 * it. Settings, manifests, records and the catalogue are read under size caps, and files are
 * written beside their target and renamed over it.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/utf8.hpp"
#include "catalog/path_text.hpp"
#include "catalog/safe_file.hpp"
#include "engine/files/regular.hpp"
#include "engine/cmd/command.hpp"
#include "engine/cmd/face_detect/face_detect.hpp"
#include "engine/cmd/face_models/face_models.hpp"
#include "engine/cmd/face_recognize/face_recognize.hpp"
#include "engine/session/session.hpp"
#include "faces/catalog/catalog.hpp"
#include "faces/known.hpp"
#include "faces/runtime/embedder.hpp"
#include "faces/yunet/detector.hpp"
#include "json/json.hpp"
#include "json/read.hpp"

namespace engine::cmd::face_models {

namespace fs = std::filesystem;

namespace {

std::string system_text(int e) { return std::error_code(e, std::generic_category()).message(); }

// With an error code this does not throw: a missing or unreachable path simply counts as not
// regular. Links are followed, so a link to a regular file counts.
bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

std::optional<fs::path> folder_of(const Session& s) {
  if (!s.face_model_dir) return std::nullopt;
  return fs::path(*s.face_model_dir);
}

// For commands that cannot work without a folder; `id` is the command's name, which the refusal
// carries.
std::expected<fs::path, EngineError> need_folder(const Session& s, std::string_view id) {
  if (auto f = folder_of(s)) return *f;
  return std::unexpected(bad(id, kNoFolder));
}

// The pointer goes into `all`, so it holds only while that vector lives and is not changed.
// Callers keep the vector in a local for this reason.
const Installed* find_installed(const std::vector<Installed>& all, std::string_view id) {
  for (const auto& m : all)
    if (m.manifest.id == id) return &m;
  return nullptr;
}

// False for an id that is not installed as well as for a detector.
bool is_embedder(const std::vector<Installed>& all, std::string_view id) {
  const Installed* m = find_installed(all, id);
  return m && m->manifest.role == faces::manifest::Role::embedder;
}

json::Value text_or_null(const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(); }

}  // namespace

// The limit is inclusive: with 4096, a file of 4096 bytes is read and one of 4097 is not. Every
// failure gives the same empty result, so a caller that must tell a missing file from one that was
// refused has to ask separately, as refresh_catalog does.
std::optional<std::string> read_capped(const fs::path& path, std::size_t limit) {
  auto text = regular::read_named(catalog::path_text(path.native()), regular::NamedKind{limit, nullptr});
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The same write as write_whole, with the errno turned into a message that names the target and
// not the part file.
std::expected<void, EngineError> write_atomic(const fs::path& target, std::string_view bytes) {
  if (auto r = write_whole(target, bytes); !r)
    return std::unexpected(EngineError::message_text("could not write " + target.string() + ": " + system_text(r.error())));
  return {};
}

// Replaces the target in one step: the bytes go to a part file in the same folder, are synced, and
// are then renamed over it. A reader sees the old content or the new, and a failure before the
// rename leaves the old file as it was. The error is the errno of the step that failed.
std::expected<void, int> write_whole(const fs::path& target, std::string_view bytes) {
  fs::path part = target;
  // The extension is replaced, not added: settings.json is written through settings.part. Two
  // targets in one folder that differ only in their extension would therefore share a part file.
  part.replace_extension("part");
  // Removes the part file and passes on the error. The errno is handed over by value, so whatever
  // the removal does to errno cannot change what is reported.
  const auto fail = [&](int e) {
    std::error_code ec;
    fs::remove(part, ec);
    return std::unexpected(e);
  };
  // O_TRUNC clears a part file left by an earlier run that was cut off. The mode applies only when
  // the file is created.
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(errno);
  std::string_view rest = bytes;
  // One write may take only part of the bytes, so the loop goes on with the rest. An interrupted
  // call is repeated; empty input skips the loop and gives an empty file.
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Kept before close, which may set errno itself.
      const int e = errno;
      ::close(fd);
      return fail(e);
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // The data must reach the disk before the rename; otherwise a crash could leave the target's
  // name on a file whose content was not stored.
  if (::fsync(fd) != 0) {
    const int e = errno;
    ::close(fd);
    return fail(e);
  }
  // A close can still report a failed write, so it is checked before the part file takes the
  // target's name.
  if (::close(fd) != 0) return fail(errno);
  if (::rename(part.c_str(), target.c_str()) != 0) return fail(errno);
  // The rename is an entry in the folder, not in the file. It has already taken place here, so the
  // call succeeds from this point on.
  catalog::safe_file::sync_dir(target.parent_path());
  return {};
}

// All or nothing: a file that is missing, too large, not an object or has a field of the wrong
// type gives the defaults, not the fields that could be read. So {"enabled": true, "detector": 3}
// reads as switched off. Unknown keys are ignored.
FaceSettings read_settings(const fs::path& folder) {
  const auto text = read_capped(folder / "settings.json", kSettingsCap);
  if (!text) return {};
  // A key given twice has no clear value, so the whole text is refused and the defaults hold.
  auto v = json::parse(*text, json::TextReader::RepeatedKeys::refuse);
  if (!v || !v->is_object()) return {};
  FaceSettings out;
  if (const json::Value* e = v->find("enabled")) {
    if (!e->if_bool()) return {};
    out.enabled = *e->if_bool();
  }
  // Null means the same as a missing key for these two, unlike for `enabled`, where null is a
  // wrong type.
  for (const auto& [key, field] : {std::pair{"embedder", &out.embedder}, std::pair{"detector", &out.detector}}) {
    if (const json::Value* m = v->find(key)) {
      if (m->if_string()) *field = *m->if_string();
      else if (!m->is_null()) return {};
    }
  }
  return out;
}

// A fixed layout: `embedder` is written as null when there is none, while `detector` is left out.
// Ids pass through the JSON writer, which quotes them.
std::string settings_text(const FaceSettings& s) {
  std::string out = std::string("{\n  \"enabled\": ") + (s.enabled ? "true" : "false") +
                    ",\n  \"embedder\": " + (s.embedder ? json::to_text(json::Value(*s.embedder)) : "null");
  if (s.detector) out += ",\n  \"detector\": " + json::to_text(json::Value(*s.detector));
  return out + "\n}";
}

std::expected<void, EngineError> write_settings(const fs::path& folder, const FaceSettings& s) {
  std::error_code ec;
  // A folder that already exists is no error here, so the first write and later ones take the same
  // path.
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(EngineError::message_text("could not create the face models folder: " + ec.message()));
  return write_atomic(folder / "settings.json", settings_text(s));
}

// Lists the subfolders that hold a usable pair of model.onnx and face-model.json, sorted by id. A
// folder that cannot be opened gives an empty list, and a bad subfolder is passed over without a
// word. The weights are not opened, so a listed model may still fail to load.
std::vector<Installed> installed_models(const fs::path& folder) {
  std::vector<Installed> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    // Names outside the id rule are passed over before anything in them is read, which also keeps
    // every id in the result fit for joining to the folder path.
    if (!base::valid_utf8(name) || !faces::manifest::valid_id(name)) continue;
    const fs::path dir = folder / name;
    std::error_code e2;
    if (!fs::is_directory(dir, e2) || !is_regular(dir / "model.onnx")) continue;
    const auto text = read_capped(dir / "face-model.json", kManifestCap);
    if (!text) continue;
    auto m = faces::manifest::parse(*text);
    // The subfolder's name must equal the manifest's id, because the other functions find a
    // model's files as folder / id. It also makes ids unique in the result.
    if (!m || m->id != name) continue;
    Installed one{std::move(*m), json::Value()};
    // The record is optional: missing or unreadable JSON leaves it null and the model is still
    // listed. Any JSON value is kept as it is, so a user of it must check that it is an object.
    if (const auto rec = read_capped(dir / "installed.json", kRecordCap)) {
      if (auto v = json::parse(*rec)) one.record = std::move(*v);
    }
    out.push_back(std::move(one));
  }
  // Directory order is arbitrary. Sorting gives the listing a steady order and decides which
  // recognition model `remove` falls back to.
  std::stable_sort(out.begin(), out.end(), [](const Installed& a, const Installed& b) { return a.manifest.id < b.manifest.id; });
  return out;
}

// The detector faces are found with: the one named in the settings if it is still usable, else the
// built-in one if its two files are there, else none. A stale or mistyped choice falls back and
// gives no error.
std::optional<std::string> chosen_detector(const fs::path& folder) {
  const auto usable = [&](const std::string& id) {
    const fs::path dir = folder / id;
    if (!is_regular(dir / "model.onnx")) return false;
    const auto text = read_capped(dir / "face-model.json", kManifestCap);
    if (!text) return false;
    const auto m = faces::manifest::parse(*text);
    return m && m->id == id && m->role == faces::manifest::Role::detector;
  };
  const FaceSettings settings = read_settings(folder);
  // The id comes from a file, so it is checked against the id rule before `usable` joins it to a
  // path; the order of the tests matters.
  if (settings.detector && faces::manifest::valid_id(*settings.detector) && usable(*settings.detector))
    return settings.detector;
  const std::string builtin(kBuiltinDetector);
  if (is_regular(folder / builtin / "model.onnx") && is_regular(folder / builtin / "face-model.json")) return builtin;
  return std::nullopt;
}

// ---- the catalogue and the listing

void refresh_catalog(Session& s) {
  // Without a folder the session's catalogue stays as it is. With one it is replaced each time:
  // parsed entries, a single error for a file that is there but was not read, or an empty
  // catalogue when there is no file.
  const auto folder = folder_of(s);
  if (!folder) return;
  const fs::path path = *folder / "catalog.json";
  if (const auto text = read_capped(path, kCatalogCap)) {
    s.face_model_catalog = faces::catalog::parse(*text);
  } else if (is_regular(path)) {
    s.face_model_catalog = faces::catalog::Catalog{{}, {"catalog.json is larger than 256 KB: not read"}};
  } else {
    s.face_model_catalog = faces::catalog::Catalog{};
  }
}

std::vector<faces::manifest::ModelManifest> catalog_manifests(const Session& s) {
  std::vector<faces::manifest::ModelManifest> out;
  for (const auto& e : s.face_model_catalog.entries) out.push_back(e.manifest);
  return out;
}

// One model as the listing shows it. The manifest gives the descriptive fields, the caller says
// whether it is installed and selected, and the session's catalogue, which must be fresh, gives
// `fromCatalog` and part of `known`.
json::Value row(const Session& s, const faces::manifest::ModelManifest& m, bool installed, bool selected,
                const json::Value& record) {
  const faces::catalog::Entry* entry = nullptr;
  for (const auto& e : s.face_model_catalog.entries)
    if (e.manifest.id == m.id) {
      entry = &e;
      break;
    }
  bool builtin = false;
  for (const auto& k : faces::known::all()) builtin = builtin || k.id == m.id;
  // The built-in table's download comes first; the catalogue's is used only when that table has
  // none for the id.
  auto download = faces::known::download(m.id);
  if (!download && entry) download = entry->download();
  // Both stay null without a speed, and the text alone stays null when the speed has no
  // description.
  json::Value speed;
  json::Value speed_text;
  if (m.speed) {
    speed = json::Value(static_cast<double>(*m.speed));
    const std::string t = faces::manifest::describe_speed(*m.speed);
    if (!t.empty()) speed_text = json::Value(t);
  }
  json::Object o;
  o.insert_or_assign("id", m.id);
  o.insert_or_assign("name", m.name);
  o.insert_or_assign("role", m.role == faces::manifest::Role::embedder ? "embedder" : "detector");
  o.insert_or_assign("licence", faces::manifest::licence_value(m.licence));
  o.insert_or_assign("provenance", m.provenance);
  o.insert_or_assign("source", text_or_null(m.source));
  o.insert_or_assign("sizeBytes", m.size_bytes ? json::Value(*m.size_bytes) : json::Value());
  o.insert_or_assign("sha256", text_or_null(m.sha256));
  o.insert_or_assign("speed", std::move(speed));
  o.insert_or_assign("speedText", std::move(speed_text));
  o.insert_or_assign("known", entry != nullptr || builtin);
  o.insert_or_assign("fromCatalog", entry != nullptr);
  o.insert_or_assign("downloadHost", download ? json::Value(faces::known::host(download->url)) : json::Value());
  o.insert_or_assign("installed", installed);
  o.insert_or_assign("selected", selected);
  o.insert_or_assign("accepted", record);
  return json::Value(std::move(o));
}

// The reason a model in use does not work, or null. A detector is asked for its loading error,
// while for a recognition model the session's last refusal is looked up.
json::Value problem_of(Session& s, const fs::path& folder, const faces::manifest::ModelManifest& m) {
  if (m.role == faces::manifest::Role::detector) {
    // What loading found is known of the detector in use only.
    if (chosen_detector(folder) != m.id) return json::Value();
    // Only a failure that carries an `unusable` reason is shown as the model's problem; other
    // errors give null.
    const auto d = face_detect::detector(s, nullptr, !s.in_desktop_app);
    if (!d && d.error().unusable) return json::Value(*d.error().unusable);
    return json::Value();
  }
  // The refusal must match both the model's key and the stamp of the file as it is now, so
  // replacing model.onnx makes an old reason disappear.
  const auto& refused = s.faces.refused;
  if (refused && refused->key == face_recognize::imp::model_key(m) &&
      refused->stamp == stamp_of(folder / m.id / "model.onnx"))
    return json::Value(refused->reason);
  return json::Value();
}

R list(Session& s, const json::Value&) {
  // Must come first: the rows and the error list below read the session's catalogue.
  refresh_catalog(s);
  const auto folder = folder_of(s);
  const FaceSettings settings = folder ? read_settings(*folder) : FaceSettings{};
  const std::vector<Installed> installed = folder ? installed_models(*folder) : std::vector<Installed>{};
  json::Array rows;
  // The detector in use counts as selected, as the chosen recognition model does.
  const std::optional<std::string> detector = folder ? chosen_detector(*folder) : std::nullopt;
  // A recognition model counts as chosen when the settings name it, installed or not. A detector
  // goes by chosen_detector, so the built-in one is selected without being named.
  const auto chosen = [&](const faces::manifest::ModelManifest& m) {
    return m.role == faces::manifest::Role::detector ? detector == m.id : settings.embedder == m.id;
  };
  // The models in use say what is wrong with them.
  const auto with_problem = [&](json::Value r, const Installed* i, bool in_use) {
    // `*folder` is only reached with an installed model, and without a folder there are none.
    r.as_object().insert_or_assign("problem", i && in_use ? problem_of(s, *folder, i->manifest) : json::Value());
    return r;
  };
  // Takes the description from the manifest given, built-in or catalogue, and only the record from
  // the installed copy.
  const auto add = [&](const faces::manifest::ModelManifest& m) {
    const Installed* i = find_installed(installed, m.id);
    rows.push_back(with_problem(row(s, m, i != nullptr, chosen(m), i ? i->record : json::Value()), i, chosen(m)));
  };
  const auto builtins = faces::known::all();
  for (const auto& m : builtins) add(m);
  for (const auto& e : s.face_model_catalog.entries) add(e.manifest);
  // Last come the installed models that neither list above has shown, so that an installed copy
  // does not add a second row.
  for (const auto& i : installed) {
    const bool builtin = std::any_of(builtins.begin(), builtins.end(), [&](const auto& b) { return b.id == i.manifest.id; });
    const bool catalogued = std::any_of(s.face_model_catalog.entries.begin(), s.face_model_catalog.entries.end(),
                                        [&](const auto& e) { return e.manifest.id == i.manifest.id; });
    if (!builtin && !catalogued)
      rows.push_back(with_problem(row(s, i.manifest, true, chosen(i.manifest), i.record), &i, chosen(i.manifest)));
  }
  json::Array errors;
  for (const auto& e : s.face_model_catalog.errors) errors.push_back(json::Value(e));
  json::Object catalog{{"path", folder ? json::Value((*folder / "catalog.json").string()) : json::Value()},
                       {"models", static_cast<std::uint64_t>(s.face_model_catalog.entries.size())},
                       {"errors", json::Value(std::move(errors))}};
  return json::Value(json::Object{{"dir", folder ? json::Value(folder->string()) : json::Value()},
                                  {"enabled", settings.enabled},
                                  {"embedder", text_or_null(settings.embedder)},
                                  {"runtime", true},
                                  {"models", json::Value(std::move(rows))},
                                  {"catalog", json::Value(std::move(catalog))}});
}

// ---- choosing, enabling, removing

R select(Session& s, const json::Value& p) {
  constexpr std::string_view kId = "faces.models.select";
  auto folder = need_folder(s, kId);
  if (!folder) return std::unexpected(std::move(folder.error()));
  std::optional<std::string> choice;
  const Installed* model = nullptr;
  // `model` points into this vector, so it has to live until the answer is built.
  const auto all = installed_models(*folder);
  if (const json::Value* v = p.find("id"); v && !v->is_null()) {
    if (!v->if_string()) return std::unexpected(bad(kId, "`id` must be a model id or null"));
    model = find_installed(all, *v->if_string());
    if (model == nullptr) return std::unexpected(bad(kId, "that model is not installed"));
    choice = *v->if_string();
  }
  FaceSettings settings = read_settings(*folder);
  const bool detector = model && model->manifest.role == faces::manifest::Role::detector;
  if (detector) {
    // The built-in detector is the one found without naming it.
    settings.detector = *choice == kBuiltinDetector ? std::nullopt : choice;
  } else {
    settings.embedder = choice;
  }
  if (auto r = write_settings(*folder, settings); !r) return std::unexpected(std::move(r.error()));
  // The scan follows the detector (its own list of searched photos) or
  // the recognition model chosen.
  s.faces.models_changed();
  // The answer names what was chosen: {"detector": id} or {"embedder": id}.
  if (!model) return json::Value(json::Object{{"embedder", json::Value()}});
  return json::Value(json::Object{{detector ? "detector" : "embedder", *choice}});
}

// Sets the switch, or flips it when `enabled` is not given. Switching on needs a chosen
// recognition model that is installed; switching off has no condition.
R enable(Session& s, const json::Value& p) {
  constexpr std::string_view kId = "faces.enable";
  auto folder = need_folder(s, kId);
  if (!folder) return std::unexpected(std::move(folder.error()));
  FaceSettings settings = read_settings(*folder);
  const json::Value* v = p.find("enabled");
  const bool wanted = v && v->if_bool() ? *v->if_bool() : !settings.enabled;
  if (wanted && (!settings.embedder || !is_embedder(installed_models(*folder), *settings.embedder))) {
    return std::unexpected(bad(kId, "choose a recognition model first (Settings \u25b8 Faces \u25b8 Use)"));
  }
  settings.enabled = wanted;
  if (auto r = write_settings(*folder, settings); !r) return std::unexpected(std::move(r.error()));
  // The file has just changed, so the session's settings_read_at mark is cleared.
  s.faces.settings_read_at.reset();
  return json::Value(json::Object{{"enabled", wanted}});
}

// Deletes a model's subfolder and then repairs the settings. They are touched only after the
// deletion succeeded, so a failed one leaves the choice as it was.
R remove(Session& s, const json::Value& p) {
  constexpr std::string_view kId = "faces.models.remove";
  const json::Value* v = p.find("id");
  if (v == nullptr || !v->if_string()) return std::unexpected(bad(kId, "missing `id`"));
  auto folder = need_folder(s, kId);
  if (!folder) return std::unexpected(std::move(folder.error()));
  const std::string id = *v->if_string();
  // One id rule for every model in the folder: it refuses the segmentation
  // model's folder beside the face models.
  if (!faces::manifest::valid_id(id)) return std::unexpected(bad(kId, "not a model id"));
  const fs::path dir = *folder / id;
  // Only the manifest is asked for, so a model whose model.onnx is gone, which installed_models no
  // longer lists, can still be removed.
  if (!is_regular(dir / "face-model.json")) return std::unexpected(bad(kId, "that model is not installed"));
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) return std::unexpected(EngineError::message_text("could not remove the model: " + ec.message()));
  s.faces.models_changed();
  FaceSettings settings = read_settings(*folder);
  if (settings.detector == id) {
    // Faces are found with the built-in detector again.
    settings.detector.reset();
    // When the recognition setting names the same id, the block below writes both changes at once.
    if (settings.embedder != id) {
      if (auto r = write_settings(*folder, settings); !r) return std::unexpected(std::move(r.error()));
    }
  }
  // The next recognition model by id takes over. With b-model and c-model installed, removing
  // c-model chooses b-model; removing b-model then leaves none, and recognition is switched off
  // because it cannot run without one.
  if (settings.embedder == id) {
    std::optional<std::string> next;
    for (const auto& m : installed_models(*folder)) {
      if (m.manifest.role == faces::manifest::Role::embedder && m.manifest.id != id) {
        next = m.manifest.id;
        break;
      }
    }
    settings.embedder = next;
    if (!next) settings.enabled = false;
    if (auto r = write_settings(*folder, settings); !r) return std::unexpected(std::move(r.error()));
  }
  return json::Value(json::Object{{"removed", id}, {"embedder", text_or_null(settings.embedder)}});
}

// ---- testing

namespace {

// failed_check: what a self-test check that did not pass says of the
// model, from the check's own description ("gives …", "runs: …").
std::string failed_check(std::string_view what) {
  // Must be tested before the "gives " prefix, which this text also has. The others keep what
  // follows the verb: "runs: x" becomes "it does not run: x".
  if (what == "gives different faces for different pictures") return "it gives the same result for different pictures";
  if (what.starts_with("gives ")) return "it does not give " + std::string(what.substr(6));
  if (what.starts_with("runs")) return "it does not run" + std::string(what.substr(4));
  return "it does not pass \"" + std::string(what) + "\"";
}

}  // namespace

// Loads the model and runs it once, without looking at the session or the models folder, so it
// also serves for a file not yet installed. The error is a sentence meant for the user.
std::expected<json::Value, std::string> self_test(const fs::path& model, const faces::manifest::ModelManifest& m) {
  if (m.role == faces::manifest::Role::embedder) {
    auto e = faces::runtime::Embedder::load(model, m);
    if (!e) return std::unexpected(e.error().display());
    const faces::runtime::SelfTest t = e->self_test();
    if (t.ok) return t.to_json();
    std::string failed;
    // Every failed check is named, joined by ", and ", not just the first.
    for (const auto& [what, passed] : t.checks) {
      if (passed) continue;
      failed += failed.empty() ? "" : ", and ";
      failed += failed_check(what);
    }
    return std::unexpected("the model failed its self-test: " + failed);
  }
  const auto bytes = read_capped(model, kDetectorCap);
  if (!bytes) return std::unexpected(std::string("the detector cannot be read within its 8 MiB limit"));
  auto d = faces::yunet::Detector::create(*bytes);
  if (!d) return std::unexpected(d.error().display());
  // Null when the manifest describes another kind of output. The manifest must agree with the
  // network itself: both input sides equal to the detector's own, and the one decoder supported
  // here.
  const auto* out = std::get_if<faces::manifest::Detector>(&m.output.v);
  if (m.input.width != d->side() || m.input.height != d->side() || !out || out->decoder != "yunet-v2") {
    return std::unexpected(std::string("unsupported detector input or output decoder"));
  }
  // A 2 by 2 black picture at three bytes a pixel is 12 bytes. The faces found do not matter; the
  // run only has to end without an error.
  const std::vector<std::uint8_t> black(12, 0);
  faces::yunet::DetectOptions o;
  o.max_faces = 200;
  if (auto r = d->detect(black, 2, 2, o); !r) return std::unexpected(r.error().display());
  return json::Value(json::Object{{"ok", true}});
}

// A model that fails its test is still a successful command: the answer has `ok` false and the
// reason as `result`. Errors are kept for bad parameters, a detector, and a record that cannot be
// written.
R test(Session& s, const json::Value& p) {
  constexpr std::string_view kId = "faces.models.test";
  const json::Value* v = p.find("id");
  if (v == nullptr || !v->if_string()) return std::unexpected(bad(kId, "missing `id`"));
  auto folder = need_folder(s, kId);
  if (!folder) return std::unexpected(std::move(folder.error()));
  const std::string id = *v->if_string();
  const auto all = installed_models(*folder);
  const Installed* m = find_installed(all, id);
  if (m == nullptr) return std::unexpected(bad(kId, "that model is not installed"));
  if (m->manifest.role != faces::manifest::Role::embedder) {
    return std::unexpected(bad(kId, "only recognition models have a self-test"));
  }
  // The id needs no check of its own, since it was found among the installed models, which all
  // pass the id rule.
  const fs::path dir = *folder / id;
  auto outcome = self_test(dir / "model.onnx", m->manifest);
  json::Value result = outcome ? *outcome : json::Value(outcome.error());
  // The outcome is added to an existing record, whose other keys are kept. A model without a
  // record, or with one that is not an object, does not get one.
  if (const auto* record = m->record.if_object()) {
    json::Object next = *record;
    next.insert_or_assign("selfTest", outcome ? *outcome
                                              : json::Value(json::Object{{"ok", false}, {"error", outcome.error()}}));
    if (auto w = write_atomic(dir / "installed.json", json::to_pretty(json::Value(std::move(next)))); !w) {
      return std::unexpected(std::move(w.error()));
    }
  }
  return json::Value(json::Object{{"id", id}, {"ok", outcome.has_value()}, {"result", std::move(result)}});
}

}  // namespace engine::cmd::face_models
