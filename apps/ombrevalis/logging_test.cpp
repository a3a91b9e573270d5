/*
 * Tests the logging code from its text helpers up to the whole logger, using real files in a
 * temporary folder. The first three tests compare return values with expected ones, mostly from
 * tables. The fourth drives Sink alone through buffering, attaching, rotation, the size limit and
 * failure, with a new Sink in each scope. The last one joins AppLogger, the panic hook and a named
 * thread, then reads the finished file back.
 */
#include "logging.hpp"

#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "base/panic.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ombrevalis::logging;
using Level = base::log::Level;

// A file that cannot be opened gives an empty string, so a missing log shows up as a failed
// comparison, not as an exception.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The process id in the name keeps parallel runs apart. Leftovers are removed first as well,
// because an old ombrevalis.log would be rotated and change what the tests find.
struct TempDir {
  fs::path path;
  explicit TempDir(const std::string& name)
      : path(fs::temp_directory_path() / ("ov-log-" + name + "-" + std::to_string(::getpid()))) {
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
};

TEST(Logging, DirectiveTextFollowsTheVariables) {
  struct Case {
    std::optional<std::string> own, general;
    std::string want;
  };
  // Blank values count as unset and outer spaces are cut. A set program variable wins over the
  // general one, but "DEBUG" and "trace" yield plain "warn" without the ombrevalis* part.
  const Case cases[] = {
      {" debug ", std::nullopt, "warn,ombrevalis*=debug"},
      {"info", "trace", "warn,ombrevalis*=info"},
      {"DEBUG", std::nullopt, "warn"},
      {"trace", std::nullopt, "warn"},
      {"  ", " my::mod=debug ", "my::mod=debug"},
      {std::nullopt, "   ", "warn,ombrevalis*=info"},
      {std::nullopt, std::nullopt, "warn,ombrevalis*=info"},
  };
  for (const auto& c : cases) EXPECT_EQ(directive_text(c.own, c.general), c.want);
}

TEST(Logging, DirectivesParseAndMatchByLongestName) {
  // Of the nine pieces, "=info" (no name), "x=loud" (unknown level) and the empty one between the
  // commas vanish. The padded "warn" sets the default until "ERROR" replaces it.
  auto d = Directives::parse(" warn , =info, x=loud, ombrevalis*=info,,ombrevalis_gpu=trace, solo , ERROR");
  EXPECT_EQ(d.default_level, LevelFilter::error);  // a later bare level wins
  EXPECT_EQ(d.list, (std::vector<Directive>{{"ombrevalis*", LevelFilter::info},
                                            {"ombrevalis_gpu", LevelFilter::trace},
                                            {"solo", LevelFilter::trace}}));
  EXPECT_EQ(d.max_level(), LevelFilter::trace);

  struct Case {
    const char* directives;
    Level level;
    const char* target;
    bool passes;
  };
  // The star counts towards a name's length: "ab*" and "abc" both have three characters, so their
  // order decides. A name without a star needs "::" after it, so "ombrevalis_gpux" falls back to
  // ombrevalis*=info and its debug line fails.
  const Case cases[] = {
      {"warn,ombrevalis*=info", Level::info, "ombrevalis_engine::import", true},
      {"warn,ombrevalis*=info", Level::info, "tokio::runtime", false},
      {"warn,ombrevalis*=info", Level::warn, "tokio::runtime", true},
      {"warn,ombrevalis*=info", Level::debug, "ombrevalis", false},
      {"my::mod=info", Level::warn, "other", false},
      {"my::mod=info", Level::info, "my::mod::deep", true},
      {"ombrevalis*=info,ombrevalis_gpu=trace", Level::debug, "ombrevalis_gpu::backend", true},
      {"ombrevalis*=info,ombrevalis_gpu=trace", Level::debug, "ombrevalis_gpux", false},
      {"ombrevalis*=info,ombrevalis_gpu=trace", Level::debug, "ombrevalis_gpu_x::y", false},
      {"abc=debug,abd*=error", Level::debug, "abc", true},
      {"ab*=debug,abc=error", Level::debug, "abc", false},
      {"abc=error,ab*=debug", Level::debug, "abc", true},  // equal length: the later decides
      {"solo", Level::trace, "solo::inner", true},
      {"off", Level::error, "anything", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Directives::parse(c.directives).enabled(c.level, c.target), c.passes) << c.directives << " " << c.target;
  }
}

TEST(Logging, LineFormAndTimestamps) {
  using namespace std::chrono;
  EXPECT_EQ(timestamp(system_clock::time_point(seconds(-5))), "1970-01-01T00:00:00.000Z");
  // 2000-02-29T23:59:59.999Z
  auto leap = system_clock::time_point(seconds(951868799) + milliseconds(999) + microseconds(999));
  // Fractions below a millisecond are cut, not rounded; rounding up would carry this time into
  // March.
  EXPECT_EQ(timestamp(leap), "2000-02-29T23:59:59.999Z");
  // 2100 is no leap year, so the day after February 28 is March 1.
  EXPECT_EQ(timestamp(system_clock::time_point(seconds(4107542400))), "2100-03-01T00:00:00.000Z");

  // One of the two line feeds is removed and the closing one added, so two remain. "WARN" is
  // padded to five characters, hence the double space.
  EXPECT_EQ(format_line("T", Level::warn, "?", "ombrevalis", "two\n\n"), "T WARN  [?] ombrevalis: two\n\n");
  EXPECT_EQ(format_line("T", Level::error, "zv-job-1", "x", "m"), "T ERROR [zv-job-1] x: m\n");
  EXPECT_EQ(format_line("T", Level::info, "main", "x", "m\n"), "T INFO  [main] x: m\n");

  EXPECT_EQ(thread_label(), "main");
  std::string unnamed, named;
  // On Linux a new thread inherits its creator's name, so "?" has to be told apart from an
  // inherited "main".
  std::thread([&] { unnamed = thread_label(); }).join();
  std::thread([&] {
    pthread_setname_np(pthread_self(), "zv-task-x");
    named = thread_label();
  }).join();
  EXPECT_EQ(unnamed, "?");
  EXPECT_EQ(named, "zv-task-x");

  EXPECT_EQ(own_target("engine::library"), "ombrevalis_engine::library");
  EXPECT_EQ(own_target("ombrevalis::window_gpu"), "ombrevalis::window_gpu");
  EXPECT_EQ(own_target("SDL"), "SDL");
  EXPECT_EQ(own_target("SDLx"), "ombrevalis_SDLx");
}

TEST(Logging, EarlyLinesRotationAndLimit) {
  TempDir dir("rotate");
  {
    Sink sink;
    for (int i = 0; i < 600; ++i) sink.write("line " + std::to_string(i) + "\n");
    // 600 lines less the 512 that fit leaves 88 counted as dropped. The newest are refused, so the
    // start of the run survives.
    EXPECT_EQ(sink.pending(), 512u);
    EXPECT_EQ(sink.dropped(), 88u);
    auto path = sink.attach_dir(dir.path / "logs");
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, dir.path / "logs" / "ombrevalis.log");
    sink.write("after\n");
    // Read while the sink is still open: lines must be in the file once write returns, not first
    // at closing.
    std::string text = read_all(*path);
    EXPECT_TRUE(text.starts_with("line 0\nline 1\n"));
    EXPECT_NE(text.find("line 511\n88 earlier log lines were dropped before the log file was opened\nafter\n"),
              std::string::npos);
    EXPECT_EQ(text.find("line 512"), std::string::npos);
    EXPECT_EQ(fs::status(*path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
  // Second and third runs: the first run's log ends up as ombrevalis.2.log.
  for (const char* run : {"second\n", "third\n"}) {
    Sink sink;
    sink.write(run);
    ASSERT_TRUE(sink.attach_dir(dir.path / "logs"));
  }
  EXPECT_TRUE(read_all(dir.path / "logs" / "ombrevalis.2.log").starts_with("line 0\n"));
  EXPECT_EQ(read_all(dir.path / "logs" / "ombrevalis.1.log"), "second\n");
  EXPECT_EQ(read_all(dir.path / "logs" / "ombrevalis.log"), "third\n");

  // The size limit: a line that would pass it becomes the notice; the
  // line that reaches it exactly is still written.
  {
    Sink sink(10);
    ASSERT_TRUE(sink.attach_dir(dir.path / "small"));
    sink.write("1234\n");
    sink.write("1234\n");
    EXPECT_FALSE(sink.closed());
    // The two earlier lines fill the limit exactly, 5 + 5 = 10. These two bytes would make 12, so
    // the notice takes their place, itself going past the limit, and "y" is lost.
    sink.write("x\n");
    sink.write("y\n");
    EXPECT_TRUE(sink.closed());
    EXPECT_EQ(read_all(dir.path / "small" / "ombrevalis.log"),
              "1234\n1234\nlog file reached 10 bytes; later records go to standard error only\n");
  }
  // no_file drops the held lines and nothing reaches the disk.
  {
    Sink sink;
    sink.write("held\n");
    sink.no_file();
    sink.write("later\n");
    EXPECT_EQ(sink.pending(), 0u);
    EXPECT_TRUE(sink.closed());
  }
  // A folder that cannot be made: the error names it, the held lines go.
  {
    // The temporary stream closes at the end of this statement. A folder below a regular file
    // cannot be made by any user, so the failure does not depend on permissions.
    std::ofstream(dir.path / "file") << "x";
    Sink sink;
    sink.write("held\n");
    auto r = sink.attach_dir(dir.path / "file" / "logs");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with((dir.path / "file" / "logs").string() + ": ")) << r.error();
    EXPECT_EQ(sink.pending(), 0u);
    EXPECT_TRUE(sink.closed());
  }
}

TEST(Logging, LoggerFiltersWritesAndRecordsPanics) {
  TempDir dir("logger");
  AppLogger logger(Directives::parse("warn,ombrevalis*=info"), false);
  // Logged before attach_dir, so this line reaches the file through the sink's buffer.
  logger.log(Level::info, "ombrevalis", "kept early");
  logger.log(Level::info, "outside::lib", "filtered");
  ASSERT_TRUE(logger.attach_dir(dir.path));
  logger.log(Level::warn, "outside::lib", "a warning");
  record_panics(logger);
  // The panic runs on its own named thread to show that the label is that of the panicking thread.
  // It is caught there, since an exception leaving a std::thread ends the process.
  std::thread([] {
    pthread_setname_np(pthread_self(), "zv-job-3");
    try {
      base::panic("index 9 out of range");
    } catch (const base::Panic&) {
    }
  }).join();
  // The hook writes to this test's local logger, so it must be gone before the logger is
  // destroyed.
  base::clear_panic_hooks();
  std::string text = read_all(dir.path / "ombrevalis.log");
  std::istringstream lines(text);
  std::vector<std::string> got;
  // The stamp has 24 characters and a space follows it, hence 25.
  for (std::string l; std::getline(lines, l);) got.push_back(l.substr(25));  // after the time stamp
  ASSERT_EQ(got.size(), 3u) << text;
  EXPECT_EQ(got[0], "INFO  [main] ombrevalis: kept early");
  EXPECT_EQ(got[1], "WARN  [main] outside::lib: a warning");
  EXPECT_TRUE(std::regex_match(
      got[2], std::regex(R"(ERROR \[zv-job-3\] ombrevalis: panic at \S*logging_test\.cpp:\d+: index 9 out of range)")))
      << got[2];
}

}  // namespace
