// folder.scanChanges and folder.synchronize: the command face of comparing
// a folder of the library with the disk and bringing the library up to
// date. The last scan is kept so that a synchronisation right after it does
// not scan again.

#include "engine/cmd/handlers.hpp"
#include "engine/session.hpp"

namespace engine::cmd::internal {
namespace {

using R = std::expected<json::Value, EngineError>;

// An empty text counts as blank, since all_of holds for an empty range. The range from tab to
// carriage return also covers newline, vertical tab and form feed.
bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

// A missing path and a blank one get the same refusal. The path is returned as given, not trimmed.
std::expected<std::string, EngineError> folder_param(const json::Value& params, std::string_view id) {
  auto path = str_param(params, "path");
  if (!path || blank(*path)) return std::unexpected(bad(id, "missing `path`"));
  return *path;
}

// Tests whether a boolean is there, not its value, so an explicit false is kept. A missing key or
// another type gives the fallback: "importNew":"no" still means true.
bool flag(const json::Value& params, std::string_view key, bool fallback) {
  const auto* v = params.find(key);
  return v && v->if_bool() ? *v->if_bool() : fallback;
}

R scan_changes(Session& s, const json::Value& params) {
  constexpr std::string_view id = "folder.scanChanges";
  auto path = folder_param(params, id);
  if (!path) return std::unexpected(std::move(path.error()));
  auto changes = sync::scan(s, *path, flag(params, "disk", false));
  if (!changes) return std::unexpected(bad(id, changes.error().message()));
  changes->path = *path;
  changes->seen = sync::folder_photos(s, *path);
  // The reply is made before the next line moves the changes into the session.
  json::Value out = changes->to_json();
  s.folder_changes = std::move(*changes);
  return out;
}

R synchronize(Session& s, const json::Value& params) {
  constexpr std::string_view id = "folder.synchronize";
  auto path = folder_param(params, id);
  if (!path) return std::unexpected(std::move(path.error()));
  sync::Options options;
  options.import_new = flag(params, "importNew", true);
  options.relink_moved = flag(params, "relinkMoved", true);
  // Removing is off unless asked for, so a call with only a path never asks for missing photos to
  // be removed.
  options.remove_missing = flag(params, "removeMissing", false);
  options.read_metadata = flag(params, "readMetadata", false);
  auto changes = s.take_folder_changes(*path);
  if (!changes) {
    // With "scanned" true the caller wants exactly the scan it has seen, so a kept scan that is no
    // longer available is an error and not a reason to scan silently again.
    if (flag(params, "scanned", false)) {
      return std::unexpected(bad(id, *path + " changed since it was scanned: scan again"));
    }
    auto fresh = sync::scan(s, *path, flag(params, "disk", false));
    if (!fresh) return std::unexpected(bad(id, fresh.error().message()));
    fresh->path = *path;
    changes = std::move(*fresh);
  }
  auto report = sync::synchronize(s, *changes, options);
  if (!report) return std::unexpected(std::move(report.error()));
  return report->to_json();
}

}  // namespace

void add_folder_sync_handlers(HandlerMap& map) {
  map.emplace("folder.scanChanges", scan_changes);
  map.emplace("folder.synchronize", synchronize);
}

}  // namespace engine::cmd::internal
