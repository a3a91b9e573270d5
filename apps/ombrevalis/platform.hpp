// Starting other programs for the user interface: file dialogs, web links,
// revealing files, and handing photos to external editors. On Linux the
// file dialogs come from the desktop portal, else from zenity; links and files open with xdg-open, and a
// file is revealed through the desktop's file-manager interface
// (org.freedesktop.FileManager1), else by opening its folder.
//
// Every program is started with its arguments as a list, never through a
// shell.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "portal.hpp"
#include "ui/app/channel.hpp"

namespace ombrevalis::platform {

// Runner: starts a program (name searched in PATH) with arguments. `wait`
// says what it waits for: nothing (a thread reaps the program), its exit
// status only (its output goes nowhere: no pipe is left open for a
// program it starts in turn, such as a file manager xdg-open starts), or
// its status and standard output (a dialog's answer, a converted page).
struct Ran {
  int status = 0;
  std::string out;
};
enum class Wait : std::uint8_t { no, status, output };
using Runner = std::function<std::expected<Ran, std::string>(const std::vector<std::string>& argv, Wait wait)>;
// A program that can't be started is named, with why: "xdg-open could not
// be started: it is not installed (install the package xdg-utils)".
std::expected<Ran, std::string> run_program(const std::vector<std::string>& argv, Wait wait);
// not_started: that text for a program and the system's error number.
std::string not_started(const std::string& program, int error);
// find_program: the program's path in PATH, or none.
std::optional<std::filesystem::path> find_program(const std::string& name);

// dialog_extensions: leading dots removed, lower case, empty entries and
// repeats dropped, first occurrence kept in place.
std::vector<std::string> dialog_extensions(const std::vector<std::string>& extensions);

enum class DialogKind { open_many, open_one, folder, save };
struct Dialog {
  DialogKind kind = DialogKind::open_one;
  std::optional<std::string> title;
  std::optional<std::string> filter_name;
  std::vector<std::string> extensions;
  std::optional<std::string> file_name;
  std::optional<std::string> start_folder;
};

// dialog_arguments: the zenity command line of a dialog (extensions match
// in either letter case).
std::vector<std::string> dialog_arguments(const Dialog& dialog);
// desktop_portal: portal_dialog on the session bus.
PortalAnswer desktop_portal(const Dialog& dialog);

// run_dialog: the chosen paths (empty when cancelled), or why no dialog
// could be shown. The portal is asked first; when it is not there, or
// fails, zenity shows the dialog.
std::expected<std::vector<std::string>, std::string> run_dialog(const Dialog& dialog, const Runner& run = run_program,
                                                                const Portal& portal = desktop_portal);

// pick_async runs the dialog on a thread named "file-dialog" and returns at
// once; the chosen paths arrive on the receiver (an empty list when
// cancelled or when no dialog could be shown, which is logged), and
// `repaint` is called so that the frame that takes them runs.
std::expected<ui::Receiver<std::vector<std::string>>, std::string> pick_async(Dialog dialog,
                                                                             std::function<void()> repaint,
                                                                             Runner run = run_program,
                                                                             Portal portal = desktop_portal);

// kNoFileDialog: what a command that needs a file dialog answers when
// there is no way to show one.
inline constexpr std::string_view kNoFileDialog = "No file dialog is available: install zenity or a desktop portal";
// no_dialog_reason: none when a file dialog can be shown (zenity is in
// PATH, or `portal_present` says the desktop portal is on the session
// bus); else kNoFileDialog.
std::optional<std::string> no_dialog_reason(const std::function<bool()>& portal_present = [] {
  return desktop_portal_present();
});

// The ready-made dialogs of the user interface.
enum class Picker {
  photos,
  onnx_model,
  face_model,
  presets,
  tracklog,
  monitor_profile,
  save_presets,
  keyword_list,
  save_keyword_list,
  curve_presets,
  save_curve_presets,
  library_folder,
  lightroom_catalog,
};
// picker_dialog: the dialog of a picker; `suggested` is the file name of
// the save pickers. The monitor-profile picker opens in the first ICC
// folder that exists (~/.local/share/icc, /usr/share/color/icc).
Dialog picker_dialog(Picker picker, const std::optional<std::string>& suggested = std::nullopt);

// open_url: only "https://" links; opened with xdg-open ("No web browser
// was found to open {url}" when nothing can open them).
std::expected<void, std::string> open_url(const std::string& url, const Runner& run = run_program);
// open_local_page: a local file (an absolute path) in the browser, by its
// file: address, as open_url opens a link.
std::expected<void, std::string> open_local_page(const std::filesystem::path& page, const Runner& run = run_program);
// find_user_guide: the user guide that comes with the program: installed
// beside it (share/doc/ombrevalis/user-guide.md above its folder), else in
// the docs folder of the checkout it was built in: a folder above it, or
// `checkout` (the source folder recorded when the build was configured,
// for a build folder kept elsewhere).
std::filesystem::path source_folder();
std::optional<std::filesystem::path> find_user_guide(const std::filesystem::path& program,
                                                     const std::filesystem::path& checkout = source_folder());
// user_guide_page: the page to show for the guide: an HTML page made in
// `folder` by pandoc, cmark or markdown when one is installed (made again
// when the guide is newer), else the Markdown text itself.
std::filesystem::path user_guide_page(const std::filesystem::path& guide, const std::filesystem::path& folder,
                                      const Runner& run = run_program);
// reveal: shows the file in the file manager, else opens its folder.
std::expected<void, std::string> reveal(const std::filesystem::path& path, const Runner& run = run_program);
// file_uri: file:// with every byte outside the unreserved set escaped.
std::string file_uri(const std::filesystem::path& path);

// ---- external editors
struct NoEditor {};                  // the desktop's default application per file
struct Program { std::string path; };  // <path> <file>…
struct CompanionFlatpak {};          // flatpak run --file-forwarding <id> @@ <file>… @@
using Launcher = std::variant<NoEditor, Program, CompanionFlatpak>;
inline constexpr const char* kCompanionFlatpakId = "com.kessimbra.Pictal";

// launcher: blank → the default application; "Kessimbra Pictal" (any
// case) → its program in PATH, else its Flatpak; a path or a program name
// in PATH → that program; else an error.
std::expected<Launcher, std::string> launcher(const std::string& name);
// command_for: the command line that opens `files` with the launcher.
std::vector<std::string> command_for(const Launcher& launcher, const std::vector<std::string>& files);
std::expected<void, std::string> open_with(const std::string& file, const std::string& application,
                                           const Runner& run = run_program);
std::expected<void, std::string> open_all_with(const std::vector<std::string>& files, const std::string& application,
                                               const Runner& run = run_program);
std::expected<void, std::string> check_editor(const std::string& application);

// screen_icc: the ICC profile an X11 desktop publishes for its screen;
// none without one (the display is taken as sRGB) and off the main thread.
std::optional<std::vector<unsigned char>> screen_icc();

// hdr_reason: why the window shows SDR: "HDR display is switched off" when
// OMBREVALIS_HDR_DISPLAY says so, else the renderer's reason. Logged at
// start by report_hdr.
std::string hdr_reason();
void report_hdr();

}  // namespace ombrevalis::platform
