/*
 * Ties the import defaults and the sidecar preferences to their JSON form, with one json_describe
 * overload per type, chosen by the tag argument. Each description is a function-local static: it
 * is built on the first call, and the returned reference stays valid for later callers.
 * XmpPrefs::serialize passes the whole object to json::to_value instead of naming its keys a
 * second time.
 */
#include "engine/importing/defaults.hpp"

namespace engine::import {

const json::Record<CameraDefault>& json_describe(json::tag<CameraDefault>) {
  static const auto r = json::Record<CameraDefault>("CameraDefault")
                            .defaults()
                            .field("camera", &CameraDefault::camera)
                            .field("preset", &CameraDefault::preset);
  return r;
}

const json::Record<ImportDefaults>& json_describe(json::tag<ImportDefaults>) {
  // The quoted keys are the stored format and are independent of the member names. Renaming
  // raw_preset is harmless, while changing "rawPreset" changes what saved preferences must
  // contain.
  static const auto r = json::Record<ImportDefaults>("ImportDefaults")
                            .defaults()
                            .field("rawPreset", &ImportDefaults::raw_preset)
                            .field("perCamera", &ImportDefaults::per_camera)
                            .field("cameras", &ImportDefaults::cameras)
                            .field("otherPreset", &ImportDefaults::other_preset)
                            .field("copyright", &ImportDefaults::copyright)
                            .field("creator", &ImportDefaults::creator)
                            .field("metadataPreset", &ImportDefaults::metadata_preset)
                            .field("autoFolder", &ImportDefaults::auto_folder)
                            .field("autoCopy", &ImportDefaults::auto_copy)
                            .field("autoAlbum", &ImportDefaults::auto_album);
  return r;
}

}  // namespace engine::import

namespace engine::sidecar {

const json::Enum<SidecarNaming>& json_describe(json::tag<SidecarNaming>) {
  static const auto e =
      json::Enum<SidecarNaming>("SidecarNaming").value(SidecarNaming::Stem, "stem").value(SidecarNaming::Full, "full");
  return e;
}

const json::Record<XmpPrefs>& json_describe(json::tag<XmpPrefs>) {
  // The order of the fields matters as well as their keys, because the array form [autoWrite,
  // naming] is read by position.
  static const auto r = json::Record<XmpPrefs>("XmpPrefs")
                            .defaults()
                            .field("autoWrite", &XmpPrefs::auto_write)
                            .field("naming", &XmpPrefs::naming);
  return r;
}

json::Value XmpPrefs::serialize() const { return json::to_value(*this); }

}  // namespace engine::sidecar
