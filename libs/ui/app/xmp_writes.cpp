#include "ui/app/xmp_writes.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <filesystem>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>

#include "base/log.hpp"
#include "catalog/safe_file.hpp"
#include "engine/session/activity.hpp"
#include "engine/session/session.hpp"
#include "engine/sidecars/sidecar.hpp"
#include "engine/sidecars/write.hpp"
#include "engine/store/store.hpp"
#include "json/json.hpp"
#include "ui/app/app.hpp"
#include "ui/i18n/i18n.hpp"

namespace ui::xmp_writes {

using catalog::model::PhotoId;

namespace {

constexpr std::string_view kXmpLog = "ui::xmp_writes";
constexpr double kXmpRepaint = 0.05;
constexpr std::size_t kKeptWarnings = 100;

// Flight: orders being written by a thread of their own.
struct Flight {
  std::vector<engine::sidecar::SidecarOrder> orders;
  std::vector<engine::sidecar::SidecarDone> done;
  std::atomic<bool> finished{false};
  std::thread thread;
  ~Flight() {
    if (thread.joinable()) thread.join();
  }
};

}  // namespace

struct Queue {
  std::deque<PhotoId> photos;
  std::unordered_set<PhotoId> queued;
  std::unique_ptr<Flight> flight;
  std::optional<engine::activity::TaskGuard> guard;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::vector<std::string> failures;
  bool draining = false;
  // due: the photos recorded in `due_folder`'s kDueFile as waiting.
  std::set<std::uint64_t> due;
  std::filesystem::path due_folder;
  // seen: the library whose kDueFile was last taken up.
  std::shared_ptr<const engine::library::Token> seen;
  // check: photos whose sidecar is compared with the library and written
  // only when it differs (a damaged kDueFile makes every photo one); while
  // that check runs the damaged file stays and stands for all of them.
  std::unordered_set<PhotoId> check;
  bool checking_all = false;

