/*
 * Starts outside programs for the user interface (file dialogs, links, file managers, editors,
 * Markdown converters) and reads a few facts about the display. The functions that start something
 * build an argument list, hand it to a Runner (run_program by default) and turn the exit status or
 * output into a result or an error text. The Wait value decides whether the caller blocks and
 * whether output comes back. A dialog described by picker_dialog goes through pick_async to
 * run_dialog, which asks the portal before zenity; an editor name goes through launcher and then
 * command_for. Nothing is kept between calls except the converted guide page on disk.
 */
#include "platform.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <thread>

#include "base/log.hpp"
#include "base/spawn.hpp"
#include "ui/app/pick_flow.hpp"
#include "ui/widgets/labels.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that children
// inherit the whole environment, such as DISPLAY and the session bus address.
extern char** environ;

namespace ombrevalis::platform {
namespace {

// Narrows the view from both ends and copies once at the end. Text made only of blanks gives an
// empty string, which launcher reads as "no editor chosen".
std::string trim(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Folds ASCII letters only, whatever the locale; the bytes of a UTF-8 character above 0x7F pass
// through unchanged.
std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

}  // namespace

// A name with a slash is taken as a path and checked as it stands, without PATH. Other names are
// tried in each PATH folder in order, and the first match wins.
std::optional<std::filesystem::path> find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (::access(name.c_str(), X_OK) == 0) return std::filesystem::path(name);
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  // Only an unset PATH falls back to this list. A PATH set to an empty string is one empty entry,
  // so nothing is found.
  std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
  // "/a::/b" gives "/a", then an empty entry, then "/b". Empty entries are skipped, though a shell
  // would take them as the current folder. The last entry has no colon, so substr takes the rest
  // and the loop ends.
  while (true) {
    std::size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (!dir.empty()) {
      std::filesystem::path p = std::filesystem::path(dir) / name;
      struct stat st {};
      // The regular-file test is needed because a folder with search permission also passes X_OK.
      // stat follows symbolic links, so a link to a program counts.
      if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0) return p;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::string not_started(const std::string& program, int error) {
  // Every error but "no such file" carries the system's own message, for example that of EACCES.
  if (error != ENOENT) return ui::i18n::fill("{} could not be started: {}", {program, std::generic_category().message(error)});
  // The Debian packages of the programs the window starts.
  static constexpr std::pair<std::string_view, std::string_view> kPackages[] = {
      {"xdg-open", "xdg-utils"}, {"gdbus", "libglib2.0-bin"}, {"zenity", "zenity"}, {"flatpak", "flatpak"}};
  // The names are compared whole, so a program given by its full path gets the text without a
  // package.
  for (const auto& [name, package] : kPackages)
    if (program == name)
      return ui::i18n::fill("{} could not be started: it is not installed (install the package {})", {program, std::string(package)});
  return ui::i18n::fill("{} could not be started: it is not installed", {program});
}

// Looks the program up, spawns it with the standard output that `wait` asks for, and then returns
// at once or blocks until it ends. An error means that it was not started; a program that ran and
// failed is a normal result with a nonzero status.
std::expected<Ran, std::string> run_program(const std::vector<std::string>& argv, Wait wait) {
  if (argv.empty()) return std::unexpected(std::string("nothing to start"));
  auto exe = find_program(argv[0]);
  if (!exe) return std::unexpected(not_started(argv[0], ENOENT));
  // posix_spawn takes pointers to writable characters, so the arguments are copied. The pointers
  // in `av` point into these strings, so `store` must stay alive and unchanged until the spawn is
  // done.
  std::vector<std::string> store = argv;
  std::vector<char*> av;
  // The reference matters: a copy made for each turn of the loop would leave dangling pointers in
  // `av`.
  for (auto& a : store) av.push_back(a.data());
  av.push_back(nullptr);
  int pipe_fds[2] = {-1, -1};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  const bool output = wait == Wait::output;
  if (output) {
    // With O_CLOEXEC, a program started by another thread at the same moment does not keep the
    // write end open, which would hold back the end of the output. The copy that dup2 makes as
    // descriptor 1 has no such flag, so the child keeps its standard output.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
      posix_spawn_file_actions_destroy(&fa);
      return std::unexpected(std::generic_category().message(errno));
    }
    posix_spawn_file_actions_adddup2(&fa, pipe_fds[1], 1);
  } else if (wait == Wait::status) {
    // Only standard output is redirected; error messages still go where this process sends its
    // own.
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = 0;
  const base::ChildSignals signals;
  // posix_spawn returns the error number instead of setting errno. The path is already resolved,
  // so PATH is not searched again, while the program sees the name the caller gave as its argv[0].
  int err = posix_spawn(&pid, exe->c_str(), &fa, signals.get(), av.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent's write end has to go before reading: read reports the end only when every write
  // end is closed, so the loop below would otherwise never finish.
  if (output) ::close(pipe_fds[1]);
  if (err != 0) {
    if (output) ::close(pipe_fds[0]);
    return std::unexpected(not_started(argv[0], err));
  }
  if (wait == Wait::no) {
    // Nobody waits for it; a thread collects its exit so it leaves no zombie.
    std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
    // The status 0 here says only that the program started.
    return Ran{};
  }
  Ran ran;
  char buf[4096];
  // The output is drained before waitpid. In the other order, a program that fills the pipe would
  // block on its write, never exit, and leave both sides waiting.
  while (output) {
    ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Zero is the end of the output. A read error also ends the loop, and what has arrived so far
    // is kept.
    if (n <= 0) break;
    ran.out.append(buf, static_cast<std::size_t>(n));
  }
  if (output) ::close(pipe_fds[0]);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  // A program ended by a signal is reported as shells do it: signal 9 gives 128 + 9 = 137.
  ran.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return ran;
}

std::vector<std::string> dialog_extensions(const std::vector<std::string>& extensions) {
  std::vector<std::string> out;
  for (const auto& e : extensions) {
    // "..tif" starts at index 2 and becomes "tif"; "" and "..." have no other character and are
    // dropped. Inner dots stay, so ".tar.gz" becomes "tar.gz".
    std::size_t start = e.find_first_not_of('.');
    if (start == std::string::npos) continue;
    std::string ext = lower(e.substr(start));
    bool seen = false;
    // The comparison comes after lowering, so ".JPG" and "jpg" count as one entry.
    for (const auto& o : out) seen = seen || o == ext;
    if (!seen) out.push_back(ext);
  }
  return out;
}

std::vector<std::string> dialog_arguments(const Dialog& d) {
  std::vector<std::string> a = {"zenity", "--file-selection"};
  switch (d.kind) {
    // run_dialog splits the answer at newlines, so this separator and that loop must change
    // together.
    case DialogKind::open_many: a.insert(a.end(), {"--multiple", "--separator=\n"}); break;
    case DialogKind::open_one: break;
    case DialogKind::folder: a.push_back("--directory"); break;
    case DialogKind::save: a.push_back("--save"); a.push_back("--confirm-overwrite"); break;
  }
  if (d.title) a.push_back("--title=" + *d.title);
  // The slash at the end makes zenity open the folder itself. Without it, "/usr/share/color/icc"
  // would mean an entry "icc" inside "/usr/share/color".
  std::string start = d.start_folder ? *d.start_folder + "/" : std::string();
  if (d.file_name || d.start_folder) a.push_back("--filename=" + start + d.file_name.value_or(""));
  if (d.filter_name) {
    // zenity expects a name, a bar and then patterns: "ONNX model" with "onnx" becomes "ONNX model
    // | *.onnx *.ONNX".
    std::string filter = *d.filter_name + " |";
    for (const auto& e : dialog_extensions(d.extensions)) {
      filter += " *." + e;
      // An extension without letters has the same upper-case form and gets just one pattern.
      if (upper(e) != e) filter += " *." + upper(e);
    }
    a.push_back("--file-filter=" + filter);
  }
  return a;
}

PortalAnswer desktop_portal(const Dialog& dialog) { return portal_dialog(dialog); }

std::expected<std::vector<std::string>, std::string> run_dialog(const Dialog& dialog, const Runner& run,
                                                                const Portal& portal) {
  // An empty Portal function skips this step and goes straight to zenity.
  if (portal) {
    auto shown = portal(dialog);
    // An empty list is an answer too: the user cancelled, and opening zenity now would ask a
    // second time.
    if (shown) return std::move(*shown);
    // A desktop without a portal is an ordinary setup and is logged at debug level; a portal that
    // is there but failed deserves a warning. Both cases go on to zenity.
    if (shown.error().unavailable) {
      base::log::debug("ombrevalis::services", "file dialog through zenity: " + shown.error().text);
    } else {
      base::log::warn("ombrevalis::services", shown.error().text + "; trying zenity");
    }
  }
  auto ran = run(dialog_arguments(dialog), Wait::output);
  if (!ran) return std::unexpected(ui::i18n::fill("no file dialog is available on this system (install zenity): {}", {ran.error()}));
  std::vector<std::string> paths;
  if (ran->status != 0) return paths;  // cancelled
  std::string_view rest = ran->out;
  // "/a/1.jpg\n/a/2.jpg\n" gives two paths: after the second newline nothing is left and the loop
  // ends. A last line without a newline is taken as well. `rest` only views ran->out, so that
  // string must not change here.
  while (!rest.empty()) {
    std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    if (!line.empty()) paths.emplace_back(line);
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  // Callers may count on at most one path from every kind but open_many.
  if (dialog.kind != DialogKind::open_many && paths.size() > 1) paths.resize(1);
  return paths;
}

Dialog picker_dialog(Picker picker, const std::optional<std::string>& suggested) {
  using K = DialogKind;
  // Fills in what the pickers differ in; start_folder and file_name are set afterwards by the
  // cases that use them.
  auto d = [](K kind, std::optional<std::string> title, std::optional<std::string> filter,
              std::vector<std::string> exts) { return Dialog{kind, title, filter, std::move(exts), std::nullopt, std::nullopt}; };
  Dialog out;
  // There is no default case: a Picker without a case here would get the plain Dialog, an untitled
  // open_one without a filter.
  switch (picker) {
    case Picker::photos:
      out = d(K::open_many, std::nullopt, "Photos", ui::pick::photo_extensions());
      break;
    case Picker::onnx_model: out = d(K::open_one, std::nullopt, "ONNX model", {"onnx"}); break;
    case Picker::face_model:
      out = d(K::open_one, "Add a Face Recognition Model", "Face models (ONNX)", {"onnx"});
      break;
    case Picker::presets:
      out = d(K::open_many, "Import Presets", "Presets & Profiles",
              {"zvpreset", "xmp", "lrtemplate", "zip", "dng", "lmp", "mplumpack", "cube"});
      break;
    case Picker::tracklog: out = d(K::open_one, "Auto-Tag from Tracklog", "GPS Track Log", {"gpx"}); break;
    case Picker::monitor_profile: {
      out = d(K::open_one, "Choose Monitor Profile", "ICC Profiles", {"icc", "icm"});
      std::vector<std::filesystem::path> folders;
      // The user's own folder goes ahead of the system's, and is left out when HOME is unset or
      // empty.
      if (const char* home = std::getenv("HOME"); home && *home) {
        folders.push_back(std::filesystem::path(home) / ".local/share/icc");
      }
      folders.push_back("/usr/share/color/icc");
      for (const auto& f : folders) {
        // With an error code, a folder that is missing or can't be examined counts as "no" instead
        // of throwing. When neither exists, start_folder stays empty and the dialog opens where it
        // likes.
        std::error_code ec;
        if (std::filesystem::is_directory(f, ec)) {
          out.start_folder = f.string();
          break;
        }
      }
      break;
    }
    case Picker::save_presets: out = d(K::save, "Export Presets", "Kessimbra Veloro Preset", {"zvpreset"}); break;
    case Picker::keyword_list: out = d(K::open_one, "Import Keywords", "Keyword Lists", {"txt", "utf8"}); break;
    case Picker::save_keyword_list: out = d(K::save, "Export Keywords", "Keyword Lists", {"txt"}); break;
    case Picker::curve_presets:
      out = d(K::open_many, "Import Point Curve Presets", "Point Curve Presets", {"zvcurve", "json"});
      break;
    case Picker::save_curve_presets:
      out = d(K::save, "Export Point Curve Presets", "Point Curve Presets", {"zvcurve"});
      break;
    case Picker::library_folder: out = d(K::folder, "Open Library", std::nullopt, {}); break;
    case Picker::lightroom_catalog:
      out = d(K::open_one, "Import Lightroom Catalog", "Lightroom Classic Catalog", {"lrcat"});
      break;
  }
  // Other kinds ignore the suggestion, so callers may pass one with any picker.
  if (out.kind == K::save) out.file_name = suggested;
  return out;
}

// The parameters are taken by value because the detached thread outlives this call and must own
// what it uses. Whatever `repaint`, `run` and `portal` refer to must live until that thread has
// finished.
std::expected<ui::Receiver<std::vector<std::string>>, std::string> pick_async(Dialog dialog,
                                                                             std::function<void()> repaint, Runner run,
                                                                             Portal portal) {
  auto [tx, rx] = ui::channel<std::vector<std::string>>();
  try {
    std::thread([dialog = std::move(dialog), tx = std::move(tx), repaint = std::move(repaint), run = std::move(run),
                 portal = std::move(portal)] {
      // Linux limits a thread name to 15 characters; a longer one would be refused and not set.
      pthread_setname_np(pthread_self(), "file-dialog");
      auto chosen = run_dialog(dialog, run, portal);
      if (!chosen) base::log::warn("ombrevalis::services", chosen.error());
      // Failures send an empty list as well, so the receiver gets an answer either way. Sending
      // comes before repaint; the other way round, the new frame could look before the answer is
      // there.
      tx.send(chosen ? std::move(*chosen) : std::vector<std::string>{});
      if (repaint) repaint();
    }).detach();
  } catch (const std::system_error& e) {
    // std::thread throws when the system can't create a thread; the caller gets that as an error
    // text.
    return std::unexpected(ui::i18n::fill("could not start the file dialog: {}", {e.what()}));
  }
  return std::move(rx);
}

std::expected<void, std::string> open_url(const std::string& url, const Runner& run) {
  if (!url.starts_with("https://")) return std::unexpected(std::string("only https links are opened"));
  // xdg-open itself missing, or its status 3: nothing on the system that
  // opens web links.
  auto ran = run({"xdg-open", url}, Wait::status);
  if (!ran || ran->status == 3) return std::unexpected(ui::i18n::fill("No web browser was found to open {}", {url}));
  if (ran->status != 0)
    return std::unexpected(ui::i18n::fill("Couldn't open {}: xdg-open ended with status {}", {url, std::to_string(ran->status)}));
  return {};
}

std::filesystem::path source_folder() {
#ifdef OMBREVALIS_SOURCE_DIR
  return OMBREVALIS_SOURCE_DIR;
#else
  // find_user_guide takes the empty path as "no checkout known" and skips that step.
  return {};
#endif
}

std::optional<std::filesystem::path> find_user_guide(const std::filesystem::path& program,
                                                     const std::filesystem::path& checkout) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path bin = program.parent_path();
  // For "/opt/bin/ombrevalis" this looks at "/opt/share/doc/ombrevalis/user-guide.md".
  if (const fs::path installed = bin.parent_path() / "share" / "doc" / "ombrevalis" / "user-guide.md";
      fs::is_regular_file(installed, ec))
    return installed;
  fs::path dir = bin;
  // Tries the program's folder and up to five above it. From "root/build/apps/ombrevalis" the
  // fourth try reaches "root/docs". A relative path runs out of parents and becomes empty, which
  // also ends the loop.
  for (int up = 0; up < 6 && !dir.empty(); ++up) {
    if (const fs::path here = dir / "docs" / "user-guide.md"; fs::is_regular_file(here, ec)) return here;
    // The root folder is its own parent, so the climb stops here instead of testing it again.
    if (dir == dir.parent_path()) break;
    dir = dir.parent_path();
  }
  // A build folder outside the checkout (OMBREVALIS_BUILD_DIR).
  if (!checkout.empty())
    if (const fs::path here = checkout / "docs" / "user-guide.md"; fs::is_regular_file(here, ec)) return here;
  return std::nullopt;
}

std::filesystem::path user_guide_page(const std::filesystem::path& guide, const std::filesystem::path& folder,
                                      const Runner& run) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path page = folder / "user-guide.html";
  const auto guide_time = fs::last_write_time(guide, ec);
  // The kept page is used only when both times could be read and it is at least as old in the
  // making as the guide's last change; equal times count as up to date.
  if (!ec && fs::is_regular_file(page, ec) && fs::last_write_time(page, ec) >= guide_time && !ec) return page;
  // The converters write the page to their standard output.
  const std::vector<std::vector<std::string>> converters = {
      {"pandoc", "--standalone", "--from", "gfm", "--to", "html", "--metadata", "title=Kessimbra Veloro",
       guide.string()},
      {"cmark", "--unsafe", guide.string()},
      {"markdown", guide.string()},
  };
  // The first converter that is installed, succeeds and prints something wins; one that fails
  // leaves the turn to the next.
  for (const auto& argv : converters) {
    if (!find_program(argv[0])) continue;
    auto ran = run(argv, Wait::output);
    if (!ran || ran->status != 0 || ran->out.empty()) continue;
    fs::create_directories(folder, ec);
    // The page is written under another name in the same folder and then renamed over the old one.
    // An interrupted write thus leaves no half page that the time check above would accept.
    const fs::path part = folder / "user-guide.html.part";
    {
      // The inner block closes the stream, and so writes out its buffer, before the rename. If the
      // folder could not be created, the open fails and the check on `out` moves on.
      std::ofstream out(part, std::ios::binary | std::ios::trunc);
      // pandoc's --standalone gives a complete document; the others print only the body, which
      // needs a head that names the character set.
      const bool whole = argv[0] == "pandoc";
      if (!whole) out << "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Kessimbra Veloro</title></head><body>\n";
      out << ran->out;
      if (!whole) out << "</body></html>\n";
      if (!out) continue;
    }
    fs::rename(part, page, ec);
    if (!ec) return page;
  }
  return guide;
}

std::expected<void, std::string> open_local_page(const std::filesystem::path& page, const Runner& run) {
  std::error_code ec;
  if (!page.is_absolute() || !std::filesystem::is_regular_file(page, ec))
    return std::unexpected(page.string() + ": " + std::string(ui::i18n::tr("not a file")));
  const std::string uri = file_uri(page);
  auto ran = run({"xdg-open", uri}, Wait::status);
  if (!ran || ran->status == 3) return std::unexpected(ui::i18n::fill("No web browser was found to open {}", {uri}));
  if (ran->status != 0)
    return std::unexpected(ui::i18n::fill("Couldn't open {}: xdg-open ended with status {}", {uri, std::to_string(ran->status)}));
  return {};
}

std::optional<std::string> no_dialog_reason(const std::function<bool()>& portal_present) {
  if (find_program("zenity")) return std::nullopt;
  // The portal is asked only when zenity is missing, which spares the session bus query. An empty
  // function counts as no portal.
  if (portal_present && portal_present()) return std::nullopt;
  return std::string(kNoFileDialog);
}

std::string file_uri(const std::filesystem::path& path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  // The bytes must be unsigned: as a signed char, 0xC3 would be negative and c >> 4 would index
  // before the table. Here it gives 12 and 3, so "%C3".
  for (unsigned char c : path.string()) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_' || c == '~' || c == '/';
    if (keep) {
      uri.push_back(static_cast<char>(c));
    } else {
      uri.push_back('%');
      uri.push_back(hex[c >> 4]);
      uri.push_back(hex[c & 15]);
    }
  }
  return uri;
}

std::expected<void, std::string> reveal(const std::filesystem::path& path, const Runner& run) {
  std::error_code ec;
  // The address needs an absolute path; if the current folder can't be read, the path is used as
  // given.
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec) abs = path;
  // ShowItems takes a list of addresses and a startup id, left empty here. The list is written in
  // gdbus's text form, where a quote would end the string; file_uri escapes quotes and
  // backslashes, so a file name can't break out of it.
  auto shown = run({"gdbus", "call", "--session", "--dest", "org.freedesktop.FileManager1", "--object-path",
                    "/org/freedesktop/FileManager1", "--method", "org.freedesktop.FileManager1.ShowItems",
                    "['" + file_uri(abs) + "']", ""},
                   Wait::status);
  if (shown && shown->status == 0) return {};
  // xdg-open gets the folder, since given the file it would open a viewer.
  auto ran = run({"xdg-open", abs.parent_path().string()}, Wait::status);
  if (!ran) return std::unexpected(ran.error());
  if (ran->status != 0) return std::unexpected(ui::i18n::fill("reveal failed: exit status: {}", {std::to_string(ran->status)}));
  return {};
}

namespace {

// companion_flatpak_installed: whether the companion's flatpak is installed
// for the whole system or for this user (flatpak's own two install places).
bool companion_flatpak_installed() {
  std::vector<std::filesystem::path> roots{"/var/lib/flatpak"};
  // XDG_DATA_HOME replaces ~/.local/share when it is set and not empty, so only one of the two
  // user folders is looked at.
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data) roots.emplace_back(std::filesystem::path(data) / "flatpak");
  else if (const char* home = std::getenv("HOME"); home && *home)
    roots.emplace_back(std::filesystem::path(home) / ".local/share/flatpak");
  std::error_code ec;
  for (const auto& r : roots)
    if (std::filesystem::is_directory(r / "app" / kCompanionFlatpakId, ec)) return true;
  return false;
}

}  // namespace

