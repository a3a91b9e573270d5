// Logging: one facade every library writes its log lines through.
//
// A line has a level, a target (the component that writes it, such as
// "engine::guard" or "engine::library") and a message. The lines go to the
// process's logger (the application installs its own; without one, to
// standard error), so no library includes spdlog itself. Tests can watch the
// lines written while a base::log::Capture lives.
//
//   base::log::warn("engine::config", "portable mode … isn't writable");
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace base::log {

enum class Level : std::uint8_t { trace, debug, info, warn, error };

// write sends one line to the logger and to every live Capture.
void write(Level level, std::string_view target, std::string_view message);

inline void trace(std::string_view target, std::string_view message) { write(Level::trace, target, message); }
inline void debug(std::string_view target, std::string_view message) { write(Level::debug, target, message); }
inline void info(std::string_view target, std::string_view message) { write(Level::info, target, message); }
inline void warn(std::string_view target, std::string_view message) { write(Level::warn, target, message); }
inline void error(std::string_view target, std::string_view message) { write(Level::error, target, message); }

struct Line {
  Level level = Level::info;
  std::string target;
  std::string message;
  bool operator==(const Line&) const = default;
};

// Capture records every line written on any thread while it lives (for
// tests). Captures may nest; each sees the lines written during its life.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // lines: a copy of the lines recorded so far, oldest first.
  std::vector<Line> lines() const;
  // with_target: the messages of the recorded lines of one target.
  std::vector<std::string> with_target(std::string_view target) const;

 private:
  friend void write(Level, std::string_view, std::string_view);
  void add(Line line);
  struct State;
  State* state_;
};

}  // namespace base::log
