// Committing a prepared import: new photos with the library's import
// defaults, sidecar data, keywords and presets; photos restored from
// Recently Deleted; Local photos taken into the library; all as one undo
// step. Moved originals are removed only after the library was saved.

#include <sys/stat.h>

#include <bit>
#include <unordered_set>

#include "base/log.hpp"
#include "base/parallel.hpp"
#include "catalog/local.hpp"
#include "catalog/path_text.hpp"
#include "catalog/text.hpp"
#include "engine/cmd/metadata/metadata.hpp"
#include "engine/cmd/library/missing.hpp"
#include "engine/importing/staged.hpp"
#include "catalog/safe_file.hpp"
#include "engine/session/session.hpp"
#include "engine/session/steps.hpp"
#include "engine/store/store.hpp"
#include "engine/sidecars/write.hpp"

namespace engine::import {
namespace fs = std::filesystem;
namespace ops = catalog::ops;
using catalog::model::Photo;

namespace {

// Folds the letters A to Z only, so "Sea" equals "SEA", while bytes outside ASCII have to match
// exactly: "É" and "é" differ.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto f = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (f(a[i]) != f(b[i])) return false;
  }
  return true;
}

// The first preset whose name matches wins, and null means none does. The pointer leads into
// session.metadata_presets, so it holds only while that list is unchanged.
const meta::preset::MetadataPreset* metadata_preset(const Session& s, std::string_view name) {
  for (const auto& p : s.metadata_presets) {
    if (ascii_iequal(p.name, name)) return &p;
  }
  return nullptr;
}

// A path that ends in a slash has an empty file name; the fallback is used then.
std::string file_name_of(const std::string& path, const std::string& fallback) {
  auto name = fs::path(catalog::native_path(path)).filename().native();
  return name.empty() ? fallback : catalog::path_text(name);
}

// sidecar_says_something: the packet carries at least one value.
bool says_something(const sidecar::SidecarData& d) {
  // One value is enough, and a develop part holding monostate counts as none. stage_prepared
  // ignores a packet that fails this test: it is not merged, and the report does not count it as a
  // sidecar.
  return d.label_name || d.title || d.caption || d.copyright || d.usage_terms || d.copyright_url || d.creator ||
         d.location || d.city || d.state || d.country || d.alt_text || d.extended_description || d.keywords ||
         d.regions || d.gps || d.captured || !std::holds_alternative<std::monostate>(d.develop) || d.rating ||
         d.copyright_marked || d.flag || d.label;
}

}  // namespace

// Picks the id of the preset a new photo starts from. The per-camera list is consulted for raw
// files only, and its first matching entry decides: its preset is returned as it stands, without
// falling back to raw_preset. With entries "X1" and "X2", a photo from "x2" gets the second
// entry's preset, and one from "X3" gets raw_preset.
std::optional<std::string> preset_for(const ImportDefaults& d, bool raw, std::string_view camera) {
  if (!raw) return d.other_preset;
  if (d.per_camera && !camera.empty()) {
    for (const auto& c : d.cameras) {
      if (ascii_iequal(c.camera, camera)) return c.preset;
    }
  }
  return d.raw_preset;
}

// Hands photos with the same key one settings record, so that a large import does not build the
// defaults again for each photo. The key has to cover everything in which camera_defaults() can
// differ between photos; an input left out of it would give a photo the record of another.
catalog::model::Settings CameraDefaultsShare::settings_for(const Photo& photo) {
  // The white balance doubles enter the key by their bits, which makes equality exact and lets
  // even a NaN equal itself.
  const auto bits = [](double v) { return std::bit_cast<std::uint64_t>(v); };
  const auto key = std::tuple{photo.relative_wb(),
                              photo.kind == catalog::model::MediaKind::Raw && !photo.preview_only,
                              photo.as_shot_wb.has_value(),
                              photo.as_shot_wb ? bits(photo.as_shot_wb->first) : 0,
                              photo.as_shot_wb ? bits(photo.as_shot_wb->second) : 0,
                              static_cast<bool>(photo.embedded_lens),
                              photo.develop ? photo.develop->process.value : develop::settings::ProcessVersion{}.value};
  // The lock also covers filling the record. try_emplace inserts an empty one first, and without
  // the lock a second thread could find the key and take the record before it is made.
  std::lock_guard lock(mutex);
  auto [it, added] = records.try_emplace(key);
  if (added) it->second = catalog::model::make_settings(photo.camera_defaults());
  return it->second;
}

