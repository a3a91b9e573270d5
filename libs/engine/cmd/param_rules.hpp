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
#include <optional>
#include <span>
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

// HelpKey: a key the help names; `optional` when marked `key?` or given a
// default (`key=…`); `nullable` when its type names null.
struct HelpKey {
  std::string key;
  bool optional = false;
  bool nullable = false;
  bool operator==(const HelpKey&) const = default;
};

// parse_help_keys: every key of the help's first `{…}`, typed or not, in
// order: `key`, `key?`, `key: type`, `key=default`, and the second key of
// `path | paths: […]` and `path?: file | gpx?: text`.
std::vector<HelpKey> parse_help_keys(std::string_view help);

// known_keys: the keys a command of the table reads: its help's, and the
// few its help leaves to its prose; none for an id outside the table.
const std::vector<std::string_view>& known_keys(std::string_view id);

// StoredText: a parameter whose text the library keeps, with the field of
// catalog::limits it is (its limit): the value itself, each element of a
// list, each value of an object, an object of fields by their own names
// (`fields: {title, caption, …}`), or every text inside at any depth; a
// list holds at most catalog::limits::kListEntries entries.
struct StoredText {
  enum class Shape : std::uint8_t { text, list, values, fields, anywhere };
  std::string_view command;
  std::string_view key;
  std::string_view field;
  Shape shape = Shape::text;
};
// stored_texts: every such parameter of the table's commands.
std::span<const StoredText> stored_texts();
// check_stored_texts: "`{key}` is longer than {limit}" ("`{key}` holds a
// text longer than …" for lists and objects, "`{key}.{field}` …" for
// fields) for the first text of the parameters beyond its limit.
[[nodiscard]] std::expected<void, EngineError> check_stored_texts(std::string_view id, const json::Value& params);
// too_long_field: the catalog::limits field of the first such text, for a
// front end's own wording of the refusal.
std::optional<std::string_view> too_long_field(std::string_view id, const json::Value& params);

// kind_text: what a field must be, "text", "true or false", "a number or
// null" …
std::string kind_text(std::uint8_t accepts);

// check_params_of: the rules above for the command `id` (null parameters
// count as none given), and for a command of the table: no key it does not
// read, no null for a key it needs a value for. The refusals are the
// invalid-parameters errors "parameters must be an object", "unknown
// parameter `{key}` (did you mean `{known}`?)" (or "… (one of {all})"),
// "`{key}` must be {kind_text}", "`{key}` can't be null", "`{key}` can't
// contain a NUL character", "`{key}` must be an absolute path", and those
// of check_stored_texts.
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
