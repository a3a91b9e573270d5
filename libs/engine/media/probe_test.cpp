// Probing many files through the session's prober hook (a fake here):
// placeholders without a prober, order and progress, cancellation, memory
// running out on one file, and a crash inside the hook reaching the caller.

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

#include "engine/importing/sources.hpp"
#include "engine/session/session.hpp"

namespace {

using engine::import::probe_all;
using engine::media::ProbeResult;

// Numbers run from 0 without padding, so the ending the fake prober refuses recurs every ten
// paths: forty paths hold four of them (9, 19, 29 and 39), one or two paths hold none.
std::vector<std::string> paths(std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back("/card/IMG_" + std::to_string(i) + ".cr3");
  return out;
}

// fake_prober: a probe whose format names the path; paths ending in "9.cr3"
// fail with "unreadable"; `after_each` runs after every probe.
engine::media::SharedProber fake_prober(std::function<void()> after_each = {}) {
  return std::make_shared<const engine::media::Prober>([after_each](const std::string& path) -> ProbeResult {
    // The callback runs before the ending is looked at, so calls that then fail with "unreadable"
    // trigger it too.
    if (after_each) after_each();
    if (path.ends_with("9.cr3")) return std::unexpected(std::string("unreadable"));
    engine::media::ProbeInfo p;
    p.format = path;
    return p;
  });
}

TEST(ProbeAll, PlaceholdersWithoutAProber) {
  std::atomic<std::uint64_t> progress{0};
  // Cancel is set from the start, yet each path still gets its placeholder and progress stays at
  // 0: without a prober neither the flag nor the counter comes into play.
  std::atomic<bool> cancel{true};
  auto r = probe_all(nullptr, {"/a/IMG_1.cr3", "/a/README", "/a/.hidden", "/a/x.tar.Gz"}, progress, cancel);
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0]->format, "CR3");
  // A name without a dot and a name whose one dot comes first both have no extension; of several
  // extensions the last counts, so "x.tar.Gz" gives "GZ".
  EXPECT_EQ(r[1]->format, "");
  EXPECT_EQ(r[2]->format, "");
  EXPECT_EQ(r[3]->format, "GZ");
  EXPECT_EQ(progress.load(), 0u);
  engine::Session s;
  EXPECT_EQ(engine::import::probe_paths(s, {"/b/a.Jpg"})[0]->format, "JPG");
}

TEST(ProbeAll, ResultsKeepTheOrderOfThePaths) {
  for (std::size_t n : {1u, 2u, 40u}) {
    std::atomic<std::uint64_t> progress{0};
    std::atomic<bool> cancel{false};
    const auto in = paths(n);
    auto r = probe_all(fake_prober(), in, progress, cancel);
    ASSERT_EQ(r.size(), n);
    for (std::size_t i = 0; i < n; ++i) {
      if (in[i].ends_with("9.cr3")) {
        EXPECT_EQ(r[i].error(), "unreadable");
      } else {
        EXPECT_EQ(r[i]->format, in[i]);
      }
    }
    EXPECT_EQ(progress.load(), n);
  }
  // An empty list still asks for one worker, and a long one is held to eight at most.
  EXPECT_EQ(engine::import::probe_worker_count(0), 1u);
  EXPECT_LE(engine::import::probe_worker_count(100), 8u);
}

TEST(ProbeAll, CancellationStopsProbing) {
  const auto in = paths(40);
  // Entries left over after a cancel carry another message with several workers than with one, so
  // the worker count is asked for first.
  const bool threaded = engine::import::probe_worker_count(in.size()) > 1;
  std::atomic<std::uint64_t> progress{0};
  std::atomic<bool> cancel{false};
  std::atomic<int> calls{0};
  auto r = probe_all(fake_prober([&] {
                       // The counter is atomic, so exactly one call sees 5. It and the four before
                       // it still finish, hence at least 5 done below; calls under way on other
                       // workers may add more, but not all forty.
                       if (++calls == 5) cancel = true;
                     }),
                     in, progress, cancel);
  ASSERT_EQ(r.size(), in.size());
  std::size_t done = 0;
  for (const auto& one : r) {
    if (one || one.error() == "unreadable") {
      ++done;
    } else {
      EXPECT_EQ(one.error(), threaded ? "not probed" : "cancelled");
    }
  }
  EXPECT_EQ(done, progress.load());
  EXPECT_GE(done, 5u);
  EXPECT_LT(done, in.size());

  std::atomic<bool> stop{true};
  auto one = probe_all(fake_prober(), {"/a/1.cr3"}, progress, stop);
  EXPECT_EQ(one[0].error(), "cancelled");
}

TEST(ProbeAll, RunningOutOfMemoryFailsThatFileAlone) {
  auto hungry = std::make_shared<const engine::media::Prober>([](const std::string& path) -> ProbeResult {
    if (path.ends_with("3.cr3")) throw std::bad_alloc();
    engine::media::ProbeInfo p;
    p.format = path;
    return p;
  });
  // Five paths hold one that throws (3), twenty hold two (3 and 13); their neighbours must still
  // come back probed.
  for (std::size_t n : {5u, 20u}) {
    std::atomic<std::uint64_t> progress{0};
    std::atomic<bool> cancel{false};
    const auto in = paths(n);
    auto r = probe_all(hungry, in, progress, cancel);
    ASSERT_EQ(r.size(), n);
    for (std::size_t i = 0; i < n; ++i) {
      if (in[i].ends_with("3.cr3")) {
        EXPECT_EQ(r[i].error(), in[i] + ": not enough memory to read it");
      } else {
        EXPECT_EQ(r[i]->format, in[i]);
      }
    }
  }
}

TEST(ProbeAll, ACrashInTheProberReachesTheCaller) {
  auto crashing = std::make_shared<const engine::media::Prober>([](const std::string&) -> ProbeResult {
    throw std::runtime_error("prober broke");
  });
  std::atomic<std::uint64_t> progress{0};
  std::atomic<bool> cancel{false};
  // Unlike std::bad_alloc, which becomes one file's error, another exception leaves probe_all
  // itself, even when it was thrown on a worker.
  EXPECT_THROW(probe_all(crashing, paths(20), progress, cancel), std::runtime_error);
}

}  // namespace
