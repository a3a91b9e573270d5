// The presets panel: header, amount slider, grouped virtual rows with their
// previews, and the row, group and more-options menus.
#include "ui/panels/presets/presets.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include "develop/controls.hpp"
#include "gui/containers.hpp"
#include "gui/widgets.hpp"
#include "ui/app/app.hpp"
#include "ui/dialogs/host.hpp"
#include "ui/dialogs/subject.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/widgets/dialog.hpp"
#include "ui/widgets/labels.hpp"
#include "ui/widgets/theme.hpp"
#include "ui/widgets/widgets.hpp"

namespace ui::panels::presets {
namespace {

using develop::presets::Preset;
using develop::settings::DevelopSettings;
using gui::Rect;

// Keys into the gui context's data store, which holds what the panel must remember from one frame
// to the next.
const gui::Id kAmountId("preset-amount");
const gui::Id kGroupedId("presets-grouped");
const gui::Id kLastHoverId("last-preset-hover");

// Holds a copy of the whole preset, so the preview can be rebuilt while no row is hovered and
// without looking the preset up again.
struct LastHover {
  PhotoId photo;
  Preset preset;
  std::string label;
};
using GroupCache = std::pair<std::uint64_t, std::shared_ptr<const std::vector<Group>>>;

// Built on the first call and then shared, so every frame hands the slider the same spec object.
const develop::controls::ControlSpec& amount_spec() {
  static const develop::controls::ControlSpec spec{
      "presetAmount", "Amount", develop::controls::Section::Profile, 0, 200, 100, 1, 0,
      develop::controls::Track{develop::controls::TrackKind::Plain, 0, "", ""}};
  return spec;
}

// A built-in name is looked up as a translation key, while a user's own name is shown as stored.
// Commands go by the id and history labels by the raw name, so this text is for display alone.
std::string shown_name(const Preset& p) { return p.builtin ? std::string(i18n::tr(p.name)) : p.name; }

// `text` is the English source text and is translated here. Returns true in the frame of the
// click, and leaves it to the caller to run the action.
bool menu_item(gui::Ui& menu, std::string_view text, bool enabled = true) {
  bool clicked = false;
  menu.add_enabled_ui(enabled, [&](gui::Ui& row) { clicked = gui::widgets::button(row, std::string(i18n::tr(text))).is_clicked(); });
  // A row chosen closes its menu, which would hold the keys open.
  if (clicked) gui::close_popup(menu.ctx());
  return clicked;
}

// Fills the context menu of one preset row. Commands run at once, while the list is still being
// laid out, so they can change the session's presets in the middle of a frame.
void row_menu(OmbrevalisApp& app, gui::Ui& menu, const Preset& p, const std::vector<Group>& groups) {
  gui::Context& ctx = menu.ctx();
  const std::string id = p.id;
  if (menu_item(menu, p.favorite ? "Remove from Favorites" : "Add to Favorites"))
    (void)app.run_typed("preset.favorite", json::Object{{"id", id}});
  // A built-in preset can only be made a favorite or dropped from the favorites; everything below
  // changes or removes the preset itself.
  if (p.builtin) return;
  gui::widgets::separator(menu);
  if (menu_item(menu, "Update with Current Settings", app.session.active().has_value())) {
    if (auto r = app.run_typed("preset.update", json::Object{{"id", id}}))
      app.toast_for(&ctx, updated_toast(shown_name(p)), 1.4);
    else
      app.toast_for(&ctx, r.error().message, 1.4);
  }
  if (menu_item(menu, "Rename…")) {
    // The dialog gets the command, the arguments already known and the key under which the typed
    // text is added, here "name"; the new-group prompt below does the same with "group".
    dialogs::prompt(app, std::string(i18n::tr("Rename Preset")), std::string(i18n::tr("Preset name")), shown_name(p),
                    "preset.rename", json::Object{{"id", id}}, "name");
    gui::close_popup(ctx);
  }
  gui::menu_button(menu, std::string(i18n::tr("Move to Group")), [&](gui::Ui& sub) {
    // Offers the groups that hold at least one user preset, mixed ones included, except the one
    // the preset is in. A plain button is used instead of menu_item so that the group name isn't
    // translated.
    for (const Group& g : groups)
      if (g.user && g.name != p.group && gui::widgets::button(sub, g.name).is_clicked())
        (void)app.run_typed("preset.move", json::Object{{"group", g.name}, {"id", id}});
    if (menu_item(sub, "New Group…")) {
      dialogs::prompt(app, std::string(i18n::tr("Move Preset to New Group")), std::string(i18n::tr("Group name")), "",
                      "preset.move", json::Object{{"id", id}}, "group");
      gui::close_popup(sub.ctx());
    }
  });
  gui::widgets::separator(menu);
  if (menu_item(menu, "Delete Preset")) (void)app.run_typed("preset.delete", json::Object{{"id", id}});
}

}  // namespace

// Take this record after the apply command has succeeded: is_current compares the commit count and
// the newest undo step with the state found here, so one taken earlier would not match.
AppliedPreset AppliedPreset::make(const engine::Session& session, std::string preset_id, double amount) {
  return AppliedPreset{session.active(), std::move(preset_id), session.selection.ids, amount, session.commit_count};
}

// A true result is what lets the amount slider undo one step without touching any other edit. The
// test for an empty undo list has to come before the loop, which reads its last element.
bool AppliedPreset::is_current(const engine::Session& session) const {
  if (session.selection.ids != selection || session.active() != photo || session.commit_count != commit_count ||
      session.interaction || !session.redo.empty() || session.undo.empty())
    return false;
  // The label is compared with the untranslated name, so switching the UI language doesn't matter,
  // but renaming the preset makes the record stale.
  for (const Preset& p : session.presets)
    if (p.id == preset_id) return session.undo.back().label == "Preset: " + p.name;
  // The preset is no longer in the session, for instance because it was deleted.
  return false;
}

// The map's key order gives the byte order, in which capitals come first: "Alpha", "Beta", "beta".
// Groups that differ only in case stay apart.
std::vector<Group> grouped(const engine::presets::PresetList& list) {
  std::map<std::string, Group> groups;
  for (std::size_t i = 0; i < list.size(); ++i) {
    // The first preset of a group creates its entry, and later ones add to it. A group with both
    // kinds of preset ends with both flags set.
    Group& g = groups[list[i].group];
    g.name = list[i].group;
    (list[i].builtin ? g.builtin : g.user) = true;
    // Positions ascend within a group and fit only the list passed in, so the result must be
    // rebuilt when that list changes.
    g.indices.push_back(i);
  }
  std::vector<Group> out;
  for (auto& [name, g] : groups) out.push_back(std::move(g));
  return out;
}

std::string preview_label(std::string_view name) { return i18n::fill(i18n::tr("Preset: {}"), {name}); }

std::string updated_toast(std::string_view name) { return i18n::fill(i18n::tr("Updated “{}”"), {name}); }

// `h` must be above zero. With 2000 rows of 26 from 100, seen from 500 to 900, first is floor(374
// / 26) = 14 and end is ceil(826 / 26) = 32. A list wholly above the clip gives count for both,
// one wholly below gives 0 for both.
std::pair<std::size_t, std::size_t> visible_rows(std::size_t count, float h, float top, float clip_top,
                                                 float clip_bottom) {
  // Clamping comes before the cast because converting a negative float to an unsigned type is
  // undefined; a list that starts below the clip's top edge gives such values.
  const auto clamp = [&](float v) {
    return static_cast<std::size_t>(std::clamp(v, 0.0f, static_cast<float>(count)));
  };
  return {clamp(std::floor((clip_top - h - top) / h)), clamp(std::ceil((clip_bottom + h - top) / h))};
}

// Runs once per frame. It sets app.hover_preview but doesn't clear it, so the caller must reset it
// beforehand, or an old preview would remain and block the fallback at the end.
void show(OmbrevalisApp& app, gui::Ui& ui) {
  gui::Context& ctx = ui.ctx();
  const theme::Tokens t = theme::Tokens::get_or_charcoal(ctx);
  engine::Session& session = app.session;
  gui::Frame frame;
  frame.inner_margin = gui::Margin{};
  frame.fill = t.surface;
  frame.stroke = gui::Stroke{1, t.divider};
  frame.show(ui, [&](gui::Ui& panel) {
    panel.style_mut().spacing.item_spacing.y = 0;
    // Header.
    const Rect strip = panel.allocate_space(gui::vec2(panel.available_width(), 46));
    const Rect corner(gui::pos2(strip.max.x - 80, strip.min.y), strip.max);
    // The title ends before the corner's buttons.
    if (panel.is_visible())
      widgets::fitted_text(panel, "presetsTitle",
                           Rect(gui::pos2(strip.min.x + 24, strip.min.y + 4),
                                gui::pos2(std::max(corner.min.x + 12, strip.min.x + 25), strip.max.y)),
                           gui::Align2::left_center(), i18n::tr("Presets"), theme::Tokens::semibold(15), t.text_strong);
    {
      // The layout runs from the right, so the create button, added first, takes the outer edge
      // and the menu button sits to its left.
      gui::Ui row = panel.child_ui(corner, gui::Layout::right_to_left());
      {
        if (widgets::icon_button(row, "presetCreate", icons::Icon::Plus, false, gui::vec2(28, 28),
                                 session.active().has_value(), "Create Preset…")
                .is_clicked())
          dialogs::open(app, state::Dialog::create_preset());
        gui::Response more = widgets::icon_button(row, "presetMore", icons::Icon::More, false, gui::vec2(28, 28), true,
                                                  "More preset options");
        const gui::Id menu = row.id().with("preset-more-menu");
        gui::toggle_on_click(more, menu);
        // Clicks inside leave the popup open, so the checkbox can be toggled repeatedly; the
        // entries made by menu_item close it themselves.
        gui::popup_below(row, menu, more, gui::PopupClose::OnClickOutside, [&](gui::Ui& m) {
          bool thumbs = app.state.presetThumbs;
          gui::Response r = gui::widgets::checkbox(m, thumbs, std::string(i18n::tr("Show Thumbnails")));
          widgets::register_widget(ctx, "presetMenu:thumbnails", r.rect);
          if (r.changed) app.state.presetThumbs = thumbs;
          gui::widgets::separator(m);
          if (menu_item(m, "Import Presets…")) (void)app.run_typed("file.importPresets", json::Value::object());
          const bool any_user = std::any_of(session.presets.begin(), session.presets.end(),
                                            [](const Preset& p) { return !p.builtin; });
          if (menu_item(m, "Export User Presets…", any_user))
            (void)app.run_typed("file.exportPresets", json::Value::object());
        });
      }
    }
    widgets::divider(panel);

    // The amount of the preset applied last.
    std::optional<AppliedPreset> applied = ctx.data().get<AppliedPreset>(kAmountId);
    // A stale record is removed, not just hidden, so the slider can't return if the session later
    // happens to match it again.
    if (applied && !applied->is_current(session)) {
      ctx.data().remove<AppliedPreset>(kAmountId);
      applied.reset();
    }
    if (applied) {
      const widgets::SliderOut out = widgets::slider(panel, amount_spec(), true, std::nullopt, applied->amount);
      if (out.value) {
        // Replaces the last step instead of adding one: going from 100 to 60 undoes the apply at
        // 100 and applies again at 60, leaving one history entry. The is_current check above
        // guarantees that the step undone is the preset's.
        if (app.run_typed("edit.undo", json::Value::object())) {
          const double v = *out.value;
          if (app.run_typed("preset.apply", json::Object{{"amount", v}, {"id", applied->preset_id}})) {
            // The two commands have moved the session on, so the record is taken anew; with the
            // old one the slider could vanish in the next frame, in the middle of a drag.
            ctx.data().insert(kAmountId, AppliedPreset::make(session, applied->preset_id, v));
          } else {
            (void)app.run_typed("edit.redo", json::Value::object());
            ctx.data().remove<AppliedPreset>(kAmountId);
          }
        }
      }
      widgets::divider(panel);
    }

    // Preview settings, thumbnails and the groups.
    const std::optional<PhotoId> active = session.active();
    // Null when no photo is active, in which case no row gets a preview.
    engine::Settings own = active ? session.develop_of(*active) : nullptr;
    const bool thumbs = active && app.state.presetThumbs;
    // Each row has this one height; visible_rows and the spacers for skipped rows depend on it.
    const float h = thumbs ? 54 : 26;
    GroupCache cache = ctx.data().get<GroupCache>(kGroupedId).value_or(GroupCache{});
    // Regroups on the first frame and whenever the preset generation differs. The local copy
    // shares ownership, so `groups` stays valid for the whole frame even if the stored entry is
    // replaced.
    if (!cache.second || cache.first != session.preset_generation) {
      cache = {session.preset_generation, std::make_shared<const std::vector<Group>>(grouped(session.presets))};
      ctx.data().insert(kGroupedId, cache);
    }
    const std::vector<Group>& groups = *cache.second;

    // A click is only noted here and applied after the list is drawn, so the remaining rows are
    // still laid out against the state they started with.
    std::optional<std::string> clicked;
    auto area = gui::ScrollArea::vertical().id_salt("presets-scroll").min_scrolled_height(0);
    auto scrolled = area.show(panel, [&](gui::Ui& list) {
      list.style_mut().spacing.item_spacing.y = 0;
      for (const Group& g : groups) {
        // The fold state is kept per group name, and a group with no stored state starts open.
        const gui::Id open_id = gui::Id("preset-group").with(g.name);
        const bool open = ctx.data().get<bool>(open_id).value_or(true);
        auto [hr, header] = list.allocate_exact_size(gui::vec2(list.available_width(), 32), gui::Sense::click());
        widgets::register_widget(ctx, "presetGroup:" + g.name, hr);
        // Groups holding a built-in preset and the group "User Presets" have translatable names;
        // other names are the user's own text.
        const std::string group_name = g.builtin || g.name == "User Presets" ? std::string(i18n::tr(g.name)) : g.name;
        if (list.is_visible()) {
          icons::paint_with(list.painter(), Rect::from_center_size(gui::pos2(hr.min.x + 22, hr.center().y), gui::Vec2::splat(12)),
                            open ? icons::Icon::ChevronDown : icons::Icon::ChevronRight, t.text);
          widgets::fitted_text(list, header, Rect(gui::pos2(hr.min.x + 36, hr.min.y), gui::pos2(std::max(hr.max.x - 8, hr.min.x + 37), hr.max.y)),
                               gui::Align2::left_center(), group_name, theme::Tokens::semibold(13), t.text);
        }
        // `open` was read before the click, so the group folds or unfolds in the next frame.
        if (header.is_clicked()) ctx.data().insert(open_id, !open);
        gui::context_menu(header, [&](gui::Ui& m) {
          if (menu_item(m, "Export Group…"))
            (void)app.run_typed("file.exportPresets", json::Object{{"group", g.name}});
        });
        if (!open) continue;
        const float y0 = list.cursor().y;
        const Rect clip = list.clip_rect();
        const auto [first, end] = visible_rows(g.indices.size(), h, y0, clip.min.y, clip.max.y);
        // One spacer stands in for the rows above the clip, for example 14 rows of 26 as 364
        // points, so the drawn rows and the scroll range stay where a full layout would put them.
        if (first > 0) list.add_space(static_cast<float>(first) * h);
        for (std::size_t k = first; k < end; ++k) {
          const std::size_t index = g.indices[k];
          // The positions were taken before this loop, and a menu command such as a delete can
          // shorten the list while it runs. An empty space of the same height keeps the layout
          // steady.
          if (index >= session.presets.size()) {
            list.add_space(h);
            continue;
          }
          const Preset& p = session.presets[index];
          auto [rr, row] = list.allocate_exact_size(gui::vec2(list.available_width(), h), gui::Sense::click());
          widgets::register_widget(ctx, "preset:" + p.id, rr);
          const std::string name = shown_name(p);
          if (list.is_visible()) {
            if (applied && applied->preset_id == p.id)
              list.painter().rect_filled(rr, gui::CornerRadius{}, t.control_on);
            else if (row.hovered)
              list.painter().rect_filled(rr, gui::CornerRadius{}, widgets::times(t.control_hover, 0.7f));
          }
          std::optional<DevelopSettings> preview;
          // Works out the settings only for rows that need them. The preset goes on top of the
          // photo's own settings at 1.0, which is the full strength the command calls 100.
          if ((thumbs || row.hovered) && own) preview = p.apply(*own, 1.0).settings;
          float text_x = rr.min.x + 40;
          if (thumbs && preview) {
            const Rect box = Rect::from_min_size(rr.min + gui::vec2(36, 5), gui::vec2(66, h - 10));
            if (list.is_visible()) list.painter().rect_filled(box, gui::CornerRadius::same(2), t.surface_sunken);
            // Either the job or its texture may be absent; the sunken box then stays as a
            // placeholder and the next frame asks again.
            if (auto job = session.variant_job(*active, *preview, 128))
              if (const render::Tex* tex = app.renderer.variant(std::move(*job)); tex && list.is_visible()) {
                const float a = static_cast<float>(tex->width) / std::max(static_cast<float>(tex->height), 1.0f);
                const float b = box.width() / std::max(box.height(), 1.0f);
                Rect uv(gui::pos2(0, 0), gui::pos2(1, 1));
                // Crops the longer side so that the image covers the 66 by 44 box, where b is 1.5.
                // A 128 by 64 texture has a = 2 and shows x from 0.125 to 0.875; one with a = 0.75
                // shows y from 0.25 to 0.75.
                if (a > b)
                  uv = Rect(gui::pos2((1 - b / a) / 2, 0), gui::pos2((1 + b / a) / 2, 1));
                else
                  uv = Rect(gui::pos2(0, (1 - a / b) / 2), gui::pos2(1, (1 + a / b) / 2));
                list.painter().image(tex->handle.id(), box, uv, gui::Color32::from_rgb(255, 255, 255));
              }
            text_x = box.max.x + 10;
          }
          if (list.is_visible()) {
            // Cut before the favourite's star.
            const float end = std::max(rr.max.x - (p.favorite ? 32.0f : 8.0f), text_x + 1);
            // The star's left edge is 26 points from the row's right edge, so a text ending at 32
            // clears it by 6. The lower bound of text_x + 1 keeps the rectangle from turning
            // inside out in a narrow panel.
            widgets::fitted_text(list, row, Rect(gui::pos2(text_x, rr.min.y), gui::pos2(end, rr.max.y)),
                                 gui::Align2::left_center(), name, gui::FontId::proportional(13), t.text);
            if (p.favorite)
              icons::paint_with(list.painter(), Rect::from_center_size(gui::pos2(rr.max.x - 20, rr.center().y),
                                                                      gui::Vec2::splat(12)),
                                icons::Icon::StarFilled, t.icon_strong);
          }
          if (row.hovered && preview) {
            const std::string label = preview_label(name);
            app.hover_preview = OmbrevalisApp::HoverPreview{*preview, label};
            // The photo is stored too, so that the preview isn't carried over to another photo.
            if (active) ctx.data().insert(kLastHoverId, LastHover{*active, p, label});
          }
          if (row.is_clicked()) clicked = p.id;
          gui::context_menu(row, [&](gui::Ui& m) { row_menu(app, m, p, groups); });
        }
        // Makes up for the rows below the clip; without it the scroll range would shrink to what
        // is drawn.
        if (end < g.indices.size()) list.add_space(static_cast<float>(g.indices.size() - end) * h);
      }
      list.add_space(30);
    });

    // A row click applies at full strength.
    if (clicked) {
      if (app.run_typed("preset.apply", json::Object{{"amount", 100}, {"id", *clicked}})) {
        ctx.data().insert(kAmountId, AppliedPreset::make(session, *clicked, 100));
        // Otherwise the fallback below would lay the preset over settings that already contain it.
        ctx.data().remove<LastHover>(kLastHoverId);
        for (const Preset& p : session.presets)
          if (p.id == *clicked) app.toast_for(&ctx, preview_label(shown_name(p)), 1.4);
      }
    }
    // The preview stays steady while the pointer crosses the list's gaps.
    if (panel.rect_contains_pointer(scrolled.inner_rect)) {
      // Steps in only when no row has set a preview in this frame. The preset is applied to the
      // current settings again, so the preview follows edits made in the meantime.
      if (!app.hover_preview && own && active)
        if (auto last = ctx.data().get<LastHover>(kLastHoverId); last && last->photo == *active)
          app.hover_preview = OmbrevalisApp::HoverPreview{last->preset.apply(*own, 1.0).settings, last->label};
    } else {
      // Forgotten on leaving, so coming back over a gap shows no old preview.
      ctx.data().remove<LastHover>(kLastHoverId);
    }
  });
}

}  // namespace ui::panels::presets
