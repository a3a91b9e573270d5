// Luminar looks (.lmp, an XML property list of adjustment layers) and
// preset packs (.mplumpack, a zip archive of looks) read as develop presets.
// The layers' known parameters become Camera Raw properties, which go
// through the same conversion as a Camera Raw preset; what has no
// counterpart is noted.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/foreign/plist.hpp"

namespace engine::preset_import {
struct Imported;
}

namespace engine::preset_luminar {

// Acc: what one look's layers give: Camera Raw values (name without the
// "crs:" prefix → value and the range it is written within), curves (points
// in 0…1) and notes of what was not converted (each once, in order).
struct Acc {
  std::vector<std::string> notes;
  std::map<std::string, std::pair<double, std::pair<double, double>>, std::less<>> values;
  std::map<std::string, std::vector<std::pair<double, double>>, std::less<>> curves;

  // layers: adds a layer stack at the given opacity (sublayers recurse with
  // their parent's opacity).
  void layers(const Plist::Array& stack, double scale);
};

// short_name: an effect id without "MIPL" and its "Effect" ending.
std::string short_name(std::string_view id);

// read_lmp: one look as one preset in `group` (the path names it when the
// look does not).
std::expected<preset_import::Imported, std::string> read_lmp(const std::string& path, std::string_view bytes,
                                                            const std::optional<std::string>& group);

// read_mplumpack: the looks of a pack, grouped by its PresetsInfo.plist, else
// by its file name, else "Luminar Looks".
std::expected<std::vector<preset_import::Imported>, std::string> read_mplumpack(const std::string& path,
                                                                               std::string_view bytes);

}  // namespace engine::preset_luminar
