#include "ui/panels/settings/library.hpp"

#include <algorithm>
#include <cstdio>

#include "base/log.hpp"
#include "catalog/path_text.hpp"
#include "engine/foreign/lightroom_folder.hpp"
#include "engine/media/display.hpp"
#include "engine/store/library_folder.hpp"
#include "engine/store/store.hpp"
#include "engine/store/verdict.hpp"
#include "ui/app/app.hpp"
#include "ui/app/pick_flow.hpp"
#include "ui/dialogs/host.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/menus/menus.hpp"
#include "ui/panels/notices.hpp"
#include "ui/panels/settings/settings.hpp"
#include "ui/widgets/labels.hpp"

namespace ui::panels::settings {
namespace {

namespace fs = std::filesystem;

std::string trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// quoted: the name in double quotes, with quotes, backslashes and control
// characters escaped.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char ch : s) {
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += static_cast<char>(ch);
    } else if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\t') {
      out += "\\t";
    } else if (ch == '\r') {
      out += "\\r";
    } else if (ch < 32 || ch == 127) {
      char buf[12];
      std::snprintf(buf, sizeof buf, "\\u{%x}", ch);
      out += buf;
    } else {
      out += static_cast<char>(ch);
    }
  }
  return out + "\"";
}

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec)) && !ec;
}

// consent_of: what the user said yes to, as a road's arguments say it
// (`newHere`: a new library there; `olderCopy`: the older copy).
engine::library::Consent consent_of(const json::Value& args) {
  auto yes = [&](std::string_view key) {
    const json::Value* v = args.find(key);
    return v && v->is_bool() && v->as_bool();
  };
  engine::library::Consent c(yes("newHere"));
  c.older_copy = yes("olderCopy");
  return c;
}

json::Value switch_reply(const std::string& folder, std::size_t photos) {
  json::Value out = json::Value::object();
  out["path"] = json::Value(folder);
  out["name"] = json::Value(library_name(folder));
  out["photos"] = json::Value(static_cast<std::uint64_t>(photos));
  return out;
}

// ask_folder: a folder dialog for the command: in the background when the
// platform has one (the command runs again with the answer in `path`; none
// now), else on the GUI thread (none: cancelled); an error when there is
// no folder dialog at all.
std::expected<std::optional<std::string>, std::string> ask_folder(OmbrevalisApp& app, std::string command,
                                                                  const json::Value& args, std::string title) {
  const pick::Fallback fallback = [](const Services& s) -> std::optional<Paths> {
    if (!s.pick_library_folder) return std::nullopt;
    auto chosen = s.pick_library_folder();
    return chosen ? Paths{*chosen} : Paths{};
  };
  auto asked = pick::ask(app, std::move(command), args, "path", pick::PickRequest::folder(std::move(title)), fallback);
  if (std::holds_alternative<pick::AskedPending>(asked)) return std::optional<std::string>();
  if (const auto* none = std::get_if<pick::AskedUnavailable>(&asked)) {
    if (none->reason) return std::unexpected(*none->reason);
    return std::unexpected(std::string("no folder dialog on this platform"));
  }
  const auto& paths = std::get<Paths>(asked);
  if (paths.empty()) return std::optional<std::string>();
  return std::optional<std::string>(paths.front());
}

std::optional<std::string> absolute_path(const json::Value& args, std::string_view id) {
  const json::Value* p = args.find("path");
  if (!p || !p->is_string()) return std::nullopt;
  if (!fs::path(p->as_string()).is_absolute()) return i18n::fill("{}: path must be an absolute folder path", {id});
  return std::nullopt;
}

