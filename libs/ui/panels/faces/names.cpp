// Names for faces: the engine's suggestions for one photo, kept while
// nothing changes, and the small editor that names one face box.
#include <algorithm>
#include <cmath>

#include "catalog/text.hpp"
#include "gui/containers.hpp"
#include "gui/context.hpp"
#include "gui/widgets.hpp"
#include "ui/app/app.hpp"
#include "ui/state/state.hpp"
#include "ui/panels/faces/faces.hpp"
#include "ui/widgets/text_field.hpp"
#include "ui/widgets/widgets.hpp"

namespace ui::panels::faces {
namespace {

// Takes a null pointer, so the result of a find can be passed straight in. A missing name or
// score, or one of the wrong type, rejects the whole entry, so no half-filled suggestion is kept.
std::optional<Scored> scored_of(const json::Value* v) {
  if (!v || !v->is_object()) return std::nullopt;
  const json::Value* name = v->find("name");
  const json::Value* score = v->find("score");
  if (!name || !name->if_string() || !score) return std::nullopt;
  const std::optional<double> n = score->number();
  if (!n) return std::nullopt;
  return Scored{*name->if_string(), static_cast<float>(*n)};
}

}  // namespace

// Reads the first photo only, which suits hints_for(), as it asks about a single one. Faces
// without a usable index are skipped one by one and do not spoil the rest.
Hints read_hints(const json::Value& answer) {
  Hints out;
  const json::Value* photos = answer.find("photos");
  if (!photos || !photos->is_array() || photos->as_array().empty()) return out;
  const json::Value* faces = photos->as_array().front().find("faces");
  if (!faces || !faces->is_array()) return out;
  for (const json::Value& f : faces->as_array()) {
    const json::Value* index = f.find("index");
    // The upper bound keeps the narrowing cast below from folding a large index onto another face.
    // An index of -1 is no unsigned number and is skipped here too.
    if (!index || !index->if_u64() || *index->if_u64() > UINT32_MAX) continue;
    Hint h;
    h.suggestion = scored_of(f.find("suggestion"));
    if (const json::Value* c = f.find("candidates"); c && c->is_array())
      for (const json::Value& e : c->as_array())
        if (auto s = scored_of(&e)) h.candidates.push_back(std::move(*s));
    // The whole hint is replaced, not merged: if an index comes twice, the earlier suggestion is
    // lost even when the later element has none.
    out[static_cast<std::uint32_t>(*index->if_u64())] = std::move(h);
  }
  return out;
}

// Keeps the answer for one photo at a time. It is reused while the photo, the catalog's revision
// and the count of indexed faces are unchanged. Callers share ownership, so hints they hold stay
// valid after the kept ones are replaced.
std::shared_ptr<const Hints> hints_for(OmbrevalisApp& app, std::uint64_t photo) {
  FaceUi& f = app.faces;
  if (!f.face_active) return nullptr;
  const std::uint64_t generation = app.session.catalog.revision();
  if (f.hints && f.hints_photo == photo && f.hints_generation == generation && f.hints_indexed == f.face_indexed)
    return f.hints;
  auto r = app.session.execute(
      "faces.suggest", json::Value(json::Object{{"ids", json::Value(json::Array{json::Value(photo)})}, {"budgetMs", 0}}));
  // On failure the kept hints and their keys are left alone, so the next call asks the engine
  // again.
  if (!r) return nullptr;
  f.hints = std::make_shared<const Hints>(read_hints(*r));
  f.hints_photo = photo;
  f.hints_generation = generation;
  f.hints_indexed = f.face_indexed;
  return f.hints;
}

// The leading three candidates come first whatever was typed. Known names that start with the
// typed text fill the rest, up to seven in all.
std::vector<Offer> offers(const std::vector<Scored>& candidates, const std::vector<std::string>& names,
                          std::string_view typed) {
  constexpr std::size_t kMost = 7;
  std::vector<Offer> out;
  for (std::size_t i = 0; i < candidates.size() && i < 3; ++i) out.push_back({candidates[i].name, candidates[i].score});
  const std::string prefix = catalog::text::lower(catalog::text::trim(typed));
  if (prefix.empty()) return out;
  for (const std::string& name : names) {
    if (out.size() >= kMost) break;
    if (!catalog::text::lower(name).starts_with(prefix)) continue;
    // Compared with everything offered so far, so two known names that differ only in ASCII case
    // also give one offer, the first.
    const bool listed = std::any_of(out.begin(), out.end(),
                                    [&](const Offer& o) { return catalog::text::ascii_iequal(o.name, name); });
    if (!listed) out.push_back({name, std::nullopt});
  }
  return out;
}

std::string percent(float score) {
  // Negative scores become 0, and so does NaN, because std::max keeps its first argument when the
  // comparison fails. There is no upper limit: 1.2 would read 120%.
  const double p = std::round(std::max(0.0, static_cast<double>(score) * 100.0));
  return std::to_string(static_cast<long long>(p)) + "%";
}

std::string offer_label(const Offer& offer) {
  return offer.score ? offer.name + "   " + percent(*offer.score) : offer.name;
}

// Draws the editor and returns what the user did in this frame. Later checks overwrite earlier
// ones, so their order sets the priority: a pick beats a submitted text, and Escape or a press
// outside beats both.
NameEdit name_editor(gui::Context& ctx, state::FaceLabelEdit& editor, const std::vector<Scored>& candidates,
                     const std::vector<std::string>& names, float x, float y, SetupStep step) {
  // Read before the flag is cleared below. On the frame that gives the field its focus, a press
  // outside must not cancel, or the click that opened the editor could close it at once.
  const bool focused_now = editor.flag;
  NameEdit out;
  const theme::Tokens t = theme::Tokens::get_or_charcoal(ctx);
  const gui::Response area =
      gui::Area(gui::Id("face-name-editor")).fixed_pos(gui::pos2(x, y)).order(gui::Order::Foreground).show(ctx, [&](gui::Ui& ui) {
        gui::Frame::popup(ui.style()).show(ui, [&](gui::Ui& in) {
          in.allocate_space(gui::vec2(230, 0));
          text_field::TextField field("field:faceName", editor.text);
          field.width = 220;
          field.hint_text = tr("Name");
          field.focus_now = editor.flag;
          editor.flag = false;
          const auto r = field.show(in);
          if (r.outcome == text_field::Outcome::Submitted)
            out = {NameEditKind::Confirm, std::string(catalog::text::trim(editor.text))};
          // Worked out after the field has been shown, so letters typed in this frame already
          // count.
          for (const Offer& o : offers(candidates, names, editor.text)) {
            gui::widgets::ButtonOptions b;
            b.min_size = gui::vec2(220, 0);
            const gui::Response pick = gui::widgets::button(in, offer_label(o), b);
            widgets::register_widget(in.ctx(), "faceName:pick:" + o.name, pick.rect);
            if (pick.is_clicked()) out = {NameEditKind::Confirm, o.name};
          }
          if (step == SetupStep::TurnOn || step == SetupStep::SetUp) {
            gui::widgets::ButtonOptions b;
            const gui::Response s = gui::widgets::button(
                in, tr(step == SetupStep::TurnOn ? "Turn on name suggestions" : "Set up name suggestions…"), b);
            widgets::register_widget(in.ctx(), "faces:setup", s.rect);
            if (s.is_clicked()) out = {NameEditKind::SetUp, {}};
          }
          gui::widgets::LabelOptions hint;
          hint.color = t.text_muted;
          hint.font = gui::FontId::proportional(11);
          gui::widgets::label(in, tr("Enter to confirm, Esc to cancel"), hint);
        });
      });
  if (ctx.input().key_pressed(gui::Key::Escape)) out = {NameEditKind::Cancel, {}};
  if (!focused_now && ctx.input().pointer.any_pressed()) {
    const auto at = ctx.input().pointer.interact_pos;
    // The area's rectangle is known only after it has been shown, which is why this check comes
    // last. Presses on the field or a button fall inside it and cancel nothing.
    if (at && !area.rect.contains(*at)) out = {NameEditKind::Cancel, {}};
  }
  return out;
}

}  // namespace ui::panels::faces
