/*
 * Ties the import settings to their JSON form: two record descriptions list the fields of
 * CameraDefault and ImportDefaults, and XmpPrefs builds its object by hand. Each description is
 * made on the first call and then handed out by reference.
 */
#include "engine/import_defaults.hpp"

namespace engine::import {

const json::Record<CameraDefault>& json_describe(json::tag<CameraDefault>) {
  static const auto r = json::Record<CameraDefault>("CameraDefault")
                            .defaults()
                            .field("camera", &CameraDefault::camera)
                            .field("preset", &CameraDefault::preset);
  return r;
}

const json::Record<ImportDefaults>& json_describe(json::tag<ImportDefaults>) {
  // The quoted names are the JSON keys; renaming one would stop values saved under the old name
  // from reaching their member.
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

json::Value XmpPrefs::serialize() const {
  json::Object o;
  o.insert_or_assign("autoWrite", auto_write);
  // Only 1 gives "full"; any other number, such as 0 or 2, is written as "stem".
  o.insert_or_assign("naming", naming == 1 ? "full" : "stem");
  return json::Value(std::move(o));
}

}  // namespace engine::sidecar
