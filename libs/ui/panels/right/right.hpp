// The right dock: its frame, the page the UI state chooses, the page
// heading, and the inspector pages (info with the camera card, versions,
// history, crop, remove, red eye, keywords), with the small formatters
// they show through. Pages change nothing themselves: every edit is a
// command through the application's command road, and the next frame
// shows the catalog again.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalog/ids.hpp"
#include "catalog/meta.hpp"
#include "catalog/photo.hpp"
#include "develop/settings.hpp"
#include "gui/ui.hpp"
#include "json/json.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/widgets/dialog.hpp"
#include "ui/widgets/theme.hpp"

namespace ui {
class OmbrevalisApp;
}

namespace ui::panels::right {

using catalog::model::PhotoId;
using develop::settings::DevelopSettings;

// ---- frame and dispatch (right.cpp)

// show: the whole tool area: frame, then the page or the empty state.
void show(OmbrevalisApp& app, gui::Ui& ui);
// header: a 46-point page heading with the translated title.
void header(gui::Ui& ui, std::string_view title);
// block: `fn` inside the pages' plain frame (margins 24, 22, 6, 6).
void block(gui::Ui& ui, const std::function<void(gui::Ui&)>& fn);
// page: the body of the current page for `photo`.
void page(OmbrevalisApp& app, gui::Ui& ui, PhotoId photo);
// run: one command of a page through the command road (result dropped;
// the road logs a failure).
void run(OmbrevalisApp& app, std::string_view id, json::Value params = json::Value::object());
// index_arg: {"index": i}.
json::Value index_arg(std::size_t i);
// rename_version_prompt: the prompt renaming version `index` of the active
// photo (its name the version's), which renames that photo's version
// whichever photo is active when it is confirmed.
void rename_version_prompt(OmbrevalisApp& app, std::size_t index);
// caption: the fields' 11.5-point caption in the muted colour, translated.
void caption(gui::Ui& ui, std::string_view text);

// ---- info page (info.cpp) and camera card (camera_card.cpp)

void info(OmbrevalisApp& app, const catalog::model::Photo& photo, const catalog::model::Meta& meta,
          const theme::Tokens& tokens, gui::Ui& ui);
void camera_card(const catalog::model::Photo& photo, const theme::Tokens& tokens, gui::Ui& ui);
void copyright_status(OmbrevalisApp& app, gui::Ui& ui, catalog::model::CopyrightStatus status);

// size_text: "1023 B", "1023 KB", "24.0 MB".
std::string size_text(std::uint64_t bytes);
// pixel_line: "6000 × 4000  ·  24.0 MB".
std::string pixel_line(std::uint32_t width, std::uint32_t height, std::uint64_t bytes);
std::optional<std::string> focal_text(std::optional<float> mm);
std::optional<std::string> aperture_text(std::optional<float> f);
std::optional<std::string> shutter_text(std::string_view shutter, i18n::Locale locale);
// gps_text: "-33.868800, 151.209300"; gps_label: "33.86880° S, 151.20930° E".
std::string gps_text(std::pair<double, double> gps);
std::string gps_label(std::pair<double, double> gps);
// map_url: the web map at the place, with its marker, at zoom 15.
std::string map_url(std::string_view base, std::pair<double, double> gps);
// shortest: the shortest text that reads back as the same 32-bit float.
std::string shortest(float value);
std::string culling_note(const catalog::model::Analysis& analysis, i18n::Locale locale);
std::string copy_note(std::string_view copy, std::string_view master, i18n::Locale locale);
struct OfflineNote {
  std::string text;
  bool accent = false;
};
// offline_note: by whether the original is offline, whether the library
// has a smart-preview folder and whether a smart preview exists.
std::optional<OfflineNote> offline_note(bool offline, bool has_folder, bool smart_present);

// ---- fields (fields.cpp)

// MetaField: a metadata field of the info page (caption, command key, rows).
struct MetaField {
  std::string_view label, key;
  std::size_t rows;
};
extern const std::array<MetaField, 12> META_FIELDS;
// meta_value: the field's text in `meta` (empty for an unknown key).
std::string meta_value(const catalog::model::Meta& meta, std::string_view key);
// meta_field: a captioned text field that sends photo.setMeta when editing
// ends with a changed text. The unsaved text is kept per photo and field,
// and the photos it is written to are the targets when the edit began.
void meta_field(OmbrevalisApp& app, gui::Ui& ui, std::string_view label, std::string_view key,
                const std::string& value, std::size_t rows);
// trim: white space taken off both ends.
std::string_view trim(std::string_view text);
// read_aspect_side: (valid, number) of one typed side of a custom aspect.
std::pair<bool, double> read_aspect_side(std::string_view text);
// custom_pair: both sides valid and the ratio within 0.05 … 20.
std::optional<std::array<double, 2>> custom_pair(std::string_view width, std::string_view height);
// custom_aspect_row: the row's controls; true when Apply was asked for.
bool custom_aspect_row(gui::Ui& ui, std::string& width, std::string& height);
// custom_aspect: the Custom row of the aspect menu (closes it on apply).
void custom_aspect(OmbrevalisApp& app, gui::Ui& ui);
// typed_keywords: the keyword paths of an entry ("a, b,, ,").
std::vector<std::string> typed_keywords(const catalog::Catalog& catalog, std::string_view text);
// held_by_all: chip names every target has (partial chips left out).
struct ChipCount {
  std::string keyword;
  std::size_t count = 0, total = 0;
};
std::vector<std::string> held_by_all(const std::vector<ChipCount>& chips, std::size_t targets);
// versions_of_kind: (index in the full list, version) with `auto_saved` = `automatic`.
std::vector<std::pair<std::size_t, const catalog::model::Version*>> versions_of_kind(
    const std::vector<catalog::model::Version>& versions, bool automatic);

// ---- versions (versions.cpp) and history (history.cpp)

void versions(OmbrevalisApp& app, gui::Ui& ui, const catalog::model::Photo& photo, const theme::Tokens& tokens,
              PhotoId id);
// version_time: the second line of a version row.
std::string version_time(std::string_view created, i18n::Locale locale);
// shorten_time: "March 3, 2024 at 2:05:09 PM" → "Mar 3, 2024, 2:05 PM".
std::string shorten_time(std::string_view text);
std::string tab_label(bool automatic, std::size_t count, i18n::Locale locale);
std::string version_hover(std::string_view name, i18n::Locale locale);
void activity(const catalog::model::Photo& photo, const theme::Tokens& tokens, OmbrevalisApp& app, gui::Ui& ui);
// create_version_from_step: history.restore, then version.create only when
// the restore succeeded (else the error is toasted).
void create_version_from_step(OmbrevalisApp& app, gui::Context* ctx, std::size_t index, const std::string& label);

// ---- crop (crop.cpp)

void crop(OmbrevalisApp& app, gui::Ui& ui, PhotoId photo, const DevelopSettings& settings);
// aspect_label: the dropdown's English label for the aspect in force and
// the photo's own aspect.
std::string aspect_label(std::optional<std::pair<double, double>> aspect, std::optional<double> photo_aspect);
// straighten_value: clamped to the range and rounded to two decimals.
double straighten_value(double value, double min, double max);
std::string guides_hint(std::size_t guides, i18n::Locale locale);

// ---- remove (remove.cpp) and red eye (red_eye.cpp)

void remove(OmbrevalisApp& app, gui::Ui& ui, PhotoId photo, const DevelopSettings& settings);
std::string remove_subtitle(std::string_view label, std::size_t n, std::size_t count, i18n::Locale locale);
std::string spots_line(std::size_t count, i18n::Locale locale);
std::string dust_message(std::uint64_t added, i18n::Locale locale);
std::string_view spot_mode_label(develop::settings::SpotMode mode);
// delete_all: one command per index from the last down; stops at the first
// failure and toasts it.
void delete_all(OmbrevalisApp& app, gui::Context* ctx, std::string_view command, std::size_t count);
void red_eye(OmbrevalisApp& app, gui::Ui& ui, PhotoId photo, const DevelopSettings& settings);
std::string eye_subtitle(std::string_view label, std::size_t n, std::size_t count, i18n::Locale locale);

// ---- keywords (keywords.cpp)

void keywords(OmbrevalisApp& app, gui::Ui& ui, gui::Color32 text, gui::Color32 muted);
// keyword_set: the keyword-set chooser and its slot grid.
void keyword_set(OmbrevalisApp& app, gui::Ui& ui);
std::string delete_set_label(std::string_view name, i18n::Locale locale);
// set_column_width: max(⌊(W − 8) / 3⌋, 40).
float set_column_width(float available);
// set_columns: the keyword set's columns in a panel `available` wide:
// three where each is 40 points at least, else as many of 40 as fit (one
// at the least).
std::size_t set_columns(float available);
// edit_set_dialog: the Edit Keyword Set record (nine slots; a saved set
// saves over itself, the recent keywords make a new set).
state::Dialog edit_set_dialog(std::string_view current, const std::vector<std::string>& slots);

}  // namespace ui::panels::right
