#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>

#include "base/log.hpp"
#include "develop/settings.hpp"
#include "engine/cmd/command.hpp"
#include "engine/cmd/face_detect/face_detect.hpp"
#include "engine/cmd/face_models/face_models.hpp"
#include "engine/cmd/face_recognize/face_recognize.hpp"
#include "engine/session/session.hpp"
#include "engine/store/store.hpp"
#include "faces/runtime/embedder.hpp"

namespace engine::cmd::face_recognize::imp {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::optional<fs::path> library_folder(const Session& s) {
  if (const auto* lib = engine::library::folder_library(s)) return lib->folder();
  return std::nullopt;
}

bool face(const meta::Region& r) { return std::holds_alternative<meta::region::Face>(r.kind); }

// source_identity: the identity of the photo's file, none without one.
std::optional<faces_index::FileIdentity> source_identity(const Session& s, PhotoId id) {
  const auto* photo = s.catalog.photo(id);
  const std::string* path = photo ? catalog::model::file_path(photo->source) : nullptr;
  if (path == nullptr) return std::nullopt;
  return faces_index::identity_of(*path);
}

// still_unreadable: the photo was given up on and its file is as it was.
bool still_unreadable(const Session& s, PhotoId id) {
  const auto& kept = s.faces.unreadable.photos;
  const auto it = kept.find(id.value);
  return it != kept.end() && source_identity(s, id) == it->second;
}

faces_index::Removed& follow_removed(Session& s);

}  // namespace

namespace {

// load_others: the lists of the library's other detectors, kept beside the
// one in use.
void load_others(faces_index::FacesState& st, const fs::path& library) {
  st.others.clear();
  for (const std::string& id : faces_index::scanned_lists(library)) {
    if (id == st.scanned.detector) continue;
    faces_index::Scanned other;
    other.reset(faces_index::scanned_file(library, id), id);
    st.others.push_back(std::move(other));
  }
}

// others_faces: the photo has an unnamed face another detector found than
// the one whose faces are described by `by`.
bool others_faces(const catalog::model::Photo& photo, std::string_view by) {
  return std::any_of(photo.meta.regions.begin(), photo.meta.regions.end(), [&](const meta::Region& r) {
    return face(r) && face_detect::detected(r) && *r.description != by;
  });
}

}  // namespace

void follow_library(Session& s) {
  auto& st = s.faces;
  const auto lib = library_folder(s);
  std::string detector = st.scanned.path ? st.scanned.detector : std::string(faces_index::kBuiltinDetector);
  if (s.face_model_dir)
    if (auto chosen = face_models::chosen_detector(*s.face_model_dir)) detector = std::move(*chosen);
  std::optional<fs::path> path;
  if (lib) path = faces_index::scanned_file(*lib, detector);
  const bool changed = path != st.scanned.path || detector != st.scanned.detector;
  if (changed) {
    const bool same_library = path.has_value() == st.scanned.path.has_value() &&
                              (!path || path->parent_path() == st.scanned.path->parent_path());
    // Another detector in the same library: every photo is searched again
    // (with its own list).
    const bool again = path && same_library && detector != st.scanned.detector;
    const bool searched_before = !st.scanned.photos.empty();
    if (same_library) {
      // The lists change places: the one in use goes among the others,
      // with what it has not saved yet.
      const auto it = std::find_if(st.others.begin(), st.others.end(),
                                   [&](const faces_index::Scanned& o) { return o.detector == detector; });
      faces_index::Scanned previous = std::move(st.scanned);
      if (it != st.others.end()) {
        st.scanned = std::move(*it);
        st.others.erase(it);
      } else {
        st.scanned.reset(path, detector);
      }
      st.others.push_back(std::move(previous));
    } else {
      st.others.clear();
      st.scanned.reset(path, std::move(detector));
      if (lib) load_others(st, *lib);
    }
    if (again) {
      st.searching_again = searched_before;
      st.failed_photos.clear();
      st.search_tries.clear();
      st.pending.clear();
      st.pending_built_for.reset();
      // The scan's entry in the activity list says which search it is.
      st.activity.reset();
      st.peak = 0;
    }
  }
  if (changed || st.detected_by.empty())
    st.detected_by = std::string(face_detect::kDetectedBy) + face_detect::detector_name(s, st.scanned.detector);
  std::optional<fs::path> unreadable;
  if (lib) unreadable = *lib / std::string(faces_index::kUnreadableFile);
  if (unreadable != st.unreadable.path) st.unreadable.reset(unreadable);
  follow_removed(s);
}

