// The About window: the program's name, version, licence and font line,
// the support button and links, and the Contributors and Models tabs.
#include <algorithm>

#include "catalog/lock.hpp"
#include "gui/containers.hpp"
#include "gui/widgets.hpp"
#include "ui/app/app.hpp"
#include "ui/app/links.hpp"
#include "ui/dialogs/bodies.hpp"
#include "ui/dialogs/controls.hpp"
#include "ui/dialogs/texts.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/widgets/credits.hpp"

namespace ui::dialogs {

namespace {

// Settings of the build.
constexpr std::string_view kLicence = "GPL-3.0-or-later";
constexpr std::string_view kSupportUrl = "https://kessimbra.example/support";
constexpr std::string_view kWebsiteUrl = "https://kessimbra.example/veloro";
constexpr std::string_view kSourceUrl = "https://kessimbra.example/veloro/source";
constexpr std::string_view kMakerUrl = "https://kessimbra.example";

// Draws one translated link and registers it as "link:" plus the id, so "aboutWebsite" is found as
// "link:aboutWebsite". The address appears on hover, and the result of opening it is dropped.
void link(gui::Ui& ui, OmbrevalisApp& app, std::string_view id, std::string_view text, std::string_view url) {
  gui::Response r = gui::widgets::link(ui, std::string(i18n::tr(text)));
  widgets::register_widget(ui.ctx(), "link:" + std::string(id), r.rect);
  gui::on_hover_text(r, std::string(url));
  if (r.is_clicked()) (void)links::open(app, std::string(url));
}

}  // namespace

gui::Id about_tab_id() { return gui::Id("about_tab"); }

// The chosen tab lives in the context's data under about_tab_id, not in the dialog record, so code
// holding that id can read or set it between passes.
void about_body(gui::Ui& ui, state::Dialog&, DrawFrame& frame) {
  // Claims the width before anything is drawn, at most 680 and never more than is available, with
  // no height. The body therefore keeps this width even on a tab with narrow content.
  ui.expand_to_include_rect(gui::Rect::from_min_size(ui.cursor(), gui::vec2(std::min(680.0f, ui.available_width()), 0)));
  std::uint8_t tab = ui.ctx().data().get<std::uint8_t>(about_tab_id()).value_or(0);
  ui.horizontal([&](gui::Ui& row) {
    row.style_mut().spacing.item_spacing.x = 4;
    // Ids and labels run in parallel, and their index is the stored tab number: 1 and 2 are tested
    // below, and any other value falls through to the About page.
    const char* ids[] = {"aboutTab-about", "aboutTab-contributors", "aboutTab-models"};
    const char* labels[] = {"About", "Contributors", "Models"};
    for (std::uint8_t i = 0; i < 3; ++i)
      if (widgets::text_button(row, ids[i], labels[i], tab == i).is_clicked()) tab = i;
  });
  // Stored before the early returns below, so a click on any tab is kept. The page drawn in this
  // same pass already follows the new value.
  ui.ctx().data().insert<std::uint8_t>(about_tab_id(), tab);
  gui::widgets::separator(ui);
  if (tab == 1) {
    credits::contributors_ui([&app = frame.app](const std::string& url) { (void)links::open(app, url); }, ui);
    return;
  }
  if (tab == 2) {
    credits::models_ui(ui);
    return;
  }
  gui::widgets::LabelOptions name;
  name.font = theme::Tokens::semibold(20);
  name.color = frame.tokens.text_strong;
  gui::widgets::label(ui, "Kessimbra Veloro", name);
  // The sentence is translated with its {} still in place and the version is filled in afterwards,
  // so the translation key does not change from one version to the next.
  note(ui, fill(i18n::tr("Version {} — a photo library and raw developer"), {std::string(catalog::lock::program_version())}),
       frame.tokens.text);
  const bool chinese = i18n::language() == i18n::Locale::ZhHans || i18n::language() == i18n::Locale::ZhHant;
  note(ui, licence_line(kLicence, chinese), frame.tokens.text_muted);
  ui.add_space(10);
  gui::widgets::ButtonOptions b;
  b.fill = frame.tokens.accent;
  b.min_size = gui::vec2(260, 34);
  // The accent is dark enough in every theme for white text, not for the
  // theme's own.
  gui::Response support;
  // The scope confines the white text to this button; set on the outer ui, it would also colour
  // the links below. The response is carried out of the scope for the hover text, registration and
  // click.
  ui.scope([&](gui::Ui& s) {
    s.style_mut().visuals.override_text_color = gui::Color32::from_rgb(255, 255, 255);
    support = gui::widgets::button(s, std::string(i18n::tr("Get Kessimbra support")), b);
  });
  gui::on_hover_text(support, std::string(kSupportUrl));
  widgets::register_widget(ui.ctx(), "button:aboutDiscord", support.rect);
  if (support.is_clicked()) (void)links::open(frame.app, std::string(kSupportUrl));
  ui.add_space(6);
  link(ui, frame.app, "aboutWebsite", "Kessimbra Veloro website", kWebsiteUrl);
  link(ui, frame.app, "aboutSource", "Source code of Kessimbra Veloro", kSourceUrl);
  link(ui, frame.app, "aboutMaker", "Kessimbra — more creative apps", kMakerUrl);
}

}  // namespace ui::dialogs
