/*
 * Three checks run in order over the arguments, and the first that matches sets the status: a help
 * flag, an unknown option, then a wrong count or an empty name.
 */
#include "base/command_line.hpp"

#include <cstdio>

namespace base::command_line {

std::optional<int> names_checked(std::span<char* const> args, const Names& names) {
  const auto usage_to = [&](std::FILE* f) { std::fwrite(names.usage.data(), 1, names.usage.size(), f); };
  for (const char* a : args) {
    const std::string_view arg(a);
    if (arg != "--help" && arg != "-h") continue;
    usage_to(args.size() == 1 ? stdout : stderr);
    return args.size() == 1 ? 0 : 2;
  }
  // Runs after the whole help scan, so `-x --help` prints the usage instead of refusing `-x`.
  for (const char* a : args) {
    const std::string_view arg(a);
    if (arg.empty() || arg.front() != '-' || (arg == "-" && names.lone_dash)) continue;
    std::fprintf(stderr, "%.*s: unknown option `%s`\n", static_cast<int>(names.program.size()), names.program.data(), a);
    return 2;
  }
  bool empty = false;
  for (const char* a : args) empty = empty || *a == '\0';
  if (args.size() < names.min || args.size() > names.max || empty) {
    usage_to(stderr);
    return 2;
  }
  return std::nullopt;
}

}  // namespace base::command_line
