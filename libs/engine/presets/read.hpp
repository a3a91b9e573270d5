// Reading preset files of every kind a preset import is handed, the zip
// archives they come in, and the group name a folder path suggests.
//
// Native preset files (and other JSON holding presets), Camera Raw presets
// in XMP, Lightroom templates, Luminar looks and packs and photos whose
// embedded XMP carries edits are read here, also from inside zip archives;
// foreign settings go through the Camera Raw conversion and keep its report
// as the preset's notes.
//
//   auto files = engine::preset_import::read_zip(bytes);   // [(name, bytes)]
//   auto presets = engine::preset_import::read_presets(path, bytes, group);
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "develop/presets.hpp"
#include "engine/foreign/crs.hpp"

namespace engine::preset_import {

// Imported: one preset read, with the source properties that were not
// turned into develop settings.
struct Imported {
  develop::presets::Preset preset;
  std::vector<std::string> unmapped;
  bool operator==(const Imported&) const = default;
};

// read_presets: the presets of one file (path text for its name and
// extension, its whole content), or why it gives none. Presets of a native
// file in the group "Imported Presets" take `group` when one is given.
std::expected<std::vector<Imported>, std::string> read_presets(const std::string& path, std::string_view bytes,
                                                               const std::optional<std::string>& group);

// build: a preset from Camera Raw properties (converted for a preset, radial
// masks laid out for a 3:2 frame), or none when nothing usable converts.
// Settings from a photo lose their crop, geometry and a custom or as-shot
// white balance. Group: crs:Group, else `group`, else "Imported Presets";
// id "user.xmp." + crs:UUID lower-cased, else + slug of group and name.
std::optional<Imported> build(const crs::Props& props, const crs::Structures& structures, const std::string& name,
                              const std::optional<std::string>& group, bool from_photo);

// ZipEntry: one unpacked file of an archive: its name (backslashes turned
// into "/") and its bytes.
struct ZipEntry {
  std::string name;
  std::string bytes;
  bool operator==(const ZipEntry&) const = default;
};

// Zip budgets: what one entry and one archive may unpack to.
inline constexpr std::uint64_t kZipEntryLimit = 256ull << 20;
inline constexpr std::uint64_t kZipTotalLimit = 1ull << 30;

// read_zip: the files of a single-disk zip archive held in memory (stored
// and deflated entries), in central-directory order. Folders, hidden
// entries (a part beginning with ".") and "__MACOSX" entries are passed
// over. The first damaged record or an entry beyond its budget fails the
// whole archive.
std::expected<std::vector<ZipEntry>, std::string> read_zip(std::string_view data);
// read_zip_within: the same with other budgets (per entry, in all).
std::expected<std::vector<ZipEntry>, std::string> read_zip_within(std::string_view data, std::uint64_t entry_limit,
                                                                  std::uint64_t total_limit);

// embedded_xmp: the text of the first XMP packet in a file's bytes, or none.
std::optional<std::string> embedded_xmp(std::string_view data);

// group_from_dir: the nearest folder of a path (last first, "/" and "\"
// both separating) with a word that is neither generic ("presets",
// "lightroom" …) nor digits only, as written; folders ending in ".lmp" are
// passed over. None when there is no such folder.
std::optional<std::string> group_from_dir(std::string_view path);

}  // namespace engine::preset_import
