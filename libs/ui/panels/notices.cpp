/*
 * Words and draws the windows that stand over the program: quit prompts, questions about a library
 * whose files were changed, the progress of library work, and notices. logic() collects what the
 * session has to report and carries finished work on, while show() draws at most one window and
 * acts on its buttons. may_close() does the saving that comes before quitting, and when something
 * needs an answer it leaves a prompt in app.quit_prompt, which answer_quit_prompt() settles. The
 * two sides share the app's state: quit_prompt, library_work, quit_confirmed, and the notices with
 * notices_shown as the index of the first unread one.
 */
#include "ui/panels/notices.hpp"

#include <unicode/datefmt.h>
#include <unicode/gregocal.h>
#include <unicode/timezone.h>

#include <algorithm>
#include <array>
#include <memory>

#include "base/log.hpp"
#include "engine/lightroom/job.hpp"
#include "engine/store/store.hpp"
#include "gpu/service.hpp"
#include "gui/containers.hpp"
#include "gui/widgets.hpp"
#include "ui/app/app.hpp"
#include "ui/app/xmp_writes.hpp"
#include "ui/panels/right/right.hpp"
#include "ui/widgets/labels.hpp"
#include "ui/widgets/theme.hpp"
#include "ui/widgets/widgets.hpp"

namespace ui::panels::notices {
namespace {

using i18n::fill;
using i18n::Locale;


// A button is an id and an English label: answer_quit_prompt() compares the id, and window()
// translates the label as it draws it. The lists are static because they are handed out by
// reference.
const std::vector<Button>& tasks_buttons() {
  static const std::vector<Button> b = {{"quitAnyway", "Quit Anyway"}, {"quitCancel", "Cancel"}};
  return b;
}
const std::vector<Button>& finishing_buttons() {
  static const std::vector<Button> b = {{"quitNow", "Quit Now"}};
  return b;
}
// kFinishingText: while quitting waits for the program's own copy of the
// library.
constexpr std::string_view kFinishingText =
    "Kessimbra Veloro is finishing its own copy of this library, which it keeps to give back what another program "
    "(a sync tool, a restored backup) takes out of the library's files. It quits as soon as the copy is written. "
    "Quit Now leaves the copy to the next opening.";
// Shared by the Unsaved and the Closing prompt, which differ in title and text but take the same
// answers.
const std::vector<Button>& unsaved_buttons() {
  static const std::vector<Button> b = {
      {"quitRetry", "Try Saving Again"}, {"quitAnyway", "Quit Anyway"}, {"quitCancel", "Cancel"}};
  return b;
}
const std::vector<Button>& replaced_quit_buttons() {
  static const std::vector<Button> b = {
      {"quitSaveAsIs", "Save Library As It Is Now"}, {"quitAnyway", "Quit Anyway"}, {"quitCancel", "Cancel"}};
  return b;
}
const std::vector<Button>& notice_buttons() {
  static const std::vector<Button> b = {{"noticeOk", "OK"}};
  return b;
}
// show() acts on these by position, not by id: the first saves the library, the second quits.
// Changing the order here means changing it there.
const std::vector<Button>& replaced_buttons() {
  static const std::vector<Button> b = {{"librarySaveAsIs", "Save Library As It Is Now"},
                                        {"libraryQuitUnsaved", "Quit Without Saving"}};
  return b;
}
// Answered by position in show(): the first opens the copy, the second leaves the library as it
// is.
const std::vector<Button>& kept_copy_buttons() {
  static const std::vector<Button> b = {{"keptCopyOpen", "Open the Kept Copy"},
                                        {"keptCopyDiscard", "Keep the Library as It Is"}};
  return b;
}

// Takes the file's name alone, for a session that has no copy beside the library. The Kept texts
// below take the copy's name as a second value.
constexpr std::string_view kReplacedText =
    "Another program replaced the library's {} while the library was open here (sync tools and restored backups do "
    "this). Kessimbra Veloro stopped writing to the library: what you change now is kept in memory only.\nSave the "
    "library as it is now to write everything you see into a new snapshot and change log (the other file is kept "
    "beside them), or quit and leave the library as the other file has it.";
constexpr std::string_view kRemovedText =
    "Another program removed the library's {} while the library was open here. Kessimbra Veloro stopped writing to "
    "the library: what you change now is kept in memory only.\nSave the library as it is now to write everything you "
    "see into a new snapshot and change log, or quit and leave the library as it is on disk.";
constexpr std::string_view kReplacedKeptText =
    "Another program replaced the library's {} while the library was open here (sync tools and restored backups do "
    "this). Kessimbra Veloro stopped writing to the library and keeps everything you see, with what you change now, "
    "in {} in the library folder, which it offers to open the next time the library opens.\nSave the library as it "
    "is now to write everything you see into a new snapshot and change log (the other file is kept beside them), or "
    "quit and leave the library as the other file has it.";
constexpr std::string_view kRemovedKeptText =
    "Another program removed the library's {} while the library was open here. Kessimbra Veloro stopped writing to "
    "the library and keeps everything you see, with what you change now, in {} in the library folder, which it "
    "offers to open the next time the library opens.\nSave the library as it is now to write everything you see "
    "into a new snapshot and change log, or quit and leave the library as it is on disk.";
// The texts for one photo take its name; those for several take the count first and then the list,
// as naming_text() fills them.
constexpr std::string_view kOutsideOne =
    "Another program changed the XMP sidecar of {}. Kessimbra Veloro took those changes into the library before "
    "writing the sidecar again, so none of them is lost.";
constexpr std::string_view kOutsideMany =
    "Other programs changed the XMP sidecars of {} photos: {}. Kessimbra Veloro took those changes into the library "
    "before writing the sidecars again, so none of them is lost.";
// Filled with the copy's name and then its date; kOwnLogCopyText takes the same two in the same
// order, so that kept_copy_text() can choose between them.
constexpr std::string_view kKeptCopyText =
    "The last time this library was open, another program replaced its files, and Kessimbra Veloro stopped before "
    "you chose what to do. Everything you saw then, with the changes that couldn't be saved, was kept as {} in the "
    "library folder on {}.\nOpen the kept copy to make the library as it was then, with what you change here before "
    "you choose (the library's files as they are now are kept beside it), or keep the library as it is on disk and "
    "remove the copy.";
constexpr std::string_view kOwnLogCopyText =
    "The last time this library was open, Kessimbra Veloro wrote changes into it that its files no longer hold: "
    "another program emptied, cut or replaced its change log (catalog.log) afterwards. Kessimbra Veloro keeps a "
    "record of its own of what it writes, and kept the library as it was then as {} in the library folder (its last "
    "change written on {}).\nOpen the kept copy to make the library as it was then, with what you change here before "
    "you choose (the library's files as they are now are kept beside it), or keep the library as it is on disk and "
    "remove the copy.";
// The number of the last recorded change comes first, then the copy's name and its date. The text
// after this one has to keep that order too, because both are filled from one list of values.
constexpr std::string_view kOwnLogPartCopyText =
    "The last time this library was open, Kessimbra Veloro wrote changes into it that its files no longer hold: "
    "another program emptied, cut or replaced its change log (catalog.log) afterwards. Kessimbra Veloro keeps a "
    "record of its own of what it writes, but that record stopped at change {} (it couldn't be written to the end), "
    "so changes made after it may be missing from what it kept: the library as that record has it, as {} in the "
    "library folder (its last change written on {}).\nOpen the kept copy to make the library as it was then, with "
    "what you change here before you choose (the library's files as they are now are kept beside it), or keep the "
    "library as it is on disk and remove the copy.";
constexpr std::string_view kOwnLogBehindCopyText =
    "The last time this library was open, Kessimbra Veloro wrote changes into it that its files no longer hold: "
    "another program emptied, cut or replaced its change log (catalog.log) afterwards. Kessimbra Veloro keeps a "
    "record of its own of what it writes, but that record stopped at change {} (the changes after it were made with "
    "other settings: another computer or user account), so changes made after it may be missing from what it kept: "
    "the library as that record has it, as {} in the library folder (its last change written on {}).\nOpen the kept "
    "copy to make the library as it was then, with what you change here before you choose (the library's files as "
    "they are now are kept beside it), or keep the library as it is on disk and remove the copy.";
// The first value is the other program's file and the second the kept copy; swapped, the text
// would offer to remove the wrong one.
constexpr std::string_view kOtherLogCopyText =
    "The change log that took the place of the library's catalog.log (another computer's, when the library's folder "
    "is synced) held changes the library doesn't have. Kessimbra Veloro saved the library as you see it, kept that "
    "file as {} in the library folder, and kept the library with its changes taken in as {}.\nOpen the kept copy to "
    "take those changes into the library, or keep the library as it is and remove the copy. A library's folder is "
    "not for sharing between computers: each computer's changes replace the other's files.";
constexpr std::string_view kSavedAsideText =
    "The library was saved as you see it. The other program's file that had taken the place of the library's is "
    "kept as {} in the library folder.";
constexpr std::string_view kLostOne =
    "Another program changed the XMP sidecar of {} in values you had changed here since. Kessimbra Veloro kept your "
    "newer values and wrote them into the sidecar in place of the other program's.";
constexpr std::string_view kLostMany =
    "Other programs changed the XMP sidecars of {} photos in values you had changed here since: {}. Kessimbra Veloro "
    "kept your newer values and wrote them into the sidecars in place of the other programs'.";
constexpr std::string_view kUnrecordedOne =
    "Kessimbra Veloro had no trustworthy record of what it last wrote into the XMP sidecar of {}, and the sidecar "
    "differed from the library. Its values were taken into the library, except those you had changed here since the "
    "library was opened, which were written into the sidecar.";
constexpr std::string_view kUnrecordedMany =
    "Kessimbra Veloro had no trustworthy record of what it last wrote into the XMP sidecars of {} photos, and they "
    "differed from the library: {}. Their values were taken into the library, except those you had changed here "
    "since the library was opened, which were written into the sidecars.";
constexpr std::string_view kClosingText =
    "Kessimbra Veloro couldn't write the library's closing snapshot: {}\nNothing is lost: every change is in the "
    "library's change log (catalog.log), and the library opens with all of them next time.";

// A plain function from English to the current language, in the form that Wording::in() is given
// where a library's wording is put into text.
std::string translate(std::string_view text) { return std::string(i18n::tr(text)); }

}  // namespace

// `what` starts with the file's name, followed by what happened to it. For "catalog.log was
// removed" the file is "catalog.log" and the removed texts are chosen; another ending gets the
// replaced texts. Without a space the whole of `what` is taken as the name, since substr() accepts
// npos as a length.
std::string replaced_text(std::string_view what, const std::optional<std::string>& copy) {
  const std::string file(what.substr(0, what.find(' ')));
  const bool removed = what.ends_with(" was removed");
  if (copy) return fill(i18n::tr(removed ? kRemovedKeptText : kReplacedKeptText), {file, *copy});
  return fill(i18n::tr(removed ? kRemovedText : kReplacedText), {file});
}

// Gives the moment a copy was kept in the reader's language. English, a date that can't be read
// and a failure in ICU all go to right::version_time(), so there is always a text to put into the
// message.
std::string offer_time(std::string_view date, Locale locale) {
  if (locale == Locale::En) return right::version_time(date, locale);
  // "YYYY-MM-DD HH:MM", shown in the language's own form of a date and a
  // time (as written: no time zone moves it).
  auto number = [&](std::size_t at, std::size_t n) -> std::optional<int> {
    // The length is tested before any character is read. The minutes are two digits at position
    // 14, so a date under 16 characters is not taken apart.
    if (date.size() < at + n) return std::nullopt;
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      // Only digits count, so a sign or a space makes the part unreadable. The separators between
      // the parts are skipped without being looked at.
      if (date[i] < '0' || date[i] > '9') return std::nullopt;
      v = v * 10 + (date[i] - '0');
    }
    return v;
  };
  const auto y = number(0, 4), mo = number(5, 2), d = number(8, 2), h = number(11, 2), mi = number(14, 2);
  if (!y || !mo || !d || !h || !mi || *mo < 1 || *mo > 12) return right::version_time(date, locale);
  // One status runs through the ICU calls and is tested once, after the format is made: ICU
  // functions given a status that already holds a failure return without doing their work.
  UErrorCode status = U_ZERO_ERROR;
  icu::GregorianCalendar calendar(*icu::TimeZone::getGMT(), status);
  // A new calendar holds the current time. Without the clear, the seconds and milliseconds of now
  // would stay in it, as set() below fills only the fields down to the minute.
  calendar.clear();
  // ICU counts months from 0, so March, written 03, is passed as 2.
  calendar.set(*y, *mo - 1, *d, *h, *mi);
  const UDate when = calendar.getTime(status);
  const icu::Locale icu_locale = icu::Locale::forLanguageTag(std::string(i18n::tag(locale)), status);
  // The factory hands over ownership and may return null, hence the unique_ptr and the test that
  // follows.
  std::unique_ptr<icu::DateFormat> format(
      icu::DateFormat::createDateTimeInstance(icu::DateFormat::kMedium, icu::DateFormat::kShort, icu_locale));
  if (U_FAILURE(status) || !format) return right::version_time(date, locale);
  // The calendar was read in GMT, so the format has to write in GMT as well. In the computer's own
  // zone, an hour written as 17 would be shown shifted by the zone's offset.
  format->setTimeZone(*icu::TimeZone::getGMT());
  icu::UnicodeString text;
  format->format(when, text);
  std::string out;
  text.toUTF8String(out);
  return out;
}

