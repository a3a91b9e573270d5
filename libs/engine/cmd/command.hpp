// The command table: every engine command as one row (id, display texts,
// availability predicate, handler, flags), the published CommandInfo of a
// row, the shared availability predicates and the parameter helpers every
// handler uses.
//
// The table is built once, on first use, in a fixed order (312 rows); it
// is immutable afterwards and may be read from any thread. Predicates and
// handlers run on the GUI thread with the session.
//
//   for (const auto& row : engine::cmd::command_specs()) menu.add(row.info(session));
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/session/error.hpp"
#include "json/value.hpp"

namespace engine {
class Session;
}

namespace engine::cmd {

// Availability: allowed, or the refusal text.
using Availability = std::expected<void, std::string>;
using Predicate = Availability (*)(const Session&);
using Handler = std::function<std::expected<json::Value, EngineError>(Session&, const json::Value&)>;

struct CommandInfo;

struct CommandSpec {
  std::string_view id;
  std::string_view label;
  std::vector<std::string_view> menu;
  std::optional<std::string_view> shortcut;
  std::string_view params;
  Predicate enabled = nullptr;
  Handler run;
  bool journaled = true;
  bool ids_override = false;

  // info: the row's texts with its availability on this session.
  CommandInfo info(const Session& session) const;
};

struct CommandInfo {
  std::string id;
  std::string label;
  std::vector<std::string> menu;
  std::optional<std::string> shortcut;
  std::string params;
  bool enabled = true;
  std::optional<std::string> disabled_reason;

  // to_json: {"disabled_reason"?, "enabled", "id", "label", "menu",
  // "params", "shortcut" (null when none)}.
  json::Value to_json() const;
  bool operator==(const CommandInfo&) const = default;
};

// command_specs: the table, in table order.
const std::vector<CommandSpec>& command_specs();
// find_command: the first row with exactly this id, or nullptr.
const CommandSpec* find_command(std::string_view id);

// ---- availability predicates
Availability always(const Session&);
Availability has_active(const Session&);
Availability has_selection(const Session&);
Availability has_clipboard(const Session&);
Availability has_library_selection(const Session&);
Availability can_undo(const Session&);
Availability can_redo(const Session&);

namespace organize {
Availability in_stack(const Session&);
Availability has_stacks(const Session&);
}  // namespace organize
namespace merge {
Availability can_merge(const Session&);
}
namespace library {
Availability has_library(const Session&);
}
namespace develop {
Availability has_outdated_process(const Session&);
Availability has_history_before(const Session&);
Availability has_history_after(const Session&);
}  // namespace develop
namespace exports {
Availability photos_enabled(const Session&);
}

// ---- parameter helpers
// bad: the invalid-parameters error of a command.
EngineError bad(std::string_view id, std::string_view message);
// f64_req: a JSON number at `key` (integers converted), else
// "missing number `{key}`".
[[nodiscard]] std::expected<double, EngineError> f64_req(const json::Value& params, std::string_view key,
                                                         std::string_view id);
// str_param: the string at `key`, or none.
std::optional<std::string> str_param(const json::Value& params, std::string_view key);

// Strict parameter reading: a key that is present with a value of the wrong
// type is the invalid-parameters error naming the key, never the default.
// text_req: the string at `key`; missing or not a string: "missing `{key}`".
[[nodiscard]] std::expected<std::string, EngineError> text_req(const json::Value& params, std::string_view key,
                                                               std::string_view id);
// text_opt / bool_opt / u64_opt: none when the key is missing (or null);
// a value of another type: "`{key}` must be text", "`{key}` must be true or
// false", "`{key}` must be a whole number ≥ 0".
[[nodiscard]] std::expected<std::optional<std::string>, EngineError> text_opt(const json::Value& params,
                                                                              std::string_view key, std::string_view id);
[[nodiscard]] std::expected<std::optional<bool>, EngineError> bool_opt(const json::Value& params, std::string_view key,
                                                                       std::string_view id);
[[nodiscard]] std::expected<std::optional<std::uint64_t>, EngineError> u64_opt(const json::Value& params,
                                                                               std::string_view key,
                                                                               std::string_view id);
// check_params: the parameters are an object (null counts as none given).
[[nodiscard]] std::expected<void, EngineError> check_params(const json::Value& params, std::string_view id);
// check_targets: the target keys, when given, name photos: `ids` a list of
// whole numbers ≥ 0 ("`ids` must be a list of photo ids"), `id` one
// ("`id` must be a photo id").
[[nodiscard]] std::expected<void, EngineError> check_targets(const json::Value& params, std::string_view id);
// check_targets (with the session): the same, and every photo named in
// place of the selection is the library's ("no such photo N" otherwise):
// a command that changes photos never answers as if it changed one it
// does not hold.
[[nodiscard]] std::expected<void, EngineError> check_targets(const Session& s, const json::Value& params,
                                                             std::string_view id);

// not_built: the handler of a command whose feature has not been built
// into this program yet; it answers "`{id}` is not available yet: …".
Handler not_built(std::string_view id);

}  // namespace engine::cmd
