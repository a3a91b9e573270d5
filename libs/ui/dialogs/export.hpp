// The Export dialog: the body, its size block and watermark preview, and
// the rules its rows follow.
//
// The dialog's record keeps the options being edited as their JSON
// (`options`, with the size kept there while Full size is ticked), the
// folder (`dir`), the name for a new preset (`formText`), the file-size
// limit in KB (`formNumber`, 0 = off) and Full size (`formFlag`);
// `export_dialog_params` folds them into the parameters of an export.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "develop/controls.hpp"
#include "engine/exporting/exports.hpp"
#include "raster/image.hpp"
#include "ui/app/render.hpp"
#include "ui/dialogs/host.hpp"

namespace ui::dialogs {

// bit_depths: the bit-depth choices of a format, the default first (none:
// the format has no bit-depth row).
std::vector<std::pair<std::uint8_t, std::string>> bit_depths(engine::exports::ExportFormat format);
// has_quality: the format has a quality row (JPEG XL only while lossy).
bool has_quality(engine::exports::ExportFormat format, bool jxl_lossless = false);
// switch_mode: a size mode chosen: megapixels start at 12, percent at 50,
// a pixel mode reached from those at 2048; Width × Height takes the value
// as its height while that is 0.
void switch_mode(engine::exports::Resize& resize, engine::exports::ResizeMode mode);
// default_watermark: "© " at the engine's defaults.
engine::exports::Watermark default_watermark();
// default_resize: long edge 2048, Don't enlarge ticked.
engine::exports::Resize default_resize();
// inset_enabled: the horizontal inset applies to the left and right
// columns, the vertical one to the top and bottom rows.
std::pair<bool, bool> inset_enabled(engine::exports::Anchor anchor);
// shows_start_number: the naming template numbers its files.
bool shows_start_number(std::string_view naming);

// clamp_u32: a slider's value as a whole number within 0 … 4294967295.
std::uint32_t clamp_u32(double v);
// The dialog's slider rows, by id ("export.quality", "export.sizePx" …).
const develop::controls::ControlSpec& export_control(std::string_view id);

// export_dialog_params: the export's parameters from the dialog's fields:
// no size when Full size is ticked, no file-size limit at 0.
json::Value export_dialog_params(const engine::exports::ExportOptions& options, bool full_size,
                                 const engine::exports::Resize& resize, std::uint32_t limit_kb);
// apply_preset: the named preset's options replace the dialog's, the
// folder and the preset name stay; false (nothing changed) when the
// session cannot resolve it.
bool apply_preset(const engine::Session& session, state::dialogs::Export& dialog, std::string_view name);
// save_preset: runs export.savePreset with the trimmed name and shows the
// outcome as a toast; the name is emptied on success. Nothing for a blank
// name.
void save_preset(OmbrevalisApp& app, const gui::Context* ctx, state::dialogs::Export& dialog);

// export_combo: a combo box registered as "combo:{salt}" showing `shown`,
// its entries "comboItem:{salt}:{i}" (the `selected` one marked, a
// separator before entry `separator_before`); the entry clicked, if any.
std::optional<std::size_t> export_combo(gui::Ui& ui, std::string_view salt, const std::string& shown, float width,
                                        const std::vector<std::string>& entries, std::optional<std::size_t> selected,
                                        std::optional<std::size_t> separator_before = std::nullopt);

// export_size: the size block over Full size, the size and the ppi.
void export_size(gui::Ui& ui, bool& full_size, engine::exports::Resize& resize, std::uint16_t& ppi);

// ---- watermark preview

// preview_width: the preview's width in pixels, in steps of 128 within
// 128 … 2048.
std::uint64_t preview_width(float available_points, float pixels_per_point);
// preview_key: the base picture's key over the photo, the catalog's
// generation and the preview width.
std::uint64_t preview_key(catalog::model::PhotoId photo, std::uint64_t catalog_generation, std::uint64_t width);

// PreviewBase: the base picture of the preview under its key, with the
// generation raised by every result taken.
struct PreviewBase {
  std::uint64_t key = 0;
  bool made = false;
  std::uint8_t generation = 0;
  std::uint8_t stage = 0;  // the next job: 0 the thumbnail, 1 the render, 2 none
  bool jobs_made = false;
  std::uint64_t job_key = 0;
  std::uint64_t composites = 0;  // composites made under this key
  std::variant<std::monostate, raster::Image<raster::Rgba8>, std::string> result;
};
gui::Id preview_base_id();
// take_picture: the renderer's picture of the base's current job, when it
// is that job's; an error never replaces an image.
bool take_picture(PreviewBase& base, render::Picture picture);
// watermark_preview: `photo` (the first the export names) with the
// watermark drawn on it, the export's resize giving the watermark's scale.
void watermark_preview(OmbrevalisApp& app, gui::Ui& ui, std::optional<catalog::model::PhotoId> photo,
                       const engine::exports::Watermark& watermark, const std::optional<engine::exports::Resize>& resize);

void export_body(gui::Ui& ui, state::Dialog& dialog, BodyFrame& frame);

}  // namespace ui::dialogs
