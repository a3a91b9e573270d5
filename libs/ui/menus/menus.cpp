/*
 * Holds the table of the interface's own commands and turns it, together with the engine's command
 * table, into the flat list of entries from which menus are built. menu_entries walks both tables
 * on each call and joins a row's fixed text with two live inputs: the user's key map, which may
 * replace or clear a default shortcut, and the current state, which decides whether the command
 * can run. ui_enabled makes that decision for interface rows through a chain of id rules, helped
 * by small predicates over session, tasks and host services. Engine rows bring their own test
 * instead. Apart from the lookup index that find_command builds once, nothing is cached, so an
 * entry describes the moment of the call and goes stale when the state changes.
 */
#include "ui/menus/menus.hpp"

#include <unordered_map>

#include "catalog/catalog.hpp"
#include "engine/cmd/command.hpp"
#include "ui/app/app.hpp"
#include "ui/menus/shortcuts.hpp"

namespace ui::menus {

// Row order is visible: menu_entries emits rows in this order, so moving a row moves its menu
// entry. The array length comes from the two counts in the header. Adding a row without raising
// COMMAND_ROW_COUNT fails to compile, while removing one without lowering it leaves a blank row
// with an empty id at the end. An empty last column keeps a row out of menu_entries, yet
// find_command still finds it.
const std::array<UiCommand, LANGUAGE_ROW_COUNT + COMMAND_ROW_COUNT> UI_COMMANDS{{
    {"app.language.english", "English", std::nullopt, "Edit>Language"},
    {"app.language.simplifiedChinese", "简体中文", std::nullopt, "Edit>Language"},
    {"app.language.traditionalChinese", "繁體中文（台灣）", std::nullopt, "Edit>Language"},
    {"app.language.japanese", "日本語", std::nullopt, "Edit>Language"},
    {"app.language.portuguese", "Português (Brasil)", std::nullopt, "Edit>Language"},
    {"app.language.french", "Français", std::nullopt, "Edit>Language"},
    {"app.language.spanish", "Español", std::nullopt, "Edit>Language"},
    {"app.language.german", "Deutsch", std::nullopt, "Edit>Language"},
    {"app.language.russian", "Русский", std::nullopt, "Edit>Language"},
    {"app.language.ukrainian", "Українська", std::nullopt, "Edit>Language"},
    {"ui.dock", "Arrange Panel", std::nullopt, ""},
    {"modelSetup.cancel", "Cancel Pending Photo Action", std::nullopt, ""},
    {"view.gridToggle", "Grid", "G", ""},
    {"view.person", "Show Person", std::nullopt, ""},
    {"photo.setReference", "Set as Reference Photo", std::nullopt, ""},
    {"compare.set", "Show in Compare", std::nullopt, ""},
    {"view.clickZoom", "Click Zoom Ratio", std::nullopt, ""},
    {"view.navigate", "Set Image Zoom and Pan", std::nullopt, ""},
    {"view.back", "Back to Grid", "Escape", ""},
    {"tool.done", "Done", "Enter", ""},
    {"local.addRoot", "Add Folder to Local", std::nullopt, ""},
    {"local.hide", "Remove from Local", std::nullopt, ""},
    {"local.restoreHidden", "Show Hidden Local Locations", std::nullopt, ""},
    {"panel.close", "Close Panel", std::nullopt, ""},
    {"tool.none", "No Tool", std::nullopt, ""},
    {"view.sidebarSection", "Show Sidebar Section", std::nullopt, ""},
    {"view.sidebarMoveSection", "Move Sidebar Section", std::nullopt, ""},
    {"view.sidebarReset", "Reset Sidebar Sections", std::nullopt, ""},
    {"tool.keywordPainter", "Keyword Painter", std::nullopt, ""},
    {"view.gridInfo", "Grid Info", std::nullopt, ""},
    {"view.appearance", "Next Appearance Mode", std::nullopt, ""},
    {"view.theme", "Theme", std::nullopt, ""},
    {"dialog.faceModel", "Add Face Model…", std::nullopt, ""},
    {"app.contactSheet", "Export Contact Sheet PDF", std::nullopt, ""},
    {"file.addFromDevice", "Import from Device", std::nullopt, ""},
    {"photo.locate", "Locate Missing File…", std::nullopt, ""},
    {"dialog.saveMetadataPreset", "Save Metadata Preset…", std::nullopt, ""},
    {"file.importCurvePresets", "Import Point Curve Presets…", std::nullopt, ""},
    {"file.exportCurvePresets", "Export Point Curve Presets…", std::nullopt, ""},
    {"app.recentLibraries", "Recent Libraries", std::nullopt, ""},
    {"app.clearRecentLibraries", "Clear Recent Libraries", std::nullopt, ""},
    {"app.displayProfile", "Display Profile", std::nullopt, ""},
    {"app.setShortcut", "Set Keyboard Shortcut", std::nullopt, ""},
    {"app.resetShortcuts", "Reset All Keyboard Shortcuts", std::nullopt, ""},
    {"app.export", "Export Now", std::nullopt, ""},
    {"app.openSamModelFolder", "Show in File Manager", std::nullopt, ""},
    {"dialog.labelNames", "Edit Color Label Names…", std::nullopt, ""},
    {"ui.dock.reset", "Reset Panel Layout", std::nullopt, "Window"},
    {"panel.edit", "Edit", "E", "Window"},
    {"panel.profiles", "Profile Browser", std::nullopt, "Window"},
    {"panel.crop", "Crop & Rotate", "C", "Window"},
    {"panel.remove", "Remove", "H", "Window"},
    {"panel.masking", "Masking", "M", "Window"},
    {"panel.redeye", "Red Eye", std::nullopt, "Window"},
    {"panel.presets", "Presets", "Shift+P", "Window"},
    {"panel.info", "Info", "I", "Window"},
    {"panel.keywords", "Keywords", "K", "Window"},
    {"panel.versions", "Versions", "Shift+V", "Window"},
    {"panel.activity", "History", std::nullopt, "Window"},
    {"view.secondWindow", "Second Window", "Cmd+F11", "Window"},
    {"view.photoGrid", "Photo Grid", std::nullopt, "View"},
    {"view.squareGrid", "Square Grid", std::nullopt, "View"},
    {"view.detail", "Detail", "D", "View"},
    {"view.compare", "Compare", "Shift+C", "View"},
    {"view.survey", "Survey", "N", "View"},
    {"view.people", "People", std::nullopt, "View"},
    {"view.faceBoxes", "Face Boxes", std::nullopt, "View"},
    {"view.reference", "Reference View", "Shift+R", "View"},
    {"compare.swap", "Swap Compare Photos", std::nullopt, "View"},
    {"compare.makeSelect", "Make Candidate the Select", std::nullopt, "View"},
    {"view.filmstrip", "Filmstrip", "/", "View"},
    {"view.leftPanel", "My Photos Panel", "Cmd+Shift+L", "View"},
    {"view.beforeAfter", "Compare Before and After", "Y", "View"},
    {"view.beforeAfterSplit", "Before/After Split", "Shift+Y", "View"},
    {"view.beforeAfterTopBottom", "Before/After Top/Bottom", "Alt+Y", "View"},
    {"view.beforeAfterSplitTopBottom", "Before/After Split Top/Bottom", "Alt+Shift+Y", "View"},
    {"view.showOriginal", "Show Original", "\\", "View"},
    {"view.zoomFit", "Zoom to Fit", "Cmd+0", "View"},
    {"view.zoom100", "Zoom 100%", "Cmd+Alt+0", "View"},
    {"view.zoomToggle", "Toggle Zoom", "Z", "View"},
    {"view.zoomIn", "Zoom In", "Cmd+=", "View"},
    {"view.zoomOut", "Zoom Out", "Cmd+-", "View"},
    {"view.clipping", "Show Clipping", "J", "View"},
    {"view.visualizeHdr", "Visualize HDR", std::nullopt, "View"},
    {"view.softProof", "Soft Proofing", "S", "View"},
    {"view.histogram", "Histogram", "Cmd+Shift+H", "View"},
    {"view.maskOverlay", "Show Mask Overlay", "O", "View"},
    {"view.maskOverlayAll", "Show All Mask Overlays", "Cmd+Shift+O", "View"},
    {"view.maskOverlayMode", "Cycle Mask Overlay Mode", std::nullopt, "View"},
    {"view.maskOverlayColor", "Cycle Mask Overlay Color", std::nullopt, "View"},
    {"view.maskPins", "Show Mask Pins", std::nullopt, "View"},
    {"view.visualizeSpots", "Visualize Spots", "A", "View"},
    {"view.cropOverlay", "Cycle Crop Overlay", "Shift+O", "View"},
    {"view.cropOverlayOrientation", "Cycle Crop Overlay Orientation", std::nullopt, "View"},
    {"view.filterBar", "Filter Bar", "Shift+F", "View"},
    {"view.fullScreenPreview", "Full Screen Preview", "F", "View"},
    {"view.lightsOut", "Lights Out", "Shift+L", "View"},
    {"view.enterFullScreen", "Enter Full Screen", "Cmd+Shift+F", "View"},
    {"view.infoOverlay", "Cycle Info Overlay", "Cmd+I", "View"},
    {"view.navigator", "Navigator", std::nullopt, "View"},
    {"view.photoCounts", "Show Photo Counts", std::nullopt, "View"},
    {"view.slideshow", "Slideshow", "Cmd+Alt+Enter", "View"},
    {"library.selectOnlyActive", "Select Only Active Photo", "Cmd+Shift+D", "Edit"},
    {"dialog.copySettings", "Choose Edit Settings to Copy…", "Cmd+Shift+C", "Edit"},
    {"dialog.pasteSettings", "Paste Selected Settings…", "Cmd+Shift+V", "Edit"},
    {"view.focusSearch", "Find…", "Cmd+F", "Edit"},
    {"app.settings", "Settings…", "Cmd+,", "Edit"},
    {"tool.guidedUpright", "Guided Upright", "Shift+G", "Window>Tools"},
    {"tool.brush", "Brush", "B", "Window>Tools"},
    {"tool.linear", "Linear Gradient", "L", "Window>Tools"},
    {"tool.radial", "Radial Gradient", "R", "Window>Tools"},
    {"tool.wbPicker", "White Balance Selector", "W", "Window>Tools"},
    {"brush.smaller", "Decrease Brush Size", "[", "Window>Tools"},
    {"brush.larger", "Increase Brush Size", "]", "Window>Tools"},
    {"brush.featherLess", "Decrease Brush Feather", "Shift+[", "Window>Tools"},
    {"brush.featherMore", "Increase Brush Feather", "Shift+]", "Window>Tools"},
    {"view.autoAdvance", "Auto Advance", std::nullopt, "Photo"},
    {"dialog.allMetadata", "All Metadata…", std::nullopt, "Photo"},
    {"dialog.createPreset", "Create Preset…", "Cmd+Shift+P", "Photo"},
    {"dialog.cull", "Assisted Culling…", std::nullopt, "Photo"},
    {"app.showInFinder", "Show in Finder", "Cmd+R", "Photo"},
    {"dialog.rename", "Rename Photos…", "F2", "Photo"},
    {"dialog.captureTime", "Edit Capture Time…", std::nullopt, "Photo"},
    {"photo.tagFromTracklog", "Auto-Tag from Tracklog…", std::nullopt, "Photo"},
    {"section.light", "Light", "Cmd+1", "Window>Edit Sections"},
    {"section.color", "Color", "Cmd+2", "Window>Edit Sections"},
    {"section.effects", "Effects", "Cmd+3", "Window>Edit Sections"},
    {"section.detail", "Detail", "Cmd+4", "Window>Edit Sections"},
    {"section.optics", "Optics", "Cmd+5", "Window>Edit Sections"},
    {"dialog.newAlbum", "New Album…", "Cmd+N", "File"},
    {"dialog.newFolder", "New Folder…", "Cmd+Shift+N", "File"},
    {"dialog.smartAlbum", "New Smart Album…", std::nullopt, "File"},
    {"dialog.newSmartAlbum", "New Smart Album from Filter…", "Cmd+Alt+N", "File"},
    {"dialog.export", "Export…", std::nullopt, "File"},
    {"dialog.contactSheet", "Contact Sheet PDF…", std::nullopt, "File"},
    {"file.addPhotos", "Import Photos…", "Cmd+Shift+I", "File"},
    {"file.addFolder", "Import from Folder…", std::nullopt, "File"},
    {"file.importLightroom", "Import Lightroom Catalog…", std::nullopt, "File"},
    {"file.findMissing", "Find Missing Photos…", std::nullopt, "File"},
    {"file.backupLibrary", "Back Up Library…", std::nullopt, "File"},
    {"file.restoreLibrary", "Restore Library from Backup…", std::nullopt, "File"},
    {"app.quit", "Quit Kessimbra Veloro", "Cmd+Q", "File"},
    {"file.importPresets", "Import Profiles & Presets…", std::nullopt, "File"},
    {"file.exportPresets", "Export Presets…", std::nullopt, "File"},
    {"file.importKeywords", "Import Keywords…", std::nullopt, "File"},
    {"file.exportKeywords", "Export Keywords…", std::nullopt, "File"},
    {"app.newLibrary", "New Library…", std::nullopt, "File"},
    {"app.openLibrary", "Open Library…", std::nullopt, "File"},
    {"app.exportPrevious", "Export with Previous", "Cmd+Alt+Shift+E", "File"},
    {"dialog.autoStack", "Auto-Stack by Capture Time…", std::nullopt, "Photo>Stack"},
    {"photo.editInFendryLaxe", "Edit in Kessimbra Pictal", "Cmd+Shift+E", "Photo>Edit In"},
    {"photo.editInExternal", "Edit in Other Editor", "Cmd+Alt+E", "Photo>Edit In"},
    {"photo.openOriginalInExternal", "Open Original in Other Editor (RAW, no copy)", std::nullopt, "Photo>Edit In"},
    {"dialog.mergeHdr", "HDR…", "Ctrl+H", "Photo>Photo Merge"},
    {"dialog.mergePanorama", "Panorama…", "Ctrl+M", "Photo>Photo Merge"},
    {"dialog.mergeHdrPanorama", "HDR Panorama…", std::nullopt, "Photo>Photo Merge"},
    {"merge.hdrLast", "HDR with Last Settings", std::nullopt, "Photo>Photo Merge"},
    {"merge.panoramaLast", "Panorama with Last Settings", "Ctrl+Shift+M", "Photo>Photo Merge"},
    {"merge.hdrPanoramaLast", "HDR Panorama with Last Settings", std::nullopt, "Photo>Photo Merge"},
    {"app.about", "About Kessimbra Veloro", std::nullopt, "Help"},
    {"app.systemInfo", "System Info…", std::nullopt, "Help"},
    {"app.openLogFolder", "Open Log Folder", std::nullopt, "Help"},
    {"app.whatsNew", "What's New", std::nullopt, "Help"},
    {"app.help", "Kessimbra Veloro Help", "F1", "Help"},
    {"app.discord", "Get Kessimbra support…", std::nullopt, "Help"},
    {"app.feedback", "Send Feedback…", std::nullopt, "Help"},
    {"app.website", "Kessimbra Veloro Website", std::nullopt, "Help"},
    {"app.github", "Kessimbra Veloro on GitHub", std::nullopt, "Help"},
    {"app.kessimbra", "Kessimbra Website", std::nullopt, "Help"},
    {"app.shortcuts", "Keyboard Shortcuts", "Cmd+/", "Help"},
}};

// Looks the id up in a hash index instead of scanning the table. The returned pointer refers to an
// element of UI_COMMANDS, so it stays valid for the life of the program and must not be freed.
const UiCommand* find_command(std::string_view id) {
  // Built on the first call and kept; the language makes this initialization happen once even when
  // several threads arrive together. The keys are views of the table's string literals, so the
  // index owns no text and needs none copied.
  static const std::unordered_map<std::string_view, const UiCommand*> index = [] {
    std::unordered_map<std::string_view, const UiCommand*> out;
    // Iterating by reference matters: &row must be the address of the table element, not of a loop
    // copy that would be gone after the pass. emplace keeps the first row if an id were listed
    // twice.
    for (const UiCommand& row : UI_COMMANDS) out.emplace(row.id, &row);
    return out;
  }();
  auto it = index.find(id);
  return it == index.end() ? nullptr : it->second;
}

// Builds the object from the entry's stored values alone, so enabled and shortcut are as they were
// when the entry was made, not as they are now.
json::Value MenuEntry::to_json() const {
  json::Array path;
  for (const std::string& part : menu) path.emplace_back(part);
  json::Value out = json::Value::object();
  out["enabled"] = enabled;
  out["id"] = id;
  out["label"] = label;
  out["menu"] = json::Value(std::move(path));
  // The key is written even when there is no shortcut, with null as its value. Menu nodes differ
  // here: their JSON leaves the key out.
  out["shortcut"] = shortcut ? json::Value(*shortcut) : json::Value();
  return out;
}

namespace {

// Cuts at each ">" and keeps spaces as they are: "Photo>Edit In" finds the mark at 5, stores
// "Photo", restarts at 6, finds no further mark and stores "Edit In". An empty path gives one
// empty part rather than an empty list, which is why menu_entries drops rows without a path before
// calling this.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t gt = path.find('>', start);
    // With no further ">" the count is npos, which makes substr take the rest of the text;
    // otherwise gt - start leaves the mark itself out.
    out.emplace_back(path.substr(start, gt == std::string_view::npos ? std::string_view::npos : gt - start));
    if (gt == std::string_view::npos) break;
    // A path ending in ">" would put start at the text's length, where substr is still valid and
    // yields a final empty part.
    start = gt + 1;
  }
  return out;
}