namespace {

// default_rights: the import defaults' copyright and creator on a photo
// that has none.
void default_rights(const ImportDefaults& d, Photo& photo) {
  if (catalog::text::trim(photo.meta.copyright).empty() && !catalog::text::trim(d.copyright).empty()) {
    photo.meta.copyright = std::string(catalog::text::trim(d.copyright));
  }
  if (catalog::text::trim(photo.meta.creator).empty() && !catalog::text::trim(d.creator).empty()) {
    photo.meta.creator = std::string(catalog::text::trim(d.creator));
  }
}

}  // namespace

// Gives a new photo its starting metadata and look. The photo's kind, preview_only, camera name
// and white balance must be set before the call, because the choice of preset and the camera
// defaults depend on them. Without a share, the photo gets a settings record of its own.
void apply_import_defaults(const Session& session, Photo& photo, CameraDefaultsShare* share) {
  const ImportDefaults& d = session.import_defaults;
  default_rights(d, photo);
  // Applied after the default rights, so that the preset has the last word on the fields it sets.
  // A name that matches no preset changes nothing.
  if (d.metadata_preset) {
    if (const auto* p = metadata_preset(session, *d.metadata_preset)) cmd::metadata::apply_to(photo.meta, p->fields);
  }
  auto base = photo.camera_defaults();
  // A raw file of which only the preview can be used is treated like an ordinary image, so it gets
  // other_preset and not a raw or per-camera one.
  const bool raw = photo.kind == catalog::model::MediaKind::Raw && !photo.preview_only;
  const develop::presets::Preset* preset = nullptr;
  // An id that no preset of the session has leaves the pointer null, and the photo then gets the
  // plain camera defaults.
  if (auto id = preset_for(d, raw, photo.meta.camera)) {
    for (const auto& p : session.presets) {
      if (p.id == *id) {
        preset = &p;
        break;
      }
    }
  }
  if (preset) {
    auto applied = preset->apply(base, 1.0);
    // import_look records that a preset shaped the photo at import. A preset that leaves the
    // camera defaults as they were does not count, and import_look stays null.
    const bool same = applied.settings == base;
    photo.develop = catalog::model::make_settings(applied.settings);
    photo.import_look = same ? nullptr : photo.develop;
  } else {
    photo.develop = share ? share->settings_for(photo) : catalog::model::make_settings(std::move(base));
    photo.import_look = nullptr;
  }
}

