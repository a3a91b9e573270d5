// The process's own log destination: replaces spdlog's default logger for
// every line written through base::log (the application installs one that
// filters, formats and keeps the log file).
#pragma once

#include <string_view>

#include "base/log.hpp"

namespace base::log {

// Logger: a process-wide destination that replaces spdlog's default logger
// (the application installs one that filters, formats and keeps a file).
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void log(Level level, std::string_view target, std::string_view message) = 0;
};

// set_logger installs `logger` for every later line (nullptr: back to
// spdlog). The logger must outlive every write; the application's lives
// until the process ends.
void set_logger(Logger* logger);
Logger* logger();

}  // namespace base::log
