// Log lines of the catalog's storage code, through the program's logger
// (spdlog's default logger; the application decides where it writes).
#pragma once

#include <string_view>

namespace catalog::internal {

void log_info(std::string_view text);
void log_warn(std::string_view text);
void log_error(std::string_view text);

}  // namespace catalog::internal
