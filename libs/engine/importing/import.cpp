// Import jobs, options, records and the scan of import candidates.

#include "engine/importing/import.hpp"

#include <algorithm>
#include <thread>
#include <unordered_set>

#include "catalog/path_text.hpp"
#include "catalog/text.hpp"
#include "engine/store/library.hpp"
#include "engine/session/memory.hpp"
#include "engine/files/move_fs.hpp"
#include "engine/files/rename_template.hpp"
#include "engine/session/session.hpp"

namespace engine::import {
namespace fs = std::filesystem;

// The match is exact, so "Copy" gives nullopt just like an unknown word, and the caller has to
// handle that.
std::optional<ImportMode> parse_mode(std::string_view word) {
  if (word == "add") return ImportMode::Add;
  if (word == "copy") return ImportMode::Copy;
  if (word == "move") return ImportMode::Move;
  return std::nullopt;
}

std::optional<OnDeleted> parse_on_deleted(std::string_view word) {
  if (word == "skip") return OnDeleted::Skip;
  if (word == "restore") return OnDeleted::Restore;
  if (word == "fresh") return OnDeleted::Fresh;
  return std::nullopt;
}

// The fixed words are compared before any trimming, so " day " is not ByDay. What remains needs a
// slash, a backslash or a brace to count as a template: "day/" becomes Custom, while "week" gives
// nullopt.
std::optional<Organize> Organize::parse(std::string_view text) {
  if (text == "day" || text == "date" || text == "byDay") return Organize{Kind::ByDay, {}};
  if (text == "month" || text == "byMonth") return Organize{Kind::ByMonth, {}};
  if (text == "flat" || text == "none" || text == "intoOneFolder") return Organize{Kind::IntoOneFolder, {}};
  if (text.find_first_of("/\\{") != std::string_view::npos) {
    return Organize{Kind::Custom, std::string(catalog::text::trim(text))};
  }
  return std::nullopt;
}

namespace {

bool digits(std::string_view s) {
  // all_of is true for an empty range, hence the separate test for empty text. The plain range
  // check keeps the result independent of the locale.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// dated: "YYYY-MM-DD" when the text starts with a date written with "-" or
// ":" between its parts.
std::optional<std::string> dated(std::string_view date) {
  // This length check makes the fixed positions read below valid. For example, "2024:05:17
  // 10:22:03" has ":" at 4 and 7 and comes out as "2024-05-17".
  if (date.size() < 10) return std::nullopt;
  const char sep = date[4];
  if ((sep != '-' && sep != ':') || date[7] != sep) return std::nullopt;
  if (!digits(date.substr(0, 4)) || !digits(date.substr(5, 2)) || !digits(date.substr(8, 2))) return std::nullopt;
  std::string out(date.substr(0, 10));
  out[4] = '-';
  out[7] = '-';
  return out;
}

}  // namespace

std::vector<std::string> Organize::folders(const catalog::model::Photo& photo) const {
  // The import time stands in only when there is no capture date at all. A capture date that is
  // present but does not parse leads to "undated", not to the import time.
  const std::string& date = photo.captured ? *photo.captured : photo.imported;
  const auto day = dated(date);
  switch (kind) {
    case Kind::ByDay:
      // Two levels, as for a dated photo, so the folder depth stays the same. A photo of
      // 2024-05-17 goes to 2024/2024-05-17 here, and to 2024/2024-05 under ByMonth.
      if (!day) return {"undated", "undated"};
      return {day->substr(0, 4), *day};
    case Kind::ByMonth:
      if (!day) return {"undated", "undated"};
      return {day->substr(0, 4), day->substr(0, 7)};
    case Kind::IntoOneFolder:
      return {};
    case Kind::Custom:
      return rename::expand_folder(tmpl, photo, 1);
  }
  return {};
}

std::size_t batch_size() {
  std::size_t p = std::thread::hardware_concurrency();
  // hardware_concurrency may return 0 when the number of cores is not known.
  if (p == 0) return 8;
  // With 2 cores this gives max(8, 4) = 8, with 6 it gives 12, and with 32 the inner limit holds
  // it at 16.
  return std::max<std::size_t>(8, 2 * std::min<std::size_t>(p, 8));
}

// Hash "abc" with size 120 gives "abc/120". Both sides of a content look-up must build their keys
// here, or equal files will not meet.
std::string content_key(std::string_view hash, std::uint64_t size) {
  std::string key(hash);
  key.push_back('/');
  key += std::to_string(size);
  return key;
}

bool reusable(const media::ProbeInfo& probe, const std::string& path) {
  // Without a recorded modification time a change could not be noticed, so such a probe is not
  // reused.
  if (!probe.probed_mtime_ns) return false;
  const auto now = file_stamp(path);
  return now && now->regular && now->size == probe.file_size && now->mtime_ns == *probe.probed_mtime_ns;
}

// ---- records

namespace {

// An absent value becomes a default json::Value, so the key is still written and readers can rely
// on finding it.
json::Value opt_text(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(); }
json::Value opt_id(const std::optional<PhotoId>& id) { return id ? json::Value(id->value) : json::Value(); }

}  // namespace

json::Value ImportCandidate::to_json() const {
  json::Object o;
  o.insert_or_assign("path", path);
  o.insert_or_assign("name", name);
  o.insert_or_assign("format", format);
  o.insert_or_assign("kind", std::string(catalog::model::json_name(kind)));
  o.insert_or_assign("width", width);
  o.insert_or_assign("height", height);
  o.insert_or_assign("fileSize", file_size);
  o.insert_or_assign("captured", opt_text(captured));
  o.insert_or_assign("duplicate", opt_text(duplicate));
  o.insert_or_assign("existing", opt_id(existing));
  o.insert_or_assign("error", opt_text(error));
  if (preview_only) o.insert_or_assign("previewOnly", *preview_only);
  return json::Value(std::move(o));
}

json::Value Duplicate::to_json() const {
  json::Object o;
  o.insert_or_assign("path", path);
  o.insert_or_assign("existing", opt_id(existing));
  o.insert_or_assign("reason", reason);
  if (existing_deleted) o.insert_or_assign("existingDeleted", true);
  return json::Value(std::move(o));
}

json::Value Moved::to_json() const {
  json::Object o;
  o.insert_or_assign("from", from);
  o.insert_or_assign("to", to);
  if (!sidecars.empty()) {
    json::Array a;
    for (const auto& s : sidecars) a.emplace_back(s);
    o.insert_or_assign("sidecars", json::Value(std::move(a)));
  }
  return json::Value(std::move(o));
}

json::Value Kept::to_json() const {
  json::Object o;
  o.insert_or_assign("path", path);
  o.insert_or_assign("reason", reason);
  return json::Value(std::move(o));
}

json::Value ImportReport::to_json() const {
  // Photo ids are written as their bare values, while the records in `list` write themselves
  // through to_json.
  auto ids = [](const std::vector<PhotoId>& v) {
    json::Array a;
    for (auto id : v) a.emplace_back(id.value);
    return json::Value(std::move(a));
  };
  auto list = [](const auto& v) {
    json::Array a;
    for (const auto& x : v) a.push_back(x.to_json());
    return json::Value(std::move(a));
  };
  json::Object o;
  o.insert_or_assign("imported", ids(imported));
  o.insert_or_assign("duplicates", list(duplicates));
  if (!restored.empty()) o.insert_or_assign("restored", ids(restored));
  if (!moved.empty()) o.insert_or_assign("moved", list(moved));
  if (!kept.empty()) o.insert_or_assign("kept", list(kept));
  json::Array f;
  // Each failure is a two-element array, [path, error], not an object.
  for (const auto& [path, error] : failed) f.emplace_back(json::Array{json::Value(path), json::Value(error)});
  o.insert_or_assign("failed", json::Value(std::move(f)));
  o.insert_or_assign("scanned", scanned);
  o.insert_or_assign("sidecars", sidecars);
  if (!warnings.empty()) {
    json::Array w;
    for (const auto& x : warnings) w.push_back(json::to_value(x));
    o.insert_or_assign("warnings", json::Value(std::move(w)));
  }
  return json::Value(std::move(o));
}

// ---- the job

namespace {

// disk_root: the library folder when the open library keeps its files on
// disk; `in_memory` tells whether a library without files is open.
std::optional<std::string> disk_root(const Session& session, bool& in_memory) {
  // Set before the early return, so the caller can tell the two empty results apart: false means
  // no library is open, true means one without files is.
  in_memory = false;
  if (!session.library) return std::nullopt;
  if (dynamic_cast<const library::MemoryLibrary*>(session.library.get())) {
    in_memory = true;
    return std::nullopt;
  }
  return catalog::path_text(session.library->folder().native());
}

bool blank(std::string_view s) { return catalog::text::trim(s).empty(); }

}  // namespace

std::expected<ImportJob, EngineError> ImportJob::create(Session& session, const ImportOptions& options) {
  bool in_memory = false;
  auto root = disk_root(session, in_memory);
  // Refused before recorded moves are finished or anything is taken from the session. A library in
  // memory is let through because its job runs as Add anyway.
  if (options.mode == ImportMode::Move && options.local && !in_memory) {
    return std::unexpected(EngineError::other("browsing a folder never moves its files"));
  }
  // A move an earlier import left unfinished (killed after the library
  // was saved) is finished first: its originals are not duplicates.
  finish_recorded_moves(session);
  ImportJob job;
  // A library in memory has no folder to place files in, so its files are only referenced. The
  // options copied below keep the requested mode, so code that acts on the mode must read
  // effective_mode.
  job.effective_mode = in_memory ? ImportMode::Add : options.mode;
  job.library_root = root;
  // A blank destination falls through to the library's own folder: a root of /lib gives
  // /lib/Originals. With neither, destination stays empty, which only Add accepts.
  if (options.destination && !blank(*options.destination)) {
    job.destination = *options.destination;
  } else if (root) {
    job.destination = catalog::path_text((fs::path(catalog::native_path(*root)) / "Originals").native());
  }
  // This check comes before the probe cache is moved out, so a refused job leaves the session's
  // cache in place.
  if (job.effective_mode != ImportMode::Add && !job.destination) {
    return std::unexpected(EngineError::other("copying or moving needs a destination folder or an open library"));
  }
  job.options = options;
  job.catalog = session.catalog;
  job.ignore_deleted = options.on_deleted == OnDeleted::Fresh;
  job.probe_cache = std::move(session.probe_cache);
  // A moved-from map is valid but its contents are unspecified; clearing it leaves the session
  // with a definitely empty cache.
  session.probe_cache.clear();
  job.prober = session.prober;
  job.dng_writer = default_dng_writer();
  job.import_time = session.now();
  job.next_number = std::max<std::uint64_t>(1, options.rename_start);
  job.sidecar_naming = session.xmp_prefs().naming;
  return job;
}

// Calls add up: each one raises the found counter and appends to `coming`. Expand all sources
// before preparing the first batch, since the choice of sidecar depends on knowing the files still
// to come.
ExpandResult ImportJob::expand(const std::vector<std::string>& paths) {
  auto r = expand_within(paths, library_root, kMaxDepth, kMaxEntries);
  progress->found.fetch_add(r.files.size());
  coming.insert(coming.end(), r.files.begin(), r.files.end());
  return r;
}

// ---- scanning

ScanInput ScanInput::create(Session& session, std::vector<std::string> paths) {
  ScanInput in;
  bool in_memory = false;
  in.library_root = disk_root(session, in_memory);
  // The scan gets its own copy of the catalog, held as const, so it does not read the session's
  // catalog from another thread.
  in.catalog = std::make_shared<const catalog::Catalog>(session.catalog);
  in.probe_cache = std::move(session.probe_cache);
  session.probe_cache.clear();
  in.prober = session.prober;
  in.paths = std::move(paths);
  return in;
}

namespace {

std::string name_of(const std::string& path) {
  // "/card/IMG_1.CR3" gives "IMG_1.CR3". A path ending in a slash would leave an empty name, so
  // the whole path is returned instead.
  auto slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return name.empty() ? path : name;
}

// path_key: a path text compared component by component.
std::string path_key(std::string_view text) {
  // Normalizing is purely lexical: "/a/./b.jpg" and "/a/b.jpg" get the same key, but the disk is
  // not consulted and links are not resolved.
  return catalog::path_text(fs::path(catalog::native_path(text)).lexically_normal().native());
}

}  // namespace

ScanOutput scan_with(ScanInput input, ScanProgress& progress) {
  return scan_with(std::move(input), progress.cancel, progress.total, progress.done);
}

// Sorts the found files into those the catalog knows by path and those needing a probe, then looks
// up the probed content in the catalog. `known` and `results` are keyed by position in
// found.files, which lets the last loop emit candidates in the order found, whatever order the
// facts arrived in.
ScanOutput scan_with(ScanInput input, const std::atomic<bool>& cancel, std::atomic<std::uint64_t>& total,
                     std::atomic<std::uint64_t>& done) {
  ScanOutput out;
  auto found = expand_within(input.paths, input.library_root, kMaxDepth, kMaxEntries);
  const catalog::Catalog& cat = *input.catalog;

  // Files the library has by path: their facts come from the catalog.
  std::unordered_map<std::string, std::size_t> wanted;
  // emplace keeps the first position when two found paths share a key.
  for (std::size_t i = 0; i < found.files.size(); ++i) wanted.emplace(path_key(found.files[i]), i);
  std::unordered_map<std::size_t, ImportCandidate> known;
  for (const auto& [id, photo] : cat.photos()) {
    const std::string* p = catalog::model::file_path(photo->source);
    if (!p) continue;
    auto it = wanted.find(path_key(*p));
    if (it == wanted.end()) continue;
    ImportCandidate c;
    c.existing = id;
    c.path = *p;
    c.format = photo->format;
    c.kind = photo->kind;
    c.width = photo->width;
    c.height = photo->height;
    c.file_size = photo->file_size;
    c.captured = photo->captured;
    c.duplicate = "path";
    known[it->second] = std::move(c);
  }

  // Unknown files: reuse kept probes of unchanged files, probe the rest.
  std::vector<std::size_t> unknown;
  for (std::size_t i = 0; i < found.files.size(); ++i) {
    if (!known.contains(i)) unknown.push_back(i);
  }
  // Only files unknown by path are counted. With 10 unknown files and 4 reusable probes, total is
  // 10 and done starts at 4 before probing begins.
  total.store(unknown.size());
  std::unordered_map<std::size_t, media::ProbeResult> results;
  std::vector<std::string> to_probe;
  std::vector<std::size_t> to_probe_index;
  std::uint64_t reused = 0;
  for (auto i : unknown) {
    const std::string& path = found.files[i];
    // extract removes the entry from the cache, so an outdated probe is dropped here and a valid
    // one can be moved without a copy.
    auto node = input.probe_cache.extract(path);
    if (!node.empty() && reusable(node.mapped(), path)) {
      results.emplace(i, std::move(node.mapped()));
      ++reused;
    } else {
      to_probe.push_back(path);
      // to_probe and to_probe_index grow together; the second leads each probe result back to its
      // position in found.files.
      to_probe_index.push_back(i);
    }
  }
  done.store(reused);
  auto probed = probe_all(input.prober, to_probe, done, cancel);
  memory::release();
  // The loop runs over the results returned, not the files requested. A file left without a result
  // gets no entry and is reported as "not probed" below.
  for (std::size_t k = 0; k < probed.size(); ++k) results.emplace(to_probe_index[k], std::move(probed[k]));

  // Content look-up: the library photos holding a probed content.
  std::unordered_set<std::string> hashes;
  // The wanted keys are collected first, so the walk over the catalog keeps only photos that can
  // match a file of this scan.
  for (const auto& [i, r] : results) {
    if (r && r->content_hash) hashes.insert(content_key(*r->content_hash, r->file_size));
  }
  std::unordered_map<std::string, std::optional<PhotoId>> by_content;
  if (!hashes.empty()) {
    for (const auto& [id, photo] : cat.photos()) {
      if (!photo->content_hash) continue;
      auto key = content_key(*photo->content_hash, photo->file_size);
      if (hashes.contains(key)) by_content[key] = id;
    }
  }

  for (std::size_t i = 0; i < found.files.size(); ++i) {
    const std::string& path = found.files[i];
    if (auto k = known.find(i); k != known.end()) {
      // Path and facts are the catalog's; only the name is taken from the path as found.
      ImportCandidate c = k->second;
      c.name = name_of(path);
      out.candidates.push_back(std::move(c));
      continue;
    }
    ImportCandidate c;
    c.path = path;
    c.name = name_of(path);
    auto r = results.find(i);
    if (r == results.end()) {
      c.error = "not probed";
    } else if (!r->second) {
      c.error = r->second.error();
    } else {
      const media::ProbeInfo& p = *r->second;
      c.format = p.format;
      c.kind = p.kind;
      c.width = p.width;
      c.height = p.height;
      c.file_size = p.file_size;
      // The file's own time stands in when the probe found no capture date.
      c.captured = p.captured ? p.captured : p.file_time;
      c.preview_only = p.preview_only_reason;
      if (p.content_hash) {
        auto key = content_key(*p.content_hash, p.file_size);
        if (auto hit = by_content.find(key); hit != by_content.end()) {
          c.duplicate = "content";
          c.existing = hit->second;
        } else {
          // Remembers content the library lacks, with no photo id, so that a later equal file in
          // the same scan is caught. Of two identical new files, the first is an ordinary
          // candidate and the second is a "content" duplicate whose `existing` is empty.
          by_content.emplace(std::move(key), std::nullopt);
        }
      }
      // Successful probes are kept, duplicates included. Failed ones are not, so a later scan
      // probes those files again.
      out.probe_cache.insert_or_assign(path, p);
    }
    out.candidates.push_back(std::move(c));
  }
  // Entries the expansion skipped come after the files, each with its reason as the error, so they
  // still show up in the result.
  for (const auto& [path, why] : found.skipped) {
    ImportCandidate c;
    c.path = path;
    c.name = name_of(path);
    c.error = why;
    out.candidates.push_back(std::move(c));
  }
  return out;
}

std::vector<ImportCandidate> scan(Session& session, std::vector<std::string> paths) {
  ScanProgress progress;
  auto out = scan_with(ScanInput::create(session, std::move(paths)), progress);
  // create emptied the session's cache, so this hands it the probes of this scan; earlier entries
  // for other paths are gone.
  session.probe_cache = std::move(out.probe_cache);
  // A member of a local is not moved implicitly on return, so without std::move the whole list
  // would be copied.
  return std::move(out.candidates);
}

}  // namespace engine::import
