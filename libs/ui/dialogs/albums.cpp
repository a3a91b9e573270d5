// The album, folder and prompt dialogs, and the table of bodies.
#include <type_traits>
#include <variant>

#include "ui/dialogs/subject.hpp"
#include "ui/app/app.hpp"
#include "ui/dialogs/bodies.hpp"
#include "ui/dialogs/controls.hpp"
#include "ui/dialogs/export.hpp"
#include "ui/dialogs/smart.hpp"
#include "ui/i18n/i18n.hpp"

namespace ui::dialogs {

namespace sd = state::dialogs;

// Edits the name in the dialog's record and offers to add the subject photos. The album is not
// created here: a true result from the field only sets frame.confirm, which the host acts on.
void new_album_body(gui::Ui& ui, state::Dialog& dialog, DrawFrame& frame) {
  auto* d = dialog.get<sd::NewAlbum>();
  if (!d) return;
  if (dialog_field(ui, "field:albumName", d->name, "Name")) frame.confirm = true;
  // A folder gets only the name field, as the choice to include photos is for albums.
  if (d->folder) return;
  // With no subject photos the check box is not drawn and addSelected keeps the value it had, so
  // code that confirms the dialog cannot take a true value as proof that there are photos.
  if (subject_photos(frame.app, dialog).empty()) return;
  ui.add_space(6);
  check(ui, "check:albumIncludeSelected", d->addSelected, std::string(i18n::tr("Include selected photos")));
}

// Uses the same field id as the new album form, so a test or script fills in either name through
// "field:albumName".
void rename_album_body(gui::Ui& ui, state::Dialog& dialog, DrawFrame& frame) {
  if (auto* d = dialog.get<sd::RenameAlbum>())
    if (dialog_field(ui, "field:albumName", d->name, "Name")) frame.confirm = true;
}

// The label comes from the record, so whoever opens the prompt chooses its wording, and one body
// serves many questions.
void prompt_body(gui::Ui& ui, state::Dialog& dialog, DrawFrame& frame) {
  if (auto* d = dialog.get<sd::Prompt>())
    if (dialog_field(ui, "field:prompt", d->text, d->label)) frame.confirm = true;
}

// Picks the body from the type held in dialog.kind. The lambda names BodyFn as its return type
// because std::visit needs one type from every alternative, and the nullptr branch would otherwise
// deduce a different one.
BodyFn body_of(const state::Dialog& dialog) {
  return std::visit(
      [](const auto& d) -> BodyFn {
        using K = std::decay_t<decltype(d)>;
        // The branches are resolved at compile time for each kind. A kind without a branch still
        // compiles and yields nullptr, so a new dialog drawn here needs its own line, and callers
        // must test the result before calling it. Several kinds may share a body: a CopySettings
        // record fails the tests before it and reaches preset_groups_body, as CreatePreset and
        // PasteSettings do. Such a body has to tell the kinds apart itself.
        if constexpr (std::is_same_v<K, sd::NewAlbum>) return &new_album_body;
        else if constexpr (std::is_same_v<K, sd::RenameAlbum>) return &rename_album_body;
        else if constexpr (std::is_same_v<K, sd::Prompt>) return &prompt_body;
        else if constexpr (std::is_same_v<K, sd::CaptureTime>) return &capture_time_body;
        else if constexpr (std::is_same_v<K, sd::LabelNames>) return &label_names_body;
        else if constexpr (std::is_same_v<K, sd::RenamePhotos>) return &rename_photos_body;
        else if constexpr (std::is_same_v<K, sd::ContactSheet>) return &contact_sheet_body;
        else if constexpr (std::is_same_v<K, sd::RenameKeyword>) return &rename_keyword_body;
        else if constexpr (std::is_same_v<K, sd::KeywordTag>) return &keyword_tag_body;
        else if constexpr (std::is_same_v<K, sd::KeywordSet>) return &keyword_set_body;
        else if constexpr (std::is_same_v<K, sd::MoveKeyword>) return &move_keyword_body;
        else if constexpr (std::is_same_v<K, sd::DeleteKeyword>) return &delete_keyword_body;
        else if constexpr (std::is_same_v<K, sd::MergeKeywords>) return &merge_keywords_body;
        else if constexpr (std::is_same_v<K, sd::AutoStack>) return &auto_stack_body;
        else if constexpr (std::is_same_v<K, sd::AssistedCulling>) return &culling_body;
        else if constexpr (std::is_same_v<K, sd::WhatsNew>) return &whats_new_body;
        else if constexpr (std::is_same_v<K, sd::SystemInfo>) return &system_info_body;
        else if constexpr (std::is_same_v<K, sd::AllMetadata>) return &all_metadata_body;
        else if constexpr (std::is_same_v<K, sd::CreatePreset> || std::is_same_v<K, sd::CopySettings> ||
                           std::is_same_v<K, sd::PasteSettings>) return &preset_groups_body;
        else if constexpr (std::is_same_v<K, sd::SamModel>) return &object_mask_model_body;
        else if constexpr (std::is_same_v<K, sd::DeletePhotos>) return &delete_photos_body;
        else if constexpr (std::is_same_v<K, sd::RemoveFolder>) return &remove_folder_body;
        else if constexpr (std::is_same_v<K, sd::LightroomCatalog>) return &lightroom_body;
        else if constexpr (std::is_same_v<K, sd::LightroomWarnings>) return &lightroom_warnings_body;
        else if constexpr (std::is_same_v<K, sd::About>) return &about_body;
        else if constexpr (std::is_same_v<K, sd::CreateSmartAlbum>) return &create_smart_album_body;
        else if constexpr (std::is_same_v<K, sd::SmartAlbumRules>) return &smart_album_rules_body;
        else if constexpr (std::is_same_v<K, sd::Export>) return &export_body;
        else return nullptr;
      },
      dialog.kind);
}

}  // namespace ui::dialogs
