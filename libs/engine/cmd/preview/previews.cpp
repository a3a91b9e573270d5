// The preview family: building previews ahead, the progress and the cancel
// of the session's current build.

#include "engine/cmd/preview/previews.hpp"

#include <pthread.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/ledger.hpp"
#include "engine/cmd/handlers.hpp"
#include "engine/files/regular.hpp"
#include "engine/session/guard.hpp"
#include "engine/session/session.hpp"

namespace engine::cmd::previews {

namespace {

std::atomic<std::uint64_t> g_processors{0};

std::uint64_t processors() {
  if (const auto set = g_processors.load()) return set;
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

void name_thread(const std::string& name) { pthread_setname_np(pthread_self(), name.substr(0, 15).c_str()); }

}  // namespace

std::optional<std::string> PreviewBuild::error() const {
  std::lock_guard lock(error_mutex_);
  return error_;
}

void PreviewBuild::set_error(std::string text) {
  std::lock_guard lock(error_mutex_);
  error_ = std::move(text);
}

json::Value PreviewBuild::json() const {
  // `finished` is read first: the workers count before the build is marked
  // finished, so a finished build always reports its final counts.
  const bool running = !finished.load();
  json::Object o;
  o.insert_or_assign("total", total);
  o.insert_or_assign("done", done.load());
  o.insert_or_assign("failed", failed.load());
  o.insert_or_assign("running", running);
  o.insert_or_assign("cancelled", cancel->load());
  o.insert_or_assign("what", what.empty() ? std::string("previews") : what);
  o.insert_or_assign("repaired", repaired.load());
  auto e = error();
  o.insert_or_assign("error", e ? json::Value(std::move(*e)) : json::Value());
  return json::Value(std::move(o));
}

void set_processor_count(std::uint64_t count) { g_processors.store(count); }

std::uint64_t worker_count(std::uint64_t n, std::uint64_t photos, bool full) {
  std::uint64_t w = n < 4 ? 1 : std::min<std::uint64_t>({n / 4, std::max<std::uint64_t>(photos, 1), 4});
  if (full) w = std::min<std::uint64_t>(w, 2);
  return std::max<std::uint64_t>(w, 1);
}

std::vector<media::RenderJob> jobs_for(Session& session, catalog::model::PhotoId photo, Size size) {
  std::vector<media::RenderJob> out;
  const auto* p = session.catalog.photo(photo);
  if (p == nullptr) return out;
  const std::uint64_t longest = std::max<std::uint64_t>(p->width, p->height);
  std::uint64_t box = size.full ? longest : std::min<std::uint64_t>(std::max<std::uint64_t>(longest, 1), size.edge);
  if (box == 0) box = 1;
  auto loupe = session.loupe_job(photo, box, box, true);
  auto thumb = session.thumb_job(photo, media::kThumbEdge);
  // A preview at full size takes the room of its decode and its render at
  // once, before it starts: builds side by side wait for each other.
  if (loupe && size.full) loupe->cover_bytes = Session::cover_bytes(*p, *loupe);
  if (box >= media::kThumbEdge) {
    if (loupe) out.push_back(std::move(*loupe));
    if (thumb) out.push_back(std::move(*thumb));
  } else {
    if (thumb) out.push_back(std::move(*thumb));
    if (loupe) out.push_back(std::move(*loupe));
  }
  return out;
}

bool run_photo(std::vector<media::RenderJob> list) {
  // A list whose first job has its room reserved at once holds it for the
  // whole list: the others render from the picture that job decoded.
  std::unique_ptr<base::ledger::Cover> cover;
  if (!list.empty() && list.front().cover_bytes > 0) {
    const media::RenderJob& first = list.front();
    // A file that alone passes the budget fails as its render would.
    if (first.path && ::engine::regular::beyond_budget(*first.path, first.file_size)) return false;
    auto made = base::ledger::Cover::make(first.max_width, first.max_height, first.cover_bytes);
    if (!made) return false;
    cover = std::move(*made);
    for (auto& job : list) job.cover_bytes = 0;
  }
  std::optional<media::DecodedSource> held;
  bool ok = true;
  for (auto& job : list) {
    if (base::ledger::cancelled()) return false;
    const bool decoded = std::holds_alternative<media::ref::Cached>(job.source_ref.form) ||
                         std::holds_alternative<media::ref::Scaled>(job.source_ref.form);
    if (held && !decoded) job.source_ref = media::SourceRef{media::ref::Cached{*held}};
    auto result = media::RenderJob::run(std::move(job));
    if (!result.rendered) ok = false;
    if (!held && result.decoded_source) held = std::move(result.decoded_source);
  }
  return ok;
}

void run_all(std::vector<std::vector<media::RenderJob>> lists, PreviewBuild& build, activity::TaskGuard guard,
             std::uint64_t workers) {
  std::mutex queue_mutex;
  std::deque<std::vector<media::RenderJob>> queue(std::make_move_iterator(lists.begin()),
                                                   std::make_move_iterator(lists.end()));
  lists.clear();
  auto work = [&] {
    // A cancel ends a wait for room in the memory budget, and a preview
    // whose build was cancelled is not stored.
    const base::ledger::CancelScope cancelled(build.cancel);
    while (!build.cancel->load()) {
      std::vector<media::RenderJob> list;
      {
        std::lock_guard lock(queue_mutex);
        if (queue.empty()) break;
        list = std::move(queue.front());
        queue.pop_front();
      }
      auto r = guard::catch_panic("building previews", [&] { return run_photo(std::move(list)); });
      if (build.cancel->load()) break;  // the photo's previews were not all made: not counted
      if (!r || !*r) build.failed.fetch_add(1);
      const std::uint64_t done = build.done.fetch_add(1) + 1;
      if (build.total > 0) guard.progress(std::min(done, build.total), build.total);
    }
  };
  {
    std::vector<std::jthread> crew;
    for (std::uint64_t i = 1; i < workers; ++i) {
      try {
        crew.emplace_back([&work, i] {
          name_thread("previews-" + std::to_string(i));
          work();
        });
      } catch (const std::system_error&) {
        break;  // the build goes on with the workers that run
      }
    }
    work();
  }
  // The activity entry goes before the build counts as finished, so whoever sees it finished
  // also sees the entry gone.
  guard.end();
  build.finished.store(true);
}

namespace {

using R = std::expected<json::Value, EngineError>;
constexpr const char* kBuild = "library.buildPreviews";

R build(Session& s, const json::Value& p) {
  Size size;
  if (const json::Value* v = p.find("size"); v && v->is_string()) {
    const std::string& t = v->as_string();
    if (t == "full" || t == "1:1") size.full = true;
    else if (t != "standard") return std::unexpected(EngineError::invalid_params(kBuild, "unknown size `" + t + "` (standard|full)"));
  }
  if (const json::Value* v = p.find("edge"))
    if (const auto* u = v->if_u64()) size.edge = std::clamp<std::uint64_t>(*u, 256, 8192);
  if (s.preview_build && !s.preview_build->finished.load())
    return std::unexpected(EngineError::invalid_params(kBuild, "a preview build is already running"));

  const bool explicit_targets = p.find("ids") != nullptr || p.find("id") != nullptr || !s.selection.ids.empty();
  const std::vector<PhotoId> targets = explicit_targets ? s.targets(p) : s.visible_cloned();
  std::vector<std::vector<media::RenderJob>> lists;
  for (PhotoId id : targets) {
    auto jobs = jobs_for(s, id, size);
    if (!jobs.empty()) lists.push_back(std::move(jobs));
  }
  auto b = std::make_shared<PreviewBuild>();
  b->total = lists.size();
  s.preview_build = b;
  auto guard = s.activity.start("previews", "Building previews", activity::CancelMode::shared(b->cancel));
  guard.progress(0, b->total);
  b->activity = guard.id();
  const std::uint64_t workers = worker_count(processors(), lists.size(), size.full);

  const json::Value* wait = p.find("wait");
  if (wait && wait->is_bool() && wait->as_bool()) {
    run_all(std::move(lists), *b, std::move(guard), workers);  // the activity entry ends with the run
    return b->json();
  }
  try {
    std::thread([b, lists = std::move(lists), guard = std::move(guard), workers]() mutable {
      name_thread("zv-build-previews");
      run_all(std::move(lists), *b, std::move(guard), workers);
    }).detach();
  } catch (const std::system_error& e) {
    // Marked finished so that a later build is not refused as running.
    b->set_error(std::string("could not start: ") + e.what());
    b->finished.store(true);
    return std::unexpected(EngineError::invalid_params(kBuild, std::string("could not start: ") + e.what()));
  }
  return b->json();
}

R progress(Session& s, const json::Value&) { return s.preview_build ? s.preview_build->json() : json::Value(); }

R cancel(Session& s, const json::Value&) {
  if (!s.preview_build) return json::Value();
  s.preview_build->cancel->store(true);
  base::ledger::wake();
  return s.preview_build->json();
}

}  // namespace

}  // namespace engine::cmd::previews

namespace engine::cmd::internal {

void add_preview_handlers(HandlerMap& map) {
  map.emplace("library.buildPreviews", previews::build);
  map.emplace("library.previewProgress", previews::progress);
  map.emplace("library.cancelPreviews", previews::cancel);
}

}  // namespace engine::cmd::internal
