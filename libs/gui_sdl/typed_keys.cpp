// What a key press types, read from the window system's own key event:
// SDL reports a key by its unshifted symbol only, so "/" typed with Shift+7
// on a German layout, or "\" with AltGr, would otherwise be Shift+7 and
// Alt+ß. Compiled alone: the X11 headers define None, Bool and Status.
#include <SDL.h>
#include <SDL_syswm.h>

#include "gui_sdl/events.hpp"

#if defined(SDL_VIDEO_DRIVER_X11)
#include <X11/XKBlib.h>
#include <X11/keysym.h>
#endif

namespace gui_sdl {

#if defined(SDL_VIDEO_DRIVER_X11)
namespace {

char32_t keysym_character(KeySym sym) {
  if ((sym >= 0x20 && sym <= 0x7e) || (sym >= 0xa0 && sym <= 0xff)) return static_cast<char32_t>(sym);
  if ((sym & 0xff000000UL) == 0x01000000UL) return static_cast<char32_t>(sym & 0x00ffffffUL);
  // The keypad's signs and digits (with Num Lock) type what they show.
  switch (sym) {
    case XK_KP_Add: return U'+';
    case XK_KP_Subtract: return U'-';
    case XK_KP_Multiply: return U'*';
    case XK_KP_Divide: return U'/';
    case XK_KP_Equal: return U'=';
    case XK_KP_Decimal: return U'.';
    default: break;
  }
  if (sym >= XK_KP_0 && sym <= XK_KP_9) return static_cast<char32_t>(U'0' + (sym - XK_KP_0));
  return 0;
}

char32_t character_at(Display* display, unsigned keycode, unsigned state) {
  KeySym sym = NoSymbol;
  unsigned consumed = 0;
  if (!XkbLookupKeySym(display, static_cast<KeyCode>(keycode), state, &consumed, &sym)) return 0;
  return keysym_character(sym);
}

// The mark of the last X key press, for the SDL key event that follows it
// (SDL hands the window system's event on just before its own). Both run
// on the thread that pumps SDL's events.
Uint32 pending_mark = 0;

int mark_key_events(void*, SDL_Event* e) {
  if (e->type == SDL_SYSWMEVENT) {
    pending_mark = 0;
    const SDL_SysWMmsg* m = e->syswm.msg;
    if (m && m->subsystem == SDL_SYSWM_X11 && m->msg.x11.event.type == KeyPress) {
      const XKeyEvent& k = m->msg.x11.event.xkey;
      // Ctrl and Alt pick a command, not a character; the group (bits 13
      // and 14), Caps Lock and Num Lock stay.
      const unsigned state = k.state & ~static_cast<unsigned>(ControlMask | Mod1Mask);
      const unsigned alone = k.state & (LockMask | Mod2Mask | 0x6000u);
      TypedKey t;
      t.typed = character_at(k.display, k.keycode, state);
      t.unshifted = character_at(k.display, k.keycode, state & ~static_cast<unsigned>(ShiftMask));
      t.alone = character_at(k.display, k.keycode, alone);
      t.alt = (k.state & Mod1Mask) != 0;
      if (t.typed != 0) pending_mark = remember_typed(t);
    }
    return 0;  // nothing else reads the window system's events
  }
  if (e->type == SDL_KEYDOWN) {
    e->key.keysym.unused = pending_mark;
    pending_mark = 0;
  }
  return 1;
}

}  // namespace

void watch_typed_keys(SDL_Window* window) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (window == nullptr || !SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return;
  SDL_SetEventFilter(&mark_key_events, nullptr);
  SDL_EventState(SDL_SYSWMEVENT, SDL_ENABLE);
}

#else

void watch_typed_keys(SDL_Window*) {}

#endif

}  // namespace gui_sdl
