// The interpreter of the user interface's own commands: panels, sections,
// tools, views, zoom and soft proofing, language and appearance, local
// places, overlays and the sidebar. The file and dialog commands are in
// menus_files.cpp.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <type_traits>
#include <unordered_map>
#include <variant>

#include "catalog/catalog.hpp"
#include "catalog/paths.hpp"
#include "codecs/proof.hpp"
#include "engine/cmd/library/browse.hpp"
#include "engine/media/proof.hpp"
#include "json/json.hpp"
#include "pipeline/visualize.hpp"
#include "ui/dialogs/subject.hpp"
#include "ui/app/app.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/menus/internal/impl.hpp"
#include "ui/menus/menus.hpp"
#include "ui/panels/compare/compare.hpp"
#include "ui/state/workspace.hpp"
#include "ui/widgets/labels.hpp"

namespace ui::menus {

using state::RightPanel;
using state::ViewMode;

namespace impl {

// Wraps a message as the failing side of Result. Callers test the Result and pass the text on, so
// it should read well without further context.
Result fail(std::string text) { return std::unexpected(std::move(text)); }

std::string compact(const json::Value& v) { return json::to_text(v); }

// A boolean under `key` sets the state outright. If it is missing or of another type, the answer
// is the opposite of `current`, so one command serves both as a switch and as a toggle: with
// `current` true, {} gives false and {"show": true} gives true.
bool flag(const json::Value& args, std::string_view key, bool current) {
  const json::Value* v = args.find(key);
  if (v && v->is_bool()) return v->as_bool();
  return !current;
}

// Null means that the key is missing or holds something other than text; an empty string is still
// returned as text. Callers that treat blank text as missing have to trim and test it themselves.
const std::string* text_arg(const json::Value& args, std::string_view key) {
  const json::Value* v = args.find(key);
  return v ? v->if_string() : nullptr;
}

std::optional<std::uint64_t> photo_id_arg(const json::Value& args, std::string_view key) {
  const json::Value* v = args.find(key);
  if (!v) return std::nullopt;
  return v->unsigned_integer();
}

// Strips by an explicit list of ASCII characters instead of std::isspace, so the result does not
// depend on the C locale and bytes of multi-byte text are never taken for blanks.
std::string trimmed(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Rounds half away from zero, as std::round does, and pins out-of-range values to the ends of the
// type. NaN has no integer, so it gives nothing.
std::optional<std::int64_t> saturating_round(double v) {
  if (std::isnan(v)) return std::nullopt;
  double r = std::round(v);
  // The bound lies a little inside the 64-bit limit (about 9.223e18), which a double cannot hold
  // exactly. Whatever passes both tests can be cast; casting a double outside the range would be
  // undefined behaviour.
  if (r >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  if (r <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

// Runs another command through the app and reduces its error to plain text, so a handler can
// return the outcome as its own. Handlers that must stop on failure test the Result before they
// change more state.
Result nested(OmbrevalisApp& app, std::string_view id, json::Value args) {
  auto r = app.run_typed(id, std::move(args));
  if (!r) return fail(r.error().message);
  return std::move(*r);
}

// Like nested(), but hands the command straight to the session instead of going through the app's
// run_typed.
Result engine(OmbrevalisApp& app, std::string_view id, const json::Value& args) {
  auto r = app.session.execute(id, args);
  if (!r) return fail(r.error().message());
  return std::move(*r);
}

// Builds a JSON object from a braced list. Elements of an initializer list are const, so each
// value is copied into the object, not moved; that is fine for the small answers built here, less
// so for large arrays.
json::Value obj(std::initializer_list<std::pair<std::string_view, json::Value>> members) {
  json::Value out = json::Value::object();
  for (const auto& [k, v] : members) out[k] = v;
  return out;
}

void end_interaction(OmbrevalisApp& app) { (void)app.session.end_interaction(); }

Result open_dialog(OmbrevalisApp& app, state::Dialog::Kind kind) {
  dialogs::open(app, state::Dialog{std::move(kind)});
  return json::Value();
}

// Shows the error but returns the result unchanged, so the caller of the command still sees the
// failure as well as the user.
Result toast_failure(OmbrevalisApp& app, Result r) {
  if (!r) app.toast_error(app.gui, r.error());
  return r;
}

}  // namespace impl

using namespace impl;

namespace {

// ---- panel toggle and templates

std::string on_off(bool on, std::string_view title) {
  // Both the pattern and the title go through tr(), so callers pass the English title; the
  // translated title is then put into the translated pattern.
  return i18n::fill(i18n::tr(on ? "{} On" : "{} Off"), {i18n::tr(title)});
}

// Without a docking layout the tools always count as shown. With one, the Tools panel must be
// exposed there. The toggles ask this so that a panel which is selected but hidden is brought up
// instead of switched off.
bool tools_shown(const OmbrevalisApp& app) {
  return !app.state.docking || app.state.docking->exposed(docking::Panel::Tools);
}

void to_detail(OmbrevalisApp& app) {
  if (app.state.view != ViewMode::detail) app.state.view = ViewMode::detail;
}

Result toggle_panel(OmbrevalisApp& app, RightPanel which, std::string_view title) {
  panel(app, which, title);
  return json::Value();
}

// ---- 24.107: panels, sections, tools

Result panel_remove(OmbrevalisApp& app) {
  // panel() does the toggling and normally clears the tool, so what follows looks at the state it
  // left behind.
  panel(app, RightPanel::remove, "Remove");
  // The tool is armed only if the panel ended up open; when the call closed it, `right` is none. A
  // "wbPicker" survives panel(), so the tool is not empty then and stays as it is.
  if (app.state.right == RightPanel::remove && app.state.tool.empty()) app.state.tool = "remove";
  return json::Value();
}

// Closing this panel leads back to Edit, not to an empty side, which is why it does not use
// toggle_panel(). If profiles is selected but the tools are hidden, it stays selected. Either way
// the view becomes detail, and `open` tells which of the two panels resulted.
Result panel_profiles(OmbrevalisApp& app) {
  if (app.state.right == RightPanel::profiles && tools_shown(app)) app.state.right = RightPanel::edit;
  else app.state.right = RightPanel::profiles;
  to_detail(app);
  return obj({{"open", app.state.right == RightPanel::profiles}});
}

// Presets has its own flag beside `right`, so it can be open together with a right panel. It
// closes only when it is really on screen: a set flag whose dock panel is not exposed counts as a
// request to show it, and the command goes on to the detail view.
Result panel_presets(OmbrevalisApp& app) {
  bool go_on = true;
  if (app.state.presets) {
    if (!app.state.docking || app.state.docking->exposed(docking::Panel::Presets)) {
      app.state.presets = false;
      go_on = false;
    }
  }
  if (go_on) {
    app.state.presets = true;
    to_detail(app);
  }
  return json::Value();
}

// The Edit panel is selected first, because the sections live there; the named section is then
// flipped in every case, also when the command arrives from another panel.
Result section(OmbrevalisApp& app, std::string_view name) {
  if (app.state.right != RightPanel::edit) app.state.right = RightPanel::edit;
  app.state.toggle_section(name);
  return json::Value();
}

// Sets panel, view and tool directly. Going through panel() would toggle, and so close masking if
// it were already open.
void arm_brush_after(OmbrevalisApp& app) {
  app.state.right = RightPanel::masking;
  app.state.view = ViewMode::detail;
  app.state.tool = "brush";
}

// Three uses: `new` true starts a new brush mask, `op` adds a brush component to a mask, and
// neither just arms the brush. `new` wins when both are given. If the mask command fails, its
// error is returned before the tool is armed.
Result tool_brush(OmbrevalisApp& app, const json::Value& args) {
  const json::Value* is_new = args.find("new");
  if (is_new && is_new->is_bool() && is_new->as_bool()) {
    auto r = nested(app, "mask.add", obj({{"kind", "brush"}}));
    if (!r) return r;
    // A fresh mask or component has nothing to erase, so the brush starts by painting, and the
    // overlay is switched on to make the strokes visible.
    app.state.brushErase = false;
    app.state.maskOverlay = true;
  } else if (const json::Value* op = args.find("op")) {
    // `op` is handed on unread, whatever its type; judging it is left to mask.addComponent.
    auto r = nested(app, "mask.addComponent", obj({{"kind", "brush"}, {"op", *op}}));
    if (!r) return r;
    app.state.brushErase = false;
    app.state.maskOverlay = true;
  }
  arm_brush_after(app);
  return json::Value();
}

Result tool_gradient(OmbrevalisApp& app, std::string_view kind) {
  app.state.right = RightPanel::masking;
  app.state.view = ViewMode::detail;
  app.state.tool = std::string(kind);
  return engine(app, "mask.add", obj({{"kind", kind}}));
}

Result tool_guided_upright(OmbrevalisApp& app) {
  app.state.right = RightPanel::crop;
  app.state.view = ViewMode::detail;
  bool guided = false;
  // The command is sent only when the active photo is not in guided mode yet, so choosing the tool
  // again makes no needless edit. Without an active photo `guided` stays false, and the outcome of
  // geometry.upright decides whether the tool is armed.
  if (auto active = app.session.active()) {
    auto s = app.session.develop_of(*active);
    guided = s && s->geometry.upright == develop::settings::Upright::Guided;
  }
  if (!guided) {
    auto r = nested(app, "geometry.upright", obj({{"mode", "guided"}}));
    if (!r) return r;
  }
  app.state.tool = "guidedUpright";
  return json::Value();
}

// Acts only for the four panels that work with a tool on the photo, and not while a dialog is
// open; otherwise it succeeds without doing anything. The running interaction is ended before the
// tool and panel change, so the edit in progress is closed under the tool that made it.
Result tool_done(OmbrevalisApp& app) {
  const RightPanel r = app.state.right;
  if (!app.state.dialog &&
      (r == RightPanel::crop || r == RightPanel::remove || r == RightPanel::masking || r == RightPanel::redEye)) {
    end_interaction(app);
    app.state.tool.clear();
    app.state.right = RightPanel::edit;
  }
  return json::Value();
}

// ---- 24.108: view modes and toggles

Result view_people(OmbrevalisApp& app) {
  // The person shown becomes the last one shown; an empty slot keeps it.
  if (app.state.personShown) app.state.personOpen = app.state.personShown;
  // With no person shown the view lists all people. Clearing personReturn as well stops a later
  // view.back in detail from jumping to a person noted earlier.
  app.state.personShown.reset();
  app.state.personReturn.reset();
  app.state.view = ViewMode::people;
  return obj({{"people", app.session.catalog.people().size()}});
}

// A name of nothing but blanks counts as missing, and that is checked before any state changes.
// The trimmed form is what gets stored and reported.
Result view_person(OmbrevalisApp& app, const json::Value& args) {
  const std::string* name = text_arg(args, "name");
  std::string t = name ? trimmed(*name) : std::string();
  if (t.empty()) return fail("view.person: missing `name`");
  app.state.view = ViewMode::people;
  app.state.personReturn.reset();
  app.state.personShown = t;
  return obj({{"person", t}});
}

// Picks a reference, then sees to it that the active photo is a different one where possible,
// since comparing a photo with itself shows nothing. The reference already set is preferred, then
// the active photo.
Result view_reference(OmbrevalisApp& app) {
  std::optional<catalog::model::PhotoId> ref;
  // The stored id is used only if the catalog still has that photo; a reference that has been
  // deleted gives way to the active photo.
  if (app.state.referencePhoto && app.session.catalog.photo(*app.state.referencePhoto)) ref = app.state.referencePhoto;
  if (!ref) ref = app.session.active();
  if (!ref) return fail("select a photo to use as the reference");
  app.state.referencePhoto = ref;
  auto active = app.session.active();
  // The active photo is missing or is the reference itself, so a neighbour is selected: the next
  // visible photo, or the previous one at the end of the list. With photos 7, 8, 9 visible,
  // reference 7 gives 8 and reference 9 gives 8.
  if (!active || *active == *ref) {
    auto visible = app.session.visible_cloned();
    auto it = std::find(visible.begin(), visible.end(), *ref);
    // The size test is what makes `it - 1` valid: a reference at the end of a list of at least two
    // has a photo before it. With a single visible photo, or a reference that is not visible, the
    // selection stays.
    if (it != visible.end() && visible.size() > 1) {
      auto neighbour = (it + 1 != visible.end()) ? *(it + 1) : *(it - 1);
      json::Value ids = json::Value::array();
      ids.push_back(json::Value(neighbour.value));
      (void)app.session.execute("library.select", obj({{"ids", ids}}));
    }
  }
  app.state.view = ViewMode::reference;
  // Read again, because the selection above may have changed the active photo, or may have failed
  // without notice.
  auto now = app.session.active();
  return obj({{"active", now ? json::Value(now->value) : json::Value()}, {"reference", ref->value}});
}

// Undoes one layer per call, the first that applies in this order, from what lies on top down to
// the view itself. With a dialog open over a dimmed screen, the first call closes the dialog and
// the second brings the lights back. Reordering the branches changes what one key press closes.
Result view_back(OmbrevalisApp& app) {
  auto& s = app.state;
  if (s.dialog) {
    s.dialog.reset();
  } else if (s.lights != state::LightsOut::on) {
    s.lights = state::LightsOut::on;
  } else if (s.keywordPainter) {
    s.keywordPainter.reset();
  } else if (s.fullscreen) {
    s.fullscreen = false;
    // A slideshow runs in full screen, so leaving full screen has to end it too.
    s.slideshow.reset();
  } else if (!s.tool.empty()) {
    s.tool.clear();
  } else if (s.right == RightPanel::crop && s.view == ViewMode::detail) {
    // The panel is open here, so the toggle in panel() closes it. Tools come earlier in the chain:
    // with a tool armed in the crop panel, the first call only disarms the tool.
    panel(app, RightPanel::crop, "Crop, Rotate, Geometry");
  } else if (s.view == ViewMode::people) {
    // Goes from one person back to the list. With the list already shown this branch still ends
    // the chain, so the people view is not left this way.
    if (s.personShown) s.personShown.reset();
  } else if (s.view == ViewMode::compare || s.view == ViewMode::survey) {
    s.view = ViewMode::detail;
  } else if (s.view == ViewMode::detail) {
    // Moving out of an optional leaves it engaged with a moved-from value, so the reset that
    // follows is needed; it makes the way back usable once only.
    auto back = std::move(s.personReturn);
    s.personReturn.reset();
    auto active = app.session.active();
    // The way back to a person holds only while the photo it was noted for is still active. After
    // stepping to another photo, the command goes to the photo grid instead.
    if (back && active && active->value == back->second) {
      s.view = ViewMode::people;
      s.personShown = back->first;
    } else {
      s.view = ViewMode::photoGrid;
    }
  }
  return json::Value();
}

// Starts with the active photo, or selects the first visible one if none is active. It fails
// before touching the screen state when there is nothing to show.
Result view_slideshow(OmbrevalisApp& app, const json::Value& args) {
  double interval = 4;
  if (const json::Value* v = args.find("interval")) {
    // NaN is dropped here because std::clamp would let it through. Anything else is brought into
    // range afterwards, so 0 becomes 0.5 and 500 becomes 120.
    if (auto n = v->number(); n && !std::isnan(*n)) interval = *n;
  }
  interval = std::clamp(interval, 0.5, 120.0);
  if (!app.session.active()) {
    auto visible = app.session.visible_cloned();
    if (visible.empty()) return fail("no photos to show");
    json::Value ids = json::Value::array();
    ids.push_back(json::Value(visible.front().value));
    (void)app.run_typed("library.select", obj({{"ids", ids}}));
  }
  // The time stored is the present time plus one interval, so the first photo stays up for a full
  // interval as well.
  app.state.slideshow = state::Slideshow{interval, app.ui_time() + interval, false};
  app.state.fullscreen = true;
  // Zoom, tool and interaction are reset together, so that photos are shown whole and no
  // half-finished edit or armed tool carries on under the slideshow.
  app.state.zoom = state::Zoom::fit();
  app.state.tool.clear();
  end_interaction(app);
  app.toast_now(std::string(i18n::tr("Slideshow · Space pauses · Esc ends")));
  return obj({{"interval", interval}});
}

Result view_lights_out(OmbrevalisApp& app, const json::Value& args) {
  using state::LightsOut;
  if (const std::string* mode = text_arg(args, "mode")) {
    if (*mode == "on") app.state.lights = LightsOut::on;
    else if (*mode == "dim") app.state.lights = LightsOut::dim;
    else if (*mode == "off") app.state.lights = LightsOut::off;
    else return fail(i18n::fill("unknown lights-out mode: {} (on|dim|off)", {*mode}));
  } else {
    // Without a mode the command cycles on, dim, off and back to on.
    app.state.lights = app.state.lights == LightsOut::on    ? LightsOut::dim
                       : app.state.lights == LightsOut::dim ? LightsOut::off
                                                            : LightsOut::on;
  }
  return obj({{"lightsOut", state::name(app.state.lights)}});
}

// Naming an `info` picks it; otherwise the choice cycles filename, exposure, date. Any other value
// in the state counts like "date" and leads back to filename.
Result view_grid_info(OmbrevalisApp& app, const json::Value& args) {
  std::string next;
  if (const std::string* info = text_arg(args, "info")) {
    if (*info != "filename" && *info != "exposure" && *info != "date")
      return fail(i18n::fill("view.gridInfo: unknown `{}` (filename|exposure|date)", {*info}));
    next = *info;
  } else {
    const std::string& cur = app.state.gridInfo;
    next = cur == "filename" ? "exposure" : cur == "exposure" ? "date" : "filename";
  }
  app.state.gridInfo = next;
  // Choosing an info also turns the captions on, and the photo grid gives way to the square grid.
  // Other views are left alone, with the choice stored for later.
  app.state.showFilenames = true;
  if (app.state.view == ViewMode::photoGrid) app.state.view = ViewMode::squareGrid;
  return obj({{"info", next}});
}

// ---- 24.109: zoom, navigation, soft proof

constexpr float ZOOM_STEPS[] = {25, 50, 100, 200, 400, 800};

// shown_percent: the percent the photo is shown at: the zoom's own, or for
// Fit and Fill what the loupe measured for the active photo (none when it
// has not drawn it).
std::optional<float> shown_percent(const OmbrevalisApp& app) {
  // A percent zoom needs no measurement; only Fit and Fill depend on what the loupe last drew.
  if (const auto* p = std::get_if<state::Zoom::Percent>(&app.state.zoom.v)) return p->value;
  const auto& scale = app.loupe_scale;
  // The measurement belongs to one photo. After the selection moves on, the old scale would
  // mislead the zoom steps, so it counts as unknown until the new photo has been drawn.
  if (!scale || scale->photo != app.session.active()) return std::nullopt;
  const float v = std::holds_alternative<state::Zoom::Fill>(app.state.zoom.v) ? scale->fill : scale->fit;
  return std::isfinite(v) && v > 0 ? std::optional<float>(v) : std::nullopt;
}

bool survey(const OmbrevalisApp& app) { return app.state.view == ViewMode::survey; }
// An empty success, not an error, so zoom keys pressed in Survey raise no message.
Result survey_zoom() { return json::Value(); }

// Zoom In: the first step above the scale the photo is shown at (Fit
// above 50 % goes to 100 %, not back to 50 %); a Fit already past the last
// step stays. Unmeasured, Fit and Fill count as 25 %.
Result zoom_in(OmbrevalisApp& app) {
  // Told apart from Fit and Fill because only a percent zoom may be pinned to the last step; see
  // the return below.
  const bool percent = std::holds_alternative<state::Zoom::Percent>(app.state.zoom.v);
  const std::optional<float> shown = shown_percent(app);
  const float cur = shown.value_or(25.0f);
  std::optional<float> next;
  // The comparison is strict, so a photo at exactly 100 goes to 200, and a Fit measured at 62 goes
  // to 100. The steps must stay in ascending order for the first hit to be the nearest.
  for (float s : ZOOM_STEPS)
    if (s > cur) {
      next = s;
      break;
    }
  // A Fit or Fill shown at, say, 900 % has no step above it, and setting 800 would make the photo
  // smaller on a zoom in. A percent zoom with no step left becomes 800.
  if (!next && !percent) return json::Value();
  app.state.zoom = state::Zoom::percent(next.value_or(800));
  return json::Value();
}

// Zoom Out: the last step below the scale the photo is shown at; below the
// steps, Fit, unless Fit would show the photo larger.
Result zoom_out(OmbrevalisApp& app) {
  const bool fit = std::holds_alternative<state::Zoom::Fit>(app.state.zoom.v);
  const std::optional<float> shown = shown_percent(app);
  // Without a measurement no step can be known to be smaller, so Fill, or Fit itself, ends in Fit.
  if (!shown) {
    app.state.zoom = state::Zoom::fit();
    return json::Value();
  }
  std::optional<float> next;
  // There is no break: the steps ascend, so the last one that passes is the largest below the
  // present scale. From 100 this gives 50; from 25 it gives none.
  for (float s : ZOOM_STEPS)
    if (s < *shown) next = s;
  if (next) {
    app.state.zoom = state::Zoom::percent(*next);
    return json::Value();
  }
  if (fit) return json::Value();
  const auto& scale = app.loupe_scale;
  // Measured anew from the loupe, because for a percent zoom shown_percent() answers without
  // looking at the loupe's scale at all.
  const bool measured = scale && scale->photo == app.session.active() && std::isfinite(scale->fit) && scale->fit > 0;
  // At 25 % with a Fit of 10 % the zoom goes to Fit. At 20 % with a Fit of 40 % it stays, since
  // Fit would enlarge the photo. When the size of Fit is unknown, Fit is chosen.
  if (!measured || scale->fit < *shown) app.state.zoom = state::Zoom::fit();
  return json::Value();
}

// The ratio comes in as a factor and is kept as a percent: 2 is stored as 200 and reported as 2
// again. Without a numeric `ratio` the command only reports the present value.
Result click_zoom(OmbrevalisApp& app, const json::Value& args) {
  if (const json::Value* r = args.find("ratio"); r && r->is_number()) {
    double ratio = *r->number();
    auto scaled = saturating_round(ratio * 100.0);
    // NaN becomes -1 and negative ratios become 0; neither is in the list below, so both are
    // refused with the same message. Saturation in saturating_round() keeps huge ratios out of the
    // list too.
    std::int64_t v = scaled ? std::max<std::int64_t>(*scaled, 0) : -1;
    if (v != 100 && v != 200 && v != 300 && v != 400 && v != 800)
      return fail(i18n::fill("view.clickZoom: ratio {} (1, 2, 3, 4 or 8)", {compact(*r)}));
    app.state.clickZoom = static_cast<std::uint32_t>(v);
  }
  return obj({{"ratio", app.state.clickZoom / 100}});
}

json::Value zoom_json(const state::Zoom& z) { return json::to_value(z); }

// Works on copies of zoom and pan and stores them only after both arguments have passed, so a call
// with a good zoom and a bad pan changes nothing. An argument left out keeps its present value.
Result navigate(OmbrevalisApp& app, const json::Value& args) {
  state::Zoom zoom = app.state.zoom;
  std::pair<float, float> pan = app.state.pan;
  if (const json::Value* z = args.find("zoom")) {
    auto read = json::from_value<state::Zoom>(*z);
    if (!read) return fail(i18n::fill("view.navigate: {}", {read.error().message()}));
    zoom = *read;
    // Written as the negation of the allowed range so that NaN, for which every comparison is
    // false, is refused as well.
    if (const auto* p = std::get_if<state::Zoom::Percent>(&zoom.v); p && !(p->value > 0 && p->value <= 800))
      return fail("view.navigate: zoom percent must be greater than 0 and at most 800");
  }
  if (const json::Value* p = args.find("pan")) {
    const json::Array* a = p->if_array();
    // Accepts a finite number from 0 to 1, both ends included; anything else gives no value, which
    // makes the whole pan fail.
    auto coord = [](const json::Value& v) -> std::optional<float> {
      auto n = v.number();
      if (!n || !std::isfinite(*n) || *n < 0 || *n > 1) return std::nullopt;
      return static_cast<float>(*n);
    };
    std::optional<float> x, y;
    if (a && a->size() == 2) {
      x = coord((*a)[0]);
      y = coord((*a)[1]);
    }
    if (!x || !y) return fail("view.navigate: pan must be [x, y] with finite coordinates from 0 to 1");
    pan = {*x, *y};
  }
  app.state.zoom = zoom;
  app.state.pan = pan;
  // The given position applies at once. Only view.zoomToggle asks for animation, and a flag left
  // over from it must not animate this jump.
  app.state.zoomAnimate = false;
  json::Value pan_json = json::Value::array();
  pan_json.push_back(json::Value(pan.first));
  pan_json.push_back(json::Value(pan.second));
  return obj({{"pan", pan_json}, {"zoom", zoom_json(zoom)}});
}

// The arguments are taken in a fixed order: space, intent and paper ink first, then the profile,
// because loading a profile depends on intent and paper ink. The on/off state comes last. The
// answer reports the whole proof state, not just what changed.
Result soft_proof(OmbrevalisApp& app, const json::Value& args) {
  auto& s = app.state;
  if (const std::string* space = text_arg(args, "space")) {
    auto parsed = pipeline::output::parse(*space);
    if (!parsed) {
      std::string quoted;
      json::append_quoted(quoted, *space);
      return fail(i18n::fill("view.softProof: unknown space {} (srgb|displayP3|adobeRgb|proPhoto|rec2020)", {quoted}));
    }
    s.proof.space = *parsed;
    // A colour space and an ICC profile are alternative targets, so naming a space drops the
    // profile. A `profile` in the same call is read later and is loaded after all.
    s.proofProfile.reset();
    s.proof.profile = 0;
  }
  if (const json::Value* intent = args.find("intent")) {
    std::optional<codecs::proof::ProofIntent> i;
    if (intent->is_string()) i = codecs::proof::parse_intent(intent->as_string());
    if (!i) return fail("view.softProof: intent must be perceptual or relative");
    s.proofPerceptual = *i == codecs::proof::ProofIntent::Perceptual;
  }
  if (const json::Value* ink = args.find("paperInk"); ink && ink->is_bool()) s.proofPaperInk = ink->as_bool();
  // Loads with the intent and paper ink now in the state, and stores the id and the name only on
  // success. The id goes to the proof settings; the path and name are kept so that the profile can
  // be loaded again and reported.
  auto load = [&](const std::string& path) -> std::expected<void, std::string> {
    auto loaded = engine::proof::load(
        path, s.proofPerceptual ? codecs::proof::ProofIntent::Perceptual : codecs::proof::ProofIntent::Relative,
        s.proofPaperInk);
    if (!loaded) return std::unexpected(i18n::fill("view.softProof: {}", {loaded.error()}));
    s.proof.profile = loaded->id;
    s.proofProfile = std::pair{path, loaded->name};
    return {};
  };
  // Null removes the profile, text loads that file, and any other type is an error.
  if (const json::Value* profile = args.find("profile")) {
    if (profile->is_null()) {
      s.proofProfile.reset();
      s.proof.profile = 0;
    } else if (profile->is_string()) {
      if (auto ok = load(profile->as_string()); !ok) return fail(ok.error());
    } else {
      return fail("view.softProof: profile must be an ICC file path or null");
    }
  } else if (s.proofProfile) {
    // The profile in use is loaded again on each call that names none, so that a new intent or
    // paper ink takes effect on it. The path is copied because load() replaces proofProfile, the
    // owner of the original string.
    std::string path = s.proofProfile->first;
    if (auto ok = load(path); !ok) return fail(ok.error());
  } else {
    s.proof.profile = 0;
  }
  if (const json::Value* w = args.find("destWarning"); w && w->is_bool()) s.proof.dest_warning = w->as_bool();
  if (const json::Value* w = args.find("displayWarning"); w && w->is_bool()) s.proof.display_warning = w->as_bool();
  if (const json::Value* on = args.find("on"); on && on->is_bool()) {
    s.softProof = on->as_bool();
  } else {
    bool any = false;
    // The proof is flipped only by a call without any of these keys. {} toggles it, while
    // {"intent": "relative"} changes the intent and leaves the proof on or off as it was. A new
    // option must be added to this list, or setting it would flip the proof too.
    for (std::string_view k : {"space", "destWarning", "displayWarning", "profile", "intent", "paperInk"})
      any = any || args.find(k);
    if (!any) s.softProof = !s.softProof;
  }
  // The proof is meant for the detail and reference views, so switching it on elsewhere goes to
  // detail.
  if (s.softProof && s.view != ViewMode::detail && s.view != ViewMode::reference) s.view = ViewMode::detail;
  json::Value profile;
  if (s.proofProfile) profile = obj({{"name", s.proofProfile->second}, {"path", s.proofProfile->first}});
  return obj({{"destWarning", s.proof.dest_warning},
              {"displayWarning", s.proof.display_warning},
              {"intent", s.proofPerceptual ? "perceptual" : "relative"},
              {"on", s.softProof},
              {"paperInk", s.proofPaperInk},
              {"profile", profile},
              {"space", pipeline::output::name(s.proof.space)}});
}

// ---- 24.110: language, theme, appearance, settings

Result language(OmbrevalisApp& app, i18n::Locale locale) {
  // The state and the i18n module each hold the locale and have to be set together. languageChosen
  // records that the language was set by command.
  app.state.language = locale;
  app.state.languageChosen = true;
  i18n::set_language(locale);
  return json::Value(i18n::tag(locale));
}

// A theme belongs to the dark or the light side, and choosing one also fixes the mode to that
// side, ending automatic mode. The other side keeps its theme: after midnight and then paper,
// going back to dark mode brings midnight again.
Result view_theme(OmbrevalisApp& app, const json::Value& args) {
  constexpr std::string_view names = "charcoal|midnight|silver|paper";
  const std::string* theme = text_arg(args, "theme");
  if (!theme) return fail(i18n::fill("view.theme: `theme` is required ({})", {names}));
  auto& st = app.state.settings;
  if (*theme == "charcoal") {
    st.darkTheme = state::DarkTheme::charcoal;
    st.appearanceMode = state::AppearanceMode::dark;
  } else if (*theme == "midnight") {
    st.darkTheme = state::DarkTheme::midnight;
    st.appearanceMode = state::AppearanceMode::dark;
  } else if (*theme == "silver") {
    st.lightTheme = state::LightTheme::silver;
    st.appearanceMode = state::AppearanceMode::light;
  } else if (*theme == "paper") {
    st.lightTheme = state::LightTheme::paper;
    st.appearanceMode = state::AppearanceMode::light;
  } else {
    return fail(i18n::fill("view.theme: unknown theme `{}` ({})", {*theme, names}));
  }
  return appearance_json(st);
}

Result view_appearance(OmbrevalisApp& app, const json::Value& args) {
  using state::AppearanceMode;
  auto& mode = app.state.settings.appearanceMode;
  const json::Value* m = args.find("mode");
  // A missing or null mode cycles automatic, light, dark and back. Note the spelling: the argument
  // for automatic is "auto". A value of any other kind is refused before anything changes.
  if (!m || m->is_null()) {
    mode = mode == AppearanceMode::automatic ? AppearanceMode::light
           : mode == AppearanceMode::light   ? AppearanceMode::dark
                                             : AppearanceMode::automatic;
  } else if (m->is_string() && m->as_string() == "auto") {
    mode = AppearanceMode::automatic;
  } else if (m->is_string() && m->as_string() == "dark") {
    mode = AppearanceMode::dark;
  } else if (m->is_string() && m->as_string() == "light") {
    mode = AppearanceMode::light;
  } else {
    return fail(i18n::fill("view.appearance: unknown mode {} (auto|light|dark)", {compact(*m)}));
  }
  return appearance_json(app.state.settings);
}

// A missing `tab`, or one that is not text, opens "general"; an unknown name is refused before the
// dialog opens. The names appear in the array and again in the message, so a new tab must be added
// to both.
Result app_settings(OmbrevalisApp& app, const json::Value& args) {
  constexpr std::string_view tabs[] = {"general", "import", "performance", "display", "interface", "faces", "denoise"};
  std::string tab = "general";
  if (const std::string* t = text_arg(args, "tab")) {
    if (std::find(std::begin(tabs), std::end(tabs), *t) == std::end(tabs))
      return fail(i18n::fill("unknown settings tab `{}` (general|import|performance|display|interface|faces|denoise)", {*t}));
    tab = *t;
  }
  return open_dialog(app, state::dialogs::Settings{tab});
}

// ---- 24.111: local places

bool same_folder(std::string_view a, std::string_view b) {
  if (a == b) return true;
  std::string ka = catalog::query::folder_key(a);
  return !ka.empty() && ka == catalog::query::folder_key(b);
}

json::Value string_list(const std::vector<std::string>& list) {
  json::Value out = json::Value::array();
  for (const auto& s : list) out.push_back(json::Value(s));
  return out;
}

Result local_hide(OmbrevalisApp& app, const json::Value& args) {
  const std::string* path = text_arg(args, "path");
  if (!path) return fail("local.hide needs a path");
  auto& hidden = app.state.hiddenLocations;
  // A folder that is already hidden under any spelling is not added twice, and the call still
  // succeeds with the present list. The path is stored as given and need not exist.
  if (std::none_of(hidden.begin(), hidden.end(), [&](const std::string& h) { return same_folder(h, *path); }))
    hidden.push_back(*path);
  return obj({{"hidden", string_list(hidden)}});
}

// Makes the path absolute, so a root does not depend on the working directory, and drops trailing
// separators: "/photos/" becomes "/photos". If the path cannot be made absolute, the text is
// returned as it came.
std::string normalise_root(const std::string& text) {
  if (text.empty()) return text;
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(std::filesystem::path(text), ec);
  if (ec) return text;
  std::string s = abs.string();
  while (!s.empty() && (s.back() == '/' || s.back() == '\\')) s.pop_back();
  // For "/" the loop above removes everything, so the given text is returned instead of an empty
  // path.
  return s.empty() ? text : s;
}

Result local_add_root(OmbrevalisApp& app, const json::Value& args) {
  const std::string* path = text_arg(args, "path");
  if (!path) return fail("local.addRoot needs a path");
  std::string norm = normalise_root(*path);
  std::error_code ec;
  // The overload with an error code does not throw: a path that is missing or cannot be read
  // simply counts as no folder. The message quotes the path as the user gave it, not the
  // normalised one.
  if (!std::filesystem::is_directory(std::filesystem::path(norm), ec)) return fail(i18n::fill("{}: not a folder", {*path}));
  // A second ground for refusal, decided by the library browser; its own text is passed on. Both
  // checks come before the lists are touched.
  if (auto link = engine::cmd::browse::folder_link_refusal(norm)) return fail(std::move(*link));
  auto& roots = app.state.localRoots;
  if (std::none_of(roots.begin(), roots.end(), [&](const std::string& r) { return same_folder(r, norm); }))
    roots.push_back(norm);
  // Adding a folder also unhides it; otherwise a place hidden before would be added and still not
  // appear. This happens even if the folder was a root already.
  std::erase_if(app.state.hiddenLocations, [&](const std::string& h) { return same_folder(h, norm); });
  return obj({{"roots", string_list(roots)}});
}

// ---- 24.112: overlays, before/after, brush

Result info_overlay(OmbrevalisApp& app, const json::Value& args) {
  using state::InfoOverlay;
  auto& o = app.state.infoOverlay;
  if (const std::string* m = text_arg(args, "mode")) {
    if (*m == "off") o = InfoOverlay::off;
    else if (*m == "basic") o = InfoOverlay::basic;
    else if (*m == "exposure") o = InfoOverlay::exposure;
    else return fail(i18n::fill("unknown info overlay `{}` (off|basic|exposure)", {*m}));
  } else {
    // Without a mode the overlay cycles off, basic, exposure and back to off. The toast below is
    // shown for a named mode as well.
    o = o == InfoOverlay::off ? InfoOverlay::basic : o == InfoOverlay::basic ? InfoOverlay::exposure : InfoOverlay::off;
  }
  app.toast_now(std::string(i18n::tr(o == InfoOverlay::off     ? "Info Overlay Off"
                                     : o == InfoOverlay::basic ? "Info Overlay: File"
                                                               : "Info Overlay: Exposure")));
  return obj({{"infoOverlay", state::name(o)}});
}

// Each before/after command owns one mode. Repeating it turns the comparison off, while a
// different one switches over directly: split followed by side by side gives side by side, without
// passing through off.
Result before_after(OmbrevalisApp& app, state::BeforeAfter mode) {
  app.state.beforeAfter = app.state.beforeAfter == mode ? state::BeforeAfter::off : mode;
  return json::Value();
}

// Returns English text that the caller passes to tr(). The line after the switch answers for
// values outside the enumeration.
std::string_view mask_view_toast(pipeline::visualize::MaskView v) {
  using pipeline::visualize::MaskView;
  switch (v) {
    case MaskView::Color: return "Color Overlay";
    case MaskView::ColorOnBw: return "Color Overlay on B&W";
    case MaskView::ImageOnBlack: return "Image on Black";
    case MaskView::ImageOnWhite: return "Image on White";
    case MaskView::WhiteOnBlack: return "White on Black";
  }
  return "Color Overlay";
}

Result mask_overlay_mode(OmbrevalisApp& app, const json::Value& args) {
  namespace vis = pipeline::visualize;
  // The state keeps the mode as text. Text that does not parse counts as Color, so cycling always
  // has a place to start from.
  vis::MaskView cur = vis::parse(app.state.maskOverlayMode).value_or(vis::MaskView::Color);
  vis::MaskView next;
  if (const std::string* m = text_arg(args, "mode")) {
    auto parsed = vis::parse(*m);
    if (!parsed)
      return fail(i18n::fill("view.maskOverlayMode: unknown mode `{}` (color|colorOnBw|imageOnBlack|imageOnWhite|whiteOnBlack)",
                             {*m}));
    next = *parsed;
  } else {
    next = vis::next(cur);
  }
  app.state.maskOverlayMode = std::string(vis::name(next));
  // Choosing a mode also turns the overlay on, since the change could not be seen otherwise.
  app.state.maskOverlay = true;
  app.toast_now(std::string(i18n::tr(mask_view_toast(next))));
  return obj({{"mode", vis::name(next)}});
}

std::string hex_colour(const std::array<std::uint8_t, 3>& c) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out = "#";
  for (std::uint8_t b : c) {
    // Each byte gives two digits, high half first: 0xe6 is 14 and 6, written "e6". The result is
    // always seven characters long and can be read back by parse_rgb().
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// With neither argument the colour moves on through the fixed cycle. With `color`, `opacity` or
// both, just those are set; a colour that cannot be read is refused before the opacity is changed.
Result mask_overlay_color(OmbrevalisApp& app, const json::Value& args) {
  static constexpr std::array<std::array<std::uint8_t, 3>, 5> cycle{
      {{0xe6, 0x1e, 0x28}, {0x28, 0xc8, 0x46}, {0x28, 0x6e, 0xf0}, {0xfa, 0xd2, 0x1e}, {0xff, 0xff, 0xff}}};
  const json::Value* color = args.find("color");
  const json::Value* opacity = args.find("opacity");
  if (!color && !opacity) {
    auto it = std::find(cycle.begin(), cycle.end(), app.state.maskOverlayColor);
    // A custom colour is not found in the cycle and so leads to its first entry, as does the last
    // entry.
    app.state.maskOverlayColor = (it == cycle.end() || it + 1 == cycle.end()) ? cycle[0] : *(it + 1);
  }
  if (color) {
    auto rgb = parse_rgb(*color);
    if (!rgb) return fail("view.maskOverlayColor: `color` is \"#rrggbb\" or [r, g, b]");
    app.state.maskOverlayColor = *rgb;
  }
  if (opacity && opacity->is_number()) {
    double o = *opacity->number();
    // NaN keeps the present opacity, because clamp would pass it on; other numbers are held
    // between 0 and 100.
    app.state.maskOverlayOpacity = std::isnan(o) ? app.state.maskOverlayOpacity : static_cast<float>(std::clamp(o, 0.0, 100.0));
  }
  return obj({{"color", hex_colour(app.state.maskOverlayColor)}, {"opacity", app.state.maskOverlayOpacity}});
}

// Coming from another panel the command always turns the display on, so that it never opens the
// Remove panel only to hide the spots. Within the panel it toggles.
Result visualize_spots(OmbrevalisApp& app) {
  if (app.state.right != RightPanel::remove) {
    app.state.right = RightPanel::remove;
    app.state.visualizeSpots = true;
  } else {
    app.state.visualizeSpots = !app.state.visualizeSpots;
  }
  return json::Value();
}

Result full_screen_preview(OmbrevalisApp& app) {
  app.state.fullscreen = !app.state.fullscreen;
  // Leaving full screen ends a slideshow. Entering it clears away zoom, tool and running
  // interaction, as view_slideshow() does.
  if (!app.state.fullscreen) {
    app.state.slideshow.reset();
  } else {
    app.state.zoom = state::Zoom::fit();
    app.state.tool.clear();
    end_interaction(app);
  }
  return obj({{"fullscreen", app.state.fullscreen}});
}

Result set_reference(OmbrevalisApp& app, const json::Value& args) {
  // Without a usable `id` the active photo becomes the reference, and with no active photo the
  // reference is cleared. The id is not looked up here; view_reference() checks that the photo
  // exists before using it.
  if (auto id = photo_id_arg(args, "id")) app.state.referencePhoto = catalog::model::PhotoId{*id};
  else app.state.referencePhoto = app.session.active();
  return obj({{"reference", app.state.referencePhoto ? json::Value(app.state.referencePhoto->value) : json::Value()}});
}

Result select_only_active(OmbrevalisApp& app) {
  auto a = app.session.active();
  if (!a) return fail("no active photo");
  json::Value ids = json::Value::array();
  ids.push_back(json::Value(a->value));
  return nested(app, "library.select", obj({{"active", a->value}, {"ids", ids}}));
}

// The pattern is translated before the keyword is put in, so the keyword itself appears exactly as
// typed.
std::string painter_toast(std::string_view keyword) {
  return fill(i18n::tr("Painting “{}”: click photos to add or remove it · Esc stops"), {keyword});
}

Result keyword_painter(OmbrevalisApp& app, const json::Value& args) {
  const std::string* k = text_arg(args, "keyword");
  std::string t = k ? trimmed(*k) : std::string();
  // No keyword, or a blank one, stops the painter; the null `keyword` in the answer says so.
  if (t.empty()) {
    app.state.keywordPainter.reset();
    return obj({{"keyword", json::Value()}});
  }
  app.state.keywordPainter = t;
  // Painting means clicking photos in a grid, so any other view changes to the photo grid, while
  // either grid stays.
  if (app.state.view != ViewMode::photoGrid && app.state.view != ViewMode::squareGrid)
    app.state.view = ViewMode::photoGrid;
  app.toast_now(painter_toast(t));
  return obj({{"keyword", t}});
}

// ---- 24.113: sidebar

std::expected<std::optional<bool>, std::string> opt_bool(std::string_view id, const json::Value& args,
                                                          std::string_view key) {
  // Three outcomes to keep apart: an error for a wrong type, an empty optional for a missing or
  // null key, and the boolean. Testing the outer value asks whether the argument was valid,
  // testing the inner one whether it was given.
  const json::Value* v = args.find(key);
  if (!v || v->is_null()) return std::nullopt;
  if (v->is_bool()) return v->as_bool();
  return std::unexpected(i18n::fill("{}: `{}` must be true or false, not {}", {id, key, compact(*v)}));
}

Result sidebar_section(OmbrevalisApp& app, std::string_view id, const json::Value& args) {
  // All three arguments are read before the layout is touched, so one bad argument leaves the
  // section as it was.
  auto sec = sidebar_section_param(id, args);
  if (!sec) return fail(sec.error());
  auto show = opt_bool(id, args, "show");
  if (!show) return fail(show.error());
  auto collapsed = opt_bool(id, args, "collapsed");
  if (!collapsed) return fail(collapsed.error());
  auto& sections = app.state.sidebar.sections;
  auto it = std::find_if(sections.begin(), sections.end(), [&](const auto& s) { return s.id == *sec; });
  if (it != sections.end()) {
    // The inner test asks whether `show` was given at all, the double dereference reads its value:
    // {"show": false} gives hidden = true.
    if (*show) it->hidden = !**show;
    // With neither argument the command toggles visibility. {"collapsed": true} alone must not do
    // so, hence the test of both.
    if (!*show && !*collapsed) it->hidden = !it->hidden;
    if (*collapsed) it->collapsed = **collapsed;
  }
  // A section that is not in the layout is reported as shown and not collapsed, and nothing is
  // changed.
  bool shown = it == sections.end() || !it->hidden;
  bool coll = it != sections.end() && it->collapsed;
  return obj({{"collapsed", coll}, {"section", sidebar::section_id(*sec)}, {"show", shown}});
}

Result sidebar_move(OmbrevalisApp& app, std::string_view id, const json::Value& args) {
  auto sec = sidebar_section_param(id, args);
  if (!sec) return fail(sec.error());
  const json::Value* direction = args.find("direction");
  const json::Value* before = args.find("before");
  // Exactly one of the two must be present. The test looks at the keys, not the values, so
  // `before: null` counts as given and means last place.
  if ((direction == nullptr) == (before == nullptr))
    return fail(i18n::fill("{}: give either `direction` (up|down) or `before` (a section, or null for last)", {id}));
  bool moved = false;
  if (direction) {
    const std::string* d = direction->if_string();
    if (!d || (*d != "up" && *d != "down"))
      return fail(i18n::fill("{}: `direction` must be \"up\" or \"down\", not {}", {id, compact(*direction)}));
    moved = app.state.sidebar.move_by(*sec, *d == "up");
  } else {
    // Stays empty for a null `before`, which move_before() takes as the end of the list. Text that
    // names no section and values of other types are refused, so they cannot be mistaken for that.
    std::optional<sidebar::SidebarSection> target;
    if (!before->is_null()) {
      if (before->is_string()) target = sidebar::from_id(before->as_string());
      if (!target)
        return fail(i18n::fill("{}: `before` must be a section ({}) or null, not {}", {id, sidebar::ids(), compact(*before)}));
    }
    moved = app.state.sidebar.move_before(*sec, target);
  }
  // The full order is returned even if nothing moved, so the caller need not ask for the layout
  // again.
  json::Value order = json::Value::array();
  for (const auto& s : app.state.sidebar.sections) order.push_back(json::Value(sidebar::section_id(s.id)));
  return obj({{"moved", moved}, {"order", order}, {"section", sidebar::section_id(*sec)}});
}

// With a path, each hidden entry for that folder is removed, whatever its spelling; without one
// the whole list is emptied.
Result restore_hidden(OmbrevalisApp& app, const json::Value& args) {
  if (const std::string* path = text_arg(args, "path"))
    std::erase_if(app.state.hiddenLocations, [&](const std::string& h) { return same_folder(h, *path); });
  else
    app.state.hiddenLocations.clear();
  return obj({{"hidden", string_list(app.state.hiddenLocations)}});
}

// ---- the dispatch table

#define H(body) [](OmbrevalisApp & app, std::string_view id, const json::Value& args) -> Result { \
  (void)app; (void)id; (void)args; body }

// Takes the field by reference, so the table can flip any plain flag in the app's state with one
// line.
Result toggle(bool& field) {
  field = !field;
  return json::Value();
}

// Built once, on the first call, and constant from then on. The keys are string views, so each id
// put in must refer to text that lives as long as the program, as literals do.
const std::unordered_map<std::string_view, Handler>& handlers() {
  static const std::unordered_map<std::string_view, Handler> table = [] {
    std::unordered_map<std::string_view, Handler> t;
    // Panels.
    t["panel.edit"] = H(return toggle_panel(app, RightPanel::edit, "Edit"););
    t["panel.crop"] = H(return toggle_panel(app, RightPanel::crop, "Crop, Rotate, Geometry"););
    t["panel.remove"] = H(return panel_remove(app););
    t["panel.masking"] = H(return toggle_panel(app, RightPanel::masking, "Masking"););
    t["panel.redeye"] = H(return toggle_panel(app, RightPanel::redEye, "Red Eye"););
    t["panel.versions"] = H(return toggle_panel(app, RightPanel::versions, "Versions"););
    t["panel.activity"] = H(return toggle_panel(app, RightPanel::activity, "History"););
    t["panel.keywords"] = H(return toggle_panel(app, RightPanel::keywords, "Keywords"););
    t["panel.info"] = H(return toggle_panel(app, RightPanel::info, "Info"););
    t["panel.profiles"] = H(return panel_profiles(app););
    t["panel.presets"] = H(return panel_presets(app););
    // Presets has its own flag, so closing the side takes both assignments.
    t["panel.close"] = H(app.state.right = RightPanel::none; app.state.presets = false; return json::Value(););
    // Tools.
    t["tool.none"] = H(app.state.tool.clear(); return json::Value(););
    t["tool.brush"] = H(return tool_brush(app, args););
    t["tool.linear"] = H(return tool_gradient(app, "linear"););
    t["tool.radial"] = H(return tool_gradient(app, "radial"););
    // Set directly, not through panel(), so calling it with Edit already open does not close that
    // panel.
    t["tool.wbPicker"] = H(app.state.right = RightPanel::edit; app.state.view = ViewMode::detail;
                           app.state.tool = "wbPicker"; return json::Value(););
    t["tool.guidedUpright"] = H(return tool_guided_upright(app););
    t["tool.done"] = H(return tool_done(app););
    t["brush.larger"] = H(return adjust_brush(app, 1.2f, 0););
    // The inverse of the 1.2 used for a larger brush, so one step up and one down return to the
    // start: 0.1 to 0.12 and back to 0.1, apart from rounding and the limits.
    t["brush.smaller"] = H(return adjust_brush(app, 0.8333333f, 0););
    // Views.
    t["view.photoGrid"] = H(app.state.view = ViewMode::photoGrid; return json::Value(););
    t["view.squareGrid"] = H(app.state.view = ViewMode::squareGrid; return json::Value(););
    // From any view other than the photo grid, including detail, this leads to the photo grid.
    t["view.gridToggle"] = H(app.state.view = app.state.view == ViewMode::photoGrid ? ViewMode::squareGrid
                                                                                     : ViewMode::photoGrid;
                             return json::Value(););
    t["view.detail"] = H(app.state.view = ViewMode::detail; return json::Value(););
    t["view.compare"] = H(return panels::compare::enter_compare(app););
    t["compare.swap"] = H(return panels::compare::swap(app););
    t["compare.set"] = H(const auto photo = photo_id_arg(args, "id");
                         if (!photo) return fail("compare.set needs `id`");
                         return panels::compare::set_photo(app, catalog::model::PhotoId{*photo}, text_arg(args, "side")););
    t["compare.makeSelect"] = H(return panels::compare::make_select(app););
    t["view.survey"] = H(app.state.view = ViewMode::survey;
                         return obj({{"photos", json::Value(static_cast<std::uint64_t>(
                                                    panels::compare::survey_photos(app).size()))}}););
    t["view.people"] = H(return view_people(app););
    t["view.person"] = H(return view_person(app, args););
    t["view.reference"] = H(return view_reference(app););
    t["view.back"] = H(return view_back(app););
    t["view.slideshow"] = H(return view_slideshow(app, args););
    t["view.lightsOut"] = H(return view_lights_out(app, args););
    t["view.filmstrip"] = H(return toggle(app.state.filmstrip););
    t["view.leftPanel"] = H(return toggle(app.state.leftPanel););
    t["view.histogram"] = H(return toggle(app.state.histogram););
    t["view.clipping"] = H(return toggle(app.state.showClipping););
    t["view.navigator"] = H(app.state.navigator = !app.state.navigator;
                            return obj({{"navigator", app.state.navigator}}););
    // Turning the bar on moves to a grid, where it filters what is seen; turning it off leaves the
    // view alone.
    t["view.filterBar"] = H(bool was = app.state.filterBar; app.state.filterBar = !was;
                            if (!was && app.state.view != ViewMode::photoGrid && app.state.view != ViewMode::squareGrid)
                                app.state.view = ViewMode::photoGrid;
                            return obj({{"filterBar", app.state.filterBar}}););
    t["view.maskPins"] = H(app.state.maskPins = flag(args, "show", app.state.maskPins);
                           return obj({{"maskPins", app.state.maskPins}}););
    t["view.faceBoxes"] = H(app.state.faceBoxes = flag(args, "show", app.state.faceBoxes);
                            return obj({{"show", app.state.faceBoxes}}););
    t["view.photoCounts"] = H(app.state.showCounts = flag(args, "show", app.state.showCounts);
                              return obj({{"show", app.state.showCounts}}););
    t["view.gridInfo"] = H(return view_grid_info(app, args););
    t["view.autoAdvance"] = H(app.state.autoAdvance = !app.state.autoAdvance;
                              app.toast_now(std::string(i18n::tr(app.state.autoAdvance ? "Auto Advance On" : "Auto Advance Off")));
                              return obj({{"autoAdvance", app.state.autoAdvance}}););
    // Zoom and soft proof. Survey shows its photos whole: a zoom there
    // would change nothing on screen and wait for the next view, so it
    // changes nothing.
    t["view.zoomFit"] = H(if (survey(app)) return survey_zoom();
                          app.state.zoom = state::Zoom::fit(); return json::Value(););
    t["view.zoom100"] = H(if (survey(app)) return survey_zoom();
                          app.state.zoom = state::Zoom::percent(100); return json::Value(););
    t["view.zoomIn"] = H(if (survey(app)) return survey_zoom(); return zoom_in(app););
    t["view.zoomOut"] = H(if (survey(app)) return survey_zoom(); return zoom_out(app););
    // Fit goes to the percent chosen with view.clickZoom, and everything else, Fill included, goes
    // to Fit.
    t["view.zoomToggle"] = H(if (survey(app)) return survey_zoom();
                             app.state.zoom = std::holds_alternative<state::Zoom::Fit>(app.state.zoom.v)
                                                  ? state::Zoom::percent(static_cast<float>(app.state.clickZoom))
                                                  : state::Zoom::fit();
                             app.state.zoomAnimate = true; return json::Value(););
    t["view.clickZoom"] = H(return click_zoom(app, args););
    t["view.navigate"] = H(return navigate(app, args););
    t["view.softProof"] = H(return soft_proof(app, args););
    // Appearance and settings.
    t["view.theme"] = H(return view_theme(app, args););
    t["view.appearance"] = H(return view_appearance(app, args););
    t["app.settings"] = H(return app_settings(app, args););
    // Local places and libraries.
    // The Local places' refusals are shown, for nothing else tells the
    // user why no place appeared.
    t["local.hide"] = H(return toast_failure(app, local_hide(app, args)););
    t["local.addRoot"] = H(return toast_failure(app, local_add_root(app, args)););
    // Overlays and before/after.
    t["view.infoOverlay"] = H(return info_overlay(app, args););
    t["view.beforeAfter"] = H(return before_after(app, state::BeforeAfter::sideBySide););
    t["view.showOriginal"] = H(return before_after(app, state::BeforeAfter::original););
    t["view.beforeAfterSplit"] = H(return before_after(app, state::BeforeAfter::split););
    t["view.beforeAfterTopBottom"] = H(return before_after(app, state::BeforeAfter::topBottom););
    t["view.beforeAfterSplitTopBottom"] = H(return before_after(app, state::BeforeAfter::splitTopBottom););
    t["view.maskOverlay"] = H(app.state.maskOverlay = flag(args, "show", app.state.maskOverlay);
                              return obj({{"maskOverlay", app.state.maskOverlay}}););
    t["view.maskOverlayAll"] = H(app.state.maskOverlayAll = !app.state.maskOverlayAll;
                                 return obj({{"maskOverlayAll", app.state.maskOverlayAll}}););
    t["view.maskOverlayMode"] = H(return mask_overlay_mode(app, args););
    t["view.maskOverlayColor"] = H(return mask_overlay_color(app, args););
    t["view.cropOverlay"] = H(app.state.cropOverlay = state::step(app.state.cropOverlay);
                              return obj({{"overlay", state::name(app.state.cropOverlay)}}););
    // Counts 0, 1, 2, 3 and wraps to 0.
    t["view.cropOverlayOrientation"] = H(app.state.cropOverlayOrient =
                                             static_cast<std::uint8_t>((app.state.cropOverlayOrient + 1) % 4);
                                         return obj({{"orientation", app.state.cropOverlayOrient}}););
    t["view.visualizeHdr"] = H(app.state.hdrVisualize = flag(args, "on", app.state.hdrVisualize);
                               return obj({{"on", app.state.hdrVisualize}}););
    t["view.visualizeSpots"] = H(return visualize_spots(app););
    t["view.secondWindow"] = H(app.state.secondWindow = flag(args, "show", app.state.secondWindow);
                               return obj({{"show", app.state.secondWindow}}););
    // The toggle starts from the window's actual state, not from a stored wish, and only records a
    // request in pendingWindowFullscreen. The answer therefore gives the state asked for.
    t["view.enterFullScreen"] = H(bool on = flag(args, "on", app.window_fullscreen);
                                  app.state.pendingWindowFullscreen = on;
                                  return obj({{"windowFullscreen", on}}););
    t["view.fullScreenPreview"] = H(return full_screen_preview(app););
    t["view.focusSearch"] = H(app.state.focusSearch = true; return json::Value(););
    t["photo.setReference"] = H(return set_reference(app, args););
    t["library.selectOnlyActive"] = H(return select_only_active(app););
    t["tool.keywordPainter"] = H(return keyword_painter(app, args););
    // A factor of 1 leaves the size alone; only the feather moves, by 10 points.
    t["brush.featherLess"] = H(return adjust_brush(app, 1.0f, -10.0f););
    t["brush.featherMore"] = H(return adjust_brush(app, 1.0f, 10.0f););
    // Sidebar.
    t["view.sidebarSection"] = H(return sidebar_section(app, id, args););
    t["view.sidebarMoveSection"] = H(return sidebar_move(app, id, args););
    t["view.sidebarReset"] = H(app.state.sidebar = sidebar::SidebarLayout::default_layout();
                               return obj({{"sidebar", app.state.sidebar.to_value()}}););
    t["local.restoreHidden"] = H(return restore_hidden(app, args););
    // The file and dialog commands join the same table, so is_ui_command(), handled_ids() and
    // run_ui_command() find them without special cases.
    add_file_handlers(t);
    return t;
  }();
  return table;
}

#undef H

}  // namespace

// Toggles a right-hand panel and announces it with a toast. It closes the panel only if it is both
// selected and on screen; a selected panel in a hidden dock is selected again and announced as on.
// Code that must end with a panel open should set `right` itself.
void panel(OmbrevalisApp& app, RightPanel which, std::string_view title) {
  auto& s = app.state;
  if (s.right == which && tools_shown(app)) {
    s.right = RightPanel::none;
    app.toast_now(on_off(false, title));
  } else {
    s.right = which;
    app.toast_now(on_off(true, title));
    // These panels work on the photo and need it in view. The others, such as keywords or info,
    // leave the view as it is.
    if (which == RightPanel::edit || which == RightPanel::crop || which == RightPanel::remove ||
        which == RightPanel::masking || which == RightPanel::redEye)
      to_detail(app);
  }
  // A tool belongs to the panel it was armed in, so changing panels drops it. Exceptions are
  // masking, which keeps the present tool, and the white balance picker, which survives any panel
  // change.
  if (which != RightPanel::masking && s.tool != "wbPicker") s.tool.clear();
  end_interaction(app);
}

// Scales the size by `factor` and shifts the feather by `delta`; 1 and 0 mean no change. The
// Remove panel has its own size and feather with other limits, so which pair changes depends on
// the open panel. At the upper limit 0.25 × 1.2 is 0.3 and is held at 0.25.
json::Value adjust_brush(OmbrevalisApp& app, float factor, float delta) {
  auto& s = app.state;
  if (s.right == RightPanel::remove) {
    s.removeSize = std::clamp(s.removeSize * factor, 0.001f, 0.25f);
    s.removeFeather = std::clamp(s.removeFeather + delta, 0.0f, 100.0f);
    // A selected spot follows the brush. Only what was asked to change is sent, so making the
    // brush larger does not overwrite the spot's own feather. The exact float comparisons hold
    // because callers pass the literals 1.0f and 0.
    if (app.session.selected_spot) {
      json::Value update = json::Value::object();
      if (factor != 1.0f) update["size"] = s.removeSize;
      if (delta != 0.0f) update["feather"] = s.removeFeather;
      (void)app.run_typed("spot.update", std::move(update));
    }
    return obj({{"feather", s.removeFeather}, {"size", s.removeSize}});
  }
  s.brushSize = std::clamp(s.brushSize * factor, 0.002f, 0.5f);
  s.brushFeather = std::clamp(s.brushFeather + delta, 0.0f, 100.0f);
  return obj({{"feather", s.brushFeather}, {"size", s.brushSize}});
}

// Reads "#rrggbb", with the # optional, or an array of numbers: "#e61e28" gives 230, 30, 40.
// Anything that cannot be read gives no value, never a partial colour.
std::optional<std::array<std::uint8_t, 3>> parse_rgb(const json::Value& value) {
  if (const std::string* s = value.if_string()) {
    std::string_view t = *s;
    if (t.starts_with('#')) t.remove_prefix(1);
    // The length is checked before the loop, which then reads positions 0 to 5 without further
    // tests.
    if (t.size() != 6) return std::nullopt;
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    std::array<std::uint8_t, 3> out{};
    for (int i = 0; i < 3; ++i) {
      int hi = hex(t[2 * i]), lo = hex(t[2 * i + 1]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return out;
  }
  // Elements after the third are ignored, so an array with an alpha value is accepted.
  if (const json::Array* a = value.if_array(); a && a->size() >= 3) {
    std::array<std::uint8_t, 3> out{};
    for (int i = 0; i < 3; ++i) {
      auto n = (*a)[i].number();
      if (!n) return std::nullopt;
      // NaN becomes 0 and other numbers are held between 0 and 255 before rounding, so the cast to
      // a byte cannot overflow: 300 gives 255 and 127.5 gives 128.
      double v = std::isnan(*n) ? 0.0 : std::clamp(*n, 0.0, 255.0);
      out[i] = static_cast<std::uint8_t>(std::round(v));
    }
    return out;
  }
  return std::nullopt;
}

// Shared by view.theme and view.appearance, so both answer in the same form.
json::Value appearance_json(const state::AppSettings& s) {
  return obj({{"darkTheme", state::name(s.darkTheme)},
              {"lightTheme", state::name(s.lightTheme)},
              {"mode", state::name(s.appearanceMode)}});
}

// This table alone decides which ids are language commands. A new language needs a row here to be
// run, and a row in UI_COMMANDS as well to be listed by handled_ids().
std::optional<i18n::Locale> language_from_command(std::string_view id) {
  using L = i18n::Locale;
  static constexpr std::pair<std::string_view, L> map[] = {
      {"app.language.english", L::En},       {"app.language.simplifiedChinese", L::ZhHans},
      {"app.language.traditionalChinese", L::ZhHant}, {"app.language.japanese", L::Ja},
      {"app.language.portuguese", L::PtBr},  {"app.language.french", L::Fr},
      {"app.language.spanish", L::Es},       {"app.language.german", L::De},
      {"app.language.russian", L::Ru},       {"app.language.ukrainian", L::Uk}};
  for (const auto& [k, l] : map)
    if (k == id) return l;
  return std::nullopt;
}

// The id is used only to name the command in the error text, so several sidebar commands can share
// this check.
std::expected<sidebar::SidebarSection, std::string> sidebar_section_param(std::string_view id, const json::Value& args) {
  const std::string* s = text_arg(args, "section");
  if (!s) return std::unexpected(i18n::fill("{}: `section` is needed ({})", {id, sidebar::ids()}));
  auto sec = sidebar::from_id(*s);
  if (!sec)
    return std::unexpected(i18n::fill("{}: unknown section `{}` ({})", {id, *s, sidebar::ids()}));
  return *sec;
}

// Puts values into a template: {} takes the next argument, {1} the argument with that index
// counted from 0, {name} a named one, and doubled braces stand for a single one. "{}: {1}" with a
// and b gives "a: b". Inserted values are not scanned again, so braces in a keyword stay as they
// are.
std::string fill(std::string_view tmpl, std::initializer_list<std::string_view> args,
                 std::initializer_list<std::pair<std::string_view, std::string_view>> named) {
  std::string out;
  out.reserve(tmpl.size() + 16);
  std::size_t next = 0;
  for (std::size_t i = 0; i < tmpl.size();) {
    char c = tmpl[i];
    if (c == '{' && i + 1 < tmpl.size() && tmpl[i + 1] == '{') {
      out += '{';
      i += 2;
      continue;
    }
    if (c == '}' && i + 1 < tmpl.size() && tmpl[i + 1] == '}') {
      out += '}';
      i += 2;
      continue;
    }
    if (c == '{') {
      std::size_t close = tmpl.find('}', i + 1);
      if (close != std::string_view::npos) {
        std::string_view inner = tmpl.substr(i + 1, close - i - 1);
        std::optional<std::string_view> value;
        if (inner.empty()) {
          if (next < args.size()) value = *(args.begin() + next);
          // Moves on even if no argument was left. Numbered placeholders do not touch this
          // counter, so "{0} {}" uses the first argument twice.
          ++next;
        } else if (std::all_of(inner.begin(), inner.end(), [](char d) { return d >= '0' && d <= '9'; })) {
          std::size_t n = 0;
          // The cap stops a long run of digits from overflowing and wrapping round to a valid
          // index.
          for (char d : inner) n = std::min<std::size_t>(n * 10 + static_cast<std::size_t>(d - '0'), 1000000);
          if (n < args.size()) value = *(args.begin() + n);
        } else {
          for (const auto& [k, v] : named)
            if (k == inner) value = v;
        }
        // A placeholder without a value is not an error: control falls through, the brace is
        // copied as an ordinary character and the rest follows, so "{x}" stays visible as "{x}".
        // An opening brace that is never closed is treated the same way.
        if (value) {
          out += *value;
          i = close + 1;
          continue;
        }
      }
    }
    out += c;
    ++i;
  }
  return out;
}

// Must agree with run_ui_command(): an id claimed here is expected to be handled there, so a new
// kind of command has to be added to both.
bool is_ui_command(std::string_view id, const json::Value&) {
  if (id == "ui.dock" || id == "ui.dock.reset" || language_from_command(id)) return true;
  if (handlers().contains(id)) return true;
  // The whole prefix is claimed, known or not, so a misspelt tool is answered here with an error
  // naming it.
  if (id.starts_with("section.") || id.starts_with("tool.")) return true;
  return intercepted(id);
}

// Lists the ids known by name. Commands recognised only by the "section." prefix or by
// intercepted() are not included, and the part taken from the table comes in no fixed order, since
// the map is unordered.
std::vector<std::string_view> handled_ids() {
  std::vector<std::string_view> out = {"ui.dock", "ui.dock.reset"};
  for (const UiCommand& row : UI_COMMANDS)
    if (language_from_command(row.id)) out.push_back(row.id);
  for (const auto& [id, handler] : handlers()) out.push_back(id);
  return out;
}

// Tries the sources from the most exact to the most general. The table must come before the prefix
// tests: tool.brush is found there, and only a tool without a handler reaches the "unknown tool"
// answer. What nothing else claims goes to run_intercepted().
UiOutcome run_ui_command(OmbrevalisApp& app, std::string_view id, const json::Value& args) {
  if (id == "ui.dock" || id == "ui.dock.reset") return docking::command_impl(app, id == "ui.dock.reset", args, false);
  if (auto lang = language_from_command(id)) return language(app, *lang);
  if (auto it = handlers().find(id); it != handlers().end()) return it->second(app, id, args);
  // Skips the eight characters of "section.", so "section.light" toggles "light".
  if (id.starts_with("section.")) return section(app, id.substr(8));
  if (id.starts_with("tool.")) return fail(i18n::fill("unknown tool `{}`", {id.substr(5)}));
  return run_intercepted(app, id, args);
}

}  // namespace ui::menus
