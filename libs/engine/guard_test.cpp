/*
 * Checks that catch_panic hands back a callable's result, or turns what it throws into an error
 * text led by the given label, and that the installed hook appends one line per panic to a file.
 * The first test reads the messages back through a log capture, the second from a file in a
 * temporary directory of its own.
 */
#include "engine/guard.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "base/log.hpp"
#include "base/panic.hpp"

namespace {

namespace fs = std::filesystem;
using engine::guard::catch_panic;

std::string read_all(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Odd {};

TEST(Guard, TurnsEveryKindOfThrowIntoTheLabelledText) {
  // Has to exist before the first failing call, because the count of five below includes them all.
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
  // Odd is neither an exception nor text, so there is no message to quote and the fixed wording
  // stands in.
  auto o = catch_panic("import", []() -> int { throw Odd{}; });
  EXPECT_EQ(o.error(), "import failed unexpectedly: unknown panic");

  auto errors = logs.with_target("engine::guard");
  // One entry per throwing call; the two calls that succeed log nothing.
  ASSERT_EQ(errors.size(), 5u);
  EXPECT_EQ(errors[0], "`x.y` failed unexpectedly: index 9 out of range");
}

TEST(Guard, HookAppendsOneLinePerPanicToTheLog) {
  // The process id keeps test runs going on at the same time out of each other's directory.
  auto dir = fs::temp_directory_path() / ("ov-guard-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto log = dir / "ombrevalis-panics.log";
  fs::remove(log);
  engine::guard::install_hook(log);
  (void)catch_panic("one", []() -> int { base::panic("first"); });
  (void)catch_panic("two", []() -> int { throw std::logic_error("second"); });
  std::string text = read_all(log);
  // regex_match must cover the whole file, so a third line would fail the test. The panic carries
  // its source place; the thrown logic_error has none and reads "unknown".
  std::regex line(R"(\d+ \[[^\]]+\] panic at [^ ]*guard_test\.cpp:\d+: first\n\d+ \[[^\]]+\] panic at unknown: second\n)");
  EXPECT_TRUE(std::regex_match(text, line)) << text;
  fs::remove_all(dir);
}

}  // namespace
