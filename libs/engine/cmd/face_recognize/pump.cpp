// faces.pump: the background face scan, driven once per frame.
#include <algorithm>
#include <chrono>

#include "base/log.hpp"
#include "base/pool.hpp"
#include "engine/cmd/face_detect/face_detect.hpp"
#include "engine/cmd/face_models/face_models.hpp"
#include "engine/cmd/face_recognize/face_recognize.hpp"
#include "engine/faces_worker/faces_worker.hpp"
#include "engine/session/memory.hpp"
#include "engine/session/session.hpp"

namespace engine::cmd::face_recognize::imp {

namespace {

faces_worker::Pace pace_of(const json::Value& p) {
  const json::Value* v = p.find("pace");
  if (v && v->if_string()) {
    const std::string& t = *v->if_string();
    if (t == "pause") return faces_worker::Pace::Pause;
    if (t == "light") return faces_worker::Pace::Light;
    if (t == "full") return faces_worker::Pace::Full;
  }
  return faces_worker::Pace::Normal;
}

std::uint64_t cpus() { return base::processors(); }

// reason_of: a refusal's reason without the name of the command it was
// made for.
std::string reason_of(const EngineError& e) {
  if (const auto* p = e.get_if<errors::InvalidParams>()) return p->message;
  return e.message();
}

// told: why the scan cannot go on, written to the log when it is news.
void told(faces_index::FacesState& st, const std::optional<std::string>& why) {
  if (why == st.stopped) return;
  st.stopped = why;
  if (why) base::log::warn("engine::faces", "the face scan has stopped: " + *why);
}

// waits_for_search: the photo is still to be searched by the detector in use.
bool waits_for_search(const Session& s, PhotoId id) {
  const auto* photo = s.catalog.photo(id);
  return photo && !photo->deleted && !photo->local && !searched_now(s, id) && !s.faces.failed_photos.contains(id.value);
}

json::Value inactive(Session& s) {
  s.faces.activity.reset();
  s.faces.peak = 0;
  json::Object out{{"active", false}};
  // Backing off: when the next call asks for the model again.
  if (s.faces.retry_after) {
    const double in = std::chrono::duration<double>(*s.faces.retry_after - s.faces.now()).count();
    out.insert_or_assign("retryIn", std::max(0.0, in));
  }
  return json::Value(std::move(out));
}

// kSaveEvery: the pause between two saves of the face files.
constexpr auto kSaveEvery = std::chrono::seconds(3);

bool unsaved(const faces_index::FacesState& st) {
  return !st.index.unsaved.empty() || st.index.stale || st.searched_unsaved() || st.unreadable.unsaved;
}

// unreadable_now: the photos of the library given up on because their
// picture could not be made.
std::uint64_t unreadable_now(Session& s) {
  std::uint64_t n = 0;
  for (const auto& [id, identity] : s.faces.unreadable.photos)
    if (const auto* photo = s.catalog.photo(PhotoId{id}); photo && !photo->deleted && !photo->local) ++n;
  return n;
}

}  // namespace

std::uint64_t collect(Session& s) {
  if (!s.faces.worker) return 0;
  std::uint64_t embedded = 0;
  for (const auto& d : s.faces.worker->take()) embedded += ingest(s, d).first;
  return embedded;
}

std::expected<json::Value, EngineError> pump(Session& s, const json::Value& p) {
  auto& st = s.faces;
  const faces_worker::Pace pace = pace_of(p);
  const std::uint64_t budget = memory::budget();
  const auto cap = faces_worker::cap_from_env();
  const std::uint64_t target = faces_worker::target_workers(pace, cpus(), budget, cap);
  face_models::finish_downloads(s);
  if (!s.face_model_dir || !recognition_enabled(s)) return inactive(s);
  const auto now = st.now();
  if (st.retry_after && now < *st.retry_after) {
    // Backing off: the reason stands until the model is asked for again.
    json::Value out = inactive(s);
    if (st.stopped) out.as_object().insert_or_assign("error", *st.stopped);
    return out;
  }
  // In the window the model is loaded aside: the frames go on meanwhile,
  // and the pump asks again shortly.
  const auto backing_off = [&](bool loading) {
    st.retry_after = now + (loading ? std::chrono::milliseconds(100) : std::chrono::milliseconds(3000));
    json::Value out = inactive(s);
    if (loading) out.as_object().insert_or_assign("loading", true);
    return out;
  };
  auto model = current_with(s, "faces.pump", false, !s.in_desktop_app);
  if (!model) {
    const bool loading = st.loading.has_value();
    json::Value out = backing_off(loading);
    if (!loading) {
      // The recognition model cannot be had (its file changed since it was
      // installed, say): the answer says why, as the log does once.
      const std::string why = reason_of(model.error());
      told(st, why);
      out.as_object().insert_or_assign("error", why);
    }
    return out;
  }
  // The detector too: nothing is handed out to search before it is loaded;
  // one that cannot be used holds the photos to search until it can.
  std::optional<std::string> unusable;
  if (auto d = face_detect::detector(s, nullptr, !s.in_desktop_app); !d) {
    if (d.error().loading) return backing_off(true);
    unusable = d.error().unusable;
  }
  told(st, unusable);
  if (!unusable && !st.held.empty()) {
    st.pending.insert(st.pending.end(), st.held.rbegin(), st.held.rend());
    st.held.clear();
  }
  st.retry_after.reset();
  std::uint64_t embedded = collect(s);
  match_regions(s);
  if (st.in_flight.empty() && st.pending.empty() && st.pending_built_for != s.catalog.revision()) {
    st.held.clear();
    st.pending = pending(s, {}, true);
    std::reverse(st.pending.begin(), st.pending.end());
    st.pending_built_for = s.catalog.revision();
    mark_faced(s);
  }
  // Searches held back for the lists' next save: at once when nothing
  // else is left to search (unless the last save failed: then as always).
  const bool only_held = !st.held_back.empty() && st.in_flight.empty() && st.pending.empty() &&
                         !st.searched_save_failed;
  if (unsaved(st) &&
      (!st.last_save || std::chrono::duration_cast<std::chrono::seconds>(now - *st.last_save) >= kSaveEvery || only_held)) {
    if (auto r = st.index.save(); !r) base::log::warn("engine::faces", "could not save the face embeddings: " + r.error().message());
    if (auto r = st.save_searched(s.catalog_written()); !r) {
      st.searched_save_failed = true;
      base::log::warn("engine::faces", "could not save the list of searched photos: " + r.error().message());
    } else {
      st.searched_save_failed = false;
      // The other detectors' lists are written without those photos: their
      // searches are stored now.
      auto held = std::move(st.held_back);
      st.held_back.clear();
      for (const auto& d : held) embedded += ingest(s, *d).first;
    }
    if (auto r = st.unreadable.save(); !r) {
      base::log::warn("engine::faces", "could not save the list of unreadable photos: " + r.error().message());
    }
    st.last_save = now;
  }
  if (target > 0 && !st.worker && !st.pending.empty()) {
    st.worker = faces_worker::Worker::start(static_cast<std::size_t>(faces_worker::max_workers(cpus(), budget, cap)));
  }
  if (st.worker) st.worker->limit().set(pace, target);
  if (target > 0) {
    while (st.in_flight.size() < target + 2 && !st.pending.empty()) {
      const PhotoId id = st.pending.back();
      st.pending.pop_back();
      auto job = prepare(s, id, true);
      // Its search waits for a detector that can be used (its faces are
      // embedded meanwhile).
      if (unusable && (!job || !job->search) && waits_for_search(s, id)) st.held.push_back(id);
      if (!job) continue;
      if (!st.worker || !st.worker->send(std::move(*job), *model)) break;
      st.in_flight.insert(id.value);
    }
  }
  const std::uint64_t remaining = st.in_flight.size() + st.pending.size() + st.held.size() + st.held_back.size();
  if (remaining > 0) {
    st.peak = std::max(st.peak, remaining);
    if (!st.activity)
      st.activity.emplace(s.activity.start("faces", st.searching_again ? "Searching for faces again" : "Finding faces",
                                           activity::CancelMode::none()));
    st.activity->progress(st.peak - remaining, st.peak);
    // The scan's entry says why it does not go on.
    st.activity->detail(unusable ? *unusable : std::string());
  } else {
    st.activity.reset();
    st.peak = 0;
    st.searching_again = false;
  }
  json::Object out{{"active", true},
                   {"inFlight", static_cast<std::uint64_t>(st.in_flight.size())},
                   {"pendingPhotos", remaining},
                   {"peak", st.peak},
                   {"indexedFaces", static_cast<std::uint64_t>(st.index.entries.size())},
                   {"searchedPhotos", static_cast<std::uint64_t>(st.scanned.photos.size())},
                   {"workers", target},
                   {"embedded", embedded}};
  // Said only when there is something to say.
  if (st.searching_again) out.insert_or_assign("searchingAgain", true);
  if (unusable) out.insert_or_assign("error", *unusable);
  if (const std::uint64_t n = unreadable_now(s)) out.insert_or_assign("unreadablePhotos", n);
  // Something waits to be saved: when the next call saves it, so that a
  // caller that is otherwise idle comes back then.
  if (unsaved(st)) {
    const double in = st.last_save ? std::chrono::duration<double>(*st.last_save + kSaveEvery - now).count() : 0.0;
    out.insert_or_assign("saveIn", std::max(0.0, in));
  }
  return json::Value(std::move(out));
}

}  // namespace engine::cmd::face_recognize::imp
