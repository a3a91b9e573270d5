// The soft-proofing block: the proof target (a standard space or an ICC
// profile), intent and paper simulation, the gamut warnings and the proof
// copy. Every change goes through the view.softProof command.
#include <array>

#include "gui/containers.hpp"
#include "gui/widgets.hpp"
#include "ui/app/app.hpp"
#include "ui/app/pick_flow.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/panels/edit/edit.hpp"
#include "ui/widgets/labels.hpp"

namespace ui::panels::edit {
namespace {

using pipeline::output::OutputSpace;

// The narrowest proof target shown beside its label ("Display P3 ⌄").
constexpr float kShortestTarget = 90;

// One choice in the target menu. The shown text is in English and passes through i18n::tr when
// drawn, value is the word sent as "space" in the command, and space is what the current state is
// compared with, so the three must name the same target.
struct Space {
  std::string_view shown;
  std::string_view value;
  OutputSpace space;
};
// The menu lists these rows in this order. The count is part of the type, so a sixth row needs the
// 5 raised too.
constexpr std::array<Space, 5> kSpaces = {{{"sRGB", "srgb", OutputSpace::Srgb},
                                           {"Display P3", "displayP3", OutputSpace::DisplayP3},
                                           {"Adobe RGB (1998) compatible", "adobeRgb", OutputSpace::AdobeRgb},
                                           {"ProPhoto RGB", "proPhoto", OutputSpace::ProPhoto},
                                           {"Rec. 2020", "rec2020", OutputSpace::Rec2020}}};

// Gives the English text; a caller that shows it as a label translates it itself. A space with no
// row in kSpaces falls back to "sRGB".
std::string_view space_name(OutputSpace s) {
  for (const Space& x : kSpaces)
    if (x.space == s) return x.shown;
  return "sRGB";
}

// A square toggle of one colour; true when clicked.
bool square(gui::Ui& ui, std::string_view id, gui::Color32 colour, bool on, std::string_view tooltip,
            const theme::Tokens& t) {
  // The state is not kept here: the caller passes it in as on and flips its own copy when the
  // result is true. An off square keeps its colour at half strength and loses the filled
  // background.
  auto [rect, r] = ui.allocate_exact_size(gui::vec2(20, 20), gui::Sense::click());
  widgets::register_widget(ui.ctx(), "button:" + std::string(id), rect);
  r.widget_info(gui::Role::CheckBox, std::string(i18n::tr(tooltip)), std::nullopt, on);
  if (ui.is_visible()) {
    if (on) ui.painter().rect_filled(rect, gui::CornerRadius::same(3), t.control_on);
    ui.painter().text(rect.center(), gui::Align2::center_center(), "■", gui::FontId::proportional(14),
                      on ? colour : widgets::times(colour, 0.5f));
  }
  gui::on_hover_text(r, std::string(i18n::tr(tooltip)));
  return r.is_clicked();
}

}  // namespace

// Only the pattern is translated, and the target goes in as given: "Display P3" makes "Proof Copy
// (Display P3)" in English.
std::string proof_copy_name(std::string_view target) { return i18n::fill(i18n::tr("Proof Copy ({})"), {target}); }

// Draws the block from app.state and never writes the proof settings itself: a click sends a
// command, and the block shows whatever the state then holds. The photo is used only by the proof
// copy button at the end.
void soft_proof(OmbrevalisApp& app, gui::Ui& ui, PhotoId photo, const theme::Tokens& t) {
  auto& s = app.state;
  gui::Context& ctx = ui.ctx();
  // 1. Title and the two gamut warnings.
  ui.horizontal([&](gui::Ui& row) {
    // The title takes what the two squares leave, cut with "…" in a
    // narrow panel.
    const float squares = 2 * 20 + 2 * row.spacing().item_spacing.x;
    (void)widgets::fitted_label(row, "proofTitle", i18n::tr("Soft Proofing"), row.style().font(gui::TextStyle::Body),
                                t.text_strong, std::max(row.available_width() - squares, 1.0f));
    // Laid out from the right, so the display square, added first, stands at the far right and the
    // destination square to its left.
    row.with_layout(gui::Layout::right_to_left(), [&](gui::Ui& right) {
      // The command carries both flags, so the one not clicked must go along with its present
      // value. With dest on and display off, a click on the display square sends true for both.
      bool display = s.proof.display_warning, dest = s.proof.dest_warning;
      const bool display_clicked = square(right, "proofDisplayWarning", gui::Color32::from_rgb(40, 90, 255), display,
                                          "Show display gamut warning", t);
      const bool dest_clicked =
          square(right, "proofDestWarning", gui::Color32::from_rgb(255, 40, 40), dest, "Show destination gamut warning", t);
      if (display_clicked) display = !display;
      if (dest_clicked) dest = !dest;
      if (display_clicked || dest_clicked)
        send(app, "view.softProof", json::Object{{"destWarning", dest}, {"displayWarning", display}});
    });
  });
  // 2. The proof target.
  bool other = false;
  // The label and the target on one line where both fit; in a narrow
  // panel the label stands above a target as wide as the panel.
  const gui::FontId label_font = ui.style().font(gui::TextStyle::Body);
  const std::string_view profile_label = i18n::tr("Profile:");
  const float label_width = ctx.fonts().layout_no_wrap(std::string(profile_label), label_font, t.text)->size().x;
  // With a label 50 wide and a gap of 8, the line needs 50 + 8 + 90 = 148: a panel with 200 free
  // keeps one line, one with 140 stacks.
  const bool stacked = label_width + ui.spacing().item_spacing.x + kShortestTarget > ui.available_width();
  if (stacked) (void)widgets::fitted_label(ui, "proofProfileLabel", profile_label, label_font, t.text);
  ui.horizontal([&](gui::Ui& row) {
    if (!stacked) {
      gui::widgets::LabelOptions o;
      o.color = t.text;
      gui::widgets::label(row, std::string(profile_label), o);
    }
    // A profile takes precedence over the space, and its name is shown as it is; only the names of
    // the standard spaces are translated.
    const std::string face = s.proofProfile ? s.proofProfile->second : std::string(i18n::tr(space_name(s.proof.space)));
    gui::Response drop =
        widgets::dropdown(row, "proof-space", face, gui::FontId::proportional(13), t.text, row.available_width());
    // toggle_on_click and popup_below must be given this same id, or the click would open a menu
    // other than the one drawn here.
    const gui::Id menu = row.id().with("proof-space-menu");
    gui::toggle_on_click(drop, menu);
    gui::popup_below(row, menu, drop, gui::PopupClose::OnClick, [&](gui::Ui& m) {
      m.allocate_space(gui::vec2(170, 0));
      // While a profile is in use no space is marked, although s.proof.space still holds one.
      for (const Space& sp : kSpaces)
        if (gui::widgets::selectable_label(m, !s.proofProfile && s.proof.space == sp.space, std::string(i18n::tr(sp.shown)))
                .is_clicked())
          send(app, "view.softProof", json::Object{{"space", std::string(sp.value)}});
      // Shows which profile is current. Its click is not looked at, as choosing it again would
      // change nothing.
      if (s.proofProfile) gui::widgets::selectable_label(m, true, s.proofProfile->second);
      // A host that gives no no_file_dialog callback counts as having file dialogs; "Other…" is
      // left out only when the callback says there are none.
      const bool chooser = !app.services.no_file_dialog || !app.services.no_file_dialog();
      if (chooser && gui::widgets::selectable_label(m, false, std::string(i18n::tr("Other…"))).is_clicked())
        other = true;
    });
  });
  // The menu only raises the flag; the question is asked here, once the row and its popup are laid
  // out.
  if (other) {
    auto asked = pick::ask(app, "view.softProof", json::Value::object(), "profile",
                           pick::PickRequest::file(std::string(i18n::tr("Choose a proof profile")), "ICC profiles",
                                                   {"icc", "icm"}),
                           {});
    // Only an answer that holds at least one path changes the target, and only the first path is
    // used. Any other outcome leaves the proof as it was.
    if (auto* paths = std::get_if<Paths>(&asked); paths && !paths->empty()) {
      if (auto r = app.run_typed("view.softProof", json::Object{{"profile", paths->front()}}); !r)
        app.toast_for(&ctx, r.error().message, 1.4);
    }
  }
  // 3. Intent and paper simulation of an ICC profile.
  if (s.proofProfile) {
    ui.horizontal([&](gui::Ui& row) {
      gui::widgets::LabelOptions o;
      o.color = t.text;
      gui::widgets::label(row, std::string(i18n::tr("Intent:")), o);
      for (const auto& [key, text] : {std::pair{"perceptual", "Perceptual"}, std::pair{"relative", "Relative"}}) {
        // The state keeps the intent as one bool, so both buttons compare against it: with
        // proofPerceptual false, "relative" gives false == false and is the current one.
        const bool current = s.proofPerceptual == (std::string_view(key) == "perceptual");
        if (widgets::text_button(row, "proofIntent-" + std::string(key), text, current).is_clicked() && !current)
          send(app, "view.softProof", json::Object{{"intent", key}});
      }
    });
    // The checkbox flips this copy; the state itself changes through the command sent below.
    bool ink = s.proofPaperInk;
    gui::Response r = gui::widgets::checkbox(ui, ink, std::string(i18n::tr("Simulate Paper & Ink")));
    widgets::register_widget(ctx, "button:proofPaperInk", r.rect);
    if (r.changed) send(app, "view.softProof", json::Object{{"paperInk", ink}});
  }
  // 4. The proof copy.
  if (widgets::text_button(ui, "createProofCopy", "Create Proof Copy", false, ui.available_width()).is_clicked()) {
    // Unlike the face of the dropdown, the name of a standard space goes in untranslated here.
    const std::string target = s.proofProfile ? s.proofProfile->second : std::string(space_name(s.proof.space));
    if (app.run_typed("photo.virtualCopy",
                      json::Object{{"ids", json::Array{json::Value(photo.value)}}, {"name", proof_copy_name(target)}}))
      app.toast_for(&ctx, std::string(i18n::tr("Proof copy created")), 1.4);
  }
}

}  // namespace ui::panels::edit