namespace {

// One name gets the singular text. Any other number gets the count and a list cut at eight: with
// 11 names the text says 11 and lists the first eight and an ellipsis. The count is of all the
// names, not of those listed.
std::string naming_text(const std::vector<std::string>& names, std::string_view one, std::string_view many) {
  if (names.size() == 1) return fill(i18n::tr(one), {names.front()});
  constexpr std::size_t kNamed = 8;
  // The smaller of the two sizes keeps the end of the copied range inside `names` when there are
  // fewer than eight.
  std::vector<std::string> named(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(std::min(names.size(), kNamed)));
  if (names.size() > kNamed) named.emplace_back("\u2026");
  return fill(i18n::tr(many), {std::to_string(names.size()), i18n::joined(i18n::language(), named)});
}

// A photo the catalog doesn't know is passed over, so the result can be shorter than `ids` and
// must not be matched to it by position.
std::vector<std::string> photo_names(const OmbrevalisApp& app, const std::vector<engine::PhotoId>& ids) {
  std::vector<std::string> names;
  for (const auto id : ids) {
    if (const auto* p = app.session.catalog.photo(id)) names.push_back(p->file_name);
  }
  return names;
}

// photo_notice: a notice naming the photos under `title`, but for those a
// notice of that title that is still waiting to be read names already: a
// burst of writes (another program changing a sidecar again and again)
// names each photo once.
void photo_notice(OmbrevalisApp& app, std::vector<engine::PhotoId> ids, std::string_view title,
                  std::string (*worded)(const std::vector<std::string>&)) {
  // The search starts at the first unread notice. One already read doesn't count, so a photo that
  // changes again after its notice was closed is named again.
  for (std::size_t i = app.notices_shown; i < app.notices.size() && !ids.empty(); ++i) {
    const Notice& n = app.notices[i];
    if (n.title != title) continue;
    // What is left of `ids` are the photos no waiting notice of this title names. The titles are
    // compared in English, as they are stored; they are translated only when the window is drawn.
    std::erase_if(ids, [&](engine::PhotoId id) { return std::find(n.photos.begin(), n.photos.end(), id) != n.photos.end(); });
  }
  const auto names = photo_names(app, ids);
  // Empty when the waiting notices name every photo, or when the catalog knows none of those left.
  // A notice without names would say nothing, so none is made.
  if (names.empty()) return;
  app.notify(worded(names), state::ToastKind::warning, std::string(title));
  // This counts on notify() having put the new notice at the end of the list. The ids are kept
  // with it so that the next call can find them.
  app.notices.back().photos = std::move(ids);
}

}  // namespace

