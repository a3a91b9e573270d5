// The screen's ICC profile as an X11 desktop publishes it, on a virtual X
// server of the test's own.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform.hpp"

extern char** environ;

namespace {

TEST(Screen, IccProfileOfTheRootWindow) {
  if (!std::filesystem::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  // Under the sanitizers the X server's client libraries would be reported.
  if (std::getenv("OMBREVALIS_TEST_NO_XVFB")) GTEST_SKIP() << "X server tests are off (OMBREVALIS_TEST_NO_XVFB)";
  // The server picks a free display number itself and writes it to a pipe
  // once it listens, so no other server's number is ever taken for ours.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const std::string fd = std::to_string(ready[1]);
  std::vector<std::string> args = {"/usr/bin/Xvfb", "-displayfd", fd, "-nolisten", "tcp", "-screen", "0", "320x200x24"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t server = -1;
  ASSERT_EQ(posix_spawn(&server, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  ::close(ready[1]);
  std::string number;
  char c = 0;
  while (::read(ready[0], &c, 1) == 1 && c != '\n') number += c;
  ::close(ready[0]);
  ASSERT_FALSE(number.empty()) << "the virtual X server did not start";
  const std::string display = ":" + number;
  Display* x = XOpenDisplay(display.c_str());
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
