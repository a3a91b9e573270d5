// The import window's content, drawn by the dialog host each frame: the
// summary header with Check All and Uncheck All, the file-type toggles,
// the grid of candidate cells (thumbnail, check box, badge, name) and the
// rows for the transfer mode, destination folders, file names, the album
// and the keywords. It only edits the window's state.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "gui/ui.hpp"
#include "ui/dialogs/import/dialog.hpp"

namespace ui {
class OmbrevalisApp;
}

namespace ui::dialogs::import {

void body(OmbrevalisApp& app, gui::Ui& ui, ImportDialog& dialog);

// columns: the grid's column count for a width: ⌊(w + 6) / 122⌋, at least 1.
std::size_t columns(float width);
// badge: the cell's badge ("Unreadable", "In library" …); none for a plain file.
std::optional<std::string> badge(const OmbrevalisApp& app, const ImportDialog& dialog, std::size_t i);
// cell_name: the file name as the cell shows it (17 characters and "…"
// past 18).
std::string cell_name(const std::string& name);
// hover_text: the path, size, format, megabytes and capture time.
std::string hover_text(const ImportCandidate& c);
// click: a click on cell i (Shift: the range from the anchor).
void click(ImportDialog& dialog, std::size_t i, bool shift);
// header_text: "13 found · 12 selected" in the UI language.
std::string header_text(std::size_t found, std::size_t selected);

}  // namespace ui::dialogs::import
