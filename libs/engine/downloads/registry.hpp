// Model download registries: model files fetched in the background, one
// thread per download, with their progress in the activity list. The
// denoise-model and face-model registries are one template; a traits type
// gives their differences (record, transfer call, thread name, states,
// whether a failed transfer keeps its partial file).
//
//   registry.start(record, models_folder, session.activity, "SFace");
//   for (auto& [id, path, sha] : registry.finished()) install(path), registry.set_outcome(id, Installed{});
//
// The registry never installs a file: a verified download waits in the
// models folder's ".downloads" in state Done until the commands move it on.
// Nothing is persisted. Used on the session's thread; each entry's state is
// shared with its download thread, which owns all it touches (the entry's
// shared record, the activity guard, copies of the record and folder).
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "engine/session/activity.hpp"
#include "fetch/download.hpp"

namespace engine::downloads {

struct Running {
  std::uint64_t bytes = 0;
  std::uint64_t total = 0;
  bool operator==(const Running&) const = default;
};
struct Done {
  std::filesystem::path path;
  std::string sha256;
  bool operator==(const Done&) const = default;
};
struct Installing {
  bool operator==(const Installing&) const = default;
};
struct Installed {
  bool operator==(const Installed&) const = default;
};
struct Failed {
  std::string error;
  bool operator==(const Failed&) const = default;
};
struct Cancelled {
  bool operator==(const Cancelled&) const = default;
};

inline constexpr std::string_view kFolder = ".downloads";
inline constexpr std::size_t kMaxError = 300;

// published: the state's name in the download listings; Cancelled is never
// listed.
inline std::string_view published(const Running&) { return "running"; }
inline std::string_view published(const Done&) { return "done"; }
inline std::string_view published(const Installing&) { return "installing"; }
inline std::string_view published(const Installed&) { return "installed"; }
inline std::string_view published(const Failed&) { return "failed"; }
inline std::string_view published(const Cancelled&) { return ""; }

// Transfer: one model file into the download folder.
using Transfer = std::function<std::expected<void, fetch::DownloadError>(
    const std::filesystem::path& folder, const fetch::Options& options, const fetch::Flag& cancel,
    const fetch::ProgressFn& progress)>;

// failure_text: the Failed text of a transfer's error.
std::string failure_text(const fetch::DownloadError& e);
void name_thread(std::string_view name);

template <typename Traits>
class Registry {
 public:
  using Record = typename Traits::Record;
  using State = typename Traits::State;

  struct Shared {
    fetch::Flag cancel = std::make_shared<std::atomic<bool>>(false);
    mutable std::mutex mutex;
    State state;
    State get() const {
      std::lock_guard lock(mutex);
      return state;
    }
    void set(State s) {
      std::lock_guard lock(mutex);
      state = std::move(s);
    }
  };
  struct Finished {
    std::string id;
    std::filesystem::path path;
    std::string sha256;
    bool operator==(const Finished&) const = default;
  };

  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;
  Registry(Registry&& other) noexcept : map_(std::move(other.map_)), transfer_(std::move(other.transfer_)) {
    other.map_.clear();
  }
  Registry& operator=(Registry&& other) noexcept {
    if (this != &other) {
      stop();
      map_ = std::move(other.map_);
      other.map_.clear();
      transfer_ = std::move(other.transfer_);
    }
    return *this;
  }
  // The session's end: every download is cancelled, and waited for at most
  // about a second; a transfer still going on ends by itself later.
  ~Registry() { stop(); }

