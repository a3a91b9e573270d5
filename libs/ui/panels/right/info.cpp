// The info page: the summary block (camera card, notices, stars, colour
// label) and the fields block (metadata fields, file rows, GPS, notes).
#include <array>
#include <charconv>
#include <cmath>
#include <variant>

#include "catalog/path_text.hpp"
#include "engine/previews/smart.hpp"
#include "gui/containers.hpp"
#include "gui/text_edit.hpp"
#include "gui/widgets.hpp"
#include "json/json.hpp"
#include "ui/app/app.hpp"
#include "ui/app/links.hpp"
#include "ui/menus/menus.hpp"
#include "ui/panels/right/right.hpp"
#include "ui/widgets/labels.hpp"
#include "ui/widgets/text_field.hpp"
#include "ui/widgets/widgets.hpp"
#include "ui/panels/right/text.hpp"
#include "ui/menus/platform_words.hpp"

namespace ui::panels::right {

namespace {
// The web map the "Show on Map" button opens.
constexpr std::string_view kMapBase = "https://www.openstreetmap.org/";

// The name is an identifier, not display text: it ends the widget's name and is the value sent
// with photo.label. What the user reads comes from i18n::color_label.
struct Swatch {
  catalog::model::ColorLabel label;
  std::string_view name;
  gui::Color32 colour;
};
// The swatches are drawn in this order.
const std::array<Swatch, 5> kSwatches{{
    {catalog::model::ColorLabel::Red, "red", gui::Color32::from_rgb(222, 72, 72)},
    {catalog::model::ColorLabel::Yellow, "yellow", gui::Color32::from_rgb(232, 196, 58)},
    {catalog::model::ColorLabel::Green, "green", gui::Color32::from_rgb(88, 176, 92)},
    {catalog::model::ColorLabel::Blue, "blue", gui::Color32::from_rgb(72, 130, 222)},
    {catalog::model::ColorLabel::Purple, "purple", gui::Color32::from_rgb(158, 100, 210)},
}};

// A size of 0 keeps the label's default font. With truncate set, text that is too long is cut
// instead of widening the row.
void label_in(gui::Ui& ui, std::string text, gui::Color32 colour, float size = 0, bool truncate = false) {
  gui::widgets::LabelOptions o;
  o.color = colour;
  if (size > 0) o.font = gui::FontId::proportional(size);
  o.truncate = truncate;
  gui::widgets::label(ui, std::move(text), o);
}

}  // namespace

// Latitude first, then longitude, signed and in plain digits: (48.8584, 2.2945) gives "48.858400,
// 2.294500". gps_field both shows this text and compares the user's entry with it, so a change of
// format changes what counts as an edit.
std::string gps_text(std::pair<double, double> gps) { return fixed(gps.first, 6) + ", " + fixed(gps.second, 6); }

// The reading form: the sign becomes a hemisphere letter and the number its magnitude, so
// (-33.8568, 151.2153) reads "33.85680° S, 151.21530° E" before the local number format is
// applied. Exactly 0 counts as N and E.
std::string gps_label(std::pair<double, double> gps) {
  return i18n::local_number(fixed(std::abs(gps.first), 5) + "° " + (gps.first < 0 ? "S" : "N") + ", " +
                            fixed(std::abs(gps.second), 5) + "° " + (gps.second < 0 ? "W" : "E"));
}

// The position goes in twice: mlat and mlon place the marker, and the part after # sets zoom 15
// and the centre of the view. The numbers must stay out of i18n::local_number, because a decimal
// comma would break the address.
std::string map_url(std::string_view base, std::pair<double, double> gps) {
  return std::string(base) + "?mlat=" + fixed(gps.first, 6) + "&mlon=" + fixed(gps.second, 6) + "#map=15/" +
         fixed(gps.first, 6) + "/" + fixed(gps.second, 6);
}

// Gives the fewest digits that read back as the same float, so 12.5 gives "12.5" with no trailing
// zeros. to_chars ignores the locale and writes no terminating null, hence the length taken from
// r.ptr. The 32 bytes hold any float in this form.
std::string shortest(float value) {
  std::array<char, 32> buf{};
  const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), value);
  return std::string(buf.data(), r.ptr);
}

