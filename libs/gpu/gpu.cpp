#include "gpu/gpu.hpp"

#include <atomic>

namespace gpu {
namespace {
std::atomic<bool> enabled_flag{true};
std::atomic<bool> closing{false};
}  // namespace

void set_enabled(bool enabled) { enabled_flag.store(enabled); }

bool enabled_by_user() { return enabled_flag.load(); }

void begin_shutdown() { closing.store(true); }

bool shutting_down() { return closing.load(); }

}  // namespace gpu
