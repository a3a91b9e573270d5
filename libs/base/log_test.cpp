/*
 * Checks which lines nested captures record, where lines go with no logger installed, and the
 * position a located panic hook receives.
 */
#include "base/log.hpp"

#include <gtest/gtest.h>

#include <source_location>
#include <string>

#include "base/panic.hpp"

namespace {

TEST(Log, CapturesSeeLinesWrittenDuringTheirLife) {
  base::log::info("test::early", "before any capture");
  base::log::Capture outer;
  base::log::warn("test::a", "first");
  {
    base::log::Capture inner;
    base::log::error("test::b", "second");
    EXPECT_EQ(inner.lines().size(), 1u);
    EXPECT_EQ(inner.lines()[0], (base::log::Line{base::log::Level::error, "test::b", "second"}));
  }
  base::log::debug("test::a", "third");
  EXPECT_EQ(outer.with_target("test::a"), (std::vector<std::string>{"first", "third"}));
  // These are first, second and third: the line written before outer existed is not counted, and
  // inner took nothing away from outer.
  EXPECT_EQ(outer.lines().size(), 3u);
}

TEST(Log, WithoutALoggerLinesGoToStandardErrorNotStandardOutput) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  base::log::info("test::stream", "a line of the log");
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "");
  EXPECT_NE(err.find("[test::stream] a line of the log"), std::string::npos) << err;
}

void located(const std::string& message, const std::source_location& where, void* context) {
  *static_cast<std::string*>(context) = message + "@" + std::to_string(where.line());
}

TEST(Panic, LocatedHooksAreToldWherePanicWasCalled) {
  std::string seen;
  base::add_located_panic_hook(located, &seen);
  // The call to panic must stay on the very next line, as the expected number is this line's plus
  // one.
  const auto line = std::source_location::current().line() + 1;
  EXPECT_THROW(base::panic("broken"), base::Panic);
  // The hook keeps a pointer to the local string, so it must be gone before the test returns.
  base::clear_panic_hooks();
  EXPECT_EQ(seen, "broken@" + std::to_string(line));
}

}  // namespace
