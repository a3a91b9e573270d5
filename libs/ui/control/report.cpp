// What the control channel reports about the running program: every command
// it can run (engine.commands) and the state of the user interface
// (ui.inspect).
#include <cmath>

#include "engine/cmd/command.hpp"
#include "engine/session/memory.hpp"
#include "gpu/service.hpp"
#include "gui/context.hpp"
#include "gui/hyphenation.hpp"
#include "json/json.hpp"
#include "ui/app/app.hpp"
#include "ui/control/control.hpp"
#include "ui/dialogs/host.hpp"
#include "ui/menus/menus.hpp"
#include "ui/menus/shortcuts.hpp"

namespace ui::control {
namespace {

json::Value text_or_null(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(); }

// ui_shortcut: a UI row's shortcut in force: the default unless the key
// map removes it (empty text) or replaces it with a valid shortcut.
json::Value ui_shortcut(const shortcuts::KeyMap& keymap, const menus::UiCommand& row) {
  std::optional<std::string> out;
  if (row.shortcut) out = std::string(*row.shortcut);
  // A replacement that does not parse leaves the default standing: a row with default Cmd+1 and an
  // unreadable entry still reports Cmd+1. A row without a default can gain a shortcut here.
  if (auto it = keymap.find(std::string(row.id)); it != keymap.end()) {
    if (it->second.empty()) {
      out.reset();
    } else if (shortcuts::parse(it->second)) {
      out = it->second;
    }
  }
  return text_or_null(out);
}

// An absent value becomes null, so the key stays in the report.
json::Value opt_rect(const std::optional<gui::Rect>& r) { return r ? rect_json(*r) : json::Value(); }
json::Value opt_float(const std::optional<float>& v) { return v ? json::Value(*v) : json::Value(); }
json::Value number(double v) { return json::Value(v); }  // non-finite: null

json::Value perf(const OmbrevalisApp& app) {
  const auto& r = app.renderer;
  // These count textures, not photos: a photo holding both a Thumb and a ThumbQuick texture adds
  // two to `thumbs`.
  std::uint64_t thumbs = 0, variants = 0;
  for (const auto& [slot, _] : r.textures) {
    if (slot.kind == render::SlotKind::Thumb || slot.kind == render::SlotKind::ThumbQuick) ++thumbs;
  }
  for (const auto& [slot, _] : r.textures) {
    if (slot.kind == render::SlotKind::Variant) ++variants;
  }
  json::Array pending;
  for (auto& s : r.pending_slots()) pending.emplace_back(std::move(s));
  std::optional<std::string> gpu;
  // The adapter is named only when the service is both ready and available. Otherwise `gpu` is
  // null, and `gpuReason` and `gpuFallback` are still reported from their own calls.
  if (gpu::ready() && gpu::available()) gpu = gpu::adapter_name();
  // `rendersInFlight` is the size of the renderer's pending set, while `renderQueue` is its own
  // count of queued work, so the two numbers need not agree.
  return json::Value(json::Object{
      {"fps", number(app.fps)},
      {"frameMs", number(app.ui_ms)},
      {"gpu", text_or_null(gpu)},
      {"gpuFallback", text_or_null(gpu::last_fallback())},
      {"gpuReason", text_or_null(gpu::unavailable_reason())},
      {"lastMerge", app.merge.last_result ? *app.merge.last_result : json::Value()},
      {"lastRenderMs", number(app.last_render_ms)},
      {"logicMs", number(app.logic_ms)},
      {"maxUpdateCpuMs", number(app.peak_frame_cpu_ms)},
      {"maxUpdateMs", number(app.peak_frame_ms)},
      {"mergeRunning", json::Value(app.merge.running())},
      {"pendingSlots", json::Value(std::move(pending))},
      {"renderQueue", json::Value(static_cast<std::uint64_t>(r.queued()))},
      {"rendersDone", json::Value(r.renders_done)},
      {"rendersInFlight", json::Value(static_cast<std::uint64_t>(r.pending.size()))},
      {"thumbTextures", json::Value(thumbs)},
      {"updateCpuMs", number(app.frame_cpu_ms)},
      {"updateMs", number(app.frame_ms)},
      {"variantTextures", json::Value(variants)},
  });
}


json::Value region_report(const OmbrevalisApp& app, const std::optional<panels::detail::RegionView>& r,
                          render::Slot slot) {
  // Null means that the loupe holds no region view, which differs from a region whose render is
  // still pending.
  if (!r) return json::Value();
  json::Array full{json::Value(r->full_w), json::Value(r->full_h)};
  // Position and then size, in that order. `full` gives the width and height of the whole that
  // this window belongs to.
  json::Array window{json::Value(r->x), json::Value(r->y), json::Value(r->w), json::Value(r->h)};
  // The pending state is looked up by slot and not taken from `r`, so the caller has to pass the
  // slot that belongs to the view: `region` with `after_region`, `region_before` with
  // `before_region`.
  return json::Value(json::Object{{"full", json::Value(std::move(full))},
                                  {"pending", json::Value(app.renderer.pending.contains(slot))},
                                  {"window", json::Value(std::move(window))}});
}

// loupe_report: the photo the loupe drew last, what it showed, its main
// render's state and the region renders it holds.
// dialog_report: the open dialog, its title as the window draws it.
json::Value dialog_report(const OmbrevalisApp& app) {
  // A library's window (the kept copy's offer, another program's change, a
  // quit prompt, a notice) by its name.
  if (!app.state.dialog && app.library_popup)
    return json::Value(json::Object{{"kind", json::Value(app.library_popup->name)},
                                    {"text", json::Value(app.library_popup->text)},
                                    {"title", json::Value(app.library_popup->title)}});
  // An open dialog takes precedence: the library's window is reported above only while no dialog
  // is open, and null means that neither is there.
  if (!app.state.dialog) return json::Value();
  json::Value v = app.state.dialog->to_value();
  // The title is looked up in the dialog's table row and translated, so it follows the interface
  // language. Clients that need a stable name should not match on it.
  v["title"] = json::Value(std::string(i18n::tr(dialogs::row_of(app, *app.state.dialog).title)));
  return v;
}

json::Value loupe_report(const OmbrevalisApp& app) {
  // What the loupe last drew, which can differ from the session's active photo while a newly
  // chosen one is still on its way.
  const auto& shown = app.loupe.loupe_source;
  if (!shown) return json::Value();
  json::Value failed;
  // The main slot is shared by whichever photo is rendered into it, so its failure counts only if
  // it belongs to the photo shown. With photo 7 shown and a stored failure for photo 3, `failed`
  // stays null.
  if (auto f = app.renderer.failures.find(render::Slot::main());
      f != app.renderer.failures.end() && f->second.photo == shown->photo)
    failed = json::Value(f->second.text);
  const auto main = app.renderer.textures.find(render::Slot::main());
  // The same match on the photo: a partial texture left from another photo does not make this one
  // partial.
  const bool partial = main != app.renderer.textures.end() && main->second.photo == shown->photo && main->second.partial;
  // Unlike `failed` and `partial`, `pending` speaks of the main slot as such and is not matched
  // against the photo shown.
  return json::Value(json::Object{
      {"failed", std::move(failed)},
      {"partial", json::Value(partial)},
      {"pending", json::Value(app.renderer.pending.contains(render::Slot::main()))},
      {"photo", json::Value(shown->photo.value)},
      {"region", region_report(app, app.loupe.after_region, render::Slot::region())},
      {"regionBefore", region_report(app, app.loupe.before_region, render::Slot::region_before())},
      {"source", json::Value(shown->source)},
  });
}

// hyphenation_state: whether the dictionary that breaks the language's
// words with a hyphen is "loading", "ready" or absent ("none": its words
// are broken at any letter).
json::Value hyphenation_state(i18n::Locale language) {
  // Looked up by the language's tag. Absent leaves the switch and gets the "none" at the end.
  switch (gui::hyphenation::state(i18n::tag(language))) {
    case gui::hyphenation::State::Loading: return json::Value("loading");
    case gui::hyphenation::State::Ready: return json::Value("ready");
    case gui::hyphenation::State::Absent: break;
  }
  return json::Value("none");
}

}  // namespace

json::Value all_commands(const OmbrevalisApp& app) {
  // For automation clients: each command's English label and the shortcut
  // in force in the program's own notation ("Cmd+Z"), whatever the
  // interface language; ui.menu.tree is the listing as the menus show it.
  const shortcuts::KeyMap& keymap = app.state.settings.keymap;
  json::Array out;
  // The session's commands come first and the interface's own rows after them, in one flat list.
  for (const auto& info : app.session.commands()) {
    json::Value entry = info.to_json();
    // The guard matters because a key can be set on an object only; an entry of another kind is
    // passed on unchanged.
    if (entry.is_object()) entry["shortcut"] = text_or_null(shortcuts::shortcut_of(keymap, info.id));
    out.push_back(std::move(entry));
  }
  // These rows are not in the session's list, so their entries are built here by hand. `ui` marks
  // them, `enabled` is asked for the app's present state, and the single menu name is wrapped in
  // an array.
  for (const auto& row : menus::UI_COMMANDS) {
    out.emplace_back(json::Object{
        {"enabled", json::Value(menus::ui_enabled(app, row.id))},
        {"id", json::Value(row.id)},
        {"label", json::Value(row.label)},
        {"menu", json::Value(json::Array{json::Value(row.menu)})},
        {"shortcut", ui_shortcut(keymap, row)},
        {"ui", json::Value(true)},
    });
  }
  return json::Value(std::move(out));
}

json::Value memory(const OmbrevalisApp& app) {
  json::Value out = json::to_value(app.session.memory_report());
  json::Value scheduler = app.renderer.memory();
  // The scheduler's figures are merged into the session's at the same level, and on an equal key
  // the scheduler's value replaces the session's. If either report is not an object, the session's
  // is returned alone.
  if (out.is_object() && scheduler.is_object()) {
    for (auto& [key, value] : scheduler.as_object()) out[key] = value;
  }
  return out;
}

json::Value inspect(const OmbrevalisApp& app, const gui::Context& ctx) {
  // Stays null when the state cannot be turned into a value, so the rest of the report still gets
  // through.
  json::Value ui_state = json::Value();
  if (auto v = app.state.to_value()) ui_state = std::move(*v);
  const gui::Rect screen = ctx.screen_rect();
  json::Array selection;
  for (const auto id : app.session.selection.ids) selection.emplace_back(id.value);
  json::Value unsaved;
  // The pair holds the number of unsaved operations first and the error text second. Null means
  // that the session reports nothing unsaved.
  if (auto u = app.session.unsaved()) {
    unsaved = json::Value(json::Object{{"error", json::Value(u->second)},
                                       {"ops", json::Value(static_cast<std::uint64_t>(u->first))}});
  }
  json::Array tasks;
  // Labels alone, while the activity entries below are written out in full.
  for (const auto& t : app.tasks.running) tasks.emplace_back(t.label);
  json::Array activity;
  for (const auto& a : app.session.activity.list()) activity.push_back(a.to_json());
  json::Array dialogs;
  // One entry for each file dialog still waiting for its answer, named by the command that opened
  // it.
  for (const auto& p : app.pending_picks) dialogs.emplace_back(p.command);
  json::Value dragged;
  // Null when nothing is being dragged, as opposed to an array, which lists the photos under way.
  if (app.dragged) {
    json::Array ids;
    for (const auto id : *app.dragged) ids.emplace_back(id.value);
    dragged = json::Value(std::move(ids));
  }
  const auto active = app.session.active();
  const auto mask = app.session.selected_mask;
  // The toolkit's frame time, the clock against which the toast's `since` and `until` are
  // compared.
  const double now = ctx.input().time;
  json::Array toasts;
  // An expired toast is still reported until it has been drawn once. With `since` 10, `until` 14
  // and the time at 15, a drawn toast is left out and an undrawn one appears with age 5.
  if (const auto& t = app.state.toast; t && (t->until > now || !t->drawn)) {
    json::Value toast = json::Value(json::Object{{"age", number(now - t->since)},
                                                 {"kind", json::Value(state::name(t->kind))},
                                                 {"text", json::Value(t->text)}});
    // The key exists only for a toast that offers an action, so clients have to test for it.
    if (t->action) toast["action"] = json::Value(std::string(i18n::tr(t->action->label)));
    toasts.push_back(std::move(toast));
  }
  json::Array notices;
  for (const auto& n : app.notices) {
    // Text and title are translated here, so both follow the interface language; `kind` is the
    // name to compare with.
    notices.emplace_back(json::Object{{"kind", json::Value(state::name(n.kind))},
                                      {"text", json::Value(i18n::tr_filled(n.text))},
                                      {"title", json::Value(std::string(i18n::tr(n.title)))}});
  }
  json::Value problem;
  // The problem's own JSON is extended with what the app knows about it: whether changes are at
  // risk, and the message for unsaved work, which is null when there is none.
  if (const auto& p = app.library_problem) {
    problem = p->to_json();
    problem["changesAtRisk"] = json::Value(app.changes_at_risk());
    problem["persistent"] = json::Value(false);
    problem["text"] = text_or_null(app.not_saved_text());
  }
  json::Array openers;
  for (const auto& o : app.popup_openers)
    openers.emplace_back(json::Object{{"rect", rect_json(o.rect)}, {"secondary", json::Value(o.secondary)}});
  json::Value quit_prompt;
  // Null while no quit prompt is showing, so its presence alone tells a client that the program is
  // waiting for an answer.
  if (app.quit_prompt) quit_prompt = json::Value(json::Object{{"text", json::Value(app.quit_prompt->text)}});
  // Sections with nothing to report stay in the object as null or as an empty list. `inputPending`
  // is true while injected events or a button release are still to be fed, so a client can wait
  // for it to turn false before reading the effect of its input. `window` is in layout points:
  // 1024 × 640 with `pixelsPerPoint` 2.5 is 2560 × 1600 pixels. The moved locals must not be read
  // after this statement.
  return json::Value(json::Object{
      {"active", active ? json::Value(active->value) : json::Value()},
      {"activeMask", mask ? json::Value(*mask) : json::Value()},
      {"activity", json::Value(std::move(activity))},
      {"canvasRect", opt_rect(app.canvas_rect)},
      {"copied", text_or_null(app.copied)},
      {"export", json::Value(json::Object{{"last", app.last_export ? *app.last_export : json::Value()},
                                          {"running", app.exporting ? app.exporting->status() : json::Value()}})},
      {"faceScan", json::Value(json::Object{{"focused", json::Value(ctx.input().focused)},
                                            {"indexed", json::Value(std::uint64_t{0})},
                                            {"pace", json::Value("")},
                                            {"pending", json::Value(std::uint64_t{0})}})},
      {"fileDialogs", json::Value(std::move(dialogs))},
      // The frames drawn before the one answering: a caller that sees it
      // move knows the window drew again since it last asked.
      {"frame", json::Value(ctx.frame_nr())},
      {"hoverPreview", app.hover_preview ? json::Value(json::Object{{"label", json::Value(app.hover_preview->label)}})
                                         : json::Value()},
      {"hyphenation", hyphenation_state(app.state.language)},
      {"imageRect", opt_rect(app.image_rect)},
      {"import", app.import_task ? app.import_task->status() : json::Value()},
      {"inputPending", json::Value(!app.injected.empty() || app.injected.release_pending())},
      {"dialog", dialog_report(app)},
      {"dragged", std::move(dragged)},
      {"libraryOpening", json::Value(app.library_opening)},
      {"libraryProblem", std::move(problem)},
      {"loupe", loupe_report(app)},
      {"memory", memory(app)},
      {"message", json::Value(app.state.message)},
      {"modelSetup", app.model_setup_request
                         ? json::Value(json::Object{{"photo", json::Value(app.model_setup_request->photo.value)}})
                         : json::Value()},
      {"notices", json::Value(std::move(notices))},
      {"perf", perf(app)},
      {"pixelsPerPoint", number(ctx.pixels_per_point())},
      // The last drawn frame's widgets that open a popup, and whether one
      // was open at its end.
      {"popup", json::Value(json::Object{{"open", json::Value(app.popup_open)},
                                         {"openers", json::Value(std::move(openers))}})},
      {"quitPrompt", std::move(quit_prompt)},
      {"scan", app.import_scan ? app.import_scan->status() : json::Value()},
      {"scroll", json::Value(json::Object{{"filmstrip", opt_float(app.filmstrip_scroll)},
                                          {"grid", opt_float(app.grid_scroll)}})},
      {"selection", json::Value(std::move(selection))},
      {"status", json::Value(app.status_text)},
      {"tasks", json::Value(std::move(tasks))},
      {"toasts", json::Value(std::move(toasts))},
      {"tooltip", text_or_null(app.tooltip)},
      {"ui", std::move(ui_state)},
      {"unsaved", std::move(unsaved)},
      {"wantsKeyboard", json::Value(ctx.wants_keyboard_input())},
      {"widgetCount", json::Value(static_cast<std::uint64_t>(app.widget_registry.size()))},
      {"window", json::Value(json::Array{number(screen.width()), number(screen.height())})},
  });
}

}  // namespace ui::control
