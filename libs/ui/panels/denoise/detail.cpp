// The Detail panel's AI Denoise switch and the status line under its slider.
#include <algorithm>

#include "engine/denoise/service.hpp"
#include "gui/containers.hpp"
#include "gui/widgets.hpp"
#include "ui/app/app.hpp"
#include "ui/model_setup.hpp"
#include "ui/panels/denoise/denoise.hpp"
#include "ui/widgets/widgets.hpp"

namespace ui::panels::denoise {
namespace {

void status_line(gui::Ui& ui, std::string text, gui::Color32 colour) {
  gui::widgets::LabelOptions o;
  o.color = colour;
  o.wrap = true;
  o.font = gui::FontId::proportional(11);
  gui::widgets::label(ui, std::move(text), o);
}

// The label is a translation key, while the id is registered untranslated, so a widget can be
// found by it in any language. True is returned only in the frame of the click.
bool detail_button(gui::Ui& ui, std::string_view id, std::string_view label) {
  gui::widgets::ButtonOptions o;
  o.small = true;
  const gui::Response r = gui::widgets::button(ui, std::string(i18n::tr(label)), o);
  widgets::register_widget(ui.ctx(), std::string(id), r.rect);
  return r.is_clicked();
}

// For photo 7 this gives {"ids":[7]}, and with retry {"ids":[7],"retry":true}; the key is left out
// and not set to false.
json::Value ids_of(PhotoId photo, bool retry) {
  json::Value p = json::Value(json::Object{{"ids", json::Value(json::Array{json::Value(photo.value)})}});
  if (retry) p["retry"] = true;
  return p;
}

// A missing, negative or fractional count reads as 0.
std::uint64_t state_count(const json::Value& o, std::string_view key) { return size_of(o.find(key)).value_or(0); }

}  // namespace

void detail_toggle(OmbrevalisApp& app, gui::Ui& ui, PhotoId photo, bool on, bool applicable) {
  // A request that waits for a model also ticks the box. Without it the tick would vanish in the
  // next frame, because the photo's own setting is still off.
  bool ticked = on || model_setup::denoise_requested(app, photo);
  const bool was = ticked;
  gui::Frame frame;
  frame.inner_margin = gui::Margin{24, 22, 2, 2};
  frame.show(ui, [&](gui::Ui& row) {
    // A photo that cannot be denoised still shows the box, but greyed out.
    row.add_enabled_ui(applicable, [&](gui::Ui& in) {
      const gui::Response r = gui::widgets::checkbox(in, ticked, std::string(i18n::tr("AI Denoise")));
      widgets::register_widget(in.ctx(), "denoise:enabled", r.rect);
    });
  });
  // The checkbox writes into ticked, so a difference means a click in this frame. The new value is
  // sent explicitly, since a toggle without "enabled" would flip whatever is pending.
  if (ticked != was)
    (void)app.run_typed("denoise.toggle",
                        json::Value(json::Object{{"id", json::Value(photo.value)}, {"enabled", json::Value(ticked)}}));
}

void detail_status(OmbrevalisApp& app, gui::Ui& ui, PhotoId photo, double amount) {
  const json::Value st = engine::denoise::photo_state(app.session, photo);
  const json::Value* s = st.find("state");
  // An absent or non-text state becomes empty and draws nothing.
  const std::string state = s && s->if_string() ? *s->if_string() : std::string();
  if (state == "notApplicable" || state == "ready" || state.empty()) return;
  // With the slider at 0 no denoised picture is needed, so an idle photo has nothing to report.
  // The negated test also catches an amount that is not a number.
  if (state == "idle" && !(amount > 0)) return;
  const theme::Tokens t = theme::Tokens::get_or_charcoal(ui.ctx());
  gui::Frame frame;
  frame.inner_margin = gui::Margin{24, 22, 0, 4};
  frame.show(ui, [&](gui::Ui& row) {
    if (state == "noModel") {
      status_line(row, std::string(i18n::tr("AI Denoise needs a model. Install one in Settings.")), t.text_muted);
      row.add_space(2);
      // This is the same command as ticking the box: with no model installed, model setup holds
      // the request and opens Settings.
      if (detail_button(row, "denoise:setup", "Set up AI Denoise…"))
        (void)app.run_typed("denoise.toggle",
                            json::Value(json::Object{{"id", json::Value(photo.value)}, {"enabled", json::Value(true)}}));
    } else if (state == "queued") {
      const std::uint64_t ahead = state_count(st, "ahead");
      status_line(row, ahead == 0 ? std::string(i18n::tr("Next up for AI Denoise…")) : queued_text(ahead, i18n::language()),
           t.text_muted);
    } else if (state == "running") {
      const std::uint64_t total = state_count(st, "total");
      // A total of 0 gives an empty bar, and the text below then says that work is starting and
      // shows no percentage.
      const auto [fraction, percent] = percent_of(state_count(st, "done"), total);
      gui::widgets::ProgressOptions o;
      o.desired_width = std::min(row.available_width(), 240.0f);
      o.text = total > 0 ? making_text(percent, i18n::language()) : std::string(i18n::tr("Starting…"));
      const gui::Response r = gui::widgets::progress_bar(row, fraction, o);
      widgets::register_widget(row.ctx(), "denoise:progress", r.rect);
    } else if (state == "failed") {
      const json::Value* why = st.find("why");
      const json::Value* unsupported = st.find("unsupported");
      // An unsupported photo would fail again, so it gets a muted text and no retry button. A
      // missing flag counts as a failure worth retrying.
      const bool final = unsupported && unsupported->if_bool() && *unsupported->if_bool();
      status_line(row, sentence(why && why->if_string() ? *why->if_string() : std::string()), final ? t.text_muted : t.warning);
      if (!final && detail_button(row, "denoise:retry", "Try again")) (void)app.run_typed("denoise.queue", ids_of(photo, true));
    } else if (state == "idle") {
      if (app.session.denoise.settings.auto_on()) {
        status_line(row, std::string(i18n::tr("Waiting to start…")), t.text_muted);
        const double now = row.ctx().input().time;
        // The pump is brought forward, never put back: at time 10 with the next pump due at 11 it
        // becomes 10.05, while one due at 10.02 stays. The repaint after 0.06 s falls just behind
        // it, so that frame finds the pump due.
        app.denoise.denoise_next_pump = std::min(app.denoise.denoise_next_pump, now + 0.05);
        row.ctx().request_repaint_after(0.06);
      } else {
        // With automatic work off nothing would start by itself, so the button queues this one
        // photo.
        status_line(row,
             std::string(i18n::tr(
                 "Its denoised picture is not made yet, and pictures are not made on their own (Settings, AI Denoise).")),
             t.text_muted);
        row.add_space(2);
        if (detail_button(row, "denoise:make", "Make it now")) (void)app.run_typed("denoise.queue", ids_of(photo, false));
      }
    }
  });
}

}  // namespace ui::panels::denoise
