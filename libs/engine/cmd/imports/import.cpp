// library.import and library.importPreview: the command face of the import
// pipeline. The import window shares import_params and import_batch_done.

#include "catalog/text.hpp"
#include "engine/cmd/handlers.hpp"
#include "engine/cmd/library/library.hpp"
#include "engine/importing/import.hpp"
#include "engine/files/rename_template.hpp"
#include "engine/session/session.hpp"
#include "engine/session/steps.hpp"

namespace engine::cmd::library {
namespace {

constexpr std::string_view kImport = "library.import";

std::vector<std::string> strings_of(const json::Value& params, std::string_view key) {
  std::vector<std::string> out;
  const json::Value* v = params.is_object() ? params.find(key) : nullptr;
  if (!v || !v->is_array()) return out;
  for (const auto& e : v->as_array()) {
    if (e.is_string()) out.push_back(e.as_string());
  }
  return out;
}

std::optional<std::uint64_t> whole(const json::Value& params, std::string_view key) {
  const json::Value* v = params.is_object() ? params.find(key) : nullptr;
  return v ? v->unsigned_integer() : std::nullopt;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto f = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (f(a[i]) != f(b[i])) return false;
  }
  return true;
}

std::vector<catalog::model::PhotoId> ids_of(const json::Value& result, std::string_view key) {
  std::vector<catalog::model::PhotoId> out;
  const json::Value* v = result.is_object() ? result.find(key) : nullptr;
  if (!v || !v->is_array()) return out;
  for (const auto& e : v->as_array()) {
    if (auto n = e.unsigned_integer()) out.push_back(catalog::model::PhotoId{*n});
  }
  return out;
}

}  // namespace

std::expected<ImportRequest, EngineError> import_params(const Session& s, const json::Value& params) {
  ImportRequest r;
  auto refuse = [](std::string message) { return std::unexpected(bad(kImport, message)); };
  auto sources = import::import_sources(strings_of(params, "paths"));
  if (!sources) return refuse(std::move(sources.error()));
  r.paths = std::move(*sources);
  if (auto mode = str_param(params, "mode")) {
    auto m = import::parse_mode(*mode);
    if (!m) return refuse("unknown mode `" + *mode + "` (add|copy|move)");
    r.options.mode = *m;
  }
  if (auto preset = str_param(params, "preset"); preset && !preset->empty()) {
    const ::develop::presets::Preset* found = nullptr;
    for (const auto& p : s.presets) {
      if (p.id == *preset) {
        found = &p;
        break;
      }
    }
    if (!found) return refuse("unknown preset `" + *preset + "`");
    r.options.preset = *found;
  }
  if (auto album = whole(params, "album")) {
    const auto* a = s.catalog.album(catalog::model::AlbumId{*album});
    if (!a || a->folder || a->is_smart()) return refuse("album must be a regular album");
    r.album = catalog::model::AlbumId{*album};
  }
  if (auto organize = str_param(params, "organize")) {
    auto o = import::Organize::parse(*organize);
    if (!o) {
      return refuse("unknown organize `" + *organize +
                    "` (date|month|flat, or a folder template like {date:%Y}/{date:%Y%m%d})");
    }
    if (o->kind == import::Organize::Kind::Custom) {
      if (auto why = rename::folder_template_error(o->tmpl)) return refuse(*why);
    }
    r.options.organize = *o;
  }
  if (auto preset = str_param(params, "metadataPreset")) {
    std::string name(catalog::text::trim(*preset));
    if (!name.empty()) {
      bool known = false;
      for (const auto& p : s.metadata_presets) known = known || ascii_iequal(p.name, name);
      if (!known) return refuse("unknown metadata preset `" + name + "`");
      r.options.metadata_preset = name;
    }
  }
  if (auto choice = str_param(params, "onDeleted")) {
    auto c = import::parse_on_deleted(*choice);
    if (!c) return refuse("unknown onDeleted `" + *choice + "` (restore|skip|fresh)");
    r.options.on_deleted = *c;
  }
  r.options.keywords = strings_of(params, "keywords");
  r.options.destination = str_param(params, "destination");
  r.options.rename = str_param(params, "rename");
  r.options.rename_start = whole(params, "renameStart").value_or(1);
  auto flag = [&](std::string_view key) {
    const json::Value* v = params.is_object() ? params.find(key) : nullptr;
    return v && v->is_bool() && v->as_bool();
  };
  r.options.dng = flag("dng");
  r.options.local = flag("local");
  if (auto name = str_param(params, "albumName")) {
    std::string trimmed(catalog::text::trim(*name));
    if (!trimmed.empty()) r.album_name = std::move(trimmed);
  }
  return r;
}

