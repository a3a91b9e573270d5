// The root certificates built into the program (PEM text), generated at
// build time from Debian's Mozilla bundle.
#pragma once

#include <string_view>

namespace fetch::http::internal {
std::string_view root_certificates();
}
