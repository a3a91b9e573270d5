// Preparing an import: per file, duplicate or Local photo taken over, probe
// failure, or a file placed (in place, copied, moved, converted to DNG) and
// ready for the catalog; and the copy workers that run the transfers.

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "base/log.hpp"
#include "catalog/path_text.hpp"
#include "catalog/text.hpp"
#include "engine/files/regular.hpp"
#include "engine/session/guard.hpp"
#include "engine/importing/import.hpp"
#include "engine/session/memory.hpp"
#include "engine/files/rename_template.hpp"
#include "engine/session/session.hpp"
#include "engine/sidecars/sidecar.hpp"
#include "engine/cmd/preview/convert.hpp"
#include "raw/dngwrite.hpp"
#include "raw/probe.hpp"

namespace engine::import {
namespace fs = std::filesystem;

namespace {

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

std::string file_name_text(const std::string& path) {
  return catalog::path_text(fs::path(catalog::native_path(path)).filename().native());
}

std::string text_of(const fs::path& p) { return catalog::path_text(p.native()); }

// read_text: a sidecar's text, when it is a regular file that can be read
// and is not too large. Never through another user's link in a folder
// others can write (a sidecar planted as a link to a private file is not
// read, and the log says so).
std::optional<std::string> read_text(const fs::path& path) {
  auto file = regular::open_beside(path.native());
  if (!file) {
    if (file.error().find(" is another user's link (to ") != std::string::npos)
      base::log::warn("engine::import", "import: sidecar not read: " + file.error());
    return std::nullopt;
  }
  if (file->size() > sidecar::kMaxSidecarBytes) return std::nullopt;
  auto bytes = file->read_all();
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

}  // namespace

DngWriter default_dng_writer() {
  // The program's own conversion: verified against the raw before it gets
  // a name beside it, never replacing a file.
  return [](const std::string& raw_path, const MayAdopt& may_adopt) {
    return cmd::convert::write_dng_with(nullptr, raw_path, {}, may_adopt);
  };
}

std::string clash_stem_key(std::string_view name) {
  std::string stem(name);
  auto dot = stem.rfind('.');
  if (dot != std::string::npos && dot != 0) stem.resize(dot);
  for (;;) {
    std::size_t end = stem.size();
    std::size_t i = end;
    while (i > 0 && stem[i - 1] >= '0' && stem[i - 1] <= '9') --i;
    if (i == end || i == 0 || stem[i - 1] != '-' || i - 1 == 0) break;
    stem.resize(i - 1);
  }
  return catalog::text::lower(stem);
}

PreparedItem run_transfer(const Transfer& t, const DngWriter& dng_writer, const MayAdopt& may_adopt) {
  const fs::path source(catalog::native_path(t.source));
  const fs::path folder(catalog::native_path(t.directory));
  auto file = std::make_shared<ReadyFile>();
  file->probe = t.probe;
  file->source = t.source;
  file->sidecar = t.sidecar;
  if (t.how.kind == How::Kind::Move) file->sidecar_seen = t.sidecar_seen;
  if (t.how.kind == How::Kind::Move) {
    auto placed = import_move::place(source, folder, t.how.name.value_or(file_name_text(t.source)), t.own_stem);
    if (!placed) return PreparedItem{PreparedItem::Failed{t.source, placed.error()}};
    file->path = text_of(placed->to);
    file->placed = std::move(*placed);
    return PreparedItem{PreparedItem::Ready{std::move(file)}};
  }
  std::string name = t.how.name.value_or(file_name_text(t.source));
  if (name.empty()) name = "photo";
  std::optional<preview::hash::Hash128> expected;
  if (t.probe.content_hash) expected = preview::hash::Hash128::parse(*t.probe.content_hash);
  bool adopted = false;
  auto copied = import_move::copy_new(source, folder, name, expected, &adopted, may_adopt);
  if (!copied) return PreparedItem{PreparedItem::Failed{t.source, copied.error()}};
  file->path = text_of(*copied);
  // A copy found in place (left by an import that was killed) is removed
  // only when it served a conversion to DNG.
  if (!adopted) file->written = import_move::written_of(*copied);
  if (t.dng) {
    const std::uint64_t size = t.probe.file_size;
    const std::uint64_t want = size > std::numeric_limits<std::uint64_t>::max() / 6
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : size * 6;
    auto permit = memory::work_gate().acquire(want);
    auto dng = dng_writer ? dng_writer(file->path, may_adopt)
                          : std::expected<std::string, std::string>(std::unexpected(std::string("no DNG writer")));
    if (dng) {
      // The raw copy only served the conversion; one adopted from a killed
      // import is no file of the library either (may_adopt said so).
      if (!adopted || may_adopt) ::unlink(copied->c_str());
      file->path = *dng;
      file->probe.format = "DNG";
      file->written = import_move::written_of(fs::path(catalog::native_path(*dng)));
    } else {
      base::log::warn("engine::import", "import " + t.source + ": copy as DNG: " + dng.error());
      file->dng_refused = dng.error();
    }
  }
  // The card's sidecars go with the copy: what other programs keep there
  // stays with the photo once the card is wiped.
  auto carried = import_move::carry_copies(source, fs::path(catalog::native_path(file->path)), t.own_stem);
  if (!carried) {
    if (file->written) import_move::remove_if_unchanged(fs::path(catalog::native_path(file->path)), *file->written);
    return PreparedItem{PreparedItem::Failed{t.source, carried.error()}};
  }
  file->carried = std::move(*carried);
  return PreparedItem{PreparedItem::Ready{std::move(file)}};
}

namespace {

// take_back: undoes the file side of an outcome that will not be used.
void take_back(const PreparedItem& item) {
  if (const auto* r = std::get_if<PreparedItem::Ready>(&item.v)) {
    if (r->file->placed) import_move::rollback(*r->file->placed);
    if (r->file->written) {
      import_move::remove_if_unchanged(fs::path(catalog::native_path(r->file->path)), *r->file->written);
    }
    import_move::remove_carried(r->file->carried);
  }
}

constexpr std::string_view kWorkerStopped = "import: a copy worker stopped unexpectedly";

}  // namespace

void ImportJob::run_plan(Plan& plan, std::vector<PreparedItem>& items, const std::atomic<bool>& cancel) {
  std::vector<Transfer> transfers = std::move(plan.transfers);
  plan.transfers.clear();
  const std::size_t n = transfers.size();
  std::vector<std::optional<PreparedItem>> outcomes(n);
  // Files of the library are never taken as an import's copy.
  const MayAdopt may_adopt = [files = library_files](const fs::path& p) {
    return !files->contains(catalog::path_text(p.native()));
  };
  auto step = [&](std::size_t i) -> std::optional<PreparedItem> {
    if (cancel.load()) return std::nullopt;
    auto r = guard::catch_panic("import", [&] { return run_transfer(transfers[i], dng_writer, may_adopt); });
    progress->done.fetch_add(1);
    if (!r) return PreparedItem{PreparedItem::Failed{transfers[i].source, r.error()}};
    return std::move(*r);
  };
  const std::size_t workers = probe_worker_count(n);
  if (workers <= 1) {
    for (std::size_t i = 0; i < n; ++i) outcomes[i] = step(i);
  } else {
    std::mutex mutex;
    std::size_t next = 0;
    auto loop = [&](std::optional<std::size_t> index) {
      if (index) {
        const std::string name = "zv-import-copy-" + std::to_string(*index);
        ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
      }
      for (;;) {
        std::size_t i;
        {
          std::lock_guard lock(mutex);
          if (next >= n) return;
          i = next++;
        }
        std::optional<PreparedItem> outcome;
        try {
          outcome = step(i);
          std::lock_guard lock(mutex);
          outcomes[i] = std::move(outcome);
        } catch (...) {
          // The worker cannot go on: its transfer fails and whatever it
          // placed is taken back.
          base::log::error("engine::import", kWorkerStopped);
          if (outcome) take_back(*outcome);
          std::lock_guard lock(mutex);
          outcomes[i] = PreparedItem{PreparedItem::Failed{transfers[i].source, std::string(kWorkerStopped)}};
          return;
        }
      }
    };
    {
      std::vector<std::jthread> threads;
      for (std::size_t w = 0; w < workers; ++w) {
        try {
          threads.emplace_back(loop, std::optional<std::size_t>(w));
        } catch (const std::system_error&) {
          // A thread that cannot start is left out.
        }
      }
    }
    // Transfers no worker reached (none could start, or all stopped).
    loop(std::nullopt);
  }
  std::size_t k = 0;
  for (auto& item : plan.items) {
    std::optional<PreparedItem> got;
    if (item) {
      got = std::move(*item);
    } else if (k < n) {
      got = std::move(outcomes[k++]);
    }
    if (!got) continue;
    if (const auto* r = std::get_if<PreparedItem::Ready>(&got->v)) {
      if (r->file->probe.content_hash) {
        by_content[content_key(*r->file->probe.content_hash, r->file->probe.file_size)] = std::nullopt;
      }
    }
    items.push_back(std::move(*got));
  }
  plan.items.clear();
}

namespace {

// index_spellings: the files of the library named as `files` are (by file
// name) keyed in the job's by_file, each once per job.
void index_spellings(ImportJob& job, const std::vector<std::string>& files) {
  bool asked = false;
  for (const auto& path : files) {
    if (!job.by_path.contains(path)) {
      asked = true;
      break;
    }
  }
  if (!asked) return;
  if (!job.library_names) {
    job.library_names.emplace();
    for (const auto& [path, known] : job.by_path) (*job.library_names)[file_name_text(path)].push_back(path);
  }
  for (const auto& path : files) {
    if (job.by_path.contains(path)) continue;
    auto named = job.library_names->find(file_name_text(path));
    if (named == job.library_names->end()) continue;
    for (const auto& known : named->second) {
      std::string key = job.keys.key(known).text;
      if (key != known) job.by_file.try_emplace(std::move(key), known);
    }
    job.library_names->erase(named);
  }
}

// raw_by_name: a file not probed yet is taken for a raw unless its
// extension is one of an ordinary image.
bool raw_by_name(std::string_view path) {
  const std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || path.find('/', dot) != std::string_view::npos) return true;
  static constexpr std::string_view kImages[] = {"jpg", "jpeg", "png", "tif",  "tiff", "webp", "psd",
                                                 "jxl", "gif",  "bmp", "heic", "heif", "hif",  "avif"};
  const std::string ext = lower_ascii(path.substr(dot + 1));
  return std::find(std::begin(kImages), std::end(kImages), ext) == std::end(kImages);
}

// join_stem_groups: the files of the import (all it takes in when they
// are known, and this batch's) in the job's stem groups, and, with the
// catalog (the first batch), the library's photos of those stems.
void join_stem_groups(ImportJob& job, const catalog::Catalog* catalog, const std::vector<std::string>& files) {
  if (catalog) {
    for (const auto& [id, photo] : catalog->photos()) job.next_member_id = std::max(job.next_member_id, id.value);
  }
  auto join = [&](const std::string& path) {
    auto& group = job.stem_groups[sidecar::stem_key(path)];
    if (std::any_of(group.begin(), group.end(), [&](const sidecar::StemMember& m) { return m.path == path; })) return;
    group.push_back(sidecar::StemMember{path, raw_by_name(path), PhotoId{++job.next_member_id}});
  };
  for (; job.coming_joined < job.coming.size(); ++job.coming_joined) join(job.coming[job.coming_joined]);
  for (const auto& path : files) join(path);
  if (!catalog) return;
  for (const auto& [id, photo] : catalog->photos()) {
    const std::string* p = catalog::model::file_path(photo->source);
    if (!p || !sidecar::eligible(*photo)) continue;
    auto group = job.stem_groups.find(sidecar::stem_key(*p));
    if (group == job.stem_groups.end()) continue;
    // A file the library has is counted as its photo.
    std::erase_if(group->second, [&](const sidecar::StemMember& m) { return m.path == *p; });
    group->second.push_back(sidecar::StemMember{*p, photo->kind == catalog::model::MediaKind::Raw, id});
  }
}

// import_owners: the stem owners of this batch's files, their probes
// saying which are raws.
sidecar::StemOwners import_owners(ImportJob& job, const std::vector<std::string>& files,
                                  const std::vector<std::string>& probed,
                                  const std::vector<std::optional<media::ProbeResult>>& results) {
  join_stem_groups(job, nullptr, files);
  for (std::size_t i = 0; i < probed.size(); ++i) {
    if (!results[i] || !*results[i]) continue;
    for (auto& m : job.stem_groups[sidecar::stem_key(probed[i])]) {
      if (m.path == probed[i]) m.raw = (*results[i])->is_raw;
    }
  }
  std::vector<sidecar::StemMember> members;
  std::unordered_set<std::string> keys;
  for (const auto& path : files) {
    std::string key = sidecar::stem_key(path);
    if (!keys.insert(key).second) continue;
    const auto& group = job.stem_groups[key];
    members.insert(members.end(), group.begin(), group.end());
  }
  return sidecar::StemOwners::of(members);
}

}  // namespace

Prepared ImportJob::prepare_files(const std::vector<std::string>& files, const std::atomic<bool>& cancel) {
  Prepared out;
  out.total = files.size();
  // 1. Look-ups from the catalog, on the first call.
  if (catalog) {
    join_stem_groups(*this, &*catalog, files);
    for (const auto& [id, photo] : catalog->photos()) {
      if (const std::string* p = catalog::model::file_path(photo->source)) library_files->insert(*p);
      if (ignore_deleted && photo->deleted) continue;
      if (const std::string* p = catalog::model::file_path(photo->source)) by_path[*p] = {id, photo->local};
      if (photo->content_hash) by_content[content_key(*photo->content_hash, photo->file_size)] = id;
    }
    catalog.reset();
  }
  // 2. Files the library has by path, under this spelling or another one
  // (the same file through a link, "..", "." or a repeated slash).
  std::vector<std::string> probe_list;
  index_spellings(*this, files);
  for (const auto& path : files) {
    auto it = by_path.find(path);
    if (it == by_path.end()) {
      const std::string key = keys.key(path).text;
      it = by_path.find(key);
      if (auto f = by_file.find(key); it == by_path.end() && f != by_file.end()) it = by_path.find(f->second);
      if (it == by_path.end()) {
        probe_list.push_back(path);
        continue;
      }
    }
    auto& [id, local] = it->second;
    if (local && !options.local) {
      local = false;
      out.items.push_back(PreparedItem{PreparedItem::Adopt{id}});
    } else {
      out.items.push_back(PreparedItem{PreparedItem::Duplicate{id, path, std::nullopt, 0, "path"}});
    }
    progress->done.fetch_add(1);
  }
  // 3. Probing, kept probes of unchanged files reused.
  std::vector<std::optional<media::ProbeResult>> results(probe_list.size());
  std::vector<std::string> fresh;
  std::vector<std::size_t> fresh_index;
  for (std::size_t i = 0; i < probe_list.size(); ++i) {
    auto node = probe_cache.extract(probe_list[i]);
    if (!node.empty() && reusable(node.mapped(), probe_list[i])) {
      results[i] = std::move(node.mapped());
    } else {
      fresh.push_back(probe_list[i]);
      fresh_index.push_back(i);
    }
  }
  progress->to_probe.fetch_add(fresh.size());
  auto probed = probe_all(prober, fresh, progress->probed, cancel);
  for (std::size_t k = 0; k < probed.size(); ++k) results[fresh_index[k]] = std::move(probed[k]);

  // 4. Deciding each probed file.
  const sidecar::StemOwners owners = import_owners(*this, files, probe_list, results);
  Plan plan;
  std::unordered_set<std::string> waiting_content;
  std::unordered_set<std::string> waiting_clash;
  bool stopped = false;
  auto run_early = [&] {
    run_plan(plan, out.items, cancel);
    waiting_content.clear();
    waiting_clash.clear();
    if (cancel.load()) stopped = true;
  };
  const bool in_place_only = !destination;
  for (std::size_t i = 0; i < probe_list.size() && !stopped; ++i) {
    if (cancel.load()) break;
    const std::string& path = probe_list[i];
    media::ProbeResult result =
        results[i] ? std::move(*results[i]) : media::ProbeResult(std::unexpected(std::string("not probed")));
    if (!result) {
      base::log::warn("engine::import", "import " + path + ": " + result.error());
      progress->done.fetch_add(1);
      plan.items.emplace_back(PreparedItem{PreparedItem::Failed{path, result.error()}});
      continue;
    }
    media::ProbeInfo probe = std::move(*result);
    // Content already in the library, or earlier in this import.
    std::optional<std::string> ckey;
    if (probe.content_hash && !options.local) {
      ckey = content_key(*probe.content_hash, probe.file_size);
      if (waiting_content.contains(*ckey)) {
        run_early();
        if (stopped) break;
      }
      if (auto hit = by_content.find(*ckey); hit != by_content.end()) {
        progress->done.fetch_add(1);
        plan.items.emplace_back(PreparedItem{
            PreparedItem::Duplicate{hit->second, path, probe.content_hash, probe.file_size, "content"}});
        continue;
      }
    }
    // The XMP: the sidecar, else a raw's embedded packet.
    const fs::path native(catalog::native_path(path));
    std::optional<std::string> xmp;
    std::optional<SeenSidecar> seen;
    const bool stem_of_another =
        owners.naming_of(path, sidecar::SidecarNaming::Stem) == sidecar::SidecarNaming::Full;
    if (auto car = sidecar::find_sidecar(native, owners.naming_of(path, sidecar_naming))) {
      xmp = read_text(*car);
      if (xmp) {
        const auto h = preview::hash::hash_bytes(*xmp);
        seen = SeenSidecar{*car, h.hi, h.lo, xmp->size()};
      }
    }
    if (!xmp && probe.is_raw && probe.xmp) xmp = probe.xmp;
    std::optional<sidecar::SidecarData> data;
    if (xmp) {
      const bool raw_target = probe.is_raw && !probe.preview_only_reason;
      const auto target = raw_target ? crs::Target::raw(catalog::model::relative_wb_camera(probe.format, probe.meta.camera))
                                     : crs::Target::rendered();
      // The parse held in the memory budget, as every sidecar's is.
      auto room = sidecar::reserve_parse(sidecar::parse_room(*xmp));
      auto parsed = room ? sidecar::parse_sidecar(*xmp, target) : std::unexpected(std::move(room.error()));
      room = base::ledger::SharedHold();
      if (parsed) {
        data = std::move(*parsed);
        // The sidecar of the photo owning the stem: its metadata is read,
        // its development is that photo's, and it is that photo's to keep.
        if (seen && sidecar::stem_taken(native, seen->path, stem_of_another)) {
          sidecar::drop_settings(*data);
          seen.reset();
        }
      } else {
        seen.reset();
        base::log::warn("engine::import", "import " + path + ": XMP: " + parsed.error());
      }
    }
    if (data) probe.captured = sidecar::captured_from(*data, probe.captured);
    if (!probe.captured) probe.captured = probe.file_time;

    bool in_place = in_place_only || effective_mode == ImportMode::Add;
    bool noted = in_place_only && effective_mode == ImportMode::Move;
    if (!in_place) {
      const fs::path dest(catalog::native_path(*destination));
      const bool within = import_move::inside(native, dest) ||
                          (library_root && import_move::inside(native, fs::path(catalog::native_path(*library_root))));
      if (within) {
        in_place = true;
        noted = effective_mode == ImportMode::Move;
      }
    }
    if (noted) {
      plan.items.emplace_back(
          PreparedItem{PreparedItem::Kept{path, "already inside the destination or the library: added where it is"}});
    }
    if (in_place) {
      if (probe.content_hash) by_content[content_key(*probe.content_hash, probe.file_size)] = std::nullopt;
      progress->done.fetch_add(1);
      auto file = std::make_shared<ReadyFile>();
      file->probe = std::move(probe);
      file->source = path;
      file->path = path;
      file->sidecar = std::move(data);
      if (file->sidecar) file->sidecar_seen = std::move(seen);
      plan.items.emplace_back(PreparedItem{PreparedItem::Ready{std::move(file)}});
      continue;
    }
    // A transfer.
    const std::string file_name = file_name_text(path);
    auto temp = catalog::model::Photo::create(PhotoId{0}, catalog::model::FileSource{path}, file_name, probe.format,
                                              0, 0, import_time);
    temp.meta = probe.meta;
    temp.captured = probe.captured;
    std::optional<std::string> new_name;
    if (options.rename && !catalog::text::trim(*options.rename).empty()) {
      new_name = rename::expand(*options.rename, temp, next_number);
      ++next_number;
    }
    fs::path directory(catalog::native_path(*destination));
    for (const auto& level : options.organize.folders(temp)) directory /= catalog::native_path(level);
    const std::string dir_text = text_of(directory);
    const std::string target_name = new_name ? *new_name : (file_name.empty() ? std::string("photo") : file_name);
    Transfer t;
    t.directory = dir_text;
    t.dir_key = catalog::text::lower(dir_text);
    t.stem_key = clash_stem_key(target_name);
    const std::string clash = t.dir_key + '\0' + t.stem_key;
    if (waiting_clash.contains(clash)) {
      run_early();
      if (stopped) break;
    }
    if (effective_mode == ImportMode::Move) {
      struct stat st{};
      const bool link = ::lstat(native.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
      if (link) {
        plan.items.emplace_back(PreparedItem{PreparedItem::Kept{
            path, "a symbolic link: the file it points to was copied, the link and its target stay"}});
        t.how = How{How::Kind::Copy, new_name};
      } else {
        t.how = How{How::Kind::Move, new_name ? new_name : std::optional<std::string>(file_name)};
      }
    } else {
      t.how = How{How::Kind::Copy, new_name};
      t.dng = options.dng && probe.is_raw && lower_ascii(probe.format) != "dng";
    }
    t.source = path;
    t.own_stem = !stem_of_another;
    if (data) t.sidecar_seen = std::move(seen);
    t.sidecar = std::move(data);
    t.probe = std::move(probe);
    waiting_clash.insert(clash);
    if (ckey) waiting_content.insert(*ckey);
    plan.items.emplace_back(std::nullopt);
    plan.transfers.push_back(std::move(t));
  }
  // 7. The rest of the plan.
  run_plan(plan, out.items, cancel);
  return out;
}

void Prepared::revalidate_add(const Session& session) {
  auto norm = [](std::string s) {
    for (auto& c : s) {
      if (c == '\\') c = '/';
    }
    return s;
  };
  std::unordered_map<std::string, PhotoId> paths;
  std::unordered_map<std::string, PhotoId> contents;
  for (const auto& [id, photo] : session.catalog.photos()) {
    if (const std::string* p = catalog::model::file_path(photo->source)) paths[norm(*p)] = id;
    if (photo->content_hash) contents[content_key(*photo->content_hash, photo->file_size)] = id;
  }
  for (auto& item : items) {
    auto* r = std::get_if<PreparedItem::Ready>(&item.v);
    if (!r) continue;
    const ReadyFile& f = *r->file;
    std::optional<PhotoId> id;
    std::string reason;
    bool own_path = false;
    if (auto it = paths.find(norm(f.path)); it != paths.end()) {
      id = it->second;
      reason = "path";
      own_path = f.path != f.source;
    } else if (auto is = paths.find(norm(f.source)); is != paths.end()) {
      id = is->second;
      reason = "path";
    } else if (f.probe.content_hash) {
      if (auto ic = contents.find(content_key(*f.probe.content_hash, f.probe.file_size)); ic != contents.end()) {
        id = ic->second;
        reason = "content";
      }
    }
    if (!id) continue;
    // A placed file the library now uses itself is left alone.
    if (f.placed && !own_path) import_move::rollback(*f.placed);
    item.v = PreparedItem::Duplicate{id, f.source, f.probe.content_hash, f.probe.file_size, reason};
  }
}

void Prepared::add_skipped(const std::vector<std::pair<std::string, std::string>>& skipped) {
  for (const auto& [path, why] : skipped) {
    base::log::warn("engine::import", "import " + path + ": " + why);
    items.push_back(PreparedItem{PreparedItem::Failed{path, why}});
    ++total;
  }
}

void Prepared::rollback() {
  for (const auto& item : items) take_back(item);
}

}  // namespace engine::import