// asked_first: a session that saves nothing (its library couldn't be
// opened) and has changes asks before a switch loses them, as quitting
// does: the prompt is set (answered, it runs `command` with `args` again),
// and the answer is {"switchPrompt": its text}; none when nothing is lost
// or `args` say to discard, or when the switch to `folder` can't work
// anyway (it fails then, and nothing is lost).
std::optional<json::Value> asked_first(OmbrevalisApp& app, const fs::path& folder, engine::library::Consent consent,
                                       std::string command, json::Value args) {
  if (!app.changes_at_risk()) return std::nullopt;
  if (const json::Value* d = args.find("discard"); d && d->is_bool() && d->as_bool()) return std::nullopt;
  know_libraries(app);
  if (!app.session.check_library(folder, consent)) return std::nullopt;
  const std::string text = notices::not_saved_switch_text(app.library_problem->path);
  args["discard"] = json::Value(true);
  app.quit_prompt = QuitPrompt::switching(text, std::move(command), std::move(args));
  return json::Value(json::Object{{"switchPrompt", json::Value(text)}});
}

}  // namespace

void know_libraries(OmbrevalisApp& app) {
  const auto& st = app.state.settings;
  std::vector<std::string> folders;
  if (!st.libraryPath.empty()) folders.push_back(st.libraryPath);
  for (const auto& r : st.recentLibraries) folders.push_back(r);
  app.session.known_libraries.folders = std::move(folders);
}

std::optional<std::string> library_folder(const OmbrevalisApp& app) {
  if (const auto* lib = engine::library::folder_library(app.session)) return lib->folder().string();
  return std::nullopt;
}

void remember_library(std::vector<std::string>& recent, std::string_view folder) {
  std::erase(recent, std::string(folder));
  recent.insert(recent.begin(), std::string(folder));
  if (recent.size() > kRecentLibraries) recent.resize(kRecentLibraries);
}

fs::path free_name(const fs::path& parent) {
  const fs::path first = parent / std::string(kDefaultLibraryName);
  if (!present(first)) return first;
  for (int n = 2; n <= 999; ++n) {
    const fs::path p = parent / (std::string(kDefaultLibraryName) + " " + std::to_string(n));
    if (!present(p)) return p;
  }
  return first;
}

std::optional<std::string> name_problem(std::string_view raw) {
  const std::string name = trim(raw);
  bool bad = name.empty() || name == "." || name == ".." || name.back() == ' ' || name.back() == '.';
  for (std::size_t i = 0; i < name.size() && !bad; ++i) {
    const unsigned char ch = static_cast<unsigned char>(name[i]);
    if (std::string_view("<>:\"/\\|?*").find(static_cast<char>(ch)) != std::string_view::npos || ch < 32 || ch == 127)
      bad = true;
    // C1 controls (U+0080 … U+009F) are 0xC2 0x80 … 0xC2 0x9F in UTF-8.
    if (ch == 0xC2 && i + 1 < name.size()) {
      const unsigned char next = static_cast<unsigned char>(name[i + 1]);
      if (next >= 0x80 && next <= 0x9F) bad = true;
    }
  }
  if (!bad) return std::nullopt;
  return i18n::fill("app.newLibrary: {} can't be a library name (a folder name without < > : \" / \\ | ? * and not ending in a "
                    "dot or space)",
                    {quoted(raw)});
}

struct PendingSwitch {
  std::string text;
  std::optional<std::string> previous;
  engine::library::PendingOpen pending;
  engine::activity::TaskGuard job;
  // closing: the library left, closed on a thread of its own meanwhile
  // (its own job in the activity list until it is).
  std::optional<engine::library::PendingClose> closing;
  std::optional<engine::activity::TaskGuard> closing_job;
};

namespace {
// kClosingFailedText: a library left by a switch whose closing snapshot
// could not be written (its folder, why).
constexpr std::string_view kClosingFailedText =
    "The closing snapshot of the library {} could not be written ({}). Its change log holds every change, and the "
    "next opening of the library reads them from it.";

// closing_ended: the end of a library closed beside a switch, said in the
// window when its closing snapshot failed.
void closing_ended(OmbrevalisApp& app, engine::library::PendingClose& closing) {
  if (auto failed = closing.take())
    app.notify(i18n::fill(i18n::tr(kClosingFailedText), {catalog::path_text(closing.folder.native()), *failed}),
               state::ToastKind::warning, "Library Closed Without Its Snapshot");
}
}  // namespace

