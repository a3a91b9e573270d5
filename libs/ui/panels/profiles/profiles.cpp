// The profile browser page: header, current profile and amount, and the
// sections of preview tiles.
#include "ui/panels/profiles/profiles.hpp"

#include <algorithm>
#include <cmath>

#include "engine/presets/profiles.hpp"
#include "gui/containers.hpp"
#include "ui/app/app.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/panels/edit/edit.hpp"
#include "ui/widgets/theme.hpp"
#include "ui/widgets/widgets.hpp"

namespace ui::panels::profiles {
namespace {

using develop::settings::DevelopSettings;
using gui::Rect;

struct Entry {
  std::string id, name, group;
};
// `key` is set for Favorites alone and goes into the widget ids, since a favorite also appears in
// its own group. `lut` marks sections whose titles and names are shown untranslated.
struct Section {
  std::string title, key;
  bool lut = false;
  std::vector<Entry> entries;
};
// The id is enough here, because the settings are rebuilt from it and the photo's current state
// when the preview is restored.
struct LastHover {
  catalog::model::PhotoId photo;
  std::string id;
};
const gui::Id kLastHover("last-profile-hover");

// Gathers the sections anew on each call: favorites first, then the built-in groups, then the
// groups of the LUT profiles. Entries own their strings and so don't depend on the session's
// lists.
std::vector<Section> sections(const OmbrevalisApp& app) {
  std::vector<Section> out;
  Section favs{"Favorites", "fav", false, {}};
  // A favorite whose profile can't be found is left out; if none remains, the section is dropped
  // as well.
  for (const std::string& id : app.session.profile_favorites)
    if (auto info = app.session.profile_info(id))
      favs.entries.push_back({id, std::string(info->first), std::string(info->second)});
  if (!favs.entries.empty()) out.push_back(std::move(favs));
  for (std::string_view group : engine::presets::profile_groups()) {
    Section s{std::string(group), "", false, {}};
    for (const auto& row : engine::presets::profiles())
      if (row.group == group) s.entries.push_back({std::string(row.id), std::string(row.name), std::string(row.group)});
    out.push_back(std::move(s));
  }
  for (const std::string& group : edit::lut_groups(app.session.lut_profiles)) {
    Section s{group, "", true, {}};
    for (const auto& lut : app.session.lut_profiles)
      if (lut.group == group) s.entries.push_back({lut.id, lut.name, lut.group});
    out.push_back(std::move(s));
  }
  return out;
}

// Texture range that fills `box` without distortion, cutting the longer side equally at both ends.
// For a 4:3 box, a 256 by 128 texture shows x from about 0.167 to 0.833, and a square one shows y
// from 0.125 to 0.875. The lower bounds of 1 prevent a division by zero.
Rect cover_uv(float tex_w, float tex_h, Rect box) {
  const float a = tex_w / std::max(tex_h, 1.0f), b = box.width() / std::max(box.height(), 1.0f);
  if (a > b) return Rect(gui::pos2((1 - b / a) / 2, 0), gui::pos2((1 + b / a) / 2, 1));
  return Rect(gui::pos2(0, (1 - a / b) / 2), gui::pos2(1, (1 + a / b) / 2));
}

}  // namespace

// Changing the profile starts it at amount 100, as a click on its tile does. Passing the id
// already set returns the settings unchanged, with the amount the user chose.
DevelopSettings with_profile_id(const DevelopSettings& settings, std::string_view id) {
  DevelopSettings out = settings;
  if (out.profile.id != id) {
    out.profile.id = std::string(id);
    out.profile.amount = 100;
  }
  return out;
}

// Two columns share the width left by the 22-point margins and the 8-point gap: 320 gives 134 by
// 101. Below a width of 132 the tile stays at 40 by 30 and no longer fits.
std::pair<float, float> tile_size(float width) {
  const float w = std::max((width - 44 - 8) * 0.5f, 40.0f);
  return {w, std::round(w * 0.75f)};
}

void show(OmbrevalisApp& app, gui::Ui& ui, catalog::model::PhotoId photo) {
  gui::Context& ctx = ui.ctx();
  const theme::Tokens t = theme::Tokens::get_or_charcoal(ctx);
  // Taken before anything is laid out and used at the end to tell whether the pointer is still on
  // the page.
  const Rect page = ui.max_rect();
  engine::Settings stored = app.session.develop_of(photo);
  // A photo without stored settings is shown with the defaults. `working` is a copy, so `current`,
  // which refers into it, isn't affected by commands sent further down.
  const DevelopSettings working = stored ? *stored : DevelopSettings{};
  const std::string& current = working.profile.id;

  // Header.
  const Rect strip = ui.allocate_space(gui::vec2(ui.available_width(), 46));
  {
    gui::Ui back = ui.child_ui(Rect::from_min_size(strip.min + gui::vec2(12, 9), gui::vec2(28, 28)), gui::Layout::left_to_right());
    if (widgets::icon_button(back, "profilesBack", icons::Icon::ChevronLeft, false, gui::vec2(28, 28), true, "Back to Edit")
            .is_clicked())
      app.state.right = state::RightPanel::edit;
  }
  if (ui.is_visible())
    widgets::fitted_text(ui, "profilesTitle", Rect(gui::pos2(strip.min.x + 46, strip.min.y + 4), gui::pos2(std::max(strip.max.x - 8, strip.min.x + 47), strip.max.y)),
                         gui::Align2::left_center(), i18n::tr("Profiles"), theme::Tokens::semibold(15), t.text_strong);
  widgets::divider(ui);

  // The current profile and its amount.
  const Rect row = ui.allocate_space(gui::vec2(ui.available_width(), 34));
  // An unknown profile is shown as "Color". Built-in names are translated, and the others appear
  // as they are stored.
  const auto info = app.session.profile_info(current);
  const std::string name = !info ? std::string(i18n::tr("Color"))
                           : engine::presets::profile(current) ? std::string(i18n::tr(info->first))
                                                               : std::string(info->first);
  if (ui.is_visible()) {
    // The caption and the name, each cut with "…" at its end of the row.
    const float name_x = std::min(row.min.x + 84, row.max.x - 8);
    widgets::fitted_text(ui, "profileCaption", Rect(gui::pos2(row.min.x + 24, row.min.y), gui::pos2(std::max(name_x - 6, row.min.x + 25), row.max.y)),
                         gui::Align2::left_center(), i18n::tr("Profile"), gui::FontId::proportional(13), t.text_muted);
    widgets::fitted_text(ui, "profileName", Rect(gui::pos2(name_x, row.min.y), gui::pos2(std::max(row.max.x - 8, name_x + 1), row.max.y)),
                         gui::Align2::left_center(), name, gui::FontId::proportional(14), t.text);
  }
  // This one profile gets no amount control.
  if (current != "zv.color") {
    edit::control(app, ui, working, "profile.amount", true);
    ui.add_space(6);
  }
  widgets::divider(ui);

  // The sections of tiles.
  const auto& favs = app.session.profile_favorites;
  for (const Section& s : sections(app)) {
    // The kind is part of the id, so a LUT group and a built-in group with the same title fold
    // independently.
    const gui::Id open_id = gui::Id("profile-group").with(s.lut ? "lut" : "builtin").with(s.title);
    const bool open = ctx.data().get<bool>(open_id).value_or(true);
    auto [hr, header] = ui.allocate_exact_size(gui::vec2(ui.available_width(), 32), gui::Sense::click());
    widgets::register_widget(ctx, (s.lut ? "profileGroup:lut:" : "profileGroup:") + s.title, hr);
    if (ui.is_visible()) {
      icons::paint_with(ui.painter(), Rect::from_center_size(gui::pos2(hr.min.x + 22, hr.center().y), gui::Vec2::splat(12)),
                        open ? icons::Icon::ChevronDown : icons::Icon::ChevronRight, t.text);
      // The count is drawn first because its left edge decides where the title must end.
      const Rect count = ui.painter().text(gui::pos2(hr.max.x - 22, hr.center().y), gui::Align2::right_center(),
                                           std::to_string(s.entries.size()), gui::FontId::proportional(12), t.text_muted);
      widgets::fitted_text(ui, header, Rect(gui::pos2(hr.min.x + 36, hr.min.y), gui::pos2(std::max(count.min.x - 6, hr.min.x + 37), hr.max.y)),
                           gui::Align2::left_center(), s.lut ? s.title : std::string(i18n::tr(s.title)),
                           theme::Tokens::semibold(13), t.text);
    }
    if (header.is_clicked()) ctx.data().insert(open_id, !open);
    if (!open) continue;
    const auto [w, h] = tile_size(ui.available_width());
    for (std::size_t i = 0; i < s.entries.size(); i += 2) {
      // The 30 extra points are the 24 of the caption, which belongs to the tile, and a gap of 6.
      // With an odd number of entries the last band holds a single tile.
      const Rect band = ui.allocate_space(gui::vec2(ui.available_width(), h + 30));
      for (std::size_t j = i; j < std::min(i + 2, s.entries.size()); ++j) {
        const Entry& e = s.entries[j];
        // For a tile width of 134 the columns start 22 and 164 points from the left edge.
        const float x = band.min.x + 22 + static_cast<float>(j - i) * (w + 8), y = band.min.y;
        const Rect tile(gui::pos2(x, y), gui::pos2(x + w, y + h + 24));
        const Rect image(gui::pos2(x, y), gui::pos2(x + w, y + h));
        // The section key keeps the two tiles of a favorite apart; with the same id for both, they
        // would share one interaction.
        const std::string cell = s.key.empty() ? "profileCell:" + e.id : "profileCell:" + s.key + ":" + e.id;
        // The tile with its caption is one click target. The star is not a widget of its own, so
        // hover and click handling below test the pointer against its rectangle.
        gui::Response r = ui.interact(tile, gui::Id(cell), gui::Sense::click());
        widgets::register_widget(ctx, cell, tile);
        const DevelopSettings settings = with_profile_id(working, e.id);
        const bool is_current = e.id == current;
        const std::string shown = s.lut || !engine::presets::profile(e.id) ? e.name : std::string(i18n::tr(e.name));
        const Rect star = Rect::from_center_size(gui::pos2(x + w - 13, y + 13), gui::Vec2::splat(20));
        widgets::register_widget(ctx, s.key.empty() ? "profileStar:" + e.id : "profileStar:fav:" + e.id, star);
        const bool fav = std::find(favs.begin(), favs.end(), e.id) != favs.end();
        const bool on_star = ui.rect_contains_pointer(star);
        if (ui.is_visible()) {
          gui::Painter p = ui.painter();
          p.rect_filled(image, gui::CornerRadius::same(3), t.surface_sunken);
          // Until the texture is there, the sunken background shows in its place.
          if (auto job = app.session.variant_job(photo, settings, 256))
            if (const render::Tex* tex = app.renderer.variant(std::move(*job)))
              p.image(tex->handle.id(), image,
                      cover_uv(static_cast<float>(tex->width), static_cast<float>(tex->height), image),
                      gui::Color32::from_rgb(255, 255, 255));
          if (is_current)
            p.rect_stroke(image.expand(1), gui::CornerRadius::same(4), gui::Stroke{2, t.foreground_max});
          else if (r.hovered)
            p.rect_stroke(image, gui::CornerRadius::same(3), gui::Stroke{1, t.text_muted});
          widgets::fitted_text(ui, r, Rect(gui::pos2(x + 2, y + h), gui::pos2(x + w, y + h + 24)), gui::Align2::left_center(),
                               shown, gui::FontId::proportional(12), is_current ? t.text_strong : t.text);
          // A favorite keeps its star visible; on other tiles it appears while they are hovered.
          if (fav || r.hovered) {
            p.circle_filled(star.center(), 10, gui::Color32::from_black_alpha(110));
            icons::paint_with(p, star.shrink2(gui::vec2(4, 0)), fav ? icons::Icon::StarFilled : icons::Icon::Star,
                              fav || on_star ? t.icon_strong : gui::Color32::from_rgb(255, 255, 255));
          }
        }
        // The star and the current tile set no preview of their own, so over them the fallback at
        // the end of the page keeps showing the last tile's.
        if (r.hovered && !on_star && !is_current) {
          app.hover_preview = OmbrevalisApp::HoverPreview{settings, edit::profile_hover_label(shown)};
          ctx.data().insert(kLastHover, LastHover{photo, e.id});
        }
        const std::string group = s.lut ? e.group : std::string(i18n::tr(e.group));
        gui::on_hover_text(r, shown + " (" + group + ")");
        if (r.is_clicked()) {
          const auto at = r.interact_pointer_pos;
          // A click without a pointer position counts as one on the tile, not on the star.
          if (at && star.contains(*at)) {
            edit::send(app, "profile.favorite", json::Object{{"id", e.id}});
          } else if (!is_current) {
            // Skipped for the current profile, as sending it again would put its amount back to
            // 100.
            edit::send(app, "develop.profile", json::Object{{"amount", 100}, {"id", e.id}});
            // The profile is now applied, so the remembered tile must not be previewed over it.
            ctx.data().remove<LastHover>(kLastHover);
          }
        }
      }
    }
    ui.add_space(6);
  }
  ui.add_space(30);

  // The preview stays on the last tile while the pointer is on the page.
  if (!ui.rect_contains_pointer(page)) {
    // Leaving the page ends the preview, and coming back between tiles doesn't revive it.
    ctx.data().remove<LastHover>(kLastHover);
  } else if (!app.hover_preview) {
    // Bridges gaps and headers, where no tile has set a preview in this frame. The photo must
    // match, and a profile that no longer exists is passed over.
    if (auto last = ctx.data().get<LastHover>(kLastHover); last && last->photo == photo)
      if (auto info = app.session.profile_info(last->id)) {
        const std::string shown = engine::presets::profile(last->id) ? std::string(i18n::tr(info->first))
                                                                     : std::string(info->first);
        app.hover_preview =
            OmbrevalisApp::HoverPreview{with_profile_id(working, last->id), edit::profile_hover_label(shown)};
      }
  }
}

}  // namespace ui::panels::profiles
