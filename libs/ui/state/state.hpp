// UiState: everything the user interface remembers. The persisted half (69
// members, in the order of their ui.json keys) is written as ui.json and as
// the `ui` JSON of the control channel; the run-time half lives only while
// the program runs and a record that is read takes it from the default.
//
//   auto state = ui::state::UiState::deserialize(std::move(value));  // Part of start-up
//   if (state) state = std::move(*state).sanitized();
//   std::string text = state->pretty().value();                     // ui.json text
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalog/ids.hpp"
#include "json/json.hpp"
#include "pipeline/output.hpp"
#include "ui/state/settings.hpp"
#include "ui/widgets/dialog.hpp"
#include "ui/state/docking.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/state/sidebar.hpp"
#include "ui/state/enums.hpp"

namespace ui::state {

using PhotoId = catalog::model::PhotoId;

// PanelWidth: the bounds of one side panel's width, in points.
struct PanelWidth {
  float min = 0;
  float default_width = 0;
  float max = 0;

  // clamp: `default_width` for a width that is not finite, else the width
  // within min … max.
  static float clamp(const PanelWidth& bound, float width);
};
inline constexpr PanelWidth LEFT{200.0f, 268.0f, 480.0f};
inline constexpr PanelWidth RIGHT{250.0f, 270.0f, 520.0f};

// The mask component whose name is being edited, with the text so far.
struct RenamingComponent {
  std::uint32_t mask = 0;
  std::uint64_t component = 0;
  std::string text;
  bool operator==(const RenamingComponent&) const = default;
};
json::Status json_read(json::Reader& in, RenamingComponent& out);
void json_write(json::Writer& w, const RenamingComponent& r);

// ToastKind: how a toast or notice is drawn (errors in the error colour).
enum class ToastKind : std::uint8_t { info, warning, error };
std::string_view name(ToastKind kind);

// ToastAction: a button on a toast: its label (English, translated when
// drawn) and the file it shows in the file manager, or the dialog it opens.
struct ToastAction {
  std::string label;
  std::string reveal;
  std::optional<Dialog> opens = std::nullopt;
};
struct Toast {
  std::string text;
  double until = 0;                  // UI time in seconds
  std::optional<std::uint8_t> label;  // set only after a colour-label command
  ToastKind kind = ToastKind::info;
  double since = 0;  // UI time in seconds when it was shown
  std::optional<ToastAction> action = std::nullopt;
  // drawn: a frame has drawn it. Its time runs from that frame: a toast set
  // at the end of a long frame (an install, a large import) is not gone
  // before it was ever seen.
  bool drawn = false;
};
struct Slideshow {
  double interval = 3;
  double next = 0;
  bool paused = false;
};
struct FaceLabelEdit {
  std::string text;
  PhotoId photo;
  std::uint32_t face = 0;
  bool flag = false;
};
struct ScheduledRefine {
  double at = 0;
  std::uint32_t mask = 0;
};
struct MaskRename {
  std::uint32_t mask = 0;
  std::optional<std::string> text;
};
struct OverlayRestore {
  std::uint8_t mode = 0;
  std::optional<std::string> text;
};
struct GradingPeek {
  PhotoId photo;
  std::array<bool, 3> hidden{};
};

struct UiState {
  // ---- persisted, in key order
  std::optional<ui::docking::Workspace> docking;
  ui::i18n::Locale language = ui::i18n::Locale::En;
  ViewMode view = ViewMode::detail;
  bool leftPanel = false;
  RightPanel right = RightPanel::edit;
  float leftWidth = 268.0f;
  float rightWidth = 270.0f;
  bool presets = false;
  bool presetThumbs = false;
  bool filmstrip = true;
  Zoom zoom = Zoom::fit();
  std::pair<float, float> pan{0.5f, 0.5f};
  std::uint32_t clickZoom = 100;
  BeforeAfter beforeAfter = BeforeAfter::off;
  float thumbSize = 220.0f;
  std::vector<std::string> openSections{"light"};
  std::vector<std::string> openFlyouts;
  bool singlePanel = false;
  bool showClipping = false;
  bool histogram = true;
  bool softProof = false;
  pipeline::output::Proof proof;
  bool proofPaperInk = false;
  bool maskOverlay = true;
  std::string maskOverlayMode = "color";
  std::array<std::uint8_t, 3> maskOverlayColor{230, 30, 40};
  float maskOverlayOpacity = 50.0f;
  bool maskPins = true;
  bool maskOverlayAll = false;
  std::uint8_t cropOverlayOrient = 0;
  CropOverlay cropOverlay = CropOverlay::thirds;
  std::optional<json::Value> cropDefaultAspect;
  bool showFilenames = true;
  std::string gridInfo = "filename";
  bool showCounts = true;
  bool faceBoxes = true;
  ui::sidebar::SidebarLayout sidebar = ui::sidebar::SidebarLayout::default_layout();
  std::vector<std::string> collapsedSidebar;  // older files only: read, never written
  std::vector<std::string> hiddenLocations;
  std::string search;
  std::optional<RenamingComponent> renamingComponent;
  std::string curveChannel = "parametric";
  std::string mixerMode = "hue";
  std::string gradingMode = "3way";
  std::string tool;
  float brushSize = 0.04f;
  float brushFeather = 50.0f;
  float brushFlow = 60.0f;
  bool brushErase = false;
  bool brushAutoMask = false;
  float removeSize = 0.02f;
  float removeFeather = 50.0f;
  float removeOpacity = 100.0f;
  std::uint64_t pointColor = 0;
  bool pointColorVisualize = false;
  bool hdrVisualize = false;
  std::uint64_t eye = 0;
  bool eyePet = false;
  bool visualizeSpots = false;
  float spotsThreshold = 50.0f;
  bool filterBar = false;
  std::vector<std::string> localRoots;
  bool autoAdvance = false;
  bool fullscreen = false;
  bool secondWindow = false;
  KeywordingView keywordingView = KeywordingView::keywords;
  std::vector<std::string> keywordListOpen;
  InfoOverlay infoOverlay = InfoOverlay::off;
  bool navigator = true;
  AppSettings settings;

