/*
 * Checks option parsing and the reading of control ports as plain function calls, with no program
 * started. Tables of cases hold most of the expectations, and the messages are compared word for
 * word, so rewording one in options.cpp means changing it here as well. The port tests also
 * capture the log, because a rejected value must leave exactly one warning and an accepted one
 * none.
 */
#include <gtest/gtest.h>

#include "options.hpp"

#include "base/log.hpp"

namespace {

using ombrevalis::parse_options;

TEST(Options, VersionAndHelpEndStartUp) {
  auto v = parse_options({"--version"});
  EXPECT_TRUE(v.exit);
  EXPECT_EQ(v.status, 0);
  // The version is spelled out, not taken from kVersion, so raising the version has to touch this
  // line.
  EXPECT_EQ(v.out, "ombrevalis 0.8.3\n");

  for (const char* h : {"-h", "--help"}) {
    auto r = parse_options({h});
    EXPECT_TRUE(r.exit);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, ombrevalis::help_text());
  }
  const std::string help(ombrevalis::help_text());
  // Searching backwards from position 0 can only match at the very start, which makes this a test
  // of how the text begins.
  EXPECT_EQ(help.rfind("ombrevalis — photo library + raw developer\n\nUSAGE:", 0), 0u);
  EXPECT_EQ(help.back(), '\n');
  // The line breaks around the text pin these two options as the last line before the environment
  // section.
  EXPECT_NE(help.find("\n  --version, --help\n\nENVIRONMENT:\n"), std::string::npos);
  // The SAM 3 model is put in place by hand: the help offers no download.
  EXPECT_NE(help.find("models/sam3;\n                   optional; this build does not download it: put its files there, "
                      "see docs/ai-masks.md)\n"),
            std::string::npos);
  EXPECT_EQ(help.find("offers to download"), std::string::npos);
}

TEST(Options, UnknownOptionsAreUsageErrorsInArgumentOrder) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string unknown;
  };
  // The last two rows hold the same kind of arguments in opposite order: whichever comes first
  // ends the parsing, so after --help the unknown option is not looked at.
  const Case cases[] = {
      {{"--frobnicate"}, 2, "--frobnicate"},
      {{"--"}, 2, "--"},
      {{"--bogus", "--help"}, 2, "--bogus"},
      {{"--help", "--bogus"}, 0, ""},
  };
  for (const auto& c : cases) {
    auto r = parse_options(c.args);
    EXPECT_TRUE(r.exit);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 2) {
      // The error repeats the complete help after the message, and standard output stays empty.
      EXPECT_EQ(r.err, "ombrevalis: unknown option `" + c.unknown + "`\n\n" + std::string(ombrevalis::help_text()) +
                           "\n");
      EXPECT_TRUE(r.out.empty());
    }
  }
}

TEST(Options, ValuesAndPositionals) {
  // The second --library consumes "--no-demo" as its folder, so that option has no effect and the
  // demo stays on. "-" and "-x" are positional, --demo is the alias of --memory, and --control at
  // the end gets the empty text.
  auto r = parse_options({"--library", "/a", "-", "-x", "--library", "--no-demo", "--demo", "--control"});
  EXPECT_FALSE(r.exit);
  EXPECT_EQ(r.options.library, "--no-demo");
  EXPECT_TRUE(r.options.seed_demo);
  EXPECT_TRUE(r.options.in_memory);
  EXPECT_EQ(r.options.control, "");
  EXPECT_EQ(r.options.positional, (std::vector<std::string>{"-", "-x"}));

  auto last = parse_options({"--library"});
  EXPECT_FALSE(last.options.library.has_value());
}

TEST(Options, ControlPorts) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::uint16_t> port;
    std::string warning;  // empty: none
  };
  // The rows cover both edges of the range: 0 and 65535 are accepted, 65536 is not. An absent
  // value is silent, while an empty or blank one is warned about, with its spaces kept in the
  // message.
  const Case cases[] = {
      {std::nullopt, std::nullopt, ""},
      {" 8123\t", 8123, ""},
      {"+80", 80, ""},
      {"0", 0, ""},
      {"65535", 65535, ""},
      {"65536", std::nullopt, R"(OMBREVALIS_CONTROL_PORT "65536" is not a port number; no control server)"},
      {"-1", std::nullopt, R"(OMBREVALIS_CONTROL_PORT "-1" is not a port number; no control server)"},
      {"+", std::nullopt, R"(OMBREVALIS_CONTROL_PORT "+" is not a port number; no control server)"},
      {"80x", std::nullopt, R"(OMBREVALIS_CONTROL_PORT "80x" is not a port number; no control server)"},
      {"  ", std::nullopt, R"(OMBREVALIS_CONTROL_PORT "  " is not a port number; no control server)"},
      {"", std::nullopt, R"(OMBREVALIS_CONTROL_PORT "" is not a port number; no control server)"},
      {"a\"b", std::nullopt, R"(OMBREVALIS_CONTROL_PORT "a\"b" is not a port number; no control server)"},
  };
  for (const auto& c : cases) {
    // Made anew for each case, so that the exact comparison sees the warnings of this case alone.
    base::log::Capture logs;
    EXPECT_EQ(ombrevalis::control_port_from("OMBREVALIS_CONTROL_PORT", c.value), c.port) << c.value.value_or("-");
    auto lines = logs.with_target("ombrevalis");
    if (c.warning.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      EXPECT_EQ(lines, std::vector<std::string>{c.warning});
    }
  }
  // --control as the last argument: the empty value, and no port.
  auto r = parse_options({"--control"});
  base::log::Capture logs;
  // Joins the two steps: the parser's empty text, passed on as it is, must produce the warning
  // under the option's name.
  EXPECT_EQ(ombrevalis::control_port_from("--control", r.options.control), std::nullopt);
  EXPECT_EQ(logs.with_target("ombrevalis"),
            std::vector<std::string>{R"(--control "" is not a port number; no control server)"});
}

// What the variable and the option ask for together: the option wins, and
// a value that is no port is kept as the reason there is no channel (a
// start whose window nobody sees ends with it).
TEST(Options, TheControlChannelAskedFor) {
  struct Case {
    std::optional<std::string> variable, option;
    std::optional<std::uint16_t> port;
    std::optional<std::string> problem;
  };
  // Two rows give both values. With "80x" and "0" the good option clears the variable's problem;
  // with "8123" and "80x" the bad option also discards the variable's good port.
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"8123", std::nullopt, 8123, std::nullopt},
      {std::nullopt, "0", 0, std::nullopt},
      {"80x", std::nullopt, std::nullopt, R"(OMBREVALIS_CONTROL_PORT "80x" is not a port number; no control server)"},
      {std::nullopt, "80x", std::nullopt, R"(--control "80x" is not a port number; no control server)"},
      {"80x", "0", 0, std::nullopt},
      {"8123", "80x", std::nullopt, R"(--control "80x" is not a port number; no control server)"},
      {std::nullopt, "", std::nullopt, R"(--control "" is not a port number; no control server)"},
  };
  for (const auto& c : cases) {
    const auto ask = ombrevalis::control_asked(c.variable, c.option);
    const std::string name = c.variable.value_or("-") + " / " + c.option.value_or("-");
    EXPECT_EQ(ask.port, c.port) << name;
    EXPECT_EQ(ask.problem, c.problem) << name;
    // Asked means that either value was given, good or bad. Port 0 counts as well, because asked()
    // tests whether a port is present and not whether it is nonzero.
    EXPECT_EQ(ask.asked(), c.variable || c.option) << name;
  }
}

}  // namespace
