// The command handlers built into the engine, registered by id (internal
// to the command table).
#pragma once

#include <string_view>
#include <unordered_map>

#include "engine/cmd/command.hpp"

namespace engine::cmd::internal {

using HandlerMap = std::unordered_map<std::string_view, Handler>;

void add_edit_handlers(HandlerMap& map);          // edit.*, activity.*, develop interactions
void add_filter_handlers(HandlerMap& map);        // filter.*
void add_before_after_handlers(HandlerMap& map);  // beforeAfter.*
void add_preferences_handler(HandlerMap& map);    // library.preferences
void add_folder_sync_handlers(HandlerMap& map);   // folder.scanChanges, folder.synchronize
void add_view_handlers(HandlerMap& map);          // library.filter / select / navigation
void add_mark_handlers(HandlerMap& map);          // photo.rate / flag / label
void add_develop_value_handlers(HandlerMap& map);  // develop values, resets, wb, profiles, hdr, upright
void add_develop_batch_handlers(HandlerMap& map);  // copy/paste/sync, quick develop, presets, versions, history
void add_crop_handlers(HandlerMap& map);           // crop.*
void add_curve_handlers(HandlerMap& map);          // curve.*, develop.curve
void add_color_handlers(HandlerMap& map);          // pointColor.*, develop.targeted
void add_lut_profile_handlers(HandlerMap& map);    // profile.import, profile.deleteImported
void add_xmp_handlers(HandlerMap& map);           // photo.save/readMetadataFromFile, library.*Xmp*
void add_metadata_handlers(HandlerMap& map);      // metadata.presets, save/delete/applyPreset
void add_photo_meta_handler(HandlerMap& map);     // photo.setMeta
void add_face_handlers(HandlerMap& map);           // faces.*
void add_preset_file_handlers(HandlerMap& map);   // preset.import, preset.export
void add_album_create_handlers(HandlerMap& map);  // album.create / createSmart / ruleFields / setRules
void add_album_organize_handlers(HandlerMap& map);  // album.rename / delete / move / reorder / sort / photos / target
void add_library_folder_handlers(HandlerMap& map);  // library.folders / removeFolder / devices, folder.label
void add_photo_info_handlers(HandlerMap& map);     // photo.copyMetadata / pasteMetadata / removeRegion / setRegion
void add_library_info_handlers(HandlerMap& map);   // library.info / compact / clearPreviews
void add_delete_handlers(HandlerMap& map);        // photo.delete / restore / deletePermanently, emptyRecentlyDeleted
void add_stack_handlers(HandlerMap& map);         // stack.*, photo.virtualCopy
void add_preview_handlers(HandlerMap& map);       // library.buildPreviews / previewProgress / cancelPreviews
void add_smart_preview_handlers(HandlerMap& map); // library.smartPreviews / smartPreviewsLocation, photo.smartPreview
void add_convert_handlers(HandlerMap& map);       // photo.convertToDng / duplicate / reload
void add_query_handlers(HandlerMap& map);         // catalog.query / stats, library.state, albums.list, journal.list
void add_query_photo_handlers(HandlerMap& map);   // photo.inspect, photo.allMetadata
void add_query_develop_handlers(HandlerMap& map); // develop.get / controls, presets.list, profiles.*, history.list
void add_query_memory_handlers(HandlerMap& map);  // app.gpu, library.memory, app.memoryBudget
void add_label_handlers(HandlerMap& map);         // label.*
void add_manage_handlers(HandlerMap& map);        // photo.rename*, setCaptureTime, autoTagTracklog
void add_missing_handlers(HandlerMap& map);       // library.missing / findMissing, photo.relink
void add_browse_handlers(HandlerMap& map);        // folder.*, photo.moveToFolder, library.forgetLocal
void add_browse_folder_handlers(HandlerMap& map);  // library.browse, photo.addToLibrary
void add_export_handlers(HandlerMap& map);        // export.*
void add_keyword_handlers(HandlerMap& map);       // keyword.*
void add_cull_handlers(HandlerMap& map);          // photo.analyze, library.findSimilar
void add_geocode_handlers(HandlerMap& map);       // metadata.reverseGeocode / placeNamesStatus / downloadPlaceNames
void add_import_handlers(HandlerMap& map);        // library.import, library.importPreview
void add_auto_import_handlers(HandlerMap& map);   // library.autoImport, library.autoImportScan
void add_edit_external_handler(HandlerMap& map);  // photo.editExternal
void add_mask_handlers(HandlerMap& map);          // mask.*, segment.*, spot.*, redeye.*
void add_lightroom_handlers(HandlerMap& map);     // library.inspectLightroom
void add_merge_handlers(HandlerMap& map);         // merge.hdr, merge.panorama, merge.hdrPanorama
void add_denoise_handlers(HandlerMap& map);       // denoise.*

}  // namespace engine::cmd::internal
