// The library's import defaults (prefs.json key "import") and the XMP
// sidecar preferences, with their JSON forms.
//
// ImportDefaults: {"rawPreset","perCamera","cameras","otherPreset",
// "copyright","creator","metadataPreset","autoFolder","autoCopy",
// "autoAlbum"}, every key always written; on reading no key is required.
// XmpPrefs: {"autoWrite","naming"} with naming "stem" or "full"; either key
// may be missing, and [autoWrite, naming] reads too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/record.hpp"

namespace engine::import {

struct CameraDefault {
  std::string camera;  // "Make Model"
  std::optional<std::string> preset;
  bool operator==(const CameraDefault&) const = default;
};

struct ImportDefaults {
  std::optional<std::string> raw_preset;
  bool per_camera = false;
  std::vector<CameraDefault> cameras;
  std::optional<std::string> other_preset;
  std::string copyright;
  std::string creator;
  std::optional<std::string> metadata_preset;
  std::optional<std::string> auto_folder;
  bool auto_copy = false;
  std::optional<std::string> auto_album;
  bool operator==(const ImportDefaults&) const = default;
};

const json::Record<CameraDefault>& json_describe(json::tag<CameraDefault>);
const json::Record<ImportDefaults>& json_describe(json::tag<ImportDefaults>);

}  // namespace engine::import

namespace engine::sidecar {

// SidecarNaming: how a photo's sidecar is named: "stem" replaces the
// extension (IMG_1.CR3 → IMG_1.xmp), "full" appends to the whole name
// (IMG_1.CR3.xmp). Written as the bare name; {"full": null} reads too.
enum class SidecarNaming : std::uint8_t { Stem = 0, Full = 1 };

const json::Enum<SidecarNaming>& json_describe(json::tag<SidecarNaming>);

// XmpPrefs: whether sidecars are written after each change, and how they
// are named.
struct XmpPrefs {
  bool auto_write = false;
  SidecarNaming naming = SidecarNaming::Stem;
  json::Value serialize() const;
  bool operator==(const XmpPrefs&) const = default;
};

// JSON: {"autoWrite", "naming"} ("struct XmpPrefs").
const json::Record<XmpPrefs>& json_describe(json::tag<XmpPrefs>);

}  // namespace engine::sidecar