  std::expected<void, std::string> start(const Record& record, const std::filesystem::path& models,
                                         activity::Activity& activity, std::string_view detail) {
    if (auto it = map_.find(record.id); it != map_.end() && std::holds_alternative<Running>(it->second->get())) {
      return std::unexpected(std::string("that model is already downloading"));
    }
    const std::filesystem::path folder = models / kFolder;
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return std::unexpected("could not create the download folder: " + ec.message());
    auto shared = std::make_shared<Shared>();
    auto task = activity.start("download", "Downloading model", activity::CancelMode::shared(shared->cancel));
    task.set_unit(activity::Unit::bytes);
    task.detail(detail);
    task.progress(0, record.size);
    shared->state = Running{0, record.size};
    Transfer transfer = transfer_ ? transfer_ : Traits::transfer(record);
    try {
      std::thread([record, folder, shared, transfer = std::move(transfer), task = std::move(task)]() mutable {
        name_thread(Traits::kThreadName);
        State outcome = run(record, folder, *shared, transfer, task);
        // The entry leaves the activity list before the outcome is published, so whoever sees
        // the download end also sees its activity gone.
        task.end();
        shared->set(std::move(outcome));
      }).detach();
    } catch (const std::system_error& e) {
      return std::unexpected(std::string("could not start the download: ") + e.what());
    }
    map_.insert_or_assign(record.id, std::move(shared));
    return {};
  }

  void set_outcome(const std::string& id, State state) {
    auto& entry = map_[id];
    if (!entry) entry = std::make_shared<Shared>();
    entry->set(std::move(state));
  }

  bool discard(const std::string& id) {
    auto it = map_.find(id);
    if (it == map_.end()) return false;
    it->second->cancel->store(true);
    const State state = it->second->get();
    if (std::holds_alternative<Running>(state) || Traits::stays_on_discard(state)) return true;
    if (const Done* d = std::get_if<Done>(&state)) {
      std::error_code ec;
      std::filesystem::remove(d->path, ec);
    }
    map_.erase(it);
    return true;
  }

  bool running() const {
    for (const auto& [id, shared] : map_) {
      if (std::holds_alternative<Running>(shared->get())) return true;
    }
    return false;
  }

  // finished: every Done entry, by id.
  std::vector<Finished> finished() const {
    std::vector<Finished> out;
    for (const auto& [id, shared] : map_) {
      const State s = shared->get();
      if (const Done* d = std::get_if<Done>(&s)) out.push_back({id, d->path, d->sha256});
    }
    return out;
  }

  // snapshot: every entry but the cancelled ones, by id.
  std::vector<std::pair<std::string, State>> snapshot() const {
    std::vector<std::pair<std::string, State>> out;
    for (const auto& [id, shared] : map_) {
      State s = shared->get();
      if (!std::holds_alternative<Cancelled>(s)) out.emplace_back(id, std::move(s));
    }
    return out;
  }

  // For tests: the transfer every later start runs instead of the record's.
  void set_transfer_for_testing(Transfer t) { transfer_ = std::move(t); }

 protected:
  // By id, in byte order (std::string compares its chars as unsigned).
  std::map<std::string, std::shared_ptr<Shared>> map_;

 private:
  void stop() {
    for (auto& [id, shared] : map_) shared->cancel->store(true);
    const auto start = std::chrono::steady_clock::now();
    while (running() && std::chrono::steady_clock::now() - start < std::chrono::seconds(1)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // run: the transfer and its outcome (published by the caller once the activity has gone).
  static State run(const Record& record, const std::filesystem::path& folder, Shared& shared,
                   const Transfer& transfer, activity::TaskGuard& task) {
    const std::filesystem::path target = folder / record.file;
    const std::filesystem::path partial = folder / (record.file + ".part");
    fetch::Options options;
    options.connect_timeout = std::chrono::seconds(15);
    options.stall_timeout = std::chrono::seconds(30);
    options.attempts = 3;
    const std::uint64_t size = record.size;
    auto progress = [&](const fetch::Progress& p) {
      const std::uint64_t bytes = std::min(p.done, size);
      task.progress(size > 0 ? bytes : p.done, size);
      shared.set(Running{bytes, size});
    };
    std::expected<void, fetch::DownloadError> r = std::unexpected(fetch::DownloadError::io("the download stopped"));
    try {
      r = transfer(folder, options, shared.cancel, progress);
    } catch (...) {
    }
    std::error_code ec;
    if (r) return Done{target, record.sha256};
    if (r.error().kind == fetch::DownloadError::Kind::Cancelled) {
      std::filesystem::remove(partial, ec);
      return Cancelled{};
    }
    if (!Traits::kKeepPartial) std::filesystem::remove(partial, ec);
    return Failed{failure_text(r.error())};
  }

  Transfer transfer_;
};

}  // namespace engine::downloads
