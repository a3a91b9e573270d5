// Whether a start that failed is shown in a message box as well: every
// combination of who else learns of it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "window.hpp"

namespace {

TEST(FailureBox, OnlyForAPersonAtTheScreenWhomNothingElseTells) {
  for (int bits = 0; bits < 32; ++bits) {
    ombrevalis::window::FailureWitnesses w;
    w.terminal = bits & 1;
    w.controlled = bits & 2;
    w.headless = bits & 4;
    w.no_prefs = bits & 8;
    w.screen = bits & 16;
    // Started from a launcher: no terminal, no control channel, a screen
    // someone sees, not a test run.
    EXPECT_EQ(ombrevalis::window::failure_box_wanted(w), bits == 16) << bits;
  }
}

// Where a box could show: a display named, SDL's driver its own or that
// display's.
TEST(FailureBox, AScreenIsADisplayNamedWithItsOwnDriver) {
  struct Case {
    const char* display;
    const char* wayland;
    const char* driver;
    bool screen;
  } cases[] = {
      {":0", nullptr, nullptr, true},         {nullptr, "wayland-0", nullptr, true}, {"", "", nullptr, false},
      {nullptr, nullptr, nullptr, false},     {":0", nullptr, "x11", true},          {":0", nullptr, "Wayland,x11", true},
      {":0", nullptr, "offscreen", false},    {":0", nullptr, "dummy", false},       {":0", nullptr, "no-such-driver", false},
  };
  const auto put = [](const char* name, const char* value) {
    if (value) ::setenv(name, value, 1); else ::unsetenv(name);
  };
  const auto kept = [](const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  const auto display = kept("DISPLAY"), wayland = kept("WAYLAND_DISPLAY"), driver = kept("SDL_VIDEODRIVER");
  for (const auto& c : cases) {
    put("DISPLAY", c.display);
    put("WAYLAND_DISPLAY", c.wayland);
    put("SDL_VIDEODRIVER", c.driver);
    EXPECT_EQ(ombrevalis::window::on_screen(), c.screen)
        << (c.display ? c.display : "-") << " " << (c.wayland ? c.wayland : "-") << " " << (c.driver ? c.driver : "-");
  }
  put("DISPLAY", display ? display->c_str() : nullptr);
  put("WAYLAND_DISPLAY", wayland ? wayland->c_str() : nullptr);
  put("SDL_VIDEODRIVER", driver ? driver->c_str() : nullptr);
}

}  // namespace