// Turns the prepared files into operations and a report without committing anything. A first pass
// sorts the items one after another and hands out ids, a second builds the photo records in
// parallel, and a last one gathers their warnings. In the catalog only the id counter moves on;
// the photos themselves change when commit_staged runs the operations.
StagedImport stage_prepared(Session& session, const ImportOptions& o, const std::string& import_time,
                            Prepared prepared) {
  const std::string now = import_time;
  StagedImport staged;
  ImportReport& report = staged.report;
  report.scanned = prepared.total;
  const bool fresh = o.on_deleted == OnDeleted::Fresh;
  // Deleted photos by content and by path, filled only for OnDeleted::Fresh. A new file that
  // matches one marks it for permanent deletion, so the import starts from a new record and not
  // from the old edits.
  std::unordered_map<std::string, PhotoId> trashed_content;
  std::unordered_map<std::string, PhotoId> trashed_path;
  if (fresh) {
    for (const auto& [id, photo] : session.catalog.photos()) {
      if (!photo->deleted) continue;
      if (photo->content_hash) trashed_content.emplace(content_key(*photo->content_hash, photo->file_size), id);
      if (const std::string* p = catalog::model::file_path(photo->source)) trashed_path.emplace(*p, id);
    }
  }
  // Content key to id for the photos added by this import. They are not in the catalog yet, so a
  // second copy of the same file can find its twin only here.
  std::unordered_map<std::string, PhotoId> added;
  added.reserve(prepared.items.size());
  std::vector<PhotoId> to_delete;
  std::unordered_set<std::uint64_t> marked;
  // A deleted photo can match by content and by path, or match two files; the set lets it into the
  // list once.
  auto mark = [&](PhotoId id) {
    if (marked.insert(id.value).second) to_delete.push_back(id);
  };
  std::vector<catalog::Op>& op_list = staged.ops;
  std::vector<const import_move::Placed*>& moves = staged.moves;
  std::unordered_set<std::uint64_t> restored_set;
  CameraDefaultsShare camera_defaults;
  // A new photo of the import: its file, id, the place of its change and
  // what its record says in the report.
  struct NewPhoto {
    const ReadyFile* file;
    PhotoId id;
    // An index and not a pointer: op_list keeps growing during the first pass, and a reallocation
    // would leave pointers into it dangling.
    std::size_t op;
    std::vector<ImportWarning> warnings;
    bool sidecar;
  };
  std::vector<NewPhoto> news;

  for (const auto& item : prepared.items) {
    if (const auto* dup = std::get_if<PreparedItem::Duplicate>(&item.v)) {
      std::optional<PhotoId> id = dup->existing;
      // A duplicate may come with a hash but no known photo. This import's own photos are searched
      // first, then the catalog. If A and B hold the same bytes and A was just given id 12, B is
      // reported as a duplicate of 12.
      if (!id && dup->hash) {
        const auto key = content_key(*dup->hash, dup->size);
        if (auto a = added.find(key); a != added.end()) {
          id = a->second;
        } else {
          for (const auto& [pid, photo] : session.catalog.photos()) {
            if (photo->content_hash && content_key(*photo->content_hash, photo->file_size) == key) {
              id = pid;
              break;
            }
          }
        }
      }
      // Null for an id that this import has just handed out, since its AddPhoto has not been
      // committed. Such a duplicate can therefore not enter the restore branch and is reported as
      // a duplicate.
      const Photo* photo = id ? session.catalog.photo(*id) : nullptr;
      if (photo && o.on_deleted == OnDeleted::Restore && photo->deleted && !o.local) {
        // Two files can match the same deleted photo. It is restored and reported once, and the
        // second file is passed over without being listed as a duplicate.
        if (restored_set.insert(id->value).second) {
          op_list.push_back(ops::SetDeleted{*id, false});
          // A match by content may come from another path. The photo is pointed at the new file
          // only if its old one can't be found or it had no file path; otherwise it keeps the file
          // it has.
          if (dup->reason == "content") {
            const std::string* old = catalog::model::file_path(photo->source);
            struct stat st{};
            if (!old || ::stat(catalog::native_path(*old).c_str(), &st) != 0) {
              op_list.push_back(cmd::missing::relink_op(*id, dup->path));
            }
          }
          report.restored.push_back(*id);
        }
        continue;
      }
      report.duplicates.push_back(Duplicate{dup->path, id, dup->reason, photo && photo->deleted});
    } else if (const auto* adopt = std::get_if<PreparedItem::Adopt>(&item.v)) {
      // A Local photo taken into the library keeps its record and id; only its local flag is
      // cleared. It counts as imported even if the flag is already off.
      const Photo* photo = session.catalog.photo(adopt->id);
      if (photo && photo->local) op_list.push_back(ops::SetLocal{adopt->id, false});
      report.imported.push_back(adopt->id);
    } else if (const auto* failed = std::get_if<PreparedItem::Failed>(&item.v)) {
      report.failed.emplace_back(failed->path, failed->error);
    } else if (const auto* kept = std::get_if<PreparedItem::Kept>(&item.v)) {
      report.kept.push_back(Kept{kept->path, kept->reason});
    } else if (const auto* ready = std::get_if<PreparedItem::Ready>(&item.v)) {
      const ReadyFile& f = *ready->file;
      // Points into the ready file, which staged.prepared goes on holding. The list of moves is
      // usable only as long as that is.
      if (f.placed) moves.push_back(&*f.placed);
      // Ids are handed out here, in item order, and not in the parallel pass, so their order does
      // not depend on how threads are scheduled.
      const PhotoId id = session.catalog.alloc_photo_id();
      if (f.probe.content_hash) {
        const auto key = content_key(*f.probe.content_hash, f.probe.file_size);
        added[key] = id;
        if (fresh) {
          if (auto t = trashed_content.find(key); t != trashed_content.end()) mark(t->second);
        }
      }
      if (fresh) {
        if (auto t = trashed_path.find(f.path); t != trashed_path.end()) mark(t->second);
      }
      // Its record is made below, side by side with the others.
      news.push_back(NewPhoto{&f, id, op_list.size(), {}, false});
      // An empty AddPhoto holds the place, which keeps the operations in the order of the items;
      // the parallel pass fills it in.
      op_list.push_back(ops::AddPhoto{});
      report.imported.push_back(id);
    }
  }
  // The new records: each reads only its own file, the session and the
  // options (the camera-defaults records are shared under a lock, each
  // made from what all its photos share).
  base::parallel_for(news.size(), 16, [&](std::size_t b, std::size_t e) {
    for (std::size_t k = b; k < e; ++k) {
      NewPhoto& n = news[k];
      const ReadyFile& f = *n.file;
      const PhotoId id = n.id;
      std::vector<ImportWarning>& warnings = n.warnings;
      std::optional<sidecar::SidecarData> data;
      if (f.sidecar && says_something(*f.sidecar)) data = f.sidecar->resolve_label(session.catalog);
      Photo photo = Photo::create(id, catalog::model::FileSource{f.path}, file_name_of(f.path, f.source),
                                  f.probe.format, f.probe.width, f.probe.height, now);
      photo.meta = f.probe.meta;
      photo.kind = f.probe.is_raw ? catalog::model::MediaKind::Raw : catalog::model::MediaKind::Image;
      photo.file_size = f.probe.file_size;
      photo.captured = f.probe.captured;
      photo.content_hash = f.probe.content_hash;
      photo.preview_only = f.probe.preview_only_reason;
      photo.raw_warning = f.probe.raw_warning;
      if (f.probe.raw_warning) {
        ImportWarning w;
        w.path = f.source;
        w.code = ImportWarningCode::RawDataCutShort;
        w.message = f.probe.raw_warning;
        warnings.push_back(std::move(w));
      }
      photo.as_shot_wb = f.probe.as_shot_wb;
      photo.embedded_lens = f.probe.embedded_lens;
      // The file's own rating and label (a sidecar's, merged below, win).
      if (f.probe.rating) {
        if (*f.probe.rating < 0) {
          photo.flag = catalog::model::Flag::Reject;
        } else {
          photo.rating = static_cast<std::uint8_t>(std::min<int>(*f.probe.rating, 5));
        }
      }
      if (f.probe.label) photo.label = session.catalog.label_from_name(*f.probe.label);
      // Comes after the probe's values, which it reads, and before the sidecar, whose values are
      // meant to replace the defaults.
      apply_import_defaults(session, photo, &camera_defaults);
      if (f.dng_refused) {
        ImportWarning w;
        w.path = f.source;
        w.code = ImportWarningCode::DngConversion;
        w.reason = f.dng_refused;
        warnings.push_back(std::move(w));
      }
      if (data) {
        sidecar::merge_into(photo, *data, now);
        // A sidecar that says the photo has no copyright or creator leaves
        // it to the defaults, as a file without them does.
        default_rights(session.import_defaults, photo);
        n.sidecar = true;
        for (auto w : data->warnings) {
          // The warning names the file as the import found it, not the place of its copy.
          w.path = f.source;
          warnings.push_back(std::move(w));
        }
      }
      // The preset chosen for this import is applied after the sidecar, so its fields replace
      // those from the file, the defaults and the sidecar.
      if (o.metadata_preset) {
        if (const auto* p = metadata_preset(session, *o.metadata_preset)) cmd::metadata::apply_to(photo.meta, p->fields);
      }
      for (const auto& k : o.keywords) {
        auto clean = catalog::keywords::clean(k);
        if (clean.empty()) continue;
        bool has = false;
        // Compared without ASCII case against all keywords the photo has by now, including those
        // added earlier in this loop: given "Sea" and "sea", only the first is added.
        for (const auto& mine : photo.meta.keywords) has = has || ascii_iequal(mine, clean);
        if (!has) photo.meta.keywords.push_back(std::move(clean));
      }
      if (o.preset) {
        // Builds on the look the photo already has, which apply_import_defaults has set, so the
        // pointer is not null here. The result goes into a new settings record; the one shared
        // through camera_defaults stays unchanged for the other photos.
        auto applied = o.preset->apply(*photo.develop, 1.0);
        photo.develop = catalog::model::make_settings(std::move(applied.settings));
        photo.history.push_back(catalog::model::HistoryStep{"Preset: " + o.preset->name, photo.develop});
        photo.edited = now;
      }
      photo.local = o.local;
      // Taken last, when rights, sidecar, keywords and preset are all on the photo.
      if (o.local) catalog::local::set_local_baseline(photo);
      op_list[n.op].get_if<ops::AddPhoto>()->photo = std::move(photo);
    }
  });
  // Warnings are collected here, one photo after another, so their order in the report follows the
  // items and not the threads.
  for (NewPhoto& n : news) {
    if (n.sidecar) ++report.sidecars;
    for (auto& w : n.warnings) report.warnings.push_back(std::move(w));
  }
  // Put in front only now, because the indices in NewPhoto::op were counted without it; inserting
  // it before the parallel pass would shift them all. In the batch the old photos thus go before
  // the new ones arrive.
  if (!to_delete.empty()) op_list.insert(op_list.begin(), session.catalog.delete_photos_permanently_ops(to_delete));

  // The step is named after restoring only if nothing was imported. With 3 imported and 2 restored
  // it is an adding step with count 3; with neither, the count is 1.
  const bool restore_only = report.imported.empty() && !report.restored.empty();
  const std::size_t count =
      restore_only ? report.restored.size() : std::max<std::size_t>(1, report.imported.size());
  staged.label = steps::step_name(restore_only ? steps::kRestorePhotos : steps::kAddPhotos, {std::uint64_t{count}});
  staged.prepared = std::move(prepared);
  return staged;
}