namespace {

// switched: after the library at `text` opened: it is remembered (the one
// before it too), and the switch's answer.
json::Value switched(OmbrevalisApp& app, const std::string& text, const std::optional<std::string>& previous) {
  auto& st = app.state.settings;
  st.libraryPath = text;
  if (previous && *previous != text &&
      std::find(st.recentLibraries.begin(), st.recentLibraries.end(), *previous) == st.recentLibraries.end())
    remember_library(st.recentLibraries, *previous);
  remember_library(st.recentLibraries, text);
  return switch_reply(text, app.session.catalog.photos().size());
}

// not_switched: after the library at `text` failed to open: the previous
// one opened again, and the switch's error.
Reply not_switched(OmbrevalisApp& app, const std::string& text, const std::optional<std::string>& previous,
                   const std::string& error) {
  const std::string first = i18n::fill("{}: {}", {text, error});
  if (!previous) return std::unexpected(first);
  if (auto back = app.session.open_library(fs::path(*previous), false); back) return std::unexpected(first);
  else {
    const std::string both =
        i18n::fill("{}; reopening the previous library {} failed too: {}", {first, *previous, back.error().message()});
    // Neither library is open: the library-problem screen offers the ways on.
    app.set_library_problem(library_problem::LibraryProblem::make(*previous, back.error().message()));
    return std::unexpected(both);
  }
}

}  // namespace

Reply switch_library(OmbrevalisApp& app, const std::string& requested, engine::library::Consent consent) {
  engine::Session& s = app.session;
  know_libraries(app);
  auto checked = s.check_library(fs::path(requested), consent);
  if (!checked) return std::unexpected(requested + ": " + checked.error().message());
  const fs::path folder = *checked;
  const std::string text = folder.string();
  const std::optional<std::string> previous = library_folder(app);
  // In the window the library left is closed, and the library is read,
  // beside it (a large library takes a while): the window says what it
  // waits for, and the answer comes when the library is in. (The same
  // folder opened again carries its lock over: closed here.)
  const bool beside = app.switch_in_background && previous && !app.library_problem && !app.library_switch;
  std::optional<engine::library::PendingClose> closing;
  if (previous && beside && !engine::library::same_dir(folder, fs::path(*previous))) {
    auto started_close = s.start_close_library();
    if (!started_close) return std::unexpected(started_close.error().message());
    if (started_close->done.valid()) closing = std::move(*started_close);
  } else if (previous) {
    if (auto closed = s.close_library(); !closed) return std::unexpected(closed.error().message());
  }
  auto started = s.start_open_library(folder, false, consent, beside);
  if (started && beside) {
    std::optional<engine::activity::TaskGuard> closing_job;
    if (closing)
      closing_job.emplace(s.activity.start("library", "Closing the library…", engine::activity::CancelMode::none()));
    auto job = s.activity.start("library", "Opening the library…", engine::activity::CancelMode::none());
    app.started_job = job.id();
    app.library_opening = true;
    app.library_switch = std::make_shared<PendingSwitch>(
        PendingSwitch{text, previous, std::move(*started), std::move(job), std::move(closing), std::move(closing_job)});
    if (app.gui) app.gui->request_repaint();
    return json::Value(json::Object{{"opening", json::Value(text)}});
  }
  // The library left is closed before anything opens again here.
  if (closing) closing_ended(app, *closing);
  auto opened = started ? s.finish_open_library(std::move(*started))
                        : std::expected<const catalog::journal::LoadReport*, engine::EngineError>(
                              std::unexpected(std::move(started.error())));
  app.renderer.forget_all();
  app.state.comparePair.reset();
  if (opened) return switched(app, text, previous);
  return not_switched(app, text, previous, opened.error().message());
}