// row_shortcut: the key map's text when it parses, none when it is empty,
// else the row's default.
std::optional<std::string> row_shortcut(const shortcuts::KeyMap& keymap, const UiCommand& row) {
  // A key map entry overrides the row only if it is empty or readable. With "Alt+K" for
  // view.compare the result is "Alt+K"; with "Cmd+Shift" for view.survey, which names no key,
  // control falls through to the row's own "N".
  if (auto it = keymap.find(std::string(row.id)); it != keymap.end()) {
    // Must come before the parse test. The shortcut reader rejects empty text too, so without this
    // line a shortcut the user had cleared would come back as the default.
    if (it->second.empty()) return std::nullopt;
    // Parsing serves as a check here and its result is dropped: the entry carries the user's text
    // as stored, not a normalized spelling.
    if (shortcuts::parse(it->second)) return it->second;
  }
  if (row.shortcut) return std::string(*row.shortcut);
  return std::nullopt;
}

// The mere presence of an active id counts here; active_on_disk goes further and looks the photo
// up in the catalog.
bool has_active(const OmbrevalisApp& app) { return app.session.active().has_value(); }

// active_on_disk: the active photo's record carries a file path.
bool active_on_disk(const OmbrevalisApp& app) {
  // Gives false at each step that finds nothing: no active id, no catalog record for it, or a
  // source without a path. Callers therefore need no has_active test of their own. Nothing here
  // opens the file.
  auto id = app.session.active();
  if (!id) return false;
  // The lookup yields a pointer that may be null, hence the test before source is read.
  const catalog::model::Photo* photo = app.session.catalog.photo(*id);
  return photo && catalog::model::file_path(photo->source) != nullptr;
}