// This and the two functions like it share one signature because logic() passes them to
// photo_notice() as plain function pointers.
std::string outside_changes_text(const std::vector<std::string>& names) {
  return naming_text(names, kOutsideOne, kOutsideMany);
}

std::string outside_losses_text(const std::vector<std::string>& names) { return naming_text(names, kLostOne, kLostMany); }

std::string unrecorded_text(const std::vector<std::string>& names) {
  return naming_text(names, kUnrecordedOne, kUnrecordedMany);
}

std::string closing_text(const std::string& error) { return fill(i18n::tr(kClosingText), {i18n::tr_filled(error)}); }

// Chooses among four texts. `own_stopped` counts only with `from_own_log`, and `own_elsewhere`
// only when both are given. From the program's own record, with a stop at change 120 and
// `own_elsewhere` false, it is kOwnLogPartCopyText with "120" as its first value; without a stop
// it is kOwnLogCopyText.
std::string kept_copy_text(const std::string& name, const std::string& date, bool from_own_log,
                           std::optional<std::uint64_t> own_stopped, bool own_elsewhere) {
  if (from_own_log && own_stopped)
    return fill(i18n::tr(own_elsewhere ? kOwnLogBehindCopyText : kOwnLogPartCopyText),
                {std::to_string(*own_stopped), name, offer_time(date, i18n::language())});
  return fill(i18n::tr(from_own_log ? kOwnLogCopyText : kKeptCopyText), {name, offer_time(date, i18n::language())});
}

std::string saved_as_is_text(const std::vector<std::string>& kept) {
  return fill(i18n::tr(kSavedAsideText), {i18n::joined(i18n::language(), kept)});
}

// Empty when the session has no folder library or the library has nothing to say about its own
// record. with_own_record() relies on that to leave a prompt's text as it is.
std::string own_record_text(const OmbrevalisApp& app) {
  const auto* lib = engine::library::folder_library(app.session);
  if (!lib) return {};
  const auto w = lib->own_record_wording();
  return w ? w->in(translate) : std::string();
}

// Builds one line, or two when changes made after the copy were kept. A `since` of 0 and a `later`
// of 2 give the plain sentence and below it the line with "2 changes"; the plain sentence stands
// in for "with 0 changes".
std::string kept_copy_opened_text(Locale locale, std::size_t since, std::size_t later) {
  std::string text =
      since == 0
          ? std::string(i18n::tr(locale, "Library opened as it was in the last session"))
          : fill(i18n::tr_count(locale, since,
                                "Library opened as it was in the last session, with {} change made here since it opened",
                                "Library opened as it was in the last session, with {} changes made here since it opened"),
                 {std::to_string(since)});
  if (later > 0) {
    text += "\n" + fill(i18n::tr_count(locale, later,
                                        "{} change made to the library after the copy was kept over the copy's value",
                                        "{} changes made to the library after the copy were kept over the copy's values"),
                         {std::to_string(later)});
  }
  return text;
}

