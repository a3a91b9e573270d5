// Input of one frame: the events the platform delivered and facts about the
// window, gathered by the shell into a RawInput and handed to Context::run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "gui/id.hpp"
#include "gui/image.hpp"
#include "gui/types.hpp"

namespace gui {

// Key is a key by its meaning: the logical key of a press, or the key at a
// position on a US layout when used as a physical key.
enum class Key : std::uint8_t {
  ArrowDown, ArrowLeft, ArrowRight, ArrowUp,
  Escape, Tab, Backspace, Enter, Space, Insert, Delete, Home, End, PageUp, PageDown,
  Copy, Cut, Paste,
  Colon, Comma, Backslash, Slash, Pipe, Questionmark, OpenBracket, CloseBracket, Backtick,
  Minus, Period, Plus, Equals, Semicolon, Quote,
  Num0, Num1, Num2, Num3, Num4, Num5, Num6, Num7, Num8, Num9,
  A, B, C, D, E, F, G, H, I, J, K, L, M, N, O, P, Q, R, S, T, U, V, W, X, Y, Z,
  F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
  F13, F14, F15, F16, F17, F18, F19, F20, F21, F22, F23, F24,
  Count_
};
inline constexpr std::size_t KEY_COUNT = static_cast<std::size_t>(Key::Count_);

// key_name is the key's canonical name ("ArrowDown", "A", "F5", "Plus").
std::string_view key_name(Key key);
// key_symbol is the short text shown in shortcuts ("⏎" is not used: "Enter",
// "+", "-", "/", "A").
std::string_view key_symbol(Key key);
// key_from_name takes a canonical name, a symbol ("+", "[") or a common
// alias ("Esc", "Return", "Del", "PgUp"); names are matched exactly.
std::optional<Key> key_from_name(std::string_view name);

// Modifiers: `command` is the platform's command modifier (Cmd on Apple
// systems, Ctrl elsewhere); `mac_cmd` is the Apple Command key itself.
struct Modifiers {
  bool alt = false, ctrl = false, shift = false, mac_cmd = false, command = false;
  constexpr bool operator==(const Modifiers&) const = default;
  static constexpr Modifiers none() { return {}; }
  static constexpr Modifiers ALT() { return {true, false, false, false, false}; }
  static constexpr Modifiers CTRL() { return {false, true, false, false, false}; }
  static constexpr Modifiers SHIFT() { return {false, false, true, false, false}; }
  // COMMAND is the command modifier on this platform (Ctrl on Linux).
  static constexpr Modifiers COMMAND() { return {false, true, false, false, true}; }
  bool is_none() const { return !alt && !ctrl && !shift && !mac_cmd && !command; }
  bool any() const { return !is_none(); }
  Modifiers operator|(Modifiers o) const {
    return {alt || o.alt, ctrl || o.ctrl, shift || o.shift, mac_cmd || o.mac_cmd, command || o.command};
  }
  // matches_logically: the pattern's modifiers are down and no others,
  // except that Shift is ignored when the pattern does not name it (a key
  // that needs Shift to type).
  bool matches_logically(Modifiers pattern) const;
  // matches_exact: the same five flags, with command and ctrl/mac_cmd
  // treated as one key on this platform.
  bool matches_exact(Modifiers pattern) const;
};

enum class PointerButton : std::uint8_t { Primary, Secondary, Middle, Extra1, Extra2 };
inline constexpr std::size_t POINTER_BUTTON_COUNT = 5;

enum class MouseWheelUnit : std::uint8_t { Point, Line, Page };
enum class TouchPhase : std::uint8_t { Start, Move, End, Cancel };

// Accessibility actions a screen reader or a test may ask of a widget.
enum class AccessAction : std::uint8_t { Click, Focus, Blur, SetValue, Increment, Decrement };

// One input event. Events arrive in the order the platform delivered them.
struct Event {
  struct Key {
    gui::Key key;
    std::optional<gui::Key> physical_key;
    bool pressed = true;
    bool repeat = false;
    Modifiers modifiers;
    // What the press types on the keyboard's layout, 0 where the platform
    // does not say (then `key` is all there is): `typed` with the press's
    // Shift and level keys (AltGr) and without Ctrl and Alt, `unshifted`
    // the same without Shift, `alone` the key with neither. A character
    // the layout reaches with Shift types differently from `unshifted`.
    char32_t typed = 0;
    char32_t unshifted = 0;
    char32_t alone = 0;
    // shift_typed: Shift was needed for the typed character.
    bool shift_typed() const { return typed != 0 && typed != unshifted; }
  };
  struct Text { std::string text; };
  struct Copy {};
  struct Cut {};
  struct Paste { std::string text; };
  struct PointerMoved { Pos2 pos; };
  struct PointerButton {
    Pos2 pos;
    gui::PointerButton button = gui::PointerButton::Primary;
    bool pressed = true;
    Modifiers modifiers;
    // click_of: on a release fed by injected input (the control channel,
    // the test harness), which click of one injected click it ends (1, or
    // 2 and 3 for a double and a triple click); 0 for the user's input.
    // Injected input feeds each press and release in a frame of its own,
    // and on a busy machine those frames can take longer than a click may
    // be held or a double click may pause: an injected click is a click
    // however long its frames took.
    std::uint8_t click_of = 0;
  };
  struct PointerGone {};
  struct MouseWheel {
    MouseWheelUnit unit = MouseWheelUnit::Point;
    Vec2 delta;
    Modifiers modifiers;
    TouchPhase phase = TouchPhase::Move;
  };
  struct Zoom { float factor = 1; };
  struct ModifiersChanged { Modifiers modifiers; };
  // Screenshot: the picture a viewport screenshot command asked for, with
  // the command's user value.
  struct Screenshot {
    std::uint64_t user_data = 0;
    std::shared_ptr<const ColorImage> image;
  };
  struct WindowFocused { bool focused = true; };
  // Ime: input-method composition. Preedit text is shown but not yet part of
  // the text; Commit delivers the final text.
  struct Ime {
    enum class Kind : std::uint8_t { Enabled, Preedit, Commit, Disabled } kind = Kind::Preedit;
    std::string text;
  };
  struct Access {
    Id target;
    AccessAction action = AccessAction::Click;
    double value = 0;
  };
  using Variant = std::variant<Key, Text, Copy, Cut, Paste, PointerMoved, PointerButton, PointerGone, MouseWheel, Zoom,
                               ModifiersChanged, Screenshot, WindowFocused, Ime, Access>;
  Variant v;

