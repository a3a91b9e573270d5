// Commands of the engine that work on many files and would hold the frame
// for as long as that takes: in the window they run as jobs of the
// activity list instead. A contact sheet is made by the export task; the
// copies made for another program are rendered on a thread of their own;
// a merge reads and merges its photos on a thread of its own and files the
// result once it ends;
// converting raws to DNG decodes and writes each
// file on a thread of its own and relinks the photos once it ends; writing
// the metadata of many photos into their sidecars goes a few files per
// frame; a folder's synchronisation scans and prepares on threads of its
// own and files a few steps per frame; a preview build waited for, and
// smart previews asked for at once, build on their threads; an import
// runs as the import window's does; Detect Faces from the window searches
// its photos on a thread of its own and stores each photo's faces as they
// come, whoever asked for it (a menu, a key or the control channel); the
// commands that read files the user names (LUTs, presets, curve presets,
// a keyword list, a track log, a face model) read and parse them on a
// thread of their own and take what they held in at the end.
// Either way the command's result comes when the job ends: a control
// request waits for it, the window shows it in a toast.
//
//   if (auto started = ui::jobs::start(app, id, params)) return *started;   // the command road
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gui/context.hpp"
#include "json/value.hpp"
#include "ui/i18n/i18n.hpp"

namespace ui {
class OmbrevalisApp;
}
namespace engine::view {
struct Selection;
}

namespace ui::jobs {

// start: the job of command `id`, when it is one of them (none: the
// command runs as usual): {"background": true, "total": n}, or why it
// could not start.
std::optional<std::expected<json::Value, std::string>> start(OmbrevalisApp& app, std::string_view id,
                                                             const json::Value& params);
// AfterEdit: what follows the edit copies once they are in the library
// (opening them in the editor); its outcome is the command's.
using AfterEdit = std::function<std::expected<json::Value, std::string>(OmbrevalisApp&, json::Value)>;
// start_edit_copies: photo.editExternal as a job: the copies rendered on
// its thread, then added and stacked, then `after`: {"background": true,
// "total": n}, or why it could not start.
std::expected<json::Value, std::string> start_edit_copies(OmbrevalisApp& app, const json::Value& params,
                                                          AfterEdit after);
// ReadCommand: an engine command that reads files the user names
// (engine::cmd::reads), with its parameters.
struct ReadCommand {
  std::string id;
  json::Value params;
};
// AfterReads: what the window makes of the commands' outcomes, in their
// order (its toast, a dialog), and the job's answer.
using AfterReads = std::function<std::expected<json::Value, std::string>(
    OmbrevalisApp&, std::vector<std::expected<json::Value, std::string>>)>;
// start_reads: the commands' files read and parsed on one job's thread,
// listed as `label`, then taken into the library one command after the
// other in the frame that sees the job end (each entered in the command
// journal when it succeeds), and `after` made of their outcomes; a
// command refused before anything is read has its refusal for outcome.
// {"background": true, "total": n} while it runs; `after`'s answer at
// once when nothing is left to read. Stopped from its card, nothing is
// taken in and the answer is "cancelled"; a library opened meanwhile
// takes nothing in either.
std::expected<json::Value, std::string> start_reads(OmbrevalisApp& app, std::string_view label,
                                                    std::vector<ReadCommand> commands, AfterReads after);
// keep_place: after a background job filed what it made (selecting it,
// as its command does when run in one call): a user who moved on while it
// ran (the selection `before` the filing is no longer `started`, the one
// when the job began) gets their own selection and active photo back, so
// that culling goes on where it was. True when the selection went back.
bool keep_place(OmbrevalisApp& app, const engine::view::Selection& started, const engine::view::Selection& before);
// flag: the switch `key` of a command's parameters, `fallback` when it is
// not given as a boolean (their shape is checked before).
bool flag(const json::Value& params, std::string_view key, bool fallback = false);
// step: once per frame: Detect Faces' next photos, and the preview builds
// a control request waits for.
void step(OmbrevalisApp& app, gui::Context& ctx);

// converted_toast: the end of a DNG conversion ("Converted 3 photos to DNG
// · 1 not converted: IMG_2.CR3: …"), in `locale`.
std::string converted_toast(i18n::Locale locale, const json::Value& result, bool cancelled);
// metadata_toast: the end of a metadata write ("Saved metadata to 40
// files · 1 failed: …").
std::string metadata_toast(i18n::Locale locale, const json::Value& result, bool cancelled);
// read_toast: the end of a metadata read ("Read metadata from 3 files · 1
// failed: no XMP sidecar …").
std::string read_toast(i18n::Locale locale, const json::Value& result);

// cancelled_suffix: "cancelled", the clause a job's end toast ends with
// when it was stopped, in `locale`.
std::string cancelled_suffix(i18n::Locale locale);
// joined: two clauses of one toast in `locale` ("{} · {}" of the catalog:
// "Converted 2 photos to DNG · cancelled").
std::string joined(i18n::Locale locale, std::string_view first, std::string_view then);

// Detecting: Detect Faces asked for in the window: the photos rendered and
// searched on a thread of its own, each one's faces stored as it comes
// back, one undo step in the end when nothing came between.
struct Detecting;

// detected_toast: the end of a Detect Faces run ("Found 3 faces in 2
// photos", "· cancelled" when it was stopped, "· stopped: another library
// was opened" when something else stopped it).
std::string detected_toast(const json::Value& result, bool cancelled);

}  // namespace ui::jobs
