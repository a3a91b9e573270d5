/*
 * Exercises the guard from throw to text, then the log file, then the choice of its default place.
 * The log test installs the process-wide hook and points it at a scratch folder, while the last
 * test changes environment variables and only asks for the path, writing nothing.
 */
#include "engine/session/guard.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "base/log.hpp"
#include "base/panic.hpp"

namespace {

namespace fs = std::filesystem;
using engine::guard::catch_panic;

// A missing file reads as empty text, which then fails the comparison.
std::string read_all(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Matches none of the handlers for known types, so it reaches the catch-all.
struct Odd {};

TEST(Guard, TurnsEveryKindOfThrowIntoTheLabelledText) {
  // Set up before the first throw so that it sees every failure logged below.
  base::log::Capture logs;
  EXPECT_EQ(catch_panic("the render", [] { return 7; }).value(), 7);
  EXPECT_TRUE(catch_panic("flags", [] {}).has_value());

  auto p = catch_panic("`x.y`", []() -> int { base::panic("index 9 out of range"); });
  EXPECT_EQ(p.error(), "`x.y` failed unexpectedly: index 9 out of range");
  auto e = catch_panic("import", []() -> int { throw std::runtime_error("bad alloc size"); });
  EXPECT_EQ(e.error(), "import failed unexpectedly: bad alloc size");
  auto c = catch_panic("import", []() -> int { throw "static text"; });
  EXPECT_EQ(c.error(), "import failed unexpectedly: static text");
  auto s = catch_panic("import", []() -> int { throw std::string("owned text"); });
  EXPECT_EQ(s.error(), "import failed unexpectedly: owned text");
  auto o = catch_panic("import", []() -> int { throw Odd{}; });
  EXPECT_EQ(o.error(), "import failed unexpectedly: unknown panic");

  auto errors = logs.with_target("engine::guard");
  // Five throws give five entries; the two calls that succeed log nothing.
  ASSERT_EQ(errors.size(), 5u);
  EXPECT_EQ(errors[0], "`x.y` failed unexpectedly: index 9 out of range");
}

TEST(Guard, HookAppendsOneLinePerPanicToTheLog) {
  // The process id keeps test processes running at the same time out of each other's folder.
  auto dir = fs::temp_directory_path() / ("ov-guard-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto log = dir / "ombrevalis-panics.log";
  // The pattern must match the whole file, so lines left by an earlier run would break it.
  fs::remove(log);
  engine::guard::install_hook(log);
  (void)catch_panic("one", []() -> int { base::panic("first"); });
  (void)catch_panic("two", []() -> int { throw std::logic_error("second"); });
  std::string text = read_all(log);
  // Exactly two lines: the panic appears once, with this file's position, though both the hook and
  // failure_text see it; the logic_error has no position and says "unknown".
  std::regex line(R"(\d+ \[[^\]]+\] panic at [^ ]*guard_test\.cpp:\d+: first\n\d+ \[[^\]]+\] panic at unknown: second\n)");
  EXPECT_TRUE(std::regex_match(text, line)) << text;
  EXPECT_EQ(fs::status(log).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // A symbolic link planted at the log's name is not followed.
  auto target = dir / "elsewhere";
  // The link can't be made while the real log still has that name.
  fs::remove(log);
  fs::create_symlink(target, log);
  (void)catch_panic("three", []() -> int { base::panic("third"); });
  // The target never existed, so following the link with O_CREAT would have created it.
  EXPECT_FALSE(fs::exists(target));
  fs::remove_all(dir);
}

TEST(Guard, PanicLogLivesInTheSettingsOrRuntimeFolderOnly) {
  struct Case {
    const char* config;
    const char* runtime;
    std::optional<std::string> want;
  };
  // An empty variable counts as no folder, the same as an unset one.
  const Case cases[] = {
      {"/cfg", "/run/user/1", "/cfg/ombrevalis-panics.log"},
      {"", "/run/user/1", "/run/user/1/ombrevalis-panics.log"},
      {"", "", std::nullopt},
      {"", nullptr, std::nullopt},
      // A relative one would put it under whatever folder the program started in.
      {"", "run/user/1", std::nullopt},
  };
  for (const auto& c : cases) {
    ::setenv("OMBREVALIS_CONFIG_DIR", c.config, 1);
    if (c.runtime) ::setenv("XDG_RUNTIME_DIR", c.runtime, 1); else ::unsetenv("XDG_RUNTIME_DIR");
    auto got = engine::guard::default_log_path();
    EXPECT_EQ(got ? std::optional<std::string>(got->string()) : std::nullopt, c.want) << c.config;
  }
  ::unsetenv("OMBREVALIS_CONFIG_DIR");
}

}  // namespace
