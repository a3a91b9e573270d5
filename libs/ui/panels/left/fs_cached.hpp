// File-system questions of the sidebar answered without blocking a frame:
// a memo that returns the last answer at once and refreshes it on a
// short-lived "zv-fs-list" thread when it is missing or old; the subfolder
// listing and the existence test built on it; and the background count of
// photos whose file cannot be reached.
//
//   auto subs = fs_cached<Subfolders>(ui.ctx(), "subfolders", path, 2.0, list_subfolders);
#pragma once

#include <atomic>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>
#include <utility>
#include <vector>

#include "gui/context.hpp"

namespace catalog {
class Catalog;
}

namespace ui::panels::left {

// One memo entry, shared by the GUI thread and at most one worker.
template <class T>
struct FsEntry {
  std::mutex lock;
  std::optional<double> last_start;
  bool running = false;
  std::optional<T> answer;
};

// due: whether a refresh starts at `now`; records the start when it does.
template <class T>
bool claim_refresh(FsEntry<T>& e, double now, double max_age) {
  std::lock_guard g(e.lock);
  if (e.running) return false;
  if (e.last_start && now >= *e.last_start && now - *e.last_start < max_age) return false;
  e.running = true;
  e.last_start = now;
  return true;
}

// start_worker: runs `job` on a named detached thread; false when the
// thread could not be started. `spawn` is replaceable for tests.
using Spawn = std::function<bool(std::function<void()>)>;
bool start_named(std::function<void()> job);
Spawn& fs_spawn();

gui::Id fs_entry_id(std::string_view key, std::string_view argument);

template <class T>
std::optional<T> fs_cached(gui::Context& ctx, std::string_view key, const std::string& argument, double max_age,
                           T (*query)(const std::string&)) {
  using Handle = std::shared_ptr<FsEntry<T>>;
  const gui::Id id = fs_entry_id(key, argument);
  Handle& slot = ctx.data().get_or_default<Handle>(id);
  if (!slot) slot = std::make_shared<FsEntry<T>>();
  Handle entry = slot;
  if (claim_refresh(*entry, ctx.input().time, max_age)) {
    // The worker holds its own handle of the context, which may outlive
    // the frame (and the window) that asked.
    bool started = fs_spawn()([entry, argument, query, c = ctx]() mutable {
      T answer = query(argument);
      {
        std::lock_guard g(entry->lock);
        entry->answer = std::move(answer);
        entry->running = false;
      }
      c.request_repaint();
    });
    if (!started) {
      std::lock_guard g(entry->lock);
      entry->running = false;
    }
  }
  std::lock_guard g(entry->lock);
  return entry->answer;
}

using Subfolders = std::vector<std::pair<std::string, std::string>>;  // (name, path)

// list_subfolders: the folder's subfolders (no links, files or dot-folders)
// by lower-cased name; empty when the folder cannot be read.
Subfolders list_subfolders(const std::string& path);
// is_dir: the path names a directory (links followed).
bool is_dir(const std::string& path);
// local_now: the memo's latest answer to "is `path` a folder" (5 s).
bool local_now(gui::Context& ctx, const std::string& path);
// unicode_lower: lower case in the root locale.
std::string unicode_lower(std::string_view text);

// The missing-photo count: restarted at most every 5 seconds and after a
// catalog change, never while one runs.
struct MissingJob {
  std::shared_ptr<std::atomic<std::uint64_t>> count = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(false);
  double last_start = std::numeric_limits<double>::lowest();
  std::uint64_t generation = std::numeric_limits<std::uint64_t>::max();
  // The files to test, listed for `generation` and listed again only when
  // the catalog changes (a 5-second tick of the same catalog reuses them).
  std::shared_ptr<const std::vector<std::string>> paths;
};
std::uint64_t missing_count(gui::Context& ctx, const catalog::Catalog& catalog);

}  // namespace ui::panels::left
