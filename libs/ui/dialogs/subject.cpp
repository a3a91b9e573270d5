/*
 * Ties a dialog to the photos it was opened for, so that a later change of selection does not
 * change what it acts on. A table and a few special cases classify each dialog by where its photos
 * come from, and subject_now gathers them along with the library's generation. open stores that
 * subject in the dialog before showing it. When the dialog draws or acts, held checks the stored
 * ids against the present catalog, and held_message words any loss for the user.
 */
#include "ui/dialogs/subject.hpp"

#include <algorithm>
#include <type_traits>
#include <variant>

#include "engine/cmd/param_rules.hpp"
#include "ui/app/app.hpp"
#include "ui/app/shown.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/menus/keys.hpp"
#include "ui/widgets/labels.hpp"

namespace ui::dialogs {
namespace {

namespace sd = state::dialogs;
using catalog::model::PhotoId;

// Finds the position of K among the dialog's variant alternatives at compile time, which is what
// dialog.index() returns at run time. A type that is not in the variant runs past the last
// alternative and fails to compile.
template <class K, std::size_t I = 0>
constexpr std::size_t kind_of() {
  if constexpr (std::is_same_v<std::variant_alternative_t<I, state::Dialog::Kind>, K>) {
    return I;
  } else {
    return kind_of<K, I + 1>();
  }
}

// Every kind that names photos, with the command of the window that opens
// it. The delete question is there in its three forms and the prompt by
// the one of the menus that runs a command on photos.
constexpr NamingRow kRows[] = {
    {kind_of<sd::ContactSheet>(), Names::targets, "dialog.contactSheet"},
    {kind_of<sd::NewAlbum>(), Names::targets, "dialog.newAlbum"},
    {kind_of<sd::Prompt>(), Names::command_targets, "photo.tagFromTracklog", R"({"path": "track.gpx"})"},
    {kind_of<sd::CaptureTime>(), Names::targets, "dialog.captureTime"},
    {kind_of<sd::RenamePhotos>(), Names::targets, "dialog.rename"},
    {kind_of<sd::KeywordTag>(), Names::targets, "dialog.keywordTag"},
    {kind_of<sd::AutoStack>(), Names::several_else_view, "dialog.autoStack"},
    {kind_of<sd::AssistedCulling>(), Names::several_else_view, "dialog.cull"},
    {kind_of<sd::CreatePreset>(), Names::active, "dialog.createPreset"},
    {kind_of<sd::CopySettings>(), Names::active, "dialog.copySettings"},
    {kind_of<sd::PasteSettings>(), Names::targets, "dialog.pasteSettings"},
    {kind_of<sd::Export>(), Names::targets, "dialog.export"},
    {kind_of<sd::Merge>(), Names::targets, "dialog.mergeHdr"},
    {kind_of<sd::DeletePhotos>(), Names::targets, "photo.delete"},
    {kind_of<sd::DeletePhotos>(), Names::targets, "photo.deletePermanently"},
    {kind_of<sd::DeletePhotos>(), Names::recently_deleted, "library.emptyRecentlyDeleted"},
};

bool listed(std::span<const std::string_view> keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// in_library: a photo the dialog may still act on: in the catalog, and in
// Recently Deleted exactly when the dialog works on what is there.
bool in_library(const OmbrevalisApp& app, PhotoId id, bool in_recently_deleted) {
  const catalog::model::Photo* p = app.session.catalog.photo(id);
  return p != nullptr && p->deleted == in_recently_deleted;
}

// Both emptying Recently Deleted and deleting permanently act on photos already marked deleted;
// the ordinary delete acts on those that are not.
bool works_in_recently_deleted(const state::Dialog& dialog) {
  const auto* d = dialog.get<sd::DeletePhotos>();
  return d && (d->emptyRecentlyDeleted || d->permanently);
}

}  // namespace

std::span<const NamingRow> naming_rows() { return kRows; }

// The menu commands' own key list is decisive when there is one: if it lacks "ids" the answer is
// false, and the engine is asked only about commands without such a list.
bool takes_photo_ids(std::string_view command) {
  if (const auto* own = menus::command_keys(command)) return listed(*own, "ids");
  return listed(engine::cmd::known_keys(command), "ids");
}

Names names(const state::Dialog& dialog) {
  // This has to come before the table search: three rows share the DeletePhotos kind, and the
  // search would stop at the first, which says targets.
  if (const auto* d = dialog.get<sd::DeletePhotos>(); d && d->emptyRecentlyDeleted) return Names::recently_deleted;
  if (const auto* p = dialog.get<sd::Prompt>()) {
    // A prompt whose arguments already carry "ids" has its photos fixed by them, so it takes none
    // from the selection.
    const bool on_photos = takes_photo_ids(p->command) && !(p->args.is_object() && p->args.find("ids"));
    return on_photos ? Names::command_targets : Names::nothing;
  }
  for (const NamingRow& row : kRows) {
    if (row.kind == dialog.index()) return row.names;
  }
  return Names::nothing;
}

bool acts_on_photos(const state::Dialog& dialog) {
  // A subject that is already stored counts as naming photos, even for a dialog kind that names
  // none itself.
  if (!dialog.subject && names(dialog) == Names::nothing) return false;
  // These two dialogs act on photos only by option: a new album when it adds the selection and is
  // not a folder, a keyword when it is new and is added to the selected photos.
  if (const auto* d = dialog.get<sd::NewAlbum>()) return d->addSelected && !d->folder;
  if (const auto* d = dialog.get<sd::KeywordTag>()) return !d->editing && d->addToSelected;
  return true;
}

// Gathers the photos as they are at this moment without storing them. No value means that the
// dialog names no photos, which differs from a subject whose list happens to be empty.
std::optional<state::Subject> subject_now(OmbrevalisApp& app, const state::Dialog& dialog) {
  engine::Session& s = app.session;
  state::Subject out;
  out.library = s.library_gen;
  switch (names(dialog)) {
    case Names::nothing:
      return std::nullopt;
    case Names::targets:
    case Names::command_targets:
      out.photos = ControlRoad::active() ? s.targets() : shown_targets(app);
      // The capture time shown is the active photo's, which the others
      // follow: it goes first, where the command takes its time from
      // when the active photo is another by then.
      if (dialog.get<sd::CaptureTime>()) {
        if (const auto active = s.active(); active) {
          // Moves the active photo to the front and keeps the others in order: 4, 7, 9 with 9
          // active becomes 9, 4, 7. If the active photo is not among the targets, the list stays
          // as it is.
          if (auto at = std::find(out.photos.begin(), out.photos.end(), *active); at != out.photos.end())
            std::rotate(out.photos.begin(), at, at + 1);
        }
      }
      break;
    case Names::active:
      if (const auto active = s.active()) out.photos = {*active};
      break;
    case Names::several_else_view:
      // One selected photo is treated like none: with 0 or 1 selected the whole view is taken,
      // with 2 or more just the selection.
      out.in_view = s.selection.ids.size() < 2;
      out.photos = out.in_view ? s.visible_cloned() : s.selection.ids;
      break;
    case Names::recently_deleted:
      for (const auto& [id, photo] : s.catalog.photos())
        if (photo->deleted) out.photos.push_back(id);
      // Sorting by id makes the order independent of how the catalog iterates its photos.
      std::sort(out.photos.begin(), out.photos.end(), [](PhotoId a, PhotoId b) { return a.value < b.value; });
      break;
  }
  return out;
}

void open(OmbrevalisApp& app, state::Dialog dialog) {
  // A subject set by the caller is kept. It must be filled in before the move below, which hands
  // the dialog over.
  if (!dialog.subject) dialog.subject = subject_now(app, dialog);
  app.state.dialog = std::move(dialog);
}

// Uses the subject stored at opening and gathers a fresh one only when there is none. Photos that
// no longer qualify are left out, and the rest keep their order.
Held held(OmbrevalisApp& app, const state::Dialog& dialog) {
  Held out;
  const std::optional<state::Subject> now = dialog.subject ? dialog.subject : subject_now(app, dialog);
  if (!now) return out;
  // Counted before the filtering, so that held_message can tell how many photos have gone.
  out.named = now->photos.size();
  // Photo ids mean something only within their own library; after a switch the same number could
  // be an unrelated photo, so none is looked up.
  if (now->library != app.session.library_gen) {
    out.other_library = true;
    return out;
  }
  const bool in_recently_deleted = works_in_recently_deleted(dialog);
  for (const PhotoId id : now->photos)
    if (in_library(app, id, in_recently_deleted)) out.photos.push_back(id);
  return out;
}

std::vector<PhotoId> subject_photos(OmbrevalisApp& app, const state::Dialog& dialog) {
  // Drops the reason for any missing photos; code that has to explain them calls held and
  // held_message.
  return held(app, dialog).photos;
}

std::string held_message(const Held& held) {
  // An empty text means there is nothing to report.
  if (held.whole()) return {};
  if (held.other_library)
    return std::string(i18n::tr("Another library was opened while this dialog was open: nothing was done"));
  if (held.photos.empty())
    return std::string(i18n::tr("None of the photos this dialog named is in the library now: nothing was done"));
  // With 5 photos named and 3 still held, gone is 2 and the message reads "2 of the 5 photos",
  // with 3 left. The number gone, not the number named, picks the singular or plural form.
  const std::size_t gone = held.named - held.photos.size();
  return i18n::fill(i18n::tr_count(gone,
                                   "{0} of the {1} photos this dialog named is no longer in the library: confirm "
                                   "again to go on with the {2} left",
                                   "{0} of the {1} photos this dialog named are no longer in the library: confirm "
                                   "again to go on with the {2} left"),
                    {std::to_string(gone), std::to_string(held.named), std::to_string(held.photos.size())});
}

}  // namespace ui::dialogs