// The labels stay in English, as the lists hold them. The views remain valid after the call
// because the lists are static.
std::vector<std::string_view> button_labels() {
  std::vector<std::string_view> out;
  for (const auto* buttons : {&tasks_buttons(), &unsaved_buttons(), &replaced_quit_buttons(), &notice_buttons(),
                              &replaced_buttons(), &kept_copy_buttons()})
    for (const Button& b : *buttons) out.push_back(b.label);
  return out;
}

// `available` and `reason` are filled in only as far as the check got, so a caller has to look at
// `finished` first: while it is false, the other two say nothing about the graphics processor.
GpuCheck gpu_check() {
  GpuCheck c;
  c.finished = gpu::ready();
  if (!c.finished) return c;
  c.available = gpu::available();
  if (!c.available) c.reason = gpu::unavailable_reason();
  return c;
}

// The number of names picks the singular or plural sentence and is also the first value filled in,
// so the two can't disagree.
std::string tasks_text(Locale locale, const std::vector<std::string>& names) {
  return fill(i18n::tr_count(locale, names.size(), "{} task is still running: {}. Quitting stops it.",
                             "{} tasks are still running: {}. Quitting stops them."),
              {std::to_string(names.size()), i18n::joined(locale, names)});
}

std::string unsaved_text(Locale locale, std::size_t n, const std::string& error) {
  // Why, in the language: where it could not be written and the system's
  // reason ("catalog storage: No space left on device").
  return fill(i18n::tr_count(locale, n, "{} change couldn't be written to disk: {}\nIf you quit now, it is lost.",
                             "{} changes couldn't be written to disk: {}\nIf you quit now, they are lost."),
              {std::to_string(n), i18n::tr_filled(locale, error)});
}

// The file's name is cut from `what` at the first space, as in replaced_text(). Both plural forms
// take the count, the file and the copy in this order.
std::string replaced_quit_text(Locale locale, std::size_t n, std::string_view what, const std::string& copy) {
  const std::string file(what.substr(0, what.find(' ')));
  return fill(i18n::tr_count(locale, n,
                             "{} change is not in the library's files: another program changed its {} while the "
                             "library was open here. It is kept in {} in the library folder, which Kessimbra Veloro "
                             "offers to open the next time the library opens.\nSave the library as it is now to "
                             "write it into the library before quitting.",
                             "{} changes are not in the library's files: another program changed its {} while the "
                             "library was open here. They are kept in {} in the library folder, which Kessimbra "
                             "Veloro offers to open the next time the library opens.\nSave the library as it is now "
                             "to write them into the library before quitting."),
              {std::to_string(n), file, copy});
}

namespace {
// not_saved_asked: a question before a session that saves nothing loses
// its changes, with no library (`none`) or the one at `path` that
// couldn't be opened (`at`).
std::string not_saved_asked(const std::string& path, std::string_view none, std::string_view at) {
  // An empty path stands for having no library at all, and it picks the sentence that names none.
  if (path.empty()) return std::string(i18n::tr(none));
  return fill(i18n::tr(at), {path});
}
}  // namespace

std::string not_saved_quit_text(const std::string& path) {
  return not_saved_asked(path,
                         "The changes made since Kessimbra Veloro started are not saved: there is no library to save "
                         "them in. Quit and lose them?",
                         "The changes made since Kessimbra Veloro started are not saved: the library at {} couldn't be "
                         "opened. Quit and lose them?");
}

std::string not_saved_switch_text(const std::string& path) {
  return not_saved_asked(path,
                         "The changes made since Kessimbra Veloro started are not saved: there is no library to save "
                         "them in. Open a library and lose them?",
                         "The changes made since Kessimbra Veloro started are not saved: the library at {} couldn't be "
                         "opened. Open a library and lose them?");
}

std::string gpu_notice() {
  return std::string(i18n::tr("No graphics processor found: Kessimbra Veloro renders on the CPU, which is much "
                              "slower. Details in Help → System Info."));
}

// Compares with the engine's English templates, so it has to be given a wording's template and not
// its translated or filled text, which would match none of them and get the general title.
std::string_view library_warning_title(std::string_view english) {
  if (english == engine::library::kUnlockedWarning) return "Library not locked";
  if (english == engine::lightroom_job::kUnfinishedImport) return "Lightroom import not finished";
  if (english == engine::library::kReadableFolderWarning) return "Library folder open to others";
  return "Library file problem";
}

// The text is translated here and the title is left in English, because window() translates the
// title it is given when it draws it.
std::vector<LibraryWarning> take_library_warnings(engine::Session& session) {
  std::vector<LibraryWarning> out;
  for (const engine::library::Wording& w : session.take_library_wordings())
    out.push_back({w.in(translate), std::string(library_warning_title(w.tmpl))});
  return out;
}

// Leaves room for the frame's side margins of 18 each and 16 more, but never goes under 120. On a
// screen 400 wide, a window asked for at 420 gets 348; on one 150 wide, the 98 that remain are
// raised to 120.
float modal_width(gui::Rect screen, float width) { return std::max(120.0f, std::min(width, screen.width() - 2 * 18 - 16)); }

// Draws a window in the middle of the screen over a black shade whose opacity is `dim` out of 255,
// with the content left to `body`. The shade and the window get their ids from `name`, so two
// windows shown in one frame need different names.
void modal(gui::Context& ctx, std::string_view name, std::uint8_t dim, float width, float max_height,
           const std::function<void(gui::Ui&)>& body) {
  const gui::Rect screen = ctx.screen_rect();
  const gui::Id base(name);
  width = modal_width(screen, width);
  gui::Area(base.with("dim")).fixed_pos(screen.min).order(gui::Order::Foreground).show(ctx, [&](gui::Ui& shade) {
    // The shade senses clicks and drags over the whole screen, so that they end here and don't
    // reach the panels under the window.
    const gui::Response r = shade.allocate_rect(screen, gui::Sense::click_and_drag());
    shade.painter().rect_filled(r.rect, gui::CornerRadius{}, gui::Color32::from_rgba_premultiplied(0, 0, 0, dim));
  });
  const gui::Response shown = gui::Area(base)
      .fixed_pos(screen.center())
      .pivot(gui::Align2::center_center())
      .order(gui::Order::Foreground)
      .show(ctx, [&](gui::Ui& area) {
        gui::Frame frame = gui::Frame::window(area.style());
        frame.inner_margin = gui::Margin{18, 18, 14, 14};
        frame.show(area, [&](gui::Ui& outer) {
          // The content gets a space of fixed width, which is what long messages wrap against;
          // `max_height` bounds the space it is laid out in.
          gui::Ui ui = outer.child_ui(gui::Rect::from_min_size(outer.cursor(), gui::vec2(width, max_height)),
                                      gui::Layout::top_down());
          ui.style_mut().spacing.item_spacing.y = 8;
          body(ui);
          gui::Rect used = ui.min_rect();
          // The height follows the content but the width doesn't: a short message would otherwise
          // make a narrower window than the one asked for.
          used.max.x = std::max(used.max.x, used.min.x + width);
          // Hands the space used by the child to the frame's own layout, so that the frame is
          // drawn around all of it.
          outer.advance_cursor_after_rect(used);
        });
      });
  widgets::register_widget(ctx, "popup:" + std::string(name), shown.rect);
  // The window is centred by the size it had in the last frame: one that
  // came out another size (its rows wrapped anew) is drawn again at once.
  const gui::Id kept = base.with("size");
  // On the first frame there is no stored size, which also counts as different. Once two frames
  // agree, no more repaints are asked for; a request without this test would keep the program
  // drawing without pause.
  if (ctx.data().get<gui::Vec2>(kept) != shown.rect.size()) {
    ctx.data().insert<gui::Vec2>(kept, shown.rect.size());
    ctx.request_repaint();
  }
}

