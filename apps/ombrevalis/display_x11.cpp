// The X server's end seen by the window: Xlib's handler of a broken
// connection. Compiled alone: the X11 headers define None, Bool and Status
// as macros.
#include "window.hpp"

// After every header of ours, which the X11 macros would break.
#include <X11/Xlib.h>

namespace ombrevalis::window {
namespace {

void (*lost_handler)(const char*) = nullptr;

int broken(Display* display) {
  const char* name = display ? DisplayString(display) : nullptr;
  if (lost_handler) lost_handler(name ? name : "");
  return 0;  // (Xlib then ends the process)
}

}  // namespace

void on_display_lost(void (*lost)(const char* display)) {
  lost_handler = lost;
  XSetIOErrorHandler(broken);
}

}  // namespace ombrevalis::window
