// What a dialog that names photos acts on: the photos it counts and names
// are taken when it opens (with the library they are in), and its OK runs
// its command on exactly those. An import landing under it, a drop, a
// merge, a selection or a deletion over the control channel, another
// library opened: none of them changes what it acts on. Where some of its
// photos are gone by then, it says so and asks again for the rest; where
// none is left, or the library is another, it says so and does nothing.
//
//   ui::dialogs::open(app, state::Dialog{state::dialogs::Export{…}});   // takes the subject
//   const auto photos = ui::dialogs::subject_photos(app, dialog);        // what a body counts
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/ids.hpp"
#include "ui/widgets/dialog.hpp"

namespace ui {
class OmbrevalisApp;
}

namespace ui::dialogs {

// Names: which photos a dialog kind names when it opens.
enum class Names : std::uint8_t {
  nothing,          // it names no photos
  targets,          // the selection, else the active photo
  active,           // the active photo (its settings are what it takes)
  several_else_view,    // the selection of two or more, else every photo in view
  recently_deleted,     // every photo in Recently Deleted
  command_targets,      // a prompt whose command works on photos: the targets
};

// NamingRow: one kind of dialog that names photos, the way it names them
// and the window's command that opens it (with the arguments it is opened
// with, as JSON text).
struct NamingRow {
  std::size_t kind;
  Names names;
  std::string_view opener;
  std::string_view opener_args = "{}";
};

// naming_rows: every kind of dialog that names photos, by its kind's index
// (a delete question's three forms, a prompt by the command it runs).
std::span<const NamingRow> naming_rows();

// names: how `dialog` names its photos (by its kind and fields: Empty
// Recently Deleted names those in it, a prompt those of its command).
Names names(const state::Dialog& dialog);

// acts_on_photos: confirming `dialog` as its fields stand does something
// to the photos it names (New Album only with the selected photos ticked,
// a new keyword only when it goes on them).
bool acts_on_photos(const state::Dialog& dialog);

// takes_photo_ids: the command reads `ids` (a photo list): the window's
// own commands by their key table, the engine's by their help.
bool takes_photo_ids(std::string_view command);

// subject_now: the subject `dialog` would take if it opened now; none for
// a dialog that names no photos.
std::optional<state::Subject> subject_now(OmbrevalisApp& app, const state::Dialog& dialog);

// open: stores `dialog` in the dialog slot (replacing an open one) with
// its subject taken now, unless it carries one.
void open(OmbrevalisApp& app, state::Dialog dialog);

// Held: what is left of a dialog's subject now: the photos still there
// (in their order), how many it named, and whether another library has
// been opened since.
struct Held {
  std::vector<catalog::model::PhotoId> photos;
  std::size_t named = 0;
  bool other_library = false;
  bool whole() const { return !other_library && photos.size() == named; }
};
// held: for a dialog without a subject, its photos as it would take them
// now, all there.
Held held(OmbrevalisApp& app, const state::Dialog& dialog);

// subject_photos: the photos a dialog's body counts and shows: what is
// left of its subject.
std::vector<catalog::model::PhotoId> subject_photos(OmbrevalisApp& app, const state::Dialog& dialog);

// held_message: what the window says when a dialog is confirmed and some
// or all of its photos are gone, in the interface language; empty when
// all are there.
std::string held_message(const Held& held);

}  // namespace ui::dialogs
