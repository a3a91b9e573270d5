/*
 * Feeds hand-built SDL events to a Translator and checks the RawInput that comes out, with no
 * window or event loop. The helpers each build one kind of event and fill in what Translator::add
 * reads; marked adds a typed-key mark on top. The first test runs a table in which each case is
 * one frame, then checks what spans frames. The second follows the key that a press and its
 * release report, and the last samples the lookup functions.
 */
#include "gui_sdl/events.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace gui_sdl {
namespace {

SDL_Event key(Uint32 type, SDL_Keycode sym, SDL_Scancode scan, Uint16 mod = KMOD_NONE) {
  SDL_Event e{};
  e.type = type;
  e.key.keysym.sym = sym;
  e.key.keysym.scancode = scan;
  e.key.keysym.mod = mod;
  return e;
}

SDL_Event text(const char* t) {
  SDL_Event e{};
  e.type = SDL_TEXTINPUT;
  std::strncpy(e.text.text, t, sizeof e.text.text - 1);
  return e;
}

// Sets the precise fields alone, as add does not read the integer x and y.
SDL_Event wheel(float x, float y) {
  SDL_Event e{};
  e.type = SDL_MOUSEWHEEL;
  e.wheel.preciseX = x;
  e.wheel.preciseY = y;
  e.wheel.direction = SDL_MOUSEWHEEL_NORMAL;
  return e;
}

SDL_Event window(Uint8 what, int a = 0, int b = 0) {
  SDL_Event e{};
  e.type = SDL_WINDOWEVENT;
  e.window.event = what;
  e.window.data1 = a;
  e.window.data2 = b;
  return e;
}

// The const_cast fits SDL's char* field; add copies the name and does not free it, so string
// literals will do.
SDL_Event drop(Uint32 type, const char* file = nullptr) {
  SDL_Event e{};
  e.type = type;
  e.drop.file = const_cast<char*>(file);
  return e;
}

TEST(Events, TranslationTable) {
  // All table cases share this Translator, so its state carries over: the size set by the resize
  // case stays for the cases after it.
  Translator t([] { return std::string("from clipboard"); });
  struct Case {
    const char* name;
    std::vector<SDL_Event> in;
    std::function<void(const gui::RawInput&)> check;
  };
  const Case cases[] = {
      {"logical key from the key code, physical from the scan code",
       {key(SDL_KEYDOWN, SDLK_z, SDL_SCANCODE_Y)},  // a German layout's Z
       [](const gui::RawInput& r) {
         // ASSERT macros return from the enclosing function, here the lambda, so a failure ends
         // this check and the loop over the cases goes on.
         ASSERT_EQ(r.events.size(), 1u);
         auto* k = r.events[0].get<gui::Event::Key>();
         ASSERT_TRUE(k);
         EXPECT_EQ(k->key, gui::Key::Z);
         EXPECT_EQ(k->physical_key, gui::Key::Y);
         EXPECT_TRUE(k->pressed);
       }},
      {"Ctrl+C is a copy event (and still a key)",
       {key(SDL_KEYDOWN, SDLK_c, SDL_SCANCODE_C, KMOD_LCTRL)},
       [](const gui::RawInput& r) {
         // The copy event comes first, then the key event for the same press.
         ASSERT_EQ(r.events.size(), 2u);
         EXPECT_TRUE(r.events[0].get<gui::Event::Copy>());
         EXPECT_TRUE(r.events[1].get<gui::Event::Key>()->modifiers.command);
       }},
      {"Ctrl+V pastes the clipboard's text",
       {key(SDL_KEYDOWN, SDLK_v, SDL_SCANCODE_V, KMOD_RCTRL)},
       [](const gui::RawInput& r) { EXPECT_EQ(r.events[0].get<gui::Event::Paste>()->text, "from clipboard"); }},
      {"text input",
       {text("é日")},
       [](const gui::RawInput& r) { EXPECT_EQ(r.events[0].get<gui::Event::Text>()->text, "é日"); }},
      {"wheel lines and points",
       {wheel(0, 2), wheel(0.5f, -0.25f)},
       [](const gui::RawInput& r) {
         auto* a = r.events[0].get<gui::Event::MouseWheel>();
         auto* b = r.events[1].get<gui::Event::MouseWheel>();
         EXPECT_EQ(a->unit, gui::MouseWheelUnit::Line);
         EXPECT_EQ(a->delta, gui::vec2(0, 2));
         EXPECT_EQ(b->unit, gui::MouseWheelUnit::Point);
         // A fraction makes it points: x is negated and both are scaled by 20, so 0.5 gives -10
         // and -0.25 gives -5.
         EXPECT_EQ(b->delta, gui::vec2(-10, -5));
       }},
      {"three dropped files in one frame",
       {drop(SDL_DROPBEGIN), drop(SDL_DROPFILE, "/a/one.nef"), drop(SDL_DROPFILE, "/a/two.jpg"),
        drop(SDL_DROPFILE, "/b/three.dng"), drop(SDL_DROPCOMPLETE)},
       [](const gui::RawInput& r) {
         ASSERT_EQ(r.dropped_files.size(), 3u);
         EXPECT_EQ(r.dropped_files[2].path, "/b/three.dng");
         EXPECT_EQ(r.dropped_files[0].name, "one.nef");
       }},
      {"focus loss",
       {window(SDL_WINDOWEVENT_FOCUS_LOST)},
       [](const gui::RawInput& r) { EXPECT_FALSE(r.events[0].get<gui::Event::WindowFocused>()->focused); }},
      {"a resize changes the screen rectangle",
       {window(SDL_WINDOWEVENT_SIZE_CHANGED, 640, 480)},
       [](const gui::RawInput& r) { EXPECT_EQ(*r.screen_rect, gui::Rect(gui::pos2(0, 0), gui::pos2(640, 480))); }},
      {"pre-edit text is an input-method event",
       {[] {
         SDL_Event e{};
         e.type = SDL_TEXTEDITING;
         std::strcpy(e.edit.text, "にほ");
         return e;
       }()},
       [](const gui::RawInput& r) {
         auto* ime = r.events[0].get<gui::Event::Ime>();
         ASSERT_TRUE(ime);
         EXPECT_EQ(ime->kind, gui::Event::Ime::Kind::Preedit);
         EXPECT_EQ(ime->text, "にほ");
       }},
  };
  for (const auto& c : cases) {
    gui::RawInput raw;
    for (const auto& e : c.in) t.add(e, raw);
    t.fill(raw);
    SCOPED_TRACE(c.name);
    c.check(raw);
  }
  // A drop batch split over two frames arrives whole in the second.
  gui::RawInput first, second;
  t.add(drop(SDL_DROPBEGIN), first);
  t.add(drop(SDL_DROPFILE, "/x"), first);
  // Nothing may be delivered before the batch completes; /x waits inside the Translator.
  EXPECT_TRUE(first.dropped_files.empty());
  t.add(drop(SDL_DROPFILE, "/y"), second);
  t.add(drop(SDL_DROPCOMPLETE), second);
  EXPECT_EQ(second.dropped_files.size(), 2u);
  // A close request is remembered for the loop.
  gui::RawInput q;
  SDL_Event quit{};
  quit.type = SDL_QUIT;
  t.add(quit, q);
  EXPECT_TRUE(t.close_requested());
}

SDL_Event marked(SDL_Event e, TypedKey t) {
  e.key.keysym.unused = remember_typed(t);
  return e;
}

TEST(Events, WhatAPressTypesOnItsLayout) {
  Translator t;
  // Returns a copy of the first key event. ASSERT cannot be used in a lambda that returns a value,
  // hence ADD_FAILURE and a dummy key.
  auto first_key = [](const gui::RawInput& r) -> gui::Event::Key {
    for (const auto& e : r.events)
      if (const auto* k = e.get<gui::Event::Key>()) return *k;
    ADD_FAILURE() << "no key event";
    return gui::Event::Key{gui::Key::A, std::nullopt, true, false, {}};
  };
  {
    // German Shift+7 types "/": the press is the slash, at the 7's place,
    // and its release names the same key.
    gui::RawInput r;
    t.add(marked(key(SDL_KEYDOWN, SDLK_7, SDL_SCANCODE_7, KMOD_LSHIFT), {U'/', U'7', U'7', false}), r);
    // The release carries no mark, so Slash can come here just from the key remembered at the
    // press.
    t.add(key(SDL_KEYUP, SDLK_7, SDL_SCANCODE_7, KMOD_LSHIFT), r);
    ASSERT_EQ(r.events.size(), 2u);
    const auto* down = r.events[0].get<gui::Event::Key>();
    const auto* up = r.events[1].get<gui::Event::Key>();
    EXPECT_EQ(down->key, gui::Key::Slash);
    EXPECT_EQ(down->physical_key, gui::Key::Num7);
    EXPECT_EQ(down->typed, U'/');
    EXPECT_TRUE(down->shift_typed());
    EXPECT_TRUE(down->modifiers.shift);
    EXPECT_EQ(up->key, gui::Key::Slash);
    EXPECT_FALSE(up->pressed);
  }
  {
    // German AltGr+ß types "\\": SDL says Alt, the window system says
    // a level key.
    gui::RawInput r;
    // 0xdf has no entry in the key code lookup, so the key starts as the position's Minus and the
    // typed backslash replaces it.
    t.add(marked(key(SDL_KEYDOWN, 0xdf, SDL_SCANCODE_MINUS, KMOD_RALT), {U'\\', U'\\', U'\u00df', false}), r);
    const auto k = first_key(r);
    EXPECT_EQ(k.key, gui::Key::Backslash);
    // The false in the typed key clears the Alt that KMOD_RALT set, both in the event and in the
    // frame's modifiers.
    EXPECT_FALSE(k.modifiers.alt);
    EXPECT_FALSE(r.modifiers.alt);
    EXPECT_FALSE(k.shift_typed());
  }
  {
    // Alt itself stays Alt; a letter stays its letter whatever it types.
    gui::RawInput r;
    // The last field says Alt was really held, so the modifier stays; Q stays because describe
    // does not rename letters.
    t.add(marked(key(SDL_KEYDOWN, SDLK_q, SDL_SCANCODE_Q, KMOD_LALT | KMOD_RALT), {U'@', U'@', U'q', true}), r);
    const auto k = first_key(r);
    EXPECT_EQ(k.key, gui::Key::Q);
    EXPECT_TRUE(k.modifiers.alt);
  }
  {
    // Without the window system's word the text input says it.
    gui::RawInput r;
    t.add(key(SDL_KEYDOWN, SDLK_7, SDL_SCANCODE_7, KMOD_LSHIFT), r);
    t.add(text("/"), r);
    const auto k = first_key(r);
    EXPECT_EQ(k.key, gui::Key::Slash);
    EXPECT_EQ(k.typed, U'/');
    EXPECT_EQ(k.alone, U'7');
    EXPECT_TRUE(k.shift_typed());
    gui::RawInput later;
    // The release comes in another frame and without Shift; it is still Slash because the text
    // input also renamed the held key.
    t.add(key(SDL_KEYUP, SDLK_7, SDL_SCANCODE_7), later);
    EXPECT_EQ(first_key(later).key, gui::Key::Slash);
  }
  {
    // A mark that is gone says nothing.
    gui::RawInput r;
    SDL_Event e = key(SDL_KEYDOWN, SDLK_7, SDL_SCANCODE_7);
    // Adding 64 lands on the same slot of the ring with a different mark, so typed_of must refuse
    // it and the key code alone decides: Num7.
    e.key.keysym.unused = remember_typed({U'/', U'7', U'7', false}) + 64;
    t.add(e, r);
    EXPECT_EQ(first_key(r).key, gui::Key::Num7);
    EXPECT_EQ(first_key(r).typed, 0u);
  }
}

TEST(Events, KeyNamesCoverTheKeyboard) {
  for (SDL_Keycode c = SDLK_a; c <= SDLK_z; ++c) EXPECT_TRUE(key_from_keycode(c)) << c;
  for (SDL_Keycode c : {SDLK_F1, SDLK_F12, SDLK_ESCAPE, SDLK_RETURN, SDLK_KP_ENTER, SDLK_DELETE, SDLK_LEFTBRACKET, SDLK_SLASH}) {
    EXPECT_TRUE(key_from_keycode(c)) << c;
  }
  // 0 is a separate case after the 1 to 9 range; Caps Lock has no entry and must give nullopt.
  EXPECT_EQ(key_from_scancode(SDL_SCANCODE_0), gui::Key::Num0);
  EXPECT_FALSE(key_from_keycode(SDLK_CAPSLOCK));
}

}  // namespace
}  // namespace gui_sdl
