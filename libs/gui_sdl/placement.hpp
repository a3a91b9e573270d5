// Where a new window goes: inside the usable area of a display (the screen
// without the desktop's panels and docks), never larger than it, never off
// every display.
#pragma once

#include <optional>
#include <span>

#include "gui/types.hpp"

namespace gui_sdl {

struct Placement {
  gui::Pos2 position;
  gui::Vec2 size;
  bool operator==(const Placement&) const = default;
};

// place_window: the window of `size` at `position` (none: centred) on the
// displays whose usable areas are `usable`, the first being the primary
// one. A position that leaves less than a strip of the window's top on any
// display moves to the primary display. The size shrinks to the display's
// usable area, and the window is moved until it lies inside it. No display
// known: none (the window system decides).
std::optional<Placement> place_window(gui::Vec2 size, std::optional<gui::Pos2> position,
                                      std::span<const gui::Rect> usable);

}  // namespace gui_sdl
