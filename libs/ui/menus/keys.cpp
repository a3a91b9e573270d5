/*
 * Checks the parameter names given to a window command against a constant table of commands and
 * the keys they take. The table holds keys as space-separated text; on first need that text is
 * split, joined with the keys of whatever a row hands its parameters on to, and kept as a map
 * shared by later lookups. check_keys looks an id up in that map, asks the command registries what
 * a missing id means, and turns the first key outside the list into an error.
 */
#include "ui/menus/keys.hpp"

#include <algorithm>
#include <map>
#include <string>

#include "engine/cmd/command.hpp"
#include "engine/cmd/param_rules.hpp"
#include "engine/exporting/exports.hpp"
#include "ui/menus/menus.hpp"

namespace ui::menus {
namespace {

// The keys of the export options app.export passes on.
std::span<const std::string_view> export_option_keys() { return engine::exports::known_keys(); }

// The keys each handler reads (grouped as the interpreter's files are).
constexpr CommandKeys kCommandKeyRows[] = {
    // Languages, the panel arrangement and the model download.
    {"app.language.english", ""},
    {"app.language.simplifiedChinese", ""},
    {"app.language.traditionalChinese", ""},
    {"app.language.japanese", ""},
    {"app.language.portuguese", ""},
    {"app.language.french", ""},
    {"app.language.spanish", ""},
    {"app.language.german", ""},
    {"app.language.russian", ""},
    {"app.language.ukrainian", ""},
    {"ui.dock", "action operation panel path size rect target zone before open height"},
    {"ui.dock.reset", ""},
    {"modelSetup.cancel", "kind"},
    // Panels, sections and tools.
    {"panel.edit", ""},
    {"panel.profiles", ""},
    {"panel.crop", ""},
    {"panel.remove", ""},
    {"panel.masking", ""},
    {"panel.redeye", ""},
    {"panel.presets", ""},
    {"panel.info", ""},
    {"panel.keywords", ""},
    {"panel.versions", ""},
    {"panel.activity", ""},
    {"panel.close", ""},
    {"section.light", ""},
    {"section.color", ""},
    {"section.effects", ""},
    {"section.detail", ""},
    {"section.optics", ""},
    {"tool.none", ""},
    {"tool.done", ""},
    {"tool.keywordPainter", "keyword"},
    {"tool.guidedUpright", ""},
    {"tool.brush", "new op"},
    {"tool.linear", ""},
    {"tool.radial", ""},
    {"tool.wbPicker", ""},
    {"brush.smaller", ""},
    {"brush.larger", ""},
    {"brush.featherLess", ""},
    {"brush.featherMore", ""},
    // Views and their toggles.
    {"view.gridToggle", ""},
    {"view.person", "name"},
    {"view.people", ""},
    {"view.photoGrid", ""},
    {"view.squareGrid", ""},
    {"view.detail", ""},
    {"view.compare", ""},
    {"view.survey", ""},
    {"view.reference", ""},
    {"view.back", ""},
    {"view.slideshow", "interval"},
    {"view.lightsOut", "mode"},
    {"view.gridInfo", "info"},
    {"view.filmstrip", ""},
    {"view.leftPanel", ""},
    {"view.histogram", ""},
    {"view.clipping", ""},
    {"view.navigator", ""},
    {"view.filterBar", ""},
    {"view.maskPins", "show"},
    {"view.faceBoxes", "show"},
    {"view.photoCounts", "show"},
    {"view.autoAdvance", ""},
    {"view.secondWindow", "show"},
    {"view.enterFullScreen", "on"},
    {"view.fullScreenPreview", ""},
    {"view.focusSearch", ""},
    {"photo.setReference", "id"},
    {"compare.set", "id side"},
    {"compare.swap", ""},
    {"compare.makeSelect", ""},
    {"library.selectOnlyActive", ""},
    // Zoom and soft proofing.
    {"view.clickZoom", "ratio"},
    {"view.navigate", "zoom pan"},
    {"view.zoomFit", ""},
    {"view.zoom100", ""},
    {"view.zoomToggle", ""},
    {"view.zoomIn", ""},
    {"view.zoomOut", ""},
    {"view.softProof", "space intent paperInk profile destWarning displayWarning on"},
    // Appearance and settings.
    {"view.theme", "theme"},
    {"view.appearance", "mode"},
    {"app.settings", "tab"},
    // Overlays and before/after.
    {"view.infoOverlay", "mode"},
    {"view.beforeAfter", ""},
    {"view.beforeAfterSplit", ""},
    {"view.beforeAfterTopBottom", ""},
    {"view.beforeAfterSplitTopBottom", ""},
    {"view.showOriginal", ""},
    {"view.visualizeHdr", "on"},
    {"view.maskOverlay", "show"},
    {"view.maskOverlayAll", ""},
    {"view.maskOverlayMode", "mode"},
    {"view.maskOverlayColor", "color opacity"},
    {"view.visualizeSpots", ""},
    {"view.cropOverlay", ""},
    {"view.cropOverlayOrientation", ""},
    // The sidebar and the Local places.
    {"view.sidebarSection", "section show collapsed"},
    {"view.sidebarMoveSection", "section direction before"},
    {"view.sidebarReset", ""},
    {"local.addRoot", "path"},
    {"local.hide", "path"},
    {"local.restoreHidden", "path"},
    // The application, help and the host's services.
    {"app.quit", ""},
    {"app.about", ""},
    {"app.shortcuts", ""},
    {"app.whatsNew", ""},
    {"app.systemInfo", "open"},
    {"app.help", ""},
    {"app.discord", ""},
    {"app.feedback", ""},
    {"app.website", ""},
    {"app.github", ""},
    {"app.kessimbra", ""},
    {"app.export", "", &export_option_keys},
    {"app.exportPrevious", ""},
    {"app.contactSheet", "path", nullptr, "export.contactSheet"},
    {"app.setShortcut", "id shortcut reset"},
    {"app.resetShortcuts", ""},
    {"app.displayProfile", "path"},
    {"app.recentLibraries", "clear"},
    {"app.clearRecentLibraries", ""},
    {"app.newLibrary", "name path discard"},
    {"app.openLibrary", "path discard newHere olderCopy"},
    {"app.showInFinder", ""},
    {"app.openLogFolder", ""},
    {"app.openSamModelFolder", ""},
    {"file.backupLibrary", ""},
    {"file.restoreLibrary", ""},
    // Dialogs.
    {"dialog.faceModel", "path"},
    {"dialog.saveMetadataPreset", ""},
    {"dialog.labelNames", ""},
    {"dialog.copySettings", ""},
    {"dialog.pasteSettings", ""},
    {"dialog.allMetadata", "", nullptr, "photo.allMetadata"},
    {"dialog.createPreset", ""},
    {"dialog.cull", ""},
    {"dialog.rename", "template start"},
    {"dialog.captureTime", "mode"},
    {"dialog.newAlbum", "name parent includeSelected"},
    {"dialog.newFolder", "name parent"},
    {"dialog.smartAlbum", "id name parent"},
    {"dialog.newSmartAlbum", "name parent"},
    {"dialog.export", ""},
    {"dialog.contactSheet", ""},
    {"dialog.autoStack", "gap"},
    {"dialog.keywordTag", "keyword parent"},
    {"dialog.keywordSet", "name"},
    {"dialog.renameKeyword", "keyword"},
    {"dialog.mergeKeywords", "keyword"},
    {"dialog.moveKeyword", "keyword parent"},
    {"dialog.deleteKeyword", "keyword"},
    {"dialog.mergeHdr", ""},
    {"dialog.mergePanorama", ""},
    {"dialog.mergeHdrPanorama", ""},
    {"merge.hdrLast", ""},
    {"merge.panoramaLast", ""},
    {"merge.hdrPanoramaLast", ""},
    // Imports, relinking, presets and keyword lists.
    {"file.addPhotos", "paths album"},
    {"file.addFolder", "path album"},
    {"file.addFromDevice", "path album"},
    {"photo.locate", "id path"},
    {"file.importPresets", "paths"},
    {"file.exportPresets", "group path", nullptr, "preset.export"},
    {"file.findMissing", "within wait timeout folder"},
    {"file.importKeywords", "path"},
    {"file.exportKeywords", "path"},
    {"file.importCurvePresets", "paths"},
    {"file.exportCurvePresets", "path names"},
    {"file.importLightroom", "path"},
    {"photo.tagFromTracklog", "path", nullptr, "photo.autoTagTracklog"},
    // Other editors.
    {"photo.editInFendryLaxe", "app", nullptr, "photo.editExternal"},
    {"photo.editInExternal", "app", nullptr, "photo.editExternal"},
    {"photo.openOriginalInExternal", "app ids id"},
};

// The pieces are views into the text, not copies, so the text must outlive the list; the string
// literals of the table do. An empty text gives an empty list, which is how a row says that it
// reads no parameters.
std::vector<std::string_view> split_key_list(std::string_view text) {
  std::vector<std::string_view> out;
  // For "id side" the first round finds the space at 2, keeps "id" and drops three characters; the
  // second finds no space, keeps "side" and stops.
  while (!text.empty()) {
    const std::size_t space = text.find(' ');
    // A space at position 0 comes from a leading or doubled space and would add an empty key. With
    // no space left, substr takes the whole remainder.
    if (space != 0) out.push_back(text.substr(0, space));
    // Without this exit npos + 1 would wrap to 0, nothing would be removed and the last key would
    // be pushed forever.
    if (space == std::string_view::npos) break;
    text.remove_prefix(space + 1);
  }
  return out;
}

// Maps each command id to its full key list. The ids and keys are views, so the table and the
// lists that passes_on and known_keys refer to must live as long as the map.
const std::map<std::string_view, std::vector<std::string_view>, std::less<>>& command_key_sets() {
  // Built by the first caller and constant from then on; the language makes that initialisation
  // happen once even with several threads. A key list that changed later would not be picked up.
  static const auto all = [] {
    std::map<std::string_view, std::vector<std::string_view>, std::less<>> m;
    for (const CommandKeys& row : kCommandKeyRows) {
      std::vector<std::string_view> keys = split_key_list(row.keys);
      // Appends the keys that are not listed yet, so the row's own keys stay in front and a shared
      // one appears once. For app.contactSheet the list starts with path, the engine's columns
      // follows, and a path among the engine's keys would be skipped.
      const auto pass_on = [&](std::span<const std::string_view> more) {
        for (std::string_view k : more)
          if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
      };
      // The function pointer is null for rows that pass nothing on this way, so it has to be
      // tested before the call. A row could use both sources; its list would then hold these keys
      // before those of the engine command.
      if (row.passes_on) pass_on(row.passes_on());
      if (!row.passes_to.empty()) pass_on(engine::cmd::known_keys(row.passes_to));
      // emplace keeps the entry already there, so if an id had two rows the first would count, the
      // same one that command_key_row returns.
      m.emplace(row.id, std::move(keys));
    }
    return m;
  }();
  return all;
}

}  // namespace

std::span<const CommandKeys> command_key_rows() { return kCommandKeyRows; }

// A plain scan of the table, matching the id exactly. The pointer leads into the constant array
// and stays valid; it is null when no row has that id.
const CommandKeys* command_key_row(std::string_view id) {
  for (const CommandKeys& row : kCommandKeyRows)
    if (row.id == id) return &row;
  return nullptr;
}

// Splits the row afresh on each call and skips the merged map, which is why the handed-on keys are
// absent. For app.export the result is empty although the command does take parameters.
std::vector<std::string_view> own_keys(const CommandKeys& row) { return split_key_list(row.keys); }

// Null and an empty list mean different things: null says the id has no row, empty says the
// command has a row and takes no parameters, as with panel.edit. The pointer leads into the static
// map, so callers may keep it but do not own it.
const std::vector<std::string_view>* command_keys(std::string_view id) {
  const auto& all = command_key_sets();
  const auto it = all.find(id);
  return it == all.end() ? nullptr : &it->second;
}

// Shared wording for a refused key; it does not check that the key is really outside the known
// ones, so the caller must have done so.
engine::EngineError unknown_parameter(std::string_view id, std::string_view key,
                                      std::span<const std::string_view> known) {
  // With no known keys there is nothing to suggest or list, so this case gets its own text instead
  // of going through unknown_key.
  if (known.empty()) return engine::cmd::bad(id, "unknown parameter `" + std::string(key) + "` (it takes none)");
  return engine::cmd::bad(id, engine::exports::unknown_key("parameter", key, known));
}

// Looks at names only, not at the types or ranges of the values. The result has to be tested
// before the handler runs, since an error here is the only sign of a misspelt key.
std::expected<void, engine::EngineError> check_keys(std::string_view id, const json::Value& params) {
  const json::Object* fields = params.if_object();
  // if_object gives null for parameters that are not an object, such as null. These and {} carry
  // no names to check, so they pass before the map is consulted, even for an unknown id.
  if (!fields || fields->empty()) return {};
  // Static because known is a pointer and needs a list to point at when the command has no row.
  static const std::vector<std::string_view> none;
  const std::vector<std::string_view>* known = command_keys(id);
  if (!known) {
    // Without a row, an id passes if the window does not answer it with these parameters or if the
    // engine has a command of that name. What remains is answered by the window alone, and the
    // empty list makes its first key an error.
    if (!is_ui_command(id, params) || engine::cmd::find_command(id)) return {};
    known = &none;
  }
  // Stops at the first unknown key, so one error names one key even if several are wrong. With
  // {"theme": "paper", "thme": 1} for view.theme, theme is found in the list and thme is refused.
  for (const auto& [key, value] : *fields) {
    if (std::find(known->begin(), known->end(), key) == known->end())
      return std::unexpected(unknown_parameter(id, key, *known));
  }
  return {};
}

}  // namespace ui::menus
