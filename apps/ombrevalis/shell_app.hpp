// The running program until the application object exists: owns the engine
// session and the ui.json writer, answers control requests through the
// session on the GUI thread once per frame, and shuts down in order.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "control_server.hpp"
#include "engine/session.hpp"
#include "engine_control.hpp"
#include "prefs.hpp"
#include "services.hpp"
#include "startup.hpp"
#include "ui/app.hpp"
#include "window.hpp"

namespace ombrevalis {

// LibraryProblem: why no library is open, and the files waiting for one.
struct LibraryProblem {
  std::string path;
  std::string error;
  std::vector<std::string> pending_import;
};

// import_at_launch adds the files and folders named on the command line to
// the library where they lie (library.import in add mode); a refusal and
// each file that failed are logged at warn, the counts at info.
void import_at_launch(engine::Session& session, const std::vector<std::string>& paths);

class ShellApp : public window::App, public EngineHost {
 public:
  // create runs the window's creation steps: removes the window marker,
  // builds the session and opens the library (a failure becomes a library
  // problem over an empty session), queues the notices, prepares the
  // ui.json writer and starts the control server when a port was given.
  static std::unique_ptr<ShellApp> create(StartupPlan plan, std::shared_ptr<window::Context> context);

  void logic(window::Context& context) override;
  void ui_logic(gui::Context& ctx) override;
  void ui(gui::Context& ctx) override;
  void on_exit() override;

  // EngineHost
  void request_repaint() override { context_->request_repaint(); }
  void request_close() override { context_->request_close(); }
  std::expected<json::Value, std::string> run(engine::Session& session, std::string_view name,
                                              const json::Value& params) override;
  bool has_command(std::string_view name) const override;

  // shut_down saves ui.json and closes the library; the exit status (1
  // when queued library changes could not be written).
  int shut_down();

  engine::Session& session() { return session_; }
  const std::optional<LibraryProblem>& library_problem() const { return problem_; }
  const std::vector<std::string>& notices() const { return notices_; }
  const ui::Services& services() const { return services_; }
  ui::state::UiState& ui_state() { return ui_app_.state; }
  std::optional<std::uint16_t> control_port() const { return control_port_; }
  void set_control(ui::Receiver<ui::control::ControlRequest> requests) { requests_ = std::move(requests); }
  // answer_requests runs every control request waiting now.
  void answer_requests();

 private:
  ShellApp(std::shared_ptr<window::Context> context, engine::Session session, ui::state::UiState state,
           PrefsWriter prefs);

  std::shared_ptr<window::Context> context_;
  ui::OmbrevalisApp ui_app_;
  engine::Session& session_ = ui_app_.session;
  UiStateFile state_{&ui_app_.state};
  PrefsWriter prefs_;
  std::optional<LibraryProblem> problem_;
  std::vector<std::string> notices_;
  std::size_t notices_logged_ = 0;
  ui::Receiver<ui::control::ControlRequest> requests_;
  std::optional<std::uint16_t> control_port_;
  std::shared_ptr<control_server::Unwritten> unwritten_;
  // services: the platform's record, for the user interface to come.
  ui::Services services_;
};

}  // namespace ombrevalis
