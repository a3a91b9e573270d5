#include "engine/cmd/metadata/xmp.hpp"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "catalog/path_text.hpp"

#include "engine/cmd/command.hpp"
#include "engine/cmd/handlers.hpp"
#include "engine/cmd/reads.hpp"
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

// Sidecar: one photo of a save: its order, or why it has none.
struct Sidecar {
  PhotoId id;
  std::string name;
  std::optional<sidecar::SidecarOrder> order;
  std::optional<std::string> failed;
};

// saved: the orders the reading half wrote (`done`, in the order of
// `photos`; fewer when it was stopped) taken in: a sidecar that another
// program changed since it was written here is written here, reading its
// changes in first.
R saved(Session& s, const std::vector<Sidecar>& photos, std::vector<sidecar::SidecarDone>& done, bool stopped) {
  std::vector<PhotoId> ids;
  for (const auto& p : photos) ids.push_back(p.id);
  const auto owners = sidecar::StemOwners::among(s.catalog, ids);
  json::Array written, merged, backups, failed;
  for (std::size_t i = 0; i < photos.size() && i < done.size(); ++i) {
    const Sidecar& photo = photos[i];
    if (photo.failed) {
      failed.push_back(failure(photo.id, *photo.failed));
      continue;
    }
    sidecar::SidecarDone& d = done[i];
    if (d.error) {
      failed.push_back(failure(photo.id, std::move(*d.error)));
      continue;
    }
    sidecar::Written w;
    if (d.outside) {
      auto here = s.resume_sidecar_write(d, owners);
      if (!here) {
        failed.push_back(failure(photo.id, here.error().message()));
        continue;
      }
      w = std::move(*here);
    } else {
      w = sidecar::Written{d.path, d.backup, d.merged};
      s.file_sidecar_write(std::move(d));
    }
    std::string path = sidecar::display(w.path);
    if (w.merged) merged.emplace_back(path);
    if (w.backup) {
      json::Object b;
      b.insert_or_assign("path", path);
      b.insert_or_assign("backup", sidecar::display(*w.backup));
      backups.emplace_back(std::move(b));
    }
    written.emplace_back(std::move(path));
  }
  json::Object o;
  o.insert_or_assign("written", std::move(written));
  o.insert_or_assign("merged", std::move(merged));
  o.insert_or_assign("backups", std::move(backups));
  o.insert_or_assign("failed", std::move(failed));
  if (stopped) o.insert_or_assign("cancelled", true);
  return json::Value(std::move(o));
}

// Packet: one photo of a read, and where its packet is looked for (no
// file: it has none, or is a virtual copy, which the session's read
// refuses unread).
struct Packet {
  PhotoId id;
  std::string name;
  std::optional<std::filesystem::path> file;
  bool raw = false;
  sidecar::SidecarNaming naming = sidecar::SidecarNaming::Stem;
  crs::Target target;
};