  // ---- run time only
  // languageChosen: the user chose `language` (in Settings, by a language
  // command or ui.set), or the ui.json read holds one; otherwise the
  // language follows OMBREVALIS_LANGUAGE and ui.json records none.
  bool languageChosen = false;
  // roomless: the side panels the window closed only for want of room
  // (earliest first, each with the Tools panel's page when it closed).
  // They are still the user's choice: ui.json records them open, and they
  // open again once the window has room for them.
  std::vector<std::pair<ui::docking::Panel, RightPanel>> roomless;
  std::optional<Dialog> dialog;
  std::optional<Toast> toast;
  std::string message;  // the last command error's text
  LightsOut lights = LightsOut::on;
  std::optional<bool> pendingWindowFullscreen;
  std::optional<Slideshow> slideshow;
  bool hadFocus = true;
  std::vector<PhotoId> externalEdits;
  double autoImportCheckedAt = 0.0;
  std::optional<std::pair<PhotoId, PhotoId>> comparePair;
  std::optional<PhotoId> referencePhoto;
  std::optional<AlbumId> createdAlbum;
  std::optional<AlbumId> albumDrag;
  std::optional<ui::sidebar::SidebarSection> sectionDrag;
  std::optional<std::vector<PhotoId>> photoDrag;
  std::optional<std::string> keywordDrag;
  std::optional<std::string> keywordListSelected;  // the row selected in the Keyword List
  std::optional<std::string> createdKeyword;
  std::optional<std::string> sidebarFolderKey;
  // localExtraRoot: the Local place kept for a browsed folder outside all
  // places, while the user browses inside it.
  std::optional<std::string> localExtraRoot;
  std::optional<std::string> keywordPainter;
  std::optional<std::string> draggingControl;
  std::optional<FaceLabelEdit> faceLabelEdit;
  std::optional<std::string> personOpen;
  std::optional<std::pair<std::string, std::uint64_t>> personReturn;
  std::optional<std::string> personShown;
  std::map<std::uint64_t, std::size_t> personSelection;
  std::optional<std::uint64_t> namingFace;
  std::string namingText;
  std::map<std::uint64_t, std::size_t> unnamedSelection;
  bool namingBarShown = false;
  std::optional<ScheduledRefine> scheduledRefine;
  bool objectMaskDownload = false;  // set while the object-mask model downloads
  std::optional<std::pair<std::string, std::string>> maskPrompt;
  MaskRename maskRename;
  OverlayRestore overlayRestore;
  std::optional<GradingPeek> gradingPeek;
  std::optional<std::pair<std::string, std::string>> proofProfile;
  bool proofPerceptual = false;
  bool zoomAnimate = false;
  bool focusSearch = false;
  bool maskModelDownload = false;
  bool quitRequested = false;
  bool unsavedNotice = false;
  std::optional<std::uint64_t> previewBuildSeen;
  std::optional<json::Value> pendingMissingSearch;
  std::optional<std::expected<json::Value, std::string>> missingSearchResult;

  // default_state: the defaults, the language from default_language().
  static UiState default_state();

  // pretty: the ui.json text (two-space indent, no final line break);
  // `language` only when it was chosen; the panels closed for want of
  // room recorded as the user left them (open, at their widths).
  std::expected<std::string, std::string> pretty() const;
  // chosen_layout: this state with the panels closed for want of room
  // open again where they were (what the user chose).
  UiState chosen_layout() const;
  // to_value: the same content as a JSON object, `language` always.
  std::expected<json::Value, std::string> to_value() const;
  // deserialize: an object (missing keys defaulted, unknown keys skipped)
  // or an array in field order; the first bad value fails the whole read.
  // A `language` read counts as chosen.
  static std::expected<UiState, std::string> deserialize(json::Value value);

  // sanitized: the clean-up after reading ui.json at start-up.
  UiState sanitized() &&;

  void toggle_section(std::string_view id);
  void toggle_flyout(std::string_view id);
  bool flyout_open(std::string_view id) const;
};

const json::Record<UiState>& json_describe(json::tag<UiState>);

}  // namespace ui::state
