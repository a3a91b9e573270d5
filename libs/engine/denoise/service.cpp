/*
 * Keeps a session's denoised pictures in step with its chosen model, making them one at a time in
 * the background. pump drives it: it refreshes the model, rescans the product folder when due,
 * collects a finished job, queues the photos that want denoising and starts the next. A job runs
 * on a detached thread with its own JobSpec and reports through Progress and OutcomeSlot, so it
 * does not touch the Session. Product files are named by a key made from model and photo, so a
 * change of either leads to another file. Exports use the same make_product, and MakingSlot keeps
 * two makers off one file.
 */
#include "engine/denoise/service.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <iostream>
#include <set>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include "base/parallel.hpp"
#include "base/pool.hpp"
#include "base/utf8.hpp"
#include "catalog/safe_file.hpp"
#include "denoise_core/product.hpp"
#include "denoise_core/run.hpp"
#include "engine/files/regular.hpp"
#include "engine/session/memory.hpp"
#include "engine/session/session.hpp"
#include "engine/store/store.hpp"
#include "preview/hash.hpp"
#include "raw/probe.hpp"
#include "raw/raw.hpp"

namespace engine::denoise {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using catalog::model::Photo;

// ---- the state

State& State::operator=(State&& other) noexcept {
  // Without this test a self-assignment would cancel the state's own job. The job being replaced
  // is cancelled before its handle is overwritten, because afterwards nothing could reach its
  // cancel flag.
  if (this != &other) {
    stop_running();
    active = std::move(other.active);
    install = std::move(other.install);
    queue = std::move(other.queue);
    model_dir = std::move(other.model_dir);
    settings = std::move(other.settings);
    running = std::move(other.running);
    // A moved-from optional still counts as holding a value, so without the reset `other` would
    // seem to have a job running, with empty pointers in it.
    other.running.reset();
    last_refresh = other.last_refresh;
    last_scan = other.last_scan;
    loader = std::move(other.loader);
    failures = std::move(other.failures);
    cancelled = std::move(other.cancelled);
    generation = other.generation;
    made = other.made;
    activity = std::move(other.activity);
    rescan = other.rescan;
  }
  return *this;
}

State::~State() { stop_running(); }

// Asks the job to stop and lets go of it without waiting. The thread has its own shared pointers
// to the progress and the outcome, so both stay valid until it ends.
void State::stop_running() {
  if (running && running->progress) running->progress->cancel = true;
  running.reset();
}

// ---- names

std::string identity(const Photo& photo) {
  // The content hash survives a move or a rename of the file. Without one, path and size stand in,
  // as in "file:/a/b.dng:1000", so a moved file counts as a different photo. The prefixes keep the
  // path and demo forms apart.
  if (photo.content_hash) return *photo.content_hash;
  if (const auto* path = catalog::model::file_path(photo.source)) {
    return fmt::format("file:{}:{}", *path, photo.file_size);
  }
  return fmt::format("demo:{}", std::get<catalog::model::DemoSource>(photo.source).scene);
}

// The result is the file name of the product. Changing the tag, the number or the order of the
// fields gives every photo a new name, and the existing products are no longer found.
std::string product_key(std::string_view key, const Photo& photo) {
  preview::hash::Hasher128 h;
  h.str("zvdn");
  h.u64(1);
  h.str(key);
  h.str(identity(photo));
  return h.finish().to_string();
}

// Builds "id@hash:size", where the hash in the installed record goes before the manifest's. An
// unreadable size counts as 0, so the key also changes when the model file disappears or is
// replaced by one of another length.
std::string model_key(const Installed& model) {
  std::string sha;
  if (const auto* v = model.record.find("sha256"); v && v->is_string()) {
    sha = v->as_string();
  } else if (model.manifest.sha256) {
    sha = *model.manifest.sha256;
  }
  std::error_code ec;
  const auto size = fs::file_size(model.model, ec);
  return fmt::format("{}@{}:{}", model.manifest.id, sha, ec ? 0 : size);
}

bool denoisable(const Photo& photo) {
  return photo.kind == catalog::model::MediaKind::Raw && !photo.preview_only &&
         catalog::model::file_path(photo.source) != nullptr && !photo.deleted;
}

std::optional<fs::path> products_dir(const Session& s) {
  if (const auto* lib = library::folder_library(s)) return lib->folder() / "denoise";
  return std::nullopt;
}

namespace {

void forget_running(State& d) {
  if (d.running && d.running->progress) d.running->progress->cancel = true;
  d.running.reset();
}

std::size_t index_size(const Session& s) { return s.media.denoise_index().ids().size(); }

// A cancel holds for the model it was made under. After a change of model the stored key no longer
// matches.
bool is_cancelled(const State& d, PhotoId id) {
  auto it = d.cancelled.find(id);
  return it != d.cancelled.end() && d.active && it->second == d.active->key;
}

}  // namespace

// Re-reads the settings and finds the chosen model, at most once in two seconds unless forced,
// since callers such as pump and enqueue ask for it each time.
void refresh_active(Session& s, bool force) {
  auto& d = s.denoise;
  const auto now = Clock::now();
  if (d.last_refresh && !force && now - *d.last_refresh < std::chrono::seconds(2)) return;
  d.last_refresh = now;
  d.settings = read_settings(d.model_dir);
  std::optional<Installed> chosen;
  std::string key;
  if (d.model_dir && d.settings.model) {
    for (auto& m : installed_models(d.model_dir)) {
      if (m.manifest.id == *d.settings.model) {
        chosen = std::move(m);
        break;
      }
    }
    if (chosen) key = model_key(*chosen);
  }
  // The same key keeps the Active object, and with it the slot holding the loaded network, the
  // queue and the running job. Replacing it here would load the model again at each refresh.
  if (d.active && chosen && d.active->key == key) return;
  if (!d.active && !chosen) return;
  if (chosen) {
    Active a;
    a.manifest = chosen->manifest;
    a.id = chosen->manifest.id;
    a.model = chosen->model;
    a.key = key;
    d.active = std::move(a);
  } else {
    d.active.reset();
  }
  // The job, the queue, the failures and the cancels all belonged to the previous model. The
  // rescan makes the next pump rebuild the index, whose entries carry keys of that model.
  forget_running(d);
  d.queue.clear();
  d.failures.clear();
  d.cancelled.clear();
  d.rescan = true;
}

// Works out where the product belongs and under which key. Nothing is looked up on disk, so the
// file may not exist.
std::optional<std::pair<media::DenoiseSpec, std::string>> spec(const Session& s, const Photo& photo) {
  const auto dir = products_dir(s);
  if (!dir || !s.denoise.active) return std::nullopt;
  auto key = product_key(s.denoise.active->key, photo);
  media::DenoiseSpec sp;
  sp.path = (*dir / (key + ".zvdn")).string();
  sp.key = key;
  return std::pair{std::move(sp), std::move(key)};
}

// Copies what the job needs out of the Session, because the thread that uses it runs beside the
// session. The slot is shared and not copied, so a network loaded by one job serves the next.
std::optional<JobSpec> job_spec(const Session& s, const Photo& photo, unsigned threads) {
  const auto* file = catalog::model::file_path(photo.source);
  if (!file) return std::nullopt;
  auto sp = spec(s, photo);
  if (!sp || !s.denoise.active) return std::nullopt;
  const auto& a = *s.denoise.active;
  JobSpec j;
  j.manifest = a.manifest;
  j.file = *file;
  j.path = sp->first.path;
  j.key = sp->second;
  j.model = a.model;
  j.slot = a.slot;
  j.loader = s.denoise.loader;
  j.threads = threads;
  j.run_on = s.denoise.settings.run_on_choice();
  return j;
}

// Returns how many photos were really added. Those already indexed, queued, running or beyond
// kMaxQueue are passed over without a word.
std::size_t enqueue(Session& s, const std::vector<PhotoId>& ids, bool front, bool retry) {
  refresh_active(s, false);
  auto& d = s.denoise;
  if (!d.active || !products_dir(s)) return 0;
  std::size_t count = 0;
  for (const auto id : ids) {
    const auto* photo = s.catalog.photo(id);
    if (!photo || !denoisable(*photo) || s.media.denoise_index().contains(id)) continue;
    if (std::find(d.queue.begin(), d.queue.end(), id) != d.queue.end()) continue;
    if (d.running && d.running->photo == id) continue;
    if (d.queue.size() >= kMaxQueue) continue;
    auto sp = spec(s, *photo);
    if (!sp) continue;
    if (retry) {
      d.failures.erase(id);
    } else if (auto it = d.failures.find(id); it != d.failures.end() && it->second.key == sp->second) {
      continue;
    }
    // Queuing a photo lifts an earlier cancel. That is why pump filters cancelled photos out
    // before it calls this for the automatic mode.
    d.cancelled.erase(id);
    if (front) {
      d.queue.push_front(id);
    } else {
      d.queue.push_back(id);
    }
    ++count;
  }
  return count;
}

// Brings one photo's index entry in line with its current key. An entry with another key is
// dropped; without an entry, the file is taken up if is_current accepts it for this key. The
// running photo is skipped because its file is still being made.
void check_photo(Session& s, PhotoId id) {
  auto& d = s.denoise;
  if (d.running && d.running->photo == id) return;
  const auto* photo = s.catalog.photo(id);
  if (!photo) return;
  auto sp = spec(s, *photo);
  if (!sp) return;
  auto& index = s.media.denoise_index();
  if (auto have = index.spec(id)) {
    if (have->key != sp->second) {
      index.erase(id);
      s.media.forget(id);
      ++d.generation;
    }
    // Ends here even after dropping an outdated entry. A file for the new key is picked up by the
    // next call, which finds no entry.
    return;
  }
  std::error_code ec;
  if (fs::is_regular_file(sp->first.path, ec) && denoise_core::product::is_current(sp->first.path, sp->second)) {
    index.set(id, std::move(sp->first));
    s.media.forget(id);
    ++d.generation;
  }
}

// The order of the tests decides the answer: a ready picture goes before a job, a job before the
// queue, and the queue before an old failure, so a retried photo reads "queued" and not "failed".
json::Value photo_state(Session& s, PhotoId id) {
  auto& d = s.denoise;
  json::Value out = json::Value::object();
  const auto* photo = s.catalog.photo(id);
  if (!photo || !denoisable(*photo)) {
    out["state"] = "notApplicable";
    return out;
  }
  if (!d.active) {
    // Until the first refresh it is not yet known whether a model is chosen, so "idle" is reported
    // and not "noModel".
    out["state"] = d.last_refresh ? "noModel" : "idle";
    return out;
  }
  if (!products_dir(s)) {
    out["state"] = "failed";
    out["why"] = "AI Denoise keeps its pictures in the library folder, and this session has none.";
    out["unsupported"] = true;
    return out;
  }
  if (s.media.denoise_index().contains(id)) {
    out["state"] = "ready";
    return out;
  }
  if (d.running && d.running->photo == id) {
    out["state"] = "running";
    out["done"] = d.running->progress->done.load();
    out["total"] = d.running->progress->total.load();
    return out;
  }
  if (auto it = std::find(d.queue.begin(), d.queue.end(), id); it != d.queue.end()) {
    out["state"] = "queued";
    // The running job counts as one ahead: third in the queue with a job running gives 2 + 1 = 3.
    out["ahead"] = static_cast<std::uint64_t>(it - d.queue.begin()) + (d.running ? 1u : 0u);
    return out;
  }
  if (auto it = d.failures.find(id); it != d.failures.end()) {
    // A failure recorded under another key, say that of the previous model, is not shown; the
    // photo falls through to "idle".
    if (auto sp = spec(s, *photo); sp && sp->second == it->second.key) {
      out["state"] = "failed";
      out["why"] = it->second.why;
      out["unsupported"] = it->second.unsupported;
      return out;
    }
  }
  out["state"] = "idle";
  return out;
}

// The active photo comes first, then up to 64 of the selection, each just when its edit asks for
// denoising. The active photo appears twice if it is also selected, which does no harm as enqueue
// skips what is already queued.
std::vector<PhotoId> wanted(Session& s) {
  std::vector<PhotoId> out;
  const auto keep = [&](PhotoId id) {
    const auto* p = s.catalog.photo(id);
    if (p && p->develop && p->develop->denoise_amount() > 0) out.push_back(id);
  };
  if (s.selection.active) keep(*s.selection.active);
  const auto n = std::min<std::size_t>(64, s.selection.ids.size());
  for (std::size_t i = 0; i < n; ++i) keep(s.selection.ids[i]);
  return out;
}

void track(Session& s) {
  auto& d = s.denoise;
  if (d.running || (!d.queue.empty() && d.active)) {
    if (!d.activity) {
      d.activity.emplace(s.activity.start("denoise", "AI Denoise", activity::CancelMode::none()));
      d.activity->set_unit(activity::Unit::percent);
    }
    if (d.running) {
      // The job stores total before done, and they are read here in the same order. A newer done
      // can therefore meet an older total, and the clamp keeps the progress from passing 100 %. A
      // total of 0 means not known yet.
      const auto total = d.running->progress->total.load();
      auto done = d.running->progress->done.load();
      if (total != 0) done = std::min(done, total);
      d.activity->progress(done, total);
      const auto* p = s.catalog.photo(d.running->photo);
      d.activity->detail(p ? p->file_name : "");
    } else {
      d.activity->progress(0, 0);
      d.activity->detail("");
    }
  } else {
    d.activity.reset();
  }
}

// With a photo given, it alone is taken off the queue or stopped, and `queued` plays no part. A
// running job is just flagged: d.running stays set until pump collects its outcome, so no other
// job starts before then.
std::size_t cancel(Session& s, std::optional<PhotoId> photo, bool queued) {
  auto& d = s.denoise;
  std::size_t count = 0;
  if (photo) {
    if (d.running && d.running->photo == *photo) {
      d.running->progress->cancel = true;
      ++count;
    }
    const auto before = d.queue.size();
    std::erase(d.queue, *photo);
    count += before - d.queue.size();
    return count;
  }
  if (d.running) {
    d.running->progress->cancel = true;
    ++count;
  }
  if (queued) {
    count += d.queue.size();
    d.queue.clear();
  }
  return count;
}

// Needed beside cancel in the automatic mode, where the next pump would otherwise queue the same
// photos again.
void remember_cancelled(Session& s, const std::vector<PhotoId>& ids) {
  auto& d = s.denoise;
  if (!d.active) return;
  for (const auto id : ids) d.cancelled[id] = d.active->key;
}

json::Value running_json(const Session& s) {
  const auto& d = s.denoise;
  if (!d.running) return {};
  json::Value out = json::Value::object();
  out["photo"] = d.running->photo.value;
  out["done"] = d.running->progress->done.load();
  out["total"] = d.running->progress->total.load();
  out["seconds"] = std::chrono::duration<double>(Clock::now() - d.running->started).count();
  return out;
}

// Copies the model pointer under the slot's lock and asks for the device after releasing it. Until
// a job has loaded the network the slot is empty and the answer is "none", even with a model
// chosen.
json::Value device_json(Session& s) {
  auto& d = s.denoise;
  SharedModel model;
  if (d.active) {
    std::lock_guard lock(d.active->slot->mutex);
    model = d.active->slot->model;
  }
  if (!model) {
    json::Value out = json::Value::object();
    out["kind"] = "none";
    return out;
  }
  return model->device(d.settings.run_on_choice());
}

// ---- the pump

namespace {
FinishDownloads g_finish = nullptr;
}

void set_finish_downloads(FinishDownloads f) { g_finish = f; }

// Just Pause gives 0. With 8 processors Light gives 2, Normal 4 and Full 8 * 4 / 5 = 6; a limit of
// 3 in the settings turns these into 2, 3 and 3. A limit of 0 counts as 1, so it cannot be
// mistaken for a pause.
unsigned pace_threads(Pace pace, std::optional<std::uint32_t> threads, unsigned n) {
  n = std::max(1u, n);
  unsigned t = 0;
  switch (pace) {
    case Pace::Pause: return 0;
    case Pace::Light: t = 2; break;
    case Pace::Normal: t = std::clamp(n / 2, 1u, 16u); break;
    case Pace::Full: t = std::clamp(n * 4 / 5, 1u, 16u); break;
  }
  if (threads) t = std::min(t, std::max(*threads, 1u));
  return t;
}

namespace {

// Takes photos off the queue until one job starts or none are left. The checks made at queuing are
// repeated, because the photo may have been deleted or finished since.
void start_next(Session& s, Pace pace) {
  auto& d = s.denoise;
  const unsigned threads = pace_threads(pace, d.settings.threads, processors());
  while (!d.queue.empty()) {
    const auto id = d.queue.front();
    d.queue.pop_front();
    const auto* photo = s.catalog.photo(id);
    if (!photo || !denoisable(*photo) || s.media.denoise_index().contains(id)) continue;
    auto job = job_spec(s, *photo, threads);
    if (!job) continue;
    // The file may exist already, made by an export for instance. It is indexed then, and the loop
    // goes on without starting a thread.
    if (denoise_core::product::is_current(job->path, job->key)) {
      check_photo(s, id);
      continue;
    }
    auto progress = std::make_shared<Progress>();
    auto outcome = std::make_shared<OutcomeSlot>();
    // The closure owns copies of the job and both shared pointers, so the thread stays valid if
    // the session lets go of the job or ends first.
    auto started = spawn("denoise", [job = *job, progress, outcome] { maker_body(job, progress, outcome); });
    if (!started) {
      // Recorded like any other failure, so the automatic mode does not try the photo again at
      // each pump.
      d.failures[id] = Failure{job->key, "could not start the denoiser: " + started.error(), false};
      continue;
    }
    d.running = Running{job->key, job->path, Clock::now(), progress, outcome, id};
    return;
  }
}

}  // namespace

// The order matters: the model is refreshed first so that keys are right, a finished job is
// collected before new work is queued, and a new one is started last. It does not wait for the
// job, whose outcome is just looked at under its lock.
void pump(Session& s, Pace pace) {
  auto& d = s.denoise;
  if (g_finish) g_finish(s);
  refresh_active(s, false);
  const auto revision = s.catalog.revision();
  bool due = d.rescan;
  // With products in the index, a changed catalogue leads to a rescan, but not until more than two
  // seconds after the last one, as each rescan lists the folder and may hash every photo's key.
  if (!due && index_size(s) > 0) {
    if (!d.last_scan || !d.last_scan->second) {
      due = true;
    } else if (d.last_scan->first != revision && Clock::now() - *d.last_scan->second > std::chrono::seconds(2)) {
      due = true;
    }
  }
  if (due) reindex(s);
  if (d.running) {
    std::optional<Outcome> got;
    {
      std::lock_guard lock(d.running->outcome->mutex);
      got = std::move(d.running->outcome->value);
      d.running->outcome->value.reset();
    }
    if (got) {
      // Copied and cleared first, because check_photo skips the photo of a running job and would
      // not index the new picture.
      const Running job = *d.running;
      d.running.reset();
      switch (got->kind) {
        case Outcome::Kind::Made:
          ++d.made;
          check_photo(s, job.photo);
          // The new file is named as the one to keep, or a cache at its limit could delete it
          // right after it was made.
          evict(s, job.path);
          ++d.generation;
          break;
        case Outcome::Kind::Failed:
          d.failures[job.photo] = Failure{job.key, got->why, got->unsupported};
          ++d.generation;
          break;
        case Outcome::Kind::Cancelled: ++d.generation; break;
      }
    }
  }
  // Comes after the outcome is collected, so that a job which ended after the model was removed
  // does not stay in d.running.
  if (!d.active || !products_dir(s)) return;
  const auto want = wanted(s);
  for (const auto id : want) check_photo(s, id);
  if (d.settings.auto_on()) {
    // The active photo is put at the front of the queue and the rest of the selection at the back,
    // so the picture being looked at is made first.
    std::vector<PhotoId> others, mine;
    for (const auto id : want) {
      if (is_cancelled(d, id)) continue;
      (s.selection.active && id == *s.selection.active ? mine : others).push_back(id);
    }
    // enqueue forgets a cancel; the automatic mode must not.
    enqueue(s, others, false, false);
    enqueue(s, mine, true, false);
  }
  if (pace != Pace::Pause && !d.running) start_next(s, pace);
}

// ---- making one picture

namespace {

// Product paths being made anywhere in this process, by the background job or by exports.
struct Making {
  std::mutex mutex;
  std::condition_variable cv;
  std::set<fs::path> paths;
};
Making& making() {
  static Making m;
  return m;
}

// Claims one product path and waits while another maker has it. make_product looks at the file
// again after the wait, so the second maker finds the finished product and does not repeat the
// work.
struct MakingSlot {
  fs::path path;
  explicit MakingSlot(fs::path p) : path(std::move(p)) {
    std::unique_lock lock(making().mutex);
    making().cv.wait(lock, [&] { return !making().paths.contains(path); });
    making().paths.insert(path);
  }
  ~MakingSlot() {
    std::lock_guard lock(making().mutex);
    making().paths.erase(path);
    making().cv.notify_all();
  }
};

bool being_made(const fs::path& p) {
  std::lock_guard lock(making().mutex);
  return making().paths.contains(p);
}

// Memory estimates stop at the largest value. Wrapped round, a huge estimate would become a small
// one and the work gate would let it through.
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
  return a * b;
}
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

MakeError failed(std::string t) { return MakeError{MakeError::Kind::Failed, std::move(t)}; }
MakeError unsupported(std::string t) { return MakeError{MakeError::Kind::Unsupported, std::move(t)}; }
MakeError cancelled() { return MakeError{MakeError::Kind::Cancelled, {}}; }

double ms(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

// read_whole: the photo file in one buffer of its size (regular files
// only, with read_photo's texts), read in slices side by side into memory
// that is not cleared first. A slice that comes back short (the file became
// shorter) ends the bytes, as one read from the start would end there.
// The room of the bytes is reserved in the memory ledger before they are
// read, and left in `hold` for as long as they are kept.
std::expected<raster::Pixels<std::uint8_t>, std::string> read_whole(
    const std::string& path, std::unique_ptr<base::ledger::ReadAhead>& hold) {
  auto file = regular::open_photo(path);
  if (!file) return std::unexpected(std::move(file.error()));
  auto reserved = regular::reserve_read(*file);
  if (!reserved) return std::unexpected(std::move(reserved.error()));
  hold = std::move(*reserved);
  const std::uint64_t size = file->size();
  raster::Pixels<std::uint8_t> bytes;
  try {
    bytes = raster::Pixels<std::uint8_t>(static_cast<std::size_t>(size));
  } catch (const std::bad_alloc&) {
    return std::unexpected(path + ": not enough memory to read " + std::to_string(size) + " bytes");
  }
  constexpr std::uint64_t kSlice = std::uint64_t{256} << 10;
  // Rounded up: 600 KiB makes three slices of 256, 256 and 88 KiB. An empty file makes none, and
  // an empty buffer is returned.
  const std::uint64_t slices = (size + kSlice - 1) / kSlice;
  // Each slice writes its own element, so the parallel loop needs no lock.
  std::vector<std::uint64_t> got(slices, 0);
  std::vector<int> errors(slices, 0);
  const int fd = file->fd();
  base::parallel_for_each(slices, [&](std::size_t k) {
    const std::uint64_t at = k * kSlice, want = std::min(kSlice, size - at);
    std::uint64_t have = 0;
    while (have < want) {
      // pread takes the offset with the call and leaves the shared file position alone, so many
      // slices can use one descriptor. It may return less than asked for, hence the loop; 0 means
      // the end of the file.
      const ssize_t n = ::pread(fd, bytes.data() + at + have, want - have, static_cast<off_t>(at + have));
      if (n < 0) {
        if (errno == EINTR) continue;
        errors[k] = errno;
        return;
      }
      if (n == 0) break;
      have += static_cast<std::uint64_t>(n);
    }
    got[k] = have;
  });
  std::uint64_t total = 0;
  for (std::uint64_t k = 0; k < slices; ++k) {
    if (errors[k] != 0) return std::unexpected(path + ": " + std::error_code(errors[k], std::generic_category()).message());
    total += got[k];
    // Bytes after a short slice would leave a gap, so they are dropped, and an error in a slice
    // further on no longer matters.
    if (got[k] < std::min(kSlice, size - k * kSlice)) break;
  }
  bytes.resize(static_cast<std::size_t>(total));
  return bytes;
}

}  // namespace

// The loader runs without the lock, since device_json takes the same lock and would wait for the
// whole load. Two jobs that arrive together may therefore both load; each uses its own network and
// the later one stays in the slot.
std::expected<SharedModel, std::string> loaded(const JobSpec& job) {
  {
    std::lock_guard lock(job.slot->mutex);
    if (job.slot->model) return job.slot->model;
  }
  auto m = job.loader(job.model, job.manifest);
  if (!m) return std::unexpected("the denoise model could not be loaded: " + m.error());
  std::lock_guard lock(job.slot->mutex);
  job.slot->model = *m;
  return *m;
}

// Reads, decodes and normalises the raw file, runs the tiles and writes the product strip by strip
// as they finish. True means it was made now, false that a current file was already there. The
// error kind separates a photo that cannot be denoised at all from a failure and from a cancel.
std::expected<bool, MakeError> make_product(const JobSpec& job, const std::shared_ptr<Progress>& progress) {
  MakingSlot slot(job.path);
  if (denoise_core::product::is_current(job.path, job.key)) return false;
  const auto start = Clock::now();
  // Exports pass no progress, so this is false for them throughout and they run to the end.
  const auto stop = [&] { return progress && progress->cancel.load(); };
  if (stop()) return std::unexpected(cancelled());
  // The file in one buffer of its size (regular files only), reserved while
  // it is held.
  std::unique_ptr<base::ledger::ReadAhead> hold;
  raster::Pixels<std::uint8_t> bytes;
  if (job.reader) {
    auto r = (*job.reader)(job.file);
    if (!r) return std::unexpected(failed(r.error()));
    bytes.assign(r->begin(), r->end());
  } else {
    auto r = read_whole(job.file, hold);
    if (!r) return std::unexpected(failed(r.error()));
    bytes = std::move(*r);
  }
  const auto t_file = Clock::now();
  std::optional<raw::Normalized> mosaic;
  std::optional<denoise_core::bayer::Layout> layout;
  auto t_decoded = t_file;
  {
    // Reserves four times the file's size for the decode: a 50 MB file asks for 200 MB. The permit
    // travels with the buffers into Leftovers below.
    auto permit = memory::work_gate().acquire(sat_mul(4, bytes.size()));
    const raw::Bytes view(bytes.data(), bytes.size());
    if (!raw::probe(view)) return std::unexpected(unsupported("not a raw file"));
    // A DNG's mosaic is normalised as its chunks are decoded, so no pass over
    // the whole mosaic is left between the decode and the tiles.
    std::optional<raw::Normalized> early;
    auto decoded = raw::decode(view, &early);
    if (!decoded) {
      if (decoded.error().kind() == raw::RawError::Kind::Unsupported) {
        return std::unexpected(unsupported(decoded.error().detail()));
      }
      return std::unexpected(failed(decoded.error().message()));
    }
    // The model works on a single-channel Bayer mosaic. Other sensor layouts and demosaiced files
    // are reported as unsupported, which an export treats differently from a failure.
    if (decoded->samples_per_pixel != 1 || !decoded->cfa || !decoded->cfa->is_bayer()) {
      return std::unexpected(unsupported(
          "only Bayer raw files can be denoised (this one has another sensor layout or is already demosaiced)"));
    }
    t_decoded = Clock::now();
    auto n = early ? std::expected<raw::Normalized, raw::RawError>(std::move(*early)) : decoded->normalized();
    if (!n) return std::unexpected(failed(n.error().message()));
    if (n->cfa) layout = layout_of(*n->cfa);
    if (!layout) return std::unexpected(unsupported("the colour filter layout is not a Bayer pattern"));
    mosaic = std::move(*n);
    // The file's bytes and the decoded samples are given back to the system
    // on a thread of their own (with their share of the memory budget):
    // unmapping them took 30 to 50 ms, before the first tile could start.
    struct Leftovers {
      std::unique_ptr<base::ledger::ReadAhead> hold;  // the bytes' room, given back after them
      raster::Pixels<std::uint8_t> bytes;
      raw::RawImage decoded;
      memory::Permit permit;
    };
    // The thread holds the only reference (should it not start, the
    // memory goes back here).
    std::function<void()> give_back = [leftovers = std::make_shared<Leftovers>(
                                           std::move(hold), std::move(bytes), std::move(*decoded), std::move(permit))]() mutable {
      // std::function needs a copyable closure, and a struct holding a unique_ptr cannot be
      // copied, so the buffers travel behind a shared_ptr.
      leftovers.reset();
    };
    bytes = raster::Pixels<std::uint8_t>();
    (void)spawn("denoise-free", std::move(give_back));
  }
  if (stop()) return std::unexpected(cancelled());
  const auto t_read = Clock::now();
  auto model = loaded(job);
  if (!model) return std::unexpected(failed(model.error()));
  const std::uint64_t tile = job.manifest.tile;
  // The network's own need plus 128 bytes for each pixel of the tile: a side of 512 adds 262144 *
  // 128 bytes, or 32 MiB.
  const std::uint64_t per_tile = sat_add((*model)->bytes_per_tile(), sat_mul(tile * tile, 128));
  unsigned n = 1;
  if (job.threads != 0) {
    const auto limit = memory::work_gate().usage().second;
    // As many tiles at once as the threads, the memory limit and the cap of 4 allow, but at least
    // one. With 8 threads, a limit of 1024 MiB and 300 MiB per tile this gives 3. The inner max
    // avoids a division by zero.
    n = static_cast<unsigned>(std::min<std::uint64_t>({job.threads, std::max<std::uint64_t>(1, limit / std::max<std::uint64_t>(per_tile, 1)), 4}));
  }
  const std::uint64_t samples = mosaic->data.size();
  // Asked for after the decode's permit has been handed off, so this thread does not hold one
  // share while it asks for another.
  auto permit = memory::work_gate().acquire(sat_add(sat_mul(20, samples), sat_mul(per_tile, n)));
  // May wait for the card set-up and the server's greeting. Its at_once can be larger than n,
  // because a server takes tiles of its own on top.
  const auto choice = (*model)->runner(job.run_on, n);
  const unsigned s_count = std::max(1u, choice.at_once);
  auto pool = base::TaskPool::create(s_count, "denoise-");
  if (!pool) return std::unexpected(failed("could not start the worker threads: the system refused a thread"));
  denoise_core::run::RunOptions options;
  options.clip = 0.99f;
  options.tile = job.manifest.tile;
  options.overlap = job.manifest.overlap;
  options.at_once = s_count;
  options.gain = job.manifest.gain;
  denoise_core::run::Control control;
  if (progress) {
    control.progress = [p = progress.get()](std::uint64_t done, std::uint64_t total) {
      p->total = total;
      p->done = done;
    };
    control.cancel = &progress->cancel;
  }
  // The picture file is written while the tiles run: each strip is
  // converted and compressed once its rows are final, on the job's threads
  // the tiles leave over.
  if (samples > denoise_core::product::kMaxPixels) {
    return std::unexpected(failed("the picture has no size, or is too large"));
  }
  denoise_core::run::Picture picture;
  try {
    picture = denoise_core::run::Picture::uninitialized(mosaic->width, mosaic->height);
  } catch (const std::bad_alloc&) {
    return std::unexpected(failed("not enough memory for denoise"));
  }
  // Threads the tiles do not use compress the strips: 6 threads with 4 tiles at once leave 2.
  // There is at least one, so the writer can go on even when the tiles take all of them.
  const unsigned spare = job.threads > s_count ? job.threads - s_count : 1;
  // The library's folder for denoised pictures, reached from the library
  // one name at a time (never through another user's link in a library
  // folder others can write) and kept open while the file is made in it.
  const fs::path products = fs::path(job.path).parent_path();
  if (auto made = catalog::safe_file::make_folders(products); !made)
    return std::unexpected(failed("could not save the denoised picture: " + made.error().message()));
  auto folder = catalog::safe_file::Folder::open_to_write(products);
  if (!folder) return std::unexpected(failed("could not save the denoised picture: " + folder.error().message()));
  auto writer = denoise_core::product::StripWriter::start(job.path, picture, job.key, spare, folder->fd());
  if (!writer) return std::unexpected(failed("could not save the denoised picture: " + writer.error().message()));
  // A plain pointer is enough, since `writer` lives until the end of the function and the run ends
  // before that.
  control.rows_ready = [w = writer->get()](std::uint64_t rows) { w->rows_ready(rows); };
  auto run = pool->run([&] {
    return denoise_core::run::denoise_bayer_into(picture, std::span<const float>(mosaic->data.data(), mosaic->data.size()),
                                                 mosaic->width, mosaic->height, layout->x, layout->y, *choice.runner,
                                                 options, control);
  });
  // The workers and the mosaic are no longer needed once the run is over, so their memory is
  // released before the rest of the file is written.
  pool.reset();
  mosaic.reset();
  if (!run) {
    if (run.error().kind() == denoise_core::run::Error::Kind::Cancelled) return std::unexpected(cancelled());
    return std::unexpected(failed(run.error().text()));
  }
  // Last look at the cancel flag. From finish() on the product is completed, even if a cancel
  // arrives.
  if (stop()) return std::unexpected(cancelled());
  const auto t_model = Clock::now();
  if (auto w = (*writer)->finish(); !w) {
    return std::unexpected(failed("could not save the denoised picture: " + w.error().message()));
  }
  if (std::getenv("OMBREVALIS_PROFILE")) {
    std::cerr << fmt::format("[denoise] read {:.0f} ms, decode {:.0f} ms, normalise {:.0f} ms, model (set-up, tiles, "
                             "blend, strips) {:.0f} ms, rest of the write {:.0f} ms\n",
                             ms(start, t_file), ms(t_file, t_decoded), ms(t_decoded, t_read), ms(t_read, t_model),
                             ms(t_model, Clock::now()));
  }
  return true;
}

// Leaves an outcome on every path, also after an exception. pump clears d.running just when it
// finds one, so a job that ended without it would keep the next from starting. A product that was
// already there counts as Made, as the index has to take it up either way.
void maker_body(const JobSpec& job, const std::shared_ptr<Progress>& progress, const std::shared_ptr<OutcomeSlot>& out) {
  Outcome o;
  try {
    auto r = make_product(job, progress);
    if (r) {
      o.kind = Outcome::Kind::Made;
    } else if (r.error().kind == MakeError::Kind::Cancelled) {
      o.kind = Outcome::Kind::Cancelled;
    } else {
      o.kind = Outcome::Kind::Failed;
      o.why = r.error().text;
      o.unsupported = r.error().kind == MakeError::Kind::Unsupported;
    }
  } catch (...) {
    o = Outcome{Outcome::Kind::Failed, "the denoiser stopped unexpectedly", false};
  }
  std::lock_guard lock(out->mutex);
  out->value = std::move(o);
}

// Returns a spec whose file may not exist yet; its `check` makes it when called. True means the
// file is there, false that this raw kind cannot be denoised, and an error carries the photo's
// name. The closure holds its own copy of the job and needs no Session.
std::optional<media::DenoiseSpec> for_export(Session& s, const Photo& photo) {
  refresh_active(s, false);
  if (!denoisable(photo)) return std::nullopt;
  check_photo(s, photo.id);
  auto job = job_spec(s, photo, pace_threads(Pace::Full, s.denoise.settings.threads, processors()));
  if (!job) return std::nullopt;
  media::DenoiseSpec spec;
  spec.path = job->path.string();
  spec.key = job->key;
  spec.check = std::make_shared<const std::function<std::expected<bool, std::string>()>>(
      [job = *job, name = photo.file_name]() -> std::expected<bool, std::string> {
        auto made = make_product(job, nullptr);
        if (made) return true;
        if (made.error().kind == MakeError::Kind::Unsupported) return false;
        return std::unexpected(name + ": could not denoise: " +
                               (made.error().kind == MakeError::Kind::Cancelled ? std::string("cancelled")
                                                                                : made.error().text));
      });
  return spec;
}

// ---- the cache

std::vector<ScanEntry> products_in(const fs::path& folder) {
  std::vector<ScanEntry> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // An error in mid-listing ends it, and what was found so far is returned.
    if (ec) break;
    const auto& p = it->path();
    if (p.extension() != ".zvdn") continue;
    // One lstat per entry: the link itself, never its target.
    struct ::stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const auto since = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    // Turned into the file clock because evict_to orders entries by this time.
    const auto t = fs::file_time_type::clock::from_sys(
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(since)));
    out.push_back(ScanEntry{p, size, t});
  }
  return out;
}

