#include "base/panic.hpp"

#include <mutex>
#include <utility>
#include <vector>

namespace base {
namespace {

std::mutex& hooks_mutex() {
  static std::mutex m;
  return m;
}

std::vector<std::pair<PanicHook, void*>>& hooks() {
  static std::vector<std::pair<PanicHook, void*>> h;
  return h;
}

}  // namespace

void panic(const std::string& message) {
  std::vector<std::pair<PanicHook, void*>> copy;
  {
    std::lock_guard lock(hooks_mutex());
    copy = hooks();
  }
  for (auto& [hook, context] : copy) {
    hook(message, context);
  }
  throw Panic(message);
}

void add_panic_hook(PanicHook hook, void* context) {
  std::lock_guard lock(hooks_mutex());
  hooks().emplace_back(hook, context);
}

void clear_panic_hooks() {
  std::lock_guard lock(hooks_mutex());
  hooks().clear();
}

}  // namespace base