namespace {

// remember_sidecars: the sidecars the new photos' XMP came from, as they
// were read (a moved photo's at its new place), so that a change another
// program makes to them later is read in before the program writes them.
void remember_sidecars(Session& session, const Prepared& prepared) {
  for (const auto& item : prepared.items) {
    const auto* ready = std::get_if<PreparedItem::Ready>(&item.v);
    // Only a file whose sidecar was both found on disk and read into values has something to
    // remember.
    if (!ready || !ready->file->sidecar_seen || !ready->file->sidecar) continue;
    const ReadyFile& f = *ready->file;
    fs::path path = f.sidecar_seen->path;
    // A file brought to a new place may have its sidecar with it. If /a/x.xmp went to /lib/x.xmp,
    // the state is kept under /lib/x.xmp. A sidecar that was not carried along does not lie beside
    // the library's file, so nothing is remembered for it.
    if (f.placed || !f.carried.empty()) {
      bool carried = false;
      for (const auto& car : f.placed ? f.placed->sidecars : f.carried) {
        if (car.from == path) {
          path = car.to;
          carried = true;
        }
      }
      if (!carried) continue;
    }
    Session::SidecarWritten state{f.sidecar_seen->hash_hi, f.sidecar_seen->hash_lo, f.sidecar_seen->size,
                                  sidecar::owned_values(*f.sidecar), f.sidecar->keywords, f.sidecar->keyword_lists};
    session.remember_sidecar(path, std::move(state));
  }
}

}  // namespace

