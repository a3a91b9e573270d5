/*
 * Routes folder scans and synchronisation through a replaceable pair of functions and turns their
 * results into JSON. scan and synchronize forward to the one Backend held by backend(), so
 * whatever is assigned there answers later calls. The default pair ends in an error and leaves the
 * session untouched. folder_photos bypasses the backend and reads the session's catalog directly.
 */
#include "engine/sync.hpp"

#include <filesystem>

#include "catalog/paths.hpp"
#include "engine/session.hpp"

namespace engine::sync {

json::Value FolderChanges::to_json() const {
  // Anything but an object is replaced by an empty one, so the path is set on an object.
  json::Value out = lists.is_object() ? lists : json::Value::object();
  out["path"] = path;
  return out;
}

json::Value Report::to_json() const {
  json::Object o;
  json::Array f;
  for (const auto& [path, error] : failed) f.push_back(json::Value(json::Array{path, error}));
  o.insert_or_assign("failed", json::Value(std::move(f)));
  o.insert_or_assign("imported", imported);
  o.insert_or_assign("read", read);
  o.insert_or_assign("relinked", relinked);
  o.insert_or_assign("removed", removed);
  return json::Value(std::move(o));
}

std::vector<std::pair<catalog::model::PhotoId, std::string>> folder_photos(const Session& session,
                                                                           std::string_view folder) {
  std::vector<std::pair<catalog::model::PhotoId, std::string>> out;
  for (const auto& [id, photo] : session.catalog.photos()) {
    if (photo->local) continue;
    const std::string* path = catalog::model::file_path(photo->source);
    if (!path) continue;
    // The parent is tested rather than the file: /a/b/c.jpg is compared as /a/b.
    auto parent = std::filesystem::path(*path).parent_path().string();
    if (catalog::query::folder_within(parent, folder)) out.emplace_back(id, *path);
  }
  return out;
}

Backend default_backend() {
  Backend b;
  b.scan = [](Session&, std::string_view path, bool) -> std::expected<FolderChanges, EngineError> {
    std::error_code ec;
    // With the error code this does not throw; a failed query counts as not there.
    if (!std::filesystem::is_directory(std::filesystem::path(path), ec)) {
      return std::unexpected(EngineError::other(
          std::string(path) + " is not there (moved, renamed, or on a disk that isn't connected)"));
    }
    return std::unexpected(EngineError::other(
        "comparing folders with the disk is not available yet: this version of Kessimbra Veloro does not include it"));
  };
  b.synchronize = [](Session&, const FolderChanges&, const Options&) -> std::expected<Report, EngineError> {
    return std::unexpected(EngineError::other(
        "synchronising folders is not available yet: this version of Kessimbra Veloro does not include it"));
  };
  return b;
}

Backend& backend() {
  // Built on the first call and shared by the whole process; assigning through the returned
  // reference installs another backend.
  static Backend b = default_backend();
  return b;
}

std::expected<FolderChanges, EngineError> scan(Session& session, std::string_view path, bool disk) {
  return backend().scan(session, path, disk);
}

std::expected<Report, EngineError> synchronize(Session& session, const FolderChanges& changes, const Options& options) {
  return backend().synchronize(session, changes, options);
}

}  // namespace engine::sync
