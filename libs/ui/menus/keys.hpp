// The parameter keys of the user interface's own commands: every command
// of the window declares the keys its handler reads, and the command road
// refuses any other key before the handler runs, in the words the engine
// uses for its own commands ("unknown parameter `thme` (did you mean
// `theme`?)"). A command that hands its parameters on to an engine command
// (or to the export options) takes that command's keys as well.
//
//   if (auto ok = ui::menus::check_keys(id, params); !ok) return std::unexpected(ok.error());
#pragma once

#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "engine/session/error.hpp"
#include "json/value.hpp"

namespace ui::menus {

// CommandKeys: one row of the table: the command, the keys it reads
// (separated by spaces) and, when it passes its parameters on, the keys
// of what it passes them to: the engine's command `passes_to`, or those
// `passes_on` gives (the export options).
struct CommandKeys {
  std::string_view id;
  std::string_view keys;
  std::span<const std::string_view> (*passes_on)() = nullptr;
  std::string_view passes_to = {};
};

// command_key_rows: the table, one row per command of the window.
std::span<const CommandKeys> command_key_rows();
// command_key_row: the row of the window's command `id`, if it is one.
const CommandKeys* command_key_row(std::string_view id);
// own_keys: the keys a row names itself, without those it passes on.
std::vector<std::string_view> own_keys(const CommandKeys& row);

// command_keys: every key the window's command `id` takes (its own, then
// those it passes on); none for an id that is not one of the window's.
const std::vector<std::string_view>* command_keys(std::string_view id);

// check_keys: for a command of the window, each key of an object of
// parameters is one it takes; a command the interpreter answers without
// a row takes none. Any other id (the engine's, which checks its own) and
// parameters that are not an object pass. The refusal is the engine's
// invalid-parameters error: "unknown parameter `{key}` (did you mean
// `{known}`?)", "(one of {all})" when none is near, "(it takes none)".
[[nodiscard]] std::expected<void, engine::EngineError> check_keys(std::string_view id, const json::Value& params);

// unknown_parameter: the invalid-parameters error of `id` for `key`,
// outside `known`, in the wording above.
engine::EngineError unknown_parameter(std::string_view id, std::string_view key,
                                      std::span<const std::string_view> known);

}  // namespace ui::menus