// Commits the operations as one undo step, then remembers the sidecars and finishes the moves.
// With no operations there is no undo step, but the report is still returned.
std::expected<ImportReport, EngineError> commit_staged(Session& session, StagedImport staged) {
  if (!staged.ops.empty()) {
    if (auto r = session.commit(staged.label, ops::Batch{std::move(staged.ops)}); !r) {
      // Nothing of this import stays on disk: moves and copies taken back.
      staged.prepared.rollback();
      return std::unexpected(std::move(r.error()));
    }
    // Undoing a moving import puts its files back where they came from.
    if (!staged.moves.empty()) {
      ImportedFiles files;
      for (const auto* m : staged.moves)
        files.files.emplace_back(catalog::path_text(m->from.native()), catalog::path_text(m->to.native()));
      // undo.back() is the step the commit above has just made, so nothing that adds another step
      // may come between them.
      session.undo.back().imported = std::move(files);
    }
  }
  // Has to run before the next line, which gives staged away along with the prepared files read
  // here.
  remember_sidecars(session, staged.prepared);
  return finish_moves(session, std::move(staged));
}

namespace {

constexpr std::string_view kMovesLog = "engine::import";

// One move as it is written to the record; placed_of reads it back. Paths go through path_text
// here and native_path there, so both have to change together. The source's identity is written
// only if it is known.
json::Value placed_json(const import_move::Placed& m) {
  json::Array cars;
  for (const auto& car : m.sidecars) {
    cars.emplace_back(json::Object{{"from", json::Value(catalog::path_text(car.from.native()))},
                                   {"to", json::Value(catalog::path_text(car.to.native()))},
                                   {"byStem", json::Value(car.by_stem)}});
  }
  json::Object o{{"from", json::Value(catalog::path_text(m.from.native()))},
                 {"to", json::Value(catalog::path_text(m.to.native()))},
                 {"sidecars", json::Value(std::move(cars))}};
  if (m.source) {
    o.insert_or_assign("source", json::Value(json::Object{{"device", json::Value(m.source->device)},
                                                          {"inode", json::Value(m.source->inode)},
                                                          {"size", json::Value(m.source->size)}}));
  }
  return json::Value(std::move(o));
}

// All three numbers or none: an identity with a part missing can't prove that a file is the one
// that was moved, and finish_recorded_moves leaves an original without one in place.
std::optional<import_move::Written> source_of(const json::Value* v) {
  if (!v || !v->is_object()) return std::nullopt;
  const json::Value* device = v->find("device");
  const json::Value* inode = v->find("inode");
  const json::Value* size = v->find("size");
  auto d = device ? device->unsigned_integer() : std::nullopt;
  auto i = inode ? inode->unsigned_integer() : std::nullopt;
  auto n = size ? size->unsigned_integer() : std::nullopt;
  if (!d || !i || !n) return std::nullopt;
  return import_move::Written{*d, *i, *n};
}

// Reads what placed_json writes. Missing or non-text paths refuse the whole entry, even if only
// one sidecar has them, so a move is not finished with part of its sidecars forgotten. A missing
// byStem reads as false.
std::optional<import_move::Placed> placed_of(const json::Value& v) {
  const json::Value* from = v.find("from");
  const json::Value* to = v.find("to");
  if (!from || !from->is_string() || !to || !to->is_string()) return std::nullopt;
  import_move::Placed m;
  m.from = fs::path(catalog::native_path(from->as_string()));
  m.to = fs::path(catalog::native_path(to->as_string()));
  // The copy is the library's now: finishing never takes it back.
  m.adopted = true;
  m.source = source_of(v.find("source"));
  if (const json::Value* cars = v.find("sidecars"); cars && cars->is_array()) {
    for (const json::Value& c : cars->as_array()) {
      const json::Value* cf = c.find("from");
      const json::Value* ct = c.find("to");
      const json::Value* stem = c.find("byStem");
      if (!cf || !cf->is_string() || !ct || !ct->is_string()) return std::nullopt;
      m.sidecars.push_back(import_move::PlacedSidecar{fs::path(catalog::native_path(cf->as_string())),
                                                      fs::path(catalog::native_path(ct->as_string())), false,
                                                      stem && stem->is_bool() && stem->as_bool()});
    }
  }
  return m;
}

// Recorded: what the folder's record of moves holds: its moves, whether
// this library wrote it (it names the library's id), and whether it is
// damaged (it does not read, or is empty).
struct Recorded {
  std::vector<import_move::Placed> moves;
  bool ours = false;
  bool damaged = false;
};

// Keeps three cases apart: no record, which is the ordinary state and gives an empty result; a
// record that can't be used, which is logged and marked damaged; and a readable one, whose moves
// are listed whether or not this library wrote it. Callers must check ours and damaged before they
// act on the list.
Recorded recorded_moves(library::FolderLibrary& lib) {
  Recorded out;
  if (!lib.settings_store) return out;
  auto text = lib.settings_store->read(kMovesFile);
  if (!text) {
    base::log::warn(kMovesLog, std::string(kMovesFile) + " does not read (" + text.error().message() +
                                   "): the moves it recorded are not finished");
    out.damaged = true;
    return out;
  }
  if (!*text) return out;
  auto v = json::parse(**text);
  const json::Value* moves = v && v->is_object() ? v->find("moves") : nullptr;
  if (!moves || !moves->is_array()) {
    base::log::warn(kMovesLog, std::string(kMovesFile) + " is damaged: the moves it recorded are not finished");
    out.damaged = true;
    return out;
  }
  const json::Value* library = v->find("library");
  // A record without a library id, or with one that is not text, counts as another library's.
  out.ours = library && library->is_string() && library->as_string() == lib.journal.library();
  for (const json::Value& m : moves->as_array()) {
    if (auto p = placed_of(m)) out.moves.push_back(std::move(*p));
  }
  return out;
}

// write_moves: the record replaced by `moves` (removed when none), naming
// this library.
void write_moves(library::FolderLibrary& lib, const std::vector<import_move::Placed>& moves) {
  if (!lib.settings_store) return;
  if (moves.empty()) {
    std::error_code ec;
    // The directory is synced only if a file was really removed, so that the removal itself lasts
    // through a power cut.
    if (fs::remove(lib.folder() / kMovesFile, ec)) catalog::safe_file::sync_dir(lib.folder());
    return;
  }
  json::Array list;
  for (const auto& m : moves) list.push_back(placed_json(m));
  const std::string text = json::to_text(json::Value(
      json::Object{{"library", json::Value(lib.journal.library())}, {"moves", json::Value(std::move(list))}}));
  // A failed write is logged and not returned, so callers carry on without knowing of it.
  if (auto w = lib.settings_store->write_atomic(kMovesFile, text); !w)
    base::log::warn(kMovesLog, "can't record the moves to finish: " + w.error().message());
}

// Looks at the folder the file should be in, not at the file. The error_code form keeps a failing
// lookup from throwing; it then answers false.
bool reachable(const fs::path& file) {
  std::error_code ec;
  return fs::is_directory(file.parent_path(), ec);
}

// library_files: the path texts of the library's photo files.
std::unordered_set<std::string> library_files(const Session& session) {
  std::unordered_set<std::string> out;
  for (const auto& [id, photo] : session.catalog.photos()) {
    if (const std::string* p = catalog::model::file_path(photo->source)) out.insert(*p);
  }
  return out;
}

// The first reason noted is the one that stays; later moves only add their pair of paths to the
// list.
void note_unfinished(Session& session, std::string_view why, const import_move::Placed& m) {
  if (!session.moves_unfinished_why) session.moves_unfinished_why = std::string(why);
  session.moves_unfinished.emplace_back(catalog::path_text(m.from.native()), catalog::path_text(m.to.native()));
}

}  // namespace

