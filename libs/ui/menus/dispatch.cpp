// The per-frame shortcut handler: who owns the keyboard, then what the
// collected keys mean in the current view and tool, run through the
// command road, with the culling toasts.
#include <array>
#include <variant>

#include "gui/containers.hpp"
#include "gui/context.hpp"
#include "gui/text_edit.hpp"
#include "ui/app/app.hpp"
#include "ui/app/shown.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/widgets/labels.hpp"
#include "ui/menus/menus.hpp"
#include "ui/menus/shortcuts.hpp"
#include "ui/panels/compare/compare.hpp"
#include "ui/panels/grid/layout.hpp"
#include "ui/state/workspace.hpp"
#include "ui/widgets/text_field.hpp"
#include "ui/widgets/widgets.hpp"

namespace ui::shortcuts {
namespace {

using state::RightPanel;
using state::ViewMode;
using Locale = i18n::Locale;

// Only rate() passes this duration on, through toast_for; the other toasts here use toast_now or
// toast_error, which are given none.
constexpr double kToastSeconds = 1.4;

bool in_grid(const OmbrevalisApp& app) {
  return app.state.view == ViewMode::photoGrid || app.state.view == ViewMode::squareGrid;
}

// `count` is what the caller counted, not a number reported by the command. The text's named
// placeholders let a translation put the album before the count.
std::string quick_toast(Locale lang, bool added, std::size_t count, const std::string& album) {
  const std::string_view text =
      added ? i18n::tr_count(lang, count, "Added {count} photo to {album}", "Added {count} photos to {album}")
            : i18n::tr_count(lang, count, "Removed {count} photo from {album}", "Removed {count} photos from {album}");
  return menus::fill(text, {}, {{"count", std::to_string(count)}, {"album", album}});
}

// The keyboard belongs to something else this frame.
bool keyboard_owned(OmbrevalisApp& app, gui::Context& ctx) {
  const auto& input = ctx.input();
  auto pressed_any = [&](std::initializer_list<gui::Key> keys) {
    for (gui::Key k : keys)
      if (input.key_pressed(k)) return true;
    return false;
  };
  const std::initializer_list<gui::Key> arrows{gui::Key::ArrowUp, gui::Key::ArrowDown, gui::Key::ArrowLeft,
                                               gui::Key::ArrowRight};
  // Keys typed into a text or value field, Enter and Escape that ended its
  // edit in this frame among them, are the field's.
  if (gui::text_entry_active(ctx)) return true;
  // Having the focus does not always mean owning every key. A focused slider claims only the
  // arrows, so a digit still rates while it has the focus, and the docking chrome claims the keys
  // listed below. Any other focused widget claims everything. One claimed key makes handle() drop
  // the whole frame's input, other keys pressed in that frame included.
  if (ctx.wants_keyboard_input()) {
    if (widgets::slider_has_focus(ctx)) return pressed_any(arrows);
    if (docking::chrome_has_focus(app, ctx))
      return pressed_any({gui::Key::Enter, gui::Key::Space, gui::Key::Tab, gui::Key::Escape, gui::Key::ArrowUp,
                          gui::Key::ArrowDown, gui::Key::ArrowLeft, gui::Key::ArrowRight});
    return true;
  }
  // An Escape that ends a slider field's edit can leave nothing focused by the time this runs, so
  // the check above misses it. Asking each registered field whether it was editing keeps that
  // Escape from also running view.back.
  if (input.key_pressed(gui::Key::Escape)) {
    const std::uint64_t pass = ctx.cumulative_pass_nr();
    for (const auto& [name, rect] : app.widget_registry) {
      if (name.starts_with("sliderField:") && text_field::was_editing(ctx, name, pass)) return true;
    }
  }
  return false;
}

// target_active comes first because it may aim the command at one photo by adding to `args`. A
// failed command never advances, so the user stays on the photo that was not changed; the error
// itself is not shown from here.
void run_and_advance(OmbrevalisApp& app, const std::string& id, json::Value args, bool advance) {
  panels::compare::target_active(app, args);
  if (app.run_typed(id, std::move(args)) && (advance || app.state.autoAdvance)) panels::compare::advance(app);
}

void run_extra(OmbrevalisApp& app, const std::string& id, json::Value args) {
  // "advance" is an instruction to this handler, not an argument of the command, so it is taken
  // out before the run. Shift+6 arrives as photo.label with {"advance":true,"label":"red"}, runs
  // with {"label":"red"} and then moves on. The flag is read before the erase because `a` points
  // into `args`.
  if (id == "photo.flag" || id == "photo.rate" || id == "photo.label") {
    bool advance = false;
    if (args.is_object()) {
      if (const json::Value* a = args.find("advance")) advance = a->is_bool() && a->as_bool();
      args.as_object().erase("advance");
    }
    run_and_advance(app, id, std::move(args), advance);
    return;
  }
  // During a slideshow the zoom key pauses or resumes it instead. `next` restarts from the current
  // time in both cases, so a resumed show gives the current photo a full interval: resumed at 100
  // with an interval of 5, it is next due at 105.
  if (id == "view.zoomToggle" && app.state.slideshow) {
    auto& show = *app.state.slideshow;
    const bool was_running = !show.paused;
    show.paused = was_running;
    show.next = app.ui_time() + show.interval;
    app.toast_now(std::string(i18n::tr(was_running ? "Slideshow paused" : "Slideshow resumed")));
    return;
  }
  // A binding without arguments carries null, which is replaced by an empty object. Of the
  // commands run here, only the two exports report a failure; the rest fail quietly.
  auto r = app.run_typed(id, args.is_null() ? json::Value::object() : std::move(args));
  if (!r && (id == "app.export" || id == "app.exportPrevious")) app.toast_error(nullptr, r.error().message);
}

// A culling toast, with the number of photos it changed when that is more
// than one ("Rated ★★★ · 12 photos"): one whole text for each, so that
// the words agree with the count in every language.
struct CullingToast {
  // `one_photo` has no number and serves counts below two. `one` is still needed beside `plural`,
  // because some languages use the singular form for larger counts: Russian does for 21.
  std::string_view one_photo, one, plural;
};
// flag_toast indexes this table by position, so the order must stay pick, reject, unflag.
constexpr CullingToast kFlagged[] = {
    {"Flagged as Pick", "Flagged as Pick · {} photo", "Flagged as Pick · {} photos"},
    {"Flagged as Reject", "Flagged as Reject · {} photo", "Flagged as Reject · {} photos"},
    {"Unflagged", "Unflagged · {} photo", "Unflagged · {} photos"},
};
// The placeholders are filled by position: the stars first, then the count.
constexpr CullingToast kRated = {"Rated {}", "Rated {} · {} photo", "Rated {} · {} photos"};
constexpr CullingToast kRatingCleared = {"Rating cleared", "Rating cleared · {} photo", "Rating cleared · {} photos"};

// culling_toast: the toast's text for that many photos, `filled` (the
// stars) filled in first.
std::string culling_toast(const CullingToast& toast, std::size_t photos, std::optional<std::string> filled = std::nullopt) {
  const std::string count = std::to_string(photos);
  // Three stars on 12 photos pass this test and fill "Rated {} · {} photos" with the stars and
  // "12". On one photo the shorter text gets the stars alone, and a text without stars is returned
  // as it is.
  if (photos < 2) {
    const std::string text(i18n::tr(toast.one_photo));
    return filled ? i18n::fill(text, {*filled}) : text;
  }
  const std::string text(i18n::tr_count(photos, toast.one, toast.plural));
  return filled ? i18n::fill(text, {*filled, count}) : i18n::fill(text, {count});
}

void flag_toast(OmbrevalisApp& app, const std::string& id, bool ok, const std::string& error, std::size_t photos) {
  if (!ok) {
    app.toast_error(nullptr, error);
    return;
  }
  const std::size_t which = id == "photo.pick" ? 0 : id == "photo.reject" ? 1 : 2;
  app.toast_now(culling_toast(kFlagged[which], photos));
}

// The generic run of a command, with the toasts of the culling keys.
void run_plain(OmbrevalisApp& app, const std::string& id) {
  const bool flag = id == "photo.pick" || id == "photo.reject" || id == "photo.unflag";
  // Both this count and the step's label are read before the command runs, since running it can
  // change the selection and moves the undo history on.
  const std::size_t photos = flag ? shown_target_count(app) : 0;
  // The toast names the step taken back, as the menu does.
  const std::string step = id == "edit.undo" || id == "edit.redo" ? menus::undo_label(app, id == "edit.undo") : std::string();
  auto r = app.run_typed(id, json::Value::object());
  if (!r) {
    if (id == "app.export" || id == "app.exportPrevious" || id == "app.help") app.toast_error(nullptr, r.error().message);
    else if (id == "edit.undo" || id == "edit.redo" || flag)
      app.toast_error(nullptr, r.error().message);
    return;
  }
  // (An undone import whose files stayed in the library says where they
  // are instead.)
  if ((id == "edit.undo" || id == "edit.redo") && !r->find("kept")) app.toast_now(std::string(i18n::tr(step)));
  else if (flag) flag_toast(app, id, true, {}, photos);
}

// changed_photos: how many photos a culling key changes: one when the
// compare view aims it at its active photo, else the shown selection.
std::size_t changed_photos(OmbrevalisApp& app, const json::Value& args) {
  // This depends on target_active having already run on `args`; called earlier, it would count the
  // whole selection in the compare view.
  return args.find("ids") ? 1 : shown_target_count(app);
}

// The photos are counted before `args` is moved away and before the advance changes the active
// photo, so the toast reports what the key acted on. Only a successful flag advances.
void run_flag(OmbrevalisApp& app, const std::string& id) {
  json::Value args = json::Value::object();
  panels::compare::target_active(app, args);
  const std::size_t photos = changed_photos(app, args);
  auto r = app.run_typed(id, std::move(args));
  if (r && app.state.autoAdvance) panels::compare::advance(app);
  flag_toast(app, id, r.has_value(), r ? std::string() : r.error().message, photos);
}

// changes_photos: whether a key's action changes the selected photos
// (their marks, edits, stacks, albums, keywords, versions or files).
bool changes_photos(std::string_view id, bool grid) {
  for (std::string_view family : {"rate:", "label:", "photo.", "develop.", "stack.", "album.", "keyword.", "version."})
    if (id.starts_with(family)) return true;
  // In the grids these keys flag, stack and collect.
  return grid && (id == "panel.presets" || id == "view.softProof" || id == "tool.brush");
}

// The prefix includes the colon, so "sliderField:" entries do not count as sliders.
bool pointer_over_slider(const OmbrevalisApp& app, gui::Context& ctx) {
  const auto pos = ctx.input().pointer.hover_pos();
  if (!pos) return false;
  for (const auto& [name, rect] : app.widget_registry)
    if (name.starts_with("slider:") && rect.contains(*pos)) return true;
  return false;
}

// Turns a collected id into what it means in the current view and panel. The special cases come
// first and return; whatever matches none of them ends in run_plain under its own id. A case that
// depends on context must therefore stand above that last call.
void run_action(OmbrevalisApp& app, gui::Context& ctx, const std::string& id) {
  const bool grid = in_grid(app);
  const RightPanel right = app.state.right;
  const ViewMode view = app.state.view;
  // The id is "rate:", the star digit, a colon and 1 when Shift asks to advance. "rate:3:1" gives
  // '3' - '0' = 3 stars and moves on; "rate:3:0" moves on only with autoAdvance. rate() stands
  // first in the condition, so a failed rating never advances.
  if (id.starts_with("rate:")) {
    if (rate(app, static_cast<unsigned>(id[5] - '0')) && (id.back() == '1' || app.state.autoAdvance))
      panels::compare::advance(app);
    return;
  }
  if (id.starts_with("label:")) {
    json::Value args = json::Value::object();
    args["label"] = json::Value(id.substr(6));
    run_and_advance(app, "photo.label", std::move(args), false);
    return;
  }
  if (id == "photo.increaseRating" || id == "photo.decreaseRating") return run_and_advance(app, id, json::Value::object(), false);
  if (id == "view.softProof" && grid) return (void)app.run_typed("stack.toggle", json::Value::object());
  // This pick advances even when autoAdvance is off.
  if (id == "panel.presets" && grid) {
    json::Value args = json::Value::object();
    args["flag"] = json::Value("pick");
    return run_and_advance(app, "photo.flag", std::move(args), true);
  }
  if ((id == "library.next" || id == "library.previous") && view == ViewMode::compare)
    return (void)panels::compare::compare_step(app, id == "library.next" ? 1 : -1);
  if ((id == "library.next" || id == "library.previous") && view == ViewMode::survey)
    return (void)panels::compare::survey_step(app, id == "library.next" ? 1 : -1);
  if (id == "panel.info" && app.state.fullscreen) return (void)app.run_typed("view.infoOverlay", json::Value::object());
  if ((id == "photo.pick" || id == "photo.reject" || id == "photo.unflag") && right != RightPanel::crop)
    return run_flag(app, id);
  if (id == "photo.reject" && right == RightPanel::crop)
    return (void)app.run_typed("crop.rotateAspect", json::Value::object());
  if (id == "crop.rotateAspect" && right != RightPanel::crop) return;
  // In the remove and masking panels the key belongs to the selected spot or mask. With none
  // selected it does nothing, rather than falling through to deleting the photo. Elsewhere a true
  // result from confirm_delete ends the action without running the delete.
  if (id == "photo.delete") {
    if (right == RightPanel::remove) {
      if (app.session.selected_spot) (void)app.run_typed("spot.delete", json::Value::object());
      return;
    }
    if (right == RightPanel::masking) {
      if (app.session.selected_mask) (void)app.run_typed("mask.delete", json::Value::object());
      return;
    }
    if (right == RightPanel::redEye) return;
    if (menus::confirm_delete(app)) return;
    return (void)app.run_typed("photo.delete", json::Value::object());
  }
  if (id == "tool.brush" && grid) {
    // Counted before the toggle, so the toast gives the number of photos the key was aimed at.
    const std::size_t count = shown_target_count(app);
    auto r = app.run_typed("album.toggleTarget", json::Value::object());
    if (!r) return;
    const json::Value* name = r->find("name");
    const json::Value* added = r->find("added");
    const std::string album = name && name->is_string() ? name->as_string() : std::string("Quick Collection");
    const bool was_added = added && added->is_bool() && added->as_bool();
    app.toast_now(quick_toast(i18n::language(), was_added, count, album));
    return;
  }
  if (id == "view.filmstrip" && right == RightPanel::remove && app.session.selected_spot)
    return (void)app.run_typed("spot.refreshSource", json::Value::object());
  if (id == "view.cropOverlay" && right == RightPanel::masking)
    return (void)app.run_typed("view.maskOverlayColor", json::Value::object());
  if (id == "view.cropOverlay" && right == RightPanel::crop)
    return (void)app.run_typed("view.cropOverlayOrientation", json::Value::object());
  // The new id goes straight to run_typed, not back through run_action, where the crop case above
  // would turn view.cropOverlay into the orientation command.
  if (id == "view.maskOverlay" && right == RightPanel::crop)
    return (void)app.run_typed("view.cropOverlay", json::Value::object());
  if (id == "view.visualizeSpots" && right == RightPanel::crop) {
    json::Value args = json::Value::object();
    args["aspect"] = json::Value("toggle");
    return (void)app.run_typed("crop.aspect", std::move(args));
  }
  if (id == "library.up" || id == "library.down") {
    // With the pointer on a slider, the up and down keys do not move through the library.
    if (pointer_over_slider(app, ctx)) return;
    const auto rows = panels::grid::row_distance(app, id == "library.down");
    // There are three outcomes: zero means there is nowhere to go and stops here, a number is
    // passed on as "rows", and an empty result, which does not equal 0u, runs the command without
    // that argument.
    if (rows == 0u) return;
    json::Value args = json::Value::object();
    if (rows) args["rows"] = json::Value(static_cast<std::uint64_t>(*rows));
    return (void)app.run_typed(id, std::move(args));
  }
  run_plain(app, id);
}

}  // namespace

std::string rating_toast(unsigned stars, std::size_t photos) {
  if (stars == 0) return culling_toast(kRatingCleared, photos);
  std::string star_text;
  for (unsigned i = 0; i < stars; ++i) star_text += "\u2605";
  return culling_toast(kRated, photos, star_text);
}

// Returns whether the rating was applied, which run_action uses to decide on advancing. The count
// has to precede the run because `args` is moved into it.
bool rate(OmbrevalisApp& app, unsigned stars) {
  json::Value args = json::Value::object();
  args["rating"] = json::Value(static_cast<std::uint64_t>(stars));
  panels::compare::target_active(app, args);
  const std::size_t photos = changed_photos(app, args);
  auto r = app.run_typed("photo.rate", std::move(args));
  if (!r) {
    app.toast_error(nullptr, r.error().message);
    return false;
  }
  app.toast_for(nullptr, rating_toast(stars, photos), kToastSeconds);
  return true;
}

void handle(OmbrevalisApp& app, gui::Context& ctx) {
  const auto& dialog = app.state.dialog;
  // This return must stay ahead of the reset below: the shortcut editor keeps its pending capture
  // from frame to frame, while with any other dialog, or none, a leftover capture is cleared.
  if (dialog && std::holds_alternative<state::dialogs::KeyboardShortcuts>(dialog->kind)) return;
  app.shortcut_capture.reset();
  if (dialog) return;
  if (keyboard_owned(app, ctx)) return;
  if (app.state.faceLabelEdit) return;

  CollectOptions options;
  options.native = nullptr;  // no native menu bar answers keys here
  // Only Escape is held back by these conditions; other keys are still collected.
  options.escape_blocked = app.wants_keyboard || gui::any_popup_open(ctx) || widgets::escape_taken(ctx);
  options.grid = in_grid(app);
  // In the detail view the Before key works while held, so its press must not switch anything on.
  // While the original is switched on, the press is let through so that it can switch it off.
  options.before_held = app.state.view == ViewMode::detail && app.state.beforeAfter != state::BeforeAfter::original;
  const auto& input = ctx.input();
  Pressed pressed = collect(input.events, input.modifiers, app.state.settings.keymap, options);
  if (pressed.empty()) return;
  // With the filter hiding every selected photo, a key that would change
  // them changes nothing, and says why.
  if (selection_hidden(app)) {
    // Only the changing keys are dropped; navigation pressed in the same frame still runs.
    // Comparing the totals shows the toast once, however many keys were dropped, and not at all
    // when none were.
    const auto drop = [&](std::string_view id) { return changes_photos(id, options.grid); };
    const std::size_t before = pressed.actions.size() + pressed.commands.size();
    std::erase_if(pressed.actions, drop);
    std::erase_if(pressed.commands, [&](const auto& c) { return drop(c.first); });
    if (pressed.actions.size() + pressed.commands.size() != before)
      app.toast_now(std::string(i18n::tr("The filter hides the selected photos: nothing was changed")));
  }
  // Commands with arguments run before the plain actions. Each action reads the view and panel
  // afresh, so one that changes them affects how the next is understood.
  for (auto& [id, args] : pressed.commands) run_extra(app, id, std::move(args));
  for (const std::string& id : pressed.actions) run_action(app, ctx, id);
}

}  // namespace ui::shortcuts
