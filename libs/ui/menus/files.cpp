// The interpreter's application, dialog, import, export, editor and merge
// commands: the ones that talk to the host's services, open windows or
// move files in and out of the library.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

#include "catalog/catalog.hpp"
#include "catalog/keywords.hpp"
#include "catalog/lock.hpp"
#include "catalog/path_text.hpp"
#include "catalog/paths.hpp"
#include "develop/groups.hpp"
#include "engine/cmd/library/missing.hpp"
#include "engine/cmd/param_rules.hpp"
#include "engine/exporting/exports.hpp"
#include "engine/session/memory.hpp"
#include "gpu/service.hpp"
#include "json/json.hpp"
#include "ui/app/lightroom_import.hpp"
#include "ui/app/app.hpp"
#include "ui/app/command_error.hpp"
#include "ui/app/jobs.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/menus/internal/impl.hpp"
#include "ui/control/control.hpp"
#include "ui/app/links.hpp"
#include "ui/dialogs/bodies.hpp"
#include "ui/menus/menus.hpp"
#include "ui/app/pick_flow.hpp"
#include "ui/menus/shortcuts.hpp"
#include "ui/panels/faces/faces.hpp"
#include "ui/panels/settings/library.hpp"
#include "ui/panels/rules_editor/rules_editor.hpp"
#include "ui/widgets/labels.hpp"