std::expected<json::Value, EngineError> import_batch_done(Session& s, import::ImportReport report,
                                                          std::optional<catalog::model::AlbumId> album,
                                                          std::optional<std::string> album_name) {
  json::Value out = report.to_json();
  auto batch = ids_of(out, "imported");
  for (auto id : ids_of(out, "restored")) batch.push_back(id);
  if (batch.empty()) return out;
  std::uint64_t album_id = 0;
  if (album) {
    album_id = album->value;
  } else if (album_name) {
    json::Object p;
    p.insert_or_assign("name", *album_name);
    auto created = s.execute("album.create", json::Value(std::move(p)));
    if (!created) return std::unexpected(std::move(created.error()));
    auto id = created->is_object() && created->find("id") ? created->find("id")->unsigned_integer() : std::nullopt;
    if (!id) return out;
    album_id = *id;
  } else {
    return out;
  }
  s.selection = view::Selection::single(batch.front());
  json::Array ids;
  for (auto id : batch) ids.emplace_back(id.value);
  json::Object p;
  p.insert_or_assign("id", album_id);
  p.insert_or_assign("ids", json::Value(std::move(ids)));
  if (auto added = s.execute("album.addPhotos", json::Value(std::move(p))); !added) {
    return std::unexpected(std::move(added.error()));
  }
  out["album"] = album_id;
  return out;
}

}  // namespace engine::cmd::library

namespace engine::cmd::internal {
namespace {

using R = std::expected<json::Value, EngineError>;

R import_photos(Session& s, const json::Value& params) {
  auto request = library::import_params(s, params);
  if (!request) return std::unexpected(std::move(request.error()));
  if (request->paths.empty()) return std::unexpected(bad("library.import", "no paths"));
  const std::size_t undo_before = s.undo.size();
  auto report = import::import_with(s, request->paths, request->options);
  if (!report) return std::unexpected(std::move(report.error()));
  auto out = library::import_batch_done(s, std::move(*report), request->album, request->album_name);
  if (!out) return out;
  auto ids = [&](std::string_view key) {
    std::vector<PhotoId> v;
    if (const json::Value* a = out->find(key); a && a->is_array()) {
      for (const auto& e : a->as_array()) {
        if (auto n = e.unsigned_integer()) v.push_back(PhotoId{*n});
      }
    }
    return v;
  };
  const auto imported = ids("imported");
  const auto restored = ids("restored");
  const bool adds = !imported.empty();
  const std::size_t n = adds ? imported.size() : restored.size();
  const std::string label = steps::step_name(adds || restored.empty() ? steps::kAddPhotos : steps::kRestorePhotos, {n});
  s.merge_undo(s.undo.size() > undo_before ? s.undo.size() - undo_before : 0, label);
  if (!imported.empty() || !restored.empty()) {
    s.selection = view::Selection::single(adds ? imported.front() : restored.front());
  }
  return out;
}

R import_preview(Session& s, const json::Value& params) {
  std::vector<std::string> paths;
  if (const json::Value* v = params.is_object() ? params.find("paths") : nullptr; v && v->is_array()) {
    for (const auto& e : v->as_array()) {
      if (e.is_string()) paths.push_back(e.as_string());
    }
  }
  if (paths.empty()) return std::unexpected(bad("library.importPreview", "no paths"));
  auto sources = import::import_sources(paths);
  if (!sources) return std::unexpected(bad("library.importPreview", std::move(sources.error())));
  paths = std::move(*sources);
  auto candidates = import::scan(s, paths);
  json::Array list;
  std::uint64_t duplicates = 0;
  for (const auto& c : candidates) {
    if (c.duplicate) ++duplicates;
    list.push_back(c.to_json());
  }
  json::Object o;
  o.insert_or_assign("candidates", json::Value(std::move(list)));
  o.insert_or_assign("duplicates", duplicates);
  o.insert_or_assign("scanned", static_cast<std::uint64_t>(candidates.size()));
  return json::Value(std::move(o));
}

}  // namespace

void add_import_handlers(HandlerMap& map) {
  map.emplace("library.import", import_photos);
  map.emplace("library.importPreview", import_preview);
}

}  // namespace engine::cmd::internal