bool held_back(const faces_index::FacesState& st, PhotoId id) {
  return std::any_of(st.held_back.begin(), st.held_back.end(),
                     [&](const std::shared_ptr<const faces_worker::Done>& d) { return d->photo == id; });
}

bool searched_now(const Session& s, PhotoId id) {
  const auto& st = s.faces;
  if (!st.scanned.photos.contains(id.value)) return false;
  const auto* photo = s.catalog.photo(id);
  return photo == nullptr || !others_faces(*photo, st.detected_by);
}

namespace {

// follow_removed: the removed face boxes pointed at the open library's file.
faces_index::Removed& follow_removed(Session& s) {
  auto& removed = s.faces.removed;
  std::optional<fs::path> path;
  if (const auto lib = library_folder(s)) path = *lib / std::string(faces_index::kRemovedFile);
  if (path != removed.path) removed.reset(path);
  return removed;
}

}  // namespace

std::expected<void, EngineError> note_removed(Session& s, PhotoId photo, const geom::Rect& box) {
  auto& removed = follow_removed(s);
  if (!removed.add(photo, box)) return {};
  // Written before the removal is committed, whether or not a scan runs:
  // were the program to end between the two, the removal would stand
  // without its box and a detector would put the face back. A box the disk
  // refuses refuses the removal.
  if (auto r = s.faces.save_removed(true); !r) {
    removed.take_back(photo, box);
    return std::unexpected(EngineError::message_text("could not save the removed face box: " + r.error().message()));
  }
  return {};
}

void note_copied(Session& s, PhotoId photo, PhotoId copy) {
  bool added = false;
  for (const geom::Rect& box : removed_faces(s, photo)) added = s.faces.removed.add(copy, box) || added;
  if (added) (void)s.faces.save_removed(true);
}

namespace {

// removed_where: the boxes removed from the photo where `regions` have no
// face (a face back where one was removed, the removal undone or the
// sidecar read again, is the user's again).
std::vector<geom::Rect> removed_where(Session& s, PhotoId id, const std::vector<meta::Region>& regions) {
  std::vector<geom::Rect> out;
  for (const faces_index::Quantised& q : follow_removed(s).of(id)) {
    const geom::Rect box = faces_index::dequantise(q);
    const bool back = std::any_of(regions.begin(), regions.end(), [&](const meta::Region& r) {
      return face(r) && face_detect::removed_face(box, r.rect);
    });
    if (!back) out.push_back(box);
  }
  return out;
}

// redetect_step: the faces found in the photo taken into the photo's
// metadata that a step of the undo or redo history brings back, as into
// the catalog's.
void redetect_step(Session& s, catalog::Op& op, PhotoId id, const std::vector<geom::Rect>& found, std::string_view by) {
  if (auto* batch = op.get_if<catalog::ops::Batch>()) {
    for (catalog::Op& inner : batch->ops) redetect_step(s, inner, id, found, by);
  } else if (auto* set = op.get_if<catalog::ops::SetMeta>(); set && set->id == id) {
    set->meta.regions = face_detect::replace_detected(set->meta.regions, found, by, removed_where(s, id, set->meta.regions));
  }
}

// redetect_history: the undo and redo steps of the photo's metadata made
// before its faces were replaced by the detector in use take the new faces
// in too: undoing a title, a name or a removal brings back what the user
// changed, never the faces of the detector used before (which the one in
// use, having searched the photo, would not search for again).
void redetect_history(Session& s, PhotoId id, const std::vector<geom::Rect>& found, std::string_view by) {
  for (auto* steps : {&s.undo, &s.redo})
    for (UndoEntry& step : *steps) {
      redetect_step(s, step.op, id, found, by);
      for (catalog::Op& extra : step.extra_ops) redetect_step(s, extra, id, found, by);
    }
}

}  // namespace

