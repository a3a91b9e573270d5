// Notices and quit prompts: the one-button notices queued for the user
// (settings-file problems, library warnings, sidecars another program
// changed, the missing graphics processor), the choice offered when
// another program replaced the library's files, the prompts asked before
// quitting would stop running jobs, lose changes that could not be written
// or go without the closing snapshot, and whether the window may close now.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gui/context.hpp"
#include "gui/id.hpp"
#include "ui/i18n/i18n.hpp"

namespace ui {
class OmbrevalisApp;
}
namespace engine {
class Session;
}

namespace ui::panels::notices {

// Button: one button of a dialog (its id for the registry, English label).
struct Button {
  std::string id;
  std::string label;
};

// button_labels: the English labels of the buttons of every notice and
// quit prompt, each translated where it is drawn.
std::vector<std::string_view> button_labels();

// GpuCheck: what the GPU's start-up check found.
struct GpuCheck {
  bool finished = false;
  bool available = false;
  std::optional<std::string> reason;
};
// gpu_check: the renderer's own check.
GpuCheck gpu_check();

// tasks_text: "2 tasks are still running: A, B. Quitting stops them." in
// `locale` for the jobs' (translated) labels.
std::string tasks_text(i18n::Locale locale, const std::vector<std::string>& names);
// unsaved_text: "1 change couldn't be written to disk: …\nIf you quit now,
// it is lost." in `locale`.
std::string unsaved_text(i18n::Locale locale, std::size_t n, const std::string& error);
// gpu_notice: the notice when no graphics processor was found.
std::string gpu_notice();
// replaced_text: the notice of a library whose snapshot or log another
// program replaced or removed, for the session's library_replaced(), and
// the copy of the session's catalog once it is whole on disk.
std::string replaced_text(std::string_view what, const std::optional<std::string>& copy = std::nullopt);
// offer_time: a date and time "YYYY-MM-DD HH:MM" in the language's own
// form ("Dec 31, 2026, 5:40 AM", "31.12.2026, 05:40").
std::string offer_time(std::string_view date, i18n::Locale locale);
// kept_copy_text: the notice of a catalog copy that the last session kept
// beside replaced library files (`from_own_log`: that this opening made
// from the library's own log of what its files lack), named `name` in the
// library folder and written at `date` ("YYYY-MM-DD HH:MM", shown in the
// user's language).
// `own_stopped`: that record stopped at this change (what it kept may
// lack changes made after it); `own_elsewhere`: because the changes after
// it were made with other settings (no write of it failed).
std::string kept_copy_text(const std::string& name, const std::string& date, bool from_own_log = false,
                           std::optional<std::uint64_t> own_stopped = std::nullopt, bool own_elsewhere = false);
// saved_as_is_text: the notice after the library was saved as it is now
// of the other program's files, kept under the names `kept`, when no copy
// of their changes is offered.
std::string saved_as_is_text(const std::vector<std::string>& kept);
// own_record_text: the line a quit prompt ends with while the program's
// own record of the library's changes can't be written (or there is
// none): the notice of it, in the user's language; empty otherwise.
std::string own_record_text(const OmbrevalisApp& app);
// kept_copy_opened_text: the toast after the kept copy was opened, with
// the changes made since the library opened that were kept over it.
std::string kept_copy_opened_text(i18n::Locale locale, std::size_t since, std::size_t later = 0);
// outside_changes_text: the notice naming the photos whose sidecars
// another program changed (their file names).
std::string outside_changes_text(const std::vector<std::string>& names);
// outside_losses_text: the notice naming the photos whose sidecars other
// programs changed in values the user changed here too since (the user's
// newer values were written in place of theirs).
std::string outside_losses_text(const std::vector<std::string>& names);
// replaced_quit_text: the quit prompt of a library whose files another
// program replaced (`what`: "catalog.log was replaced by another file"):
// how many changes the files lack, and the copy they are kept in.
std::string replaced_quit_text(i18n::Locale locale, std::size_t n, std::string_view what, const std::string& copy);
// unrecorded_text: the notice naming the photos whose sidecars differed
// from the library without a trustworthy record of what was written there
// last (their values taken, but for those the user changed since the
// library was opened).
std::string unrecorded_text(const std::vector<std::string>& names);
// not_saved_quit_text: the quit prompt of a session whose library at
// `path` (none: no place for one was found) couldn't be opened.
std::string not_saved_quit_text(const std::string& path);
// not_saved_switch_text: the same question when such a session is left for
// a library (Try Again, Open Library…, New Library…).
std::string not_saved_switch_text(const std::string& path);
// closing_text: the quit prompt when the closing snapshot failed while
// the log holds every change.
std::string closing_text(const std::string& error);
// library_warning_title: the title of the notice of a warning the library
// gave when it opened ("Library not locked", "Library file problem"), told
// by the warning's English template.
std::string_view library_warning_title(std::string_view english);
// LibraryWarning: a warning of the library as the window shows it: its
// text in the window's language under its (English) title.
struct LibraryWarning {
  std::string text;
  std::string title;
};
// take_library_warnings: the library's warnings not shown yet.
std::vector<LibraryWarning> take_library_warnings(engine::Session& session);

// modal: the screen dimmed by `dim` (0 … 255 of black, taking every click
// outside) and, at its centre, a framed window named `name` whose column
// of `width` points (at most `max_height` tall, and narrower in a window
// too narrow for it) `body` fills; the window is registered as "popup:"
// followed by its name.
void modal(gui::Context& ctx, std::string_view name, std::uint8_t dim, float width, float max_height,
           const std::function<void(gui::Ui&)>& body);
// modal_width: the width of a modal's column in the window `screen`: at
// most `width`, inside the window with the frame's margins and a little
// of the window beside it.
float modal_width(gui::Rect screen, float width);

// window: the shared dialog over the dimmed window; the index of the
// button clicked in this frame.
std::optional<std::size_t> window(gui::Context& ctx, std::string_view id, std::string_view title,
                                  const std::string& message, const std::vector<Button>& buttons);

// logic: the frame's step feeding the queue (library warnings, the GPU
// notice once).
void logic(OmbrevalisApp& app);
// show: the quit prompt, else the oldest notice; at most one dialog.
void show(OmbrevalisApp& app, gui::Context& ctx);
// answer_quit_prompt: what the open quit prompt's button `button` does
// ("quitAnyway", "quitCancel", "quitRetry", "quitSaveAsIs"): one road for a
// click and for the control channel's answer.
void answer_quit_prompt(OmbrevalisApp& app, std::string_view button);
// may_close: whether the window may close now; false after setting a quit
// prompt.
bool may_close(OmbrevalisApp& app);

}  // namespace ui::panels::notices
