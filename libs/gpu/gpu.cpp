/*
 * Keeps one process-wide atomic flag that threads can set and read concurrently.
 */
#include "gpu/gpu.hpp"

#include <atomic>

namespace gpu {
namespace {
std::atomic<bool> enabled_flag{true};
}

void set_enabled(bool enabled) { enabled_flag.store(enabled); }

bool enabled_by_user() { return enabled_flag.load(); }

}  // namespace gpu
