// folder.scanChanges and folder.synchronize: the command face of comparing
// a folder of the library with the disk and bringing the library up to
// date. The last scan is kept so that a synchronisation right after it does
// not scan again.

#include <map>

#include "engine/cmd/handlers.hpp"
#include "engine/session/session.hpp"

namespace engine::cmd::internal {
namespace {

using R = std::expected<json::Value, EngineError>;

// True for empty text too, since all_of holds on an empty range.
bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

// Checks the parameters as a whole before reading `path`. Blankness is only tested: the path is
// returned with its spaces as given.
std::expected<std::string, EngineError> folder_param(const json::Value& params, std::string_view id) {
  if (auto ok = check_params(params, id); !ok) return std::unexpected(std::move(ok.error()));
  auto path = str_param(params, "path");
  if (!path || blank(*path)) return std::unexpected(bad(id, "missing `path`"));
  return *path;
}

// flags: the switches of a command, each true or false when given.
std::expected<std::map<std::string_view, bool>, EngineError> flags(
    const json::Value& params, std::string_view id, std::initializer_list<std::pair<std::string_view, bool>> keys) {
  // The keys are views of the names the callers pass, which are string literals and so outlive the
  // map.
  std::map<std::string_view, bool> out;
  for (const auto& [key, fallback] : keys) {
    auto v = bool_opt(params, key, id);
    if (!v) return std::unexpected(std::move(v.error()));
    // The fallback applies only when the switch is absent; an error from bool_opt has already
    // ended the command.
    out[key] = v->value_or(fallback);
  }
  return out;
}

R scan_changes(Session& s, const json::Value& params) {
  constexpr std::string_view id = "folder.scanChanges";
  auto path = folder_param(params, id);
  if (!path) return std::unexpected(std::move(path.error()));
  auto f = flags(params, id, {{"disk", false}});
  if (!f) return std::unexpected(std::move(f.error()));
  auto changes = sync::scan(s, *path, (*f)["disk"]);
  if (!changes) return std::unexpected(bad(id, changes.error().message()));
  // The JSON has to be made before the next line moves the changes into the session.
  json::Value out = changes->to_json();
  s.folder_changes = std::move(*changes);
  return out;
}

R synchronize(Session& s, const json::Value& params) {
  constexpr std::string_view id = "folder.synchronize";
  auto path = folder_param(params, id);
  if (!path) return std::unexpected(std::move(path.error()));
  // Importing and relinking are on unless switched off, while removing missing photos and reading
  // metadata happen only when asked for.
  auto f = flags(params, id,
                 {{"disk", false}, {"scanned", false}, {"importNew", true}, {"relinkMoved", true},
                  {"removeMissing", false}, {"readMetadata", false}});
  if (!f) return std::unexpected(std::move(f.error()));
  sync::Options options;
  // operator[] yields false for a name that is not in the list above, so each name read here must
  // be spelled as it is there.
  options.import_new = (*f)["importNew"];
  options.relink_moved = (*f)["relinkMoved"];
  options.remove_missing = (*f)["removeMissing"];
  options.read_metadata = (*f)["readMetadata"];
  // Takes the kept scan when the session has one to give for this path. In that case `disk` plays
  // no part, as it only steers a new scan.
  auto changes = s.take_folder_changes(*path);
  if (!changes) {
    // With `scanned` the caller relies on a scan already made, so lacking one is an error instead
    // of a new scan with other contents.
    if ((*f)["scanned"]) {
      return std::unexpected(bad(id, *path + " changed since it was scanned: scan again"));
    }
    auto fresh = sync::scan(s, *path, (*f)["disk"]);
    if (!fresh) return std::unexpected(bad(id, fresh.error().message()));
    changes = std::move(*fresh);
  }
  auto report = sync::synchronize(s, std::move(*changes), options);
  if (!report) return std::unexpected(std::move(report.error()));
  return report->to_json();
}

}  // namespace

void add_folder_sync_handlers(HandlerMap& map) {
  map.emplace("folder.scanChanges", scan_changes);
  map.emplace("folder.synchronize", synchronize);
}

}  // namespace engine::cmd::internal
