/*
 * Tests the sidebar's cached folder reads and its list of local places without real threads:
 * Spawned swaps the spawn hook, so a test decides when a worker's job runs. The clock is fed by
 * hand through empty frames, so an answer's age, and even a clock that goes back, can be set
 * exactly. The folder listing and the places run against temporary directories, and the places
 * test moves the session from folder to folder with the browse command between its calls.
 */
#include "ui/panels/left/fs_cached.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/testing.hpp"
#include "ui/app/app.hpp"
#include "ui/panels/left/left.hpp"

namespace ui::panels::left {
namespace {

namespace fs = std::filesystem;

// Spawned: the memo's workers, held instead of started (or run at once).
struct Spawned {
  std::vector<std::function<void()>> jobs;
  bool inline_run = false;
  // Copied before the constructor's body replaces the hook, so that the destructor can put back
  // what was installed before.
  Spawn saved = fs_spawn();
  Spawned() {
    // The hook captures this, so a Spawned must stay where it is until its destructor has restored
    // the old hook.
    fs_spawn() = [this](std::function<void()> job) {
      if (inline_run) job();
      else jobs.push_back(std::move(job));
      return true;
    };
  }
  ~Spawned() { fs_spawn() = saved; }
};

void frame_at(gui::Context& ctx, double t) {
  gui::RawInput raw;
  raw.time = t;
  ctx.begin_frame(raw);
  (void)ctx.end_frame();
}

int calls = 0;
// The size is multiplied by zero, so the result is just the number of calls so far: the first job
// to run gives 1 and the next 2, whatever the argument.
int count_calls(const std::string& arg) { return ++calls + static_cast<int>(arg.size()) * 0; }

TEST(FsCached, FirstCallStartsOneWorkerThenRefreshesByAgeOrClock) {
  Spawned spawned;
  gui::Context ctx;
  calls = 0;
  frame_at(ctx, 10);
  EXPECT_EQ(fs_cached<int>(ctx, "k", "a", 2.0, count_calls), std::nullopt);
  EXPECT_EQ(fs_cached<int>(ctx, "k", "a", 2.0, count_calls), std::nullopt) << "running: no second worker";
  ASSERT_EQ(spawned.jobs.size(), 1u);
  EXPECT_EQ(fs_cached<int>(ctx, "k", "b", 2.0, count_calls), std::nullopt) << "another argument, its own entry";
  EXPECT_EQ(spawned.jobs.size(), 2u);
  spawned.jobs[0]();
  frame_at(ctx, 11);
  EXPECT_EQ(fs_cached<int>(ctx, "k", "a", 2.0, count_calls), 1);
  EXPECT_EQ(spawned.jobs.size(), 2u) << "younger than the maximum age";
  // A third job is expected here, so the age counts from time 10 and not from the read at 11: 12 -
  // 10 reaches the maximum of 2.0, and reaching it is enough.
  frame_at(ctx, 12);
  EXPECT_EQ(fs_cached<int>(ctx, "k", "a", 2.0, count_calls), 1) << "the old answer while refreshing";
  ASSERT_EQ(spawned.jobs.size(), 3u);
  spawned.jobs[2]();
  frame_at(ctx, 5);  // the clock went back
  // The third job has raised calls to 2, which is the answer served now. Time 5 lies before that
  // answer's time, and this alone starts a fourth job.
  EXPECT_EQ(fs_cached<int>(ctx, "k", "a", 2.0, count_calls), 2);
  EXPECT_EQ(spawned.jobs.size(), 4u);
}

TEST(FsCached, SubfoldersSkipLinksFilesAndDotFolders) {
  base::testing::TempDir dir("sidebar-subs");
  for (const char* name : {"cherry", "Banana", ".cache", "apple"}) fs::create_directory(dir.path() / name);
  std::ofstream(dir.path() / "file.txt") << "x";
  fs::create_directory_symlink(dir.path() / "apple", dir.path() / "link");
  Subfolders subs = list_subfolders(dir.path().string());
  std::vector<std::string> names;
  for (const auto& [name, path] : subs) {
    names.push_back(name);
    EXPECT_EQ(path, (dir.path() / name).string());
  }
  // The order ignores case: by byte value "Banana" would come before "apple".
  EXPECT_EQ(names, (std::vector<std::string>{"apple", "Banana", "cherry"}));
  EXPECT_TRUE(list_subfolders((dir.path() / "nowhere").string()).empty());
  EXPECT_EQ(unicode_lower("ÉCOLE Ä"), "école ä");
}

TEST(LocalPlaces, FixedAddedHiddenAndExtraPlaces) {
  Spawned spawned;
  // Jobs run inside the spawn call itself, so no held job has to be run by hand between the calls
  // below.
  spawned.inline_run = true;
  base::testing::TempDir home("sidebar-home");
  fs::create_directory(home.path() / "Pictures");
  fs::create_directory(home.path() / "Downloads");
  fs::create_directory(home.path() / "Trips");
  const std::string h = home.path().string();
  OmbrevalisApp app;
  gui::Context ctx;
  frame_at(ctx, 1);
  app.state.localRoots = {h + "/Pictures/", h + "/Trips", h + "/Gone"};
  app.state.hiddenLocations = {h + "/./Gone"};
  auto labels = [](const LocalPlaces& p) {
    std::vector<std::string> out;
    for (const auto& place : p.places) out.push_back(place.label);
    return out;
  };
  // Pictures is a fixed place of the home and also an added root with a trailing slash, yet it is
  // expected once, in its fixed position.
  LocalPlaces p = local_places(app, ctx, h);
  EXPECT_EQ(labels(p), (std::vector<std::string>{"Pictures", "Downloads", "Home", "Trips"}));
  EXPECT_FALSE(p.extra);
  EXPECT_EQ(labels(local_places(app, ctx, "")), (std::vector<std::string>{"Pictures", "Trips"})) << "no home: the added places";

  // A folder browsed outside every place becomes the last place and stays
  // while its subfolders are browsed.
  base::testing::TempDir outside("sidebar-out");
  fs::create_directory(outside.path() / "sub");
  ASSERT_TRUE(app.session.execute("library.browse", json::Object{{"path", outside.path().string()}}));
  p = local_places(app, ctx, h);
  ASSERT_TRUE(p.extra);
  EXPECT_EQ(*p.extra, outside.path().string());
  EXPECT_EQ(p.holder, p.places.size() - 1);
  ASSERT_TRUE(app.session.execute("library.browse", json::Object{{"path", (outside.path() / "sub").string()}}));
  p = local_places(app, ctx, h);
  EXPECT_EQ(p.extra, outside.path().string());
  // Browsing inside a place drops it; the holder is the deepest place.
  ASSERT_TRUE(app.session.execute("library.browse", json::Object{{"path", h + "/Trips"}}));
  p = local_places(app, ctx, h);
  EXPECT_FALSE(p.extra);
  EXPECT_FALSE(app.state.localExtraRoot);
  ASSERT_TRUE(p.holder);
  EXPECT_EQ(p.places[*p.holder].label, "Trips");
  EXPECT_EQ(hidden_locations_label(1), "Show 1 hidden location");
  EXPECT_EQ(hidden_locations_label(2), "Show 2 hidden locations");
}

}  // namespace
}  // namespace ui::panels::left
