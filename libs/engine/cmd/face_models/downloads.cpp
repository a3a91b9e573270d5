// Face-model downloads: started after the checks, listed, cancelled, and
// installed on arrival (also by the background pump).
#include <system_error>

#include "engine/cmd/command.hpp"
#include "engine/cmd/face_models/face_models.hpp"
#include "engine/session/session.hpp"
#include "faces/catalog/catalog.hpp"
#include "faces/known.hpp"

namespace engine::cmd::face_models {

namespace fs = std::filesystem;

namespace {

// The built-in table is asked before the session's catalog, so an id present in both gets the
// built-in download. The catalog is searched as it stands, without a refresh; nullopt means
// neither source has a download for the id.
std::optional<faces::known::Download> pinned(const Session& s, const std::string& id) {
  if (auto d = faces::known::download(id)) return d;
  for (const auto& e : s.face_model_catalog.entries)
    if (e.manifest.id == id) return e.download();
  return std::nullopt;
}

}  // namespace

R download(Session& s, const json::Value& p) {
  constexpr std::string_view kId = "faces.models.download";
  const json::Value* v = p.find("id");
  if (v == nullptr || !v->if_string()) return std::unexpected(bad(kId, "missing `id`"));
  if (!s.face_model_dir) return std::unexpected(bad(kId, kNoFolder));
  const std::string id = *v->if_string();
  // Comes before the lookup, which reads the session's catalog entries.
  refresh_catalog(s);
  const auto d = pinned(s, id);
  if (!d) {
    return std::unexpected(
        bad(kId, "Kessimbra Veloro has no download for that model: get the file from its page, then add it"));
  }
  const json::Value* ack = p.find("acknowledged");
  // Only the JSON boolean true counts as consent: a missing value, false, the text "true" or the
  // number 1 all end here, before anything is fetched.
  if (!(ack && ack->if_bool() && *ack->if_bool())) {
    return std::unexpected(bad(kId,
                               "the licence has not been accepted: show the user the model's terms (see "
                               "`faces.models.list`) and pass `acknowledged: true` once they agree"));
  }
  const fs::path folder = *s.face_model_dir;
  // Installed and usable: nothing to fetch; one whose file cannot be used
  // (changed since it was installed) is fetched again, and replaced.
  for (const auto& m : installed_models(folder))
    if (m.manifest.id == id && problem_of(s, folder, m.manifest).is_null())
      return std::unexpected(bad(kId, "that model is already installed"));
  const std::string host = d->host();
  // The name handed to the download falls back from the built-in table to the catalog and then to
  // the bare id. The flag keeps a catalog entry with the same id from replacing a built-in name.
  std::string name = id;
  bool named = false;
  for (const auto& m : faces::known::all())
    if (m.id == id) name = m.name, named = true;
  if (!named) {
    for (const auto& e : s.face_model_catalog.entries)
      if (e.manifest.id == id) {
        name = e.manifest.name;
        break;
      }
  }
  // A download that cannot start (one already running, a folder that
  // takes no files) is no fault of the parameters.
  if (auto r = s.face_downloads.start(*d, folder, s.activity, name); !r)
    return std::unexpected(EngineError::message_text(std::move(r.error())));
  return json::Value(json::Object{{"started", id}, {"from", host}});
}

// Each finished file is inspected against the digest its download carries, then installed, and its
// outcome is recorded under the download's id. One failure does not stop the rest, because errors
// end up in the outcome and are not returned.
void finish_downloads(Session& s) {
  const auto manifests = catalog_manifests(s);
  for (const auto& f : s.face_downloads.finished()) {
    auto in = inspect_file(f.path.string(), "faces.models.download", f.sha256, manifests);
    // Starts as an error because a default-made std::expected would hold a value and read as
    // success; both branches below overwrite it.
    std::expected<json::Value, EngineError> r = std::unexpected(EngineError::failed(""));
    if (in) r = install_file(s, "faces.models.download", f.path.string(), *in, true, true, true);
    else r = std::unexpected(std::move(in.error()));
    if (r) {
      s.face_downloads.set_outcome(f.id, face_download::Installed{});
      continue;
    }
    // With an error code a failed removal does not throw, so the outcome below is still recorded.
    std::error_code ec;
    fs::remove(f.path, ec);
    // An InvalidParams error gives its bare message here, since message() would put "invalid
    // parameters for `faces.models.download`: " in front of a fault that lies in the file.
    const auto* invalid = std::get_if<errors::InvalidParams>(&r.error().variant());
    s.face_downloads.set_outcome(f.id, face_download::Failed{invalid ? invalid->message : r.error().message()});
  }
}

// The host is looked up anew for each row, and "from" is null when the id no longer has a
// download. An installed row carries no fields beyond id, from and state.
json::Value download_row(const Session& s, const std::string& id, const face_download::State& state) {
  const auto d = pinned(s, id);
  json::Object row{{"id", id}, {"from", d ? json::Value(d->host()) : json::Value()}};
  std::visit(
      [&](const auto& st) {
        using T = std::decay_t<decltype(st)>;
        row.insert_or_assign("state", std::string(downloads::published(st)));
        if constexpr (std::is_same_v<T, face_download::Running>) {
          row.insert_or_assign("bytes", st.bytes);
          row.insert_or_assign("total", st.total);
        } else if constexpr (std::is_same_v<T, face_download::Done>) {
          row.insert_or_assign("path", st.path.string());
        } else if constexpr (std::is_same_v<T, face_download::Failed>) {
          row.insert_or_assign("error", st.error);
        } else if constexpr (std::is_same_v<T, face_download::Cancelled>) {
          // Overwrites the state text set above for every alternative.
          row.insert_or_assign("state", "cancelled");
        }
      },
      state);
  return json::Value(std::move(row));
}

R downloads(Session& s, const json::Value&) {
  // Runs before the snapshot so that files which have arrived are listed with their outcome;
  // asking for the list can therefore install models.
  finish_downloads(s);
  json::Array rows;
  for (const auto& [id, state] : s.face_downloads.snapshot()) rows.push_back(download_row(s, id, state));
  return json::Value(json::Object{{"running", s.face_downloads.running()}, {"downloads", json::Value(std::move(rows))}});
}

R download_cancel(Session& s, const json::Value& p) {
  const json::Value* v = p.find("id");
  if (v == nullptr || !v->if_string()) return std::unexpected(bad("faces.models.downloadCancel", "missing `id`"));
  return json::Value(json::Object{{"discarded", s.face_downloads.discard(*v->if_string())}});
}

}  // namespace engine::cmd::face_models