// read_in: the packets the reading half read (`packets`, in the order of
// `photos`; fewer when it was stopped) taken into the library as one step;
// `embeds`: the photo without a sidecar (not a raw, whose own XMP is read)
// holds an XMP packet in its file.
R read_in(Session& s, const std::vector<Packet>& photos, std::vector<std::optional<sidecar::PacketRead>>& packets,
          const std::vector<bool>& embeds, bool stopped) {
  std::vector<catalog::Op> kept;
  std::vector<std::pair<std::filesystem::path, sidecar::SidecarState>> seen;
  json::Array read, failed, warnings;
  for (std::size_t i = 0; i < photos.size() && i < packets.size(); ++i) {
    const PhotoId id = photos[i].id;
    auto r = s.read_sidecar_op_with_warnings(id, photos[i].file ? &packets[i] : nullptr);
    if (!r) {
      failed.push_back(failure(id, r.error().message()));
      continue;
    }
    if (!*r) {
      failed.push_back(failure(id, std::string(i < embeds.size() && embeds[i] ? kEmbeddedNotRead : kNoXmp)));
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
  if (stopped) o.insert_or_assign("cancelled", true);
  return json::Value(std::move(o));
}

}  // namespace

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

namespace engine::cmd::reads {

// photo.saveMetadataToFile: the sidecars' orders made here (after the
// writes still pending), each written on the reading half (its file read,
// merged and put in its place), and what was written taken in after, also
// when it was stopped part way.
Planned plan_save_metadata(Session& s, const json::Value& params) {
  constexpr std::string_view kId = "photo.saveMetadataToFile";
  if (auto ok = check_targets(params, kId); !ok) return std::unexpected(std::move(ok.error()));
  if (s.finish_sidecar_writes) s.finish_sidecar_writes(s);
  const auto targets = s.targets(params);
  const auto owners = sidecar::StemOwners::among(s.catalog, targets);
  auto photos = std::make_shared<std::vector<xmp::Sidecar>>();
  for (PhotoId id : targets) {
    xmp::Sidecar one{id, {}, std::nullopt, std::nullopt};
    if (const auto* p = s.catalog.photo(id)) one.name = p->file_name;
    if (auto gone = xmp::missing_file(s, id)) {
      one.failed = "the photo's file is missing: " + *gone;
    } else if (auto order = s.sidecar_order(id, owners)) {
      one.order = std::move(*order);
    } else {
      one.failed = order.error().message();
    }
    photos->push_back(std::move(one));
  }
  return Read{std::max<std::uint64_t>(photos->size(), 1),
              [photos](Progress& progress) -> Take {
                auto done = std::make_shared<std::vector<sidecar::SidecarDone>>();
                for (std::size_t i = 0; i < photos->size() && !progress.stopped(); ++i) {
                  const xmp::Sidecar& one = (*photos)[i];
                  progress.at(i, one.name);
                  done->push_back(one.order ? sidecar::write_order(*one.order) : sidecar::SidecarDone{});
                }
                const bool stopped = done->size() < photos->size();
                return [photos, done, stopped](Session& s) { return xmp::saved(s, *photos, *done, stopped); };
              },
              /*kept_when_stopped=*/true};
}

// photo.readMetadataFromFile: each packet read and parsed on the reading
// half (a sidecar, or the XMP a raw holds), then what they say taken into
// the library as one step.
Planned plan_read_metadata(Session& s, const json::Value& params) {
  constexpr std::string_view kId = "photo.readMetadataFromFile";
  if (auto ok = check_targets(params, kId); !ok) return std::unexpected(std::move(ok.error()));
  const sidecar::SidecarNaming preferred = s.xmp_prefs().naming;
  auto photos = std::make_shared<std::vector<xmp::Packet>>();
  for (PhotoId id : s.targets(params)) {
    xmp::Packet one{id, {}, std::nullopt, false, preferred, crs::Target::rendered()};
    if (const auto* p = s.catalog.photo(id)) {
      one.name = p->file_name;
      if (!p->copy_of) one.file = sidecar::file_of(*p);
      one.raw = p->kind == catalog::model::MediaKind::Raw;
      one.naming = sidecar::StemOwners::among(s.catalog, {id}).naming(*p, preferred);
      one.target = crs::Target::for_photo(*p);
    }
    photos->push_back(std::move(one));
  }
  return Read{std::max<std::uint64_t>(photos->size(), 1), [photos](Progress& progress) -> Take {
                auto packets = std::make_shared<std::vector<std::optional<sidecar::PacketRead>>>();
                auto embeds = std::make_shared<std::vector<bool>>();
                for (std::size_t i = 0; i < photos->size() && !progress.stopped(); ++i) {
                  const xmp::Packet& one = (*photos)[i];
                  progress.at(i, one.name);
                  packets->push_back(one.file ? sidecar::read_parsed(*one.file, one.raw, one.naming, one.target)
                                              : std::nullopt);
                  embeds->push_back(one.file && !one.raw && !packets->back() &&
                                    sidecar::read_packet(*one.file, true, one.naming));
                }
                const bool stopped = packets->size() < photos->size();
                return [photos, packets, embeds, stopped](Session& s) {
                  return xmp::read_in(s, *photos, *packets, *embeds, stopped);
                };
              }};
}

}  // namespace engine::cmd::reads

namespace engine::cmd::internal {

void add_xmp_handlers(HandlerMap& map) {
  map.emplace("photo.saveMetadataToFile", reads::handler(reads::plan_save_metadata));
  map.emplace("photo.readMetadataFromFile", reads::handler(reads::plan_read_metadata));
  map.emplace("library.xmpPreferences", xmp::prefs);
  map.emplace("library.toggleAutoWriteXmp", xmp::toggle);
}

}  // namespace engine::cmd::internal
