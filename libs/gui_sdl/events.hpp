// Translation of SDL events into the toolkit's input.
#pragma once

#include <SDL.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "gui/input.hpp"

namespace gui_sdl {

// key_from_keycode: the logical key of an SDL key code.
std::optional<gui::Key> key_from_keycode(SDL_Keycode code);
// key_from_scancode: the key at that position on a US layout.
std::optional<gui::Key> key_from_scancode(SDL_Scancode code);
gui::Modifiers modifiers_from_sdl(Uint16 mod);

// TypedKey: what a key press types, as the window system's keyboard layout
// says (see gui::Event::Key), and whether Alt itself was held (AltGr, a
// level key, is reported as Alt by SDL).
struct TypedKey {
  char32_t typed = 0, unshifted = 0, alone = 0;
  bool alt = false;
};
// remember_typed: keeps what a press typed for its SDL key event, which
// carries the returned mark (never 0) in its key symbol's spare field;
// typed_of: what was kept under a mark (the last 64 are kept).
Uint32 remember_typed(const TypedKey& typed);
std::optional<TypedKey> typed_of(Uint32 mark);
// watch_typed_keys: from now on each SDL key press the window system's
// event says more of is marked with what it typed (X11: the layout's
// character at the press's level); elsewhere it does nothing. Once, with
// the first window.
void watch_typed_keys(SDL_Window* window);

// Translator: turns each frame's SDL events into RawInput events. It keeps
// what spans frames: files of an unfinished drop batch, the window's size
// and scale.
class Translator {
 public:
  // clipboard: how paste events get their text.
  explicit Translator(std::function<std::string()> clipboard = {}) : clipboard_(std::move(clipboard)) {}

  // add: one SDL event into this frame's raw input.
  void add(const SDL_Event& e, gui::RawInput& raw);
  // set_window: the window's size in points and its pixels per point;
  // positions in events are divided by nothing (SDL gives points).
  void set_window(gui::Vec2 size_points, float pixels_per_point);
  // fill: screen rectangle and scale for this frame.
  void fill(gui::RawInput& raw) const;
  bool close_requested() const { return close_requested_; }
  void clear_close_request() { close_requested_ = false; }
  bool in_drop() const { return dropping_; }
  gui::Vec2 size() const { return size_; }
  float pixels_per_point() const { return ppp_; }

 private:
  std::function<std::string()> clipboard_;
  std::vector<gui::DroppedFile> drop_;
  bool dropping_ = false;
  // The key each held physical key was reported as when pressed, so that
  // its release names the same key; the last key press of the frame that
  // its text input may still describe.
  std::array<std::optional<gui::Key>, SDL_NUM_SCANCODES> held_{};
  std::optional<std::size_t> untyped_press_;
  SDL_Keycode untyped_sym_ = 0;
  bool close_requested_ = false;
  gui::Vec2 size_{1, 1};
  float ppp_ = 1;
};

}  // namespace gui_sdl