namespace ui::menus::impl {
namespace {

using L = i18n::Locale;

std::string count_text(std::uint64_t n) { return std::to_string(n); }

// A key that is absent or holds something other than an unsigned integer counts as 0, so the
// callers' tests for a non-zero count also cover an answer that lacks the key.
std::uint64_t count_of(const json::Value& result, std::string_view key) {
  const json::Value* v = result.find(key);
  return v && v->unsigned_integer() ? *v->unsigned_integer() : 0;
}

// The number of entries in the array under `key`, 0 when there is no such array. It reads lists
// such as "imported" and "found", whose entries matter here just by how many there are.
std::uint64_t length_of(const json::Value& result, std::string_view key) {
  const json::Value* v = result.find(key);
  return v && v->is_array() ? v->as_array().size() : 0;
}

// Cuts at the last slash of either kind, so "C:\shots\a.tif" and "shots/a.tif" both give "a.tif".
// A path without a slash comes back whole, and one that ends in a slash gives an empty name.
std::string file_name_of(std::string_view path) {
  auto slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}


// ---- native dialogs

// Picked: the paths to go on with, or the command's result now (null while
// a dialog is open, or a failure).
struct Picked {
  // When set, the caller goes on and ignores `now`. The list can still be empty if the arguments
  // held an empty "paths" array, which is why the callers that use "paths" test empty() as well.
  std::optional<ui::Paths> paths;
  // Starts as a null success, the answer for a command whose dialog is still open or was closed
  // without a choice.
  Result now = json::Value();
};

// pick_paths: the paths of `key` in `args` (a text for "path" and
// "folder", the strings of an array for "paths"), else the command's
// dialog; `none_error` false: no dialog answers null instead of the
// dialog's error.
Picked pick_paths(OmbrevalisApp& app, std::string_view id, const json::Value& args, std::string_view key,
                  std::string suggested = {}, bool none_error = true) {
  // An argument of the wrong type is not refused: a text under "paths", or a number under "path",
  // falls through to the dialog as if nothing had been given.
  if (const json::Value* v = args.find(key)) {
    if (key == "paths" && v->is_array()) {
      ui::Paths out;
      // Entries that are not strings are dropped, so ["a.jpg", 5] becomes one path and [5] becomes
      // an empty list that is still set.
      for (const auto& e : v->as_array())
        if (e.is_string()) out.push_back(e.as_string());
      return {std::move(out), json::Value()};
    }
    // A single path becomes a list of one, so callers that pass "path" or "folder" can take
    // front() without a further test.
    if (key != "paths" && v->is_string()) return {ui::Paths{v->as_string()}, json::Value()};
  }
  auto spec = pick::spec_for(id, std::move(suggested));
  if (!spec) return {std::nullopt, fail("no file dialog on this platform")};
  // The arguments travel with the request, so whatever the caller added to them beforehand is kept
  // with the question until it is answered.
  auto asked = pick::ask(app, std::string(id), args, spec->key, spec->request, spec->fallback);
  if (std::holds_alternative<pick::AskedPending>(asked)) return {std::nullopt, json::Value()};
  if (const auto* none = std::get_if<pick::AskedUnavailable>(&asked)) {
    // A reason from the host fails the command even when `none_error` is false; that flag silences
    // just the command's own standing message on the lines below.
    if (none->reason) return {std::nullopt, fail(*none->reason)};
    if (!none_error || !spec->unavailable_error) return {std::nullopt, json::Value()};
    return {std::nullopt, fail(*spec->unavailable_error)};
  }
  ui::Paths paths = std::get<ui::Paths>(std::move(asked));
  // An answer without paths means nothing was chosen, which ends the command quietly with null.
  // Paths that come from a dialog are therefore never an empty list.
  if (paths.empty()) return {std::nullopt, json::Value()};
  return {std::move(paths), json::Value()};
}

// dialog_face_model: the face-model dialog for "path", else for the file the
// dialog picks (answered on a later frame), once the file is inspected (a
// job); nothing without a dialog.
Result dialog_face_model(OmbrevalisApp& app, std::string_view id, const json::Value& args) {
  auto picked = pick_paths(app, id, args, "path", {}, false);
  if (!picked.paths || picked.paths->empty()) return picked.now;
  return panels::faces::open_dialog(app, picked.paths->front());
}

// writable: the session refuses to write over an original or its sidecar.
std::optional<std::string> refuse_target(OmbrevalisApp& app, std::string_view id, const std::string& path) {
  // The refusal is put behind the command's id, as in "file.exportKeywords: …". No value means the
  // target may be written, so callers test this before they start any work.
  if (auto why = app.session.check_write_target(std::filesystem::path(path)))
    return std::string(id) + ": " + *why;
  return std::nullopt;
}

// ---- 24.114: application, help, host services

std::string fixed1(double v, int digits) {
  // Prints `v` with `digits` decimals, whatever the name suggests: 16.67 gives "16.7" with one
  // digit and "17" with none. NaN and the infinities print as zero, so a timing that was never
  // measured does not show "nan" in a row.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, std::isfinite(v) ? v : 0.0);
  return buf;
}

// Chosen when the program is built. Any target that is neither Apple's nor Windows is reported as
// "linux".
std::string os_name() {
#if defined(__APPLE__)
  return "macos";
#elif defined(_WIN32)
  return "windows";
#else
  return "linux";
#endif
}

std::string arch_name() {
#if defined(__x86_64__) || defined(_M_X64)
  return "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "aarch64";
#else
  return "unknown";
#endif
}

// Collects label and value pairs once and uses the same rows twice: for the dialog and, as an
// array of {"label", "value"}, for the answer. A script and the window therefore show the same
// facts in the same order.
Result system_info(OmbrevalisApp& app, const json::Value& args) {
  json::Value info = json::Value::object();
  // If library.info fails, `info` stays an empty object. The rest of the report is still given,
  // with "null" for the photo and album counts and no library row.
  if (auto r = app.session.execute("library.info", json::Value::object()); r && r->is_object()) info = *r;
  std::vector<std::pair<std::string, std::string>> rows;
  rows.emplace_back("Version", std::string(catalog::lock::program_version()));
  rows.emplace_back("System", os_name() + " (" + arch_name() + ")");
  // The standard library may answer 0 when it cannot tell the number of threads; the row then
  // shows "?".
  unsigned threads = std::thread::hardware_concurrency();
  rows.emplace_back("CPU threads", threads ? std::to_string(threads) : "?");
  std::string gpu_row;
  // The adapter is named only when all three tests hold. Otherwise the row says that the CPU
  // renders, with the reason when the GPU service gives one.
  if (gpu::ready() && gpu::available() && gpu::adapter_name()) {
    gpu_row = *gpu::adapter_name();
  } else if (auto why = gpu::unavailable_reason()) {
    gpu_row = fill(i18n::tr("none (CPU rendering): {}"),
                   {*why});
  } else {
    gpu_row = "none (CPU rendering)";
  }
  rows.emplace_back("GPU", gpu_row);
  rows.emplace_back("GPU rendering", app.state.settings.gpu ? "on" : "off");
  // Dividing by 1048576 (1024 × 1024) turns bytes into the MB shown: a budget of 2147483648 reads
  // "2048 MB".
  rows.emplace_back("Memory budget", fixed1(static_cast<double>(app.session.memory_report().budget) / 1048576.0, 0) + " MB");
  // A limit of 0 stands for "automatic" and is not shown as a size.
  rows.emplace_back("Preview size", app.state.settings.previewLimit == 0
                                        ? std::string("automatic")
                                        : std::to_string(app.state.settings.previewLimit) + " px");
  // Looks the key up in `info` and prints it as JSON text. A missing key gives the word "null", so
  // the row is present in either case.
  auto json_or_null = [&](std::string_view key) {
    const json::Value* v = info.find(key);
    return v ? json::to_text(*v) : std::string("null");
  };
  rows.emplace_back("Photos", json_or_null("photos"));
  rows.emplace_back("Albums", json_or_null("albums"));
  // "dir" is preferred and "path" is the second choice. With neither as a text, the row is left
  // out.
  if (const json::Value* d = info.find("dir"); d && d->is_string()) rows.emplace_back("Library", d->as_string());
  else if (const json::Value* p = info.find("path"); p && p->is_string()) rows.emplace_back("Library", p->as_string());
  // The rate comes from the frame time when there is one: 20 ms gives 50 fps. A frame time of 0
  // would mean a division by zero, so app.fps is used then.
  const double frame_fps = app.frame_ms > 0 ? 1000.0 / app.frame_ms : app.fps;
  rows.emplace_back("Frame time", fixed1(app.frame_ms, 1) + " ms (" + fixed1(frame_fps, 0) + " fps)");
  rows.emplace_back("Frame update", fixed1(app.frame_ms, 1) + " ms (logic " + fixed1(app.logic_ms, 1) +
                                        " ms; slowest " + fixed1(app.peak_frame_ms, 0) + " ms)");
  rows.emplace_back("Last loupe render", fixed1(app.last_render_ms, 0) + " ms");
  if (auto fb = gpu::last_fallback()) rows.emplace_back("Last GPU fallback", *fb);
  json::Value out = json::Value::array();
  for (const auto& [label, value] : rows) out.push_back(obj({{"label", label}, {"value", value}}));
  const json::Value* open = args.find("open");
  // Only an explicit {"open": false} keeps the window closed; a missing or non-boolean "open"
  // shows it. The dialog's own result is dropped, so the rows are answered even if it could not be
  // opened.
  if (!(open && open->is_bool() && !open->as_bool())) (void)open_dialog(app, state::dialogs::SystemInfo{rows});
  return out;
}

Result reveal(OmbrevalisApp& app, const std::string& path) {
  if (!app.services.reveal) return fail("not available here");
  // The service and the path are captured by value, so the task owns what it needs and holds no
  // reference to `app` or to the caller's string when it runs.
  if (auto r = links::start_opener(app, "Show in File Manager", [reveal = app.services.reveal, path] { return reveal(path); });
      !r)
    return fail(r.error());
  return obj({{"path", path}});
}

Result show_in_finder(OmbrevalisApp& app) {
  auto active = app.session.active();
  // The three ways to have nothing to show are told apart only in part: no active photo has its
  // own message, while a photo missing from the catalog and one without a file share the second.
  if (!active) return fail("no photo selected");
  const catalog::model::Photo* photo = app.session.catalog.photo(*active);
  const std::string* path = photo ? catalog::model::file_path(photo->source) : nullptr;
  if (!path) return fail("this photo has no file (demo scene)");
  return reveal(app, *path);
}

Result open_log_folder(OmbrevalisApp& app) {
  // Tested before the reveal service, so a session with neither a log nor a file manager reports
  // the missing log.
  if (!app.services.log_path) return fail("this session keeps no log file");
  if (!app.services.reveal) return fail("not available here");
  return reveal(app, *app.services.log_path);
}

// Runs a host service on the session. An empty function means the host does not offer it, and the
// message then tells the user that the library is a plain folder to copy. A service's own error
// becomes the command's failure, and success answers null.
Result library_service(OmbrevalisApp& app, const std::function<Outcome(engine::Session&)>& service) {
  if (!service) return fail("not available here: on the desktop the library is a folder; back it up with your other files");
  if (auto r = service(app.session); !r) return fail(r.error());
  return json::Value();
}


// ---- 24.115 and 24.120: dialogs

Result dialog_rename(OmbrevalisApp& app, const json::Value& args) {
  state::dialogs::RenamePhotos d;
  const std::string* t = text_arg(args, "template");
  // "{name}" is the pattern the field starts with when the caller gives none.
  d.templ = t ? *t : "{name}";
  if (auto start = photo_id_arg(args, "start"))
    d.start = static_cast<std::uint32_t>(std::min<std::uint64_t>(*start, 0xFFFFFFFFu));
  else
    d.start = 1;
  return open_dialog(app, std::move(d));
}

Result dialog_export(OmbrevalisApp& app) {
  state::dialogs::Export d;
  // The dialog starts from the options of the last export, or from an empty object, which leaves
  // each option at what from_json gives for no keys.
  const json::Value last = app.session.last_export ? *app.session.last_export : json::Value::object();
  const json::Value* dir = last.find("dir");
  d.dir = dir && dir->is_string() ? dir->as_string() : control::default_export_dir();
  // The size is kept in the options while Full size is ticked; the limit
  // lives beside them.
  auto options = engine::exports::ExportOptions::from_json(last);
  // True when the last options turned resizing off but still carried a size. This has to be worked
  // out before the next line, which fills in `resize` and would hide the difference.
  d.formFlag = !options.resize && engine::exports::ExportOptions::has_size_param(last);
  // The size fields need something to show, so a default size is supplied when none is in use.
  if (!options.resize) options.resize = engine::exports::Resize{};
  // 0 in the form stands for no limit. The value is copied out before it is cleared below;
  // otherwise the limit would be in the form and in the options at once, and the two could
  // disagree after an edit.
  d.formNumber = options.limit_kb.value_or(0);
  options.limit_kb.reset();
  d.options = options.to_json();
  return open_dialog(app, std::move(d));
}

// Reads "parent" with the same helper as photo ids, since both are plain unsigned numbers, and
// wraps it as an album id. No value leaves the dialog without a parent.
std::optional<catalog::model::AlbumId> parent_param(const json::Value& args) {
  if (auto p = photo_id_arg(args, "parent")) return catalog::model::AlbumId{*p};
  return std::nullopt;
}

Result dialog_new_album(OmbrevalisApp& app, const json::Value& args, bool folder) {
  state::dialogs::NewAlbum d;
  const std::string* name = text_arg(args, "name");
  d.name = name ? *name : "";
  d.parent = parent_param(args);
  d.folder = folder;
  const json::Value* inc = args.find("includeSelected");
  // A folder never takes the selected photos, whatever the arguments say. An album takes them
  // unless "includeSelected" is the boolean false; a value of another type counts as not given.
  d.addSelected = !folder && (inc && inc->is_bool() ? inc->as_bool() : true);
  return open_dialog(app, std::move(d));
}

// Serves both for editing and for creating. An "id" that names an album in the catalog fills the
// dialog from that album; without one, or with an id the catalog does not know, the dialog is set
// up for a new album.
Result dialog_smart_album(OmbrevalisApp& app, const json::Value& args) {
  state::dialogs::SmartAlbumRules d;
  const catalog::model::Album* album = nullptr;
  if (auto id = photo_id_arg(args, "id")) {
    album = app.session.catalog.album(catalog::model::AlbumId{*id});
    // The id is put in the dialog only once the album has been found, so the dialog never points
    // at an album that was not there when it opened.
    if (album) d.album = catalog::model::AlbumId{*id};
  }
  if (album) {
    d.name = album->name;
    if (album->smart && album->smart->rule_set) {
      // Works on a copy, because upgrade() changes the rule set in place and merely opening the
      // dialog must leave the album in the catalog as it is. An album without a rule set opens
      // with no rules.
      catalog::rules::RuleSet set = *album->smart->rule_set;
      set.upgrade();
      d.rules = std::move(set.rules);
      d.match = static_cast<std::uint8_t>(set.match);
    }
  } else {
    const std::string* name = text_arg(args, "name");
    d.name = name ? *name : "";
    d.parent = parent_param(args);
    // A new rule set starts with one rule to edit.
    d.rules.push_back(panels::rules_editor::new_rule());
  }
  return open_dialog(app, std::move(d));
}

// The keyword dialogs: {"keyword"} names the keyword (a path), and a new
// keyword tag takes {"parent"}; editing a tag starts from its attributes.
Result dialog_keyword(OmbrevalisApp& app, std::string_view id, const json::Value& args) {
  namespace sd = state::dialogs;
  const std::string* keyword = text_arg(args, "keyword");
  const std::string* parent = text_arg(args, "parent");
  // When both arguments are given, "keyword" wins and the dialog edits that tag; "parent" counts
  // only for a new one.
  if (id == "dialog.keywordTag") {
    sd::KeywordTag d;
    if (keyword) {
      d.editing = *keyword;
      // Keyword paths use '|' between levels. "Places|France|Paris" shows "Paris" in the name
      // field, while `editing` keeps the whole path so that the right tag is changed.
      const auto bar = keyword->rfind('|');
      d.name = bar == std::string::npos ? *keyword : keyword->substr(bar + 1);
      // A keyword with no stored attributes keeps the dialog's defaults for all of the fields
      // below.
      if (auto info = app.session.catalog.keyword_info(*keyword)) {
        // Joins the synonyms into one line of text: "auto" and "car" become "auto, car". The
        // separator is added only once something stands before it.
        for (const auto& syn : info->synonyms) d.synonyms += (d.synonyms.empty() ? "" : ", ") + syn;
        d.includeOnExport = info->include_on_export;
        d.exportContaining = info->export_containing;
        d.exportSynonyms = info->export_synonyms;
        d.person = info->person;
      }
    } else if (parent) {
      d.parent = *parent;
      d.inside = true;
    }
    d.handToSidebar = true;
    return open_dialog(app, std::move(d));
  }
  if (id == "dialog.keywordSet") {
    sd::KeywordSet d;
    // A name that matches no set is not an error; the dialog opens blank, as for a new set.
    // `editedSet` is filled only for a match, which is how the two cases can be told apart later.
    if (const std::string* name = text_arg(args, "name")) {
      for (const auto& set : app.session.keyword_sets) {
        if (set.name == *name) {
          d.name = set.name;
          d.keywords = set.keywords;
          d.editedSet = set.name;
        }
      }
    }
    // The dialog works with exactly nine slots. A shorter set is filled up with empty ones, and
    // entries past the ninth are cut off.
    d.keywords.resize(9);
    return open_dialog(app, std::move(d));
  }
  // The four commands below act on an existing keyword, so they stop here without one. The tag and
  // set dialogs above can open without it.
  if (!keyword) return fail(i18n::fill("{}: no keyword given", {id}));
  // The current path is passed twice: once as the keyword to rename and once as the text the field
  // starts with.
  if (id == "dialog.renameKeyword") return open_dialog(app, sd::RenameKeyword{*keyword, *keyword});
  if (id == "dialog.mergeKeywords") return open_dialog(app, sd::MergeKeywords{{*keyword}, ""});
  if (id == "dialog.moveKeyword")
    return open_dialog(app, sd::MoveKeyword{*keyword, parent ? std::optional<std::string>(*parent) : std::nullopt});
  // No test of the id remains here: whatever was not handled above opens the delete dialog. A new
  // keyword command needs its own branch before this line.
  std::uint64_t count = 0;
  for (const auto& [pid, photo] : app.session.catalog.photos()) {
    for (const auto& k : photo->meta.keywords) {
      if (catalog::keywords::is_under(k, *keyword)) {
        // One match is enough, so a photo is counted once however many of its keywords match. With
        // "Places" to delete, a photo that has both "Places|France" and "Places|Italy" adds 1, not
        // 2.
        ++count;
        break;
      }
    }
  }
  return open_dialog(app, sd::DeleteKeyword{*keyword, count});
}

Result dialog_label_names(OmbrevalisApp& app) {
  state::dialogs::LabelNames d;
  using catalog::model::ColorLabel;
  // The order of this list decides which entry belongs to which colour, since the dialog gets just
  // the names. A label without a custom name gets an empty text, which keeps the later ones in
  // their places.
  for (ColorLabel l : {ColorLabel::Red, ColorLabel::Yellow, ColorLabel::Green, ColorLabel::Blue, ColorLabel::Purple})
    d.names.push_back(app.session.catalog.custom_label_name(l).value_or(""));
  return open_dialog(app, std::move(d));
}

// Finds out first whether the photo has a file, since that decides how the metadata is read: on a
// job for a file, at once for a photo without one. Both ways end in `open`, which builds the same
// dialog.
Result dialog_all_metadata(OmbrevalisApp& app, const json::Value& args) {
  std::string title;
  bool file = false;
  std::optional<catalog::model::PhotoId> which = app.session.active();
  // This choice serves the title and the test for a file. The command gets `args` unchanged and
  // does its own lookup, so with an unknown photo the title stays empty and the command reports
  // the problem.
  if (const json::Value* id = args.find("id"); id && id->if_u64()) which = catalog::model::PhotoId{*id->if_u64()};
  if (which) {
    if (const auto* p = app.session.catalog.photo(*which)) {
      title = catalog::shown_text(p->file_name);
      file = catalog::model::file_path(p->source) != nullptr;
    }
  }
  // Takes the title by value because the job may call it after this function has returned. The
  // application is passed in as a parameter for the same reason.
  const auto open = [title](OmbrevalisApp& a, Result r) -> Result {
    if (!r) return fail(r.error());
    state::dialogs::AllMetadata d;
    d.title = title;
    d.metadata = std::make_shared<const json::Value>(std::move(*r));
    return open_dialog(a, std::move(d));
  };
  // A photo's file is read whole on a job's thread (it may be a layered
  // TIFF of gigabytes), and the dialog opens when it has been read.
  if (file)
    return jobs::start_reads(app, "All Metadata", {{"photo.allMetadata", args}},
                             [open](OmbrevalisApp& a, std::vector<Result> outcomes) {
                               // One command was queued, so there is exactly one outcome to take.
                               Result r = open(a, std::move(outcomes.front()));
                               // By now the command that asked has already been answered, so a
                               // failure has to be shown here or the user would see nothing
                               // happen.
                               if (!r) a.toast_error(nullptr, r.error());
                               return r;
                             });
  auto r = app.session.execute("photo.allMetadata", args);
  if (!r) return fail(r.error().message());
  return open(app, std::move(*r));
}

Result dialog_capture_time(OmbrevalisApp& app, const json::Value& args) {
  state::dialogs::CaptureTime d;
  const std::string* mode = text_arg(args, "mode");
  // "set" is the mode the dialog opens in when the caller names none.
  d.mode = mode ? *mode : "set";
  if (auto a = app.session.active()) {
    if (const auto* p = app.session.catalog.photo(*a)) {
      // A photo without a capture time offers its import time as the starting point, so the field
      // is not blank while a photo is active.
      std::string t = p->captured ? *p->captured : p->imported;
      // Turns the ISO form into the one shown: "2024-05-01T12:30:45.250" becomes "2024-05-01
      // 12:30:45.250", and the cut below then leaves "2024-05-01 12:30:45".
      std::replace(t.begin(), t.end(), 'T', ' ');
      // Cut to "YYYY-MM-DD hh:mm:ss" when the cut falls between characters.
      if (t.size() > 19 && (static_cast<unsigned char>(t[19]) & 0xC0) != 0x80) t.resize(19);
      d.time = std::move(t);
    }
  }
  return open_dialog(app, std::move(d));
}

std::vector<std::string> copy_group_names(const OmbrevalisApp& app) {
  std::vector<std::string> out;
  for (auto g : app.session.copy_groups) out.emplace_back(develop::presets::group_name(g));
  return out;
}

// Opens a one-line question. The dialog keeps the command, the arguments known so far and the key
// that the typed text belongs under. Nothing is returned, so callers answer null by themselves.
void prompt(OmbrevalisApp& app, std::string title, std::string label, std::string command, json::Value base,
            std::string key) {
  state::dialogs::Prompt p;
  p.title = std::move(title);
  p.label = std::move(label);
  p.command = std::move(command);
  p.args = std::move(base);
  p.key = std::move(key);
  (void)open_dialog(app, std::move(p));
}

Result contact_sheet(OmbrevalisApp& app, std::string_view id, const json::Value& args) {
  // Asked before the file dialog, so the user does not pick a target only to be refused
  // afterwards.
  if (app.exporting) return fail("an export is already running");
  // A relative path would be written into whatever folder the program was
  // started in.
  if (const json::Value* given = args.find("path")) {
    // This check is for a path given in the arguments. The refusal further down applies to both, a
    // given path and one picked in the dialog.
    if (auto ok = engine::cmd::check_written_path(id, "path", *given); !ok) return fail(ok.error().message());
  }
  auto picked = pick_paths(app, id, args, "path");
  if (!picked.paths) return picked.now;
  if (auto refused = refuse_target(app, id, picked.paths->front())) return fail(*refused);
  // The caller's other options are passed on untouched and only "path" is replaced. Arguments that
  // are not an object become an empty one, since a key is about to be set in it.
  json::Value params = args.is_object() ? args : json::Value::object();
  params["path"] = picked.paths->front();
  auto started = export_task::start_contact_sheet(app, params);
  if (!started) return fail(started.error());
  return std::move(*started);
}

Result export_previous(OmbrevalisApp& app, std::string_view) {
  if (!app.session.last_export) return fail("nothing exported yet — use Export…");
  // The remembered options go through known_keys_only first, so keys that the export does not know
  // are not handed back to it as arguments.
  return control::export_active(app, engine::exports::ExportOptions::known_keys_only(*app.session.last_export));
}

// ---- 24.116: imports, relink, presets

// scan_for_window: the import window's scan of `paths`; `album` (when
// given) receives the photos, a card's files are copied by default.
Result scan_for_window(OmbrevalisApp& app, std::vector<std::string> paths, const json::Value& args, bool card) {
  auto r = dialogs::import::open(app, std::move(paths));
  // The window's settings can only be filled in once it has opened and a scan exists. If opening
  // fails, they are skipped and the failure goes back as it is.
  if (r && app.import_scan) {
    app.import_scan->start_copying = card;
    if (const json::Value* a = args.find("album"); a && a->unsigned_integer()) {
      // An "album" that is not an unsigned integer is ignored, and the scan keeps the album it
      // already had.
      app.import_scan->album = catalog::model::AlbumId(*a->unsigned_integer());
    }
  }
  return r;
}

Result add_photos(OmbrevalisApp& app, std::string_view id, const json::Value& args) {
  // Comes before the file dialog, so that while a catalog import runs no dialog is opened for
  // files that could not be added anyway.
  if (app.tasks.is_running(LIGHTROOM_TASK)) return fail("finish Lightroom catalog import before adding photos");
  auto picked = pick_paths(app, id, args, "paths", {}, false);
  // Covers two cases with one answer: a dialog still open or closed, and a "paths" argument with
  // no usable text in it. Either way nothing is scanned.
  if (!picked.paths || picked.paths->empty()) return picked.now;
  return scan_for_window(app, std::move(*picked.paths), args, false);
}

Result add_folder(OmbrevalisApp& app, std::string_view id, const json::Value& args) {
  auto picked = pick_paths(app, id, args, "path", {}, false);
  if (!picked.paths) return picked.now;
  return scan_for_window(app, std::move(*picked.paths), args, false);
}

Result add_from_device(OmbrevalisApp& app, std::string_view id, const json::Value& args) {
  (void)id;
  // There is no dialog for a device. The caller has to name the card's folder, and a missing path
  // is taken to mean that no device was found.
  const auto path = text_arg(args, "path");
  if (!path) return fail("no camera or memory card found");
  // The `true` marks the source as a card, which makes the import window start with copying turned
  // on.
  return scan_for_window(app, {std::string(*path)}, args, true);
}

Result photo_locate(OmbrevalisApp& app, std::string_view id, const json::Value& args) {
  // An explicit "id" wins over the active photo, which is also what makes the answered dialog
  // work: it comes with the id that was stored below.
  std::optional<std::uint64_t> target = photo_id_arg(args, "id");
  if (!target) {
    auto a = app.session.active();
    if (!a) return fail("no photo selected");
    target = a->value;
  }
  // The dialog carries the photo it was asked for, so the answer relinks
  // that photo whichever one is active by then.
  json::Value with_id = args.is_object() ? args : json::Value::object();
  with_id["id"] = *target;
  auto picked = pick_paths(app, id, with_id, "path", {}, false);
  if (!picked.paths) return picked.now;
  // Only the id and the new path are passed on; any other argument of this command is left out.
  return nested(app, "photo.relink", obj({{"id", *target}, {"path", picked.paths->front()}}));
}

// Lowers only the letters A to Z of `s`, so `suffix` has to be given in lower case: "Film.CUBE"
// matches ".cube", but nothing with an upper-case letter would ever match ".CUBE".
bool ends_with_ci(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    char a = s[s.size() - suffix.size() + i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != suffix[i]) return false;
  }
  return true;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// add_failed_files: each file an import's answer lists under "failed"
// ([path, reason]) as "{path}: {reason}", the reason a sentence in the
// language (command_error::sentence).
void add_failed_files(const json::Value& answer, std::vector<std::string>& failures) {
  // Adds to `failures` without clearing it, so one list can gather the failures of several
  // imports. An answer without a "failed" array adds nothing.
  const json::Value* failed = answer.find("failed");
  if (!failed || !failed->is_array()) return;
  for (const auto& f : failed->as_array()) {
    // Reads one text of the pair. An entry that is not an array, is too short or holds another
    // type gives an empty text, so an odd entry still yields a line and does not stop the rest.
    auto part = [&](std::size_t i) -> std::string {
      const json::Array* a = f.if_array();
      return a && a->size() > i && (*a)[i].is_string() ? (*a)[i].as_string() : std::string();
    };
    // A reason that names the file itself is not given its name twice.
    const std::string file = part(0), why = part(1);
    // With the file "a.xmp", the reason "bad header" becomes "a.xmp: bad header", while "a.xmp:
    // bad header" is kept as it stands.
    failures.push_back(command_error::sentence(why.starts_with(file + ": ") ? why : file + ": " + why));
  }
}

// toast_import: what an import of preset files did (`done`), then the
// first two failures, each naming its file: an error toast when any
// failed.
void toast_import(OmbrevalisApp& app, const std::string& done, const std::vector<std::string>& failures) {
  if (failures.empty()) {
    // Nothing done and nothing failed shows no toast at all.
    if (!done.empty()) app.toast_now(done);
    return;
  }
  // Two failures are named and an ellipsis stands for the rest, while the count in the message
  // covers all of them: three failures read as "3 failed: first; second…".
  std::vector<std::string> first(failures.begin(), failures.begin() + std::min<std::size_t>(failures.size(), 2));
  const std::string list = join(first, "; ") + (failures.size() > 2 ? "…" : "");
  // Without any success the toast says that the import failed; with some, the failures are added
  // after what was done, so the user sees both in one message.
  app.toast_worded_error(done.empty() ? fill(i18n::tr("Import failed: {}"), {list})
                                        : done + fill(i18n::tr_count(failures.size(), " · {} failed: {}", " · {} failed: {}"),
                                                      {count_text(failures.size()), list}));
}

// presets_imported: the toast of a preset and profile import and its
// answer, from the outcomes of profile.import (when profile files were
// given) and preset.import (when preset files were).
Result presets_imported(OmbrevalisApp& app, const std::optional<Result>& profiles, const std::optional<Result>& presets) {
  std::vector<std::string> messages, failures;
  json::Value profile_result;
  if (profiles) {
    const Result& r = *profiles;
    // A failed profile import does not end the function. It is noted among the failures and as
    // {"error"} in the answer, and the presets are still reported.
    if (r) {
      profile_result = *r;
      std::uint64_t n = length_of(*r, "imported");
      if (n >= 1)
        messages.push_back(fill(i18n::tr_count(n, "Imported {} profile (Profile browser ▸ their groups)",
                                                "Imported {} profiles (Profile browser ▸ their groups)"),
                                {count_text(n)}));
      add_failed_files(*r, failures);
    } else {
      failures.push_back(command_error::sentence(r.error()));
      profile_result = obj({{"error", r.error()}});
    }
  }
  // The answer's shape when no preset files were given. It has the same keys as a real import's,
  // so the code below and the caller can read it without a special case.
  json::Value preset_result = obj({{"failed", json::Value::array()}, {"imported", json::Value::array()}, {"skipped", 0}});
  std::optional<std::string> preset_error;
  if (presets) {
    if (*presets) preset_result = **presets;
    else preset_error = presets->error();
  }
  if (!preset_error) {
    const std::uint64_t imported = length_of(preset_result, "imported");
    std::optional<std::string> text;
    // The files not read are named with their reasons among the failures.
    add_failed_files(preset_result, failures);
    if (imported >= 1) {
      text = fill(i18n::tr_count(imported, "Imported {} preset", "Imported {} presets"), {count_text(imported)});
    } else if (messages.empty() && failures.empty()) {
      // Said only if there is nothing else to report. After imported profiles or any failure, the
      // toast already has something to say and this line would just add noise.
      text = "No new presets";
    }
    if (text) {
      // A set, because several presets often lack the same setting. Each name is listed once, and
      // the order is alphabetical whichever preset came first.
      std::set<std::string> unmapped;
      if (const json::Value* list = preset_result.find("imported"); list && list->is_array())
        for (const auto& entry : list->as_array())
          if (const json::Value* u = entry.find("unmapped"); u && u->is_array())
            for (const auto& name : u->as_array())
              if (name.is_string()) unmapped.insert(name.as_string());
      if (!unmapped.empty()) {
        std::vector<std::string> first(unmapped.begin(), unmapped.end());
        // Has to be taken before the list is cut, since afterwards the size says nothing about
        // what was left out. Five names give the first three and an ellipsis.
        const bool more = first.size() > 3;
        first.resize(std::min<std::size_t>(first.size(), 3));
        *text += fill(i18n::tr(" — not carried over: {}{}"),
                      {i18n::joined(i18n::language(), first), more ? "…" : ""});
      }
      messages.push_back(*text);
      // Set only when at least one preset came in, not for an import that found nothing new.
      if (imported >= 1) app.state.presets = true;
    }
  } else {
    failures.push_back(command_error::sentence(*preset_error));
  }
  // The toast comes before the failure is returned, so profiles that were imported are still
  // reported when the presets went wrong.
  toast_import(app, join(messages, " · "), failures);
  // A preset error fails the whole command, even if profiles came in. A profile error does not: it
  // is found under "profiles" in a successful answer.
  if (preset_error) return fail(*preset_error);
  if (profiles && preset_result.is_object()) preset_result["profiles"] = profile_result;
  return preset_result;
}

// Profiles and presets are read on a job's thread; the toast and the
// answer come when it ends.
Result import_presets(OmbrevalisApp& app, std::string_view id, const json::Value& args) {
  auto picked = pick_paths(app, id, args, "paths");
  if (!picked.paths || picked.paths->empty()) return picked.now;
  const ui::Paths& paths = *picked.paths;
  json::Value profile_files = json::Value::array(), preset_files = json::Value::array();
  for (const auto& p : paths) {
    std::error_code ec;
    // A .cube file goes to the profiles alone. A .zip or a folder may hold both kinds and goes to
    // both lists; anything else goes to the presets alone. So a.cube, b.zip and c.xmp give the
    // profiles a.cube and b.zip, and the presets b.zip and c.xmp.
    const bool cube = ends_with_ci(p, ".cube");
    if (cube || ends_with_ci(p, ".zip") || std::filesystem::is_directory(std::filesystem::path(p), ec))
      profile_files.push_back(json::Value(p));
    if (!cube) preset_files.push_back(json::Value(p));
  }
  // Each path lands in at least one list, so at least one command is queued. The two flags go
  // along to the callback, which could not otherwise tell which command a single outcome belongs
  // to.
  const bool any_profiles = !profile_files.as_array().empty();
  const bool any_presets = !preset_files.as_array().empty();
  std::vector<jobs::ReadCommand> commands;
  // The order matters: the callback takes the first outcome for the profiles and the last for the
  // presets. A third command between or around them would need another way to tell them apart.
  if (any_profiles) commands.push_back({"profile.import", obj({{"paths", profile_files}})});
  if (any_presets) commands.push_back({"preset.import", obj({{"paths", preset_files}})});
  return jobs::start_reads(app, "Import Presets", std::move(commands),
                           [any_profiles, any_presets](OmbrevalisApp& a, std::vector<Result> outcomes) {
                             std::optional<Result> profiles, presets;
                             if (any_profiles) profiles = std::move(outcomes.front());
                             if (any_presets) presets = std::move(outcomes.back());
                             return presets_imported(a, profiles, presets);
                           });
}

// ---- 24.117: Find Missing Photos

constexpr std::string_view FIND_TASK = "Find Missing Photos";
// The longest a caller may block the frames: the control channel answers
// "timeout" after 60 seconds, and every other request waits meanwhile.
constexpr double FIND_WAIT_LIMIT = 50.0;

// Takes the worker's plan, carries it out through library.findMissing and leaves the outcome, good
// or bad, in missingSearchResult. A caller of find_missing that waits picks it up there; for a
// search in the background the toast is the visible end.
void find_finished(OmbrevalisApp& app, std::expected<engine::cmd::missing::FindPlan, std::string> plan) {
  // Shows the text and stores it as the error. The toast gets a copy first, because the text is
  // moved away on the next line.
  auto store_error = [&](std::string text) {
    app.toast_now(text);
    app.state.missingSearchResult = std::unexpected(std::move(text));
  };
  if (!plan) return store_error(plan.error());
  // The worker has only planned. The changes to the library are made here, where `app` is at hand,
  // by a command that takes the plan as its arguments.
  auto done = app.run_typed("library.findMissing", plan->to_json());
  if (!done) return store_error(done.error().message);
  const std::uint64_t found = length_of(*done, "found");
  const std::uint64_t missing = count_of(*done, "missing");
  const std::uint64_t ambiguous = length_of(*done, "ambiguous");
  std::string note;
  // Photos with several candidates are not relinked by guesswork; the note gives their number and
  // points to Locate. Without any, the last placeholder of the toast is filled with nothing.
  if (ambiguous)
    note = fill(i18n::tr(" ({} with several look-alike files: use Locate)"),
                {count_text(ambiguous)});
  std::string toast = fill(i18n::tr_count(found, "Found {} missing photo; {} still missing{}",
                                           "Found {} missing photos; {} still missing{}"),
                           {count_text(found), count_text(missing), note});
  app.toast_now(toast);
  app.state.missingSearchResult = std::move(*done);
}

Result find_missing(OmbrevalisApp& app, std::string_view id, const json::Value& args) {
  const json::Value* within = args.find("within");
  // An explicit null is the same as leaving the key out, here and for "timeout" below.
  if (within && within->is_null()) within = nullptr;
  if (within && !within->is_string())
    return fail(i18n::fill("file.findMissing: `within` must be a folder path, not {}", {compact(*within)}));
  if (within && within->as_string().empty()) return fail("file.findMissing: `within` must not be empty");
  const json::Value* w = args.find("wait");
  // Only the boolean true waits. The default is to answer at once and let the search go on.
  const bool wait = w && w->is_bool() && w->as_bool();
  double timeout = 600;
  if (const json::Value* t = args.find("timeout"); t && !t->is_null()) {
    if (!t->is_number()) return fail(i18n::fill("file.findMissing: `timeout` must be a number of seconds, not {}", {compact(*t)}));
    double v = *t->number();
    // NaN needs its own test, since every comparison with it is false and `v < 0` would let it
    // through.
    if (std::isnan(v) || std::isinf(v) || v < 0)
      return fail("file.findMissing: `timeout` must be a non-negative number of seconds");
    if (v > 1e12) return fail("file.findMissing: `timeout` is too large");
    timeout = v;
  }
  // Refuse a second search before asking for a folder: the dialog would
  // only lead to the same refusal.
  if (app.tasks.is_running(FIND_TASK)) return fail("Find Missing Photos is already searching");
  auto picked = pick_paths(app, id, args, "folder", within ? "Locate Missing Files…" : "", false);
  if (!picked.paths) return picked.now;
  const std::string folder = picked.paths->front();
  // The list is taken from the catalog here, before the worker starts, and moved into it, so the
  // worker never reads the catalog while the program goes on changing it.
  auto candidates = engine::cmd::missing::find_candidates(app.session.catalog);
  // "within" and the folder play different parts: "within" keeps only the missing photos whose
  // recorded path lies in it, and the folder is where their files are looked for.
  if (within)
    std::erase_if(candidates, [&](const auto& c) { return !catalog::query::folder_within(c.path, within->as_string()); });
  // Clears what an earlier search left, so that a result found after the wait can only come from
  // this one.
  app.state.missingSearchResult.reset();
  using Plan = std::expected<engine::cmd::missing::FindPlan, std::string>;
  // The first function works on copies of the candidates and the folder. The second gets `app` and
  // hands the plan to find_finished.
  auto started = tasks::spawn<Plan>(
      app, std::string(FIND_TASK), std::string("findMissing"),
      [candidates = std::move(candidates), folder]() { return engine::cmd::missing::plan_find_missing(candidates, folder); },
      [](OmbrevalisApp& a, gui::Context&, Plan plan) { find_finished(a, std::move(plan)); });
  if (!started) return fail(started.error());
  if (!wait) return obj({{"background", true}});
  // The wait needs a context even when the program has no window, so an empty one stands in for
  // it.
  gui::Context fresh;
  gui::Context& ctx = app.gui ? *app.gui : fresh;
  // The caller's timeout can only shorten the wait: the default of 600 gives 50 seconds, and 5
  // gives 5000 milliseconds. This bound also keeps the conversion to an integer well within range.
  const double limit = std::min(timeout, FIND_WAIT_LIMIT);
  const bool finished = tasks::wait_for(app, ctx, FIND_TASK,
                                        std::chrono::milliseconds(static_cast<std::int64_t>(limit * 1000.0)));
  // Giving up the wait does not stop the task. find_finished still runs later, shows its toast and
  // stores the result.
  if (!finished) return fail("Find Missing Photos: search timed out (search continues in the background)");
  // A moved-from optional still counts as set, so it is reset by hand. Otherwise an emptied result
  // would stay behind in the state.
  auto outcome = std::move(app.state.missingSearchResult);
  app.state.missingSearchResult.reset();
  // The task has ended but find_finished stored nothing, so there is no outcome to hand on.
  if (!outcome) return fail("Find Missing Photos: worker terminated unexpectedly");
  if (!*outcome) return fail(outcome->error());
  return std::move(**outcome);
}

// ---- 24.118: file import and export

Result export_presets(OmbrevalisApp& app, std::string_view id, const json::Value& args) {
  const std::string* group = text_arg(args, "group");
  // The suggested file name is the group's when one is given. It only matters for the dialog; a
  // "path" argument is used as it stands.
  auto picked = pick_paths(app, id, args, "path", fill("{}.zvpreset", {group ? *group : "Kessimbra Veloro Presets"}));
  if (!picked.paths) return picked.now;
  if (auto refused = refuse_target(app, id, picked.paths->front())) return fail(*refused);
  // The call is built afresh from the target and, if given, "group" and "ids". Other arguments of
  // this command do not reach the engine.
  json::Value call = obj({{"path", picked.paths->front()}});
  if (group) call["group"] = *group;
  if (const json::Value* ids = args.find("ids")) call["ids"] = *ids;
  auto r = engine(app, "preset.export", call);
  if (!r) return r;
  const json::Value* count = r->find("count");
  const std::uint64_t n = count && count->unsigned_integer() ? *count->unsigned_integer() : 0;
  // The number shown is the engine's own value, while `n` only picks singular or plural. If the
  // answer has no count, the text reads "null" and the plural is chosen as for 0.
  app.toast_now(fill(i18n::tr_count(n, "Exported {} preset", "Exported {} presets"),
                     {count ? compact(*count) : "null"}));
  return r;
}

Result import_keywords(OmbrevalisApp& app, std::string_view id, const json::Value& args) {
  auto picked = pick_paths(app, id, args, "path");
  if (!picked.paths) return picked.now;
  return jobs::start_reads(app, "Import Keywords", {{"keyword.import", obj({{"path", picked.paths->front()}})}},
                           [](OmbrevalisApp& a, std::vector<Result> outcomes) {
                             Result r = std::move(outcomes.front());
                             if (!r) {
                               // The import ends on a later frame, so its failure is shown as a
                               // toast as well as returned.
                               a.toast_now(r.error());
                               return r;
                             }
                             const std::uint64_t added = count_of(*r, "added"), updated = count_of(*r, "updated");
                             std::string toast = fill(i18n::tr_count(added, "Added {} keyword", "Added {} keywords"),
                                                      {count_text(added)});
                             // The second part is added only when there is something to tell: 12
                             // added and 3 updated give "Added 12 keywords; 3 gained synonyms",
                             // while 12 and 0 give just the first half.
                             if (updated)
                               toast += fill(i18n::tr_count(updated, "; {} gained synonyms", "; {} gained synonyms"),
                                             {count_text(updated)});
                             a.toast_now(toast);
                             return r;
                           });
}

// Returns up to five texts from the list under `key`, enough to give the user examples in a toast
// without filling the screen. An absent list gives an empty result, which the callers use to leave
// the whole sentence out.
std::vector<std::string> first_strings(const json::Value& result, std::string_view key, bool escaped) {
  std::vector<std::string> out;
  if (const json::Value* list = result.find(key); list && list->is_array())
    for (const auto& e : list->as_array()) {
      if (!e.is_string()) continue;
      // Entries that are not texts were skipped above and do not use up one of the five places.
      if (out.size() == 5) break;
      // Writes the text as JSON and takes off the outer quotes, so a line break inside a keyword
      // shows as \n and does not break the toast in two.
      if (escaped) {
        std::string q;
        json::append_quoted(q, e.as_string());
        out.push_back(q.substr(1, q.size() - 2));
      } else {
        out.push_back(e.as_string());
      }
    }
  return out;
}

Result export_keywords(OmbrevalisApp& app, std::string_view id, const json::Value& args) {
  auto picked = pick_paths(app, id, args, "path");
  if (!picked.paths) return picked.now;
  if (auto refused = refuse_target(app, id, picked.paths->front())) return fail(*refused);
  auto r = engine(app, "keyword.export", obj({{"path", picked.paths->front()}}));
  if (!r) {
    app.toast_now(r.error());
    return r;
  }
  const std::uint64_t n = count_of(*r, "keywords");
  std::string toast = fill(i18n::tr_count(n, "Exported {} keyword", "Exported {} keywords"), {count_text(n)});
  if (auto refuses = first_strings(*r, "captureOneRefuses", false); !refuses.empty())
    toast += fill(i18n::tr(" — Capture One won't import a list with ; , < or > in a keyword: {}"),
                  {join(refuses, " · ")});
  // These are escaped, unlike the list above, because the characters that keep a keyword out of
  // the file may be ones that cannot be seen in a toast.
  if (auto left = first_strings(*r, "unwritable", true); !left.empty())
    toast += fill(i18n::tr(" — left out, as a keyword list can't hold them: {}"),
                  {join(left, " · ")});
  app.toast_now(toast);
  return r;
}

Result import_curves(OmbrevalisApp& app, std::string_view id, const json::Value& args) {
  auto picked = pick_paths(app, id, args, "paths");
  if (!picked.paths || picked.paths->empty()) return picked.now;
  json::Value paths = json::Value::array();
  for (const auto& p : *picked.paths) paths.push_back(json::Value(p));
  return jobs::start_reads(app, "Import Point Curve Presets", {{"curve.importPresets", obj({{"paths", paths}})}},
                           [](OmbrevalisApp& a, std::vector<Result> outcomes) {
                             Result r = std::move(outcomes.front());
                             if (!r) {
                               // With nothing done, toast_import words this as a failed import.
                               // The text goes through the same sentence builder as the failures
                               // of single files.
                               toast_import(a, "", {command_error::sentence(r.error())});
                               return r;
                             }
                             const std::uint64_t n = length_of(*r, "imported");
                             std::vector<std::string> failures;
                             add_failed_files(*r, failures);
                             // What was done is never empty here, even for a count of 0, so one
                             // bad file and no good one reads "Imported 0 point curve presets · 1
                             // failed: …" and not as a failure of the whole import.
                             toast_import(a,
                                          fill(i18n::tr_count(n, "Imported {} point curve preset",
                                                              "Imported {} point curve presets"),
                                               {count_text(n)}),
                                          failures);
                             return r;
                           });
}

Result export_curves(OmbrevalisApp& app, std::string_view id, const json::Value& args) {
  auto picked = pick_paths(app, id, args, "path");
  if (!picked.paths) return picked.now;
  if (auto refused = refuse_target(app, id, picked.paths->front())) return fail(*refused);
  json::Value call = obj({{"path", picked.paths->front()}});
  // Only present when the caller chose particular curves. The key is left out otherwise, so the
  // engine decides what an export without names holds.
  if (const json::Value* names = args.find("names")) call["names"] = *names;
  auto r = engine(app, "curve.exportPresets", call);
  if (!r) return r;
  const json::Value* count = r->find("count");
  const std::uint64_t n = count && count->unsigned_integer() ? *count->unsigned_integer() : 0;
  app.toast_now(fill(i18n::tr_count(n, "Exported {} point curve preset", "Exported {} point curve presets"),
                     {count ? compact(*count) : "null"}));
  return r;
}

Result import_lightroom(OmbrevalisApp& app, std::string_view id, const json::Value& args) {
  auto picked = pick_paths(app, id, args, "path", {}, false);
  if (!picked.paths) return picked.now;
  // Hands the chosen path to one of the commands that intercepted() names below. Nothing but the
  // path is passed on.
  return nested(app, "library.importLightroom", obj({{"path", picked.paths->front()}}));
}

Result tag_from_tracklog(OmbrevalisApp& app, std::string_view id, const json::Value& args) {
  auto picked = pick_paths(app, id, args, "path", {}, false);
  if (!picked.paths) return picked.now;
  // A copy of all the arguments, with the picked path added. Both ways on from here use it: the
  // question about the time zone carries it, and the job runs with it.
  json::Value call = args.is_object() ? args : json::Value::object();
  call["path"] = picked.paths->front();
  // Without an "offset" the command asks for one and ends with null. The question carries this
  // command's own id and the path, so a second run with the answer filled in needs no file dialog
  // and goes straight to the job.
  if (!call.find("offset")) {
    prompt(app, "Auto-Tag from Tracklog", "Camera time zone, e.g. -07:00 (empty: UTC)", std::string(id),
           std::move(call), "offset");
    // prompt() has no parameter for this, so the flag is set on the dialog it has just opened. The
    // test makes sure that the open dialog really is that question; an empty answer must be
    // possible because the label gives it the meaning UTC.
    if (auto* p = app.state.dialog ? app.state.dialog->get<state::dialogs::Prompt>() : nullptr) p->may_be_empty = true;
    return json::Value();
  }
  // The track log is read on a job's thread; the photos are those
  // selected now, tagged when it ends.
  return jobs::start_reads(app, "Auto-Tag Photos from Tracklog", {{"photo.autoTagTracklog", std::move(call)}},
                           [](OmbrevalisApp& a, std::vector<Result> outcomes) {
                             Result r = toast_failure(a, std::move(outcomes.front()));
                             if (!r) return r;
                             const std::uint64_t tagged = count_of(*r, "tagged");
                             // Both counts stay 0 when the answer has no "skipped" object, and the
                             // toast then leaves out both parts.
                             std::uint64_t outside = 0, has_gps = 0;
                             if (const json::Value* skipped = r->find("skipped")) {
                               outside = count_of(*skipped, "outside");
                               has_gps = count_of(*skipped, "hasGps");
                             }
                             std::string toast = fill(i18n::tr_count(tagged, "Tagged {} photo from the tracklog",
                                                                     "Tagged {} photos from the tracklog"),
                                                      {count_text(tagged)});
                             if (outside)
                               toast += fill(i18n::tr_count(outside, "; {} outside its time range",
                                                            "; {} outside its time range"),
                                             {count_text(outside)});
                             if (has_gps)
                               toast += fill(i18n::tr_count(has_gps, "; {} already had a location",
                                                            "; {} already had a location"),
                                             {count_text(has_gps)});
                             a.toast_now(toast);
                             return r;
                           });
}

// ---- 24.119: external editors and original files

std::string couldnt_open(std::string_view why) {
  return fill(i18n::tr("Couldn't open the editor: {}"),
              {why});
}

// editor_app: the application argument, else the setting; a given
// application goes through the same check as the setting.
std::string editor_app(const json::Value& args, std::string setting) {
  if (const std::string* a = text_arg(args, "app")) return *a;
  return setting;
}

// Declared ahead because edit_in's callback needs it and its definition follows below.
Result open_for_editing(OmbrevalisApp& app, const std::string& application, json::Value result);

// `companion` picks which of two sets of settings applies, each with an application and the file
// options for the copies. From there on both commands take the same way.
Result edit_in(OmbrevalisApp& app, bool companion, const json::Value& args) {
  const auto& st = app.state.settings;
  std::string application;
  state::EditFile file;
  if (companion) {
    // A path of nothing but spaces counts as not set, and the built-in application name is used
    // then.
    application = trimmed(st.fendrylaxePath);
    if (application.empty()) application = "Kessimbra Pictal";
    file = st.fendrylaxeFile;
  } else {
    application = st.externalEditor;
    file = st.externalFile;
  }
  application = editor_app(args, std::move(application));
  // The application is checked before any copy is rendered, so a wrong setting costs no time and
  // leaves no unused copies stacked in the library.
  if (app.services.check_editor) {
    if (auto problem = app.services.check_editor(application); !problem) {
      app.toast_now(problem.error());
      return fail(problem.error());
    }
  }
  // The settings come first and the arguments are laid over them, so a caller can change one
  // option and keep the rest. "app" is left out: it says who opens the copies, not how they are
  // made.
  json::Value call = file.params();
  if (const json::Object* o = args.if_object())
    for (const auto& m : *o)
      if (m.key != "app") call[m.key] = m.value;
  // Asks the session in advance with the final arguments, so a refusal comes back as this
  // command's answer and not from a job that has already begun.
  if (auto refused = app.session.may_run("photo.editExternal", call); !refused) return fail(refused.error().message());
  // The copies are rendered as a job; the editor opens when they are in.
  return jobs::start_edit_copies(app, call, [application](OmbrevalisApp& a, json::Value copies) {
    return open_for_editing(a, application, std::move(copies));
  });
}

// open_for_editing: the edit copies of `r` (photo.editExternal's result)
// opened in `application`, with the toast that says so.
Result open_for_editing(OmbrevalisApp& app, const std::string& application, json::Value result) {
  Result r = std::move(result);
  struct Copy {
    std::string path;
    std::optional<std::uint64_t> id;
  };
  std::vector<Copy> copies;
  // Reads one copy from an object with "path" and "id". Either may be missing: the path is then
  // empty and the id has no value.
  auto copy_of = [](const json::Value& v) {
    Copy c;
    if (const json::Value* p = v.find("path"); p && p->is_string()) c.path = p->as_string();
    if (const json::Value* i = v.find("id")) c.id = i->unsigned_integer();
    return c;
  };
  // Several copies come as a list under "copies". A single one is the result itself, with its path
  // and id at the top level, so both forms end up in the same vector.
  if (const json::Value* list = r->find("copies"); list && list->is_array()) {
    for (const auto& e : list->as_array()) copies.push_back(copy_of(e));
  } else {
    copies.push_back(copy_of(*r));
  }
  std::optional<std::string> error;
  for (const Copy& c : copies) {
    // The copy is noted as an external edit whether or not the editor could be opened, because the
    // file already exists in the library and may be edited later.
    if (c.id) app.state.externalEdits.push_back(catalog::model::PhotoId{*c.id});
    // Each copy is opened by a call of its own, and one failure does not keep the others from
    // opening. The last error is the one reported.
    if (app.services.open_with)
      if (auto opened = app.services.open_with(c.path, application); !opened) error = opened.error();
  }
  // Not a failure of the command: the copies were made, so they are still answered, with the
  // reason under "openError" beside them.
  if (error) {
    app.toast_now(couldnt_open(*error));
    (*r)["openError"] = *error;
  } else if (copies.size() == 1) {
    app.toast_now(fill(i18n::tr("{} opened for editing; it is stacked with the original"),
                       {file_name_of(copies.front().path)}));
  } else {
    app.toast_now(fill(i18n::tr("{} photos opened for editing; each is stacked with its original"),
                       {count_text(copies.size())}));
  }
  return r;
}

constexpr std::size_t MAX_ORIGINALS = 50;

// Sorts the chosen photos into those with a file on disk and those skipped with a reason, then
// opens the first group with one call or file by file, as the host allows. It fails only if
// nothing could be opened; a partial success is answered with what was left out.
Result open_original_in_impl(OmbrevalisApp& app, const json::Value& args) {
  auto targets = app.session.targets(args);
  // Removes repeats that stand next to each other and keeps the order: 5, 5, 7 becomes 5, 7.
  targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
  if (targets.empty()) return fail("no photo selected");
  if (targets.size() > MAX_ORIGINALS)
    return fail(i18n::fill("{} photos selected: open at most {} originals at a time",
                           {std::to_string(targets.size()), std::to_string(MAX_ORIGINALS)}));
  struct Open {
    std::uint64_t id;
    std::string path;
  };
  std::vector<Open> to_open;
  json::Value skipped = json::Value::array();
  std::optional<std::string> first_reason;
  for (auto id : targets) {
    const catalog::model::Photo* p = app.session.catalog.photo(id);
    std::optional<std::string> reason;
    const std::string* path = p ? catalog::model::file_path(p->source) : nullptr;
    std::error_code ec;
    // The order of the tests matters, since each relies on the one before: there is no path to
    // read without a photo, and no file to look for without a path.
    if (!p) reason = "no such photo";
    else if (!path) reason = "a demo photo has no original file";
    else if (!std::filesystem::is_regular_file(std::filesystem::path(*path), ec))
      reason = "the original is missing: " + *path;
    if (reason) {
      // Only the first reason is kept for the message if nothing can be opened; the answer's
      // "skipped" list has one for each photo.
      if (!first_reason) first_reason = reason;
      skipped.push_back(obj({{"id", id.value}, {"reason", *reason}}));
    } else {
      to_open.push_back({id.value, *path});
    }
  }
  if (to_open.empty()) {
    // A single photo gets its own reason alone. For several, the sentence says that none has a
    // file and gives the first reason as an example.
    if (skipped.as_array().size() == 1) return fail(i18n::fill("nothing to open: {}", {*first_reason}));
    return fail(i18n::fill("nothing to open: none of these photos has its original file ({})", {*first_reason}));
  }
  std::string application = editor_app(args, app.state.settings.externalEditor);
  // Comes after the files have been looked at, so a selection with nothing to open reports that
  // and not a problem with the application.
  if (app.services.check_editor)
    if (auto problem = app.services.check_editor(application); !problem) return fail(problem.error());
  json::Value opened = json::Value::array();
  // Stays null unless some files opened and others did not, so a caller can tell a partial success
  // by "failed" being a text.
  json::Value failed;
  // One call for all files is preferred when the host offers it. It succeeds or fails as a whole,
  // so there is no partial result on this way.
  if (app.services.open_all_with) {
    std::vector<std::string> paths;
    for (const auto& o : to_open) paths.push_back(o.path);
    if (auto r = app.services.open_all_with(paths, application); !r) return fail(i18n::fill("Couldn't open the editor: {}", {r.error()}));
    for (const auto& o : to_open) opened.push_back(obj({{"id", o.id}, {"path", o.path}}));
  } else if (app.services.open_with) {
    std::optional<std::string> error;
    for (const auto& o : to_open) {
      if (auto r = app.services.open_with(o.path, application)) opened.push_back(obj({{"id", o.id}, {"path", o.path}}));
      else error = r.error();
    }
    // If one file of three opens, the command still succeeds and the last error goes under
    // "failed". It fails only when none opened.
    if (opened.as_array().empty() && error) return fail(i18n::fill("Couldn't open the editor: {}", {*error}));
    if (error) failed = *error;
  } else {
    return fail("opening another application isn't available here");
  }
  const auto& list = opened.as_array();
  if (failed.is_string()) {
    app.toast_now(couldnt_open(failed.as_string()));
  } else if (list.size() == 1) {
    // The path can be read without a test because the entries of this list were built above, each
    // with an "id" and a "path".
    app.toast_now(fill(i18n::tr("{} opened in the other editor"),
                       {file_name_of(list.front().find("path")->as_string())}));
  } else {
    app.toast_now(fill(i18n::tr("{} originals opened in the other editor"),
                       {count_text(list.size())}));
  }
  return obj({{"app", application}, {"failed", failed}, {"opened", opened}, {"skipped", skipped}});
}

Result open_original_in(OmbrevalisApp& app, const json::Value& args) {
  // Wrapped so that each of the early failures inside is also shown as a toast, without a call at
  // every return. Toasts for full and partial success are made inside.
  auto r = open_original_in_impl(app, args);
  if (!r) app.toast_now(r.error());
  return r;
}

// Makes a handler from a body. The lambda captures nothing, so a body can use only `app`, `id` and
// `args`; the casts keep the compiler quiet about those it does not use. The macro takes one
// argument, so a comma in a body has to stand inside round brackets.
#define H(body) [](OmbrevalisApp & app, std::string_view id, const json::Value& args) -> Result { \
  (void)app; (void)id; (void)args; body }

}  // namespace