// Lists the folder just when its modification time has changed, since adding or removing a file
// changes that time. The time is read before the listing, so a change made during it shows up as a
// mismatch at the next call. A folder changed one second ago is listed again; one still for three
// seconds is answered from the memo.
std::pair<std::uint64_t, std::uint64_t> cache_usage(const Session& s) {
  const auto dir = products_dir(s);
  if (!dir) return {0, 0};
  struct ::stat st {};
  const bool dated = ::stat(dir->c_str(), &st) == 0;
  const std::int64_t changed = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  auto& memo = s.denoise.usage_memo;
  // A folder changed in the last two seconds may change again within the
  // step of its file system's clock: it is listed until it has been still
  // for longer.
  const auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  const bool settled = dated && now_ns - changed > 2'000'000'000;
  if (settled && memo && memo->folder == *dir && memo->changed_ns == changed) return memo->usage;
  std::uint64_t files = 0, bytes = 0;
  for (const auto& e : products_in(*dir)) {
    ++files;
    bytes += e.size;
  }
  if (settled) memo = State::UsageMemo{*dir, changed, {files, bytes}};
  else memo.reset();
  return {files, bytes};
}

void evict(Session& s, const std::optional<fs::path>& keep) {
  if (!s.denoise.model_dir) return;
  // Read afresh, so a new limit applies at once and not after the next refresh. The setting counts
  // units of 2^30 bytes.
  const auto limit = sat_mul(read_settings(s.denoise.model_dir).cache_limit_gb(), std::uint64_t{1} << 30);
  evict_to(s, limit, keep);
}

