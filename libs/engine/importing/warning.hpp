// ImportWarning: something an import or a sidecar read could not carry over
// exactly (a Camera Raw camera profile, a saved Upright transform, Camera
// Raw keys without a counterpart, a raw whose copy could not become a DNG,
// a raw whose data ends early), with its JSON form {"path", "code",
// "profile"?, "mode"?, "fields"?, "reason"?, "message"?}.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/record.hpp"

namespace engine::import {

// ImportWarningCode: "cameraProfile", "uprightGeometry", "unmappedXmp",
// "dngConversion" (the raw copy is imported as it is), "rawDataCutShort" (a
// raw imported although its data ends early).
enum class ImportWarningCode : std::uint8_t {
  CameraProfile = 0,
  UprightGeometry = 1,
  UnmappedXmp = 2,
  DngConversion = 3,
  RawDataCutShort = 4,
};

// ImportUprightMode: "off", "auto", "level", "vertical", "full", "guided",
// "unknown" (Camera Raw's crs:PerspectiveUpright 0..5, anything else 6).
enum class ImportUprightMode : std::uint8_t { Off, Auto, Level, Vertical, Full, Guided, Unknown };

struct ImportWarning {
  std::string path;
  ImportWarningCode code = ImportWarningCode::UnmappedXmp;
  std::optional<std::string> profile;
  std::optional<ImportUprightMode> mode;
  std::vector<std::string> fields;
  // reason: why the conversion to DNG was refused.
  std::optional<std::string> reason;
  // message: the warning in words, for the codes that carry one.
  std::optional<std::string> message;
  bool operator==(const ImportWarning&) const = default;
};

const json::Enum<ImportWarningCode>& json_describe(json::tag<ImportWarningCode>);
const json::Enum<ImportUprightMode>& json_describe(json::tag<ImportUprightMode>);
// "path" and "code" required and always written; "profile", "mode",
// "reason" and "message" left out when absent, "fields" when empty.
const json::Record<ImportWarning>& json_describe(json::tag<ImportWarning>);

}  // namespace engine::import