// Builds the note in steps. The clipped part appears above 0.02, a fraction, so exactly 2% is left
// out. Sharpness 12.5 with clipped 0.25 in a burst, but not its best, gives "Focus 12.5 · 25%
// clipped · in a burst" in English. The text so far is passed as an argument to the clipped
// pattern, so a translation can place it where its grammar needs it.
std::string culling_note(const catalog::model::Analysis& a, i18n::Locale locale) {
  std::string out = fmt(i18n::tr(locale, "Focus {}"), i18n::local_number(locale, shortest(a.sharpness)));
  if (a.clipped > 0.02f)
    out = fmt(i18n::tr(locale, "{} · {}% clipped"), out, i18n::local_number(locale, shortest(a.clipped * 100.0f)));
  if (a.group) out += std::string(i18n::tr(locale, a.best ? " · best of its burst" : " · in a burst"));
  return out;
}

// The numbered placeholders let a translation name the master before the copy.
std::string copy_note(std::string_view copy, std::string_view master, i18n::Locale locale) {
  return fmt(i18n::tr(locale, "Virtual copy “{0}” of {1}"), copy, master);
}

// Chooses the line about the original and its smart preview. The text returned is an untranslated
// key, which the caller passes through i18n::tr, and the flag asks for the accent colour. Without
// a preview folder smart_present is ignored. An original that is online with no smart preview gets
// no note.
std::optional<OfflineNote> offline_note(bool offline, bool has_folder, bool smart_present) {
  if (!has_folder) {
    if (offline) return OfflineNote{"Original offline · no smart preview", true};
    return std::nullopt;
  }
  if (offline)
    return OfflineNote{smart_present ? "Original offline · editing the smart preview" : "Original offline · no smart preview",
                       true};
  if (smart_present) return OfflineNote{"Smart preview available", false};
  return std::nullopt;
}

