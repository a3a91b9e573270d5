// The develop panel's frame: the snapshot, the rows in order, the section
// headers with their eyes, the slider control and the end-of-frame reset.
#include "ui/panels/edit/edit.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

#include "catalog/photo.hpp"
#include "develop/controls.hpp"
#include "engine/media/render_job.hpp"
#include "gui/containers.hpp"
#include "pipeline/wb.hpp"
#include "ui/app/app.hpp"
#include "ui/app/shown.hpp"
#include "ui/i18n/i18n.hpp"

namespace ui::panels::edit {
namespace {

using develop::controls::ControlSpec;
using gui::Margin;

// observer: the one slot for the whole process, returned by reference so that observe_commands can
// fill it and send can read it. It starts empty.
std::function<void(std::string_view, const json::Value&)>& observer() {
  static std::function<void(std::string_view, const json::Value&)> fn;
  return fn;
}

// section: `open` and `enabled` are read before the header is drawn, so a click on the header
// folds or unfolds the body from the next frame on. The same `id` names the section in
// openSections, in the settings and in the command.
void section(OmbrevalisApp& app, gui::Ui& ui, Frame& frame, std::string_view id, std::string_view title,
             void (*body)(OmbrevalisApp&, gui::Ui&, const Frame&)) {
  const auto& open_list = app.state.openSections;
  const bool open = std::find(open_list.begin(), open_list.end(), id) != open_list.end();
  const bool enabled = frame.settings->section_enabled(id);
  widgets::SectionOut out =
      widgets::section_header(ui, id, title, open, enabled ? widgets::Eye::On : widgets::Eye::Off);
  // `out.eye` holds the state asked for, not the current one: clicking the eye of an enabled
  // section sends enabled = false. It is tested first so that a click on the eye does not fold the
  // section as well.
  if (out.eye) {
    send(app, "develop.sectionEnabled",
         json::Object{{"section", std::string(id)}, {"enabled", *out.eye == widgets::Eye::On}});
  } else if (out.response.is_clicked()) {
    app.state.toggle_section(id);
  }
  if (open) body(app, ui, frame);
  widgets::divider(ui);
}

}  // namespace

// display_wb: the order of the tests decides. With 5000 / 12 stored, a relative photo in as-shot
// mode shows 6500 / 0; the same photo set to Daylight falls through to 5000 / 12.
std::pair<double, double> display_wb(const DevelopSettings& settings, bool relative_wb, bool absolute_wb,
                                     std::pair<double, double> effective) {
  if (settings.wb.mode == develop::settings::WbMode::AsShot && relative_wb) return {6500.0, 0.0};
  if (absolute_wb) return effective;
  return {settings.wb.temp, settings.wb.tint};
}

// send: the observer is called before the command runs and before `params` is moved away. It
// therefore sees the state the command is about to change, and must copy the parameters if it
// keeps them.
void send(OmbrevalisApp& app, std::string_view id, json::Value params) {
  if (observer()) observer()(id, params);
  (void)app.run_typed(id, std::move(params));
}

void observe_commands(std::function<void(std::string_view, const json::Value&)> fn) { observer() = std::move(fn); }

// is_bw: the dot at the end of the prefix counts, so "zv.bw.soft" is black and white and "zv.bw"
// is not.
bool is_bw(const DevelopSettings& s) {
  return s.treatment == develop::settings::Treatment::Bw || s.profile.id == "zv.mono" ||
         (s.profile.id.size() >= 6 && s.profile.id.starts_with("zv.bw."));
}

// side_margin: the minimum only ever shrinks a margin: in a narrow panel 24 becomes 6, while 4
// stays 4.
float side_margin(const gui::Ui& ui, float wide) {
  return ui.available_width() < widgets::kNarrowPanel ? std::min(wide, 6.0f) : wide;
}

void row_frame(gui::Ui& ui, Margin margin, const std::function<void(gui::Ui&)>& fn) {
  gui::Frame f;
  margin.left = side_margin(ui, margin.left);
  margin.right = side_margin(ui, margin.right);
  f.inner_margin = margin;
  f.show(ui, fn);
}

// apply_slider_out: begin, value and end are handled in this order because a click on the track
// can report all three in one frame. A reset skips the begin and sends the value followed by the
// end.
void apply_slider_out(OmbrevalisApp& app, const ControlSpec& spec, const widgets::SliderOut& out,
                      const std::function<std::pair<std::string, json::Value>(double)>& command) {
  if (out.began && !out.reset) {
    send(app, "develop.beginInteraction", json::Object{{"label", std::string(spec.label)}});
    // Set after the begin command and cleared after the end command, so it is in place while the
    // values go out. It holds the control's table id: "redEye.darken" for the path
    // "redEye.0.darken".
    app.state.draggingControl = std::string(spec.id);
  }
  if (out.value) {
    auto [id, params] = command(*out.value);
    send(app, id, std::move(params));
  }
  if (out.reset || out.ended) {
    send(app, "develop.endInteraction", json::Value::object());
    app.state.draggingControl.reset();
  }
}

void control(OmbrevalisApp& app, gui::Ui& ui, const DevelopSettings& settings, std::string_view path, bool enabled) {
  const ControlSpec* spec = develop::controls::find(path);
  if (!spec) return;
  const double value = develop::controls::get(settings, path).value_or(spec->default_value);
  const widgets::SliderOut out = widgets::slider(ui, *spec, enabled, std::nullopt, value);
  // The command carries the caller's path, since the table entry found for an indexed path no
  // longer says which item is meant.
  const std::string sent(path);
  apply_slider_out(app, *spec, out, [&](double v) {
    return std::pair<std::string, json::Value>{"develop.set", json::Object{{"control", sent}, {"value", v}}};
  });
}

void flyout(OmbrevalisApp& app, gui::Ui& ui, std::string_view id, std::string_view title, int icon) {
  if (widgets::flyout_row(ui, id, title, static_cast<icons::Icon>(icon), app.state.flyout_open(id)).is_clicked())
    app.state.toggle_flyout(id);
}

void sub_title_shown(gui::Ui& ui, const std::string& shown) {
  const theme::Tokens t = theme::Tokens::get_or_charcoal(ui.ctx());
  // The room is taken even when the row is out of sight; only the painting is skipped. Otherwise
  // the height of the panel would change while scrolling.
  const gui::Rect row = ui.allocate_space(gui::vec2(ui.available_width(), 30));
  if (ui.is_visible())
    ui.painter().text(gui::pos2(row.min.x + 24, row.center().y + 4), gui::Align2::left_center(), shown,
                      theme::Tokens::semibold(13), t.text);
}

void sub_title(gui::Ui& ui, std::string_view text) { sub_title_shown(ui, std::string(i18n::tr(text))); }

void tat_button(OmbrevalisApp& app, gui::Ui& ui, std::string_view key, std::string_view tooltip) {
  const bool active = app.state.tool == key;
  // The widget id has a dash where the tool key has a colon: "tat:curve" is drawn as "tat-curve",
  // while app.state.tool keeps the colon.
  std::string id(key);
  std::replace(id.begin(), id.end(), ':', '-');
  gui::Response r = widgets::icon_button(ui, id, static_cast<icons::Icon>(68), active, gui::vec2(26, 26), true, tooltip);
  if (r.is_clicked()) set_tat(app, ui.ctx(), key, active);
}

// set_tat: switching on replaces whatever tool was active and shows the toast; switching off
// clears the tool and returns before the toast.
void set_tat(OmbrevalisApp& app, gui::Context& ctx, std::string_view key, bool was_active) {
  if (was_active) {
    app.state.tool.clear();
    return;
  }
  app.state.tool = std::string(key);
  app.toast_for(&ctx, std::string(i18n::tr("Targeted adjustment on: drag up or down on the photo · Esc to stop")),
                1.4);
}

// show: commands sent while drawing change the session, not the snapshot, so the rows further down
// still show the old values until the next frame. `stored`, `defaults` and `shown` live to the end
// of the function because frame.settings points into one of them.
void show(OmbrevalisApp& app, gui::Ui& ui, PhotoId photo) {
  Frame frame;
  frame.photo = photo;
  frame.tokens = theme::Tokens::get_or_charcoal(ui.ctx());

  // 1. The snapshot, its white balance replaced for display.
  engine::Settings stored = app.session.develop_of(photo);
  static const DevelopSettings defaults;
  const DevelopSettings* settings = stored ? stored.get() : &defaults;
  std::optional<DevelopSettings> shown;
  const catalog::model::Photo* record = app.session.catalog.photo(photo);
  bool relative = false;
  // Without a catalog record all flags stay false, and display_wb then returns the stored white
  // balance.
  if (record) {
    frame.preview_only = record->preview_only;
    relative = record->relative_wb();
    frame.absolute_wb = record->kind == catalog::model::MediaKind::Raw && !record->preview_only && !relative;
    frame.embedded_lens = static_cast<bool>(record->embedded_lens);
  }
  const engine::media::SourceInfo facts = app.session.source_info(photo);
  frame.local_tone = facts.local_tone_values.has_value();
  std::pair<double, double> effective{settings->wb.temp, settings->wb.tint};
  if (frame.absolute_wb) effective = pipeline::local::effective_wb(engine::media::pipeline_info(facts), *settings);
  const auto wb = display_wb(*settings, relative, frame.absolute_wb, effective);
  // The settings are copied only when the displayed white balance differs from the stored one. The
  // replacement stays in this copy; nothing is written back to the photo.
  if (wb.first != settings->wb.temp || wb.second != settings->wb.tint) {
    shown = *settings;
    shown->wb.temp = wb.first;
    shown->wb.tint = wb.second;
    settings = &*shown;
  }
  frame.settings = settings;

  // 2. The histogram; 3. soft proofing.
  if (app.state.histogram) histogram(app, ui, photo, frame.tokens);
  if (app.state.softProof) {
    row_frame(ui, Margin{24, 22, 8, 6}, [&](gui::Ui& row) { soft_proof(app, row, photo, frame.tokens); });
    widgets::divider(ui);
  }
  // 4. The reset request.
  frame.reset = false;

  // 5. Title.
  const float title_left = side_margin(ui, 24), title_right = side_margin(ui, 22);
  // The text takes the lower 20 of the 40 points. The right edge is kept at least 1 point past the
  // left one: in a panel 10 points wide, margins of 6 and 6 would put it at 4, left of the start,
  // so it becomes 7.
  const gui::Rect title = ui.allocate_space(gui::vec2(ui.available_width(), 40));
  // Cut with "…" where the panel is narrower than the title.
  const gui::Rect title_room(gui::pos2(title.min.x + title_left, title.max.y - 20),
                             gui::pos2(std::max(title.max.x - title_right, title.min.x + title_left + 1), title.max.y));
  (void)widgets::fitted_text(ui, "editTitle", title_room, gui::Align2::left_center(), i18n::tr("Edit"),
                             theme::Tokens::semibold(15), frame.tokens.text_strong);

  // 6. The header row.
  row_frame(ui, Margin{24, 22, 8, 14}, [&](gui::Ui& row) { header_row(app, row, frame); });

  // 7. The preview-only notice.
  if (frame.preview_only)
    row_frame(ui, Margin{24, 22, 0, 12},
              [&](gui::Ui& row) { widgets::preview_only_notice(row, "edit", *frame.preview_only); });

  // 8. Several photos selected.
  const std::size_t selected = shown_target_count(app);
  if (selected >= 2) {
    // Quick develop is for the two grid views only, while the auto-sync notice below shows in
    // every view.
    const auto view = app.state.view;
    if (view == state::ViewMode::photoGrid || view == state::ViewMode::squareGrid)
      row_frame(ui, Margin{24, 22, 0, 10}, [&](gui::Ui& row) { quick_develop(app, row, selected, frame.tokens); });
    if (app.session.auto_sync)
      row_frame(ui, Margin{24, 22, 0, 10}, [&](gui::Ui& row) { auto_sync_notice(app, row, selected); });
  }

  // 9–13. The profile rows.
  widgets::divider(ui);
  row_frame(ui, Margin{24, 22, 14, 14}, [&](gui::Ui& row) { profile_row(app, row, frame); });
  if (settings->profile.id != "zv.color") {
    control(app, ui, *settings, "profile.amount", true);
    ui.add_space(6);
  }
  if (frame.local_tone) row_frame(ui, Margin{24, 22, 0, 10}, [&](gui::Ui& row) { local_tone_row(app, row, frame); });
  widgets::divider(ui);

  // 14. The six sections.
  section(app, ui, frame, "light", "Light", &light);
  section(app, ui, frame, "color", "Color", &color);
  section(app, ui, frame, "effects", "Effects", &effects);
  section(app, ui, frame, "detail", "Detail", &detail);
  section(app, ui, frame, "optics", "Optics", &optics);
  section(app, ui, frame, "calibration", "Calibration", &calibration);

  // 15, 16.
  ui.add_space(40);
  // Sent last, after all sections have drawn from the same snapshot. Only the header row gets the
  // frame as non-const and can raise the request; the sections receive it const.
  if (frame.reset) send(app, "develop.reset", json::Value::object());
}

}  // namespace ui::panels::edit