void poll_switch(OmbrevalisApp& app) {
  if (!app.library_switch) return;
  // The library left closed first (its lock let go: it may be opened again
  // if the other fails), then the other in.
  if (auto& sw = *app.library_switch; sw.closing && sw.closing->ready()) {
    closing_ended(app, *sw.closing);
    sw.closing.reset();
    sw.closing_job.reset();
  }
  if (app.library_switch->closing || !app.library_switch->pending.ready()) {
    if (app.gui) app.gui->request_repaint_after(0.05);
    return;
  }
  const std::shared_ptr<PendingSwitch> sw = std::move(app.library_switch);
  app.library_switch.reset();
  auto opened = app.session.finish_open_library(std::move(sw->pending));
  app.library_opening = false;
  app.renderer.forget_all();
  app.state.comparePair.reset();
  app.caches = Caches{};
  app.grid_caches = panels::grid::GridCaches{};
  app.grid_scroll.reset();
  const Reply answer =
      opened ? Reply(switched(app, sw->text, sw->previous)) : not_switched(app, sw->text, sw->previous, opened.error().message());
  if (!answer) app.toast_error(nullptr, answer.error());
  app.answer_job(sw->job.id(), answer);
  if (app.gui) app.gui->request_repaint();
}

Reply open_library(OmbrevalisApp& app, const json::Value& args) {
  if (auto why = menus::can_switch_library(app)) return std::unexpected(*why);
  if (auto bad = absolute_path(args, "app.openLibrary")) return std::unexpected(*bad);
  std::string folder;
  if (const json::Value* p = args.find("path"); p && p->is_string()) {
    folder = p->as_string();
  } else {
    auto picked = ask_folder(app, "app.openLibrary", args, std::string(i18n::tr("Open Library")));
    if (!picked) return std::unexpected(picked.error());
    if (!*picked) return json::Value();
    folder = **picked;
  }
  if (auto foreign = engine::lightroom_folder::lightroom_catalog_at(fs::path(folder))) {
    if (app.library_problem) {
      auto checked = app.session.check_library(fs::path(folder));
      return std::unexpected(checked ? i18n::fill("{}: a Lightroom Classic catalog", {folder}) : checked.error().message());
    }
    state::dialogs::LightroomCatalog offer;
    offer.name = foreign->catalog ? foreign->catalog->stem().string() : library_name(folder);
    if (foreign->catalog) offer.path = foreign->catalog->string();
    app.state.dialog = state::Dialog{std::move(offer)};
    json::Value out = json::Value::object();
    out["open"] = json::Value("lightroomCatalog");
    out["path"] = json::Value(folder);
    return out;
  }
  auto& recent = app.state.settings.recentLibraries;
  if (std::find(recent.begin(), recent.end(), folder) != recent.end() && !present(fs::path(folder))) {
    std::erase(recent, folder);
    return std::unexpected(i18n::fill("{}: the library is no longer there (moved, renamed or on a disconnected drive); "
                                      "removed from Open Recent Library",
                                      {folder}));
  }
  json::Value again = args;
  again["path"] = json::Value(folder);
  // Where the opening asks (a folder known for a library's, its catalog
  // gone; the program's own copy behind what the library's files say), the
  // question is put, and answered runs the opening again with the yes.
  const engine::library::Consent consent = consent_of(args);
  know_libraries(app);
  if (auto judged = app.session.judge_library(fs::path(folder), consent);
      judged && judged->verdict == engine::library::Verdict::ask && (judged->offers_new || judged->offers_older)) {
    const bool older = judged->offers_older;
    const std::string text =
        i18n::tr_filled(judged->asked) + "\n\n" +
        std::string(i18n::tr(older ? "Open Kessimbra Veloro's older copy of the library?"
                                   : "Make a new, empty library in this folder?"));
    json::Value yes = again;
    yes[older ? "olderCopy" : "newHere"] = json::Value(true);
    app.quit_prompt = QuitPrompt::switching(text, "app.openLibrary", std::move(yes),
                                            older ? QuitPrompt::Kind::Older : QuitPrompt::Kind::Anew);
    return json::Value(json::Object{{"switchPrompt", json::Value(text)}});
  }
  if (auto asked = asked_first(app, fs::path(folder), consent, "app.openLibrary", std::move(again)))
    return std::move(*asked);
  return switch_library(app, folder, consent);
}