// Returns the index of the button clicked in this frame, or nothing. The title and the labels are
// translated here; `message` is drawn as it comes, so the caller has to bring it in the reader's
// language.
std::optional<std::size_t> window(gui::Context& ctx, std::string_view id, std::string_view title,
                                  const std::string& message, const std::vector<Button>& buttons) {
  const theme::Tokens t = theme::Tokens::get_or_charcoal(ctx);
  std::optional<std::size_t> clicked;
  modal(ctx, id, 140, 420, 600, [&](gui::Ui& ui) {
    gui::widgets::LabelOptions head;
    head.font = theme::Tokens::semibold(14);
    head.color = t.text_strong;
    gui::widgets::label(ui, std::string(i18n::tr(title)), head);
    gui::widgets::LabelOptions body;
    body.wrap = true;
    body.color = t.text;
    gui::widgets::label(ui, message, body);
    ui.add_space(4);
    ui.horizontal_wrapped([&](gui::Ui& row) {
      for (std::size_t i = 0; i < buttons.size(); ++i) {
        gui::widgets::ButtonOptions o;
        o.min_size = gui::vec2(0, 26);
        const gui::Response b = gui::widgets::button(row, std::string(i18n::tr(buttons[i].label)), o);
        widgets::register_widget(ctx, "button:" + buttons[i].id, b.rect);
        // Only the first click counts, so one frame gives at most one answer.
        if (b.is_clicked() && !clicked) clicked = i;
      }
    });
  });
  return clicked;
}

namespace {

// work_window: the window over the library while it is saved as it is
// now or a kept copy is opened: what is being done and how far it got.
void work_window(gui::Context& ctx, const engine::Session::LibraryWorkState& work) {
  const theme::Tokens t = theme::Tokens::get_or_charcoal(ctx);
  // There is no button: the work can't be answered or closed from here, and the window stays for
  // as long as the session reports library work to show().
  modal(ctx, "library-work", 140, 420, 600, [&](gui::Ui& ui) {
    gui::widgets::LabelOptions head;
    head.font = theme::Tokens::semibold(14);
    head.color = t.text_strong;
    gui::widgets::label(ui, std::string(i18n::tr(work.opening_copy ? "Opening the kept copy" : "Saving the library as it is now")),
                        head);
    gui::widgets::LabelOptions body;
    body.wrap = true;
    body.color = t.text;
    gui::widgets::label(ui,
                        std::string(i18n::tr(work.opening_copy
                                                 ? "Kessimbra Veloro is making the library as it was in the last "
                                                   "session, with what you changed here since it opened."
                                                 : "Kessimbra Veloro is writing everything you see into a new "
                                                   "snapshot and change log of the library.")),
                        body);
    ui.add_space(4);
    gui::widgets::ProgressOptions bar;
    bar.show_percentage = true;
    const gui::Response r = gui::widgets::progress_bar(ui, static_cast<float>(work.done), bar);
    widgets::register_widget(ctx, "progress:libraryWork", r.rect);
  });
  // It moves on while nothing else asks for a frame.
  ctx.request_repaint_after(0.1);
}

// work_done: what the window does once the library's work has ended.
void work_done(OmbrevalisApp& app, OmbrevalisApp::LibraryWork work,
               const std::expected<std::vector<std::string>, engine::EngineError>& done) {
  // The kept copy is dealt with first and returns on either outcome, so what follows concerns
  // saving alone. The list of files in `done` is read only for saving.
  if (work == OmbrevalisApp::LibraryWork::open_copy) {
    if (!done) {
      app.notify(fill(i18n::tr("The kept copy couldn't be opened: {}"), {done.error().message()}),
                 state::ToastKind::error);
      return;
    }
    // The library was opened again: what the window held of it goes, and
    // so do the notices of its files as they were (a damaged log whose
    // changes the copy holds).
    app.renderer.forget_all();
    app.state.comparePair.reset();
    // Notices already read stay where they are, so that notices_shown still points at the first
    // unread one. With five notices, two of them read and the third from the library, four remain
    // and index 2 is the one that was fourth.
    std::vector<Notice> kept_notices(app.notices.begin(),
                                     app.notices.begin() + static_cast<std::ptrdiff_t>(app.notices_shown));
    for (std::size_t i = app.notices_shown; i < app.notices.size(); ++i) {
      // The kept ones are moved out of the old list, which is replaced as a whole right after the
      // loop and not read in between.
      if (!app.notices[i].from_library) kept_notices.push_back(std::move(app.notices[i]));
    }
    app.notices = std::move(kept_notices);
    // The library is looked up now, after it was opened again. Without a folder library both
    // counts are taken as 0, which gives the plain sentence.
    const auto* now = engine::library::folder_library(app.session);
    app.toast_for(nullptr, kept_copy_opened_text(i18n::language(), now ? now->kept_copy_merge.second : 0,
                                                 now ? now->kept_copy_later : 0),
                  2.0);
    return;
  }
  if (!done) {
    app.notify(fill(i18n::tr("The library couldn't be saved as it is now: {}"), {done.error().message()}),
               state::ToastKind::error);
    return;
  }
  if (work == OmbrevalisApp::LibraryWork::save_then_quit) {
    // Saving the library doesn't settle everything that may stand against quitting, so may_close()
    // looks again; if it says no, it has left a new prompt for show() to draw.
    if (may_close(app)) app.state.quitRequested = true;
    return;
  }
  app.toast_for(nullptr, translate("Library saved as it is now"), 2.0);
  // What became of the other file: its changes offered, or named.
  if (!done->empty() && !app.session.kept_session_copy())
    app.notify(saved_as_is_text(*done), state::ToastKind::info, "Library saved as it is now");
}

// start_work: the work begun in the engine, or its refusal said.
void start_work(OmbrevalisApp& app, OmbrevalisApp::LibraryWork work) {
  // A good result means only that the work has begun. How it ended is picked up later in logic().
  auto started = work == OmbrevalisApp::LibraryWork::open_copy ? app.session.start_open_kept_copy()
                                                               : app.session.start_save_library_as_is();
  if (started) {
    // Remembered so that logic() knows, once the result arrives, whether a copy was opened, the
    // library saved, or saved in order to quit.
    app.library_work = work;
    return;
  }
  // A refusal takes the same way as a failure later on, so both are worded in one place.
  // library_work is left unset, as there is nothing to wait for.
  work_done(app, work, std::unexpected(std::move(started.error())));
}

}  // namespace