// Deletes products until the total fits the limit. Those that no edit asks for go first, oldest
// first, then the wanted ones, also oldest first. With a limit of 10 and three files of 4, one
// wanted and two not, the older unwanted file goes; the total is then 8 and the loop stops.
void evict_to(Session& s, std::uint64_t limit, const std::optional<fs::path>& keep) {
  const auto dir = products_dir(s);
  if (!dir) return;
  auto entries = products_in(*dir);
  std::uint64_t total = 0;
  for (const auto& e : entries) total += e.size;
  if (total <= limit) return;
  auto& index = s.media.denoise_index();
  std::set<fs::path> wanted_paths;
  for (const auto id : index.ids()) {
    const auto* p = s.catalog.photo(id);
    if (p && p->develop && p->develop->denoise_amount() > 0) {
      if (auto sp = index.spec(id)) wanted_paths.insert(fs::path(sp->path));
    }
  }
  std::vector<std::pair<bool, ScanEntry>> sorted;
  for (auto& e : entries) sorted.emplace_back(wanted_paths.contains(e.path), std::move(e));
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return !a.first;
    return a.second.modified < b.second.modified;
  });
  std::set<fs::path> deleted;
  for (const auto& [w, e] : sorted) {
    if (total <= limit) break;
    if (keep && e.path == *keep) continue;
    std::error_code ec;
    if (!fs::remove(e.path, ec) || ec) continue;
    deleted.insert(e.path);
    // A file may have changed size since it was listed; the test keeps the unsigned total from
    // wrapping below zero.
    total = total > e.size ? total - e.size : 0;
  }
  if (deleted.empty()) return;
  // Index entries whose file was just deleted must go too, or the photo would go on reading
  // "ready" with nothing behind it.
  for (const auto id : index.ids()) {
    if (auto sp = index.spec(id); sp && deleted.contains(fs::path(sp->path))) {
      index.erase(id);
      s.media.forget(id);
    }
  }
  ++s.denoise.generation;
}