// Fills the table that maps command ids to handlers. The keys are views and own no text, so they
// have to be string literals or other text that outlives the table. An id assigned twice keeps the
// later handler.
void add_file_handlers(std::unordered_map<std::string_view, Handler>& t) {
  // Application, help and host services.
  t["app.quit"] = H(app.state.quitRequested = true; return json::Value(););
  t["app.help"] = H(return links::open_help(app););
  // One handler serves all five and finds its address by the id it was called with. Its lookup is
  // dereferenced without a test, so an id added here needs an entry in links::url_of too.
  for (std::string_view link : {"app.github", "app.website", "app.discord", "app.feedback", "app.kessimbra"})
    t[link] = H(return links::open(app, std::string(*links::url_of(id))););
  t["app.about"] = H(return open_dialog(app, state::dialogs::About{}););
  t["app.shortcuts"] = H(return open_dialog(app, state::dialogs::KeyboardShortcuts{}););
  // Opens the window and also answers the text, so a caller can read the notes without looking at
  // the screen.
  t["app.whatsNew"] = H(if (auto r = open_dialog(app, state::dialogs::WhatsNew{}); !r) return r;
                        return obj({{"text", std::string(dialogs::release_notes())}}););
  t["app.systemInfo"] = H(return system_info(app, args););
  t["app.export"] = H(return control::export_active(app, args););
  t["app.setShortcut"] = H(return shortcuts::set_shortcut(app.state.settings.keymap, args););
  t["app.resetShortcuts"] = H(app.state.settings.keymap.clear(); return json::Value(););
  t["app.displayProfile"] = H(return panels::settings::display_profile(app, args););
  // Clears the list only for the boolean true. The command below does the same thing without
  // needing an argument.
  t["app.recentLibraries"] = H(const json::Value* c = args.find("clear");
                               return panels::settings::recent_libraries(app, c && c->is_bool() && c->as_bool()););
  t["app.clearRecentLibraries"] = H(return panels::settings::recent_libraries(app, true););
  t["app.newLibrary"] = H(return panels::settings::new_library(app, args););
  t["app.openLibrary"] = H(return panels::settings::open_library(app, args););
  t["app.showInFinder"] = H(return show_in_finder(app););
  t["app.openLogFolder"] = H(return open_log_folder(app););
  // The service itself is passed, possibly empty; library_service decides what to answer when the
  // host has none.
  t["file.backupLibrary"] = H(return library_service(app, app.services.backup_library););
  t["file.restoreLibrary"] = H(return library_service(app, app.services.restore_library););
  // Dialogs.
  t["dialog.cull"] = H(return open_dialog(app, state::dialogs::AssistedCulling{0.0f, true}););
  t["dialog.rename"] = H(return dialog_rename(app, args););
  t["dialog.export"] = H(return dialog_export(app););
  t["dialog.newAlbum"] = H(return dialog_new_album(app, args, false););
  t["dialog.newFolder"] = H(return dialog_new_album(app, args, true););
  t["dialog.smartAlbum"] = H(return dialog_smart_album(app, args););
  // 60 is used when "gap" is missing or not a number.
  t["dialog.autoStack"] = H(const json::Value* g = args.find("gap");
                            float gap = g && g->is_number() ? static_cast<float>(*g->number()) : 60.0f;
                            return open_dialog(app, state::dialogs::AutoStack{gap}););
  t["dialog.labelNames"] = H(return dialog_label_names(app););
  // These share one function that branches on the id. The delete command is its last case and has
  // no test of its own, so an id added to this list without a branch there would open the delete
  // dialog.
  for (std::string_view m : {"dialog.keywordTag", "dialog.keywordSet", "dialog.renameKeyword", "dialog.mergeKeywords",
                             "dialog.moveKeyword", "dialog.deleteKeyword"})
    t[m] = H(return dialog_keyword(app, id, args););
  t["dialog.allMetadata"] = H(return dialog_all_metadata(app, args););
  t["dialog.captureTime"] = H(return dialog_capture_time(app, args););
  t["dialog.faceModel"] = H(return dialog_face_model(app, id, args););
  t["app.contactSheet"] = H(return contact_sheet(app, id, args););
  t["dialog.createPreset"] = H(return open_dialog(app, state::Dialog::create_preset().kind););
  // Copying and pasting start from the same list of group names, taken from the session at the
  // moment the dialog opens.
  t["dialog.copySettings"] = H(return open_dialog(app, state::dialogs::CopySettings{copy_group_names(app)}););
  t["dialog.pasteSettings"] = H(return open_dialog(app, state::dialogs::PasteSettings{copy_group_names(app)}););
  t["dialog.contactSheet"] = H(return open_dialog(app, state::dialogs::ContactSheet{}););
  t["dialog.newSmartAlbum"] = H(const std::string* name = text_arg(args, "name");
                                return open_dialog(app, state::dialogs::CreateSmartAlbum{parent_param(args), name ? *name : ""}););
  // Needs no dialog of its own: the shared question asks for a text that belongs under "name" of
  // metadata.savePreset.
  t["dialog.saveMetadataPreset"] = H(prompt(app, "Save Metadata Preset", "Preset name", "metadata.savePreset",
                                            json::Value::object(), "name");
                                     return json::Value(););
  // Photo Merge: the dialogs, and merges with the last options used.
  t["dialog.mergeHdr"] = H(return dialogs::merge::open(app, "merge.hdr"););
  t["dialog.mergePanorama"] = H(return dialogs::merge::open(app, "merge.panorama"););
  t["dialog.mergeHdrPanorama"] = H(return dialogs::merge::open(app, "merge.hdrPanorama"););
  // The Last commands take the same merge ids as the dialogs above, so each pair has to name the
  // same merge.
  t["merge.hdrLast"] = H(return dialogs::merge::start_last(app, "merge.hdr"););
  t["merge.panoramaLast"] = H(return dialogs::merge::start_last(app, "merge.panorama"););
  t["merge.hdrPanoramaLast"] = H(return dialogs::merge::start_last(app, "merge.hdrPanorama"););
  t["app.openSamModelFolder"] = H(return dialogs::show_model_folder(app););
  t["app.exportPrevious"] = H(return export_previous(app, id););
  // Imports, relinking and presets.
  t["file.addPhotos"] = H(return add_photos(app, id, args););
  t["file.addFolder"] = H(return add_folder(app, id, args););
  t["file.addFromDevice"] = H(return add_from_device(app, id, args););
  t["photo.locate"] = H(return photo_locate(app, id, args););
  t["file.importPresets"] = H(return import_presets(app, id, args););
  t["file.findMissing"] = H(return find_missing(app, id, args););
  // Files in and out.
  t["file.exportPresets"] = H(return export_presets(app, id, args););
  t["file.importKeywords"] = H(return import_keywords(app, id, args););
  t["file.exportKeywords"] = H(return export_keywords(app, id, args););
  t["file.importCurvePresets"] = H(return import_curves(app, id, args););
  t["file.exportCurvePresets"] = H(return export_curves(app, id, args););
  t["file.importLightroom"] = H(return import_lightroom(app, id, args););
  t["photo.tagFromTracklog"] = H(return tag_from_tracklog(app, id, args););
  // Editors.
  t["photo.editInFendryLaxe"] = H(return edit_in(app, true, args););
  t["photo.editInExternal"] = H(return edit_in(app, false, args););
  t["photo.openOriginalInExternal"] = H(return open_original_in(app, args););
}

