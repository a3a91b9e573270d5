/*
 * Hands a line first to the live captures and then to one destination, the installed logger or the
 * spdlog fallback. One mutex guards the list of captures, and each capture has another for its own
 * lines. A write takes them in that order, list before lines, while reading a capture takes only
 * the second.
 */
#include "base/log.hpp"
#include "base/logger.hpp"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <mutex>

namespace base::log {

struct Capture::State {
  mutable std::mutex mutex;
  std::vector<Line> lines;
};

namespace {

std::mutex& captures_mutex() {
  static std::mutex m;
  return m;
}

std::vector<Capture*>& captures() {
  static std::vector<Capture*> c;
  return c;
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::trace: return spdlog::level::trace;
    case Level::debug: return spdlog::level::debug;
    case Level::info: return spdlog::level::info;
    case Level::warn: return spdlog::level::warn;
    case Level::error: return spdlog::level::err;
  }
  return spdlog::level::info;
}

// standard_error: where lines go while no logger is installed (a benchmark,
// a tool, a test): standard error, never standard output, which such
// programs keep for their results (a benchmark's JSON).
spdlog::logger& standard_error() {
  static spdlog::logger l("", std::make_shared<spdlog::sinks::stderr_color_sink_mt>());
  return l;
}

std::atomic<Logger*>& installed() {
  static std::atomic<Logger*> l{nullptr};
  return l;
}

}  // namespace

void set_logger(Logger* logger) { installed().store(logger, std::memory_order_release); }

// The acquire pairs with the release in set_logger, so a thread that sees the pointer also sees
// the logger fully built.
Logger* logger() { return installed().load(std::memory_order_acquire); }

void write(Level level, std::string_view target, std::string_view message) {
  {
    // Held through the adds, so a Capture ending on another thread can't free its state midway;
    // released before the logger runs.
    std::lock_guard lock(captures_mutex());
    for (Capture* c : captures()) c->add(Line{level, std::string(target), std::string(message)});
  }
  if (Logger* own = logger()) {
    own->log(level, target, message);
    return;
  }
  // The message is an argument and not the format string, so braces in it print as they stand. An
  // spdlog logger starts at level info, so trace and debug lines reach captures but not this
  // fallback.
  standard_error().log(to_spdlog(level), "[{}] {}", target, message);
}

Capture::Capture() : state_(new State) {
  std::lock_guard lock(captures_mutex());
  captures().push_back(this);
}

Capture::~Capture() {
  {
    std::lock_guard lock(captures_mutex());
    auto& c = captures();
    c.erase(std::remove(c.begin(), c.end(), this), c.end());
  }
  delete state_;
}

void Capture::add(Line line) {
  std::lock_guard lock(state_->mutex);
  state_->lines.push_back(std::move(line));
}

std::vector<Line> Capture::lines() const {
  std::lock_guard lock(state_->mutex);
  return state_->lines;
}

std::vector<std::string> Capture::with_target(std::string_view target) const {
  std::vector<std::string> out;
  std::lock_guard lock(state_->mutex);
  for (const auto& l : state_->lines) {
    if (l.target == target) out.push_back(l.message);
  }
  return out;
}

}  // namespace base::log
