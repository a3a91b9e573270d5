// The program's window as the shell sees it: open it with a renderer, hand
// its context to the application, run frames until the application ends
// the process. The toolkit's shell (gui_sdl: SDL2 with an OpenGL 3.3
// context) carries it out.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "control_server.hpp"
#include "gpu/backend.hpp"
#include "gui/image.hpp"
#include "ui/control/headless.hpp"

namespace gui {
class Context;
struct RawInput;
}

namespace ombrevalis::window {

struct Options {
  std::string title = "Kessimbra Veloro";
  int width = 1600;
  int height = 1000;
  int min_width = ui::headless::kLeastWidth;
  int min_height = ui::headless::kLeastHeight;
  gpu::backend::WindowRenderer renderer;
  // icon: the window's icon (straight-alpha RGBA); none when empty.
  gui::ColorImage icon;
};

// Context: what the application may ask of the window. Repaints and close
// requests may come from any thread.
class Context : public control_server::Frames {
 public:
  // request_close: the window closes through its ordinary path to
  // App::on_exit; App::on_close_requested is not asked (a signal means
  // the end, whatever the user would be asked).
  virtual void request_close() = 0;
  // now: seconds of UI time since the window opened.
  virtual double now() const = 0;
};

class App {
 public:
  virtual ~App() = default;
  // raw_input_hook: may add to the frame's input before the toolkit reads it.
  virtual void raw_input_hook(gui::RawInput&) {}
  // logic: once per frame, before the frame is drawn.
  virtual void logic(Context& context) = 0;
  // ui_logic and ui: the user interface's state pass (after logic) and its
  // drawing pass, on the toolkit's context.
  virtual void ui_logic(gui::Context&) {}
  virtual void ui(gui::Context&) {}
  // on_close_requested: false keeps the window open.
  virtual bool on_close_requested() { return true; }
  // on_exit: the program's end; ends the process.
  virtual void on_exit() = 0;
};

using Create = std::function<std::unique_ptr<App>(std::shared_ptr<Context>)>;

// run opens the window and runs frames; `create` is called once, after the
// window and its drawing context exist. The error is the toolkit's text
// when the window or its context could not be made.
[[nodiscard]] std::expected<void, std::string> run(const Options& options, const Create& create);

// no_display_text: why no window can be shown, from the DISPLAY and
// WAYLAND_DISPLAY the program was given (none: unset or empty).
std::string no_display_text(const std::optional<std::string>& display, const std::optional<std::string>& wayland);

// display_problem: none when the window system answers; else why not.
// Without one SDL would fall back to its offscreen driver and draw where
// nobody sees it, so the program ends instead. A video driver chosen with
// SDL_VIDEODRIVER is taken as asked (tests use the offscreen driver).
// When the window system answers, SDL's video is left started for run.
std::optional<std::string> display_problem();

// app_id: the desktop's name for the program's windows (X11 WM_CLASS,
// Wayland app id).
inline constexpr const char* app_id = "com.kessimbra.Veloro";

// name_windows: gives the program's windows app_id. SDL 2 takes a window's
// class from the environment (SDL_VIDEO_X11_WMCLASS, and
// SDL_VIDEO_WAYLAND_WMCLASS on Wayland) once, when its video starts; it has
// no hint for it, so SDL_SetHint does not reach it. Programs the window
// starts inherit them. Call first thing in main, before any thread starts
// (it changes the environment).
void name_windows();

// headless: the window is on no screen anyone sees: SDL's offscreen or
// dummy driver (SDL_VIDEODRIVER), or a virtual X server its starter says
// nobody watches (OMBREVALIS_HEADLESS set and not "0", as scripts/run.sh
// sets it).
bool headless();

// on_display_lost: `lost` is called when the connection to the X server
// breaks (the server ended), on the thread whose call found it out, with
// the display's name; it must not return (Xlib ends the process when it
// does, without anything saved).
void on_display_lost(void (*lost)(const char* display));

// watch_signals makes SIGINT, SIGTERM and SIGHUP close the window through
// its ordinary path (so the library is saved); before the window exists
// they end the process at once, and so does a second request while the
// window closes (same_request). Call first thing in main, before any
// thread starts.
void watch_signals();

// kSameMoment: how soon after a signal another one is taken as the same
// request (a signal sent to the program's whole group reaches it from more
// than one sender: the kernel and a shell, or a shell and its scripts).
inline constexpr std::chrono::milliseconds kSameMoment{1000};

// same_request: whether signal `sig` (its si_code `code`, from `sender`)
// that came `since_last` after the one before, while the window closes, is
// the request already being answered rather than a second one. The same
// request is one the program's own `parent` sent (what a starter such as
// run.sh passes on of a Ctrl+C, or the kernel's parent-death signal when
// that parent ends, which follows the signal that ended it), a hang-up
// (the kernel and the terminal's shell each send one when the terminal
// closes), or any signal within kSameMoment of the one before.
bool same_request(int sig, int code, pid_t sender, pid_t parent, std::chrono::steady_clock::duration since_last);

// FailureWitnesses: who else learns that a start failed.
struct FailureWitnesses {
  bool terminal = false;    // standard error is a terminal
  bool controlled = false;  // a control channel was asked for (a program drives it)
  bool headless = false;    // headless(): no screen anyone sees
  bool no_prefs = false;    // OMBREVALIS_NO_PREFS (a test run)
  bool screen = false;      // on_screen(): a display the box can show on
};
// on_screen: a display is named (DISPLAY or WAYLAND_DISPLAY) and SDL's
// video driver is its own choice or that display's (x11, wayland).
bool on_screen();
// failure_box_wanted: whether a start that failed is shown in a message
// box besides its sentence on standard error: only on a screen a person
// sees, when nothing else tells them (started from a launcher).
bool failure_box_wanted(const FailureWitnesses& witnesses);

// kFailureBoxWait: how long a failure's message box may hold the end.
inline constexpr std::chrono::milliseconds kFailureBoxWait{30000};

// message_box shows an error box with one OK button in a process of its
// own (this program again, message_box_process), waiting until it is
// answered, its display goes away or `bound` passes (then it is closed,
// with whatever it started); false when it was not answered.
bool message_box(const std::string& title, const std::string& text, std::chrono::milliseconds bound);

// message_box_process: in the process message_box starts, shows the box
// and gives the exit status; none in any other. Call first thing in main.
std::optional<int> message_box_process(int argc, char** argv);

}  // namespace ombrevalis::window
