/*
 * Keeps a mutex-guarded list of hooks in order of registration, runs them on a panic and then
 * throws.
 */
#include "base/panic.hpp"

#include <mutex>
#include <vector>

namespace base {
namespace {

struct Hook {
  // Each registration sets one of the two pointers; the null one is skipped.
  PanicHook plain = nullptr;
  LocatedPanicHook located = nullptr;
  void* context = nullptr;
};

std::mutex& hooks_mutex() {
  static std::mutex m;
  return m;
}

std::vector<Hook>& hooks() {
  static std::vector<Hook> h;
  return h;
}

}  // namespace

void panic(const std::string& message, std::source_location where) {
  std::vector<Hook> copy;
  {
    std::lock_guard lock(hooks_mutex());
    // Hooks run from a copy with the mutex released, so one may add or clear hooks without
    // deadlock; the change counts from the next panic.
    copy = hooks();
  }
  for (const auto& h : copy) {
    if (h.plain) h.plain(message, h.context);
    if (h.located) h.located(message, where, h.context);
  }
  throw Panic(message);
}

void add_panic_hook(PanicHook hook, void* context) {
  std::lock_guard lock(hooks_mutex());
  hooks().push_back(Hook{hook, nullptr, context});
}

void add_located_panic_hook(LocatedPanicHook hook, void* context) {
  std::lock_guard lock(hooks_mutex());
  hooks().push_back(Hook{nullptr, hook, context});
}

void clear_panic_hooks() {
  std::lock_guard lock(hooks_mutex());
  hooks().clear();
}

}  // namespace base
