// The running program around the application object: owns the ui.json
// writer, starts the control server (whose requests the application object
// answers once per frame), and shuts down in order.
#pragma once

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "control_server.hpp"
#include "engine/session/session.hpp"
#include "prefs.hpp"
#include "services.hpp"
#include "startup.hpp"
#include "ui/app/app.hpp"
#include "window.hpp"

namespace ombrevalis {

using LibraryProblem = ui::panels::library_problem::LibraryProblem;

// OpenedLibrary: the session a start begins from, its library opened, or
// an empty session and the problem that kept the library closed.
struct OpenedLibrary {
  engine::Session session;
  std::optional<LibraryProblem> problem;
  // made: the library was made by this opening, in a folder that held
  // none (parents_made: with folders above it that were not there);
  // photos_there: the photo files that folder held already (no demo
  // photos are painted beside them: they are offered for import instead).
  bool made = false;
  bool parents_made = false;
  std::vector<std::string> photos_there;
};

// open_library_for: the plan's session, its library opened (logged with
// its photo count and time).
OpenedLibrary open_library_for(const StartupPlan& plan);

struct OpeningLibrary {
  std::future<OpenedLibrary> result;
  OpeningLibrary() = default;
  OpeningLibrary(const OpeningLibrary&) = delete;
  OpeningLibrary& operator=(const OpeningLibrary&) = delete;
  // An opened library nobody took is closed, its lock let go.
  ~OpeningLibrary();
};

class ShellApp : public window::App {
 public:
  // create runs the window's creation steps: removes the window marker,
  // queues the notices, prepares the ui.json writer and starts the control
  // server when a port was given. The session and library `opening` makes
  // are taken by the first frame after they are ready (an empty session
  // stands in until then); without `opening` it builds the session and
  // opens the library itself. A failure becomes a library problem over an
  // empty session.
  static std::unique_ptr<ShellApp> create(StartupPlan plan, std::shared_ptr<window::Context> context,
                                          std::shared_ptr<OpeningLibrary> opening = nullptr);

  void raw_input_hook(gui::RawInput& raw) override { ui_app_.raw_input_hook(raw); }
  void logic(window::Context& context) override;
  void ui_logic(gui::Context& ctx) override;
  void ui(gui::Context& ctx) override;
  // on_close_requested: false while the user is asked whether to quit
  // without saving.
  bool on_close_requested() override;
  void on_exit() override;

  // shut_down saves ui.json and closes the library; the exit status (1
  // when queued library changes could not be written).
  int shut_down();

  engine::Session& session() { return session_; }
  const std::optional<LibraryProblem>& library_problem() const { return ui_app_.library_problem; }
  const std::vector<ui::Notice>& notices() const { return notices_; }
  const ui::Services& services() const { return services_; }
  ui::state::UiState& ui_state() { return ui_app_.state; }
  std::optional<std::uint16_t> control_port() const { return control_port_; }
  // set_control: the control server's requests, answered by the user
  // interface once per frame.
  void set_control(ui::Receiver<ui::control::ControlRequest> requests) { ui_app_.with_control(std::move(requests)); }

 private:
  ShellApp(std::shared_ptr<window::Context> context, engine::Session session, ui::state::UiState state,
           PrefsWriter prefs);
  // attach_session: the window's hooks on the session (waking the window,
  // the mask service, the sidecar writes).
  void attach_session();
  // adopt: the opened library (or the empty session and its problem)
  // becomes the application's: its warnings become notices, and the files
  // named at launch are imported, or wait in the problem.
  void adopt(OpenedLibrary opened);
  // adopt_if_opened: adopt once the library being opened is ready; false
  // while it is still opening.
  bool adopt_if_opened();
  // kOpeningLook: how soon a window whose library is opening looks again.
  static constexpr double kOpeningLook = 0.03;

  std::shared_ptr<window::Context> context_;
  ui::OmbrevalisApp ui_app_;
  engine::Session& session_ = ui_app_.session;
  UiStateFile state_{&ui_app_.state};
  PrefsWriter prefs_;
  std::vector<ui::Notice> notices_;
  std::size_t notices_logged_ = 0;
  std::optional<std::uint16_t> control_port_;
  std::shared_ptr<control_server::Unwritten> unwritten_;
  // token_file_: this program's control token file, removed at exit.
  std::shared_ptr<control_server::TokenFile> token_file_;
  // services: the platform's record (the user interface holds a copy).
  ui::Services services_;
  // after_first_frame_: the work held back until the first frame was
  // drawn (rendering and painting photos, the GPU probe) has been let go.
  bool after_first_frame_ = false;
  // opening_: the library being opened beside the window; none once it is
  // in (or when it was opened before the window).
  std::shared_ptr<OpeningLibrary> opening_;
  std::vector<std::string> launch_paths_;
  // remember_library_: the library opens from the default folder, and is
  // remembered (settings.libraryPath) once it is open.
  bool remember_library_ = false;
  // named_library_: the library folder was named (--library or
  // OMBREVALIS_LIBRARY): one made there with the folders above it is said
  // to be new.
  bool named_library_ = false;
  // kMadeToast: how long the toast of a new library stays.
  static constexpr double kMadeToast = 6.0;
};

}  // namespace ombrevalis
