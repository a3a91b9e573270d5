/*
 * Forwards finished text to spdlog at info, warning or error level.
 */
#include "catalog/internal/log.hpp"

#include <spdlog/spdlog.h>

namespace catalog::internal {

// The text is an argument, not the format, so "{" in it prints as is.
void log_info(std::string_view text) { spdlog::info("{}", text); }
void log_warn(std::string_view text) { spdlog::warn("{}", text); }
void log_error(std::string_view text) { spdlog::error("{}", text); }

}  // namespace catalog::internal
