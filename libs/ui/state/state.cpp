/*
 * Turns the UI state into JSON and back, and repairs what was read. One record description lists
 * the persisted members and serves both directions, while a thread-local flag tells it when the
 * text being written is ui.json. At start-up the value goes through deserialize and then
 * sanitized, which brings numbers into range and folds older data into current members. On the way
 * out, pretty first reopens the panels listed in `roomless` on a copy, so the live state is not
 * changed by saving. Small toggles for open sections and flyouts close the file.
 */
#include "ui/state/state.hpp"

#include <algorithm>
#include <cmath>

#include "pipeline/output_json.hpp"

namespace ui::state {
namespace {

// The soft-proof settings: all four keys always written; read by the
// pipeline's own reader.
struct ProofCodec {
  static json::Status read(json::Reader& in, pipeline::output::Proof& p) { return json::read(in, p); }
  static void write(json::Writer& w, const pipeline::output::Proof& p) {
    w.begin_object();
    w.key("space");
    json::write(w, p.space);
    w.key("destWarning");
    w.boolean(p.dest_warning);
    w.key("displayWarning");
    w.boolean(p.display_warning);
    w.key("profile");
    w.u64(p.profile);
    w.end_object();
  }
};

// A skip_if predicate that answers true for each state, so the key it guards is left out of the
// output while reading still accepts it.
auto never = [](const auto&) { return true; };

// Replaces NaN as well as both infinities; finite values pass through without a range check.
float finite_or(float v, float fallback) { return std::isfinite(v) ? v : fallback; }

}  // namespace

// `info` leaves the switch and shares the final return with a value outside the enum, so the
// result is never empty.
std::string_view name(ToastKind kind) {
  switch (kind) {
    case ToastKind::warning: return "warning";
    case ToastKind::error: return "error";
    case ToastKind::info: break;
  }
  return "info";
}

// The finite test must come first: std::clamp would turn infinity into the maximum and could hand
// NaN back. With LEFT, 100 becomes 200, 600 becomes 480, and infinity becomes 268. `min` must not
// exceed `max`.
float PanelWidth::clamp(const PanelWidth& bound, float width) {
  if (!std::isfinite(width)) return bound.default_width;
  return std::clamp(width, bound.min, bound.max);
}

// Reads mask, component and text by position. The elements are stored straight into `out`, so a
// failure at the third leaves the first two already overwritten.
json::Status json_read(json::Reader& in, RenamingComponent& out) {
  auto form = in.begin("a tuple of size 3", false, true);
  if (!form) return std::unexpected(std::move(form.error()));
  std::size_t n = 0;
  // The loop runs in a lambda so that its early returns still reach end_array below, which
  // receives the outcome whether reading succeeded or failed.
  auto body = [&]() -> json::Status {
    for (; n < 3; ++n) {
      auto more = in.next_element();
      if (!more) return std::unexpected(std::move(more.error()));
      // `n` is the number of elements already read: for [1, 2] the list ends at n = 2, and the
      // error reports length 2.
      if (!*more) return std::unexpected(in.locate(json::invalid_length(n, "a tuple of size 3")));
      json::Status st = n == 0 ? json::read(in, out.mask) : n == 1 ? json::read(in, out.component)
                                                                   : json::read(in, out.text);
      if (!st) return st;
    }
    return {};
  }();
  return in.end_array(std::move(body));
}

// The order has to match json_read above, because the array carries no keys.
void json_write(json::Writer& w, const RenamingComponent& r) {
  w.begin_array();
  w.u64(r.mask);
  w.u64(r.component);
  w.string(r.text);
  w.end_array();
}

namespace {
// t_file_form: this thread is writing the ui.json text, which records the
// language only when it was chosen.
thread_local bool t_file_form = false;
}  // namespace

// The member initializer gives Locale::En; this replaces it with the language in force at the time
// of the call.
UiState UiState::default_state() {
  UiState s;
  s.language = ui::i18n::default_language();
  return s;
}

// Built once, on the first call, and shared from then on, so the defaults captured here, language
// included, stay fixed. The order of the fields matters: it is the order of the keys and also the
// positions when a state is read from an array, so a field inserted in the middle shifts those
// after it. deserialize relies on `language` being the second. The language predicate reads the
// thread's flag at the time of writing, not when the record is built.
const json::Record<UiState>& json_describe(json::tag<UiState>) {
  static const auto r = json::Record<UiState>("UiState")
                            .defaults(UiState::default_state())
                            .field("docking", &UiState::docking)
                            .field("language", &UiState::language,
                                   json::skip_if([](const UiState& s) { return t_file_form && !s.languageChosen; }))
                            .field("view", &UiState::view)
                            .field("leftPanel", &UiState::leftPanel)
                            .field("right", &UiState::right)
                            .field("leftWidth", &UiState::leftWidth)
                            .field("rightWidth", &UiState::rightWidth)
                            .field("presets", &UiState::presets)
                            .field("presetThumbs", &UiState::presetThumbs)
                            .field("filmstrip", &UiState::filmstrip)
                            .field("zoom", &UiState::zoom)
                            .field("pan", &UiState::pan)
                            .field("clickZoom", &UiState::clickZoom)
                            .field("beforeAfter", &UiState::beforeAfter)
                            .field("thumbSize", &UiState::thumbSize)
                            .field("openSections", &UiState::openSections)
                            .field("openFlyouts", &UiState::openFlyouts)
                            .field("singlePanel", &UiState::singlePanel)
                            .field("showClipping", &UiState::showClipping)
                            .field("histogram", &UiState::histogram)
                            .field("softProof", &UiState::softProof)
                            .field<ProofCodec>("proof", &UiState::proof)
                            .field("proofPaperInk", &UiState::proofPaperInk)
                            .field("maskOverlay", &UiState::maskOverlay)
                            .field("maskOverlayMode", &UiState::maskOverlayMode)
                            .field("maskOverlayColor", &UiState::maskOverlayColor)
                            .field("maskOverlayOpacity", &UiState::maskOverlayOpacity)
                            .field("maskPins", &UiState::maskPins)
                            .field("maskOverlayAll", &UiState::maskOverlayAll)
                            .field("cropOverlayOrient", &UiState::cropOverlayOrient)
                            .field("cropOverlay", &UiState::cropOverlay)
                            .field("cropDefaultAspect", &UiState::cropDefaultAspect)
                            .field("showFilenames", &UiState::showFilenames)
                            .field("gridInfo", &UiState::gridInfo)
                            .field("showCounts", &UiState::showCounts)
                            .field("faceBoxes", &UiState::faceBoxes)
                            .field("sidebar", &UiState::sidebar)
                            .field("collapsedSidebar", &UiState::collapsedSidebar, json::skip_if(never))
                            .field("hiddenLocations", &UiState::hiddenLocations)
                            .field("search", &UiState::search)
                            .field("renamingComponent", &UiState::renamingComponent)
                            .field("curveChannel", &UiState::curveChannel)
                            .field("mixerMode", &UiState::mixerMode)
                            .field("gradingMode", &UiState::gradingMode)
                            .field("tool", &UiState::tool)
                            .field("brushSize", &UiState::brushSize)
                            .field("brushFeather", &UiState::brushFeather)
                            .field("brushFlow", &UiState::brushFlow)
                            .field("brushErase", &UiState::brushErase)
                            .field("brushAutoMask", &UiState::brushAutoMask)
                            .field("removeSize", &UiState::removeSize)
                            .field("removeFeather", &UiState::removeFeather)
                            .field("removeOpacity", &UiState::removeOpacity)
                            .field("pointColor", &UiState::pointColor)
                            .field("pointColorVisualize", &UiState::pointColorVisualize)
                            .field("hdrVisualize", &UiState::hdrVisualize)
                            .field("eye", &UiState::eye)
                            .field("eyePet", &UiState::eyePet)
                            .field("visualizeSpots", &UiState::visualizeSpots)
                            .field("spotsThreshold", &UiState::spotsThreshold)
                            .field("filterBar", &UiState::filterBar)
                            .field("localRoots", &UiState::localRoots)
                            .field("autoAdvance", &UiState::autoAdvance)
                            .field("fullscreen", &UiState::fullscreen)
                            .field("secondWindow", &UiState::secondWindow)
                            .field("keywordingView", &UiState::keywordingView)
                            .field("keywordListOpen", &UiState::keywordListOpen)
                            .field("infoOverlay", &UiState::infoOverlay)
                            .field("navigator", &UiState::navigator)
                            .field("settings", &UiState::settings);
  return r;
}

// Works on a copy and walks this object's own `roomless`, so the list can be cleared in the copy
// afterwards. When docking is set, the workspace must accept the panel first; if it refuses, the
// panel's flag below stays as it was too.
UiState UiState::chosen_layout() const {
  UiState s = *this;
  for (const auto& [panel, page] : roomless) {
    if (s.docking) {
      // Kept hidden where it was, with its size: shown there again.
      if (auto shown = s.docking->set_visible(panel, true); !shown) continue;
    }
    switch (panel) {
      case ui::docking::Panel::Library: s.leftPanel = true; break;
      case ui::docking::Panel::Tools:
        // A panel recorded with page `none` would reopen as closed, so it falls back to the edit
        // page.
        s.right = page == RightPanel::none ? RightPanel::edit : page;
        break;
      case ui::docking::Panel::Presets: s.presets = true; break;
      case ui::docking::Panel::Canvas: break;
    }
  }
  // The copy now shows these panels as open, so they must no longer be listed as closed for want
  // of room.
  s.roomless.clear();
  return s;
}

std::expected<std::string, std::string> UiState::pretty() const {
  // The flag has to be on while to_pretty runs, because the record's language predicate looks at
  // it then. It goes off before returning, so that a later to_value on this thread writes the
  // language again.
  t_file_form = true;
  // The copy is made only when there are panels to reopen; it carries languageChosen along, so
  // both branches treat the language alike.
  auto text = roomless.empty() ? json::to_pretty(*this) : json::to_pretty(chosen_layout());
  t_file_form = false;
  return text;
}

std::expected<json::Value, std::string> UiState::to_value() const { return json::to_value(*this); }

std::expected<UiState, std::string> UiState::deserialize(json::Value value) {
  bool has_language = true;
  // Whether the input names a language is checked on the raw value, since after reading a default
  // and a stored language look the same.
  if (const auto* o = value.if_object()) has_language = o->contains("language");
  // In array form `language` is at index 1, so an array of one element holds only `docking`.
  if (const auto* a = value.if_array()) has_language = a->size() > 1;
  // Fields without a key (the run-time half) keep the default record's values.
  UiState out = default_state();
  json::ValueReader in(value);
  if (auto st = json::read(in, out); !st) return std::unexpected(st.error().message());
  // Asks for the default language again, because the record's own defaults were captured on its
  // first use and may be older.
  if (!has_language) out.language = ui::i18n::default_language();
  // Set after the read, and it decides whether the next ui.json text records the language.
  out.languageChosen = has_language;
  return out;
}

// Callable only on an rvalue: the state is moved out, repaired and returned, so callers assign the
// result back.
UiState UiState::sanitized() && {
  UiState s = std::move(*this);
  // With the bound as the first argument, std::max returns it when the comparison with NaN is
  // false, so NaN becomes 90 here and 0.002 for brushSize below. Infinity ends at the upper bound.
  s.thumbSize = std::min(480.0f, std::max(90.0f, s.thumbSize));
  s.leftWidth = PanelWidth::clamp(LEFT, s.leftWidth);
  s.rightWidth = PanelWidth::clamp(RIGHT, s.rightWidth);
  s.brushSize = std::min(0.5f, std::max(0.002f, s.brushSize));
  // A float read as infinite (a number beyond the 32-bit range) takes its
  // default; written back it would become null, which no reader accepts.
  const UiState d;
  // Each axis is repaired by itself, so a good one survives next to a bad one: an infinite first
  // value with 0.3 gives 0.5 and 0.3.
  s.pan.first = finite_or(s.pan.first, d.pan.first);
  s.pan.second = finite_or(s.pan.second, d.pan.second);
  if (const auto* p = std::get_if<Zoom::Percent>(&s.zoom.v); p && !std::isfinite(p->value)) s.zoom = Zoom::fit();
  // These members are checked for being finite only; a finite value outside its usual range is
  // kept.
  for (float UiState::*m : {&UiState::maskOverlayOpacity, &UiState::brushFeather, &UiState::brushFlow,
                            &UiState::removeSize, &UiState::removeFeather, &UiState::removeOpacity,
                            &UiState::spotsThreshold})
    s.*m = finite_or(s.*m, d.*m);
  // Moves the older list into `sidebar` once. The explicit clear matters because a moved-from
  // vector has no guaranteed contents, and the names must not be applied again later.
  auto collapsed = std::move(s.collapsedSidebar);
  s.collapsedSidebar.clear();
  s.sidebar.adopt_collapsed(collapsed);
  s.dialog.reset();
  s.fullscreen = false;
  constexpr std::uint32_t limits[] = {0, 1600, 2560, 3840, 5120};
  // Only the listed limits are accepted; 2000, for example, becomes 0 rather than the nearest
  // entry.
  if (std::find(std::begin(limits), std::end(limits), s.settings.previewLimit) == std::end(limits))
    s.settings.previewLimit = 0;
  // Runs on the view just read: `last` keeps it, the other two settings override it.
  switch (s.settings.startupView) {
    case StartupView::last: break;
    case StartupView::grid: s.view = ViewMode::photoGrid; break;
    case StartupView::detail: s.view = ViewMode::detail; break;
  }
  return s;
}

// Closing removes each entry equal to `id`, so a list read with duplicates closes in one call, and
// it ignores singlePanel. Opening with singlePanel set first empties the list: {"light", "color"}
// and "curve" gives {"curve"}.
void UiState::toggle_section(std::string_view id) {
  if (std::find(openSections.begin(), openSections.end(), id) != openSections.end()) {
    std::erase(openSections, id);
    return;
  }
  if (singlePanel) openSections.clear();
  openSections.emplace_back(id);
}

// Unlike sections, flyouts open side by side whatever singlePanel says.
void UiState::toggle_flyout(std::string_view id) {
  if (flyout_open(id)) {
    std::erase(openFlyouts, id);
    return;
  }
  openFlyouts.emplace_back(id);
}

// Compares whole ids, case included; toggle_flyout relies on it to avoid adding an id twice.
bool UiState::flyout_open(std::string_view id) const {
  return std::find(openFlyouts.begin(), openFlyouts.end(), id) != openFlyouts.end();
}

}  // namespace ui::state