  template <class T>
  Event(T value) : v(std::move(value)) {}  // NOLINT: events are built from their kinds
  template <class T>
  const T* get() const { return std::get_if<T>(&v); }
  template <class T>
  T* get() { return std::get_if<T>(&v); }
};

// DroppedFile: a file dropped onto the window.
struct DroppedFile {
  std::filesystem::path path;
  std::string name;
};

// ViewportInfo: what the platform knows about the window.
struct ViewportInfo {
  std::optional<float> native_pixels_per_point;
  std::optional<Rect> inner_rect;  // in points
  std::optional<Rect> outer_rect;
  std::optional<bool> focused;
  std::optional<bool> fullscreen;
  std::optional<bool> maximized;
  std::optional<bool> minimized;
  bool close_requested = false;
};

// RawInput: everything the platform tells the toolkit for one frame.
struct RawInput {
  // screen_rect: the window's content in points; none keeps the last one.
  std::optional<Rect> screen_rect;
  ViewportInfo viewport;
  // max_texture_side: the largest texture the renderer takes.
  std::optional<std::size_t> max_texture_side;
  // time in seconds since some start; none lets the context count frames.
  std::optional<double> time;
  float predicted_dt = 1.0f / 60.0f;
  Modifiers modifiers;
  std::vector<Event> events;
  std::vector<DroppedFile> dropped_files;
  std::vector<DroppedFile> hovered_files;
  bool focused = true;
};

}  // namespace gui