namespace {

void summary(OmbrevalisApp& app, const catalog::model::Photo& photo, const theme::Tokens& t, gui::Ui& ui) {
  camera_card(photo, t, ui);
  ui.add_space(6);
  if (photo.preview_only) {
    widgets::preview_only_notice(ui, "info", *photo.preview_only);
    ui.add_space(6);
  }
  if (photo.copy_name) {
    // This fallback stands when the copy names no master, or names one the catalog no longer
    // finds.
    std::string master(i18n::tr("a removed photo"));
    if (photo.copy_of)
      if (const auto* m = app.session.catalog.photo(*photo.copy_of)) master = m->file_name;
    label_in(ui, copy_note(i18n::copy_name_text(*photo.copy_name), master, i18n::language()), t.text);
  }
  ui.add_space(8);
  ui.horizontal([&](gui::Ui& row) {
    // Smaller stars in a narrow panel, all five inside it.
    const widgets::StarsOut s = widgets::stars(row, "info", photo.rating, std::clamp(row.available_width() / 5, 14.0f, 20.0f));
    if (s.clicked) run(app, "photo.rate", json::Object{{"rating", static_cast<std::int64_t>(s.rating)}});
  });
  ui.add_space(6);
  ui.horizontal_wrapped([&](gui::Ui& row) {  // a narrow panel wraps them
    for (const Swatch& s : kSwatches) {
      // The cell is a fixed 22 points, so the dot can grow on hover or selection without moving
      // its neighbours. The ring, radius 10 with a 1.5 stroke, reaches 10.75 and still fits the 11
      // points from centre to edge.
      const auto [rect, r] = row.allocate_exact_size(gui::vec2(22, 22), gui::Sense::click());
      widgets::register_widget(row.ctx(), "label:" + std::string(s.name), rect);
      // A photo without a label compares unequal to each swatch, so none is ringed.
      const bool selected = photo.label == s.label;
      row.painter().circle_filled(rect.center(), selected || r.hovered ? 8.0f : 6.5f, s.colour);
      if (selected) row.painter().circle_stroke(rect.center(), 10, gui::Stroke{1.5f, t.text_strong});
      gui::on_hover_text(r, i18n::color_label(app.session.catalog, s.label));
      // A click on the selected swatch sends "none", which takes the label off; a click on another
      // sends that swatch's name.
      if (r.is_clicked()) run(app, "photo.label", json::Object{{"label", std::string(selected ? "none" : s.name)}});
    }
    if (photo.label) label_in(row, i18n::color_label(app.session.catalog, *photo.label), t.text);
  });
}

// Edits the position as one line of text and sends it when the field loses focus. Half-typed text
// lives in the context's data between frames, since this function keeps nothing itself.
void gps_field(OmbrevalisApp& app, const catalog::model::Meta& meta, const theme::Tokens& t, gui::Ui& ui) {
  caption(ui, "GPS");
  gui::Context& ctx = ui.ctx();
  const gui::Id buffer("info-gps");
  // An empty string stands for no position, so emptying a filled field differs from it and is sent
  // as an empty "gps" value.
  const std::string stored = meta.gps ? gps_text(*meta.gps) : std::string();
  std::string text = ctx.data().get<std::string>(buffer).value_or(stored);
  gui::TextEdit edit = gui::TextEdit::singleline(text);
  edit.id(gui::Id("info-gps-edit")).hint_text(std::string(i18n::tr("latitude, longitude"))).desired_width(ui.available_width());
  const gui::TextEditOutput out = edit.show(ui);
  widgets::register_widget(ctx, "field:gps", out.response.rect);
  // The buffer exists while the field has focus. Dropping it otherwise makes the next frame show
  // the stored value again, so a rejected entry does not linger. On the frame where focus is lost,
  // the local text still holds what was typed, and the code below reads that.
  if (out.response.has_focus) ctx.data().insert(buffer, text);
  else ctx.data().remove<std::string>(buffer);
  if (out.response.lost_focus) {
    const std::string trimmed(trim(text));
    // Compares text with text, so entering and leaving the field unchanged runs no command.
    if (trimmed != stored) {
      auto r = app.run_typed("photo.setMeta", json::Object{{"gps", trimmed}});
      if (!r) app.toast_for(&ctx, r.error().message, 1.4);
    }
  }
  // The map link and Fill Location both start from a position, so they are left out without one.
  if (!meta.gps) return;
  const std::pair<double, double> gps = *meta.gps;
  ui.horizontal([&](gui::Ui& row) {
    label_in(row, gps_label(gps), t.text_muted, 11);
    gui::Response map = widgets::text_button(row, "showOnMap", "Show on Map", false);
    gui::on_hover_text(map, std::string(i18n::tr("Open the place in OpenStreetMap")));
    if (map.is_clicked()) {
      // The address is built from the stored position, not from the text being edited.
      auto r = links::open(app, map_url(kMapBase, gps));
      if (!r) app.toast_for(&ctx, r.error(), 1.4);
    }
  });
  gui::Response fill = widgets::text_button(ui, "fillLocation", "Fill Location", false);
  gui::on_hover_text(fill, std::string(i18n::tr("Fill empty City, State and Country from GPS (offline GeoNames place names)")));
  if (fill.is_clicked()) {
    auto r = app.run_typed("metadata.reverseGeocode", json::Value::object());
    if (!r) app.toast_error(&ctx, r.error().message);
  }
}

void fields(OmbrevalisApp& app, const catalog::model::Photo& photo, const catalog::model::Meta& meta,
            const theme::Tokens& t, gui::Ui& ui) {
  // Draws one entry of META_FIELDS by its index. The page takes the table in three runs, 0 to 4, 5
  // to 7 and 8 to 11, with other rows between them. Reordering the table therefore moves fields
  // between the groups, and it must hold at least 12 entries.
  auto field = [&](std::size_t i) {
    const MetaField& f = META_FIELDS[i];
    meta_field(app, ui, f.label, f.key, meta_value(meta, f.key), f.rows);
  };
  for (std::size_t i = 0; i < 5; ++i) field(i);
  copyright_status(app, ui, meta.copyright_status);
  ui.add_space(6);
  for (std::size_t i = 5; i < 8; ++i) field(i);

  caption(ui, "File Name");
  // A strip 22 points high from the cursor to the panel's right edge. It is laid out from the
  // right so that the pencil takes its place first; the name then gets what remains and is cut
  // there, so a long name cannot push the button out. The Captured row works the same way.
  ui.allocate_ui_at_rect(gui::Rect(ui.cursor(), gui::pos2(ui.max_rect().max.x, ui.cursor().y + 22)), [&](gui::Ui& area) {
    area.with_layout(gui::Layout::right_to_left(), [&](gui::Ui& row) {
      if (widgets::icon_button(row, "infoRename", icons::Icon::Pencil, false, gui::vec2(20, 20), true,
                               i18n::tr("Rename…"))
              .is_clicked())
        run(app, "dialog.rename");
      row.with_layout(gui::Layout::left_to_right(), [&](gui::Ui& left) {
        label_in(left, catalog::shown_text(photo.file_name), t.text_strong, 0, true);
      });
    });
  });
  ui.add_space(4);
  caption(ui, "File Path");
  ui.horizontal([&](gui::Ui& row) {
    // Null when the photo's source is not a file; the row then shows the demo text in place of a
    // path.
    const auto* file = std::get_if<catalog::model::FileSource>(&photo.source);
    // A byte of the name that is not UTF-8 shows as a replacement mark, as
    // the file name above does, not as the private character that keeps it.
    const std::string path = file ? catalog::shown_text(file->path) : std::string(i18n::tr("Generated demo photo"));
    // Asked once and used twice: to keep 24 points free beside the path, and to draw the 20-point
    // button in them. Both uses must agree, or the path would run under the button or leave an
    // empty gap.
    const bool reveal = menus::ui_enabled(app, "app.showInFinder");
    // Before the reveal button: a longer path is cut with "…" and shown
    // whole on hover.
    const float room = row.available_width() - (reveal ? 24.0f : 0.0f);
    (void)widgets::fitted_label(row, "infoPath", path, gui::FontId::proportional(12), t.text, room);
    if (reveal)
      row.with_layout(gui::Layout::right_to_left(), [&](gui::Ui& right) {
        if (widgets::icon_button(right, "infoReveal", icons::Icon::Folder, false, gui::vec2(20, 20), true,
                                 i18n::tr(menus::reveal_text()))
                .is_clicked())
          run(app, "app.showInFinder");
      });
  });
  ui.add_space(4);
  caption(ui, "Captured");
  ui.allocate_ui_at_rect(gui::Rect(ui.cursor(), gui::pos2(ui.max_rect().max.x, ui.cursor().y + 22)), [&](gui::Ui& area) {
    area.with_layout(gui::Layout::right_to_left(), [&](gui::Ui& row) {
      if (widgets::icon_button(row, "editCaptureTime", icons::Icon::Pencil, false, gui::vec2(20, 20), true,
                               i18n::tr("Edit Capture Time…"))
              .is_clicked())
        run(app, "dialog.captureTime");
      row.with_layout(gui::Layout::left_to_right(), [&](gui::Ui& left) {
        // A photo with no capture time shows a dash, and the pencil stays available to set one.
        label_in(left, photo.captured ? i18n::display_time(*photo.captured) : std::string("—"), t.text_strong, 12.5f,
                 true);
      });
    });
  });
  ui.add_space(6);
  for (std::size_t i = 8; i < 12; ++i) field(i);
  gps_field(app, meta, t, ui);
  if (photo.analysis) {
    ui.add_space(4);
    label_in(ui, culling_note(*photo.analysis, i18n::language()), t.text_muted);
  }
  // Photos that do not come from a file have no original to lose, so they get no offline note.
  if (const auto* file = std::get_if<catalog::model::FileSource>(&photo.source)) {
    engine::Session& s = app.session;
    // Without an availability checker the photo is treated as online.
    const bool offline = s.availability && s.availability->exists(file->path) == false;
    // Becomes true if the preview is found at its sharded path or, failing that, directly in the
    // folder. Both lookups need the folder and the checker; if either is unset this stays false.
    bool present = false;
    if (s.smart_previews_dir && s.availability) {
      const std::filesystem::path folder(*s.smart_previews_dir);
      present = s.availability->exists(engine::smart::sharded_file_path(folder, photo).string()) == true ||
                s.availability->exists((folder / engine::smart::file_name(photo)).string()) == true;
    }
    // The note is absent when there is nothing to say, and the space above it is then not added
    // either.
    if (auto note = offline_note(offline, s.smart_previews_dir.has_value(), present)) {
      ui.add_space(6);
      label_in(ui, std::string(i18n::tr(note->text)), note->accent ? t.accent : t.text_muted);
    }
  }
  ui.add_space(10);
  // At most the panel's width: cut with "…" there, whole on hover.
  const gui::Response all = widgets::text_button(ui, "allMetadata", "All Metadata…", false, ui.available_width(),
                                                 i18n::tr("Every EXIF, GPS and XMP field in the file"));
  if (all.is_clicked()) run(app, "dialog.allMetadata");
}

}  // namespace

// Draws the page as two blocks with a divider between them: summary for what is seen and rated at
// a glance, then fields for the details.
void info(OmbrevalisApp& app, const catalog::model::Photo& photo, const catalog::model::Meta& meta,
          const theme::Tokens& tokens, gui::Ui& ui) {
  block(ui, [&](gui::Ui& b) { summary(app, photo, tokens, b); });
  widgets::divider(ui);
  block(ui, [&](gui::Ui& b) {
    // Removes the automatic gap between items in this block alone, so the vertical gaps in fields
    // come from its own add_space calls. The summary block keeps the normal spacing.
    b.style_mut().spacing.item_spacing.y = 0;
    fields(app, photo, meta, tokens, b);
  });
}

}  // namespace ui::panels::right
