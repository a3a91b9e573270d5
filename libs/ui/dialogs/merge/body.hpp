// The merge dialog's body: the preview area (520 × 360 points) on the left
// with the preview's progress, error and information line, and the column
// of controls (220 points) on the right, which edit the dialog's record.
// It only reads the merge state; the frame's poll runs the previews.
//
//   ui::dialogs::merge::body(app, ui, dialog.form);
#pragma once

#include "gui/ui.hpp"
#include "ui/dialogs/merge/dialog.hpp"
#include "ui/dialogs/merge/texts.hpp"

namespace ui {
class OmbrevalisApp;
}

namespace ui::dialogs::merge {

inline constexpr float kPreviewWidth = 520.0f;
inline constexpr float kPreviewHeight = 360.0f;
inline constexpr float kColumnWidth = 220.0f;
inline constexpr float kColumnGap = 12.0f;

// body: one frame of the dialog's form.
void body(const OmbrevalisApp& app, gui::Ui& ui, MergeDialog& dialog);

// fitted: the preview's rectangle for a w × h picture in `frame`: scaled
// (up or down) to fit, centred.
gui::Rect fitted(gui::Rect frame, std::uint32_t w, std::uint32_t h);

// file_name_in: the file names of the library's photos, for the texts
// that name photos.
NameOf file_name_in(const OmbrevalisApp& app);

// whole: a slider's value to the nearest whole number, halves away from zero.
double whole(double v);

}  // namespace ui::dialogs::merge
