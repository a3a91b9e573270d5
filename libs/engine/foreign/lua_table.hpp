// The Lua table text Lightroom writes for develop presets (.lrtemplate) and
// for the settings of catalog photos, read into plain values. Nothing is
// evaluated: it reads one table constructor (after an optional "name =" or
// "return"), with numbers, strings, booleans, nested tables and the call
// forms Lightroom uses (a name before a string, a table or parentheses).
//
//   auto v = engine::preset_import::parse_lua("s = { a = 1, { 2, 3 } }");
//
// Texts are bounded (16 MiB) and nesting is bounded (64 levels); errors are
// one text, most with " at byte " and the offset where reading stopped.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace engine::preset_import {

struct Lua;
struct LuaField;

// LuaTable: positional values and keyed entries, each in order of
// appearance; a key may stand twice.
struct LuaTable {
  std::vector<Lua> array;
  std::vector<LuaField> fields;
  bool operator==(const LuaTable&) const;
};

// Lua: nil, a boolean, a number (always a double), a string (invalid UTF-8
// replaced) or a table.
struct Lua {
  std::variant<std::monostate, bool, double, std::string, LuaTable> v;

  bool is_nil() const { return v.index() == 0; }
  const bool* if_bool() const { return std::get_if<bool>(&v); }
  const double* if_num() const { return std::get_if<double>(&v); }
  const std::string* if_str() const { return std::get_if<std::string>(&v); }
  const LuaTable* if_table() const { return std::get_if<LuaTable>(&v); }
  LuaTable* if_table() { return std::get_if<LuaTable>(&v); }
  // field: the first keyed entry of a table with this key, or nullptr.
  const Lua* field(std::string_view key) const;
  bool operator==(const Lua&) const = default;
};

struct LuaField {
  std::string key;
  Lua value;
  bool operator==(const LuaField&) const = default;
};

inline bool LuaTable::operator==(const LuaTable&) const = default;

inline constexpr std::size_t kLuaMaxBytes = 16u << 20;
inline constexpr std::size_t kLuaMaxDepth = 64;

// parse_lua: the one value of a text; text behind it is ignored.
std::expected<Lua, std::string> parse_lua(std::string_view text);

}  // namespace engine::preset_import