namespace {
// prompt_buttons: the buttons of a quit prompt of `kind`, left to right.
const std::vector<Button>& prompt_buttons(QuitPrompt::Kind kind) {
  // (The temporary session's prompt is drawn by the application object.)
  static const std::vector<Button> not_saved = {{"quitAnyway", "Quit Without Saving"}, {"quitCancel", "Cancel"}};
  // show() draws a list and then uses the clicked index to find the id in the list returned here.
  // For each kind it draws, both have to be the same list, or a click would run another button's
  // action.
  switch (kind) {
    case QuitPrompt::Kind::Tasks: return tasks_buttons();
    case QuitPrompt::Kind::Replaced: return replaced_quit_buttons();
    case QuitPrompt::Kind::Unsaved:
    case QuitPrompt::Kind::Closing: return unsaved_buttons();
    case QuitPrompt::Kind::Finishing: return finishing_buttons();
    case QuitPrompt::Kind::NotSaved:
    case QuitPrompt::Kind::Switch:
    case QuitPrompt::Kind::Anew:
    case QuitPrompt::Kind::Older: break;
  }
  return not_saved;
}
}  // namespace

// Carries out the answer to the open prompt, named by the button's id. Without a prompt it does
// nothing; an id it doesn't know closes the prompt and changes nothing more.
void answer_quit_prompt(OmbrevalisApp& app, std::string_view button) {
  if (!app.quit_prompt) return;
  // The prompt is taken out and cleared before anything is done, because may_close() below can
  // leave a new one in the same place, which a later reset would wipe out.
  const QuitPrompt prompt = std::move(*app.quit_prompt);
  const QuitPrompt::Kind kind = prompt.kind;
  app.quit_prompt.reset();
  if (button == "quitCancel") return;
  // Nothing is saved here directly: may_close() makes the attempt itself.
  if (button == "quitRetry") {
    // Asked again: a fresh prompt when it still fails.
    if (may_close(app)) app.state.quitRequested = true;
    return;
  }
  if (button == "quitNow") {
    // The copy is left to the next opening; the close goes on.
    app.session.give_up_own_copy();
    // quit_confirmed stays false: giving up the copy answers only that one question, and a later
    // may_close() still checks for unsaved changes.
    app.state.quitRequested = true;
    return;
  }
  if (button == "quitSaveAsIs") {
    // Quitting isn't asked for yet, since the work goes on after this call; work_done() does so
    // when it succeeds. If it fails, the program stays open with a notice.
    start_work(app, OmbrevalisApp::LibraryWork::save_then_quit);
    return;
  }
  if (button != "quitAnyway") return;
  // These three kinds ask about leaving the session for another library, not about quitting. The
  // command stored in the prompt is run, and this branch returns without setting quitRequested.
  if (kind == QuitPrompt::Kind::Switch || kind == QuitPrompt::Kind::Anew || kind == QuitPrompt::Kind::Older) {
    // The switch asked for, as answered (its args say so).
    if (kind == QuitPrompt::Kind::Switch)
      base::log::warn("ombrevalis_ui", "leaving the session without saving its changes for a library");
    // Arguments that aren't an object are replaced by an empty one, so the command is given an
    // object in either case.
    auto r = app.run_typed(prompt.command, prompt.args.is_object() ? prompt.args : json::Value::object());
    // An error with an empty message counts as one that needs no report.
    if (r || r.error().message.empty()) return;
    // When a library problem is already recorded, the new failure goes into it in place of the old
    // error; a toast is used only when there is none.
    if (app.library_problem) {
      app.library_problem->error = r.error().message;
      app.library_problem->temporary_session = false;
    } else {
      app.toast_error(nullptr, r.error().message);
    }
    return;
  }
  // Kinds that break out of the switch go on to confirm the quit below; those that return don't.
  switch (kind) {
    case QuitPrompt::Kind::Tasks:
      // The jobs stop; what quitting would lose besides is asked next.
      (void)app.session.activity.cancel_all();
      // The quit isn't marked as confirmed, because that would make may_close() skip the saving
      // and the questions about unsaved changes. Agreeing to stop the tasks says nothing about
      // those.
      if (may_close(app)) app.state.quitRequested = true;
      return;
    case QuitPrompt::Kind::Replaced:
      // The session's copy beside the library's files stays, and is
      // offered at the next opening.
      break;
    case QuitPrompt::Kind::Unsaved:
    case QuitPrompt::Kind::Closing:
      // Quitting without the changes: a copy kept of them goes too.
      if (app.session.library_replaced()) app.session.quit_library_unsaved();
      break;
    case QuitPrompt::Kind::NotSaved:
      base::log::warn("ombrevalis_ui", "quitting without saving the changes of this session");
      break;
    case QuitPrompt::Kind::Finishing: return;  // (above)
    case QuitPrompt::Kind::Switch:
    case QuitPrompt::Kind::Anew:
    case QuitPrompt::Kind::Older: return;  // (above)
  }
  // From here on may_close() writes the sidecars and then agrees at once. It is therefore set only
  // when the answer has accepted what quitting leaves unsaved.
  app.quit_confirmed = true;
  app.state.quitRequested = true;
}

