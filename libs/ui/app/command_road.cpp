// The one road every command of the user interface takes.
#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "catalog/labels.hpp"
#include "catalog/limits.hpp"
#include "catalog/path_text.hpp"
#include "catalog/photo.hpp"
#include "engine/cmd/face_detect/face_detect.hpp"
#include "engine/cmd/metadata/xmp.hpp"
#include "engine/cmd/param_rules.hpp"
#include "engine/lightroom/job.hpp"
#include "engine/store/library_folder.hpp"
#include "engine/store/store.hpp"
#include "ui/app/app.hpp"
#include "ui/app/command_error.hpp"
#include "ui/app/jobs.hpp"
#include "ui/app/shown.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/menus/keys.hpp"
#include "ui/menus/menus.hpp"
#include "ui/panels/faces/faces.hpp"
#include "ui/state/workspace.hpp"
#include "ui/widgets/labels.hpp"

namespace ui {
namespace command_error {

CommandError CommandError::from_engine(const engine::EngineError& e) {
  using K = engine::EngineError::Kind;
  std::uint8_t kind = 11;
  switch (e.kind()) {
    case K::UnknownCommand: kind = 2; break;
    case K::NotAvailable: kind = 3; break;
    case K::InvalidParams: kind = 4; break;
    case K::Catalog: kind = 5; break;
    case K::NotSaved: kind = 6; break;
    case K::Message: kind = 7; break;
    case K::ForeignCatalog: kind = 8; break;
    case K::Other: kind = 9; break;
    case K::WithKind: kind = std::get<engine::errors::WithKind>(e.variant()).kind; break;
    case K::Failed: kind = 11; break;
  }
  return {e.message(), kind};
}

namespace {

// made_sentence: a translation that begins in lower case, as the engine
// words its reasons, made a sentence: its first letter in capitals and a
// full stop at its end; any other text as the catalog writes it.
std::string made_sentence(i18n::Locale language, const std::string& text) {
  const std::string out = i18n::capitalised(text);
  if (out == text) return text;
  for (std::string_view end : {".", "!", "?", "\u2026", "\u3002", "\uFF01", "\uFF1F"})
    if (out.ends_with(end)) return out;
  // Chinese and Japanese end a sentence with their own full stop.
  return out + (i18n::uses_full_width_colon(language) ? "\u3002" : ".");
}

}  // namespace

std::string_view without_channel(std::string_view message) {
  std::string_view m = message;
  constexpr std::string_view kInvalid = "invalid parameters for `";
  constexpr std::string_view kCommand = "command `";
  constexpr std::string_view kUnavailable = "` is not available right now: ";
  if (m.starts_with(kInvalid)) {
    if (const auto end = m.find("`: ", kInvalid.size()); end != std::string_view::npos) m.remove_prefix(end + 3);
  } else if (m.starts_with(kCommand)) {
    if (const auto end = m.find(kUnavailable, kCommand.size()); end != std::string_view::npos)
      m.remove_prefix(end + kUnavailable.size());
  }
  while (!m.empty() && m.front() == ' ') m.remove_prefix(1);
  while (!m.empty() && m.back() == ' ') m.remove_suffix(1);
  return m.empty() ? message : m;
}

// kInEnglish: what the window says around a reason it has no words for.
constexpr std::string_view kInEnglish = "The program reported (in English): {}";

std::string sentence(std::string_view message) {
  const std::string_view m = without_channel(message);
  if (m.empty()) return std::string(message);
  // A reason the engine gives with advice for the control channel (a
  // parameter to give, a command to run) in the window's own words.
  if (const std::optional<std::string_view> own = window_words(m)) return std::string(i18n::tr(*own));
  const i18n::Locale language = i18n::language();
  if (language != i18n::Locale::En) {
    // The window's own words for a reason it knows, as the catalog writes
    // it; a reason written as the engine's are (in lower case, without a
    // full stop) made a sentence. The catalog's refusal of what it was
    // given ("invalid: keyword names can't be empty"): why, in the
    // window's words; else the whole of it in the engine's.
    constexpr std::string_view kCatalogInvalid = "invalid: ";
    if (m.starts_with(kCatalogInvalid)) {
      const std::string_view why = m.substr(kCatalogInvalid.size());
      if (std::string shown = i18n::tr_filled(language, why); shown != why) return made_sentence(language, shown);
    } else if (std::string shown = i18n::tr_filled(language, m); shown != m) {
      return made_sentence(language, shown);
    } else if (const auto colon = m.find(": "); colon != std::string_view::npos && colon > 0 &&
               m.substr(0, colon).find(' ') == std::string_view::npos) {
      // A file or a name, then why: the why in the window's words; a why
      // the window has no words for says whose words the whole is, not
      // halfway through it.
      const std::string why = sentence(m.substr(colon + 2));
      const std::string theirs = i18n::fill(i18n::tr(language, kInEnglish), {""});
      if (!why.starts_with(theirs)) return std::string(m.substr(0, colon + 2)) + why;
      return i18n::fill(i18n::tr(language, kInEnglish), {std::string(m.substr(0, colon + 2)) + why.substr(theirs.size())});
    }
  }
  std::string out(m);
  // A text written for the window already starts with a capital; the
  // channel's own start in lower case.
  if (!(out[0] >= 'a' && out[0] <= 'z')) return out;
  out[0] = static_cast<char>(out[0] - 'a' + 'A');
  // A full stop after a Latin letter, a digit or a closing mark; a text
  // that already ends a sentence (or ends in another script) keeps its end.
  const char last = out.back();
  const bool latin = (last >= 'a' && last <= 'z') || (last >= 'A' && last <= 'Z') || (last >= '0' && last <= '9');
  if (latin || last == ')' || last == '`' || last == '"' || last == '\'') out += '.';
  // A reason the window has no words for is not left standing alone in
  // another language: the window says whose words they are.
  if (language != i18n::Locale::En) return i18n::fill(i18n::tr(language, kInEnglish), {out});
  return out;
}

std::string reason(std::string_view text) { return i18n::tr_filled(text); }

namespace {

constexpr std::string_view kKnownTexts[] = {
    // why Read Metadata from File read nothing of a photo
    engine::cmd::xmp::kNoXmp,
    engine::cmd::xmp::kEmbeddedNotRead,
    // why a photo is not converted to DNG
    "not a file",
    "not a raw photo",
    "a virtual copy",
    "already a DNG",
    // the library's own refusals and warnings
    "This library is already open in {}. Close it there first.",
    "another Kessimbra Veloro program",
    // why a library doesn't open: one of its files is a FIFO or a device
    engine::library::kSpecialFileRefusal,
    "a named pipe",
    "a device",
    "a socket",
    "saved in memory but not written to disk: {}; Kessimbra Veloro will retry",
    engine::lightroom_job::kStoppedUnwritable,
    engine::lightroom_job::kUnfinishedImport,
    "can't open library {}: {}",
    // why a library of a newer version is left as it is
    "this library was written by a newer version of Kessimbra Veloro ({}); update Kessimbra Veloro to open it. The "
    "library was left unchanged.",
    "{}; this version reads catalog format v{} and older",
    "{} is catalog format v{}",
    "{} record {} holds a change this version doesn't know",
    "{} is a Lightroom Classic catalog, not a Kessimbra Veloro library; import it into a Kessimbra Veloro library "
    "with File \u25B8 Import Lightroom Catalog\u2026",
    "{} is a Lightroom Classic catalog, not a Kessimbra Veloro library; import it into a Kessimbra Veloro library "
    "with File \u25B8 Import Lightroom Catalog\u2026 ({})",
    // why the GPU renders nothing
    "disabled by OMBREVALIS_GPU=0",
    "disabled by OMBREVALIS_GPU_BACKEND=off",
    "disabled by the GPU rendering preference (app.gpu)",
    "Kessimbra Veloro is closing",
    "stopped after a GPU failure: {}",
    "device failure during the render: {}",
    // why a settings file is damaged (the JSON reader's words)
    "{} at line {} column {}",
    "EOF while parsing a value",
    "EOF while parsing a list",
    "EOF while parsing an object",
    "EOF while parsing a string",
    "expected value",
    "invalid number",
    "key must be a string",
    "settings must be an object",
    // why a folder is not imported at launch or not browsed
    "{} was not imported: it is {}",
    "{} was not imported: {}",
    "{} is not browsed: it is {}",
    "a whole drive",
    "the whole home folder",
    "a system folder",
    "a link to {}",
    "a relative path, and the working folder is unknown",
    // why nothing is written into a folder named through another user's link
    "{} is another user's link (to {}) in a folder others can write; Kessimbra Veloro writes nothing through it",
    // why nothing is read through such a link beside a photo (a sidecar)
    "{} is another user's link (to {}) in a folder others can write; Kessimbra Veloro reads nothing through it",
    // why a file the user named is not read (engine/files/regular.hpp)
    "not a regular file: a named pipe",
    "not a regular file: a device",
    "not a regular file: a socket",
    "can't read {}: {}",
    "larger than 64 MB",
    "too large for a LUT file",
    "larger than 16 MB, not a keyword list",
    "larger than 16 MB, too large for a curve preset file",
    "larger than 256 MB, too large for a preset file",
    "too large for an ICC profile",
    "larger than 64 MB, too large for a watermark graphic",
    // why an export is refused (engine::exports::kLogoRefused)
    "can't read the watermark graphic: {}",
    "{}: can't read the watermark graphic: {}",
    "a model file must be between 1 byte and 512 MiB",
    "a model file must be between 1 byte and 2 GiB",
    // why a model file the user picked is not read (faces and denoise)
    "cannot read `{}`: {}",
    "`{}` is not a file",
    // why a relink target is not taken for the photo's file
    "{} is not a picture Kessimbra Veloro can read ({})",
    "unrecognized file format",
    // why a preset or curve preset file is not imported
    "no develop settings in this XMP file",
    "no develop settings we can use in this template",
    "no presets in this archive",
    "not a zip file",
    "is a folder, not a preset file",
    "no curve presets in the file",
    "not a curve preset file",
    "not a curve preset file: {}",
    "not a preset file: {}",
    "unknown preset format `{}`",
    // why a display profile is not used (codecs/display.cpp)
    "not a valid ICC profile",
    "not an RGB profile (a display profile describes an RGB device)",
    "unsupported profile connection space",
    "the profile's primaries are degenerate",
    // why an export, an Edit In copy or a decode does not fit the memory
    // budget (base/ledger.hpp)
    "image too large: {}×{}",
    "{}: image too large: {}×{}",
    // why a picture's decode stopped before its end (codecs::Error::refused)
    "{} file refused: {}",
    "more than {} scans",
    "decoding it took more than {} s of a processor",
    // the library's folder open to other users (engine::library::kReadableFolderWarning)
    "Other users of this computer can open the library's folder {}. Its catalog files are kept private, but the "
    "folder holds other files too, so Kessimbra Veloro leaves its permissions as they are: make the folder private, "
    "or keep the library in a folder of its own.",
    // the program's own services (apps/ombrevalis/platform.hpp)
    "No file dialog is available: install zenity or a desktop portal",
    // who holds the library (catalog::lock::LockOwner::describe)
    "{} (process {} on this computer)",
    "{} (process {} on {})",
    "{} (process {})",
    // why Photo Merge can't merge the photos
    "{} is a demo photo; Photo Merge needs photo files",
    "the exposures of these photos could not be measured: {}",
    "too few photos left to merge: {}",
    "{} is black",
    "{} is white",
    "{} has no usable pixels",
    "{} photo(s) selected; at least {} are needed",
    "select at least {} photos",
    "select at least {} photos to merge",
    "could not read a photo: {}",
    "could not write the result: {}",
    "HDR merge needs photos of the same size",
    "HDR merge needs photos of one scene",
    "the field of view ({}°) is too wide for a perspective projection",
    "a panorama can join at most 65534 photos",
    "the photos don't overlap enough to be stitched",
    "the photos have too few features to be stitched",
    "could not detect the bracket size from EXIF; set it",
    "{} photos don't form brackets of {} for at least two positions",
    "nothing merged",
    "the library was switched during the merge",
    // what a merge is doing (its preview and its card say so)
    "Starting",
    "Reading photos",
    "Analysing exposures",
    "Aligning",
    "Resampling",
    "Normalising exposures",
    "Deghosting",
    "Merging",
    "Matching",
    "Finding features",
    "Projecting",
    "Exposure compensation",
    "Blending",
    "Finishing",
    "Writing DNG",
    "Done",
    // why a keyword is not renamed
    "keyword names can't be empty",
    // where the library's changes could not be written
    "catalog storage: {}",
    // why a library doesn't open: its folder refuses writes, it is a file,
    // its catalog is damaged (the catalog's words, then the JSON reader's)
    engine::library::kUnwritableRefusal,
    "{} is a file; a library is a folder",
    "corrupt catalog data: {}",
    "{}: not a Kessimbra Veloro catalog (format {})",
    "{} is missing; {} starts at operation {}",
    "expected `:`",
    "expected `,` or `]`",
    "expected `,` or `}`",
    "expected ident",
    "invalid escape",
    "invalid unicode code point",
    "number out of range",
    "recursion limit exceeded",
    "trailing characters",
    "trailing comma",
    "unpaired surrogate in hex escape",
    "control character (\\u0000-\\u001F) found while parsing a string",
    "missing field `{}`",
    "duplicate field `{}`",
    "invalid type: {}, expected {}",
    "invalid value: {}, expected {}",
    "invalid length {}, expected {}",
    "unknown variant `{}`, expected {}",
    // why a file is not moved or renamed, a photo not relinked or its
    // capture time not set
    "rename {}: {}",
    "rename {} \u2192 {}: {}",
    "{} already exists",
    "no such file",
    "`{}` is not a date (YYYY-MM-DDTHH:MM:SS)",
    // what an in-memory session has no place for
    "this build has nowhere to keep face models (the desktop app does)",
    "this build has nowhere to keep face models",
    "smart previews need a library on disk",
    "removed faces: {}",
    // why faces removed or found are not stored
    "could not save the removed face box: {}",
    "could not save the list of searched photos: {}",
    "another face detector was chosen meanwhile",
    // why a photo's original is not opened in another program
    "no such photo",
    "a demo photo has no original file",
    "the original is missing: {}",
    // a virtual copy's name as the library gives it
    "Copy {}",
};

}  // namespace

std::span<const std::string_view> known_texts() { return kKnownTexts; }

namespace {

constexpr std::array<WindowWords, 19> kWindowWords = {{
    {"`dir` must be an absolute path", "The export folder must be a full path, from the top of the disk."},
    {"`path` must be an absolute path", "The file must be named with its full path, from the top of the disk."},
    {engine::cmd::face_detect::kMissing,
     "Finding faces needs the YuNet face detector (232 KB, MIT): download it in Settings \u25B8 Faces."},
    {"nothing copied (photo.copyMetadata)", "Nothing has been copied yet: copy the metadata of a photo first."},
    {"nothing to paste: none of the `fields` asked for was copied",
     "Nothing to paste: none of the chosen fields was copied."},
    {"a generated demo photo has no folder: give `dir`",
     "A demo photo has no file on disk, so no other editor can open it."},
    {"no settings folder: give `dataset`", "Place names need a settings folder, and this session has none."},
    {"a folder is already shown (library.source): show another source first",
     "A folder is already shown: show another source first."},
    {"no presets to export (create one first, or pass ids/group)", "There are no presets to export: create one first."},
    {"no curve presets to export (save one first, or pass names)",
     "There are no point curve presets to export: save one first."},
    {"no denoise model is chosen: install a model file first (`denoise.models.install`)",
     "No denoise model is chosen: install one in Settings \u25B8 AI Denoise first."},
    {"no denoise model is chosen: install one first (`denoise.models.download` or `denoise.models.install`)",
     "No denoise model is chosen: install one in Settings \u25B8 AI Denoise first."},
    {"no mask selected (give `id`)", "No mask is selected."},
    {"no photo (give `id`)", "No photo is selected."},
    {"no spot selected (give `index`)", "No spot is selected."},
    {"nothing to change: no field given (such as `title`, `caption` or `addKeywords`)", "There is nothing to change."},
    {"the licence has not been accepted: show the user its terms and pass `acknowledged: true` once they agree",
     "The licence has not been accepted: read its terms and accept them first."},
    {"the licence has not been accepted: show the user the model's terms (see `denoise.models.list`) and pass "
     "`acknowledged: true` once they agree",
     "The licence has not been accepted: read its terms and accept them first."},
    {"the licence has not been accepted: show the user the model's terms (see `faces.models.list`) and pass "
     "`acknowledged: true` once they agree",
     "The licence has not been accepted: read its terms and accept them first."},
}};

}  // namespace

std::span<const WindowWords> window_words() { return kWindowWords; }

std::optional<std::string_view> window_words(std::string_view engine_text) {
  for (const WindowWords& w : kWindowWords)
    if (w.engine == engine_text) return w.window;
  return std::nullopt;
}

}  // namespace command_error

namespace {

using command_error::CommandError;

std::string label_toast(std::string_view name) { return i18n::fill(i18n::tr("{} Label"), {name}); }

// photo_count: "{} photos" in the UI language (used for two and more).
std::string photo_count(std::size_t count) {
  return i18n::fill(i18n::tr_count(count, "{} photo", "{} photos"), {std::to_string(count)});
}

}  // namespace

std::string detect_summary(const json::Value& result) {
  std::uint64_t total = 0, with = 0, photos = 0;
  if (const json::Value* list = result.find("photos"); list && list->is_array()) {
    for (const json::Value& p : list->as_array()) {
      ++photos;
      std::uint64_t n = 0;
      if (const json::Value* faces = p.find("faces"); faces && faces->is_array()) n = faces->as_array().size();
      total += n;
      if (n) ++with;
    }
  }
  using i18n::fill, i18n::tr_count;
  if (total == 0 && photos == 1) return std::string(i18n::tr("No faces found"));
  if (total == 0)
    return fill(tr_count(photos, "No faces found in {} photo", "No faces found in {} photos"), {std::to_string(photos)});
  const std::string found = fill(tr_count(total, "Found {} face", "Found {} faces"), {std::to_string(total)});
  if (photos == 1) return found;
  // The photos' count picks the form of the whole: "Found 3 faces in 2 photos".
  return fill(tr_count(with, "{} in {} photo", "{} in {} photos"), {found, std::to_string(with)});
}

std::optional<std::string> dng_refusal_summary(const json::Value& result) {
  std::vector<std::pair<std::string, std::string>> refused;
  if (const json::Value* list = result.find("warnings"); list && list->is_array()) {
    for (const json::Value& w : list->as_array()) {
      const json::Value* code = w.find("code");
      if (!code || !code->is_string() || code->as_string() != "dngConversion") continue;
      const json::Value* path = w.find("path");
      const json::Value* reason = w.find("reason");
      refused.emplace_back(path && path->is_string() ? path->as_string() : std::string(),
                           reason && reason->is_string() ? reason->as_string() : std::string());
    }
  }
  if (refused.empty()) return std::nullopt;
  const std::string& why = refused.front().second;
  if (refused.size() == 1) {
    const std::string& path = refused.front().first;
    const std::string name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    return why.empty() ? i18n::fill("Copy as DNG: {} kept as a raw file", {name})
                       : i18n::fill("Copy as DNG: {} kept as a raw file ({})", {name, why});
  }
  const std::string n = std::to_string(refused.size());
  return why.empty() ? i18n::fill("Copy as DNG: {} raw files kept as they are", {n})
                     : i18n::fill("Copy as DNG: {} raw files kept as they are ({})", {n, why});
}

double OmbrevalisApp::ui_time() const {
  if (tasks.context) return tasks.context->input().time;
  return last_frame_time;
}

void OmbrevalisApp::toast_now(std::string text, std::optional<std::uint8_t> swatch) {
  if (!refusal.empty() && text == refusal) {
    toast_for(nullptr, std::move(text), 1.4);
    return;
  }
  const double now = ui_time();
  state.toast = state::Toast{std::move(text), now + 1.4, swatch, state::ToastKind::info, now};
}

std::expected<void, CommandError> OmbrevalisApp::workspace_follow_up(std::string_view id) {
  std::optional<docking::Panel> target;
  const bool tools_page = state.right != state::RightPanel::none;
  if (id == "panel.presets") {
    if (state.presets) target = docking::Panel::Presets;
  } else if ((id.starts_with("panel.") && id != "panel.close") || id.starts_with("section.") ||
             (id.starts_with("tool.") && id != "tool.none")) {
    if (tools_page) target = docking::Panel::Tools;
  }
  if (!target) return {};
  docking::Workspace copy = state.docking ? *state.docking : docking::fitted_default(state);
  auto ok = copy.set_visible(docking::Panel::Library, state.leftPanel);
  if (ok) ok = copy.set_visible(docking::Panel::Tools, tools_page);
  if (ok) ok = copy.set_visible(docking::Panel::Presets, state.presets);
  if (ok) ok = copy.set_visible(*target, true);
  if (ok) ok = copy.apply(docking::Action::Activate{*target});
  if (!ok) return std::unexpected(CommandError::ui(ok.error()));
  docking::cancel_replaced_gesture(*this, copy);
  state.docking = std::move(copy);
  return {};
}

namespace {

// reload_toasts: after Reload from Disk, the photos whose file can't be
// read any more: those gone named (three at most) in an error toast, and
// each of the others with why its file was not read (too large for the
// memory budget, not a picture any more …), in the window's words.
void reload_toasts(OmbrevalisApp& app, const json::Value& result) {
  static const std::string kGone = std::error_code(ENOENT, std::generic_category()).message();
  std::vector<std::string> missing;
  std::vector<std::string> refused;
  if (const json::Value* list = result.find("failed"); list && list->is_array())
    for (const auto& v : list->as_array()) {
      const json::Value* id = v.find("id");
      const json::Value* error = v.find("error");
      const auto n = id ? id->unsigned_integer() : std::nullopt;
      const auto* p = n ? app.session.catalog.photo(catalog::model::PhotoId{*n}) : nullptr;
      if (p == nullptr || error == nullptr || !error->is_string()) continue;
      std::string_view why = error->as_string();
      if (why.ends_with(": " + kGone)) {
        missing.push_back(catalog::shown_text(p->file_name));
        continue;
      }
      // The reason without the file's path: the photo is named before it.
      if (const auto* path = catalog::model::file_path(p->source); path && why.starts_with(*path + ": "))
        why.remove_prefix(path->size() + 2);
      refused.push_back(i18n::fill(i18n::tr("Couldn't reload {}: {}"),
                                   {catalog::shown_text(p->file_name), i18n::tr_filled(why)}));
    }
  constexpr std::size_t kNamed = 3;
  std::string text;
  const auto add = [&](std::string_view clause) {
    text = text.empty() ? std::string(clause) : jobs::joined(i18n::language(), text, clause);
  };
  for (std::size_t i = 0; i < std::min(refused.size(), kNamed); ++i) add(refused[i]);
  if (refused.size() > kNamed) text += "…";
  if (const std::size_t n = missing.size(); n > 0) {
    std::string names;
    for (std::size_t i = 0; i < std::min(n, kNamed); ++i) names += (i ? ", " : "") + missing[i];
    if (n > kNamed) names += "…";
    // One original has its own sentence (a counted one would speak of one
    // file for 21 in Russian).
    const std::string_view gone =
        n == 1 ? i18n::tr("The original of {} is missing: it was moved, renamed or removed")
               : i18n::tr_count(n, "The original of {} is missing: it was moved, renamed or removed",
                                "The originals of {} are missing: they were moved, renamed or removed");
    add(i18n::fill(gone, {names}));
  }
  // One toast says it all, each part already in the window's words.
  if (!text.empty()) app.toast_worded_error(std::move(text));
}

// files_left_text: the warning of an undone moving import whose files
// (`kept`: path and reason each) could not all go back where they came
// from: how many, and the folder that holds them.
std::string files_left_text(const json::Value& kept) {
  // The folder that holds them all (they lie in the library's dated
  // folders, most often in one).
  std::optional<std::filesystem::path> folder;
  std::size_t n = 0;
  for (const json::Value& k : kept.as_array()) {
    const json::Value* path = k.find("path");
    if (!path || !path->is_string()) continue;
    ++n;
    const std::filesystem::path parent = std::filesystem::path(catalog::native_path(path->as_string())).parent_path();
    if (!folder) {
      folder = parent;
      continue;
    }
    std::filesystem::path common;
    for (auto a = folder->begin(), b = parent.begin(); a != folder->end() && b != parent.end() && *a == *b; ++a, ++b)
      common /= *a;
    folder = common;
  }
  const std::string where = folder ? catalog::path_text(folder->native()) : std::string();
  return i18n::fill(i18n::tr_count(n, "{} file could not be moved back where it came from: it is in {}",
                                   "{} files could not be moved back where they came from: they are in {}"),
                    {std::to_string(n), where});
}

}  // namespace

void OmbrevalisApp::engine_follow_up(std::string_view id, const json::Value& params, const json::Value& result) {
  if (id == "edit.undo" || id == "edit.redo") {
    // The loupe leaves a photo the step took away (an undone import) for
    // the grid, rather than acting on a photo that is no longer there.
    if (state.view == state::ViewMode::detail && !session.active()) state.view = state::ViewMode::photoGrid;
    // An undone moving import whose files could not all go back where
    // they came from says where they are.
    if (const json::Value* kept = result.find("kept"); kept && kept->is_array() && !kept->as_array().empty())
      toast_for(nullptr, files_left_text(*kept), 10.0, state::ToastKind::warning);
  } else if (id == "photo.reload") {
    reload_toasts(*this, result);
  } else if (id == "photo.readMetadataFromFile") {
    // What was read, and why a photo was not, in the window's words.
    const bool failed = result.find("failed") && result.find("failed")->is_array() && !result.find("failed")->as_array().empty();
    toast_for(nullptr, jobs::read_toast(i18n::language(), result), 4.0,
              failed ? state::ToastKind::warning : state::ToastKind::info);
  } else if (id == "library.clearFilter") {
    state.search.clear();
  } else if (id == "crop.aspect" || id == "crop.rotateAspect") {
    remember_crop_aspect(params);
  } else if (id == "mask.adjust") {
    state.maskOverlay = false;
  } else if (id == "library.compact") {
    toast_now("✓ " + std::string(i18n::tr("Optimize Library")));
  } else if (id == "develop.autoSync") {
    toast_now(std::string(i18n::tr("Auto Sync")) + ": " + std::string(i18n::tr(session.auto_sync ? "On" : "Off")));
  } else if (id == "library.clearPreviews") {
    toast_now("✓ " + std::string(i18n::tr("Clear Preview Cache")));
  } else if (id == "photo.saveMetadataToFile") {
    // What was written, why a photo was not, and a stop from its card.
    const json::Value* failed = result.find("failed");
    const json::Value* stopped = result.find("cancelled");
    toast_for(nullptr, jobs::metadata_toast(i18n::language(), result, stopped && stopped->is_bool() && stopped->as_bool()),
              4.0, failed && failed->is_array() && !failed->as_array().empty() ? state::ToastKind::warning
                                                                               : state::ToastKind::info);
  } else if (id == "photo.label") {
    const json::Value* l = params.find("label");
    std::optional<catalog::model::ColorLabel> label;
    if (l && l->is_string()) label = catalog::model::parse_label(l->as_string());
    if (!label) {
      toast_now(std::string(i18n::tr("Color label cleared")));
      return;
    }
    // A built-in set's names in the user's language, as the menu and the
    // Info panel say them; a name of the user's own as it was written.
    const std::string name = i18n::color_label(session.catalog, *label);
    const std::size_t labelled = session.targets(params).size();
    toast_now(labelled > 1 ? label_toast(name) + " · " + photo_count(labelled) : label_toast(name),
              static_cast<std::uint8_t>(*label));
  } else if (id == "faces.detect") {
    state.message = detect_summary(result);
  } else if (id == "library.import") {
    // A refused conversion is the user's to know, not only the log's.
    if (auto notice = dng_refusal_summary(result)) toast_error(nullptr, std::move(*notice));
  }
}

namespace {

// too_long_text: the window's words for a text past its limit, by the
// field of catalog::limits it is.
std::string too_long_text(std::string_view field) {
  static_assert(catalog::limits::kName.max == 1000 && catalog::limits::kLongText.max == 65536,
                "the window's texts name the limits");
  const catalog::limits::Field* f = catalog::limits::field(field);
  if (f && f->limit.bytes) return std::string(i18n::tr("The text is too long: it can be at most 64 KiB."));
  if (field == "name" || field == "group" || field == "label")
    return std::string(i18n::tr("The name is too long: it can have at most 1,000 characters."));
  if (field == "keyword") return std::string(i18n::tr("The keyword is too long: it can have at most 1,000 characters."));
  if (field == "synonym") return std::string(i18n::tr("A synonym is too long: it can have at most 1,000 characters."));
  static_assert(catalog::limits::kListEntries == 20000, "the window's texts name the limits");
  if (field == "list") return std::string(i18n::tr("The list is too long: it can have at most 20,000 entries."));
  return std::string(i18n::tr("The text is too long: it can have at most 1,000 characters."));
}

}  // namespace

std::expected<json::Value, CommandError> OmbrevalisApp::run_typed(std::string_view id, json::Value params) {
  auto done = run_command(id, std::move(params));
  if (!done) refusal = done.error().message;
  return done;
}

std::expected<json::Value, CommandError> OmbrevalisApp::run_command(std::string_view id, json::Value params) {
  // A command started in the window acts on the selected photos it shows.
  const ShownTargets shown(*this, id);
  // The engine checks its commands' parameters itself; the user
  // interface's own commands follow the same rules, and take only the keys
  // they read.
  if (menus::is_ui_command(id, params) || menus::command_keys(id)) {
    if (auto ok = engine::cmd::check_params_of(id, params); !ok) return std::unexpected(CommandError::from_engine(ok.error()));
    if (auto ok = menus::check_keys(id, params); !ok) return std::unexpected(CommandError::from_engine(ok.error()));
  }
  // A request for AI Denoise without a model is held until one is in use.
  if (auto held = model_setup::intercept(*this, id, params)) {
    if (!*held) return std::unexpected(CommandError::ui(held->error()));
    return std::move(**held);
  }
  // A text past the library's limits is refused in the window's words
  // (the engine would refuse it too, naming its parameter).
  if (auto field = engine::cmd::too_long_field(id, params)) {
    std::string text = too_long_text(*field);
    state.message = text;
    return std::unexpected(CommandError::ui(std::move(text)));
  }
  if (auto answered = menus::run_ui_command(*this, id, params)) {
    if (!*answered) return std::unexpected(CommandError::ui(answered->error()));
    if (auto ok = workspace_follow_up(id); !ok) return std::unexpected(ok.error());
    return std::move(**answered);
  }
  // The engine's commands and jobs act on the library: none of them on the
  // stand-in of a library still opening.
  // (Said in the window too, however the command was chosen: a key says
  // nothing of a refusal of its own.)
  if (library_opening) {
    std::string text(i18n::tr(kLibraryOpening));
    toast_for(nullptr, text, 3.0, state::ToastKind::warning);
    return std::unexpected(CommandError::ui(std::move(text)));
  }
  // Nor while the library is saved as it is now, or a kept copy opened.
  if (session.library_work()) {
    std::string text(i18n::tr(kLibraryWriting));
    toast_for(nullptr, text, 3.0, state::ToastKind::warning);
    return std::unexpected(CommandError::ui(std::move(text)));
  }
  if (id == "crop.aspect") params = rewrite_crop_toggle(std::move(params));
  // Commands that work through many files run as jobs.
  const std::optional<std::uint64_t> earlier_job = std::exchange(started_job, std::nullopt);
  if (auto job = jobs::start(*this, id, params)) {
    if (started_job && *job) job_commands.emplace_back(*started_job, engine::JournalEntry{std::string(id), params});
    if (!started_job) started_job = earlier_job;
    if (!*job) return std::unexpected(CommandError::ui(job->error()));
    return std::move(**job);
  }
  if (!started_job) started_job = earlier_job;
  auto done = session.execute(id, params);
  if (!done) {
    CommandError e = CommandError::from_engine(done.error());
    base::log::write(base::log::Level::warn, "ombrevalis_ui", std::string(id) + ": " + e.message);
    state.message = e.message;
    // Finding faces without a detector offers the detector's download.
    if (id == "faces.detect" && e.kind == 0) panels::faces::offer_detector(*this);
    return std::unexpected(std::move(e));
  }
  engine_follow_up(id, params, *done);
  return std::move(*done);
}

std::expected<json::Value, std::string> OmbrevalisApp::run(std::string_view id, json::Value params) {
  auto r = run_typed(id, std::move(params));
  if (!r) return std::unexpected(r.error().message);
  return std::move(*r);
}

}  // namespace ui
