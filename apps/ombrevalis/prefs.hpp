// ui.json: reading the user-interface state at start-up, and the writer
// that keeps the file in step with the live state (only when it changed, at
// most every 3 seconds, at once when the library changes, atomically).
//
// The state itself belongs to the user interface (ui::state::UiState); the
// shell sees it through StateRules (reading) and StateSource (writing).
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "json/value.hpp"
#include "ui/state/state.hpp"

namespace ombrevalis {

// StateRules: how the user interface reads its state out of ui.json.
class StateRules {
 public:
  virtual ~StateRules() = default;
  // check_docking: none when the value of `docking` is a usable layout,
  // else why not.
  virtual std::optional<std::string> check_docking(const json::Value& docking) const = 0;
  // read: the state from the object (missing keys take their defaults),
  // brought into its allowed ranges; the error is the reader's text.
  virtual std::expected<json::Value, std::string> read(json::Value object) const = 0;
};

// UiStateRules: the user interface's own rules: the layout must read as a
// workspace and pass its check; the state is read with its defaults and
// cleaned, and handed on in its JSON form.
class UiStateRules : public StateRules {
 public:
  std::optional<std::string> check_docking(const json::Value& docking) const override;
  std::expected<json::Value, std::string> read(json::Value object) const override;
};

struct SettingsRead {
  std::optional<json::Value> ui_state;
  std::optional<std::string> notice;
  bool read_only = false;
};

// read_settings reads ui.json at `path` (none: nothing to read). A damaged
// file is moved aside as "ui.json.corrupt-{seconds}" except in an in-memory
// run; a file that cannot be read, a damaged one in an in-memory run or one
// that could not be set aside, and a refused layout make the run read-only.
SettingsRead read_settings(const std::optional<std::filesystem::path>& path, bool in_memory, const StateRules& rules,
                           std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// StateSource: what the writer needs of the live state.
class StateSource {
 public:
  virtual ~StateSource() = default;
  // library_problem: the library-problem screen is up (nothing is saved).
  virtual bool library_problem() const = 0;
  // library_path: the settings' libraryPath.
  virtual std::string library_path() const = 0;
  // docking_error: why the state's dock layout is unusable, or none.
  virtual std::optional<std::string> docking_error() const = 0;
  // pretty: the whole state as ui.json text, or the serialiser's error.
  virtual std::expected<std::string, std::string> pretty() const = 0;
};

class PrefsWriter {
 public:
  PrefsWriter(std::optional<std::filesystem::path> path, std::string last_written, std::string library_snapshot,
              bool read_only)
      : last_written_(std::move(last_written)),
        library_snapshot_(std::move(library_snapshot)),
        path_(std::move(path)),
        read_only_(read_only) {}

  // save writes the state when it differs from what was last written:
  // through ui.json.tmp, a data sync, a rename and a folder sync.
  [[nodiscard]] std::expected<void, std::string> save(const StateSource& state);

  // tick: the per-frame cadence at UI time `now` (seconds). A failure is
  // logged and appended to `notices` once per run of failures.
  void tick(double now, const StateSource& state, std::vector<std::string>& notices);

  const std::optional<std::filesystem::path>& path() const { return path_; }
  bool failing() const { return failing_; }
  bool read_only() const { return read_only_; }

 private:
  std::string last_written_;
  std::string library_snapshot_;
  std::optional<std::filesystem::path> path_;
  double last_check_ = 0.0;
  bool failing_ = false;
  bool read_only_;
};

// UiStateFile: the live UI state as the writer sees it.
class UiStateFile : public StateSource {
 public:
  // from_read: the state read at start-up (the JSON form UiStateRules
  // made), else the defaults.
  static ui::state::UiState from_read(const std::optional<json::Value>& read);

  explicit UiStateFile(ui::state::UiState* state) : state_(state) {}
  void set_library_problem(bool on) { problem_ = on; }

  bool library_problem() const override { return problem_; }
  std::string library_path() const override { return state_->settings.libraryPath; }
  std::optional<std::string> docking_error() const override;
  std::expected<std::string, std::string> pretty() const override { return state_->pretty(); }

 private:
  ui::state::UiState* state_;
  bool problem_ = false;
};

}  // namespace ombrevalis
