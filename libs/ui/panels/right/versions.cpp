// The versions page: Create Version, the Named / Auto tabs and one row per
// version (thumbnail, name, time, check mark), with its menu and preview.

#include "catalog/dates.hpp"
#include "gui/containers.hpp"
#include "gui/widgets.hpp"
#include "json/json.hpp"
#include "ui/app/app.hpp"
#include "ui/dialogs/host.hpp"
#include "ui/panels/right/right.hpp"
#include "ui/widgets/icons.hpp"
#include "ui/widgets/labels.hpp"
#include "ui/widgets/widgets.hpp"
#include "ui/panels/right/text.hpp"

namespace ui::panels::right {

// Cuts an English date and time to a short form: "January 5, 2025 at 3:04:05 PM" becomes "Jan 5,
// 2025, 3:04 PM". The clock must carry its seconds, because everything from the last colon on is
// dropped. A text without " at ", or whose time has no space before its AM or PM, gives the date
// alone.
std::string shorten_time(std::string_view text) {
  std::string_view date = text, time;
  bool has_time = false;
  if (const std::size_t at = text.find(" at "); at != std::string_view::npos) {
    date = text.substr(0, at);
    time = text.substr(at + 4);
    has_time = true;
  }
  std::string d(date);
  // The first word, the month, keeps at most three letters; `min` stops a shorter word from taking
  // the space along with it.
  if (const std::size_t sp = date.find(' '); sp != std::string_view::npos)
    d = std::string(date.substr(0, std::min<std::size_t>(3, sp))) + " " + std::string(date.substr(sp + 1));
  if (has_time) {
    if (const std::size_t last = time.rfind(' '); last != std::string_view::npos) {
      std::string_view c = time.substr(0, last), s = time.substr(last + 1);
      if (const std::size_t colon = c.rfind(':'); colon != std::string_view::npos) c = c.substr(0, colon);
      return fmt("{}, {} {}", d, c, s);
    }
  }
  return d;
}

// Only the English text goes through shorten_time, which looks for the English word "at"; the
// other languages show their own date form uncut.
std::string version_time(std::string_view created, i18n::Locale locale) {
  if (locale == i18n::Locale::En) return shorten_time(catalog::dates::display_time(created));
  return i18n::display_time(created);
}

// The count is filled in after translation, so each language can put the number where it needs it;
// three named versions give "Named (3)" in English.
std::string tab_label(bool automatic, std::size_t n, i18n::Locale locale) {
  return automatic ? fmt(i18n::tr(locale, "Auto ({})"), n) : fmt(i18n::tr(locale, "Named ({})"), n);
}

std::string version_hover(std::string_view name, i18n::Locale locale) {
  return fmt(i18n::tr(locale, "Version: {}"), name);
}

// Opens the dialog with the present name filled in; the renaming itself is left to
// "version.rename". The name is read from the active photo, and with no such photo or an index
// past its versions the dialog opens with an empty name.
void rename_version_prompt(OmbrevalisApp& app, std::size_t index) {
  std::string name;
  if (const auto active = app.session.active())
    if (const catalog::model::Photo* p = app.session.catalog.photo(*active); p && index < p->versions.size())
      name = p->versions[index].name;
  dialogs::prompt(app, "Rename Version", "Version name", std::move(name), "version.rename", index_arg(index), "name");
}

namespace {

// The part of a picture, in texture coordinates from 0 to 1, that fills the well without
// stretching; the longer side is cropped equally at both ends. A 160 by 80 picture in a 72 by 48
// well has a = 2 and b = 1.5, so it shows from 0.125 to 0.875 across and its full height. The
// `max` keeps a height of zero from dividing.
gui::Rect cover(float w, float h, float well_w, float well_h) {
  const float a = w / std::max(h, 1.0f), b = well_w / well_h;
  if (a > b) return gui::Rect(gui::pos2((1 - b / a) / 2, 0), gui::pos2((1 + b / a) / 2, 1));
  return gui::Rect(gui::pos2(0, (1 - a / b) / 2), gui::pos2(1, (1 + a / b) / 2));
}

}  // namespace

void versions(OmbrevalisApp& app, gui::Ui& ui, const catalog::model::Photo& photo, const theme::Tokens& t, PhotoId id) {
  const i18n::Locale locale = i18n::language();
  if (widgets::text_button(ui, "versionCreate", "Create Version", false).is_clicked())
    run(app, "version.create", json::Value::object());
  ui.add_space(8);
  gui::Context& ctx = ui.ctx();
  const gui::Id tab_id("versions-tab");
  // The tab is kept under one fixed id, not one per photo, so the choice stays when another photo
  // is shown. It starts on Named.
  bool automatic = ctx.data().get<bool>(tab_id).value_or(false);
  std::size_t named = 0;
  for (const auto& v : photo.versions) named += v.auto_saved ? 0 : 1;
  const std::size_t autos = photo.versions.size() - named;
  const std::vector<std::pair<std::string, std::string>> items{{tab_label(false, named, locale), "named"},
                                                               {tab_label(true, autos, locale), "auto"}};
  // `automatic` changes before the list is chosen below, so a click on a tab switches the rows in
  // the same pass.
  if (auto picked = widgets::segmented(ui, "versionsTab", items, automatic ? 1 : 0, 2)) {
    automatic = *picked == 1;
    ctx.data().insert(tab_id, automatic);
  }
  ui.add_space(6);
  const auto shown = versions_of_kind(photo.versions, automatic);
  if (shown.empty()) {
    gui::widgets::LabelOptions o;
    o.color = t.text_muted;
    gui::widgets::label(ui, std::string(i18n::tr(automatic ? "No automatic versions." : "No versions yet. Create one to keep this look.")), o);
    return;
  }
  // Walks the list from its end. `i` is the place in photo.versions, not in the list shown: with
  // named, auto, named, the second named version has index 2. The commands and the rename prompt
  // need that index.
  for (auto it = shown.rbegin(); it != shown.rend(); ++it) {
    const std::size_t i = it->first;
    const catalog::model::Version& v = *it->second;
    const auto [row, r] = ui.allocate_exact_size(gui::vec2(ui.available_width(), 58), gui::Sense::click());
    widgets::register_widget(ctx, "version:" + std::to_string(i), row);
    // Compared by value, so several versions with equal settings can all carry the check mark.
    const bool current = v.settings && photo.develop && *v.settings == *photo.develop;
    const gui::Painter p = ui.painter();
    if (r.hovered) p.rect_filled(row, gui::CornerRadius::same(4), widgets::times(t.control_hover, 0.7f));
    // The well is 72 by 48, the size also given to `cover` below, with 5 left above and below it
    // in the row of 58.
    const gui::Rect well(gui::pos2(row.min.x + 4, row.min.y + 5), gui::pos2(row.min.x + 76, row.min.y + 53));
    p.rect_filled(well, gui::CornerRadius::same(2), t.surface_sunken);
    if (v.settings)
      if (auto job = app.session.variant_job(id, *v.settings, 160))
        if (const render::Tex* tex = app.renderer.variant(std::move(*job)))
          p.image(tex->handle.id(), well, cover(static_cast<float>(tex->width), static_cast<float>(tex->height), 72, 48),
                  gui::Color32::from_rgb(255, 255, 255));
    // An automatic version is named by its date, in English: the window
    // shows the date in the user's language. A long name ends in "…".
    const std::string title = v.auto_saved && locale != i18n::Locale::En ? i18n::display_time(v.created) : v.name;
    const gui::FontId title_font = theme::Tokens::semibold(13);
    // The title stops 24 short of the row's right edge, clear of the check mark, which starts 21
    // from it.
    const auto g = widgets::one_line(ctx, title, title_font, t.text_strong, row.max.x - 24 - (well.max.x + 10));
    p.galley(gui::pos2(well.max.x + 10, row.min.y + 18 - g->size().y / 2), g, t.text_strong);
    // The time is not shortened to fit as the title is, so it is clipped to the row.
    p.with_clip_rect(row).text(gui::pos2(well.max.x + 10, row.min.y + 38), gui::Align2::left_center(),
                               version_time(v.created, locale), gui::FontId::proportional(11), t.text_muted);
    if (current) {
      const gui::Pos2 c(row.max.x - 14, row.center().y);
      icons::paint_with(p, gui::Rect(gui::pos2(c.x - 7, c.y - 7), gui::pos2(c.x + 7, c.y + 7)), icons::Icon::Check, t.accent);
    } else if (r.hovered && v.settings) {
      app.hover_preview = OmbrevalisApp::HoverPreview{*v.settings, version_hover(v.name, locale)};
    }
    // The double click is tested first, so the pass that reports it opens the prompt and does not
    // restore as well. A single click on the current version does nothing.
    if (r.is_double_clicked()) rename_version_prompt(app, i);
    else if (r.is_clicked() && !current) run(app, "version.restore", index_arg(i));
    gui::on_hover_text(r, std::string(i18n::tr(current ? "The photo has these settings"
                                                        : "Click to restore · double-click to rename")));
    gui::context_menu(r, [&](gui::Ui& menu) {
      if (menu.button(std::string(i18n::tr("Restore"))).is_clicked()) run(app, "version.restore", index_arg(i));
      if (menu.button(std::string(i18n::tr("Update with Current Settings"))).is_clicked())
        run(app, "version.update", index_arg(i));
      if (menu.button(std::string(i18n::tr("Rename…"))).is_clicked()) rename_version_prompt(app, i);
      // Unlike its neighbours, this command gets the version's name and not its index.
      if (menu.button(std::string(i18n::tr("Set as Before"))).is_clicked())
        run(app, "beforeAfter.setBefore", json::Object{{"source", "version"}, {"name", v.name}});
      menu.separator();
      if (menu.button(std::string(i18n::tr("Delete"))).is_clicked()) run(app, "version.delete", index_arg(i));
    });
  }
}

}  // namespace ui::panels::right
