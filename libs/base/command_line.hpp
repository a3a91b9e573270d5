// The command line of the project's small programs that take only names
// (the window tests' fixture writers, the input-method check): --help
// prints the usage, and an option is never taken for a name, so that
// `program --help` writes no folder called "--help".
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace base::command_line {

struct Names {
  std::string_view program;  // the program's name, as messages start
  std::string_view usage;    // "usage: PROGRAM ARGS\n" and what it does
  std::size_t min = 0, max = 0;  // how many names it takes
  bool lone_dash = false;        // "-" is a name (it means none)
};

// names_checked: the exit status the program ends with now, or none when
// `args` (argv without the program) are names it takes. --help (or -h)
// alone prints the usage on standard output and gives 0; with other
// arguments it prints it on standard error and gives 2. An argument that
// begins with "-" (but a lone "-" where it is a name) is refused as an
// unknown option, and a wrong count or an empty name with the usage, each
// with status 2.
[[nodiscard]] std::optional<int> names_checked(std::span<char* const> args, const Names& names);

}  // namespace base::command_line