bool export_running(const OmbrevalisApp& app) { return app.exporting.has_value(); }

// Counts the photos a command would act on when called without arguments, hence the empty object.
// One selected photo gives false and two give true; an active photo alone is not enough.
bool merge_ready(const OmbrevalisApp& app) {
  return app.session.targets(json::Value::object()).size() >= 2;
}

}  // namespace

// The result reads backwards as a condition: a value means switching is refused and none means it
// may go ahead, so callers that want permission negate it.
std::optional<std::string> can_switch_library(const OmbrevalisApp& app) {
  // Tested first, so when both tasks run the user is told about this one.
  if (app.tasks.is_running(LIGHTROOM_TASK)) return "wait for Lightroom catalog import to finish before switching libraries";
  if (app.tasks.is_running(IMPORT_TASK)) return "wait for the import to finish before switching libraries";
  return std::nullopt;
}

// Interface rows come first and engine rows follow, with no merging by id: an id present in both
// tables would give two entries. The strings are copied into the entries, so the list does not
// depend on the tables or on app afterwards.
std::vector<MenuEntry> menu_entries(const OmbrevalisApp& app) {
  const shortcuts::KeyMap& keymap = app.state.settings.keymap;
  std::vector<MenuEntry> out;
  for (const UiCommand& row : UI_COMMANDS) {
    // Skipping here also spares split_path an empty path, which it would turn into a menu with an
    // empty name.
    if (row.menu.empty()) continue;
    out.push_back(MenuEntry{std::string(row.id), std::string(row.label), split_path(row.menu),
                            row_shortcut(keymap, row), ui_enabled(app, row.id)});
  }
  // The engine's table in its order, with each command's availability now
  // (the rows outside the menus are skipped before anything is asked).
  for (const engine::cmd::CommandSpec& spec : engine::cmd::command_specs()) {
    if (spec.menu.empty()) continue;
    // An engine command without a test function is taken as available. Calling an empty function
    // object would throw, so its presence is checked first. Where there is one, a result holding a
    // value means the command can run now.
    const bool enabled = spec.enabled ? spec.enabled(app.session).has_value() : true;
    // Engine rows already hold their path as separate parts, so it is copied rather than split.
    std::vector<std::string> path(spec.menu.begin(), spec.menu.end());
    // row_shortcut needs a UiCommand row for its default, which an engine command lacks, so the
    // lookup goes by id through shortcut_of.
    out.push_back(MenuEntry{std::string(spec.id), std::string(spec.label), std::move(path),
                            shortcuts::shortcut_of(keymap, spec.id), enabled});
  }
  return out;
}

