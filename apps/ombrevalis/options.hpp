// Command-line options of the ombrevalis program.
#pragma once

#include <cstdint>
#include <filesystem>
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

// control_port_from reads a control port given by `name` (a variable or
// an option): none without a value; a decimal number up to 65535 with an
// optional leading "+" after trimming; anything else logs a warning
// "{name} \"{value}\" is not a port number; no control server" and gives none.
std::optional<std::uint16_t> control_port_from(std::string_view name, const std::optional<std::string>& value);

// ControlAsk: the control channel the environment and the command line ask
// for: its port, or why the value given is none.
struct ControlAsk {
  std::optional<std::uint16_t> port;
  std::optional<std::string> problem;
  bool asked() const { return port || problem; }
};
// control_asked reads OMBREVALIS_CONTROL_PORT's value (`variable`, none
// when unset or empty) and --control's (`option`), which wins, each with
// control_port_from.
ControlAsk control_asked(const std::optional<std::string>& variable, const std::optional<std::string>& option);

// prefs_path: ui.json in the settings folder; none when OMBREVALIS_NO_PREFS
// is set (even empty) or there is no settings folder.
std::optional<std::filesystem::path> prefs_path();

// parse_options reads the arguments after the program's path, in order; an
// option that takes a value consumes the next argument whatever it is.
ParseOutcome parse_options(const std::vector<std::string>& args);

}  // namespace ombrevalis
