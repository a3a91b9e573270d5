#include "catalog/internal/log.hpp"

#include "base/log.hpp"

namespace catalog::internal {

void log_info(std::string_view text) { base::log::info("catalog", text); }
void log_warn(std::string_view text) { base::log::warn("catalog", text); }
void log_error(std::string_view text) { base::log::error("catalog", text); }

}  // namespace catalog::internal
