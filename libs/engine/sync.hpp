// Folder synchronisation: the result of comparing a folder of the library
// with the disk, and the two operations behind folder.scanChanges and
// folder.synchronize. Scanning and applying belong to the import pipeline,
// which installs them as the backend; until then the default backend
// checks that the folder exists and then answers that the feature is not
// available yet.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalog/ids.hpp"
#include "engine/error.hpp"
#include "json/value.hpp"

namespace engine {
class Session;
}

namespace engine::sync {

// FolderChanges: a scan of one folder. `lists` holds the scan's lists in
// their JSON form (new, duplicates, unreadable, missing, metadata, moved,
// offline); `seen` the library photos of the folder when it was scanned.
struct FolderChanges {
  std::string path;
  json::Value lists = json::Value::object();
  std::vector<std::pair<catalog::model::PhotoId, std::string>> seen;
  // to_json: {"path", then the lists}.
  json::Value to_json() const;
};

struct Options {
  bool import_new = true;
  bool relink_moved = true;
  bool remove_missing = false;
  bool read_metadata = false;
};

struct Report {
  std::uint64_t imported = 0;
  std::uint64_t relinked = 0;
  std::uint64_t removed = 0;
  std::uint64_t read = 0;
  std::vector<std::pair<std::string, std::string>> failed;
  // to_json: {"failed": [[path, error]], "imported", "read", "relinked", "removed"}.
  json::Value to_json() const;
};

// folder_photos: the library photos whose file lies in the folder or
// below it, with their paths, in id order.
std::vector<std::pair<catalog::model::PhotoId, std::string>> folder_photos(const Session& session,
                                                                           std::string_view folder);

// Backend: the scanning and synchronising functions.
struct Backend {
  std::function<std::expected<FolderChanges, EngineError>(Session&, std::string_view path, bool disk)> scan;
  std::function<std::expected<Report, EngineError>(Session&, const FolderChanges&, const Options&)> synchronize;
};

// backend: the installed backend (the default one until another is set).
Backend& backend();
// default_backend: the stand-in described above.
Backend default_backend();

// scan / synchronize call the installed backend.
[[nodiscard]] std::expected<FolderChanges, EngineError> scan(Session& session, std::string_view path, bool disk);
[[nodiscard]] std::expected<Report, EngineError> synchronize(Session& session, const FolderChanges& changes,
                                                             const Options& options);

}  // namespace engine::sync
