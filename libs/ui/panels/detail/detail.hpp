// The loupe (the Detail view): the active photo large, at the zoom and pan
// of the UI state, with the filmstrip below, the before/after modes, the
// soft-proof paper, the clipping outlines, the info overlay, the
// navigator, the pills and the crop overlay.
//
//   ui::panels::detail::show(app, ui);   // every frame the view is Detail
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/photo.hpp"
#include "gui/ui.hpp"
#include "pipeline/geometry.hpp"
#include "pipeline/output.hpp"
#include "ui/app/render.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/state/enums.hpp"

namespace ui {
class OmbrevalisApp;
}

namespace ui::panels::detail {

// loupe_frame: the photo's coordinate frame (the crop applied or not).
pipeline::geometry::Frame loupe_frame(const catalog::model::Photo& photo, bool apply_crop);
// output_side: a frame's output side rounded, 1 … 10^9.
std::uint64_t output_side(double v);

// navigate_gesture: wheel, trackpad and pinch over one view rect showing
// `image`; true when it moved the view (through view.navigate).
bool navigate_gesture(OmbrevalisApp& app, gui::Ui& ui, const gui::Response& loupe, gui::Rect view, gui::Rect image,
                      float out_w);
// pan_image: a drag of the image by `d` points (through view.navigate).
void pan_image(OmbrevalisApp& app, gui::Rect view, gui::Rect image, gui::Vec2 d);

// draw_slot: the best texture for the slot's photo fitted into `target`
// and clipped to `clip`: the slot's own ("render"), else the quick view
// ("cached", "embedded", "small", "preview"), else a thumbnail ("thumb");
// "none" when there is nothing to draw.
std::string draw_slot(const gui::Painter& painter, const render::Renderer& renderer, render::Slot slot,
                      catalog::model::PhotoId photo, gui::Rect target, gui::Rect clip);

// fitted: the largest rect of the texture's aspect inside `target`, centred.
gui::Rect fitted(gui::Rect target, std::uint64_t tex_w, std::uint64_t tex_h);

// quick_label: the source label of a quick view of kind `kind`.
std::string_view quick_label(std::uint8_t kind);

// proof_label: "Proof Preview · {}" in the language, with the space's name.
std::string proof_label(i18n::Locale locale, pipeline::output::OutputSpace space);

// grid_rows: the geometry grid's row count n for an image rect w × h.
int grid_rows(float w, float h);

// split_point: the centre of the visible part of the image.
gui::Pos2 split_point(gui::Rect area, gui::Rect image);

// Status pills.
// pill_rect: a pill of text width `text_w` at the bottom of `anchor`, moved
// above `avoid` when it would touch it (grown by 8).
gui::Rect pill_rect(gui::Rect anchor, float text_w, bool icon, std::optional<gui::Rect> avoid);
gui::Rect loupe_pill(gui::Ui& ui, gui::Rect clip, gui::Rect anchor, std::optional<gui::Rect> avoid,
                     const std::string& id, const std::string& text, bool icon);

// Info overlay, filter pill, navigator and preview-only pill.
// date_text: the capture (else import) time as "2024-05-01 10:22".
std::string date_text(const catalog::model::Photo& photo);
// info_lines: the overlay's lines for "basic" or "exposure".
std::vector<std::string> info_lines(const catalog::model::Photo& photo, state::InfoOverlay mode);
// filter_pill_text: "Filtered: {}" in the language.
std::string filter_pill_text(i18n::Locale locale, std::string_view chips);
// preview_only_text: "Preview only — editing the camera's embedded JPEG ({})".
std::string preview_only_text(i18n::Locale locale, std::string_view variant);
// navigator_size: the navigator's size for an image of aspect w / h.
gui::Vec2 navigator_size(float w, float h);
// navigator_pan: the pan a click at `p` on the navigator asks for.
std::pair<float, float> navigator_pan(gui::Rect navigator, gui::Pos2 p);

void info_overlay(gui::Ui& ui, gui::Rect area, const catalog::model::Photo& photo, state::InfoOverlay mode);
void filter_pill(OmbrevalisApp& app, gui::Ui& ui, gui::Rect area);
// navigator: draws it when the image overflows; its rect grown by 5
// (the pills' avoid rect) when drawn.
std::optional<gui::Rect> navigator(OmbrevalisApp& app, gui::Ui& ui, gui::Rect area, gui::Rect image,
                                   catalog::model::PhotoId photo);
void preview_only_pill(gui::Ui& ui, gui::Rect area, std::string_view reason);

// menu_column: a context menu's items in a column as wide as the grid's
// photo menu, marked as a menu so that menu buttons open submenus.
void menu_column(gui::Ui& menu, const std::function<void(gui::Ui&)>& fn);

// filmstrip: the strip of the visible photos in `band`.
void filmstrip(OmbrevalisApp& app, gui::Ui& ui, gui::Rect band);
// film_stem: the file name without its extension, cut to 13 characters
// and "…" when longer than 14.
std::string film_stem(std::string_view file_name);

}  // namespace ui::panels::detail
