// The panic guard: runs a piece of work so that a programming error inside
// it (a base::Panic, any other exception, anything thrown) becomes that
// work's error text instead of ending the process, and the process-wide
// panic hook that appends every panic to the panics log.
//
//   auto r = engine::guard::catch_panic("the render", [&] { return job.run(); });
//   if (!r) show(r.error());   // "the render failed unexpectedly: …"
#pragma once

#include <exception>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace engine::guard {

// panic_message: the message a caught exception carries: the text of a
// base::Panic or any std::exception, a thrown C string or std::string;
// "unknown panic" for anything else.
std::string panic_message(std::exception_ptr payload);

// failure_text: "{label} failed unexpectedly: {message}", logged at error
// level under "engine::guard". Exceptions that did not come through
// base::panic are also appended to the panics log (base::panic's hook has
// already written those that did).
std::string failure_text(std::string_view label, std::exception_ptr payload);

// catch_panic runs `f` and returns its value, or the failure text when it
// throws. Works for every result type (void gives std::expected<void, …>).
template <class F>
auto catch_panic(std::string_view label, F&& f) -> std::expected<std::invoke_result_t<F>, std::string> {
  using R = std::invoke_result_t<F>;
  try {
    if constexpr (std::is_void_v<R>) {
      std::forward<F>(f)();
      return {};
    } else {
      return std::forward<F>(f)();
    }
  } catch (...) {
    return std::unexpected(failure_text(label, std::current_exception()));
  }
}

// install_hook makes every later panic, on any thread, append one line
// "{seconds} [{thread}] panic at {file}:{line}: {message}" to the file at
// `path` (created when missing; failures to write are ignored). Calling it
// again moves the log to the new path.
void install_hook(const std::filesystem::path& path);

// hook_path: where the hook writes, when installed.
std::optional<std::filesystem::path> hook_path();

// default_log_path: "ombrevalis-panics.log" in the settings folder, else in
// the user's runtime folder ($XDG_RUNTIME_DIR), else none. The file is
// created private to the user (0600) and never through a symbolic link.
std::optional<std::filesystem::path> default_log_path();

}  // namespace engine::guard
