// The bodies of the dialogs drawn here: each draws one frame of its
// kind's form into the dialog's body area and edits only the working copy
// of the record; checks and commands belong to confirming.
//
//   if (BodyFn body = body_of(dialog)) body(ui, dialog, frame);
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "gui/ui.hpp"
#include "engine/segment/segment.hpp"
#include "ui/dialogs/host.hpp"
#include "ui/dialogs/texts.hpp"
#include "ui/widgets/dialog.hpp"

namespace ui::dialogs {

// DrawFrame: the host's frame of a body (the application, the theme
// tokens and the confirm request).
using DrawFrame = BodyFrame;

using BodyFn = Body;

// body_of: the body of the dialog's kind; none for kinds drawn by other
// parts (import, merge, settings, shortcuts, synchronise, model offers)
// and those not built yet.
BodyFn body_of(const state::Dialog& dialog);

// One body per kind (the record must be of that kind; others draw nothing).
void new_album_body(gui::Ui& ui, state::Dialog& dialog, DrawFrame& frame);
void rename_album_body(gui::Ui& ui, state::Dialog& dialog, DrawFrame& frame);
void prompt_body(gui::Ui& ui, state::Dialog& dialog, DrawFrame& frame);
void capture_time_body(gui::Ui& ui, state::Dialog& dialog, DrawFrame& frame);
void label_names_body(gui::Ui& ui, state::Dialog& dialog, DrawFrame& frame);
void rename_photos_body(gui::Ui& ui, state::Dialog& dialog, DrawFrame& frame);
void contact_sheet_body(gui::Ui& ui, state::Dialog& dialog, DrawFrame& frame);
void rename_keyword_body(gui::Ui& ui, state::Dialog& dialog, DrawFrame& frame);
void keyword_tag_body(gui::Ui& ui, state::Dialog& dialog, DrawFrame& frame);
void keyword_set_body(gui::Ui& ui, state::Dialog& dialog, DrawFrame& frame);
void move_keyword_body(gui::Ui& ui, state::Dialog& dialog, DrawFrame& frame);
void delete_keyword_body(gui::Ui& ui, state::Dialog& dialog, DrawFrame& frame);
void merge_keywords_body(gui::Ui& ui, state::Dialog& dialog, DrawFrame& frame);
void auto_stack_body(gui::Ui& ui, state::Dialog& dialog, DrawFrame& frame);
void culling_body(gui::Ui& ui, state::Dialog& dialog, DrawFrame& frame);
void whats_new_body(gui::Ui& ui, state::Dialog& dialog, DrawFrame& frame);
void system_info_body(gui::Ui& ui, state::Dialog& dialog, DrawFrame& frame);
// system_info_value: a System Info value as the window shows it: a size in
// megabytes with the language's unit and decimal mark ("1536 Mo" in French),
// other words translated where the catalogs know them, with the numbers
// among them in the language's decimal mark ("16,7 ms (60 i/s)").
std::string system_info_value(std::string_view english);
void all_metadata_body(gui::Ui& ui, state::Dialog& dialog, DrawFrame& frame);
void preset_groups_body(gui::Ui& ui, state::Dialog& dialog, DrawFrame& frame);
void object_mask_model_body(gui::Ui& ui, state::Dialog& dialog, DrawFrame& frame);
void delete_photos_body(gui::Ui& ui, state::Dialog& dialog, DrawFrame& frame);
void remove_folder_body(gui::Ui& ui, state::Dialog& dialog, DrawFrame& frame);
void lightroom_body(gui::Ui& ui, state::Dialog& dialog, DrawFrame& frame);
void lightroom_warnings_body(gui::Ui& ui, state::Dialog& dialog, DrawFrame& frame);
void about_body(gui::Ui& ui, state::Dialog& dialog, DrawFrame& frame);

// Pieces the bodies compute, for their tests.
// release_notes: the change notes What's New shows (and `app.whatsNew`
// answers), in their line markup.
std::string_view release_notes();
// NoteLine: one line of the change notes as What's New shows it; its text
// (without the line's markup) is also its translation key.
struct NoteLine {
  enum class Kind : std::uint8_t { Release, Topic, Bullet, Text };
  Kind kind;
  std::string text;
};
std::vector<NoteLine> release_note_lines();
// sam_by_hand: the object-mask model can only be installed by hand: it is
// missing, no download runs and no download source is configured.
bool sam_by_hand(const engine::segment::Segmenter& service);
// sam_facts: what the object-mask model dialog's buttons and title follow.
SamFacts sam_facts(const OmbrevalisApp& app, const state::dialogs::SamModel& dialog);
// show_model_folder: `app.openSamModelFolder`: creates the model folder and
// opens it with the desktop's default application; {"path": folder}.
std::expected<json::Value, std::string> show_model_folder(OmbrevalisApp& app);
// keyword_photo_count: the photos carrying the keyword or one below it.
std::size_t keyword_photo_count(const OmbrevalisApp& app, std::string_view keyword);
// merge_suggestions: suggestions for `into`, without the merged keywords
// and those below them.
std::vector<std::string> merge_suggestions(const OmbrevalisApp& app, const std::vector<std::string>& from,
                                           std::string_view into);
// metadata_name: a field's name as All Metadata shows it, in the UI
// language ("Make" is "Marke" in German); an XMP property's as it is.
std::string metadata_name(std::string_view name);
// metadata_groups: the All Metadata groups of a reply that pass a filter
// (by the field's name as shown or as the file has it, or by its value).
using MetaRows = std::vector<std::pair<std::string, std::string>>;
std::vector<std::pair<std::string, MetaRows>> metadata_groups(const json::Value& reply, std::string_view filter);
// shown_value: what All Metadata lays out of a value: all of it up to
// kWholeValueBytes, else its beginning cut between characters (shown on a
// few rows with "…" and a button that copies the whole value).
inline constexpr std::size_t kWholeValueBytes = 600;
std::string_view shown_value(std::string_view value);
// about_tab_id: where the About window keeps its selected tab.
gui::Id about_tab_id();

}  // namespace ui::dialogs