// Only resolves the name and starts nothing. The whole trimmed text is one program name or path:
// arguments are not split off, so "sh -c" is looked up as a program of that name.
std::expected<Launcher, std::string> launcher(const std::string& name) {
  std::string n = trim(name);
  if (n.empty()) return NoEditor{};
  if (lower(n) == "kessimbra pictal") {
    if (auto p = find_program("kessimbra-pictal")) return Program{p->string()};
    // Both are needed: the flatpak command to start the companion and the companion's own folder.
    // Its program in PATH goes first.
    if (find_program("flatpak") && companion_flatpak_installed()) return CompanionFlatpak{};
    return std::unexpected(std::string("Kessimbra Pictal is not installed"));
  }
  if (auto p = find_program(n)) return Program{p->string()};
  return std::unexpected(ui::i18n::fill("{} was not found on this system", {n}));
}

std::vector<std::string> command_for(const Launcher& l, const std::vector<std::string>& files) {
  std::vector<std::string> a;
  if (std::holds_alternative<NoEditor>(l)) {
    a = {"xdg-open"};
  } else if (const auto* p = std::get_if<Program>(&l)) {
    a = {p->path};
  } else {
    a = {"flatpak", "run", "--file-forwarding", kCompanionFlatpakId, "@@"};
  }
  a.insert(a.end(), files.begin(), files.end());
  // The two "@@" enclose the files that flatpak makes reachable inside the sandbox; the closing
  // mark must follow the last file.
  if (std::holds_alternative<CompanionFlatpak>(l)) a.push_back("@@");
  return a;
}

