#include "engine/cmd/metadata/xmp.hpp"

#include <filesystem>
#include <optional>

#include "catalog/path_text.hpp"

#include "engine/cmd/command.hpp"
#include "engine/cmd/handlers.hpp"
#include "engine/session/session.hpp"
#include "engine/sidecars/sidecar.hpp"
#include "engine/sidecars/read.hpp"
#include "engine/sidecars/write.hpp"

namespace engine::cmd::xmp {
namespace {

constexpr std::string_view kReadLabel = "Read Metadata from File";

json::Value failure(PhotoId id, std::string error) {
  json::Object o;
  o.insert_or_assign("id", id.value);
  o.insert_or_assign("error", std::move(error));
  return json::Value(std::move(o));
}

// missing_file: the photo's path when it names a file that is not there (a
// sidecar written there would belong to nothing).
std::optional<std::string> missing_file(const Session& s, PhotoId id) {
  const auto* photo = s.catalog.photo(id);
  const std::string* path = photo ? catalog::model::file_path(photo->source) : nullptr;
  if (!path) return std::nullopt;
  std::error_code ec;
  if (std::filesystem::exists(catalog::native_path(*path), ec) || ec) return std::nullopt;
  return *path;
}

// embeds_xmp: the photo (not a raw: a raw's is read) has no sidecar but
// its file holds an XMP packet.
bool embeds_xmp(const Session& s, PhotoId id) {
  const auto* photo = s.catalog.photo(id);
  if (!photo || photo->kind == catalog::model::MediaKind::Raw) return false;
  auto file = sidecar::file_of(*photo);
  return file && sidecar::read_packet(*file, true, s.sidecar_naming(id));
}

}  // namespace

R save(Session& s, const json::Value& params) {
  if (auto ok = check_targets(params, "photo.saveMetadataToFile"); !ok) return std::unexpected(std::move(ok.error()));
  const auto targets = s.targets(params);
  const auto owners = sidecar::StemOwners::among(s.catalog, targets);
  json::Array written, merged, backups, failed;
  for (PhotoId id : targets) {
    if (auto gone = missing_file(s, id)) {
      failed.push_back(failure(id, "the photo's file is missing: " + *gone));
      continue;
    }
    auto w = s.save_sidecar_with(id, owners);
    if (!w) {
      failed.push_back(failure(id, w.error().message()));
      continue;
    }
    std::string path = sidecar::display(w->path);
    if (w->merged) merged.emplace_back(path);
    if (w->backup) {
      json::Object b;
      b.insert_or_assign("path", path);
      b.insert_or_assign("backup", sidecar::display(*w->backup));
      backups.emplace_back(std::move(b));
    }
    written.emplace_back(std::move(path));
  }
  json::Object o;
  o.insert_or_assign("written", std::move(written));
  o.insert_or_assign("merged", std::move(merged));
  o.insert_or_assign("backups", std::move(backups));
  o.insert_or_assign("failed", std::move(failed));
  return json::Value(std::move(o));
}

R read(Session& s, const json::Value& params) {
  if (auto ok = check_targets(params, "photo.readMetadataFromFile"); !ok) return std::unexpected(std::move(ok.error()));
  const auto targets = s.targets(params);
  std::vector<catalog::Op> kept;
  std::vector<std::pair<std::filesystem::path, sidecar::SidecarState>> seen;
  json::Array read, failed, warnings;
  for (PhotoId id : targets) {
    auto r = s.read_sidecar_op_with_warnings(id);
    if (!r) {
      failed.push_back(failure(id, r.error().message()));
      continue;
    }
    if (!*r) {
      failed.push_back(failure(id, std::string(embeds_xmp(s, id) ? kEmbeddedNotRead : kNoXmp)));
      continue;
    }
    kept.push_back(std::move((*r)->op));
    if ((*r)->seen) seen.emplace_back((*r)->from, std::move(*(*r)->seen));
    json::Object one;
    one.insert_or_assign("id", id.value);
    one.insert_or_assign("from", sidecar::display((*r)->from));
    read.emplace_back(std::move(one));
    for (const auto& w : (*r)->warnings) warnings.push_back(json::to_value(w));
  }
  if (!kept.empty()) {
    catalog::ops::Batch batch;
    batch.ops = std::move(kept);
    if (auto c = s.commit(kReadLabel, catalog::Op(std::move(batch))); !c) return std::unexpected(std::move(c.error()));
    // Reading never rewrites the sidecars it has just read. Once the library
    // holds what they said, what they hold is the base a later change by
    // another program is told from.
    s.skip_sidecars_once = true;
    if (!seen.empty() && s.persist()) {
      for (auto& [path, state] : seen) s.remember_sidecar(path, std::move(state));
    }
  }
  json::Object o;
  o.insert_or_assign("read", std::move(read));
  o.insert_or_assign("failed", std::move(failed));
  if (!warnings.empty()) o.insert_or_assign("warnings", std::move(warnings));
  return json::Value(std::move(o));
}

R prefs(Session& s, const json::Value& params) {
  constexpr std::string_view id = "library.xmpPreferences";
  if (auto ok = check_params(params, id); !ok) return std::unexpected(std::move(ok.error()));
  // Every value is checked before anything changes.
  auto auto_write = bool_opt(params, "autoWrite", id);
  if (!auto_write) return std::unexpected(std::move(auto_write.error()));
  auto naming = text_opt(params, "naming", id);
  if (!naming) return std::unexpected(std::move(naming.error()));
  if (*naming && **naming != "stem" && **naming != "full")
    return std::unexpected(bad(id, "unknown naming `" + **naming + "` (stem|full)"));
  if (*auto_write) s.auto_write_xmp = **auto_write;
  if (*naming) s.xmp_naming = **naming == "full" ? 1 : 0;
  if (*auto_write || *naming) {
    if (auto saved = s.save_prefs(); !saved) return std::unexpected(std::move(saved.error()));
  }
  return s.xmp_prefs().serialize();
}

R toggle(Session& s, const json::Value& params) {
  if (auto ok = check_params(params, "library.toggleAutoWriteXmp"); !ok) return std::unexpected(std::move(ok.error()));
  json::Object o;
  o.insert_or_assign("autoWrite", !s.auto_write_xmp);
  return prefs(s, json::Value(std::move(o)));
}

}  // namespace engine::cmd::xmp

namespace engine::cmd::internal {

void add_xmp_handlers(HandlerMap& map) {
  map.emplace("photo.saveMetadataToFile", xmp::save);
  map.emplace("photo.readMetadataFromFile", xmp::read);
  map.emplace("library.xmpPreferences", xmp::prefs);
  map.emplace("library.toggleAutoWriteXmp", xmp::toggle);
}

}  // namespace engine::cmd::internal
