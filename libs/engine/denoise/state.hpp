// The denoise service's state in the session: the active model, the queue,
// the running job and its shared progress and outcome, the failures, the
// counters the user interface watches, and the one background install.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "catalog/ids.hpp"
#include "denoise_core/manifest.hpp"
#include "engine/denoise/network.hpp"
#include "engine/denoise/settings.hpp"
#include "engine/session/activity.hpp"
#include "json/value.hpp"

namespace engine::cmd::denoise {
// InstallJob: a background model install; the worker sends one message.
struct InstallMessage {
  std::optional<std::expected<std::pair<json::Value, engine::denoise::SharedModel>, std::string>> value;
  bool ended = false;
  std::mutex mutex;
};
struct InstallJob {
  std::shared_ptr<InstallMessage> receiver;
  std::string id;
  bool activate = true;
};
}  // namespace engine::cmd::denoise

namespace engine::denoise {

using catalog::model::PhotoId;
using SteadyTime = std::chrono::steady_clock::time_point;

struct Active {
  denoise_core::manifest::DenoiserManifest manifest;
  std::string id;
  std::filesystem::path model;
  std::string key;
  std::shared_ptr<Slot> slot = std::make_shared<Slot>();
};

struct Progress {
  std::atomic<std::uint64_t> done{0};
  std::atomic<std::uint64_t> total{0};
  std::atomic<bool> cancel{false};
};

struct Outcome {
  enum class Kind : std::uint8_t { Made, Failed, Cancelled };
  Kind kind = Kind::Made;
  std::string why;
  bool unsupported = false;
};
struct OutcomeSlot {
  std::mutex mutex;
  std::optional<Outcome> value;
};

struct Running {
  std::string key;
  std::filesystem::path path;
  SteadyTime started;
  std::shared_ptr<Progress> progress;
  std::shared_ptr<OutcomeSlot> outcome;
  PhotoId photo;
};

struct Failure {
  std::string key;
  std::string why;
  bool unsupported = false;
};

using FileReader = std::function<std::expected<std::string, std::string>(const std::string&)>;

struct JobSpec {
  denoise_core::manifest::DenoiserManifest manifest;
  std::string file;
  std::filesystem::path path;
  std::string key;
  std::filesystem::path model;
  std::shared_ptr<Slot> slot;
  Loader loader;
  std::shared_ptr<const FileReader> reader;
  unsigned threads = 1;
  RunOn run_on = RunOn::Auto;
};

class State {
 public:
  State() = default;
  State(State&&) noexcept = default;
  State& operator=(State&& other) noexcept;
  ~State();

  std::optional<Active> active;
  std::optional<cmd::denoise::InstallJob> install;
  std::deque<PhotoId> queue;
  std::optional<std::filesystem::path> model_dir;  // the denoise models folder
  Settings settings;
  std::optional<Running> running;
  std::optional<SteadyTime> last_refresh;
  std::optional<std::pair<std::uint64_t, std::optional<SteadyTime>>> last_scan;
  Loader loader = &default_loader;
  std::map<PhotoId, Failure> failures;
  // cancelled: photos the user stopped, under the model key they were
  // stopped with; the automatic mode leaves them alone until asked again.
  std::map<PhotoId, std::string> cancelled;
  std::uint64_t generation = 0;
  std::uint64_t made = 0;
  std::optional<activity::TaskGuard> activity;
  bool rescan = true;
  // usage_memo: the pictures folder's file count and bytes, kept while the
  // folder (its path and change time) is the same; every picture is
  // written and removed by a rename or unlink, which changes the folder.
  struct UsageMemo {
    std::filesystem::path folder;
    std::int64_t changed_ns = -1;
    std::pair<std::uint64_t, std::uint64_t> usage;
  };
  mutable std::optional<UsageMemo> usage_memo;

 private:
  void stop_running();
};

}  // namespace engine::denoise
