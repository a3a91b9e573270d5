// The library-problem screen: when the library cannot be opened at start,
// a window over the dimmed main window offers to try again, choose another
// library, continue in a temporary session that saves nothing, or quit;
// during a temporary session a banner under the top bar says so.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "gui/ui.hpp"
#include "json/value.hpp"

namespace ui {
class OmbrevalisApp;
}

namespace ui::panels::library_problem {

// LibraryProblem: the library that could not be opened (path "" when no
// place for one was found), why, the files named at start waiting to be
// imported, and whether the user went on without a library.
struct LibraryProblem {
  std::string path;
  std::string error;
  std::vector<std::string> pending_import;
  bool temporary_session = false;

  // make: a record with nothing pending, not in a temporary session.
  static LibraryProblem make(std::string path, std::string error);
  // to_json: {"path", "error", "temporarySession", "pendingImport": count}.
  json::Value to_json() const;
  // reason: why it failed, for a sentence that names the path already:
  // the error without the engine's own "can't open library {path}: "
  // before it.
  std::string reason() const;
  bool operator==(const LibraryProblem&) const = default;
};

// Choice: the way out picked in the window.
enum class Choice : std::uint8_t { Retry, Choose, Temporary, Quit };

// choose: carries out a choice (what a click on its button does).
void choose(OmbrevalisApp& app, Choice choice);
// open: runs "app.openLibrary" (with the path when given) and applies the
// outcome to the record.
void open(OmbrevalisApp& app, const std::optional<std::string>& path);
// show: the backdrop and the window while there is a problem and no
// temporary session.
void show(OmbrevalisApp& app, gui::Context& ctx);
// banner: the temporary-session banner at the top of `ui`; the height it
// took (0 without a temporary session).
float banner(OmbrevalisApp& app, gui::Ui& ui);

}  // namespace ui::panels::library_problem