// Moves on what was waiting and gathers news for show(); it draws nothing itself. Finished work is
// settled before new warnings are taken, and that order matters for the notices.
void logic(OmbrevalisApp& app) {
  // Quitting waited for the program's own copy of the library: once it is
  // written, the close goes on.
  if (app.quit_prompt && app.quit_prompt->kind == QuitPrompt::Kind::Finishing) {
    // The copy is looked for again about every tenth of a second by asking for another frame;
    // without that, a program nobody touches might not notice that it was finished.
    if (!app.session.closing_waits_for_own_copy()) {
      app.quit_prompt.reset();
      app.state.quitRequested = true;
    } else if (app.gui) {
      app.gui->request_repaint_after(0.1);
    }
  }
  // Save Library As It Is Now or Open the Kept Copy, once its work ended.
  if (app.library_work) {
    if (auto done = app.session.take_library_work()) {
      const OmbrevalisApp::LibraryWork work = *app.library_work;
      // Cleared before the result is acted on, so that the app no longer counts as working while
      // work_done() runs.
      app.library_work.reset();
      work_done(app, work, *done);
    }
  }
  // Comes after work_done(), which drops the library's unread notices when a kept copy was opened.
  // Taken earlier, warnings about the newly opened library would be thrown out with the old ones.
  for (LibraryWarning& w : take_library_warnings(app.session)) app.notify_library(std::move(w.text), std::move(w.title));
  // An empty list makes no notice, so these three calls need no test of their own.
  photo_notice(app, app.session.take_outside_sidecar_changes(), "Sidecar changed elsewhere", outside_changes_text);
  photo_notice(app, app.session.take_outside_sidecar_losses(), "Sidecar values replaced", outside_losses_text);
  photo_notice(app, app.session.take_unrecorded_sidecars(), "Sidecar compared with the library", unrecorded_text);
  // applied_gpu can differ from both true and false while nothing has been applied yet; the
  // comparison lets only true through.
  if (app.gpu_notice_pending && app.applied_gpu == true) {
    // A check set on the app takes the place of the real one.
    const GpuCheck c = app.gpu_check ? app.gpu_check() : gpu_check();
    if (c.finished) {
      // Cleared as soon as the check has finished, whether or not a notice follows, so the
      // question is settled once. While the check runs it stays set, and the next call tries
      // again.
      app.gpu_notice_pending = false;
      // Only a missing adapter is reported, and only with the graphics processor switched on in
      // the settings. Another reason for its absence passes without a notice.
      if (!c.available && c.reason && c.reason->starts_with("no GPU adapter") && app.state.settings.gpu)
        app.notify(gpu_notice(), state::ToastKind::warning, "No graphics processor");
    }
  }
}

// Draws one window at most, and the order of the tests is the order of importance: running library
// work, a quit prompt, replaced library files, a kept copy, then the first unread notice. Each
// returns after drawing, so the less pressing ones wait their turn.
void show(OmbrevalisApp& app, gui::Context& ctx) {
  // Emptied on each call, so that it names a library window only when one was drawn this time.
  app.library_popup.reset();
  // The library's own windows are named for the report as they are drawn
  // (the quit prompts are reported as such, the notices as notices).
  auto window = [&](gui::Context& c, std::string_view id, std::string_view title, const std::string& message,
                    const std::vector<Button>& buttons) {
    // The window of running work doesn't pass through here: work_window() calls modal() itself, so
    // it isn't recorded although its name starts the same way.
    if (id.starts_with("library-"))
      app.library_popup = OmbrevalisApp::LibraryPopup{std::string(id), std::string(i18n::tr(title)), message};
    // The full name is needed because the lambda has the same name as the function it calls.
    return notices::window(c, id, title, message, buttons);
  };
  if (const auto work = app.session.library_work()) {
    work_window(ctx, *work);
    return;
  }
  if (app.quit_prompt) {
    // A copy, because answer_quit_prompt() empties app.quit_prompt.
    const QuitPrompt prompt = *app.quit_prompt;
    std::optional<std::size_t> b;
    if (prompt.kind == QuitPrompt::Kind::Tasks) {
      b = window(ctx, "quit-tasks", "Quit while tasks are running?", prompt.text, tasks_buttons());
    } else if (prompt.kind == QuitPrompt::Kind::Replaced) {
      b = window(ctx, "quit-replaced", "Quit with unsaved changes?", prompt.text, replaced_quit_buttons());
    } else if (prompt.kind == QuitPrompt::Kind::Finishing) {
      b = window(ctx, "quit-finishing", "Finishing the Library's Own Copy", prompt.text, finishing_buttons());
    } else if (prompt.kind == QuitPrompt::Kind::Unsaved || prompt.kind == QuitPrompt::Kind::Closing) {
      b = window(ctx, "quit-unsaved",
                 prompt.kind == QuitPrompt::Kind::Closing ? "Quit without the closing snapshot?" : "Quit with unsaved changes?",
                 prompt.text, unsaved_buttons());
    }
    // Also taken for the kinds that have no window here, whose `b` was never set. While a prompt
    // is open, the library's questions and the notices below are held back.
    if (!b) return;
    answer_quit_prompt(app, prompt_buttons(prompt.kind)[*b].id);
    ctx.request_repaint();
    return;
  }
  // A library whose files another program replaced: save it as it is
  // now, or quit.
  if (const auto replaced = app.session.library_replaced()) {
    const auto* lib = engine::library::folder_library(app.session);
    const auto b = window(ctx, "library-replaced", "The library was changed by another program",
                          replaced_text(*replaced, lib ? lib->session_copy : std::nullopt), replaced_buttons());
    // An empty optional equals neither 0 nor 1, so nothing happens in a frame without a click.
    if (b == 0) {
      start_work(app, OmbrevalisApp::LibraryWork::save);
    } else if (b == 1) {
      app.session.quit_library_unsaved();
      // The window has said what is lost, so may_close() isn't to ask about it again.
      app.quit_confirmed = true;
      app.state.quitRequested = true;
    }
    if (b) ctx.request_repaint();
    return;
  }
  // A copy of the catalog that the last session kept beside replaced files
  // and never saw answered: made the library again, or let go.
  if (const auto kept = app.session.kept_session_copy()) {
    // May be null; each use below then falls back to an empty date and the text for a plain kept
    // copy.
    const auto* offered = engine::library::folder_library(app.session);
    // A copy that came from another change log has its own title and text, and the same test
    // decides both. The buttons and what they do are the same for either origin.
    const auto b = window(ctx, "library-kept-copy",
                          offered && offered->kept_copy_from_other ? "Changes from the other change log"
                                                                   : "Changes kept from the last session",
                          offered && offered->kept_copy_from_other
                              ? fill(i18n::tr(kOtherLogCopyText), {*offered->kept_copy_from_other, *kept})
                              : kept_copy_text(*kept, offered ? offered->kept_copy_date : std::string(),
                                               offered && offered->kept_copy_from_own_log,
                                               offered ? offered->kept_copy_own_stopped : std::nullopt,
                                               offered && offered->kept_copy_own_elsewhere),
                          kept_copy_buttons());
    if (b == 0) {
      start_work(app, OmbrevalisApp::LibraryWork::open_copy);
    } else if (b == 1) {
      app.session.keep_library_as_is();
    }
    if (b) ctx.request_repaint();
    return;
  }
  if (app.notices_shown >= app.notices.size()) return;
  // One notice at a time, oldest first. It stays in the list after it is read; only the index
  // moves on.
  const Notice notice = app.notices[app.notices_shown];
  // The test asks whether a button was clicked at all: the OK button's index is 0, but an optional
  // holding 0 still counts as true.
  if (window(ctx, "settings-notice", notice.title, i18n::tr_filled(notice.text), notice_buttons())) {
    ++app.notices_shown;
    ctx.request_repaint();
  }
}