// Takes up the moves a former run recorded but did not finish. An original is removed only if the
// catalog has a photo at the copy's path, this library wrote the record, and the file still has
// the device, inode and size that were recorded. Failing any of these, it stays on disk. Sessions
// without a folder library have nothing to do.
void finish_recorded_moves(Session& session) {
  auto* lib = library::folder_library(session);
  if (!lib) return;
  Recorded recorded = recorded_moves(*lib);
  if (recorded.damaged) {
    // Nothing is known of the originals: the record stays, and the user is
    // offered to finish the move by comparing bytes.
    session.moves_unfinished_why = std::string(kMovesDamaged);
    return;
  }
  if (recorded.moves.empty()) return;
  const std::unordered_set<std::string> files = library_files(session);
  std::vector<import_move::Placed> left;
  for (const auto& m : recorded.moves) {
    const std::string from = catalog::path_text(m.from.native());
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(m.from, ec))) continue;  // already removed
    if (!reachable(m.from)) {
      left.push_back(m);
      continue;
    }
    if (!files.contains(catalog::path_text(m.to.native()))) {
      // The library never took the copy: the original stays (a new import
      // of it takes the copy as its own).
      continue;
    }
    // An original is removed only by the library that recorded its move,
    // and only while it is the file that was moved.
    if (!recorded.ours) {
      base::log::warn(kMovesLog, "import: " + std::string(kMovesFile) + " was not written by this library: " + from +
                                     " stays where it is");
      note_unfinished(session, kMovesForeign, m);
      continue;
    }
    // A record without an identity is handled like a mismatch. If the record says 500 bytes and
    // the file now has 620, it is not touched; the move is noted as unfinished and stays in the
    // record.
    if (!m.source || import_move::written_of(m.from) != *m.source) {
      base::log::warn(kMovesLog, "import: " + from + " is not the file the move recorded: it stays where it is");
      note_unfinished(session, kMovesOtherFile, m);
      left.push_back(m);
      continue;
    }
    auto done = import_move::finish(m);
    if (!done) {
      base::log::warn(kMovesLog, "import: finishing the move of " + from + ": " + done.error());
      continue;
    }
    // A move can succeed and still leave some files behind; each comes back with its reason.
    for (const auto& [path, reason] : *done) base::log::info(kMovesLog, "import: " + path + ": " + reason);
    base::log::info(kMovesLog, "import: finished the move of " + from + " (its copy " +
                                   catalog::path_text(m.to.native()) + " is in the library)");
    session.moves_finished.push_back(from);
  }
  // A record another library wrote is left as it is.
  if (recorded.ours) write_moves(*lib, left);
}

