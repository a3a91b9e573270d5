// set_thread_name names the calling thread for debuggers and process lists.
// Linux keeps the first 15 bytes of a name; longer names are cut.
#pragma once

#include <string_view>

namespace preview {

void set_thread_name(std::string_view name);

}  // namespace preview