std::expected<void, std::string> open_with(const std::string& file, const std::string& application, const Runner& run) {
  auto l = launcher(application);
  if (!l) return std::unexpected(l.error());
  // An editor stays open for long, so nothing waits for it: success means that it started, not
  // that it could open the file.
  auto ran = run(command_for(*l, {file}), Wait::no);
  if (!ran) return std::unexpected(ran.error());
  return {};
}

std::expected<void, std::string> open_all_with(const std::vector<std::string>& files, const std::string& application,
                                               const Runner& run) {
  auto l = launcher(application);
  if (!l) return std::unexpected(l.error());
  if (std::holds_alternative<NoEditor>(*l)) {
    // xdg-open takes one file at a time, so each file gets its own start. At the first failure the
    // rest are skipped, while files already handed over stay open.
    for (const auto& f : files) {
      if (auto r = open_with(f, application, run); !r) return r;
    }
    return {};
  }
  // With an empty list a named editor still starts, just without a file; the default application
  // above is not started at all.
  auto ran = run(command_for(*l, files), Wait::no);
  if (!ran) return std::unexpected(ran.error());
  return {};
}

std::expected<void, std::string> check_editor(const std::string& application) {
  auto l = launcher(application);
  if (!l) return std::unexpected(l.error());
  return {};
}

