/*
 * Describes the import warning and its two enums to the JSON layer. Each function builds its
 * descriptor on the first call and hands out the same static object afterwards, with the tag
 * parameter doing nothing but selecting the overload. The record's code and mode members have the
 * enum types described by the other two functions, so the names given there are the texts such a
 * warning carries in JSON.
 */
#include "engine/importing/warning.hpp"

namespace engine::import {

// These strings are the external form of the codes: changing one changes what is written and which
// existing texts are recognised, while renaming an enumerator alone does not.
const json::Enum<ImportWarningCode>& json_describe(json::tag<ImportWarningCode>) {
  static const auto e = json::Enum<ImportWarningCode>("ImportWarningCode")
                            .value(ImportWarningCode::CameraProfile, "cameraProfile")
                            .value(ImportWarningCode::UprightGeometry, "uprightGeometry")
                            .value(ImportWarningCode::UnmappedXmp, "unmappedXmp")
                            .value(ImportWarningCode::DngConversion, "dngConversion")
                            .value(ImportWarningCode::RawDataCutShort, "rawDataCutShort");
  return e;
}

// Unknown has a text of its own, so a mode outside the named ones can still be written out.
const json::Enum<ImportUprightMode>& json_describe(json::tag<ImportUprightMode>) {
  static const auto e = json::Enum<ImportUprightMode>("ImportUprightMode")
                            .value(ImportUprightMode::Off, "off")
                            .value(ImportUprightMode::Auto, "auto")
                            .value(ImportUprightMode::Level, "level")
                            .value(ImportUprightMode::Vertical, "vertical")
                            .value(ImportUprightMode::Full, "full")
                            .value(ImportUprightMode::Guided, "guided")
                            .value(ImportUprightMode::Unknown, "unknown");
  return e;
}

const json::Record<ImportWarning>& json_describe(json::tag<ImportWarning>) {
  // Each skip option leaves a key out on writing. The list needs use_default as well, because an
  // empty list is not written and reading must then accept its absence.
  static const auto r = json::Record<ImportWarning>("ImportWarning")
                            .field("path", &ImportWarning::path)
                            .field("code", &ImportWarning::code)
                            .field("profile", &ImportWarning::profile, json::skip_if_none)
                            .field("mode", &ImportWarning::mode, json::skip_if_none)
                            .field("fields", &ImportWarning::fields, json::use_default, json::skip_if_empty)
                            .field("reason", &ImportWarning::reason, json::skip_if_none)
                            .field("message", &ImportWarning::message, json::skip_if_none);
  return r;
}

}  // namespace engine::import
