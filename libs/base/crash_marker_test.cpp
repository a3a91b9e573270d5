#include "base/crash_marker.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>

#include "base/crash_marker_testing.hpp"
#include "base/testing.hpp"

namespace {

namespace fs = std::filesystem;
using base::testing::Ending;
using namespace std::chrono_literals;

// Each way a process can end while a marker watches its work, in a child
// process: only a failure inside the process (a crash, a stall) leaves the
// file; a kill from outside and a clean end leave none. Two markers alive
// at once are both written by one crash, and a marker already dropped is
// not written by a later one.
TEST(CrashMarker, OnlyAFailureInsideTheProcessLeavesTheFile) {
  base::testing::TempDir dir("ov-crash-marker");
  struct Case {
    Ending ending;
    bool left;
  };
  const Case cases[] = {{Ending::killed, false}, {Ending::crashed, true}, {Ending::stalled, true},
                        {Ending::finished, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.ending));
    const fs::path path = dir / "sub" / "work.marker";
    const fs::path other = dir / "other.marker";
    std::optional<base::CrashMarker> watching, second;
    const int status = base::testing::end_child(
        c.ending,
        [&] {
          watching.emplace(path, "the work\n", c.ending == Ending::stalled ? 20ms : 10s);
          second.emplace(other, "other\n", 10s);
        },
        [&] {
          watching.reset();
          second.reset();
        });
    ASSERT_NE(status, -1);
    if (c.ending == Ending::crashed) {
      EXPECT_TRUE(base::testing::ended_by_crash(status)) << "the crash goes on to end the process";
    }
    EXPECT_EQ(fs::exists(path), c.left);
    if (c.left) {
      EXPECT_EQ(base::testing::read_file(path), "the work\n");
    }
    EXPECT_EQ(fs::exists(other), c.ending == Ending::crashed);
    fs::remove_all(dir / "sub");
    fs::remove(other);
  }

  // Dropped before the crash: nothing written, and the crash ends the
  // process as it would have.
  const int status = base::testing::end_child(
      Ending::crashed, [&] { base::CrashMarker gone(dir / "gone.marker", "x\n", 10s); }, [] {});
  EXPECT_TRUE(base::testing::ended_by_crash(status));
  EXPECT_FALSE(fs::exists(dir / "gone.marker"));
}

TEST(CrashMarker, WriteAndTheStallTellTheOwner) {
  base::testing::TempDir dir("ov-crash-marker");
  const fs::path path = dir / "work.marker";
  {
    base::CrashMarker watching(path, "failed by itself\n", 10s);
    EXPECT_FALSE(fs::exists(path)) << "nothing on disk while the work runs";
    ASSERT_TRUE(watching.write());
    EXPECT_EQ(base::testing::read_file(path), "failed by itself\n");
  }
  EXPECT_TRUE(fs::exists(path)) << "dropping the marker leaves the file to its owner";
  fs::remove(path);

  auto told = std::make_shared<std::promise<bool>>();
  auto seen = told->get_future();
  base::CrashMarker stalled(path, "stalled\n", 10ms, [told](const std::expected<void, std::string>& written) {
    told->set_value(written.has_value());
  });
  ASSERT_EQ(seen.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(seen.get());
  EXPECT_EQ(base::testing::read_file(path), "stalled\n");

  base::testing::write_file(dir / "a-file", "not a folder");
  base::CrashMarker nowhere(dir / "a-file" / "below.marker", "x\n", 10s);
  EXPECT_FALSE(nowhere.write()) << "a marker that cannot be written says so";
}

}  // namespace