  bool idle() const { return photos.empty() && !flight; }
};

namespace {

void note_failure(Queue& q, engine::Session& s, std::string text) {
  base::log::warn(kXmpLog, "auto-write XMP: " + text);
  s.xmp_warnings.push_back("auto-write XMP: " + text);
  if (s.xmp_warnings.size() > kKeptWarnings) {
    s.xmp_warnings.erase(s.xmp_warnings.begin(), s.xmp_warnings.end() - static_cast<std::ptrdiff_t>(kKeptWarnings));
  }
  // A photo written again fails again: it is named once.
  if (std::ranges::find(q.failures, text) == q.failures.end()) q.failures.push_back(std::move(text));
}

// record_due: the photos written into the library folder's record of
// waiting sidecars (durably) when it lacked one of them.
void record_due(Queue& q, engine::Session& s, const std::vector<PhotoId>& ids) {
  auto* lib = engine::library::folder_library(s);
  if (!lib || !lib->settings_store) return;
  if (q.due_folder != lib->folder()) {
    q.due.clear();
    q.due_folder = lib->folder();
  }
  bool grew = false;
  for (PhotoId id : ids) grew = q.due.insert(id.value).second || grew;
  if (!grew || q.checking_all) return;
  json::Array photos;
  for (std::uint64_t id : q.due) photos.emplace_back(id);
  const std::string text = json::to_text(json::Value(json::Object{{"photos", json::Value(std::move(photos))}}));
  if (auto w = lib->settings_store->write_atomic(kDueFile, text); !w) {
    base::log::warn(kXmpLog, "can't record the waiting XMP writes: " + w.error().message());
  }
}

// clear_due: the record removed once everything it named was written.
void clear_due(Queue& q) {
  if (q.due.empty() && !q.checking_all) return;
  q.due.clear();
  q.checking_all = false;
  q.check.clear();
  std::error_code ec;
  if (!std::filesystem::remove(q.due_folder / kDueFile, ec) && ec) {
    base::log::warn(kXmpLog, "can't remove " + (q.due_folder / kDueFile).string() + ": " + ec.message());
    return;
  }
  // The removal itself made durable, so that a crash brings no record back.
  catalog::safe_file::sync_dir(q.due_folder);
}

// Due: what the library folder records as waiting: the photos, or (a
// record that cannot be read) that any photo may be.
struct Due {
  std::vector<PhotoId> photos;
  bool any = false;
};

Due recorded_due(engine::Session& s) {
  Due out;
  auto* lib = engine::library::folder_library(s);
  if (!lib || !lib->settings_store) return out;
  auto text = lib->settings_store->read(kDueFile);
  if (!text) {
    base::log::warn(kXmpLog, std::string("can't read ") + std::string(kDueFile) + ": " + text.error().message() +
                                 "; every photo's sidecar is compared with the library");
    out.any = true;
    return out;
  }
  if (!*text) return out;
  auto value = json::parse(**text);
  const json::Value* photos = value && value->is_object() ? value->find("photos") : nullptr;
  bool whole = photos && photos->is_array();
  if (whole) {
    for (const json::Value& id : photos->as_array()) {
      auto n = id.unsigned_integer();
      if (!n) {
        whole = false;
        break;
      }
      out.photos.push_back(PhotoId{*n});
    }
  }
  if (!whole) {
    base::log::warn(kXmpLog, std::string(kDueFile) + " is damaged; every photo's sidecar is compared with the library");
    out.photos.clear();
    out.any = true;
  }
  return out;
}

void add(Queue& q, engine::Session& s, const std::vector<PhotoId>& ids) {
  record_due(q, s, ids);
  for (PhotoId id : ids) {
    if (!q.queued.insert(id).second) continue;
    q.photos.push_back(id);
    ++q.total;
  }
  if (!q.guard && !q.idle()) {
    q.guard.emplace(s.activity.start("xmp", "Writing XMP sidecars", engine::activity::CancelMode::none()));
  }
  if (q.guard) q.guard->progress(q.done, q.total);
}

// written_here: a sidecar another program changed is written on the
// session's thread, reading those changes in first.
void written_here(Queue& q, engine::Session& s, const engine::sidecar::SidecarDone& done) {
  const auto owners = engine::sidecar::StemOwners::among(s.catalog, {done.photo});
  if (auto w = s.resume_sidecar_write(done, owners); !w) note_failure(q, s, w.error().message());
}

// land: files what the finished flight wrote.
void land(Queue& q, engine::Session& s) {
  std::unique_ptr<Flight> f = std::move(q.flight);
  if (f->thread.joinable()) f->thread.join();
  for (auto& d : f->done) {
    ++q.done;
    if (d.error) {
      note_failure(q, s, std::move(*d.error));
    } else if (d.outside) {
      written_here(q, s, d);
    } else {
      s.file_sidecar_write(std::move(d));
    }
  }
}

// next_orders: the next photos of the queue as orders (those that can have
// no sidecar count as done).
std::vector<engine::sidecar::SidecarOrder> next_orders(Queue& q, engine::Session& s) {
  std::vector<PhotoId> ids;
  while (!q.photos.empty() && ids.size() < kBatch) {
    ids.push_back(q.photos.front());
    q.queued.erase(q.photos.front());
    q.photos.pop_front();
  }
  std::vector<engine::sidecar::SidecarOrder> orders;
  if (ids.empty()) return orders;
  const auto owners = engine::sidecar::StemOwners::among(s.catalog, ids);
  for (PhotoId id : ids) {
    const auto* p = s.catalog.photo(id);
    if (!p || !engine::sidecar::eligible(*p)) {
      ++q.done;
      continue;
    }
    if (q.guard) q.guard->detail(p->file_name);
    auto order = s.sidecar_order(id, owners);
    if (!order) {
      ++q.done;
      note_failure(q, s, order.error().message());
      continue;
    }
    order->check_only = q.check.erase(id) > 0;
    orders.push_back(std::move(*order));
  }
  return orders;
}

// take_off: the next orders written by a thread (here, when no thread
// starts).
void take_off(Queue& q, engine::Session& s) {
  while (!q.flight && !q.photos.empty()) {
    auto orders = next_orders(q, s);
    if (orders.empty()) continue;
    auto f = std::make_unique<Flight>();
    f->orders = std::move(orders);
    Flight* raw = f.get();
    try {
      f->thread = std::thread([raw] {
        for (const auto& o : raw->orders) raw->done.push_back(engine::sidecar::write_order(o));
        raw->finished.store(true, std::memory_order_release);
      });
    } catch (const std::system_error&) {
      for (const auto& o : f->orders) f->done.push_back(engine::sidecar::write_order(o));
      f->finished.store(true);
    }
    q.flight = std::move(f);
  }
}

// drain: everything waiting written before this returns.
void drain(Queue& q, engine::Session& s) {
  if (q.draining) return;
  // With nothing waiting, the record stays: it names the writes a command
  // is about to make itself.
  const bool waited = !q.idle();
  q.draining = true;
  while (!q.idle()) {
    if (q.flight) land(q, s);
    take_off(q, s);
  }
  if (q.guard) q.guard->progress(q.done, q.total);
  if (waited) clear_due(q);
  q.draining = false;
}

// take_up: after a library was opened, the writes its folder records as
// waiting (left by a program that was killed) join the queue.
void take_up(Queue& q, engine::Session& s) {
  if (q.seen == s.library_token) return;
  q.seen = s.library_token;
  if (!q.idle()) return;  // the open library's own writes, already queued
  Due due = recorded_due(s);
  if (due.any) {
    // Each sidecar compared with the library once, written where it
    // differs; the damaged record stays until that is done.
    std::vector<PhotoId> ids;
    for (const auto& [id, p] : s.catalog.photos()) {
      if (engine::sidecar::eligible(*p)) ids.push_back(id);
    }
    std::sort(ids.begin(), ids.end(), [](PhotoId a, PhotoId b) { return a.value < b.value; });
    auto* lib = engine::library::folder_library(s);
    q.due_folder = lib ? lib->folder() : std::filesystem::path();
    q.checking_all = lib != nullptr;
    for (PhotoId id : ids) q.check.insert(id);
    base::log::info(kXmpLog, "comparing the sidecars of " + std::to_string(ids.size()) + " photos with the library");
    if (ids.empty()) {
      clear_due(q);
      return;
    }
    add(q, s, ids);
    return;
  }
  std::vector<PhotoId> ids = std::move(due.photos);
  if (ids.empty()) return;
  base::log::info(kXmpLog, "writing the " + std::to_string(ids.size()) + " XMP sidecars left waiting");
  add(q, s, ids);
}

}  // namespace

void install(OmbrevalisApp& app) {
  auto q = std::make_shared<Queue>();
  app.xmp_writes = q;
  app.session.sidecar_writer = [q](engine::Session& s, const std::vector<PhotoId>& ids) -> std::vector<std::string> {
    if (q->draining) return engine::sidecar::auto_write(s, ids);
    if (q->idle() && ids.size() < kInlineBelow) {
      // Written at once; the record (made before the catalog changed) goes
      // once they are.
      auto failures = engine::sidecar::auto_write(s, ids);
      if (q->idle()) clear_due(*q);
      return failures;
    }
    add(*q, s, ids);
    return {};
  };
  app.session.finish_sidecar_writes = [q](engine::Session& s) { drain(*q, s); };
  // Photos whose sidecars will be written, at once or as the job, are
  // recorded before their changes are written, so that a kill in between
  // leaves them to write at the next start.
  app.session.sidecars_due = [q](engine::Session& s, const std::vector<PhotoId>& ids) {
    if (q->draining) return;
    take_up(*q, s);  // what a killed run left waiting stays recorded
    record_due(*q, s, ids);
  };
}

void step(OmbrevalisApp& app, gui::Context& ctx) {
  if (!app.xmp_writes) return;
  Queue& q = *app.xmp_writes;
  engine::Session& s = app.session;
  take_up(q, s);
  if (!q.guard) return;
  if (q.flight && q.flight->finished.load(std::memory_order_acquire)) land(q, s);
  take_off(q, s);
  q.guard->progress(q.done, q.total);
  if (!q.idle()) {
    ctx.request_repaint_after(kXmpRepaint);
    return;
  }
  q.guard->end();
  q.guard.reset();
  clear_due(q);
  q.done = q.total = 0;
  if (!q.failures.empty()) app.toast_error(&ctx, failed_toast(q.failures));
  q.failures.clear();
}

void finish(OmbrevalisApp& app) {
  if (app.xmp_writes) drain(*app.xmp_writes, app.session);
}

std::size_t waiting(const OmbrevalisApp& app) {
  if (!app.xmp_writes) return 0;
  const Queue& q = *app.xmp_writes;
  return q.photos.size() + (q.flight ? q.flight->orders.size() : 0);
}

std::string failed_toast(const std::vector<std::string>& failures) {
  const std::uint64_t n = failures.size();
  return i18n::fill(i18n::tr_count(n, "Couldn't write {} XMP sidecar: {}", "Couldn't write {} XMP sidecars: {}"),
                    {std::to_string(n), failures.empty() ? std::string() : failures.front()});
}

}  // namespace ui::xmp_writes