// Finishes moves on the strength of the files' contents, for cases where the record can't vouch
// for the originals. Takes pairs of original and copy as path texts and returns the originals it
// did not finish.
std::vector<std::string> finish_moves_by_bytes(Session& session,
                                               const std::vector<std::pair<std::string, std::string>>& moves) {
  std::vector<std::string> kept;
  auto* lib = library::folder_library(session);
  if (!lib) return kept;
  const std::unordered_set<std::string> files = library_files(session);
  for (const auto& [from, to] : moves) {
    const fs::path source(catalog::native_path(from));
    const fs::path copy(catalog::native_path(to));
    // Only an original that is not itself a photo of the library, beside a
    // copy the library holds, and never the copy itself.
    std::error_code e1, e2;
    // The canonical paths catch an original and a copy that are one file reached through a link or
    // another spelling, where removing the first would remove the only one. If neither path can be
    // resolved, both come back empty, compare as equal, and the original is kept.
    if (files.contains(from) || !files.contains(to) || fs::weakly_canonical(source, e1) == fs::weakly_canonical(copy, e2)) {
      kept.push_back(from);
      continue;
    }
    auto done = import_move::finish(import_move::by_bytes(source, copy));
    if (!done) {
      base::log::info(kMovesLog, "import: " + from + ": " + done.error());
      kept.push_back(from);
      continue;
    }
    for (const auto& [path, reason] : *done) base::log::info(kMovesLog, "import: " + path + ": " + reason);
    base::log::info(kMovesLog, "import: finished the move of " + from + " by comparing it with " + to);
    session.moves_finished.push_back(from);
  }
  // The user has chosen: the record of the move that could not be finished
  // goes.
  write_moves(*lib, {});
  session.moves_unfinished_why.reset();
  session.moves_unfinished.clear();
  return kept;
}

