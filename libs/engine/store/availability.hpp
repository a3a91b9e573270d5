// engine::availability: whether photo files can be reached, answered
// without making the GUI thread wait on the file system.
//
// A new Availability answers every question by checking at once. After
// run_in_background it answers from a cache and checks on one background
// thread ("zv-availability", alive only while paths wait): the first
// question about a path answers Undecided and queues it; an answer older
// than 15 seconds is still given while its re-check is queued. Each path is
// queued at most once. `changes` grows whenever a path gets its first
// answer or a different one, and the notify function runs then (on the
// checker thread). Copies share their state: the media cache holds one and
// hands copies to whoever needs to ask.
//
//   auto a = engine::availability::Availability();
//   a.run_in_background([&] { window.request_repaint(); });
//   if (a.is_offline(path)) show_missing_badge();
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>


namespace engine::availability {

enum class Answer : std::uint8_t { No = 0, Yes = 1, Undecided = 2 };

using Probe = std::function<bool(const std::string&)>;
using Clock = std::function<std::chrono::steady_clock::time_point()>;

// fs_exists: the file system can report the path's metadata (links
// followed).
bool fs_exists(const std::string& path);

// kStale: answers this old are checked again.
inline constexpr std::chrono::seconds kStale{15};

class Availability {
 public:
  // Availability: the file-system probe and the steady clock.
  Availability();
  Availability(Probe probe, Clock clock);

  // run_in_background installs (or replaces) the notify function and
  // switches to background checking for good.
  void run_in_background(std::function<void()> notify);
  bool in_background() const;

  Answer exists(const std::string& path);
  // is_offline: only a No; Undecided is not offline.
  bool is_offline(const std::string& path) { return exists(path) == Answer::No; }
  std::uint64_t changes() const;

  // wait_idle waits until no path waits and no checker runs, or the
  // timeout passes; true when idle.
  bool wait_idle(std::chrono::milliseconds timeout) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace engine::availability