#undef H

// library.browse is not listed although run_intercepted handles it too, because it takes over only
// some calls of that command.
bool intercepted(std::string_view id) { return id == "library.importLightroom" || id == "library.inspectLightroom"; }

// Tried for commands that may be answered outside the engine. No value means that the engine
// should answer; a value, even one that holds a failure, means that the command has been dealt
// with.
std::optional<Result> run_intercepted(OmbrevalisApp& app, std::string_view id, const json::Value& args) {
  if (intercepted(id)) {
    auto r = lightroom_import::command(app, id, args);
    if (!r) return fail(r.error());
    return std::move(*r);
  }
  if (id == "library.browse") {
    // A folder path is listed in the background; anything else is the
    // engine's to answer.
    const json::Value* p = args.find("path");
    // Without a folder path as text the call is left to the engine, including any complaint about
    // a wrong type.
    if (!p || !p->is_string()) return std::nullopt;
    if (app.tasks.is_running(LIGHTROOM_TASK)) return fail("finish Lightroom catalog import before browsing folders");
    // Three cases are kept apart: true, false and not given. The last is passed on as no value, so
    // browse can apply its own default.
    const json::Value* sub = args.find("subfolders");
    auto r = dialogs::import::browse(app, p->as_string(),
                                     sub && sub->is_bool() ? std::optional<bool>(sub->as_bool()) : std::nullopt);
    if (!r) return fail(r.error());
    return std::move(*r);
  }
  return std::nullopt;
}

}  // namespace ui::menus::impl
