/*
 * Brings a folder of the library back in line with what is on disk, in two phases. A scan compares
 * the catalog's photos with the files and sorts the differences into a `FolderChanges`: new,
 * moved, missing, metadata. `SyncJob::start` then splits the chosen changes into a `SyncWork`,
 * which does the file work without touching the session, and a `SyncCommit`, which makes the
 * library changes. Steps go from `run` through its `deliver` callback to `apply`, and `finish`
 * must come last, to join the undo steps and hand over the totals. `SyncProgress` carries counters
 * and a cancel flag shared between threads.
 */
#include "engine/files/sync.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <exception>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "catalog/path_text.hpp"
#include "catalog/paths.hpp"
#include "catalog/stacks.hpp"
#include "catalog/text.hpp"
#include "engine/cmd/library/library.hpp"
#include "engine/cmd/library/missing.hpp"
#include "engine/session/session.hpp"
#include "engine/sidecars/read.hpp"
#include "engine/sidecars/sidecar.hpp"
#include "engine/sidecars/write.hpp"

namespace engine::sync {
namespace fs = std::filesystem;

namespace {

json::Value candidates_json(const std::vector<import::ImportCandidate>& list) {
  json::Array a;
  for (const auto& c : list) a.push_back(c.to_json());
  return json::Value(std::move(a));
}

json::Value photos_json(const std::vector<FolderPhoto>& list) {
  json::Array a;
  for (const auto& p : list) a.emplace_back(json::Object{{"id", p.id.value}, {"path", p.path}});
  return json::Value(std::move(a));
}

// Stops at the largest value instead of wrapping round. The test subtracts so that it can't
// overflow itself: with `b` = 3, any `a` above max - 3 gives max.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// `hardware_concurrency` may return 0 when the count isn't known, and 4 is used then. Otherwise
// the count is capped: 6 cores give 6 workers, 12 give 8.
std::size_t worker_bound() {
  std::size_t p = std::thread::hardware_concurrency();
  return p == 0 ? 4 : std::min<std::size_t>(p, 8);
}

// Tells whether something is at the path now. `stat` follows symbolic links, so a link whose
// target is gone counts as absent.
bool queryable(const std::string& path) {
  struct stat st{};
  return ::stat(catalog::native_path(path).c_str(), &st) == 0;
}

// Gives the extension in lower case without its dot: `a/b.JPG` gives `jpg`. The folder part is cut
// off first, so a dot in a folder name is never taken for one. A name whose only dot comes first,
// such as `.jpg`, has no extension.
std::string lower_ext(std::string_view path) {
  auto slash = path.find_last_of('/');
  std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "";
  return catalog::text::lower(name.substr(dot + 1));
}

}  // namespace

// `photos` and `probes` are working data for the later steps and are left out of the JSON.
json::Value FolderChanges::to_json() const {
  json::Object o;
  o.insert_or_assign("path", path);
  o.insert_or_assign("new", candidates_json(new_files));
  o.insert_or_assign("duplicates", duplicates);
  o.insert_or_assign("unreadable", candidates_json(unreadable));
  o.insert_or_assign("missing", photos_json(missing));
  o.insert_or_assign("metadata", photos_json(metadata));
  json::Array m;
  for (const auto& x : moved) m.emplace_back(json::Object{{"id", x.id.value}, {"from", x.from}, {"to", x.to}});
  o.insert_or_assign("moved", json::Value(std::move(m)));
  o.insert_or_assign("offline", offline);
  return json::Value(std::move(o));
}

// Each failure becomes a two-element array of path and message. The path is empty when a whole
// step failed rather than one file.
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

// Adds the two halves of a scan, the files probed and the photos checked, into one pair of done
// and total. The atomics are loaded one after another, so the pair is a reading for display and
// not a consistent snapshot.
std::pair<std::uint64_t, std::uint64_t> SyncProgress::counts() const {
  return {saturating_add(probed.load(), done.load()), saturating_add(found.load(), total.load())};
}

std::vector<PhotoId> folder_ids(const catalog::Catalog& catalog, std::string_view folder) {
  catalog::query::Filter f;
  f.library_folder = std::string(folder);
  return catalog.query(f, catalog::query::Sort{});
}

// Checks the request and gathers what a scan needs from the session, so that `scan_with` can run
// without one. The startup disk is refused even with `disk` set; other whole disks, and folders
// that hold disks, need `disk` to be true.
std::expected<SyncInput, EngineError> SyncInput::create(Session& session, std::string_view given, bool disk) {
  const std::string path(catalog::text::trim(given));
  if (path.empty()) return std::unexpected(EngineError::other("missing `path`"));
  if (catalog::folders::is_startup_disk(path)) {
    return std::unexpected(EngineError::other("choose a folder, not the whole startup disk"));
  }
  // A folder counts only if the library has photos from it, so an unknown or mistyped path ends
  // here, before any disk is read.
  auto ids = folder_ids(session.catalog, path);
  if (ids.empty()) return std::unexpected(EngineError::other(path + ": no photo in the library was imported from it"));
  if (!disk && (catalog::folders::is_disk_root(path) || cmd::library::covers_other_disks(session, path, ids))) {
    return std::unexpected(
        EngineError::other(path + " is a whole disk or holds disks: pass `disk: true` to synchronize it"));
  }
  SyncInput in;
  in.path = path;
  in.ids = std::move(ids);
  in.scan = import::ScanInput::create(session, {path});
  // The file scan and the photo check must look at the same catalog: their results are matched
  // against each other by path and id.
  in.catalog = in.scan.catalog;
  in.naming = session.xmp_prefs().naming;
  return in;
}

// Decides what one photo needs, reading the disk but changing nothing. A sidecar that can't be
// read or parsed gives `Unchanged` rather than an error, so one bad file doesn't stop a scan;
// `read_sidecar` is where such errors get a message.
Check check_photo(const catalog::model::Photo& photo, sidecar::Lookup lookup, const catalog::Catalog& catalog) {
  const std::string* path = catalog::model::file_path(photo.source);
  if (!path || photo.deleted || photo.local) return Check::Unchanged;
  const fs::path file(catalog::native_path(*path));
  struct stat st{};
  if (::stat(file.c_str(), &st) != 0) return Check::Missing;
  // Comes after the test for a missing file on purpose: a copy can be missing or moved along with
  // its file, but sidecar changes are not looked for on it.
  if (photo.copy_of) return Check::Unchanged;
  auto car = sidecar::find_sidecar(file, lookup.naming);
  if (!car) return Check::Unchanged;
  struct stat cs{};
  // The sidecar can vanish between being found and this call. Its size is held to the same 16 MiB
  // limit as the read below.
  if (::stat(car->c_str(), &cs) != 0 || cs.st_size > 16'777'216 || cs.st_mtim.tv_sec < 0) return Check::Unchanged;
  const std::int64_t m = cs.st_mtim.tv_sec;
  // The sidecar must be newer than the later of import and last edit. With import at second 100
  // and edit at 250, a sidecar written at 250 is left alone and one written at 251 is read. When
  // neither time can be parsed, the sidecar is read whatever its age.
  std::optional<std::int64_t> t = catalog::stacks::iso_seconds(photo.imported);
  if (photo.edited) {
    if (auto e = catalog::stacks::iso_seconds(*photo.edited); e && (!t || *e > *t)) t = e;
  }
  if (t && *t >= m) return Check::Unchanged;
  // Never through another user's link in a folder others can write.
  auto text = sidecar::read_sidecar_text(*car, 16'777'216);
  if (!text) return Check::Unchanged;
  // Room has to be reserved before the text is parsed; if it is refused, the photo is passed over
  // as `Unchanged`.
  auto room = sidecar::reserve_parse(sidecar::parse_room(text->text));
  if (!room) return Check::Unchanged;
  auto data = sidecar::parse_sidecar(text->text, crs::Target::for_photo(photo));
  if (!data) return Check::Unchanged;
  if (sidecar::stem_taken(file, *car, lookup.stem_of_another)) sidecar::drop_settings(*data);
  auto resolved = data->resolve_label(catalog);
  // The sidecar is merged into a copy and the copy compared with the photo, so a newer file that
  // says nothing new isn't reported as a change.
  catalog::model::Photo merged = photo;
  sidecar::merge_into(merged, resolved, "");
  const bool same = merged.rating == photo.rating && merged.flag == photo.flag && merged.label == photo.label &&
                    merged.meta == photo.meta && merged.captured == photo.captured &&
                    catalog::model::same_settings(merged.develop, photo.develop);
  return same ? Check::Unchanged : Check::Metadata;
}

// Runs `check_photo` over the pairs on several threads. The result has one entry for each pair, at
// the same index. After a cancel, pairs not reached keep `Unchanged`, so a photo that wasn't
// looked at is never called missing.
std::vector<Check> check_photos(const std::vector<CheckPair>& pairs, const catalog::Catalog& catalog,
                                SyncProgress& progress) {
  progress.total.store(pairs.size());
  std::vector<Check> out(pairs.size(), Check::Unchanged);
  // No pairs still gives one worker, which takes the plain loop below and returns an empty list.
  const std::size_t workers = std::min(std::max<std::size_t>(pairs.size(), 1), worker_bound());
  if (workers <= 1) {
    for (std::size_t i = 0; i < pairs.size() && !progress.cancel.load(); ++i) {
      out[i] = check_photo(*pairs[i].first, pairs[i].second, catalog);
      progress.done.fetch_add(1);
    }
    return out;
  }
  std::mutex mutex;
  std::atomic<std::size_t> next{0};
  std::exception_ptr crash;
  {
    // The inner scope matters: each `jthread` joins as it is destroyed, so `crash` and `out` are
    // read only after the last worker has ended.
    std::vector<std::jthread> threads;
    for (std::size_t w = 0; w < workers; ++w) {
      threads.emplace_back([&] {
        try {
          // `fetch_add` hands each index to exactly one worker, so no photo is checked twice.
          for (std::size_t i = next.fetch_add(1); i < pairs.size() && !progress.cancel.load(); i = next.fetch_add(1)) {
            auto c = check_photo(*pairs[i].first, pairs[i].second, catalog);
            progress.done.fetch_add(1);
            std::lock_guard lock(mutex);
            out[i] = c;
          }
        } catch (...) {
          std::lock_guard lock(mutex);
          // An exception leaving a thread would end the program, so the first one is kept and
          // rethrown by the caller's thread. Moving `next` to the end makes the other workers stop
          // after the photo they are on.
          if (!crash) crash = std::current_exception();
          next.store(pairs.size());
        }
      });
    }
  }
  if (crash) std::rethrow_exception(crash);
  return out;
}

// Reads and parses a photo's sidecar, turning each failure into a message. `seen` may be null; if
// given, it is filled only once the parse has succeeded.
std::expected<sidecar::SidecarData, std::string> read_sidecar(
    const std::string& path, sidecar::Lookup lookup, crs::Target target,
    std::optional<std::pair<fs::path, sidecar::SidecarState>>* seen) {
  const fs::path file(catalog::native_path(path));
  auto car = sidecar::find_sidecar(file, lookup.naming);
  if (!car) return std::unexpected(std::string("no XMP sidecar"));
  const std::string shown = catalog::path_text(car->native());
  // Never through another user's link in a folder others can write.
  auto read = sidecar::read_sidecar_text(*car, 16'777'216);
  if (!read) {
    // This depends on the wording of the error message from `read_sidecar_text`. If that text
    // changes, the shorter message below is no longer given.
    if (read.error().message().ends_with(" bytes is too large to read"))
      return std::unexpected(shown + ": too large for an XMP sidecar");
    return std::unexpected(shown + ": " + read.error().message());
  }
  const std::string& text = read->text;
  auto room = sidecar::reserve_parse(sidecar::parse_room(text));
  if (!room) return std::unexpected(shown + ": " + room.error());
  auto data = sidecar::parse_sidecar(text, target);
  if (!data) return std::unexpected(shown + ": " + data.error());
  // Recorded before `drop_settings`, so that the state describes the sidecar as it was read and
  // not the part kept for this photo.
  if (seen) seen->emplace(*car, sidecar::state_read(text, *data));
  if (sidecar::stem_taken(file, *car, lookup.stem_of_another)) sidecar::drop_settings(*data);
  return std::move(*data);
}

// Compares just the fields listed here; a difference in another, such as `imported`, doesn't
// count. Two null references are equal, and one null differs from any photo.
bool same_for_sync(const PhotoRef& a, const PhotoRef& b) {
  if (a == b) return true;
  if (!a || !b) return false;
  if (a->source != b->source || a->local != b->local || a->deleted != b->deleted || a->copy_of != b->copy_of ||
      a->content_hash != b->content_hash || a->label != b->label || a->flag != b->flag || a->rating != b->rating ||
      a->file_size != b->file_size || a->captured != b->captured || a->edited != b->edited ||
      !catalog::model::same_settings(a->develop, b->develop)) {
    return false;
  }
  catalog::model::Meta ma = a->meta;
  catalog::model::Meta mb = b->meta;
  // Regions are cleared on the copies, so photos that differ in nothing else are still the same
  // here.
  ma.regions.clear();
  mb.regions.clear();
  return ma == mb;
}

// Runs the photo check and the file scan side by side, then matches photos whose file is gone with
// files that turned up elsewhere. What matches is moved; what is left over is missing on one side
// and new on the other.
FolderChanges scan_with(SyncInput input, SyncProgress& progress) {
  FolderChanges out;
  out.path = input.path;
  const catalog::Catalog& cat = *input.catalog;
  for (auto id : input.ids) {
    if (auto p = cat.shared_photo(id)) out.photos.push_back(std::move(p));
  }
  struct stat st{};
  if (::stat(catalog::native_path(input.path).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    // Returned early with only `path` and `photos` filled. Without this, a disk that isn't
    // connected would make every photo in the folder look missing.
    out.offline = true;
    return out;
  }
  std::vector<PhotoId> present;
  for (const auto& p : out.photos) present.push_back(p->id);
  auto namings = sidecar::lookups_in(cat, input.naming, present);
  std::vector<CheckPair> pairs;
  // `out.photos`, `namings`, `pairs` and later `checks` all go by the same index, so none of them
  // may be filtered or sorted alone.
  for (std::size_t i = 0; i < out.photos.size(); ++i) pairs.emplace_back(out.photos[i], namings[i]);

  std::vector<Check> checks;
  std::exception_ptr crash;
  import::ScanOutput scanned;
  {
    // The checker has a thread of its own while this one scans for files. Closing the scope joins
    // it, and `checks` and `crash` must not be read before that.
    std::jthread checker([&] {
      try {
        checks = check_photos(pairs, cat, progress);
      } catch (...) {
        crash = std::current_exception();
      }
    });
    scanned = import::scan_with(std::move(input.scan), progress.cancel, progress.found, progress.probed);
  }
  if (crash) std::rethrow_exception(crash);
  out.probes = std::move(scanned.probe_cache);

  std::vector<FolderPhoto> provisional;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const auto& photo = *pairs[i].first;
    const std::string* path = catalog::model::file_path(photo.source);
    if (!path || photo.deleted || photo.local) continue;
    if (checks[i] == Check::Missing) provisional.push_back(FolderPhoto{photo.id, *path});
    if (checks[i] == Check::Metadata) out.metadata.push_back(FolderPhoto{photo.id, *path});
  }

  // Moved photos: a missing path matched to a file found, by content, else
  // by size, dimensions, extension and capture time when unique.
  std::vector<std::pair<std::string, PhotoRef>> distinct;
  {
    std::unordered_set<std::string> seen;
    for (const auto& m : provisional) {
      // Photos that share a file, such as a photo and its copy, count as one lost path here.
      // Counted twice, they would use up two matches by content, or spoil the test for a single
      // candidate below.
      if (seen.insert(m.path).second) distinct.emplace_back(m.path, cat.shared_photo(m.id));
    }
  }
  std::unordered_map<std::string, std::string> matches;  // missing path → found path
  std::unordered_set<std::string> targets;
  std::unordered_map<std::string, std::deque<std::string>> queues;
  // Lost paths with equal content wait in a queue, and each found file takes the first. If `a.jpg`
  // and `b.jpg` are lost with the same content and `x.jpg` and `y.jpg` are found in that order,
  // `a` goes to `x` and `b` to `y`.
  for (const auto& [path, photo] : distinct) {
    if (photo && photo->content_hash) queues[import::content_key(*photo->content_hash, photo->file_size)].push_back(path);
  }
  // A file the library already has at that very path can't be where another photo moved to.
  // Duplicates of other kinds stay in, since a moved file can have the same content as its own
  // photo.
  auto usable = [](const import::ImportCandidate& c) { return !c.error && c.duplicate != std::optional<std::string>("path"); };
  if (!out.probes.empty()) {
    for (const auto& c : scanned.candidates) {
      if (!usable(c)) continue;
      auto probe = out.probes.find(c.path);
      if (probe == out.probes.end() || !probe->second.content_hash) continue;
      auto q = queues.find(import::content_key(*probe->second.content_hash, probe->second.file_size));
      if (q == queues.end() || q->second.empty()) continue;
      matches[q->second.front()] = c.path;
      targets.insert(c.path);
      q->second.pop_front();
    }
  }
  using Key = std::tuple<std::uint64_t, std::uint32_t, std::uint32_t, std::string>;
  std::map<Key, std::vector<std::pair<std::string, std::optional<std::string>>>> lost, found;
  for (const auto& [path, photo] : distinct) {
    // The weaker match is only for photos with no content hash, and only when size and dimensions
    // are known; zeros would make unrelated files look alike.
    if (!photo || photo->content_hash || !photo->file_size || !photo->width || !photo->height) continue;
    lost[{photo->file_size, photo->width, photo->height, lower_ext(path)}].emplace_back(path, photo->captured);
  }
  for (const auto& c : scanned.candidates) {
    if (!usable(c) || targets.contains(c.path) || !c.file_size || !c.width || !c.height) continue;
    found[{c.file_size, c.width, c.height, lower_ext(c.path)}].emplace_back(c.path, c.captured);
  }
  for (const auto& [key, l] : lost) {
    auto f = found.find(key);
    // Needs exactly one lost and one found file for the key. Two lost JPEGs with the same size and
    // dimensions match nothing, as there is no telling which is which. Capture times can rule a
    // match out only when both are known.
    if (l.size() != 1 || f == found.end() || f->second.size() != 1) continue;
    const auto& [from, when] = l.front();
    const auto& [to, found_when] = f->second.front();
    if (when && found_when && *when != *found_when) continue;
    matches[from] = to;
    targets.insert(to);
  }

  for (const auto& c : scanned.candidates) {
    // Files claimed by a moved photo are left out, or they would be imported a second time as new.
    if (targets.contains(c.path)) continue;
    if (!c.duplicate) {
      (c.error ? out.unreadable : out.new_files).push_back(c);
    } else if (*c.duplicate != "path") {
      ++out.duplicates;
    } else if (c.existing) {
      const auto* photo = cat.photo(*c.existing);
      // The library has this path only through a photo marked `local`, so the file is offered as
      // new. The duplicate marks are cleared on a copy, so the candidate reads like any other new
      // file.
      if (photo && photo->local && !photo->deleted) {
        auto fresh = c;
        fresh.duplicate.reset();
        fresh.existing.reset();
        out.new_files.push_back(std::move(fresh));
      }
    }
  }
  // Goes over every lost photo, not just the distinct paths, so that copies move together with the
  // file they share.
  for (const auto& m : provisional) {
    if (auto it = matches.find(m.path); it != matches.end()) {
      out.moved.push_back(FolderMoved{m.id, m.path, it->second});
    } else {
      out.missing.push_back(m);
    }
  }
  return out;
}

std::expected<FolderChanges, EngineError> scan_folder(Session& session, std::string_view path, bool disk) {
  auto input = SyncInput::create(session, path, disk);
  if (!input) return std::unexpected(std::move(input.error()));
  SyncProgress progress;
  auto changes = scan_with(std::move(*input), progress);
  if (changes.offline) {
    return std::unexpected(
        EngineError::other(changes.path + " is not there (moved, renamed, or on a disk that isn't connected)"));
  }
  return changes;
}

// ---- synchronising

std::expected<std::pair<SyncWork, SyncCommit>, EngineError> SyncJob::start(Session& session, FolderChanges changes,
                                                                          const Options& options) {
  if (changes.offline) {
    return std::unexpected(
        EngineError::other(changes.path + " is not there (moved, renamed, or on a disk that isn't connected)"));
  }
  SyncWork work;
  SyncCommit commit;
  import::ImportOptions io;
  io.mode = import::ImportMode::Add;
  io.on_deleted = import::OnDeleted::Restore;
  io.organize = import::Organize{};
  io.rename_start = 0;
  if (options.import_new && !changes.new_files.empty()) {
    session.probe_cache = std::move(changes.probes);
    auto job = import::ImportJob::create(session, io);
    if (!job) return std::unexpected(std::move(job.error()));
    work.job = std::move(*job);
    for (const auto& c : changes.new_files) work.new_paths.push_back(c.path);
    work.job->coming = work.new_paths;
  }
  commit.import_time = work.job ? work.job->import_time : session.now();
  if (options.read_metadata) {
    std::vector<PhotoId> ids;
    for (const auto& m : changes.metadata) ids.push_back(m.id);
    auto namings = sidecar::lookups_in(session.catalog, session.xmp_prefs().naming, ids);
    for (std::size_t i = 0; i < changes.metadata.size(); ++i) {
      const auto* photo = session.catalog.photo(changes.metadata[i].id);
      // A photo can have left the library since the scan. It is skipped without shifting
      // `namings`, which was built from the full list.
      if (!photo) continue;
      work.metadata.push_back(MetadataEntry{changes.metadata[i].path, changes.metadata[i].id, namings[i],
                                            crs::Target::for_photo(*photo)});
    }
  }
  if (options.relink_moved) work.moved = std::move(changes.moved);
  if (options.remove_missing) work.missing = std::move(changes.missing);
  commit.options = io;
  // Lets `apply` notice that another library has been opened since.
  commit.library_token = session.library_token;
  return std::pair<SyncWork, SyncCommit>{std::move(work), std::move(commit)};
}

// Does the disk work and hands results on in steps: imports, relinks, removals, then metadata.
// Cancelling or a false from `deliver` ends the run; steps already delivered are not taken back.
void SyncWork::run(SyncProgress& progress, const std::function<bool(SyncStep)>& deliver) {
  progress.total.store((job ? new_paths.size() : 0) + moved.size() + missing.size() + metadata.size());
  progress.done.store(0);
  if (job) {
    const std::size_t chunk = import::batch_size();
    for (std::size_t at = 0; at < new_paths.size(); at += chunk) {
      if (progress.cancel.load()) return;
      // The last part may be shorter: with a batch of 10, 25 files go as 10, 10 and 5.
      const std::size_t end = std::min(new_paths.size(), at + chunk);
      std::vector<std::string> part(new_paths.begin() + static_cast<std::ptrdiff_t>(at),
                                    new_paths.begin() + static_cast<std::ptrdiff_t>(end));
      auto prepared = job->prepare_files(part, progress.cancel);
      progress.done.fetch_add(part.size());
      if (!deliver(SyncStep{SyncStep::Import{std::move(prepared)}})) return;
    }
  }
  if (progress.cancel.load()) return;
  SyncStep::Relink relink;
  for (const auto& m : moved) {
    struct stat st{};
    // Looks at the disk again, as time may have passed since the scan. A photo is relinked only if
    // the new file is still there and the old path is still empty.
    const bool there = ::stat(catalog::native_path(m.to).c_str(), &st) == 0 && S_ISREG(st.st_mode);
    if (there && !queryable(m.from)) relink.to.emplace_back(m.id, m.to);
  }
  // Counts the skipped ones too, so that `done` can reach `total`.
  progress.done.fetch_add(moved.size());
  if (!relink.to.empty() && !deliver(SyncStep{std::move(relink)})) return;
  if (progress.cancel.load()) return;
  SyncStep::Remove remove;
  for (const auto& m : missing) {
    // A file that has come back since the scan keeps its photo in the library.
    if (!queryable(m.path)) remove.ids.push_back(m.id);
  }
  progress.done.fetch_add(missing.size());
  if (!remove.ids.empty() && !deliver(SyncStep{std::move(remove)})) return;
  // Sidecars go in steps of a few, as imports do, so that each step is
  // filed quickly.
  const std::size_t chunk = import::batch_size();
  SyncStep::ReadMetadata read;
  for (const auto& e : metadata) {
    // Leaves the loop instead of returning, so sidecars already read are still delivered below.
    if (progress.cancel.load()) break;
    ReadEntry entry{e.path, e.id, std::unexpected(std::string()), std::nullopt};
    entry.data = read_sidecar(e.path, e.lookup, e.target, &entry.seen);
    read.entries.push_back(std::move(entry));
    progress.done.fetch_add(1);
    if (read.entries.size() >= chunk) {
      if (!deliver(SyncStep{std::move(read)})) return;
      // The moved-from step is set afresh before it is filled again.
      read = {};
    }
  }
  if (!read.entries.empty()) deliver(SyncStep{std::move(read)});
}

// Makes one step's changes in the session. Failures are collected in `failed` instead of ending
// the run, and a total grows only after its commit has succeeded.
void SyncCommit::apply(Session& session, SyncStep step) {
  if (session.library_token != library_token) {
    failed.emplace_back("", "another library was opened: the rest of the synchronize was dropped");
    return;
  }
  // The undo stack had `undo_mark` entries after this job's last commit. Another size now means
  // something else was done or undone in between, so the steps can't be joined into one; the flag
  // is never reset.
  if (undo_mark && session.undo.size() != *undo_mark) undo_broken = true;
  const std::uint64_t before = session.commit_count;
  auto fail = [&](const EngineError& e) { failed.emplace_back("", e.message()); };
  if (auto* imp = std::get_if<SyncStep::Import>(&step.v)) {
    auto r = import::commit_prepared(session, options, import_time, std::move(imp->prepared));
    if (r) {
      imported += r->imported.size();
      for (auto& f : r->failed) failed.push_back(std::move(f));
    } else {
      fail(r.error());
    }
  } else if (auto* rel = std::get_if<SyncStep::Relink>(&step.v)) {
    catalog::ops::Batch batch;
    for (const auto& [id, path] : rel->to) {
      // The photo can have gone since the step was prepared; an operation is added only for one
      // still in the catalog.
      if (session.catalog.photo(id)) batch.ops.push_back(cmd::missing::relink_op(id, path));
    }
    const std::size_t n = batch.ops.size();
    if (n > 0) {
      if (auto r = session.commit("Relink Moved Photos", std::move(batch)); r) {
        relinked += n;
      } else {
        fail(r.error());
      }
    }
  } else if (auto* rem = std::get_if<SyncStep::Remove>(&step.v)) {
    catalog::ops::Batch batch;
    for (auto id : rem->ids) {
      const auto* p = session.catalog.photo(id);
      if (p && !p->deleted && !p->local) batch.ops.push_back(catalog::ops::SetDeleted{id, true});
    }
    const std::size_t n = batch.ops.size();
    if (n > 0) {
      if (auto r = session.commit("Remove Missing Photos", std::move(batch)); r) {
        removed += n;
      } else {
        fail(r.error());
      }
    }
  } else if (auto* md = std::get_if<SyncStep::ReadMetadata>(&step.v)) {
    catalog::ops::Batch batch;
    std::uint64_t photos = 0;
    std::vector<std::pair<fs::path, sidecar::SidecarState>> seen;
    for (auto& e : md->entries) {
      // A sidecar that failed is noted under its own path and the others go on, so one bad file
      // doesn't hold up the batch.
      if (!e.data) {
        failed.emplace_back(e.path, e.data.error());
        continue;
      }
      auto op = session.sidecar_op(e.id, *e.data);
      if (!op) {
        failed.emplace_back(e.path, op.error().message());
        continue;
      }
      batch.ops.push_back(std::move(*op));
      ++photos;
      if (e.seen) seen.push_back(std::move(*e.seen));
    }
    if (!batch.ops.empty()) {
      if (auto r = session.commit("Read Metadata from File", std::move(batch)); r) {
        read += photos;
        // What the sidecars held is the library's once it holds it: the
        // base a later change by another program is told from.
        if (!seen.empty() && session.persist()) {
          for (auto& [path, state] : seen) session.remember_sidecar(path, std::move(state));
        }
      } else {
        fail(r.error());
      }
    }
  }
  // Counts the commits that really happened, as a step may make none. A step without a commit
  // leaves the mark where it was.
  if (session.commit_count != before) {
    undo_steps += session.commit_count - before;
    undo_mark = session.undo.size();
  }
}

// Builds the report and joins the job's commits into a single undo entry. It moves the failures
// out, so it is meant to be called once, after the last `apply`.
Report SyncCommit::finish(Session& session) {
  Report report;
  for (auto& f : failed) {
    // Drops repeats that follow each other: three steps refused because another library was opened
    // leave one line, not three.
    if (!report.failed.empty() && report.failed.back() == f) continue;
    report.failed.push_back(std::move(f));
  }
  failed.clear();
  std::size_t n = 0;
  // Stays 0 if the library or the undo stack changed under the job, so that steps from elsewhere
  // are never folded in. Three commits with nothing in between give 3.
  if (session.library_token == library_token && !undo_broken && undo_mark && *undo_mark == session.undo.size()) {
    n = std::min<std::size_t>(session.undo.size(), undo_steps);
  }
  session.merge_undo(n, "Synchronize Folder");
  // A single step is given the label directly. `n` is no larger than the undo stack, so there is
  // an entry to take from the back.
  if (n == 1) session.undo.back().label = "Synchronize Folder";
  report.imported = imported;
  report.relinked = relinked;
  report.removed = removed;
  report.read = read;
  return report;
}

// Does the whole job in one call. The steps are gathered first and applied afterwards, so all the
// file work is over before `commit` makes its first change.
std::expected<Report, EngineError> synchronize_now(Session& session, FolderChanges changes, const Options& options) {
  auto started = SyncJob::start(session, std::move(changes), options);
  if (!started) return std::unexpected(std::move(started.error()));
  auto& [work, commit] = *started;
  SyncProgress progress;
  std::vector<SyncStep> steps;
  work.run(progress, [&](SyncStep s) {
    steps.push_back(std::move(s));
    return true;
  });
  for (auto& s : steps) commit.apply(session, std::move(s));
  return commit.finish(session);
}

Backend default_backend() {
  Backend b;
  b.scan = scan_folder;
  b.synchronize = synchronize_now;
  return b;
}

// One instance for the whole program, built on first use. It is returned by reference, so its
// functions can be replaced, and `scan` and `synchronize` below then use the replacements.
Backend& backend() {
  static Backend b = default_backend();
  return b;
}

std::expected<FolderChanges, EngineError> scan(Session& session, std::string_view path, bool disk) {
  return backend().scan(session, path, disk);
}

std::expected<Report, EngineError> synchronize(Session& session, FolderChanges changes, const Options& options) {
  return backend().synchronize(session, std::move(changes), options);
}

}  // namespace engine::sync