// Removes the originals of moved photos in an order that bears an interruption at any point: the
// moves are recorded, the library is saved, the originals go, and then the record is cut back.
// Removing before saving could leave a photo that neither its old folder nor the saved library
// knows.
ImportReport finish_moves(Session& session, StagedImport staged) {
  ImportReport& report = staged.report;
  const std::vector<const import_move::Placed*>& moves = staged.moves;
  // Without moves nothing is saved here. The report is a reference into staged, so returning it
  // takes an explicit move to avoid a copy.
  if (moves.empty()) return std::move(report);
  // Recorded before the library holds the moved photos on disk, so that a
  // kill before the originals are gone leaves the move to finish.
  auto* lib = library::folder_library(session);
  std::vector<import_move::Placed> recorded;
  if (lib) {
    // A record another library wrote (or a damaged one) is not carried on.
    if (Recorded earlier = recorded_moves(*lib); earlier.ours) recorded = std::move(earlier.moves);
    // The record is written with the earlier moves and the new ones, then the list is cut back to
    // the earlier ones for the last write. With 2 earlier and 3 new, the file first lists 5 moves
    // and in the end 2.
    const std::size_t before = recorded.size();
    for (const auto* m : moves) recorded.push_back(*m);
    write_moves(*lib, recorded);
    recorded.resize(before);
  }

  // Finishing moves: only once the library holds the new photos on disk.
  // The sidecars the import writes are recorded as due before the library
  // holds the photos, as a command's are.
  const std::vector<PhotoId> due = session.due_sidecars_since(0);
  const std::size_t queued_before = session.queued_ops.size();
  auto saved = session.persist();
  // On a failed save no original is touched, and each is reported as kept. The record stays in
  // place as well, so finish_recorded_moves can look at these moves again later.
  if (!saved) {
    for (const auto* m : moves) {
      report.kept.push_back(Kept{catalog::path_text(m->from.native()),
                                 "the library could not be saved (" + saved.error().message() +
                                     "): the original stays; the photo uses the copy at " +
                                     catalog::path_text(m->to.native())});
    }
    return std::move(report);
  }
  for (const auto* m : moves) {
    const std::string from = catalog::path_text(m->from.native());
    auto done = import_move::finish(*m);
    // One move that fails is logged and reported, and the loop goes on with the others; the photo
    // already uses its copy.
    if (!done) {
      base::log::warn("engine::import", "import: move " + from + ": " + done.error());
      report.kept.push_back(Kept{from, done.error()});
      continue;
    }
    Moved moved{from, catalog::path_text(m->to.native()), {}};
    for (const auto& car : m->sidecars) moved.sidecars.push_back(catalog::path_text(car.to.native()));
    report.moved.push_back(std::move(moved));
    for (auto& [path, reason] : *done) report.kept.push_back(Kept{path, reason});
  }
  // Finished (or left at the source for good, each said in the report).
  if (lib) write_moves(*lib, recorded);
  // A queue shorter than before shows that the save took operations out of it; only then are the
  // sidecars noted above written.
  if (session.queued_ops.size() < queued_before) session.auto_write_sidecar_ids(due);
  return std::move(report);
}

// Stages and commits in one go. The two halves can also be called separately, with StagedImport
// carrying the operations, the moves and the prepared files between them.
std::expected<ImportReport, EngineError> commit_prepared(Session& session, const ImportOptions& o,
                                                         const std::string& import_time, Prepared prepared) {
  return commit_staged(session, stage_prepared(session, o, import_time, std::move(prepared)));
}

// Runs a whole import on the calling thread's behalf: expand the paths, prepare the files, then
// commit. A job that can't be created ends it before any file is looked at.
std::expected<ImportReport, EngineError> import_with(Session& session, const std::vector<std::string>& paths,
                                                     const ImportOptions& options) {
  auto job = ImportJob::create(session, options);
  if (!job) return std::unexpected(std::move(job.error()));
  auto found = job->expand(paths);
  // prepare_files needs a flag to watch; nothing in this function sets it, so there is no way to
  // cancel from outside.
  std::atomic<bool> cancel{false};
  auto prepared = job->prepare_files(found.files, cancel);
  // The skipped files have to join the prepared ones before these are handed on, or the report
  // would not know of them.
  prepared.add_skipped(found.skipped);
  // Handed to the session before the commit, so the probe results are kept for later even if the
  // commit fails. A newer result replaces an older one for the same path.
  for (auto& [path, probe] : job->probe_cache) session.probe_cache.insert_or_assign(path, std::move(probe));
  job->probe_cache.clear();
  return commit_prepared(session, job->options, job->import_time, std::move(prepared));
}

}  // namespace engine::import
