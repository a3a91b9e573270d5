// The small programs' command line: --help, options refused, names counted.
#include "base/command_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Case {
  std::vector<std::string> args;
  bool lone_dash;
  std::optional<int> status;  // none: the names are taken
  std::string out, err;       // what standard output and error say (exactly)
};

TEST(CommandLine, HelpAloneOptionsRefusedAndNamesCounted) {
  const std::string usage = "usage: tool A [B]\n";
  // Each row runs against a range of one to two names, so no argument and three arguments both
  // fall outside it. "./-a" passes because only a leading dash makes an option.
  const Case cases[] = {
      {{"--help"}, false, 0, usage, ""},
      {{"-h"}, false, 0, usage, ""},
      {{"--help", "x"}, false, 2, "", usage},
      {{"x", "-h"}, false, 2, "", usage},
      {{"--version"}, false, 2, "", "tool: unknown option `--version`\n"},
      {{"x", "-o"}, false, 2, "", "tool: unknown option `-o`\n"},
      {{"-"}, false, 2, "", "tool: unknown option `-`\n"},
      {{"-"}, true, std::nullopt, "", ""},
      {{"--"}, true, 2, "", "tool: unknown option `--`\n"},
      {{}, false, 2, "", usage},
      {{""}, false, 2, "", usage},
      {{"a", "b", "c"}, false, 2, "", usage},
      {{"a"}, false, std::nullopt, "", ""},
      {{"./-a", "b"}, false, std::nullopt, "", ""},
  };
  for (const Case& c : cases) {
    // The row is const and names_checked takes char* pointers, so they point into this writable
    // copy, which must outlive the call and not change after argv is filled.
    std::vector<std::string> held = c.args;
    std::vector<char*> argv;
    for (auto& a : held) argv.push_back(a.data());
    // Captured around the call alone, so that the messages of failed expectations below still
    // reach the console.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const auto status = base::command_line::names_checked(argv, {"tool", usage, 1, 2, c.lone_dash});
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    // Brackets keep an empty argument visible: {""} shows as " []", no arguments as nothing.
    std::string shown;
    for (const auto& a : c.args) shown += " [" + a + "]";
    EXPECT_EQ(status, c.status) << shown;
    EXPECT_EQ(out, c.out) << shown;
    EXPECT_EQ(err, c.err) << shown;
  }
}

}  // namespace
