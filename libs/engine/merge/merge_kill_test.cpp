// Merges killed with SIGKILL at random moments while they write their DNG
// beside the first source: whatever a kill leaves there (a temporary file
// cut short, or a temporary name linked to the finished DNG), the next
// start's sweep of the folders of unfinished writes takes it away, and a
// DNG under its own name is always whole. The number of rounds follows
// OMBREVALIS_SLOW_BUDGET.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/fork_server_testing.hpp"
#include "base/testing.hpp"
#include "catalog/safe_file.hpp"
#include "catalog/testing.hpp"
#include "engine/merge/merge.hpp"
#include "engine/session/session.hpp"

namespace merge_kill_test {
namespace {

namespace fs = std::filesystem;

bool long_budget() {
  const char* budget = std::getenv("OMBREVALIS_SLOW_BUDGET");
  return budget && std::string(budget) == "long";
}
int landed_wanted() { return long_budget() ? 60 : 8; }
int most_rounds() { return long_budget() ? 400 : 60; }

constexpr std::size_t kDngBytes = 24u << 20;

std::string output_bytes() {
  std::mt19937 rng(7);
  std::string bytes(kDngBytes, '\0');
  for (char& c : bytes) c = static_cast<char>(rng());
  return bytes;
}

// merger: files a merge's output of 24 MiB beside `folder`/IMG_1.png, with
// this process's record of unfinished writes in `records`; says on `fd`
// when it starts filing.
[[noreturn]] void merger(const fs::path& records, const fs::path& folder, int fd) {
  catalog::safe_file::keep_unfinished_records(records);
  engine::Session s;
  s.with_fs();
  const fs::path source = folder / "IMG_1.png";
  catalog::testing::must(s.catalog, catalog::ops::AddPhoto{catalog::testing::photo(1, source.string())});
  engine::merge::MergeJob job;
  job.options = *engine::merge::parse("merge.panorama", json::Value(json::Object()));
  job.sources.push_back({catalog::model::PhotoId{1}, source.string()});
  job.read_file = engine::merge::plain_read();
  job.auto_settings = false;
  engine::merge::MergeOutput out;
  const std::string bytes = output_bytes();
  out.dng.assign(bytes.begin(), bytes.end());
  out.info = json::Value(json::Object());
  if (::write(fd, "o\n", 2) != 2) ::_exit(3);
  (void)engine::merge::finish_merge(s, job, std::move(out));
  ::_exit(0);
}

base::testing::ForkServer& mergers() {
  static base::testing::ForkServer server([](const std::string& request, int fd) {
    const std::size_t nl = request.find('\n');
    if (nl == std::string::npos) ::_exit(7);
    merger(request.substr(0, nl), request.substr(nl + 1), fd);
  });
  return server;
}

struct Filing {
  bool killed = false;
  double ms = 0;  // from the start of filing to the end
};

Filing run(const fs::path& records, const fs::path& folder, std::optional<std::chrono::microseconds> kill_after) {
  const auto child = mergers().start(records.string() + "\n" + folder.string());
  char c = 0;
  while (::read(child.fd, &c, 1) == 1 && c != '\n') {
  }
  const auto started = std::chrono::steady_clock::now();
  if (kill_after) {
    std::this_thread::sleep_for(*kill_after);
    ::kill(child.pid, SIGKILL);
  }
  char buf[256];
  while (::read(child.fd, buf, sizeof buf) > 0) {
  }
  ::close(child.fd);
  const int status = mergers().wait(child.pid);
  Filing r;
  r.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  r.killed = WIFSIGNALED(status);
  return r;
}

std::vector<std::string> temporaries(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(".ombrevalis-")) out.push_back(name);
  }
  return out;
}

TEST(MergeKill, TheNextStartSweepsWhatAKilledMergeLeftBesideItsSource) {
  mergers();  // before any thread of the test
  base::testing::TempDir t("ov-merge-kill");
  const fs::path records = t / "records", folder = t / "photos";
  fs::create_directories(folder);
  base::testing::write_file(folder / "IMG_1.png", std::string("not read"));
  const std::string whole = output_bytes();
  const fs::path dng = folder / "IMG_1-Pano.dng";
  double whole_ms = 0;
  for (int i = 0; i < 2; ++i) {
    const Filing full = run(records, folder, std::nullopt);
    ASSERT_FALSE(full.killed);
    whole_ms = std::max(whole_ms, full.ms);
    ASSERT_EQ(base::testing::read_file(dng), whole);
    fs::remove(dng);
  }
  std::mt19937 rng(11);
  int landed = 0, kills = 0;
  for (int round = 0; round < most_rounds() && landed < landed_wanted(); ++round) {
    SCOPED_TRACE(round);
    const auto after =
        std::chrono::microseconds(rng() % std::max<std::uint64_t>(1, static_cast<std::uint64_t>(whole_ms * 1000)));
    if (!run(records, folder, after).killed) {
      fs::remove(dng);
      continue;
    }
    ++kills;
    if (!temporaries(folder).empty()) ++landed;
    // The next start.
    (void)catalog::safe_file::sweep_unfinished(records);
    EXPECT_TRUE(temporaries(folder).empty()) << "left after the next start: "
                                             << ::testing::PrintToString(temporaries(folder));
    EXPECT_TRUE(temporaries(records).empty());
    std::error_code ec;
    EXPECT_TRUE(fs::is_empty(records, ec) || ec) << "a dead writer's record stayed";
    if (fs::exists(dng)) {
      EXPECT_EQ(base::testing::read_file(dng), whole) << "a DNG cut short under its name";
    }
    fs::remove(dng);
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_GE(landed, landed_wanted()) << kills << " kills";
}

}  // namespace
}  // namespace merge_kill_test
