// The modal dialog host: turns the one open dialog of the UI state
// (`app.state.dialog`) into a window each frame.
//
// How it works: `prepare` runs before the panels (the main window is drawn
// disabled while a dialog is open, and stray popups close on its first
// frame); `show` runs after them: it dims the window, opens a centred
// window with the kind's title and width, draws the kind's body, the
// button row under it (Cancel, then the confirm button), handles Escape,
// runs `confirm_dialog` on a confirm, and writes the edited copy back.
//
// Adding a dialog:
//   - its body is one function of the `Body` type, declared in the dialog's
//     own unit beside this one (for example `ui/dialogs/rename.hpp`), and
//     named in `body_for` in host.cpp (one line per kind);
//   - what its confirm button runs is one row of `call_for` in confirm.cpp
//     (the kind's command and its arguments, or a hand-over to the flow
//     that runs it, returning the command's reply or the error text);
//   - its title, width, confirm label and enable rule are in `row_of`
//     (the table of kinds) in host.cpp;
//   - whether a failed confirm keeps it open is `outcome`.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "gui/context.hpp"
#include "gui/ui.hpp"
#include "json/value.hpp"
#include "ui/widgets/dialog.hpp"
#include "ui/widgets/theme.hpp"

namespace ui {
class OmbrevalisApp;
}

namespace ui::dialogs {

// BodyFrame: what a body is given besides its drawing area and its copy of
// the dialog: the application, the frame's theme tokens, and the confirm
// request (a body sets it when the user submits a field with Enter; a
// body cannot close the dialog).
struct BodyFrame {
  OmbrevalisApp& app;
  const theme::Tokens& tokens;
  bool& confirm;
};

// Body: draws one kind's form in the body area, editing `dialog` (the
// frame's working copy, written back at the end of the frame).
using Body = void (*)(gui::Ui& ui, state::Dialog& dialog, BodyFrame& frame);

// Row: what the table of kinds says of the open dialog.
struct Row {
  std::string title;                  // English, translated when shown
  float width = 380;                  // default width in points
  std::optional<std::string> confirm; // English confirm label; none: no confirm button
  bool enabled = true;                // the confirm button's enable rule
  bool info_only = false;             // a single "Close" button
  std::string_view window_id = "ombrevalis-dialog";
};

// row_of: the table's row for the dialog, with the labels its fields choose.
Row row_of(const OmbrevalisApp& app, const state::Dialog& dialog);

// body_for: the function drawing the kind's form; none when the kind has
// no body yet (a muted "not available yet" line is drawn).
Body body_for(const state::Dialog& dialog);

// import_label: the confirm label of the import window, "Import 12 Photos"
// or "Move 1 Photo" in the UI language.
std::string import_label(bool move, std::size_t n);

// prepare: before the panels; `root` is the whole window.
void prepare(OmbrevalisApp& app, gui::Ui& root);
// show: after the bars and the docked panels; nothing while no dialog is open.
void show(OmbrevalisApp& app, gui::Context& ctx);
// dialog_body: the dialog window's content: the body (scrolled when it
// is taller than `limit`), a gap and the button row; sets `confirm` and
// `close` from the buttons; the height the body took (none: not measured).
std::optional<float> dialog_body(OmbrevalisApp& app, gui::Ui& ui, state::Dialog& working, float limit,
                                 bool& confirm, bool& close);

// prompt: opens the one-field prompt; confirming runs `command` with
// `args` (an object, or null) plus the trimmed text under `key`.
void prompt(OmbrevalisApp& app, std::string title, std::string label, std::string text, std::string command,
            json::Value args, std::string key);

using Reply = std::expected<json::Value, std::string>;
// confirm_dialog: runs what the dialog's confirm button stands for: the
// command's reply (null when nothing runs) or the error text.
Reply confirm_dialog(OmbrevalisApp& app, const state::Dialog& dialog);

// outcome: what the host does with a confirm's result: shows the toast
// the kind's rule gives, may change the working copy, and answers whether
// the dialog closes.
bool outcome(OmbrevalisApp& app, const gui::Context* ctx, state::Dialog& working, const Reply& result);

// confirm_open: confirms the open dialog as its button does (the control
// channel's ui.dialog.confirm): the result, with the dialog closed or
// written back by the outcome rules.
Reply confirm_open(OmbrevalisApp& app, gui::Context* ctx);

}  // namespace ui::dialogs