std::vector<geom::Rect> removed_faces(Session& s, PhotoId id) {
  const auto* photo = s.catalog.photo(id);
  return photo ? removed_where(s, id, photo->meta.regions) : std::vector<geom::Rect>{};
}

std::string model_key(const faces::manifest::ModelManifest& m) { return m.id + "@" + m.sha256.value_or("unknown"); }

namespace {

std::expected<Model, std::string> load_model(const fs::path& file, const faces::manifest::ModelManifest& m) {
  auto loaded = faces::runtime::Embedder::load(file, m);
  if (!loaded) return std::unexpected(loaded.error().display());
  return std::make_shared<const faces::runtime::Embedder>(std::move(*loaded));
}

bool ready(const faces_index::FacesState::ModelLoad& l) {
  return l.result.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// loaded: the model of `file` (read, checked against its manifest and built
// once per file stamp, on a thread of its own); none while it is still
// loading and `wait` is false.
std::optional<std::expected<Model, std::string>> loaded(faces_index::FacesState& st, const std::string& key,
                                                        const std::optional<faces_index::FileStamp>& stamp,
                                                        const fs::path& file, const faces::manifest::ModelManifest& m,
                                                        bool wait) {
  std::erase_if(st.dropped, ready);
  if (st.refused && st.refused->key == key && st.refused->stamp == stamp) return std::unexpected(st.refused->reason);
  if (st.loading && (st.loading->key != key || st.loading->stamp != stamp)) {
    // Another model chosen, or the file changed while it loaded.
    st.dropped.push_back(std::move(*st.loading));
    st.loading.reset();
  }
  if (!st.loading) st.loading = faces_index::FacesState::ModelLoad{key, stamp, std::async(std::launch::async, load_model, file, m)};
  if (!wait && !ready(*st.loading)) return std::nullopt;
  auto out = st.loading->result.get();
  st.loading.reset();
  if (out) st.refused.reset();
  else st.refused = faces_index::FacesState::ModelRefusal{key, stamp, out.error()};
  return out;
}

}  // namespace

std::expected<Model, EngineError> current_with(Session& s, std::string_view id, bool force, bool wait) {
  auto& st = s.faces;
  if (!force && st.model && st.model_checked_at &&
      std::chrono::duration_cast<std::chrono::seconds>(st.now() - *st.model_checked_at).count() == 0) {
    return st.model->second;
  }
  if (!s.face_model_dir) return std::unexpected(bad(id, "this build has nowhere to keep face models"));
  const fs::path folder = *s.face_model_dir;
  const auto settings = face_models::read_settings(folder);
  if (!settings.embedder) {
    return std::unexpected(bad(id, "no recognition model is chosen: add one in Settings > Faces and press Use"));
  }
  const auto installed = face_models::installed_models(folder);
  const auto it = std::find_if(installed.begin(), installed.end(),
                               [&](const auto& m) { return m.manifest.id == *settings.embedder; });
  if (it == installed.end()) return std::unexpected(bad(id, "the chosen recognition model is not installed"));
  const std::string key = model_key(it->manifest);
  st.model_checked_at = st.now();
  const auto lib = library_folder(s);
  follow_library(s);
  const fs::path file = folder / *settings.embedder / "model.onnx";
  // The model's file as it was loaded: a file put in its place is loaded
  // (and checked) again.
  const auto stamp = faces_index::stamp_of(file);
  if (st.model && st.model->first == key && stamp == st.model_stamp) return st.model->second;
  auto got = loaded(st, key, stamp, file, it->manifest, wait);
  if (!got) {
    // Asked again soon: not a failure to back off from.
    st.model_checked_at.reset();
    return std::unexpected(bad(id, std::string(kStillLoading)));
  }
  if (!*got) {
    // Not used any more either: what it would give is not that model's.
    if (st.model && st.model->first == key) {
      st.model.reset();
      st.model_stamp.reset();
    }
    // The model's own failure (a damaged or changed file), not the
    // parameters'.
    return std::unexpected(EngineError::message_text(got->error()));
  }
  const auto* out = std::get_if<faces::manifest::Embedding>(&it->manifest.output.v);
  if (out == nullptr) return std::unexpected(bad(id, "the chosen model is not a recognition model"));
  std::optional<fs::path> index_path;
  if (lib) index_path = faces_index::index_file(*lib, *settings.embedder);
  st.index.reset(key, out->dim, index_path);
  st.pending.clear();
  st.pending_built_for.reset();
  st.in_flight.clear();
  Model model = std::move(**got);
  st.model = std::make_pair(key, model);
  st.model_stamp = stamp;
  return model;
}

const faces_index::LibraryFaces& library_faces(Session& s) {
  return s.faces.library_faces.update(s.catalog, s.faces.index);
}

std::vector<PhotoId> pending(Session& s, const std::vector<PhotoId>& first, bool search) {
  const auto& st = s.faces;
  const auto& library = library_faces(s);
  // Classes: 0 the photos asked for first, 1 photos with named faces, 2
  // other photos with faces to embed, 3 photos to search for faces.
  const auto first_or = [&](std::uint64_t id, std::uint8_t cls) {
    return std::find(first.begin(), first.end(), PhotoId{id}) != first.end() ? std::uint8_t{0} : cls;
  };
  std::vector<std::pair<std::uint8_t, std::uint64_t>> listed;
  for (const auto& [id, named] : library.lacking()) listed.emplace_back(first_or(id, named ? 1 : 2), id);
  if (search) {
    // Every photo is searched once by each detector, those with faces too
    // (its faces then give way to the new detector's, unless named or
    // moved), and again by a detector whose faces gave way to another's;
    // those with faces to embed are listed above already.
    const auto& lacking = library.lacking();
    for (const auto& [id, photo] : s.catalog.photos()) {
      if (photo->deleted || photo->local || lacking.contains(id.value)) continue;
      if (!searched_now(s, id) && !st.failed_photos.contains(id.value) && !still_unreadable(s, id) &&
          !held_back(st, id))
        listed.emplace_back(first_or(id.value, 3), id.value);
    }
  }
  std::sort(listed.begin(), listed.end());
  std::vector<PhotoId> out;
  out.reserve(listed.size());
  for (const auto& [cls, id] : listed) out.push_back(PhotoId{id});
  return out;
}

void mark_faced(Session& s) {
  auto& st = s.faces;
  for (const auto& [id, faces] : library_faces(s).photos()) {
    if (st.scanned.photos.contains(id)) continue;
    const auto* photo = s.catalog.photo(PhotoId{id});
    if (photo && !others_faces(*photo, st.detected_by) &&
        std::any_of(photo->meta.regions.begin(), photo->meta.regions.end(),
                    [&](const meta::Region& r) { return face(r) && r.description == st.detected_by; })) {
      own(s, PhotoId{id}, true);
    }
  }
}

std::optional<faces_worker::Prepared> prepare(Session& s, PhotoId id, bool search) {
  auto& st = s.faces;
  faces_worker::Prepared job;
  job.key = st.index.key;
  const auto* photo = s.catalog.photo(id);
  if (photo == nullptr) return std::nullopt;
  for (const auto& r : photo->meta.regions)
    if (face(r) && st.index.needs(id, r.rect)) job.faces.push_back(r.rect);
  std::string used;
  // In the window a detector file changed since the pump looked is loaded
  // aside: the photo is listed again once it is.
  if (auto d = face_detect::detector(s, &used, !s.in_desktop_app)) {
    job.detector = *d;
    // A detector chosen since the searched list was: its own list.
    if (search && used != st.scanned.detector) follow_library(s);
    if (used != st.scanned.detector) job.detector = nullptr;
  } else if (d.error().loading) {
    st.pending_built_for.reset();
  }
  job.searched_by = st.scanned.detector;
  job.search = search && job.detector && !photo->deleted && !photo->local && !searched_now(s, id) &&
               !st.failed_photos.contains(id.value) && !held_back(st, id);
  if (!job.search && job.faces.empty()) return std::nullopt;
  job.job = s.preview_job(id, 2048, 2048, false, ::develop::settings::DevelopSettings{});
  if (!job.job) return std::nullopt;
  if (photo->kind == catalog::model::MediaKind::Raw && s.media.preview_loader) {
    if (const std::string* path = catalog::model::file_path(photo->source)) {
      job.preview = faces_worker::Preview{*path, s.media.preview_loader};
    }
  }
  job.generation = st.generation;
  job.photo = id;
  return job;
}

void own(Session& s, PhotoId id, bool changed) {
  auto& st = s.faces;
  (void)st.scanned.add(id);
  // Its faces are this detector's now: the other detectors search it again
  // once they are in use. (A search that changed nothing leaves it on the
  // lists of those that searched it.)
  if (changed) st.take_over(id);
}

namespace {

// own_face: an unnamed face the detector in use found (described `by`).
bool own_face(const meta::Region& r, std::string_view by) {
  return face(r) && face_detect::detected(r) && *r.description == by;
}

bool on_other_list(const faces_index::FacesState& st, PhotoId id) {
  return std::any_of(st.others.begin(), st.others.end(),
                     [&](const faces_index::Scanned& o) { return o.photos.contains(id.value); });
}

// without_foreign: the regions with no unnamed face another detector than
// the one whose faces are described `by` found.
std::vector<meta::Region> without_foreign(const std::vector<meta::Region>& regions, std::string_view by) {
  std::vector<meta::Region> out;
  for (const auto& r : regions)
    if (!(face(r) && face_detect::detected(r) && *r.description != by)) out.push_back(r);
  return out;
}

// own_step: the photos' metadata that undoing `op` brings back keeps no
// unnamed face of another detector than the one in use (which has searched
// those photos and would not search them again).
void own_step(catalog::Op& op, const std::vector<PhotoId>& photos, std::string_view by) {
  if (auto* batch = op.get_if<catalog::ops::Batch>()) {
    for (catalog::Op& inner : batch->ops) own_step(inner, photos, by);
  } else if (auto* set = op.get_if<catalog::ops::SetMeta>();
             set && std::find(photos.begin(), photos.end(), set->id) != photos.end()) {
    set->meta.regions = without_foreign(set->meta.regions, by);
  }
}

// Planned: one search as take_searches stores it.
struct Planned {
  std::size_t at = 0;  // its place among the searches
  PhotoId photo{0};
  std::vector<geom::Rect> found;
  std::optional<catalog::model::Meta> meta;  // none: nothing changes
  bool changed = false;  // its regions change
  bool foreign = false;  // its unnamed faces were another detector's
  bool first = false;    // it had none of the detector in use's before
};

}  // namespace

std::expected<std::vector<Taken>, EngineError> take_searches(Session& s, const std::vector<Search>& searches, Road road) {
  auto& st = s.faces;
  std::vector<Taken> out(searches.size());
  if (searches.empty()) return out;
  follow_library(s);
  const std::string& in_use = st.scanned.detector;
  const std::string by = face_detect::detector_name(s, in_use);
  const std::string& described = st.detected_by;
  std::vector<Planned> plans;
  std::vector<PhotoId> leaving;  // the photos to take off the other lists first
  const auto step = [&](std::string_view what, PhotoId id) {
    if (st.step) st.step(what, id);
  };
  for (std::size_t i = 0; i < searches.size(); ++i) {
    const Search& search = searches[i];
    step(road == Road::scan ? "searched by the scan" : "searched by Detect Faces", search.photo);
    const auto* photo = s.catalog.photo(search.photo);
    // Searched by a detector no longer in use, or (the scan's) by the one
    // in use through Detect Faces meanwhile: its faces are not the ones
    // this search would give.
    if (search.detector != in_use || photo == nullptr || (road == Road::scan && searched_now(s, search.photo))) {
      out[i].kind = Taken::Kind::stale;
      continue;
    }
    Planned p{i, search.photo, search.found, std::nullopt, false, others_faces(*photo, described), false};
    p.first = std::none_of(photo->meta.regions.begin(), photo->meta.regions.end(),
                           [&](const meta::Region& r) { return own_face(r, described); });
    // The faces found take the place of those an earlier detection made;
    // the faces named or moved by hand stay, and none is added where it
    // overlaps one of them or a face the user removed.
    catalog::model::Meta meta = photo->meta;
    meta.regions = face_detect::replace_detected(meta.regions, search.found, by, removed_faces(s, search.photo));
    p.changed = meta.regions != photo->meta.regions;
    const bool changed = p.changed;
    // A photo that loses every unnamed face another detector found and
    // gets none of this one's leaves that detector's list before its faces
    // go (were the program to end in between, the photo would count as
    // searched by it, its faces gone, and never be searched by it again).
    if (changed && p.foreign && on_other_list(st, search.photo) &&
        std::none_of(meta.regions.begin(), meta.regions.end(), [&](const meta::Region& r) { return own_face(r, described); })) {
      if (road == Road::scan) {
        // The scan's: stored once the lists are next written.
        st.take_over(search.photo);
        out[i].kind = Taken::Kind::held;
        continue;
      }
      leaving.push_back(search.photo);
    }
    // Detect Faces stores what it found also when nothing differs.
    if (changed || road == Road::detect) p.meta = std::move(meta);
    plans.push_back(std::move(p));
  }
  if (!leaving.empty()) {
    std::vector<std::pair<faces_index::Scanned*, PhotoId>> left;
    for (faces_index::Scanned& other : st.others)
      for (const PhotoId id : leaving)
        if (other.remove(id)) left.emplace_back(&other, id);
    const auto r = st.save_searched(false);
    if (r) step("lists written", leaving.front());
    if (!r) {
      // Not written: those photos stay as they are, on the lists they
      // were on, and say why.
      const std::string why = "could not save the list of searched photos: " + r.error().message();
      base::log::warn("engine::faces", why);
      for (const auto& [other, id] : left) (void)other->add(id);
      std::erase_if(plans, [&](const Planned& p) {
        if (std::find(leaving.begin(), leaving.end(), p.photo) == leaving.end()) return false;
        out[p.at] = Taken{Taken::Kind::refused, why};
        return true;
      });
    }
  }
  if (road == Road::detect) {
    // The steps of the photos' history made before their faces became this
    // detector's take its faces in (undoing a title brings back the title,
    // never another detector's faces); the step of this search brings back
    // what the photo had but another detector's faces.
    std::vector<catalog::Op> changes;
    std::vector<PhotoId> foreign;
    for (const Planned& p : plans) {
      if (p.first) redetect_history(s, p.photo, p.found, by);
      if (p.foreign) foreign.push_back(p.photo);
      changes.emplace_back(catalog::ops::SetMeta{p.photo, *p.meta});
    }
    if (!changes.empty()) {
      if (auto r = s.commit("Detect Faces", catalog::Op(catalog::ops::Batch{std::move(changes)})); !r)
        return std::unexpected(std::move(r.error()));
      if (!foreign.empty() && !s.undo.empty()) own_step(s.undo.back().op, foreign, described);
      s.skip_sidecars_once = true;
    }
    for (const Planned& p : plans) own(s, p.photo, p.changed);
    if (!plans.empty()) step("stored", plans.front().photo);
    return out;
  }
  for (const Planned& p : plans) {
    if (p.meta) {
      if (auto r = s.apply_system(catalog::Op(catalog::ops::SetMeta{p.photo, *p.meta})); !r) {
        // Not counted searched: the photo is tried again next session
        // rather than counted as searched with its faces lost.
        base::log::warn("engine::faces", "could not store the faces found in a photo: " + r.error().message());
        out[p.at] = Taken{Taken::Kind::refused, r.error().message()};
        continue;
      }
      s.skip_sidecars_once = true;
    }
    own(s, p.photo, p.changed);
    redetect_history(s, p.photo, p.found, by);
    step("stored", p.photo);
  }
  return out;
}

std::pair<std::uint64_t, std::uint64_t> ingest(Session& s, const faces_worker::Done& d) {
  auto& st = s.faces;
  st.in_flight.erase(d.photo.value);
  if (d.generation != st.generation || d.key != st.index.key) return {0, 0};
  if (d.search && !d.found) {
    // Tried again in the next pass, a few times, then given up on; a
    // picture that could not be made is kept with its file's identity,
    // not tried again until the file changes.
    const std::uint32_t tries = ++st.search_tries[d.photo.value];
    if (tries >= faces_index::FacesState::kSearchTries) {
      st.failed_photos.insert(d.photo.value);
      st.search_tries.erase(d.photo.value);
      if (d.unreadable)
        if (auto identity = source_identity(s, d.photo)) st.unreadable.add(d.photo, *identity);
      const auto* photo = s.catalog.photo(d.photo);
      base::log::warn("engine::faces", "could not search " + (photo ? photo->file_name : "photo " + std::to_string(d.photo.value)) +
                                           " for faces (tried " + std::to_string(tries) +
                                           " times): " + d.error.value_or("no picture"));
    } else {
      st.pending_built_for.reset();
    }
  } else if (d.search) {
    st.search_tries.erase(d.photo.value);
    st.unreadable.remove(d.photo);
    auto taken = take_searches(s, {Search{d.photo, d.searched_by, *d.found}}, Road::scan);
    const Taken::Kind kind = taken ? taken->front().kind : Taken::Kind::refused;
    if (kind == Taken::Kind::stale) {
      // The detector in use searches the photo again (unless it has).
      st.pending_built_for.reset();
    } else if (kind == Taken::Kind::held) {
      st.held_back.push_back(std::make_shared<const faces_worker::Done>(d));
      return {0, 0};
    } else if (kind == Taken::Kind::refused) {
      st.failed_photos.insert(d.photo.value);
    }
  }
  std::uint64_t embedded = 0, failed = 0;
  // The faces found come last; those not stored (where a face is kept or
  // was removed, or the search was not taken) have no place in the index.
  const std::size_t found_from = d.found ? d.faces.size() - std::min(d.faces.size(), d.found->size()) : d.faces.size();
  std::vector<faces_index::Quantised> now;
  if (const auto* photo = s.catalog.photo(d.photo); photo && found_from < d.faces.size())
    for (const auto& r : photo->meta.regions)
      if (face(r)) now.push_back(faces_index::quantise(r.rect));
  for (std::size_t i = 0; i < d.faces.size(); ++i) {
    const auto& f = d.faces[i];
    if (i >= found_from && std::find(now.begin(), now.end(), faces_index::quantise(f.rect)) == now.end()) continue;
    if (f.vector && f.vector->size() == st.index.dim) {
      st.index.insert_with_view(d.photo, f.rect, *f.vector, f.view);
      ++embedded;
    } else {
      st.index.mark_failed(d.photo, f.rect);
      ++failed;
    }
  }
  return {embedded, failed};
}

void match_regions(Session& s) {
  auto& st = s.faces;
  const std::pair<std::uint64_t, std::uint64_t> now{s.catalog.state(), st.index.revision()};
  if (st.matched_at == now) return;
  // The photos that may have lost a face since: those the catalog or the
  // index changed, else every photo with entries.
  std::optional<std::vector<PhotoId>> photos;
  if (st.matched_at) {
    photos = s.catalog.changed_since(st.matched_at->first, false);
    if (photos) {
      if (auto more = st.index.changed_since(st.matched_at->second)) photos->insert(photos->end(), more->begin(), more->end());
      else photos.reset();
    }
  }
  if (!photos) photos = st.index.photos();
  for (const PhotoId id : *photos) {
    const auto faces = st.index.faces_of(id);
    if (faces.empty()) continue;
    std::vector<faces_index::Quantised> kept;
    if (const auto* photo = s.catalog.photo(id)) {
      for (const auto& r : photo->meta.regions)
        if (face(r)) kept.push_back(faces_index::quantise(r.rect));
    }
    for (const auto& q : faces)
      if (std::find(kept.begin(), kept.end(), q) == kept.end()) st.index.remove(id, q);
  }
  st.matched_at = std::pair{s.catalog.state(), st.index.revision()};
}

EmbeddedNow embed_now(Session& s, const std::vector<PhotoId>& list, const Model& model, Clock::time_point start,
                      std::chrono::milliseconds budget, bool one_at_least) {
  EmbeddedNow out;
  bool any = false;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const PhotoId id = list[i];
    if ((any || !one_at_least) && Clock::now() - start >= budget) {
      out.left.insert(out.left.end(), list.begin() + static_cast<std::ptrdiff_t>(i), list.end());
      break;
    }
    if (s.faces.in_flight.contains(id.value)) {
      out.left.push_back(id);
      continue;
    }
    any = true;
    auto job = prepare(s, id, false);
    if (!job) continue;
    const auto [e, f] = ingest(s, faces_worker::process(std::move(*job), *model));
    out.embedded += e;
    out.failed += f;
  }
  return out;
}

