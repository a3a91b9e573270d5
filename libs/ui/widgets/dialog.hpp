// The modal dialog that is open (at most one): its kind and the fields the
// user edits. The dialogs panel draws a copy each frame and runs the
// confirm command built from the fields; the UI state holds it at run time
// only (never written to ui.json).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "catalog/ids.hpp"
#include "catalog/rules.hpp"
#include "json/value.hpp"
#include "ui/dialogs/import/dialog.hpp"
#include "ui/dialogs/merge/dialog.hpp"

namespace ui::state {

using AlbumId = catalog::model::AlbumId;

// Boxed<T>: a value kept in an allocation of its own (large records), copied
// deeply with the dialog.
template <class T>
class Boxed {
 public:
  Boxed() : p_(std::make_unique<T>()) {}
  explicit Boxed(T value) : p_(std::make_unique<T>(std::move(value))) {}
  Boxed(const Boxed& o) : p_(std::make_unique<T>(*o.p_)) {}
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(const Boxed& o) {
    if (this != &o) p_ = std::make_unique<T>(*o.p_);
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  bool operator==(const Boxed& o) const { return *p_ == *o.p_; }

 private:
  std::unique_ptr<T> p_;
};

// What a scan of a folder found, shown by the synchronise dialog.
struct SyncCounts {
  std::uint64_t newPhotos = 0;
  std::uint64_t skippedElsewhere = 0;
  std::uint64_t skippedUnreadable = 0;
  // unreadableWhy: the first few files that can't be read, each as its name
  // and the engine's reason without the path ({name, reason}).
  std::vector<std::pair<std::string, std::string>> unreadableWhy;
  std::uint64_t missing = 0;
  std::uint64_t metadataUpdates = 0;
  std::uint64_t moved = 0;
  bool folderMissing = false;
  bool operator==(const SyncCounts&) const = default;
};

// The contact-sheet options, written as {"paper", "landscape", "columns",
// "rows", "captions"}: the arguments of app.contactSheet.
struct ContactSheetOptions {
  std::string paper = "a4";
  std::uint64_t columns = 4;
  std::uint64_t rows = 5;
  bool landscape = false;
  bool captions = true;
  json::Value to_value() const;
  bool operator==(const ContactSheetOptions&) const = default;
};

namespace dialogs {
struct ContactSheet { ContactSheetOptions options; bool operator==(const ContactSheet&) const = default; };
struct NewAlbum {
  std::optional<AlbumId> parent;
  std::string name;
  bool folder = false;
  bool addSelected = false;
  // arguments: of album.create (a folder never takes the selection).
  json::Value arguments() const;
  bool operator==(const NewAlbum&) const = default;
};
struct RenameAlbum { AlbumId album; std::string name; bool operator==(const RenameAlbum&) const = default; };
struct Prompt {
  std::string title, label, text, command, key;
  json::Value args;
  // may_be_empty: an empty text means something (a time zone left empty
  // is UTC); otherwise the prompt asks for a name and refuses none.
  bool may_be_empty = false;
  // arguments: a copy of `args` (null: {}) with `key` set to the trimmed text.
  json::Value arguments() const;
  bool operator==(const Prompt&) const = default;
};
struct CaptureTime {
  std::string mode = "set";  // "set", "shift" or "hours"
  std::string time;
  std::int32_t days = 0, hours = 0, minutes = 0;
  float zoneHours = 0;
  // arguments: of photo.setCaptureTime: {"time"}, {"shift": seconds} or {"hours"}.
  json::Value arguments() const;
  bool operator==(const CaptureTime&) const = default;
};
struct ImportPhotos {
  Boxed<ui::dialogs::import::ImportDialog> form;
  bool operator==(const ImportPhotos&) const = default;
};
struct LabelNames { std::vector<std::string> names; std::string setName; bool operator==(const LabelNames&) const = default; };
struct RenamePhotos { std::string templ; std::uint32_t start = 1; bool operator==(const RenamePhotos&) const = default; };
struct RenameKeyword { std::string from, to; bool operator==(const RenameKeyword&) const = default; };
struct KeywordTag {
  std::string name, synonyms;
  std::optional<std::string> editing, parent;
  bool inside = false, includeOnExport = true, exportContaining = true, exportSynonyms = true, person = false,
       addToSelected = false, handToSidebar = false;
  bool operator==(const KeywordTag&) const = default;
};
struct KeywordSet {
  std::string name;
  std::vector<std::string> keywords;
  std::optional<std::string> editedSet;
  bool asNew = false;
  bool operator==(const KeywordSet&) const = default;
};
struct MoveKeyword { std::string keyword; std::optional<std::string> parent; bool operator==(const MoveKeyword&) const = default; };
struct DeleteKeyword { std::string keyword; std::uint64_t photoCount = 0; bool operator==(const DeleteKeyword&) const = default; };
struct MergeKeywords { std::vector<std::string> from; std::string into; bool operator==(const MergeKeywords&) const = default; };
struct AutoStack { float gap = 60; bool operator==(const AutoStack&) const = default; };
struct CreateSmartAlbum { std::optional<AlbumId> parent; std::string name; bool operator==(const CreateSmartAlbum&) const = default; };
struct WhatsNew { bool operator==(const WhatsNew&) const = default; };
struct AssistedCulling { float rejectBelow = 0; bool pickBest = true; bool operator==(const AssistedCulling&) const = default; };
struct DenoiseModel {
  json::Value offer;
  bool download = false;
  bool accepted = false;  // the box that accepts the model's terms
  std::string error;      // why the last confirm was refused
  bool operator==(const DenoiseModel&) const = default;
};
// FaceModel: a face-model file or download; `accepted` is its licence tick
// box, `error` the refusal of its last install.
struct FaceModel {
  std::string path;
  json::Value offer;
  bool download = false;
  bool accepted = false;
  std::string error;
  bool operator==(const FaceModel&) const = default;
};
struct SystemInfo { std::vector<std::pair<std::string, std::string>> rows; bool operator==(const SystemInfo&) const = default; };
// AllMetadata: the reply is shared, never copied with the dialog's record
// (a frame copies the record it works on; a sidecar's values can be large).
struct AllMetadata {
  std::string title, filter;
  std::shared_ptr<const json::Value> metadata;
  bool operator==(const AllMetadata&) const = default;
};
struct SmartAlbumRules {
  std::optional<AlbumId> album, parent;
  std::string name;
  std::vector<catalog::rules::Rule> rules;
  std::uint8_t match = 0;
  bool operator==(const SmartAlbumRules&) const = default;
};
struct CreatePreset { std::string name, group; std::vector<std::string> groups; bool operator==(const CreatePreset&) const = default; };
struct CopySettings { std::vector<std::string> groups; bool operator==(const CopySettings&) const = default; };
struct PasteSettings { std::vector<std::string> groups; bool operator==(const PasteSettings&) const = default; };
struct Export {
  json::Value options;  // the export options as the export form edits them
  std::string dir;
  std::string formText;
  std::uint64_t formNumber = 0;
  float formA = 0, formB = 0;
  bool formFlag = false;
  bool operator==(const Export&) const = default;
};
struct Merge { ui::dialogs::merge::MergeDialog form; bool operator==(const Merge&) const = default; };
struct Settings { std::string page; bool operator==(const Settings&) const = default; };
struct SamModel {
  std::optional<std::pair<std::string, std::string>> pending;
  std::optional<std::string> note;
  bool operator==(const SamModel&) const = default;
};
struct LightroomCatalog { std::string name; std::optional<std::string> path; bool operator==(const LightroomCatalog&) const = default; };
// DeletePhotos: the question before photos go to Recently Deleted, or
// before photos in it leave the library: the `count` of them it was
// opened on (permanently), or all of them (emptyRecentlyDeleted).
struct DeletePhotos {
  std::uint64_t count = 0;
  bool emptyRecentlyDeleted = false;
  bool permanently = false;
  bool operator==(const DeletePhotos&) const = default;
};
struct RemoveFolder {
  std::string path, label;
  std::uint64_t photoCount = 0;
  bool disk = false;
  bool operator==(const RemoveFolder&) const = default;
};
struct Synchronize {
  std::string folder, name;
  std::optional<SyncCounts> counts;  // none while the folder is scanned
  bool running = false;
  bool importNew = true, relinkMoved = true, removeMissing = false, readMetadata = false;
  bool disk = false;  // the folder is a whole disk (rescans keep it)
  // can_confirm: only once the scan has counted.
  bool can_confirm() const { return counts.has_value(); }
  bool operator==(const Synchronize&) const = default;
};
struct About { bool operator==(const About&) const = default; };
struct KeyboardShortcuts { bool operator==(const KeyboardShortcuts&) const = default; };
// LightroomWarnings: what a Lightroom catalog import or inspection warned
// of, as its end toast leads to it: the catalog's file and the warnings.
struct LightroomWarnings {
  std::string catalog;
  std::vector<std::string> warnings;
  bool operator==(const LightroomWarnings&) const = default;
};
}  // namespace dialogs

// Subject: the photos a dialog names, taken when it opens: the library it
// was opened in (the session's library generation) and the photos it
// counts, shows and acts on, in their order.
struct Subject {
  std::uint64_t library = 0;
  std::vector<catalog::model::PhotoId> photos;
  // in_view: the photos in view stood in for a selection of fewer than two.
  bool in_view = false;
  bool operator==(const Subject&) const = default;
};

// Dialog: one of the 37 kinds; the kind's index is fixed (other parts of
// the user interface tell kinds apart by it).
struct Dialog {
  using Kind = std::variant<dialogs::ContactSheet, dialogs::NewAlbum, dialogs::RenameAlbum, dialogs::Prompt,
                            dialogs::CaptureTime, dialogs::ImportPhotos, dialogs::LabelNames, dialogs::RenamePhotos,
                            dialogs::RenameKeyword, dialogs::KeywordTag, dialogs::KeywordSet, dialogs::MoveKeyword,
                            dialogs::DeleteKeyword, dialogs::MergeKeywords, dialogs::AutoStack,
                            dialogs::CreateSmartAlbum, dialogs::WhatsNew, dialogs::AssistedCulling,
                            dialogs::DenoiseModel, dialogs::FaceModel, dialogs::SystemInfo, dialogs::AllMetadata,
                            dialogs::SmartAlbumRules, dialogs::CreatePreset, dialogs::CopySettings,
                            dialogs::PasteSettings, dialogs::Export, dialogs::Merge, dialogs::Settings,
                            dialogs::SamModel, dialogs::LightroomCatalog, dialogs::DeletePhotos,
                            dialogs::RemoveFolder, dialogs::Synchronize, dialogs::About, dialogs::KeyboardShortcuts,
                            dialogs::LightroomWarnings>;
  Kind kind;
  // subject: the photos it names (dialogs::open takes them); none for a
  // kind that names no photos.
  std::optional<Subject> subject = std::nullopt;

  std::size_t index() const { return kind.index(); }
  // title: the English title ("Create Album" or "Create Folder" by its fields;
  // a prompt's own title; the merge dialog's by its command).
  std::string title() const;
  // kind_name: the kind's name in the control channel ("newAlbum",
  // "synchronize" …).
  std::string_view kind_name() const;
  // to_value: {"kind", "title", "fields"}, the fields by their member
  // names, and {"photos": [id…]} when it names photos.
  json::Value to_value() const;
  // clone: a full copy (texts, lists, JSON values and boxed forms too).
  Dialog clone() const { return *this; }
  // create_preset: name "", group "User Presets", the default groups.
  static Dialog create_preset();
  template <class K>
  K* get() { return std::get_if<K>(&kind); }
  template <class K>
  const K* get() const { return std::get_if<K>(&kind); }
  bool operator==(const Dialog&) const = default;
};

inline constexpr std::size_t kDialogKinds = std::variant_size_v<Dialog::Kind>;

// default_preset_groups: the JSON names of the settings groups copied by
// default, in their order.
std::vector<std::string> default_preset_groups();

}  // namespace ui::state