void remove_leftovers(Session& s) {
  if (const auto dir = products_dir(s)) {
    std::error_code ec;
    for (fs::directory_iterator it(*dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const auto& p = it->path();
      std::error_code e2;
      if (p.extension() != ".tmp" || !fs::is_regular_file(fs::symlink_status(p, e2))) continue;
      // Derives the product path from the temporary file's name and skips it if a maker has
      // claimed that path. This relies on the two differing just in their extension.
      if (being_made(fs::path(p).replace_extension(".zvdn"))) continue;
      fs::remove(p, e2);
    }
  }
  // During an install a .part file is a download in progress, so the model folders are left alone
  // then.
  if (s.denoise.model_dir && !s.denoise.install) {
    std::error_code ec;
    for (fs::directory_iterator it(*s.denoise.model_dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::error_code e2;
      if (it->path().filename() == ".downloads" || !it->is_directory(e2)) continue;
      for (fs::directory_iterator f(it->path(), e2); !e2 && f != fs::directory_iterator(); f.increment(e2)) {
        std::error_code e3;
        if (f->path().extension() == ".part" && fs::is_regular_file(fs::symlink_status(f->path(), e3))) {
          fs::remove(f->path(), e3);
        }
      }
    }
  }
}

// Stops the job, empties the queue and deletes the products, returning the files and bytes really
// removed. The index is not touched here: the rescan flag makes the next pump drop the entries,
// and clearing last_refresh lets that pump read the settings again at once.
std::pair<std::uint64_t, std::uint64_t> clear(Session& s) {
  auto& d = s.denoise;
  if (d.running) d.running->progress->cancel = true;
  d.queue.clear();
  std::uint64_t files = 0, bytes = 0;
  if (const auto dir = products_dir(s)) {
    for (const auto& e : products_in(*dir)) {
      std::error_code ec;
      if (fs::remove(e.path, ec) && !ec) {
        ++files;
        bytes += e.size;
      }
    }
  }
  remove_leftovers(s);
  d.failures.clear();
  d.last_refresh.reset();
  d.rescan = true;
  return {files, bytes};
}

// Rebuilds the index from one listing of the folder, matching file names against each photo's key.
// Unlike check_photo it does not open the files, which keeps it affordable for a large catalogue.
void reindex(Session& s) {
  auto& d = s.denoise;
  d.rescan = false;
  // Recorded before the work starts, so a catalogue change that follows is seen as new by pump.
  d.last_scan = std::pair{s.catalog.revision(), std::optional(Clock::now())};
  remove_leftovers(s);
  std::map<PhotoId, media::DenoiseSpec> fresh;
  const auto dir = products_dir(s);
  if (dir && d.active) {
    std::set<std::string> stems;
    for (const auto& e : products_in(*dir)) {
      auto stem = e.path.stem().string();
      if (base::valid_utf8(stem)) stems.insert(std::move(stem));
    }
    // With no products there is nothing to match, and the hashing of every photo's key is saved.
    if (!stems.empty()) {
      for (const auto& [id, photo] : s.catalog.photos()) {
        if (!denoisable(*photo) || (d.running && d.running->photo == id)) continue;
        auto key = product_key(d.active->key, *photo);
        if (!stems.contains(key)) continue;
        media::DenoiseSpec sp;
        sp.path = (*dir / (key + ".zvdn")).string();
        sp.key = std::move(key);
        fresh.emplace(id, std::move(sp));
      }
    }
  }
  auto& index = s.media.denoise_index();
  bool changed = false;
  for (const auto id : index.ids()) {
    if (!fresh.contains(id)) {
      index.erase(id);
      s.media.forget(id);
      changed = true;
    }
  }
  for (auto& [id, sp] : fresh) {
    auto have = index.spec(id);
    // An entry that is already right is left alone, so its photo is not forgotten and the
    // generation does not rise without cause.
    if (have && have->key == sp.key) continue;
    index.set(id, std::move(sp));
    s.media.forget(id);
    changed = true;
  }
  if (changed) ++d.generation;
}

}  // namespace engine::denoise
