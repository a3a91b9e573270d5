// The rules every command's parameters follow, checked by the dispatcher
// before a handler runs (so a refusal changes nothing): the parameters are
// an object; no text in them holds a NUL character (no file name, XMP
// packet or catalog text can carry one); each field the command's
// parameter help names with a type has a value of that type; a file the
// command writes is named by an absolute path.
//
// The field types are read from the help text of the command's row: the
// first `{…}`, its entries `key`, `key?`, `key: type` and `key=default`,
// a type being alternatives split at `|` (`bool`, `true`, a number or a
// range such as `0..5`, `n`, `[…]`, `{…}`, `"text"`, `null`, an
// enumeration of words, `path`, `name`, an album or photo id); a type the
// reader does not know leaves the field unchecked.
//
//   if (auto ok = engine::cmd::check_params_of(id, params); !ok) return std::unexpected(ok.error());
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "engine/session/error.hpp"
#include "json/value.hpp"

namespace engine::cmd {

// Accepts: the kinds of value a field takes, as a set of bits.
namespace accepts {
inline constexpr std::uint8_t null = 1, boolean = 2, number = 4, text = 8, list = 16, object = 32;
// whole: a whole number ≥ 0 (an id, an index), so that 1.5 or -1 is not
// taken for one.
inline constexpr std::uint8_t whole = 64;
}

struct FieldRule {
  std::string key;
  std::uint8_t accepts = 0;
  // written: the field names a file or folder the command writes.
  bool written = false;
  // own: the wrong kinds (a number: one the field does not take) the
  // command refuses itself, with its own texts.
  std::uint8_t own = 0;
  // null_refused: a null is not taken for "not given".
  bool null_refused = false;
  bool operator==(const FieldRule&) const = default;
};

// parse_field_rules: the typed fields of a row's parameter help, in order.
std::vector<FieldRule> parse_field_rules(std::string_view help);

// field_rules: the typed fields of a command of the table (none for an
// unknown id), with the written targets marked.
const std::vector<FieldRule>& field_rules(std::string_view id);

// kind_text: what a field must be, "text", "true or false", "a number or
// null" …
std::string kind_text(std::uint8_t accepts);

// check_params_of: the rules above for the command `id` (null parameters
// count as none given). The refusals are the invalid-parameters errors
// "parameters must be an object", "`{key}` must be {kind_text}", "`{key}`
// can't contain a NUL character", "`{key}` must be an absolute path".
[[nodiscard]] std::expected<void, EngineError> check_params_of(std::string_view id, const json::Value& params);

// check_written_path: a text naming a file or folder to write is absolute
// and free of NUL characters (an empty one is left to the command).
[[nodiscard]] std::expected<void, EngineError> check_written_path(std::string_view id, std::string_view key,
                                                                  const json::Value& value);

// check_nul_free: no text anywhere in `value` holds a NUL; the error names
// `key`.
[[nodiscard]] std::expected<void, EngineError> check_nul_free(std::string_view id, std::string_view key,
                                                              const json::Value& value);

}  // namespace engine::cmd
