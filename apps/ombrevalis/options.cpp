/*
 * Turns the program's arguments and environment into settings, without printing or exiting itself.
 * parse_options walks the arguments once and returns either the options or the text and status to
 * end with. It keeps the value of --control as raw text; control_asked later weighs that text
 * against the environment variable and has control_port_from read each as a number. A value that
 * is no port ends up as a logged warning and as a stored reason, both worded by not_a_port.
 */
#include "options.hpp"

#include <cstdlib>

#include "base/log.hpp"
#include "engine/session/config.hpp"
#include "json/write.hpp"

namespace ombrevalis {

std::string_view help_text() {
  // Static because the function returns a view: the text is built on the first call and has to
  // outlive every caller's use of it.
  static const std::string text =
      "ombrevalis — photo library + raw developer\n"
      "\n"
      "USAGE: ombrevalis [OPTIONS] [FILES/FOLDERS…]   (files and folders are imported)\n"
      "\n"
      "OPTIONS:\n"
      "  --library DIR    open (or create) this library (default: ~/Pictures/Kessimbra Veloro Library; env "
      "OMBREVALIS_LIBRARY)\n"
      "  --no-demo        don't seed a new library with the procedural demo photos\n"
      "  --memory         throwaway in-memory session (alias --demo); nothing is saved\n"
      "  --control PORT   serve the JSON-lines control channel on 127.0.0.1:PORT (env OMBREVALIS_CONTROL_PORT;\n"
      "                   see docs/control-protocol.md)\n"
      "  --version, --help\n"
      "\n"
      "ENVIRONMENT:\n"
      "  OMBREVALIS_CONFIG_DIR=DIR   use this settings folder instead of the platform default (empty = no settings "
      "folder).\n"
      "                   Without it, a portable.txt file next to the program puts the folder beside it (Kessimbra "
      "Veloro Data)\n"
      "  OMBREVALIS_HEADLESS=1   the window is on no screen anyone sees (scripts/run.sh sets it on its virtual X "
      "server; so is\n"
      "                   SDL's offscreen driver): a control channel that cannot start ends the program at once\n"
      "  OMBREVALIS_GPU_BACKEND=dx12|vulkan|metal|auto|off   graphics backend (default: DX12 on Windows, Metal on "
      "macOS,\n"
      "                   Vulkan on Linux; \"off\" renders on the CPU; the GPU layer's own backend variable is read "
      "when this is unset; OMBREVALIS_GPU=0 selects CPU rendering)\n"
      "  OMBREVALIS_SAM3_DIR=DIR   the SAM 3 model for Object / Describe masks (default: <settings "
      "folder>/models/sam3;\n"
      "                   optional; this build does not download it: put its files there, see docs/ai-masks.md)\n"
      "  OMBREVALIS_LOG=info|debug   more log detail from Kessimbra Veloro itself (default: info from Kessimbra "
      "Veloro, warnings\n"
      "                   from other components; otherwise SPDLOG_LEVEL with per-module directives is honoured); "
      "records go to standard error and to\n"
      "                   <settings folder>/logs/ombrevalis.log (previous runs: ombrevalis.1.log, "
      "ombrevalis.2.log)\n";
  return text;
}

namespace {

// not_a_port: why a control port's value is none.
std::string not_a_port(std::string_view name, const std::string& value) {
  std::string quoted;
  // Quoting escapes the value, so a"b is shown as "a\"b" and the message stays unambiguous.
  json::append_quoted(quoted, value);
  return std::string(name) + " " + quoted + " is not a port number; no control server";
}

}  // namespace

std::optional<std::uint16_t> control_port_from(std::string_view name, const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string_view v = *value;
  // A fixed set of characters, independent of the locale. Only the ends are trimmed; a space
  // between digits is rejected below.
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!v.empty() && is_space(v.front())) v.remove_prefix(1);
  while (!v.empty() && is_space(v.back())) v.remove_suffix(1);
  // One plus sign at most: "+80" gives 80, while "+" leaves nothing and "++80" stops at the second
  // sign.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  bool ok = !v.empty();
  std::uint32_t port = 0;
  for (char c : v) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so the sum cannot overflow however long the text is: the largest
    // value reached is 65535 * 10 + 9. For "65536" the loop has 6553, then gets 65536 and stops.
    // Leading zeros do no harm.
    if (port > 65535) {
      ok = false;
      break;
    }
  }
  if (ok) return static_cast<std::uint16_t>(port);
  // Reports the value as given, before trimming, so stray spaces can be seen in the log.
  base::log::warn("ombrevalis", not_a_port(name, *value));
  return std::nullopt;
}

ControlAsk control_asked(const std::optional<std::string>& variable, const std::optional<std::string>& option) {
  ControlAsk ask;
  // Each call replaces the whole answer, port and problem together, so the last value read
  // decides. The value is known to be present here, so an empty port can only mean that it was not
  // a number in range.
  const auto read = [&](std::string_view name, const std::string& value) {
    ask.port = control_port_from(name, value);
    ask.problem.reset();
    if (!ask.port) ask.problem = not_a_port(name, value);
  };
  // The variable has to be read first for the option to win. Both are read when both are given, so
  // a bad variable still logs its warning even if the option then supplies a good port. A bad
  // option does not fall back to the variable's port.
  if (variable) read("OMBREVALIS_CONTROL_PORT", *variable);
  if (option) read("--control", *option);
  return ask;
}

std::optional<std::filesystem::path> prefs_path() {
  if (std::getenv("OMBREVALIS_NO_PREFS") != nullptr) return std::nullopt;
  auto dir = engine::config::config_dir();
  if (!dir) return std::nullopt;
  return *dir / "ui.json";
}

ParseOutcome parse_options(const std::vector<std::string>& args) {
  ParseOutcome r;
  // The first argument that ends the program returns at once, so order decides: "--help --bogus"
  // prints the help with status 0, "--bogus --help" is an error with status 2.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool has_next = i + 1 < args.size();
    if (a == "-h" || a == "--help") {
      r.exit = true;
      r.status = 0;
      r.out = std::string(help_text());
      return r;
    }
    if (a == "--version") {
      r.exit = true;
      r.status = 0;
      r.out = std::string(kCodeName) + " " + std::string(kVersion) + "\n";
      return r;
    }
    if (a == "--memory" || a == "--demo") {
      r.options.in_memory = true;
    } else if (a == "--no-demo") {
      r.options.seed_demo = false;
    } else if (a == "--library") {
      if (has_next) {
        // Stepping i past the value keeps it from being read again as an option or a file.
        r.options.library = args[++i];
      } else {
        // A trailing --library without a value also drops the folder named by an earlier one.
        r.options.library.reset();
      }
    } else if (a == "--control") {
      // An empty text rather than none records that the option was given, so control_port_from
      // warns about it instead of staying silent.
      r.options.control = has_next ? args[++i] : std::string();
    } else if (a.size() >= 2 && a.compare(0, 2, "--") == 0) {
      // A bare "--" ends up here too. Arguments with a single dash, such as "-" or "-x", are taken
      // as files or folders, apart from -h.
      r.exit = true;
      r.status = 2;
      r.err = "ombrevalis: unknown option `" + a + "`\n\n" + std::string(help_text()) + "\n";
      return r;
    } else {
      r.options.positional.push_back(a);
    }
  }
  return r;
}

}  // namespace ombrevalis
