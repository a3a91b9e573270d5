// The screen's ICC profile as an X11 desktop publishes it, on a virtual X
// server of the test's own.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "platform.hpp"

extern char** environ;

namespace {

TEST(Screen, IccProfileOfTheRootWindow) {
  if (!std::filesystem::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  // Under the sanitizers the X server's client libraries would be reported.
  if (std::getenv("OMBREVALIS_TEST_NO_XVFB")) GTEST_SKIP() << "X server tests are off (OMBREVALIS_TEST_NO_XVFB)";
  // A display number of our own, unlikely to be taken.
  std::string display = ":" + std::to_string(200 + ::getpid() % 500);
  std::vector<std::string> args = {"/usr/bin/Xvfb", display, "-nolisten", "tcp", "-screen", "0", "320x200x24"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t server = -1;
  ASSERT_EQ(posix_spawn(&server, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  Display* x = nullptr;
  for (int i = 0; i < 500 && !x; ++i) {
    x = XOpenDisplay(display.c_str());
    if (!x) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_NE(x, nullptr) << "the virtual X server did not start";
  ::setenv("DISPLAY", display.c_str(), 1);

  EXPECT_EQ(ombrevalis::platform::screen_icc(), std::nullopt);  // no profile published: sRGB
  std::vector<unsigned char> profile = {0, 0, 2, 0x30, 'a', 'p', 'p', 'l', 0xff};
  Atom atom = XInternAtom(x, "_ICC_PROFILE", False);
  XChangeProperty(x, DefaultRootWindow(x), atom, XA_CARDINAL, 8, PropModeReplace, profile.data(),
                  static_cast<int>(profile.size()));
  XSync(x, False);
  EXPECT_EQ(ombrevalis::platform::screen_icc(), profile);
  std::optional<std::vector<unsigned char>> off_main{std::vector<unsigned char>{}};
  std::thread([&] { off_main = ombrevalis::platform::screen_icc(); }).join();
  EXPECT_EQ(off_main, std::nullopt);

  XCloseDisplay(x);
  ::unsetenv("DISPLAY");
  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
}

}  // namespace
