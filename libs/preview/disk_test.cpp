/*
 * Runs DiskCache against real files in scratch folders and checks both what its calls return and
 * what is left on disk. Images from gradient go in through put and come back through get, with the
 * counters, size and scan compared to the files themselves. Modification times are set by hand
 * where deletion order or touching matters, so no test has to wait. One test hands the written
 * file to the external tool djpeg, so the format is judged by a second reader. Each test builds
 * its own folder and cache, so no state passes between them.
 */
#include "preview/disk.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <sstream>

#include "base/log.hpp"
#include "preview/testing.hpp"

namespace preview::disk {
namespace {

namespace fs = std::filesystem;
using preview::testing::gradient;
using preview::testing::ScratchDir;

hash::Hash128 key(std::string_view text) { return hash::hash_bytes(text); }

std::string name_of(const hash::Hash128& k) { return k.to_string(); }

// near: every channel within `tol` (JPEG is lossy).
bool near(const Rgba8Image& a, const Rgba8Image& b, int tol) {
  // The size check comes first because the loop uses a's index on b's pixels.
  if (a.width != b.width || a.height != b.height) return false;
  for (std::size_t i = 0; i < a.pixels.size(); ++i) {
    for (int c = 0; c < 3; ++c) {
      if (std::abs(int(a.pixels[i][c]) - int(b.pixels[i][c])) > tol) return false;
    }
    if (b.pixels[i][3] != 255) return false;
  }
  return true;
}

TEST(DiskCache, CacheFileNames) {
  // Two digits plus thirty zeros give the full 32, and the first two match the folder "ab".
  const std::string hex = "ab" + std::string(30, '0');
  struct Case {
    std::string folder;
    std::string name;
    bool is;
  };
  // Most false cases break a single rule: the suffix must be exact, the digits lowercase and 32
  // long, and the folder equal to the first two digits. The bare ".tmp" and ".tmp-1" names show
  // that a temporary file needs the "ThreadId" part as well.
  for (const Case& c : {
           Case{"ab", hex + ".jpg", true},
           Case{"ab", hex + ".tmpThreadId12", true},
           Case{"ab", hex + ".tmp", false},
           Case{"ab", hex + ".tmp-1", false},
           Case{"ab", hex + ".png", false},
           Case{"ab", hex + ".jpg.old", false},
           Case{"AB", "AB" + std::string(30, '0') + ".jpg", false},
           Case{"ab", "AB" + std::string(30, '0') + ".jpg", false},
           Case{"cd", hex + ".jpg", false},
           Case{"ab", hex.substr(1) + ".jpg", false},
           Case{"abc", hex + ".jpg", false},
       }) {
    EXPECT_EQ(is_cache_file(c.folder, c.name), c.is) << c.folder << "/" << c.name;
  }
}

TEST(DiskCache, WritesReadsAndCounts) {
  ScratchDir dir;
  DiskCache cache(dir.path(), 1 << 30);
  const auto k = key("one");
  EXPECT_EQ(cache.path(k), dir.path() / name_of(k).substr(0, 2) / (name_of(k) + ".jpg"));
  // A miss whose subfolder is missing creates nothing.
  EXPECT_FALSE(cache.get(k));
  // The failed read above also counts as the one miss expected further down.
  EXPECT_TRUE(fs::is_empty(dir.path()));
  const auto image = gradient(64, 48);
  cache.put(k, image);
  ASSERT_TRUE(fs::is_regular_file(cache.path(k)));
  auto back = cache.get(k);
  ASSERT_TRUE(back);
  EXPECT_TRUE(near(*back, image, 12));
  EXPECT_EQ(cache.hits(), 1u);
  EXPECT_EQ(cache.misses(), 1u);
  EXPECT_EQ(cache.writes(), 1u);
  EXPECT_EQ(cache.size(), fs::file_size(cache.path(k)));
  // Writing the same key again leaves one file and counts its new length.
  cache.put(k, gradient(200, 100));
  // The second put must replace the old length in the running total; adding to it would make
  // size() exceed the one file on disk.
  EXPECT_EQ(cache.scan().size(), 1u);
  EXPECT_EQ(cache.size(), fs::file_size(cache.path(k)));
  // An image too wide for JPEG is never written; the size stays.
  const auto before = cache.size();
  // 70,000 is above jpeg::kMaxSide (65,535), so encode returns none and there are no bytes to
  // write. The write count therefore stays at 2, from the two puts of the first key.
  Rgba8Image wide{raster::Pixels<raster::Rgba8>(70'000, raster::Rgba8{1, 2, 3, 255}), 70'000, 1};
  cache.put(key("wide"), wide);
  EXPECT_FALSE(fs::exists(cache.path(key("wide"))));
  EXPECT_EQ(cache.size(), before);
  EXPECT_EQ(cache.writes(), 2u);
}

// The file is a baseline JPEG at quality 90 with 4:2:0 chroma, as the
// libjpeg-turbo tool djpeg reads it.
TEST(DiskCache, FileIsBaselineQuality90Subsampled420) {
  if (!preview::testing::have_tool("djpeg")) GTEST_SKIP() << "djpeg (libjpeg-turbo-progs) is not installed";
  ScratchDir dir;
  DiskCache cache(dir.path(), 1 << 30);
  const auto k = key("referee");
  cache.put(k, gradient(37, 21));
  const auto report = dir / "djpeg.txt";
  const auto pixels = dir / "out.ppm";
  // djpeg sends its trace to standard error, hence the redirect into the report. The second
  // -verbose raises the trace level so that the quantization values are printed too.
  const std::string cmd = "djpeg -verbose -verbose -outfile '" + pixels.string() + "' '" + cache.path(k).string() +
                          "' 2>'" + report.string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const std::string text = preview::testing::read_file(report);
  // Marker 0xc0 is the baseline frame. Neither 37 nor 21 is a multiple of 16, so this also shows
  // that the true size is stored and not one padded to whole blocks.
  EXPECT_NE(text.find("Start Of Frame 0xc0: width=37, height=21, components=3"), std::string::npos) << text;
  EXPECT_NE(text.find("Component 1: 2hx2v"), std::string::npos);
  EXPECT_NE(text.find("Component 2: 1hx1v"), std::string::npos);
  EXPECT_NE(text.find("Component 3: 1hx1v"), std::string::npos);
  // The first row of the luminance table at quality 90.
  std::istringstream lines(text.substr(text.find("Define Quantization Table 0")));
  std::string header, row;
  std::getline(lines, header);
  std::getline(lines, row);
  std::istringstream values(row);
  std::vector<int> first;
  for (int v; values >> v;) first.push_back(v);
  // Quality 90 scales libjpeg's base table to 200 - 2 * 90 = 20 %, rounded: 16 gives (16 * 20 +
  // 50) / 100 = 3, and 61 gives 12.
  EXPECT_EQ(first, (std::vector<int>{3, 2, 2, 3, 5, 8, 10, 12}));
  EXPECT_EQ(preview::testing::read_file(pixels).substr(0, 9), "P6\n37 21\n");
}

TEST(DiskCache, UnreadableFileIsDroppedWithAWarning) {
  ScratchDir dir;
  DiskCache cache(dir.path(), 1 << 30);
  const auto k = key("broken");
  cache.put(k, gradient(32, 32));
  const std::string whole = preview::testing::read_file(cache.path(k));
  // Half a file has lost its end-of-image marker, so jpeg::complete is false for it even where
  // decode could still produce a picture.
  preview::testing::write_file(cache.path(k), whole.substr(0, whole.size() / 2));
  base::log::Capture capture;
  EXPECT_FALSE(cache.get(k));
  EXPECT_FALSE(fs::exists(cache.path(k)));
  EXPECT_EQ(capture.with_target("preview::disk"),
            std::vector<std::string>{"preview cache: dropping unreadable " + cache.path(k).string()});
  EXPECT_EQ(cache.misses(), 1u);
  // The file is gone by now, so this is a plain miss and adds no second warning.
  EXPECT_FALSE(cache.get(k));
  EXPECT_EQ(capture.lines().size(), 1u);
}

// With a budget of 0 the target is 0 too, so the put writes its file, goes over budget and prunes
// it at once. The write still counts.
TEST(DiskCache, ZeroBudgetPrunesEverythingIncludingTheNewFile) {
  ScratchDir dir;
  DiskCache cache(dir.path(), 0);
  cache.put(key("a"), gradient(16, 16));
  EXPECT_TRUE(cache.scan().empty());
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.writes(), 1u);
}

TEST(DiskCache, PrunesOldestFilesToEightyPercent) {
  ScratchDir dir;
  DiskCache cache(dir.path(), 1 << 30);
  std::vector<hash::Hash128> keys;
  for (int i = 0; i < 10; ++i) {
    keys.push_back(key("file" + std::to_string(i)));
    cache.put(keys.back(), gradient(40, 40, static_cast<std::uint8_t>(i)));
  }
  // File i was touched i minutes after the first one.
  const auto t0 = fs::file_time_type::clock::now() - std::chrono::hours(1);
  // Explicit times make the order certain; ten quick writes could otherwise end up with equal or
  // nearly equal ones.
  for (int i = 0; i < 10; ++i) fs::last_write_time(cache.path(keys[i]), t0 + std::chrono::minutes(i));
  // Foreign names are never counted or deleted.
  const auto sub = cache.path(keys[0]).parent_path();
  const std::string hex = name_of(keys[0]);
  std::vector<fs::path> foreign = {sub / (hex.substr(0, 32) + ".png"), sub / (hex.substr(0, 32) + ".tmp"),
                                   dir / "notes.txt"};
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  foreign.push_back(sub / (upper + ".jpg"));
  for (const auto& f : foreign) preview::testing::write_file(f, std::string(5000, 'x'));
  // A leftover temporary file counts and is pruned like the others (oldest).
  const auto leftover = sub / (hex + ".tmpThreadId9");
  preview::testing::write_file(leftover, std::string(3000, 'y'));
  // One minute before file 0 makes the leftover the first candidate for deletion.
  fs::last_write_time(leftover, t0 - std::chrono::minutes(1));

  std::uint64_t total = 0;
  std::vector<std::uint64_t> sizes;
  for (const auto& k : keys) sizes.push_back(fs::file_size(cache.path(k)));
  for (const auto& f : cache.scan()) total += f.length;
  // Ten images and the leftover; the four foreign files are not among them.
  EXPECT_EQ(cache.scan().size(), 11u);
  // A budget that keeps 80 % of it means deleting the oldest files.
  cache.set_budget(total * 3 / 4);
  cache.prune();
  // The target works out at about 60 % of the total: 20,000 bytes would give a budget of 15,000
  // and a target of 12,000. Some files must go, and some can stay.
  const std::uint64_t target = (cache.budget() / 5) * 4;
  std::uint64_t kept = 0;
  for (const auto& f : cache.scan()) kept += f.length;
  EXPECT_LE(kept, target);
  // The total kept in memory must agree with a fresh count after pruning.
  EXPECT_EQ(cache.size(), kept);
  EXPECT_FALSE(fs::exists(leftover));
  // The files kept are the most recent ones, and the last file deleted
  // was still needed to reach the target.
  std::size_t first_kept = 0;
  while (!fs::exists(cache.path(keys[first_kept]))) ++first_kept;
  // No gaps are allowed: once one file is kept, every newer one must be too.
  for (std::size_t i = first_kept; i < keys.size(); ++i) EXPECT_TRUE(fs::exists(cache.path(keys[i]))) << i;
  // Stops the test before first_kept - 1 below could wrap around at zero.
  ASSERT_GT(first_kept, 0u);
  EXPECT_GT(kept + sizes[first_kept - 1], target);
  for (const auto& f : foreign) EXPECT_TRUE(fs::exists(f)) << f;

  cache.clear();
  EXPECT_TRUE(cache.scan().empty());
  EXPECT_EQ(cache.size(), 0u);
  for (const auto& f : foreign) EXPECT_TRUE(fs::exists(f)) << f;
}

TEST(DiskCache, ReadTouchesTheFile) {
  ScratchDir dir;
  DiskCache cache(dir.path(), 1 << 30);
  const auto k = key("touch");
  cache.put(k, gradient(8, 8));
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(5);
  fs::last_write_time(cache.path(k), old);
  ASSERT_TRUE(cache.get(k));
  // The read should set the time to about now, five hours after old; asking for four leaves an
  // hour of slack for coarse file times.
  EXPECT_GT(fs::last_write_time(cache.path(k)), old + std::chrono::hours(4));
}

}  // namespace
}  // namespace preview::disk