std::optional<std::vector<unsigned char>> screen_icc() {
  // On Linux the thread id equals the process id only on the main thread.
  if (::syscall(SYS_gettid) != ::getpid()) return std::nullopt;
  // X11 desktops publish the screen's profile as the root window's
  // _ICC_PROFILE property (the ICC Profiles in X specification). Wayland
  // and the offscreen driver have no such property: the display is sRGB.
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return std::nullopt;
  Display* display = XOpenDisplay(name);
  if (!display) return std::nullopt;
  std::optional<std::vector<unsigned char>> profile;
  // True means "only if it exists": when no client has ever named this property, None comes back
  // and there is nothing to read.
  Atom atom = XInternAtom(display, "_ICC_PROFILE", True);
  if (atom != None) {
    Atom type = None;
    int format = 0;
    // `after` counts the bytes left unread. A profile longer than the limit is rejected whole,
    // since a cut one would be useless. Format 8 is required because only then is `count` a number
    // of bytes.
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // At most 64 MiB (the length is counted in 32-bit units).
    if (XGetWindowProperty(display, DefaultRootWindow(display), atom, 0, 16L * 1024 * 1024, False, AnyPropertyType,
                           &type, &format, &count, &after, &data) == Success &&
        data && format == 8 && count > 0 && after == 0) {
      profile = std::vector<unsigned char>(data, data + count);
    }
    // Xlib owns the buffer and may return one even when the checks reject it, so it is freed in
    // both cases, after the copy.
    if (data) XFree(data);
  }
  XCloseDisplay(display);
  return profile;
}

std::string hdr_reason() {
  if (const char* v = std::getenv("OMBREVALIS_HDR_DISPLAY")) {
    // Blanks around the value are dropped but the case counts: " off " switches HDR off, "OFF"
    // does not. Any other value gives the renderer's reason.
    std::string t = trim(v);
    if (t == "0" || t == "no" || t == "off" || t == "false") return "HDR display is switched off";
  }
  return "the window is drawn with OpenGL, not with the gpulayer renderer that HDR output needs";
}

void report_hdr() { base::log::info("ombrevalis::hdr_display", "display: SDR (" + hdr_reason() + ")"); }

}  // namespace ombrevalis::platform
