// Command-line options of the ombrevalis program.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrevalis {

inline constexpr std::string_view kVersion = "0.8.3";
inline constexpr std::string_view kCodeName = "ombrevalis";
inline constexpr std::string_view kDisplayName = "Kessimbra Veloro";

// help_text is the usage text printed by --help, every line ending in "\n".
std::string_view help_text();

struct Options {
  std::optional<std::string> library;
  bool in_memory = false;
  bool seed_demo = true;
  // Present when --control was given; its value is the raw argument text.
  std::optional<std::string> control;
  std::vector<std::string> positional;
};

// What parsing decided: go on with the options, or end the process after
// printing `out` to standard output and `err` to standard error.
struct ParseOutcome {
  Options options;
  bool exit = false;
  int status = 0;
  std::string out;
  std::string err;
};

// parse_options reads the arguments after the program's path, in order; an
// option that takes a value consumes the next argument whatever it is.
ParseOutcome parse_options(const std::vector<std::string>& args);

}  // namespace ombrevalis
