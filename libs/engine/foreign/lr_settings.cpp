/*
 * Turns parsed Lua develop settings into the two maps the Camera Raw conversion reads: flat
 * property texts and, for the mask corrections, nested XMP values. lrtemplate_props unwraps a
 * template down to its settings table and passes that to lua_settings_props, which builds both
 * maps in one pass. Failures come back as error texts, either the parser's own or one shared
 * message.
 */
#include "engine/foreign/lr_settings.hpp"

#include <algorithm>
#include <array>

#include "catalog/text.hpp"
#include "engine/foreign/internal/crs_read.hpp"

namespace engine::crs_masks {

namespace {

using meta::xmp::XmpValue;

// GCC 12 sees the recursion below through XmpValue's variant and warns of
// members used uninitialised, which they are not.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
XmpValue structure_of(XmpValue::Struct&& fields) { return XmpValue::structure(std::move(fields)); }
XmpValue array_of(XmpValue::Array&& items) { return XmpValue::array(std::move(items)); }

}  // namespace

// Recurses over the whole value. A table with named fields becomes a structure and its positional
// items are dropped; one without becomes an array, so an empty table is an empty array. Numbers
// are written without exponents.
meta::xmp::XmpValue from_lua(const preset_import::Lua& value) {
  if (value.is_nil()) return XmpValue::text_value("");
  if (const bool* b = value.if_bool()) return XmpValue::text_value(*b ? "true" : "false");
  if (const double* d = value.if_num()) return XmpValue::text_value(crs::shortest(*d));
  if (const std::string* s = value.if_str()) return XmpValue::text_value(*s);
  const auto& table = *value.if_table();
  if (table.fields.empty()) {
    XmpValue::Array items;
    items.reserve(table.array.size());
    for (const auto& v : table.array) items.push_back(from_lua(v));
    return array_of(std::move(items));
  }
  XmpValue::Struct fields;
  // Of two equal keys the later wins: walk backwards, keep the first seen.
  for (auto f = table.fields.rbegin(); f != table.fields.rend(); ++f) {
    // For { a = 1, a = 2 } the walk meets 2 first and skips 1, so the earlier value is not
    // converted at all.
    std::string key = "crs:" + f->key;
    if (!fields.contains(key)) fields.emplace(std::move(key), from_lua(f->value));
  }
  return structure_of(std::move(fields));
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace engine::crs_masks

namespace engine::preset_import {

// "$$$/Film=Film" gives "Film". Only the first "=" splits, so "$$$/a=b=c" gives "b=c"; without
// one, the text after the prefix is returned. Text lacking the prefix is unchanged.
std::string delocalize(std::string_view text) {
  if (!text.starts_with("$$$/")) return std::string(text);
  text.remove_prefix(4);
  const auto eq = text.find('=');
  return std::string(eq == std::string_view::npos ? text : text.substr(eq + 1));
}

namespace {

constexpr std::array<std::string_view, 4> kCorrections{"crs:PaintBasedCorrections", "crs:GradientBasedCorrections",
                                                       "crs:CircularGradientBasedCorrections",
                                                       "crs:MaskGroupBasedCorrections"};

const char* const kNoSettings = "no develop settings in this template";

// Nil and empty tables give none, so the caller stores no property for them. Flags are spelled
// "True" and "False" here, unlike in from_lua.
std::optional<std::vector<std::string>> texts_of(const Lua& v) {
  if (v.is_nil()) return std::nullopt;
  if (const bool* b = v.if_bool()) return std::vector<std::string>{*b ? "True" : "False"};
  if (const double* d = v.if_num()) return std::vector<std::string>{crs::shortest(*d)};
  if (const std::string* s = v.if_str()) return std::vector<std::string>{delocalize(*s)};
  const LuaTable& t = *v.if_table();
  if (t.fields.empty() && t.array.empty()) return std::nullopt;
  // Stands in for a table that has no flat text form, so the property is still present under its
  // name.
  if (!t.fields.empty()) return std::vector<std::string>{"(table)"};
  std::vector<std::string> items;
  // All items are checked before pairing, because the loop below dereferences if_num without a
  // test.
  for (std::size_t i = 0; i < t.array.size(); ++i) {
    if (!t.array[i].if_num()) return std::vector<std::string>{"(table)"};
  }
  // Pairs become curve-style texts: { 0, 0, 128, 140 } gives "0, 0" and "128, 140". An odd last
  // number is dropped, so a single number gives an empty list that is still stored.
  for (std::size_t i = 0; i + 1 < t.array.size(); i += 2) {
    items.push_back(crs::shortest(*t.array[i].if_num()) + ", " + crs::shortest(*t.array[i + 1].if_num()));
  }
  return items;
}

}  // namespace

// Of equal keys the later wins, but a later nil or empty table yields no text and leaves the
// earlier property in place.
std::expected<std::pair<crs::Props, crs::Structures>, std::string> lua_settings_props(const Lua& settings) {
  const LuaTable* t = settings.if_table();
  if (!t) return std::unexpected(std::string(kNoSettings));
  crs::Props props;
  crs::Structures structures;
  for (const auto& f : t->fields) {
    std::string name = "crs:" + f.key;
    if (std::find(kCorrections.begin(), kCorrections.end(), name) != kCorrections.end()) {
      // A correction goes into both maps: nested here, and as flat text below. This must run
      // before name is moved from.
      structures.insert_or_assign(name, crs_masks::from_lua(f.value));
    }
    if (auto texts = texts_of(f.value)) props.insert_or_assign(std::move(name), std::move(*texts));
  }
  return std::pair{std::move(props), std::move(structures)};
}

std::expected<Template, std::string> lrtemplate_props(std::string_view text) {
  auto parsed = parse_lua(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const LuaTable* top = parsed->if_table();
  if (!top || top->fields.empty()) return std::unexpected(std::string(kNoSettings));
  Template out;
  const Lua* title = parsed->field("title");
  // The fallback applies only when "title" is absent. A title that is blank or not a string leaves
  // the name unset.
  if (!title) title = parsed->field("internalName");
  if (title) {
    if (const std::string* s = title->if_str()) {
      std::string name = delocalize(*s);
      // The trim is only a test for blank names; the name is stored with its outer spaces.
      if (!catalog::text::trim(name).empty()) out.name = std::move(name);
    }
  }
  const Lua* value = parsed->field("value");
  const LuaTable* vt = value ? value->if_table() : nullptr;
  // A "value" table holding only positional items is refused too, as the settings are looked up by
  // name.
  if (!vt || vt->fields.empty()) return std::unexpected(std::string(kNoSettings));
  const Lua* settings = value->field("settings");
  if (!settings) return std::unexpected(std::string(kNoSettings));
  auto maps = lua_settings_props(*settings);
  if (!maps) return std::unexpected(std::move(maps.error()));
  out.props = std::move(maps->first);
  out.structures = std::move(maps->second);
  return out;
}

}  // namespace engine::preset_import