// Rules are tried from top to bottom and the first match returns. An exact rule for an id that
// begins with "panel.", "tool." or "section." therefore has to stand above the prefix test, or it
// is never reached. The host members are callbacks that may be unset; their conversion to bool
// asks whether one was supplied and does not call it.
bool ui_enabled(const OmbrevalisApp& app, std::string_view id) {
  const Services& host = app.services;
  if (id == "library.selectOnlyActive") return has_active(app);
  // A running export turns both contact sheet commands off. The plain export commands further down
  // have no such condition.
  if (id == "app.contactSheet" || id == "dialog.contactSheet") return has_active(app) && !export_running(app);
  // These prefixes cover whole families, so a new panel, tool or section row needs an active photo
  // without further code. Closing a panel is the exception and stays possible with no photo:
  // "panel.close" gives true where "panel.edit" gives false.
  if (id.starts_with("panel.") || id.starts_with("tool.") || id.starts_with("section."))
    return id == "panel.close" || has_active(app);
  if (id == "app.export" || id == "dialog.export" || id == "dialog.rename" || id == "dialog.captureTime" ||
      id == "dialog.createPreset" || id == "dialog.copySettings")
    return has_active(app);
  // Any value on the clipboard is enough, even an empty object; its contents are not looked at.
  if (id == "dialog.pasteSettings") return has_active(app) && app.session.clipboard.has_value();
  if (id == "app.exportPrevious") return has_active(app) && app.session.last_export.has_value();
  if (id == "photo.editInFendryLaxe" || id == "photo.editInExternal")
    return has_active(app) && static_cast<bool>(host.open_with);
  // Stricter than the two edit commands above: the photo's record must carry a file path, so a
  // demo photo stays disabled even when the host can open files.
  if (id == "photo.openOriginalInExternal") return static_cast<bool>(host.open_with) && active_on_disk(app);
  if (id == "app.showInFinder") return static_cast<bool>(host.reveal) && active_on_disk(app);
  if (id == "app.openLogFolder") return static_cast<bool>(host.reveal) && host.log_path.has_value();
  if (id == "app.openSamModelFolder")
    return app.session.segmenter.model_dir.has_value() && static_cast<bool>(host.open_with);
  if (id == "photo.tagFromTracklog") return has_active(app) && static_cast<bool>(host.pick_tracklog);
  // LIGHTROOM_TASK alone blocks this one. A running IMPORT_TASK does not, although it does block
  // switching libraries.
  if (id == "file.addFolder")
    return static_cast<bool>(host.pick_library_folder) && !app.tasks.is_running(LIGHTROOM_TASK);
  // The negation turns "no reason against" into true, so either kind of import disables both
  // commands.
  if (id == "app.newLibrary" || id == "app.openLibrary")
    return static_cast<bool>(host.pick_library_folder) && !can_switch_library(app);
  if (id == "file.backupLibrary") return static_cast<bool>(host.backup_library);
  if (id == "file.restoreLibrary") return static_cast<bool>(host.restore_library);
  // One preset that is not built in suffices; an empty list, or one of built-in presets alone,
  // leaves nothing to export and gives false.
  if (id == "file.exportPresets") {
    for (const auto& p : app.session.presets)
      if (!p.builtin) return true;
    return false;
  }
  if (id == "file.exportCurvePresets") return !app.session.curve_presets.empty();
  if (id == "app.clearRecentLibraries") return !app.state.settings.recentLibraries.empty();
  // Counts the photos in the catalog, not the selection: with one photo selected out of several
  // the command is enabled.
  if (id == "view.compare") return app.session.catalog.photos().size() >= 2;
  if (id == "compare.set" || id == "compare.swap" || id == "compare.makeSelect")
    return app.state.view == state::ViewMode::compare;
  // Either condition will do, so these stay usable in full screen even without an active photo.
  if (id == "view.navigator" || id == "view.infoOverlay" || id == "view.fullScreenPreview")
    return has_active(app) || app.state.fullscreen;
  // The two prefixes are matched differently: "dialog.mergeHdr" needs only its beginning, while a
  // "merge." id must also end in "Last", as "merge.hdrLast" does. Another "merge." id would fall
  // through to the default below.
  if (id.starts_with("dialog.merge") || (id.starts_with("merge.") && id.ends_with("Last"))) return merge_ready(app);
  // Ids without a rule are enabled, unknown ones included. A new command with a precondition
  // therefore needs a rule above, or menus will offer it at all times.
  return true;
}

}  // namespace ui::menus
