// Confirming the open dialog: each kind's fields become the arguments of
// its one command (or a hand-over to another flow, or nothing), run
// through the application's command road; what follows a success (a new
// album or keyword revealed in the sidebar, a moved keyword followed by
// the Keyword List) and whether the dialog stays open.
//
//   auto result = ui::dialogs::run_confirm(app, dialog);  // the host's confirm_dialog
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/ids.hpp"
#include "json/value.hpp"
#include "ui/widgets/dialog.hpp"

namespace ui {
class OmbrevalisApp;
}

namespace ui::dialogs {

// Call: what confirming a dialog does. `command` empty and `hand_over`
// empty: nothing runs (information dialogs). `hand_over` names another
// flow ("import", "synchronize", "merge", "denoiseModel", "faceModel",
// "objectMaskModel", "smartAlbumRules") that takes the dialog whole.
// `selected`: a command that works on the selection and reads no photo
// ids runs with these photos selected (the first active), the user's
// selection put back after it; so does a command given photo ids that
// what is selected now would refuse (an emptied selection).
struct Call {
  std::string command;
  json::Value args;
  std::string hand_over;
  std::optional<std::vector<catalog::model::PhotoId>> selected;
  bool operator==(const Call&) const = default;
};

// call_for: the command and arguments of a dialog, or the message of a
// check that fails first (keyword sets: blank, built-in, duplicate name).
// `keyword_sets`: the names of the library's keyword sets.
std::expected<Call, std::string> call_for(const state::Dialog& dialog, const std::vector<std::string>& keyword_sets);
// empty_name: the refusal of `call` when the name typed in `dialog` (a
// prompt's field, else the call's "name") is empty or blank ("empty name",
// as the engine words it); none otherwise.
std::optional<std::string> empty_name(const state::Dialog& dialog, const Call& call);

// label_set_call: the second command of the label-names dialog (save the
// names as a set), when a set name is given.
std::optional<Call> label_set_call(const state::dialogs::LabelNames& d);

// moved_path / edited_path: where the Keyword List follows a keyword after
// a move (a|b|c under x → x|c) or an edit of its name (a|b to " c " → a|c).
std::string moved_path(std::string_view keyword, const std::optional<std::string>& parent);
std::string edited_path(std::string_view editing, std::string_view name);

// duplicate_set_message: "There is a keyword set “{}” already" in the
// current interface language.
std::string duplicate_set_message(std::string_view name);

// run_confirm: runs the dialog's command (through run_typed) with its
// follow-up; the reply (null when nothing ran) or the error text. Kinds
// handed to flows not built yet answer that they are not available yet.
std::expected<json::Value, std::string> run_confirm(OmbrevalisApp& app, const state::Dialog& dialog);

}  // namespace ui::dialogs
