// The Export dialog: the body and the rules its rows follow.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/exporting/exports.hpp"
#include "ui/dialogs/host.hpp"

namespace ui::dialogs {

// bit_depths: the bit-depth choices of a format, the default first (none:
// the format has no bit-depth row).
std::vector<std::pair<std::uint8_t, std::string>> bit_depths(engine::exports::ExportFormat format);
// has_quality: the format has a quality row.
bool has_quality(engine::exports::ExportFormat format);
// switch_mode: a size mode chosen: megapixels start at 12, percent at 50,
// and a pixel mode reached from those at 2048.
void switch_mode(engine::exports::Resize& resize, engine::exports::ResizeMode mode);
// default_watermark: "© " at the engine's defaults.
engine::exports::Watermark default_watermark();

void export_body(gui::Ui& ui, state::Dialog& dialog, BodyFrame& frame);

}  // namespace ui::dialogs
