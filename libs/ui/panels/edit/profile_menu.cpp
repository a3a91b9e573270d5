// The profile menu of the header's profile row: favourites, recent ones, the
// built-in and imported groups, the favourite switch and "Browse…". A
// hovered entry previews its profile on the loupe; a click applies it.
#include <algorithm>

#include "engine/presets/profiles.hpp"
#include "gui/containers.hpp"
#include "gui/widgets.hpp"
#include "ui/app/app.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/panels/edit/edit.hpp"
#include "ui/widgets/labels.hpp"

namespace ui::panels::edit {
namespace {

// Filled by the entries while the menu is drawn and read once at the end of profile_menu. Both
// stay empty when nothing is touched; a later entry overwrites an earlier one.
struct Picked {
  std::optional<std::string> chosen, hovered;
};

// The registry word keeps widget names apart when one profile is listed several times, as in
// "profileMenu:fav:x" and "profileMenu:recent:x". Click and hover are noted independently, so one
// entry can set both in the same pass.
void entry(gui::Ui& ui, std::string_view current, std::string_view id, const std::string& name,
           std::string_view registry, Picked& picked) {
  gui::Response r = gui::widgets::selectable_label(ui, id == current, name);
  widgets::register_widget(ui.ctx(), "profileMenu:" + std::string(registry) + ":" + std::string(id), r.rect);
  if (r.is_clicked()) picked.chosen = std::string(id);
  if (r.hovered) picked.hovered = std::string(id);
}

}  // namespace

// An id the session can't resolve is shown as it stands, so the result is still usable as a label.
std::string profile_display_name(const OmbrevalisApp& app, std::string_view id) {
  const auto info = app.session.profile_info(id);
  if (!info) return std::string(id);
  // Built-in names are translation keys; the name of any other profile is returned untouched, even
  // if it happens to match a key.
  if (engine::presets::profile(id)) return std::string(i18n::tr(info->first));
  return std::string(info->first);
}

// Each wording is translated as a whole sentence with a slot, which lets a language put the name
// where its grammar needs it.
std::string favorite_text(std::string_view name, bool remove) {
  return i18n::fill(i18n::tr(remove ? "Remove “{}” from Favorites" : "Add “{}” to Favorites"), {name});
}

std::string profile_hover_label(std::string_view name) { return i18n::fill(i18n::tr("Profile: {}"), {name}); }

// The sort is needed for more than order: std::unique drops only neighbouring duplicates. {"Film",
// "BW", "Film"} is sorted to {"BW", "Film", "Film"} and ends as {"BW", "Film"}.
std::vector<std::string> lut_groups(const std::vector<engine::cmd::lut_profiles::LutProfile>& luts) {
  std::vector<std::string> groups;
  for (const auto& l : luts) groups.push_back(l.group);
  std::sort(groups.begin(), groups.end());
  groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
  return groups;
}

// Draws the whole menu first and gathers the outcome in picked, so preview and choice are dealt
// with in one place, whichever section or submenu the entry was in.
void profile_menu(OmbrevalisApp& app, gui::Ui& ui, const DevelopSettings& settings) {
  const theme::Tokens t = theme::Tokens::get_or_charcoal(ui.ctx());
  const std::string& current = settings.profile.id;
  Picked picked;

  // 1. Favourites and recent profiles.
  for (const auto& [title, key, list] : {std::tuple{"Favorites", "fav", &app.session.profile_favorites},
                                         std::tuple{"Recent", "recent", &app.session.profile_recent}}) {
    // Ids are resolved before anything is drawn. A favourite or recent id whose profile can't be
    // found is left out here, though it stays in the session's list.
    std::vector<std::pair<std::string, std::string>> known;
    for (const std::string& id : *list)
      if (app.session.profile_info(id)) known.emplace_back(id, profile_display_name(app, id));
    // Tested before the title, so a section with no resolvable entries leaves neither a heading
    // nor a separator.
    if (known.empty()) continue;
    gui::widgets::LabelOptions o;
    o.color = t.text_muted;
    o.font = theme::Tokens::semibold(11.5f);
    gui::widgets::label(ui, std::string(i18n::tr(title)), o);
    for (const auto& [id, name] : known) entry(ui, current, id, name, key, picked);
    gui::widgets::separator(ui);
  }
  // 2. Built-in groups; 3. imported LUT groups.
  for (std::string_view group : engine::presets::profile_groups()) {
    // The submenu's entries write to the same picked by reference, so a choice made inside it
    // reaches the code at the end.
    gui::Response r = gui::menu_button(ui, std::string(i18n::tr(group)), [&](gui::Ui& sub) {
      for (const auto& row : engine::presets::profiles())
        if (row.group == group) entry(sub, current, row.id, std::string(i18n::tr(row.name)), "group", picked);
    });
    widgets::register_widget(ui.ctx(), "profileMenu:groupMenu:" + std::string(group), r.rect);
  }
  // The groups are derived from the same list that is filtered below, so each submenu has at least
  // one entry. Their titles are shown as stored, without translation.
  for (const std::string& group : lut_groups(app.session.lut_profiles)) {
    gui::Response r = gui::menu_button(ui, group, [&](gui::Ui& sub) {
      for (const auto& lut : app.session.lut_profiles)
        if (lut.group == group) entry(sub, current, lut.id, lut.name, "group", picked);
    });
    widgets::register_widget(ui.ctx(), "profileMenu:lutGroupMenu:" + group, r.rect);
  }
  gui::widgets::separator(ui);
  // 5. The favourite switch; 6. Browse….
  if (app.session.profile_info(current)) {
    const auto& favs = app.session.profile_favorites;
    // Decides just the wording. The command sent on a click carries the id alone and is the same
    // for adding and removing.
    const bool is_fav = std::find(favs.begin(), favs.end(), current) != favs.end();
    gui::Response r = gui::widgets::button(ui, favorite_text(profile_display_name(app, current), is_fav));
    widgets::register_widget(ui.ctx(), "profileMenu:toggleFavorite", r.rect);
    if (r.is_clicked()) send(app, "profile.favorite", json::Object{{"id", current}});
  }
  gui::Response browse = gui::widgets::button(ui, std::string(i18n::tr("Browse…")));
  widgets::register_widget(ui.ctx(), "profileMenu:browse", browse.rect);
  if (browse.is_clicked()) send(app, "panel.profiles", json::Value::object());

  // After the items: the hover preview, then the choice.
  if (picked.hovered && *picked.hovered != current && app.session.profile_info(*picked.hovered)) {
    // A full copy of the settings with only the profile id and its amount replaced, so the preview
    // shows the profile at 100 together with the photo's other edits, and the real settings stay
    // unchanged.
    DevelopSettings preview = settings;
    preview.profile.id = *picked.hovered;
    preview.profile.amount = 100;
    app.hover_preview = OmbrevalisApp::HoverPreview{std::move(preview),
                                                    profile_hover_label(profile_display_name(app, *picked.hovered))};
  }
  // Sent last, after the drawing code has finished reading current and settings.
  if (picked.chosen) send(app, "develop.profile", json::Object{{"id", *picked.chosen}});
}

}  // namespace ui::panels::edit
