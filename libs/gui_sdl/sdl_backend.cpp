/*
 * Draws the open and closed hand cursors from 16 by 16 character art, one character per pixel, and
 * hands them over as SDL colour cursors. Each call makes a new cursor, which the caller must free,
 * and a failure in SDL gives null.
 */
#include "gui_sdl/sdl_backend.hpp"

#include <algorithm>
#include <cmath>

namespace gui_sdl {

namespace {

// Small cursors SDL has no system shape for: an open and a closed hand.
SDL_Cursor* hand_cursor(bool closed) {
  static const char* open_hand[] = {
      "      XX        ", "   XX X..X      ", "  X..XX..X X    ", "  X..XX..XX.X   ",
      "   X..X..X..X XX", "   X..X..X..XX.X", " XX X.......X..X", "X..XX..........X",
      "X...X.........X ", " X............X ", "  X...........X ", "  X..........X  ",
      "   X.........X  ", "    X.......X   ", "     X......X   ", "     X......X   "};
  static const char* closed_hand[] = {
      "                ", "                ", "                ", "    XX XX XX    ",
      "   X..X..X..XX  ", "   X........X.X ", "    X.........X ", "   XX.........X ",
      "  X...........X ", "  X...........X ", "  X..........X  ", "   X.........X  ",
      "    X.......X   ", "     X......X   ", "     X......X   ", "                "};
  const char** art = closed ? closed_hand : open_hand;
  SDL_Surface* s = SDL_CreateRGBSurfaceWithFormat(0, 16, 16, 32, SDL_PIXELFORMAT_RGBA32);
  if (s == nullptr) return nullptr;
  auto* px = static_cast<Uint8*>(s->pixels);
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) {
      Uint8* p = px + y * s->pitch + x * 4;
      char c = art[y][x];
      // An X becomes opaque black and a dot opaque white; a space is white too, but its zero alpha
      // makes it transparent.
      Uint8 v = c == 'X' ? 0 : 255;
      p[0] = v;
      p[1] = v;
      p[2] = v;
      p[3] = c == ' ' ? 0 : 255;
    }
  }
  // The hot spot is (8, 8), about the middle of the hand.
  SDL_Cursor* cur = SDL_CreateColorCursor(s, 8, 8);
  SDL_FreeSurface(s);
  return cur;
}

}  // namespace

SDL_Cursor* make_hand_cursor(bool closed) { return hand_cursor(closed); }

}  // namespace gui_sdl
