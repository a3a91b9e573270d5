// The library family's folder and device commands: the tree of disks and
// folders the library's photos came from, removing a folder's photos to
// Recently Deleted, folder colour labels, and cameras and cards.

#include <cstdio>

#include "catalog/folders.hpp"
#include "catalog/json_forms.hpp"
#include "catalog/labels.hpp"
#include "catalog/paths.hpp"
#include "catalog/text.hpp"
#include "engine/cmd/handlers.hpp"
#include "engine/cmd/library/library.hpp"
#include "engine/files/devices.hpp"
#include "engine/session/session.hpp"

namespace engine::cmd::internal {
namespace {

using R = std::expected<json::Value, EngineError>;
using catalog::Op;
namespace ops = catalog::ops;

// debug_quoted: the text in double quotes with its quotes, backslashes and
// control characters escaped.
std::string debug_quoted(std::string_view text) {
  // For example, a"b becomes "a\"b", outer quotes included.
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[12];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Trimming serves only to refuse blank text; the path is returned as given.
std::expected<std::string, EngineError> path_param(const json::Value& params, std::string_view cmd) {
  auto path = str_param(params, "path");
  if (!path || catalog::text::trim(*path).empty()) return std::unexpected(bad(cmd, "missing `path`"));
  return *path;
}

// Queries the catalog with nothing but the folder set, so the session's own filter and source do
// not narrow the result.
std::vector<PhotoId> imported_from(const Session& s, const std::string& path) {
  catalog::query::Filter only;
  only.library_folder = path;
  return s.catalog.query(only, catalog::query::Sort{});
}

R folders(Session& s, const json::Value&) {
  json::Array out;
  for (const auto& node : s.catalog.folder_tree()) out.push_back(json::to_value(node));
  return json::Value(std::move(out));
}

// All refusals come before the commit, so a refused call changes nothing. Photos are then marked
// deleted in a single step, and only after that succeeds are the filter, source and selection
// brought into line.
R remove_folder(Session& s, const json::Value& params) {
  constexpr std::string_view cmd = "library.removeFolder";
  auto path = path_param(params, cmd);
  if (!path) return std::unexpected(std::move(path.error()));
  const auto* disk_value = params.find("disk");
  // A missing or non-boolean `disk` counts as false, so only a real true lifts the whole-disk
  // checks.
  const bool disk = disk_value && disk_value->if_bool() && *disk_value->if_bool();
  if (catalog::query::folder_key(*path).empty()) return std::unexpected(bad(cmd, *path + ": not a folder"));
  // This refusal does not look at `disk`: the startup disk is turned down even with `disk: true`.
  if (catalog::folders::is_startup_disk(*path)) {
    return std::unexpected(bad(cmd, "choose a folder, not the whole startup disk"));
  }
  if (catalog::folders::is_disk_root(*path) && !disk) {
    return std::unexpected(bad(cmd, *path + " is a whole disk or share: pass `disk: true` to remove everything on it"));
  }
  const auto ids = imported_from(s, *path);
  if (ids.empty()) return std::unexpected(bad(cmd, *path + ": no photo in the library was imported from it"));
  // Catches a folder that is no disk root itself but has other disks beneath it. It needs the
  // photo ids, so it follows the query.
  if (!disk && library::covers_other_disks(s, *path, ids)) {
    return std::unexpected(bad(cmd, *path + " holds whole disks: pass `disk: true` to remove everything on them"));
  }
  ops::Batch batch;
  // The same mark that photo.delete sets, so photo.restore can bring these photos back.
  for (auto p : ids) batch.ops.emplace_back(ops::SetDeleted{p, true});
  if (auto r = s.commit("Remove Folder from Library", Op(std::move(batch))); !r) {
    return std::unexpected(std::move(r.error()));
  }
  // A filter left on the removed folder, or on one inside it, would keep narrowing the view to
  // photos that have just been marked deleted.
  if (s.filter.library_folder && catalog::query::folder_within(*s.filter.library_folder, *path)) {
    s.filter.library_folder.reset();
  }
  if (s.library_folder && catalog::query::folder_within(*s.library_folder, *path)) {
    s.library_folder.reset();
    // The source goes back to its default only if it was showing that folder; another source stays
    // as it is.
    if (s.source.kind == view::LibrarySource::Kind::LibraryFolder) s.source = view::LibrarySource{};
  }
  // Taken after the resets above, so the first photo selected belongs to the view as it now
  // stands.
  const auto shown = s.visible_cloned();
  s.selection = shown.empty() ? view::Selection{} : view::Selection::single(shown.front());
  json::Object o;
  o.insert_or_assign("removed", static_cast<std::uint64_t>(ids.size()));
  return json::Value(std::move(o));
}

R folder_label(Session& s, const json::Value& params) {
  constexpr std::string_view cmd = "folder.label";
  auto path = path_param(params, cmd);
  if (!path) return std::unexpected(std::move(path.error()));
  auto text = str_param(params, "label");
  if (!text) return std::unexpected(bad(cmd, "missing `label` (red|yellow|green|blue|purple|none)"));
  // Stays empty for "none", which from here on means removing the label.
  std::optional<catalog::model::ColorLabel> label;
  if (*text != "none") {
    label = catalog::model::parse_label(*text);
    if (!label) return std::unexpected(bad(cmd, "unknown label " + debug_quoted(*text)));
    // Asked only when setting a label, so one can still be removed from a folder that no longer
    // has photos.
    if (imported_from(s, *path).empty()) {
      return std::unexpected(bad(cmd, *path + ": no photo in the library was imported from it"));
    }
  }
  json::Object o;
  o.insert_or_assign("path", *path);
  o.insert_or_assign("label", label ? json::to_value(*label) : json::Value());
  // With no record there is no label to remove: the answer is the same, with a null label, but no
  // undo step is made.
  if (!label && !s.catalog.folder_record(*path)) return json::Value(std::move(o));
  if (auto r = s.commit(label ? "Set Folder Color Label" : "Remove Folder Color Label",
                        s.catalog.folder_label_op(*path, label));
      !r) {
    return std::unexpected(std::move(r.error()));
  }
  return json::Value(std::move(o));
}

// The qualified call reaches the function in devices, not this handler of the same name.
R devices_now(Session&, const json::Value&) { return devices::to_json(devices::devices_now()); }

}  // namespace

void add_library_folder_handlers(HandlerMap& map) {
  map.emplace("library.folders", folders);
  map.emplace("library.removeFolder", remove_folder);
  map.emplace("folder.label", folder_label);
  map.emplace("library.devices", devices_now);
}

}  // namespace engine::cmd::internal
