// Panic: the one exception type for broken invariants and programming errors.
//
// Ordinary failures are returned as std::expected values; a Panic means the
// program itself is wrong (an index out of range, images of different sizes
// zipped together). The session's guard catches it at each command boundary
// and turns it into that command's error. Hooks registered with
// add_panic_hook see every message before it is thrown (the application
// appends them to its panics log).
#pragma once

#include <source_location>
#include <stdexcept>
#include <string>

namespace base {

class Panic : public std::runtime_error {
 public:
  explicit Panic(const std::string& message) : std::runtime_error(message) {}
};

// panic reports `message` to the registered hooks and throws Panic.
// `where` is the caller's source position, given to located hooks.
[[noreturn]] void panic(const std::string& message, std::source_location where = std::source_location::current());

// add_panic_hook registers a function called with every panic message, on the
// panicking thread, before the exception is thrown. Hooks must not throw.
using PanicHook = void (*)(const std::string& message, void* context);
void add_panic_hook(PanicHook hook, void* context);

// add_located_panic_hook registers a hook that is also told where panic was
// called. Hooks of both kinds run in the order they were registered.
using LocatedPanicHook = void (*)(const std::string& message, const std::source_location& where, void* context);
void add_located_panic_hook(LocatedPanicHook hook, void* context);

// clear_panic_hooks removes every hook (for tests and shut-down).
void clear_panic_hooks();

}  // namespace base
