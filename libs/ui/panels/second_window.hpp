// The second window: the active photo as large as it fits on black, for a
// second display, with no controls of its own. It is a top-level window of
// its own, drawn in the main window's frame pass with the same OpenGL
// context (so the textures are shared); where the windowing layer cannot
// open one, the same content floats in a window inside the main one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "gui/ui.hpp"
#include "ui/app/render.hpp"

namespace ui {
class OmbrevalisApp;
}

namespace ui::panels::second {

// render_box: the render size in pixels of an area `w` × `h` points at
// `ppp` pixels per point, each side 64 … cap (the texture limit held to
// 64 … 4096).
std::pair<std::uint64_t, std::uint64_t> render_box(float w, float h, float ppp, std::size_t max_texture_side);
// shown_slot: the texture painted: the Second slot's, the loupe's, then the
// grid thumbnail and the quick thumbnail of `photo`; none: black.
std::optional<render::Slot> shown_slot(const render::Renderer& renderer, render::PhotoId photo);

// body: the content drawn into `ui`.
void body(OmbrevalisApp& app, gui::Ui& ui);
// show: the window for this frame while "secondWindow" is on; closing it
// (its close button, or the system's close command) turns the flag off.
void show(OmbrevalisApp& app, gui::Context& ctx);

}  // namespace ui::panels::second