std::expected<json::Value, EngineError> index(Session& s, const json::Value& p) {
  constexpr std::string_view kId = "faces.index";
  std::uint64_t budget = 200;
  if (const json::Value* b = p.find("budgetMs"); b && b->if_u64()) budget = std::min<std::uint64_t>(*b->if_u64(), 600'000);
  std::vector<PhotoId> first;
  if (const json::Value* ids = p.find("ids"); ids && ids->if_array()) {
    for (const auto& v : *ids->if_array())
      if (v.if_u64()) first.push_back(PhotoId{*v.if_u64()});
  }
  auto model = current_with(s, kId, true);
  if (!model) return std::unexpected(std::move(model.error()));
  (void)collect(s);
  const auto list = pending(s, first, false);
  const auto start = Clock::now();
  EmbeddedNow now;
  if (budget > 0) now = embed_now(s, list, *model, start, std::chrono::milliseconds(budget), true);
  else now.left = list;
  match_regions(s);
  if (auto r = s.faces.index.save(); !r) {
    base::log::warn("engine::faces", "could not save the face embeddings: " + r.error().message());
  }
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  return json::Value(json::Object{{"model", s.faces.index.key},
                                  {"embedded", now.embedded},
                                  {"failed", now.failed},
                                  {"photosDone", static_cast<std::uint64_t>(list.size() - now.left.size())},
                                  {"pendingPhotos", static_cast<std::uint64_t>(now.left.size())},
                                  {"indexedFaces", static_cast<std::uint64_t>(s.faces.index.entries.size())},
                                  {"ms", ms}});
}

}  // namespace engine::cmd::face_recognize::imp
