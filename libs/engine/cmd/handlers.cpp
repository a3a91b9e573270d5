/*
 * Finds the built-in handler of a command by its id. The first lookup builds one table by passing
 * an empty map through the add_ functions of the command groups, and later lookups only search it.
 */
#include "engine/cmd/handlers.hpp"

#include "engine/cmd/table_rows.hpp"

namespace engine::cmd::internal {

// Ids match exactly, including case, and an unknown id gives nullopt. The handler is returned as a
// copy, so the caller holds no reference into the table.
std::optional<Handler> handler_for(std::string_view id) {
  // A function-local static is initialised once, even when several threads make the first call
  // together, and being const it is only read afterwards.
  static const HandlerMap map = [] {
    HandlerMap m;
    // Order matters if two groups use the same id: emplace keeps the earlier entry,
    // insert_or_assign puts the later one in its place.
    add_edit_handlers(m);
    add_filter_handlers(m);
    add_before_after_handlers(m);
    add_preferences_handler(m);
    add_folder_sync_handlers(m);
    add_view_handlers(m);
    add_mark_handlers(m);
    add_develop_value_handlers(m);
    add_develop_batch_handlers(m);
    add_crop_handlers(m);
    add_curve_handlers(m);
    add_color_handlers(m);
    add_lut_profile_handlers(m);
    add_xmp_handlers(m);
    add_metadata_handlers(m);
    add_photo_meta_handler(m);
    add_preset_file_handlers(m);
    add_delete_handlers(m);
    add_album_create_handlers(m);
    add_album_organize_handlers(m);
    add_library_folder_handlers(m);
    add_photo_info_handlers(m);
    add_library_info_handlers(m);
    add_query_handlers(m);
    add_query_photo_handlers(m);
    add_query_memory_handlers(m);
    add_query_develop_handlers(m);
    add_stack_handlers(m);
    add_preview_handlers(m);
    add_smart_preview_handlers(m);
    add_convert_handlers(m);
    add_label_handlers(m);
    add_manage_handlers(m);
    add_missing_handlers(m);
    add_browse_handlers(m);
    add_browse_folder_handlers(m);
    add_export_handlers(m);
    add_keyword_handlers(m);
    add_geocode_handlers(m);
    add_cull_handlers(m);
    add_import_handlers(m);
    add_auto_import_handlers(m);
    add_edit_external_handler(m);
    add_mask_handlers(m);
    add_lightroom_handlers(m);
    add_merge_handlers(m);
    add_face_handlers(m);
    add_denoise_handlers(m);
    return m;
  }();
  if (auto it = map.find(id); it != map.end()) return it->second;
  return std::nullopt;
}

}  // namespace engine::cmd::internal
