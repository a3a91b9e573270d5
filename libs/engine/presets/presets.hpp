// Built-in presets and preset files: the 41 develop presets every library
// offers, the native preset file (.zvpreset) and the id part made from a
// text.
//
// The session's preset list starts from builtin(); imported presets join it
// through Session::add_presets. The native file is pretty JSON:
//
//   {"format": "ombrevalis.preset", "version": 1, "presets": [ {id, name,
//    group, settings, favorite, builtin}, … ]}
//
// parse_preset_file also reads a bare array of presets or one preset.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "develop/presets.hpp"
#include "engine/presets/profiles.hpp"
#include "json/record.hpp"
#include "json/value.hpp"

namespace engine::presets {

using develop::presets::Preset;

// PRESET_GENERATION: the process-wide counter every change of a session's
// preset list draws its stamp from (the value before an atomic add of 1).
extern std::atomic<std::uint64_t> PRESET_GENERATION;

// p: a built-in preset: id "zv." + slug, the name, group and settings,
// not a favourite.
Preset p(std::string_view group, std::string_view slug, std::string_view name, json::Value settings);

// builtin: the 41 built-in develop presets in their fixed order.
std::vector<Preset> builtin();

// slug: an id part: ASCII letters lower-cased, digits kept, every run of
// other characters one "-" (none at the start or the end); "preset" when
// nothing is left.
std::string slug(std::string_view text);

// ProfileInfo: one built-in creative profile (engine/presets/profiles.hpp holds
// the table, its lookup and its groups).
using ProfileInfo = ProfileRow;

// PresetFile: the native preset file's object.
struct PresetFile {
  std::string format;
  std::uint32_t version = 1;
  std::vector<Preset> presets;
};
const json::Record<PresetFile>& json_describe(json::tag<PresetFile>);

inline constexpr std::string_view kPresetFormat = "ombrevalis.preset";
// kImportedGroup: the group of presets that come without one.
inline constexpr std::string_view kImportedGroup = "Imported Presets";

// to_zvpreset: the bytes of a native preset file holding the presets (as
// neither favourites nor built in).
std::string to_zvpreset(const std::vector<Preset>& presets);

// parse_preset_file: the presets of a native (or other JSON) preset file,
// in file order, or why the file cannot be read. The path serves only for
// its extension and its stem (the name of a preset without one).
std::expected<std::vector<Preset>, std::string> parse_preset_file(const std::filesystem::path& path,
                                                                  std::string_view bytes);

// utf8_lossy: the bytes as UTF-8, every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// is_preset_file_name: the extension (ASCII case ignored) is one a preset
// import looks for in folders: xmp, zip, lmp, zvpreset, mplumpack,
// lrtemplate.
bool is_preset_file_name(std::string_view path);

// expand_preset_paths: folders (links followed) become the preset files
// below them (32 levels, 1,000,000 entries, hidden entries skipped); other
// paths pass as given.
std::vector<std::string> expand_preset_paths(const std::vector<std::string>& paths);

}  // namespace engine::presets
