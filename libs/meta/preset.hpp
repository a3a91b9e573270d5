// Metadata presets: a named set of descriptive metadata (copyright, usage
// terms, creator, place names, title, caption, keywords) stamped onto many
// photos. This is the part without the catalog or the session: the record
// and its JSON form (prefs.json "metadataPresets"), name matching, the list
// operations of save and delete, the check of a preset's fields, and the
// parameters of the metadata command that applies a preset.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.hpp"
#include "json/value.hpp"

namespace meta::preset {

struct MetadataPreset {
  std::string name;  // stored trimmed of white space
  json::Value fields;  // normally an object of preset keys
  bool operator==(const MetadataPreset&) const = default;
};

// JSON: {"name", "fields"} (both required), or [name, fields]; other keys
// are skipped.
const json::Record<MetadataPreset>& json_describe(json::tag<MetadataPreset>);

// FIELDS: the preset keys in the order of the "unknown field" message.
inline constexpr std::array<std::string_view, 12> FIELDS = {
    "title", "caption", "copyright", "copyrightStatus", "usageTerms", "copyrightUrl",
    "creator", "location", "city", "state", "country", "keywords"};

// DEFAULT_CAPTURE: what a preset saved from a photo takes when no list is
// given (the copyright fields, the creator and the place).
inline constexpr std::array<std::string_view, 9> DEFAULT_CAPTURE = {
    "copyright", "copyrightStatus", "usageTerms", "copyrightUrl", "creator", "location", "city", "state", "country"};

// same_name: equal length and bytes after folding ASCII letters.
bool same_name(std::string_view a, std::string_view b);

// find: the index of the preset with that name.
std::optional<std::size_t> find(const std::vector<MetadataPreset>& presets, std::string_view name);

// save trims the name and replaces the preset of that name in place (taking
// the new name's spelling) or appends it. Returns false for a blank name.
bool save(std::vector<MetadataPreset>& presets, std::string_view name, json::Value fields);

// remove deletes the preset of that name; false when there is none.
bool remove(std::vector<MetadataPreset>& presets, std::string_view name);

// copyright_status_known: the text names a copyright status once trimmed,
// lower-cased (ASCII) and stripped of spaces, hyphens and underscores: empty
// or "unknown", "copyrighted", "publicdomain".
bool copyright_status_known(std::string_view text);

// check_fields checks the `fields` of a preset being saved; the error is the
// message of the command's invalid-parameters error.
[[nodiscard]] std::expected<void, std::string> check_fields(const json::Value& fields);

// setmeta_params: the parameters of the metadata command that applies a
// preset: its fields with "keywords" renamed "addKeywords" (none when the
// fields are not an object), and "ids" when the command was given one.
json::Value setmeta_params(const MetadataPreset& preset, const json::Value& params);

}  // namespace meta::preset
