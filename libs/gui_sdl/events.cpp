/*
 * Translates SDL events, one at a time, into the toolkit's per-frame RawInput. Translator::add
 * switches on the event type; key events pass through two lookups, the key code giving the meaning
 * and the scan code the position. What a press types comes either from remember_typed, whose mark
 * travels in the key event and is looked up by typed_of, or from the text input that follows an
 * unmarked press. State that outlives a frame stays in the Translator, and fill copies the size
 * and scale into the frame's input.
 */
#include "gui_sdl/events.hpp"

#include <cmath>
#include <filesystem>

namespace gui_sdl {

using gui::Key;

// The ranges are mapped by offset, so they rely on the Key enumerators running in the same order
// without gaps: SDLK_c is 2 past SDLK_a and gives Key::A + 2. A code in neither the ranges nor the
// switch gives nullopt.
std::optional<Key> key_from_keycode(SDL_Keycode c) {
  if (c >= SDLK_a && c <= SDLK_z) return static_cast<Key>(static_cast<int>(Key::A) + (c - SDLK_a));
  if (c >= SDLK_0 && c <= SDLK_9) return static_cast<Key>(static_cast<int>(Key::Num0) + (c - SDLK_0));
  // SDL numbers the keypad 1 to 9 and then 0, so KP_0 cannot join this range and has its own case
  // below.
  if (c >= SDLK_KP_1 && c <= SDLK_KP_9) return static_cast<Key>(static_cast<int>(Key::Num1) + (c - SDLK_KP_1));
  if (c >= SDLK_F1 && c <= SDLK_F12) return static_cast<Key>(static_cast<int>(Key::F1) + (c - SDLK_F1));
  if (c >= SDLK_F13 && c <= SDLK_F24) return static_cast<Key>(static_cast<int>(Key::F13) + (c - SDLK_F13));
  switch (c) {
    case SDLK_DOWN: return Key::ArrowDown;
    case SDLK_LEFT: return Key::ArrowLeft;
    case SDLK_RIGHT: return Key::ArrowRight;
    case SDLK_UP: return Key::ArrowUp;
    case SDLK_ESCAPE: return Key::Escape;
    case SDLK_TAB: return Key::Tab;
    case SDLK_BACKSPACE: return Key::Backspace;
    case SDLK_RETURN:
    case SDLK_RETURN2:
    case SDLK_KP_ENTER: return Key::Enter;
    case SDLK_SPACE: return Key::Space;
    case SDLK_INSERT: return Key::Insert;
    case SDLK_DELETE: return Key::Delete;
    case SDLK_HOME: return Key::Home;
    case SDLK_END: return Key::End;
    case SDLK_PAGEUP: return Key::PageUp;
    case SDLK_PAGEDOWN: return Key::PageDown;
    case SDLK_COPY: return Key::Copy;
    case SDLK_CUT: return Key::Cut;
    case SDLK_PASTE: return Key::Paste;
    case SDLK_COLON: return Key::Colon;
    case SDLK_COMMA: return Key::Comma;
    case SDLK_BACKSLASH: return Key::Backslash;
    case SDLK_SLASH:
    case SDLK_KP_DIVIDE: return Key::Slash;
    case SDLK_QUESTION: return Key::Questionmark;
    case SDLK_LEFTBRACKET: return Key::OpenBracket;
    case SDLK_RIGHTBRACKET: return Key::CloseBracket;
    case SDLK_BACKQUOTE: return Key::Backtick;
    case SDLK_MINUS:
    case SDLK_KP_MINUS: return Key::Minus;
    case SDLK_PERIOD:
    case SDLK_KP_PERIOD: return Key::Period;
    case SDLK_PLUS:
    case SDLK_KP_PLUS: return Key::Plus;
    case SDLK_EQUALS:
    case SDLK_KP_EQUALS: return Key::Equals;
    case SDLK_SEMICOLON: return Key::Semicolon;
    case SDLK_QUOTE: return Key::Quote;
    case SDLK_KP_0: return Key::Num0;
    default: return std::nullopt;
  }
}

// Here 0 comes after 9 in SDL's numbering, unlike in the key codes, so the digit range starts at 1
// and 0 is a case. Keypad positions have no entry and give nullopt.
std::optional<Key> key_from_scancode(SDL_Scancode s) {
  if (s >= SDL_SCANCODE_A && s <= SDL_SCANCODE_Z) return static_cast<Key>(static_cast<int>(Key::A) + (s - SDL_SCANCODE_A));
  if (s >= SDL_SCANCODE_1 && s <= SDL_SCANCODE_9) return static_cast<Key>(static_cast<int>(Key::Num1) + (s - SDL_SCANCODE_1));
  if (s >= SDL_SCANCODE_F1 && s <= SDL_SCANCODE_F12) return static_cast<Key>(static_cast<int>(Key::F1) + (s - SDL_SCANCODE_F1));
  switch (s) {
    case SDL_SCANCODE_0: return Key::Num0;
    case SDL_SCANCODE_DOWN: return Key::ArrowDown;
    case SDL_SCANCODE_LEFT: return Key::ArrowLeft;
    case SDL_SCANCODE_RIGHT: return Key::ArrowRight;
    case SDL_SCANCODE_UP: return Key::ArrowUp;
    case SDL_SCANCODE_ESCAPE: return Key::Escape;
    case SDL_SCANCODE_TAB: return Key::Tab;
    case SDL_SCANCODE_BACKSPACE: return Key::Backspace;
    case SDL_SCANCODE_RETURN: return Key::Enter;
    case SDL_SCANCODE_SPACE: return Key::Space;
    case SDL_SCANCODE_INSERT: return Key::Insert;
    case SDL_SCANCODE_DELETE: return Key::Delete;
    case SDL_SCANCODE_HOME: return Key::Home;
    case SDL_SCANCODE_END: return Key::End;
    case SDL_SCANCODE_PAGEUP: return Key::PageUp;
    case SDL_SCANCODE_PAGEDOWN: return Key::PageDown;
    case SDL_SCANCODE_COMMA: return Key::Comma;
    case SDL_SCANCODE_BACKSLASH: return Key::Backslash;
    case SDL_SCANCODE_SLASH: return Key::Slash;
    case SDL_SCANCODE_LEFTBRACKET: return Key::OpenBracket;
    case SDL_SCANCODE_RIGHTBRACKET: return Key::CloseBracket;
    case SDL_SCANCODE_GRAVE: return Key::Backtick;
    case SDL_SCANCODE_MINUS: return Key::Minus;
    case SDL_SCANCODE_PERIOD: return Key::Period;
    case SDL_SCANCODE_EQUALS: return Key::Equals;
    case SDL_SCANCODE_SEMICOLON: return Key::Semicolon;
    case SDL_SCANCODE_APOSTROPHE: return Key::Quote;
    default: return std::nullopt;
  }
}

namespace {

struct MarkedTyped {
  Uint32 mark = 0;
  TypedKey typed;
};
// A mark lives in slot mark % 64, so marks 1 and 65 share slot 1 and the later one overwrites the
// earlier.
std::array<MarkedTyped, 64> typed_marks;
Uint32 last_typed_mark = 0;

// The toolkit's key for a character a shortcut can be written with.
std::optional<Key> key_of_character(char32_t c) {
  switch (c) {
    case U'/': return Key::Slash;
    case U'\\': return Key::Backslash;
    case U'[': return Key::OpenBracket;
    case U']': return Key::CloseBracket;
    case U',': return Key::Comma;
    case U'.': return Key::Period;
    case U'-': return Key::Minus;
    case U'=': return Key::Equals;
    case U'+': return Key::Plus;
    case U';': return Key::Semicolon;
    case U':': return Key::Colon;
    case U'\'': return Key::Quote;
    case U'`': return Key::Backtick;
    case U'?': return Key::Questionmark;
    case U'|': return Key::Pipe;
    default: return std::nullopt;
  }
}

// The one character of a text input, or 0.
char32_t single_character(const char* text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  if (s[0] == 0) return 0;
  if (s[0] < 0x80) return s[1] == 0 ? s[0] : 0;
  int extra = s[0] >= 0xf0 ? 3 : s[0] >= 0xe0 ? 2 : s[0] >= 0xc0 ? 1 : -1;
  if (extra < 0) return 0;
  // Keeps the lead byte's payload bits. For é, bytes c3 a9 in hex, extra is 1, c3 & 1f is 3, and
  // the loop makes (3 << 6) | 29 = e9.
  char32_t c = s[0] & (0x3f >> extra);
  for (int i = 1; i <= extra; ++i) {
    // The terminating zero fails this test too, so a cut-off sequence ends here before anything
    // past the string is read.
    if ((s[i] & 0xc0) != 0x80) return 0;
    c = (c << 6) | (s[i] & 0x3f);
  }
  return s[extra + 1] == 0 ? c : 0;
}

bool is_letter(std::optional<Key> k) { return k && *k >= Key::A && *k <= Key::Z; }

// describe: a press's key and text fields from what it typed; a character
// a shortcut can be written with is its key (but a letter stays a letter).
void describe(gui::Event::Key& k, const TypedKey& t, std::optional<Key> logical) {
  k.typed = t.typed;
  k.unshifted = t.unshifted;
  k.alone = t.alone;
  if (is_letter(logical)) return;
  if (auto by_character = key_of_character(t.typed)) k.key = *by_character;
}

}  // namespace

Uint32 remember_typed(const TypedKey& typed) {
  // When the counter wraps to 0, which stands for an unmarked event, it is moved on to 1.
  if (++last_typed_mark == 0) last_typed_mark = 1;
  typed_marks[last_typed_mark % typed_marks.size()] = {last_typed_mark, typed};
  return last_typed_mark;
}

std::optional<TypedKey> typed_of(Uint32 mark) {
  if (mark == 0) return std::nullopt;
  const MarkedTyped& m = typed_marks[mark % typed_marks.size()];
  // The slot may have been reused 64 marks later, so the full mark is compared, not just the slot.
  if (m.mark != mark) return std::nullopt;
  return m.typed;
}

// Sets command to the platform's shortcut modifier, Cmd on Apple systems and Ctrl elsewhere, so
// callers can test one field.
gui::Modifiers modifiers_from_sdl(Uint16 mod) {
  gui::Modifiers m;
  m.alt = (mod & KMOD_ALT) != 0;
  m.ctrl = (mod & KMOD_CTRL) != 0;
  m.shift = (mod & KMOD_SHIFT) != 0;
  m.mac_cmd = false;
#ifdef __APPLE__
  m.mac_cmd = (mod & KMOD_GUI) != 0;
  m.command = m.mac_cmd;
#else
  m.command = m.ctrl;
#endif
  return m;
}

// A zero, negative, infinite or NaN scale is ignored and the previous one stays; the size is taken
// as given.
void Translator::set_window(gui::Vec2 size_points, float ppp) {
  size_ = size_points;
  if (ppp > 0 && std::isfinite(ppp)) ppp_ = ppp;
}

void Translator::fill(gui::RawInput& raw) const {
  raw.screen_rect = gui::Rect(gui::pos2(0, 0), gui::pos2(size_.x, size_.y));
  raw.viewport.native_pixels_per_point = ppp_;
  raw.viewport.inner_rect = raw.screen_rect;
}

void Translator::add(const SDL_Event& e, gui::RawInput& raw) {
  using gui::Event;
  switch (e.type) {
    case SDL_KEYDOWN:
    case SDL_KEYUP: {
      untyped_press_.reset();
      bool pressed = e.type == SDL_KEYDOWN;
      gui::Modifiers mods = modifiers_from_sdl(e.key.keysym.mod);
      const std::optional<TypedKey> typed = pressed ? typed_of(e.key.keysym.unused) : std::nullopt;
      // A level key (AltGr) is no Alt: the window system says which was held.
      if (typed && !typed->alt) mods.alt = false;
      // Pointer button and wheel events read raw.modifiers below, so this is stored after the
      // AltGr correction and even for keys the tables do not know.
      raw.modifiers = mods;
      auto logical = key_from_keycode(e.key.keysym.sym);
      auto physical = key_from_scancode(e.key.keysym.scancode);
      // The clipboard event goes in before the key event of the same press, which is still sent.
      // Alt is excluded, so Ctrl+Alt+C copies nothing.
      if (pressed && mods.command && !mods.alt && logical) {
        if (*logical == Key::C) raw.events.push_back(Event::Copy{});
        if (*logical == Key::X) raw.events.push_back(Event::Cut{});
        if (*logical == Key::V) raw.events.push_back(Event::Paste{clipboard_ ? clipboard_() : std::string()});
      }
      if (!logical && !physical) break;
      Event::Key k{logical.value_or(*physical), physical, pressed, e.key.repeat != 0, mods};
      if (typed) describe(k, *typed, logical);
      const auto scan = static_cast<std::size_t>(e.key.keysym.scancode);
      if (scan < held_.size()) {
        if (pressed) {
          // Stored after describe has run, so it is the key as reported. If Shift+7 was reported
          // as Slash, the release, which has no typed text, would otherwise look up as Num7.
          held_[scan] = k.key;
        } else if (held_[scan]) {
          k.key = *held_[scan];
          held_[scan].reset();
        }
      }
      raw.events.push_back(k);
      // Kept as an index because later push_backs may move the events. It is meaningful for this
      // frame's vector alone, which is why the text branch checks range and type again.
      if (pressed && !typed) {
        untyped_press_ = raw.events.size() - 1;
        untyped_sym_ = e.key.keysym.sym;
      }
      break;
    }
    case SDL_TEXTINPUT: {
      // Without the window system's word, the text a press typed says
      // what its character was (not for Ctrl and Alt, which type none).
      if (untyped_press_ && *untyped_press_ < raw.events.size()) {
        if (auto* k = raw.events[*untyped_press_].get<Event::Key>()) {
          if (const char32_t c = single_character(e.text.text)) {
            // The key's unshifted symbol is what it types alone.
            const char32_t alone = untyped_sym_ > 0 && untyped_sym_ < 0x110000 && !(untyped_sym_ & SDLK_SCANCODE_MASK)
                                       ? static_cast<char32_t>(untyped_sym_)
                                       : 0;
            TypedKey t;
            t.typed = c;
            // With Shift held the text is the shifted character, so the unshifted one comes from
            // the key code: Shift+7 typing / gives typed /, unshifted 7, alone 7.
            t.unshifted = k->modifiers.shift ? alone : c;
            t.alone = alone;
            const std::optional<Key> before = k->key;
            describe(*k, t, is_letter(before) ? before : std::nullopt);
            // describe may have renamed the key, say from Num7 to Slash; the held entry must
            // follow or the release would name the old key.
            for (auto& held : held_)
              if (held == before) held = k->key;
          }
        }
      }
      // One press takes at most one text event; the text itself is sent whether or not it
      // described a press.
      untyped_press_.reset();
      raw.events.push_back(Event::Text{e.text.text});
      break;
    }
    case SDL_TEXTEDITING:
      raw.events.push_back(Event::Ime{Event::Ime::Kind::Preedit, e.edit.text});
      break;
    case SDL_MOUSEMOTION:
      raw.events.push_back(Event::PointerMoved{gui::pos2(float(e.motion.x), float(e.motion.y))});
      break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: {
      gui::PointerButton b;
      switch (e.button.button) {
        case SDL_BUTTON_LEFT: b = gui::PointerButton::Primary; break;
        case SDL_BUTTON_RIGHT: b = gui::PointerButton::Secondary; break;
        case SDL_BUTTON_MIDDLE: b = gui::PointerButton::Middle; break;
        case SDL_BUTTON_X1: b = gui::PointerButton::Extra1; break;
        case SDL_BUTTON_X2: b = gui::PointerButton::Extra2; break;
        default: return;
      }
      raw.events.push_back(Event::PointerButton{gui::pos2(float(e.button.x), float(e.button.y)), b,
                                                e.type == SDL_MOUSEBUTTONDOWN, raw.modifiers});
      break;
    }
    case SDL_MOUSEWHEEL: {
      float x = e.wheel.preciseX, y = e.wheel.preciseY;
      if (e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED) {
        x = -x;
        y = -y;
      }
      // SDL's x grows to the right, the toolkit's delta moves content: a
      // wheel turned away from the user scrolls up (positive y here).
      bool whole = x == std::round(x) && y == std::round(y);
      if (whole) {
        raw.events.push_back(Event::MouseWheel{gui::MouseWheelUnit::Line, gui::vec2(-x, y), raw.modifiers,
                                               gui::TouchPhase::Move});
      } else {
        constexpr float kPointsPerStep = 20;  // touch pads: fractions of a line
        raw.events.push_back(Event::MouseWheel{gui::MouseWheelUnit::Point, gui::vec2(-x, y) * kPointsPerStep,
                                               raw.modifiers, gui::TouchPhase::Move});
      }
      break;
    }
    case SDL_MULTIGESTURE:
      // Distance changes of up to 0.0001 send nothing. The factor is centred on 1: a dDist of 0.05
      // zooms by 1.2, -0.05 by 0.8.
      if (std::fabs(e.mgesture.dDist) > 0.0001f) raw.events.push_back(Event::Zoom{1.0f + e.mgesture.dDist * 4.0f});
      break;
    case SDL_DROPBEGIN:
      dropping_ = true;
      drop_.clear();
      break;
    case SDL_DROPFILE: {
      if (e.drop.file == nullptr) break;
      std::filesystem::path p(e.drop.file);
      drop_.push_back({p, p.filename().string()});
      // A file outside a begin/complete pair is a batch of its own and is delivered at once.
      if (!dropping_) {
        raw.dropped_files.insert(raw.dropped_files.end(), drop_.begin(), drop_.end());
        drop_.clear();
      }
      break;
    }
    // The whole batch lands in the frame where it completes, even if its files came in earlier
    // frames.
    case SDL_DROPCOMPLETE:
      dropping_ = false;
      raw.dropped_files.insert(raw.dropped_files.end(), drop_.begin(), drop_.end());
      drop_.clear();
      break;
    case SDL_WINDOWEVENT:
      switch (e.window.event) {
        case SDL_WINDOWEVENT_FOCUS_GAINED: raw.events.push_back(Event::WindowFocused{true}); break;
        case SDL_WINDOWEVENT_FOCUS_LOST: raw.events.push_back(Event::WindowFocused{false}); break;
        case SDL_WINDOWEVENT_LEAVE: raw.events.push_back(Event::PointerGone{}); break;
        case SDL_WINDOWEVENT_SIZE_CHANGED:
        case SDL_WINDOWEVENT_RESIZED:
          // data1 and data2 are the new width and height. Both events may arrive for one resize;
          // storing the same size twice changes nothing.
          size_ = gui::vec2(float(e.window.data1), float(e.window.data2));
          break;
        case SDL_WINDOWEVENT_CLOSE: close_requested_ = true; break;
        default: break;
      }
      break;
    case SDL_QUIT:
      close_requested_ = true;
      break;
    default:
      break;
  }
}

}  // namespace gui_sdl