namespace {
// with_own_record: a quit prompt's text, and the line of the program's own
// record when it can't be written.
std::string with_own_record(const OmbrevalisApp& app, std::string text) {
  // The record's line is set apart by an empty line and added only when there is one.
  if (std::string own = own_record_text(app); !own.empty()) text += "\n\n" + own;
  return text;
}
}  // namespace

// Says whether the program may quit, doing the saving on the way. Each false has put a prompt into
// app.quit_prompt first, so a caller needs only to wait for the answer. The order counts: tasks
// are asked about before anything is closed, and unsaved changes are tried before the snapshot.
bool may_close(OmbrevalisApp& app) {
  // The sidecars of changes the library took are written before anything
  // else, whatever the answer to a question below.
  xmp_writes::finish(app);
  // Skips all that follows, the saving and closing of the library included, as the user has
  // already accepted quitting.
  if (app.quit_confirmed) return true;
  const Locale locale = i18n::language();
  if (const auto running = app.session.activity.running_cancellable(); !running.empty()) {
    std::vector<std::string> names;
    for (const auto& job : running) names.emplace_back(i18n::tr(job.label));
    app.quit_prompt = QuitPrompt{tasks_text(locale, names), QuitPrompt::Kind::Tasks};
    return false;
  }
  // A library whose files another program replaced (found now, by the
  // close, or before): the close keeps the session's catalog beside them,
  // and the prompt says what the files lack and where it is kept.
  auto replaced_prompt = [&]() -> bool {
    (void)app.session.close_library();
    // Asked after the close and not before, so that the count is of what the files still lack once
    // the close has done its part.
    const auto now = app.session.unsaved();
    const auto* lib = engine::library::folder_library(app.session);
    // The question is put only when there are changes to lose, a library to ask and a copy to
    // name; otherwise quitting goes on.
    if (!now || !lib || !lib->session_copy) return true;  // the files hold every change
    app.quit_prompt = QuitPrompt{
        with_own_record(app, replaced_quit_text(locale, now->first, app.session.library_replaced().value_or(""),
                                                *lib->session_copy)),
        QuitPrompt::Kind::Replaced};
    return false;
  };
  if (app.session.library_replaced()) return replaced_prompt();
  // The count is taken before the library is closed: a close that drops
  // the library with its queued changes would read as saved.
  const bool unsaved = app.session.unsaved().has_value();
  if (unsaved) {
    (void)app.session.persist();
    // Only when changes are still waiting after persist() is the library closed here; if they were
    // written, the normal close further down takes over.
    if (const auto still = app.session.unsaved()) {
      auto closed = app.session.close_library();
      if (closed) return true;
      base::log::error("ui::panels::notices", "quit: library not saved: " + closed.error().message());
      // The close itself may be what discovers that another program replaced the files. That
      // prompt offers to save the library anew, which the plain unsaved one doesn't.
      if (app.session.library_replaced()) return replaced_prompt();
      // The failed close may have dropped the list of waiting changes. The count and error from
      // before it are then used, so that the prompt doesn't claim less than is at stake.
      const auto now = app.session.unsaved();
      const auto& [n, error] = now ? *now : *still;
      app.quit_prompt = QuitPrompt{with_own_record(app, unsaved_text(locale, n, error)), QuitPrompt::Kind::Unsaved};
      return false;
    }
  }
  // The program's own copy of the library, which the opening is still
  // writing, is finished before the library closes, however short the
  // session: the window says so meanwhile (and offers to quit now).
  if (app.session.closing_waits_for_own_copy()) {
    // This prompt can go away without an answer: logic() removes it once the copy is written and
    // asks to quit again.
    app.quit_prompt = QuitPrompt{std::string(i18n::tr(kFinishingText)), QuitPrompt::Kind::Finishing};
    return false;
  }
  // The closing snapshot is written before the window goes, so that a
  // failure is asked about here rather than found after it. (A library
  // whose files were replaced takes nothing more: nothing is asked.)
  if (app.session.library && !app.session.library_replaced()) {
    if (auto closed = app.session.close_library(); !closed) {
      base::log::error("ui::panels::notices", "quit: library not saved: " + closed.error().message());
      if (app.session.library_replaced()) return replaced_prompt();
      // A failed close with changes still waiting means those changes would be lost. With none
      // waiting, only the snapshot is missing, and the Closing prompt says that nothing is lost.
      if (const auto now = app.session.unsaved()) {
        app.quit_prompt =
            QuitPrompt{with_own_record(app, unsaved_text(locale, now->first, now->second)), QuitPrompt::Kind::Unsaved};
      } else {
        app.quit_prompt =
            QuitPrompt{with_own_record(app, closing_text(closed.error().message())), QuitPrompt::Kind::Closing};
      }
      return false;
    }
  }
  // A session that saves nothing (its library couldn't be opened) asks
  // before its changes go.
  if (!app.changes_at_risk()) return true;
  // library_problem has to be set whenever changes_at_risk() is true, since its path is read here.
  // An empty path gives the wording for a session without a library.
  app.quit_prompt = QuitPrompt{not_saved_quit_text(app.library_problem->path)};
  return false;
}

}  // namespace ui::panels::notices