Reply new_library(OmbrevalisApp& app, const json::Value& args) {
  if (auto why = menus::can_switch_library(app)) return std::unexpected(*why);
  std::optional<std::string> name;
  if (const json::Value* n = args.find("name"); n && !n->is_null()) {
    if (!n->is_string()) return std::unexpected(std::string("app.newLibrary: name must be a string"));
    if (auto bad = name_problem(n->as_string())) return std::unexpected(*bad);
    name = trim(n->as_string());
  }
  if (auto bad = absolute_path(args, "app.newLibrary")) return std::unexpected(*bad);
  const json::Value* path = args.find("path");
  const bool has_path = path && path->is_string();
  if (!name && !has_path && app.services.pick_library_folder) {
    dialogs::prompt(app, std::string(i18n::tr("New Library")), std::string(i18n::tr("Library name")),
                    std::string(kDefaultLibraryName), "app.newLibrary", json::Value::object(), "name");
    return json::Value();
  }
  fs::path parent;
  if (has_path) {
    parent = path->as_string();
  } else {
    auto picked =
        ask_folder(app, "app.newLibrary", args, std::string(i18n::tr("New Library: Choose Where to Put It")));
    if (!picked) return std::unexpected(picked.error());
    if (!*picked) return json::Value();
    parent = **picked;
  }
  const fs::path target = name ? parent / *name : free_name(parent);
  const std::string t = target.string();
  std::error_code ec;
  if (engine::library::is_library(target))
    return std::unexpected(i18n::fill("{}: there is a library here already; open it with File ▸ Open Library…", {t}));
  if (fs::is_regular_file(target, ec)) return std::unexpected(i18n::fill("{}: is a file; a library is a folder", {t}));
  if (fs::is_directory(target, ec) && !fs::is_empty(target, ec))
    return std::unexpected(i18n::fill("{}: the folder isn't empty; choose an empty folder or a new name", {t}));
  json::Value again = args;
  again["path"] = json::Value(parent.string());
  again["name"] = json::Value(target.filename().string());
  if (auto asked = asked_first(app, target, engine::library::Consent(true), "app.newLibrary", std::move(again)))
    return std::move(*asked);
  ec = engine::library::make_library_folder(target);
  if (ec) return std::unexpected(i18n::fill("{}: can't create the library folder: {}", {t, ec.message()}));
  // A new library, asked for: also where the program's own record names a
  // library that was there once.
  return switch_library(app, t, engine::library::Consent(true));
}

Reply display_profile(OmbrevalisApp& app, const json::Value& args) {
  const json::Value* p = args.find("path");
  if (p && !p->is_string() && !p->is_null())
    return std::unexpected(std::string("invalid parameters for `app.displayProfile`: path must be a string or null"));
  const std::string path = p && p->is_string() ? trim(p->as_string()) : std::string();
  auto loaded = engine::display::Display::load_opt(path);
  // The profile's own refusal names the file and why.
  if (!loaded) return std::unexpected(loaded.error());
  app.use_display(std::move(*loaded));
  app.state.settings.displayProfile = path;
  app.applied_display_profile = path;
  app.display_profile_error.reset();
  app.screen_profile.reset();
  app.screen_profile_checked.reset();
  if (path.empty()) app.apply_screen_profile();
  const auto& display = app.renderer.display;
  if (!display) {
    json::Value none = json::Value::object();
    none["path"] = json::Value();
    none["description"] = json::Value("sRGB (no display profile)");
    return none;
  }
  json::Value out = display->describe();
  if (path.empty()) {
    out["path"] = json::Value();
    out["screenProfile"] = json::Value(true);
  }
  return out;
}

json::Value recent_libraries(OmbrevalisApp& app, bool clear) {
  auto& recent = app.state.settings.recentLibraries;
  if (clear) recent.clear();
  json::Value list = json::Value::array();
  const auto open = library_folder(app);
  for (const std::string& p : recent) {
    json::Value e = json::Value::object();
    e["path"] = json::Value(p);
    e["name"] = json::Value(library_name(p));
    std::error_code ec;
    e["exists"] = json::Value(fs::is_directory(fs::path(p), ec));
    e["open"] = json::Value(open && fs::path(*open).lexically_normal() == fs::path(p).lexically_normal());
    list.push_back(std::move(e));
  }
  return list;
}

}  // namespace ui::panels::settings
